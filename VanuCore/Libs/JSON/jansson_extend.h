// Direct-member getters over jansson values that answer with a result code and
// deliver the value through an out, written only on 0.
//
// With a name the getter takes the member of exactly that name (a null or
// non-object value has none: -2); with a null name it reads the value itself.
// Texts and values handed out are borrowed from the document.
//
// Each getter has a companion with a trailing underscore taking an array of
// count values: null entries are skipped, the first 0 ends the search; -1 when
// no entry was tried, else the last call's result.
#pragma once
#include <jansson.h>

#include "VanuCore/Libs/JSON/JSONResult.h"
#include "VanuCore/Libs/Types.h"

int jansson_extend_getNodeByName(const json_t* value, const char* name, json_t** out);  // objects
// Integer: low 32 bits; real: truncated toward zero (saturating). Strings are not read.
int jansson_extend_getIntValueByName(const json_t* value, const char* name, i32* out);
int jansson_extend_getUIntValueByName(const json_t* value, const char* name, u32* out);
int jansson_extend_getUInt64ValueByName(const json_t* value, const char* name, u64* out);
int jansson_extend_getLngValueByName(const json_t* value, const char* name, long* out);  // 32-bit range
int jansson_extend_getULngValueByName(const json_t* value, const char* name, unsigned long* out);
// Real; integer; a string only when strtod consumes all of it (else -4).
int jansson_extend_getDblValueByName(const json_t* value, const char* name, double* out);
int jansson_extend_getFloatValueByName(const json_t* value, const char* name, float* out);  // integer, real
// Integer above 0, real above 0.0, true: 1; otherwise 0. Strings: -3.
int jansson_extend_getBoolValueByName(const json_t* value, const char* name, u8* out);
int jansson_extend_getStringValueByName(const json_t* value, const char* name, const char** out);
int jansson_extend_getArrayByName(const json_t* value, const char* name, json_t** out);

int jansson_extend_getNodeByName_(json_t* const* values, int count, const char* name, json_t** out);
int jansson_extend_getIntValueByName_(json_t* const* values, int count, const char* name, i32* out);
int jansson_extend_getUIntValueByName_(json_t* const* values, int count, const char* name, u32* out);
int jansson_extend_getUInt64ValueByName_(json_t* const* values, int count, const char* name, u64* out);
int jansson_extend_getLngValueByName_(json_t* const* values, int count, const char* name, long* out);
int jansson_extend_getULngValueByName_(json_t* const* values, int count, const char* name, unsigned long* out);
int jansson_extend_getDblValueByName_(json_t* const* values, int count, const char* name, double* out);
int jansson_extend_getFloatValueByName_(json_t* const* values, int count, const char* name, float* out);
int jansson_extend_getBoolValueByName_(json_t* const* values, int count, const char* name, u8* out);
int jansson_extend_getStringValueByName_(json_t* const* values, int count, const char* name, const char** out);
int jansson_extend_getArrayByName_(json_t* const* values, int count, const char* name, json_t** out);

// 0 the member exists with jansson type number type, -2 with another type, -1 absent.
int jansson_extend_check(const json_t* object, const char* name, int type);
