/*
 * Reads typed values out of jansson trees, either a named member or the value handed in. Each
 * single-value getter turns a null out away, finds its value with Target, maps a null from there
 * to a code, then converts or hands out what it found. ContainerOf and NumberOf hold that sequence
 * for the container getters and most numeric ones; the double, boolean and string getters spell it
 * out, as they accept other sets of types. The underscore variants run the same getters through
 * JSONMember_FirstOf.
 */
#include "VanuCore/Libs/JSON/jansson_extend.h"

#include <cstdlib>

#include "VanuCore/Libs/FloatConvert.h"

namespace {

// The member named, or the value itself without a name; null when absent.
const json_t* Target(const json_t* value, const char* name) {
    // json_object_get returns null for a null value, a value that is not an object and an absent
    // name alike, so the getters report all three as -2.
    return name != nullptr ? json_object_get(value, name) : value;
}

// -2 for a missing member, -3 for a null value read by itself.
int Absent(const char* name) { return name != nullptr ? JSONMember_Missing : JSONMember_WrongType; }

// The object or array getters: the value of that jansson type, handed out.
int ContainerOf(const json_t* value, const char* name, json_t** out, json_type type) {
    if (out == nullptr) return JSONMember_WrongType;
    const json_t* v = Target(value, name);
    // This test has to come before json_typeof, which reads through the pointer.
    if (v == nullptr) return Absent(name);
    if (json_typeof(v) != type) return JSONMember_WrongType;
    *out = const_cast<json_t*>(v);
    return 0;
}

// The numeric getters that take integers and reals: an integer is converted
// to T (cut to the width of an integer T), a real goes through the saturating
// rule fromReal; anything else is the wrong type.
template <typename T>
int NumberOf(const json_t* value, const char* name, T* out, T (*fromReal)(double)) {
    if (out == nullptr) return JSONMember_WrongType;
    const json_t* v = Target(value, name);
    if (v == nullptr) return Absent(name);
    // For T = i32 the integer 4294967297 is stored as 1, its low 32 bits, while the real
    // 4294967297.0 saturates in fromReal. For T = float the cast rounds: 16777217 is stored as
    // 16777216.
    if (json_is_integer(v)) {
        *out = static_cast<T>(json_integer_value(v));
    } else if (json_is_real(v)) {
        *out = fromReal(json_real_value(v));
    } else {
        return JSONMember_WrongType;
    }
    return 0;
}

}  // namespace

int jansson_extend_getNodeByName(const json_t* value, const char* name, json_t** out) {
    return ContainerOf(value, name, out, JSON_OBJECT);
}

int jansson_extend_getIntValueByName(const json_t* value, const char* name, i32* out) {
    return NumberOf(value, name, out, FloatConvert_ToInt32);
}

int jansson_extend_getUIntValueByName(const json_t* value, const char* name, u32* out) {
    return NumberOf(value, name, out, FloatConvert_ToUInt32);
}

int jansson_extend_getUInt64ValueByName(const json_t* value, const char* name, u64* out) {
    return NumberOf(value, name, out, FloatConvert_ToUInt64);
}

// Reads through a local i32, so the result is the same whether long has 32 or 64 bits: the integer
// 5000000000 gives 705032704 on both. The inner getter sees only the address of v, so a null out
// is caught here.
int jansson_extend_getLngValueByName(const json_t* value, const char* name, long* out) {
    if (out == nullptr) return JSONMember_WrongType;
    i32 v;
    const int rc = jansson_extend_getIntValueByName(value, name, &v);
    if (rc == 0) *out = v;
    return rc;
}

int jansson_extend_getULngValueByName(const json_t* value, const char* name, unsigned long* out) {
    if (out == nullptr) return JSONMember_WrongType;
    u32 v;
    const int rc = jansson_extend_getUIntValueByName(value, name, &v);
    if (rc == 0) *out = v;
    return rc;
}

int jansson_extend_getDblValueByName(const json_t* value, const char* name, double* out) {
    if (out == nullptr) return JSONMember_WrongType;
    const json_t* v = Target(value, name);
    if (v == nullptr) return Absent(name);
    if (json_is_real(v)) {
        *out = json_real_value(v);
    } else if (json_is_integer(v)) {
        *out = static_cast<double>(json_integer_value(v));
    } else if (json_is_string(v)) {
        const char* text = json_string_value(v);
        char* end = nullptr;
        const double d = strtod(text, &end);
        // strtod leaves end at the first character it did not use: "1.5x" stops at the x and gives
        // -4. The empty string leaves end on the terminator and reads as 0.0, but a single space
        // gives -4.
        if (*end != '\0') return JSONMember_BadText;
        *out = d;
    } else {
        return JSONMember_WrongType;
    }
    return 0;
}

int jansson_extend_getFloatValueByName(const json_t* value, const char* name, float* out) {
    return NumberOf(value, name, out, FloatConvert_ToFloat);
}

// Numbers are compared with zero without being converted first, so 0.5 gives 1 where a cut to
// integer would have made it 0; -3 gives 0.
int jansson_extend_getBoolValueByName(const json_t* value, const char* name, u8* out) {
    if (out == nullptr) return JSONMember_WrongType;
    const json_t* v = Target(value, name);
    if (v == nullptr) return Absent(name);
    if (json_is_integer(v)) {
        *out = json_integer_value(v) > 0 ? 1 : 0;
    } else if (json_is_real(v)) {
        *out = json_real_value(v) > 0.0 ? 1 : 0;
    } else if (json_is_boolean(v)) {
        *out = json_is_true(v) ? 1 : 0;
    } else {
        return JSONMember_WrongType;
    }
    return 0;
}

int jansson_extend_getStringValueByName(const json_t* value, const char* name, const char** out) {
    if (out == nullptr) return JSONMember_WrongType;
    const json_t* v = Target(value, name);
    // A null value read by itself gives -1 here, not -3. From the array variant, -1 can thus mean
    // that no entry was tried or that the last one was not a string.
    if (v == nullptr) return name != nullptr ? JSONMember_Missing : JSONMember_NotObject;
    if (!json_is_string(v)) return JSONMember_NotObject;
    *out = json_string_value(v);
    return 0;
}

int jansson_extend_getArrayByName(const json_t* value, const char* name, json_t** out) {
    return ContainerOf(value, name, out, JSON_ARRAY);
}

int jansson_extend_getNodeByName_(json_t* const* values, int count, const char* name, json_t** out) {
    return JSONMember_FirstOf(values, count, name, out, jansson_extend_getNodeByName);
}
// With the name a and the entries null, {"a":"x"}, {"a":7}, the null is skipped, the second gives
// -3 and the third stores 7 and returns 0. A wrong type does not stop the search, and the out
// keeps its old value until an entry succeeds.
int jansson_extend_getIntValueByName_(json_t* const* values, int count, const char* name, i32* out) {
    return JSONMember_FirstOf(values, count, name, out, jansson_extend_getIntValueByName);
}
int jansson_extend_getUIntValueByName_(json_t* const* values, int count, const char* name, u32* out) {
    return JSONMember_FirstOf(values, count, name, out, jansson_extend_getUIntValueByName);
}
int jansson_extend_getUInt64ValueByName_(json_t* const* values, int count, const char* name, u64* out) {
    return JSONMember_FirstOf(values, count, name, out, jansson_extend_getUInt64ValueByName);
}
int jansson_extend_getLngValueByName_(json_t* const* values, int count, const char* name, long* out) {
    return JSONMember_FirstOf(values, count, name, out, jansson_extend_getLngValueByName);
}
int jansson_extend_getULngValueByName_(json_t* const* values, int count, const char* name, unsigned long* out) {
    return JSONMember_FirstOf(values, count, name, out, jansson_extend_getULngValueByName);
}
int jansson_extend_getDblValueByName_(json_t* const* values, int count, const char* name, double* out) {
    return JSONMember_FirstOf(values, count, name, out, jansson_extend_getDblValueByName);
}
int jansson_extend_getFloatValueByName_(json_t* const* values, int count, const char* name, float* out) {
    return JSONMember_FirstOf(values, count, name, out, jansson_extend_getFloatValueByName);
}
int jansson_extend_getBoolValueByName_(json_t* const* values, int count, const char* name, u8* out) {
    return JSONMember_FirstOf(values, count, name, out, jansson_extend_getBoolValueByName);
}
int jansson_extend_getStringValueByName_(json_t* const* values, int count, const char* name, const char** out) {
    return JSONMember_FirstOf(values, count, name, out, jansson_extend_getStringValueByName);
}
int jansson_extend_getArrayByName_(json_t* const* values, int count, const char* name, json_t** out) {
    return JSONMember_FirstOf(values, count, name, out, jansson_extend_getArrayByName);
}

// The codes differ from the getters', where -2 means absent. A null name is refused instead of
// selecting the value itself. jansson numbers true and false as separate types, so one call can
// ask for only one of them.
int jansson_extend_check(const json_t* object, const char* name, int type) {
    if (name == nullptr) return -1;
    const json_t* v = json_object_get(object, name);
    if (v == nullptr) return -1;
    return static_cast<int>(json_typeof(v)) == type ? 0 : -2;
}
