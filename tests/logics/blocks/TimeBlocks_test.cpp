// Time blocks: step sequences pass by pass through the runtime on the manual clock.
// Times are monotonic seconds from T0 (1000 s) unless a test says otherwise.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "VanuCore/logics/blocks/TimeBlocks.h"
#include "tests/logics/blocks/BlockSteps.h"

namespace logics_test {
namespace {

// Because T0 is not zero, a block showing elapsed time can be told from one showing the raw clock:
// 42.25 s after T0 one reads 42.25, the other 1042.25. It also leaves room for steps at t = -1,
// which run at 999 s.
constexpr double T0 = 1000.0;
// The codes have gaps, so the list in EveryTypeIsBuiltUnderItsCode spells them out. A type added
// here has to be added there too.
constexpr u32 kTimer = 601, kPulser = 602, kSystemTime = 603, kSystemMonotonic = 604, kPWM = 606,
              kTimeCounter = 611, kTimeSinceBoot = 612, kTimeSinceStart = 613, kMinOnMinOff = 614,
              kPreheatPlanner = 615;

// Adds nothing to the base fixture. It gives these tests their own suite name, while the clock,
// block building and input helpers come from BlockStepsTest.
class TimeBlocksTest : public BlockStepsTest {};

TEST_F(TimeBlocksTest, EveryTypeIsBuiltUnderItsCode) {
    for (u32 code : {kTimer, kPulser, kSystemTime, kSystemMonotonic, kPWM, kTimeCounter, kTimeSinceBoot,
                     kTimeSinceStart, kMinOnMinOff, kPreheatPlanner}) {
        const LogicsBlockType* t = LogicsBlockType_Get(code);
        // ASSERT rather than EXPECT, because the next lines dereference t.
        ASSERT_NE(t, nullptr) << code;
        EXPECT_NE(t->initialize, nullptr) << code;
        EXPECT_EQ(t->cycleDivider, 0) << code;
    }
}

// ---- Timer ----

// -1 leaves a BOOL input unconnected.
struct TimerStep {
    // Seconds added to T0. Steps run in order on one block, so each expectation depends on the
    // steps before it.
    double t;
    int run, reset, toggle;
    // Active and left are the outputs expected after the pass at t, with this row's inputs already
    // applied.
    u8 active;
    // Expected value of the Time output: seconds left. It falls back to the full time once an idle
    // timer is re-armed, which in several cases happens one pass after the 0.
    double left;
};
struct TimerCase {
    const char* name;
    const char* constants;
    std::vector<TimerStep> steps;
};

TEST_F(TimeBlocksTest, TimerTypesFollowTheirStepSequences) {
    // The deadline pass differs by type. A held pulse counted from t = 1 with 5 s is still on at 6
    // with 0 left and off at 6.5, and an on-delay started at 0 is still off at 5 and on at 5.1.
    // Off-delay, minimum on and minimum off switch on the deadline itself: with the last run pass
    // at 2, the off-delay is already off at 7. In the toggle case the rising edges are at 1 and 4;
    // the held 1 at t = 2 does nothing.
    const TimerCase cases[] = {
        {"pulse held: counted from its second pass, then off until run falls; the next pulse alike",
         "{\"Type\":1,\"Time\":5}",
         {{0, 1, -1, -1, 1, 5},   {1, 1, -1, -1, 1, 5},   {3, 1, -1, -1, 1, 3},   {6, 1, -1, -1, 1, 0},
          {6.5, 1, -1, -1, 0, 0}, {7, 1, -1, -1, 0, 0},   {8, 0, -1, -1, 0, 0},   {9, 1, -1, -1, 1, 5},
          {10, 1, -1, -1, 1, 5},  {14.5, 1, -1, -1, 1, 0.5}, {15.5, 1, -1, -1, 0, 0}}},
        {"pulse: a rising run edge during the pulse restarts it",
         "{\"Type\":1,\"Time\":5}",
         {{0, 1, -1, -1, 1, 5}, {1, 1, -1, -1, 1, 5}, {2, 0, -1, -1, 1, 4}, {3, 1, -1, -1, 1, 5},
          {7.5, 0, -1, -1, 1, 0.5}, {8.5, 0, -1, -1, 0, 0}, {9, 0, -1, -1, 0, 5}}},
        {"pulse: Reset stops it and holds it off while Reset or run stays true",
         "{\"Type\":1,\"Time\":5}",
         {{0, 1, 0, -1, 1, 5}, {1, 1, 0, -1, 1, 5}, {2, 1, 1, -1, 0, 5}, {3, 1, 0, -1, 0, 5},
          {4, 0, 0, -1, 0, 5}, {5, 1, 0, -1, 1, 5}}},
        {"on-delay: Active after time; run falling clears it",
         "{\"Type\":2,\"Time\":5}",
         {{0, 1, -1, -1, 0, 5}, {3, 1, -1, -1, 0, 2}, {5, 1, -1, -1, 0, 0}, {5.1, 1, -1, -1, 1, 0},
          {6, 0, -1, -1, 0, 0}, {7, 0, -1, -1, 0, 5}, {8, 1, -1, -1, 0, 5}, {11, 0, -1, -1, 0, 0},
          {12, 0, -1, -1, 0, 5}}},
        {"latched on-delay: one run pass is enough; Reset ends it",
         "{\"Type\":3,\"Time\":5}",
         {{0, 1, 0, -1, 0, 5}, {1, 0, 0, -1, 0, 4}, {5.5, 0, 0, -1, 1, 0}, {60, 0, 0, -1, 1, 0},
          {61, 0, 1, -1, 0, 5}, {62, 0, 0, -1, 0, 5}}},
        {"off-delay: Active stays for time after the last run pass",
         "{\"Type\":4,\"Time\":5}",
         {{0, 1, 0, -1, 1, 5}, {2, 1, 0, -1, 1, 5}, {3, 0, 0, -1, 1, 4}, {6.5, 0, 0, -1, 1, 0.5},
          {7, 0, 0, -1, 0, 0}, {8, 1, 0, -1, 1, 5}, {9, 0, 1, -1, 0, 5}, {10, 0, 0, -1, 0, 5}}},
        {"minimum on: Active at least time, as long as run while run stays",
         "{\"Type\":5,\"Time\":5}",
         {{0, 1, -1, -1, 1, 5}, {1, 0, -1, -1, 1, 4}, {5, 0, -1, -1, 0, 0}, {6, 0, -1, -1, 0, 5},
          {7, 1, -1, -1, 1, 5}, {20, 1, -1, -1, 1, 0}, {21, 0, -1, -1, 0, 0}}},
        {"minimum off: after run falls it stays off for time",
         "{\"Type\":6,\"Time\":5}",
         {{0, 1, -1, -1, 1, 5}, {1, 0, -1, -1, 0, 5}, {2, 1, -1, -1, 0, 4}, {5.5, 1, -1, -1, 0, 0.5},
          {6, 1, -1, -1, 1, 5}, {7, 1, -1, -1, 1, 5}, {8, 0, -1, -1, 0, 5}, {14, 0, -1, -1, 0, 5},
          {15, 0, -1, -1, 0, 5}, {16, 1, -1, -1, 1, 5}}},
        {"maximum on: Active falls after time and stays off until run rises again",
         "{\"Type\":7,\"Time\":5}",
         {{0, 1, -1, -1, 1, 5}, {3, 1, -1, -1, 1, 2}, {5.5, 1, -1, -1, 0, 0}, {30, 1, -1, -1, 0, 0},
          {31, 0, -1, -1, 0, 0}, {32, 1, -1, -1, 1, 5}}},
        {"toggle: an edge starts a stopped timer as a run edge would, the next stops it",
         "{\"Type\":1,\"Time\":5}",
         {{0, 0, -1, 0, 0, 5}, {1, 0, -1, 1, 1, 5}, {2, 0, -1, 1, 1, 4}, {3, 0, -1, 0, 1, 3},
          {4, 0, -1, 1, 0, 0}, {5, 0, -1, 1, 0, 5}}},
        {"toggle on an on-delay: the stop skips the step",
         "{\"Type\":3,\"Time\":2}",
         {{0, -1, -1, 1, 0, 2}, {2.5, -1, -1, 0, 1, 0}, {3, -1, -1, 1, 0, 0}}},
        {"a Type outside 1 to 7 changes nothing", "{\"Type\":8,\"Time\":5}",
         {{0, 1, 1, 1, 0, 0}, {9, 1, 0, 0, 0, 0}}},
        {"a Type past 2^32 saturates instead of wrapping onto type 1", "{\"Type\":4294967297,\"Time\":5}",
         {{0, 1, -1, -1, 0, 0}, {1, 1, -1, -1, 0, 0}}},
        {"a negative Type is 0: nothing changes", "{\"Type\":-1}", {{0, 1, -1, -1, 0, 0}}},
        {"a real Type is truncated", "{\"Type\":2.9,\"Time\":5}", {{0, 1, -1, -1, 0, 5}, {5.5, 1, -1, -1, 1, 0}}},
        {"an unconnected Enabled runs; the defaults are Type 1 and 1 s", "{}",
         {{0, -1, -1, -1, 1, 1}, {0.5, -1, -1, -1, 1, 1}, {1.4, -1, -1, -1, 1, 0.1}, {1.6, -1, -1, -1, 0, 0}}},
    };
    for (const TimerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new block for each case, so no edge memory or deadline carries over from the case
        // before.
        LogicsBlock* b = Make(kTimer, c.constants);
        ASSERT_NE(b, nullptr);
        // Declared outside the step loop because a connected input is read through its address on
        // later passes; the variables must live as long as the case runs.
        u8 run = 0, reset = 0, toggle = 0;
        for (const TimerStep& s : c.steps) {
            SetBool(b, "Enabled", s.run, &run);
            SetBool(b, "Reset", s.reset, &reset);
            SetBool(b, "Toggle", s.toggle, &toggle);
            Pass(T0 + s.t);
            EXPECT_EQ(Bool(b, "Active"), s.active) << "t=" << s.t;
            // Compared with a tolerance because steps such as 1.4 have no exact binary form:
            // 1001.5 - 1001.4 is not exactly 0.1.
            EXPECT_NEAR(Dec(b, "Time"), s.left, 1e-9) << "t=" << s.t;
        }
    }
}

// Type 2 is an on-delay, so the time in force shows both in the seconds left and in the pass on
// which Active rises.
TEST_F(TimeBlocksTest, TimerTimeInputReplacesTheConstantUnlessNotFinite) {
    LogicsBlock* b = Make(kTimer, "{\"Type\":2,\"Time\":5}");
    u8 run = 1;
    // Overrides the constant 5. The run starts at T0, so its deadline is T0 + 2 and the pass at T0
    // + 2.5 finds Active on.
    double time = 2;
    Connect(b, "BOOL", "Enabled", &run);
    Connect(b, "DEC", "Time", &time);
    Pass(T0);
    EXPECT_EQ(Dec(b, "Time"), 2);
    Pass(T0 + 2.5);
    EXPECT_EQ(Bool(b, "Active"), 1);
    // A pass with run false is needed between the two halves. Without it Active would still be on
    // from the first run, and the last check would prove nothing about the new time.
    run = 0;
    Pass(T0 + 3);
    run = 1;
    time = std::nan("");
    Pass(T0 + 4);
    EXPECT_EQ(Dec(b, "Time"), 5);  // the constant, never a NaN deadline
    // The second run started at T0 + 4, so with the constant 5 its deadline is T0 + 9.
    Pass(T0 + 9.5);
    EXPECT_EQ(Bool(b, "Active"), 1);
}

// ---- Pulser ----

TEST_F(TimeBlocksTest, PulserRunsOnThenOffFromTheFirstPass) {
    LogicsBlock* b = Make(kPulser, "{\"OnPeriod\":2,\"OffPeriod\":3}");
    // Steps of 0.5 are exact in binary, so the phase and the remaining times can be compared
    // without a wider tolerance. The range covers three full cycles of 5 s and the start of a
    // fourth.
    for (double t = 0; t <= 15; t += 0.5) {
        Pass(T0 + t);
        // Position within the 5 s cycle. At t = 6.5 the phase is 1.5: on, with 0.5 s to off. At t
        // = 8 it is 3: off, with 2 s to on. Phase 2 already counts as off, so the switch falls on
        // the deadline pass itself.
        const double phase = std::fmod(t, 5.0);
        ASSERT_EQ(Bool(b, "State"), phase < 2 ? 1 : 0) << t;
        EXPECT_DOUBLE_EQ(Dec(b, "TimeToOff"), phase < 2 ? 2 - phase : 0) << t;
        EXPECT_DOUBLE_EQ(Dec(b, "TimeToOn"), phase < 2 ? 0 : 5 - phase) << t;
    }
}

TEST_F(TimeBlocksTest, PulserAfterALongStallSwitchesOnceAndCountsFromNow) {
    LogicsBlock* b = Make(kPulser, "{\"OnPeriod\":2,\"OffPeriod\":3}");
    Pass(T0);
    Pass(T0 + 0.5);
    // The fixed 5 s grid of the previous test would have the pulser on here, since 100 is a
    // multiple of 5. Instead it makes the one switch that was due, on to off, and starts a full
    // off period at this pass, which ends at T0 + 103.
    Pass(T0 + 100);  // the pass stalled far past both deadlines
    EXPECT_EQ(Bool(b, "State"), 0);
    EXPECT_DOUBLE_EQ(Dec(b, "TimeToOn"), 3);
    // Shows that the missed switches are not made up one by one on the following passes.
    for (double t = 100.5; t < 103; t += 0.5) {
        Pass(T0 + t);
        EXPECT_EQ(Bool(b, "State"), 0) << t;
    }
    // Normal timing resumes from here: on at 103 for 2 s, so still on at 104.5 and off at 105.
    Pass(T0 + 103);
    EXPECT_EQ(Bool(b, "State"), 1);
    Pass(T0 + 104.5);
    EXPECT_EQ(Bool(b, "State"), 1);
    Pass(T0 + 105);
    EXPECT_EQ(Bool(b, "State"), 0);
}

TEST_F(TimeBlocksTest, PulserInputsEnableResetAndPeriods) {
    LogicsBlock* b = Make(kPulser, "{\"OnPeriod\":2,\"OffPeriod\":3}");
    u8 enabled = 1, reset = 0;
    double on = 0, off = std::nan("");
    Connect(b, "BOOL", "Enabled", &enabled);
    Connect(b, "BOOL", "Reset", &reset);
    Connect(b, "DEC", "OnPeriod", &on);
    Connect(b, "DEC", "OffPeriod", &off);
    Pass(T0);  // OnPeriod 0 is raised to 1 ms; a NaN OffPeriod takes the constant
    EXPECT_EQ(Bool(b, "State"), 1);
    EXPECT_DOUBLE_EQ(Dec(b, "TimeToOff"), 0.001);
    // The 1 ms on period ended long ago. The off period counts from this pass, not from the missed
    // deadline, so it ends at T0 + 3.5.
    Pass(T0 + 0.5);
    EXPECT_EQ(Bool(b, "State"), 0);
    EXPECT_DOUBLE_EQ(Dec(b, "TimeToOn"), 3);
    // Changed in place without a new Connect, as the block reads the variable on each pass. The on
    // period that begins at 3.5 would end at 13.5.
    on = 10;
    Pass(T0 + 3.5);
    EXPECT_EQ(Bool(b, "State"), 1);
    // Reset turns it off; the next pass switches on at once.
    reset = 1;
    // The on period starts over from this pass: 10 s are left, not the 9.5 s that remained of the
    // one begun at 3.5.
    Pass(T0 + 4);
    EXPECT_EQ(Bool(b, "State"), 1);  // the reset pass itself switches on again
    EXPECT_DOUBLE_EQ(Dec(b, "TimeToOff"), 10);
    // Reset is still true here, yet the count goes on from 10 to 9. A held Reset therefore acts on
    // its rising edge and does not restart the period on each pass.
    Pass(T0 + 5);
    EXPECT_DOUBLE_EQ(Dec(b, "TimeToOff"), 9);
    // A shortened on period takes effect at once.
    on = 2;
    // The time left is cut to the new period counted from this pass: 8 s remained, now 2. Counting
    // 2 s from the start of the period at T0 + 4 would have ended it here.
    Pass(T0 + 6);
    EXPECT_DOUBLE_EQ(Dec(b, "TimeToOff"), 2);
    enabled = 0;
    // Disabling does not wait for the on period, which still had 1 s to run, and it clears both
    // countdowns.
    Pass(T0 + 7);
    EXPECT_EQ(Bool(b, "State"), 0);
    EXPECT_EQ(Dec(b, "TimeToOn"), 0);
    EXPECT_EQ(Dec(b, "TimeToOff"), 0);
    enabled = 1;
    // Enabling again begins with an on period at once, as the first pass does, with no off period
    // first.
    Pass(T0 + 7.5);
    EXPECT_EQ(Bool(b, "State"), 1);
}

// ---- PWM ----

struct PWMStep {
    // Given to the clock as it stands, without T0, so these cases also cover a first pass at
    // monotonic time 0.
    double t;
    // Percent. Values outside 0 to 100 act as the nearer limit, as 150 and -5 show, and NaN leaves
    // the outputs as they were.
    double duty;
    u8 output;
    // Seconds to the next switch. It reads 0 on a pass that switches and while the duty holds the
    // output constant, so a countdown first shows on the pass after: 25 % of 240 s gives 0 at t =
    // 0 and 59 at t = 1.
    double toNext;
};

// A phase shorter than MinWidth is stretched and the other one shortened, so the interval stays
// 240 s: 0.1 % would be 0.24 s on, becomes 1 s, and at t = 2 the off phase has 238 s left. Coming
// back from 0 % at t = 13, the 50 % on phase of 120 s counts from 13, which leaves 119 at t = 14.
// After the NaN pass at 5 the running phase is intact: 120 - 6 = 114.
TEST_F(TimeBlocksTest, PWMModulatesOverItsInterval) {
    struct Case {
        const char* name;
        const char* constants;
        std::vector<PWMStep> steps;
    } cases[] = {
        {"25 % of 240 s: on 60 s, off 180 s, on at once from t = 0", "{\"Interval\":240,\"MinWidth\":1}",
         {{0, 25, 1, 0}, {1, 25, 1, 59}, {59.5, 25, 1, 0.5}, {60, 25, 0, 0}, {61, 25, 0, 179}, {240, 25, 1, 0},
          {241, 25, 1, 59}}},
        {"0.1 %: the on phase is MinWidth", "{}",
         {{0, 0.1, 1, 0}, {0.5, 0.1, 1, 0.5}, {1, 0.1, 0, 0}, {2, 0.1, 0, 238}, {240, 0.1, 1, 0}}},
        {"99.9 %: the off phase is MinWidth", "{}",
         {{0, 99.9, 1, 0}, {239, 99.9, 0, 0}, {239.5, 99.9, 0, 0.5}, {240, 99.9, 1, 0}}},
        {"100 % and 0 %: constant, the phase kept", "{}",
         {{0, 100, 1, 0}, {10, 150, 1, 0}, {11, 0, 0, 0}, {12, -5, 0, 0}, {13, 50, 1, 0}, {14, 50, 1, 119}}},
        {"NaN duty changes nothing", "{}", {{0, 50, 1, 0}, {5, std::nan(""), 1, 0}, {6, 50, 1, 114}}},
        {"StartMode true begins with the off phase", "{\"StartMode\":true}",
         {{0, 25, 0, 180}, {100, 25, 0, 80}, {180, 25, 1, 0}, {240, 25, 0, 0}}},
        {"an interval shorter than two minimum widths takes the default", "{\"Interval\":1,\"MinWidth\":1}",
         {{0, 25, 1, 0}, {1, 25, 1, 59}, {60, 25, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogicsBlock* b = Make(kPWM, c.constants);
        double duty = 0;
        for (const PWMStep& s : c.steps) {
            duty = s.duty;
            Connect(b, "DEC", "Duty", &duty);
            Pass(s.t);
            EXPECT_EQ(Bool(b, "Output"), s.output) << "t=" << s.t;
            EXPECT_NEAR(Dec(b, "TimeToNext"), s.toNext, 1e-9) << "t=" << s.t;
        }
    }
}

TEST_F(TimeBlocksTest, PWMRefusesAnIntervalInputThatWouldSwitchEveryPass) {
    LogicsBlock* b = Make(kPWM);
    double duty = 25, interval = 120;
    Connect(b, "DEC", "Duty", &duty);
    Pass(T0);
    EXPECT_EQ(Bool(b, "Output"), 1);
    Connect(b, "DEC", "Interval", &interval);
    // The new interval applies to the phase already running, which still counts from T0: 30 s on,
    // 1 s used.
    Pass(T0 + 1);
    EXPECT_DOUBLE_EQ(Dec(b, "TimeToNext"), 29);  // 25 % of 120 s
    int switches = 0;
    u8 last = Bool(b, "Output");
    // One value below two minimum widths, then zero, a negative, NaN and infinity. An interval
    // this short, if accepted, could flip Output within the 20 ms passes below.
    for (double bad : {1.0, 0.0, -10.0, std::nan(""), HUGE_VAL}) {
        interval = bad;
        for (int i = 0; i < 10; i++) {
            // Each value replays the same ten times, T0 + 2 to T0 + 2.18, so the loop ends with 30
            // - 2.18 = 27.82 s left.
            Pass(T0 + 2 + i * 0.02);
            if (Bool(b, "Output") != last) switches++;
            last = Bool(b, "Output");
        }
    }
    EXPECT_EQ(switches, 0);
    EXPECT_NEAR(Dec(b, "TimeToNext"), 30 - 2 - 9 * 0.02, 1e-9);  // still the last valid 120 s
    // Unconnected Duty: nothing happens.
    Connect(b, "DEC", "Duty", nullptr);
    // Far past the end of the on phase at T0 + 30, so a block still modulating would have left it
    // by now.
    Pass(T0 + 500);
    EXPECT_EQ(Bool(b, "Output"), 1);
}

// ---- TimeCounter ----

TEST_F(TimeBlocksTest, TimeCounterCountsActiveSecondsAndContinuesAfterARebuild) {
    // Extra members for the block's JSON, with the leading comma that joins them on. Rebuild gets
    // the same text so that the block comes back with the same settings.
    const char* file = ",\"storageInterval\":1";
    LogicsBlock* b = Make(kTimeCounter, "{}", file);
    u8 active = 1, reset = 0;
    Connect(b, "BOOL", "Active", &active);
    Connect(b, "BOOL", "Reset", &reset);
    // Eleven passes enclose ten intervals of 1 s, hence 10.
    for (int s = 0; s <= 10; s++) Pass(T0 + s);
    EXPECT_DOUBLE_EQ(Dec(b, "Time"), 10);  // the first true pass adds nothing
    active = 0;
    Pass(T0 + 11);
    Pass(T0 + 20);
    active = 1;
    // Active rises here, so this pass counts nothing and the gap since T0 + 20 is left out. The
    // next pass adds 2 s, giving 12.
    Pass(T0 + 21);
    Pass(T0 + 23);
    EXPECT_DOUBLE_EQ(Dec(b, "Time"), 12);
    EXPECT_DOUBLE_EQ(Stored(b, "time"), 12);
    Pass(T0 + 24);  // writes the total of the pass before; its own change is lost with the application
    b = Rebuild(kTimeCounter, "{}", file);
    // Read before any pass: the total is already restored when the block is built. The second
    // counted at T0 + 24 is missing, as the file held 12.
    EXPECT_DOUBLE_EQ(Dec(b, "Time"), 12);
    Connect(b, "BOOL", "Active", &active);
    Connect(b, "BOOL", "Reset", &reset);
    // The first pass after the rebuild counts nothing, so time spent down is not added. The 5 s up
    // to T0 + 30 make 17.
    Pass(T0 + 25);
    Pass(T0 + 30);
    EXPECT_DOUBLE_EQ(Dec(b, "Time"), 17);
    reset = 1;
    // Active stays true throughout, so this shows that Reset wins over counting and that a held
    // Reset keeps the total at 0.
    Pass(T0 + 31);
    Pass(T0 + 32);
    EXPECT_EQ(Dec(b, "Time"), 0);
    EXPECT_EQ(Stored(b, "time"), 0);
    reset = 0;
    // The first pass after Reset counts nothing, like a first active pass; otherwise the total at
    // T0 + 34 would be 2.
    Pass(T0 + 33);
    Pass(T0 + 34);
    EXPECT_DOUBLE_EQ(Dec(b, "Time"), 1);
}

TEST_F(TimeBlocksTest, TimeCounterStoresOnPulsePassesOnly) {
    LogicsBlock* b = Make(kTimeCounter, "{}", ",\"pulseInterval\":10");
    u8 active = 1;
    Connect(b, "BOOL", "Active", &active);
    Pass(T0);  // pulse 1
    EXPECT_EQ(Stored(b, "time"), 0);
    for (int s = 1; s < 10; s++) {
        Pass(T0 + s);
        EXPECT_EQ(Stored(b, "time"), 0) << s;
    }
    // The stored value includes the second that ends on this pass, so the block counts before it
    // stores.
    Pass(T0 + 10);  // pulse 2
    EXPECT_DOUBLE_EQ(Stored(b, "time"), 10);
    // An unconnected Active counts nothing.
    Connect(b, "BOOL", "Active", nullptr);
    // 20 s have gone by since the last counted pass, and none of them are added.
    Pass(T0 + 30);
    EXPECT_DOUBLE_EQ(Dec(b, "Time"), 10);
}

// ---- MinOnMinOff ----

struct HoldStep {
    // Seconds from T0, and may be negative: -1 gives the starting pass a time of its own, so the
    // hold under test begins at t = 0.
    double t;
    int input;  // -1 unconnected
    // Blocked is expected to be 1 while a minimum is still running.
    u8 output, blocked;
    // Seconds left of the running hold, 0 once it has ended.
    double time;
};

class MinOnMinOffTest : public BlockStepsTest {
protected:
    void Run(LogicsBlock* b, const std::vector<HoldStep>& steps) {
        for (const HoldStep& s : steps) {
            // Connects the member input_, not a local, because the block keeps the address between
            // calls of Run.
            SetBool(b, "Input", s.input, &input_);
            Pass(T0 + s.t);
            EXPECT_EQ(Bool(b, "Output"), s.output) << "t=" << s.t;
            EXPECT_EQ(Bool(b, "Blocked"), s.blocked) << "t=" << s.t;
            // Wider than the 1e-9 used above: a hold resumed from storage goes through wall clock
            // seconds near 1.8e9, where neighbouring doubles lie about 2.4e-7 apart.
            EXPECT_NEAR(Dec(b, "Time"), s.time, 1e-6) << "t=" << s.t;
        }
    }
    static constexpr const char* kConstants = "{\"MinOn\":60,\"MinOff\":60}";
    u8 input_ = 0;
};

TEST_F(MinOnMinOffTest, HoldsEachStateForItsMinimum) {
    LogicsBlock* b = Make(kMinOnMinOff, kConstants);
    // Each change starts a new 60 s hold from the pass on which Output changes: on at 0, free at
    // 60, off at 61, so the next hold ends at 121 and not at 120. At 130 the input is unconnected,
    // and Output goes off although the hold begun at 122 would run to 182.
    Run(b, {{-1, 1, 0, 0, 0},  // the first pass only starts
            {0, 1, 1, 1, 60},
            {10, 0, 1, 1, 50},
            {59, 0, 1, 1, 1},
            {60, 0, 1, 0, 0},  // the hold ends; Output follows on the next pass
            {61, 0, 0, 1, 60},
            {70, 1, 0, 1, 51},
            {121, 1, 0, 0, 0},
            {122, 1, 1, 1, 60},
            {130, -1, 0, 1, 0}});
}

TEST_F(MinOnMinOffTest, StoresItsStateOnChangesAndResumesTheHoldAfterARebuild) {
    LogicsBlock* b = Make(kMinOnMinOff, kConstants);
    Run(b, {{-1, 0, 0, 0, 0}, {0, 1, 1, 1, 60}});
    // Wall clock in seconds at monotonic time T0. The end of the hold is stored on the wall clock
    // because it has to keep its meaning across a rebuild.
    const double wallAt0 = static_cast<double>(kWallStartMS) / 1000.0 + T0;
    EXPECT_DOUBLE_EQ(Stored(b, "nextTime"), wallAt0 + 60);
    json_t* v = nullptr;
    ASSERT_EQ(LogicsBlock_GetStorageValue(b, "currentOutput", &v), 0);
    EXPECT_TRUE(json_is_true(v));
    Run(b, {{1, 1, 1, 1, 59}});  // save-now: written on this pass
    // Moves the clock without a pass, so 30 s of the hold go by while the block does not run. At t
    // = 31 it then has 29 s left.
    SetClock(T0 + 30);
    b = Rebuild(kMinOnMinOff, kConstants);
    // Output comes back from storage; the first pass only starts, then the hold runs on.
    Run(b, {{30, 0, 1, 0, 0}, {31, 0, 1, 1, 29}, {59.5, 0, 1, 1, 0.5}, {60, 0, 1, 0, 0}, {61, 0, 0, 1, 60}});
    // The change to off at t = 61 stored a new end, 60 s later.
    EXPECT_DOUBLE_EQ(Stored(b, "nextTime"), wallAt0 + 61 + 60);
}

// The running hold is timed on the monotonic clock: a wall clock set back a year or
// forward a day neither blocks for the jump nor ends it early.
TEST_F(MinOnMinOffTest, AWallClockJumpMidHoldNeitherStretchesNorCutsIt) {
    // Jumps in seconds, back a year and forward a day; the clock offset is kept in milliseconds.
    for (i64 jumpS : {-365LL * 86400, 86400LL}) {
        SCOPED_TRACE(jumpS);
        wallOffsetMS_ = 0;
        // Clears what the previous jump stored, so that each round starts with Output off and no
        // hold to resume.
        std::filesystem::remove_all("Logics/storage");
        std::filesystem::create_directories("Logics/storage");
        LogicsBlock* b = Make(kMinOnMinOff, kConstants);
        Run(b, {{-1, 0, 0, 0, 0}, {0, 1, 1, 1, 60}, {20, 1, 1, 1, 40}});
        wallOffsetMS_ = jumpS * 1000;
        // One second after the pass at 20 the hold has dropped from 40 to 39, whichever way the
        // wall clock jumped.
        Run(b, {{21, 0, 1, 1, 39}, {59.5, 0, 1, 1, 0.5}, {60, 0, 1, 0, 0}, {61, 0, 0, 1, 60}});
    }
}

// At a rebuild the hold left is the stored end minus the wall clock, within 0 and the
// longest hold: a clock set back never blocks for the jump.
TEST_F(MinOnMinOffTest, ARebuildAfterAWallClockJumpBoundsTheHoldLeft) {
    // Without a jump, 60 - 31 = 29 s are left. A year back puts the stored end far ahead, so the
    // hold is cut to 60 s at the rebuild and 59 remain a second later. A day forward puts the end
    // in the past, which gives 0.
    struct Case {
        i64 jumpS;
        double left;  // at t = 31 after the rebuild at t = 30
    } cases[] = {{0, 29}, {-365LL * 86400, 59}, {86400, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jumpS);
        wallOffsetMS_ = 0;
        LogicsBlock* b = Make(kMinOnMinOff, kConstants);
        // The pass at t = 1 writes the state set at t = 0 to the file; the rebuild depends on it.
        Run(b, {{-1, 0, 0, 0, 0}, {0, 1, 1, 1, 60}, {1, 1, 1, 1, 59}});
        // The jump comes after the save and before the rebuild, so the stored end belongs to the
        // old wall clock and is read against the new one.
        wallOffsetMS_ = c.jumpS * 1000;
        SetClock(T0 + 30);
        b = Rebuild(kMinOnMinOff, kConstants);
        Run(b, {{30, 1, 1, 0, 0}, {31, 1, 1, c.left > 0, c.left}});
        std::filesystem::remove_all("Logics/storage");
        std::filesystem::create_directories("Logics/storage");
    }
}

TEST_F(MinOnMinOffTest, InputsReplaceTheMinimumsUnlessNotFinite) {
    LogicsBlock* b = Make(kMinOnMinOff, kConstants);
    // MinOn 5 ends the on hold at t = 6 instead of 61. The NaN MinOff falls back to the constant,
    // so the off hold is 60 s.
    double minOn = 5, minOff = std::nan("");
    Connect(b, "DEC", "MinOn", &minOn);
    Connect(b, "DEC", "MinOff", &minOff);
    Run(b, {{0, 0, 0, 0, 0}, {1, 1, 1, 1, 5}, {6, 0, 1, 0, 0}, {7, 0, 0, 1, 60}});
}

// ---- Clocks and PreheatPlanner ----

TEST_F(TimeBlocksTest, ClockBlocksShowTheirClocks) {
    // Set before the build so that the application starts at T0; the time since start then reads
    // 42.25 at the pass below.
    SetClock(T0);
    LogicsApp* app = nullptr;
    ASSERT_EQ(Build(Doc("[" + Block(1, kSystemTime) + "," + Block(2, kSystemMonotonic) + "," +
                        Block(3, kTimeSinceBoot) + "," + Block(4, kTimeSinceStart) + "]"),
                    &app),
              0);
    // Shifts the wall clock by 1.5 s without touching the monotonic one, so it may show in the
    // system time and in none of the other three.
    wallOffsetMS_ = 1500;
    Pass(T0 + 42.25, app);
    EXPECT_DOUBLE_EQ(Dec(LogicsApp_GetBlock(app, 1), "Time"), 1800000000.0 + T0 + 42.25 + 1.5);
    EXPECT_DOUBLE_EQ(Dec(LogicsApp_GetBlock(app, 2), "Monotonic"), T0 + 42.25);
    EXPECT_DOUBLE_EQ(Dec(LogicsApp_GetBlock(app, 3), "Time"), T0 + 42.25);
    EXPECT_DOUBLE_EQ(Dec(LogicsApp_GetBlock(app, 4), "Time"), 42.25);
    void** slot = nullptr;
    for (u32 id = 1; id <= 4; id++) EXPECT_EQ(LogicsBlock_GetInput(LogicsApp_GetBlock(app, id), "DEC", "Time", &slot), 0);
    void* out = nullptr;
    EXPECT_EQ(LogicsBlock_GetOutput(LogicsApp_GetBlock(app, 2), "DEC", "Time", &out), 0);
}

TEST_F(TimeBlocksTest, PreheatPlannerComputesNothingAndKeepsNoFile) {
    LogicsBlock* b = Make(kPreheatPlanner, "{\"LeadTime\":60,\"UseWeatherForecast\":true}");
    // A room 6 degrees below its setpoint, cold weather and a lead of two hours: values that would
    // call for heating if the block computed anything.
    double indoor = 15, setpoint = 21, outdoor = -10, lead = 7200;
    Connect(b, "DEC", "IndoorTemp", &indoor);
    Connect(b, "DEC", "Setpoint", &setpoint);
    Connect(b, "DEC", "OutdoorTemp", &outdoor);
    Connect(b, "DEC", "LeadTime", &lead);
    for (double t : {0.0, 1.0, 3600.0}) {
        Pass(T0 + t);
        EXPECT_EQ(Bool(b, "Active"), 0);
        EXPECT_EQ(Dec(b, "TimeToOn"), 0);
    }
    EXPECT_FALSE(std::filesystem::exists("PH"));
    void** slot = nullptr;
    EXPECT_EQ(LogicsBlock_GetInput(b, "BOOL", "IndoorTemp", &slot), 0);
}

}  // namespace
}  // namespace logics_test
