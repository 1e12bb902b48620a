// 1112 wComDataLink: frames messages on the carrier wired to its Carrier input. Its
// link runs on a priority task of its own; the application's passes copy the line
// records and the DisableRX / DisableTX inputs into it.
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/LineBlocks.h"

namespace {

using DataLink = Logics_wComDataLink;

int GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* d = static_cast<DataLink*>(p);
    return LogicsLine_NetworkOutput(&d->line, &d->error, kind, name, out);
}

// Gives out the address of each pointer field; an unwired input stays null, which Work checks for.
int GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* d = static_cast<DataLink*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_CARRIER_LINE, name, "Carrier")) *out = reinterpret_cast<void**>(&d->carrierIn);
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "DisableRX")) *out = reinterpret_cast<void**>(&d->disableRX);
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "DisableTX")) *out = reinterpret_cast<void**>(&d->disableTX);
    else return 0;
    return 1;
}

// Brings the link up on the first pass that finds a carrier, then copies the line records on each
// later pass too. An error is latched: after it, no pass tries again.
void Work(void* p, double, int) {
    auto* d = static_cast<DataLink*>(p);
    if (d->error) return;
    if (!d->linkInitialized) {
        const LogicsCarrierLine* c = d->carrierIn;
        // A missing carrier is no error; the next pass looks again.
        if (c == nullptr) return;
        // A carrier that refused its settings leaves its line empty.
        if (c->open == nullptr || c->read == nullptr || c->write == nullptr) {
            wrintf("Logics_wComDataLink_Work: the carrier line has no open, read or write\r\n");
            d->error = 1;
            return;
        }
        if (wComLink_Initialize(&d->link, c->context, c->open, c->read, c->write, c->close) != 0) {
            wrintf("Logics_wComDataLink_Work: wComLink_Initialize failed\r\n");
            d->error = 1;
            return;
        }
        // Set before the task is created, since TaskWork does nothing until it sees this flag. It
        // is taken back if creation fails.
        d->linkInitialized = 1;
        d->task = StateMachineWorker_CreatePrio(d, Logics_wComDataLink_TaskWork);
        if (d->task == nullptr) {
            wrintf("Logics_wComDataLink_Work: StateMachineWorker_CreatePrio failed\r\n");
            wComLink_Dispose(&d->link);
            d->linkInitialized = 0;
            d->error = 1;
            return;
        }
    }
    // Copied on each pass because the block above fills line.upper in its own Work, which may run
    // later than this one or change it.
    d->link.funcOut.context = d->line.upper.context;
    d->link.funcOut.NextMessage = d->line.upper.NextMessage;
    d->link.funcOut.MessageReceived = d->line.upper.MessageReceived;
    d->link.funcOut.json = d->line.upper.json;
    d->line.lower.context = &d->link;
    d->line.lower.GetMaxSize = wComLink_GetMaxSize;
    // Only the value 1 disables a direction; any other value enables it. An unwired input leaves
    // the link's own setting alone.
    if (d->disableRX != nullptr) d->link.RX.enabled = *d->disableRX == 1 ? 0 : 1;
    if (d->disableTX != nullptr) d->link.TX.enabled = *d->disableTX == 1 ? 0 : 1;
}

// Stops the task and closes the carrier while the carrier's block still exists.
void Detach(void* p) {
    auto* d = static_cast<DataLink*>(p);
    // The task must go before the link is disposed, or it could run on a link already torn down.
    if (d->task != nullptr) StateMachineWorker_DeleteTask(d->task);
    d->task = nullptr;
    if (d->linkInitialized) wComLink_Dispose(&d->link);
    d->linkInitialized = 0;
    d->line.lower = wComLowerLayer{};
}

// Detach may have run already; its cleared task pointer and flag make the second call harmless.
void Dispose(void* p) {
    Detach(p);
    WAllocator_Free(p);
}

}  // namespace

// Runs on the priority task, whose context is the instance passed at creation.
void Logics_wComDataLink_TaskWork(StateMachineTask* task, u64 nowMS) {
    auto* d = static_cast<DataLink*>(task->context);
    if (d != nullptr && d->linkInitialized) wComLink_Work(&d->link, nowMS);
}

int Logics_wComDataLink_Initialize(LogicsBlock* block, void** instance) {
    // The zeroed memory gives the starting state: no error, no task, link not initialised.
    // Starting the link is left to Work, as the carrier is not wired yet.
    auto* d = static_cast<DataLink*>(WAllocator_Calloc(sizeof(DataLink)));
    if (d == nullptr) return -1;
    d->block = block;
    block->ops = {GetOutputPtr, GetInputPtr, Work, Dispose};
    block->detach = Detach;
    *instance = d;
    return 0;
}
