/*
 * Keeps a byte queue in one block of storage: appends go in at the write position, reads take
 * bytes from the read position, and writes at an offset change bytes without moving either.
 * Between calls writePtr is storage + length and unread is writePtr - readPtr; Commit, Take and
 * SyncPositions keep it so. Buffer_Allocate or Buffer_Set must come first. Enlarging needs owned
 * storage and moves it, so pointers into the old block, such as those from Buffer_ReadString, end
 * there. ComValues travel as a type byte and a payload, and a file is loaded as a series of
 * appends.
 */
#include "VanuCore/Libs/Buffer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/Hex.h"
#include "VanuCore/Libs/MD5.h"
#include "VanuCore/Libs/Memory.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"

namespace {

// The least an allocated buffer grows by, until Buffer_SetExandSize sets another step.
constexpr u32 kAllocateGrowthStep = 64;
constexpr u32 kFilePiece = 255;
constexpr u8 kComValueTypeMax = 17;
// Applies to writing alone; LoadString accepts text up to kValueStringMax, whatever its sender's
// limit was.
constexpr u32 kWireStringMax = 127;   // characters this writer puts on the wire
constexpr u32 kValueStringMax = ComValue_StringMax;
constexpr u32 kValueBufferMax = ComValue_BufferMax;

void SyncPositions(Buffer* b) {
    // readPtr must already lie in the current storage and not past the new end, or the unsigned
    // unread would wrap to a huge count.
    b->writePtr = b->storage + b->length;
    b->unread = static_cast<u32>(b->writePtr - b->readPtr);
}

// A read position has to be kept as an offset across an enlargement, since the pointer dies with
// the old storage.
u32 ReadOffset(const Buffer* b) { return static_cast<u32>(b->readPtr - b->storage); }

// Room for k more bytes at the write position: 0; -1 a fixed buffer is full;
// -2 enlarging failed.
int Reserve(Buffer* b, u32 k) {
    // Summed in 64 bits, so a length near the 32-bit limit cannot wrap round and pass as fitting.
    if (static_cast<u64>(b->length) + k <= b->capacity) return 0;
    if (!b->growable) return -1;
    // Asks for k more than the capacity, not merely for the missing part: with capacity 100,
    // length 98, k 10 and step 64 the capacity becomes 164.
    return Buffer_Expand(b, k) == 0 ? 0 : -2;
}

// Commits k bytes placed at the write position.
void Commit(Buffer* b, u32 k) {
    b->length += k;
    b->writePtr += k;
    // Appended bytes can be read at once, so unread grows together with length.
    b->unread += k;
}

// Typed appends report every failure as -1.
template <typename T, int (*Pack)(const T*, void*)>
int AddTyped(Buffer* b, T v) {
    constexpr u32 k = sizeof(T);
    if (Reserve(b, k) != 0) return -1;
    // writePtr is looked up after Reserve, which may have moved the storage.
    Pack(&v, b->writePtr);
    Commit(b, k);
    return 0;
}

template <typename T, int (*Pack)(const T*, void*)>
int WriteTyped(Buffer* b, u32 offset, T v) {
    constexpr u32 k = sizeof(T);
    // The bound is the capacity, not the length. A write beyond length is accepted but does not
    // become content until Buffer_ForwardWrite or a similar call counts it.
    if (Buffer_ValidateSize(b, offset, k) != 0) return -1;
    Pack(&v, b->storage + offset);
    // Gives the number of bytes written, where the typed appends give 0 for success.
    return static_cast<int>(k);
}

// Reads of integers honour the byte-order flag; everything else is big-endian.
template <typename T, int (*ParseBE)(const void*, T*), int (*ParseLE)(const void*, T*)>
int ReadTyped(Buffer* b, T* out) {
    constexpr u32 k = sizeof(T);
    // Too few bytes: nothing is consumed and out stays untouched, so the same read can be repeated
    // once more data has been appended.
    if (b->unread < k) return 1;
    if (b->byteOrder) {
        ParseLE(b->readPtr, out);
    } else {
        ParseBE(b->readPtr, out);
    }
    b->readPtr += k;
    b->unread -= k;
    return 0;
}

template <typename T, int (*Parse)(const void*, T*)>
int ReadTypedBE(Buffer* b, T* out) {
    // With the same parser in both places the byte-order flag has no effect.
    return ReadTyped<T, Parse, Parse>(b, out);
}

int PackUChar(const unsigned char* v, void* dst) { return Memory_UInt8ToBuffer(v, dst); }
int PackChar(const char* v, void* dst) {
    const u8 byte = static_cast<u8>(*v);
    return Memory_UInt8ToBuffer(&byte, dst);
}
int PackBool(const u8* v, void* dst) {
    // Exactly 1 is stored as 1; another non-zero value such as 2 becomes 0.
    const u8 byte = *v == 1 ? 1 : 0;
    return Memory_UInt8ToBuffer(&byte, dst);
}

// Consumes k bytes that the caller has checked are unread.
const u8* Take(Buffer* b, u32 k) {
    // The pointer leads into the buffer's own storage, so its bytes must be used or copied before
    // the storage is enlarged, freed or overwritten.
    const u8* p = b->readPtr;
    b->readPtr += k;
    b->unread -= k;
    return p;
}

// The value part of the wire encoding, written at the write position. On failure
// the caller rolls the buffer back.
int AddComValuePayload(Buffer* b, const ComValue* v) {
    const ComValueData& d = v->value;
    switch (v->type) {
        case ComValue_Type_NONE:
        case ComValue_Type_IP:  // the address is not carried
            return 0;
        case ComValue_Type_UI8: return Buffer_AddUInt8(b, d.ui8);
        case ComValue_Type_I8: return Buffer_AddInt8(b, d.int8);
        case ComValue_Type_UI16: return Buffer_AddUInt16(b, d.ui16);
        case ComValue_Type_I16: return Buffer_AddInt16(b, d.int16);
        case ComValue_Type_UI32: return Buffer_AddUInt32(b, d.ui32);
        case ComValue_Type_I32: return Buffer_AddInt32(b, d.int32);
        case ComValue_Type_UI64: return Buffer_AddUInt64(b, d.ui64);
        case ComValue_Type_I64: return Buffer_AddInt64(b, d.int64);
        case ComValue_Type_BOOL: return Buffer_AddUInt8(b, d.boolean == 1 ? 1 : 0);
        case ComValue_Type_FLOAT: return Buffer_AddFloat(b, d.f32);
        case ComValue_Type_DOUBLE: return Buffer_AddDouble(b, d.f64);
        case ComValue_Type_STRING: {
            // The caller's value stays as it is: the text is cut on the wire only.
            const char* text = d.string;
            // strnlen looks at no more than 127 characters; a longer text goes out as its first
            // 127 and the NUL, 128 bytes in all.
            const u32 n = static_cast<u32>(strnlen(text, kWireStringMax));
            int rc = Buffer_AddBuffer(b, text, n);
            // Passes on the -2 of a failed enlargement, which the typed appends would report as
            // -1.
            if (rc != 0) return rc;
            return Buffer_AddUInt8(b, 0) == 0 ? 0 : -1;
        }
        case ComValue_Type_BUFFER:
            // One length byte precedes the content: three bytes take four on the wire, and an
            // empty value is a single 0.
            if (v->size > kValueBufferMax) return -3;
            if (Buffer_AddUInt8(b, v->size) != 0) return -1;
            return Buffer_AddBuffer(b, d.buffer, v->size);
        case ComValue_Type_UUID: return Buffer_AddBuffer(b, d.uuid, 16);
        case ComValue_Type_E48ID:
        case ComValue_Type_MAC: return Buffer_AddBuffer(b, d.mac, 6);
        default: return -3;
    }
}

template <typename T, int (*Parse)(const void*, T*)>
int LoadNumber(Buffer* b, T* out) {
    if (b->unread < sizeof(T)) return 1;
    // Uses the parser it is given without looking at byteOrder, so a value's numbers have one wire
    // order even in a buffer whose plain integer reads are switched.
    Parse(Take(b, sizeof(T)), out);
    return 0;
}

int LoadBytes(Buffer* b, u8* out, u32 k) {
    if (b->unread < k) return -1;
    memcpy(out, Take(b, k), k);
    return 0;
}

int LoadString(Buffer* b, ComValue* v) {
    char* text = v->value.string;
    // The extra byte is cleared too, so text filled up to kValueStringMax still ends in a NUL.
    memset(text, 0, kValueStringMax + 1);
    v->size = 0;
    u32 stored = 0;
    while (b->unread > 0) {
        const u8 c = *Take(b, 1);
        if (c == 0) {
            // The size counts the NUL: "abc" gives 4 and an empty text gives 1.
            v->size = static_cast<u8>(stored + 1);
            return 0;
        }
        // Characters past what a value holds are dropped, but consumed through the
        // NUL so that the fields after the text are read from their own start.
        if (stored < kValueStringMax) text[stored++] = static_cast<char>(c);
    }
    // The data ended without a NUL. The unread bytes are used up by now, and no partial text is
    // left in the value.
    memset(text, 0, kValueStringMax + 1);
    return -1;
}

int LoadBuffer(Buffer* b, ComValue* v) {
    v->size = 0;
    if (b->unread < 1) return -1;
    const u8 n = *Take(b, 1);
    if (n > kValueBufferMax) {
        wrintf("Buffer_ReadComValue: BUFFER length %u over %u\r\n", n, kValueBufferMax);
        // The length byte is consumed but the content is not, so the read position now stands
        // inside this value and not at the next field.
        return 1;
    }
    if (b->unread < n) return -1;
    memcpy(v->value.buffer, Take(b, n), n);
    v->size = n;
    return 0;
}

}  // namespace

// ---- Set-up and growth ----

int Buffer_Allocate(Buffer* buffer, u32 capacity, u8 growable) {
    // Never ask the allocator for 0 bytes: a null answer would read as exhaustion.
    auto* storage = static_cast<u8*>(WAllocator_Alloc(capacity > 0 ? capacity : 1));
    if (storage == nullptr) {
        // After a failed allocation the buffer has no storage and a capacity of 0, so a later
        // append fails instead of writing through an old pointer.
        memset(buffer, 0, sizeof(*buffer));
        return -1;
    }
    // Must come before the three assignments below, because Buffer_Set clears owned, growthStep
    // and growable. Storage the buffer held earlier is overwritten here, not freed.
    Buffer_Set(buffer, storage, capacity);
    buffer->owned = 1;
    buffer->growthStep = kAllocateGrowthStep;
    buffer->growable = growable;
    return 0;
}

int Buffer_Set(Buffer* buffer, void* storage, u32 capacity) {
    if (storage == nullptr) return -2;
    buffer->storage = static_cast<u8*>(storage);
    buffer->capacity = capacity;
    // The storage remains the caller's: Buffer_Free will not release it and Buffer_Expand refuses
    // to replace it. Its present bytes are not content yet, as the length starts at 0;
    // Buffer_ForwardWrite can count them in.
    buffer->owned = 0;
    buffer->growable = 0;
    buffer->growthStep = 0;
    buffer->byteOrder = 0;
    Buffer_Reset(buffer);
    return 0;
}

void Buffer_Free(Buffer* buffer) {
    if (buffer->owned) WAllocator_Free(buffer->storage);
    buffer->storage = nullptr;
    buffer->capacity = 0;
    buffer->writePtr = nullptr;
    buffer->readPtr = nullptr;
    buffer->length = 0;
    buffer->unread = 0;
    // With owned cleared, a second Buffer_Free releases nothing.
    buffer->owned = 0;
    buffer->growable = 0;
}

void Buffer_Reset(Buffer* buffer) {
    // Storage, capacity and byteOrder are kept and the old bytes are not wiped, so the buffer can
    // be filled again without an allocation.
    buffer->length = 0;
    buffer->unread = 0;
    buffer->readPtr = buffer->storage;
    buffer->writePtr = buffer->storage;
}

void Buffer_ResetRead(Buffer* buffer) {
    buffer->readPtr = buffer->storage;
    buffer->unread = buffer->length;
}

// A step of 0 makes the buffer grow by just what is asked for. Larger steps trade memory for fewer
// moves.
void Buffer_SetExandSize(Buffer* buffer, u32 step) { buffer->growthStep = step; }

int Buffer_Expand(Buffer* buffer, u32 n) {
    // growable is not looked at here; the callers that respect it test it themselves. Owned
    // storage can therefore be enlarged by a direct call even when appends may not do so.
    if (!buffer->owned) return -2;
    // The larger of n and the step is added: from capacity 100 with step 64, an n of 10 gives 164
    // and an n of 200 gives 300.
    const u64 grown = static_cast<u64>(buffer->capacity) + (n > buffer->growthStep ? n : buffer->growthStep);
    if (grown > 0xFFFFFFFFu) return -1;
    auto* fresh = static_cast<u8*>(WAllocator_Alloc(static_cast<size_t>(grown)));
    if (fresh == nullptr) return -1;
    // Taken while readPtr and storage still belong together, before the old block is freed.
    const u32 readOffset = ReadOffset(buffer);
    // Moves the content alone; bytes placed beyond length are not carried over.
    if (buffer->length > 0) memcpy(fresh, buffer->storage, buffer->length);
    WAllocator_Free(buffer->storage);
    buffer->storage = fresh;
    buffer->capacity = static_cast<u32>(grown);
    buffer->readPtr = fresh + readOffset;
    SyncPositions(buffer);
    return 0;
}

int Buffer_ExpandTo(Buffer* buffer, u32 total) {
    if (buffer->capacity >= total) return 0;
    // The result may exceed total: from capacity 100 with step 64, a total of 120 gives 164.
    return Buffer_Expand(buffer, total - buffer->capacity);
}

int Buffer_ValidateSize(Buffer* buffer, u32 offset, u32 n) {
    const u64 end = static_cast<u64>(offset) + n;
    if (end <= buffer->capacity) return 0;
    if (!buffer->growable || end > 0xFFFFFFFFu) return -1;
    // Passes on the missing part: offset 90 with 20 bytes ends at 110, so capacity 100 is short by
    // 10. The length is left as it is.
    return Buffer_Expand(buffer, static_cast<u32>(end - buffer->capacity)) == 0 ? 0 : -1;
}

// ---- Appends ----

int Buffer_AddUInt8(Buffer* buffer, u8 v) { return AddTyped<u8, Memory_UInt8ToBuffer>(buffer, v); }
int Buffer_AddUChar(Buffer* buffer, unsigned char v) { return AddTyped<unsigned char, PackUChar>(buffer, v); }
int Buffer_AddInt8(Buffer* buffer, i8 v) { return AddTyped<i8, Memory_Int8ToBuffer>(buffer, v); }
int Buffer_AddChar(Buffer* buffer, char v) { return AddTyped<char, PackChar>(buffer, v); }
int Buffer_AddBool(Buffer* buffer, u8 v) { return AddTyped<u8, PackBool>(buffer, v); }
int Buffer_AddUInt16(Buffer* buffer, u16 v) { return AddTyped<u16, Memory_UInt16ToBuffer>(buffer, v); }
int Buffer_AddInt16(Buffer* buffer, i16 v) { return AddTyped<i16, Memory_Int16ToBuffer>(buffer, v); }
int Buffer_AddUInt32(Buffer* buffer, u32 v) { return AddTyped<u32, Memory_UInt32ToBuffer>(buffer, v); }
int Buffer_AddInt32(Buffer* buffer, i32 v) { return AddTyped<i32, Memory_Int32ToBuffer>(buffer, v); }
int Buffer_AddUInt64(Buffer* buffer, u64 v) { return AddTyped<u64, Memory_UInt64ToBuffer>(buffer, v); }
int Buffer_AddInt64(Buffer* buffer, i64 v) { return AddTyped<i64, Memory_Int64ToBuffer>(buffer, v); }
int Buffer_AddFloat(Buffer* buffer, float v) { return AddTyped<float, Memory_Float32ToBuffer>(buffer, v); }
int Buffer_AddDouble(Buffer* buffer, double v) { return AddTyped<double, Memory_Double64ToBuffer>(buffer, v); }

int Buffer_AddBuffer(Buffer* buffer, const void* bytes, u32 n) {
    if (n == 0) return 0;
    if (bytes == nullptr) return -1;
    // Bytes from this buffer's own storage must survive its enlargement.
    const auto* src = static_cast<const u8*>(bytes);
    // Compared as integers, since ordering pointers into unrelated blocks has no defined result.
    const uintptr_t at = reinterpret_cast<uintptr_t>(src);
    const uintptr_t start = reinterpret_cast<uintptr_t>(buffer->storage);
    const bool inside = buffer->storage != nullptr && at >= start && at < start + buffer->capacity;
    // Has a meaning only when inside is true; otherwise the subtraction may wrap, and the value is
    // not used.
    const uintptr_t offset = at - start;
    const int rc = Reserve(buffer, n);
    if (rc != 0) return rc;
    if (inside) src = buffer->storage + offset;
    // memmove, because a source inside this storage may overlap the write position.
    memmove(buffer->writePtr, src, n);
    Commit(buffer, n);
    return 0;
}

int Buffer_AddBuffer_Debug(Buffer* buffer, const void* bytes, u32 n, const char* tag) {
    (void)tag;
    return Buffer_AddBuffer(buffer, bytes, n);
}

int Buffer_AddString(Buffer* buffer, const char* text) {
    if (text == nullptr) return -1;
    // The NUL is stored as well, which Buffer_ReadString needs to find the end: "ab" takes three
    // bytes.
    const size_t n = strlen(text) + 1;
    if (n > 0xFFFFFFFFu) return -1;
    return Buffer_AddBuffer(buffer, text, static_cast<u32>(n));
}

int Buffer_AddString_Debug(Buffer* buffer, const char* text, const char* tag) {
    (void)tag;
    return Buffer_AddString(buffer, text);
}

int Buffer_Addsprintf(Buffer* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so a second pass after an enlargement needs its own copy.
    va_copy(again, args);
    const u32 room = buffer->capacity - buffer->length;
    // Tries the free space directly. When the text is cut, vsnprintf still returns the full
    // length; nothing counts as content until Commit.
    int n = vsnprintf(reinterpret_cast<char*>(buffer->writePtr), room, format, args);
    va_end(args);
    int rc = 0;
    if (n < 0) {
        rc = -1;
    } else if (static_cast<u64>(n) + 1 > room) {
        // The text needs n + 1 bytes because vsnprintf also writes a NUL: ten characters do not
        // fit a room of 10.
        if (!buffer->growable) {
            rc = -2;
        } else if (Buffer_Expand(buffer, static_cast<u32>(n) + 1) != 0) {
            rc = -3;
        } else {
            const int again_n = vsnprintf(reinterpret_cast<char*>(buffer->writePtr),
                                          buffer->capacity - buffer->length, format, again);
            // A second pass of another length would make n wrong for the bytes now in place, so
            // nothing is committed.
            if (again_n != n) rc = -4;
        }
    }
    va_end(again);
    if (rc != 0) return rc;
    // The NUL is left out of the length, unlike in Buffer_AddString. The next append overwrites
    // it, so successive calls join into one text.
    Commit(buffer, static_cast<u32>(n));
    return n;
}

int Buffer_AddBufferFill(Buffer* buffer, const void* bytes, u32 n) {
    const u32 room = buffer->capacity - buffer->length;
    // Takes what fits and does not enlarge even a growable buffer: with 2 bytes free and n 5, two
    // are stored and 2 is returned. The caller has to keep the rest.
    const u32 k = n < room ? n : room;
    if (k == 0 || bytes == nullptr) return 0;
    memcpy(buffer->writePtr, bytes, k);
    Commit(buffer, k);
    return static_cast<int>(k);
}

int Buffer_AddComID(Buffer* buffer, const ComID* id) {
    if (id == nullptr) return -1;
    u8 packed[ComID_PackedSize];
    ComID_Pack(id, packed);
    return Buffer_AddBuffer(buffer, packed, sizeof(packed));
}

int Buffer_AddComValue(Buffer* buffer, const ComValue* value) {
    if (value == nullptr || value->type > kComValueTypeMax) return -3;
    // The point to return to is a length, not a pointer, because the payload may enlarge and move
    // the storage.
    const u32 length = buffer->length;
    if (Buffer_AddUInt8(buffer, value->type) != 0) return -1;
    const int rc = AddComValuePayload(buffer, value);
    if (rc != 0) {
        // A half-written value would misalign every field after it: take it all back.
        buffer->length = length;
        SyncPositions(buffer);
        return rc;
    }
    return 0;
}

// ---- Writes at an offset ----

int Buffer_WriteUInt8(Buffer* buffer, u32 offset, u8 v) { return WriteTyped<u8, Memory_UInt8ToBuffer>(buffer, offset, v); }
int Buffer_WriteUChar(Buffer* buffer, u32 offset, unsigned char v) { return WriteTyped<unsigned char, PackUChar>(buffer, offset, v); }
int Buffer_WriteInt8(Buffer* buffer, u32 offset, i8 v) { return WriteTyped<i8, Memory_Int8ToBuffer>(buffer, offset, v); }
int Buffer_WriteChar(Buffer* buffer, u32 offset, char v) { return WriteTyped<char, PackChar>(buffer, offset, v); }
int Buffer_WriteBool(Buffer* buffer, u32 offset, u8 v) { return WriteTyped<u8, PackBool>(buffer, offset, v); }
int Buffer_WriteUInt16(Buffer* buffer, u32 offset, u16 v) { return WriteTyped<u16, Memory_UInt16ToBuffer>(buffer, offset, v); }
int Buffer_WriteInt16(Buffer* buffer, u32 offset, i16 v) { return WriteTyped<i16, Memory_Int16ToBuffer>(buffer, offset, v); }
int Buffer_WriteUInt32(Buffer* buffer, u32 offset, u32 v) { return WriteTyped<u32, Memory_UInt32ToBuffer>(buffer, offset, v); }
int Buffer_WriteInt32(Buffer* buffer, u32 offset, i32 v) { return WriteTyped<i32, Memory_Int32ToBuffer>(buffer, offset, v); }
int Buffer_WriteUInt64(Buffer* buffer, u32 offset, u64 v) { return WriteTyped<u64, Memory_UInt64ToBuffer>(buffer, offset, v); }
int Buffer_WriteInt64(Buffer* buffer, u32 offset, i64 v) { return WriteTyped<i64, Memory_Int64ToBuffer>(buffer, offset, v); }
int Buffer_WriteFloat(Buffer* buffer, u32 offset, float v) { return WriteTyped<float, Memory_Float32ToBuffer>(buffer, offset, v); }
int Buffer_WriteDouble(Buffer* buffer, u32 offset, double v) { return WriteTyped<double, Memory_Double64ToBuffer>(buffer, offset, v); }

int Buffer_WriteBuffer(Buffer* buffer, u32 offset, const void* bytes, u32 n) {
    if (n > 0 && bytes == nullptr) return -1;
    // Checked even for n 0, so an offset beyond the capacity can enlarge a growable buffer or fail
    // on a fixed one.
    if (Buffer_ValidateSize(buffer, offset, n) != 0) return -1;
    if (n > 0) memcpy(buffer->storage + offset, bytes, n);
    return static_cast<int>(n);
}

int Buffer_WriteString(Buffer* buffer, u32 offset, const char* text) {
    if (text == nullptr) return -1;
    const size_t n = strlen(text) + 1;
    // A lower limit than in Buffer_AddString, because the byte count is returned as an int.
    if (n > 0x7FFFFFFFu) return -1;
    return Buffer_WriteBuffer(buffer, offset, text, static_cast<u32>(n));
}

// ---- Reads ----

int Buffer_ReadUInt8(Buffer* buffer, u8* out) { return ReadTypedBE<u8, Memory_ParseUInt8>(buffer, out); }
int Buffer_ReadInt8(Buffer* buffer, i8* out) { return ReadTypedBE<i8, Memory_ParseInt8>(buffer, out); }
// Integers of two bytes and more bring both parsers: the bytes 00 05 read as 5, or as 1280 when
// byteOrder is set.
int Buffer_ReadUInt16(Buffer* buffer, u16* out) { return ReadTyped<u16, Memory_ParseUInt16, Memory_ParseUInt16LE>(buffer, out); }
int Buffer_ReadInt16(Buffer* buffer, i16* out) { return ReadTyped<i16, Memory_ParseInt16, Memory_ParseInt16LE>(buffer, out); }
int Buffer_ReadUInt32(Buffer* buffer, u32* out) { return ReadTyped<u32, Memory_ParseUInt32, Memory_ParseUInt32LE>(buffer, out); }
int Buffer_ReadInt32(Buffer* buffer, i32* out) { return ReadTyped<i32, Memory_ParseInt32, Memory_ParseInt32LE>(buffer, out); }
int Buffer_ReadUInt64(Buffer* buffer, u64* out) { return ReadTyped<u64, Memory_ParseUInt64, Memory_ParseUInt64LE>(buffer, out); }
int Buffer_ReadInt64(Buffer* buffer, i64* out) { return ReadTyped<i64, Memory_ParseInt64, Memory_ParseInt64LE>(buffer, out); }
int Buffer_ReadFloat(Buffer* buffer, float* out) { return ReadTypedBE<float, Memory_ParseFloat32>(buffer, out); }
int Buffer_ReadDouble(Buffer* buffer, double* out) { return ReadTypedBE<double, Memory_ParseDouble64>(buffer, out); }

int Buffer_ReadBool(Buffer* buffer, u8* out) {
    // Mirrors PackBool in taking exactly 1 as true, while a BOOL inside a ComValue takes any
    // non-zero byte.
    if (buffer->unread < 1) return 1;
    *out = *Take(buffer, 1) == 1 ? 1 : 0;
    return 0;
}

int Buffer_ReadBuffer(Buffer* buffer, void* dst, u32 n) {
    const int k = Buffer_ReadBuffer_Peek(buffer, dst, n);
    // Consumes just what was copied. That can be fewer than n bytes, and is none when dst is null,
    // so the caller must compare the result with n.
    Take(buffer, static_cast<u32>(k));
    return k;
}

int Buffer_ReadBuffer_Peek(Buffer* buffer, void* dst, u32 n) {
    const u32 k = n < buffer->unread ? n : buffer->unread;
    if (k == 0 || dst == nullptr) return 0;
    memcpy(dst, buffer->readPtr, k);
    return static_cast<int>(k);
}

int Buffer_ReadString(Buffer* buffer, const char** out) {
    // The search stops at the end of the unread bytes, so text without a NUL cannot lead it into
    // stale storage.
    const void* nul = buffer->unread > 0 ? memchr(buffer->readPtr, 0, buffer->unread) : nullptr;
    if (nul == nullptr) {
        *out = nullptr;
        // Text without an end uses up the rest of the buffer; a retry after more data would not
        // see these bytes again.
        Take(buffer, buffer->unread);
        return 1;
    }
    const u32 k = static_cast<u32>(static_cast<const u8*>(nul) - buffer->readPtr) + 1;
    *out = reinterpret_cast<const char*>(Take(buffer, k));
    return 0;
}

int Buffer_ReadStringBuffer(Buffer* buffer, char* dst, u32 size) {
    if (dst == nullptr || size == 0) return 1;
    u32 i = 0;
    while (buffer->unread > 0) {
        const u8 c = *buffer->readPtr;
        // Tested before the check for a full dst, so text that fills it exactly succeeds: "abc"
        // fits a size of 4. With "abcd", "abc" is stored, 'd' and the NUL stay unread and the
        // result is 1.
        if (c == 0) {
            Take(buffer, 1);
            dst[i] = '\0';
            return 0;
        }
        if (i == size - 1) break;  // full: the rest of the text stays unread
        dst[i++] = static_cast<char>(*Take(buffer, 1));
    }
    dst[i] = '\0';
    return 1;
}

int Buffer_ReadComID(Buffer* buffer, ComID* id) {
    if (buffer->unread < ComID_PackedSize) return -1;
    u8 packed[ComID_PackedSize];
    if (Buffer_ReadBuffer(buffer, packed, sizeof(packed)) != ComID_PackedSize) return -2;
    // By now the packed bytes are consumed, so -3 moves the read position, whereas the -1 above
    // does not.
    return ComID_Unpack(packed, id) == 1 ? 0 : -3;
}

int Buffer_ReadComValue(Buffer* buffer, ComValue* value) {
    if (buffer->unread < 1) return -2;
    // Cleared first so that a failed read does not leave the value's earlier content behind.
    ComValue_Clear(value);
    // The type byte is consumed even when it is rejected below.
    value->type = *Take(buffer, 1);
    if (value->type > kComValueTypeMax) {
        wrintf("Buffer_ReadComValue: invalid type %u\r\n", value->type);
        return -3;
    }
    return Buffer_LoadFromBuffer(buffer, value);
}

int Buffer_LoadFromBuffer(Buffer* buffer, ComValue* value) {
    if (value->type > kComValueTypeMax) return -3;
    // The type must be set by the caller. The size follows from it, 32 bits giving 4, and
    // LoadString and LoadBuffer replace it by the length they find.
    value->size = static_cast<u8>(ComValue_GetBitSize(value->type) / 8);
    ComValueData& d = value->value;
    switch (value->type) {
        case ComValue_Type_NONE:
        case ComValue_Type_IP:  // not carried: stays 0.0.0.0
            return 0;
        // A number cut short gives 1, while a cut BOOL, text, UUID or MAC gives -1; callers should
        // test for non-zero.
        case ComValue_Type_UI8: return LoadNumber<u8, Memory_ParseUInt8>(buffer, &d.ui8);
        case ComValue_Type_I8: return LoadNumber<i8, Memory_ParseInt8>(buffer, &d.int8);
        case ComValue_Type_UI16: return LoadNumber<u16, Memory_ParseUInt16>(buffer, &d.ui16);
        case ComValue_Type_I16: return LoadNumber<i16, Memory_ParseInt16>(buffer, &d.int16);
        case ComValue_Type_UI32: return LoadNumber<u32, Memory_ParseUInt32>(buffer, &d.ui32);
        case ComValue_Type_I32: return LoadNumber<i32, Memory_ParseInt32>(buffer, &d.int32);
        case ComValue_Type_UI64: return LoadNumber<u64, Memory_ParseUInt64>(buffer, &d.ui64);
        case ComValue_Type_I64: return LoadNumber<i64, Memory_ParseInt64>(buffer, &d.int64);
        case ComValue_Type_FLOAT: return LoadNumber<float, Memory_ParseFloat32>(buffer, &d.f32);
        case ComValue_Type_DOUBLE: return LoadNumber<double, Memory_ParseDouble64>(buffer, &d.f64);
        case ComValue_Type_BOOL:
            if (buffer->unread < 1) return -1;
            d.boolean = *Take(buffer, 1) != 0 ? 1 : 0;
            return 0;
        case ComValue_Type_STRING: return LoadString(buffer, value);
        case ComValue_Type_BUFFER: return LoadBuffer(buffer, value);
        case ComValue_Type_UUID: return LoadBytes(buffer, d.uuid, 16);
        case ComValue_Type_E48ID:
        case ComValue_Type_MAC: return LoadBytes(buffer, d.mac, 6);
        default: return -3;
    }
}

// ---- Positions ----

u8* Buffer_GetReadPtr(Buffer* buffer) { return buffer->readPtr; }

int Buffer_GetReadAddress(Buffer* buffer) { return static_cast<int>(buffer->readPtr - buffer->storage); }

int Buffer_GetWriteAddress(Buffer* buffer) { return static_cast<int>(buffer->writePtr - buffer->storage); }

int Buffer_SetReadPtr(Buffer* buffer, const void* ptr) {
    // Compared as addresses: ptr may point anywhere.
    const uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
    const uintptr_t start = reinterpret_cast<uintptr_t>(buffer->storage);
    const uintptr_t end = reinterpret_cast<uintptr_t>(buffer->writePtr);
    if (p < start) return -1;
    // The end itself is allowed and leaves nothing unread. An empty buffer accepts its start
    // alone, with -3 for a higher address.
    if (buffer->length > 0 && p > end) return -2;
    if (buffer->length == 0 && p > start) return -3;
    buffer->readPtr = buffer->storage + (p - start);
    buffer->unread = static_cast<u32>(end - p);
    return 0;
}

int Buffer_SetReadAddress(Buffer* buffer, u32 offset) {
    if (offset > buffer->length) return -1;
    buffer->readPtr = buffer->storage + offset;
    buffer->unread = buffer->length - offset;
    return 0;
}

int Buffer_ForwardRead(Buffer* buffer, u32 n) {
    if (buffer->unread < n) return 1;
    Take(buffer, n);
    return 0;
}

int Buffer_ReverseRead(Buffer* buffer, u32 n) {
    // Goes back no further than the start and still returns 0: at offset 3, an n of 10 moves back
    // 3.
    const u32 back = n < ReadOffset(buffer) ? n : ReadOffset(buffer);
    buffer->readPtr -= back;
    buffer->unread += back;
    return 0;
}

int Buffer_ForwardWrite(Buffer* buffer, u32 n) {
    // Counts in bytes already placed behind the write position by other means, so it refuses to
    // pass the capacity and does not enlarge.
    if (static_cast<u64>(buffer->length) + n > buffer->capacity) return -1;
    Commit(buffer, n);
    return 0;
}

int Buffer_ReverseWrite(Buffer* buffer, u32 n) {
    if (n > buffer->length) return -1;
    buffer->length -= n;
    // Taking back bytes already read pulls the read position back to the new end.
    if (ReadOffset(buffer) > buffer->length) buffer->readPtr = buffer->storage + buffer->length;
    // Needs the corrected read position. With length 10, read offset 8 and n 5, both end at 5 and
    // unread is 0; without the correction unread would wrap.
    SyncPositions(buffer);
    return 0;
}

int Buffer_PushDataForward(Buffer* buffer, u32 n) {
    if (static_cast<u64>(buffer->length) + n > buffer->capacity) {
        if (!buffer->growable) return -1;
        if (Buffer_Expand(buffer, n) != 0) return -2;
    }
    if (n == 0) return 0;
    // The regions overlap whenever n is smaller than the length, hence memmove.
    memmove(buffer->storage + n, buffer->storage, buffer->length);
    memset(buffer->storage, 0, n);
    // readPtr keeps its offset, so a buffer not yet read now yields the n zero bytes first. They
    // can be filled in with the Buffer_Write functions.
    Commit(buffer, n);
    return 0;
}

// ---- Search, hash, files ----

u8* Buffer_FindString(Buffer* buffer, const char* text) {
    if (text == nullptr) return nullptr;
    const size_t len = strlen(text);
    const u32 unread = buffer->unread;
    if (unread < len) return nullptr;
    // Compares bytes, so a NUL in the data does not end the search. In "abcOK", "OK" matches at i
    // 3 and the read position moves there, leaving 2 unread; without a match it stays. An empty
    // text matches at once.
    for (u32 i = 0; i + len <= unread; i++) {
        if (memcmp(buffer->readPtr + i, text, len) == 0) {
            Take(buffer, i);
            return buffer->readPtr;
        }
    }
    return nullptr;
}

int Buffer_EndsWith(Buffer* buffer, const void* bytes, u32 n) {
    // Judges the whole content, including bytes already read.
    if (buffer->length < n) return 0;
    if (n == 0) return 1;
    if (bytes == nullptr) return 0;
    return memcmp(buffer->writePtr - n, bytes, n) == 0 ? 1 : 0;
}

void Buffer_GetHash(Buffer* buffer, u8 digest[16]) {
    MD5Context context;
    MD5_Init(&context);
    // Hashes from the start of the storage whatever the read position; an empty buffer gives the
    // digest of no bytes.
    if (buffer->length > 0) MD5_Update(&context, buffer->storage, buffer->length);
    MD5_Final(digest, &context);
}

void Buffer_Print(Buffer* buffer) { hex_printf(buffer->storage, buffer->length); }

int Buffer_WriteToFile(Buffer* buffer, const char* path) {
    if (path == nullptr) return -1;
    // Through a temporary file and a rename, so a crash leaves the old or the new file.
    const int rc = File_WriteAtomic(path, buffer->storage, buffer->length);
    if (rc == 0) return 0;
    // Results -1 and -2 become -1, and those from -3 down become -2.
    return rc >= -2 ? -1 : -2;  // not created; or written but not completed
}

int Buffer_ReadFromFile(Buffer* buffer, const char* path) {
    if (path == nullptr) return -1;
    FILE* file = File_OpenRegularStream(path);
    if (file == nullptr) return -1;
    const u32 startLength = buffer->length;
    // Saved as an offset because the appends below may move the storage. The file is added behind
    // the present content.
    const u32 startRead = ReadOffset(buffer);
    int rc = 0;
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0) size = ftell(file);
    // The size stays -1 when seeking or telling failed. The sum with the present length must also
    // fit 32 bits.
    if (size < 0 || static_cast<u64>(size) > 0xFFFFFFFFu - startLength || fseek(file, 0, SEEK_SET) != 0) {
        rc = -3;
    } else {
        const u32 total = static_cast<u32>(size);
        // One enlargement up front instead of one per piece; a failure here shows
        // as a failed append below.
        if (buffer->growable && startLength + total > buffer->capacity) {
            (void)Buffer_ExpandTo(buffer, startLength + total);
        }
        u8 piece[kFilePiece];
        u32 done = 0;
        while (done < total) {
            // A file of 600 bytes comes in pieces of 255, 255 and 90.
            const u32 want = total - done < kFilePiece ? total - done : kFilePiece;
            const size_t got = fread(piece, 1, want, file);
            // A short read is fine, since done advances by what arrived; 0 bytes before total
            // means an error or a file that has shrunk. A fixed buffer without room also ends
            // here, with -3.
            if (got == 0 || Buffer_AddBuffer(buffer, piece, static_cast<u32>(got)) != 0) {
                rc = -3;
                break;
            }
            done += static_cast<u32>(got);
        }
    }
    if (rc != 0) {
        // Nothing of a file that could not be read whole is kept.
        buffer->length = startLength;
        buffer->readPtr = buffer->storage + startRead;
        SyncPositions(buffer);
    }
    // A failed close gives -2, but the bytes were read whole and stay in the buffer.
    if (fclose(file) != 0 && rc == 0) rc = -2;
    return rc;
}
