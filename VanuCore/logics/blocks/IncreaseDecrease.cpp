// 607 IncreaseDecrease: drives a floating actuator with open and close pulses and
// estimates its position from run time; closes it fully once after creation.
#include <cmath>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/ActuatorBlocks.h"
#include "VanuCore/logics/blocks/GateBlocks.h"

namespace {

// The pointers are input slots, null while unconnected. The position is only an estimate, in the
// units of min and max, since nothing here reads a feedback signal.
struct IncreaseDecrease {
    LogicsBlock* block;
    double* input;
    u8* disable;
    double position;
    u8 increase;
    u8 decrease;
    double startup;
    double time;
    double max;
    double min;
    // Band beside each end of the range in which a target keeps the pulse towards that end
    // switched on.
    double edges;
    double deadZone;
    double lastTime;    // monotonic s
    // Latch: set when the gap exceeds deadZone and cleared when the target is reached, so a
    // started move is finished instead of stopping at the border of the dead zone.
    u8 moving;
    double startupEnd;  // 0 not begun, -1 done
};

int Logics_IncreaseDecrease_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* b = static_cast<IncreaseDecrease*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Position")) *out = &b->position;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Increase")) *out = &b->increase;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Decrease")) *out = &b->decrease;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Startup")) *out = &b->startup;
    else return 0;
    return 1;
}

// Returns the address of the slot itself, so the caller can point it at another block's output.
int Logics_IncreaseDecrease_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* b = static_cast<IncreaseDecrease*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Input")) *out = reinterpret_cast<void**>(&b->input);
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Disable")) *out = reinterpret_cast<void**>(&b->disable);
    else return 0;
    return 1;
}

// Each pass clears both pulses and then goes through disable, closing run and positioning in that
// order. Every early return therefore leaves the pulses off, except while closing.
void Logics_IncreaseDecrease_Work(void* p, double now, int) {
    auto* b = static_cast<IncreaseDecrease*>(p);
    b->increase = 0;
    b->decrease = 0;
    if (LogicsPin_IsOne(b->disable)) {
        // Keeps the disabled time out of the next step, as the actuator did not run in it.
        b->lastTime = now;
        // An interrupted closing run leaves the position unknown: it starts over.
        if (b->startupEnd > 0) b->startupEnd = 0;
        return;
    }
    // This pass only sets the deadline; the closing pulse begins on the next one. With a time of
    // 120 and now at 1000, the run ends at 1120, and at 1030 Startup shows 90.
    if (b->startupEnd == 0) {
        b->startupEnd = now + b->time;
        b->startup = b->time;
        return;
    }
    if (b->startupEnd > now) {
        b->position = 0;
        b->decrease = 1;
        b->startup = b->startupEnd - now;
        return;
    }
    if (b->startupEnd > 0) {
        b->startup = 0;
        b->startupEnd = -1.0;
        b->lastTime = now;  // the run time so far went into closing
    }
    if (b->input == nullptr) return;
    // Without an earlier time there is no run time to turn into travel, so such a pass only
    // records now.
    if (b->lastTime != 0) {
        double target = *b->input;
        if (target < b->min) target = b->min;
        if (target > b->max) target = b->max;
        // With a dead zone of 0.2 and a position of 50, a target of 50.1 starts nothing, while
        // 50.3 starts a move that runs until 50.3 is reached.
        if (b->moving || std::fabs(b->position - target) > b->deadZone) {
            b->moving = 1;
            // Full range divided by full travel time gives the speed: 100 / 120 is about 0.83 per
            // second, so a pass after 0.6 s moves the estimate by 0.5.
            const double step = (b->max - b->min) / b->time * (now - b->lastTime);
            if (b->position >= target) {
                b->decrease = 1;
                b->position -= step;
                // A step past the target is cut back to it, so the estimate cannot swing around
                // the target.
                if (b->position <= target) {
                    b->moving = 0;
                    b->position = target;
                }
            } else {
                b->increase = 1;
                b->position += step;
                if (b->position >= target) {
                    b->moving = 0;
                    b->position = target;
                }
            }
        }
        // Near an end the pulse stays on even when the estimate has arrived, which drives the
        // actuator fully home despite estimation errors. With min 0 and edges 0.2, a target of 0.1
        // holds Decrease on.
        if (b->min + b->edges > target) b->decrease = 1;
        else if (b->max - b->edges < target) b->increase = 1;
    }
    b->lastTime = now;
}

void Logics_IncreaseDecrease_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

int Logics_IncreaseDecrease_Initialize(LogicsBlock* block, void** instance) {
    auto* b = static_cast<IncreaseDecrease*>(WAllocator_Alloc(sizeof(IncreaseDecrease)));
    if (b == nullptr) return -1;
    *b = {};
    // The zeroed startupEnd makes the first enabled pass begin the closing run.
    b->block = block;
    block->ops = {Logics_IncreaseDecrease_GetOutputPtr, Logics_IncreaseDecrease_GetInputPtr,
                  Logics_IncreaseDecrease_Work, Logics_IncreaseDecrease_Dispose};
    b->time = 120.0;
    b->max = 100.0;
    b->min = 0.0;
    b->edges = 0.2;
    b->deadZone = 0.2;
    LogicsBlock_GetConstant_WLDEC(block, "Time", &b->time);
    LogicsBlock_GetConstant_WLDEC(block, "Max", &b->max);
    LogicsBlock_GetConstant_WLDEC(block, "Min", &b->min);
    LogicsBlock_GetConstant_WLDEC(block, "Edges", &b->edges);
    LogicsBlock_GetConstant_WLDEC(block, "DeadZone", &b->deadZone);
    // A travel time or range that gives no finite positive speed takes the defaults.
    if (!(b->time > 0) || !std::isfinite(b->time)) b->time = 120.0;
    // The negated comparison also catches NaN. Both limits are replaced together, since one
    // default beside one configured limit could still be an empty range.
    if (!(b->max > b->min) || !std::isfinite(b->max - b->min)) {
        b->max = 100.0;
        b->min = 0.0;
    }
    if (!(b->deadZone >= 0)) b->deadZone = 0.2;
    // A positive infinite edge would make the test at the lower end true for every finite target
    // and hold Decrease on.
    if (!std::isfinite(b->edges)) b->edges = 0.2;
    *instance = b;
    return 0;
}
