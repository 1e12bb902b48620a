/*
 * Checks the timer service on a manual clock: when timers fire, which next due time their callback
 * is told, and how the list behaves when callbacks change it. Most tests create timers, set the
 * clock and run one pass directly, then read the calls that the recording callback appended to a
 * shared log. The scheduler lives as a task in the state machine worker, so the worker has to be
 * set up first and disposed last. Parameter tables cover clock jumps, alignment to round times,
 * and removal during the walk.
 */
#include "VanuCore/core/Scheduler.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "VanuCore/core/SystemTime.h"

namespace {

// Epoch milliseconds of 2024-05-01 (a Wednesday), computed with python's datetime in UTC.
constexpr u64 k120000 = 1714564800000ull;     // 12:00:00.000
constexpr u64 k120030_250 = 1714564830250ull;  // 12:00:30.250
constexpr u64 k120057 = 1714564857000ull;      // 12:00:57.000
constexpr u64 k120100 = 1714564860000ull;      // 12:01:00.000

struct Call {
    std::string name;
    u64 monotonic;
    u64 wall;
    u64 nextDue;
};

// The log is global because the callback is a plain function that gets nothing but its timer's
// context.
std::vector<Call> g_calls;

// A timer's context: its name, and what its callback removes.
struct Timer {
    const char* name;
    std::vector<void*> removes;
};

// The call is logged before anything is removed, so a timer that removes itself still appears.
// Each removal has to find a live timer, which also shows that a callback may take entries out
// while the scheduler is walking the list.
void Record(void* context, u64 monotonic, u64 wall, u64 nextDue) {
    auto* t = static_cast<Timer*>(context);
    g_calls.push_back({t->name, monotonic, wall, nextDue});
    for (void* other : t->removes) EXPECT_EQ(Scheduler_Remove(other), 0) << t->name;
}

// Reading the names also empties the log, so the next use sees only the calls made since this one.
std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const Call& c : g_calls) names.push_back(c.name);
    g_calls.clear();
    return names;
}

class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        clock_ = {k120000, 0, 0};
        SystemClock_UseManual(&clock_);
        // The scheduler adds its task to the worker's list, which therefore has to exist first.
        // TearDown undoes the two in reverse.
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(Scheduler_Initialize(), 0);
    }
    void TearDown() override {
        Scheduler_Dispose();
        StateMachineWorker_Dispose();
        SystemClock_SetSource(nullptr);
    }
    // One run of the timer service at the manual clock's time.
    void Pass() { Scheduler_Work(g_Scheduler->task, clock_.monotonicMS); }
    int Count() { return g_Scheduler->timers.count; }

    SystemClockManual clock_{};
};

TEST_F(SchedulerTest, InitializeCreatesItsTaskOnce) {
    ASSERT_NE(g_Scheduler, nullptr);
    // A second initialization reports 1 and leaves the existing scheduler in place, as the single
    // task counted below shows.
    EXPECT_EQ(Scheduler_Initialize(), 1);
    EXPECT_STREQ(g_Scheduler->task->name.text, "Scheduler");
    EXPECT_EQ(g_Scheduler->task->context2, g_Scheduler);
    EXPECT_EQ(g_StateMachineWorker.tasks.count, 1);
}

TEST_F(SchedulerTest, RunsThroughTheWorkerTask) {
    Timer a{"A", {}};
    clock_.monotonicMS = 5000;
    ASSERT_NE(Scheduler_New(&a, Record, 10, 0), nullptr);
    clock_.monotonicMS = 5010;
    StateMachineWorker_Work();
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].monotonic, 5010u);
    EXPECT_EQ(g_calls[0].wall, k120000);
}

TEST_F(SchedulerTest, OneShotFiresOnceThenIsFreed) {
    Timer a{"A", {}};
    clock_.monotonicMS = 2000;
    SchedulerEntry* e = Scheduler_New(&a, Record, 1000, 0);
    ASSERT_NE(e, nullptr);
    // The due time is the clock at creation plus the interval: 2000 + 1000 = 3000. One millisecond
    // earlier must not fire, and exactly 3000 must.
    EXPECT_EQ(e->nextDue, 3000u);
    clock_.monotonicMS = 2999;
    Pass();
    EXPECT_TRUE(g_calls.empty());
    clock_.monotonicMS = 3000;
    clock_.realtimeMS = k120100;
    Pass();
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].monotonic, 3000u);
    EXPECT_EQ(g_calls[0].wall, k120100);
    // A next due time of 0 tells the callback that no further call follows.
    EXPECT_EQ(g_calls[0].nextDue, 0u);
    EXPECT_EQ(Scheduler_Get(&a), nullptr);
    EXPECT_EQ(Count(), 0);
    clock_.monotonicMS = 10000;
    Pass();
    EXPECT_EQ(g_calls.size(), 1u);
}

// Freeing a finished one-shot ends the pass, so a second one that is due at the same moment waits
// for the next pass. It is delayed but not lost.
TEST_F(SchedulerTest, OneShotsDueTogetherEndOnePerPass) {
    Timer a{"A", {}}, b{"B", {}};
    ASSERT_NE(Scheduler_New(&a, Record, 1000, 0), nullptr);
    ASSERT_NE(Scheduler_New(&b, Record, 1000, 0), nullptr);
    clock_.monotonicMS = 1000;
    Pass();
    EXPECT_EQ(Names(), std::vector<std::string>{"A"});
    EXPECT_EQ(Count(), 1);
    Pass();
    EXPECT_EQ(Names(), std::vector<std::string>{"B"});
    EXPECT_EQ(Count(), 0);
}

TEST_F(SchedulerTest, RepeatingTimerKeepsItsPhaseWhenLate) {
    Timer a{"A", {}};
    ASSERT_NE(Scheduler_New(&a, Record, 1000, SCHEDULER_FLAG_REPEAT), nullptr);
    clock_.monotonicMS = 1500;  // half an interval late
    Pass();
    ASSERT_EQ(g_calls.size(), 1u);
    // The next call stays on the original beat: due at 1000 and served at 1500, it comes at 2000
    // and not at 2500.
    EXPECT_EQ(g_calls[0].nextDue, 2000u);
    clock_.monotonicMS = 1999;
    Pass();
    EXPECT_EQ(g_calls.size(), 1u);
    clock_.monotonicMS = 2000;
    Pass();
    EXPECT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(Scheduler_Get(&a)->nextDue, 3000u);
}

// A clock that jumps ahead (the first time set at boot, or a stalled loop) must not make a
// repeating timer fire once per pass until it has caught up: it fires once and moves to
// its next due time after now, keeping its phase.
struct JumpCase {
    const char* name;
    u8 flags;
    u64 createdAt;  // on the timer's base clock
    u64 interval;
    u64 jumpTo;
    u64 nextDue;    // after the one firing
};
void PrintTo(const JumpCase& c, std::ostream* os) { *os << c.name; }

class SchedulerJumpTest : public SchedulerTest, public ::testing::WithParamInterface<JumpCase> {};

TEST_P(SchedulerJumpTest, FiresOnceAndSkipsTheMissedCalls) {
    const JumpCase& c = GetParam();
    const bool wall = (c.flags & SCHEDULER_FLAG_WALLCLOCK) != 0;
    (wall ? clock_.realtimeMS : clock_.monotonicMS) = c.createdAt;
    Timer a{"A", {}};
    ASSERT_NE(Scheduler_New(&a, Record, c.interval, c.flags), nullptr);
    (wall ? clock_.realtimeMS : clock_.monotonicMS) = c.jumpTo;
    // The clock stands still during the five passes. A timer that caught up one interval at a time
    // would fire in each of them.
    for (int i = 0; i < 5; i++) Pass();
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].nextDue, c.nextDue);
    // This checks the table itself: the expected time must lie after the jump, or the single
    // firing would prove nothing.
    EXPECT_GT(c.nextDue, c.jumpTo);
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, SchedulerJumpTest,
    ::testing::Values(
        JumpCase{"MonotonicHour", SCHEDULER_FLAG_REPEAT, 0, 1000, 3600500, 3601000},
        JumpCase{"MonotonicPhase", SCHEDULER_FLAG_REPEAT, 250, 1000, 3600000, 3600250},
        JumpCase{"MonotonicOnTheBeat", SCHEDULER_FLAG_REPEAT, 250, 1000, 3601250, 3602250},
        JumpCase{"WallHour", SCHEDULER_FLAG_REPEAT | SCHEDULER_FLAG_WALLCLOCK, k120000, 60000,
                 k120000 + 3600000 + 30000, k120000 + 3600000 + 60000},
        JumpCase{"WallSetAtBoot", SCHEDULER_FLAG_REPEAT | SCHEDULER_FLAG_WALLCLOCK, 5000, 60000,
                 k120030_250, k120100 + 5000}),
    [](const ::testing::TestParamInfo<JumpCase>& info) { return std::string(info.param.name); });

// Epoch values from python: datetime(..., tzinfo=timezone.utc).timestamp() * 1000.
struct AlignCase {
    const char* name;
    u64 now;
    u64 interval;
    u64 due;
};
void PrintTo(const AlignCase& c, std::ostream* os) { *os << c.name; }

class SchedulerAlignTest : public ::testing::TestWithParam<AlignCase> {};

// The result lies strictly after now, so a time exactly on the minute gives the following minute.
// An interval that does not divide its block starts afresh with the next one: steps of seven
// seconds reach 56, and from 12:00:57 the next due time is 12:01:00 and not 63 seconds. Days and
// weeks count from the epoch in UTC, so weeks begin on a Thursday. Zero and anything above thirty
// days give 0.
TEST_P(SchedulerAlignTest, GivesTheNextWholeMultipleInItsBlock) {
    const AlignCase& c = GetParam();
    EXPECT_EQ(Scheduler_Align(c.now, c.interval), c.due);
}

INSTANTIATE_TEST_SUITE_P(
    Times, SchedulerAlignTest,
    ::testing::Values(
        AlignCase{"MinuteFromHalfMinute", k120030_250, 60000, k120100},
        AlignCase{"MinuteOnTheMinute", k120100, 60000, 1714564920000ull},
        AlignCase{"SevenSecondsStopAtTheMinute", k120057, 7000, k120100},
        AlignCase{"SevenSecondsInside", 1714564810500ull, 7000, 1714564814000ull},
        AlignCase{"HourFromHalfPastMidnight", 1714523400000ull, 3600000, 1714525200000ull},
        AlignCase{"DayAtMidnightUtc", k120000, 86400000, 1714608000000ull},
        AlignCase{"WeekStartsOnThursday", 1714737600000ull, 604800000, 1715212800000ull},
        AlignCase{"ThirtyDays", k120000, 2592000000ull, 1715904000000ull},
        AlignCase{"SecondFromJustBefore", 1999, 1000, 2000},
        AlignCase{"AboveThirtyDays", k120000, 2592000001ull, 0},
        AlignCase{"TwoToThe32", k120000, 1ull << 32, 0},
        AlignCase{"Zero", k120000, 0, 0}),
    [](const ::testing::TestParamInfo<AlignCase>& info) { return std::string(info.param.name); });

TEST_F(SchedulerTest, AlignedWallTimerIsFirstDueOnTheBoundary) {
    clock_.realtimeMS = k120030_250;
    Timer a{"A", {}};
    SchedulerEntry* e =
        Scheduler_New(&a, Record, 60000, SCHEDULER_FLAG_WALLCLOCK | SCHEDULER_FLAG_REPEAT | SCHEDULER_FLAG_ALIGNED);
    ASSERT_NE(e, nullptr);
    // Alignment shortens the first wait: created at 12:00:30.250, the timer is due after 29.75
    // seconds, and from then on once a minute.
    EXPECT_EQ(e->nextDue, k120100);
    clock_.monotonicMS = 1000000;  // the monotonic clock does not matter
    Pass();
    EXPECT_TRUE(g_calls.empty());
    clock_.realtimeMS = k120100;
    Pass();
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].nextDue, 1714564920000ull);
}

TEST_F(SchedulerTest, UnalignableIntervalFiresAtTheNextPassAndEnds) {
    Timer a{"A", {}};
    // The interval is one millisecond above thirty days, so the alignment yields 0. That due time
    // has already passed on any clock, which is why the next pass fires the timer, and the 0 also
    // ends it in spite of its repeat flag.
    SchedulerEntry* e = Scheduler_New(&a, Record, 2592000001ull,
                                      SCHEDULER_FLAG_WALLCLOCK | SCHEDULER_FLAG_REPEAT | SCHEDULER_FLAG_ALIGNED);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->nextDue, 0u);
    Pass();
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].nextDue, 0u);
    EXPECT_EQ(Count(), 0);
}

TEST_F(SchedulerTest, RemoveTakesTheFirstTimerOfItsContext) {
    Timer a{"A", {}};
    SchedulerEntry* first = Scheduler_New(&a, Record, 1000, SCHEDULER_FLAG_REPEAT);
    SchedulerEntry* second = Scheduler_New(&a, Record, 2000, SCHEDULER_FLAG_REPEAT);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Scheduler_Get(&a), first);
    // One context may own several timers, and lookup and removal both take the oldest. Clearing a
    // context therefore means removing until the answer is 1, which says that none was left.
    EXPECT_EQ(Scheduler_Remove(&a), 0);
    EXPECT_EQ(Scheduler_Get(&a), second);
    EXPECT_EQ(Scheduler_Remove(&a), 0);
    EXPECT_EQ(Scheduler_Remove(&a), 1);
    EXPECT_EQ(Scheduler_Get(&a), nullptr);
    EXPECT_EQ(Count(), 0);
}

// Callbacks that remove timers, another one's or their own, while the walk runs.
struct RemovalCase {
    const char* name;
    std::vector<std::vector<int>> removes;  // per timer A, B, C: indexes it removes when called
    std::vector<std::string> firstPass;
    std::vector<std::string> secondPass;
};
void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }

class SchedulerRemovalTest : public SchedulerTest, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(SchedulerRemovalTest, WalkGoesOnWithTheRightTimer) {
    const RemovalCase& c = GetParam();
    Timer timers[3] = {{"A", {}}, {"B", {}}, {"C", {}}};
    for (int i = 0; i < 3; i++) {
        // The contexts are addresses of array elements, so they stay valid while the scheduler
        // holds them.
        for (int r : c.removes[i]) timers[i].removes.push_back(&timers[r]);
        ASSERT_NE(Scheduler_New(&timers[i], Record, 1000, SCHEDULER_FLAG_REPEAT), nullptr);
    }
    clock_.monotonicMS = 1000;
    Pass();
    EXPECT_EQ(Names(), c.firstPass);
    // The second pass should only show who survived, so the callbacks stop removing. Every
    // survivor repeats, which is why the timer count equals the number of names expected next.
    for (Timer& t : timers) t.removes.clear();
    EXPECT_EQ(Count(), (int)c.secondPass.size());
    clock_.monotonicMS = 2000;
    Pass();
    EXPECT_EQ(Names(), c.secondPass);
}

// When A removes B, the walk must go on to C in the same pass and neither touch the freed B nor
// stop early. Removing a timer that has already run does not change the first pass, only the
// second. In the last case C removes itself and then A, so B alone is left.
INSTANTIATE_TEST_SUITE_P(
    Cases, SchedulerRemovalTest,
    ::testing::Values(
        RemovalCase{"FirstRemovesNext", {{1}, {}, {}}, {"A", "C"}, {"A", "C"}},
        RemovalCase{"FirstRemovesAllOthers", {{1, 2}, {}, {}}, {"A"}, {"A"}},
        RemovalCase{"MiddleRemovesPrevious", {{}, {0}, {}}, {"A", "B", "C"}, {"B", "C"}},
        RemovalCase{"FirstRemovesItself", {{0}, {}, {}}, {"A", "B", "C"}, {"B", "C"}},
        RemovalCase{"LastRemovesItselfAndFirst", {{}, {}, {2, 0}}, {"A", "B", "C"}, {"B"}}),
    [](const ::testing::TestParamInfo<RemovalCase>& info) { return std::string(info.param.name); });

// The new timer has the same context as the one being called. After the callback the scheduler
// must not take it for the finished one-shot and free it.
void ReplaceItself(void* context, u64, u64, u64) {
    auto* t = static_cast<Timer*>(context);
    g_calls.push_back({t->name, 0, 0, 0});
    EXPECT_EQ(Scheduler_Remove(context), 0);
    EXPECT_NE(Scheduler_New(context, Record, 500, 0), nullptr);
}

TEST_F(SchedulerTest, OneShotMayRemoveAndRenewItself) {
    Timer a{"A", {}};
    ASSERT_NE(Scheduler_New(&a, ReplaceItself, 1000, 0), nullptr);
    clock_.monotonicMS = 1000;
    Pass();
    EXPECT_EQ(Names(), std::vector<std::string>{"A"});
    ASSERT_EQ(Count(), 1);
    // The renewed timer counts from the pass that created it: 1000 + 500 = 1500.
    EXPECT_EQ(Scheduler_Get(&a)->nextDue, 1500u);
    clock_.monotonicMS = 1500;
    Pass();
    EXPECT_EQ(Names(), std::vector<std::string>{"A"});
    EXPECT_EQ(Count(), 0);
}

TEST_F(SchedulerTest, RefusesBadTimers) {
    Timer a{"A", {}};
    EXPECT_EQ(Scheduler_New(&a, nullptr, 1000, 0), nullptr);
    // A zero interval is refused only together with the repeat flag; as a one-shot it is accepted
    // and due at once, as the next test uses it.
    EXPECT_EQ(Scheduler_New(&a, Record, 0, SCHEDULER_FLAG_REPEAT), nullptr);
    EXPECT_EQ(Count(), 0);
}

TEST_F(SchedulerTest, IgnoresAForeignTask) {
    Timer a{"A", {}};
    // The timer is due immediately, so the empty log at the end means that the task was turned
    // away and not that nothing was due.
    ASSERT_NE(Scheduler_New(&a, Record, 0, 0), nullptr);
    StateMachineTask foreign{};
    foreign.context = g_Scheduler;  // only the second word counts
    ::testing::internal::CaptureStdout();
    Scheduler_Work(&foreign, 1000);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Scheduler_Work: Invalid StateMachineTask context!\r\n"), std::string::npos);
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(SchedulerTest, DisposeFreesTimersAndMarksItsTask) {
    Timer a{"A", {}};
    ASSERT_NE(Scheduler_New(&a, Record, 1000, SCHEDULER_FLAG_REPEAT), nullptr);
    ASSERT_NE(Scheduler_New(&a, Record, 1000, 0), nullptr);
    // The pointer is kept because disposal clears the global that leads to it. The task itself is
    // only marked and stays readable until the worker's next run frees it.
    StateMachineTask* task = g_Scheduler->task;
    Scheduler_Dispose();
    EXPECT_EQ(g_Scheduler, nullptr);
    EXPECT_EQ(task->deleteFlag, 1);
    // Without a scheduler, removal reports that nothing was found and creation gives null, so late
    // callers get an answer instead of a crash.
    EXPECT_EQ(Scheduler_Remove(&a), 1);
    EXPECT_EQ(Scheduler_New(&a, Record, 1000, 0), nullptr);
    StateMachineWorker_Work();  // frees the task
    EXPECT_EQ(g_StateMachineWorker.tasks.count, 0);
    EXPECT_TRUE(g_calls.empty());
    // A new scheduler can be set up after a disposal, and TearDown then has one to dispose.
    EXPECT_EQ(Scheduler_Initialize(), 0);
}

}  // namespace
