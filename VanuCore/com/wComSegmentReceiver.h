// wComSegmentReceiver: one incoming segmented transfer. Answers the steps,
// rebuilds the body and, once every byte arrived and the sender confirmed,
// hands the whole message (once) to its transport's receive path.
#pragma once
#include "VanuCore/Libs/Types.h"
#include "VanuCore/com/ComMessage.h"

struct wComDevice;

enum wComSegmentReceiver_State : u32 {
    wComSegmentReceiver_State_Initiated = 0,
    wComSegmentReceiver_State_Requested = 1,
    wComSegmentReceiver_State_Receiving = 2,
    wComSegmentReceiver_State_Done = 3,
    wComSegmentReceiver_State_Timeout = 4,
    wComSegmentReceiver_State_Error = 5,
    wComSegmentReceiver_State_Remove = 6,
    wComSegmentReceiver_State_Dispose = 7,
};
constexpr int wComSegmentReceiver_State_Count = 8;
extern const char* const wComSegmentReceiver_State_PRI[wComSegmentReceiver_State_Count];

constexpr u32 wComSegmentReceiver_DefaultTimeoutMS = 2000;
// A finished receiver only waits for a repeated Confirm: it is kept for the
// peer's time-out, but never longer than this.
constexpr u32 wComSegmentReceiver_DoneKeepMS = 60000;
// Largest body a peer may announce; a larger Request is denied (TooLarge).
constexpr u32 wComSegmentReceiver_MaxSize = 4u * 1024u * 1024u;
// Bytes the open transfers of one device, and of one source on it, may announce
// together; a Request that does not fit is denied (OutOfMemory). The body itself
// grows only as chunks arrive.
constexpr u32 wComSegmentReceiver_DeviceBudget = 8u * 1024u * 1024u;
constexpr u32 wComSegmentReceiver_SourceBudget = wComSegmentReceiver_MaxSize;
// Open transfers (every receiver not finished) a device may hold, and one source on
// it, so that other sources still get through.
constexpr int wComSegmentReceiver_MaxOpen = 32;
constexpr int wComSegmentReceiver_MaxOpenPerSource = 4;
// The peer's time-out between two steps is capped to this.
constexpr u32 wComSegmentReceiver_MaxStepTimeoutMS = 60000;

// Request answer codes.
constexpr u8 wComSegmentReceiver_Request_Accepted = 0;
constexpr u8 wComSegmentReceiver_Request_AlreadyOpen = 1;
constexpr u8 wComSegmentReceiver_Request_NoVersion = 2;
constexpr u8 wComSegmentReceiver_Request_BadVersion = 3;
constexpr u8 wComSegmentReceiver_Request_BadType = 4;  // also the segment kinds 11 to 13
constexpr u8 wComSegmentReceiver_Request_NoMemory = 5;
constexpr u8 wComSegmentReceiver_Request_NotPending = 6;
// Transfer answer codes.
constexpr u8 wComSegmentReceiver_Transfer_Written = 0;
constexpr u8 wComSegmentReceiver_Transfer_NoVersion = 1;
constexpr u8 wComSegmentReceiver_Transfer_BadVersion = 2;
constexpr u8 wComSegmentReceiver_Transfer_NotWritten = 3;  // also past the announced size, or a gap
// Confirm answer codes.
constexpr u8 wComSegmentReceiver_Confirm_Delivered = 0;
constexpr u8 wComSegmentReceiver_Confirm_NoVersion = 1;
constexpr u8 wComSegmentReceiver_Confirm_BadVersion = 2;
constexpr u8 wComSegmentReceiver_Confirm_Incomplete = 3;  // not every byte arrived: start over

struct wComSegmentReceiver {
    wComDevice* device;
    ComMessage* reassembly;   // owned; null until an accepted Request, and again once delivered
    ComValue source;          // src and segment id of the first step: the transfer's key
    ComValue segmentID;
    u32 state;                // wComSegmentReceiver_State
    u32 previousState;
    u64 deadline;             // monotonic ms, 0 until the first work
    u64 pause;                // never set
    u32 timeout;              // ms; 2000 until the Request sets it
    ComMessage* pendingRequest;  // for a segmented Response: the request it answers; not owned
    u32 announced;            // total body length from the Request
    u32 received;             // bytes received without a gap from offset 0
    u8 delivered;             // 1 once the body went to the transport
    u8 requestType;           // the Request's type byte and id, to recognise a repeated Request
    ComValue requestID;
    // The newest answer, still in the transport's queue. A new answer replaces it:
    // answers wait for confirmations that never come, and a long transfer would
    // otherwise fill the queue with them.
    ComMessage* lastAnswer;
};

int  wComSegmentReceiver_Initialize(wComSegmentReceiver* receiver, wComDevice* device,
                                    const ComMessage* first);  // 0, -1 not a Request step
int  wComSegmentReceiver_InitializePtr(wComDevice* device, const ComMessage* first,
                                       wComSegmentReceiver** out);  // 0, -1 out of memory, -2
// 1 handled; -2 the answer could not be created; -3 the answer could not be queued.
int  wComSegmentReceiver_MessageReceived(wComSegmentReceiver* receiver, ComMessage* step, u64 nowMS);
void wComSegmentReceiver_Work(wComSegmentReceiver* receiver, u64 nowMS);
// 1 when the receiver accepted a Request (open or delivered): steps of its transfer go to it.
int  wComSegmentReceiver_Accepted(const wComSegmentReceiver* receiver);
// 0 when the device has a slot for one more open transfer from this source, else -1 (logged).
int  wComSegmentReceiver_SlotFree(const wComDevice* device, const ComValue* source);
// Body bytes the receiver holds against the budgets: the announced size while open, else 0.
u32  wComSegmentReceiver_AccountedBytes(const wComSegmentReceiver* receiver);
void wComSegmentReceiver_RemoveCallbacks(wComSegmentReceiver* receiver, void* userData);
void wComSegmentReceiver_Dispose(wComSegmentReceiver* receiver);  // releases the reassembly
void wComSegmentReceiver_DisposePtr(wComSegmentReceiver** receiver);
