/*
 * Checks the conversion of doubles to integers of 8 to 64 bits, the narrowing to float and the
 * widening back, against fixed expected results. One table drives the integer half: a row pairs an
 * input with its result for eight targets, and a single loop runs them. The float half probes the
 * rounding edge at FLT_MAX, the infinities, and NaN, whose sign has to survive in both directions.
 * The tests share only constants, so their order does not matter.
 */
#include "VanuCore/Libs/FloatConvert.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Has to stay above kIntCases: where these values are set at run time, initialisation within a
// file follows the order of definition, and the table copies this one.
const double kNaN = std::nan("");
constexpr i32 kI32Min = std::numeric_limits<i32>::min();
// 9223372036854775808 does not fit a long long, so this minimum cannot be spelled as a minus sign
// before a literal.
constexpr i64 kI64Min = std::numeric_limits<i64>::min();

// Rows fill the members by position, so their order must match the columns of the table.
struct IntCase {
    // The literal is rounded to the nearest double first. 9007199254740993.0 arrives as
    // 9007199254740992, and 9223372036854775807.0 as 2^63, one past the i64 maximum: it saturates
    // in i64v but is exact in u64v.
    double x;
    i32 i32v;
    u32 u32v;
    i64 i64v;
    u64 u64v;
    // Cut from the clamped signed 32-bit value, as is i8v. 2147483648.0 clamps to 0x7FFFFFFF,
    // whose low 16 bits read as -1; -129.0 is 0xFFFFFF7F, whose low byte reads as 127.
    i16 i16v;
    // Cut from the unsigned 32-bit value, as is u8v, so it can differ from the signed cut:
    // 2147483648.0 stays 0x80000000 with a low half of 0, and -129.0 is already clamped to 0.
    u16 u16v;
    i8 i8v;
    u8 u8v;
};

// Expected values worked out apart from the code: truncate toward zero, clamp
// to the 32- or 64-bit range (unsigned floor 0, NaN 0), keep the low bits.
const IntCase kIntCases[] = {
    {0.0, 0, 0u, 0ll, 0ull, 0, 0, 0, 0},
    {-0.0, 0, 0u, 0ll, 0ull, 0, 0, 0, 0},
    {0.9, 0, 0u, 0ll, 0ull, 0, 0, 0, 0},
    {-0.9, 0, 0u, 0ll, 0ull, 0, 0, 0, 0},
    {1.5, 1, 1u, 1ll, 1ull, 1, 1, 1, 1},
    {-1.5, -1, 0u, -1ll, 0ull, -1, 0, -1, 0},
    {127.0, 127, 127u, 127ll, 127ull, 127, 127, 127, 127},
    {128.0, 128, 128u, 128ll, 128ull, 128, 128, -128, 128},
    {-129.0, -129, 0u, -129ll, 0ull, -129, 0, 127, 0},
    {255.9, 255, 255u, 255ll, 255ull, 255, 255, -1, 255},
    {256.0, 256, 256u, 256ll, 256ull, 256, 256, 0, 0},
    {-1.0, -1, 0u, -1ll, 0ull, -1, 0, -1, 0},
    {32768.0, 32768, 32768u, 32768ll, 32768ull, -32768, 32768, 0, 0},
    {65535.0, 65535, 65535u, 65535ll, 65535ull, -1, 65535, -1, 255},
    {65536.0, 65536, 65536u, 65536ll, 65536ull, 0, 0, 0, 0},
    {2147483647.0, 2147483647, 2147483647u, 2147483647ll, 2147483647ull, -1, 65535, -1, 255},
    {2147483647.9, 2147483647, 2147483647u, 2147483647ll, 2147483647ull, -1, 65535, -1, 255},
    {2147483648.0, 2147483647, 2147483648u, 2147483648ll, 2147483648ull, -1, 0, -1, 0},
    {-2147483648.9, kI32Min, 0u, -2147483648ll, 0ull, 0, 0, 0, 0},
    {-2147483649.0, kI32Min, 0u, -2147483649ll, 0ull, 0, 0, 0, 0},
    {4294967295.0, 2147483647, 4294967295u, 4294967295ll, 4294967295ull, -1, 65535, -1, 255},
    {4294967296.0, 2147483647, 4294967295u, 4294967296ll, 4294967296ull, -1, 65535, -1, 255},
    {9007199254740993.0, 2147483647, 4294967295u, 9007199254740992ll, 9007199254740992ull, -1, 65535, -1, 255},
    {9223372036854775807.0, 2147483647, 4294967295u, 9223372036854775807ll, 9223372036854775808ull, -1, 65535, -1, 255},
    {-9223372036854775808.0, kI32Min, 0u, kI64Min, 0ull, 0, 0, 0, 0},
    {-9.3e18, kI32Min, 0u, kI64Min, 0ull, 0, 0, 0, 0},
    {1.8446744073709552e19, 2147483647, 4294967295u, 9223372036854775807ll, 18446744073709551615ull, -1, 65535, -1, 255},
    {1e300, 2147483647, 4294967295u, 9223372036854775807ll, 18446744073709551615ull, -1, 65535, -1, 255},
    {-1e300, kI32Min, 0u, kI64Min, 0ull, 0, 0, 0, 0},
    {kInf, 2147483647, 4294967295u, 9223372036854775807ll, 18446744073709551615ull, -1, 65535, -1, 255},
    {-kInf, kI32Min, 0u, kI64Min, 0ull, 0, 0, 0, 0},
    {kNaN, 0, 0u, 0ll, 0ull, 0, 0, 0, 0},
    {5e-324, 0, 0u, 0ll, 0ull, 0, 0, 0, 0},
};

}  // namespace

TEST(FloatConvert, TruncatesSaturatesAndCutsEveryTarget) {
    for (const IntCase& c : kIntCases) {
        // Failed expectations do not end the loop, so the trace tells which row they belong to.
        SCOPED_TRACE(testing::Message() << "x = " << c.x);
        EXPECT_EQ(FloatConvert_ToInt32(c.x), c.i32v);
        EXPECT_EQ(FloatConvert_ToUInt32(c.x), c.u32v);
        EXPECT_EQ(FloatConvert_ToInt64(c.x), c.i64v);
        EXPECT_EQ(FloatConvert_ToUInt64(c.x), c.u64v);
        EXPECT_EQ(FloatConvert_ToInt16(c.x), c.i16v);
        EXPECT_EQ(FloatConvert_ToUInt16(c.x), c.u16v);
        EXPECT_EQ(FloatConvert_ToInt8(c.x), c.i8v);
        EXPECT_EQ(FloatConvert_ToUInt8(c.x), c.u8v);
    }
}

TEST(FloatConvert, NarrowsDoubleToFloatWithoutOverflow) {
    const double floatMax = static_cast<double>(FLT_MAX);
    // The float nearest to 0.1 lies slightly above it, so a conversion that truncated would miss
    // this value.
    EXPECT_EQ(FloatConvert_ToFloat(0.1), 0.1f);
    EXPECT_EQ(FloatConvert_ToFloat(floatMax), FLT_MAX);
    // Below half a unit past FLT_MAX rounding still gives FLT_MAX; from there on infinity.
    EXPECT_EQ(FloatConvert_ToFloat(floatMax + 0x1p102), FLT_MAX);
    // FLT_MAX is 2^128 - 2^104 and its unit is 2^104, so adding 2^103 lands exactly on the tie.
    // Ties go to the even neighbour, here 2^128, which a float cannot hold.
    EXPECT_EQ(FloatConvert_ToFloat(floatMax + 0x1p103), std::numeric_limits<float>::infinity());
    EXPECT_EQ(FloatConvert_ToFloat(1e300), std::numeric_limits<float>::infinity());
    EXPECT_EQ(FloatConvert_ToFloat(-1e300), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(FloatConvert_ToFloat(-kInf), -std::numeric_limits<float>::infinity());
    // NaN compares unequal even to itself, so EXPECT_EQ could not be used.
    EXPECT_TRUE(std::isnan(FloatConvert_ToFloat(kNaN)));
}

// Converting a NaN on a processor with the legacy MIPS NaN encoding gives its default
// NaN, sign cleared; the sign is all a NaN's text carries, so it is kept by hand.
TEST(FloatConvert, NaNKeepsItsSignBothWays) {
    for (const double sign : {1.0, -1.0}) {
        const double d = std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
        const float f = std::copysign(std::numeric_limits<float>::quiet_NaN(), static_cast<float>(sign));
        EXPECT_TRUE(std::isnan(FloatConvert_ToFloat(d)));
        // A NaN is neither below nor above zero, so its sign can only be read from the sign bit.
        EXPECT_EQ(std::signbit(FloatConvert_ToFloat(d)), sign < 0);
        EXPECT_TRUE(std::isnan(FloatConvert_ToDouble(f)));
        EXPECT_EQ(std::signbit(FloatConvert_ToDouble(f)), sign < 0);
    }
    // Widening is exact, but 0.1f is not the double 0.1, so the expected value has to start from
    // the float.
    EXPECT_EQ(FloatConvert_ToDouble(0.1f), static_cast<double>(0.1f));
    EXPECT_EQ(FloatConvert_ToDouble(-std::numeric_limits<float>::infinity()), -kInf);
}
