// 606 PWM: slow pulse-width modulation of a percentage over an interval, each phase
// at least MinWidth long.
#include <cstring>
#include <limits>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/TimeBlocks.h"

namespace {

// Switches a boolean output between an on and an off phase whose lengths follow from the duty and
// the interval. Initialize reads the constants and repairs unusable ones. The two pointer lookups
// then hand out addresses inside the instance for wiring, and Work runs each pass with the current
// time. Between passes the state is the output itself, the time of its last switch and the last
// usable interval.
constexpr double kDefaultInterval = 240.0;
constexpr double kDefaultMinWidth = 1.0;

struct PWM {
    LogicsBlock* block;
    double* duty;
    double* intervalInput;
    u8 output;
    double timeToNext;
    double interval;     // the "Interval" constant
    double minWidth;
    u8 startMode;
    double lastSwitch;   // monotonic s; -inf: never switched
    double lastInterval; // the last usable interval
};

// An interval shorter than both phases' minimum would switch on every pass.
bool Usable(const PWM* x, double interval) {
    // At twice minWidth or more, stretching one phase to minWidth still leaves the other at least
    // minWidth.
    return std::isfinite(interval) && interval >= 2.0 * x->minWidth;
}

int Logics_PWM_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* x = static_cast<PWM*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Output")) *out = &x->output;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "TimeToNext")) *out = &x->timeToNext;
    else return 0;
    return 1;
}

int Logics_PWM_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* x = static_cast<PWM*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Duty")) *out = reinterpret_cast<void**>(&x->duty);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Interval")) *out = reinterpret_cast<void**>(&x->intervalInput);
    else return 0;
    return 1;
}

void Logics_PWM_Work(void* p, double now, int) {
    auto* x = static_cast<PWM*>(p);
    if (x->duty == nullptr || std::isnan(*x->duty)) return;
    const double duty = *x->duty;
    const double asked = x->intervalInput != nullptr ? *x->intervalInput : x->interval;
    // An unusable input value is skipped and the previous usable interval stays in force.
    if (Usable(x, asked)) x->lastInterval = asked;
    const double interval = x->lastInterval;
    // At the ends there is nothing to modulate; lastSwitch is left as it was.
    if (duty <= 0 || duty >= 100) {
        x->output = duty >= 100;
        x->timeToNext = 0;
        return;
    }
    // With interval 240 and minWidth 1, duty 25 gives 60 on and 180 off; duty 0.2 gives 0.48,
    // raised to 1 on and 239 off.
    const double on = duty / 100.0 * interval;
    double onTime = on, offTime = interval - on;
    if (x->minWidth > on) {
        onTime = x->minWidth;
        offTime = interval - x->minWidth;
    } else if (x->minWidth > interval - on) {
        onTime = interval - x->minWidth;
        offTime = x->minWidth;
    }
    // StartMode true begins with the off phase instead of switching on at once.
    if (x->startMode && x->lastSwitch == -std::numeric_limits<double>::infinity()) x->lastSwitch = now;
    const double due = x->lastSwitch + (x->output ? onTime : offTime);
    x->timeToNext = due - now;
    if (due <= now) {
        x->output = !x->output;
        // Counted from now, not from due, so a late pass moves the later switches too.
        x->lastSwitch = now;
    }
    if (x->timeToNext < 0) x->timeToNext = 0;
}

void Logics_PWM_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

int Logics_PWM_Initialize(LogicsBlock* block, void** instance) {
    auto* x = static_cast<PWM*>(WAllocator_Alloc(sizeof(PWM)));
    if (x == nullptr) return -1;
    memset(x, 0, sizeof(PWM));
    x->block = block;
    x->minWidth = LogicsBlock_ConstantOr(block, "MinWidth", kDefaultMinWidth);
    if (x->minWidth < 0) x->minWidth = kDefaultMinWidth;
    x->interval = LogicsBlock_ConstantOr(block, "Interval", kDefaultInterval);
    // Interval 3 with MinWidth 2 fails (3 < 4), but passes once minWidth is 1; interval 1 still
    // fails and becomes 240.
    if (!Usable(x, x->interval)) {
        x->minWidth = kDefaultMinWidth;
        if (!Usable(x, x->interval)) x->interval = kDefaultInterval;
    }
    x->lastInterval = x->interval;
    LogicsBlock_GetConstant_BOOL(block, "StartMode", &x->startMode);
    // Makes the first modulated pass due at once, unless StartMode replaces it with now.
    x->lastSwitch = -std::numeric_limits<double>::infinity();
    block->ops = {Logics_PWM_GetOutputPtr, Logics_PWM_GetInputPtr, Logics_PWM_Work, Logics_PWM_Dispose};
    *instance = x;
    return 0;
}
