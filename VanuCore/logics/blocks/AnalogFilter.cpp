// 714 AnalogFilter: an adaptive low-pass filter. Deviations below Threshold are smoothed
// harder (Level + Aggression) than larger ones (Level). The filter is set in time, not
// in passes: Level L closes the fraction dt / (L × 0.02 s + dt) of the deviation over a
// pass of dt seconds (1 / (L + 1) at 50 passes a second), so it settles in the same
// time at any pass rate. The output is kept in the block's storage and held for
// StartupTime seconds after creation.
#include <cmath>
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/logics/blocks/BlockConstants.h"
#include "VanuCore/logics/blocks/CounterBlocks.h"
#include "VanuCore/logics/blocks/GateBlocks.h"

namespace {

constexpr double kDefault = 10;
constexpr double kPassSeconds = 0.02;  // the pass time that Level counts in

struct AnalogFilter {
    LogicsBlock* block;
    double* input;
    u8* bypass;
    double* levelIn;
    double* thresholdIn;
    double* aggressionIn;
    double output;
    double strength;
    double startupTime;
    double level;
    double threshold;
    double aggression;
    double holdEnd;   // monotonic s, 0 before the first pass
    double lastTime;  // 0 before the first filtering pass
    double lastInput;
};

int Logics_AnalogFilter_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* f = static_cast<AnalogFilter*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Output")) *out = &f->output;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Strength")) *out = &f->strength;
    else return 0;
    return 1;
}

int Logics_AnalogFilter_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* f = static_cast<AnalogFilter*>(p);
    void* slot = nullptr;
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Input")) slot = &f->input;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Bypass")) slot = &f->bypass;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Level")) slot = &f->levelIn;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Threshold")) slot = &f->thresholdIn;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Aggression")) slot = &f->aggressionIn;
    else return 0;
    *out = static_cast<void**>(slot);
    return 1;
}

// A smoothing level: a number of 0 or more.
bool IsLevel(double v) { return std::isfinite(v) && v >= 0; }

void Logics_AnalogFilter_Work(void* p, double t, int cycle) {
    auto* f = static_cast<AnalogFilter*>(p);
    if (f->input == nullptr) return;
    if (f->levelIn != nullptr && IsLevel(*f->levelIn)) f->level = *f->levelIn;
    if (f->thresholdIn != nullptr) f->threshold = *f->thresholdIn;
    if (f->aggressionIn != nullptr && IsLevel(*f->aggressionIn)) f->aggression = *f->aggressionIn;
    if (f->holdEnd == 0) {
        f->holdEnd = t + f->startupTime;
        return;
    }
    if (f->holdEnd > t) return;
    const double x = *f->input;
    if (!std::isfinite(x)) return;  // a NaN would stay in Output for good
    if (f->lastTime == 0) {
        f->lastTime = t;
        f->lastInput = x;
    }
    if (LogicsPin_IsOne(f->bypass)) {
        f->output = x;
    } else {
        const double dt = t - f->lastTime;
        const double d = x - f->output;
        const double level = f->level + (f->threshold > std::fabs(d) ? f->aggression : 0);
        const double span = level * kPassSeconds + dt;
        f->strength = level;
        f->output = span > 0 ? f->output + d * dt / span : x;
        f->lastInput = x;
    }
    f->lastTime = t;
    if (cycle >= 0) LogicsBlock_SetStorage_WLDEC(f->block, "output", f->output);
}

void Logics_AnalogFilter_Dispose(void* p) { WAllocator_Free(p); }

double Level(LogicsBlock* block, const char* name) {
    const double v = LogicsBlock_ConstantOr(block, name, kDefault);
    if (IsLevel(v)) return v;
    wrintf("Logics_AnalogFilter_Initialize: %s %f refused, %.0f\r\n", name, v, kDefault);
    return kDefault;
}

}  // namespace

int Logics_AnalogFilter_Initialize(LogicsBlock* block, void** instance) {
    auto* f = static_cast<AnalogFilter*>(WAllocator_Alloc(sizeof(AnalogFilter)));
    if (f == nullptr) return -1;
    memset(f, 0, sizeof(AnalogFilter));
    f->block = block;
    f->startupTime = LogicsBlock_ConstantOr(block, "StartupTime", kDefault);
    f->level = Level(block, "Level");
    f->threshold = LogicsBlock_ConstantOr(block, "Threshold", kDefault);
    f->aggression = Level(block, "Aggression");
    f->output = LogicsBlock_RestoreOutput(block);
    block->ops = {Logics_AnalogFilter_GetOutputPtr, Logics_AnalogFilter_GetInputPtr, Logics_AnalogFilter_Work,
                  Logics_AnalogFilter_Dispose};
    *instance = f;
    return 0;
}
