// SNTP queries against chrony and against hand-made replies on loopback.
#include "VanuCore/net/NTPClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "VanuCore/core/SystemTime.h"
#include "tests/support/TestSupport.h"

namespace {

// Sends SNTP queries with the global NTPClient to a real chronyd and to a UDP socket inside the
// test, and checks which replies end a query, what time they give and when an unanswered query
// fails. Pump runs the worker passes that move a query on, while Record stores the outcome in a
// Result and sets the manual clock on success. After its callback a query needs further passes to
// return to idle, and until then a new one is refused. The host's real clock read here serves only
// to bracket chrony's answer.
u64 HostNowMS() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
}

// The -1 in failed means that no callback has come yet, apart from 0 for success and 1 for
// failure. The chrony test's retry loop relies on it to enter its first round.
struct Result {
    int calls = 0;
    int failed = -1;
    u64 timeMS = 0;
    u64 atMS = 0;
};

// Counts the calls, so a test can tell one callback from several; the other fields keep the last
// call's values. The time set here lands in the fixture's clock_.realtimeMS.
void Record(NTPClient*, u64 nowMS, int failed, void* user, u64 timeMS) {
    auto* r = static_cast<Result*>(user);
    r->calls++;
    r->failed = failed;
    r->timeMS = timeMS;
    r->atMS = nowMS;
    // What the I/O board code does with the time: the clock seam takes it.
    if (failed == 0) SetSystemTimeMS(&timeMS);
}

void NoSleep(u32) {}

// A UDP socket on 127.0.0.1 that answers requests the way a test wants.
struct FakeServer {
    int fd = -1;
    u16 port = 0;
    FakeServer() {
        // Non-blocking, because Serve runs on the same thread as the client: a wait here would
        // hold up the very passes that send the request.
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system pick a free port, which getsockname then reads back.
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t n = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~FakeServer() { close(fd); }
    // Answers one waiting request with reply(request, answer); false when none waits.
    bool Serve(const std::function<void(const u8* request, u8* answer)>& reply) {
        u8 request[64];
        sockaddr_in from{};
        socklen_t n = sizeof(from);
        ssize_t got = recvfrom(fd, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&from), &n);
        // With nothing waiting recvfrom gives -1. A datagram of another length is consumed without
        // an answer; the 64-byte buffer lets a request longer than 48 bytes show as such instead
        // of being cut to fit.
        if (got != 48) return false;
        u8 answer[48] = {};
        reply(request, answer);
        sendto(fd, answer, sizeof(answer), 0, reinterpret_cast<sockaddr*>(&from), n);
        return true;
    }
};

// A good server reply: leap 0, version 4, mode 4, stratum 2, origin = the request's transmit field.
void GoodReply(const u8* request, u8* answer, u32 seconds) {
    // In binary 00 100 100: the top two bits are leap, the next three version, the last three
    // mode. The bad replies further down alter these bits.
    answer[0] = 0x24;
    answer[1] = 2;
    memcpy(answer + 24, request + 40, 8);
    // Most significant byte first: 3913056000 is 0xE93C7F00 and goes out as E9 3C 7F 00.
    for (int i = 0; i < 4; i++) answer[40 + i] = static_cast<u8>(seconds >> (24 - 8 * i));
    memset(answer + 44, 0xFF, 4);  // the fraction changes nothing
}

class NTPClientHostTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        clock_ = {1000000000000ull, 1000, 0};
        SystemClock_UseManual(&clock_);
        g_StateMachineWorker_Sleep = NoSleep;
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(NTPClient_InitializeGlobal(), 0);
    }
    void TearDown() override {
        // Undone in reverse order of SetUp, with the client released while the worker still
        // exists.
        NTPClient_DisposeGlobal();
        StateMachineWorker_Dispose();
        // The server setting outlives the fixture, so the default is put back for later tests.
        NTPClient_SetServer(NTPClient_DefaultServer, NTPClient_DefaultPort);
        SystemClock_SetSource(nullptr);
        TempFolderTest::TearDown();
    }
    // Worker passes until done() or the wall-clock budget ends; the manual
    // monotonic clock moves stepMS per pass.
    void Pump(const std::function<bool()>& done, int budgetMS = 5000, u64 stepMS = 1,
              const std::function<void()>& each = nullptr) {
        // The budget runs on real time, whatever stepMS is, so a condition that never comes true
        // still ends the loop. Pump does not report which of the two ended it; callers check the
        // outcome themselves.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(budgetMS);
        while (!done() && std::chrono::steady_clock::now() < end) {
            clock_.monotonicMS += stepMS;
            u64 now = clock_.monotonicMS;
            StateMachineWorker_Work(&now);
            // Runs after the worker, so a request sent in this pass can be answered at once and
            // the reply read in a later pass.
            if (each) each();
            // A short real pause gives the kernel and the chrony process time to deliver, since
            // the worker's own sleep is replaced by NoSleep.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    SystemClockManual clock_{};
};

TEST_F(NTPClientHostTest, ChronyTimeReachesTheClockSeam) {
    u16 port = 0;
    {
        FakeServer probe;  // a free loopback port for chrony
        port = probe.port;
    }
    const std::string conf = folder_ + "/chrony.conf";
    // "local stratum 8" makes chronyd serve its own clock without any upstream source, at a
    // stratum the client accepts; 0 and 16 are refused.
    ASSERT_TRUE(WriteWholeFile(conf, "port " + std::to_string(port) +
                                         "\ncmdport 0\nbindaddress 127.0.0.1\nlocal stratum 8\n"
                                         "allow 127.0.0.1\npidfile " + folder_ + "/chronyd.pid\n"
                                         "driftfile " + folder_ + "/drift\n"));
    ASSERT_EQ(NTPClient_SetServer("127.0.0.1", port), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // -x: never touch the host clock.
        execl("/usr/sbin/chronyd", "chronyd", "-d", "-x", "-u", "root", "-f", conf.c_str(), (char*)nullptr);
        // Reached only when execl fails. It ends the child at once, without running the rest of
        // the test in a second process.
        _exit(127);
    }

    // chrony needs a moment to bind: ask again until it answers.
    Result r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    u64 before = 0, after = 0;
    while (r.failed != 0 && std::chrono::steady_clock::now() < deadline) {
        // A fresh Result for each try, so the count checked at the end belongs to the last try
        // alone.
        r = Result{};
        before = HostNowMS();
        if (NTPClient_Get(nullptr, &r, Record) != 0) break;  // checked below, after chrony is stopped
        // 20 ms per pass: the query's own time-out ends an unanswered try after 500 passes.
        Pump([&] { return r.calls > 0; }, 3000, 20);
        after = HostNowMS();
        // Without the return to idle, the next NTPClient_Get would give 1 and break the loop.
        Pump([&] { return g_NTPClient->state == NTPClient_State_Idle; }, 1000);
    }
    // Stopped and reaped before the assertions, as a failing ASSERT leaves the test at once.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);

    ASSERT_EQ(r.failed, 0);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.timeMS % 1000, 0u);  // whole seconds
    // Cutting to whole seconds can put the result up to 999 ms behind: an answer at 10950 ms
    // becomes 10000, which still passes for a before of 10900. The rest is slack.
    EXPECT_GE(r.timeMS + 1100, before);
    EXPECT_LE(r.timeMS, after + 100);
    EXPECT_EQ(clock_.realtimeMS, r.timeMS);  // set through the seam, not on the host
    EXPECT_EQ(g_NTPClient->state, NTPClient_State_Idle);
    EXPECT_EQ(g_NTPClient->udp, nullptr);
    EXPECT_EQ(g_NTPClient->task, nullptr);
}

TEST_F(NTPClientHostTest, GoodHandMadeReplyAndASecondQuery) {
    FakeServer server;
    ASSERT_EQ(NTPClient_SetServer("127.0.0.1", server.port), 0);
    for (int round = 0; round < 2; round++) {
        Result r;
        ASSERT_EQ(NTPClient_Get(nullptr, &r, Record), 0);
        u8 seenRequest[48] = {};
        Pump([&] { return r.calls > 0; }, 3000, 1, [&] {
            server.Serve([&](const u8* request, u8* answer) {
                // Copied out because the request buffer belongs to Serve and is gone when Pump
                // returns.
                memcpy(seenRequest, request, 48);
                GoodReply(request, answer, 3913056000u);
            });
        });
        ASSERT_EQ(r.calls, 1);
        EXPECT_EQ(r.failed, 0);
        // 3913056000 counts from 1900; less the 2208988800 seconds up to 1970 it is 1704067200,
        // here in ms. The reply's fraction is almost a full second, so this also shows that it is
        // dropped, not rounded up.
        EXPECT_EQ(r.timeMS, 1704067200000ull);
        // In binary 00 011 011: leap 0, version 3, mode 3 (client). The version 4 reply is
        // accepted all the same.
        EXPECT_EQ(seenRequest[0], 0x1B);
        // Stops before byte 40, where the transmit field starts: it holds the value that the reply
        // must return as its origin.
        for (int i = 1; i < 40; i++) EXPECT_EQ(seenRequest[i], 0) << i;
        EXPECT_EQ(NTPClient_Get(nullptr, &r, Record), 1);  // until the clean-up pass
        Pump([&] { return g_NTPClient->state == NTPClient_State_Idle; }, 1000);
        EXPECT_EQ(g_NTPClient->state, NTPClient_State_Idle);
    }
}

TEST_F(NTPClientHostTest, RefusesBadRepliesAndTimesOut) {
    // Apart from the zero time, each case spoils one field of a good reply, so the refusal can be
    // put down to that field. For example, 0x24 | 0xC0 is 0xE4, which is leap 3, and byte 31 is
    // the last of the origin.
    struct Case {
        const char* what;
        std::function<void(const u8*, u8*)> build;
    } cases[] = {
        {"zero transmit time", [](const u8* q, u8* a) { GoodReply(q, a, 0); }},
        {"client mode", [](const u8* q, u8* a) { GoodReply(q, a, 3913056000u); a[0] = 0x23; }},
        {"stratum 0", [](const u8* q, u8* a) { GoodReply(q, a, 3913056000u); a[1] = 0; }},
        {"stratum 16", [](const u8* q, u8* a) { GoodReply(q, a, 3913056000u); a[1] = 16; }},
        {"leap 3", [](const u8* q, u8* a) { GoodReply(q, a, 3913056000u); a[0] |= 0xC0; }},
        {"wrong origin", [](const u8* q, u8* a) { GoodReply(q, a, 3913056000u); a[31] ^= 1; }},
    };
    FakeServer server;
    ASSERT_EQ(NTPClient_SetServer("127.0.0.1", server.port), 0);
    for (const Case& c : cases) {
        Result r;
        ASSERT_EQ(NTPClient_Get(nullptr, &r, Record), 0) << c.what;
        int served = 0;
        // Stops after the first answer, so the query gets the bad reply and nothing else.
        Pump([&] { return served > 0; }, 2000, 1, [&] { served += server.Serve(c.build) ? 1 : 0; });
        // A few more passes read the bad reply: it must not end the query.
        int passes = 0;
        // Runs exactly 50 passes, as the count goes up before each check. At 1 ms each they stay
        // short of the time-out.
        Pump([&] { return ++passes > 50; }, 2000, 1);
        EXPECT_EQ(r.calls, 0) << c.what;
        // Then the time-out runs out.
        Pump([&] { return r.calls > 0; }, 2000, 100);
        EXPECT_EQ(served, 1) << c.what;
        EXPECT_EQ(r.calls, 1) << c.what;
        EXPECT_EQ(r.failed, 1) << c.what;
        EXPECT_EQ(r.timeMS, 0u) << c.what;
        EXPECT_EQ(clock_.realtimeMS, 1000000000000ull) << c.what;  // the clock stays
        // The next case's NTPClient_Get is refused unless the client is idle again.
        Pump([&] { return g_NTPClient->state == NTPClient_State_Idle; }, 1000);
        ASSERT_EQ(g_NTPClient->state, NTPClient_State_Idle) << c.what;
    }
}

TEST_F(NTPClientHostTest, SilentServerEndsAfterTheTimeout) {
    FakeServer server;  // never answers
    ASSERT_EQ(NTPClient_SetServer("127.0.0.1", server.port), 0);
    Result r;
    ASSERT_EQ(NTPClient_Get(nullptr, &r, Record), 0);
    const u64 start = clock_.monotonicMS;
    Pump([&] { return r.calls > 0; }, 3000, 50);
    ASSERT_EQ(r.calls, 1);
    EXPECT_EQ(r.failed, 1);
    EXPECT_GE(r.atMS - start, NTPClient_TimeoutMS);
    // At 50 ms a pass the time-out is noticed up to a step late; 200 ms leaves room for four.
    EXPECT_LE(r.atMS - start, NTPClient_TimeoutMS + 200);
    Pump([&] { return g_NTPClient->state == NTPClient_State_Idle; }, 1000);
    Result again;
    EXPECT_EQ(NTPClient_Get(nullptr, &again, Record), 0);  // the client is free again
}

}  // namespace
