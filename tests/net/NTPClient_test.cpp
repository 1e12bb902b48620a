#include "VanuCore/net/NTPClient.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "VanuCore/core/SystemTime.h"

namespace {

// A 48-byte reply as a server would build it; origin and transmit seconds at their RFC 4330 offsets.
struct Reply {
    u8 bytes[48] = {};
    Reply(u8 leap, u8 mode, u8 stratum, const u8* origin, u32 seconds, u32 fraction = 0) {
        bytes[0] = static_cast<u8>((leap << 6) | (4 << 3) | mode);
        bytes[1] = stratum;
        memcpy(bytes + 24, origin, 8);
        for (int i = 0; i < 4; i++) {
            bytes[40 + i] = static_cast<u8>(seconds >> (24 - 8 * i));
            bytes[44 + i] = static_cast<u8>(fraction >> (24 - 8 * i));
        }
    }
};

const u8 kOrigin[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

}  // namespace

TEST(NTPClient, ConvertsTransmitSecondsToUnixMilliseconds) {
    // Reference values: python3 datetime(…, tzinfo=utc).timestamp() + 2208988800.
    struct Case {
        u32 ntp;
        u64 unixMS;
    } cases[] = {
        {3913056000u, 1704067200000ull},  // 2024-01-01 00:00:00 UTC
        {2208988800u, 0ull},              // 1970-01-01
        {4294967295u, 2085978495000ull},  // 2036-02-07 06:28:15, the end of era 0
        {0u, 2085978496000ull},           // era 1 starts: 2036-02-07 06:28:16
        {2208988799u, 4294967295000ull},  // 2106-02-07 06:28:15, the last second
    };
    for (const Case& c : cases) EXPECT_EQ(NTPClient_ToUnixMS(c.ntp), c.unixMS) << c.ntp;
}

TEST(NTPClient, AcceptsOnlySoundReplies) {
    struct Case {
        const char* what;
        u8 leap, mode, stratum;
        bool sameOrigin;
        u32 seconds;
        int expected;
    } cases[] = {
        {"server reply", 0, 4, 2, true, 3913056000u, 0},
        {"broadcast", 1, 5, 15, true, 3913056000u, 0},
        {"stratum 1, leap 2", 2, 4, 1, true, 3913056000u, 0},
        {"leap 3 (unsynchronised)", 3, 4, 2, true, 3913056000u, -1},
        {"client mode", 0, 3, 2, true, 3913056000u, -2},
        {"symmetric mode", 0, 1, 2, true, 3913056000u, -2},
        {"control mode", 0, 6, 2, true, 3913056000u, -2},
        {"stratum 0 (kiss of death)", 0, 4, 0, true, 3913056000u, -3},
        {"stratum 16", 0, 4, 16, true, 3913056000u, -3},
        {"zero transmit time", 0, 4, 2, true, 0u, -4},
        {"foreign origin", 0, 4, 2, false, 3913056000u, -5},
    };
    const u8 other[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x89};
    for (const Case& c : cases) {
        Reply r(c.leap, c.mode, c.stratum, c.sameOrigin ? kOrigin : other, c.seconds);
        EXPECT_EQ(NTPClient_CheckReply(r.bytes, kOrigin), c.expected) << c.what;
    }
}

TEST(NTPClient, ServerIsASetting) {
    const std::string host = NTPClient_GetServer();
    const u16 port = NTPClient_GetPort();
    EXPECT_EQ(host, NTPClient_DefaultServer);
    EXPECT_EQ(port, NTPClient_DefaultPort);
    EXPECT_EQ(NTPClient_SetServer("127.0.0.1", 12345), 0);
    EXPECT_STREQ(NTPClient_GetServer(), "127.0.0.1");
    EXPECT_EQ(NTPClient_GetPort(), 12345);
    EXPECT_EQ(NTPClient_SetServer("", 1), -1);
    EXPECT_EQ(NTPClient_SetServer(nullptr, 1), -1);
    EXPECT_EQ(NTPClient_SetServer(std::string(300, 'a').c_str(), 1), -1);
    EXPECT_STREQ(NTPClient_GetServer(), "127.0.0.1");  // a refused setting keeps the old one
    EXPECT_EQ(NTPClient_SetServer(host.c_str(), port), 0);
}

TEST(NTPClient, GlobalLifecycleAndBusyGet) {
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    ASSERT_EQ(NTPClient_InitializeGlobal(), 0);
    EXPECT_EQ(NTPClient_InitializeGlobal(), 1);
    ASSERT_NE(g_NTPClient, nullptr);
    EXPECT_EQ(g_NTPClient->state, NTPClient_State_Idle);

    auto cb = [](NTPClient*, u64, int, void*, u64) {};
    EXPECT_EQ(NTPClient_Get(nullptr, nullptr, cb), 0);
    EXPECT_EQ(g_NTPClient->state, NTPClient_State_Connecting);
    ASSERT_NE(g_NTPClient->task, nullptr);
    EXPECT_STREQ(g_NTPClient->task->name.text, "NTPClient");
    EXPECT_NE(g_NTPClient->udp, nullptr);
    EXPECT_EQ(NTPClient_Get(nullptr, nullptr, cb), 1);  // one query at a time

    NTPClient_DisposeGlobal();  // releases the running query too
    EXPECT_EQ(g_NTPClient, nullptr);
    NTPClient_DisposeGlobal();
    StateMachineWorker_Dispose();
}

TEST(NTPClient, FailedConnectCallsBackAndTheNextGetWorks) {
    SystemClockManual clock{1700000000000ull, 100, 0};
    SystemClock_UseManual(&clock);
    g_StateMachineWorker_Sleep = [](u32) {};
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    ASSERT_EQ(NTPClient_InitializeGlobal(), 0);
    // Without a resolver a name cannot be resolved: the connect step fails at once.
    ASSERT_EQ(NTPClient_SetServer("time.example.invalid", 123), 0);
    struct Seen {
        int calls = 0, failed = -1;
        u64 timeMS = 1;
    } seen;
    auto cb = [](NTPClient*, u64, int failed, void* user, u64 timeMS) {
        auto* s = static_cast<Seen*>(user);
        s->calls++;
        s->failed = failed;
        s->timeMS = timeMS;
    };
    for (int round = 0; round < 2; round++) {
        seen = Seen{};
        ASSERT_EQ(NTPClient_Get(nullptr, &seen, cb), 0) << round;
        // A few passes: the worker may first free the previous query's task.
        for (int i = 0; i < 10 && g_NTPClient->state != NTPClient_State_Idle; i++) {
            u64 now = ++clock.monotonicMS;
            StateMachineWorker_Work(&now);
        }
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.failed, 1);
        EXPECT_EQ(seen.timeMS, 0u);
        EXPECT_EQ(g_NTPClient->state, NTPClient_State_Idle);
        EXPECT_EQ(g_NTPClient->udp, nullptr);
        EXPECT_EQ(g_NTPClient->task, nullptr);
    }
    NTPClient_SetServer(NTPClient_DefaultServer, NTPClient_DefaultPort);
    NTPClient_DisposeGlobal();
    StateMachineWorker_Dispose();
    SystemClock_SetSource(nullptr);
}
