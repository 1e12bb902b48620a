#include "VanuCore/Libs/FloatConvert.h"

#include <cfloat>
#include <cmath>
#include <limits>

namespace {

// Powers of two are exact in a double, so the range tests below are exact.
constexpr double kTwo31 = 2147483648.0;
constexpr double kTwo32 = 4294967296.0;
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// Half a unit in the last place above FLT_MAX: from here on rounding gives infinity.
constexpr double kFloatOverflow = static_cast<double>(FLT_MAX) + 0x1p103;

// A NaN is made afresh with the sign of the one converted: on processors with the
// legacy MIPS NaN encoding the conversion instruction gives the default NaN instead,
// whose sign is always clear.
template <typename To>
To nanWithSignOf(bool negative) {
    return std::copysign(std::numeric_limits<To>::quiet_NaN(), negative ? To(-1) : To(1));
}

}  // namespace

i32 FloatConvert_ToInt32(double x) {
    if (std::isnan(x)) return 0;
    double t = std::trunc(x);
    if (t >= kTwo31) return std::numeric_limits<i32>::max();
    if (t < -kTwo31) return std::numeric_limits<i32>::min();
    return static_cast<i32>(t);
}

u32 FloatConvert_ToUInt32(double x) {
    if (std::isnan(x)) return 0;
    double t = std::trunc(x);
    if (t <= 0.0) return 0;
    if (t >= kTwo32) return std::numeric_limits<u32>::max();
    return static_cast<u32>(t);
}

i64 FloatConvert_ToInt64(double x) {
    if (std::isnan(x)) return 0;
    double t = std::trunc(x);
    if (t >= kTwo63) return std::numeric_limits<i64>::max();
    if (t < -kTwo63) return std::numeric_limits<i64>::min();
    return static_cast<i64>(t);
}

u64 FloatConvert_ToUInt64(double x) {
    if (std::isnan(x)) return 0;
    double t = std::trunc(x);
    if (t <= 0.0) return 0;
    if (t >= kTwo64) return std::numeric_limits<u64>::max();
    return static_cast<u64>(t);
}

i16 FloatConvert_ToInt16(double x) {
    return static_cast<i16>(static_cast<u16>(static_cast<u32>(FloatConvert_ToInt32(x)) & 0xFFFFu));
}

u16 FloatConvert_ToUInt16(double x) {
    return static_cast<u16>(FloatConvert_ToUInt32(x) & 0xFFFFu);
}

i8 FloatConvert_ToInt8(double x) {
    return static_cast<i8>(static_cast<u8>(static_cast<u32>(FloatConvert_ToInt32(x)) & 0xFFu));
}

u8 FloatConvert_ToUInt8(double x) {
    return static_cast<u8>(FloatConvert_ToUInt32(x) & 0xFFu);
}

float FloatConvert_ToFloat(double x) {
    if (std::isnan(x)) return nanWithSignOf<float>(std::signbit(x));
    if (x >= kFloatOverflow) return std::numeric_limits<float>::infinity();
    if (x <= -kFloatOverflow) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(x);
}

double FloatConvert_ToDouble(float x) {
    if (std::isnan(x)) return nanWithSignOf<double>(std::signbit(x));
    return static_cast<double>(x);
}
