// Bridge: a bus that joins links. Every message that arrives on one interface
// is forwarded to all the others; the bus owns a transport behind its local
// interface "BUS", where the devices and sessions of the cloud traffic live.
#pragma once
#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/com/BridgeInterface.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/values/ComValue.h"

struct wComTransport;

struct Bridge {
    ComValue name;                     // STRING "MainBus" when none is given
    LinkedList interfaces;             // BridgeInterface*, creation order; "BUS" first
    BridgeInterface* busInterface;     // the local interface "BUS", owned
    wComTransport* transport;          // the bus's own transport, owned
};

// 0; -1 "BUS" could not be made, -2 the transport could not be made.
int  Bridge_Initialize(Bridge* bus, const ComValue* name);
int  Bridge_InitializePtr(const ComValue* name, Bridge** out);  // 0, -1 memory, -2 initialisation
int  Bridge_CreateInterface(Bridge* bus, const char* name, int local, BridgeInterface** out);  // 0, -1, -2
void Bridge_DestroyInterface(Bridge* bus, BridgeInterface** interface);
// A wComLowerLayer function (context: the bus): the smallest interface size, at most 500.
int  Bridge_GetMaxSize(void* bus, ComMessage* message);
// Forwards to every interface but from: 1 forwarded, 0 dropped (no network and no dst).
int  Bridge_MessageReceived(Bridge* bus, BridgeInterface* from, ComMessage* message, u64 nowMS);
int  Bridge_NextMessage();
void Bridge_Work(Bridge* bus, u64 nowMS);
int  Bridge_GetBestInterface(Bridge* bus, ComMessage* message, BridgeInterface** out);  // 0 found, 1 none
void Bridge_Dispose(Bridge* bus);
void Bridge_DisposePtr(Bridge** bus);
