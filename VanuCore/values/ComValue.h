// ComValue: the one typed value of the system, small, fixed in size and copied
// by value. Its text form is the type name and the value in parentheses, as in
// "UI8(0)" or "STRING(Core)". Text results land in g_StringBuffer and stay valid
// only until the next call that uses that buffer.
#pragma once
#include <cstddef>

#include "VanuCore/Libs/Types.h"

struct uuid;
struct json_t;

enum ComValue_Type : u8 {
    ComValue_Type_NONE = 0,
    ComValue_Type_UI8 = 1,
    ComValue_Type_UI16 = 2,
    ComValue_Type_UI32 = 3,
    ComValue_Type_UI64 = 4,
    ComValue_Type_I8 = 5,
    ComValue_Type_I16 = 6,
    ComValue_Type_I32 = 7,
    ComValue_Type_I64 = 8,
    ComValue_Type_BOOL = 9,
    ComValue_Type_FLOAT = 10,
    ComValue_Type_DOUBLE = 11,
    ComValue_Type_STRING = 12,
    ComValue_Type_BUFFER = 13,
    ComValue_Type_UUID = 14,
    ComValue_Type_E48ID = 15,
    ComValue_Type_MAC = 16,
    ComValue_Type_IP = 17,
};

constexpr int ComValue_Type_Count = 18;          // codes 0..17; anything above is invalid
constexpr int ComValue_StringMax = 128;          // characters of a STRING, its NUL after them
constexpr int ComValue_BufferMax = 129;          // bytes a BUFFER holds
constexpr int ComValue_AreaSize = 136;           // bytes of the value area

// The value area, read according to the type. Numbers are in the host's own
// form; text and byte types start at the first byte of the area.
union ComValueData {
    u8 ui8;
    u16 ui16;
    u32 ui32;
    u64 ui64;
    i8 int8;
    i16 int16;
    i32 int32;
    i64 int64;
    u8 boolean;                  // 1 is true, anything else reads as false
    float f32;
    double f64;
    char string[ComValue_StringMax + 1];
    u8 buffer[ComValue_BufferMax];
    u8 uuid[16];                 // text order
    u8 e48id[6];
    u8 mac[6];
    u8 ip[4];                    // first octet first
    u8 raw[ComValue_AreaSize];
};

struct ComValue {
    u8 type;                     // ComValue_Type code
    u8 size;                     // bytes held; only BUFFER depends on it
    ComValueData value;
};

extern const char* const ComValue_Type_PRI[ComValue_Type_Count];
extern const int ComValue_Type_BitSize[ComValue_Type_Count];

void ComValue_Clear(ComValue* value);
const char* ComValue_Type_ToString(int type);       // "UNKNOWN" past 17
u8 ComValue_Type_Parse(const char* name);           // exact, case-sensitive; NONE when no name matches
int ComValue_GetBitSize(int type);                  // -1 for a code outside 0..17
int ComValue_IsNumber(const ComValue* value);       // UI8..I64, FLOAT, DOUBLE (not BOOL)
// Byte count; writes bit size / 8 into the size field of fixed-size types and
// terminates a STRING at its 128th character.
int ComValue_GetSize(ComValue* value);

void ComValue_SetUInt8(ComValue* value, u8 number);
// 0; -1 for a null text, or one over 128 characters without truncate (value untouched).
int ComValue_SetString(ComValue* value, const char* text, u8 truncate);
// force: the value becomes FLOAT (DOUBLE), size and the rest of the area kept;
// else the number is stored in the value's current type.
void ComValue_SetFloat(ComValue* value, float number, u8 force);
void ComValue_SetDouble(ComValue* value, double number, u8 force);
// Converts source into value's current type: 0, or -1 for NONE, BUFFER, UUID,
// E48ID, MAC, IP and invalid targets (nothing changes then).
int ComValue_SetSmart(ComValue* value, const ComValue* source);

const char* ComValue_ToString(const ComValue* value);     // "NULL()" for a null pointer
const char* ComValue_ToString_ex(const ComValue* value);  // the value text alone
// Characters consumed through the closing ")", or a negative code; out (may be
// null) is written only on success.
int ComValue_Parse(const char* text, ComValue* out);
// Parses the string member name of a jansson object: -1 when it is missing or
// not a string, else the ComValue_Parse result. The value is cleared first.
int ComValue_ParseJSON(const json_t* object, const char* name, ComValue* value);

// 0 equal, 1 different (FLOAT within 0.01, DOUBLE within 0.0001).
unsigned ComValue_Compare(const ComValue* first, const ComValue* second);
// first - second into out's value area (out's type and size untouched): 1 when
// the types differ, -1 for a null argument, else 0.
int ComValue_GetDelta(const ComValue* first, const ComValue* second, ComValue* out);

float ComValue_ToFloat(const ComValue* value);
double ComValue_ToDouble(const ComValue* value);
i32 ComValue_ToInt32(const ComValue* value);
u32 ComValue_ToUInt32(const ComValue* value);
i64 ComValue_ToInt64(const ComValue* value);
u64 ComValue_ToUInt64(const ComValue* value);
int ComValue_ToBool(const ComValue* value);
int ComValue_ToUUID(const ComValue* value, uuid* out);   // 0; -1 null out; -2 not a UUID

void ComValue_Increment(ComValue* value, double delta);
void ComValue_Decrement(ComValue* value, int n);
void ComValue_Multiply(ComValue* value, double factor);

// Fixed-size byte image without a type byte (the stored series' sample slot):
// the byte count, -1 for an invalid type, -2 when room is below the image size.
int ComValue_WriteToBuffer(const ComValue* value, void* bytes, size_t room);
// Reads an image for the type the value already has; same results.
int ComValue_ReadFromBuffer(ComValue* value, const void* bytes, size_t length);

void ComValue_Randomize(ComValue* value, int type);
const char* ComValue_RandomizeToString(int type);
