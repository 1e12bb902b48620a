/*
 * Moves messages between a bus and whatever lies on the other side of one interface. Traffic from
 * the link passes the enabled and hop checks and goes to the bus. Traffic from the bus is either
 * handed on by a direct call or stored as a copy, which the link fetches later with
 * BridgeInterface_NextMessage. Where a pull function is set, the work step fetches at most one
 * message per call and gives it to the bus as well. Routes are a separate store: they help to
 * choose an interface, but forwarding does not consult them.
 */
#include "VanuCore/com/BridgeInterface.h"

#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/com/Bridge.h"
#include "VanuCore/core/wrintf.h"

namespace {

// The copy includes the terminator, so "BUS" takes 4 bytes. The caller frees it.
char* CopyText(const char* text) {
    size_t n = strlen(text);
    auto* copy = static_cast<char*>(WAllocator_Alloc(n + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, text, n + 1);
    return copy;
}

// Cleared first, so that no bytes of an earlier, longer value remain beside the number.
void SetUI64(ComValue* value, u64 number) {
    ComValue_Clear(value);
    value->type = ComValue_Type_UI64;
    value->size = 8;
    value->value.ui64 = number;
}

}  // namespace

// The interface keeps a plain pointer to its bus and does not enter itself in the bus's list;
// Bridge_CreateInterface does that. On failure nothing allocated here is left behind, so the
// caller frees just the struct.
int BridgeInterface_Initialize(BridgeInterface* interface, Bridge* bus, const char* name, int local) {
    if (interface == nullptr) return -1;
    // Leaves the function pointers null, and other methods read that as a choice: no direct
    // receiver means queueing, no pull function means no work, no size function means the default
    // size.
    memset(interface, 0, sizeof(*interface));
    interface->name = CopyText(name != nullptr ? name : "interface");
    if (interface->name == nullptr) return -2;
    interface->bus = bus;
    interface->local = local;
    ComValue_Clear(&interface->networkID);
    Queue_Init(&interface->queue);
    interface->queueLimit = BridgeInterface_QueueLimit;
    interface->enabled = 1;
    interface->debugLevel = 0;
    // The size of -1 asks for a body that can grow, since the length of a pulled message is not
    // known beforehand.
    if (ComMessage_Initialize(&interface->scratch, ComMessage_Type_NONE, -1) != 0) {
        WAllocator_Free(interface->name);
        interface->name = nullptr;
        return -3;
    }
    LinkedList_Initialize(&interface->routes);
    SetUI64(&interface->sequence, 0);
    wrintf("BridgeInterface \"%s\" created on bus\r\n", interface->name);
    return 0;
}

int BridgeInterface_InitializePtr(Bridge* bus, const char* name, int local, BridgeInterface** out) {
    auto* interface = static_cast<BridgeInterface*>(WAllocator_Alloc(sizeof(BridgeInterface)));
    if (interface == nullptr) return -1;
    int rc = BridgeInterface_Initialize(interface, bus, name, local);
    if (rc != 0) {
        wrintf("BridgeInterface_Initialize(%s): %i\r\n", name != nullptr ? name : "interface", rc);
        WAllocator_Free(interface);
        return -2;
    }
    if (out != nullptr) *out = interface;
    return 0;
}

void BridgeInterface_SetEnabled(BridgeInterface* interface, u8 enabled) {
    if (interface == nullptr || interface->enabled == enabled) return;
    interface->enabled = enabled;
    if (enabled == 1) {
        wrintf("BridgeInterface \"%s\" enabled\r\n", interface->name);
    } else {
        wrintf("BridgeInterface \"%s\" disabled\r\n", interface->name);
    }
}

void BridgeInterface_SetNetworkID(BridgeInterface* interface, const ComValue* networkID) {
    if (interface == nullptr) return;
    if (networkID == nullptr) {
        ComValue_Clear(&interface->networkID);
    } else {
        interface->networkID = *networkID;
    }
}

// Has the signature of a lower-layer size function, so the context arrives untyped. The local
// interface has no lower layer and therefore answers 500, which never narrows the result of
// Bridge_GetMaxSize.
int BridgeInterface_GetMaxSize(void* context, ComMessage* message) {
    auto* interface = static_cast<BridgeInterface*>(context);
    if (interface == nullptr || interface->lower.GetMaxSize == nullptr) return BridgeInterface_DefaultMaxSize;
    return interface->lower.GetMaxSize(interface->lower.context, message);
}

// With the limit of 4, a message that shows 3 hops goes on and one that shows 4 is dropped. This
// ends the life of a message that circles between connected buses.
int BridgeInterface_MessageReceived(void* context, ComMessage* message, u64 nowMS) {
    auto* interface = static_cast<BridgeInterface*>(context);
    if (interface == nullptr || message == nullptr) return 0;
    if (interface->enabled == 0) {
        wrintf("BridgeInterface \"%s\" message ignored! Interface disabled.\r\n", interface->name);
        return 0;
    }
    if (interface->debugLevel > 0) {
        wrintf("BridgeInterface \"%s\" MessageReceived called. Hops: %i\r\n", interface->name, message->hops);
    }
    // The network layer below has already counted its hop: at most three layers.
    if (message->hops >= BridgeInterface_MaxHops) {
        wrintf("BridgeInterface \"%s\" message ignored! Hops: %i\r\n", interface->name, message->hops);
        return 0;
    }
    if (interface->bus == nullptr) return 0;
    // Passing itself as the sender keeps the bus from sending the message back out on the link it
    // came from.
    return Bridge_MessageReceived(interface->bus, interface, message, nowMS);
}

// Called by the layer below when it can send. The message is copied into the caller's own body,
// which has to be large enough if it is of fixed size.
int BridgeInterface_NextMessage(void* context, ComMessage* out, u64 nowMS) {
    (void)nowMS;
    auto* interface = static_cast<BridgeInterface*>(context);
    if (interface == nullptr || out == nullptr || interface->enabled == 0) return 0;
    if (interface->debugLevel > 2) {
        wrintf("BridgeInterface \"%s\" NextMessage called. Queue size: %i\r\n", interface->name,
               interface->queue.count);
    }
    auto* copy = static_cast<ComMessage*>(Queue_Pop(&interface->queue));
    if (copy == nullptr) return 0;
    if (interface->debugLevel > 0) {
        wrintf("BridgeInterface \"%s\" NextMessage: Message dequeued. Queue size: %i\r\n", interface->name,
               interface->queue.count);
    }
    int rc = ComMessage_Copy(out, copy);
    // Freed whether or not the copy worked. The entry has already left the queue, so a failed copy
    // loses this message and is not tried again.
    ComMessage_DisposePtr(&copy);
    if (rc != 0) {
        // A half-copied body must not go out as if it were the message.
        wrintf("BridgeInterface \"%s\" NextMessage: ComMessage_Copy: %i\r\n", interface->name, rc);
        return 0;
    }
    return 1;
}

// The reverse of the direct call in BridgeInterface_QueueMessage: it pulls one message from the
// transport and sends it to the other interfaces. An interface without a pull function returns at
// once.
void BridgeInterface_Work(BridgeInterface* interface, u64 nowMS) {
    if (interface == nullptr || interface->enabled == 0 || interface->funcOut.NextMessage == nullptr) return;
    // Empties only the body. Header fields keep the values of the previous pull until something
    // writes them.
    ComMessage_Reset(&interface->scratch);
    if (interface->funcOut.NextMessage(interface->funcOut.context, &interface->scratch, nowMS) <= 0) return;
    // Takes the number before it is raised, so the first pulled message carries 0 and the next one
    // 1.
    interface->scratch.sequence = interface->sequence;
    ComValue_Increment(&interface->sequence, 1);
    if (interface->bus != nullptr) Bridge_MessageReceived(interface->bus, interface, &interface->scratch, nowMS);
}

// Takes a message coming from the bus. The caller keeps ownership of it: the queue gets a copy of
// its own, while a direct receiver works on the caller's message.
int BridgeInterface_QueueMessage(BridgeInterface* interface, ComMessage* message, u64 nowMS) {
    if (interface == nullptr || message == nullptr || interface->enabled == 0) return 0;
    if (interface->debugLevel > 0) {
        wrintf("BridgeInterface \"%s\" QueueMessage called. Queue size: %i\r\n", interface->name,
               interface->queue.count);
    }
    if (interface->funcOut.MessageReceived != nullptr) {
        return interface->funcOut.MessageReceived(interface->funcOut.context, message, nowMS);
    }
    // A full queue is emptied as a whole. With the limit of 512, a message that finds 512 waiting
    // discards them all and becomes the only entry.
    if (interface->queueLimit > 0 && interface->queue.count >= interface->queueLimit) {
        wrintf("BridgeInterface \"%s\" message lost! Queue buffer full! (%i >= %i). Clearing queue...\r\n",
               interface->name, interface->queue.count, interface->queueLimit);
        BridgeInterface_ClearQueue(interface);
    }
    ComMessage* copy = nullptr;
    // Sized by the full length, which also covers the unread part copied below. With 120 bytes of
    // which 40 were read, the copy has room for 120 and receives 80. A length of 0 allocates no
    // body.
    if (ComMessage_InitializePtr(message->type, static_cast<int>(message->buffer.length), &copy) != 0) {
        wrintf("BridgeInterface message lost! Out of memory!\r\n");
        return 0;
    }
    if (Queue_Enqueue(&interface->queue, copy) == nullptr) {
        wrintf("BridgeInput message lost! Failed to queue!\r\n");
        ComMessage_DisposePtr(&copy);
        return 0;
    }
    // Header fields only. The body follows separately, because ComMessage_Copy would also take the
    // bytes that have already been read.
    ComMessage_Set(copy, message);
    // The unread rest: for a received message the body after the network header.
    if (message->buffer.unread > 0) Buffer_AddBuffer(&copy->buffer, message->buffer.readPtr, message->buffer.unread);
    return 1;
}

// Pops the messages one at a time, because each owns a body that has to be freed along with it.
void BridgeInterface_ClearQueue(BridgeInterface* interface) {
    if (interface == nullptr) return;
    for (;;) {
        auto* copy = static_cast<ComMessage*>(Queue_Pop(&interface->queue));
        if (copy == nullptr) break;
        ComMessage_DisposePtr(&copy);
    }
}

// Both network and source have to match. A caller looking for a way to a destination passes that
// destination as the source, since a route tells where messages from that address came in. The
// result still belongs to the interface and is valid until the route is removed.
int BridgeInterface_GetRoute(BridgeInterface* interface, const ComValue* network, const ComValue* source,
                             BridgeRoute** out) {
    if (interface == nullptr || network == nullptr || source == nullptr) return 1;
    for (LinkedListNode* n = interface->routes.head; n != nullptr; n = n->next) {
        auto* route = static_cast<BridgeRoute*>(n->item);
        if (ComValue_Compare(&route->network, network) == 0 && ComValue_Compare(&route->source, source) == 0) {
            if (out != nullptr) *out = route;
            return 0;
        }
    }
    return 1;
}

// Stores how far away the sender of a message is. For a known sender the route changes only when a
// message is not older and has fewer hops, so a stored hop count can fall but never rise.
int BridgeInterface_SetRoute(BridgeInterface* interface, ComMessage* message, BridgeRoute** out) {
    if (interface == nullptr || message == nullptr) return -1;
    if (message->network.type == ComValue_Type_NONE || message->src.type == ComValue_Type_NONE) return -1;
    // A sequence of another type counts as 0, which is stale against a known route with a higher
    // number.
    u64 sequence = message->sequence.type == ComValue_Type_UI64 ? message->sequence.value.ui64 : 0;
    BridgeRoute* route = nullptr;
    if (BridgeInterface_GetRoute(interface, &message->network, &message->src, &route) != 0) {
        route = static_cast<BridgeRoute*>(WAllocator_Alloc(sizeof(BridgeRoute)));
        if (route == nullptr) {
            wrintf("BridgeInterface_SetRoute: Out of memory!\r\n");
            return -2;
        }
        // All five fields are assigned, so the fresh memory needs no clearing.
        route->network = message->network;
        route->source = message->src;
        route->hops = message->hops;
        route->sequence = sequence;
        route->time = message->time;
        if (LinkedList_AddLast(&interface->routes, route) != 0) {
            wrintf("BridgeInterface_SetRoute: Out of memory!\r\n");
            WAllocator_Free(route);
            return -2;
        }
        ComMessage_Print("Adding route", message);
        if (out != nullptr) *out = route;
        return 0;
    }
    // Compared before the hops, so an old message cannot shorten a route: against a stored 10, a
    // message with 9 returns 2 and leaves out unwritten.
    if (sequence < route->sequence) return 2;
    // With equal or more hops the route stays as it is, sequence and time included. A stored 2
    // hops at sequence 10 is untouched by 3 hops at 12, and the result is still 1.
    if (message->hops < route->hops) {
        route->hops = message->hops;
        route->time = message->time;
        route->sequence = sequence;
        ComMessage_Print("Updated route", message);
    }
    if (out != nullptr) *out = route;
    return 1;
}

void BridgeInterface_RemoveRoute(BridgeInterface* interface, BridgeRoute* route) {
    if (interface == nullptr || route == nullptr) return;
    // Freed only if it was in this interface's list, so a route of another interface is not
    // released here.
    if (LinkedList_Remove(&interface->routes, route) != nullptr) WAllocator_Free(route);
}

// Does not touch the bus's list. An interface that is still listed has to go through
// Bridge_DestroyInterface, or the bus would keep a pointer to freed memory.
void BridgeInterface_Dispose(BridgeInterface* interface) {
    if (interface == nullptr) return;
    ComMessage_Dispose(&interface->scratch);
    BridgeInterface_ClearQueue(interface);
    Queue_Dispose(&interface->queue);
    WAllocator_Free(interface->name);
    interface->name = nullptr;
    for (;;) {
        auto* route = static_cast<BridgeRoute*>(LinkedList_RemoveFirst(&interface->routes));
        if (route == nullptr) break;
        WAllocator_Free(route);
    }
    LinkedList_Dispose(&interface->routes);
    // Without pointers and bus, a disposed struct no longer reaches the transport or link it was
    // tied to.
    memset(&interface->funcOut, 0, sizeof(interface->funcOut));
    memset(&interface->lower, 0, sizeof(interface->lower));
    interface->bus = nullptr;
}

void BridgeInterface_DisposePtr(BridgeInterface** interface) {
    if (interface == nullptr || *interface == nullptr) return;
    BridgeInterface_Dispose(*interface);
    WAllocator_Free(*interface);
    *interface = nullptr;
}
