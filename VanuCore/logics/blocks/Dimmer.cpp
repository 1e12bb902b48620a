// 307 Dimmer: a light level driven by a push button (short press toggles, hold fades
// with a pause at each end, a double press reverses), by fade and set commands and by
// an input level; Output is kept at Off or within Min..Max.
#include <cmath>
#include <cstddef>
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/BlockConstants.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/SequencerBlocks.h"

namespace {

// Turns button, command and level inputs into one output level. Each pass of Work first settles
// the limits, then lets the button, the toggle, the Up and Down fades, the set commands and the
// input level change output in that order, so a later one overrides an earlier one. Only after
// that is the level brought into range and the status flags derived from it. The button and the Up
// and Down commands share lastFade, and Toggle, SetLast and TempInput share last.
constexpr double kDefaultSpeed = 5;

struct Dimmer {
    LogicsBlock* block;
    u8* push;
    u8* toogle;
    u8* up;
    u8* down;
    u8* setMax;
    u8* setMin;
    u8* setLast;
    u8* setOff;
    u8* setInput;
    u8* holdInput;
    u8* tempInput;
    double* input;
    double* maxIn;
    double* minIn;
    double* speedIn;
    double output;
    u8 active;
    u8 atMax;
    u8 atMin;
    double delayOut;
    // Working values of this pass.
    double max, min, off, speed, delay;
    // Configured values.
    double maxValue, minValue, speedValue, delayValue, offValue;
    int direction;        // 0 up, else down
    double holdDeadline;  // monotonic s, 0 none
    double windowEnd;     // double-press window
    double pauseEnd;      // end pause
    // Time of the latest fade step; 0 makes the next Fade call record the time without moving the
    // level.
    double lastFade;
    double last;          // the level a toggle returns to
    u8 toogleEdge, upEdge, downEdge, setInputEdge, tempInputEdge;
};

struct BoolPin {
    const char* name;
    size_t offset;
};
// GetInputPtr adds the offset to the instance address and hands the result out as a pointer slot,
// so an entry must name a u8* field.
const BoolPin kBoolPins[] = {
    {"Push", offsetof(Dimmer, push)},         {"Toogle", offsetof(Dimmer, toogle)},
    {"Up", offsetof(Dimmer, up)},             {"Down", offsetof(Dimmer, down)},
    {"SetMax", offsetof(Dimmer, setMax)},     {"SetMin", offsetof(Dimmer, setMin)},
    {"SetLast", offsetof(Dimmer, setLast)},   {"SetOff", offsetof(Dimmer, setOff)},
    {"SetInput", offsetof(Dimmer, setInput)}, {"HoldInput", offsetof(Dimmer, holdInput)},
    {"TempInput", offsetof(Dimmer, tempInput)},
};

int Logics_Dimmer_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* d = static_cast<Dimmer*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Output")) *out = &d->output;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Active")) *out = &d->active;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "AtMax")) *out = &d->atMax;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "AtMin")) *out = &d->atMin;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Delay")) *out = &d->delayOut;
    else return 0;
    return 1;
}

int Logics_Dimmer_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* d = static_cast<Dimmer*>(p);
    for (const BoolPin& pin : kBoolPins) {
        if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, pin.name)) {
            *out = reinterpret_cast<void**>(reinterpret_cast<char*>(d) + pin.offset);
            return 1;
        }
    }
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Input")) *out = reinterpret_cast<void**>(&d->input);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "MaxValue")) *out = reinterpret_cast<void**>(&d->maxIn);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "MinValue")) *out = reinterpret_cast<void**>(&d->minIn);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Speed")) *out = reinterpret_cast<void**>(&d->speedIn);
    else return 0;
    return 1;
}

// Fade divides by the speed, so zero, negative, infinite and NaN values are refused.
bool IsSpeed(double v) { return std::isfinite(v) && v > 0; }

// up: +1 or -1. The first call of a fade only records the time.
void Fade(Dimmer* d, double t, int up) {
    // Speed is the number of seconds for the full range. With Max 100, Min 10 and Speed 5, a pass
    // 0.1 s after the last one moves 90 / 5 * 0.1 = 1.8. A step may overshoot the range; Work
    // limits it at the end of the pass.
    if (d->lastFade > 0) {
        // No range, no step (Min = Max would give 0 / 0).
        const double step = d->max == d->min ? 0 : (d->max - d->min) / d->speed * (t - d->lastFade);
        d->output += up * step;
    }
    d->lastFade = t;
}

// From 60 with Off 0, the first call stores 60 in last and writes 0, and the next call brings 60
// back.
void Toggle(Dimmer* d) {
    if (d->output > d->off) {
        d->last = d->output;
        d->output = d->off;
    } else {
        d->output = d->last;
    }
}

// Runs once a pass and keeps its place in three times: holdDeadline is set while the button is
// down, windowEnd while a short press waits to become a toggle, and pauseEnd while a fade rests at
// an end. With Delay 1, a press at 10.0 released at 10.3 opens a window to 10.8, and the first
// released pass from then on toggles.
void Push(Dimmer* d, double t) {
    if (*d->push == 1) {
        // A press inside the window reverses the fade direction and cancels the waiting toggle.
        if (d->windowEnd > 0) {
            d->direction = d->direction == 0 ? 1 : 0;
            d->windowEnd = 0;
        }
        // First pass of a press: start the hold time and clear what an earlier fade left behind.
        if (d->holdDeadline == 0) {
            d->holdDeadline = t + d->delay;
            d->pauseEnd = 0;
            d->lastFade = 0;
            return;
        }
        if (d->holdDeadline > t) {
            d->delayOut = d->holdDeadline - t;
            return;
        }
        d->delayOut = 0;
        // The level can still move in the current direction; otherwise it has reached that end and
        // the pause below begins.
        if (d->direction == 0 ? d->max > d->output : d->min < d->output) {
            Fade(d, t, d->direction == 0 ? 1 : -1);
            d->pauseEnd = 0;
            return;
        }
        if (d->pauseEnd == 0) {
            d->pauseEnd = t + d->delay;
        } else if (t >= d->pauseEnd) {
            // Without this reset the pause would count as fade time: a 1 s pause at Speed 5 over a
            // range of 90 would jump by 18.
            d->lastFade = 0;
            d->direction = d->direction == 0 ? 1 : 0;
        } else {
            d->delayOut = d->pauseEnd - t;
        }
        return;
    }
    if (d->windowEnd == 0) {
        // Only a release before the hold deadline counts as a short press. A release after fading
        // opens no window, so the faded level stays.
        if (d->holdDeadline > 0 && d->holdDeadline > t) d->windowEnd = t + d->delay * 0.5;
        d->delayOut = 0;
    } else if (t >= d->windowEnd) {
        d->windowEnd = 0;
        Toggle(d);
    } else {
        d->delayOut = d->windowEnd - t;
    }
    // Marks the button as up, so the next press starts a new hold time.
    d->holdDeadline = 0;
}

// A rising edge of a BOOL input: true once per press.
bool Rising(const u8* pin, u8* edge) {
    if (*pin != 1) {
        *edge = 0;
        return false;
    }
    // The edge byte starts at 0, so an input already at 1 on the first pass counts as a press.
    if (*edge) return false;
    *edge = 1;
    return true;
}

void Logics_Dimmer_Work(void* p, double t, int) {
    auto* d = static_cast<Dimmer*>(p);
    // The working values are reloaded on each pass, so a limit or speed input that is disconnected
    // gives way to the configured value again.
    d->max = d->maxValue;
    d->min = d->minValue;
    d->speed = d->speedValue;
    d->delay = d->delayValue;
    d->off = d->offValue;
    // last starts at 0. Raising it to the configured minimum makes the first toggle go to 10 with
    // the default constants instead of staying at Off.
    if (d->minValue > d->last) d->last = d->minValue;
    if (d->maxIn != nullptr) d->max = *d->maxIn;
    if (d->minIn != nullptr) d->min = *d->minIn;
    // A Speed of 0 or below would fade in no time or backwards: the configured one holds.
    if (d->speedIn != nullptr && IsSpeed(*d->speedIn)) d->speed = *d->speedIn;
    // Off lifts Min first and Min then lifts Max, which keeps Off <= Min <= Max for the range
    // check below. Off 20, Min 10 and Max 15 become 20, 20 and 20.
    if (d->off > d->min) d->min = d->off;
    if (d->max < d->min) d->max = d->min;

    if (d->push != nullptr) Push(d, t);
    if (d->toogle != nullptr && Rising(d->toogle, &d->toogleEdge)) Toggle(d);
    if (d->up != nullptr) {
        if (*d->up == 1) {
            // A new press drops the old fade time, or the idle time since then would be added as
            // one large step.
            if (!d->upEdge) d->lastFade = 0;
            d->upEdge = 1;
            Fade(d, t, 1);
        } else {
            d->upEdge = 0;
        }
    }
    if (d->down != nullptr) {
        if (*d->down == 1) {
            if (!d->downEdge) d->lastFade = 0;
            d->downEdge = 1;
            // While Up is also held, its Fade has just recorded t, so the elapsed time here is 0
            // and Up wins.
            Fade(d, t, -1);
        } else {
            d->downEdge = 0;
        }
    }
    // These commands act on each pass while they are 1, and the last in order wins: SetMax
    // together with SetOff gives Off. They leave last unchanged.
    if (LogicsPin_IsOne(d->setMax)) d->output = d->max;
    if (LogicsPin_IsOne(d->setMin)) d->output = d->min;
    if (LogicsPin_IsOne(d->setLast)) d->output = d->last;
    if (LogicsPin_IsOne(d->setOff)) d->output = d->off;
    if (d->input != nullptr) {
        if (d->setInput != nullptr && Rising(d->setInput, &d->setInputEdge)) d->output = *d->input;
        if (LogicsPin_IsOne(d->holdInput)) d->output = *d->input;
        if (d->tempInput != nullptr) {
            // The level from before TempInput is kept in last and restored when the input drops. A
            // toggle to Off in between overwrites last, and the restored level is then that newer
            // one.
            if (*d->tempInput == 1 && !d->tempInputEdge) {
                d->tempInputEdge = 1;
                d->last = d->output;
                d->output = *d->input;
            } else if (*d->tempInput != 1 && d->tempInputEdge) {
                d->tempInputEdge = 0;
                d->output = d->last;
            }
        }
    }

    // NaN fails the range comparisons below, and later fade steps added to it would stay NaN.
    if (std::isnan(d->output)) d->output = 0;
    // With Off 0 and Min 10, a level of 8.2 rises to 10 and -3 becomes 0. A fade up from Off
    // therefore jumps to Min on its first step.
    if (d->output > d->max) d->output = d->max;
    else if (d->output < d->off) d->output = d->off;
    else if (d->output != d->off && d->output < d->min) d->output = d->min;
    // Exact comparison works because the limits are assigned to output unchanged. With Min equal
    // to Off, AtMin is 1 while Active is 0.
    d->atMax = d->output == d->max;
    d->atMin = d->output == d->min;
    d->active = d->output != d->off;
}

void Logics_Dimmer_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

int Logics_Dimmer_Initialize(LogicsBlock* block, void** instance) {
    auto* d = static_cast<Dimmer*>(WAllocator_Alloc(sizeof(Dimmer)));
    if (d == nullptr) return -1;
    memset(d, 0, sizeof(Dimmer));
    d->block = block;
    d->maxValue = LogicsBlock_ConstantOr(block, "MaxValue", 100);
    d->minValue = LogicsBlock_ConstantOr(block, "MinValue", 10);
    d->offValue = LogicsBlock_ConstantOr(block, "OffValue", 0);
    d->speedValue = LogicsBlock_ConstantOr(block, "Speed", kDefaultSpeed);
    if (!IsSpeed(d->speedValue)) d->speedValue = kDefaultSpeed;
    d->delayValue = LogicsBlock_ConstantOr(block, "Delay", 1);
    // An infinite or NaN delay would give a hold deadline that is never reached, so it falls back
    // to 1 s; a negative one becomes 0.
    if (!std::isfinite(d->delayValue)) d->delayValue = 1;
    if (d->delayValue < 0) d->delayValue = 0;
    // The first hold starts downward. From the initial level of 0 with Delay 1 it meets the low
    // end after 1 s, rests there for another second and then turns upward.
    d->direction = 1;
    block->ops = {Logics_Dimmer_GetOutputPtr, Logics_Dimmer_GetInputPtr, Logics_Dimmer_Work, Logics_Dimmer_Dispose};
    *instance = d;
    return 0;
}
