// TimeSeries: the values of one quantity at a fixed interval in a file of its own,
// "TS/<uuid>.ts": a 52-byte header, then groups of 8 slots (the slots' value bytes,
// a stored mask and a sync mask), each slot read and written in place by offset.
// Normally opened through the registry (TimeSeriesRegistry.h).
#pragma once
#include "VanuCore/Libs/FileEEPROM.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/uuid.h"
#include "VanuCore/values/ComValue.h"

struct Buffer;

constexpr u32 TimeSeries_HeaderSize = 52;
constexpr u8 TimeSeries_Version = 2;
constexpr u32 TimeSeries_GroupSlots = 8;
// Search back walks over at most this many groups of empty slots inside the file.
constexpr u32 TimeSeries_SearchBackGroups = 8;

struct TimeSeries_Header {
    u8 version;
    u8 uuid[16];
    u64 start;     // ms since 1970 UTC, a whole multiple of interval
    u64 end;       // recomputed from the file size on every read and write
    u64 interval;  // ms; 0 only before TimeSeries_Create
    u8 type;       // ComValue_Type
    char unit[9];  // up to 8 characters and a NUL
    u16 crc;       // CRC-16/X.25 over header bytes 1..49
};

struct TimeSeries {
    uuid id;
    char* path;  // "TS/<uuid>.ts", owned
    TimeSeries_Header header;
    FileEEPROM storage;
};

// Where one slot lies: byte offsets in the file.
struct TimeSeries_Location {
    u64 slotOffset;  // ms from start: n * interval
    u64 group;
    u8 bit;
    u64 groupOffset;
    u64 valueOffset;
    u64 storedMaskOffset;
    u64 syncMaskOffset;
};

// 0 an existing file with a good header, 1 a new or empty file (format it with
// TimeSeries_Create); -1 folder "TS" not made, -2 bad UUID text or no memory,
// -3 storage not opened, -4 a damaged header (the file is renamed to ".bad").
int TimeSeries_Initialize(TimeSeries* series, const char* uuidText);
// 0 or 1 as above; -1 no memory, -2 initialization failed.
int TimeSeries_InitializePtr(const char* uuidText, TimeSeries** out);

// start 0: the wall clock now. 0; -1 format failed; -2 interval 0, a type past 17,
// or start 0 while the wall clock is not yet valid.
int TimeSeries_Create(TimeSeries* series, u64 startMS, u64 intervalMS, u8 type);
int TimeSeries_SetUnit(TimeSeries* series, const char* unit);  // the header write's result
// 0; -1 header not built; -2 short write.
int TimeSeries_WriteHeader(TimeSeries* series);
// 0; -1 short; -2 version above 2; -3 CRC mismatch; -4 interval 0 or a type past 17.
int TimeSeries_ReadHeader(TimeSeries* series);
int TimeSeries_ExportHeaderToBuffer(TimeSeries* series, Buffer* buffer);
// The 52 header bytes as laid out on the file: 0, -1 on a bad argument.
int TimeSeries_WriteHeaderToMemory(TimeSeries* series, u8 out[TimeSeries_HeaderSize]);

// timeMS null or 0: the wall clock now; a given time receives the slot's start.
// 0 written; 1 equal value already stored; 2 stored and overwrite off; -1 value of
// another type; -2 type past 17; -3 before start; -4 write failed.
// One sync per write: value bytes and sync mask reach storage before the stored
// bit is written; that bit reaches storage with the next sync.
int TimeSeries_SetValue(TimeSeries* series, u64* timeMS, const ComValue* value, u8 overwrite);
// 0 found (time := the slot's start); -1 type past 17; -2 location failed; -3 not
// found; -4 before start. searchBack: the latest stored slot at or before the time,
// over slots past the end of the file and up to TimeSeries_SearchBackGroups groups
// of empty slots inside it.
int TimeSeries_GetValue(TimeSeries* series, u64* timeMS, ComValue* out, u8 searchBack);
u64 TimeSeries_GetEndTime(TimeSeries* series);
// The monotonic time at which the wall clock reaches the next slot boundary.
u64 TimeSeries_GetNextMonTime(TimeSeries* series, u64 monotonicNowMS);
int TimeSeries_Calculate(TimeSeries* series, u64 timeMS, TimeSeries_Location* out);  // 0, -1 before start
void TimeSeries_Sync(TimeSeries* series);
int TimeSeries_Delete(TimeSeries* series);  // 0, -1; the series stays open
void TimeSeries_Dispose(TimeSeries* series);
void TimeSeries_DisposePtr(TimeSeries** series);

void TimeSeries_Print(TimeSeries* series);
void TimeSeries_PrintTime(const char* label, u64 seconds, u8 utc);
// The source's values from..to at a new interval into a fresh target: 0; -1 nothing
// in range; -2 target not formatted.
int TimeSeries_Export(TimeSeries* source, u64 fromMS, u64 toMS, u64 intervalMS, TimeSeries* target);

// Descriptor of the open file, -1 when closed (for the stop-signal flush).
int TimeSeries_GetDescriptor(const TimeSeries* series);
