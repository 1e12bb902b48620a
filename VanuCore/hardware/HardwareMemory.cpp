/*
 * Stores small records in fixed blocks, each sealed with a magic, flags and a checksum, through
 * two callbacks that move raw bytes. To write, a caller takes the zeroed payload from
 * HardwareMemory_GetWriteBuffer, fills it and calls HardwareMemory_WriteBlock; to read,
 * HardwareMemory_ReadBlock checks the block and returns a pointer into the same working copy.
 * Since that copy is shared, reading or clearing a block between those two write steps destroys
 * the pending payload. The free-block search and count read into a buffer of their own and leave
 * it alone.
 */
#include "VanuCore/hardware/HardwareMemory.h"

#include <cerrno>
#include <cstring>

#include "VanuCore/Libs/CRC.h"
#include "VanuCore/Libs/FileEEPROM.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"

namespace {

constexpr u32 kCheckAt = HardwareMemory_BlockSize - 2;  // 62

bool InRange(const HardwareMemory* memory, u16 block) { return block < memory->blockCount; }

// Block numbers stay below 65535, so the largest offset is 65534 * 64 = 4194176, which fits easily
// in 32 bits.
u32 OffsetOf(u16 block) { return static_cast<u32>(block) * HardwareMemory_BlockSize; }

// Seals the working copy with its header and check and writes it.
int Put(HardwareMemory* memory, u16 block, u8 flags) {
    u8* b = memory->block;
    b[0] = static_cast<u8>(HardwareMemory_Magic >> 8);
    b[1] = static_cast<u8>(HardwareMemory_Magic & 0xFF);
    b[2] = flags;
    const u16 check = crc16(HardwareMemory_CheckSeed, b, kCheckAt);
    b[kCheckAt] = static_cast<u8>(check >> 8);
    b[kCheckAt + 1] = static_cast<u8>(check & 0xFF);
    if (memory->m_Write == nullptr) return -2;
    const int rc = memory->m_Write(memory->userData, OffsetOf(block), b, HardwareMemory_BlockSize);
    if (rc != 0) {
        wrintf("_HardwareMemory->m_Write: %i", rc);
        return -2;
    }
    // Counts successful writes only, including the blocks written by clearing and formatting.
    memory->bytesWritten += HardwareMemory_BlockSize;
    return 0;
}

}  // namespace

int HardwareMemory_FileEEPROMRead(void* eeprom, u32 offset, u8* buffer, u32 length) {
    const int n = FileEEPROM_Read(static_cast<FileEEPROM*>(eeprom), offset, buffer, length);
    // For a 64-byte request, 64 gives 0, while 0 to 63 or -2 gives HardwareMemory_PastEnd. Other
    // negative results are real failures, and HardwareMemory_ReadBlockHeader relies on the
    // difference to treat unwritten space as free.
    if (n == static_cast<int>(length)) return 0;
    // Cut at the end of the file, or wholly past it.
    if (n >= 0 || n == -2) return HardwareMemory_PastEnd;
    return -1;
}

int HardwareMemory_FileEEPROMWrite(void* eeprom, u32 offset, const u8* data, u32 length) {
    const int n = FileEEPROM_Write(static_cast<FileEEPROM*>(eeprom), offset, data, length);
    return n == static_cast<int>(length) ? 0 : -1;
}

int HardwareMemory_Initialize(HardwareMemory* memory, void* userData, u32 size, HardwareMemory_ReadFn read,
                              HardwareMemory_WriteFn write) {
    if (memory == nullptr) return -1;
    memset(memory, 0, sizeof(*memory));
    memory->userData = userData;
    memory->size = size;
    memory->m_Read = read;
    memory->m_Write = write;
    // Block numbers are 16-bit.
    const u32 count = size / HardwareMemory_BlockSize;
    // A remainder shorter than a block is left unused: 1000 bytes give 15 blocks and 40 spare
    // bytes. The cap keeps each valid number, and the loop counters cast to u16, within 16 bits.
    memory->blockCount = count > 0xFFFFu ? 0xFFFFu : count;
    return 0;
}

int HardwareMemory_InitializePtr(void* userData, u32 size, HardwareMemory_ReadFn read, HardwareMemory_WriteFn write,
                                 HardwareMemory** out) {
    auto* memory = static_cast<HardwareMemory*>(WAllocator_Alloc(sizeof(HardwareMemory)));
    if (memory == nullptr) return -1;
    HardwareMemory_Initialize(memory, userData, size, read, write);
    if (out == nullptr) {
        WAllocator_Free(memory);
        return 0;
    }
    *out = memory;
    return 0;
}

// The payload pointer refers to the working copy, so it holds only until the next read, write or
// clear on this memory. On failure *payload is left as it was, but the working copy may already be
// overwritten.
int HardwareMemory_ReadBlock(HardwareMemory* memory, u16 block, u8** payload) {
    if (memory == nullptr || !InRange(memory, block)) return -6;
    u8* b = memory->block;
    if (memory->m_Read == nullptr || memory->m_Read(memory->userData, OffsetOf(block), b, HardwareMemory_BlockSize) != 0)
        return -1;
    const u16 stored = static_cast<u16>((b[kCheckAt] << 8) | b[kCheckAt + 1]);
    // The checksum comes first, so the magic and flags are judged only on intact bytes. After
    // that, flags 0x60 succeed, 0x40 (a cleared block) gives -7, and 0x70 gives -8 because the
    // error bit is tested before the in-use bit.
    if (stored != crc16(HardwareMemory_CheckSeed, b, kCheckAt)) return -3;
    if (static_cast<u16>((b[0] << 8) | b[1]) != HardwareMemory_Magic) return -5;
    const u8 flags = b[2];
    if ((flags & 0xC0) != HardwareMemory_Flags_Valid) return -4;
    if (flags & HardwareMemory_Flags_Error) return -8;
    if (!(flags & HardwareMemory_Flags_InUse)) return -7;
    if (payload != nullptr) *payload = b + 3;
    return 0;
}

// Returns the raw header without testing its magic or checksum. The result points at
// memory->header, which the next call overwrites, so copy what must be kept.
const HardwareMemory_Header* HardwareMemory_ReadBlockHeader(HardwareMemory* memory, u16 block) {
    if (memory == nullptr || !InRange(memory, block) || memory->m_Read == nullptr) {
        errno = -1;
        return nullptr;
    }
    // The whole block is read: one cut by the end of a short store is as free
    // as the blocks past it.
    u8 h[HardwareMemory_BlockSize] = {};
    const int rc = memory->m_Read(memory->userData, OffsetOf(block), h, sizeof(h));
    if (rc == HardwareMemory_PastEnd) {
        // Not (wholly) in the file yet: what the file will hold there once it grows.
        memory->header = {0, 0};
        return &memory->header;
    }
    if (rc != 0) {
        errno = -1;
        return nullptr;
    }
    memory->header.magic = static_cast<u16>((h[0] << 8) | h[1]);
    memory->header.flags = h[2];
    return &memory->header;
}

u8* HardwareMemory_GetWriteBuffer(HardwareMemory* memory) {
    memset(memory->block, 0, sizeof(memory->block));
    return memory->block + 3;
}

int HardwareMemory_WriteBlock(HardwareMemory* memory, u16 block) {
    if (memory == nullptr || !InRange(memory, block)) return -6;
    const int rc = Put(memory, block, HardwareMemory_Flags_Valid | HardwareMemory_Flags_InUse);
    if (rc != 0) return rc;
    // Reading back replaces the working copy with what the store returned, so a payload pointer
    // taken earlier now shows the stored bytes. After -10 the block has been written but must not
    // be relied on.
    const int verify = HardwareMemory_ReadBlock(memory, block, nullptr);
    if (verify != 0) {
        wrintf("HardwareMemory_ReadBlock(VERIFY): %i", verify);
        return -10;
    }
    return 0;
}

int HardwareMemory_ClearBlock(HardwareMemory* memory, u16 block) {
    if (memory == nullptr || !InRange(memory, block)) return -6;
    // Zeroes the whole working copy, so an old payload does not reach the store and a pending one
    // is lost.
    HardwareMemory_GetWriteBuffer(memory);
    return Put(memory, block, HardwareMemory_Flags_Valid);
}

int HardwareMemory_Format(HardwareMemory* memory) {
    if (memory == nullptr) return -1;
    for (u32 b = 0; b < memory->blockCount; b++) {
        // Stops at the first failure, leaving the blocks before it cleared and those after it
        // untouched. Block 0 is cleared too.
        if (HardwareMemory_ClearBlock(memory, static_cast<u16>(b)) != 0) return -2;
    }
    return 0;
}

u16 HardwareMemory_GetFreeBlockAbove(HardwareMemory* memory, u16 start, u16 lowest) {
    if (memory == nullptr) return 0;
    // Block 0 is never handed out, because 0 is the answer for "none free".
    if (lowest < 1) lowest = 1;
    if (lowest >= memory->blockCount) return 0;
    u32 at = start < lowest || start >= memory->blockCount ? lowest : start;
    const u32 span = memory->blockCount - lowest;
    // Visits each block from lowest up once. With 10 blocks, start 8 and lowest 3, span is 7 and
    // the order is 8, 9, 3, 4, 5, 6, 7. A block whose header can't be read is logged and passed
    // over, not treated as free.
    for (u32 i = 0; i < span; i++) {
        const HardwareMemory_Header* h = HardwareMemory_ReadBlockHeader(memory, static_cast<u16>(at));
        if (h == nullptr) {
            wrintf("HardwareMemory_ReadBlockHeader: %i", errno);
        } else if ((h->flags & (HardwareMemory_Flags_InUse | HardwareMemory_Flags_Error)) == 0) {
            return static_cast<u16>(at);
        }
        at = at + 1 >= memory->blockCount ? lowest : at + 1;
    }
    return 0;
}

u16 HardwareMemory_GetFreeBlock(HardwareMemory* memory, u16 start) {
    return HardwareMemory_GetFreeBlockAbove(memory, start, 1);
}

int HardwareMemory_CountFreeBlocks(HardwareMemory* memory) {
    if (memory == nullptr) return 0;
    int count = 0;
    // Starts at block 0, which the search never returns, so the count can be 1 while
    // HardwareMemory_GetFreeBlock finds nothing.
    for (u32 b = 0; b < memory->blockCount; b++) {
        const HardwareMemory_Header* h = HardwareMemory_ReadBlockHeader(memory, static_cast<u16>(b));
        if (h != nullptr && (h->flags & (HardwareMemory_Flags_InUse | HardwareMemory_Flags_Error)) == 0) count++;
    }
    return count;
}

void HardwareMemory_Dispose(HardwareMemory* memory) {
    if (memory == nullptr) return;
    // The byte store behind userData is left to its owner. With blockCount now 0, later block
    // calls fail their range check instead of reaching the old callbacks.
    memset(memory, 0, sizeof(*memory));
}

void HardwareMemory_DisposePtr(HardwareMemory** memory) {
    if (memory == nullptr || *memory == nullptr) return;
    HardwareMemory_Dispose(*memory);
    WAllocator_Free(*memory);
    *memory = nullptr;
}
