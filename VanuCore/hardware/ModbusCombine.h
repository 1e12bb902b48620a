// ModbusCombine: how up to four 16-bit registers make up one number. "_be" puts the
// first register highest, "_le" reverses the order of the 16-bit words.
#pragma once
#include "VanuCore/Libs/Types.h"

enum ModbusCombine : i32 {
    ModbusCombine_RAW16 = 0,
    ModbusCombine_RAW16S = 1,
    ModbusCombine_UINT32_BE = 10,
    ModbusCombine_UINT32_LE = 11,
    ModbusCombine_INT32_BE = 12,
    ModbusCombine_INT32_LE = 13,
    ModbusCombine_FLOAT32_BE = 20,
    ModbusCombine_FLOAT32_LE = 21,
    ModbusCombine_UINT64_BE = 30,
    ModbusCombine_UINT64_LE = 31,
    ModbusCombine_INT64_BE = 32,
    ModbusCombine_INT64_LE = 33,
    ModbusCombine_FLOAT64_BE = 40,
    ModbusCombine_FLOAT64_LE = 41,
};

// Exact, case-sensitive; null gives raw16 silently, an unknown text raw16 with a log line.
ModbusCombine ModbusCombine_Parse(const char* text);
const char* ModbusCombine_ToString(i32 combine);   // "raw16" for an unknown value
int ModbusCombine_RegisterCount(i32 combine);      // 1, 2 or 4
