// MD5 (RFC 1321) streamed through a caller-owned context, and digest helpers
// for byte ranges and files. A digest is 16 bytes.
#pragma once
#include "VanuCore/Libs/Types.h"

struct MD5Context {
    u32 countLow;   // bytes fed so far, modulo 2^29
    u32 countHigh;  // bytes fed so far divided by 2^29
    u32 state[4];   // the chaining words
    u8 buffer[64];  // bytes of an incomplete block
    u32 block[16];  // the current block as little-endian words
};

void MD5_Init(MD5Context* context);
void MD5_Update(MD5Context* context, const void* data, u32 length);
// Writes the digest and zeroes the whole context; initialize it again before reuse.
void MD5_Final(u8 digest[16], MD5Context* context);

// 32 lower-case hex digits in g_StringBuffer, valid until its next user.
char* MD5_HashToString(const void* data, size_t length);
// As above for a file's content; a file that cannot be hashed gives 32 zeros.
char* MD5_HashFileToString(const char* path);
// 1 equal, 0 different, 255 when the file cannot be hashed.
int MD5_ValidateFile(const char* path, const u8 digest[16]);
// 0 equal, non-zero different; a file that cannot be hashed counts as 16 zero bytes.
int MD5_CompareFiles(const char* path1, const char* path2);
