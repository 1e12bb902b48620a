// Base64 with the RFC 4648 standard alphabet, and the program's own URL escaping of it.
#pragma once
#include "VanuCore/Libs/Types.h"

extern const char global_base64_chars[65];

// Encoded length without the NUL (4 * ceil(n / 3)); -1 when it would not fit an int.
int base64_length(size_t n);
// Padded text and a NUL; -1 when out_size is positive and the text with its NUL
// does not fit (out_size 0 or less: no check). Else the text length.
int base64_encode_s(const void* bytes, size_t n, char* out, int out_size);
int base64_encode_w(const void* bytes, size_t n, char* out);
// Decodes up to text_len characters, stopping at '=' or any other character outside
// the alphabet. The bytes written, or -1 when out_size is positive and exceeded
// (the bytes before stay written).
int base64_decode_s(const char* text, size_t text_len, void* out, int out_size);
int base64_decode_w(const char* text, size_t text_len, void* out);
int base64_is_base64(char c);   // 1 for a letter, a digit, '+' or '/'
int base64_findChar(char c);    // index in the alphabet, 0 when absent
// '+' -> '-', '/' -> '.', '=' -> '_' (and back); dst may be src.
char* base64_escape_url(char* dst, const char* src);
char* base64_unescape_url(char* dst, const char* src);
