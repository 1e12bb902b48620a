/*
 * Handles a tagged value, made of a type code, a size and a data area, and converts it to and from
 * text, byte images and plain numbers. Two tables indexed by the type code give the name and bit
 * width, and the operations switch over that same code. Text leaves through valueText and enters
 * through ComValue_Parse, which fills a scratch value and hands it over only on success.
 * Arithmetic reads with numberAs as a double and writes back with storeNumber. The functions that
 * return g_StringBuffer overwrite it, so a caller copies a text it wants to keep.
 */
#include "VanuCore/values/ComValue.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "VanuCore/Libs/FloatConvert.h"
#include "VanuCore/Libs/Hex.h"
#include "VanuCore/Libs/JSON/jansson_extend.h"
#include "VanuCore/Libs/Memory.h"
#include "VanuCore/Libs/StringBuffer.h"
#include "VanuCore/Libs/uuid.h"

// The position of a name is its type code, so the order must follow the ComValue_Type constants.
// ComValue_Parse matches these same names, so renaming one also changes which texts can be read.
const char* const ComValue_Type_PRI[ComValue_Type_Count] = {
    "NONE", "UI8",   "UI16",   "UI32",   "UI64",   "I8",   "I16",  "I32", "I64",
    "BOOL", "FLOAT", "DOUBLE", "STRING", "BUFFER", "UUID", "E48ID", "MAC", "IP",
};

// Indexed like the names. Dividing by 8 gives the byte size, 128 for STRING and 17 for BUFFER, but
// 0 for the single bit of BOOL, which is why the size functions treat BOOL apart.
const int ComValue_Type_BitSize[ComValue_Type_Count] = {
    0, 8, 16, 32, 64, 8, 16, 32, 64, 1, 32, 64, 1024, 136, 128, 48, 48, 32,
};

namespace {

constexpr float kFloatTolerance = 0.01f;
constexpr double kDoubleTolerance = 0.0001;

bool validType(int type) { return type >= 0 && type < ComValue_Type_Count; }

// Only the byte 1 is true; every reader goes through here so that a stray
// byte reads the same everywhere (printing, image, conversions, comparison).
bool boolOf(const ComValue* v) { return v->value.boolean == 1; }

// The bound keeps the scan inside the characters even when the area holds no NUL.
size_t stringLength(const ComValue* v) { return strnlen(v->value.string, ComValue_StringMax); }

size_t bufferLength(const ComValue* v) {
    // The size field can hold more than the area does, so the smaller of the two counts.
    return v->size < ComValue_BufferMax ? v->size : static_cast<size_t>(ComValue_BufferMax);
}

// Image size per type: bit size / 8, except BOOL, which takes one byte.
int imageSize(int type) {
    // The table is indexed without a check, so callers must have passed the type through
    // validType.
    if (type == ComValue_Type_BOOL) return 1;
    return ComValue_Type_BitSize[type] / 8;
}

// Stores text (already cut to its length) as a STRING's characters and NUL;
// the type and size fields are the caller's business.
void putString(ComValue* v, const char* text, size_t length) {
    // The cut leaves room for the NUL, which lands at index ComValue_StringMax at the latest.
    if (length > static_cast<size_t>(ComValue_StringMax)) length = ComValue_StringMax;
    memmove(v->value.string, text, length);
    v->value.string[length] = '\0';
}

// A FLOAT or DOUBLE as text with that many decimals ("%2.2f" / "%2.4lf"). A NaN is
// written from its own sign bit, as "nan" or "-nan": the C library would see it only
// after widening to double, which on processors with the legacy MIPS NaN encoding
// gives the default NaN and loses the sign.
template <typename T>
int realText(char* out, size_t room, T x, int decimals) {
    if (std::isnan(x)) return snprintf(out, room, "%s", std::signbit(x) ? "-nan" : "nan");
    // The minimum width of 2 adds no blanks, since even "inf" and "0.00" are longer than that.
    return snprintf(out, room, "%2.*f", decimals, static_cast<double>(x));
}

// The value text of ComValue_ToString (ex = false) or ComValue_ToString_ex
// (ex = true) into out; the length that the full text has (as snprintf).
int valueText(const ComValue* v, bool ex, char* out, size_t room) {
    const ComValueData& d = v->value;
    switch (v->type) {
        case ComValue_Type_UI8: return snprintf(out, room, "%u", static_cast<unsigned>(d.ui8));
        case ComValue_Type_UI16: return snprintf(out, room, "%u", static_cast<unsigned>(d.ui16));
        case ComValue_Type_UI32: return snprintf(out, room, "%u", static_cast<unsigned>(d.ui32));
        case ComValue_Type_UI64:
            return snprintf(out, room, "%llu", static_cast<unsigned long long>(d.ui64));
        case ComValue_Type_I8: return snprintf(out, room, "%i", static_cast<int>(d.int8));
        case ComValue_Type_I16: return snprintf(out, room, "%i", static_cast<int>(d.int16));
        case ComValue_Type_I32: return snprintf(out, room, "%i", static_cast<int>(d.int32));
        case ComValue_Type_I64: return snprintf(out, room, "%lli", static_cast<long long>(d.int64));
        case ComValue_Type_BOOL:
            if (ex) return snprintf(out, room, "%s", boolOf(v) ? "true" : "false");
            return snprintf(out, room, "%s", boolOf(v) ? "True" : "False");
        case ComValue_Type_FLOAT: return realText(out, room, d.f32, 2);
        case ComValue_Type_DOUBLE: return realText(out, room, d.f64, 4);
        case ComValue_Type_STRING:
            // The precision stops the read at stringLength, so a text without a NUL is printed
            // without running on.
            return snprintf(out, room, "%.*s", static_cast<int>(stringLength(v)), d.string);
        case ComValue_Type_BUFFER: {
            size_t n = bufferLength(v);
            size_t written = 0;
            // Only whole pairs are written, and only while a NUL still fits behind them. With 3
            // bytes and room 5 the loop writes 4 digits and stops, yet the result is 6, the full
            // length.
            for (size_t i = 0; i < n && written + 2 < room; ++i) {
                snprintf(out + written, room - written, "%02x", static_cast<unsigned>(d.buffer[i]));
                written += 2;
            }
            // An empty buffer does not enter the loop, so its text is ended here.
            if (room > 0) out[written < room ? written : room - 1] = '\0';
            return static_cast<int>(2 * n);
        }
        case ComValue_Type_UUID: {
            const u8* b = d.uuid;
            return snprintf(out, room,
                            "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                            b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                            b[12], b[13], b[14], b[15]);
        }
        case ComValue_Type_E48ID:
        case ComValue_Type_MAC: {
            const u8* b = d.mac;
            return snprintf(out, room, "%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
        }
        case ComValue_Type_IP:
            return snprintf(out, room, "%u.%u.%u.%u", static_cast<unsigned>(d.ip[0]),
                            static_cast<unsigned>(d.ip[1]), static_cast<unsigned>(d.ip[2]),
                            static_cast<unsigned>(d.ip[3]));
        default:  // NONE and invalid codes: no value text
            if (room > 0) out[0] = '\0';
            return 0;
    }
}

// Reads an unsigned number the way the "%u" family of scanf does on a 64-bit
// C library, on every host: decimal, white space and a sign accepted, a
// negative number wrapped, a 64-bit overflow saturated; the caller cuts it to
// its width. false when no digits were found.
bool readUnsigned(const char* text, const char** end, u64* out) {
    char* stop = nullptr;
    // "-1" wraps to 18446744073709551615, which becomes 255 when cut to 8 bits. Base 10 stops
    // "0x10" after the "0", and the caller then sees text left over.
    unsigned long long v = strtoull(text, &stop, 10);
    if (stop == text) return false;
    *end = stop;
    *out = static_cast<u64>(v);
    return true;
}

// The "%i" family: decimal, "0x" hexadecimal or "0" octal, signed, 64-bit saturated.
bool readSigned(const char* text, const char** end, i64* out) {
    char* stop = nullptr;
    // Base 0 picks the notation from the prefix: "0x1F" is 31 and "010" is 8, whereas readUnsigned
    // takes "010" as 10.
    long long v = strtoll(text, &stop, 0);
    if (stop == text) return false;
    *end = stop;
    *out = static_cast<i64>(v);
    return true;
}

// Reads the whole text as an integer into *field, cut to its width: 0, or
// noDigits when no number starts the text, noDigits - 1 when more follows it.
template <typename T>
int readInteger(const std::string& text, T* field, int noDigits) {
    const char* s = text.c_str();
    const char* end = nullptr;
    T value;
    if constexpr (std::is_unsigned_v<T>) {
        u64 u = 0;
        if (!readUnsigned(s, &end, &u)) return noDigits;
        // Too large a number is cut, not refused: "300" for UI8 stores 44.
        value = static_cast<T>(u);
    } else {
        i64 i = 0;
        if (!readSigned(s, &end, &i)) return noDigits;
        value = static_cast<T>(i);
    }
    // Leading white space is skipped by the conversion, trailing white space is not: " 12" is
    // read, "12 " fails. The field is written only after this check.
    if (static_cast<size_t>(end - s) != text.size()) return noDigits - 1;
    *field = value;
    return 0;
}

// The same for FLOAT (strtof) and DOUBLE (strtod). A NaN takes the sign written in
// the text, which not every C library's conversion keeps.
template <typename T>
int readReal(const std::string& text, T* field, int noDigits) {
    const char* s = text.c_str();
    char* stop = nullptr;
    T value;
    if constexpr (std::is_same_v<T, float>) {
        // strtof rounds once to float; strtod and a cast would round twice and could give a
        // neighbouring value.
        value = strtof(s, &stop);
    } else {
        value = strtod(s, &stop);
    }
    if (stop == s) return noDigits;
    // Range errors are not looked at, so "1e50" as a FLOAT is accepted as infinity.
    if (static_cast<size_t>(stop - s) != text.size()) return noDigits - 1;
    if (std::isnan(value)) {
        // Skips the white space that the conversion skipped too, to reach the sign as it stands in
        // the text.
        const char* sign = s + strspn(s, " \t\n\v\f\r");
        value = std::copysign(std::numeric_limits<T>::quiet_NaN(), *sign == '-' ? T(-1) : T(1));
    }
    *field = value;
    return 0;
}

// Parses the value text (n characters, NUL-terminated copy) for the type of
// scratch; 0 or the type's negative code.
int parseValueText(const std::string& text, ComValue* scratch) {
    // The type already set in scratch picks the reader and the field. A failure can leave scratch
    // partly filled, as with an IP that breaks off, so callers pass a temporary.
    const char* s = text.c_str();
    const size_t n = text.size();
    const char* end = nullptr;
    ComValueData& d = scratch->value;
    u64 u = 0;
    // Valid only after a successful read has set end; the IP case is its one user.
    auto whole = [&]() { return static_cast<size_t>(end - s) == n; };

    switch (scratch->type) {
        // The text is not looked at, so anything between the parentheses is accepted.
        case ComValue_Type_NONE: return 0;
        // Each integer type owns two codes: for UI8, "x" or an empty text gives -6 and "12x" gives
        // -7.
        case ComValue_Type_UI8: return readInteger(text, &d.ui8, -6);
        case ComValue_Type_UI16: return readInteger(text, &d.ui16, -8);
        case ComValue_Type_UI32: return readInteger(text, &d.ui32, -10);
        case ComValue_Type_UI64: return readInteger(text, &d.ui64, -12);
        case ComValue_Type_I8: return readInteger(text, &d.int8, -14);
        case ComValue_Type_I16: return readInteger(text, &d.int16, -16);
        case ComValue_Type_I32: return readInteger(text, &d.int32, -18);
        case ComValue_Type_I64: return readInteger(text, &d.int64, -20);
        case ComValue_Type_BOOL:
            // The length picks both the expected word and the error code: "TRUE" gives -22,
            // "FALSE" gives -23 and "yes" gives -24.
            if (n == 4) {
                if (text != "true" && text != "True") return -22;
                d.boolean = 1;
                return 0;
            }
            if (n == 5) {
                if (text != "false" && text != "False") return -23;
                d.boolean = 0;
                return 0;
            }
            return -24;
        case ComValue_Type_FLOAT: return readReal(text, &d.f32, -25);
        case ComValue_Type_DOUBLE: return readReal(text, &d.f64, -27);
        // A text longer than ComValue_StringMax is cut without an error.
        case ComValue_Type_STRING: putString(scratch, s, n); return 0;
        case ComValue_Type_BUFFER: {
            // Hex pairs as ComValue_ToString writes them, ':' allowed between them.
            int consumed = 0;
            int count = hex_parse_string(s, d.buffer, ComValue_BufferMax, &consumed);
            // Comparing consumed with the length refuses a text that starts with good hex pairs
            // and goes on with something else.
            if (count < 0 || static_cast<size_t>(consumed) != n) return -29;
            scratch->size = static_cast<u8>(count);
            return 0;
        }
        case ComValue_Type_UUID: {
            uuid id;
            if (uuid_Parse(&id, s) != 0) return -30;
            uuid_Export(d.uuid, &id);
            return 0;
        }
        case ComValue_Type_E48ID:
        case ComValue_Type_MAC: {
            const bool mac = scratch->type == ComValue_Type_MAC;
            int consumed = 0;
            // The two types share a reader and a field but keep their own codes, so a caller can
            // tell which type failed.
            if (hex_parse_string(s, d.mac, 6, &consumed) != 6) return mac ? -33 : -31;
            if (static_cast<size_t>(consumed) != n) return mac ? -34 : -32;
            return 0;
        }
        case ComValue_Type_IP: {
            const char* p = s;
            for (int k = 0; k < 4; ++k) {
                if (k > 0) {
                    if (*p != '.') return -35;
                    ++p;
                }
                if (!readUnsigned(p, &end, &u)) return -35;
                d.ip[k] = static_cast<u8>(u);
                p = end;
            }
            if (!whole()) return -36;
            return 0;
        }
        default: return -4;
    }
}

// Stores a double into an integer, BOOL or floating type by the
// floating-to-integer rule; false for the types that take no number (BOOL
// included: arithmetic leaves it alone).
bool storeNumber(ComValue* v, double x) {
    // Only the data field changes; type and size stay. On false the value is untouched, which is
    // how ComValue_Increment and ComValue_Multiply leave texts and byte types alone.
    ComValueData& d = v->value;
    switch (v->type) {
        case ComValue_Type_UI8: d.ui8 = FloatConvert_ToUInt8(x); return true;
        case ComValue_Type_UI16: d.ui16 = FloatConvert_ToUInt16(x); return true;
        case ComValue_Type_UI32: d.ui32 = FloatConvert_ToUInt32(x); return true;
        case ComValue_Type_UI64: d.ui64 = FloatConvert_ToUInt64(x); return true;
        case ComValue_Type_I8: d.int8 = FloatConvert_ToInt8(x); return true;
        case ComValue_Type_I16: d.int16 = FloatConvert_ToInt16(x); return true;
        case ComValue_Type_I32: d.int32 = FloatConvert_ToInt32(x); return true;
        case ComValue_Type_I64: d.int64 = FloatConvert_ToInt64(x); return true;
        case ComValue_Type_FLOAT: d.f32 = FloatConvert_ToFloat(x); return true;
        case ComValue_Type_DOUBLE: d.f64 = x; return true;
        default: return false;
    }
}

// The two overloads let storeReal convert its T with one call, whichever of the two types it is.
double widen(float x) { return FloatConvert_ToDouble(x); }
double widen(double x) { return x; }

// A floating number into a value of the type it has, for SetFloat and
// SetDouble: BOOL true from 1 on, STRING as text with that many decimals
// (as "%2.2f" / "%2.4lf"), numbers by the floating-to-integer rule.
template <typename T>
void storeReal(ComValue* v, T number, int decimals) {
    if (v->type == ComValue_Type_BOOL) {
        // 0.99 gives false, and so does a NaN, because comparing it with 1 is false.
        v->value.boolean = number >= 1 ? 1 : 0;
    } else if (v->type == ComValue_Type_STRING) {
        // The largest double has 309 digits before the point; with a sign, the point and 4
        // decimals that is 315 characters, so the whole text fits. putString then cuts it to the
        // STRING limit.
        char text[512];
        int n = realText(text, sizeof(text), number, decimals);
        putString(v, text, n < 0 ? 0 : static_cast<size_t>(n));
    } else {
        storeNumber(v, widen(number));
    }
}

// The fromReal of ComValue_ToDouble, where no conversion is wanted.
double asIs(double x) { return x; }

// A number type's value as T: an integer is cut to T's width (two's
// complement wrap, as through the unsigned type of each width), BOOL is 1 or
// 0, FLOAT and DOUBLE go through fromReal; every other type reads as 0.
template <typename T>
T numberAs(const ComValue* value, T (*fromReal)(double)) {
    // An I8 of -1 read as u32 gives 4294967295. With T double, 64-bit integers beyond 2^53 are
    // rounded to the nearest double. A STRING is not parsed: "12" reads as 0.
    if (value == nullptr) return 0;
    const ComValueData& d = value->value;
    switch (value->type) {
        case ComValue_Type_UI8: return static_cast<T>(d.ui8);
        case ComValue_Type_UI16: return static_cast<T>(d.ui16);
        case ComValue_Type_UI32: return static_cast<T>(d.ui32);
        case ComValue_Type_UI64: return static_cast<T>(d.ui64);
        case ComValue_Type_I8: return static_cast<T>(d.int8);
        case ComValue_Type_I16: return static_cast<T>(d.int16);
        case ComValue_Type_I32: return static_cast<T>(d.int32);
        case ComValue_Type_I64: return static_cast<T>(d.int64);
        case ComValue_Type_BOOL: return boolOf(value) ? 1 : 0;
        case ComValue_Type_FLOAT: return fromReal(widen(d.f32));
        case ComValue_Type_DOUBLE: return fromReal(d.f64);
        default: return 0;
    }
}

}  // namespace

void ComValue_Clear(ComValue* value) {
    if (value == nullptr) return;
    // Zeroing the whole record also sets the type code to 0, which is NONE.
    memset(value, 0, sizeof(*value));
}

const char* ComValue_Type_ToString(int type) {
    return validType(type) ? ComValue_Type_PRI[type] : "UNKNOWN";
}

u8 ComValue_Type_Parse(const char* name) {
    if (name == nullptr) return ComValue_Type_NONE;
    for (int t = 0; t < ComValue_Type_Count; ++t) {
        // The match is exact, upper case included. An unknown name gives the same result as
        // "NONE", so a caller that must tell them apart cannot do it from this result.
        if (strcmp(name, ComValue_Type_PRI[t]) == 0) return static_cast<u8>(t);
    }
    return ComValue_Type_NONE;
}

// An invalid code gives -1, which keeps it distinct from NONE with its 0 bits.
int ComValue_GetBitSize(int type) { return validType(type) ? ComValue_Type_BitSize[type] : -1; }

int ComValue_IsNumber(const ComValue* value) {
    if (value == nullptr) return 0;
    // Relies on the integer codes lying side by side from UI8 to I64. BOOL lies outside that range
    // and is not a number here, although numberAs reads it as 1 or 0.
    return (value->type >= ComValue_Type_UI8 && value->type <= ComValue_Type_I64) ||
                   value->type == ComValue_Type_FLOAT || value->type == ComValue_Type_DOUBLE
               ? 1
               : 0;
}

// Takes a non-const value because it may repair it: a STRING gets its last NUL set, and a
// fixed-size type gets its size field refreshed.
int ComValue_GetSize(ComValue* value) {
    if (value == nullptr || value->type == ComValue_Type_NONE || !validType(value->type)) return 0;
    switch (value->type) {
        case ComValue_Type_BOOL: return 1;
        case ComValue_Type_STRING:
            value->value.string[ComValue_StringMax] = '\0';
            // Measured from the text and not from the size field; the NUL counts, so "abc" gives
            // 4.
            return static_cast<int>(strlen(value->value.string)) + 1;
        case ComValue_Type_BUFFER: return value->size;
        default:
            value->size = static_cast<u8>(ComValue_Type_BitSize[value->type] / 8);
            return value->size;
    }
}

void ComValue_SetUInt8(ComValue* value, u8 number) {
    if (value == nullptr) return;
    // Replaces the value whatever type it had, unlike ComValue_SetFloat without force, which
    // converts to the existing type.
    ComValue_Clear(value);
    value->type = ComValue_Type_UI8;
    value->size = 1;
    value->value.ui8 = number;
}

int ComValue_SetString(ComValue* value, const char* text, u8 truncate) {
    if (value == nullptr || text == nullptr) return -1;
    // One character past the limit is enough to know that the text is too long.
    size_t length = strnlen(text, ComValue_StringMax + 1);
    if (length > static_cast<size_t>(ComValue_StringMax)) {
        // Refused before anything is written, so the old value stays.
        if (truncate == 0) return -1;
        length = ComValue_StringMax;
    }
    // The text may lie inside the value itself: copy it out before clearing.
    char copy[ComValue_StringMax + 1];
    memcpy(copy, text, length);
    ComValue_Clear(value);
    value->type = ComValue_Type_STRING;
    // The size includes the NUL, in line with what ComValue_GetSize returns for a STRING.
    value->size = static_cast<u8>(length + 1);
    putString(value, copy, length);
    return 0;
}

void ComValue_SetFloat(ComValue* value, float number, u8 force) {
    if (value == nullptr) return;
    // With force the value becomes a FLOAT whatever it was; without it the type stays and the
    // number is converted. The size field is not touched here, but ComValue_GetSize sets it.
    if (force != 0) {
        value->type = ComValue_Type_FLOAT;
        value->value.f32 = number;
        return;
    }
    if (value->type == ComValue_Type_FLOAT) {
        // Stored directly, so the number does not go to double and back.
        value->value.f32 = number;
    } else {
        storeReal(value, number, 2);
    }
}

void ComValue_SetDouble(ComValue* value, double number, u8 force) {
    if (value == nullptr) return;
    if (force != 0) {
        value->type = ComValue_Type_DOUBLE;
        value->value.f64 = number;
        return;
    }
    // A DOUBLE needs no shortcut of its own, as storeNumber assigns the number unchanged.
    storeReal(value, number, 4);
}

// The target keeps its type and the source is converted to it. Targets of type NONE, BUFFER, UUID,
// E48ID, MAC or IP give -1, even when the source has the same type.
int ComValue_SetSmart(ComValue* value, const ComValue* source) {
    if (value == nullptr || source == nullptr) return -1;
    ComValueData& d = value->value;
    switch (value->type) {
        // The narrow types go through 32 bits and are then cut, so a UI16 of 300 becomes 44 in a
        // UI8.
        case ComValue_Type_UI8: d.ui8 = static_cast<u8>(ComValue_ToUInt32(source)); return 0;
        case ComValue_Type_UI16: d.ui16 = static_cast<u16>(ComValue_ToUInt32(source)); return 0;
        case ComValue_Type_UI32: d.ui32 = ComValue_ToUInt32(source); return 0;
        case ComValue_Type_UI64: d.ui64 = ComValue_ToUInt64(source); return 0;
        case ComValue_Type_I8: d.int8 = static_cast<i8>(ComValue_ToInt32(source)); return 0;
        case ComValue_Type_I16: d.int16 = static_cast<i16>(ComValue_ToInt32(source)); return 0;
        case ComValue_Type_I32: d.int32 = ComValue_ToInt32(source); return 0;
        case ComValue_Type_I64: d.int64 = ComValue_ToInt64(source); return 0;
        case ComValue_Type_BOOL: d.boolean = ComValue_ToBool(source) ? 1 : 0; return 0;
        case ComValue_Type_FLOAT: d.f32 = ComValue_ToFloat(source); return 0;
        case ComValue_Type_DOUBLE: d.f64 = ComValue_ToDouble(source); return 0;
        case ComValue_Type_STRING: {
            // A text of its own rather than g_StringBuffer, which the caller may hold.
            char text[512];
            // The ex form is used, so a BOOL source becomes "true" or "false" in lower case.
            int n = valueText(source, true, text, sizeof(text));
            size_t length = n < 0 ? 0 : static_cast<size_t>(n);
            // valueText reports the full length even when it had to cut, so the length is limited
            // to what text really holds.
            if (length >= sizeof(text)) length = sizeof(text) - 1;
            putString(value, text, length);
            return 0;
        }
        default: return -1;
    }
}

const char* ComValue_ToString(const ComValue* value) {
    // A constant text, so g_StringBuffer keeps its content in this case.
    if (value == nullptr) return "NULL()";
    const size_t room = sizeof(g_StringBuffer);
    int head = snprintf(g_StringBuffer, room, "%s(", ComValue_Type_ToString(value->type));
    size_t at = static_cast<size_t>(head);
    // The value is written straight after the "(", as in "UI8(5)". FLOAT shows 2 decimals and
    // DOUBLE 4, so 1.234 as a FLOAT is read back as 1.23. An invalid code prints "UNKNOWN()",
    // which ComValue_Parse refuses with -4.
    int body = valueText(value, false, g_StringBuffer + at, room - at);
    at += static_cast<size_t>(body);
    if (at + 2 > room) at = room - 2;  // cannot happen for the texts above; keeps the ")" in
    g_StringBuffer[at] = ')';
    g_StringBuffer[at + 1] = '\0';
    return g_StringBuffer;
}

const char* ComValue_ToString_ex(const ComValue* value) {
    if (value == nullptr) {
        g_StringBuffer[0] = '\0';
        return g_StringBuffer;
    }
    // The value alone, without the type name, so ComValue_Parse cannot read this form back.
    valueText(value, true, g_StringBuffer, sizeof(g_StringBuffer));
    return g_StringBuffer;
}

// Success gives the number of characters used, up to and including the ")"; whatever follows is
// ignored, so a caller can continue from there. Failures are negative.
int ComValue_Parse(const char* text, ComValue* out) {
    if (text == nullptr) return -1;
    const char* open = strchr(text, '(');
    if (open == nullptr) return -2;
    size_t nameLength = static_cast<size_t>(open - text);
    if (nameLength < 1 || nameLength > 15) return -3;
    int type = -1;
    for (int t = 0; t < ComValue_Type_Count; ++t) {
        const char* name = ComValue_Type_PRI[t];
        // The name in the text ends at "(" and not at a NUL, so length and bytes are compared
        // separately. The length check also keeps "I8" from matching the start of a longer name.
        if (strlen(name) == nameLength && memcmp(name, text, nameLength) == 0) {
            type = t;
            break;
        }
    }
    if (type < 0) return -4;
    const char* start = open + 1;
    // The first ")" ends the value: "STRING(a)b)" gives the text "a" and the result 9.
    const char* close = strchr(start, ')');
    if (close == nullptr) return -5;

    ComValue scratch;
    ComValue_Clear(&scratch);
    scratch.type = static_cast<u8>(type);
    // A starting size from the table. A BUFFER replaces it with its byte count, while a STRING
    // keeps 128 whatever the length of its text.
    scratch.size = static_cast<u8>(ComValue_Type_BitSize[type] / 8);
    // The value text alone, so that no reading looks past the ")".
    std::string valueText(start, static_cast<size_t>(close - start));
    int rc = parseValueText(valueText, &scratch);
    if (rc != 0) return rc;
    // With a null out the text is only checked. On failure the caller's value has not been
    // touched.
    if (out != nullptr) *out = scratch;
    return static_cast<int>(close - text) + 1;
}

int ComValue_ParseJSON(const json_t* object, const char* name, ComValue* value) {
    if (value == nullptr) return -1;
    // Cleared up front, so a missing name or an unreadable text leaves NONE and not the previous
    // value.
    ComValue_Clear(value);
    const char* text = nullptr;
    if (jansson_extend_getStringValueByName(object, name, &text) != 0 || text == nullptr) return -1;
    return ComValue_Parse(text, value);
}

// 0 means equal and 1 different; the result gives no ordering. Two null pointers are equal.
unsigned ComValue_Compare(const ComValue* first, const ComValue* second) {
    if (first == nullptr || second == nullptr) return first == second ? 0u : 1u;
    const ComValueData& a = first->value;
    const ComValueData& b = second->value;
    if (first->type != second->type) {
        // The type of the first argument sets the tolerance, so the order matters: FLOAT 1.0
        // against DOUBLE 1.005 gives 0, the same pair swapped gives 1.
        if (first->type == ComValue_Type_FLOAT && second->type == ComValue_Type_DOUBLE) {
            return std::fabs(a.f32 - FloatConvert_ToFloat(b.f64)) <= kFloatTolerance ? 0u : 1u;
        }
        if (first->type == ComValue_Type_DOUBLE && second->type == ComValue_Type_FLOAT) {
            return std::fabs(a.f64 - static_cast<double>(b.f32)) <= kDoubleTolerance ? 0u : 1u;
        }
        return 1u;
    }
    bool equal = true;
    switch (first->type) {
        case ComValue_Type_UI8:
        // Signed and unsigned share a comparison, since equal bits mean equal values in either
        // reading.
        case ComValue_Type_I8: equal = a.ui8 == b.ui8; break;
        // Through boolOf, so the bytes 0 and 2 are equal, both being false.
        case ComValue_Type_BOOL: equal = boolOf(first) == boolOf(second); break;
        case ComValue_Type_UI16:
        case ComValue_Type_I16: equal = a.ui16 == b.ui16; break;
        case ComValue_Type_UI32:
        case ComValue_Type_I32: equal = a.ui32 == b.ui32; break;
        case ComValue_Type_UI64:
        case ComValue_Type_I64: equal = a.ui64 == b.ui64; break;
        // A NaN differs from everything, itself included, because a comparison with NaN is false.
        case ComValue_Type_FLOAT: equal = std::fabs(a.f32 - b.f32) < kFloatTolerance; break;
        case ComValue_Type_DOUBLE: equal = std::fabs(a.f64 - b.f64) < kDoubleTolerance; break;
        case ComValue_Type_STRING: equal = strncmp(a.string, b.string, ComValue_StringMax) == 0; break;
        case ComValue_Type_BUFFER:
            // Sizes are compared first, so the length of the first buffer then holds for both.
            equal = first->size == second->size &&
                    memcmp(a.buffer, b.buffer, bufferLength(first)) == 0;
            break;
        case ComValue_Type_UUID: equal = memcmp(a.uuid, b.uuid, 16) == 0; break;
        case ComValue_Type_E48ID:
        case ComValue_Type_MAC: equal = memcmp(a.mac, b.mac, 6) == 0; break;
        case ComValue_Type_IP: equal = memcmp(a.ip, b.ip, 4) == 0; break;
        default: equal = true; break;  // NONE and invalid codes
    }
    return equal ? 0u : 1u;
}

// Computes first minus second into the data of out only; its type and size stay as the caller set
// them. Different types give 1 and write nothing.
int ComValue_GetDelta(const ComValue* first, const ComValue* second, ComValue* out) {
    if (first == nullptr || second == nullptr || out == nullptr) return -1;
    if (first->type != second->type) return 1;
    const ComValueData& a = first->value;
    const ComValueData& b = second->value;
    ComValueData& d = out->value;
    // Integers wrap: the subtraction runs unsigned and is cut to the width.
    switch (first->type) {
        // 5 minus 10 gives 251.
        case ComValue_Type_UI8: d.ui8 = static_cast<u8>(a.ui8 - b.ui8); break;
        case ComValue_Type_UI16: d.ui16 = static_cast<u16>(a.ui16 - b.ui16); break;
        case ComValue_Type_UI32: d.ui32 = a.ui32 - b.ui32; break;
        case ComValue_Type_UI64: d.ui64 = a.ui64 - b.ui64; break;
        case ComValue_Type_I8:
            // The bytes are subtracted as unsigned and the result is cut to 8 bits, so -128 minus
            // 1 wraps to 127.
            d.int8 = static_cast<i8>(static_cast<u8>(static_cast<u8>(a.int8) - static_cast<u8>(b.int8)));
            break;
        case ComValue_Type_I16:
            d.int16 = static_cast<i16>(
                static_cast<u16>(static_cast<u16>(a.int16) - static_cast<u16>(b.int16)));
            break;
        case ComValue_Type_I32:
            d.int32 = static_cast<i32>(static_cast<u32>(a.int32) - static_cast<u32>(b.int32));
            break;
        case ComValue_Type_I64:
            d.int64 = static_cast<i64>(static_cast<u64>(a.int64) - static_cast<u64>(b.int64));
            break;
        // The delta of two BOOLs is 1 when they differ.
        case ComValue_Type_BOOL: d.boolean = boolOf(first) != boolOf(second) ? 1 : 0; break;
        case ComValue_Type_FLOAT: d.f32 = a.f32 - b.f32; break;
        case ComValue_Type_DOUBLE: d.f64 = a.f64 - b.f64; break;
        // Text and byte types have no delta: out is left alone, and the result is still 0.
        default: break;
    }
    return 0;
}

double ComValue_ToDouble(const ComValue* value) { return numberAs<double>(value, asIs); }

float ComValue_ToFloat(const ComValue* value) {
    // Returned as it is, since numberAs would take the float to double and back.
    if (value != nullptr && value->type == ComValue_Type_FLOAT) return value->value.f32;
    return numberAs<float>(value, FloatConvert_ToFloat);
}

// numberAs wraps integers, so a UI32 of 4294967295 gives -1 here; only FLOAT and DOUBLE use the
// function passed in. The other integer readers below follow the same pattern.
i32 ComValue_ToInt32(const ComValue* value) { return numberAs<i32>(value, FloatConvert_ToInt32); }

u32 ComValue_ToUInt32(const ComValue* value) { return numberAs<u32>(value, FloatConvert_ToUInt32); }

i64 ComValue_ToInt64(const ComValue* value) { return numberAs<i64>(value, FloatConvert_ToInt64); }

u64 ComValue_ToUInt64(const ComValue* value) { return numberAs<u64>(value, FloatConvert_ToUInt64); }

int ComValue_ToBool(const ComValue* value) {
    if (value == nullptr) return 0;
    const ComValueData& d = value->value;
    switch (value->type) {
        case ComValue_Type_UI8: return d.ui8 != 0;
        case ComValue_Type_UI16: return d.ui16 != 0;
        case ComValue_Type_UI32: return d.ui32 != 0;
        case ComValue_Type_UI64: return d.ui64 != 0;
        // Signed numbers are true only above zero, so -5 is false, while any nonzero unsigned
        // number is true.
        case ComValue_Type_I8: return d.int8 > 0;
        case ComValue_Type_I16: return d.int16 > 0;
        case ComValue_Type_I32: return d.int32 > 0;
        case ComValue_Type_I64: return d.int64 > 0;
        case ComValue_Type_BOOL: return boolOf(value) ? 1 : 0;
        // Same threshold as in storeReal: 0.99 is false and 1.0 is true.
        case ComValue_Type_FLOAT: return d.f32 >= 1.0f;
        case ComValue_Type_DOUBLE: return d.f64 >= 1.0;
        case ComValue_Type_STRING:
            // Comparing 5 characters takes in the NUL, so "trueX" does not match.
            return strncmp(d.string, "true", 5) == 0 || strncmp(d.string, "True", 5) == 0;
        default: return 0;
    }
}

int ComValue_ToUUID(const ComValue* value, uuid* out) {
    if (out == nullptr) return -1;
    if (value == nullptr || value->type != ComValue_Type_UUID) return -2;
    uuid_Set(out, value->value.uuid);
    return 0;
}

void ComValue_Increment(ComValue* value, double delta) {
    if (value == nullptr) return;
    // The sum is made in double, so 64-bit integers are exact only up to 2^53. The result goes
    // back into the type the value already has.
    storeNumber(value, ComValue_ToDouble(value) + delta);
}

void ComValue_Decrement(ComValue* value, int n) {
    // Converted to double before the sign changes, because negating the smallest int would
    // overflow.
    ComValue_Increment(value, -static_cast<double>(n));
}

void ComValue_Multiply(ComValue* value, double factor) {
    if (value == nullptr) return;
    storeNumber(value, ComValue_ToDouble(value) * factor);
}

int ComValue_WriteToBuffer(const ComValue* value, void* bytes, size_t room) {
    if (value == nullptr || !validType(value->type)) return -1;
    const int size = imageSize(value->type);
    // Checked before the first byte is written, so -2 leaves the target untouched.
    if (room < static_cast<size_t>(size)) return -2;
    // NONE has an empty image, so a null pointer is accepted for it and the result is 0.
    if (size > 0 && bytes == nullptr) return -2;
    u8* dst = static_cast<u8*>(bytes);
    const ComValueData& d = value->value;
    switch (value->type) {
        case ComValue_Type_UI8: return Memory_UInt8ToBuffer(&d.ui8, dst);
        case ComValue_Type_I8: return Memory_Int8ToBuffer(&d.int8, dst);
        case ComValue_Type_UI16: return Memory_UInt16ToBuffer(&d.ui16, dst);
        case ComValue_Type_I16: return Memory_Int16ToBuffer(&d.int16, dst);
        case ComValue_Type_UI32: return Memory_UInt32ToBuffer(&d.ui32, dst);
        case ComValue_Type_I32: return Memory_Int32ToBuffer(&d.int32, dst);
        case ComValue_Type_UI64: return Memory_UInt64ToBuffer(&d.ui64, dst);
        case ComValue_Type_I64: return Memory_Int64ToBuffer(&d.int64, dst);
        case ComValue_Type_BOOL: dst[0] = boolOf(value) ? 1 : 0; return 1;
        case ComValue_Type_FLOAT: return Memory_Float32ToBuffer(&d.f32, dst);
        case ComValue_Type_DOUBLE: return Memory_Double64ToBuffer(&d.f64, dst);
        default:  // text and byte types: the first bytes of the area as they are
            // The full slot is copied whatever the content: a STRING takes 128 bytes even when its
            // text is short.
            if (size > 0) memcpy(dst, d.raw, static_cast<size_t>(size));
            return size;
    }
}

int ComValue_ReadFromBuffer(ComValue* value, const void* bytes, size_t length) {
    // The image does not carry its type, so the caller sets value->type before reading, to the
    // type used when writing.
    if (value == nullptr || !validType(value->type)) return -1;
    const int size = imageSize(value->type);
    if (length < static_cast<size_t>(size)) return -2;
    if (size > 0 && bytes == nullptr) return -2;
    const u8* src = static_cast<const u8*>(bytes);
    ComValueData& d = value->value;
    switch (value->type) {
        case ComValue_Type_UI8: return Memory_ParseUInt8(src, &d.ui8);
        case ComValue_Type_I8: return Memory_ParseInt8(src, &d.int8);
        case ComValue_Type_UI16: return Memory_ParseUInt16(src, &d.ui16);
        case ComValue_Type_I16: return Memory_ParseInt16(src, &d.int16);
        case ComValue_Type_UI32: return Memory_ParseUInt32(src, &d.ui32);
        case ComValue_Type_I32: return Memory_ParseInt32(src, &d.int32);
        case ComValue_Type_UI64: return Memory_ParseUInt64(src, &d.ui64);
        case ComValue_Type_I64: return Memory_ParseInt64(src, &d.int64);
        // Only the byte 1 becomes true, the same rule as in boolOf.
        case ComValue_Type_BOOL: d.boolean = src[0] == 1 ? 1 : 0; return 1;
        case ComValue_Type_FLOAT: return Memory_ParseFloat32(src, &d.f32);
        case ComValue_Type_DOUBLE: return Memory_ParseDouble64(src, &d.f64);
        case ComValue_Type_STRING:
            // A stored slot may hold 128 characters without a NUL: end the text after them.
            memcpy(d.raw, src, static_cast<size_t>(size));
            d.string[ComValue_StringMax] = '\0';
            return size;
        default:
            if (size > 0) memcpy(d.raw, src, static_cast<size_t>(size));
            return size;
    }
}

void ComValue_Randomize(ComValue* value, int type) {
    if (value == nullptr) return;
    value->type = static_cast<u8>(type);
    uuid id;
    // One generated uuid supplies up to 16 bytes, as many as the largest type filled below needs.
    uuid_Generate(&id);
    u8 bytes[16];
    uuid_Export(bytes, &id);
    ComValueData& d = value->value;
    switch (type) {
        case ComValue_Type_UI8:
        case ComValue_Type_I8: memcpy(d.raw, bytes, 1); break;
        case ComValue_Type_UI16:
        case ComValue_Type_I16: memcpy(d.raw, bytes, 2); break;
        case ComValue_Type_UI32:
        case ComValue_Type_I32:
        // The bits are taken as they come, so a random FLOAT or DOUBLE can also be a NaN or an
        // infinity.
        case ComValue_Type_FLOAT:
        case ComValue_Type_IP: memcpy(d.raw, bytes, 4); break;
        case ComValue_Type_UI64:
        case ComValue_Type_I64:
        case ComValue_Type_DOUBLE: memcpy(d.raw, bytes, 8); break;
        // True for 129 to 255, which is 127 of the 256 byte values.
        case ComValue_Type_BOOL: d.boolean = bytes[0] > 128 ? 1 : 0; break;
        case ComValue_Type_UUID: memcpy(d.uuid, bytes, 16); break;
        case ComValue_Type_E48ID:
        case ComValue_Type_MAC: memcpy(d.mac, bytes, 6); break;
        // NONE, STRING and BUFFER get only the type code; their data and size stay as they were.
        default: break;
    }
}

const char* ComValue_RandomizeToString(int type) {
    ComValue value;
    // Needed because some types are not filled: a STRING then prints as "STRING()" and not as
    // leftover stack bytes.
    ComValue_Clear(&value);
    ComValue_Randomize(&value, type);
    // The value is local, but the text lies in g_StringBuffer and so outlives this call.
    return ComValue_ToString(&value);
}
