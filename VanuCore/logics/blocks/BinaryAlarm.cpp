// 305 BinaryAlarm: latches when its input rises LatchCount times within one window of
// LatchTime seconds (with LatchTime 0: LatchCount rises since the last reset).
#include <cmath>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/AlarmBlocks.h"
#include "VanuCore/logics/blocks/GateBlocks.h"

namespace {

// Settings, counters and edge memory of one alarm; the outputs are read directly from these
// fields.
struct BinaryAlarm {
    LogicsBlock* block;
    u8* input;
    u8* reset;
    double* latchTime;
    double* latchCount;
    u8 status;
    u8 latch;
    // Whole seconds left in the window, or the full LatchTime while latched.
    double latchTimer;
    double latchCounter;
    double latchTimeValue;
    double latchCountValue;
    // Input as last evaluated, for finding rises. Reset leaves it alone, so an input that stays at
    // 1 through a reset is not counted as a new rise.
    u8 lastInput;
    double windowStart;  // monotonic s; 0 before the first window
};

int Logics_BinaryAlarm_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* b = static_cast<BinaryAlarm*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Status")) *out = &b->status;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Latch")) *out = &b->latch;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "LatchCounter")) *out = &b->latchCounter;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "LatchTimer")) *out = &b->latchTimer;
    else return 0;
    return 1;
}

int Logics_BinaryAlarm_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* b = static_cast<BinaryAlarm*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Input")) *out = reinterpret_cast<void**>(&b->input);
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Reset")) *out = reinterpret_cast<void**>(&b->reset);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "LatchTime")) *out = reinterpret_cast<void**>(&b->latchTime);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "LatchCount")) *out = reinterpret_cast<void**>(&b->latchCount);
    else return 0;
    return 1;
}

void Logics_BinaryAlarm_Work(void* p, double nowS, int) {
    auto* b = static_cast<BinaryAlarm*>(p);
    // Reset comes before the input check, so it also works with no Input connected. It acts on the
    // level: while it is 1, every pass clears the alarm again.
    if (LogicsPin_IsOne(b->reset)) {
        b->status = 0;
        b->latch = 0;
        b->latchTimer = 0;
        b->latchCounter = 0;
        b->windowStart = 0;
    }
    if (b->input == nullptr) return;
    // Inputs count for this pass only; the settings keep their values.
    const double t = b->latchTime != nullptr ? *b->latchTime : b->latchTimeValue;
    const double n = b->latchCount != nullptr ? *b->latchCount : b->latchCountValue;
    // Once latched, the input is no longer looked at and only Reset leads out. The counter shows
    // one more than the limit, 4 for a LatchCount of 3.
    if (b->latch) {
        b->status = 1;
        b->latchTimer = t;
        b->latchCounter = n + 1;
        return;
    }
    // Without a positive LatchTime (NaN included) counting is open all the time. Otherwise a
    // window that started at 100 with LatchTime 10 is open until just before 110.
    const bool open = !(t > 0) || (b->windowStart != 0 && b->windowStart + t > nowS);
    if (!open) {
        // The pass that starts a window does not evaluate the input or touch lastInput, so a rise
        // arriving now is counted on the next pass if the input is still 1.
        b->windowStart = nowS;
        b->latchCounter = 0;
    } else {
        const u8 in = *b->input == 1 ? 1 : 0;
        if (in != b->lastInput) {
            if (in) {
                b->latchCounter += 1;
                // With LatchCount 3 the third rise latches; with 0 or 1 the first one does. Status
                // follows in the same pass.
                if (b->latchCounter >= n) b->latch = 1;
            }
            b->lastInput = in;
        }
        b->status = b->latch ? 1 : in;
    }
    // A window started at 100 with LatchTime 10 shows floor(6.5) = 6 at 103.5.
    b->latchTimer = t > 0 ? std::floor(b->windowStart + t - nowS) : 0;
}

void Logics_BinaryAlarm_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

int Logics_BinaryAlarm_Initialize(LogicsBlock* block, void** instance) {
    auto* b = static_cast<BinaryAlarm*>(WAllocator_Calloc(sizeof(BinaryAlarm)));
    if (b == nullptr) return -1;
    b->block = block;
    block->ops = {Logics_BinaryAlarm_GetOutputPtr, Logics_BinaryAlarm_GetInputPtr, Logics_BinaryAlarm_Work,
                  Logics_BinaryAlarm_Dispose};
    LogicsBlock_GetConstant_WLDEC(block, "LatchTime", &b->latchTimeValue);
    LogicsBlock_GetConstant_WLDEC(block, "LatchCount", &b->latchCountValue);
    *instance = b;
    return 0;
}
