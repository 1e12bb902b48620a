/*
 * Drives the cooperative task worker one pass at a time and checks which tasks ran, how long it
 * asked to sleep, how it adjusts that sleep and what statistics it prints. The worker's sleep,
 * processor clock and shell calls are replaced by fakes, and time comes from a manual clock that
 * the tests set by hand, so no test waits for real time. Task callbacks write to shared logs,
 * which the base fixture clears before every test and which the assertions then compare with the
 * expected order. Fixtures derived from it add parameter tables for suspension and throttling, a
 * simulated machine whose clock moves with work and sleep, and a pair of tasks with known
 * processor costs.
 */
#include "VanuCore/core/StateMachineWorker.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "VanuCore/core/SystemTime.h"

namespace {

// Order of task calls since the last Passes(), which takes the contents away. One test also writes
// its sleeps here, so that their place among the calls shows.
std::vector<std::string> g_calls;
std::vector<u32> g_sleeps;
std::vector<std::string> g_shell;
// The processor clock as the worker sees it. It moves only when a callback adds its cost or a test
// sets it, so the tick shares in the statistics are exact.
clock_t g_ticks = 0;

void FakeSleep(u32 microseconds) { g_sleeps.push_back(microseconds); }
clock_t FakeClock() { return g_ticks; }
int FakeShell(const char* command) {
    g_shell.push_back(command);
    return 0;
}

// A task's owner: its name in the call log, the ticks each call costs, and what it does.
struct Owner {
    std::string name;
    clock_t cost = 0;
    // Stays set after use, unlike `deletes`, which is cleared so that the other task is deleted
    // once.
    bool deleteSelf = false;
    StateMachineTask* deletes = nullptr;  // another task to delete at the next call
    StateMachineTask* self = nullptr;
};

// Logs the call before any deletion, so a task that deletes itself still appears for its last run.
// Its own deletion comes before that of the other task; the test with P1 and P2 uses both in one
// call.
void RunOwner(StateMachineTask* task, u64) {
    auto* o = static_cast<Owner*>(task->context);
    g_calls.push_back(o->name);
    // Signed overflow is undefined in C++, so the sum is formed in unsigned arithmetic, where
    // wrapping is defined, and then converted back.
    g_ticks = (clock_t)((unsigned long)g_ticks + (unsigned long)o->cost);  // may wrap
    if (o->deleteSelf) StateMachineWorker_DeleteTask(task);
    if (o->deletes != nullptr) {
        StateMachineWorker_DeleteTask(o->deletes);
        o->deletes = nullptr;
    }
}

class StateMachineWorkerTest : public ::testing::Test {
protected:
    // The manual clock and the three fakes are in place before the worker is initialized, so
    // nothing it does from the start reaches the real ones.
    void SetUp() override {
        g_calls.clear();
        g_sleeps.clear();
        g_shell.clear();
        g_ticks = 0;
        // The wall clock starts at 2024-05-01 12:00:00 UTC, the time that LogLines() expects in
        // front of each printed line; the monotonic clock starts at 0.
        clock_ = {1714564800000ull, 0, 0};
        SystemClock_UseManual(&clock_);
        g_StateMachineWorker_Sleep = FakeSleep;
        g_StateMachineWorker_Clock = FakeClock;
        g_StateMachineWorker_Shell = FakeShell;
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    }
    // The owners local to a test body are already destroyed here, so the worker may be disposed
    // but must not run another pass. Tests that disposed it themselves reach a second Dispose
    // through this call.
    void TearDown() override {
        StateMachineWorker_Dispose();
        SystemClock_SetSource(nullptr);
    }
    // The task keeps a pointer to the owner as its context, so the owner must stay at the same
    // address for as long as passes can run the task.
    StateMachineTask* Task(Owner& o, const char* subName = nullptr) {
        o.self = StateMachineWorker_CreateTask(&o, RunOwner, o.name.c_str(), subName);
        EXPECT_NE(o.self, nullptr);
        return o.self;
    }
    StateMachineTask* Prio(Owner& o) {
        o.self = StateMachineWorker_CreatePrio(&o, RunOwner);
        EXPECT_NE(o.self, nullptr);
        return o.self;
    }
    // Runs n passes and returns only their calls. Swapping empties the shared log, so consecutive
    // expectations in a test do not add up; g_sleeps is left alone and keeps growing.
    std::vector<std::string> Passes(int n) {
        for (int i = 0; i < n; i++) StateMachineWorker_Work();
        std::vector<std::string> calls;
        calls.swap(g_calls);
        return calls;
    }
    using V = std::vector<std::string>;

    // The worker reads time through a pointer to this object, so a test moves time by writing its
    // fields.
    SystemClockManual clock_{};
};

// P is created after T1 and still runs ahead of it in each pass. Six passes take the three
// ordinary tasks round twice, one per pass.
TEST_F(StateMachineWorkerTest, PriorityTasksRunEveryPassOrdinaryTasksInTurn) {
    Owner p{"P"}, t1{"T1"}, t2{"T2"}, t3{"T3"};
    Task(t1);
    Prio(p);
    Task(t2);
    Task(t3);
    EXPECT_EQ(Passes(6), (V{"P", "T1", "P", "T2", "P", "T3", "P", "T1", "P", "T2", "P", "T3"}));
}

TEST_F(StateMachineWorkerTest, CreateNamesTasksAndNumbersBothKinds) {
    Owner a{"Modbus"}, b{"OTA"}, c{"Apps"}, p{"P"};
    // The sub name is joined with a slash even when it starts with one, hence the double slash
    // below. An empty sub name and a null one both leave the bare name.
    Task(a, "/tmp/bus1.sock");
    Prio(p);
    Task(b, "");
    Task(c);
    EXPECT_STREQ(a.self->name.text, "Modbus//tmp/bus1.sock");
    EXPECT_STREQ(b.self->name.text, "OTA");
    EXPECT_STREQ(c.self->name.text, "Apps");
    EXPECT_EQ(p.self->name.length, 0u);
    EXPECT_EQ(a.self->context, &a);
    EXPECT_EQ(a.self->context2, &a);
    // Both kinds draw from one counter in creation order, so the priority task created second
    // takes 1 and the next ordinary task gets 2.
    EXPECT_EQ(a.self->id, 0u);
    EXPECT_EQ(p.self->id, 1u);
    EXPECT_EQ(b.self->id, 2u);
    EXPECT_EQ(c.self->id, 3u);
    // A task without a callback is refused with null instead of being queued.
    EXPECT_EQ(StateMachineWorker_CreateTask(&a, nullptr, "x"), nullptr);
    EXPECT_EQ(StateMachineWorker_CreatePrio(&a, nullptr), nullptr);
}

// Adds a task and deletes the running one in the same call, so the list changes at both ends while
// the worker is visiting it.
void AddLater(StateMachineTask* task, u64) {
    g_calls.push_back("A");
    // Static because the new task keeps this pointer and runs in a later pass, after this function
    // has returned.
    static Owner late{"Late"};
    StateMachineWorker_CreateTask(&late, RunOwner, "Late");
    StateMachineWorker_DeleteTask(task);
}

TEST_F(StateMachineWorkerTest, TaskCreatedDuringAPassRunsLaterInTheSameCycle) {
    Owner b{"B"};
    ASSERT_NE(StateMachineWorker_CreateTask(nullptr, AddLater, "A"), nullptr);
    Task(b);
    // Pass 1 runs A, which appends Late behind B; passes 2 and 3 run B and Late; pass 4 visits A
    // without calling it; pass 5 is B again.
    EXPECT_EQ(Passes(5), (V{"A", "B", "Late", "B"}));  // the fourth pass frees A
}

TEST_F(StateMachineWorkerTest, WorkReturnsTheNowItUsed) {
    Owner t{"T"};
    Task(t);
    const u64 given = 12345;
    // The manual clock still stands at 0 here, so 12345 can only come from the argument. Without
    // an argument the monotonic clock is used.
    EXPECT_EQ(StateMachineWorker_Work(&given), 12345u);
    clock_.monotonicMS = 777;
    EXPECT_EQ(StateMachineWorker_Work(), 777u);
}

// Suspension: each step is one pass (one task, so every pass visits it) at the given clocks.
struct Step {
    u64 monotonic;
    u64 wall;
    bool runs;
};
struct SuspendCase {
    const char* name;
    bool until;  // SuspendTaskUntil(arg), else SuspendTask(arg) at monotonic 1000
    // With `until` false this is a delay in milliseconds, where 0 means no end; with `until` true
    // it is an absolute wall clock time in milliseconds.
    u64 arg;
    std::vector<Step> steps;
    bool resumeAfter;  // StateMachineWorker_ResumeTask after the steps, then one more pass runs it
};
// GoogleTest finds this overload by argument lookup and prints the case name instead of the raw
// bytes of the structure.
void PrintTo(const SuspendCase& c, std::ostream* os) { *os << c.name; }

class StateMachineWorkerSuspendTest : public StateMachineWorkerTest,
                                       public ::testing::WithParamInterface<SuspendCase> {};

TEST_P(StateMachineWorkerSuspendTest, RunsOnlyWhenReleased) {
    const SuspendCase& c = GetParam();
    Owner t{"T"};
    Task(t);
    // Set before suspending, because a delay counts from the monotonic time of the call: 100 then
    // ends at 1100.
    clock_.monotonicMS = 1000;
    if (c.until) {
        StateMachineWorker_SuspendTaskUntil(t.self, c.arg);
    } else {
        StateMachineWorker_SuspendTask(t.self, c.arg);
    }
    for (size_t i = 0; i < c.steps.size(); i++) {
        clock_.monotonicMS = c.steps[i].monotonic;
        clock_.realtimeMS = c.steps[i].wall;
        EXPECT_EQ(Passes(1).size(), c.steps[i].runs ? 1u : 0u) << "step " << i;
    }
    if (c.resumeAfter) {
        // The clocks stay where the last step left them, so the run that follows is due to the
        // resume alone. Both deadlines must be cleared, or the one left over could hold the task
        // back again.
        StateMachineWorker_ResumeTask(t.self);
        EXPECT_EQ(t.self->resumeMS, 0u);
        EXPECT_EQ(t.self->resumeWallMS, 0u);
        EXPECT_EQ(Passes(1).size(), 1u);
    }
}

constexpr u64 kWall = 1714564800000ull;
// A monotonic time so far ahead that any delay measured on that clock would have ended.
constexpr u64 kFar = 1ull << 62;

INSTANTIATE_TEST_SUITE_P(
    Cases, StateMachineWorkerSuspendTest,
    ::testing::Values(
        SuspendCase{"ZeroStaysUntilResumed", false, 0, {{1000, kWall, false}, {kFar, kWall + 86400000, false}}, true},
        SuspendCase{"DelayEndsOnTheMonotonicClock", false, 100,
                    {{1099, kWall + 3600000, false}, {1100, kWall + 3600000, true}, {1101, kWall + 3600000, true}},
                    false},
        SuspendCase{"UntilNeedsTheWallClockStrictlyPast", true, kWall + 5000,
                    {{kFar, kWall + 4999, false}, {kFar, kWall + 5000, false}, {0, kWall + 5001, true}}, false},
        SuspendCase{"UntilCanBeResumedEarly", true, kWall + 5000, {{2000, kWall, false}}, true}),
    [](const ::testing::TestParamInfo<SuspendCase>& info) { return std::string(info.param.name); });

TEST_F(StateMachineWorkerTest, TaskDeletedFromItsOwnCallbackIsFreedAtItsNextTurn) {
    Owner t1{"T1"}, t2{"T2"}, t3{"T3"};
    Task(t1);
    Task(t2);
    Task(t3);
    t2.deleteSelf = true;
    EXPECT_EQ(Passes(3), (V{"T1", "T2", "T3"}));
    // T2 has deleted itself in pass 2 but stays linked until the cursor comes back to it, so the
    // count is still 3.
    EXPECT_EQ(g_StateMachineWorker.tasks.count, 3);
    EXPECT_EQ(Passes(2), (V{"T1"}));  // the second pass only frees T2
    EXPECT_EQ(g_StateMachineWorker.tasks.count, 2);
    EXPECT_EQ(Passes(4), (V{"T3", "T1", "T3", "T1"}));
}

TEST_F(StateMachineWorkerTest, DeletingTheTaskUnderTheCursorIsSafe) {
    Owner t1{"T1"}, t2{"T2"}, t3{"T3"};
    Task(t1);
    Task(t2);
    Task(t3);
    t1.deletes = t2.self;  // the cursor points at T2 while T1 runs
    EXPECT_EQ(Passes(1), (V{"T1"}));
    // This pass is spent on freeing T2: its callback is not called, and no other ordinary task
    // takes the turn.
    EXPECT_EQ(Passes(1), (V{}));
    EXPECT_EQ(g_StateMachineWorker.tasks.count, 2);
    EXPECT_EQ(Passes(4), (V{"T3", "T1", "T3", "T1"}));
}

TEST_F(StateMachineWorkerTest, OwnersDeletingTasksAfterTheWorkerWentTouchNothing) {
    // Owners disposed after the worker (a shutdown or a test in another order).
    Owner t1{"T1"}, p1{"P1"};
    StateMachineTask* task = Task(t1);
    StateMachineTask* prio = Prio(p1);
    StateMachineWorker_Dispose();
    StateMachineWorker_DeleteTask(task);
    StateMachineWorker_DeleteTask(prio);
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    // A pointer from before the restart must not be taken for a task of the new, empty worker; the
    // count staying at 0 shows that nothing was removed twice.
    StateMachineWorker_DeleteTask(task);
    EXPECT_EQ(g_StateMachineWorker.tasks.count, 0);
}

TEST_F(StateMachineWorkerTest, TasksDeletedInOneCycleAreAllFreed) {
    Owner t1{"T1"}, t2{"T2"};
    Task(t1);
    Task(t2);
    EXPECT_EQ(Passes(1), (V{"T1"}));
    t2.deleteSelf = true;
    EXPECT_EQ(Passes(1), (V{"T2"}));
    t1.deleteSelf = true;
    // T1 runs once more and marks itself, the next pass frees T2, which was marked earlier, and
    // the third frees T1.
    EXPECT_EQ(Passes(3), (V{"T1"}));  // then T2 and T1 are freed
    EXPECT_EQ(g_StateMachineWorker.tasks.count, 0);
    // With the last task gone the cursor has to be null, or the next pass would follow a pointer
    // to a freed task.
    EXPECT_EQ(g_StateMachineWorker.cursor, nullptr);
    EXPECT_EQ(Passes(2), (V{}));
}

// Priority tasks are visited in every pass, so a deletion among them is completed by the next pass
// at the latest, while an ordinary task waits for its turn. Both lists are changed here from
// callbacks of the other one.
TEST_F(StateMachineWorkerTest, PriorityAndOrdinaryTasksDeleteEachOther) {
    Owner p1{"P1"}, p2{"P2"}, p3{"P3"}, t1{"T1"}, t2{"T2"};
    Prio(p1);
    Prio(p2);
    Prio(p3);
    Task(t1);
    Task(t2);
    p1.deletes = p2.self;  // its successor, already taken by the walk
    p1.deleteSelf = true;
    p3.deletes = t2.self;
    // P1 marks itself and P2, so P2 is freed in the same walk without running. P3 marks T2, and T1
    // then takes the ordinary turn.
    EXPECT_EQ(Passes(1), (V{"P1", "P3", "T1"}));
    EXPECT_EQ(g_StateMachineWorker.prioTasks.count, 2);  // P1 goes at the next pass
    t1.deletes = p3.self;
    EXPECT_EQ(Passes(1), (V{"P3"}));  // T2's visit frees it
    EXPECT_EQ(Passes(1), (V{"P3", "T1"}));
    // P3, marked by T1 in the pass before, is freed at the start of this one, which leaves T1
    // alone.
    EXPECT_EQ(Passes(1), (V{"T1"}));
    EXPECT_EQ(g_StateMachineWorker.prioTasks.count, 0);
    EXPECT_EQ(g_StateMachineWorker.tasks.count, 1);
}

TEST_F(StateMachineWorkerTest, NoOrdinaryTaskMeansNoSleep) {
    Owner p{"P"}, t{"T"};
    Prio(p);
    // Throttling on, 50 cycles per second, a tolerance of 5, a shortest sleep of 10 µs and an
    // adjustment every 1000 ms.
    StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
    EXPECT_EQ(Passes(3), (V{"P", "P", "P"}));
    EXPECT_TRUE(g_sleeps.empty());
    EXPECT_EQ(StateMachineWorker_CycleEnded(), 1);  // the main loop's once-a-cycle work runs every pass
    Task(t);
    Passes(1);
    // 1,000,000 µs / 50 cycles = 20000 µs.
    EXPECT_EQ(g_sleeps, std::vector<u32>{20000});  // one target cycle
    // Switching the throttle off clears both sleep and target, and the two passes below add no
    // entry to the one sleep recorded so far.
    StateMachineWorker_SetThrottle(0, 50, 5, 10, 1000);
    EXPECT_EQ(g_StateMachineWorker.sleep, 0u);
    EXPECT_EQ(g_StateMachineWorker.target, 0);
    Passes(2);
    EXPECT_EQ(g_sleeps.size(), 1u);
}

TEST_F(StateMachineWorkerTest, SleepsOnceAfterTheLastTaskOfACycle) {
    Owner p{"P"}, t1{"T1"}, t2{"T2"}, t3{"T3"};
    Prio(p);
    Task(t1);
    Task(t2);
    Task(t3);
    StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
    // Logs into the call list instead of g_sleeps, so the comparison shows where the sleep falls
    // between the tasks.
    g_StateMachineWorker_Sleep = [](u32) { g_calls.push_back("sleep"); };
    EXPECT_EQ(Passes(6), (V{"P", "T1", "P", "T2", "P", "T3", "sleep", "P", "T1", "P", "T2", "P", "T3", "sleep"}));
    std::vector<int> ended;
    for (int i = 0; i < 4; i++) {
        StateMachineWorker_Work();
        ended.push_back(StateMachineWorker_CycleEnded());
    }
    // The four passes run T1, T2, T3 and T1. The flag is set by the pass that finishes the cycle
    // and cleared again by the one after it.
    EXPECT_EQ(ended, (std::vector<int>{0, 0, 1, 0}));
}

// One adjustment: one task, so every pass ends a cycle; the period of 1000 ms gets
// `cycles` passes, the last one at the adjustment time. The time is the test's, so the
// work per cycle is what the sleep leaves of 1 s / cycles.
struct ThrottleCase {
    const char* name;
    u32 startSleep;  // 0: the start value
    u32 cycles;
    u32 sleep;
    u8 atMinimum;
};
void PrintTo(const ThrottleCase& c, std::ostream* os) { *os << c.name; }

class StateMachineWorkerThrottleTest : public StateMachineWorkerTest,
                                       public ::testing::WithParamInterface<ThrottleCase> {};

// All cycles but the last run at 999 ms, just before the adjustment is due, and the last at 1000
// ms triggers it. The number of passes therefore is the measured rate per second.
TEST_P(StateMachineWorkerThrottleTest, MovesTheSleepTowardsTheTarget) {
    const ThrottleCase& c = GetParam();
    Owner t{"T"};
    Task(t);
    clock_.monotonicMS = 0;
    StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
    EXPECT_EQ(g_StateMachineWorker.sleep, 20000u);
    EXPECT_EQ(g_StateMachineWorker.nextAdjustment, 1000u);
    // Written straight into the worker after SetThrottle(), which would otherwise replace it with
    // the start value.
    if (c.startSleep != 0) g_StateMachineWorker.sleep = c.startSleep;
    const u64 before = 999, at = 1000;
    for (u32 i = 1; i < c.cycles; i++) StateMachineWorker_Work(&before);
    StateMachineWorker_Work(&at);
    EXPECT_EQ(g_StateMachineWorker.sleep, c.sleep);
    EXPECT_EQ(g_StateMachineWorker.atMinimum, c.atMinimum);
    EXPECT_EQ(g_StateMachineWorker.cycleCount, 0u);
    EXPECT_EQ(g_StateMachineWorker.nextAdjustment, 2000u);
    EXPECT_EQ(g_StateMachineWorker.lastAdjustment, 1000u);
    // The adjustment comes before the sleep of the same pass, so that sleep already has the new
    // length.
    EXPECT_EQ(g_sleeps.back(), c.sleep);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, StateMachineWorkerThrottleTest,
    ::testing::Values(
        ThrottleCase{"Rate45Stays", 0, 45, 20000, 0},
        ThrottleCase{"Rate55Stays", 0, 55, 20000, 0},
        // 56 cycles of 17857 µs hold no work beyond the sleep: 20000 x 56 / 50.
        ThrottleCase{"Rate56Rises", 0, 56, 22400, 0},
        // 44 cycles of 22727 µs: 2727 µs of work, so 20000 - 2727.
        ThrottleCase{"Rate44Falls", 0, 44, 17273, 0},
        ThrottleCase{"Rate200AtMostDoubles", 0, 200, 40000, 0},
        ThrottleCase{"Rate1AtMostHalves", 0, 1, 10000, 0},
        ThrottleCase{"CeilingHolds", 90000, 500, 100000, 0},
        ThrottleCase{"FloorHolds", 15, 1, 10, 1},
        ThrottleCase{"AtTheFloorStays", 10, 1, 10, 1}),
    [](const ::testing::TestParamInfo<ThrottleCase>& info) { return std::string(info.param.name); });

TEST_F(StateMachineWorkerTest, StartAndFloorFollowTheSettings) {
    struct {
        int target;
        u32 floor;
        // 1,000,000 / target, kept between floor and ceiling: a target of 1 is cut to 100000, a
        // target of 0 gets the ceiling too instead of a division by zero, and 50000 would give 20,
        // which the floor raises to 30.
        u32 start;
    } cases[] = {{50, 10, 20000}, {100, 10, 10000}, {1, 10, 100000}, {0, 10, 100000}, {50000, 30, 30}, {50, 0, 20000}};
    for (const auto& c : cases) {
        StateMachineWorker_SetThrottle(1, c.target, 5, c.floor, 1000);
        EXPECT_EQ(g_StateMachineWorker.sleep, c.start) << c.target << " " << c.floor;
        // A floor of 0 is raised to at least 1. As an adjustment can at most double the sleep, a
        // sleep of 0 could not grow again.
        EXPECT_GE(g_StateMachineWorker.floor, 1u);
    }
}

// The worker against a simulated machine: every task call costs its work, every sleep
// lasts what was asked (times a factor, plus a late wake-up); the manual clock follows.
class StateMachineWorkerLoadTest : public StateMachineWorkerTest {
protected:
    struct Load {
        u64 workUS;        // per ordinary task call
        double sleepGain;  // the sleep lasts sleep x gain + lateUS
        u64 lateUS;
    };
    // Static, like the rest of the simulation's state, because the worker's hooks are plain
    // function pointers and carry no fixture object.
    static Load s_load;
    static u64 s_us;
    static std::vector<u64> s_cycleEnds;  // simulated µs of each sleep

    // The milliseconds are derived from the running total, not added call by call, so work of 5 µs
    // is not lost to rounding.
    static void Advance(u64 us) {
        s_us += us;
        s_clock->monotonicMS = s_us / 1000;
    }
    static void Work(StateMachineTask*, u64) { Advance(s_load.workUS); }
    static void Sleep(u32 us) {
        // Stamped before time advances, so the entry marks the end of the cycle's work and not the
        // end of the sleep.
        s_cycleEnds.push_back(s_us);
        Advance((u64)((double)us * s_load.sleepGain) + s_load.lateUS);
    }

    void SetUp() override {
        // The base fixture installs its own fake sleep, so it has to run before the simulated one
        // is set.
        StateMachineWorkerTest::SetUp();
        s_clock = &clock_;
        s_us = 0;
        s_cycleEnds.clear();
        clock_.monotonicMS = 0;
        g_StateMachineWorker_Sleep = Sleep;
    }

    // Runs `seconds` simulated seconds; the sleep after each adjustment, and the cycles
    // that ended in each whole second.
    void Run(const Load& load, int tasks, int seconds, std::vector<u32>* sleeps, std::vector<u32>* rates) {
        s_load = load;
        for (int i = 0; i < tasks; i++) ASSERT_NE(StateMachineWorker_CreateTask(nullptr, Work, "Idle"), nullptr);
        StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
        sleeps->push_back(g_StateMachineWorker.sleep);
        u64 adjustment = g_StateMachineWorker.nextAdjustment;
        while (s_us < (u64)seconds * 1000000) {
            StateMachineWorker_Work();
            // The due time moves at each adjustment, even one that leaves the sleep unchanged, so
            // it is the reliable sign that one took place.
            if (g_StateMachineWorker.nextAdjustment != adjustment) {
                adjustment = g_StateMachineWorker.nextAdjustment;
                sleeps->push_back(g_StateMachineWorker.sleep);
            }
        }
        rates->assign((size_t)seconds, 0);
        for (u64 at : s_cycleEnds) {
            // The last pass may start before the limit and end its cycle after it; such an entry
            // would index past the end of `rates`.
            if (at / 1000000 < (u64)seconds) (*rates)[at / 1000000]++;
        }
    }

    static SystemClockManual* s_clock;
};
StateMachineWorkerLoadTest::Load StateMachineWorkerLoadTest::s_load;
u64 StateMachineWorkerLoadTest::s_us = 0;
std::vector<u64> StateMachineWorkerLoadTest::s_cycleEnds;
SystemClockManual* StateMachineWorkerLoadTest::s_clock = nullptr;

struct LoadCase {
    const char* name;
    int tasks;
    u64 workUS;
    double sleepGain;
    u64 lateUS;
    int inBandFrom;  // the first whole second whose rate lies within 45 ... 55
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class StateMachineWorkerConvergenceTest : public StateMachineWorkerLoadTest,
                                          public ::testing::WithParamInterface<LoadCase> {};

TEST_P(StateMachineWorkerConvergenceTest, ReachesTheBandWithinAFewAdjustmentsAndStays) {
    const LoadCase& c = GetParam();
    std::vector<u32> sleeps, rates;
    Run({c.workUS, c.sleepGain, c.lateUS}, c.tasks, 30, &sleeps, &rates);
    ASSERT_GE(sleeps.size(), 20u);
    for (size_t i = 1; i < sleeps.size(); i++) {
        EXPECT_LE(sleeps[i], 2 * sleeps[i - 1]) << "adjustment " << i;
        // Written as a product so that a halving rounded up still passes, for example 625 to 313.
        EXPECT_GE(2 * sleeps[i], sleeps[i - 1]) << "adjustment " << i;
        EXPECT_GE(sleeps[i], 10u);
        EXPECT_LE(sleeps[i], StateMachineWorker_SleepCeilingUS);
    }
    for (int s = c.inBandFrom; s < 30; s++) {
        EXPECT_GE(rates[(size_t)s], 45u) << "second " << s << ": " << ::testing::PrintToString(rates);
        EXPECT_LE(rates[(size_t)s], 55u) << "second " << s << ": " << ::testing::PrintToString(rates);
    }
    // Guards the table itself: a case said to need time must really begin off target, or it would
    // prove nothing about convergence.
    if (c.inBandFrom > 0) {
        EXPECT_TRUE(rates[0] < 45 || rates[0] > 55) << "the case should start outside the band";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Loads, StateMachineWorkerConvergenceTest,
    ::testing::Values(LoadCase{"OneIdleTask", 1, 5, 1.0, 60, 0},
                      LoadCase{"TwelveIdleTasks", 12, 5, 1.0, 60, 0},
                      LoadCase{"TwelveBusyTasks", 12, 1500, 1.0, 60, 3},
                      LoadCase{"OneTaskSleepsHalfAsLong", 1, 5, 0.5, 0, 2},
                      LoadCase{"OneTaskSleepsTwiceAsLong", 1, 5, 2.0, 0, 2}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

TEST_F(StateMachineWorkerLoadTest, WorkLongerThanATargetCycleHalvesTheSleepDownToTheFloor) {
    std::vector<u32> sleeps, rates;
    Run({3000, 1.0, 0}, 12, 20, &sleeps, &rates);  // 36 ms of work per cycle
    // The comparison below takes the first 13 entries, so there must be that many.
    ASSERT_GE(sleeps.size(), 13u);
    // Odd values round up when halved: 625, 313, 157, 79, 40. From 10 on the floor holds.
    const std::vector<u32> halving = {20000, 10000, 5000, 2500, 1250, 625, 313, 157, 79, 40, 20, 10, 10};
    EXPECT_EQ(std::vector<u32>(sleeps.begin(), sleeps.begin() + 13), halving);
    EXPECT_EQ(sleeps.back(), 10u);
    EXPECT_EQ(g_StateMachineWorker.atMinimum, 1);
    // 12 tasks of 3000 µs make 36000 µs; the margin allows for a clock that the worker reads in
    // whole milliseconds.
    EXPECT_NEAR(g_StateMachineWorker.overhead, 36000u, 100u);
}

TEST_F(StateMachineWorkerTest, ToggleStatsClearsTheConsoleAndLogs) {
    ::testing::internal::CaptureStdout();
    StateMachineWorker_ToggleStats();
    EXPECT_EQ(g_StateMachineWorker.statsOn, 1);
    EXPECT_EQ(g_StateMachineWorker.statsShown, 1);
    StateMachineWorker_ToggleStats();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_StateMachineWorker.statsOn, 0);
    EXPECT_EQ(g_StateMachineWorker.statsShown, 0);
    // The console is cleared once for switching on and once for switching off.
    EXPECT_EQ(g_shell, (std::vector<std::string>{"clear", "clear"}));
    const size_t on = out.find("StateMachineWorker stats enabled!\r\n");
    const size_t off = out.find("StateMachineWorker stats disabled!\r\n");
    ASSERT_NE(on, std::string::npos);
    ASSERT_NE(off, std::string::npos);
    EXPECT_LT(on, off);
}

class StateMachineWorkerStatsTest : public StateMachineWorkerTest {
protected:
    void SetUp() override {
        StateMachineWorkerTest::SetUp();
        // One tick against three: the shares come out as 25% and 75%.
        a_.cost = 1;
        b_.cost = 3;
        Task(a_);
        Task(b_, "sub");
        StateMachineWorker_EnableStats();
    }
    // One second: the cycle A, B, with the statistics step at its end.
    std::string Second() {
        ::testing::internal::CaptureStdout();
        Passes(1);
        clock_.monotonicMS += 1000;
        Passes(1);
        return ::testing::internal::GetCapturedStdout();
    }
    // Members rather than locals, so they still exist when the worker is disposed in TearDown().
    // The empty name is what the table shows as NoName.
    Owner a_{""}, b_{"B"};
};

// Each line as the log prints it, with the time prefix of the manual wall clock.
std::string LogLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += "2024-05-01 12:00:00: " + line + "\r\n";
    return out;
}

TEST_F(StateMachineWorkerStatsTest, PrintsTheShareOfEachTask) {
    const std::string out = Second();
    // Two passes but one full cycle fell into the second, hence 2/s for the main loop and 1/s for
    // the tasks. The averages are still empty, while the maximum already equals the first sample.
    EXPECT_NE(out.find(LogLines({"Main: 2/s                   ", "Avg: ?/s                   ", "Throttling: OFF",
                                 "---------------- Tasks (1/s) ----------------", "ID\tACT\tAVG (60s)\tMAX (60s)\tNAME",
                                 "T000:\t25.00%\t00.00%\t\t25.00%\t\tNoName", "T001:\t75.00%\t00.00%\t\t75.00%\t\tB/sub",
                                 "     \t100.00%\t00.00%\t\t100.00%",
                                 "----------------------------------------------", ""})),
              std::string::npos)
        << out;
    EXPECT_EQ(g_shell.size(), 2u);
    // The tick counts start again from zero after printing, so the next table covers its own
    // second only.
    EXPECT_EQ(g_StateMachineWorker.totalTicks, 0);
    EXPECT_EQ(a_.self->ticks, 0);
    EXPECT_EQ(g_StateMachineWorker.nextStatsTime, 2u);
}

TEST_F(StateMachineWorkerTest, StatisticsTableLongerThanALogLineIsPrintedWhole) {
    // Sized once and not grown afterwards, because the tasks hold pointers to the elements.
    std::vector<Owner> owners(80);
    for (size_t i = 0; i < owners.size(); i++) {
        owners[i].name = "Task" + std::to_string(i);
        owners[i].cost = 1;
        Task(owners[i]);
    }
    StateMachineWorker_EnableStats();
    ::testing::internal::CaptureStdout();
    // All tasks but the last run in the old second; the pass after the clock moves ends the cycle
    // and prints. One tick out of 80 is 1.25%.
    Passes((int)owners.size() - 1);
    clock_.monotonicMS += 1000;
    Passes(1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Makes sure the table really is more than twice the length in question; a shorter one would
    // not test the splitting.
    ASSERT_GT(out.size(), 2046u * 2);
    for (size_t i = 0; i < owners.size(); i++) {
        char line[128];
        snprintf(line, sizeof(line), "T%03u:\t01.25%%\t00.00%%\t\t01.25%%\t\tTask%u", (unsigned)i, (unsigned)i);
        EXPECT_NE(out.find(LogLines({line})), std::string::npos) << line;
    }
    EXPECT_NE(out.find(LogLines({"     \t100.00%\t00.00%\t\t100.00%", "----------------------------------------------"})),
              std::string::npos)
        << out;
}

TEST_F(StateMachineWorkerStatsTest, ShowsTheThrottle) {
    StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
    const std::string out = Second();  // one cycle in the period: the sleep halves
    // The adjustment precedes the printing, so the table already shows 20000 µs halved to 10.000
    // ms.
    EXPECT_NE(out.find("Throttling: 50 (10.000ms)\r\n"), std::string::npos) << out;
}

TEST_F(StateMachineWorkerStatsTest, AveragesFormAfterTheirWindows) {
    std::string out;
    for (int s = 1; s <= 10; s++) out = Second();
    EXPECT_NE(out.find("Avg: ?/s"), std::string::npos);
    // Ten samples are not yet enough for the main loop's average; the eleventh table is the first
    // to show it.
    out = Second();
    EXPECT_NE(out.find("Avg: 2/s                   \r\n"), std::string::npos) << out;
    for (int s = 12; s <= 60; s++) out = Second();
    // The 60th sample closes the window; the sum line still shows the old averages.
    EXPECT_NE(out.find("T000:\t25.00%\t25.00%\t\t25.00%\t\tNoName\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("     \t100.00%\t00.00%\t\t100.00%\r\n"), std::string::npos) << out;
    // One table later the sum line has caught up with the averages of the tasks.
    out = Second();
    EXPECT_NE(out.find("     \t100.00%\t100.00%\t\t100.00%\r\n"), std::string::npos) << out;
}

// B starts at the highest clock value and ends at a low one, so a plain comparison of end and
// start would be negative. The difference has to be taken modulo the width of the type, which
// gives 3 ticks and the usual 25% and 75%.
TEST_F(StateMachineWorkerStatsTest, WrappedProcessorClockStillCountsTheCall) {
    // A's call of one tick reaches the top of the processor clock, B's three ticks wrap it.
    g_ticks = std::numeric_limits<clock_t>::max() - 1;
    const std::string out = Second();
    EXPECT_NE(out.find("T000:\t25.00%"), std::string::npos) << out;
    EXPECT_NE(out.find("T001:\t75.00%"), std::string::npos) << out;
}

TEST_F(StateMachineWorkerTest, DisposeFreesEverythingAndStopsWork) {
    Owner p{"P"}, t{"T"};
    Prio(p);
    Task(t);
    // Leaves T marked for deletion but still linked, so Dispose has to free a task that no pass
    // has come back to.
    t.deleteSelf = true;
    Passes(1);
    StateMachineWorker_Dispose();
    EXPECT_EQ(g_StateMachineWorker.disposed, 1);
    EXPECT_EQ(g_StateMachineWorker.tasks.count, 0);
    EXPECT_EQ(g_StateMachineWorker.prioTasks.count, 0);
    const u64 now = 5;
    // After Dispose the result is 0 and not the time passed in. Passes() emptied the log before,
    // so an empty log shows that no callback ran.
    EXPECT_EQ(StateMachineWorker_Work(&now), 0u);
    EXPECT_TRUE(g_calls.empty());
}

}  // namespace
