// wrap_key: the device's 32-byte wrap key, one raw file "<id>.key" in the working
// folder, from which the key of a locked private record is derived.
#pragma once
#include "VanuCore/Libs/Types.h"

#define WRAP_KEY_BYTES 32

// 0 with the 32 bytes; 1 no such file; -2 size is not 32; -3 cannot be opened for
// reading; -4 short read. The key bytes are never logged.
int wrap_key_read(const char* id, u8 key[WRAP_KEY_BYTES]);
// Replaces the file atomically with mode 0600: 0; -1 cannot be created; -2 write failed.
int wrap_key_write(const char* id, const u8 key[WRAP_KEY_BYTES]);
// 0 with the existing key; 1 with 32 fresh random bytes (not written); -1 random source failed.
int wrap_key_generate(const char* id, u8 key[WRAP_KEY_BYTES]);
// The file's path ("<id>.key", normalised) in a shared buffer, valid until the next call.
const char* wrap_key_GetPath(const char* id);
