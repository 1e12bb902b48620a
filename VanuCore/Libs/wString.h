// wString: growable text with printf-style appends and whole-file input and output.
// Readers elsewhere read text and length directly; the extra views always equal them.
#pragma once
#include <cstdio>

#include "VanuCore/Libs/Types.h"

struct wString {
    char* text;     // capacity + 1 bytes, always NUL-terminated
    void* data;     // == text
    char* buffer;   // == text
    u32 capacity;   // characters that fit without growing
    u32 step;       // growth step: the initial capacity
    u32 length;     // characters in use
    u32 size;       // == length
    FILE* file;     // open for wString_ReadLine, else null
    u32 encoding;   // 0 plain (UTF-8), 1 ISO-8859-1 bytes
};

// capacity 0 is taken as 1 (the step must not be 0): 0, -1 on exhaustion.
int wString_Initialize(wString* s, u32 capacity);
void wString_Dispose(wString* s);  // frees the buffer, closes an open file
// Room for n more characters: 0, -1 on exhaustion (content kept).
int wString_ExtendBuffer(wString* s, u32 n);

// n = 0 appends strlen(bytes); null bytes do nothing. 0, -1.
int wString_Append(wString* s, const void* bytes, u32 n);
int wString_Put(wString* s, const char* text);
int wString_Concat(wString* s, const wString* other);
int wString_Clear(wString* s);     // 0
int wString_Set(wString* s, const char* text);  // null text: content kept, 0
int wString_SetBuffer(wString* s, const void* bytes, u32 n);
int wString_TrimStart(wString* s, u32 n);  // 0; all when n >= length
int wString_TrimEnd(wString* s, u32 n);    // 0
// Appends formatted text: 0, -1 growing failed, -2 format error.
int wString_sprintf(wString* s, const char* format, ...) __attribute__((format(printf, 2, 3)));

int wString_Compare(const wString* s, const char* text);
// 0 when the first strlen(text) characters match ignoring ASCII case, else the
// 1-based position of the first difference.
int wString_CaseCompare(const wString* s, const char* text);
int wString_Contains(const wString* s, const char* text);
int wString_StartsWith(const wString* s, const char* text);
int wString_EndsWith(const wString* s, const char* text);
int wString_FindChar(const wString* s, char c);  // -1 when absent

// which 0: replaces all, returns the count; n > 0: only the n-th occurrence;
// negative: only the last. Those two return its index, or -1.
int wString_ReplaceChar(wString* s, char from, char to, int which);
// Non-overlapping, from the left: the number replaced, -1 on exhaustion.
int wString_ReplaceAll(wString* s, const char* oldText, const char* newText);
int wString_SplitCount(const wString* s, const char* separator);
// *out gets an array of wString_SplitCount records; the caller disposes each of
// the returned number of pieces and frees the array. -1, -2 on exhaustion.
int wString_Split(const wString* s, const char* separator, wString** out);

int wString_ToJSONSafe(wString* s);        // 0, -1 (content kept)
int wString_RemoveJSONUnsafe(wString* s);  // the number of bytes dropped
int wString_AppendAsBase64(wString* s, const void* bytes, u32 n);
// 0, -1 growing failed, or the decoder's negative code.
int wString_AppendBase64(wString* s, const char* text, u32 n);
// Script variable "var name = ..." in the text: 0 found, 1 not found.
int wString_GetJSStringValue(const wString* s, const char* name, wString* out);
int wString_GetJSIntValue(const wString* s, const char* name, int* out);
int wString_toLower(wString* s);  // characters changed
int wString_toUpper(wString* s);
// ISO-8859-1 (1) to UTF-8 (0): 0, 1 nothing to do, -1 on exhaustion.
int wString_ConvertEncoding(wString* s, u32 target);

// seconds 0 means 5. 0, -2 cannot open, -3 write error, -4 time limit.
int wString_SaveToFile(const wString* s, const char* path, u32 seconds);
int wString_AppendToFile(const wString* s, const char* path, u32 seconds);
int wString_SaveToFilename(const wString* s, const char* folder, const char* name, u32 seconds);
// Replaces the content by the whole file: 0, -1 cannot open, -2 empty or too large,
// -3 read error, -4 time limit.
int wString_ReadFromFile(wString* s, const char* path, u32 seconds);
int wString_ReadFromFilename(wString* s, const char* folder, const char* name, u32 seconds);
int wString_OpenFile(wString* s, const char* path);  // 0, -1 cannot open, 1 already open
// Appends the next line without its end: the characters appended, -1 end of file,
// -2 read error, -3 no file open, -4 exhaustion.
int wString_ReadLine(wString* s);
int wString_CloseFile(wString* s);  // 0, 1 when none is open
void wString_Print(const wString* s, const char* label, int dump);
