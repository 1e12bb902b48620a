// PIDRegulator and Thermostat: step sequences pass by pass through the runtime on the
// manual clock; expected values worked out by hand from the controller's rule
// (k = range / P band, P = k·e, I += k·Ts·(e + previous e) / (2·Ti), D = gain·Δe / Ts).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "VanuCore/logics/blocks/RegulatorBlocks.h"
#include "tests/logics/blocks/BlockSteps.h"

namespace logics_test {
namespace {

constexpr double T0 = 1000.0;
constexpr u32 kThermostat = 1001, kPID = 1003;
const double kNaN = std::nan("");

class RegulatorBlocksTest : public BlockStepsTest {
protected:
    LogicsBlock* MakePID(const std::string& constants) {
        LogicsBlock* b = Make(kPID, constants);
        if (b != nullptr) Connect(b, "DEC", "Temperature", &temperature_);
        return b;
    }
    double temperature_ = 20;
};

TEST_F(RegulatorBlocksTest, BothTypesAreBuiltUnderTheirCodes) {
    for (u32 code : {kThermostat, kPID}) {
        const LogicsBlockType* t = LogicsBlockType_Get(code);
        ASSERT_NE(t, nullptr) << code;
        EXPECT_NE(t->initialize, nullptr) << code;
        EXPECT_EQ(t->cycleDivider, 0) << code;
    }
}

TEST_F(RegulatorBlocksTest, PIDDefaultsWithoutErrorGiveZero) {
    LogicsBlock* b = MakePID("{}");
    Pass(T0);
    EXPECT_EQ(Dec(b, "Output"), 0);
    EXPECT_EQ(Dec(b, "Error"), 0);
    EXPECT_EQ(Dec(b, "Raw"), 0);
    // Unconnected Temperature: no control, Output and Error 0.
    temperature_ = 10;
    Connect(b, "DEC", "Temperature", nullptr);
    Pass(T0 + 1);
    EXPECT_EQ(Dec(b, "Output"), 0);
    EXPECT_EQ(Dec(b, "Error"), 0);
}

// Defaults with Temperature 19: P 100 + I 100/2400 + D 1 is above 100. A clamped
// computation keeps the integral, so the output stays exactly at the limit.
TEST_F(RegulatorBlocksTest, PIDSaturatedByASteadyErrorStaysAtTheLimit) {
    LogicsBlock* b = MakePID("{\"Damping\":0}");
    temperature_ = 19;
    for (int s = 0; s < 100; s++) {
        Pass(T0 + s);
        ASSERT_EQ(Dec(b, "Output"), 100) << s;
        ASSERT_EQ(Dec(b, "Raw"), 100) << s;
        ASSERT_EQ(Bool(b, "IntegralActive"), 0) << s;
        ASSERT_EQ(Dec(b, "Error"), -1) << s;
    }
    // No wound-up integral: at a small error the output is its P term and the few
    // trapezoid steps since the saturation ended (the derivative kick on the first).
    temperature_ = 19.99;
    Pass(T0 + 100);
    Pass(T0 + 101);
    EXPECT_NEAR(Dec(b, "Output"), 1 + 100 * (1.01 + 0.02) / 2400, 1e-9);
}

// k = 1; the integral acts only at |e| >= 0.5, one trapezoid step per computation.
TEST_F(RegulatorBlocksTest, PIDIntegralErrorLimitGatesTheIntegral) {
    LogicsBlock* b = MakePID("{\"Proportional\":100,\"Derivative\":0,\"Damping\":0,\"IntegrErrLimit\":0.5}");
    temperature_ = 19.7;
    const double e1 = 20 - 19.7;
    for (int s = 0; s < 5; s++) {
        Pass(T0 + s);
        EXPECT_NEAR(Dec(b, "Output"), e1, 1e-12) << s;  // Derivative 0 is a PI controller
        EXPECT_EQ(Bool(b, "IntegralActive"), 0) << s;
    }
    temperature_ = 19.4;
    const double e2 = 20 - 19.4;
    Pass(T0 + 5);
    EXPECT_NEAR(Dec(b, "Output"), e2 + e2 / 2400, 1e-12);
    EXPECT_EQ(Bool(b, "IntegralActive"), 1);
    Pass(T0 + 5.5);  // within the sample time: no computation
    EXPECT_NEAR(Dec(b, "Output"), e2 + e2 / 2400, 1e-12);
    Pass(T0 + 6);
    EXPECT_NEAR(Dec(b, "Output"), e2 + 3 * e2 / 2400, 1e-12);
}

// A non-finite Temperature or set point skips the computation: the output holds and
// the integral stays finite, on the first pass as on a later one.
TEST_F(RegulatorBlocksTest, PIDSkipsNonFiniteInputsAndHoldsItsOutput) {
    LogicsBlock* b = MakePID("{\"Proportional\":100,\"Derivative\":0,\"Damping\":0}");
    double setPoint = 20;
    Connect(b, "DEC", "SetPoint", &setPoint);
    temperature_ = kNaN;
    Pass(T0);
    EXPECT_EQ(Dec(b, "Output"), 0);
    EXPECT_EQ(Dec(b, "Undamped"), 0);
    EXPECT_EQ(Dec(b, "Raw"), 0);
    temperature_ = 19;  // the first usable pass computes at once
    Pass(T0 + 1);
    EXPECT_DOUBLE_EQ(Dec(b, "Output"), 1 + 1.0 / 2400);
    temperature_ = kNaN;
    Pass(T0 + 2);
    EXPECT_DOUBLE_EQ(Dec(b, "Output"), 1 + 1.0 / 2400);
    EXPECT_DOUBLE_EQ(Dec(b, "Raw"), 1 + 1.0 / 2400);
    temperature_ = 19;
    setPoint = HUGE_VAL;
    Pass(T0 + 3);
    EXPECT_DOUBLE_EQ(Dec(b, "Output"), 1 + 1.0 / 2400);
    setPoint = 20;
    Pass(T0 + 4);
    EXPECT_DOUBLE_EQ(Dec(b, "Output"), 1 + 3.0 / 2400);
}

// P band and sample time not above 0 are refused (the defaults or the held values stay);
// the sample-time line shows a saturated whole number.
TEST_F(RegulatorBlocksTest, PIDRefusesUnusableTuning) {
    struct Case {
        const char* constants;
        const char* logged;
    } cases[] = {
        {"{\"Proportional\":0,\"SampleTime\":0}", "PID2_setsampletime: 0\r\n"},
        {"{\"Proportional\":-3,\"SampleTime\":-1}", "PID2_setsampletime: 0\r\n"},
        {"{\"Proportional\":\"x\",\"SampleTime\":1e12}", "PID2_setsampletime: 4294967295\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.constants);
        testing::internal::CaptureStdout();
        LogicsBlock* b = MakePID(std::string(c.constants).insert(1, "\"Integral\":0,\"Derivative\":0,\"Damping\":0,"));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.logged), std::string::npos) << out;
        double band = 0, high = 100, low = 0;
        Connect(b, "DEC", "Proportional", &band);
        Connect(b, "DEC", "HighLimit", &high);
        Connect(b, "DEC", "LowLimit", &low);
        temperature_ = 19.9;
        Pass(T0);
        EXPECT_NEAR(Dec(b, "Output"), 10, 1e-9);  // P band 1: k = 100
        for (double bad : {0.0, -5.0, kNaN, HUGE_VAL}) {
            band = bad;
            low = bad;
            high = bad;
            Pass(T0 + 1);
        }
        EXPECT_NEAR(Dec(b, "Output"), 10, 1e-9);
        if (std::string(c.logged).find("4294967295") != std::string::npos) continue;  // paced every 4e9 s
        band = 10;
        low = 0;
        high = 100;
        temperature_ = 19.8;
        Pass(T0 + 10.25);
        Pass(T0 + 10.5);  // within the sample time of 1 s
        EXPECT_NEAR(Dec(b, "Output"), 2, 1e-9);
        EXPECT_EQ(Dec(b, "Output"), Dec(b, "Undamped"));
    }
}

// Limits from inputs replace the held ones when the pair is usable; a refused pair is
// logged once, not on every pass.
TEST_F(RegulatorBlocksTest, PIDLimitInputsAreTakenWhenUsable) {
    LogicsBlock* b = MakePID("{\"Damping\":0,\"Integral\":0,\"Derivative\":0}");
    double low = 0, high = 50;
    Connect(b, "DEC", "LowLimit", &low);
    Connect(b, "DEC", "HighLimit", &high);
    temperature_ = 19;
    Pass(T0);
    EXPECT_EQ(Dec(b, "Output"), 50);  // P 50 with the range 0..50
    low = 60;
    testing::internal::CaptureStdout();
    for (int s = 1; s <= 5; s++) Pass(T0 + s);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("PID2_limits: 60.00 - 50.00"), out.rfind("PID2_limits: 60.00 - 50.00")) << out;
    EXPECT_NE(out.find("PID2_limits: 60.00 - 50.00"), std::string::npos) << out;
    EXPECT_EQ(Dec(b, "Output"), 50);
    high = 100;
    low = 10;
    Pass(T0 + 6);
    EXPECT_EQ(Dec(b, "Output"), 90);  // k = 90 over the range 10..100
}

TEST_F(RegulatorBlocksTest, PIDDeadZoneSuspendsComputation) {
    LogicsBlock* b = MakePID("{\"DeadZone\":0.5,\"Damping\":0,\"Derivative\":0,\"Integral\":0,\"Proportional\":100}");
    Pass(T0);
    temperature_ = 19.6;
    for (int s = 1; s < 5; s++) {
        Pass(T0 + s);
        EXPECT_EQ(Dec(b, "Output"), 0) << s;
    }
    temperature_ = 19.4;
    Pass(T0 + 5);
    EXPECT_NEAR(Dec(b, "Output"), 0.6, 1e-12);
}

// Damping 100 over 0..100: the output follows the controller at 1 per second, cut
// toward zero to two decimals.
TEST_F(RegulatorBlocksTest, PIDDampingLimitsTheOutputRate) {
    LogicsBlock* b = MakePID("{\"Proportional\":100,\"Integral\":0,\"Derivative\":0}");
    double setPoint = 20;
    Connect(b, "DEC", "SetPoint", &setPoint);
    Pass(T0);
    EXPECT_EQ(Dec(b, "Output"), 0);
    setPoint = 70;
    for (int s = 1; s <= 12; s++) {
        Pass(T0 + s);
        EXPECT_DOUBLE_EQ(Dec(b, "Output"), s) << s;
        EXPECT_EQ(Dec(b, "Undamped"), 50) << s;
    }
    Pass(T0 + 12.345);
    EXPECT_EQ(Dec(b, "Output"), 12.34);
    Pass(T0 + 100);
    EXPECT_EQ(Dec(b, "Output"), 50);
}

// Pilot with Position 150: the output is clamped to 100 and shown at once; no
// computation runs while Pilot stays 1, the first one comes a sample time after it.
TEST_F(RegulatorBlocksTest, PIDPilotSetsTheOutputBumplessly) {
    LogicsBlock* b = MakePID("{\"Proportional\":100,\"Integral\":0,\"Derivative\":0}");
    u8 pilot = 0;
    double position = 150;
    Connect(b, "BOOL", "Pilot", &pilot);
    Connect(b, "DEC", "Position", &position);
    Pass(T0);
    EXPECT_EQ(Dec(b, "Output"), 0);
    pilot = 1;
    Pass(T0 + 1);
    EXPECT_EQ(Dec(b, "Output"), 100);
    EXPECT_EQ(Dec(b, "Undamped"), 100);
    temperature_ = 21;
    for (int s = 2; s < 6; s++) {
        Pass(T0 + s);
        EXPECT_EQ(Dec(b, "Undamped"), 100) << s;
    }
    position = kNaN;  // refused: the manual output holds
    Pass(T0 + 6);
    EXPECT_EQ(Dec(b, "Output"), 100);
    pilot = 0;
    temperature_ = 22;
    Pass(T0 + 7);
    EXPECT_EQ(Dec(b, "Undamped"), 100);  // the timing restarts here
    Pass(T0 + 8);
    EXPECT_DOUBLE_EQ(Dec(b, "Undamped"), 99);  // P -2 on the integral 101 that made 100 at T 21
    EXPECT_DOUBLE_EQ(Dec(b, "Output"), 99);
}

// A manual output set while Temperature is NaN goes whole into the integral: the
// controller takes over from it without a NaN.
TEST_F(RegulatorBlocksTest, PIDPilotDuringANaNTemperatureKeepsTheIntegralFinite) {
    LogicsBlock* b = MakePID("{\"Proportional\":100,\"Integral\":1200,\"Derivative\":0,\"Damping\":0}");
    u8 pilot = 1;
    double position = 40;
    Connect(b, "BOOL", "Pilot", &pilot);
    Connect(b, "DEC", "Position", &position);
    temperature_ = kNaN;
    Pass(T0);
    EXPECT_EQ(Dec(b, "Output"), 40);
    pilot = 0;
    temperature_ = 20;
    Pass(T0 + 1);  // the first usable pass computes at once: no error, the integral alone
    EXPECT_EQ(Dec(b, "Output"), 40);
    temperature_ = 19;
    Pass(T0 + 2);
    EXPECT_DOUBLE_EQ(Dec(b, "Output"), 40 + 1 + 1.0 / 2400);
}

TEST_F(RegulatorBlocksTest, ThermostatSwitchesAcrossItsHysteresisBand) {
    struct Step {
        double t;  // Temperature
        u8 active, error;
    };
    struct Case {
        const char* constants;
        std::vector<Step> steps;
    } cases[] = {
        {"{}",
         {{20, 0, 0}, {18.1, 0, 0}, {18, 1, 0}, {21.9, 1, 0}, {22, 0, 0}, {19, 0, 0}, {kNaN, 0, 1}, {17, 1, 0},
          {kNaN, 0, 1}, {19, 0, 0}}},
        {"{\"Cooling\":true}", {{20, 0, 0}, {22, 1, 0}, {18.1, 1, 0}, {18, 0, 0}, {21.9, 0, 0}, {kNaN, 0, 1}}},
        {"{\"SetPoint\":5,\"Hysteresis\":0.5}", {{4.6, 0, 0}, {4.5, 1, 0}, {5.4, 1, 0}, {5.5, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.constants);
        LogicsBlock* b = Make(kThermostat, c.constants);
        double t = 0;
        Connect(b, "DEC", "Temperature", &t);
        for (size_t i = 0; i < c.steps.size(); i++) {
            t = c.steps[i].t;
            Pass(T0 + i);
            EXPECT_EQ(Bool(b, "Active"), c.steps[i].active) << "T=" << t;
            EXPECT_EQ(Bool(b, "Error"), c.steps[i].error) << "T=" << t;
        }
    }
}

TEST_F(RegulatorBlocksTest, ThermostatInputsRefreshItsBandButNaNChangesNothing) {
    LogicsBlock* b = Make(kThermostat);
    double t = 17, setPoint = 20, hysteresis = 2;
    Pass(T0);
    EXPECT_EQ(Bool(b, "Active"), 0);  // nothing while Temperature is unconnected
    Connect(b, "DEC", "Temperature", &t);
    Connect(b, "DEC", "SetPoint", &setPoint);
    Connect(b, "DEC", "Hysteresis", &hysteresis);
    Pass(T0 + 1);
    EXPECT_EQ(Bool(b, "Active"), 1);
    setPoint = 10;
    Pass(T0 + 2);
    EXPECT_EQ(Bool(b, "Active"), 0);
    setPoint = kNaN;
    hysteresis = kNaN;
    t = 8.5;
    Pass(T0 + 3);
    EXPECT_EQ(Bool(b, "Active"), 0);  // still 10 ± 2
    t = 8;
    Pass(T0 + 4);
    EXPECT_EQ(Bool(b, "Active"), 1);
}

}  // namespace
}  // namespace logics_test
