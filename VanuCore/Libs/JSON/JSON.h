// JSON access over jansson: typed look-ups by member name or '/'-path with the
// caller's default, the deep merge used for partial configuration updates, the
// file load and dump every module uses, and small wrappers.
//
// Every value or text a getter returns is borrowed from the document: valid
// while the document lives, never freed by the caller. Path segments are copied
// into g_StringBuffer, so a lookup with a '/' overwrites what another helper
// left there.
#pragma once
#include <jansson.h>

#include "VanuCore/Libs/JSON/JSONResult.h"
#include "VanuCore/Libs/Types.h"

// Path: first the whole remaining text as one member name, then split at '/'
// (one leading '/' skipped; a segment before a '/' is 1 to 4095 characters).
// A null root gives null; the path must not be null (null gives null).
json_t* JSON_getObject(const json_t* root, const char* path);
const char* JSON_getString(const json_t* root, const char* path, const char* def, int* error = nullptr);
// Integer: low 32 bits; real: truncated toward zero (saturating); string: as atoi.
int JSON_getInt(const json_t* root, const char* path, int def, int* error = nullptr);
u8 JSON_getUInt8(const json_t* root, const char* path, u8 def, int* error = nullptr);     // integer: low 8 bits
u32 JSON_getUInt32(const json_t* root, const char* path, u32 def, int* error = nullptr);  // integer: low 32 bits
u64 JSON_getUInt64(const json_t* root, const char* path, u64 def, int* error = nullptr);  // integer: all 64 bits
// Real as is; integer converted; string: as atof.
double JSON_getDouble(const json_t* root, const char* path, double def, int* error = nullptr);
int JSON_getBool(const json_t* root, const char* path, int def, int* error = nullptr);  // true 1, false 0 only
json_t* JSON_getArray(const json_t* root, const char* path, json_t* def, int* error = nullptr);

// Shorthands without the error out.
const char* jansson_loadString(const json_t* root, const char* path, const char* def);
int jansson_loadInt(const json_t* root, const char* path, int def);
u32 jansson_loadUInt(const json_t* root, const char* path, u32 def);  // JSON_getInt, passed as int
int jansson_loadBool(const json_t* root, const char* path, int def);
json_t* jansson_loadArray(const json_t* root, const char* path, json_t* def);
json_t* jansson_loadObject(const json_t* root, const char* path, json_t* def);  // any type
float jansson_loadFloat(const json_t* root, const char* path, float def);

// Deep merge of source into destination: where both hold objects under a name
// the merge recurses, every other member of source replaces destination's
// (shared, not copied). 0; -1 either is null or not an object; -2 source
// nests objects deeper than the merge follows (destination left unchanged).
int JSON_update(json_t* source, json_t* destination);
int jansson_update(json_t* source, json_t* destination);

// Walks a '.'-separated path: object members by name, array elements by
// decimal index. The borrowed value reached, or null. An empty path gives value.
json_t* jansson_getPath(const json_t* value, const char* path);

// A new value owned by the caller, or null.
json_t* jansson_parse(const char* text);
// Releases one reference; null and static values are ignored.
void jansson_free(json_t* value);

extern const char g_jansson_EmptyString[];
// A direct member's text, or "" when missing or not a string; never null.
const char* jansson_readString(const json_t* object, const char* name);
// A direct member's text, or null.
const char* js_getString(const json_t* object, const char* name);

// Loads a JSON file through the path rule, logging "Loading JSON file: %s\n"
// with the normalised path. A new value, or null (error filled when given).
json_t* jansson_load_file(const char* path, size_t flags, json_error_t* error);
// Dumps with json_dumps flags (JSON_INDENT(1) and so on) and replaces the file
// atomically: 0; -1 null argument; -2 the value cannot be dumped; -3 the write failed.
int jansson_dump_file(const json_t* json, const char* path, size_t flags);

// Logs the value's dump (indentation 1).
void JSON_Printf(const json_t* value);
// Logs "label: dump"; without a label as JSON_Printf. Nothing for a null value.
void jansson_printf(const char* label, const json_t* value);
