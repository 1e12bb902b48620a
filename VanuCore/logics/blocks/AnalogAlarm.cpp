// 1303 AnalogAlarm: a high (Type 0) or low (Type 1) limit alarm on a decimal input,
// with a delay on the way in and a differential on the way out.
#include <cmath>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/AlarmBlocks.h"
#include "VanuCore/logics/blocks/GateBlocks.h"

namespace {

// Compares a decimal input with a limit and raises Status once the limit has been reached for the
// whole delay. Work steps through three states held in status and delayStart: idle, delay running
// and alarm on; Reset leads back to idle. The limit is Reference plus ReferenceShift, and the
// decimal settings start as constants that connected pins overwrite. The alarm clears at a point
// moved away from the limit by Differential, so an input hovering at the limit does not toggle it.
struct AnalogAlarm {
    LogicsBlock* block;
    double* input;
    double* reference;
    double* referenceShift;
    double* differential;
    double* delayTime;
    u8* disable;
    u8 status;
    double timeToAlarm;
    // A value other than 0 or 1 matches no condition in Work, so no alarm is raised.
    u32 type;
    double referenceValue;
    double referenceShiftValue;
    double differentialValue;
    double delayTimeValue;
    double delayStart;  // monotonic s; 0 when no delay runs
};

int Logics_AnalogAlarm_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* a = static_cast<AnalogAlarm*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Status")) *out = &a->status;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "TimeToAlarm")) *out = &a->timeToAlarm;
    else return 0;
    return 1;
}

int Logics_AnalogAlarm_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* a = static_cast<AnalogAlarm*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Input")) *out = reinterpret_cast<void**>(&a->input);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Reference")) *out = reinterpret_cast<void**>(&a->reference);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "ReferenceShift")) *out = reinterpret_cast<void**>(&a->referenceShift);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Differential")) *out = reinterpret_cast<void**>(&a->differential);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "DelayTime")) *out = reinterpret_cast<void**>(&a->delayTime);
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Disable")) *out = reinterpret_cast<void**>(&a->disable);
    else return 0;
    return 1;
}

// Leaves the settings alone and clears only the alarm and its delay.
void Reset(AnalogAlarm* a) {
    a->status = 0;
    a->timeToAlarm = 0;
    a->delayStart = 0;
}

void Logics_AnalogAlarm_Work(void* p, double nowS, int) {
    auto* a = static_cast<AnalogAlarm*>(p);
    // An unconnected input freezes the block: Status and a running delay keep their last values.
    if (a->input == nullptr) return;
    // Disable clears a standing alarm as well, and pins are not taken over as settings while it is
    // on.
    if (LogicsPin_IsOne(a->disable)) {
        Reset(a);
        return;
    }
    // A connected input becomes the setting and stays when it is unconnected later.
    if (a->reference != nullptr) a->referenceValue = *a->reference;
    if (a->referenceShift != nullptr) a->referenceShiftValue = *a->referenceShift;
    if (a->differential != nullptr) a->differentialValue = *a->differential;
    if (a->delayTime != nullptr) a->delayTimeValue = *a->delayTime;
    // With a NaN the elapsed test below would stay false and the alarm would never come, so it
    // counts as no delay.
    const double delay = std::isnan(a->delayTimeValue) ? 0.0 : a->delayTimeValue;
    const double limit = a->referenceValue + a->referenceShiftValue;
    const double x = *a->input;
    if (a->status) {
        // With Reference 80, ReferenceShift 2 and Differential 5 the limit is 82: a high alarm
        // clears at 77, a low one at 87. No delay applies on the way out.
        if ((a->type == 0 && x <= limit - a->differentialValue) || (a->type == 1 && x >= limit + a->differentialValue))
            Reset(a);
        return;
    }
    // Reaching the limit exactly counts. A NaN input fails both tests, so it resets a running
    // delay.
    const bool condition = (a->type == 0 && x >= limit) || (a->type == 1 && x <= limit);
    // One pass off the condition discards the time already run; the delay starts over.
    if (!condition) {
        Reset(a);
    } else if (a->delayStart <= 0) {
        // The first pass only starts the clock, so even a delay of 0 raises the alarm one pass
        // later.
        a->delayStart = nowS;
        a->timeToAlarm = delay;
    } else if (a->delayStart + delay <= nowS) {
        a->status = 1;
        a->timeToAlarm = 0;
    } else {
        // With a start at 100 s and a delay of 10 s, TimeToAlarm is 6 at 104 s and the alarm comes
        // at 110 s.
        a->timeToAlarm = a->delayStart + delay - nowS;
    }
}

void Logics_AnalogAlarm_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

int Logics_AnalogAlarm_Initialize(LogicsBlock* block, void** instance) {
    // Zeroed memory leaves the pins unconnected, the alarm off and no delay running.
    auto* a = static_cast<AnalogAlarm*>(WAllocator_Calloc(sizeof(AnalogAlarm)));
    if (a == nullptr) return -1;
    a->block = block;
    block->ops = {Logics_AnalogAlarm_GetOutputPtr, Logics_AnalogAlarm_GetInputPtr, Logics_AnalogAlarm_Work,
                  Logics_AnalogAlarm_Dispose};
    LogicsBlock_GetConstant_ENUM(block, "Type", &a->type);
    LogicsBlock_GetConstant_WLDEC(block, "Reference", &a->referenceValue);
    LogicsBlock_GetConstant_WLDEC(block, "ReferenceShift", &a->referenceShiftValue);
    LogicsBlock_GetConstant_WLDEC(block, "Differential", &a->differentialValue);
    LogicsBlock_GetConstant_WLDEC(block, "DelayTime", &a->delayTimeValue);
    *instance = a;
    return 0;
}
