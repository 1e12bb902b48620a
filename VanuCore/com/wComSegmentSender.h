// wComSegmentSender: one outgoing segmented transfer. Opens it with a Request
// step, sends the body chunk by chunk (stop and wait), closes with a Confirm.
// The large message stays in the transport's queue (state SEGMENTED); the
// sender only points at it.
#pragma once
#include "VanuCore/Libs/Types.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/values/ComValue.h"

struct wComDevice;

enum wComSegmentSender_State : u32 {
    wComSegmentSender_State_Initiated = 0,
    wComSegmentSender_State_Request = 1,
    wComSegmentSender_State_Requesting = 2,
    wComSegmentSender_State_Transfer = 3,
    wComSegmentSender_State_Transfering = 4,
    wComSegmentSender_State_Confirm = 5,
    wComSegmentSender_State_Confirming = 6,
    wComSegmentSender_State_Done = 7,
    wComSegmentSender_State_Timeout = 8,
    wComSegmentSender_State_Error = 9,
    wComSegmentSender_State_Remove = 10,
    wComSegmentSender_State_Dispose = 11,
};
constexpr int wComSegmentSender_State_Count = 12;
extern const char* const wComSegmentSender_State_PRI[wComSegmentSender_State_Count];

enum wComSegmentSender_DeniedReason : u32 {
    wComSegmentSender_DeniedReason_NoReason = 0,
    wComSegmentSender_DeniedReason_OutOfMemory = 1,
    wComSegmentSender_DeniedReason_TooLarge = 2,
    wComSegmentSender_DeniedReason_UnSupported = 3,
};
constexpr int wComSegmentSender_DeniedReason_Count = 4;
extern const char* const wComSegmentSender_DeniedReason_PRI[wComSegmentSender_DeniedReason_Count];

constexpr u8 wComSegment_Version = 1;
constexpr int wComSegment_RequestBody = 128;
constexpr u64 wComSegment_DeadlineBaseMS = 2000;  // deadline = now + 2000 + 2 x T

struct wComSegmentSender {
    u8 waiting;            // steps of this sender in the transport's queue (counted down by REMOVED)
    wComDevice* device;
    ComValue segmentID;
    ComMessage* large;     // owned by the transport's queue; null once released
    u32 state;             // wComSegmentSender_State
    u64 pauseUntil;        // monotonic ms, 0 none
    u64 deadline;          // monotonic ms, 0 until the first work
    u8 allow;              // the last allow byte received
    u32 chunk;             // bytes of the large body carried by the Transfer in flight
    u8 confirmed;          // the receiver confirmed: the large message goes on waiting for its answer
    u8 answered;           // its answer came already: nothing left to wait for
};

int  wComSegmentSender_Initialize(wComSegmentSender* sender, wComDevice* device, const ComValue* segmentID,
                                  ComMessage* large);  // 0, -1 without segment ID
int  wComSegmentSender_InitializePtr(wComDevice* device, const ComValue* segmentID, ComMessage* large,
                                     wComSegmentSender** out);  // 0, -1 out of memory, -2
void wComSegmentSender_Work(wComSegmentSender* sender, u64 nowMS);
// Step callbacks (userData: the sender): 1 when the answer moved the transfer on, else 0.
int  wComSegmentSender_RequestCallback(void* sender, u32 event, ComMessage* step, ComMessage* answer, u64 nowMS);
int  wComSegmentSender_TransferCallback(void* sender, u32 event, ComMessage* step, ComMessage* answer, u64 nowMS);
int  wComSegmentSender_ConfirmCallback(void* sender, u32 event, ComMessage* step, ComMessage* answer, u64 nowMS);
void wComSegmentSender_RemoveCallbacks(wComSegmentSender* sender, void* userData);
void wComSegmentSender_Dispose(wComSegmentSender* sender);  // state Dispose
void wComSegmentSender_DisposePtr(wComSegmentSender** sender);
