// wComTransport: where messages live on their way. Creates them with fresh ids,
// keeps one outgoing queue that it owns, hands them down one at a time, resends
// them, ends them at their time-out, matches answers to their requests, confirms
// wCom responses and Acks at once, and reports through the messages' callbacks.
// Received messages that are not answers go to its devices.
#pragma once
#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/wComLink.h"
#include "VanuCore/values/ComValue.h"

struct wComDevice;

constexpr int wComTransport_QueueLimit = 256;
constexpr u64 wComTransport_MinTimeoutMS = 100;
constexpr u64 wComTransport_ConfirmTimeoutMS = 1000;
constexpr int wComTransport_ScratchBody = 500;  // body of the scratch message for devices and the layer above

struct wComTransport {
    wComFuncOut funcOut;         // the layer above; may be empty
    wComLowerLayer lower;        // size function of the layer below; null: 500
    LinkedList queue;            // ComMessage*, owned
    int queueLimit;              // 256
    u16 messageID;               // id of the next created message
    ComValue segmentID;          // UI16, last segment id handed out
    LinkedList devices;          // wComDevice*, owned, in creation order
    LinkedListNode* deviceCursor;  // the device to ask next, null: the layer above first
    double lastServerTime;       // ms since 1970 from the last time message
    u8 queueFull;                // the queue was found full and listed; cleared once it has room
};

int  wComTransport_Initialize(wComTransport* transport);
int  wComTransport_InitializePtr(wComTransport** out);  // 0, -1 out of memory, -2 initialisation failed
int  wComTransport_GetMaxSize(wComTransport* transport, ComMessage* message);
u16  wComTransport_GetNextMessageID(wComTransport* transport);
// The first id handed out is UI16(1).
void wComTransport_GetNextSegmentID(wComTransport* transport, ComValue* out);

// 0; 1 the queue is full (nothing created; the queued messages go on); -1 out of memory;
// -2 not queued.
int  wComTransport_CreateMessage(wComTransport* transport, u32 type, int bodySize, ComMessage** out);
// 0; 1 queue full; -1 out of memory; -2 not a request; -3 not queued.
int  wComTransport_CreateReponseMessage(wComTransport* transport, int bodySize, const ComMessage* request,
                                        ComMessage** out);
int  wComTransport_CopyMessage(wComTransport* transport, const ComMessage* message, ComMessage** out);  // 0, -1
// 0 handed over; 1 not in state INIT (nothing changes); -1 the body is larger than the
// layer below can carry (the message stays INIT: the caller destroys or segments it).
int  wComTransport_SendMessage(wComTransport* transport, ComMessage* message, u64 timeoutMS, int tries);
void wComTransport_DestroyMessage(wComTransport* transport, ComMessage* message);  // REMOVE; released by Work
void wComTransport_RemoveCallbacks(wComTransport* transport, void* userData);
int  wComTransport_GetRequestMessage(wComTransport* transport, const ComMessage* answer, ComMessage** out);  // 0, 1

// wComFuncOut functions for the layer below (context: the transport).
// 1 when out holds a message to send, else 0. A queued message whose body does not
// fit out's buffer is not sent: it ends with ERROR.
int  wComTransport_NextMessage(void* transport, ComMessage* out, u64 nowMS);
// 1 consumed; 0 an answer without a waiting request; -3 nobody took it.
int  wComTransport_MessageReceived(void* transport, ComMessage* message, u64 nowMS);
void wComTransport_Work(wComTransport* transport, u64 nowMS);

// 0; -1 not created; -2 not listed (released). out may be null.
int  wComTransport_CreateDevice(wComTransport* transport, const ComValue* ownID, const ComValue* networkID,
                                wComDevice** out);
int  wComTransport_GetDevice(wComTransport* transport, const ComValue* ownID, const ComValue* networkID,
                             wComDevice** out);  // 0, 1
// Marks the device for removal and clears *device; the next Work releases it.
void wComTransport_RemoveDevice(wComTransport* transport, wComDevice** device);
// Releases every device and every queued message; no callbacks are called.
void wComTransport_Dispose(wComTransport* transport);
void wComTransport_DisposePtr(wComTransport** transport);

// 1 for the kinds that a queued message waits for an answer after it was sent.
int  wComTransport_ExpectsAnswer(u32 type);
// The answer kind a message of this type waits for (a request's response, an
// answer's confirmation), NONE when it waits for nothing.
u32  wComTransport_AwaitedAnswer(u32 type);
