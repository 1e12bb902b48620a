// Alarm block types pass by pass: AnalogAlarm limits with delay and differential,
// BinaryAlarm rises within windows, the Alarm block against the real alarm service,
// and the MoldRisk stub.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "VanuCore/core/SystemTime.h"
#include "VanuCore/data/Alarms.h"
#include "VanuCore/logics/blocks/AlarmBlocks.h"
#include "tests/logics/blocks/BlockSteps.h"

namespace logics_test {
namespace {

// Runs alarm blocks along hand-written timelines and compares their outputs after chosen passes.
// Make builds an application with one block, Connect points an input at a local variable (null
// disconnects it), and LogicsBlock_Work runs a pass at a given second, so nothing waits for real
// time. Tests of the Alarm block use Step instead, which runs the alarm service after the block,
// so what the service decides is read by a later pass. The fixture starts the service for each
// test and disposes the applications ahead of it.
constexpr u32 kAnalogAlarm = 1303, kBinaryAlarm = 305, kAlarm = 502, kMoldRisk = 1304;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

class AlarmBlocksTest : public BlockStepsTest {
protected:
    void SetUp() override {
        BlockStepsTest::SetUp();
        // The hook is global, so it is saved here and put back in TearDown for other tests. While
        // it is null, the tests run the service by hand through Step.
        spawn_ = g_Alarms_SpawnSession;
        g_Alarms_SpawnSession = nullptr;
        // A fatal failure here skips the test body, but TearDown still runs.
        ASSERT_EQ(Alarms_Initialize(), 0);
    }
    void TearDown() override {
        // Applications go first so that Alarm blocks can still save their definitions to the
        // running service. Clearing apps_ leaves no disposed pointers for the base class.
        for (LogicsApp* app : apps_) LogicsApp_Dispose(app);
        apps_.clear();
        Alarms_Dispose();
        g_Alarms_SpawnSession = spawn_;
        BlockStepsTest::TearDown();
    }
    // A failed build is recorded but does not stop the test, and the result can then be null. The
    // same id gives the same id_.text, which the restart test relies on; tests that keep several
    // blocks alive pass a different id for each.
    LogicsBlock* Make(u32 type, const std::string& constants = "{}", int id = 1) {
        LogicsApp* app = nullptr;
        EXPECT_EQ(Build(Doc("[" + Block(id, type, ",\"constant\":" + constants) + "]"), &app), 0);
        return app != nullptr ? LogicsApp_GetBlock(app, id) : nullptr;
    }
    // One block pass and one alarm task run at t seconds on one timeline.
    void Step(LogicsBlock* b, double t) {
        // The block runs before the clock moves, so during its pass the clock still shows the
        // previous step. Blocks take seconds and the service whole milliseconds: 11.5 becomes
        // 11500.
        LogicsBlock_Work(b, t, -1);
        clock_.monotonicMS = static_cast<u64>(t * 1000.0);
        Alarms_Work(clock_.monotonicMS);
    }

    Alarms_SpawnSessionFunc spawn_ = nullptr;
};

TEST_F(AlarmBlocksTest, EveryTypeIsBuiltUnderItsCode) {
    for (u32 code : {kAnalogAlarm, kBinaryAlarm, kAlarm, kMoldRisk}) {
        const LogicsBlockType* t = LogicsBlockType_Get(code);
        ASSERT_NE(t, nullptr) << code;
        EXPECT_NE(t->initialize, nullptr) << code;
        EXPECT_EQ(t->cycleDivider, 0) << code;
    }
}

struct AnalogStep {
    double t;
    double input;
    u8 status;
    // Seconds left of a running delay; 0 when the condition does not hold or the alarm is already
    // on. In the restart case the input drops at 1 and returns at 2, so the full 3 s run again and
    // the alarm comes at 5, not at 3.
    double timeToAlarm;
};

// Both limits are inclusive. High: 50 + 5 = 55 starts the delay, 53.5 keeps a raised alarm on and
// 55 - 2 = 53 clears it; 54.9 afterwards is under the limit and starts nothing. Low: 10 is under
// 12 and starts the delay, 13 stays on and 12 + 1.5 = 13.5 clears.
TEST_F(AlarmBlocksTest, AnalogAlarmHighAndLowWithDelayAndDifferential) {
    struct Case {
        const char* constants;
        std::vector<AnalogStep> steps;
    } cases[] = {
        // High: limit 55, differential 2, 10 s delay.
        {R"({"Type":0,"Reference":50,"ReferenceShift":5,"Differential":2,"DelayTime":10})",
         {{0, 55, 0, 10}, {4, 56, 0, 6}, {10, 55, 1, 0}, {11, 54, 1, 0}, {12, 53.5, 1, 0}, {13, 53, 0, 0},
          {14, 54.9, 0, 0}}},
        // Low: limit 12, clears at 12 + 1.5.
        {R"({"Type":1,"Reference":12,"Differential":1.5,"DelayTime":5})",
         {{0, 10, 0, 5}, {5, 10, 1, 0}, {6, 13, 1, 0}, {7, 13.5, 0, 0}}},
        // A condition that goes away while the delay runs restarts it.
        {R"({"Type":0,"Reference":20,"DelayTime":3})", {{0, 21, 0, 3}, {1, 19, 0, 0}, {2, 21, 0, 3}, {5, 21, 1, 0}}},
        // Delay 0: one pass after the condition first holds; a NaN delay counts as 0.
        {R"({"Type":0,"Reference":20,"DelayTime":0})", {{0, 20, 0, 0}, {0.1, 20, 1, 0}}},
        // Any other Type never raises it.
        {R"({"Type":2,"Reference":20})", {{0, 100, 0, 0}, {100, -100, 0, 0}}},
    };
    int id = 1;
    for (const Case& c : cases) {
        LogicsBlock* b = Make(kAnalogAlarm, c.constants, id++);
        ASSERT_NE(b, nullptr);
        double input = 0;
        Connect(b, "DEC", "Input", &input);
        for (const AnalogStep& s : c.steps) {
            input = s.input;
            // The 1000 only shifts the table's times; the expected values depend on differences
            // between passes.
            LogicsBlock_Work(b, 1000 + s.t, -1);
            EXPECT_EQ(Bool(b, "Status"), s.status) << c.constants << " t=" << s.t;
            EXPECT_DOUBLE_EQ(Dec(b, "TimeToAlarm"), s.timeToAlarm) << c.constants << " t=" << s.t;
        }
    }
}

TEST_F(AlarmBlocksTest, AnalogAlarmInputsBecomeItsSettingsAndDisableResets) {
    LogicsBlock* b = Make(kAnalogAlarm, R"({"Reference":100,"DelayTime":0})");
    // Input 50 is under the constant 100 but over the connected 40, so Status can rise only if the
    // connected reference replaces the constant.
    double input = 50, reference = 40, delay = kNaN;
    u8 disable = 0;
    Connect(b, "DEC", "Input", &input);
    Connect(b, "DEC", "Reference", &reference);
    Connect(b, "DEC", "DelayTime", &delay);
    Connect(b, "BOOL", "Disable", &disable);
    LogicsBlock_Work(b, 10, -1);
    LogicsBlock_Work(b, 11, -1);
    EXPECT_EQ(Bool(b, "Status"), 1);  // limit 40, NaN delay as 0
    disable = 1;
    LogicsBlock_Work(b, 12, -1);
    EXPECT_EQ(Bool(b, "Status"), 0);
    EXPECT_EQ(Dec(b, "TimeToAlarm"), 0);
    // Unconnected again, the reference stays at the last input value.
    disable = 0;
    // Back at the constant 100, an input of 50 could not raise the alarm, so Status 1 below shows
    // that 40 was kept.
    Connect(b, "DEC", "Reference", nullptr);
    LogicsBlock_Work(b, 13, -1);
    LogicsBlock_Work(b, 14, -1);
    EXPECT_EQ(Bool(b, "Status"), 1);
    // Without an Input nothing changes.
    Connect(b, "DEC", "Input", nullptr);
    // Status stays 1 although Disable is set: without an Input the pass does not act on Disable
    // either.
    disable = 1;
    LogicsBlock_Work(b, 15, -1);
    EXPECT_EQ(Bool(b, "Status"), 1);
}

// A window starts with the first pass. In the second case it runs from 0 to 10, so the pass at 10
// discards the two rises and the one at 11 counts as 1. With LatchTime 0 the rises at 0 and 5000
// add up, and an input already high on the first pass counts as a rise.
TEST_F(AlarmBlocksTest, BinaryAlarmLatchesOnRisesWithinOneWindow) {
    // Hides the fixture's Step inside this test, which needs no alarm service and calls
    // LogicsBlock_Work directly.
    struct Step {
        double t;
        u8 input;
        u8 reset;
        u8 latch;
        // Follows the input until the latch sets, then stays 1 until Reset even when the input is
        // low.
        u8 status;
        // Reaches LatchCount on the latching pass and one more on the pass after it, where it
        // stays: 3 at second 5, then 4 at 6 and still 4 at 30.
        double counter;
    };
    struct Case {
        const char* constants;
        std::vector<Step> steps;
    } cases[] = {
        // Three rises in one 10 s window latch; then the counter shows 4.
        {R"({"LatchTime":10,"LatchCount":3})",
         {{0, 0, 0, 0, 0, 0}, {1, 1, 0, 0, 1, 1}, {2, 0, 0, 0, 0, 1}, {3, 1, 0, 0, 1, 2}, {4, 0, 0, 0, 0, 2},
          {5, 1, 0, 1, 1, 3}, {6, 0, 0, 1, 1, 4}, {30, 0, 0, 1, 1, 4}, {31, 0, 1, 0, 0, 0}}},
        // Two rises in one window and one in the next do not.
        {R"({"LatchTime":10,"LatchCount":3})",
         {{0, 0, 0, 0, 0, 0}, {1, 1, 0, 0, 1, 1}, {2, 0, 0, 0, 0, 1}, {3, 1, 0, 0, 1, 2}, {4, 0, 0, 0, 0, 2},
          {10, 0, 0, 0, 0, 0}, {11, 1, 0, 0, 1, 1}}},
        // No window: the second rise since the reset.
        {R"({"LatchTime":0,"LatchCount":2})",
         {{0, 1, 0, 0, 1, 1}, {100, 0, 0, 0, 0, 1}, {5000, 1, 0, 1, 1, 2}}},
        // Defaults: the first rise.
        {"{}", {{0, 0, 0, 0, 0, 0}, {1, 1, 0, 1, 1, 1}}},
    };
    int id = 1;
    for (const Case& c : cases) {
        LogicsBlock* b = Make(kBinaryAlarm, c.constants, id++);
        u8 input = 0, reset = 0;
        Connect(b, "BOOL", "Input", &input);
        Connect(b, "BOOL", "Reset", &reset);
        for (const Step& s : c.steps) {
            input = s.input;
            reset = s.reset;
            LogicsBlock_Work(b, 1000 + s.t, -1);
            SCOPED_TRACE(std::string(c.constants) + " t=" + std::to_string(s.t));
            EXPECT_EQ(Bool(b, "Latch"), s.latch);
            EXPECT_EQ(Bool(b, "Status"), s.status);
            EXPECT_DOUBLE_EQ(Dec(b, "LatchCounter"), s.counter);
        }
    }
    // The timer shows the whole seconds left in the window, then T once latched.
    LogicsBlock* b = Make(kBinaryAlarm, R"({"LatchTime":10,"LatchCount":1})", 9);
    u8 input = 0;
    Connect(b, "BOOL", "Input", &input);
    LogicsBlock_Work(b, 100, -1);
    // 3.5 s into the window 6.5 s are left, shown as 6.
    LogicsBlock_Work(b, 103.5, -1);
    EXPECT_DOUBLE_EQ(Dec(b, "LatchTimer"), 6);
    input = 1;
    // With LatchCount 1 this rise latches at once; the pass at 105 then shows the full 10 and a
    // counter of 1 + 1 = 2.
    LogicsBlock_Work(b, 104, -1);
    LogicsBlock_Work(b, 105, -1);
    EXPECT_DOUBLE_EQ(Dec(b, "LatchTimer"), 10);
    EXPECT_DOUBLE_EQ(Dec(b, "LatchCounter"), 2);
}

TEST_F(AlarmBlocksTest, AlarmBlockDrivesItsDynamicDefinition) {
    LogicsBlock* b = Make(kAlarm, R"({"Title":"Boiler","Description":"Too hot","Delay":2000})");
    ASSERT_NE(b, nullptr);
    // Building the block has already registered its definition with the service, under this text
    // as the key.
    const std::string id = b->id_.text;
    AlarmDefinition* d = Alarms_FindDefinition(id.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->dynamic);
    EXPECT_STREQ(d->title, "Boiler");
    EXPECT_STREQ(d->description, "Too hot");
    EXPECT_EQ(d->delay, 2000u);

    u8 state = 0, sign = 0, block = 0;
    Connect(b, "BOOL", "State", &state);
    Connect(b, "BOOL", "Sign", &sign);
    Connect(b, "BOOL", "Block", &block);
    state = 1;
    // The state rises at 10000 ms, so with a delay of 2000 ms the alarm is due at 12000. At 11.5 s
    // there are 500 ms left. The step at 12 runs the service after the block, so Active is checked
    // only after another pass at 12.1.
    Step(b, 10);
    Step(b, 11);
    EXPECT_EQ(Bool(b, "Active"), 0);
    Step(b, 11.5);
    EXPECT_DOUBLE_EQ(Dec(b, "Delay"), 500);
    Step(b, 12);
    Step(b, 12.1);
    EXPECT_EQ(Bool(b, "Active"), 1);
    EXPECT_DOUBLE_EQ(Dec(b, "Counter"), 1);
    EXPECT_DOUBLE_EQ(Dec(b, "Delay"), 0);

    // Sign pressed acknowledges; its release leaves the alarm acknowledged.
    sign = 1;
    Step(b, 13);
    EXPECT_EQ(Bool(b, "Signed"), 1);
    // Acknowledging takes the alarm out of Counter although it is still active.
    EXPECT_DOUBLE_EQ(Dec(b, "Counter"), 0);
    sign = 0;
    Step(b, 14);
    Step(b, 15);
    EXPECT_EQ(Bool(b, "Signed"), 1);
    EXPECT_EQ(Bool(b, "Active"), 1);
    block = 1;
    Step(b, 16);
    EXPECT_EQ(Bool(b, "Blocked"), 1);
    block = 0;
    Step(b, 17);
    EXPECT_EQ(Bool(b, "Blocked"), 0);
    state = 0;
    // When the alarm ends, its acknowledgement goes with it, so Signed falls together with Active.
    Step(b, 18);
    Step(b, 19.1);
    EXPECT_EQ(Bool(b, "Active"), 0);
    EXPECT_EQ(Bool(b, "Signed"), 0);
}

TEST_F(AlarmBlocksTest, AlarmBlockStateSurvivesARestartOfItsApplication) {
    LogicsBlock* b = Make(kAlarm, R"({"Title":"Pump","Delay":0})");
    // A copy, because the block that owns the text is disposed before the comparison below.
    const std::string id = b->id_.text;
    u8 state = 1;
    Connect(b, "BOOL", "State", &state);
    Step(b, 1);
    Step(b, 2);
    Step(b, 3);
    ASSERT_EQ(Bool(b, "Active"), 1);
    // The stop order disposes the application first: its definition is saved on the way out.
    for (LogicsApp* app : apps_) LogicsApp_Dispose(app);
    // Without this, TearDown would dispose the same applications again.
    apps_.clear();
    EXPECT_EQ(Alarms_FindDefinition(id.c_str()), nullptr);

    // The default id is used again, so the new block finds the definition saved by the old one.
    // The title comes from the new constants, the alarm state from what was saved.
    LogicsBlock* again = Make(kAlarm, R"({"Title":"Pump again","Delay":0})");
    ASSERT_STREQ(again->id_.text, id.c_str());
    AlarmDefinition* d = Alarms_FindDefinition(id.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->title, "Pump again");
    // State is not connected on this block, so Active can come only from the restored definition.
    Step(again, 4);
    EXPECT_EQ(Bool(again, "Active"), 1);
    EXPECT_DOUBLE_EQ(Dec(again, "Counter"), 1);
}

TEST_F(AlarmBlocksTest, AlarmBlockDelaysSaturateIntoMilliseconds) {
    struct Case {
        double value;
        // Fractions are cut, so 1500.7 gives 1500. NaN and negative values give 0, and anything
        // too large stops at the u32 maximum.
        u32 delay;
    } cases[] = {{kNaN, 0}, {-1, 0}, {1e12, 4294967295u}, {1500.7, 1500}, {std::numeric_limits<double>::infinity(), 4294967295u}};
    int id = 1;
    for (const Case& c : cases) {
        char constants[64];
        // 17 significant digits carry a double through text unchanged.
        snprintf(constants, sizeof constants, "{\"Delay\":%.17g}", c.value);
        // JSON has no NaN or infinity: those come through the input only.
        LogicsBlock* b = Make(kAlarm, std::isfinite(c.value) ? constants : "{}", id++);
        AlarmDefinition* d = Alarms_FindDefinition(b->id_.text);
        ASSERT_NE(d, nullptr);
        if (std::isfinite(c.value)) {
            EXPECT_EQ(d->delay, c.delay) << c.value;
        }
        double input = c.value;
        // The constant may already have set the expected delay; 77 is none of the expected values,
        // so the check after Step passes only if the input was applied.
        d->delay = 77;
        Connect(b, "DEC", "Delay", &input);
        Step(b, 1);
        EXPECT_EQ(d->delay, c.delay) << c.value;
    }
}

TEST_F(AlarmBlocksTest, AlarmBlockWithoutServiceShowsNothing) {
    LogicsBlock* b = Make(kAlarm, "{}");
    u8 state = 1;
    Connect(b, "BOOL", "State", &state);
    Step(b, 1);
    Step(b, 2);
    Step(b, 3);
    ASSERT_EQ(Bool(b, "Active"), 1);
    Alarms_Dispose();
    // Not Step, because that would also run the service that was just disposed. The block has to
    // notice that its definition is gone and zero its outputs.
    LogicsBlock_Work(b, 4, -1);
    EXPECT_EQ(Bool(b, "Active"), 0);
    EXPECT_EQ(Dec(b, "Counter"), 0);
}

TEST_F(AlarmBlocksTest, MoldRiskStubAccumulatesNothingAndSwitchesByThreshold) {
    LogicsBlock* b = Make(kMoldRisk, "{}", 1);
    double temperature = 25, humidity = 90;
    Connect(b, "DEC", "Temperature", &temperature);
    Connect(b, "DEC", "Humidity", &humidity);
    for (double t : {1.0, 2.0, 3.0}) LogicsBlock_Work(b, t, -1);
    EXPECT_EQ(Bool(b, "Alarm"), 0);
    EXPECT_EQ(Dec(b, "Risk"), 0);
    EXPECT_EQ(Dec(b, "Cumulative"), 0);

    // A negative threshold: on at the second pass after both inputs are connected.
    LogicsBlock* n = Make(kMoldRisk, R"({"TrigThreshold":-1,"TrigHysteresis":0.5})", 2);
    // Without inputs this pass does not count towards switching on: the one at 2 is the first with
    // both connected, and the one at 3 raises the alarm.
    LogicsBlock_Work(n, 1, -1);
    Connect(n, "DEC", "Temperature", &temperature);
    Connect(n, "DEC", "Humidity", &humidity);
    LogicsBlock_Work(n, 2, -1);
    EXPECT_EQ(Bool(n, "MoldAlarm"), 0);
    // Captures the output of a single pass, so the message found must come from the switch at 3.
    testing::internal::CaptureStdout();
    LogicsBlock_Work(n, 3, -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ALARM ON: 0.00"), std::string::npos);
    EXPECT_EQ(Bool(n, "MoldAlarm"), 1);
    // The threshold from an input, above the accumulated 0 plus hysteresis: off.
    double threshold = 1;
    Connect(n, "DEC", "TrigThreshold", &threshold);
    LogicsBlock_Work(n, 4, -1);
    EXPECT_EQ(Bool(n, "MoldAlarm"), 0);
    u8 reset = 1;
    Connect(n, "BOOL", "Reset", &reset);
    LogicsBlock_Work(n, 5, -1);
    EXPECT_EQ(Bool(n, "MoldAlarm"), 0);
    // Even warm, damp values give 0, so the accumulated risk stays at 0 and the alarm above needed
    // a negative threshold.
    EXPECT_EQ(Logics_MoldRisk_CalculateRisk(30, 95, 20, 60), 0.0);
}

}  // namespace
}  // namespace logics_test
