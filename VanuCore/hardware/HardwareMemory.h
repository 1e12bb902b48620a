// HardwareMemory: a store of checked 64-byte blocks over a byte store (the
// board's EEPROM, here the file "hardware.dat"). Block n is bytes n*64..n*64+63:
// magic u16 0x5643, flags u8 (bits 7-6 01, 0x20 in use, 0x10 error), 59 payload
// bytes, crc16(1337) of bytes 0-61 (big-endian).
#pragma once
#include "VanuCore/Libs/Types.h"

struct FileEEPROM;

constexpr u32 HardwareMemory_BlockSize = 64;
constexpr u32 HardwareMemory_PayloadSize = 59;
constexpr u16 HardwareMemory_Magic = 0x5643;
constexpr u16 HardwareMemory_CheckSeed = 1337;
constexpr u8 HardwareMemory_Flags_Valid = 0x40;
constexpr u8 HardwareMemory_Flags_InUse = 0x20;
constexpr u8 HardwareMemory_Flags_Error = 0x10;
// A read callback's result when the range is not wholly in the store (a short file).
constexpr int HardwareMemory_PastEnd = 1;

// 0 when exactly length bytes moved; HardwareMemory_PastEnd (reads) when the
// store ends first; any other value a failure.
typedef int (*HardwareMemory_ReadFn)(void* userData, u32 offset, u8* buffer, u32 length);
typedef int (*HardwareMemory_WriteFn)(void* userData, u32 offset, const u8* data, u32 length);

struct HardwareMemory_Header {
    u16 magic;
    u8 flags;
};

struct HardwareMemory {
    void* userData;
    u32 size;  // bytes
    HardwareMemory_ReadFn m_Read;
    HardwareMemory_WriteFn m_Write;
    u32 blockCount;  // size / 64
    u8 block[HardwareMemory_BlockSize];  // the one working copy of a block
    HardwareMemory_Header header;        // the last header read
    u64 bytesWritten;  // through m_Write since initialization
};

// The callbacks over a FileEEPROM (the user data).
int HardwareMemory_FileEEPROMRead(void* eeprom, u32 offset, u8* buffer, u32 length);
int HardwareMemory_FileEEPROMWrite(void* eeprom, u32 offset, const u8* data, u32 length);

int HardwareMemory_Initialize(HardwareMemory* memory, void* userData, u32 size, HardwareMemory_ReadFn read,
                              HardwareMemory_WriteFn write);
int HardwareMemory_InitializePtr(void* userData, u32 size, HardwareMemory_ReadFn read, HardwareMemory_WriteFn write,
                                 HardwareMemory** out);
// 0 and the payload; -6 block out of range, -1 read failed, -3 check mismatch,
// -5 wrong magic, -4 flags bits 7-6 not 01, -8 error bit, -7 not in use.
int HardwareMemory_ReadBlock(HardwareMemory* memory, u16 block, u8** payload);
// The header (bytes 0-2); null (errno -1) when unreadable. A block not wholly
// in a short store reads as an all-zero (free) header.
const HardwareMemory_Header* HardwareMemory_ReadBlockHeader(HardwareMemory* memory, u16 block);
u8* HardwareMemory_GetWriteBuffer(HardwareMemory* memory);  // zeroed payload
// Writes the buffer as an in-use block and reads it back: 0, -2 write failed,
// -10 verification failed, -6 block out of range.
int HardwareMemory_WriteBlock(HardwareMemory* memory, u16 block);
// Writes a zero payload as a free block, unverified: 0, -2, -6.
int HardwareMemory_ClearBlock(HardwareMemory* memory, u16 block);
int HardwareMemory_Format(HardwareMemory* memory);  // 0, or -2 at the first failed clear
// The first free block at or after start, circularly, never below lowest
// (at least 1); 0 when there is none. GetFreeBlock searches from block 1 up.
u16 HardwareMemory_GetFreeBlockAbove(HardwareMemory* memory, u16 start, u16 lowest);
u16 HardwareMemory_GetFreeBlock(HardwareMemory* memory, u16 start);
int HardwareMemory_CountFreeBlocks(HardwareMemory* memory);
void HardwareMemory_Dispose(HardwareMemory* memory);
void HardwareMemory_DisposePtr(HardwareMemory** memory);
