/*
 * Reads typed values out of jansson documents, merges one document into another, and loads, saves
 * and logs them. The typed getters go through Found to JSON_getObject, then check the type, so a
 * caller gets either a converted value or its own default, with the reason in the optional error
 * out. Merging first measures the nesting and only then changes the destination. File access
 * normalises the path through Folder_GetFullPath and copies it to the stack before any other file
 * call. Lookups that split a path share g_StringBuffer, so they are not reentrant across threads.
 */
#include "VanuCore/Libs/JSON/JSON.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/FloatConvert.h"
#include "VanuCore/Libs/Folder.h"
#include "VanuCore/Libs/StringBuffer.h"
#include "VanuCore/core/wrintf.h"

// The extern declaration in the header gives this array external linkage; a const array at
// namespace scope would otherwise be local to this file.
const char g_jansson_EmptyString[] = "";

namespace {

// One byte of g_StringBuffer is kept for the NUL that ends a copied path segment.
const size_t kMaxSegment = sizeof(g_StringBuffer) - 1;
// The merge follows objects nested at most this deep.
const int kMaxMergeDepth = 64;
// Paths longer than the path rule's buffer would be cut: refuse them.
const size_t kMaxPath = 1023;
// No state file comes near this; a bigger one is refused before it is parsed.
const off_t kMaxFileBytes = 64 * 1024 * 1024;

// atoi without its undefined overflow: white space, sign, digits, saturating.
int SafeAtoi(const char* s) {
    while (isspace(static_cast<unsigned char>(*s))) s++;
    bool negative = false;
    // The pointer moves past either sign, but only '-' sets negative. A second sign is not a
    // digit, so "-+5" gives 0.
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    i64 v = 0;
    while (*s >= '0' && *s <= '9') {
        // Once v passes 2147483648 further digits are skipped rather than added, so v stays far
        // inside 64 bits however long the text is. The bound is INT_MAX + 1 so that "-2147483648"
        // is still read exactly.
        if (v <= static_cast<i64>(INT_MAX) + 1) v = v * 10 + (*s - '0');
        s++;
    }
    if (negative) v = -v;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Sets the error out and returns the default.
template <typename T>
T Miss(int* error, int code, T def) {
    if (error != nullptr) *error = code;
    return def;
}

// Reports only the missing case. When a value is found, error is left alone, and the caller must
// set it to found or wrong type after its own check.
json_t* Found(const json_t* root, const char* path, int* error) {
    json_t* v = JSON_getObject(root, path);
    if (v == nullptr && error != nullptr) *error = JSONLookup_Missing;
    return v;
}

void SetFound(int* error) {
    if (error != nullptr) *error = JSONLookup_Found;
}

// 1 when merging source into destination stays within depthLeft levels.
bool MergeWithin(json_t* source, json_t* destination, int depthLeft) {
    // The top pair of objects uses one level, so 64 nested pairs pass and a 65th is refused. Only
    // names that hold objects on both sides count; a deep object that merely replaces another
    // value costs nothing.
    if (depthLeft <= 0) return false;
    const char* key;
    json_t* value;
    json_object_foreach(source, key, value) {
        json_t* existing = json_object_get(destination, key);
        if (json_is_object(value) && json_is_object(existing) && !MergeWithin(value, existing, depthLeft - 1)) {
            return false;
        }
    }
    return true;
}

// Recurses without a depth check of its own, so MergeWithin must have accepted the same pair
// first. Members found only in the destination are kept.
void Merge(json_t* source, json_t* destination) {
    for (void* it = json_object_iter(source); it != nullptr;) {
        const char* key = json_object_iter_key(it);
        json_t* value = json_object_iter_value(it);
        if (value == nullptr) return;
        json_t* existing = json_object_get(destination, key);
        if (json_is_object(value) && json_is_object(existing)) {
            Merge(value, existing);
        } else {
            // json_object_set_new takes over a reference, so the extra one from json_incref leaves
            // source's own intact. Both documents then share the value, and a later change made
            // through one shows in the other. A JSON null in source is stored like other values
            // and does not delete the member.
            json_object_set_new(destination, key, json_incref(value));
        }
        it = json_object_iter_next(source, json_object_key_to_iter(key));
    }
}

// json_dumps allocates with the functions jansson is configured with, which a program can replace,
// so the text must go back through the matching release function and not plain free.
void FreeDump(char* text) {
    json_malloc_t allocate;
    json_free_t release;
    json_get_alloc_funcs(&allocate, &release);
    release(text);
}

// Names the file in the error; a long path keeps its tail, as the library does.
void SetSource(json_error_t* error, const char* source) {
    const size_t room = sizeof(error->source) - 1;
    const size_t n = strlen(source);
    if (n <= room) {
        memcpy(error->source, source, n + 1);
        return;
    }
    memcpy(error->source, "...", 3);
    // Keeps the last room - 3 characters, since the file name is at the end of the path. The final
    // + 1 copies the NUL too.
    memcpy(error->source + 3, source + n - (room - 3), room - 3 + 1);
}

// Declared apart from its definition because GCC rejects a trailing attribute on a definition. The
// attribute makes the compiler check the arguments against format.
void SetError(json_error_t* error, const char* source, enum json_error_code code, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

void SetError(json_error_t* error, const char* source, enum json_error_code code, const char* format, ...) {
    if (error == nullptr) return;
    error->line = -1;
    error->column = -1;
    error->position = 0;
    SetSource(error, source);
    va_list args;
    va_start(args, format);
    // The last byte of the text holds the code.
    vsnprintf(error->text, sizeof(error->text) - 1, format, args);
    va_end(args);
    // json_error_code() reads the code from this byte, so it must be written after the text.
    error->text[sizeof(error->text) - 1] = static_cast<char>(code);
}

}  // namespace

// For "a/b/c" it tries the member "a/b/c", then steps into "a", tries "b/c", steps into "b" and
// finally looks up "c". A value on the way that is not an object ends the search, because
// json_object_get gives null for it. The path must not lie in g_StringBuffer when it has to be
// split, as the segments are copied there.
json_t* JSON_getObject(const json_t* root, const char* path) {
    if (root == nullptr || path == nullptr) return nullptr;
    const json_t* current = root;
    const char* rest = path;
    for (;;) {
        // A member whose own name holds '/' is found before any splitting.
        json_t* literal = json_object_get(current, rest);
        if (literal != nullptr) return literal;
        if (*rest == '/') rest++;
        const char* slash = strchr(rest, '/');
        // Repeating the lookup matters when a leading '/' was just skipped: the attempt above was
        // made with "/a", this one with "a".
        if (slash == nullptr) return json_object_get(current, rest);
        const size_t length = static_cast<size_t>(slash - rest);
        // One extra '/' is absorbed by the skip above, so "a//b" reaches the same member as "a/b",
        // but "a///b" leaves an empty segment and gives null.
        if (length == 0 || length > kMaxSegment) return nullptr;
        memcpy(g_StringBuffer, rest, length);
        g_StringBuffer[length] = '\0';
        current = json_object_get(current, g_StringBuffer);
        if (current == nullptr) return nullptr;
        rest = slash + 1;
    }
}

const char* JSON_getString(const json_t* root, const char* path, const char* def, int* error) {
    json_t* v = Found(root, path, error);
    if (v == nullptr) return def;
    // A member holding JSON null is present, so it counts as the wrong type and not as missing.
    if (!json_is_string(v)) return Miss(error, JSONLookup_WrongType, def);
    SetFound(error);
    return json_string_value(v);
}

int JSON_getInt(const json_t* root, const char* path, int def, int* error) {
    json_t* v = Found(root, path, error);
    if (v == nullptr) return def;
    int result;
    if (json_is_integer(v)) {
        // Going through u32 keeps the low 32 bits: 4294967295 gives -1 and 4294967297 gives 1.
        result = static_cast<int>(static_cast<u32>(json_integer_value(v)));
    } else if (json_is_real(v)) {
        result = FloatConvert_ToInt32(json_real_value(v));
    } else if (json_is_string(v)) {
        // Text without leading digits gives 0 and is still reported as found, so the default is
        // not used.
        result = SafeAtoi(json_string_value(v));
    } else {
        return Miss(error, JSONLookup_WrongType, def);
    }
    SetFound(error);
    return result;
}

u8 JSON_getUInt8(const json_t* root, const char* path, u8 def, int* error) {
    json_t* v = Found(root, path, error);
    if (v == nullptr) return def;
    if (!json_is_integer(v)) return Miss(error, JSONLookup_WrongType, def);
    SetFound(error);
    // Wraps without a range check: 300 gives 44 and -1 gives 255.
    return static_cast<u8>(json_integer_value(v));
}

u32 JSON_getUInt32(const json_t* root, const char* path, u32 def, int* error) {
    json_t* v = Found(root, path, error);
    if (v == nullptr) return def;
    if (!json_is_integer(v)) return Miss(error, JSONLookup_WrongType, def);
    SetFound(error);
    // Unlike JSON_getInt, reals and strings are refused here. A stored -1 gives 4294967295.
    return static_cast<u32>(json_integer_value(v));
}

u64 JSON_getUInt64(const json_t* root, const char* path, u64 def, int* error) {
    json_t* v = Found(root, path, error);
    if (v == nullptr) return def;
    if (!json_is_integer(v)) return Miss(error, JSONLookup_WrongType, def);
    SetFound(error);
    return static_cast<u64>(json_integer_value(v));
}

double JSON_getDouble(const json_t* root, const char* path, double def, int* error) {
    json_t* v = Found(root, path, error);
    if (v == nullptr) return def;
    double result;
    if (json_is_real(v)) {
        result = json_real_value(v);
    } else if (json_is_integer(v)) {
        // Integers beyond 2^53 in size may be rounded, since a double cannot hold them all.
        result = static_cast<double>(json_integer_value(v));
    } else if (json_is_string(v)) {
        // The end of the number is not checked: "12abc" gives 12, and text that is no number gives
        // 0 as found.
        result = strtod(json_string_value(v), nullptr);
    } else {
        return Miss(error, JSONLookup_WrongType, def);
    }
    SetFound(error);
    return result;
}

int JSON_getBool(const json_t* root, const char* path, int def, int* error) {
    json_t* v = Found(root, path, error);
    if (v == nullptr) return def;
    // The numbers 0 and 1 do not pass as booleans; they yield the default.
    if (!json_is_boolean(v)) return Miss(error, JSONLookup_WrongType, def);
    SetFound(error);
    return json_is_true(v) ? 1 : 0;
}

// The default is handed back as given, with no reference taken, so ownership of def stays with the
// caller.
json_t* JSON_getArray(const json_t* root, const char* path, json_t* def, int* error) {
    json_t* v = Found(root, path, error);
    if (v == nullptr) return def;
    if (!json_is_array(v)) return Miss(error, JSONLookup_WrongType, def);
    SetFound(error);
    return v;
}

const char* jansson_loadString(const json_t* root, const char* path, const char* def) {
    return JSON_getString(root, path, def, nullptr);
}

int jansson_loadInt(const json_t* root, const char* path, int def) { return JSON_getInt(root, path, def, nullptr); }

u32 jansson_loadUInt(const json_t* root, const char* path, u32 def) {
    // Accepts reals and strings, as JSON_getInt does. The default survives the trip through int:
    // 4294967295 becomes -1 and then 4294967295 again.
    return static_cast<u32>(JSON_getInt(root, path, static_cast<int>(def), nullptr));
}

int jansson_loadBool(const json_t* root, const char* path, int def) { return JSON_getBool(root, path, def, nullptr); }

json_t* jansson_loadArray(const json_t* root, const char* path, json_t* def) {
    return JSON_getArray(root, path, def, nullptr);
}

json_t* jansson_loadObject(const json_t* root, const char* path, json_t* def) {
    json_t* v = JSON_getObject(root, path);
    // With no type check, a member holding JSON null is returned itself, not replaced by def.
    return v != nullptr ? v : def;
}

float jansson_loadFloat(const json_t* root, const char* path, float def) {
    return FloatConvert_ToFloat(JSON_getDouble(root, path, static_cast<double>(def), nullptr));
}

int JSON_update(json_t* source, json_t* destination) {
    // json_is_object is false for a null pointer, so this covers null arguments too.
    if (!json_is_object(source) || !json_is_object(destination)) return -1;
    // Checked before anything changes, so a refused merge leaves no half-merged document.
    if (!MergeWithin(source, destination, kMaxMergeDepth)) {
        wrintf("JSON_update: objects nested deeper than %i levels: %i\r\n", kMaxMergeDepth, -2);
        return -2;
    }
    Merge(source, destination);
    return 0;
}

int jansson_update(json_t* source, json_t* destination) { return JSON_update(source, destination); }

// Walks "list.2.name" by taking the member "list", its element 2 and that element's "name".
// Segments are used in place, so g_StringBuffer is untouched, unlike with JSON_getObject. A
// trailing '.' is ignored, since the loop ends on the empty rest.
json_t* jansson_getPath(const json_t* value, const char* path) {
    if (value == nullptr || path == nullptr) return nullptr;
    json_t* current = const_cast<json_t*>(value);
    const char* rest = path;
    while (*rest != '\0') {
        if (current == nullptr) return nullptr;
        const char* dot = strchr(rest, '.');
        const size_t length = dot != nullptr ? static_cast<size_t>(dot - rest) : strlen(rest);
        if (json_is_object(current)) {
            // The segment ends at a '.', not a NUL, hence the lookup by length.
            current = json_object_getn(current, rest, length);
            if (current == nullptr) return nullptr;
        } else if (json_is_array(current)) {
            // Parsing stops at the next '.', so the rest of the path does no harm. A huge index
            // saturates at INT_MAX and then normally fails the range check below.
            const int index = SafeAtoi(rest);
            if (index < 0 || static_cast<size_t>(index) >= json_array_size(current)) return nullptr;
            current = json_array_get(current, static_cast<size_t>(index));
        } else {
            return nullptr;
        }
        if (dot == nullptr) break;
        rest = dot + 1;
    }
    return current;
}

json_t* jansson_parse(const char* text) {
    if (text == nullptr) return nullptr;
    // With flags 0 jansson accepts only an object or array at the top level; a bare number or
    // string gives null.
    return json_loads(text, 0, nullptr);
}

void jansson_free(json_t* value) { json_decref(value); }

const char* jansson_readString(const json_t* object, const char* name) {
    const char* s = js_getString(object, name);
    return s != nullptr ? s : g_jansson_EmptyString;
}

const char* js_getString(const json_t* object, const char* name) {
    if (name == nullptr) return nullptr;
    // Looks at direct members only: a '/' in name is an ordinary character. json_is_string copes
    // with the null of a missing member.
    json_t* v = json_object_get(object, name);
    return json_is_string(v) ? json_string_value(v) : nullptr;
}

json_t* jansson_load_file(const char* path, size_t flags, json_error_t* error) {
    if (path == nullptr || strlen(path) > kMaxPath) {
        wrintf("jansson_load_file: bad path: %i\r\n", -1);
        SetError(error, "<path>", json_error_invalid_argument, "path missing or too long");
        return nullptr;
    }
    // Copied out: the path rule's buffer is overwritten by every file operation.
    char full[kMaxPath + 1];
    snprintf(full, sizeof(full), "%s", Folder_GetFullPath(path));
    wrintf("Loading JSON file: %s\n", full);
    // A FIFO in the way must not stall the loop: only a regular file is read.
    struct stat st;
    const int fd = File_OpenRegular(full, &st);
    // Only this result is reported with errno; other negative results are handled below as "not a
    // regular file".
    if (fd == -1) {
        SetError(error, full, json_error_cannot_open_file, "unable to open %s: %s", full, strerror(errno));
        return nullptr;
    }
    // The size is looked at only when fd is valid, because st is meaningful only then. A file of
    // exactly 64 MiB is accepted.
    if (fd < 0 || st.st_size > kMaxFileBytes) {
        wrintf("jansson_load_file: %s is not a regular file of at most %li bytes: %i\r\n", full,
               static_cast<long>(kMaxFileBytes), -2);
        SetError(error, full, json_error_invalid_argument, "%s is not a regular file of a sane size", full);
        // An oversized file was opened before it was refused, so its descriptor must be closed
        // here.
        if (fd >= 0) close(fd);
        return nullptr;
    }
    json_t* value = json_loadfd(fd, flags, error);
    // json_loadfd leaves the descriptor open, so it is closed here whether or not parsing
    // succeeded.
    close(fd);
    // The library was given only a descriptor and cannot name the file, so the path is put in
    // while its line and text are kept.
    if (error != nullptr && value == nullptr) SetSource(error, full);
    return value;
}

int jansson_dump_file(const json_t* json, const char* path, size_t flags) {
    if (json == nullptr || path == nullptr || strlen(path) > kMaxPath) return -1;
    // The whole text is built before the file is touched, so a value that cannot be dumped leaves
    // the old file as it was. Without JSON_ENCODE_ANY in flags, a top-level value other than an
    // object or array gives -2.
    char* text = json_dumps(json, flags);
    if (text == nullptr) return -2;
    char full[kMaxPath + 1];
    snprintf(full, sizeof(full), "%s", Folder_GetFullPath(path));
    const int rc = File_WriteAtomic(full, text, strlen(text));
    FreeDump(text);
    // -7: the content is in place, only the folder sync failed.
    return rc == 0 || rc == -7 ? 0 : -3;
}

void JSON_Printf(const json_t* value) {
    if (value == nullptr) {
        wrintf("JSON_Printf: JSON is NULL\r\n");
        return;
    }
    // JSON_ENCODE_ANY lets single values such as a string or number be logged, not just objects
    // and arrays.
    char* text = json_dumps(value, JSON_INDENT(1) | JSON_ENCODE_ANY);
    if (text == nullptr) {
        wrintf("JSON_Printf: failed to dump JSON\r\n");
        return;
    }
    // The dump is passed as an argument, not as the format, so a '%' in the data is printed as it
    // stands.
    wrintf("%s\r\n", text);
    FreeDump(text);
}

void jansson_printf(const char* label, const json_t* value) {
    // Stays silent for null, so the null message in JSON_Printf is not reached from here.
    if (value == nullptr) return;
    if (label == nullptr) {
        JSON_Printf(value);
        return;
    }
    char* text = json_dumps(value, JSON_INDENT(1) | JSON_ENCODE_ANY);
    if (text == nullptr) return;
    wrintf("%s: %s\r\n", label, text);
    FreeDump(text);
}
