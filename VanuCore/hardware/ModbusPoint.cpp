/*
 * Converts between a point's 16-bit registers and its typed value, and reads a point's register
 * layout from JSON. Combining joins the words as the combine mode says, then applies raw * scale +
 * offset; decomposing undoes that with (v - offset) / scale, rounds and clamps to the mode's range
 * and splits the words again. Both directions calculate in double, with a separate exact path for
 * unscaled 64-bit integers. Read keeps scale finite and nonzero, which the division relies on.
 */
#include "VanuCore/hardware/ModbusPoint.h"

#include <jansson.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "VanuCore/Libs/FloatConvert.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/virtual/VirtualPoint.h"

namespace {

const char* pointName(const ModbusPoint* mp) {
    return mp->point != nullptr && mp->point->name != nullptr ? mp->point->name : "";
}

// The words of registers r0..r3 joined with the first one highest ("_be"), or the
// last one highest ("_le").
u64 joinWords(const u16 r[4], int count, bool littleWords) {
    u64 bits = 0;
    for (int i = 0; i < count; i++) {
        // Just the order of the words changes, not the bytes inside them: 100000 is 0x0001, 0x86A0
        // with the high word first and 0x86A0, 0x0001 with the low word first.
        int index = littleWords ? count - 1 - i : i;
        bits = (bits << 16) | r[index];
    }
    return bits;
}

// The reverse of joinWords. With count 2 the first pass shifts by 16 and stores the high word in
// out[0], or in out[1] for little words. Entries from count on are not touched, so the caller
// zeroes them.
void splitWords(u64 bits, int count, bool littleWords, u16 out[4]) {
    for (int i = 0; i < count; i++) {
        int shift = 16 * (count - 1 - i);
        u16 word = static_cast<u16>(bits >> shift);
        out[littleWords ? count - 1 - i : i] = word;
    }
}

bool isLittleWords(i32 combine) {
    return combine == ModbusCombine_UINT32_LE || combine == ModbusCombine_INT32_LE ||
           combine == ModbusCombine_FLOAT32_LE || combine == ModbusCombine_UINT64_LE ||
           combine == ModbusCombine_INT64_LE || combine == ModbusCombine_FLOAT64_LE;
}

// Types that can show infinity or NaN. For other types storeReal refuses such a result with -2.
bool holdsAnyReal(u8 type) {
    return type == ComValue_Type_FLOAT || type == ComValue_Type_DOUBLE || type == ComValue_Type_STRING;
}

// Relies on the enum keeping its numeric types between UI8 and DOUBLE; a type outside that range,
// other than STRING, is refused with -3.
bool holdsNumber(u8 type) {
    return (type >= ComValue_Type_UI8 && type <= ComValue_Type_DOUBLE) || type == ComValue_Type_STRING;
}

// A real result into the declared type; integers truncate toward zero.
int storeReal(ComValue* out, double v) {
    if (!holdsNumber(out->type)) return -3;
    if (!std::isfinite(v) && !holdsAnyReal(out->type)) return -2;
    if (out->type == ComValue_Type_STRING) {
        char text[64];
        // Text gets two decimals: 21.456 is stored as "21.46".
        snprintf(text, sizeof(text), "%2.2f", v);
        ComValue_SetString(out, text, 1);
        return 0;
    }
    ComValue_SetDouble(out, v, 0);
    return 0;
}

// An unscaled 64-bit raw number kept exact where the declared type is UI64 or I64.
int storeInteger(ComValue* out, bool isSigned, u64 bits) {
    // Going through double would lose digits above 2^53: 9007199254740993 would come back as
    // 9007199254740992. Where the signs do not match the value saturates: a raw -5 gives 0 in a
    // UI64, and an unsigned raw above INT64_MAX gives INT64_MAX in an I64.
    i64 s = static_cast<i64>(bits);
    if (out->type == ComValue_Type_UI64) {
        out->value.ui64 = isSigned && s < 0 ? 0 : bits;
        return 0;
    }
    if (out->type == ComValue_Type_I64) {
        out->value.int64 = !isSigned && bits > static_cast<u64>(INT64_MAX) ? INT64_MAX : s;
        return 0;
    }
    return storeReal(out, isSigned ? static_cast<double>(s) : static_cast<double>(bits));
}

// Rounds first and tests the range afterwards, so 32767.4 becomes 32767 without a message, while
// 40000 against a top of 32767 is logged and clamped. u must not be NaN, which would pass every
// comparison and reach the cast; Decompose has ruled that out before it calls.
template <typename T>
T clampRounded(const ModbusPoint* mp, double u, double lo, double hi) {
    double r = std::round(u);   // half away from zero
    if (r < lo || r > hi) {
        double c = r < lo ? lo : hi;
        wrintf("ModbusPoint_DecomposeFromComValue: Point '%s' value %g out of range for %s, clamped to %.0f\n",
               pointName(mp), u, ModbusCombine_ToString(mp->combine), c);
        r = c;
    }
    // The tops of the 64-bit ranges are not doubles; saturate rather than convert out of range.
    if (r >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    if (r <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    return static_cast<T>(r);
}

}  // namespace

// Fills mp from scratch and returns 0, -1 for a null argument or -2 for a register out of range.
// Missing or mistyped settings fall back to defaults instead of failing. After -2 mp is partly
// filled and must not be used.
int ModbusPoint_Read(ModbusPoint* mp, VirtualPoint* point, const json_t* description, int role) {
    if (mp == nullptr || description == nullptr) return -1;
    const char* prefix = role == ModbusPoint_Role_Slave ? "ModbusSlaveDevice" : "ModbusMasterDevice";
    memset(mp, 0, sizeof(*mp));
    mp->point = point;
    const char* name = pointName(mp);
    json_t* poll = json_object_get(description, "poll_interval");
    // An interval written as a real, such as 500.0, is not a JSON integer and gives 1000 too.
    json_int_t interval = json_is_integer(poll) ? json_integer_value(poll) : 1000;
    if (interval < 0 || interval > 0xFFFFFFFFLL) interval = 1000;
    mp->pollInterval = role == ModbusPoint_Role_Slave ? 0 : static_cast<u32>(interval);
    json_t* combine = json_object_get(description, "combine");
    mp->combine = ModbusCombine_Parse(json_is_string(combine) ? json_string_value(combine) : nullptr);
    json_t* scale = json_object_get(description, "scale");
    json_t* offset = json_object_get(description, "offset");
    // Checked after narrowing: a tiny scale that becomes 0 as a float is 1 as well.
    mp->scale = FloatConvert_ToFloat(json_is_number(scale) ? json_number_value(scale) : 1.0);
    // Decompose divides by the scale, so 0 must not get through.
    if (mp->scale == 0.0f || !std::isfinite(mp->scale)) mp->scale = 1.0f;
    mp->offset = FloatConvert_ToFloat(json_is_number(offset) ? json_number_value(offset) : 0.0);
    if (!std::isfinite(mp->offset)) mp->offset = 0.0f;

    // Does not check for room in mp->registers; the loop below tests registerCount before it
    // calls.
    auto add = [&](json_int_t function, json_int_t address) -> int {
        if (function < 1 || function > 4 || address < 0 || address > 65535) {
            wrintf("%s: Point '%s' register function %lld address %lld out of range\n", prefix, name,
                   static_cast<long long>(function), static_cast<long long>(address));
            return -2;
        }
        ModbusRegister& r = mp->registers[mp->registerCount++];
        r.function = static_cast<u8>(function);
        r.address = static_cast<u16>(address);
        return 0;
    };
    auto integerOr = [](const json_t* object, const char* key, json_int_t fallback) {
        json_t* v = json_object_get(object, key);
        return json_is_integer(v) ? json_integer_value(v) : fallback;
    };
    json_t* registers = json_object_get(description, "registers");
    if (json_is_array(registers)) {
        for (size_t i = 0; i < json_array_size(registers); i++) {
            json_t* element = json_array_get(registers, i);
            if (!json_is_object(element)) break;
            if (mp->registerCount == ModbusPoint_MaxRegisters) {
                wrintf("%s: Max registers per point reached for '%s'\n", prefix, name);
                break;
            }
            // One bad register fails the whole point, whereas entries past the maximum are just
            // dropped.
            if (add(integerOr(element, "function", 3), integerOr(element, "address", 0)) != 0) return -2;
        }
    }
    // Reached without a "registers" array, with an empty one, or with one whose first element is
    // not an object.
    if (mp->registerCount == 0) {
        if (add(integerOr(description, "modbus_function", 3), integerOr(description, "modbus_address", 0)) != 0)
            return -2;
    }
    // A mismatch is logged but the point is kept; Combine then takes a missing word as 0.
    int expected = ModbusCombine_RegisterCount(mp->combine);
    if (expected != mp->registerCount) {
        if (role == ModbusPoint_Role_Slave)
            wrintf("ModbusSlaveDevice: Point '%s' combine mode expects %d register(s) but got %d\n", name, expected,
                   mp->registerCount);
        else
            wrintf("ModbusMasterDevice: Point '%s' combine mode expects %d registers but got %d\n", name, expected,
                   mp->registerCount);
    }
    return 0;
}

int ModbusPoint_CombineToComValue(const ModbusPoint* mp, ComValue* out) {
    if (mp == nullptr || out == nullptr) return -1;
    u16 r[4] = {0, 0, 0, 0};
    // Words the point does not have stay 0: UINT32_BE with a single register of 5 gives 5 * 65536
    // = 327680.
    for (int i = 0; i < mp->registerCount && i < ModbusPoint_MaxRegisters; i++) r[i] = mp->registers[i].value;
    // The declared type is read before ComValue_Clear and put back after it, because it decides
    // how storeReal and storeInteger store the result.
    u8 type = mp->point != nullptr ? mp->point->current.type : out->type;
    ComValue_Clear(out);
    out->type = type;
    ComValue_GetSize(out);
    const double scale = mp->scale == 0.0f ? 1.0 : static_cast<double>(mp->scale);
    const double offset = static_cast<double>(mp->offset);
    const bool little = isLittleWords(mp->combine);
    const bool unscaled = scale == 1.0 && offset == 0.0;
    // Every mode works in double: 32-bit integers are exact there, 64-bit ones as far as a double goes.
    switch (mp->combine) {
        // The cast to i16 brings in the sign: 65526 is -10, and with scale 0.5 and offset 20 the
        // value is 15.
        case ModbusCombine_RAW16S: return storeReal(out, static_cast<i16>(r[0]) * scale + offset);
        case ModbusCombine_UINT32_BE:
        case ModbusCombine_UINT32_LE: return storeReal(out, static_cast<double>(joinWords(r, 2, little)) * scale + offset);
        case ModbusCombine_INT32_BE:
        case ModbusCombine_INT32_LE: {
            i32 raw = static_cast<i32>(static_cast<u32>(joinWords(r, 2, little)));
            return storeReal(out, raw * scale + offset);
        }
        case ModbusCombine_FLOAT32_BE:
        case ModbusCombine_FLOAT32_LE: {
            // The joined words are the bits of an IEEE float, not a number to convert: 0x41C8,
            // 0x0000 is 25.0. memcpy takes them over unchanged.
            u32 bits = static_cast<u32>(joinWords(r, 2, little));
            float x;
            memcpy(&x, &bits, sizeof(x));
            return storeReal(out, FloatConvert_ToDouble(x) * scale + offset);
        }
        case ModbusCombine_UINT64_BE:
        case ModbusCombine_UINT64_LE:
        case ModbusCombine_INT64_BE:
        case ModbusCombine_INT64_LE: {
            u64 bits = joinWords(r, 4, little);
            bool isSigned = mp->combine == ModbusCombine_INT64_BE || mp->combine == ModbusCombine_INT64_LE;
            // Any scale or offset forces the detour through double, which is exact up to 2^53.
            if (unscaled) return storeInteger(out, isSigned, bits);
            double raw = isSigned ? static_cast<double>(static_cast<i64>(bits)) : static_cast<double>(bits);
            return storeReal(out, raw * scale + offset);
        }
        case ModbusCombine_FLOAT64_BE:
        case ModbusCombine_FLOAT64_LE: {
            u64 bits = joinWords(r, 4, little);
            double x;
            memcpy(&x, &bits, sizeof(x));
            return storeReal(out, x * scale + offset);
        }
        // Modes not listed above use the first register as unsigned, so 65526 stays 65526.
        default: return storeReal(out, r[0] * scale + offset);
    }
}

// Returns 0 with the words in register order, -1 for a null argument, -2 for a value that is
// neither number nor bool, and -3 for one that is not finite. Out-of-range numbers are not errors;
// they are clamped.
int ModbusPoint_DecomposeFromComValue(const ModbusPoint* mp, const ComValue* value, u16 out[4]) {
    if (mp == nullptr || value == nullptr || out == nullptr) return -1;
    out[0] = out[1] = out[2] = out[3] = 0;
    if (!ComValue_IsNumber(value) && value->type != ComValue_Type_BOOL) return -2;
    const double scale = mp->scale == 0.0f ? 1.0 : static_cast<double>(mp->scale);
    const double offset = static_cast<double>(mp->offset);
    const bool little = isLittleWords(mp->combine);
    const bool unscaled = scale == 1.0 && offset == 0.0;
    const double v = value->type == ComValue_Type_BOOL ? (ComValue_ToBool(value) ? 1.0 : 0.0) : ComValue_ToDouble(value);
    if (!std::isfinite(v)) return -3;
    // Undoes the scaling of Combine: 15 with offset 20 and scale 0.5 gives -10.
    const double u = (v - offset) / scale;
    if (!std::isfinite(u)) return -3;   // a tiny scale can overflow what was finite
    switch (mp->combine) {
        case ModbusCombine_RAW16S:
            // Converting to u16 keeps the two's complement bits, so -10 is written as 65526.
            out[0] = static_cast<u16>(clampRounded<i32>(mp, u, -32768.0, 32767.0));
            return 0;
        case ModbusCombine_UINT32_BE:
        case ModbusCombine_UINT32_LE:
            splitWords(clampRounded<u32>(mp, u, 0.0, 4294967295.0), 2, little, out);
            return 0;
        case ModbusCombine_INT32_BE:
        case ModbusCombine_INT32_LE:
            splitWords(static_cast<u32>(clampRounded<i32>(mp, u, -2147483648.0, 2147483647.0)), 2, little, out);
            return 0;
        case ModbusCombine_FLOAT32_BE:
        case ModbusCombine_FLOAT32_LE: {
            double c = u;
            // Converting a double beyond the float range is undefined in C++, so the limit is
            // applied before the cast.
            if (std::fabs(u) > FLT_MAX) {
                c = u < 0 ? -FLT_MAX : FLT_MAX;
                wrintf("ModbusPoint_DecomposeFromComValue: Point '%s' value %g out of range for %s, clamped to %g\n",
                       pointName(mp), u, ModbusCombine_ToString(mp->combine), c);
            }
            float f = static_cast<float>(c);
            u32 bits;
            memcpy(&bits, &f, sizeof(bits));
            splitWords(bits, 2, little, out);
            return 0;
        }
        case ModbusCombine_UINT64_BE:
        case ModbusCombine_UINT64_LE: {
            u64 bits;
            // Unscaled integers skip the double and keep all 64 bits. A negative I64 does not fit
            // this mode and goes on to clampRounded, which makes it 0.
            if (unscaled && value->type == ComValue_Type_UI64) {
                bits = value->value.ui64;
            } else if (unscaled && value->type == ComValue_Type_I64 && value->value.int64 >= 0) {
                bits = static_cast<u64>(value->value.int64);
            } else {
                bits = clampRounded<u64>(mp, u, 0.0, 18446744073709551615.0);
            }
            splitWords(bits, 4, little, out);
            return 0;
        }
        case ModbusCombine_INT64_BE:
        case ModbusCombine_INT64_LE: {
            i64 n;
            // The same shortcut for signed registers. A UI64 above INT64_MAX goes through
            // clampRounded and ends as INT64_MAX.
            if (unscaled && value->type == ComValue_Type_I64) {
                n = value->value.int64;
            } else if (unscaled && value->type == ComValue_Type_UI64 && value->value.ui64 <= static_cast<u64>(INT64_MAX)) {
                n = static_cast<i64>(value->value.ui64);
            } else {
                n = clampRounded<i64>(mp, u, -9223372036854775808.0, 9223372036854775807.0);
            }
            splitWords(static_cast<u64>(n), 4, little, out);
            return 0;
        }
        case ModbusCombine_FLOAT64_BE:
        case ModbusCombine_FLOAT64_LE: {
            // The register format is the double itself, so u is neither rounded nor clamped.
            u64 bits;
            memcpy(&bits, &u, sizeof(bits));
            splitWords(bits, 4, little, out);
            return 0;
        }
        default:
            // Unsigned single register: 70000 is clamped to 65535 and -3 to 0.
            out[0] = static_cast<u16>(clampRounded<u32>(mp, u, 0.0, 65535.0));
            return 0;
    }
}
