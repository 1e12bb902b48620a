// Buffer: the byte buffer in which messages, frames and records are built and
// parsed. Appends go to the write position, reads consume from the read position;
// a buffer that owns its storage can grow. Numbers are big-endian on the wire,
// floats IEEE-754 most significant byte first. Also the wire encoding of a
// ComValue (type byte, then the value).
#pragma once
#include "VanuCore/Libs/Types.h"
#include "VanuCore/values/ComID.h"
#include "VanuCore/values/ComValue.h"

// Invariants: storage <= readPtr <= writePtr == storage + length <= storage + capacity,
// unread == writePtr - readPtr.
struct Buffer {
    u8* storage;
    u32 capacity;
    u8* writePtr;     // where the next append goes
    u8* readPtr;      // the next unread byte
    u32 length;       // bytes written so far
    u32 unread;       // bytes from readPtr to writePtr
    u8 owned;         // storage came from Buffer_Allocate: freed by Buffer_Free, may grow
    u8 growable;      // appends may enlarge owned storage
    u32 byteOrder;    // non-zero: 16/32/64-bit integer reads are little-endian
    u32 growthStep;   // least enlargement in bytes
};

// Set-up and growth.
int  Buffer_Allocate(Buffer* buffer, u32 capacity, u8 growable);  // 0, -1 out of memory
int  Buffer_Set(Buffer* buffer, void* storage, u32 capacity);     // 0, -2 null storage; caller keeps the memory
void Buffer_Free(Buffer* buffer);
void Buffer_Reset(Buffer* buffer);
void Buffer_ResetRead(Buffer* buffer);
void Buffer_SetExandSize(Buffer* buffer, u32 step);
int  Buffer_Expand(Buffer* buffer, u32 n);              // 0, -1 out of memory, -2 storage not owned
int  Buffer_ExpandTo(Buffer* buffer, u32 total);
int  Buffer_ValidateSize(Buffer* buffer, u32 offset, u32 n);  // 0 when offset + n fit (after growing), -1

// Appends at the write position: 0, or -1 when they do not fit.
int Buffer_AddUInt8(Buffer* buffer, u8 v);
int Buffer_AddUChar(Buffer* buffer, unsigned char v);
int Buffer_AddInt8(Buffer* buffer, i8 v);
int Buffer_AddChar(Buffer* buffer, char v);
int Buffer_AddBool(Buffer* buffer, u8 v);  // 1 when v is 1, else 0
int Buffer_AddUInt16(Buffer* buffer, u16 v);
int Buffer_AddInt16(Buffer* buffer, i16 v);
int Buffer_AddUInt32(Buffer* buffer, u32 v);
int Buffer_AddInt32(Buffer* buffer, i32 v);
int Buffer_AddUInt64(Buffer* buffer, u64 v);
int Buffer_AddInt64(Buffer* buffer, i64 v);
int Buffer_AddFloat(Buffer* buffer, float v);
int Buffer_AddDouble(Buffer* buffer, double v);
// 0; -1 when it does not fit a fixed buffer; -2 when enlarging fails.
int Buffer_AddBuffer(Buffer* buffer, const void* bytes, u32 n);
int Buffer_AddBuffer_Debug(Buffer* buffer, const void* bytes, u32 n, const char* tag);
int Buffer_AddString(Buffer* buffer, const char* text);  // the text and its NUL
int Buffer_AddString_Debug(Buffer* buffer, const char* text, const char* tag);
// The text without its NUL (a NUL follows the data uncounted): its length, or
// -1 format error, -2 no room in a fixed buffer, -3 enlarging failed, -4 format error after growing.
int Buffer_Addsprintf(Buffer* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
int Buffer_AddBufferFill(Buffer* buffer, const void* bytes, u32 n);  // what fits without growing
int Buffer_AddComID(Buffer* buffer, const ComID* id);                // the 16-byte packed form
// 0, or on failure nothing appended: -1 / -2 as Buffer_AddBuffer, -3 a value that
// cannot be encoded (type above 17, BUFFER size above 129).
int Buffer_AddComValue(Buffer* buffer, const ComValue* value);

// Writes at an offset from the storage; positions and length stay. The byte count, or -1.
int Buffer_WriteUInt8(Buffer* buffer, u32 offset, u8 v);
int Buffer_WriteUChar(Buffer* buffer, u32 offset, unsigned char v);
int Buffer_WriteInt8(Buffer* buffer, u32 offset, i8 v);
int Buffer_WriteChar(Buffer* buffer, u32 offset, char v);
int Buffer_WriteBool(Buffer* buffer, u32 offset, u8 v);
int Buffer_WriteUInt16(Buffer* buffer, u32 offset, u16 v);
int Buffer_WriteInt16(Buffer* buffer, u32 offset, i16 v);
int Buffer_WriteUInt32(Buffer* buffer, u32 offset, u32 v);
int Buffer_WriteInt32(Buffer* buffer, u32 offset, i32 v);
int Buffer_WriteUInt64(Buffer* buffer, u32 offset, u64 v);
int Buffer_WriteInt64(Buffer* buffer, u32 offset, i64 v);
int Buffer_WriteFloat(Buffer* buffer, u32 offset, float v);
int Buffer_WriteDouble(Buffer* buffer, u32 offset, double v);
int Buffer_WriteBuffer(Buffer* buffer, u32 offset, const void* bytes, u32 n);
int Buffer_WriteString(Buffer* buffer, u32 offset, const char* text);  // the text and its NUL

// Reads at the read position: 0, or 1 when too few bytes remain (nothing consumed).
int Buffer_ReadUInt8(Buffer* buffer, u8* out);
int Buffer_ReadInt8(Buffer* buffer, i8* out);
int Buffer_ReadUInt16(Buffer* buffer, u16* out);
int Buffer_ReadInt16(Buffer* buffer, i16* out);
int Buffer_ReadUInt32(Buffer* buffer, u32* out);
int Buffer_ReadInt32(Buffer* buffer, i32* out);
int Buffer_ReadUInt64(Buffer* buffer, u64* out);
int Buffer_ReadInt64(Buffer* buffer, i64* out);
int Buffer_ReadBool(Buffer* buffer, u8* out);  // 1 only for the byte 1
int Buffer_ReadFloat(Buffer* buffer, float* out);    // always big-endian
int Buffer_ReadDouble(Buffer* buffer, double* out);  // always big-endian
int Buffer_ReadBuffer(Buffer* buffer, void* dst, u32 n);       // copies up to n; the count
int Buffer_ReadBuffer_Peek(Buffer* buffer, void* dst, u32 n);  // the same without consuming
// 0 with *out at the text inside the buffer; 1 with *out null when no NUL comes
// before the end (the bytes scanned are consumed).
int Buffer_ReadString(Buffer* buffer, const char** out);
// Copies a text and its NUL into dst (at most size - 1 characters), always terminated:
// 0 when the NUL was reached; 1 when dst filled (the rest stays unread) or the data ended.
int Buffer_ReadStringBuffer(Buffer* buffer, char* dst, u32 size);
// 0; -1 fewer than 16 unread; -2 fewer than 16 copied; -3 invalid packed form (16 consumed).
int Buffer_ReadComID(Buffer* buffer, ComID* id);
// 0; -2 nothing unread; -3 type above 17; -1 a BOOL, STRING, BUFFER, UUID, E48ID or
// MAC payload missing or short; 1 a numeric payload short or a BUFFER length of 130 or more.
int Buffer_ReadComValue(Buffer* buffer, ComValue* value);
// The value part only, for the type the value already has; codes as Buffer_ReadComValue.
int Buffer_LoadFromBuffer(Buffer* buffer, ComValue* value);

// Positions.
u8*  Buffer_GetReadPtr(Buffer* buffer);
int  Buffer_GetReadAddress(Buffer* buffer);
int  Buffer_GetWriteAddress(Buffer* buffer);
// 0; -1 before the storage; -2 past the data; -3 past the start of an empty buffer.
int  Buffer_SetReadPtr(Buffer* buffer, const void* ptr);
int  Buffer_SetReadAddress(Buffer* buffer, u32 offset);  // 0, -1 past the data
int  Buffer_ForwardRead(Buffer* buffer, u32 n);          // 0, 1 when fewer than n unread
int  Buffer_ReverseRead(Buffer* buffer, u32 n);          // 0; stops at the storage
int  Buffer_ForwardWrite(Buffer* buffer, u32 n);         // 0, -1 past the capacity
int  Buffer_ReverseWrite(Buffer* buffer, u32 n);         // 0, -1 fewer than n written
int  Buffer_PushDataForward(Buffer* buffer, u32 n);      // n zero bytes in front: 0, -1 no room, -2 enlarging failed

// Search, hash, files.
u8*  Buffer_FindString(Buffer* buffer, const char* text);  // moves the read position to the match
int  Buffer_EndsWith(Buffer* buffer, const void* bytes, u32 n);
void Buffer_GetHash(Buffer* buffer, u8 digest[16]);  // MD5 of the bytes written
void Buffer_Print(Buffer* buffer);
// Replaces the file atomically with the bytes written: 0; -1 the file could not be
// created; -2 writing, syncing or replacing it failed.
int  Buffer_WriteToFile(Buffer* buffer, const char* path);
// Appends a whole file: 0, -1 not opened, -3 read or append failed (nothing kept), -2 close failed.
int  Buffer_ReadFromFile(Buffer* buffer, const char* path);
