// 614 MinOnMinOff: holds each output state for at least MinOn or MinOff seconds, across
// restarts. The running hold is timed on the monotonic clock; its end is also stored in
// wall seconds ("nextTime") so that a restart resumes it, bounded to the longest hold
// so that a wall clock set back or forward never stretches or cuts it.
#include <algorithm>
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/TimeBlocks.h"

namespace {

struct MinOnMinOff {
    LogicsBlock* block;
    u8* input;
    double* minOnInput;
    double* minOffInput;
    u8 output;
    u8 blocked;
    double time;
    double minOn;
    double minOff;
    u8 started;
    u8 holding;
    double holdEnd;      // monotonic s, while holding
    u8 resumed;          // the stored hold has been carried onto the monotonic clock
    double resumeLeft;   // s of a stored hold left at creation; < 0 none
};

double WallSeconds() { return static_cast<double>(SystemTimeMS()) / 1000.0; }

// "nextTime" with an immediate write, unless the storage already holds that number.
void StoreNextTime(LogicsBlock* block, double value) {
    json_t* held = nullptr;
    if (LogicsBlock_GetStorageValue(block, "nextTime", &held) == 0 && json_is_number(held) &&
        json_number_value(held) == value) {
        return;
    }
    LogicsBlock_SetStorageValue(block, "nextTime", json_real(value), 1);
}

int Logics_MinOnMinOff_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* x = static_cast<MinOnMinOff*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Output")) *out = &x->output;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Blocked")) *out = &x->blocked;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Time")) *out = &x->time;
    else return 0;
    return 1;
}

int Logics_MinOnMinOff_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* x = static_cast<MinOnMinOff*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Input")) *out = reinterpret_cast<void**>(&x->input);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "MinOn")) *out = reinterpret_cast<void**>(&x->minOnInput);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "MinOff")) *out = reinterpret_cast<void**>(&x->minOffInput);
    else return 0;
    return 1;
}

void Logics_MinOnMinOff_Work(void* p, double now, int) {
    auto* x = static_cast<MinOnMinOff*>(p);
    if (!x->resumed) {
        x->resumed = 1;
        if (x->resumeLeft >= 0) {
            x->holding = 1;
            x->holdEnd = now + x->resumeLeft;
        }
    }
    if (x->input == nullptr) {
        x->output = 0;
        x->time = 0;
        return;
    }
    if (!x->started) {
        x->started = 1;
        return;
    }
    const double minOn = LogicsPin_FiniteOr(x->minOnInput, x->minOn);
    const double minOff = LogicsPin_FiniteOr(x->minOffInput, x->minOff);
    const u8 in = *x->input == 1;
    if (x->holding) {
        if (x->holdEnd <= now) {
            x->holding = 0;
            LogicsBlock_SetStorage_Bool(x->block, "currentOutput", x->output);
            StoreNextTime(x->block, 0);
        }
    } else if (in != x->output) {
        const double hold = in ? minOn : minOff;
        x->holding = 1;
        x->holdEnd = now + hold;
        x->output = in;
        LogicsBlock_SetStorage_Bool(x->block, "currentOutput", in);
        StoreNextTime(x->block, WallSeconds() + hold);
    }
    x->blocked = x->holding && x->holdEnd > now;
    x->time = x->blocked ? x->holdEnd - now : 0;
}

void Logics_MinOnMinOff_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

int Logics_MinOnMinOff_Initialize(LogicsBlock* block, void** instance) {
    auto* x = static_cast<MinOnMinOff*>(WAllocator_Alloc(sizeof(MinOnMinOff)));
    if (x == nullptr) return -1;
    memset(x, 0, sizeof(MinOnMinOff));
    x->block = block;
    x->minOn = LogicsBlock_ConstantOr(block, "MinOn", 60.0);
    x->minOff = LogicsBlock_ConstantOr(block, "MinOff", 60.0);
    x->resumeLeft = -1;
    LogicsBlock_GetStorage_Bool(block, "currentOutput", &x->output);
    double nextTime = 0;
    if (LogicsBlock_GetStorage_WLDEC(block, "nextTime", &nextTime) == 0 && std::isfinite(nextTime) && nextTime != 0) {
        const double longest = std::max(0.0, std::max(x->minOn, x->minOff));
        x->resumeLeft = std::clamp(nextTime - WallSeconds(), 0.0, longest);
    }
    block->ops = {Logics_MinOnMinOff_GetOutputPtr, Logics_MinOnMinOff_GetInputPtr, Logics_MinOnMinOff_Work,
                  Logics_MinOnMinOff_Dispose};
    *instance = x;
    return 0;
}
