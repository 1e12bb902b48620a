// ComMessage: the one message record of the wCom stack. Header values, body,
// sending parameters, security flags and four event-callback slots.
#pragma once
#include "VanuCore/Libs/Buffer.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/values/ComValue.h"

struct json_t;

constexpr int ComMessage_MAX_SIZE = 500;         // largest frame payload
constexpr int ComMessage_MethodMax = 128;        // characters of a method name
constexpr int ComMessage_JSONPlainLimit = 500;   // texts this long and longer are compressed
// A compressed body may not announce more than this, nor more than
// ComMessage_JSONMaxRatio times its compressed size (zlib's best ratio is ~1032).
constexpr u32 ComMessage_JSONMaxDecompressed = 1024u * 1024u;
constexpr u32 ComMessage_JSONMaxRatio = 1032u;

enum ComMessage_Type : u32 {
    ComMessage_Type_NONE = 0,
    ComMessage_Type_Service = 1,
    ComMessage_Type_ServiceRequest = 2,
    ComMessage_Type_ServiceResponse = 3,
    ComMessage_Type_ConfirmServiceResponse = 4,
    ComMessage_Type_UnAck = 5,
    ComMessage_Type_Ack = 6,
    ComMessage_Type_ConfirmAck = 7,
    ComMessage_Type_Request = 8,
    ComMessage_Type_Response = 9,
    ComMessage_Type_ConfirmResponse = 10,
    ComMessage_Type_SegmentRequest = 11,
    ComMessage_Type_SegmentResponse = 12,
    ComMessage_Type_ConfirmSegmentResponse = 13,
};

enum ComMessage_State : u32 {
    ComMessage_State_INIT = 0,
    ComMessage_State_ENQUEUED = 1,
    ComMessage_State_WAITING = 2,
    ComMessage_State_DEQUEUED = 3,
    ComMessage_State_SEGMENTED = 4,
    ComMessage_State_TIMEOUT = 5,
    ComMessage_State_REMOVE = 6,
    ComMessage_State_ERROR = 7,
    ComMessage_State_RECEIVED = 8,
};

enum ComMessage_Event : u32 {
    ComMessage_Event_SENDING = 0,
    ComMessage_Event_SENT = 1,
    ComMessage_Event_RESENT = 2,
    ComMessage_Event_SEGMENTED = 3,
    ComMessage_Event_REQUESTING = 4,
    ComMessage_Event_TRANSFERING = 5,
    ComMessage_Event_RESPONSE = 6,
    ComMessage_Event_SEGMENTEDRESPONSE = 7,
    ComMessage_Event_CONFIRMED = 8,
    ComMessage_Event_DONE = 9,
    ComMessage_Event_TIMEOUT = 10,
    ComMessage_Event_ERROR = 11,
    ComMessage_Event_REMOVED = 12,
    ComMessage_Event_CHUNK_START = 13,
    ComMessage_Event_CHUNK_NEXT = 14,
    ComMessage_Event_CHUNK_SENT = 15,
    ComMessage_Event_CHUNK_END = 16,
    ComMessage_Event_DECRYPTION_ERROR = 17,
};

enum ComMessage_ProtoType : u32 {
    ComMessage_ProtoType_NONE = 0,
    ComMessage_ProtoType_WCOM = 1,
    ComMessage_ProtoType_BACNET = 2,
    ComMessage_ProtoType_MODBUS = 3,
    ComMessage_ProtoType_LONWORKS = 4,
    ComMessage_ProtoType_MBUS = 5,
    ComMessage_ProtoType_SHELLY = 6,
    ComMessage_ProtoType_KESTRO = 7,
    ComMessage_ProtoType_PORVEN = 8,
};

enum ComMessage_Content : u32 {
    ComMessage_Content_RAW = 0,
    ComMessage_Content_STRING = 1,
    ComMessage_Content_JSON = 2,
};

constexpr int ComMessage_Type_Count = 14;
constexpr int ComMessage_State_Count = 9;
constexpr int ComMessage_Event_Count = 18;
constexpr int ComMessage_ProtoType_Count = 9;
constexpr int ComMessage_Content_Count = 3;

// Indexed by value; the event and protocol tables end with a null entry.
extern const char* const ComMessage_Type_PRI[ComMessage_Type_Count];
extern const char* const ComMessage_State_PRI[ComMessage_State_Count];
extern const char* const ComMessage_Event_PRI[ComMessage_Event_Count + 1];
extern const char* const ComMessage_ProtoType_PRI[ComMessage_ProtoType_Count + 1];
extern const char* const ComMessage_Content_PRI[ComMessage_Content_Count];

struct ComMessage;

// Called with the slot's user data; other is the answer for RESPONSE and
// CONFIRMED, else null. A non-zero result stops the walk over the slots.
typedef int (*ComMessage_Callback)(void* userData, u32 event, ComMessage* message, ComMessage* other, u64 nowMS);

struct ComMessage_CallbackSlot {
    void* userData;  // never owned
    ComMessage_Callback callback;
};

constexpr int ComMessage_CallbackSlots = 4;

struct ComMessage_Segment {
    ComValue id;  // NONE when the message is no segment
    u32 size;
    u32 address;
};

struct ComMessage_Cryptography {
    u8 RSA_Signed;
    u8 RSA_Validated;
    u8 RSA_Encrypted;
    u8 RSA_Decrypted;
    u8 AES_Encrypted;
    u8 AES_Decrypted;
};

struct ComMessage {
    u32 type;      // ComMessage_Type
    u32 state;     // ComMessage_State
    u32 proto;     // ComMessage_ProtoType
    u32 content;   // ComMessage_Content
    ComValue id;
    ComValue src;
    ComValue dst;  // NONE: every device of the network
    ComValue sequence;
    ComValue network;
    ComValue function;
    ComValue channel;
    ComValue method;  // STRING of at most 128 characters, or NONE
    ComMessage_Segment segment;
    Buffer buffer;  // the body
    u64 timeout;    // ms, counted from time
    u64 time;       // monotonic ms: queued or received
    ComMessage_CallbackSlot callbacks[ComMessage_CallbackSlots];
    u8 highSpeed;
    i32 tries;      // 0: send once
    u8 retry;
    u64 nextRetry;  // monotonic ms, 0 none
    u8 hops;
    ComMessage_Cryptography cryptography;
    u8 signer[16];
    u8 reassembled;  // put together by a segment receiver: never a step of a transfer itself
};

void ComMessage_Clear(ComMessage* message);
// bodySize > 0: fixed owned body; < 0: growable owned body of 64 bytes; 0: none. 0, -1.
int  ComMessage_Initialize(ComMessage* message, u32 type, int bodySize);
int  ComMessage_InitializePtr(u32 type, int bodySize, ComMessage** out);  // 0, -1 (also null out), -2
void ComMessage_Dispose(ComMessage* message);
void ComMessage_DisposePtr(ComMessage** message);
int  ComMessage_Alloc(ComMessage* message, u32 size);
void ComMessage_Reset(ComMessage* message);
void ComMessage_Free(ComMessage* message);

// Header only; state, timeout, time, callbacks, tries, nextRetry and body stay.
void ComMessage_Set(ComMessage* dst, const ComMessage* src);
// Header and the source body's whole written content: 0, -1, -2 as Buffer_AddBuffer.
int  ComMessage_Copy(ComMessage* dst, const ComMessage* src);
int  ComMessage_Clone(ComMessage* dst, const ComMessage* src);

int  ComMessage_SetMethodString(ComMessage* message, const char* text);  // 0, -1 too long
int  ComMessage_ReadValue(ComMessage* message, ComValue* value);
int  ComMessage_WriteValue(ComMessage* message, const ComValue* value);

// Appends the JSON body (null stores "{}"): 0; -1 dump failed; -2 append failed
// (or a text above ComMessage_JSONMaxDecompressed, which no reader would take);
// -3 no memory; -4 compression failed. On failure the body is unchanged.
int  ComMessage_SetJSON(ComMessage* message, const json_t* json);
// A new value owned by the caller, or null.
json_t* ComMessage_ReadJSON(ComMessage* message);

int  ComMessage_SetCallback(ComMessage* message, ComMessage_Callback callback, void* userData);  // 0, -1 full
int  ComMessage_GetCallback(ComMessage* message, void* userData, int* slot);  // 0 found, 1 none
int  ComMessage_RemoveCallback(ComMessage* message, void* userData);
// Slots 3 down to 0; the first non-zero result, else 0.
int  ComMessage_EventCallback(ComMessage* message, u32 event, ComMessage* other, u64 nowMS);

int  ComMessage_GetHeaderCRC(const ComMessage* message);
void ComMessage_Print(const char* title, ComMessage* message);
