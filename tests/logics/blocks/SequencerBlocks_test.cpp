// Dimmer, Sequencer and BinarySequencer through the runtime: button and command
// sequences pass by pass on the manual monotonic clock.
#include "VanuCore/logics/blocks/SequencerBlocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/logics/blocks/WiredBlockSteps.h"

namespace logics_test {
namespace {

constexpr u32 kBinarySequencer = 306, kDimmer = 307, kSequencer = 310;

class SequencerBlocks : public WiredBlockSteps {
protected:
    // Passes every 20 ms from `fromMS` up to and including `toMS` with Push at `push`.
    void Run(const char* pin, int value, int fromMS, int toMS) {
        for (int ms = fromMS; ms <= toMS; ms += 20) {
            Flag(pin, value);
            PassAt(ms / 1000.0);
        }
    }
    const std::vector<Pin> dimmerPins_ = {
        {"BOOL", "Push"},      {"BOOL", "Toogle"},   {"BOOL", "Up"},      {"BOOL", "Down"},
        {"BOOL", "SetMax"},    {"BOOL", "SetMin"},   {"BOOL", "SetLast"}, {"BOOL", "SetOff"},
        {"BOOL", "SetInput"},  {"BOOL", "HoldInput"}, {"BOOL", "TempInput"}, {"DEC", "Input"},
        {"DEC", "MaxValue"},   {"DEC", "MinValue"},  {"DEC", "Speed"},
    };
    // A Dimmer with every pin wired and then unplugged; steps plug what they use.
    void MakeDimmer(const std::string& constants = "{}") {
        Make(kDimmer, constants, dimmerPins_);
        for (const Pin& p : dimmerPins_) Plug(p.kind, p.name, false);
    }
};

TEST_F(SequencerBlocks, EveryTypeIsBuiltUnderItsCodeWithoutDivider) {
    for (u32 code : {kBinarySequencer, kDimmer, kSequencer}) {
        const LogicsBlockType* t = LogicsBlockType_Get(code);
        ASSERT_NE(t, nullptr) << code;
        EXPECT_NE(t->initialize, nullptr) << code;
        EXPECT_EQ(t->cycleDivider, 0) << code;
    }
}

TEST_F(SequencerBlocks, DimmerShortPressTogglesHalfADelayAfterRelease) {
    MakeDimmer();
    struct Step {
        int ms, push;
        double output, delay;
    };
    const Step steps[] = {
        {1000, 1, 0, 0},    {1200, 1, 0, 0.8},  // hold detection counts down
        {1300, 0, 0, 0},    {1500, 0, 0, 0.3},  // released: the double-press window
        {1800, 0, 10, -1},  // toggled on to the last level, raised to MinValue
        {3000, 1, 10, -1},   {3100, 0, 10, 0},   {3600, 0, 0, 0},     // and off again
        {5000, 1, 0, 0},    {5100, 0, 0, 0},    {5600, 0, 10, 0},    // the last level stays 10
    };
    for (const Step& s : steps) {
        Flag("Push", s.push);
        PassAt(s.ms / 1000.0);
        EXPECT_NEAR(OutDec(), s.output, 1e-9) << s.ms;
        if (s.delay >= 0) {
            EXPECT_NEAR(OutDec("Delay"), s.delay, 1e-9) << s.ms;
        }
        EXPECT_EQ(OutBool("Active"), s.output != 0) << s.ms;
    }
}

TEST_F(SequencerBlocks, DimmerDoublePressCancelsTheToggleAndReversesTheFade) {
    MakeDimmer();
    Run("Push", 1, 1000, 1100);
    Run("Push", 0, 1120, 1200);
    Run("Push", 1, 1220, 1300);  // within the 0.5 s window
    Run("Push", 0, 1320, 1800);  // a new window from this release, until 1.82
    EXPECT_EQ(OutDec(), 0);
    Run("Push", 0, 1820, 3000);
    EXPECT_EQ(OutDec(), 10);  // one toggle in all
    // The direction is now up: a hold from On fades up at once, with no end pause.
    Run("Push", 1, 3020, 4000);  // hold detection until 4.02
    EXPECT_EQ(OutDec(), 10);
    Run("Push", 1, 4020, 5020);
    EXPECT_NEAR(OutDec(), 10 + 18, 1e-6);  // 90 units in 5 s
}

TEST_F(SequencerBlocks, DimmerHeldFromOffPausesAtEachEndAndFadesBack) {
    MakeDimmer();
    double firstOn = 0, firstMax = 0, firstDown = 0, minDelay = 10, maxDelay = 0;
    for (int ms = 1000; ms <= 12000; ms += 20) {
        Flag("Push", 1);
        PassAt(ms / 1000.0);
        const double t = ms / 1000.0, out = OutDec();
        if (ms > 1000 && ms < 2000) {
            minDelay = std::min(minDelay, OutDec("Delay"));
            maxDelay = std::max(maxDelay, OutDec("Delay"));
        }
        if (firstOn == 0 && out > 0) {
            firstOn = t;
            EXPECT_EQ(out, 10);  // from Off straight to Min
        }
        if (firstMax == 0 && out > 100 - 1e-9) firstMax = t;
        if (firstMax != 0 && firstDown == 0 && out < 100 - 1e-9) firstDown = t;
        EXPECT_LE(out, 100);
    }
    EXPECT_NEAR(maxDelay, 0.98, 1e-9);
    EXPECT_NEAR(minDelay, 0.02, 1e-9);
    EXPECT_NEAR(firstOn, 3.04, 1e-9);     // 1 s hold detection, 1 s pause at the low end
    EXPECT_NEAR(firstMax, 8.04, 0.021);   // 10 to 100 in 5 s
    EXPECT_NEAR(firstDown, 9.10, 0.021);  // 1 s pause at the top
}

TEST_F(SequencerBlocks, DimmerCommandsAndInputs) {
    struct Step {
        const char* pin;
        int value;  // BOOL pins; "Input" sets the level
        double output;
        int atMax, atMin;
    };
    const Step steps[] = {
        {"SetMax", 1, 100, 1, 0}, {"SetMax", 0, 100, 1, 0},  {"SetMin", 1, 10, 0, 1},  {"SetMin", 0, 10, 0, 1},
        {"SetOff", 1, 0, 0, 0},   {"SetOff", 0, 0, 0, 0},    {"SetLast", 1, 10, 0, 1}, {"SetLast", 0, 10, 0, 1},
        {"Input", 55, 10, 0, 1},  {"SetInput", 1, 55, 0, 0}, {"Input", 60, 55, 0, 0},  // once per rising edge
        {"SetInput", 0, 55, 0, 0}, {"HoldInput", 1, 60, 0, 0}, {"Input", 5, 10, 0, 1},  // below Min: Min
        {"HoldInput", 0, 10, 0, 1}, {"Input", 80, 10, 0, 1},
        {"TempInput", 1, 80, 0, 0}, {"TempInput", 1, 80, 0, 0}, {"TempInput", 0, 10, 0, 1},  // saved level back
        {"Toogle", 1, 0, 0, 0},   {"Toogle", 1, 0, 0, 0},    {"Toogle", 0, 0, 0, 0},   {"Toogle", 1, 10, 0, 1},
        {"Input", 300, 10, 0, 1}, {"SetInput", 1, 100, 1, 0},                          // above Max: Max
    };
    MakeDimmer();
    Flag("SetInput", 0);
    Dec("Input", 0);
    int ms = 1000;
    for (size_t i = 0; i < std::size(steps); i++, ms += 20) {
        const Step& s = steps[i];
        if (std::string(s.pin) == "Input") Set("Input", s.value);
        else Flag(s.pin, s.value);
        PassAt(ms / 1000.0);
        EXPECT_EQ(OutDec(), s.output) << "step " << i << " " << s.pin;
        EXPECT_EQ(OutBool("AtMax"), s.atMax) << "step " << i;
        EXPECT_EQ(OutBool("AtMin"), s.atMin) << "step " << i;
    }
}

TEST_F(SequencerBlocks, DimmerUpAndDownFadeWithoutEndPause) {
    MakeDimmer();
    Run("Up", 1, 1000, 7000);
    EXPECT_EQ(OutDec(), 100);
    EXPECT_EQ(OutBool("AtMax"), 1);
    Run("Up", 0, 7020, 7100);
    Run("Down", 1, 7120, 8120);
    EXPECT_NEAR(OutDec(), 100 - 18, 1e-6);
    Run("Down", 1, 8140, 14000);
    EXPECT_EQ(OutDec(), 10);  // stops at Min, not at Off
    EXPECT_EQ(OutBool("Active"), 1);
}

TEST_F(SequencerBlocks, DimmerRefusesASpeedOfZeroOrLessAndHasNoStepWithoutRange) {
    for (double speed : {0.0, -2.0, kNaN, kInf}) {
        MakeDimmer();
        Dec("Speed", speed);
        Run("Up", 1, 1000, 2000);
        // The configured 5 s: 0.98 s of fading from Min, never a jump to Max.
        EXPECT_NEAR(OutDec(), 10 + 18 * 0.98, 1e-6) << speed;
    }
    MakeDimmer();
    Dec("Speed", 2.5);  // a valid input replaces the configured Speed
    Run("Up", 1, 1000, 2000);
    EXPECT_NEAR(OutDec(), 10 + 36 * 0.98, 1e-6);

    MakeDimmer("{\"MaxValue\":50,\"MinValue\":50,\"Speed\":0}");
    Flag("SetMax", 1);
    PassAt(1);
    Flag("SetMax", 0);
    Dec("Speed", 0);
    Run("Up", 1, 1020, 2000);
    EXPECT_EQ(OutDec(), 50);  // Max = Min: a step of 0, not NaN and back to Off
    Run("Down", 1, 2020, 3000);
    EXPECT_EQ(OutDec(), 50);
}

TEST_F(SequencerBlocks, DimmerOffAboveMinRaisesTheRange) {
    MakeDimmer("{\"MinValue\":10,\"OffValue\":20,\"MaxValue\":15}");
    Flag("SetMin", 1);
    PassAt(1);
    EXPECT_EQ(OutDec(), 20);
    Flag("SetMin", 0);
    Flag("SetMax", 1);
    PassAt(1.02);
    EXPECT_EQ(OutDec(), 20);  // Max raised to Min
    EXPECT_EQ(OutBool("Active"), 0);
    Dec("MaxValue", 70);  // a connected MaxValue replaces the constant
    PassAt(1.04);
    EXPECT_EQ(OutDec(), 70);
}

TEST_F(SequencerBlocks, SequencerSwitchesStagesWithMinTimesAndSharedDelays) {
    struct Step {
        double t, x;
        int enable;  // -1 unconnected
        int s1, s2, count, enabled;
    };
    const Step steps[] = {
        {1, 0, -1, 0, 0, 0, 1},   {2, 30, -1, 1, 0, 1, 1},  {3, 30, -1, 1, 0, 1, 1},  // StageDelayOn 2 s
        {4, 30, -1, 1, 1, 2, 1},  {4.5, 0, -1, 0, 1, 1, 1},                           // Stage2 still in MinOn
        {5, 0, -1, 0, 1, 1, 1},   {5.2, 0, -1, 0, 1, 1, 1}, {5.5, 0, -1, 0, 0, 0, 1}, // StageDelayOff 1 s
        {6, kNaN, -1, 0, 0, 0, 1},                                                    // NaN changes nothing
        {8, 30, 1, 1, 0, 1, 1},   {10, 30, 1, 1, 1, 2, 1},
        {10.1, 30, 0, 0, 0, 0, 0},                                                    // disabled: off at once
        {10.2, 30, 1, 0, 0, 0, 1},                                                    // delays still run
        {12, 30, 1, 1, 0, 1, 1},
    };
    Make(kSequencer, "{\"Stage1_ON\":20,\"Stage1_OFF\":18,\"Stage2_ON\":25,\"Stage2_OFF\":23}",
         {{"DEC", "Input"}, {"BOOL", "Enable"}});
    for (size_t i = 0; i < std::size(steps); i++) {
        const Step& s = steps[i];
        Set("Input", s.x);
        Flag("Enable", s.enable);
        PassAt(s.t);
        EXPECT_EQ(OutBool("Stage1"), s.s1) << "t " << s.t;
        EXPECT_EQ(OutBool("Stage2"), s.s2) << "t " << s.t;
        EXPECT_EQ(OutDec("StageCount"), s.count) << "t " << s.t;
        EXPECT_EQ(OutBool("Enabled"), s.enabled) << "t " << s.t;
        EXPECT_EQ(OutBool("Stage3"), 0);
    }
}

TEST_F(SequencerBlocks, SequencerWithoutInputIsNotEnabledWhateverEnableSays) {
    Make(kSequencer, "{\"Stage1_ON\":20,\"Stage1_OFF\":18,\"Stage6_ON\":5,\"Stage6_OFF\":10}",
         {{"DEC", "Input"}, {"BOOL", "Enable"}});
    Flag("Enable", 1);
    Set("Input", 30);
    PassAt(1);
    EXPECT_EQ(OutBool("Stage1"), 1);
    Dec("Input", kUnplug);
    PassAt(1.02);
    EXPECT_EQ(OutBool("Enabled"), 0);
    EXPECT_EQ(OutBool("Stage1"), 0);
    Flag("Enable", -1);
    PassAt(1.04);
    EXPECT_EQ(OutBool("Enabled"), 0);
    // A falling stage: on below its ON threshold, off from its OFF threshold.
    Dec("Input", 4);
    PassAt(5);
    EXPECT_EQ(OutBool("Stage6"), 1);
    EXPECT_EQ(OutBool("Stage1"), 0);
    Set("Input", 10);
    PassAt(7);  // the MinOn hold ends on this pass
    EXPECT_EQ(OutBool("Stage6"), 1);
    PassAt(7.02);
    EXPECT_EQ(OutBool("Stage6"), 0);
}

TEST_F(SequencerBlocks, BinarySequencerMapsDemandOntoBinaryStages) {
    struct Case {
        double n;
        int type;
        double x;
        const char* stages;  // Stage1..Stage4
        double effective, remaining;
    };
    const Case cases[] = {
        {1, 0, 50, "0000", 0, 0},        {1, 1, 100, "0000", 0, 0},     {kNaN, 0, 50, "0000", 0, 0},
        {3, 0, 40, "1100", 300.0 / 7, 40 - 300.0 / 7},
        {2, 1, 0, "1000", 100.0 / 3, 100.0 / 3},
        {2, 0, 0, "0000", 0, 0},         {2, 0, 40, "1000", 100.0 / 3, 40 - 100.0 / 3},
        {2, 0, 99.9, "1100", 100, 99.9 - 100},
        {2, 0, 100, "1100", 100, 0},     {2, 0, 150, "1100", 100, 0},   {2, 0, -5, "0000", 0, 0},
        {2, 1, -5, "1000", 100.0 / 3, 100.0 / 3},
        {3, 1, 50, "0010", 400.0 / 7, 400.0 / 7 - 50},
        {4, 0, 99, "1111", 100, -1},     {4, 1, 0, "1000", 100.0 / 15, 100.0 / 15},
        {4, 1, 100, "1111", 100, 0},     {5, 0, 100, "1111", 100, 0},
        // Whole stages only: 2.5 works as 2.
        {2.5, 0, 40, "1000", 100.0 / 3, 40 - 100.0 / 3},
        {3.9, 0, 100, "1110", 100, 0},
    };
    for (const Case& c : cases) {
        Make(kBinarySequencer, "{\"StageNumber\":" + std::string(std::isnan(c.n) ? "\"nan\"" : std::to_string(c.n)) +
                                   ",\"Type\":" + std::to_string(c.type) + "}",
             {{"DEC", "Input"}});
        Set("Input", c.x);
        PassAt(1);
        std::string stages;
        for (const char* name : {"Stage1", "Stage2", "Stage3", "Stage4"}) stages += OutBool(name) ? '1' : '0';
        EXPECT_EQ(stages, c.stages) << c.n << " type " << c.type << " x " << c.x;
        EXPECT_NEAR(OutDec("Effective"), c.effective, 1e-9) << c.n << " type " << c.type << " x " << c.x;
        EXPECT_NEAR(OutDec("Remaining"), c.remaining, 1e-9) << c.n << " type " << c.type << " x " << c.x;
    }
}

TEST_F(SequencerBlocks, BinarySequencerKeepsItsStagesForNaNAndDropsStagesAboveN) {
    Make(kBinarySequencer, "{}", {{"DEC", "Input"}, {"DEC", "StageNumber"}, {"BOOL", "Disable"}});
    Set("StageNumber", 4);
    Set("Input", 100);
    PassAt(1);
    EXPECT_EQ(OutBool("Stage4"), 1);
    Set("StageNumber", 2);  // lowered at full demand
    PassAt(1.02);
    EXPECT_EQ(OutBool("Stage2"), 1);
    EXPECT_EQ(OutBool("Stage3"), 0);
    EXPECT_EQ(OutBool("Stage4"), 0);
    Set("Input", 60);
    PassAt(1.04);
    EXPECT_EQ(OutBool("Stage1"), 0);
    EXPECT_EQ(OutBool("Stage2"), 1);
    Set("Input", kNaN);
    PassAt(1.06);
    EXPECT_EQ(OutBool("Stage2"), 1);
    EXPECT_NEAR(OutDec("Effective"), 200.0 / 3, 1e-9);
    Dec("Input", kUnplug);
    Set("StageNumber", 0);
    PassAt(1.08);
    EXPECT_EQ(OutBool("Stage2"), 1);  // nothing without Input
}

}  // namespace
}  // namespace logics_test
