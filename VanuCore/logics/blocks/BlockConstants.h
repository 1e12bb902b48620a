// Readers of block settings and inputs that the block types share: numeric and whole
// constants with their defaults, and DEC inputs with a fallback or a held value.
#pragma once
#include <jansson.h>

#include <cmath>

#include "VanuCore/Libs/FloatConvert.h"
#include "VanuCore/logics/LogicsApp.h"

// A DEC input's value when it is connected and finite, else the fallback (its constant).
inline double LogicsPin_FiniteOr(const double* slot, double fallback) {
    return slot != nullptr && std::isfinite(*slot) ? *slot : fallback;
}
// A numeric constant, or the fallback when it is missing, unreadable or not finite.
inline double LogicsBlock_ConstantOr(LogicsBlock* block, const char* name, double fallback) {
    double v = fallback;
    return LogicsBlock_GetConstant_WLDEC(block, name, &v) != 0 && std::isfinite(v) ? v : fallback;
}
// A whole-number constant (a type or mode code) saturated to 0..2^32-1, so that a huge
// or negative number can never wrap onto a valid code; the fallback when absent.
inline u32 LogicsBlock_ConstantWhole(LogicsBlock* block, const char* name, u32 fallback) {
    json_t* v = nullptr;
    if (LogicsBlock_GetConstant(block, name, &v) == 0 || !json_is_number(v)) return fallback;
    if (json_is_integer(v)) {
        const json_int_t i = json_integer_value(v);
        return i < 0 ? 0u : i > static_cast<json_int_t>(0xFFFFFFFFu) ? 0xFFFFFFFFu : static_cast<u32>(i);
    }
    return FloatConvert_ToUInt32(json_real_value(v));
}
// A held input: a connected slot first copies its value into the held value.
inline double LogicsPin_Held(const double* slot, double* held) {
    if (slot != nullptr) *held = *slot;
    return *held;
}
