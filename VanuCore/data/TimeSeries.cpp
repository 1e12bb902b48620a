/*
 * Stores one value per fixed interval in a file, so that a time leads straight to a byte position
 * without an index. A 52-byte header is followed by groups of eight slots; a group holds its
 * values, then a mask of filled slots and a sync mask. TimeSeries_Calculate turns a time into
 * these offsets, and reading and writing a slot both go through it and the masks. Initialize opens
 * the file, and a new one needs Create before its slots can be used. The end of the series is
 * derived from the file size, so slot writes leave the header alone.
 */
#include "VanuCore/data/TimeSeries.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "VanuCore/Libs/Buffer.h"
#include "VanuCore/Libs/CRC.h"
#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/Folder.h"
#include "VanuCore/Libs/Memory.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"

namespace {

constexpr u64 kMaxFileOffset = 0xFFFFFFFFull;  // the storage addresses bytes with u32
// Before the cloud link or NTP sets it, a wall clock earlier than this is not trusted.
constexpr u64 kClockValidAfterMS = 1767225600000ull;  // 2026-01-01T00:00:00Z

// Either sign is enough: the flag, or a clock that already reads a plausible date without it.
bool WallClockValid(u64 wall) { return g_SystemTimeMS_IsSet == 1 || wall >= kClockValidAfterMS; }

bool ValidType(int type) { return type >= 0 && type < ComValue_Type_Count; }

// Bytes of one group: B value bytes and the two masks.
u64 GroupSize(u8 type) { return (u64)ComValue_GetBitSize(type) + 2; }

// Bytes of one slot's value (BOOL shares one byte per group).
u32 SlotValueSize(u8 type) {
    const int bits = ComValue_GetBitSize(type);
    return bits < 8 ? 1 : (u32)bits / 8;
}

// A storage without an open file counts as empty, which makes mask reads report a missing group.
u64 FileSize(const TimeSeries* series) { return series->storage.file != nullptr ? series->storage.size : 0; }

// The group's stored and sync masks; both 0 (and false) past the end of the file.
bool ReadMasks(TimeSeries* series, const TimeSeries_Location& at, u8* stored, u8* sync) {
    u8 masks[2] = {0, 0};
    *stored = 0;
    *sync = 0;
    // Both masks must lie inside the file, so a group cut off before its sync mask counts as
    // absent.
    if (at.storedMaskOffset + 2 > FileSize(series)) return false;
    if (FileEEPROM_Read(&series->storage, (u32)at.storedMaskOffset, masks, 2) != 2) return false;
    *stored = masks[0];
    *sync = masks[1];
    return true;
}

// Decodes the slot's value into out (type preset here): 0, -3 on failure (logged).
int ReadSlot(TimeSeries* series, const TimeSeries_Location& at, ComValue* out) {
    const u32 size = SlotValueSize(series->header.type);
    u8 bytes[ComValue_AreaSize] = {};
    const int n = FileEEPROM_Read(&series->storage, (u32)at.valueOffset, bytes, size);
    if (n != (int)size) {
        wrintf("FileEEPROM_Read: %i\r\n", n);
        return -3;
    }
    ComValue_Clear(out);
    out->type = series->header.type;
    // BOOL slots are single bits of the shared byte: with 0x08 in the file, slot 3 reads 1 and the
    // others 0.
    if (series->header.type == ComValue_Type_BOOL) bytes[0] = (u8)((bytes[0] >> at.bit) & 1u);
    const int rc = ComValue_ReadFromBuffer(out, bytes, size);
    if (rc < 0) {
        wrintf("ComValue_ReadFromBuffer: %i\r\n", rc);
        return -3;
    }
    ComValue_GetSize(out);
    return 0;
}

// The slot write of the value (already of the series' type).
int WriteValue(TimeSeries* series, const TimeSeries_Location& at, const ComValue* value) {
    const u8 type = series->header.type;
    const u32 size = SlotValueSize(type);
    const u8 bit = (u8)(1u << at.bit);
    u8 stored = 0;
    u8 sync = 0;
    // The result can be ignored for a group past the end: its masks come back 0, which reads as an
    // empty group.
    ReadMasks(series, at, &stored, &sync);

    u8 shared = 0;  // BOOL: the group's value byte
    // Other types need the old bytes just to compare with a filled slot. BOOL needs them as soon
    // as one slot of the group is filled, or the write would reset its neighbours.
    if ((stored & bit) != 0 || (type == ComValue_Type_BOOL && stored != 0)) {
        u8 old[ComValue_AreaSize] = {};
        const int n = FileEEPROM_Read(&series->storage, (u32)at.valueOffset, old, size);
        if (n != (int)size) {
            wrintf("ComValue_ReadFromBuffer: %i\r\n", n);
            return -4;
        }
        shared = old[0];
        if ((stored & bit) != 0) {
            ComValue previous;
            if (ReadSlot(series, at, &previous) != 0) return -4;
            // An unchanged value ends here, before anything is written, so the slot's sync bit
            // also stays as it was.
            if (ComValue_Compare(&previous, value) == 0) return 1;
        }
    }

    u8 bytes[ComValue_AreaSize] = {};
    const int encoded = ComValue_WriteToBuffer(value, bytes, sizeof bytes);
    if (encoded < 0) {
        wrintf("ComValue_WriteToBuffer: %i\r\n", encoded);
        return -5;
    }
    if (type == ComValue_Type_BOOL) {
        // With 0x05 in the shared byte, true in slot 1 gives 0x07 and false in slot 0 gives 0x04.
        shared = bytes[0] == 1 ? (u8)(shared | bit) : (u8)(shared & ~bit);
        bytes[0] = shared;
    }
    // A new group is laid out in zero bytes first, so the writes below stay inside
    // the file and no gap fill adds a sync of its own.
    const u64 groupEnd = at.syncMaskOffset + 1;
    const u64 fileSize = FileSize(series);
    if (fileSize < groupEnd) {
        // Groups that were skipped over are filled as well, and their zero masks make them read as
        // empty. In a FLOAT series that holds just the 52-byte header, a first write into group 2
        // grows the file to 52 + 3 * 34 = 154 bytes.
        const int grown = FileEEPROM_Write(&series->storage, (u32)fileSize, nullptr, (u32)(groupEnd - fileSize));
        if (grown != (int)(groupEnd - fileSize)) {
            wrintf("FileEEPROM_Write: %i\r\n", grown);
            return -6;
        }
    }
    int rc = FileEEPROM_Write(&series->storage, (u32)at.valueOffset, bytes, size);
    if (rc != (int)size) {
        wrintf("FileEEPROM_Write: %i\r\n", rc);
        return -6;
    }
    // The new value clears the sync bit of its own slot; the other seven keep theirs.
    sync = (u8)(sync & ~bit);
    rc = FileEEPROM_Write(&series->storage, (u32)at.syncMaskOffset, &sync, 1);
    if (rc != 1) {
        wrintf("FileEEPROM_Write (sync): %i\r\n", rc);
        return -7;
    }
    // The value is on storage before any stored bit points at it; the bit itself
    // follows with the next sync (the next slot write, TimeSeries_Sync or close).
    FileEEPROM_Flush(&series->storage);
    stored = (u8)(stored | bit);
    rc = FileEEPROM_Write(&series->storage, (u32)at.storedMaskOffset, &stored, 1);
    if (rc != 1) {
        wrintf("FileEEPROM_Write (stored): %i\r\n", rc);
        return -8;
    }
    return 0;
}

// Narrows DOUBLE to a FLOAT series and widens FLOAT to a DOUBLE one: false for any other mismatch.
bool FitType(u8 type, const ComValue* value, ComValue* fitted) {
    *fitted = *value;
    if (value->type == type) return true;
    // Narrowing happens before WriteValue compares, so a DOUBLE 0.1 sent twice to a FLOAT series
    // is seen as unchanged the second time.
    if (type == ComValue_Type_FLOAT && value->type == ComValue_Type_DOUBLE) {
        ComValue_Clear(fitted);
        fitted->type = ComValue_Type_FLOAT;
        fitted->value.f32 = (float)value->value.f64;
        ComValue_GetSize(fitted);
        return true;
    }
    if (type == ComValue_Type_DOUBLE && value->type == ComValue_Type_FLOAT) {
        ComValue_Clear(fitted);
        fitted->type = ComValue_Type_DOUBLE;
        fitted->value.f64 = (double)value->value.f32;
        ComValue_GetSize(fitted);
        return true;
    }
    return false;
}

// Sizes shown by magnitude; bits in, text into out.
void FormatSize(double bits, char* out, size_t room) {
    if (bits < 8) {
        snprintf(out, room, "%2.2lf %s", bits, "bits");
        return;
    }
    const double bytes = bits / 8;
    if (bytes < 1024) snprintf(out, room, "%2.2lf %s", bytes, "bytes");
    else if (bytes < 1048576) snprintf(out, room, "%2.2lf %s", bytes / 1024, "kB");
    else if (bytes < 1073741824) snprintf(out, room, "%2.2lf %s", bytes / 1048576, "MB");
    else snprintf(out, room, "%2.2lf %s", bytes / 1073741824, "GB");
}

}  // namespace

// Returns 0 for an existing file with a usable header and 1 for a new one, which has no header
// until TimeSeries_Create is called. In both cases the storage stays open and the record has to be
// disposed; after a negative result path is null and nothing is left to release.
int TimeSeries_Initialize(TimeSeries* series, const char* uuidText) {
    if (series == nullptr) return -2;
    // The record may arrive as raw memory, as it does from TimeSeries_InitializePtr, so it is
    // cleared before the first return that could leave path unset.
    memset(series, 0, sizeof *series);
    if (Folder_Create("TS") < 0) return -1;
    if (uuidText == nullptr || uuid_Parse(&series->id, uuidText) != 0) return -2;
    char path[64];
    snprintf(path, sizeof path, "TS/%s.ts", series->id.text);
    series->path = static_cast<char*>(WAllocator_Alloc(strlen(path) + 1));
    if (series->path == nullptr) return -2;
    memcpy(series->path, path, strlen(path) + 1);

    const int opened = FileEEPROM_Initialize(&series->storage, series->path);
    if (opened < 0) {
        wrintf("FileEEPROM_Initialize: %i", opened);
        WAllocator_Free(series->path);
        series->path = nullptr;
        return -3;
    }
    if (opened == 1) {
        wrintf("TimeSeries Created file %s", series->path);
        return 1;
    }
    if (TimeSeries_ReadHeader(series) != 0) {
        // Kept aside rather than removed: a newer program's file, or evidence.
        FileEEPROM_Dispose(&series->storage);
        File_RenameAside(series->path);
        WAllocator_Free(series->path);
        series->path = nullptr;
        return -4;
    }
    return 0;
}

// Passes on 0 or 1, so the caller still learns whether TimeSeries_Create is due. Failures of
// TimeSeries_Initialize all come out as -2, with *out untouched.
int TimeSeries_InitializePtr(const char* uuidText, TimeSeries** out) {
    if (out == nullptr) return -2;
    auto* series = static_cast<TimeSeries*>(WAllocator_Alloc(sizeof(TimeSeries)));
    if (series == nullptr) return -1;
    const int rc = TimeSeries_Initialize(series, uuidText);
    if (rc < 0) {
        wrintf("TimeSeries_Initialize: %i", rc);
        WAllocator_Free(series);
        return -2;
    }
    *out = series;
    return rc;
}

// Lays out the header of a series whose storage is already open. A startMS of 0 means the present
// time, which is refused while the wall clock cannot be relied on, because each slot position is
// counted from the start.
int TimeSeries_Create(TimeSeries* series, u64 startMS, u64 intervalMS, u8 type) {
    if (series == nullptr || intervalMS == 0 || !ValidType(type)) {
        wrintf("TimeSeries_Create: interval %llu or type %u not usable", (unsigned long long)intervalMS,
               (unsigned)type);
        return -2;
    }
    if (startMS == 0) {
        startMS = SystemTimeMS();
        if (!WallClockValid(startMS)) {
            wrintf("TimeSeries_Create: the wall clock is not set yet");
            return -2;
        }
    }
    TimeSeries_Header& h = series->header;
    h.version = TimeSeries_Version;
    uuid_Export(h.uuid, &series->id);
    // Rounded down to a multiple of the interval since the epoch, so slots fall on round times:
    // with 900000 ms, a start at 10:07 UTC becomes 10:00.
    h.start = startMS - startMS % intervalMS;
    h.end = h.start;
    h.interval = intervalMS;
    h.type = type;
    // The unit is wiped here, so TimeSeries_SetUnit has to come after this call.
    memset(h.unit, 0, sizeof h.unit);
    const int rc = FileEEPROM_Format(&series->storage, 0, TimeSeries_HeaderSize);
    if (rc != 0) {
        wrintf("FileEEPROM_Format: %i", rc);
        return -1;
    }
    return TimeSeries_WriteHeader(series) == 0 ? 0 : -1;
}

// The header keeps eight bytes, padded with zeros and without a terminator when full: "öre/kWh" in
// UTF-8 takes exactly eight. Longer texts are cut, and null clears the unit.
int TimeSeries_SetUnit(TimeSeries* series, const char* unit) {
    if (series == nullptr) return -1;
    memset(series->header.unit, 0, sizeof series->header.unit);
    if (unit != nullptr) memcpy(series->header.unit, unit, strnlen(unit, 8));
    return TimeSeries_WriteHeader(series);
}

int TimeSeries_WriteHeaderToMemory(TimeSeries* series, u8 out[TimeSeries_HeaderSize]) {
    if (series == nullptr || out == nullptr) return -1;
    TimeSeries_Header& h = series->header;
    // The end is refreshed at each export of the header, as slot writes do not maintain it.
    if (h.interval != 0 && ValidType(h.type)) h.end = TimeSeries_GetEndTime(series);
    Buffer b;
    Buffer_Set(&b, out, TimeSeries_HeaderSize);
    int rc = Buffer_AddUInt8(&b, TimeSeries_Version);
    rc |= Buffer_AddBuffer(&b, h.uuid, 16);
    rc |= Buffer_AddUInt64(&b, h.start);
    rc |= Buffer_AddUInt64(&b, h.end);
    rc |= Buffer_AddUInt64(&b, h.interval);
    rc |= Buffer_AddUInt8(&b, h.type);
    char unit[8] = {};
    memcpy(unit, h.unit, strnlen(h.unit, sizeof unit));
    rc |= Buffer_AddBuffer(&b, unit, sizeof unit);
    // Covers 16 + 3 * 8 + 1 + 8 = 49 bytes, from the uuid through the unit. The version byte and
    // the CRC itself stay outside, and TimeSeries_ReadHeader has to use the same range.
    const u16 crc = crc16(0xFFFF, out + 1, 49);
    rc |= Buffer_AddUInt16(&b, crc);
    // The results are or-ed together, so one failed append rejects the whole header.
    if (rc != 0) return -1;
    if (b.length != TimeSeries_HeaderSize) {
        wrintf("TimeSeries: Calculated header size differs from defined size! %u != %u\r\n", (unsigned)b.length,
               (unsigned)TimeSeries_HeaderSize);
        return -1;
    }
    h.version = TimeSeries_Version;
    h.crc = crc;
    return 0;
}

int TimeSeries_WriteHeader(TimeSeries* series) {
    u8 bytes[TimeSeries_HeaderSize];
    const int built = TimeSeries_WriteHeaderToMemory(series, bytes);
    if (built != 0) {
        wrintf("TimeSeries_WriteHeaderToMemory: %i\r\n", built);
        return -1;
    }
    if (FileEEPROM_Write(&series->storage, 0, bytes, sizeof bytes) != (int)sizeof bytes) return -2;
    FileEEPROM_Flush(&series->storage);
    return 0;
}

int TimeSeries_ReadHeader(TimeSeries* series) {
    if (series == nullptr) return -1;
    u8 bytes[TimeSeries_HeaderSize];
    const int n = FileEEPROM_Read(&series->storage, 0, bytes, sizeof bytes);
    if (n != (int)sizeof bytes) {
        wrintf("FileEEPROM_Read: %i\r\n", n);
        return -1;
    }
    // Older versions pass and are read with this same layout; a newer one is refused before its
    // other bytes are interpreted.
    if (bytes[0] > TimeSeries_Version) {
        wrintf("TimeSeries version missmatch! %u != %u\r\n", (unsigned)bytes[0], (unsigned)TimeSeries_Version);
        return -2;
    }
    u16 stored = 0;
    Memory_ParseUInt16(bytes + 50, &stored);
    const u16 crc = crc16(0xFFFF, bytes + 1, 49);
    if (crc != stored) {
        wrintf("crc error: %u != %u\r\n", (unsigned)crc, (unsigned)stored);
        return -3;
    }
    // Filled in a local copy, so a header refused further down leaves the one in the series
    // untouched.
    TimeSeries_Header h = {};
    h.version = bytes[0];
    memcpy(h.uuid, bytes + 1, 16);
    Memory_ParseUInt64(bytes + 17, &h.start);
    Memory_ParseUInt64(bytes + 25, &h.end);
    Memory_ParseUInt64(bytes + 33, &h.interval);
    h.type = bytes[41];
    memcpy(h.unit, bytes + 42, 8);
    h.crc = stored;
    // A CRC-clean header that the slot arithmetic cannot use is damaged all the same.
    if (h.interval == 0 || !ValidType(h.type)) {
        wrintf("TimeSeries_ReadHeader: interval %llu or type %u not usable\r\n", (unsigned long long)h.interval,
               (unsigned)h.type);
        return -4;
    }
    series->header = h;
    // The stored end is only as recent as the last header write; the file size gives the present
    // one.
    series->header.end = TimeSeries_GetEndTime(series);
    return 0;
}

int TimeSeries_ExportHeaderToBuffer(TimeSeries* series, Buffer* buffer) {
    u8 bytes[TimeSeries_HeaderSize];
    if (buffer == nullptr || TimeSeries_WriteHeaderToMemory(series, bytes) != 0) return -1;
    return Buffer_AddBuffer(buffer, bytes, sizeof bytes);
}

// Gives the file position of a time without touching the file, so the slot need not exist yet. In
// a FLOAT series at 900000 ms, a time 9000000 ms after the start is slot 10: group 1, bit 2, group
// offset 52 + 34 = 86, value at 94, masks at 118 and 119. Returns -1 before the start and -2 where
// no slot can be addressed.
int TimeSeries_Calculate(TimeSeries* series, u64 timeMS, TimeSeries_Location* out) {
    if (series == nullptr || out == nullptr || series->header.interval == 0) return -2;
    const TimeSeries_Header& h = series->header;
    if (timeMS < h.start) return -1;
    const u64 n = (timeMS - h.start) / h.interval;
    const u64 bits = (u64)ComValue_GetBitSize(h.type);
    // Milliseconds from the start of the series to the slot, unlike the other offsets, which count
    // bytes in the file.
    out->slotOffset = n * h.interval;
    out->group = n / TimeSeries_GroupSlots;
    out->bit = (u8)(n % TimeSeries_GroupSlots);
    // Past what the storage can address: no slot there.
    if (out->group > (kMaxFileOffset - TimeSeries_HeaderSize) / GroupSize(h.type)) return -2;
    out->groupOffset = TimeSeries_HeaderSize + out->group * GroupSize(h.type);
    out->valueOffset = out->groupOffset + (bits >= 8 ? out->bit * (bits / 8) : 0);
    out->storedMaskOffset = out->groupOffset + bits;
    out->syncMaskOffset = out->storedMaskOffset + 1;
    // Catches the last group, whose first byte can still be addressed while its masks cannot.
    if (out->syncMaskOffset > kMaxFileOffset) return -2;
    return 0;
}

// Returns 0 when written, 1 when the slot already held this value and 2 when it was filled and
// overwrite is off. A null timeMS or a time of 0 means now; otherwise *timeMS is moved back to the
// start of its slot, even if the write then fails.
int TimeSeries_SetValue(TimeSeries* series, u64* timeMS, const ComValue* value, u8 overwrite) {
    if (series == nullptr || value == nullptr) return -1;
    if (!ValidType(series->header.type) || !ValidType(value->type)) return -2;
    ComValue fitted;
    if (!FitType(series->header.type, value, &fitted)) {
        // Two names in one line: ComValue_Type_ToString returns fixed texts.
        wrintf("%s != %s\r\n", ComValue_Type_ToString(value->type), ComValue_Type_ToString(series->header.type));
        return -1;
    }
    u64 t = timeMS != nullptr ? *timeMS : 0;
    if (t == 0) t = SystemTimeMS();
    TimeSeries_Location at;
    const int located = TimeSeries_Calculate(series, t, &at);
    if (located != 0) {
        wrintf("TimeSeries_Calculate: %i\r\n", located);
        return -3;
    }
    if (timeMS != nullptr) *timeMS = series->header.start + at.slotOffset;
    if (!overwrite) {
        u8 stored = 0;
        u8 sync = 0;
        // A slot in a group beyond the file has no masks to read and counts as free.
        if (ReadMasks(series, at, &stored, &sync) && (stored & (1u << at.bit)) != 0) return 2;
    }
    const int rc = WriteValue(series, at, &fitted);
    if (rc < 0) {
        wrintf("TimeSeries_WriteValue: %i\r\n", rc);
        return -4;
    }
    return rc;
}

// With searchBack, gives the latest value at or before the time, otherwise the value of that very
// slot. On success *timeMS becomes the start of the slot found, so the caller can tell how old the
// value is; on failure both outputs keep their contents. A null out asks for the time alone.
int TimeSeries_GetValue(TimeSeries* series, u64* timeMS, ComValue* out, u8 searchBack) {
    if (series == nullptr || timeMS == nullptr) return -2;
    const TimeSeries_Header& h = series->header;
    if (!ValidType(h.type)) return -1;
    u64 t = *timeMS;
    if (t < h.start) return -4;
    TimeSeries_Location at;
    if (TimeSeries_Calculate(series, t, &at) != 0) return -2;

    u8 stored = 0;
    u8 sync = 0;
    if (!ReadMasks(series, at, &stored, &sync)) {
        if (!searchBack) return -3;
        // Past the end: the file's last slot is the nearest candidate.
        const u64 end = TimeSeries_GetEndTime(series);
        if (end <= h.start) return -3;
        // The end is exclusive, so one interval less is the last slot of the last whole group.
        t = end - h.interval;
        if (TimeSeries_Calculate(series, t, &at) != 0) return -2;
        if (!ReadMasks(series, at, &stored, &sync)) return -3;
    }
    // Inside the file: the highest stored bit at or below the slot, group by group.
    const u64 lastGroup = at.group;
    // After the step back from beyond the end, the search limit counts from the last group of the
    // file and not from the time asked for.
    u64 group = at.group;
    int bit = at.bit;
    for (;;) {
        for (; bit >= 0; bit--) {
            if ((stored & (1u << bit)) == 0) {
                if (!searchBack) return -3;
                continue;
            }
            const u64 n = group * TimeSeries_GroupSlots + (u64)bit;
            if (TimeSeries_Calculate(series, h.start + n * h.interval, &at) != 0) return -2;
            // Read into a local first, so a failed read does not disturb the caller's value.
            ComValue found;
            const int rc = ReadSlot(series, at, &found);
            if (rc != 0) return rc;
            if (out != nullptr) *out = found;
            *timeMS = h.start + at.slotOffset;
            return 0;
        }
        // The group where the search began counts too, so at most TimeSeries_SearchBackGroups
        // groups are examined. This bounds the reads over a long gap, and an older value beyond it
        // is reported as none.
        if (!searchBack || group == 0 || lastGroup - group + 1 >= TimeSeries_SearchBackGroups) return -3;
        group--;
        bit = TimeSeries_GroupSlots - 1;
        if (TimeSeries_Calculate(series, h.start + group * TimeSeries_GroupSlots * h.interval, &at) != 0) return -2;
        if (!ReadMasks(series, at, &stored, &sync)) return -3;
    }
}

// Counts whole groups, so the end may lie past the last filled slot. A FLOAT file of 120 bytes has
// (120 - 52) / 34 = 2 groups or 16 slots, which at 900000 ms puts the end four hours after the
// start. Without a group it equals the start.
u64 TimeSeries_GetEndTime(TimeSeries* series) {
    if (series == nullptr) return 0;
    const TimeSeries_Header& h = series->header;
    if (!ValidType(h.type)) return h.start;
    const u64 size = FileSize(series);
    if (size <= TimeSeries_HeaderSize) return h.start;
    const u64 groups = (size - TimeSeries_HeaderSize) / GroupSize(h.type);
    return h.start + TimeSeries_GroupSlots * h.interval * groups;
}

// Slots follow the wall clock while tasks run on the monotonic one, so the remaining wall time is
// added to monotonicNowMS.
u64 TimeSeries_GetNextMonTime(TimeSeries* series, u64 monotonicNowMS) {
    const u64 wall = SystemTimeMS();
    if (series == nullptr || series->header.interval == 0) return monotonicNowMS + 1000;
    const TimeSeries_Header& h = series->header;
    if (wall < h.start) return monotonicNowMS + (h.start - wall);
    // The next boundary is strictly later: 1000000 ms after the start at 900000 ms gives 1800000,
    // a wait of 800000 ms, and exactly on a boundary the wait is a full interval.
    const u64 next = h.start + ((wall - h.start) / h.interval + 1) * h.interval;
    return monotonicNowMS + (next - wall);
}

void TimeSeries_Sync(TimeSeries* series) {
    if (series == nullptr) {
        wrintf("TimeSeries is NULL!");
        return;
    }
    wrintf("TimeSeries Syncing to disk...");
    FileEEPROM_Flush(&series->storage);
    wrintf("Done.");
}

// Removes the file by its path alone; the open storage and the record remain until
// TimeSeries_Dispose.
int TimeSeries_Delete(TimeSeries* series) {
    if (series == nullptr || series->path == nullptr) return -1;
    if (File_Remove(series->path) != 0) {
        wrintf("TimeSeries Failed to remove file %s", series->path);
        return -1;
    }
    wrintf("TimeSeries Removed file %s", series->path);
    return 0;
}

// Closes the storage and frees the path but not the record itself, which TimeSeries_DisposePtr
// does for one that came from TimeSeries_InitializePtr.
void TimeSeries_Dispose(TimeSeries* series) {
    if (series == nullptr) return;
    if (series->storage.file != nullptr) {
        // A stored bit from the last slot write may still await its sync, so it goes out before
        // the storage is closed.
        TimeSeries_Sync(series);
        FileEEPROM_Dispose(&series->storage);
    }
    WAllocator_Free(series->path);
    series->path = nullptr;
}

void TimeSeries_DisposePtr(TimeSeries** series) {
    if (series == nullptr || *series == nullptr) return;
    TimeSeries_Dispose(*series);
    WAllocator_Free(*series);
    *series = nullptr;
}

void TimeSeries_Print(TimeSeries* series) {
    if (series == nullptr) return;
    const TimeSeries_Header& h = series->header;
    char id[37];
    uuid_ToString(h.uuid, id);
    char start[32];
    char end[32];
    ms_time_to_string("%Y-%m-%d %H:%M:%S", h.start, 1, start, sizeof start);
    const u64 endTime = TimeSeries_GetEndTime(series);
    ms_time_to_string("%Y-%m-%d %H:%M:%S", endTime, 1, end, sizeof end);
    wrintf("---------------TimeSeries_Header---------------\r\n");
    wrintf("version: %u\r\n", (unsigned)h.version);
    wrintf("uuid: %s\r\n", id);
    wrintf("startTime (UTC): %s.%llu (%llu)\r\n", start, (unsigned long long)(h.start % 1000),
           (unsigned long long)h.start);
    wrintf("endTime (UTC): %s (%llu)\r\n", end, (unsigned long long)endTime);
    wrintf("interval: %llums\r\n", (unsigned long long)h.interval);
    if (ValidType(h.type)) {
        wrintf("type: %s (%u bits)\r\n", ComValue_Type_ToString(h.type), (unsigned)ComValue_GetBitSize(h.type));
    } else {
        wrintf("type: UNKNOWN!\r\n");
    }
    wrintf("unit: %s\r\n", h.unit);
    wrintf("crc: %u\r\n", (unsigned)h.crc);
    wrintf("--------------------Stats--------------------\r\n");
    char text[48];
    FormatSize((double)FileSize(series) * 8, text, sizeof text);
    wrintf("FileSize:   %s\r\n", text);
    if (h.interval != 0 && ValidType(h.type)) {
        static const struct {
            const char* name;
            double seconds;
        } periods[] = {{"second", 1},          {"minute", 60},          {"hour", 3600},          {"day", 86400},
                       {"week", 7 * 86400.0}, {"month", 31 * 86400.0}, {"year", 365 * 86400.0}};
        for (const auto& p : periods) {
            // Eight slots take GroupSize bytes, so one slot costs GroupSize bits, masks included.
            // A FLOAT series at 900000 ms gathers 96 * 34 = 3264 bits a day, shown as 408.00
            // bytes.
            const double bits = p.seconds * 1000.0 / (double)h.interval * (double)GroupSize(h.type);
            FormatSize(bits, text, sizeof text);
            wrintf("Accumulates %s/%s\r\n", text, p.name);
        }
    }
    wrintf("---------------------------------------------\r\n");
}

void TimeSeries_PrintTime(const char* label, u64 seconds, u8 utc) {
    const time_t t = (time_t)seconds;
    struct tm parts = {};
    if (utc) gmtime_r(&t, &parts);
    else localtime_r(&t, &parts);
    char text[32] = {};
    asctime_r(&parts, text);
    const size_t n = strlen(text);
    // asctime_r ends its text with a newline, which would break the log line.
    if (n > 0 && text[n - 1] == '\n') text[n - 1] = '\0';
    wrintf("%s: (%s)%s", label != nullptr ? label : "", parts.tm_isdst > 0 ? "DST" : "NO", text);
}

// Resamples part of the source into the target, whose storage must be open already and whose
// header is replaced. Slots that find no value are logged and left empty, and the result is still
// 0.
int TimeSeries_Export(TimeSeries* source, u64 fromMS, u64 toMS, u64 intervalMS, TimeSeries* target) {
    if (source == nullptr || target == nullptr) return -1;
    const u64 end = TimeSeries_GetEndTime(source);
    // The span is narrowed to what the source covers before the target is created, so an empty
    // overlap leaves the target untouched.
    if (fromMS < source->header.start) fromMS = source->header.start;
    if (toMS > end) toMS = end;
    if (fromMS >= toMS) return -1;
    const int created = TimeSeries_Create(target, fromMS, intervalMS, source->header.type);
    if (created != 0) {
        wrintf("TimeSeries_Create: %i\r\n", created);
        return -2;
    }
    TimeSeries_SetUnit(target, source->header.unit);
    // Starts at the target's own rounded start, which can lie before fromMS. An interval of 0,
    // which would never end this loop, has been refused by TimeSeries_Create.
    for (u64 t = target->header.start; t < toMS; t += intervalMS) {
        // That rounding can also reach back before the source begins, where a read would fail, so
        // such a slot takes its value from the source's first slot time.
        u64 at = t < source->header.start ? source->header.start : t;
        ComValue value;
        // Searching back carries the latest value forward: from 15-minute slots to 5-minute ones
        // each value appears three times. A coarser target takes the value at its slot start, not
        // an average.
        const int found = TimeSeries_GetValue(source, &at, &value, 1);
        if (found != 0) {
            wrintf("TimeSeries_GetValue: %i\r\n", found);
            continue;
        }
        u64 slot = t;
        const int written = TimeSeries_SetValue(target, &slot, &value, 1);
        if (written < 0) wrintf("TimeSeries_SetValue: %i\r\n", written);
    }
    return 0;
}

// The descriptor still belongs to the open stream, so the caller must not close it, and it ends
// with the storage.
int TimeSeries_GetDescriptor(const TimeSeries* series) {
    if (series == nullptr || series->storage.file == nullptr) return -1;
    return fileno(series->storage.file);
}
