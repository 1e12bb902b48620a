/*
 * Converts integers and floating-point values to and from bytes by shifting them through a u64, so
 * neither host byte order nor alignment of the buffer matters. The writers funnel into PutBE, the
 * parsers into GetBE or GetLE, whose result they narrow to the target type. The returned width can
 * be added to a running offset to reach the next field. The remaining helpers copy, fill and
 * search raw byte ranges.
 */
#include "VanuCore/Libs/Memory.h"

#include <climits>
#include <cstring>

namespace {

// Shifts, not memory copies of the value, so the bytes are the same on every host.
int PutBE(u64 v, void* dst, int width) {
    auto* d = static_cast<u8*>(dst);
    // For 0x1234 and width 2 the shifts are 8 and 0, giving the bytes 12 34. Bits above the width
    // are dropped.
    for (int i = 0; i < width; i++) d[i] = static_cast<u8>(v >> (8 * (width - 1 - i)));
    return width;
}

u64 GetBE(const void* src, int width) {
    const auto* s = static_cast<const u8*>(src);
    u64 v = 0;
    // Each step moves the earlier bytes up: 12 34 gives 0x12, then 0x1234. Width may be at most 8,
    // or the first bytes would be shifted out.
    for (int i = 0; i < width; i++) v = (v << 8) | s[i];
    return v;
}

// Walks from the last byte down, so the first byte ends up lowest: 34 12 gives 0x1234.
u64 GetLE(const void* src, int width) {
    const auto* s = static_cast<const u8*>(src);
    u64 v = 0;
    for (int i = width - 1; i >= 0; i--) v = (v << 8) | s[i];
    return v;
}

}  // namespace

int Memory_UInt8ToBuffer(const u8* value, void* dst) { return PutBE(*value, dst, 1); }
// The signed writers go through the unsigned type of the same width, which keeps the two's
// complement bits: an i16 of -2 becomes 0xFFFE and is stored as FF FE.
int Memory_Int8ToBuffer(const i8* value, void* dst) { return PutBE(static_cast<u8>(*value), dst, 1); }
int Memory_UInt16ToBuffer(const u16* value, void* dst) { return PutBE(*value, dst, 2); }
int Memory_Int16ToBuffer(const i16* value, void* dst) { return PutBE(static_cast<u16>(*value), dst, 2); }
int Memory_UInt24ToBuffer(const u32* value, void* dst) { return PutBE(*value & 0xFFFFFFu, dst, 3); }
int Memory_UInt32ToBuffer(const u32* value, void* dst) { return PutBE(*value, dst, 4); }
int Memory_Int32ToBuffer(const i32* value, void* dst) { return PutBE(static_cast<u32>(*value), dst, 4); }
int Memory_UInt64ToBuffer(const u64* value, void* dst) { return PutBE(*value, dst, 8); }
int Memory_Int64ToBuffer(const i64* value, void* dst) { return PutBE(static_cast<u64>(*value), dst, 8); }

int Memory_Float32ToBuffer(const float* value, void* dst) {
    static_assert(sizeof(float) == sizeof(u32));
    u32 bits;
    // Copies the bit pattern, where a cast would convert the number: 1.0f yields 0x3F800000,
    // stored as 3F 80 00 00.
    std::memcpy(&bits, value, sizeof bits);
    return PutBE(bits, dst, 4);
}

int Memory_Double64ToBuffer(const double* value, void* dst) {
    static_assert(sizeof(double) == sizeof(u64));
    u64 bits;
    std::memcpy(&bits, value, sizeof bits);
    return PutBE(bits, dst, 8);
}

int Memory_ParseUInt8(const void* src, u8* out) { *out = static_cast<u8>(GetBE(src, 1)); return 1; }
int Memory_ParseInt8(const void* src, i8* out) { *out = static_cast<i8>(GetBE(src, 1)); return 1; }
int Memory_ParseUInt16(const void* src, u16* out) { *out = static_cast<u16>(GetBE(src, 2)); return 2; }
// Narrowing to the signed type restores the sign: FF FE is read as 0xFFFE and becomes -2.
int Memory_ParseInt16(const void* src, i16* out) { *out = static_cast<i16>(GetBE(src, 2)); return 2; }
int Memory_ParseUInt32(const void* src, u32* out) { *out = static_cast<u32>(GetBE(src, 4)); return 4; }
int Memory_ParseInt32(const void* src, i32* out) { *out = static_cast<i32>(GetBE(src, 4)); return 4; }
int Memory_ParseUInt64(const void* src, u64* out) { *out = GetBE(src, 8); return 8; }
int Memory_ParseInt64(const void* src, i64* out) { *out = static_cast<i64>(GetBE(src, 8)); return 8; }

// The LE parsers differ from those above only in byte order: 34 12 gives 0x1234 here but 0x3412
// there.
int Memory_ParseUInt16LE(const void* src, u16* out) { *out = static_cast<u16>(GetLE(src, 2)); return 2; }
int Memory_ParseInt16LE(const void* src, i16* out) { *out = static_cast<i16>(GetLE(src, 2)); return 2; }
int Memory_ParseUInt32LE(const void* src, u32* out) { *out = static_cast<u32>(GetLE(src, 4)); return 4; }
int Memory_ParseInt32LE(const void* src, i32* out) { *out = static_cast<i32>(GetLE(src, 4)); return 4; }
int Memory_ParseUInt64LE(const void* src, u64* out) { *out = GetLE(src, 8); return 8; }
int Memory_ParseInt64LE(const void* src, i64* out) { *out = static_cast<i64>(GetLE(src, 8)); return 8; }

int Memory_ParseFloat32(const void* src, float* out) {
    u32 bits = static_cast<u32>(GetBE(src, 4));
    std::memcpy(out, &bits, sizeof bits);
    return 4;
}

int Memory_ParseRealFloat32LE(const void* src, float* out) { return Memory_ParseFloat32(src, out); }

int Memory_ParseDouble64(const void* src, double* out) {
    u64 bits = GetBE(src, 8);
    std::memcpy(out, &bits, sizeof bits);
    return 8;
}

int Memory_Copy(void* dst, const void* src, size_t n) {
    // Skipping the call for length 0 lets the pointers be null in that case.
    if (n > 0) std::memcpy(dst, src, n);
    return static_cast<int>(n);
}

int Memory_Set(void* dst, u8 byte, size_t n) {
    if (n > 0) std::memset(dst, byte, n);
    return static_cast<int>(n);
}

int Memory_SetZero(void* dst, size_t n) { return Memory_Set(dst, 0, n); }

void Memory_CopyS(void* dst, size_t dst_offset, const void* src, size_t src_offset, size_t count) {
    auto* d = static_cast<u8*>(dst) + dst_offset;
    const auto* s = static_cast<const u8*>(src) + src_offset;
    // The ascending order is part of the contract: with bytes 1 2 3 4, copying 3 bytes from offset
    // 0 to offset 1 of the same buffer gives 1 1 1 1. Replacing it by memmove would give 1 1 2 3.
    for (size_t i = 0; i < count; i++) d[i] = s[i];
}

int Memory_Find(const void* data, u8 byte, size_t n) {
    // The index must fit the int result.
    if (n > static_cast<size_t>(INT_MAX)) n = static_cast<size_t>(INT_MAX);
    const auto* d = static_cast<const u8*>(data);
    // An empty range returns -1 without touching data, and so does a match lying beyond the first
    // INT_MAX bytes.
    for (size_t i = 0; i < n; i++) {
        if (d[i] == byte) return static_cast<int>(i);
    }
    return -1;
}
