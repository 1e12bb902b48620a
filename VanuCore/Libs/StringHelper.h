// StringHelper: small helpers on NUL-terminated texts, in place where they change
// them, and a case mapping that knows the Swedish letters å, ä and ö.
#pragma once
#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"

char* strdup_(const char* text);  // block from WAllocator_Alloc, null on exhaustion
// Replaces *holder by a copy of text, freeing the old text only after the copy
// succeeded: 0, -1 on null arguments or exhaustion (*holder unchanged).
int strset(char** holder, const char* text);
char* strToLower(char* text);  // ASCII only; returns text
// Difference of the first differing ASCII-lower-cased bytes (as unsigned), 0 when equal.
int strcmpi(const char* a, const char* b);
int strEndsWith(const char* text, const char* suffix);  // 1 or 0
// 1 when text may become a path segment, point name or URL part: 1 to max
// characters of letters, digits, "-", "_" and ".", not starting with "."; else 0.
int strIsPlainName(const char* text, size_t max);
// Copies at most room bytes of text (null: nothing) into out, never splitting a
// UTF-8 character, and fills out[copied..room] with NULs (out holds room + 1 bytes).
// The bytes copied.
size_t strcpyUtf8(char* out, size_t room, const char* text);
// Removes repetitions of piece at both ends; the new length.
int strtrim(char* text, const char* piece);
// Removes every occurrence of piece in one pass from the left; the new length.
int strtrim_all(char* text, const char* piece);
// Cuts text in place at each separator (NUL over its first byte) and appends each
// piece's start to list: the number of pieces (at least 1), -1 on exhaustion.
int strspl(char* text, const char* separator, LinkedList* list);

// Case mapping in place: ASCII per byte plus Å/Ä/Ö <-> å/ä/ö in UTF-8.
// The number of characters changed.
int toLowerCase(char* text);
int toUpperCase(char* text);
// Maps the character at position, adds 1 to *counter (optional) when it changed,
// and returns the bytes consumed (0 at the terminating NUL).
int caseLowerLookupChar(char* position, int* counter);
int caseUpperLookupChar(char* position, int* counter);
