// 1114 UDPDataLink: framed datagrams by multicast (GroupIP set) or broadcast (GroupIP
// empty) on Port. The link's own task and the block's passes both run its work step.
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/LineBlocks.h"
#include "VanuCore/net/UDPBroadcast.h"
#include "VanuCore/net/UDPMulticast.h"

namespace {

using DataLink = Logics_UDPDataLink;

int GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* d = static_cast<DataLink*>(p);
    return LogicsLine_NetworkOutput(&d->line, &d->error, kind, name, out);
}

int GetInputPtr(void*, const char*, const char*, void***) { return 0; }

// Writes just these four members and leaves the rest of the target alone.
void CopyUpper(wComFuncOut* to, const wComFuncOut* from) {
    to->context = from->context;
    to->NextMessage = from->NextMessage;
    to->MessageReceived = from->MessageReceived;
    to->json = from->json;
}

// Joins the layer above (line.upper) to the link and the link to line.lower, then runs the link.
// This is repeated on each pass, so a layer attached after Initialize is picked up at the next
// one.
void Work(void* p, double nowS, int) {
    auto* d = static_cast<DataLink*>(p);
    if (d->error) return;
    // The link wants whole milliseconds: 12.5 s becomes 12500. A time not above zero gives 0,
    // because converting a negative double to an unsigned type is undefined.
    const u64 nowMS = nowS > 0 ? static_cast<u64>(nowS * 1000.0) : 0;
    // Initialize creates one of the two links at most, and the one that exists decides the mode.
    if (d->broadcast != nullptr) {
        CopyUpper(&d->broadcast->funcOut, &d->line.upper);
        d->line.lower.context = d->broadcast;
        d->line.lower.GetMaxSize = UDPBroadcast_GetMaxSize;
        UDPBroadcast_Work(d->broadcast, nowMS);
    } else if (d->multicast != nullptr) {
        CopyUpper(&d->multicast->funcOut, &d->line.upper);
        d->line.lower.context = d->multicast;
        d->line.lower.GetMaxSize = UDPMulticast_GetMaxSize;
        UDPMulticast_Work(d->multicast, nowMS);
    }
}

// The links' own tasks call the layer above: they forget it before any block goes.
void Detach(void* p) {
    auto* d = static_cast<DataLink*>(p);
    // An empty funcOut leaves the link nothing to call above it. A later Work pass would connect
    // it again, so none may follow.
    if (d->broadcast != nullptr) d->broadcast->funcOut = wComFuncOut{};
    if (d->multicast != nullptr) d->multicast->funcOut = wComFuncOut{};
    d->line.lower = wComLowerLayer{};
}

void Dispose(void* p) {
    auto* d = static_cast<DataLink*>(p);
    // Repeated here although the block also offers it as detach, since a second run does no harm.
    // It must come before the links are released, while their tasks can still call upward.
    Detach(p);
    UDPBroadcast_DisposePtr(&d->broadcast);
    UDPMulticast_DisposePtr(&d->multicast);
    wString_Dispose(&d->groupIP);
    WAllocator_Free(d);
}

}  // namespace

// As with the TCP carrier, -1 means out of memory; a bad port or a failed link gives a live block
// with Error set.
int Logics_UDPDataLink_Initialize(LogicsBlock* block, void** instance) {
    auto* d = static_cast<DataLink*>(WAllocator_Calloc(sizeof(DataLink)));
    if (d == nullptr) return -1;
    d->block = block;
    d->port = 47241;
    const char* group = "";
    LogicsBlock_GetConstant_STRING(block, "GroupIP", &group);
    d->port = LogicsLine_ReadNumber(block, "Port", 47241);
    // The group is copied before the operations are set, so the failure path can free the instance
    // while the block still holds nothing of it.
    if (wString_Initialize(&d->groupIP, 16) != 0 || wString_Put(&d->groupIP, group) != 0) {
        wString_Dispose(&d->groupIP);
        WAllocator_Free(d);
        return -1;
    }
    block->ops = {GetOutputPtr, GetInputPtr, Work, Dispose};
    // Separate from Dispose so that the link can be cut off while the layer above it still exists.
    block->detach = Detach;
    *instance = d;
    // A port outside 1..65535 is refused: cutting 70000 to its low 16 bits would bind
    // an unrelated port.
    u16 port = 0;
    if (!LogicsLine_PortNumber(d->port, &port)) {
        wrintf("LogicsUDPDataLink: Port %g refused\r\n", d->port);
        d->error = 1;
        return 0;
    }
    const bool multicast = group[0] != 0;
    const int rc = multicast ? UDPMulticast_InitializePtr(group, port, &d->multicast)
                             : UDPBroadcast_InitializePtr(group, port, &d->broadcast);
    if (rc != 0) {
        wrintf("LogicsUDPDataLink: Failed to initialize %s client! Errorcode: %i\r\n",
               multicast ? "UDPMulticast" : "UDPBroadcast", rc);
        // Both are cleared so that Work, Detach and Dispose find no half-made link.
        d->multicast = nullptr;
        d->broadcast = nullptr;
        d->error = 1;
    }
    return 0;
}
