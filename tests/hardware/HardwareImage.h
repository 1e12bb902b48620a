// Storage images of "hardware.dat" built by hand from the block and table
// layouts (big-endian bytes, a check of the tests' own), and a byte store in
// memory that counts what is written to it.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "VanuCore/Libs/Types.h"
#include "VanuCore/hardware/HardwareMemory.h"

using Bytes = std::vector<u8>;

// crc16 as the blocks store it: reflected 0x8408, bit by bit, the seed AND NOT the register.
inline u16 Crc16Masked(u16 seed, const u8* data, size_t n) {
    u16 r = seed;
    for (size_t i = 0; i < n; i++) {
        r ^= data[i];
        for (int k = 0; k < 8; k++) r = (r & 1) ? static_cast<u16>((r >> 1) ^ 0x8408) : static_cast<u16>(r >> 1);
    }
    return static_cast<u16>(seed & ~r);
}
inline u16 BlockCheck(const u8* data, size_t n) { return Crc16Masked(1337, data, n); }

struct TableEntry {
    u8 type;
    u16 parent;
    u16 first;
    std::string name;
    u32 size;
};

struct Image {
    Bytes bytes;
    explicit Image(size_t size = 32768) : bytes(size, 0) {}

    u8* At(u16 block) { return bytes.data() + static_cast<size_t>(block) * 64; }
    // A block with the given flags and payload (at most 59 bytes), sealed with its check.
    void Block(u16 block, u8 flags, const Bytes& payload) {
        u8* b = At(block);
        memset(b, 0, 64);
        b[0] = 0x56;
        b[1] = 0x43;
        b[2] = flags;
        if (!payload.empty()) memcpy(b + 3, payload.data(), payload.size() < 59 ? payload.size() : 59);
        Seal(block);
    }
    void Seal(u16 block) {
        u8* b = At(block);
        const u16 c = BlockCheck(b, 62);
        b[62] = static_cast<u8>(c >> 8);
        b[63] = static_cast<u8>(c);
    }
    void Start(u8 version = 1, u32 magic = 0x56414E55) {
        Block(0, 0x60, {version, static_cast<u8>(magic >> 24), static_cast<u8>(magic >> 16), static_cast<u8>(magic >> 8),
                        static_cast<u8>(magic)});
    }
    static Bytes EntryBytes(const TableEntry& e) {
        Bytes b(17, 0);
        b[0] = e.type;
        b[1] = static_cast<u8>(e.parent >> 8);
        b[2] = static_cast<u8>(e.parent);
        b[3] = static_cast<u8>(e.first >> 8);
        b[4] = static_cast<u8>(e.first);
        if (!e.name.empty()) memcpy(b.data() + 5, e.name.data(), e.name.size() < 8 ? e.name.size() : 8);
        b[13] = static_cast<u8>(e.size >> 24);
        b[14] = static_cast<u8>(e.size >> 16);
        b[15] = static_cast<u8>(e.size >> 8);
        b[16] = static_cast<u8>(e.size);
        return b;
    }
    // Table block t (block t+1) with up to three entries.
    void Table(int t, const std::vector<TableEntry>& entries) {
        Bytes payload(59, 0);
        for (size_t k = 0; k < entries.size() && k < 3; k++) {
            const Bytes e = EntryBytes(entries[k]);
            memcpy(payload.data() + 17 * k, e.data(), 17);
        }
        Block(static_cast<u16>(t + 1), 0x60, payload);
    }
    void Data(u16 block, u16 next, const Bytes& data) {
        Bytes payload(59, 0);
        payload[0] = 3;
        payload[1] = static_cast<u8>(next >> 8);
        payload[2] = static_cast<u8>(next);
        if (!data.empty()) memcpy(payload.data() + 3, data.data(), data.size() < 56 ? data.size() : 56);
        Block(block, 0x60, payload);
    }
    // A freshly formatted file system: cleared blocks, start block, empty table with the root.
    static Image Formatted(size_t size = 32768) {
        Image im(size);
        for (u16 b = 0; b < size / 64; b++) im.Block(b, 0x40, {});
        im.Start();
        im.Table(0, {{1, 0, 0, "/", 0}});
        for (int t = 1; t < 42; t++) im.Table(t, {});
        return im;
    }
    Bytes BlockBytes(u16 block) { return Bytes(At(block), At(block) + 64); }
};

// A byte store over an image: reads past its end report HardwareMemory_PastEnd.
struct MemoryStore {
    Image* image;
    u64 written = 0;
    int failWrites = 0;  // non-zero: writes fail
    static int Read(void* c, u32 offset, u8* buffer, u32 length) {
        auto* s = static_cast<MemoryStore*>(c);
        const size_t size = s->image->bytes.size();
        memset(buffer, 0, length);
        if (offset >= size) return HardwareMemory_PastEnd;
        const size_t n = offset + length > size ? size - offset : length;
        memcpy(buffer, s->image->bytes.data() + offset, n);
        return n == length ? 0 : HardwareMemory_PastEnd;
    }
    static int Write(void* c, u32 offset, const u8* data, u32 length) {
        auto* s = static_cast<MemoryStore*>(c);
        if (s->failWrites) return -1;
        Bytes& b = s->image->bytes;
        if (offset + length > b.size()) b.resize(offset + length, 0);
        memcpy(b.data() + offset, data, length);
        s->written += length;
        return 0;
    }
};
