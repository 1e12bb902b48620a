/*
 * Spreads a message that enters through one interface over the other interfaces of the same bus,
 * and drives transport and interfaces from a periodic work call. Messages enter through
 * Bridge_MessageReceived, which an interface calls when its link delivers something or when its
 * own work step has pulled something from the transport. The interface list is the shared state:
 * creation adds to it, destruction takes from it, and forwarding, size and route lookups walk it.
 * A bus must be initialised before use, and link interfaces can outlive it, because disposal only
 * detaches them.
 */
#include "VanuCore/com/Bridge.h"

#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/com/wComTransport.h"
#include "VanuCore/core/wrintf.h"

namespace {

constexpr char kMainBusName[] = "MainBus";

void SetMainBusName(ComValue* value) {
    ComValue_Clear(value);
    ComValue_SetString(value, kMainBusName, 0);
}

}  // namespace

// Builds in order of dependence: the list, then "BUS" inside it, then the transport, and last the
// pointers that join the two. When the transport fails, "BUS" is destroyed again, so
// Bridge_InitializePtr has only the struct left to free.
int Bridge_Initialize(Bridge* bus, const ComValue* name) {
    if (bus == nullptr) return -1;
    memset(bus, 0, sizeof(*bus));
    if (name != nullptr) {
        bus->name = *name;
    } else {
        SetMainBusName(&bus->name);
    }
    LinkedList_Initialize(&bus->interfaces);
    if (Bridge_CreateInterface(bus, "BUS", 1, &bus->busInterface) != 0) return -1;
    if (wComTransport_InitializePtr(&bus->transport) != 0) {
        Bridge_DestroyInterface(bus, &bus->busInterface);
        return -2;
    }
    // From here on, a message forwarded to "BUS" goes straight into the transport, and the work
    // step of "BUS" pulls the transport's outgoing messages.
    bus->busInterface->funcOut.context = bus->transport;
    bus->busInterface->funcOut.NextMessage = wComTransport_NextMessage;
    bus->busInterface->funcOut.MessageReceived = wComTransport_MessageReceived;
    // The opposite direction: the transport asks the bus for the size limit, because only the bus
    // knows all the links a message may leave by.
    bus->transport->lower.context = bus;
    bus->transport->lower.GetMaxSize = Bridge_GetMaxSize;
    return 0;
}

int Bridge_InitializePtr(const ComValue* name, Bridge** out) {
    auto* bus = static_cast<Bridge*>(WAllocator_Alloc(sizeof(Bridge)));
    if (bus == nullptr) return -1;
    int rc = Bridge_Initialize(bus, name);
    if (rc != 0) {
        wrintf("Bridge_Initialize(): %i\r\n", rc);
        WAllocator_Free(bus);
        return -2;
    }
    if (out != nullptr) *out = bus;
    return 0;
}

int Bridge_CreateInterface(Bridge* bus, const char* name, int local, BridgeInterface** out) {
    if (bus == nullptr) return -1;
    BridgeInterface* interface = nullptr;
    if (BridgeInterface_InitializePtr(bus, name, local, &interface) != 0) return -1;
    // Work and forwarding reach an interface through this list alone, so one that cannot be added
    // is disposed of.
    if (LinkedList_AddLast(&bus->interfaces, interface) != 0) {
        BridgeInterface_DisposePtr(&interface);
        return -2;
    }
    if (out != nullptr) *out = interface;
    return 0;
}

// A null bus is allowed: a link whose bus has already been disposed of is then simply released.
void Bridge_DestroyInterface(Bridge* bus, BridgeInterface** interface) {
    if (interface == nullptr || *interface == nullptr) return;
    BridgeInterface* doomed = *interface;
    *interface = nullptr;
    if (bus != nullptr) {
        // It leaves the list before its memory goes, so that no later walk over the bus meets a
        // freed interface.
        LinkedList_Remove(&bus->interfaces, doomed);
        // Matters when the caller passed its own pointer to "BUS" and not the field of the bus,
        // which would otherwise dangle.
        if (bus->busInterface == doomed) bus->busInterface = nullptr;
    }
    BridgeInterface_DisposePtr(&doomed);
}

// The same message may leave by several interfaces, so the narrowest one decides. Sizes of 500,
// 480 and 200 give 200; larger ones are capped at 500.
int Bridge_GetMaxSize(void* context, ComMessage* message) {
    auto* bus = static_cast<Bridge*>(context);
    int size = BridgeInterface_DefaultMaxSize;
    if (bus == nullptr) return size;
    for (LinkedListNode* n = bus->interfaces.head; n != nullptr; n = n->next) {
        int s = BridgeInterface_GetMaxSize(n->item, message);
        if (s < size) size = s;
    }
    return size;
}

int Bridge_MessageReceived(Bridge* bus, BridgeInterface* from, ComMessage* message, u64 nowMS) {
    if (bus == nullptr || message == nullptr) return 0;
    if (message->network.type == ComValue_Type_NONE && message->dst.type == ComValue_Type_NONE) return 0;
    // An interface that takes the message directly may read from its body. The position is put
    // back after each one, so that the next interface sees the same unread bytes.
    const u32 readAddress = static_cast<u32>(Buffer_GetReadAddress(&message->buffer));
    LinkedListNode* next = nullptr;
    for (LinkedListNode* n = bus->interfaces.head; n != nullptr; n = next) {
        // Fetched before the call, so the walk goes on even if the call removes this interface.
        next = n->next;
        auto* interface = static_cast<BridgeInterface*>(n->item);
        if (interface == from) continue;
        BridgeInterface_QueueMessage(interface, message, nowMS);
        Buffer_SetReadAddress(&message->buffer, readAddress);
    }
    return 1;
}

int Bridge_NextMessage() { return 0; }

void Bridge_Work(Bridge* bus, u64 nowMS) {
    if (bus == nullptr) return;
    if (bus->transport != nullptr) wComTransport_Work(bus->transport, nowMS);
    LinkedListNode* next = nullptr;
    for (LinkedListNode* n = bus->interfaces.head; n != nullptr; n = next) {
        next = n->next;
        BridgeInterface_Work(static_cast<BridgeInterface*>(n->item), nowMS);
    }
}

// Looks for a link on which the message's destination is known as the source of a route. Fewer
// hops win, and equal hops go to the lower time: 2 hops at time 900 lose to 1 hop at 1000, which
// loses to 1 hop at 950.
int Bridge_GetBestInterface(Bridge* bus, ComMessage* message, BridgeInterface** out) {
    if (bus == nullptr || message == nullptr) return 1;
    BridgeInterface* best = nullptr;
    BridgeRoute* bestRoute = nullptr;
    for (LinkedListNode* n = bus->interfaces.head; n != nullptr; n = n->next) {
        auto* interface = static_cast<BridgeInterface*>(n->item);
        if (interface->local != 0) continue;
        BridgeRoute* route = nullptr;
        if (BridgeInterface_GetRoute(interface, &message->network, &message->dst, &route) != 0) continue;
        if (bestRoute == nullptr || route->hops < bestRoute->hops ||
            (route->hops == bestRoute->hops && route->time < bestRoute->time)) {
            best = interface;
            bestRoute = route;
        }
    }
    if (best == nullptr) return 1;
    if (out != nullptr) *out = best;
    return 0;
}

void Bridge_Dispose(Bridge* bus) {
    if (bus == nullptr) return;
    wrintf("Bridge_Dispose: %p\r\n", static_cast<void*>(bus));
    // "BUS" goes before the transport, because its function pointers use the transport as their
    // context.
    Bridge_DestroyInterface(bus, &bus->busInterface);
    wComTransport_DisposePtr(&bus->transport);
    // The link interfaces belong to their creators; they lose their bus here.
    for (LinkedListNode* n = bus->interfaces.head; n != nullptr; n = n->next) {
        static_cast<BridgeInterface*>(n->item)->bus = nullptr;
    }
    LinkedList_Dispose(&bus->interfaces);
}

void Bridge_DisposePtr(Bridge** bus) {
    if (bus == nullptr || *bus == nullptr) return;
    Bridge_Dispose(*bus);
    WAllocator_Free(*bus);
    *bus = nullptr;
}
