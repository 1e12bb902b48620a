// Byte packing: numbers to and from their stored form, most significant byte
// first whatever the host. Writers return the bytes written, parsers the bytes
// read; neither checks room, the caller guarantees the bytes exist.
#pragma once
#include "VanuCore/Libs/Types.h"

int Memory_UInt8ToBuffer(const u8* value, void* dst);
int Memory_Int8ToBuffer(const i8* value, void* dst);
int Memory_UInt16ToBuffer(const u16* value, void* dst);
int Memory_Int16ToBuffer(const i16* value, void* dst);
int Memory_UInt24ToBuffer(const u32* value, void* dst);   // the low 24 bits
int Memory_UInt32ToBuffer(const u32* value, void* dst);
int Memory_Int32ToBuffer(const i32* value, void* dst);
int Memory_UInt64ToBuffer(const u64* value, void* dst);
int Memory_Int64ToBuffer(const i64* value, void* dst);
int Memory_Float32ToBuffer(const float* value, void* dst);  // IEEE-754 bit pattern
int Memory_Double64ToBuffer(const double* value, void* dst);

int Memory_ParseUInt8(const void* src, u8* out);
int Memory_ParseInt8(const void* src, i8* out);
int Memory_ParseUInt16(const void* src, u16* out);
int Memory_ParseInt16(const void* src, i16* out);
int Memory_ParseUInt32(const void* src, u32* out);
int Memory_ParseInt32(const void* src, i32* out);
int Memory_ParseUInt64(const void* src, u64* out);
int Memory_ParseInt64(const void* src, i64* out);
int Memory_ParseUInt16LE(const void* src, u16* out);
int Memory_ParseInt16LE(const void* src, i16* out);
int Memory_ParseUInt32LE(const void* src, u32* out);
int Memory_ParseInt32LE(const void* src, i32* out);
int Memory_ParseUInt64LE(const void* src, u64* out);
int Memory_ParseInt64LE(const void* src, i64* out);
int Memory_ParseFloat32(const void* src, float* out);
// Despite its name it reads most significant byte first, as Memory_ParseFloat32.
int Memory_ParseRealFloat32LE(const void* src, float* out);
int Memory_ParseDouble64(const void* src, double* out);

int Memory_Copy(void* dst, const void* src, size_t n);   // ranges must not overlap; n
int Memory_Set(void* dst, u8 byte, size_t n);             // n
int Memory_SetZero(void* dst, size_t n);                  // n
// Copies one byte at a time from the first, so an overlap towards higher addresses repeats bytes.
void Memory_CopyS(void* dst, size_t dst_offset, const void* src, size_t src_offset, size_t count);
int Memory_Find(const void* data, u8 byte, size_t n);     // index of the first match, or -1
