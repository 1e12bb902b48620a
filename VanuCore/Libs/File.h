// Files on stdio handles (every path through Folder_GetFullPath, every open
// close-on-exec), typed big-endian values, MD5 of a file, copy with a backup,
// removal with one protected name, and the atomic writer for state files.
// Counts and positions are 32-bit signed (files up to 2 GiB).
#pragma once
#include <sys/types.h>

#include <cstdio>

#include "VanuCore/Libs/Types.h"

struct stat;

// Opens an existing file for reading without ever waiting on it: a FIFO without a
// writer (or a device) would hold an ordinary open or read, so the open does not
// block and anything but a regular file is refused. path is used as given (no path
// rule). The descriptor (close-on-exec, blocking again) with *status filled when
// given; -1 cannot be opened (errno kept); -2 not a regular file.
int File_OpenRegular(const char* path, struct stat* status);
// The same as a stdio stream for reading, or null.
FILE* File_OpenRegularStream(const char* path);

// mode is an fopen mode ("rb", "wb", "r+b"); close-on-exec is added. 0, or -1 (*out untouched).
int File_Open(FILE** out, const char* path, const char* mode);
void File_Close(FILE* handle);  // flushes and closes; null allowed
void File_SetPosition(FILE* handle, i32 position);
// Size in bytes, leaving the position at the start; -1 when it cannot be told.
int File_GetSize(FILE* handle);

// Up to n bytes: the count, 0 when nothing was read; at the end of the file it
// also sets errno to -7 (the upload side tells the end from "try again" by it).
int File_Read(FILE* handle, void* buffer, int n);
// From the start, up to max bytes: the count (short if the file shrank), 0 for an
// empty file, 1 for a null buffer, -1 when the size cannot be told.
int File_ReadAll(FILE* handle, void* buffer, int max);
// The whole file as a new NUL-terminated text (free with WAllocator_Free), or null.
char* File_LoadString(const char* path);
int File_WriteAll(FILE* handle, const void* data, int n);  // n, or -1
// Up to n bytes and a NUL after them (buffer holds n+1): the count, or -1.
int File_ReadString(FILE* handle, char* buffer, int n);
int File_WriteString(FILE* handle, const char* text);  // strlen+1 with the NUL, or -1

// Big-endian at the current position: the width in bytes, or -1.
int File_WriteUInt8(FILE* handle, u8 value);
int File_WriteUInt16(FILE* handle, u16 value);
int File_WriteUInt32(FILE* handle, u32 value);
int File_WriteUInt64(FILE* handle, u64 value);
int File_WriteInt8(FILE* handle, i8 value);
int File_WriteInt16(FILE* handle, i16 value);
int File_WriteInt32(FILE* handle, i32 value);
int File_WriteInt64(FILE* handle, i64 value);
int File_WriteFloat(FILE* handle, float value);
int File_WriteDouble(FILE* handle, double value);
int File_ReadUInt8(FILE* handle, u8* out);
int File_ReadUInt16(FILE* handle, u16* out);
int File_ReadUInt32(FILE* handle, u32* out);
int File_ReadUInt64(FILE* handle, u64* out);
int File_ReadInt8(FILE* handle, i8* out);
int File_ReadInt16(FILE* handle, i16* out);
int File_ReadInt32(FILE* handle, i32* out);
int File_ReadInt64(FILE* handle, i64* out);
int File_ReadFloat(FILE* handle, float* out);
int File_ReadDouble(FILE* handle, double* out);

// MD5 of the whole file into digest[16]. A given handle stays open at its
// position; otherwise path is opened and closed. 0; -1 no handle, path or
// digest; -2 cannot open; -3 cannot seek; -5 read error.
int File_Hash(FILE* handle, const char* path, u8* digest);
// Hashes handle and compares with the 32 hex digits of hex, or with digest when
// hex is null: 0 equal, 1 different, -1 cannot hash, -2 bad hex, -3 nothing to compare.
int File_Validate(FILE* handle, const u8* digest, const char* hex);

int File_Rename(const char* from, const char* to);  // 0, or -1 (logged)
int File_Move(const char* from, const char* to);    // same as File_Rename
// Copies into a temporary file beside the destination and renames it over; an
// existing destination is kept as "<destination>.tmp". 0; -1 source cannot be
// opened; -2 destination cannot be created; -3 write or replace failed; -4 read
// failed. On failure the destination is as it was.
int File_Copy(const char* source, const char* destination);
// A file or an empty folder: 0, -1 failure, 1 refused (the protected name).
int File_Remove(const char* path);
int File_Executable(const char* path);  // mode 0700: 0 or -1

// The one writer of state files: "<path>.tmp-XXXXXX" beside it, all bytes, fsync,
// rename over path, fsync of the folder. A crash leaves the old or the new file.
// 0; -1 bad arguments; -2 temporary file not created; -3 write; -4 fsync;
// -5 close; -6 rename (the temporary file is removed, the old file untouched
// for all of these); -7 the folder could not be synced (the new content is in place).
// Keeps an existing file's permissions, else 0666 less the umask.
int File_WriteAtomic(const char* path, const void* data, size_t n);
// As File_WriteAtomic with exactly this mode (0600 for secrets).
int File_WriteAtomicMode(const char* path, const void* data, size_t n, mode_t mode);
// Moves an unreadable file to "<path>.bad", replacing an older one; logs one line.
// 0, 1 when there is no such file, -1 on failure.
int File_RenameAside(const char* path);
