// "hardware.dat" in memory for the storage benchmarks: 32 KiB of bytes behind the
// block store's read and write callbacks.
#pragma once
#include <cstring>
#include <vector>

#include "VanuCore/hardware/HardwareMemory.h"

struct BenchStore {
    std::vector<u8> bytes = std::vector<u8>(32768, 0);
    static int Read(void* c, u32 offset, u8* buffer, u32 length) {
        auto& b = static_cast<BenchStore*>(c)->bytes;
        if (offset + length > b.size()) return HardwareMemory_PastEnd;
        memcpy(buffer, b.data() + offset, length);
        return 0;
    }
    static int Write(void* c, u32 offset, const u8* data, u32 length) {
        auto& b = static_cast<BenchStore*>(c)->bytes;
        if (offset + length > b.size()) return -1;
        memcpy(b.data() + offset, data, length);
        return 0;
    }
};
