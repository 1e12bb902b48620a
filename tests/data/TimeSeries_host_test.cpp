// Series files under real process deaths: a writer killed with SIGKILL at random
// moments leaves every file openable and every slot with its old or its new value;
// the stop signals flush and end the process as they would have without the handler.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "VanuCore/data/TimeSeries.h"
#include "VanuCore/data/TimeSeriesRegistry.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr u64 kStart = 1767261600000ull;
constexpr u64 kInterval = 60000;

struct SeriesKind {
    const char* id;
    u8 type;
    int slots;  // rotating slots per round; 0: appends one slot per round
};
constexpr SeriesKind kKinds[] = {
    {"10000000-0000-4000-8000-000000000001", ComValue_Type_FLOAT, 64},
    {"10000000-0000-4000-8000-000000000002", ComValue_Type_BOOL, 64},
    {"10000000-0000-4000-8000-000000000003", ComValue_Type_STRING, 16},
    {"10000000-0000-4000-8000-000000000004", ComValue_Type_DOUBLE, 0},
};

// The value round r gives slot s: each decodes back to its round (BOOL only to a bit).
ComValue ValueFor(u8 type, u32 round, u32 slot) {
    ComValue v;
    ComValue_Clear(&v);
    switch (type) {
        case ComValue_Type_FLOAT: ComValue_SetFloat(&v, (float)(round * 64 + slot), 1); break;
        case ComValue_Type_DOUBLE: ComValue_SetDouble(&v, (double)slot, 1); break;
        case ComValue_Type_BOOL:
            v.type = ComValue_Type_BOOL;
            v.value.boolean = (u8)((round + slot) & 1u);
            break;
        default: {
            char text[64];
            snprintf(text, sizeof text, "round %u slot %u", (unsigned)round, (unsigned)slot);
            ComValue_SetString(&v, text, 1);
        }
    }
    ComValue_GetSize(&v);
    return v;
}

std::string Expected(u8 type, u32 round, u32 slot) {
    const ComValue v = ValueFor(type, round, slot);
    return ComValue_ToString(&v);
}

// Slot contents as text ("" empty) so snapshots compare by value.
std::string SlotText(TimeSeries* s, u32 slot) {
    u64 t = kStart + slot * kInterval;
    ComValue v;
    if (TimeSeries_GetValue(s, &t, &v, 0) != 0) return "";
    return ComValue_ToString(&v);
}

// The writer: rounds from firstRound on, forever, until it is killed.
// It says when its series are open on ready, so that the kill falls among the writes.
[[noreturn]] void WriterLoop(u32 firstRound, int ready) {
    TimeSeries* series[4] = {};
    for (int k = 0; k < 4; k++) {
        if (TimeSeriesRegistry_Acquire(kKinds[k].id, 1, &series[k]) < 0) _exit(3);
    }
    if (write(ready, "r", 1) != 1) _exit(5);
    for (u32 round = firstRound;; round++) {
        for (int k = 0; k < 4; k++) {
            const int slots = kKinds[k].slots == 0 ? 1 : kKinds[k].slots;
            for (int s = 0; s < slots; s++) {
                const u32 slot = kKinds[k].slots == 0 ? round : (u32)s;
                const ComValue v = ValueFor(kKinds[k].type, round, slot);
                u64 t = kStart + slot * kInterval;
                if (TimeSeries_SetValue(series[k], &t, &v, 1) < 0) _exit(4);
            }
        }
    }
}

class TimeSeriesCrashTest : public TempFolderTest {
protected:
    void TearDown() override {
        TimeSeriesRegistry_Dispose();
        TempFolderTest::TearDown();
    }
};

TEST_F(TimeSeriesCrashTest, KilledWriterLeavesOldOrNewValues) {
    for (const auto& kind : kKinds) {
        TimeSeries* s = nullptr;
        ASSERT_EQ(TimeSeriesRegistry_Acquire(kind.id, 1, &s), 1);
        ASSERT_EQ(TimeSeries_Create(s, kStart, kInterval, kind.type), 0);
    }
    TimeSeriesRegistry_Dispose();

    std::map<std::string, std::string> snapshot;  // "<kind>/<slot>" -> text
    u32 round = 0;
    u32 appended = 0;  // slots of the appending series known stored
    std::mt19937 random(20261227u);
    std::uniform_int_distribution<int> delayUS(200, 6000);
    int kills = 0;
    int changedSlots = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (kills < 200 && std::chrono::steady_clock::now() < deadline) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        fflush(stdout);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            if (freopen("/dev/null", "w", stdout) == nullptr) _exit(2);
            WriterLoop(round, ready[1]);
        }
        close(ready[1]);
        char byte = 0;
        const ssize_t got = read(ready[0], &byte, 1);
        close(ready[0]);
        // Mostly short lives; every tenth writer runs longer so that rounds go on under load.
        usleep((useconds_t)(got == 1 ? (kills % 10 == 9 ? 40000 : delayUS(random)) : 0));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer ended with status " << status;
        kills++;

        testing::internal::CaptureStdout();
        u32 highest = round;
        for (int k = 0; k < 4; k++) {
            TimeSeries* s = nullptr;
            const int opened = TimeSeries_InitializePtr(kKinds[k].id, &s);
            ASSERT_EQ(opened, 0) << "kill " << kills << ": " << kKinds[k].id << " did not open";
            if (kKinds[k].slots == 0) {
                // Appended in order: a stored prefix, each slot holding its own value.
                u32 n = 0;
                while (SlotText(s, n) == Expected(ComValue_Type_DOUBLE, 0, n)) n++;
                ASSERT_GE(n, appended) << "kill " << kills << ": an appended slot was lost";
                for (u32 m = n; m < n + 70; m++) ASSERT_EQ(SlotText(s, m), "") << "kill " << kills << " slot " << m;
                appended = n;
                if (n > highest) highest = n;
            } else {
                for (int slot = 0; slot < kKinds[k].slots; slot++) {
                    const std::string key = std::to_string(k) + "/" + std::to_string(slot);
                    const std::string now = SlotText(s, (u32)slot);
                    const std::string& old = snapshot[key];
                    if (now == old) continue;
                    // New: some round from this writer's first on.
                    bool matched = false;
                    for (u32 r = round; r < round + 4096 && !matched; r++) {
                        if (now == Expected(kKinds[k].type, r, (u32)slot)) {
                            matched = true;
                            if (kKinds[k].type != ComValue_Type_BOOL && r > highest) highest = r;
                        }
                    }
                    ASSERT_TRUE(matched) << "kill " << kills << " " << key << ": '" << now << "' after '" << old << "'";
                    ASSERT_FALSE(now.empty()) << "kill " << kills << " " << key << " lost its value";
                    snapshot[key] = now;
                    changedSlots++;
                }
            }
            TimeSeries_DisposePtr(&s);
        }
        testing::internal::GetCapturedStdout();
        // A round seen in part is written again from its start: equal values are kept as they are.
        round = highest;
    }
    RecordProperty("kills", kills);
    RecordProperty("rounds", (int)round);
    RecordProperty("changedSlots", changedSlots);
    RecordProperty("appended", (int)appended);
    EXPECT_GE(kills, 200);
    EXPECT_GT(changedSlots, 0);
    EXPECT_GT(appended, 0u);
}

// Our handler stands only where the action was the default one.
TEST_F(TimeSeriesCrashTest, StopSignalHandlersReplaceOnlyDefaults) {
    struct sigaction savedHup = {}, savedInt = {}, savedTerm = {};
    sigaction(SIGHUP, nullptr, &savedHup);
    sigaction(SIGINT, nullptr, &savedInt);
    sigaction(SIGTERM, nullptr, &savedTerm);
    signal(SIGHUP, SIG_IGN);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    ASSERT_EQ(TimeSeriesRegistry_Initialize(), 0);
    struct sigaction now = {};
    sigaction(SIGHUP, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    sigaction(SIGINT, nullptr, &now);
    EXPECT_NE(now.sa_handler, SIG_DFL);
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_NE(now.sa_handler, SIG_DFL);
    TimeSeriesRegistry_Dispose();
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    sigaction(SIGHUP, &savedHup, nullptr);
    sigaction(SIGINT, &savedInt, nullptr);
    sigaction(SIGTERM, &savedTerm, nullptr);
}

// The process still ends by the signal it got, after the series are synced.
TEST_F(TimeSeriesCrashTest, StopSignalEndsTheProcessBySameSignal) {
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        fflush(stdout);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (freopen("/dev/null", "w", stdout) == nullptr) _exit(2);
            signal(signalNumber, SIG_DFL);
            TimeSeries* s = nullptr;
            if (TimeSeriesRegistry_Acquire(kKinds[0].id, 1, &s) < 0) _exit(3);
            if (TimeSeries_Create(s, kStart, kInterval, ComValue_Type_FLOAT) != 0) _exit(4);
            const ComValue v = ValueFor(ComValue_Type_FLOAT, 1, 2);
            u64 t = kStart + 2 * kInterval;
            if (TimeSeries_SetValue(s, &t, &v, 1) != 0) _exit(5);
            raise(signalNumber);
            _exit(6);  // not reached: the re-raised signal ends the process
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), signalNumber);

        TimeSeries* s = nullptr;
        ASSERT_EQ(TimeSeriesRegistry_Acquire(kKinds[0].id, 0, &s), 0);
        EXPECT_EQ(SlotText(s, 2), "FLOAT(66.00)");
        ASSERT_EQ(TimeSeriesRegistry_Release(kKinds[0].id, 0), 0);
        ASSERT_EQ(unlink("TS/10000000-0000-4000-8000-000000000001.ts"), 0);
    }
}

// Writes slots between two markers for SlotWriteSyncsStorageOnce, which runs it under strace.
TEST_F(TimeSeriesCrashTest, DISABLED_WriteSlotsBetweenMarkers) {
    TimeSeries* s = nullptr;
    ASSERT_EQ(TimeSeriesRegistry_Acquire(kKinds[0].id, 1, &s), 1);
    ASSERT_EQ(TimeSeries_Create(s, kStart, kInterval, ComValue_Type_FLOAT), 0);
    getppid();
    // Seven slots of group 0, the first of a new group, one past a gap of a group.
    for (u32 slot : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 8u, 20u}) {
        const ComValue v = ValueFor(ComValue_Type_FLOAT, 1, slot);
        u64 t = kStart + slot * kInterval;
        ASSERT_EQ(TimeSeries_SetValue(s, &t, &v, 1), 0);
    }
    getppid();
}

// One sync per slot write (flash wear), where the plain order of three writes would sync three times.
TEST_F(TimeSeriesCrashTest, SlotWriteSyncsStorageOnce) {
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string command = std::string("ASAN_OPTIONS=detect_leaks=0 /usr/bin/strace -f -e trace=fsync,getppid -o trace.txt ") +
                                self + " --gtest_also_run_disabled_tests --gtest_filter=*DISABLED_WriteSlotsBetweenMarkers >/dev/null 2>&1";
    int status = 0;
    RunCommand(command, &status);
    const std::string trace = ReadWholeFile("trace.txt");
    if (trace.find("getppid") == std::string::npos) GTEST_SKIP() << "strace cannot trace here: " << status;
    const size_t first = trace.find("getppid");
    const size_t last = trace.rfind("getppid");
    ASSERT_NE(first, last) << trace;
    int syncs = 0;
    for (size_t at = trace.find("fsync(", first); at != std::string::npos && at < last; at = trace.find("fsync(", at + 1)) {
        syncs++;
    }
    EXPECT_EQ(syncs, 9) << trace;
}

}  // namespace
