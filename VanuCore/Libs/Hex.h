// Hex text: parsing two-digit pairs into bytes, bytes into text, and dumps on
// standard output (no time prefix).
#pragma once
#include "VanuCore/Libs/Types.h"

// Reads hex pairs (':' between them skipped) into dst, at most max bytes; a last
// lone digit is not read. The byte count, or -1 at a pair that is not two hex
// digits (consumed then untouched). consumed (optional) gets the characters used.
int hex_parse_string(const char* text, void* dst, int max, int* consumed);
// As hex_parse_string, also bounded by text_len (0 or 1: only the NUL bounds it).
int hex_parse(const char* text, size_t text_len, void* dst, int max);
// As hex_parse, also skipping '-' (UUID texts).
int hex_parse_ex(const char* text, size_t text_len, void* dst, int max);

// Lower-case digits in g_StringBuffer; null when n is 2048 or more.
char* hex_toString(const void* bytes, size_t n);

void hex_printf(const void* bytes, size_t n);                      // "aa:bb:..", no line end
void hex_printf2(const char* label, const void* bytes, size_t n);  // "label(n): aa:bb..\r\n"
void hex_printf_ex(const void* bytes, size_t n);                   // "aabb..", no line end
