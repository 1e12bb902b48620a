// 709 Damper: Output follows Input at no more than Span units per Time seconds,
// never overshooting; Set jumps, Pause holds.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/BlockConstants.h"
#include "VanuCore/logics/blocks/CounterBlocks.h"
#include "VanuCore/logics/blocks/GateBlocks.h"

namespace {

struct Damper {
    LogicsBlock* block;
    double* input;
    u8* set;
    u8* pause;
    double* spanIn;
    double* timeIn;
    double output;
    double span;
    double time;
    double acceleration;  // accepted; the damping does not use them
    double brake;
    double rate;      // units per second, never negative
    double lastTime;  // monotonic s, 0 before the first pass
};

int Logics_Damper_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    if (!LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Output")) return 0;
    *out = &static_cast<Damper*>(p)->output;
    return 1;
}

int Logics_Damper_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* d = static_cast<Damper*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Input")) *out = reinterpret_cast<void**>(&d->input);
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Set")) *out = reinterpret_cast<void**>(&d->set);
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Pause")) *out = reinterpret_cast<void**>(&d->pause);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Span")) *out = reinterpret_cast<void**>(&d->spanIn);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Time")) *out = reinterpret_cast<void**>(&d->timeIn);
    else return 0;
    return 1;
}

// A negative Span or Time would move Output away from Input without end.
double Rate(double span, double time) { return std::fabs(span / time); }

void Step(Damper* d, double t) {
    if (d->input == nullptr) return;
    const double x = *d->input;
    if (LogicsPin_IsOne(d->set)) {
        d->output = x;
        return;
    }
    if (LogicsPin_IsOne(d->pause)) {
        d->lastTime = t;
        return;
    }
    bool changed = false;
    if (d->spanIn != nullptr && *d->spanIn != d->span) {
        d->span = *d->spanIn;
        changed = true;
    }
    if (d->timeIn != nullptr && *d->timeIn != d->time) {
        d->time = *d->timeIn;
        changed = true;
    }
    if (d->span == 0 || d->time == 0) {
        d->output = x;
        return;
    }
    if (changed) d->rate = Rate(d->span, d->time);
    const double step = (t - d->lastTime) * d->rate;
    // A NaN Input makes a NaN Output (reset to 0 below), not a slide away at the rate.
    if (std::isnan(x)) d->output = x;
    else d->output = d->output < x ? std::min(d->output + step, x) : std::max(d->output - step, x);
    d->lastTime = t;
}

void Logics_Damper_Work(void* p, double t, int) {
    auto* d = static_cast<Damper*>(p);
    if (d->lastTime == 0) {
        d->lastTime = t;
        return;
    }
    Step(d, t);
    if (std::isnan(d->output)) d->output = 0;
}

void Logics_Damper_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

int Logics_Damper_Initialize(LogicsBlock* block, void** instance) {
    auto* d = static_cast<Damper*>(WAllocator_Alloc(sizeof(Damper)));
    if (d == nullptr) return -1;
    memset(d, 0, sizeof(Damper));
    d->block = block;
    d->span = LogicsBlock_ConstantOr(block, "Span", 1);
    d->time = LogicsBlock_ConstantOr(block, "Time", 1);
    d->acceleration = LogicsBlock_ConstantOr(block, "Acceleration", 0);
    d->brake = LogicsBlock_ConstantOr(block, "Break", 0);
    d->rate = Rate(d->span, d->time);
    block->ops = {Logics_Damper_GetOutputPtr, Logics_Damper_GetInputPtr, Logics_Damper_Work, Logics_Damper_Dispose};
    *instance = d;
    return 0;
}
