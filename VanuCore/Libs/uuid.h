// uuid: the 16 bytes of an identifier kept together with their 36-character
// lower-case text, so that it can be logged or put into JSON without
// formatting it again. Every operation that changes the bytes through the
// record refreshes the text.
//
// Where an operation takes a 16-byte argument (const void*), either a record
// (its first 16 bytes) or a plain 16-byte array may be given.
#pragma once
#include "VanuCore/Libs/Types.h"

struct uuid {
    u8 bytes[16];   // text order: byte 0 gives the first two hex digits
    char text[37];  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" and its NUL
};

// A random version-4 UUID from libuuid's random generator.
void uuid_Generate(uuid* u);
// The bytes become the MD5 digest of the name's characters, unchanged (no
// version or variant bits). A null name counts as the empty text.
void uuid_GenerateHash(uuid* u, const char* name);

// 0 when a whole 36-character UUID was read (more text may follow), 1 otherwise.
int uuid_Parse(uuid* u, const char* text);
// The same with the opposite sense: 1 success, 0 failure.
int uuid_tryParse(uuid* u, const char* text);
// The characters consumed, or -1 shorter than 36, -2 no '-' at 8, 13, 18 or
// 23, -3 a pair that is not hex (bytes read so far stay, text stale), -4 fewer
// than 16 bytes in the text (extra dashes). After -3 or -4 discard the record.
int uuid_Parse_(uuid* u, const char* text, size_t length);
// uuid_Parse_ with the text's own length.
int uuid_ParseL(uuid* u, const char* text);
// 1 when the text is exactly 8-4-4-4-12 hex digits (either case); changes nothing.
int uuid_Validate(const char* text);
// 1 when n is 16 and at least one byte is not zero.
int uuid_ValidateData(const void* bytes, size_t n);

void uuid_Set(uuid* u, const void* bytes);
void uuid_Copy(uuid* u, const void* bytes);  // the same as uuid_Set
// Copies the first min(n, 16) bytes in; the others keep their values.
void uuid_SetData(uuid* u, const void* bytes, size_t n);
void uuid_Clear(uuid* u);
int uuid_IsEmpty(const void* bytes);  // 1 when all 16 bytes are 0
// Byte-wise: 0 equal, negative or positive as the first differing byte is
// smaller or larger.
int uuid_Compare(const void* a, const void* b);
void uuid_Export(void* dst, const void* u);  // copies the 16 bytes out
u8* uuid_GetData(uuid* u);

// The 36-character text and NUL into text[37]: 0.
int uuid_ToString(const void* bytes, char* text);
// The 32 hex digits without dashes and NUL into text[33]: 0.
int uuid_ToStringEx(const void* bytes, char* text);
// Rewrites the record's text from its bytes: 0.
int uuid_Update(uuid* u);
