// wComDevice: one addressable endpoint on a transport. Holds its sessions (not
// owned) and its segment senders and receivers (owned), answers "Discover" and
// "Sign" itself, reassembles segmented messages, routes the rest to the first
// session with the message's function and channel, and decides whether an
// outgoing message goes whole or in segments.
#pragma once
#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/wComLink.h"
#include "VanuCore/values/ComValue.h"

struct wComTransport;
struct wComSession;
struct wComSegmentSender;
struct wComSegmentReceiver;

constexpr u64 wComDevice_SessionWorkMS = 100;
constexpr u64 wComDevice_AnswerTimeoutMS = 1000;
constexpr int wComDevice_SegmentMargin = 12;    // a body goes whole up to the maximum less this
constexpr int wComDevice_SignChallengeSize = 16;  // the only challenge length "Sign" answers
constexpr int wComDevice_SignatureBuffer = 1024;
// Private-key operations peers can make the device run ("Sign", the RSA body of an
// "Encrypt" request): one costs milliseconds here and far more on a small router.
constexpr int wComDevice_KeyOpsPerSource = 1;   // per second and claimed src
constexpr int wComDevice_KeyOpsPerDevice = 2;   // per second, all sources together
constexpr u64 wComDevice_KeyOpsWindowMS = 1000;

struct wComDevice_KeyBudget {
    u64 windowEnd;               // monotonic ms; the counts are for the second before it
    u8 total;                    // operations in this second
    u8 sources;                  // entries of source[] and count[] used
    u8 refusalLogged;            // the one refusal line of this second is out
    ComValue source[wComDevice_KeyOpsPerDevice];
    u8 count[wComDevice_KeyOpsPerDevice];
    u32 operations;              // run since start
};

struct wComDevice {
    u8 removeFlag;              // 1 after wComDevice_Dispose; the transport then cleans up
    wComTransport* transport;
    ComValue networkID;         // NONE: none
    ComValue ownID;             // random UUID when none was given
    wComFuncOut funcOut;        // the layer above
    LinkedList sessions;        // wComSession*, not owned, in creation order
    LinkedListNode* sessionCursor;  // null: at the end of the list
    u64 nextSessionWork;        // monotonic ms
    LinkedList receivers;       // wComSegmentReceiver*, owned
    LinkedList senders;         // wComSegmentSender*, owned
    wComDevice_KeyBudget keyBudget;
};

int  wComDevice_Initialize(wComDevice* device, wComTransport* transport, const ComValue* ownID,
                           const ComValue* networkID);
int  wComDevice_InitializePtr(wComTransport* transport, const ComValue* ownID, const ComValue* networkID,
                              wComDevice** out);  // 0, -1 out of memory, -2 initialization failed
void wComDevice_SetNetworkID(wComDevice* device, const ComValue* networkID);

int  wComDevice_NextMessage(wComDevice* device, ComMessage* out, u64 nowMS);  // 1 produced, 0 nothing
void wComDevice_Work(wComDevice* device, u64 nowMS);

// 0; -1 / 1 as the transport's creation; -2 no transport.
int  wComDevice_CreateMessage(wComDevice* device, u32 type, int bodySize, ComMessage** out);
int  wComDevice_CreateResponseMessage(wComDevice* device, int bodySize, const ComMessage* request, ComMessage** out);
void wComDevice_DestroyMessage(wComDevice* device, ComMessage* message);
// 0 queued or segmented; 1 not in state INIT; 2 segmentation needs an own ID; 3 segmentation
// needs a destination; -1 no sender; -2 no transport; -3 the transport refused (also a body
// larger than the link carries, when the link leaves no room to segment).
// On 2, 3, -1 and -3 the message stays INIT: the caller destroys it.
int  wComDevice_SendMessage(wComDevice* device, ComMessage* message, u64 timeoutMS, int tries);
// 1 when a session (or a segment receiver) took the message.
int  wComDevice_MessageReceived(wComDevice* device, ComMessage* message, u64 nowMS);

// 0; -1 not created; -2 not listed (disposed again). out may be null.
int  wComDevice_CreateSession(wComDevice* device, const char* sessionUUIDText, const ComValue* function,
                              const ComValue* channel, const ComValue* remote, wComSession** out);
int  wComDevice_GetSession(wComDevice* device, const char* sessionUUIDText, const ComValue* function,
                           const ComValue* channel, const ComValue* remote, wComSession** out);  // 0, 1
void wComDevice_RemoveSession(wComDevice* device, wComSession* session);
void wComDevice_DestroySession(wComDevice* device, wComSession* session);

int  wComDevice_CreateReceiverSegment(wComDevice* device, const ComMessage* first, wComSegmentReceiver** out);
int  wComDevice_GetReceiverSegment(wComDevice* device, const ComMessage* message, wComSegmentReceiver** out);
int  wComDevice_CreateSenderSegment(wComDevice* device, const ComValue* segmentID, ComMessage* large,
                                    wComSegmentSender** out);
int  wComDevice_GetSenderSegment(wComDevice* device, const ComValue* segmentID, wComSegmentSender** out);

// Asked right before a private-key operation that a peer (src) wants: 1 it may run
// (it is counted), 0 the source's or the device's bound for this second is spent.
int  wComDevice_TakeKeyOperation(wComDevice* device, const ComValue* src, u64 nowMS);

void wComDevice_RemoveCallbacks(wComDevice* device, void* userData);
// Called by the transport just before it releases a queued message: senders and
// receivers that point at it forget it.
void wComDevice_MessageReleased(wComDevice* device, const ComMessage* message);
// Called by the transport when the answer that ends a SEGMENTED message arrives
// before its transfer was confirmed: the sender then ends it instead of waiting.
void wComDevice_SegmentedAnswered(wComDevice* device, const ComMessage* message);

void wComDevice_Dispose(wComDevice* device);  // remove flag only
void wComDevice_Cleanup(wComDevice* device);
void wComDevice_DisposePtr(wComDevice** device);
