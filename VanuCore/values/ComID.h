// ComID: names a device, or one value of a device, in a form that packs into
// 16 bytes and so travels and prints as a UUID.
#pragma once
#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/uuid.h"
#include "VanuCore/values/ComValue.h"

// Flags of S1 (bits 0-4 are 0 in a valid record).
constexpr u8 ComID_S1_Writable = 0x80;
constexpr u8 ComID_S1_Readable = 0x40;
constexpr u8 ComID_S1_EventMode = 0x20;

constexpr int ComID_PackedSize = 16;

struct ComID {
    u8 deviceType[4];  // raw bytes naming the kind of device
    u16 Index;         // instance number
    u32 Type;          // below 10; 0 is the gateway's own identity, whose ValueType is 0
    u32 ValueType;     // ComValue type code of the value named, 0..17
    u8 S2;             // kept with the record, never packed
    u8 S1;             // ComID_S1_* flags
    u8 DeviceID[6];    // the device's 48-bit identifier (a MAC address)
};

// Text results of ComID_ToString and ComID_ToShortString, valid until the next call of either.
extern char g_ComID_StringBuffer[37];

void ComID_Clear(ComID* id);
void ComID_Set(ComID* dst, const ComID* src);   // nothing when either is null
void ComID_Copy(const ComID* src, ComID* dst);  // note the order; nothing when either is null
void ComID_Pack(const ComID* id, u8 bytes[16]);
// 1 valid, 0 invalid; on 0 the fields before the faulty byte are already written.
int ComID_Unpack(const u8 bytes[16], ComID* id);
int ComID_Parse(const char* text, ComID* id);  // 1 valid 36-character text, else 0
char* ComID_ToString(const ComID* id);         // 8-4-4-4-12 lower-case text of the packed form
char* ComID_ToShortString(const ComID* id);    // deviceType and DeviceID: 8-12 hex digits
void ComID_ToUUID(const ComID* id, uuid* out);
// A UUID value through its text form in g_StringBuffer: the ComValue_Parse result (42 on success).
int ComID_ToComValue(const ComID* id, ComValue* value);
// 0; -1 a null pointer; -2 not a UUID value; -3 not a valid packed form.
int ComID_FromComValue(ComID* id, const ComValue* value);
// 1 when the packed forms are equal (S2 and the low bits of S1 do not count), else 0.
int ComID_Compare(const ComID* a, const ComID* b);
void ComID_Printf(const char* label, const ComID* id);
