// 712 InstantaneousCounter: integrates Value × Factor per Timeframe seconds over time
// (a power in kW gives kWh); the sum is kept in the block's storage.
#include <cmath>
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/logics/blocks/BlockConstants.h"
#include "VanuCore/logics/blocks/CounterBlocks.h"
#include "VanuCore/logics/blocks/GateBlocks.h"

namespace {

// One hour, used when Timeframe is absent or unusable.
constexpr double kDefaultTimeframe = 3600;

// The pointers are input slots, null while unconnected. The output is the running sum itself, so
// it must survive from pass to pass.
struct InstantaneousCounter {
    LogicsBlock* block;
    u8* enable;
    double* value;
    double* factorIn;
    u8* reset;
    double output;
    double timeframe;  // s, > 0
    // Starts as the Factor constant and is passed by address to LogicsPin_Held together with the
    // Factor input.
    double factor;
    double lastTime;  // monotonic s, 0 before the first pass
};

int Logics_InstantaneousCounter_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    if (!LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Output")) return 0;
    *out = &static_cast<InstantaneousCounter*>(p)->output;
    return 1;
}

int Logics_InstantaneousCounter_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* c = static_cast<InstantaneousCounter*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Enable")) *out = reinterpret_cast<void**>(&c->enable);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Value")) *out = reinterpret_cast<void**>(&c->value);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Factor")) *out = reinterpret_cast<void**>(&c->factorIn);
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Reset")) *out = reinterpret_cast<void**>(&c->reset);
    else return 0;
    return 1;
}

void Logics_InstantaneousCounter_Work(void* p, double t, int cycle) {
    auto* c = static_cast<InstantaneousCounter*>(p);
    if (c->value == nullptr) return;
    // The first pass only sets the reference time. Otherwise the first step would count the whole
    // monotonic clock value as elapsed time.
    if (c->lastTime == 0) {
        c->lastTime = t;
        return;
    }
    const double factor = LogicsPin_Held(c->factorIn, &c->factor);
    // A NaN or infinite reading would stay in the sum for good: that step is left out.
    const bool readable = std::isfinite(*c->value) && std::isfinite(factor);
    // An unconnected Enable counts as enabled; a connected one must be exactly 1.
    if (readable && (c->enable == nullptr || *c->enable == 1)) {
        // With a value of 2, a factor of 1 and a timeframe of 3600, a step of 36 s adds 36 / 3600
        // * 2 = 0.02. A negative value lowers the sum.
        c->output += (t - c->lastTime) / c->timeframe * *c->value * factor;
    }
    // Moves on in skipped passes too, so disabled or unreadable time is not added later in one
    // large step.
    c->lastTime = t;
    // Comes after the addition, so this pass's share is dropped as well, and before the storage
    // write, so the zero is what gets stored.
    if (LogicsPin_IsOne(c->reset)) c->output = 0;
    // A pass with a negative cycle number counts as usual but writes nothing to storage.
    if (cycle >= 0) LogicsBlock_SetStorage_WLDEC(c->block, "output", c->output);
}

void Logics_InstantaneousCounter_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

int Logics_InstantaneousCounter_Initialize(LogicsBlock* block, void** instance) {
    auto* c = static_cast<InstantaneousCounter*>(WAllocator_Alloc(sizeof(InstantaneousCounter)));
    if (c == nullptr) return -1;
    memset(c, 0, sizeof(InstantaneousCounter));
    c->block = block;
    c->timeframe = LogicsBlock_ConstantOr(block, "Timeframe", kDefaultTimeframe);
    // Zero would divide by zero, a negative value would count backwards, and NaN would spoil the
    // sum for good.
    if (!std::isfinite(c->timeframe) || c->timeframe <= 0) {
        wrintf("Logics_InstantaneousCounter_Initialize: Timeframe %f refused, %.0f s\r\n", c->timeframe,
               kDefaultTimeframe);
        c->timeframe = kDefaultTimeframe;
    }
    c->factor = LogicsBlock_ConstantOr(block, "Factor", 1);
    // Counting continues from the stored sum instead of from zero.
    c->output = LogicsBlock_RestoreOutput(block);
    block->ops = {Logics_InstantaneousCounter_GetOutputPtr, Logics_InstantaneousCounter_GetInputPtr,
                  Logics_InstantaneousCounter_Work, Logics_InstantaneousCounter_Dispose};
    *instance = c;
    return 0;
}
