// FileEEPROM: a byte-addressable store kept in one file. Callers read and write
// byte ranges at offsets; the file grows with zero bytes on demand and is
// written in place.
#pragma once
#include <cstdio>

#include "VanuCore/Libs/Types.h"

struct FileEEPROM {
    char* path;       // owned copy; normalised at every use
    FILE* file;       // null when closed
    u64 size;         // bytes the file is known to hold
    fpos_t position;  // where the last read or write started
};

// 1 new or empty file, 0 the file holds data, -1 the path cannot be copied,
// -2 the file cannot be opened (the path copy is released).
int FileEEPROM_Initialize(FileEEPROM* eeprom, const char* path);
// Allocates and initializes: -1 no memory, -2 initialization failed, else 0 or 1.
int FileEEPROM_InitializePtr(const char* path, FileEEPROM** out);
// 0 already open, else 1 (empty), 0 (holds data) or -1 (cannot be opened).
int FileEEPROM_Open(FileEEPROM* eeprom);
void FileEEPROM_Close(FileEEPROM* eeprom);
// Flushes the stream and forces the data to storage.
void FileEEPROM_Flush(FileEEPROM* eeprom);
// Bytes read into a zero-filled buffer, cut at the known end; -1 not open,
// -2 offset at or past the end, -3 the file keeps failing.
int FileEEPROM_Read(FileEEPROM* eeprom, u32 offset, void* buffer, u32 length);
// Bytes written (zero bytes when data is null), flushed but not synced;
// -1 not open, -2 the file keeps failing.
int FileEEPROM_Write(FileEEPROM* eeprom, u32 offset, const void* data, u32 length);
// Writes length zero bytes at offset and syncs: 0, -1 not open, -2 write error.
// The known size becomes offset + length.
int FileEEPROM_Format(FileEEPROM* eeprom, u32 offset, u32 length);
void FileEEPROM_Dispose(FileEEPROM* eeprom);
void FileEEPROM_DisposePtr(FileEEPROM** eeprom);
