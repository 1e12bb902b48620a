// 602 Pulser: on period first, then off period, each deadline counted from the one
// before so that late passes do not stretch the period.
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/TimeBlocks.h"

namespace {

constexpr double kShortestPeriod = 0.001;

struct Pulser {
    LogicsBlock* block;
    u8* enabled;
    u8* reset;
    double* onInput;
    double* offInput;
    u8 state;
    double timeToOn;
    double timeToOff;
    double onConstant;
    double offConstant;
    u8 scheduled;
    double nextSwitch;
    u8 resetEdge;
};

double Period(const double* input, double constant) {
    const double v = LogicsPin_FiniteOr(input, constant);
    return v < kShortestPeriod ? kShortestPeriod : v;
}

// The next deadline one period after the last; after a stall longer than the period
// it is counted from now, so the block switches once late instead of on every pass.
double NextDeadline(const Pulser* p, double period, double now) {
    const double next = period + (p->nextSwitch != 0 ? p->nextSwitch : now);
    return next > now ? next : now + period;
}

int Logics_Pulser_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* x = static_cast<Pulser*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "State")) *out = &x->state;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "TimeToOn")) *out = &x->timeToOn;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "TimeToOff")) *out = &x->timeToOff;
    else return 0;
    return 1;
}

int Logics_Pulser_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* x = static_cast<Pulser*>(p);
    void* slot = nullptr;
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Enabled")) slot = &x->enabled;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Reset")) slot = &x->reset;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "OnPeriod")) slot = &x->onInput;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "OffPeriod")) slot = &x->offInput;
    else return 0;
    *out = static_cast<void**>(slot);
    return 1;
}

void Logics_Pulser_Work(void* p, double now, int) {
    auto* x = static_cast<Pulser*>(p);
    if (x->enabled != nullptr && *x->enabled != 1) {
        x->state = 0;
        x->timeToOn = 0;
        x->timeToOff = 0;
        x->scheduled = 0;
        x->nextSwitch = 0;
        x->resetEdge = 0;
        return;
    }
    if (x->reset != nullptr) {
        if (*x->reset != 1) {
            x->resetEdge = 0;
        } else if (!x->resetEdge) {
            x->resetEdge = 1;
            x->state = 0;
            x->scheduled = 0;
            x->nextSwitch = 0;
        }
    }
    const double on = Period(x->onInput, x->onConstant);
    const double off = Period(x->offInput, x->offConstant);
    // The phase now running, its length, and the state and period that follow it.
    const double phase = x->state ? on : off;
    const double following = x->state ? off : on;
    double* waiting = x->state ? &x->timeToOff : &x->timeToOn;
    double* other = x->state ? &x->timeToOn : &x->timeToOff;
    if (!x->scheduled || now >= x->nextSwitch) {
        x->nextSwitch = NextDeadline(x, following, now);
        *waiting = 0;
        *other = following;
        x->state = !x->state;
        x->scheduled = 1;
        return;
    }
    *other = 0;
    *waiting = x->nextSwitch - now;
    if (*waiting > phase) {  // a shortened period takes effect at once
        *waiting = phase;
        x->nextSwitch = now + phase;
    }
}

void Logics_Pulser_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

int Logics_Pulser_Initialize(LogicsBlock* block, void** instance) {
    auto* x = static_cast<Pulser*>(WAllocator_Alloc(sizeof(Pulser)));
    if (x == nullptr) return -1;
    memset(x, 0, sizeof(Pulser));
    x->block = block;
    x->onConstant = Period(nullptr, LogicsBlock_ConstantOr(block, "OnPeriod", 1.0));
    x->offConstant = Period(nullptr, LogicsBlock_ConstantOr(block, "OffPeriod", 1.0));
    block->ops = {Logics_Pulser_GetOutputPtr, Logics_Pulser_GetInputPtr, Logics_Pulser_Work, Logics_Pulser_Dispose};
    *instance = x;
    return 0;
}
