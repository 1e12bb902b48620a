// Math blocks through the runtime: tables of inputs (connected or left to their
// constants) and the outputs of the pass that follows.
#include "VanuCore/logics/blocks/MathBlocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/logics/blocks/WiredBlockSteps.h"

namespace logics_test {
namespace {

// Drives the math blocks one at a time through the runtime. A typical test builds a block from its
// code, a JSON text of constants and a list of inputs to wire, then sets those inputs, runs a pass
// at a given time and reads the outputs. The order matters: inputs are set after the build and
// before the pass whose result is read. Some tests keep one block over several passes to show what
// it holds once an input is unplugged. The dew point and curve functions are also called directly,
// without a block.
constexpr u32 kMath = 701, kIf = 702, kSpan = 703, kMin = 704, kMax = 705, kDewpoint = 707, kConstant = 708,
              kScaler = 710, kAverage = 711;

class MathBlocks : public WiredBlockSteps {};

TEST_F(MathBlocks, EveryTypeIsBuiltUnderItsCodeWithoutDivider) {
    for (u32 code : {kMath, kIf, kSpan, kMin, kMax, kDewpoint, kConstant, kScaler, kAverage}) {
        const LogicsBlockType* t = LogicsBlockType_Get(code);
        // ASSERT rather than EXPECT, because the lines below dereference the pointer.
        ASSERT_NE(t, nullptr) << code;
        EXPECT_NE(t->initialize, nullptr) << code;
        EXPECT_EQ(t->cycleDivider, 0) << code;
    }
}

TEST_F(MathBlocks, MathComputesByTypeAndFlagsNaN) {
    struct Case {
        int type;
        double a, b, output;
        int error;
    };
    const double pi = M_PI;
    // Types 0 to 4 add, subtract, multiply, divide and take the remainder; 5 to 9 use Input1 alone
    // for absolute value, floor, ceiling, sine and cosine. Error is set exactly when the output is
    // NaN, so infinity is a valid result. Division gives 0 without an error when either operand is
    // 0, even for 0 / NaN, and a remainder by 0 is also 0. The remainder keeps the sign of Input1:
    // -7 and 3 give -1. Type 12 has no operation and gives 0 whatever the inputs.
    const Case cases[] = {
        {0, 2, 3, 5, 0},         {0, kNaN, 1, kNaN, 1},    {0, kInf, 1, kInf, 0},     {0, kInf, -kInf, kNaN, 1},
        {1, 5, 3, 2, 0},         {1, kInf, kInf, kNaN, 1}, {2, 4, 2.5, 10, 0},        {2, 0, kInf, kNaN, 1},
        {3, 6, 3, 2, 0},         {3, 1, 0, 0, 0},          {3, 0, 5, 0, 0},           {3, 0, kNaN, 0, 0},
        {3, kNaN, 2, kNaN, 1},   {3, 1, kInf, 0, 0},       {3, kInf, kInf, kNaN, 1},  {4, 7, 3, 1, 0},
        {4, -7, 3, -1, 0},       {4, 5, 0, 0, 0},          {4, kInf, 2, kNaN, 1},     {4, 5, kInf, 5, 0},
        {5, -2.5, 9, 2.5, 0},    {5, kNaN, 0, kNaN, 1},    {5, -kInf, 0, kInf, 0},    {6, -1.5, 0, -2, 0},
        {6, kInf, 0, kInf, 0},   {7, -1.5, 0, -1, 0},      {7, 0, 0, 0, 0},           {8, pi / 2, 0, 1, 0},
        {8, 0, 0, 0, 0},         {8, kInf, 0, kNaN, 1},    {9, 0, 0, 1, 0},           {9, pi, 0, -1, 0},
        {12, 3, 4, 0, 0},        {12, kNaN, kNaN, 0, 0},
    };
    for (const Case& c : cases) {
        // A fresh block for each row keeps values held from the previous row out of the result.
        Make(kMath, "{\"Type\":" + std::to_string(c.type) + "}", {{"DEC", "Input1"}, {"DEC", "Input2"}});
        Set("Input1", c.a);
        Set("Input2", c.b);
        PassAt(1);
        // Expected NaN rows need Same, since NaN never equals itself under a plain comparison. The
        // tolerance absorbs rounding in the sine and cosine rows.
        EXPECT_TRUE(Same(OutDec(), c.output, 1e-12)) << c.type << " " << c.a << " " << c.b << " -> " << OutDec();
        EXPECT_EQ(OutBool("Error"), c.error) << c.type << " " << c.a << " " << c.b;
    }
}

TEST_F(MathBlocks, TypesOutsideTheTableSaturateInsteadOfWrappingOntoACode) {
    for (const char* type : {"4294967297", "-1", "1e30", "-2.5"}) {
        Make(kMath, std::string("{\"Type\":") + type + "}", {{"DEC", "Input1"}, {"DEC", "Input2"}});
        Set("Input1", 5);
        Set("Input2", 3);
        PassAt(1);
        // 2^32 + 1 would wrap onto Type 1 (5 - 3), -1 and -2.5 onto 0 (5 + 3).
        EXPECT_EQ(OutDec(), std::string(type)[0] == '-' ? 8 : 0) << type;
    }
}

TEST_F(MathBlocks, UnconnectedInputsActAsTheirConstantsAndHoldTheLastValue) {
    // Input1 is written as text and Input2 as a number; both must be read as numbers for the first
    // pass to give 3 * 4 = 12.
    Make(kMath, "{\"Type\":2,\"Input1\":\"3\",\"Input2\":4}", {{"DEC", "Input1"}, {"DEC", "Input2"}});
    Dec("Input1", kUnplug);
    Dec("Input2", kUnplug);
    PassAt(1);
    EXPECT_EQ(OutDec(), 12);
    // Only Input1 is connected now, so the constant 4 still serves as Input2 and the product is 5
    // * 4 = 20.
    Dec("Input1", 5);
    PassAt(1.02);
    EXPECT_EQ(OutDec(), 20);
    Dec("Input1", kUnplug);  // the held 5 stays, not the constant 3
    PassAt(1.04);
    EXPECT_EQ(OutDec(), 20);
}

TEST_F(MathBlocks, IfComparesByTypeAndNaNIsFalse) {
    struct Case {
        double a, b;
        int expected[5];  // Types 0..4: =, >, <, >=, <=
    };
    // Each row lists the results for all five types. Any comparison with NaN is false, including =
    // and >=, whereas infinity equals itself and so satisfies =, >= and <=.
    const Case cases[] = {
        {1, 2, {0, 0, 1, 0, 1}}, {2, 2, {1, 0, 0, 1, 1}},    {3, 2, {0, 1, 0, 1, 0}},
        {kNaN, 1, {0, 0, 0, 0, 0}}, {1, kNaN, {0, 0, 0, 0, 0}}, {kInf, kInf, {1, 0, 0, 1, 1}},
    };
    for (const Case& c : cases) {
        for (int type = 0; type < 5; type++) {
            Make(kIf, "{\"Type\":" + std::to_string(type) + "}", {{"DEC", "Input1"}, {"DEC", "Input2"}});
            Set("Input1", c.a);
            Set("Input2", c.b);
            PassAt(1);
            EXPECT_EQ(OutBool(), c.expected[type]) << c.a << " " << c.b << " type " << type;
        }
    }
    Make(kIf, "{}", {});
    PassAt(1);
    EXPECT_EQ(OutBool(), 1);  // 0 = 0
    // Both inputs are still 0 here, so the false result comes from the type having no comparison,
    // not from the values.
    Make(kIf, "{\"Type\":7}", {});
    PassAt(1);
    EXPECT_EQ(OutBool(), 0);
}

TEST_F(MathBlocks, SpanMapsClampsAndPassesThrough) {
    struct Case {
        const char* constants;
        double input, output;
    };
    // With both clamps off, an input outside X1..X2 comes out unchanged: 20 stays 20 instead of
    // being mapped to 200 or held at 100.
    const char* off = "{\"X1\":0,\"X2\":10,\"Y1\":0,\"Y2\":100,\"Y1Clamp\":false,\"Y2Clamp\":false}";
    // The clamps are left out and act as on, so 20 gives Y2 = 100 and -3 gives Y1 = 0. Inside the
    // range the mapping is linear: 2.5 of 10 gives 25 of 100.
    const char* on = "{\"X1\":0,\"X2\":10,\"Y1\":0,\"Y2\":100}";
    const char* reversed = "{\"X1\":10,\"X2\":0,\"Y1\":0,\"Y2\":100}";
    const char* point = "{\"X1\":5,\"X2\":5,\"Y1\":1,\"Y2\":2}";
    const Case cases[] = {
        {off, 5, 50},         {off, 20, 20},   {off, -3, -3},        {on, 20, 100},          {on, -3, 0},
        {on, 0, 0},           {on, 10, 100},   {on, 2.5, 25},        {on, kNaN, kNaN},       {on, kInf, 100},
        // X1 > X2: no input is mapped; from X1 up the Y2 rule, below it the Y1 rule.
        {reversed, 5, 0},     {reversed, 10, 100}, {reversed, 20, 100}, {reversed, -1, 0},
        // X1 = X2: the Y1 rule.
        {point, 5, 1},        {point, 6, 2},
    };
    for (const Case& c : cases) {
        Make(kSpan, c.constants, {{"DEC", "Input"}});
        Set("Input", c.input);
        PassAt(1);
        EXPECT_TRUE(Same(OutDec(), c.output, 1e-12)) << c.constants << " " << c.input << " -> " << OutDec();
    }
    // The wired X2 takes the place of the constant 10, so an input of 5 is a quarter of the range
    // 0..20 and gives 25.
    Make(kSpan, on, {{"DEC", "Input"}, {"DEC", "X2"}});
    Set("Input", 5);
    Set("X2", 20);  // a connected range bound
    PassAt(1);
    EXPECT_EQ(OutDec(), 25);
    Dec("Input", kUnplug);
    // With the held input 5, this bound would move the output to 100. An unchanged 25 therefore
    // shows that the pass computed nothing.
    Set("X2", 5);
    PassAt(2);
    EXPECT_EQ(OutDec(), 25);  // nothing while Input is unconnected
}

TEST_F(MathBlocks, MinAndMaxTakeTheSecondOnATieOrNaN) {
    struct Case {
        u32 type;
        const char* constants;
        double a, b;  // kUnplug: the constant
        double output;
        int selected;
    };
    // Selected is 0 for Input1 and 1 for Input2. Input1 wins only when its comparison is strictly
    // true, so a tie or a NaN on either side picks Input2, even if that is the NaN. Factors apply
    // before the comparison and stay in the output: with Factor1 = 2, 3 becomes 6 and loses the
    // minimum to 5; with Factor2 = -1, 3 becomes -3 and beats the constant -4 in the maximum.
    const Case cases[] = {
        {kMin, "{}", 2, 2, 2, 1},          {kMin, "{}", 1, 2, 1, 0},       {kMin, "{}", 3, 2, 2, 1},
        {kMin, "{}", kNaN, 1, 1, 1},       {kMin, "{}", 1, kNaN, kNaN, 1}, {kMax, "{}", 2, 2, 2, 1},
        {kMax, "{}", 3, 2, 3, 0},          {kMax, "{}", 1, 2, 2, 1},       {kMax, "{}", kNaN, 1, 1, 1},
        {kMin, "{}", kUnplug, kUnplug, 1, 1},
        {kMin, "{\"Factor1\":2}", 3, 5, 5, 1},
        {kMax, "{\"Factor2\":-1,\"Input1\":-4}", kUnplug, 3, -3, 1},
    };
    for (const Case& c : cases) {
        Make(c.type, c.constants, {{"DEC", "Input1"}, {"DEC", "Input2"}});
        // Dec is used because a row may hold kUnplug, which leaves the input to its constant; with
        // no constants given, both inputs count as 1.
        Dec("Input1", c.a);
        Dec("Input2", c.b);
        PassAt(1);
        EXPECT_TRUE(Same(OutDec(), c.output)) << c.type << " " << c.a << " " << c.b << " -> " << OutDec();
        EXPECT_EQ(OutBool("Selected"), c.selected) << c.type << " " << c.a << " " << c.b;
    }
}

TEST_F(MathBlocks, DewpointFollowsTheMagnusFormAndGivesNaNWhereItDividesByZero) {
    // The constant is a single-precision value widened to double. The row with T = -b needs
    // exactly this value for T + B to be zero.
    const double b = static_cast<double>(243.04f);
    struct Case {
        double t, rh, output, tolerance;
    };
    // Traced for 20 and 50: G = 17.625 * 20 / 263.04 = 1.3401 and L = ln(0.5) = -0.6931 sum to
    // 0.6470, and 243.04 * 0.6470 / (17.625 - 0.6470) gives 9.261. Humidity of 0 or less, where
    // the logarithm has no finite value, gives 0. At 1e300 adding B is lost to rounding, so G
    // equals A, L is 0 at full humidity and the divisor vanishes.
    const Case cases[] = {
        {20, 50, 9.261106883, 1e-9},  // Magnus with 17.625 / 243.04, worked by hand
        {20, 100, 20, 1e-12},         // saturated air: the dew point is the temperature
        {20, 0, 0, 0},
        {20, -5, 0, 0},
        {20, kNaN, kNaN, 0},
        {kNaN, 50, kNaN, 0},
        {-b, 50, kNaN, 0},             // T + B = 0
        {1e300, 100, kNaN, 0},         // L + G = A: the plain quotient would be +inf
        {-1e300, 100, kNaN, 0},
    };
    for (const Case& c : cases) {
        Make(kDewpoint, "{}", {{"DEC", "Temperature"}, {"DEC", "Humidity"}});
        Set("Temperature", c.t);
        Set("Humidity", c.rh);
        PassAt(1);
        EXPECT_TRUE(Same(OutDec(), c.output, c.tolerance)) << c.t << " " << c.rh << " -> " << OutDec();
    }
    // −243.04 itself is not −B in double: a finite, very low dew point near −B.
    const double nearB = Logics_Dewpoint_Compute(-243.04, 50);
    // T + B is tiny here but not zero, which makes G huge; B * G / (A - G) then tends to -B
    // instead of failing.
    EXPECT_TRUE(std::isfinite(nearB));
    EXPECT_NEAR(nearB, -b, 0.01);
    // Either input unconnected: nothing changes.
    Make(kDewpoint, "{}", {{"DEC", "Temperature"}, {"DEC", "Humidity"}});
    Set("Temperature", 20);
    Set("Humidity", 50);
    PassAt(1);
    Dec("Humidity", kUnplug);
    // A new temperature alone must not move the output, so the result for 20 and 50 is expected
    // again.
    Set("Temperature", 30);
    PassAt(2);
    EXPECT_NEAR(OutDec(), 9.261106883, 1e-9);
}

TEST_F(MathBlocks, ConstantReadsItsTextOnceAsTextBooleanAndNumber) {
    struct Case {
        const char* value;
        const char* text;
        int boolean;
        double decimal;
    };
    // The number is read from the start of the text as far as it goes, so 12abc gives 12 and TRUE
    // gives 0. Only the spellings TRUE, True and true count as true. A bare JSON number or boolean
    // is not a text, so it leaves the text empty and the other outputs 0.
    const Case cases[] = {
        {"\"12abc\"", "12abc", 0, 12}, {"\"TRUE\"", "TRUE", 1, 0}, {"\"True\"", "True", 1, 0},
        {"\"true\"", "true", 1, 0},    {"\"tRUE\"", "tRUE", 0, 0}, {"\"2.5e1\"", "2.5e1", 0, 25},
        {"\"-0.5\"", "-0.5", 0, -0.5}, {"12", "", 0, 0},           {"true", "", 0, 0},
        {"\"\"", "", 0, 0},
    };
    for (const Case& c : cases) {
        Make(kConstant, std::string("{\"Value\":") + c.value + "}", {});
        PassAt(1);
        EXPECT_EQ(OutText("String"), c.text) << c.value;
        EXPECT_EQ(OutBool("Boolean"), c.boolean) << c.value;
        EXPECT_EQ(OutDec("Decimal"), c.decimal) << c.value;
        // Without a Work function no pass can change the outputs: they are settled when the block
        // is built. Value is likewise a setting only, with no input pin to look up.
        EXPECT_EQ(block_->ops.Work, nullptr);
        void** slot = nullptr;
        EXPECT_EQ(LogicsBlock_GetInput(block_, "STRING", "Value", &slot), 0);
    }
}

TEST_F(MathBlocks, AnalogScalerInterpolatesSaturatesAndFlagsBadCurves) {
    struct Case {
        const char* curve;
        double input, output;
        int error, high, low;
    };
    const char* line = "\"0>0;10>100\"";
    // Outputs between two points are interpolated: on 0>4;100>20 an input of 50 gives 4 + 16 / 2 =
    // 12. Beyond the ends the end value is held and a saturation flag is set, but an input exactly
    // on an end point sets none. A NaN input or a refused curve gives 0 with Error and neither
    // flag.
    const Case cases[] = {
        {line, 5, 50, 0, 0, 0},     {line, -1, 0, 0, 0, 1},     {line, 11, 100, 0, 1, 0},
        {line, 0, 0, 0, 0, 0},      {line, 10, 100, 0, 0, 0},   {line, kNaN, 0, 1, 0, 0},
        {line, kInf, 100, 0, 1, 0}, {line, -kInf, 0, 0, 0, 1},
        {"\"0>4;100>20\"", 50, 12, 0, 0, 0},
        {"\"10>100;;0>0;\"", 2.5, 25, 0, 0, 0},          // sorted, empty pieces skipped
        {"\"0>0;5>10;10>0\"", 7.5, 5, 0, 0, 0},
        {"\"0>0;0>5\"", 5, 0, 1, 0, 0},                   // duplicate x
        {"\"abc\"", 5, 0, 1, 0, 0},
        {"\"0>0;abc;10>100\"", 5, 0, 1, 0, 0},
        {"\"nan>1;10>100\"", 5, 0, 1, 0, 0},             // no order with a NaN point
        {"\"\"", 5, 0, 1, 0, 0},
        {"7", 5, 0, 1, 0, 0},                              // not a text: empty
    };
    for (const Case& c : cases) {
        // The curve strings carry their own quotes, which lets one row pass the bare number 7.
        Make(kScaler, std::string("{\"Curve\":") + c.curve + "}", {{"DEC", "Input"}});
        Set("Input", c.input);
        for (double t : {1.0, 1.02}) {  // a bad curve shows on every pass
            PassAt(t);
            EXPECT_TRUE(Same(OutDec(), c.output, 1e-12)) << c.curve << " " << c.input << " -> " << OutDec();
            EXPECT_EQ(OutBool("Error"), c.error) << c.curve << " " << c.input;
            EXPECT_EQ(OutBool("SaturatedHigh"), c.high) << c.curve << " " << c.input;
            EXPECT_EQ(OutBool("SaturatedLow"), c.low) << c.curve << " " << c.input;
        }
    }
}

TEST_F(MathBlocks, AnalogScalerCurveKeepsOrderAndRefusesDuplicates) {
    LogicsCurve curve{};
    EXPECT_EQ(Logics_AnalogScaler_Parse(&curve, ""), 1);
    // The second point at x = 1 is refused and the text returns 2, while an empty text returns 1.
    // The earlier 1>2 is kept, so the first sorted point has y = 2 and not 9.
    EXPECT_EQ(Logics_AnalogScaler_Parse(&curve, "3>1;1>2;2>3;1>9"), 2);
    ASSERT_EQ(curve.count, 3u);  // the good points stay
    EXPECT_EQ(curve.points[0].x, 1);
    EXPECT_EQ(curve.points[0].y, 2);
    EXPECT_EQ(curve.points[2].x, 3);
    EXPECT_EQ(Logics_AnalogScaler_AddPoint(&curve, 2, 0), 1);
    EXPECT_EQ(Logics_AnalogScaler_AddPoint(&curve, 0, 0), 0);
    std::string many;
    // The points come in descending order, so each one has to be placed before all those already
    // stored.
    for (int i = 40; i > 0; i--) many += std::to_string(i) + ">" + std::to_string(i * 2) + ";";
    // The curve still holds x = 0 to 3 from above. Success with exactly 40 points shows that
    // parsing starts from an empty curve; otherwise 1, 2 and 3 would be duplicates.
    EXPECT_EQ(Logics_AnalogScaler_Parse(&curve, many.c_str()), 0);
    ASSERT_EQ(curve.count, 40u);
    for (u32 i = 1; i < curve.count; i++) EXPECT_LT(curve.points[i - 1].x, curve.points[i].x);
    const LogicsCurvePoint* below = nullptr;
    const LogicsCurvePoint* above = nullptr;
    // An input that falls on a point takes it as the upper end of the pair, so 20 lies between 19
    // and 20.
    Logics_AnalogScaler_GetPoints(&curve, 20, &below, &above);
    ASSERT_TRUE(below != nullptr && above != nullptr);
    EXPECT_EQ(below->x, 19);
    EXPECT_EQ(above->x, 20);
    Logics_AnalogScaler_Clear(&curve);
    EXPECT_EQ(curve.count, 0u);
}

TEST_F(MathBlocks, AverageWeightsInput1ByPercent) {
    Make(kAverage, "{}", {});
    PassAt(1);
    EXPECT_EQ(OutDec(), 1);  // both constants 1
    // Percent is the share of Input1 and the rest goes to Input2: 8 * 0.25 + 4 * 0.75 = 5. Percent
    // is wired but unplugged at first, so its constant 25 applies.
    Make(kAverage, "{\"Percent\":25}", {{"DEC", "Input1"}, {"DEC", "Input2"}, {"DEC", "Percent"}});
    Dec("Percent", kUnplug);
    Set("Input1", 8);
    Set("Input2", 4);
    PassAt(1);
    EXPECT_EQ(OutDec(), 5);
    Dec("Percent", 100);
    PassAt(1.02);
    EXPECT_EQ(OutDec(), 8);
    Dec("Percent", kUnplug);  // the last connected weight stays
    Dec("Input1", kUnplug);
    // At the held weight of 100, Input2 has no influence and the held 8 remains. Falling back to
    // the constants would give 1 * 0.25 + 0 = 0.25.
    Set("Input2", 0);
    PassAt(1.04);
    EXPECT_EQ(OutDec(), 8);
}

}  // namespace
}  // namespace logics_test
