// BridgeInterface: one link of a bus. The local interface "BUS" hands forwarded
// messages straight to the bus transport and pulls its outgoing ones; a link
// interface ("Cloud") queues copies until the network layer below asks for them.
#pragma once
#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Queue.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/wComLink.h"
#include "VanuCore/values/ComValue.h"

struct Bridge;

constexpr int BridgeInterface_QueueLimit = 512;
constexpr int BridgeInterface_DefaultMaxSize = 500;
constexpr u8 BridgeInterface_MaxHops = 4;  // received hops of this many or more are dropped

struct BridgeRoute {
    ComValue network;
    ComValue source;
    u8 hops;
    u64 sequence;
    u64 time;  // ms, receive time of the message that set the route
};

struct BridgeInterface {
    Bridge* bus;
    int local;             // 1 for "BUS", 0 for a link
    ComValue networkID;    // set by the owner; forwarding does not look at it
    char* name;            // owned copy
    int queueLimit;        // 0 or less: no limit
    u8 enabled;
    int debugLevel;        // > 0 logs calls, > 2 also every NextMessage call
    wComFuncOut funcOut;   // local interface only: the bus transport
    wComLowerLayer lower;  // size function of the link below
    Queue queue;           // ComMessage* copies, owned
    ComMessage scratch;    // growable body; receives what funcOut's NextMessage gives
    LinkedList routes;     // BridgeRoute*, owned
    ComValue sequence;     // UI64, stamped into every message pulled from funcOut
};

int  BridgeInterface_Initialize(BridgeInterface* interface, Bridge* bus, const char* name, int local);
int  BridgeInterface_InitializePtr(Bridge* bus, const char* name, int local, BridgeInterface** out);
void BridgeInterface_SetEnabled(BridgeInterface* interface, u8 enabled);
void BridgeInterface_SetNetworkID(BridgeInterface* interface, const ComValue* networkID);  // null clears
int  BridgeInterface_GetMaxSize(void* interface, ComMessage* message);  // lower's size, or 500
// wComFuncOut functions for the network layer below (context: the interface).
int  BridgeInterface_MessageReceived(void* interface, ComMessage* message, u64 nowMS);  // 1 forwarded, 0 dropped
int  BridgeInterface_NextMessage(void* interface, ComMessage* out, u64 nowMS);          // 1 with a message, 0 none
void BridgeInterface_Work(BridgeInterface* interface, u64 nowMS);
// 1 queued (or the local transport's result), 0 not taken.
int  BridgeInterface_QueueMessage(BridgeInterface* interface, ComMessage* message, u64 nowMS);
void BridgeInterface_ClearQueue(BridgeInterface* interface);
int  BridgeInterface_GetRoute(BridgeInterface* interface, const ComValue* network, const ComValue* source,
                              BridgeRoute** out);  // 0 found, 1 none
// 0 added, 1 known (possibly improved), 2 stale, -1 no network or source, -2 out of memory.
int  BridgeInterface_SetRoute(BridgeInterface* interface, ComMessage* message, BridgeRoute** out);
void BridgeInterface_RemoveRoute(BridgeInterface* interface, BridgeRoute* route);
void BridgeInterface_Dispose(BridgeInterface* interface);
void BridgeInterface_DisposePtr(BridgeInterface** interface);
