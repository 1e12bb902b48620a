// The per-type records of peripherals and their stored type parts.
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/hardware/Peripheral.h"

namespace {

// Shared by the Init functions of every type: allocates the record, links it to its peripheral and
// hands it out. `*out` is written only on success, so a failed allocation leaves the caller's
// pointer as it was.
template <typename Record>
int InitRecord(Peripheral* peripheral, void** out, const char* name) {
    auto* r = static_cast<Record*>(WAllocator_Alloc(sizeof(Record)));
    if (r == nullptr) {
        wrintf("Hardware: %s_InitializePtr: %i\r\n", name, -1);
        return -2;
    }
    // The readers leave fields untouched when a stored part is short, so the zeros set here are
    // what those fields then hold.
    memset(static_cast<void*>(r), 0, sizeof(Record));
    r->peripheral = peripheral;
    *out = r;
    return 0;
}

// One function serves every type because the records own no further memory; the peripheral pointer
// is only a back reference. Clearing the caller's pointer makes a second call harmless.
void DisposeRecord(void** record) {
    if (record == nullptr || *record == nullptr) return;
    WAllocator_Free(*record);
    *record = nullptr;
}

int WorkNothing(void*, u64) { return 0; }

// Reads the version byte: 0 when it is 1; missing -1; another version `wrong`.
int Version(Buffer* buffer, int wrong) {
    u8 version = 0;
    // Consumes the version byte, so the caller's next read starts at the first value.
    if (Buffer_ReadUInt8(buffer, &version) != 0) return -1;
    return version == 1 ? 0 : wrong;
}

// The values after the version are read one by one; a short part leaves the rest as they were.
template <typename Record>
int ReadDigital(void* record, Buffer* buffer) {
    auto* r = static_cast<Record*>(record);
    const int rc = Version(buffer, -2);
    if (rc != 0) return rc;
    Buffer_ReadUInt8(buffer, &r->mode);
    // Read results are ignored on purpose. An 18-byte part, for instance, gives the version, the
    // mode and two settings (1 + 1 + 16); the last two keep their earlier values and the read
    // still returns 0.
    for (u64& s : r->settings) Buffer_ReadUInt64(buffer, &s);
    return 0;
}
template <typename Record>
int WriteDigital(void* record, Buffer* buffer) {
    auto* r = static_cast<Record*>(record);
    int rc = Buffer_AddUInt8(buffer, 1) | Buffer_AddUInt8(buffer, r->mode);
    // Failures are gathered rather than stopping the loop, so after a -1 the buffer may already
    // hold some of the part.
    for (u64 s : r->settings) rc |= Buffer_AddUInt64(buffer, s);
    return rc != 0 ? -1 : 0;
}

int ReadAnalogInput(void* record, Buffer* buffer) {
    auto* r = static_cast<Peripheral_AnalogInput*>(record);
    const int rc = Version(buffer, -2);
    if (rc != 0) return rc;
    Buffer_ReadUInt8(buffer, &r->measurementType);
    for (u32& s : r->settings) Buffer_ReadUInt32(buffer, &s);
    return 0;
}
int WriteAnalogInput(void* record, Buffer* buffer) {
    auto* r = static_cast<Peripheral_AnalogInput*>(record);
    int rc = Buffer_AddUInt8(buffer, 1) | Buffer_AddUInt8(buffer, r->measurementType);
    for (u32 s : r->settings) rc |= Buffer_AddUInt32(buffer, s);
    return rc != 0 ? -1 : 0;
}

int ReadAnalogOutput(void* record, Buffer* buffer) {
    auto* r = static_cast<Peripheral_AnalogOutput*>(record);
    const int rc = Version(buffer, -2);
    if (rc != 0) return rc;
    // This type stores no mode byte: the settings follow the version directly.
    for (u32& s : r->settings) Buffer_ReadUInt32(buffer, &s);
    return 0;
}
int WriteAnalogOutput(void* record, Buffer* buffer) {
    auto* r = static_cast<Peripheral_AnalogOutput*>(record);
    int rc = Buffer_AddUInt8(buffer, 1);
    for (u32 s : r->settings) rc |= Buffer_AddUInt32(buffer, s);
    return rc != 0 ? -1 : 0;
}

// The version is the whole stored part. A missing byte and a different version both give -1 here,
// unlike the digital and analog readers, which return -2 for the latter.
int ReadRGB(void*, Buffer* buffer) { return Version(buffer, -1); }
int WriteRGB(void*, Buffer* buffer) { return Buffer_AddUInt8(buffer, 1) != 0 ? -1 : 0; }

int ReadRTC(void* record, Buffer* buffer) {
    auto* r = static_cast<Peripheral_RTC*>(record);
    const int rc = Version(buffer, -1);
    if (rc != 0) return rc;
    Buffer_ReadUInt16(buffer, &r->setting);
    return 0;
}
int WriteRTC(void* record, Buffer* buffer) {
    auto* r = static_cast<Peripheral_RTC*>(record);
    return (Buffer_AddUInt8(buffer, 1) | Buffer_AddUInt16(buffer, r->setting)) != 0 ? -1 : 0;
}

// The Init table's signature has no room for a record type or a log name, so these small wrappers
// bind both.
int InitDigitalInput(Peripheral* p, void** out) {
    return InitRecord<Peripheral_DigitalInput>(p, out, "Peripheral_DigitalInput");
}
int InitDigitalOutput(Peripheral* p, void** out) {
    return InitRecord<Peripheral_DigitalOutput>(p, out, "Peripheral_DigitalOutput");
}
int InitAnalogInput(Peripheral* p, void** out) {
    return InitRecord<Peripheral_AnalogInput>(p, out, "Peripheral_AnalogInput");
}
int InitAnalogOutput(Peripheral* p, void** out) {
    return InitRecord<Peripheral_AnalogOutput>(p, out, "Peripheral_AnalogOutput");
}
int InitRGB(Peripheral* p, void** out) { return InitRecord<Peripheral_RGB>(p, out, "Peripheral_RGB"); }
int InitRTC(Peripheral* p, void** out) { return InitRecord<Peripheral_RTC>(p, out, "Peripheral_RTC"); }

}  // namespace

// Position is the PeripheralType value, so slots 2, 3, 5, 6, 9 and 10 are filled. The other slots
// are null and must be tested before a call. A new type needs its entry at the same position in
// each table.
const Peripheral_InitFn Peripheral_Functions_Init[Peripheral_TypeCount] = {
    nullptr, nullptr, InitDigitalInput, InitDigitalOutput, nullptr, InitAnalogInput, InitAnalogOutput,
    nullptr, nullptr, InitRGB,          InitRTC,
};
const Peripheral_ReadFn Peripheral_Functions_Read[Peripheral_TypeCount] = {
    nullptr, nullptr, ReadDigital<Peripheral_DigitalInput>, ReadDigital<Peripheral_DigitalOutput>,
    nullptr, ReadAnalogInput, ReadAnalogOutput, nullptr, nullptr, ReadRGB, ReadRTC,
};
// Each writer must keep the field order and widths of the reader at the same index.
const Peripheral_WriteFn Peripheral_Functions_Write[Peripheral_TypeCount] = {
    nullptr, nullptr, WriteDigital<Peripheral_DigitalInput>, WriteDigital<Peripheral_DigitalOutput>,
    nullptr, WriteAnalogInput, WriteAnalogOutput, nullptr, nullptr, WriteRGB, WriteRTC,
};
const Peripheral_WorkFn Peripheral_Functions_Work[Peripheral_TypeCount] = {
    nullptr, nullptr, WorkNothing, WorkNothing, nullptr, WorkNothing, WorkNothing, nullptr, nullptr, WorkNothing,
    WorkNothing,
};
const Peripheral_DisposeFn Peripheral_Functions_Dispose[Peripheral_TypeCount] = {
    nullptr, nullptr, DisposeRecord, DisposeRecord, nullptr, DisposeRecord, DisposeRecord, nullptr, nullptr,
    DisposeRecord, DisposeRecord,
};
// Must match what the writers append: digital 1 + 1 + 4 * 8 = 34, analog input 1 + 1 + 3 * 4 = 14,
// analog output 1 + 3 * 4 = 13, RTC 1 + 2 = 3. The longest, 34, plus the 46-byte head gives
// Peripheral_RecordMax, 80.
const u8 Peripheral_Function_FileSize[Peripheral_TypeCount] = {0, 0, 34, 34, 0, 14, 13, 0, 0, 1, 3};
// Slots 1, 4, 7 and 8 name a value type although they have no functions, so an entry here does not
// prove that the type has a record.
const u8 Peripheral_ComValueType[Peripheral_TypeCount] = {
    ComValue_Type_NONE,   ComValue_Type_BUFFER, ComValue_Type_BOOL,  ComValue_Type_BOOL,
    ComValue_Type_BOOL,   ComValue_Type_FLOAT,  ComValue_Type_FLOAT, ComValue_Type_FLOAT,
    ComValue_Type_BUFFER, ComValue_Type_BUFFER, ComValue_Type_UI64,
};
const u8* const Peripheral_Type_ComValue = Peripheral_ComValueType;
