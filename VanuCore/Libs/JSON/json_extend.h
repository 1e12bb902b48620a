// Direct-member getters over json-parser value trees (schedule files, one
// logic block's web replies). Each takes (value, name, out) and returns a
// JSONMemberResult: -3 null value, name or out; -1 value is not an object;
// -2 no entry of exactly that name (first match in stored order); -3 a member
// of a type the getter does not take; -4 a string that is not wholly a number
// (leading white space and a sign allowed, "" reads as 0). The out is written
// only on 0, except the node and string getters, which preset it to null once
// the value is known to be non-null.
//
// This header does not include json-parser's own: its type names clash with
// jansson's functions, so a file uses one library or the other.
#pragma once
#include "VanuCore/Libs/JSON/JSONResult.h"
#include "VanuCore/Libs/Types.h"

typedef struct _json_value json_value;

int json_extend_getNodeByName(const json_value* value, const char* name, json_value** out);  // any type
// Integer: low 32 bits; double: truncated toward zero (saturating); string: strtol, 32-bit range.
int json_extend_getIntValueByName(const json_value* value, const char* name, i32* out);
// Integer: low 32 bits; double: truncated (saturating); string: strtoul as on a 32-bit long.
int json_extend_getUIntValueByName(const json_value* value, const char* name, u32* out);
// Integer: all 64 bits; double: truncated (saturating); string: strtoull.
int json_extend_getUInt64ValueByName(const json_value* value, const char* name, u64* out);
int json_extend_getLngValueByName(const json_value* value, const char* name, long* out);  // as Int
int json_extend_getULngValueByName(const json_value* value, const char* name, unsigned long* out);  // as UInt
int json_extend_getDblValueByName(const json_value* value, const char* name, double* out);
int json_extend_getFloatValueByName(const json_value* value, const char* name, float* out);
// Integer above 0, double above 0.0, boolean 1, "True"/"true": 1; "False"/"false" 0.
int json_extend_getBoolValueByName(const json_value* value, const char* name, u8* out);
int json_extend_getStringValueByName(const json_value* value, const char* name, const char** out);
int json_extend_getArrayByName(const json_value* value, const char* name, json_value** out);

// Companions over an array of count values: null entries skipped, the first 0
// ends the search; -1 when no entry was tried, else the last call's result.
int json_extend_getNodeByName_(json_value* const* values, int count, const char* name, json_value** out);
int json_extend_getIntValueByName_(json_value* const* values, int count, const char* name, i32* out);
int json_extend_getUIntValueByName_(json_value* const* values, int count, const char* name, u32* out);
int json_extend_getLngValueByName_(json_value* const* values, int count, const char* name, long* out);
int json_extend_getULngValueByName_(json_value* const* values, int count, const char* name, unsigned long* out);
int json_extend_getDblValueByName_(json_value* const* values, int count, const char* name, double* out);
int json_extend_getFloatValueByName_(json_value* const* values, int count, const char* name, float* out);
int json_extend_getBoolValueByName_(json_value* const* values, int count, const char* name, u8* out);
int json_extend_getStringValueByName_(json_value* const* values, int count, const char* name, const char** out);
int json_extend_getArrayByName_(json_value* const* values, int count, const char* name, json_value** out);
