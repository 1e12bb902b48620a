// Counter, filter and generator blocks through the runtime: pulses, dividers and
// storage are the runtime's, time the manual monotonic clock's.
#include "VanuCore/logics/blocks/CounterBlocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/logics/blocks/WiredBlockSteps.h"

namespace logics_test {
namespace {

constexpr u32 kPulseCounter = 706, kDamper = 709, kInstantaneous = 712, kSineWave = 713, kFilter = 714;

class CounterBlocks : public WiredBlockSteps {
protected:
    void StoreFile(const std::string& json) {
        ASSERT_TRUE(WriteWholeFile("Logics/storage/" + BlockUUID(1) + ".json", json));
    }
};

TEST_F(CounterBlocks, EveryTypeIsBuiltUnderItsCodeWithoutDivider) {
    for (u32 code : {kPulseCounter, kDamper, kInstantaneous, kSineWave, kFilter}) {
        const LogicsBlockType* t = LogicsBlockType_Get(code);
        ASSERT_NE(t, nullptr) << code;
        EXPECT_NE(t->initialize, nullptr) << code;
        EXPECT_EQ(t->cycleDivider, 0) << code;
    }
}

TEST_F(CounterBlocks, PulseCounterCountsRisingEdgesAndResets) {
    struct Step {
        int input, reset;  // -1 unconnected
        double output;
    };
    const Step steps[] = {
        {0, -1, 0},  {1, -1, 0.5}, {1, -1, 0.5}, {0, -1, 0.5}, {1, -1, 1},   {0, -1, 1},
        {1, -1, 1.5}, {0, -1, 1.5}, {1, -1, 0},  // the fourth edge reaches AutoResetAt 2: back to 0
        {0, 0, 0},   {1, 0, 0.5},  {0, 0, 0.5},  {0, 1, 0},    // Reset clears the count
        {1, 1, 0},                                // an edge during Reset is not counted
        {1, 0, 0.5},                              // but counts once Reset ends: last seen was 0
        {1, 0, 0.5}, {-1, 0, 0.5}, {0, -1, 0.5},
    };
    Make(kPulseCounter, "{\"Factor\":0.5,\"AutoResetAt\":2}", {{"BOOL", "Input"}, {"BOOL", "Reset"}},
         ",\"storageInterval\":1");
    for (size_t i = 0; i < std::size(steps); i++) {
        Flag("Input", steps[i].input);
        Flag("Reset", steps[i].reset);
        PassAt(1 + i * 0.5);
        EXPECT_EQ(OutDec(), steps[i].output) << "step " << i;
        // Nothing is stored before the first count.
        EXPECT_TRUE(Same(Stored("output"), i == 0 ? kNaN : steps[i].output)) << "step " << i;
    }
    PassAt(20);
    EXPECT_EQ(StoredInFile("output"), 0.5);
    Rebuild();
    EXPECT_EQ(OutDec(), 0.5);
}

TEST_F(CounterBlocks, StoredKeysKeepTheirLastFiniteValue) {
    Make(kPulseCounter, "{\"Factor\":1e308}", {{"BOOL", "Input"}}, ",\"storageInterval\":1");
    StoreFile("{\"output\":3}");
    Rebuild();
    EXPECT_EQ(OutDec(), 3);
    for (int i = 0; i < 4; i++) {
        Flag("Input", i % 2);
        PassAt(1 + i);
    }
    EXPECT_EQ(OutDec(), kInf);  // two counts of 1e308
    EXPECT_EQ(Stored("output"), 1e308);
    EXPECT_EQ(LogicsBlock_SetStorage_WLDEC(block_, "output", kNaN), 1);
    EXPECT_EQ(LogicsBlock_SetStorage_WLDEC(block_, "output", -kInf), 1);
    PassAt(10);
    EXPECT_EQ(block_->dirty, 0);  // nothing left to write, nothing retried
    EXPECT_EQ(StoredInFile("output"), 1e308);
}

TEST_F(CounterBlocks, DamperMovesAtSpanPerTimeAndNeverOvershoots) {
    for (const char* constants : {"{\"Span\":10,\"Time\":5}", "{\"Span\":-10,\"Time\":5}", "{\"Span\":10,\"Time\":-5}"}) {
        Make(kDamper, constants, {{"DEC", "Input"}});
        Set("Input", 100);
        PassAt(1);  // the first pass only takes the time
        EXPECT_EQ(OutDec(), 0);
        for (int s = 2; s <= 60; s++) {
            PassAt(s);
            EXPECT_EQ(OutDec(), std::min(2.0 * (s - 1), 100.0)) << constants << " t " << s;
        }
        Set("Input", 90);
        PassAt(61);
        EXPECT_EQ(OutDec(), 98) << constants;
    }
}

TEST_F(CounterBlocks, DamperSetPauseAndZeroTime) {
    struct Step {
        double t, input;
        int set, pause;  // -1 unconnected
        double output;
    };
    const Step steps[] = {
        {1, 10, -1, -1, 0},  {2, 10, -1, -1, 1},  {3, 10, 1, -1, 10},  // Set jumps
        {4, 0, 0, -1, 8},    // the time since the last damped pass: 2 s at 1 unit/s... from 10
        {5, 0, 0, 1, 8},     {9, 0, 0, 1, 8},     // Pause holds and moves the time on
        {10, 0, 0, 0, 7},    {11, kNaN, 1, 0, 0}, // a NaN Output becomes 0
        {12, 5, 0, 0, 2},    {13, kNaN, 0, 0, 0}, // a NaN Input too, without sliding away
        {14, kNaN, 0, 0, 0}, {15, 5, 0, 0, 1},
    };
    Make(kDamper, "{}", {{"DEC", "Input"}, {"BOOL", "Set"}, {"BOOL", "Pause"}});
    for (const Step& s : steps) {
        Set("Input", s.input);
        Flag("Set", s.set);
        Flag("Pause", s.pause);
        PassAt(s.t);
        EXPECT_EQ(OutDec(), s.output) << "t " << s.t;
    }
    Make(kDamper, "{\"Time\":0}", {{"DEC", "Input"}, {"DEC", "Time"}});
    Dec("Time", kUnplug);
    Set("Input", 42);
    PassAt(1);
    PassAt(1.02);
    EXPECT_EQ(OutDec(), 42);  // Time 0 follows at once
    Dec("Time", 1);           // a connected Time replaces it: 1 unit/s
    Set("Input", 0);
    PassAt(2.02);             // over the time since the last damped pass (1 s)
    EXPECT_NEAR(OutDec(), 42 - 1.02, 1e-9);
}

TEST_F(CounterBlocks, InstantaneousCounterIntegratesValuePerTimeframe) {
    for (const char* constants : {"{}", "{\"Timeframe\":0}", "{\"Timeframe\":-60}", "{\"Timeframe\":\"nan\"}"}) {
        Make(kInstantaneous, constants, {{"DEC", "Value"}});
        Set("Value", 2);
        for (int s = 0; s <= 3600; s++) PassAt(100 + s);
        // An hour of 2 (units per hour) adds 2; a refused Timeframe is the hour.
        EXPECT_NEAR(OutDec(), 2, 1e-9) << constants;
        EXPECT_NEAR(Stored("output"), OutDec(), 1e-12) << constants;
    }
}

TEST_F(CounterBlocks, InstantaneousCounterPausesSkipsUnreadableStepsAndResets) {
    struct Step {
        double t, value;
        int enable, reset;
        double output;
    };
    const Step steps[] = {
        {10, 36, -1, -1, 0},    {20, 36, -1, -1, 0.1},  {30, 36, 0, -1, 0.1},  // Enable 0: time moves on
        {40, 36, 1, -1, 0.2},   {50, kNaN, 1, -1, 0.2}, {60, kInf, 1, -1, 0.2}, // unreadable: left out
        {70, 36, 1, -1, 0.3},   {80, 36, 1, 1, 0},      {90, 36, 1, 0, 0.1},
    };
    Make(kInstantaneous, "{\"Timeframe\":3600}", {{"DEC", "Value"}, {"BOOL", "Enable"}, {"BOOL", "Reset"}},
         ",\"storageInterval\":1");
    for (const Step& s : steps) {
        Set("Value", s.value);
        Flag("Enable", s.enable);
        Flag("Reset", s.reset);
        PassAt(s.t);
        EXPECT_NEAR(OutDec(), s.output, 1e-12) << "t " << s.t;
        if (s.t > 10) {
            EXPECT_TRUE(std::isfinite(Stored("output"))) << "t " << s.t;
        }
    }
    Make(kInstantaneous, "{\"Factor\":2}", {{"DEC", "Value"}, {"DEC", "Factor"}}, ",\"storageInterval\":1");
    Dec("Factor", kUnplug);
    Set("Value", 3600);
    PassAt(1);
    PassAt(2);
    EXPECT_NEAR(OutDec(), 2, 1e-12);
    Dec("Factor", kNaN);
    PassAt(3);
    EXPECT_NEAR(OutDec(), 2, 1e-12);
    Dec("Factor", 1);
    PassAt(4);
    EXPECT_NEAR(OutDec(), 3, 1e-12);
    PassAt(10);
    PassAt(12);  // the storage interval has passed: written
    EXPECT_NEAR(StoredInFile("output"), 9, 1e-12);
    Rebuild();
    EXPECT_NEAR(OutDec(), 9, 1e-12);  // continues after a rebuild
}

TEST_F(CounterBlocks, InstantaneousCounterSyncsStorageOnPulseCyclesOnly) {
    Make(kInstantaneous, "{}", {{"DEC", "Value"}});
    Set("Value", 3600);
    PassAt(1);     // pulse 1: the first pass only takes the time
    PassAt(1.5);   // no pulse
    EXPECT_NEAR(OutDec(), 0.5, 1e-12);
    EXPECT_TRUE(std::isnan(Stored("output")));
    PassAt(2);     // pulse
    EXPECT_NEAR(Stored("output"), 1, 1e-12);
}

TEST_F(CounterBlocks, SineWavePhaseFromASyncEdge) {
    Make(kSineWave, "{\"Frequency\":0.25}", {{"BOOL", "Sync"}, {"BOOL", "Enable"}, {"BOOL", "Pause"}});
    Flag("Enable", -1);
    Flag("Pause", -1);
    Flag("Sync", 0);
    PassAt(3.7);  // the first pass only takes the whole second
    EXPECT_EQ(OutDec("Phase"), 0);
    Flag("Sync", 1);
    PassAt(5);
    EXPECT_EQ(OutDec("Phase"), 0);
    PassAt(6);
    EXPECT_NEAR(OutDec("Phase"), 90, 1e-9);
    EXPECT_NEAR(OutDec(), 2, 1e-12);  // 1 + Amplitude with the default Offset
    PassAt(7);
    EXPECT_NEAR(OutDec("Phase"), 180, 1e-9);
    EXPECT_NEAR(OutDec(), 1, 1e-12);
    PassAt(9.5);
    EXPECT_NEAR(OutDec("Phase"), 45, 1e-9);  // past 360: wrapped
    Flag("Pause", 1);
    PassAt(20);
    EXPECT_NEAR(OutDec("Phase"), 45, 1e-9);
    Flag("Pause", 0);
    PassAt(21);
    EXPECT_NEAR(OutDec("Phase"), 135, 1e-9);
    Flag("Enable", 0);
    PassAt(22);
    EXPECT_EQ(OutDec(), 0);
    EXPECT_EQ(OutDec("Phase"), 0);
    Flag("Enable", 1);
    Flag("Sync", 0);
    PassAt(23);
    Flag("Sync", 1);  // a new edge restarts the phase
    PassAt(24);
    EXPECT_EQ(OutDec("Phase"), 0);
}


class FilterSteps : public CounterBlocks {
protected:
    double StepLeft(int rate, double seconds, const char* constants = "{\"Aggression\":0,\"StartupTime\":0}") {
        Make(kFilter, constants, {{"DEC", "Input"}});
        Set("Input", 0);
        PassAt(1);  // the start-up hold begins and ends (StartupTime 0)
        PassAt(1);  // the first filtering pass only takes the time
        Set("Input", 100);
        const int passes = static_cast<int>(std::lround(seconds * rate));
        for (int i = 1; i <= passes; i++) PassAt(1 + static_cast<double>(i) / rate);
        return 100 - OutDec();
    }
};

TEST_F(FilterSteps, AnalogFilterSettlesInTheSameTimeAtAnyPassRate) {
    // At 50 passes a second a pass closes 1 / (Level + 1) of the deviation.
    EXPECT_NEAR(StepLeft(50, 0.02), 100 - 100.0 / 11, 1e-9);
    EXPECT_NEAR(OutDec("Strength"), 10, 1e-12);
    for (int rate : {10, 50, 100}) {
        // One time constant (Level × 20 ms): about 1/e of the step is left.
        const double left = StepLeft(rate, 0.2);
        EXPECT_GT(left, 30) << rate;
        EXPECT_LT(left, 45) << rate;
        EXPECT_LT(StepLeft(rate, 1), 2) << rate;
        EXPECT_GT(StepLeft(rate, 1), 0.5) << rate;
    }
}

TEST_F(FilterSteps, AnalogFilterRefusesNegativeLevelsAndSkipsUnreadableInput) {
    const double reference = StepLeft(50, 0.2);
    EXPECT_NEAR(StepLeft(50, 0.2, "{\"Level\":-1,\"Aggression\":0,\"StartupTime\":0}"), reference, 1e-9);
    EXPECT_NEAR(StepLeft(50, 0.2, "{\"Level\":\"nan\",\"Aggression\":0,\"StartupTime\":0}"), reference, 1e-9);
    Make(kFilter, "{\"StartupTime\":0,\"Aggression\":0}", {{"DEC", "Input"}, {"DEC", "Level"}, {"DEC", "Aggression"}});
    Set("Level", -1);
    Set("Aggression", kNaN);
    Set("Input", 0);
    PassAt(1);
    PassAt(1);
    Set("Input", 100);
    PassAt(1.02);
    EXPECT_NEAR(OutDec(), 100.0 / 11, 1e-9);  // Level 10 held, Aggression 0 held
    Set("Input", kNaN);
    PassAt(1.04);
    EXPECT_NEAR(OutDec(), 100.0 / 11, 1e-9);
    Set("Input", kInf);
    PassAt(1.06);
    EXPECT_NEAR(OutDec(), 100.0 / 11, 1e-9);
    Set("Level", 0);  // no smoothing
    Set("Input", 50);
    PassAt(1.08);
    EXPECT_EQ(OutDec(), 50);
}

TEST_F(FilterSteps, AnalogFilterHoldsTheStoredOutputDuringStartUpAndBypasses) {
    Make(kFilter, "{}", {{"DEC", "Input"}, {"BOOL", "Bypass"}}, ",\"storageInterval\":1");
    StoreFile("{\"output\":5}");
    Rebuild();
    Set("Input", 50);
    Flag("Bypass", 0);
    EXPECT_EQ(OutDec(), 5);
    for (int ms = 1000; ms < 11000; ms += 500) {
        PassAt(ms / 1000.0);
        EXPECT_EQ(OutDec(), 5) << ms;  // StartupTime 10 s
    }
    PassAt(11);  // the first filtering pass only takes the time
    EXPECT_EQ(OutDec(), 5);
    PassAt(11.02);
    EXPECT_NEAR(OutDec(), 5 + 45.0 / 11, 1e-9);  // a large deviation: Level alone
    Flag("Bypass", 1);
    PassAt(11.04);
    EXPECT_EQ(OutDec(), 50);
    Flag("Bypass", 0);
    Set("Input", 51);
    PassAt(11.06);
    EXPECT_NEAR(OutDec(), 50 + 1.0 / 21, 1e-9);  // small: Level + Aggression
    EXPECT_EQ(OutDec("Strength"), 20);
    PassAt(12);  // a pulse: synced, and written within the storage interval
    const double synced = OutDec();
    PassAt(14);
    EXPECT_NEAR(StoredInFile("output"), synced, 1e-9);
}

}  // namespace
}  // namespace logics_test
