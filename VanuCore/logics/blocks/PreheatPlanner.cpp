// 615 PreheatPlanner: the pins of a planner that turns heating on ahead of a set point;
// it computes nothing yet, so Active stays false and TimeToOn 0. It keeps no file.
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/TimeBlocks.h"

namespace {

// Provides the block's instance and its wiring. Initialize allocates and zeroes the instance,
// reads the constants and installs the ops. The lookups then hand out output addresses inside the
// instance and the slots where input addresses are stored, so the instance must stay in place
// until Dispose frees it.
struct PreheatPlanner {
    LogicsBlock* block;
    double* indoorTemp;
    double* setpoint;
    double* outdoorTemp;
    double* leadTimeInput;
    u8 active;
    double timeToOn;
    double leadTime;
    u8 useWeatherForecast;
};

// Returns 1 on a match; for an unknown pin it returns 0 and leaves out untouched.
int Logics_PreheatPlanner_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* x = static_cast<PreheatPlanner*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Active")) *out = &x->active;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "TimeToOn")) *out = &x->timeToOn;
    else return 0;
    return 1;
}

int Logics_PreheatPlanner_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* x = static_cast<PreheatPlanner*>(p);
    double** slot = nullptr;
    // The name is compared with itself, so only the kind decides here; the comparisons below pick
    // the pin.
    if (!LogicsPin_Is(kind, LogicsPinKind_DEC, name, name)) return 0;
    if (strcmp(name, "IndoorTemp") == 0) slot = &x->indoorTemp;
    else if (strcmp(name, "Setpoint") == 0) slot = &x->setpoint;
    else if (strcmp(name, "OutdoorTemp") == 0) slot = &x->outdoorTemp;
    else if (strcmp(name, "LeadTime") == 0) slot = &x->leadTimeInput;
    else return 0;
    *out = reinterpret_cast<void**>(slot);
    return 1;
}

void Logics_PreheatPlanner_Work(void* p, double, int) {
    auto* x = static_cast<PreheatPlanner*>(p);
    x->active = 0;
    x->timeToOn = 0;
}

void Logics_PreheatPlanner_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

int Logics_PreheatPlanner_Initialize(LogicsBlock* block, void** instance) {
    auto* x = static_cast<PreheatPlanner*>(WAllocator_Alloc(sizeof(PreheatPlanner)));
    if (x == nullptr) return -1;
    // Leaves every input pointer null until it is wired, and the outputs at 0 before the first
    // pass.
    memset(x, 0, sizeof(PreheatPlanner));
    x->block = block;
    // 3600 applies when the constant gives no value.
    x->leadTime = LogicsBlock_ConstantOr(block, "LeadTime", 3600.0);
    LogicsBlock_GetConstant_BOOL(block, "UseWeatherForecast", &x->useWeatherForecast);
    block->ops = {Logics_PreheatPlanner_GetOutputPtr, Logics_PreheatPlanner_GetInputPtr, Logics_PreheatPlanner_Work,
                  Logics_PreheatPlanner_Dispose};
    *instance = x;
    return 0;
}
