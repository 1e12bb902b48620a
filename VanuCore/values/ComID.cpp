/*
 * Converts a ComID record to and from one fixed 16-byte layout, on which the UUID text, the uuid
 * and ComValue conversions and the comparison are all built. ComID_Pack writes the layout without
 * checking ranges, while ComID_Unpack checks each constrained byte as it reads. Text input passes
 * ParseUuidText first and then the same ComID_Unpack. The two text functions share one static
 * buffer, so a caller copies a result before asking for the next.
 */
#include "VanuCore/values/ComID.h"

#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/Memory.h"
#include "VanuCore/Libs/StringBuffer.h"
#include "VanuCore/core/wrintf.h"

// Room for 32 hex digits, 4 dashes and the NUL.
char g_ComID_StringBuffer[37];

namespace {

constexpr u32 kTypeLimit = 10;       // Type is below this
constexpr u32 kValueTypeMax = 17;    // highest ComValue type code
constexpr u8 kPackedFlagMask = 0x07; // writable, readable, eventMode

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Strict 8-4-4-4-12 reading: exactly 36 characters, dashes where the text form
// has them, two hex digits (either case) for every byte and nothing else.
bool ParseUuidText(const char* text, u8 out[16]) {
    // The limit of 37 is enough to tell a longer text from a fitting one without reading on to its
    // end.
    if (strnlen(text, 37) != 36) return false;
    int byte = 0;
    for (int i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return false;
            i++;
            continue;
        }
        const int hi = HexDigit(text[i]);
        // Every group has an even number of digits, so i + 1 reaches 35 at most and does not run
        // over a dash position in a well-formed text.
        const int lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[byte++] = static_cast<u8>((hi << 4) | lo);
        i += 2;
    }
    return byte == 16;
}

}  // namespace

void ComID_Clear(ComID* id) {
    if (id == nullptr) return;
    memset(id, 0, sizeof(*id));
}

void ComID_Set(ComID* dst, const ComID* src) {
    if (dst == nullptr || src == nullptr) return;
    *dst = *src;
}

void ComID_Copy(const ComID* src, ComID* dst) {
    if (src == nullptr || dst == nullptr) return;
    *dst = *src;
}

void ComID_Pack(const ComID* id, u8 bytes[16]) {
    if (id == nullptr || bytes == nullptr) return;
    memcpy(bytes, id->deviceType, 4);
    Memory_UInt16ToBuffer(&id->Index, bytes + 4);
    // Bytes 6 and 7 take only the low 8 bits of these 32-bit fields, so values must already be in
    // the ranges ComID_Unpack accepts for the record to survive a round trip.
    bytes[6] = static_cast<u8>(id->Type);
    bytes[7] = static_cast<u8>(id->ValueType);
    bytes[8] = 0;
    u8 flags = 0;
    // The flags move from the top of S1 to the bottom of byte 9, in the order of their masks: S1
    // 0xC0, writable and readable, becomes 0x03.
    if (id->S1 & ComID_S1_Writable) flags |= 0x01;
    if (id->S1 & ComID_S1_Readable) flags |= 0x02;
    if (id->S1 & ComID_S1_EventMode) flags |= 0x04;
    bytes[9] = flags;
    memcpy(bytes + 10, id->DeviceID, 6);
}

int ComID_Unpack(const u8 bytes[16], ComID* id) {
    if (bytes == nullptr || id == nullptr) return 0;
    memcpy(id->deviceType, bytes, 4);
    Memory_ParseUInt16(bytes + 4, &id->Index);
    // Each check comes before its field is stored, so a refused byte leaves the old field in
    // place. S2 has no byte in the layout and keeps what the record held.
    if (bytes[6] >= kTypeLimit) return 0;
    id->Type = bytes[6];
    if (bytes[7] > kValueTypeMax) return 0;
    if (id->Type == 0 && bytes[7] != 0) return 0;
    id->ValueType = bytes[7];
    if (bytes[8] != 0) return 0;
    const u8 flags = bytes[9];
    u8 s1 = static_cast<u8>(flags >> 3);  // stray bits land in S1's low bits
    if (flags & 0x01) s1 |= ComID_S1_Writable;
    if (flags & 0x02) s1 |= ComID_S1_Readable;
    if (flags & 0x04) s1 |= ComID_S1_EventMode;
    id->S1 = s1;
    // Checked only after S1 is stored: flags 0x09 leave S1 as 0x81, return 0 and do not touch
    // DeviceID.
    if ((flags & ~kPackedFlagMask) != 0) return 0;
    memcpy(id->DeviceID, bytes + 10, 6);
    return 1;
}

int ComID_Parse(const char* text, ComID* id) {
    if (text == nullptr || id == nullptr) return 0;
    u8 bytes[16];
    if (!ParseUuidText(text, bytes)) return 0;
    return ComID_Unpack(bytes, id);
}

char* ComID_ToString(const ComID* id) {
    g_ComID_StringBuffer[0] = '\0';
    if (id == nullptr) return g_ComID_StringBuffer;
    u8 b[16];
    ComID_Pack(id, b);
    snprintf(g_ComID_StringBuffer, sizeof(g_ComID_StringBuffer),
             "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
             b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
             b[14], b[15]);
    return g_ComID_StringBuffer;
}

char* ComID_ToShortString(const ComID* id) {
    g_ComID_StringBuffer[0] = '\0';
    if (id == nullptr) return g_ComID_StringBuffer;
    const u8* t = id->deviceType;
    const u8* d = id->DeviceID;
    snprintf(g_ComID_StringBuffer, sizeof(g_ComID_StringBuffer),
             "%02x%02x%02x%02x-%02x%02x%02x%02x%02x%02x", t[0], t[1], t[2], t[3], d[0], d[1], d[2],
             d[3], d[4], d[5]);
    return g_ComID_StringBuffer;
}

void ComID_ToUUID(const ComID* id, uuid* out) {
    if (id == nullptr || out == nullptr) return;
    u8 bytes[16];
    ComID_Pack(id, bytes);
    uuid_Set(out, bytes);
}

int ComID_ToComValue(const ComID* id, ComValue* value) {
    if (id == nullptr) return -1;
    // ComID_ToString writes to its own buffer, so the source and the target of this snprintf do
    // not overlap. "UUID(" plus 36 characters plus ")" makes the 42 that ComValue_Parse reports.
    snprintf(g_StringBuffer, sizeof(g_StringBuffer), "UUID(%s)", ComID_ToString(id));
    return ComValue_Parse(g_StringBuffer, value);
}

int ComID_FromComValue(ComID* id, const ComValue* value) {
    if (id == nullptr || value == nullptr) return -1;
    if (value->type != ComValue_Type_UUID) return -2;
    u8 bytes[16];
    memcpy(bytes, value->value.uuid, sizeof(bytes));
    return ComID_Unpack(bytes, id) == 1 ? 0 : -3;
}

int ComID_Compare(const ComID* a, const ComID* b) {
    // Two null pointers count as equal. Here 1 means equal, the reverse of ComValue_Compare, where
    // equal is 0.
    if (a == nullptr || b == nullptr) return a == b ? 1 : 0;
    u8 pa[16];
    u8 pb[16];
    ComID_Pack(a, pa);
    ComID_Pack(b, pb);
    return memcmp(pa, pb, sizeof(pa)) == 0 ? 1 : 0;
}

void ComID_Printf(const char* label, const ComID* id) {
    wrintf("-----------ComID(%s)-----------\r\n", label != nullptr ? label : "");
    if (id == nullptr) {
        wrintf("NULL\r\n");
    } else {
        // Both texts use the same buffer, so each is printed before the next one is made.
        wrintf("Full: %s\r\n", ComID_ToString(id));
        wrintf("Short: %s\r\n", ComID_ToShortString(id));
        const u8* t = id->deviceType;
        wrintf("deviceType: %02x%02x%02x%02x\r\n", t[0], t[1], t[2], t[3]);
        wrintf("Index: %u\r\n", static_cast<unsigned>(id->Index));
        wrintf("Type: %u\r\n", static_cast<unsigned>(id->Type));
        wrintf("ValueType: %u\r\n", static_cast<unsigned>(id->ValueType));
        wrintf("S2: %02x\r\n", id->S2);
        wrintf("S1: %02x (writable=%d, readable=%d, eventMode=%d)\r\n", id->S1,
               (id->S1 & ComID_S1_Writable) ? 1 : 0, (id->S1 & ComID_S1_Readable) ? 1 : 0,
               (id->S1 & ComID_S1_EventMode) ? 1 : 0);
        const u8* d = id->DeviceID;
        wrintf("DeviceID: %02x%02x%02x%02x%02x%02x\r\n", d[0], d[1], d[2], d[3], d[4], d[5]);
    }
    wrintf("-------------------------------\r\n");
}
