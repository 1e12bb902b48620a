/*
 * Reads named members of json-parser objects and converts them, strings included, to the type
 * asked for. Control runs in layers: Member scans the object for the name, NumberMember adds the
 * null checks and the filter on types, and NumberOf picks the conversion by the stored type, with
 * a TextTo helper for strings. Getters with other type rules call Member themselves. The helpers
 * write their out only once the whole text is accepted, which is how a failed call leaves the
 * caller's number untouched.
 */
#include "VanuCore/Libs/JSON/json_extend.h"

#include <json.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "VanuCore/Libs/FloatConvert.h"

namespace {

// The member of that name: 0 and *member set, or -1 / -2 (value and name non-null).
int Member(const json_value* value, const char* name, const json_value** member) {
    if (value->type != json_object) return JSONMember_NotObject;
    // Entries are compared one by one, so a lookup takes time in proportion to the object's size.
    // With {"a":1,"a":2} the name a finds 1.
    for (unsigned int i = 0; i < value->u.object.length; i++) {
        const json_object_entry& e = value->u.object.values[i];
        if (e.name != nullptr && strcmp(e.name, name) == 0) {
            *member = e.value;
            return 0;
        }
    }
    return JSONMember_Missing;
}

// Looks the member up for a numeric getter; -3 for containers, booleans and nulls.
int NumberMember(const json_value* value, const char* name, const void* out, const json_value** member) {
    if (value == nullptr || name == nullptr || out == nullptr) return JSONMember_WrongType;
    const int rc = Member(value, name, member);
    if (rc != 0) return rc;
    const json_type t = (*member)->type;
    // After a 0 the member is an integer, a double or a string; NumberOf and the float getter rely
    // on this when their default branch reads u.string.
    if (t != json_integer && t != json_double && t != json_string) return JSONMember_WrongType;
    return 0;
}

// strtol to a 32-bit long: the whole text, saturating.
int TextToInt32(const char* text, i32* out) {
    char* end = nullptr;
    // strtoll itself stops at the 64-bit limits, so even a text of 30 digits arrives as a value
    // the clamp below can handle. "3.7" stops at the point and gives -4, and so does a lone space;
    // "" gives 0.
    const long long v = strtoll(text, &end, 10);
    if (*end != '\0') return JSONMember_BadText;
    *out = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<i32>(v);
    return 0;
}

// strtoul to a 32-bit unsigned long: a negative text wraps, a magnitude past
// 32 bits saturates, the way the conversion behaves on a 32-bit long.
int TextToUInt32(const char* text, u32* out) {
    const char* p = text;
    while (isspace(static_cast<unsigned char>(*p))) p++;
    // The sign is handled here because strtoull would negate in 64 bits: "-5" would become
    // 18446744073709551611 and saturate, while the 32-bit negation below gives 4294967291.
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') p++;
    // Only digits may follow the sign: strtoull would take more white space or a second sign.
    if (*p < '0' || *p > '9') {
        if (*text != '\0') return JSONMember_BadText;
        *out = 0;  // the empty text
        return 0;
    }
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a leftover ERANGE would
    // make a small number saturate.
    errno = 0;
    const unsigned long long magnitude = strtoull(p, &end, 10);
    if (*end != '\0') return JSONMember_BadText;
    if (errno == ERANGE || magnitude > UINT32_MAX) {
        *out = UINT32_MAX;
    } else {
        const u32 m = static_cast<u32>(magnitude);
        *out = negative ? static_cast<u32>(0u - m) : m;
    }
    return 0;
}

// Leaves sign and range to strtoull: "-1" wraps to 18446744073709551615, and a positive text past
// 64 bits yields that same maximum.
int TextToUInt64(const char* text, u64* out) {
    char* end = nullptr;
    const unsigned long long v = strtoull(text, &end, 10);
    if (*end != '\0') return JSONMember_BadText;
    *out = v;
    return 0;
}

// strtod takes more spellings than the integer helpers: "1e3" and "0x10" read as 1000 and 16 here
// but give -4 there.
int TextToDouble(const char* text, double* out) {
    char* end = nullptr;
    const double v = strtod(text, &end);
    if (*end != '\0') return JSONMember_BadText;
    *out = v;
    return 0;
}

double AsIs(double x) { return x; }

// The Int, UInt, UInt64 and Dbl getters: an integer converted to T (cut to
// the width of an integer T), a double through fromDouble, a string through
// fromText.
template <typename T>
int NumberOf(const json_value* value, const char* name, T* out, T (*fromDouble)(double),
             int (*fromText)(const char*, T*)) {
    const json_value* m = nullptr;
    const int rc = NumberMember(value, name, out, &m);
    if (rc != 0) return rc;
    switch (m->type) {
        // For T = i32 the integer 4294967297 becomes 1, while the same number held as a double or
        // a string saturates to 2147483647.
        case json_integer: *out = static_cast<T>(m->u.integer); return 0;
        case json_double: *out = fromDouble(m->u.dbl); return 0;
        default: return fromText(m->u.string.ptr, out);
    }
}

}  // namespace

// Every member type counts as found: a member holding JSON null returns 0 with a node of type
// json_null, not a null pointer.
int json_extend_getNodeByName(const json_value* value, const char* name, json_value** out) {
    if (value == nullptr || out == nullptr) return JSONMember_WrongType;
    *out = nullptr;
    if (name == nullptr) return JSONMember_WrongType;
    const json_value* member = nullptr;
    const int rc = Member(value, name, &member);
    if (rc != 0) return rc;
    *out = const_cast<json_value*>(member);
    return 0;
}

int json_extend_getIntValueByName(const json_value* value, const char* name, i32* out) {
    return NumberOf(value, name, out, FloatConvert_ToInt32, TextToInt32);
}

int json_extend_getUIntValueByName(const json_value* value, const char* name, u32* out) {
    return NumberOf(value, name, out, FloatConvert_ToUInt32, TextToUInt32);
}

int json_extend_getUInt64ValueByName(const json_value* value, const char* name, u64* out) {
    return NumberOf(value, name, out, FloatConvert_ToUInt64, TextToUInt64);
}

// The 32-bit local keeps the range equal for 32-bit and 64-bit long: the string "5000000000" gives
// 2147483647 on both. The out is tested first because the inner getter sees only the address of v.
int json_extend_getLngValueByName(const json_value* value, const char* name, long* out) {
    if (out == nullptr) return JSONMember_WrongType;
    i32 v;
    const int rc = json_extend_getIntValueByName(value, name, &v);
    if (rc == 0) *out = v;
    return rc;
}

int json_extend_getULngValueByName(const json_value* value, const char* name, unsigned long* out) {
    if (out == nullptr) return JSONMember_WrongType;
    u32 v;
    const int rc = json_extend_getUIntValueByName(value, name, &v);
    if (rc == 0) *out = v;
    return rc;
}

int json_extend_getDblValueByName(const json_value* value, const char* name, double* out) {
    return NumberOf(value, name, out, AsIs, TextToDouble);
}

// Integers, doubles and texts are all brought to double first, so they share one narrowing step at
// the end. A text that fails returns before that step.
int json_extend_getFloatValueByName(const json_value* value, const char* name, float* out) {
    double d;
    const json_value* m = nullptr;
    const int rc = NumberMember(value, name, out, &m);
    if (rc != 0) return rc;
    switch (m->type) {
        case json_integer: d = static_cast<double>(m->u.integer); break;
        case json_double: d = m->u.dbl; break;
        default: {
            const int text = TextToDouble(m->u.string.ptr, &d);
            if (text != 0) return text;
        }
    }
    *out = FloatConvert_ToFloat(d);
    return 0;
}

int json_extend_getBoolValueByName(const json_value* value, const char* name, u8* out) {
    if (value == nullptr || name == nullptr || out == nullptr) return JSONMember_WrongType;
    const json_value* m = nullptr;
    const int rc = Member(value, name, &m);
    if (rc != 0) return rc;
    switch (m->type) {
        case json_integer: *out = m->u.integer > 0 ? 1 : 0; return 0;
        case json_double: *out = m->u.dbl > 0.0 ? 1 : 0; return 0;
        case json_boolean: *out = m->u.boolean == 1 ? 1 : 0; return 0;
        case json_string: {
            // The text is compared exactly with four spellings: "TRUE", "1" and "" all give -4,
            // although the numeric getters read "" as 0.
            const char* s = m->u.string.ptr;
            if (strcmp(s, "True") == 0 || strcmp(s, "true") == 0) {
                *out = 1;
            } else if (strcmp(s, "False") == 0 || strcmp(s, "false") == 0) {
                *out = 0;
            } else {
                return JSONMember_BadText;
            }
            return 0;
        }
        default: return JSONMember_WrongType;
    }
}

// The out points into the tree, so the text is usable only as long as the tree is. A member of
// another type gives -3, where the jansson string getter gives -1.
int json_extend_getStringValueByName(const json_value* value, const char* name, const char** out) {
    if (value == nullptr || out == nullptr) return JSONMember_WrongType;
    *out = nullptr;
    if (name == nullptr) return JSONMember_WrongType;
    const json_value* m = nullptr;
    const int rc = Member(value, name, &m);
    if (rc != 0) return rc;
    if (m->type != json_string) return JSONMember_WrongType;
    *out = m->u.string.ptr;
    return 0;
}

// The out is not preset to null here, so after a failure it still holds what the caller put there;
// go by the code.
int json_extend_getArrayByName(const json_value* value, const char* name, json_value** out) {
    if (value == nullptr || name == nullptr || out == nullptr) return JSONMember_WrongType;
    const json_value* m = nullptr;
    const int rc = Member(value, name, &m);
    if (rc != 0) return rc;
    if (m->type != json_array) return JSONMember_WrongType;
    *out = const_cast<json_value*>(m);
    return 0;
}

// Each entry tried resets the out to null before its lookup. If none is tried, -1 comes back and
// the out keeps its former value.
int json_extend_getNodeByName_(json_value* const* values, int count, const char* name, json_value** out) {
    return JSONMember_FirstOf(values, count, name, out, json_extend_getNodeByName);
}
int json_extend_getIntValueByName_(json_value* const* values, int count, const char* name, i32* out) {
    return JSONMember_FirstOf(values, count, name, out, json_extend_getIntValueByName);
}
int json_extend_getUIntValueByName_(json_value* const* values, int count, const char* name, u32* out) {
    return JSONMember_FirstOf(values, count, name, out, json_extend_getUIntValueByName);
}
int json_extend_getLngValueByName_(json_value* const* values, int count, const char* name, long* out) {
    return JSONMember_FirstOf(values, count, name, out, json_extend_getLngValueByName);
}
int json_extend_getULngValueByName_(json_value* const* values, int count, const char* name, unsigned long* out) {
    return JSONMember_FirstOf(values, count, name, out, json_extend_getULngValueByName);
}
// The last code wins: for {"v":"12a"} followed by {}, the name v gives -4, then -2, and -2 is
// returned.
int json_extend_getDblValueByName_(json_value* const* values, int count, const char* name, double* out) {
    return JSONMember_FirstOf(values, count, name, out, json_extend_getDblValueByName);
}
int json_extend_getFloatValueByName_(json_value* const* values, int count, const char* name, float* out) {
    return JSONMember_FirstOf(values, count, name, out, json_extend_getFloatValueByName);
}
int json_extend_getBoolValueByName_(json_value* const* values, int count, const char* name, u8* out) {
    return JSONMember_FirstOf(values, count, name, out, json_extend_getBoolValueByName);
}
int json_extend_getStringValueByName_(json_value* const* values, int count, const char* name, const char** out) {
    return JSONMember_FirstOf(values, count, name, out, json_extend_getStringValueByName);
}
int json_extend_getArrayByName_(json_value* const* values, int count, const char* name, json_value** out) {
    return JSONMember_FirstOf(values, count, name, out, json_extend_getArrayByName);
}
