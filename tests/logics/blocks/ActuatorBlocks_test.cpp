// Actuator, stage and sun block types in the runtime, pass by pass on the manual clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "VanuCore/core/SystemTime.h"
#include "VanuCore/logics/blocks/ActuatorBlocks.h"
#include "tests/logics/blocks/BlockSteps.h"

namespace logics_test {
namespace {

constexpr u32 kIncDec = 607, kSolar = 609, kMultiStage = 610;

class ActuatorBlocksTest : public BlockStepsTest {
protected:
    void SetUp() override {
        BlockStepsTest::SetUp();
        clock_.realtimeMS = 1718928000000ull;  // 2024-06-21 00:00:00 UTC
    }
    // One pass at second t of the engine's clock (the blocks' own work, every pass).
    void At(LogicsBlock* b, double t) { LogicsBlock_Work(b, t, 1); }
};

TEST_F(ActuatorBlocksTest, TypesAreBuiltWithTheirDividers) {
    const std::pair<u32, int> types[] = {{kIncDec, 0}, {kSolar, 1}, {kMultiStage, 0}};
    for (const auto& [code, divider] : types) {
        const LogicsBlockType* t = LogicsBlockType_Get(code);
        ASSERT_NE(t, nullptr);
        EXPECT_NE(t->initialize, nullptr) << code;
        EXPECT_EQ(t->cycleDivider, divider) << code;
    }
}

struct Drive {
    double t;
    double target;  // NaN: unchanged
    u8 increase, decrease;
    double position, startup;
};

void RunDrives(ActuatorBlocksTest* test, LogicsBlock* b, double* input, const std::vector<Drive>& drives,
               double (*dec)(LogicsBlock*, const char*), u8 (*flag)(LogicsBlock*, const char*)) {
    for (const Drive& d : drives) {
        SCOPED_TRACE("t=" + std::to_string(d.t));
        if (!std::isnan(d.target)) *input = d.target;
        LogicsBlock_Work(b, d.t, 1);
        EXPECT_EQ(flag(b, "Increase"), d.increase);
        EXPECT_EQ(flag(b, "Decrease"), d.decrease);
        EXPECT_NEAR(dec(b, "Position"), d.position, 1e-9);
        EXPECT_NEAR(dec(b, "Startup"), d.startup, 1e-9);
    }
    (void)test;
}

// A travel time of 100 s over 0..100 moves one unit a second, exactly.
TEST_F(ActuatorBlocksTest, IncreaseDecreaseClosesFirstThenDrivesByRunTime) {
    LogicsBlock* b = Make(kIncDec, R"({"Time":100,"Min":0,"Max":100})");
    double input = 50;
    Connect(b, "DEC", "Input", &input);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    RunDrives(this, b, &input,
              {
                  {1, nan, 0, 0, 0, 100},  // the closing run begins
                  {2, nan, 0, 1, 0, 99},
                  {100, nan, 0, 1, 0, 1},
                  {101, nan, 1, 0, 0, 0},  // done: the drive starts from here
                  {102, nan, 1, 0, 1, 0},
                  {131, nan, 1, 0, 30, 0},
                  {151, nan, 1, 0, 50, 0},  // stops exactly at the target
                  {152, nan, 0, 0, 50, 0},
                  {153, 50.15, 0, 0, 50, 0},  // within the dead zone
                  {154, 0.1, 0, 1, 49, 0},
                  {202, 0.1, 0, 1, 1, 0},
                  {203, 0.1, 0, 1, 0.1, 0},
                  {204, 0.1, 0, 1, 0.1, 0},  // within Edges of the end: keeps closing
              },
              Dec, Bool);
    // 120 s over 0..100: 0.833 a second, at 50 after 60 s.
    LogicsBlock* slow = Make(kIncDec, R"({"Time":120})");
    Connect(slow, "DEC", "Input", &input);
    input = 50;
    for (double t = 1; t <= 121; t++) At(slow, t);
    At(slow, 122);
    EXPECT_NEAR(Dec(slow, "Position"), 100.0 / 120.0, 1e-9);
    for (double t = 123; t <= 185; t++) At(slow, t);
    EXPECT_EQ(Dec(slow, "Position"), 50);
    EXPECT_EQ(Bool(slow, "Increase"), 0);
}

TEST_F(ActuatorBlocksTest, IncreaseDecreaseSettingsAndDisable) {
    struct Case {
        const char* constants;
        double startup;  // the closing run's length
    } cases[] = {
        {R"({"Time":0})", 120},
        {R"({"Time":-5})", 120},
        {R"({"Time":60,"Max":10,"Min":10})", 60},
        {R"({"Time":60,"Max":0,"Min":10})", 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.constants);
        LogicsBlock* b = Make(kIncDec, c.constants);
        double input = 50;
        Connect(b, "DEC", "Input", &input);
        At(b, 1);
        EXPECT_EQ(Dec(b, "Startup"), c.startup);
        // A range that is no range takes 0..100: half way after half the time.
        At(b, 1 + c.startup);
        At(b, 1 + c.startup + c.startup / 2);
        EXPECT_NEAR(Dec(b, "Position"), 50, 1e-9);
    }
    // Disable during the closing run starts it over; Disable freezes both drives.
    LogicsBlock* b = Make(kIncDec, R"({"Time":120})");
    double input = 80;
    u8 disable = 0;
    Connect(b, "DEC", "Input", &input);
    Connect(b, "BOOL", "Disable", &disable);
    At(b, 1);
    At(b, 50);
    disable = 1;
    At(b, 51);
    EXPECT_EQ(Bool(b, "Decrease"), 0);
    disable = 0;
    At(b, 52);
    EXPECT_EQ(Dec(b, "Startup"), 120);
    At(b, 171);
    EXPECT_EQ(Bool(b, "Decrease"), 1);
    At(b, 172);
    EXPECT_EQ(Dec(b, "Startup"), 0);
    At(b, 202);
    EXPECT_EQ(Bool(b, "Increase"), 1);
    const double position = Dec(b, "Position");
    EXPECT_NEAR(position, 25, 1e-9);
    disable = 1;
    At(b, 230);
    EXPECT_EQ(Bool(b, "Increase"), 0);
    EXPECT_EQ(Dec(b, "Position"), position);
    // An unconnected Input leaves both off after the closing run.
    LogicsBlock* loose = Make(kIncDec, "{}");
    At(loose, 1);
    At(loose, 200);
    EXPECT_EQ(Bool(loose, "Increase"), 0);
    EXPECT_EQ(Bool(loose, "Decrease"), 0);
}

struct StageStep {
    double t;
    double current;
    int on;  // the Stage output that is on, 0 none
    double toNext;
};

TEST_F(ActuatorBlocksTest, MultiStageStepsWithGaps) {
    LogicsBlock* b = Make(kMultiStage, R"({"Delay":1,"Stage1Time":10,"Stage2Time":0,"Stage3Time":5,"Stage4Time":0,)"
                                       R"("Stage5Time":0,"Stage6Time":0,"Stage7Time":0,"Stage8Time":0})");
    const StageStep steps[] = {
        {1, 1, 1, 11}, {10, 1, 1, 2}, {11, 1, 0, 1},  {12, 3, 3, 6},
        {16, 3, 3, 2}, {17, 3, 0, 1}, {18, 1, 1, 11},
    };
    for (const StageStep& s : steps) {
        SCOPED_TRACE("t=" + std::to_string(s.t));
        At(b, s.t);
        EXPECT_EQ(Dec(b, "CurrentStage"), s.current);
        EXPECT_EQ(Dec(b, "TimeToNext"), s.toNext);
        EXPECT_EQ(Bool(b, "Active"), 1);
        for (int n = 1; n <= 8; n++) EXPECT_EQ(Bool(b, ("Stage" + std::to_string(n)).c_str()), n == s.on ? 1 : 0) << n;
    }
}

TEST_F(ActuatorBlocksTest, MultiStageControls) {
    {
        // Stage1Time 0 starts with the first stage that has a time; all zero shows none.
        LogicsBlock* b = Make(kMultiStage, R"({"Stage1Time":0,"Stage2Time":0})");
        At(b, 1);
        EXPECT_EQ(Dec(b, "CurrentStage"), 3);
        LogicsBlock* none = Make(kMultiStage, R"({"Stage1Time":0,"Stage2Time":0,"Stage3Time":0,"Stage4Time":0,)"
                                              R"("Stage5Time":0,"Stage6Time":0,"Stage7Time":0,"Stage8Time":0})");
        for (double t = 1; t < 6; t++) {
            At(none, t);
            EXPECT_EQ(Dec(none, "CurrentStage"), 0);
        }
    }
    {
        // A stage time that is not a number counts one second.
        LogicsBlock* b = Make(kMultiStage, R"({"Delay":0})");
        double nan = std::numeric_limits<double>::quiet_NaN();
        Connect(b, "DEC", "Stage1Time", &nan);
        At(b, 1);
        EXPECT_EQ(Dec(b, "CurrentStage"), 1);
        At(b, 2);
        EXPECT_EQ(Dec(b, "CurrentStage"), 2);
    }
    {
        LogicsBlock* b = Make(kMultiStage, R"({"Delay":0})");
        double force = 0;
        u8 pause = 0, next = 0;
        Connect(b, "DEC", "ForceStage", &force);
        Connect(b, "BOOL", "Pause", &pause);
        Connect(b, "BOOL", "NextStage", &next);
        At(b, 1);  // stage 1 until 11
        force = 3;
        At(b, 2);
        EXPECT_EQ(Dec(b, "CurrentStage"), 3);
        EXPECT_EQ(Bool(b, "Stage3"), 1);
        EXPECT_EQ(Bool(b, "Stage1"), 0);
        force = 0;
        pause = 1;
        for (double t = 3; t <= 22; t++) At(b, t);  // 20 s held
        pause = 0;
        At(b, 23);
        At(b, 29);
        EXPECT_EQ(Dec(b, "CurrentStage"), 1);  // 8 s were left when the pause began
        At(b, 30);
        EXPECT_EQ(Dec(b, "CurrentStage"), 2);
        next = 1;
        At(b, 31);
        EXPECT_EQ(Dec(b, "CurrentStage"), 3);  // the edge ends stage 2 at once
        At(b, 32);
        EXPECT_EQ(Dec(b, "CurrentStage"), 3);  // held high: no second edge
    }
}

// Sunrise 01:31:02 and sunset 20:08:10 UTC at 59.33 N 18.07 E on 2024-06-21.
TEST_F(ActuatorBlocksTest, SolarAroundSunriseAndSunset) {
    LogicsBlock* b = Make(kSolar, R"({"Latitude":59.33,"Longitude":18.07})");
    const double midnight = 1718928000;
    const double rise = midnight + 5462, set = midnight + 72490;
    struct Case {
        double sys;
        double todaysSunrise, nextSunrise, todaysSunset, nextSunset;
        u8 night;
    } cases[] = {
        {midnight + 3600, rise, rise, set, set, 1},
        {midnight + 12 * 3600, rise, -2, set, set, 0},   // -2: the next day's
        {midnight + 21 * 3600, -2, -2, set, -2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("sys=" + std::to_string(c.sys));
        clock_.realtimeMS = static_cast<u64>(c.sys) * 1000u;
        At(b, 1);
        EXPECT_EQ(Dec(b, "SystemTime"), c.sys);
        EXPECT_EQ(Bool(b, "IsNight"), c.night);
        EXPECT_EQ(Bool(b, "IsDay"), c.night ? 0 : 1);
        EXPECT_NEAR(Dec(b, "TodaysSunset"), c.todaysSunset, 1);
        if (c.todaysSunrise > 0) {
            EXPECT_NEAR(Dec(b, "TodaysSunrise"), c.todaysSunrise, 1);
        }
        if (c.nextSunrise > 0) {
            EXPECT_NEAR(Dec(b, "NextSunrise"), c.nextSunrise, 1);
        }
        if (c.nextSunset > 0) {
            EXPECT_NEAR(Dec(b, "NextSunset"), c.nextSunset, 1);
        }
        // The coming events are the next day's: a day later within a few minutes.
        if (c.nextSunrise < 0) {
            EXPECT_NEAR(Dec(b, "NextSunrise"), rise + 86400, 300);
        }
        if (c.nextSunset < 0) {
            EXPECT_NEAR(Dec(b, "NextSunset"), set + 86400, 300);
        }
        EXPECT_EQ(Dec(b, "TimeToNextSunrise"), Dec(b, "NextSunrise") - c.sys);
        EXPECT_EQ(Dec(b, "TimeToNextSunset"), Dec(b, "NextSunset") - c.sys);
    }
}

TEST_F(ActuatorBlocksTest, SolarNorthOfThePolarCircleAtMidsummer) {
    LogicsBlock* b = Make(kSolar, R"({"Latitude":78.0,"Longitude":15.0})");
    clock_.realtimeMS = (1718928000ull + 12 * 3600) * 1000u;
    At(b, 1);
    EXPECT_EQ(Dec(b, "TodaysSunset"), -1.0);
    EXPECT_EQ(Dec(b, "NextSunset"), -1.0);
    EXPECT_EQ(Dec(b, "TimeToNextSunset"), -1.0);
    EXPECT_EQ(Dec(b, "TodaysSunrise"), -1.0);
    EXPECT_EQ(Bool(b, "IsNight"), 0);
    EXPECT_EQ(Bool(b, "IsDay"), 1);
    // A connected place replaces the constants; a past Time input keeps the wall clock's Next.
    double lat = 59.33, lon = 18.07, past = 1718928000 - 10 * 86400;
    Connect(b, "DEC", "Latitude", &lat);
    Connect(b, "DEC", "Longitude", &lon);
    Connect(b, "DEC", "Time", &past);
    At(b, 2);
    EXPECT_GT(Dec(b, "TodaysSunset"), 0);
    EXPECT_EQ(Dec(b, "TimeToNextSunset"), Dec(b, "NextSunset") - (1718928000 + 12 * 3600));
}

}  // namespace
}  // namespace logics_test
