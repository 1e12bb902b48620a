/*
 * Translates between the text names of the combine modes and their numbers, and tells how many
 * registers a mode spans. Both directions search one table, so a listed name survives a round
 * trip; the register count comes from a separate switch.
 */
#include "VanuCore/hardware/ModbusCombine.h"

#include <cstring>

#include "VanuCore/core/wrintf.h"

namespace {

struct CombineName {
    const char* text;
    ModbusCombine value;
};

// A new mode needs a row here and, when it spans more than one register, a case in
// ModbusCombine_RegisterCount too.
constexpr CombineName kNames[] = {
    {"raw16", ModbusCombine_RAW16},           {"raw16s", ModbusCombine_RAW16S},
    {"uint32_be", ModbusCombine_UINT32_BE},   {"uint32_le", ModbusCombine_UINT32_LE},
    {"int32_be", ModbusCombine_INT32_BE},     {"int32_le", ModbusCombine_INT32_LE},
    {"float32_be", ModbusCombine_FLOAT32_BE}, {"float32_le", ModbusCombine_FLOAT32_LE},
    {"uint64_be", ModbusCombine_UINT64_BE},   {"uint64_le", ModbusCombine_UINT64_LE},
    {"int64_be", ModbusCombine_INT64_BE},     {"int64_le", ModbusCombine_INT64_LE},
    {"float64_be", ModbusCombine_FLOAT64_BE}, {"float64_le", ModbusCombine_FLOAT64_LE},
};

}  // namespace

ModbusCombine ModbusCombine_Parse(const char* text) {
    if (text == nullptr) return ModbusCombine_RAW16;
    for (const CombineName& name : kNames) {
        if (strcmp(text, name.text) == 0) return name.value;
    }
    wrintf("ModbusCombine_Parse: Unknown combine mode '%s', defaulting to raw16\n", text);
    return ModbusCombine_RAW16;
}

// Takes a plain number, so a value without a row is possible: 14 gives "raw16".
const char* ModbusCombine_ToString(i32 combine) {
    for (const CombineName& name : kNames) {
        if (name.value == combine) return name.text;
    }
    return "raw16";
}

// The count is the width divided by 16 bits: float32_be needs 2 registers, int64_le needs 4.
int ModbusCombine_RegisterCount(i32 combine) {
    switch (combine) {
        case ModbusCombine_UINT32_BE:
        case ModbusCombine_UINT32_LE:
        case ModbusCombine_INT32_BE:
        case ModbusCombine_INT32_LE:
        case ModbusCombine_FLOAT32_BE:
        case ModbusCombine_FLOAT32_LE: return 2;
        case ModbusCombine_UINT64_BE:
        case ModbusCombine_UINT64_LE:
        case ModbusCombine_INT64_BE:
        case ModbusCombine_INT64_LE:
        case ModbusCombine_FLOAT64_BE:
        case ModbusCombine_FLOAT64_LE: return 4;
        // Covers raw16, raw16s and unknown values alike, in line with the raw16 fallback of the
        // two lookups.
        default: return 1;
    }
}
