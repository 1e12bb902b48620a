// Floating point to integer without undefined behaviour: truncation toward
// zero, saturating at the 32- or 64-bit range (NaN gives 0, a negative value
// gives 0 for unsigned targets). The 8- and 16-bit forms keep the low bits of
// the 32-bit result, so 256.0 gives 0 as a u8 and 128.0 gives -128 as an i8.
#pragma once
#include "VanuCore/Libs/Types.h"

i32 FloatConvert_ToInt32(double x);
u32 FloatConvert_ToUInt32(double x);
i64 FloatConvert_ToInt64(double x);
u64 FloatConvert_ToUInt64(double x);
i16 FloatConvert_ToInt16(double x);
u16 FloatConvert_ToUInt16(double x);
i8 FloatConvert_ToInt8(double x);
u8 FloatConvert_ToUInt8(double x);

// Double to float rounded to nearest; magnitudes past the float range give
// infinity of the same sign instead of an out-of-range conversion. A NaN keeps its sign.
float FloatConvert_ToFloat(double x);
// Float to double; a NaN keeps its sign (and loses its payload).
double FloatConvert_ToDouble(float x);
