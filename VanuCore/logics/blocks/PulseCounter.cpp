// 706 PulseCounter: adds Factor on every rising edge of Input, back to 0 at
// AutoResetAt or while Reset; the count is kept in the block's storage.
#include <cmath>
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/logics/blocks/BlockConstants.h"
#include "VanuCore/logics/blocks/CounterBlocks.h"
#include "VanuCore/logics/blocks/GateBlocks.h"

namespace {

// Counts pulses into an output that survives restarts through the block's storage. Initialize
// restores the stored count, and Work compares Input with the value seen on an earlier pass,
// writing the count back whenever it changes it through a pulse or a reset.
struct PulseCounter {
    LogicsBlock* block;
    u8* input;
    u8* reset;
    double output;
    double factor;
    double autoResetAt;
    u8 lastInput;
};

int Logics_PulseCounter_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    if (!LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Output")) return 0;
    *out = &static_cast<PulseCounter*>(p)->output;
    return 1;
}

int Logics_PulseCounter_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* c = static_cast<PulseCounter*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Input")) *out = reinterpret_cast<void**>(&c->input);
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Reset")) *out = reinterpret_cast<void**>(&c->reset);
    else return 0;
    return 1;
}

void Logics_PulseCounter_Work(void* p, double, int) {
    auto* c = static_cast<PulseCounter*>(p);
    // With Input unwired, Reset has no effect either.
    if (c->input == nullptr) return;
    // lastInput is not updated during a reset, so an Input that rose meanwhile and is still 1
    // counts on the first pass afterwards.
    if (LogicsPin_IsOne(c->reset)) {
        // Keeps a held Reset from writing to storage on every pass.
        if (c->output != 0) {
            c->output = 0;
            LogicsBlock_SetStorage_WLDEC(c->block, "output", c->output);
        }
        return;
    }
    if (*c->input == c->lastInput) return;
    c->lastInput = *c->input;
    if (c->lastInput != 1) return;
    c->output += c->factor;
    // Any excess is dropped: with Factor 3 and a limit of 10 the count runs 3, 6, 9, 0. A limit of
    // 0 or less turns this off.
    if (c->autoResetAt > 0 && c->output >= c->autoResetAt) c->output = 0;
    LogicsBlock_SetStorage_WLDEC(c->block, "output", c->output);
}

void Logics_PulseCounter_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

double LogicsBlock_RestoreOutput(LogicsBlock* block) {
    double stored = 0;
    // Zero means the read succeeded; a failed read or a NaN or infinite count starts again from 0.
    if (LogicsBlock_GetStorage_WLDEC(block, "output", &stored) != 0 || !std::isfinite(stored)) return 0;
    return stored;
}

int Logics_PulseCounter_Initialize(LogicsBlock* block, void** instance) {
    auto* c = static_cast<PulseCounter*>(WAllocator_Alloc(sizeof(PulseCounter)));
    if (c == nullptr) return -1;
    // lastInput starts at 0, so an Input already at 1 on the first pass counts as an edge.
    memset(c, 0, sizeof(PulseCounter));
    c->block = block;
    c->factor = LogicsBlock_ConstantOr(block, "Factor", 1);
    c->autoResetAt = LogicsBlock_ConstantOr(block, "AutoResetAt", 0);
    wrintf("_PulseCounter->m_AutoResetAt: %2.2f\r\n", c->autoResetAt);
    c->output = LogicsBlock_RestoreOutput(block);
    block->ops = {Logics_PulseCounter_GetOutputPtr, Logics_PulseCounter_GetInputPtr, Logics_PulseCounter_Work,
                  Logics_PulseCounter_Dispose};
    *instance = c;
    return 0;
}
