// 1121 wComNetwork: the network header on top of the line wired to its Network input;
// its own Network output carries the layer to a further wComNetwork. Never the cloud
// link's network: time messages arriving here never set the clock.
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/com/wComNetwork.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/LineBlocks.h"

namespace {

using Network = Logics_wComNetwork;

int GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* n = static_cast<Network*>(p);
    return LogicsLine_NetworkOutput(&n->line, &n->error, kind, name, out);
}

int GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* n = static_cast<Network*>(p);
    if (!LogicsPin_Is(kind, LogicsPinKind_NETWORK_LINE, name, "Network")) return 0;
    *out = reinterpret_cast<void**>(&n->networkIn);
    return 1;
}

void Work(void* p, double, int) {
    auto* n = static_cast<Network*>(p);
    if (n->error || n->network == nullptr) return;
    LogicsNetworkLine* in = n->networkIn;
    if (in != nullptr) {
        in->upper.context = n->network;
        in->upper.NextMessage = wComNetwork_NextMessage;
        in->upper.MessageReceived = wComNetwork_MessageReceived;
        in->upper.json = nullptr;
        n->filled = in;
        n->network->lower.context = in->lower.context;
        n->network->lower.GetMaxSize = in->lower.GetMaxSize;
    }
    n->network->funcOut.context = n->line.upper.context;
    n->network->funcOut.NextMessage = n->line.upper.NextMessage;
    n->network->funcOut.MessageReceived = n->line.upper.MessageReceived;
    n->network->funcOut.json = n->line.upper.json;
    n->line.lower.context = n->network;
    n->line.lower.GetMaxSize = wComNetwork_GetMaxSize;
}

// Clears what this block filled in its producer's line, while that block still exists.
void Detach(void* p) {
    auto* n = static_cast<Network*>(p);
    if (n->filled != nullptr) n->filled->upper = wComFuncOut{};
    n->filled = nullptr;
    if (n->network != nullptr) {
        n->network->funcOut = wComFuncOut{};
        n->network->lower = wComLowerLayer{};
    }
    n->line.lower = wComLowerLayer{};
}

void Dispose(void* p) {
    auto* n = static_cast<Network*>(p);
    // Alone (no application-wide detach) the producer may be gone: touch only own records.
    n->filled = nullptr;
    wComNetwork_DisposePtr(&n->network);
    WAllocator_Free(n);
}

}  // namespace

int LogicsLine_NetworkOutput(LogicsNetworkLine* line, u8* error, const char* kind, const char* name, void** out) {
    if (LogicsPin_Is(kind, LogicsPinKind_NETWORK_LINE, name, "Network")) *out = line;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Error")) *out = error;
    else return 0;
    return 1;
}

int Logics_wComNetwork_Initialize(LogicsBlock* block, void** instance) {
    auto* n = static_cast<Network*>(WAllocator_Calloc(sizeof(Network)));
    if (n == nullptr) return -1;
    n->block = block;
    block->ops = {GetOutputPtr, GetInputPtr, Work, Dispose};
    block->detach = Detach;
    *instance = n;
    if (wComNetwork_InitializePtr(&n->network) != 0) {
        wrintf("Logics_wComNetwork_Initialize: wComNetwork_InitializePtr failed\r\n");
        n->network = nullptr;
        n->error = 1;
    }
    return 0;
}
