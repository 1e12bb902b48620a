// 1001 Thermostat: on/off control around a set point with a hysteresis band, heating or
// cooling; a NaN Temperature turns it off with Error set.
#include <cmath>
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/RegulatorBlocks.h"
#include "VanuCore/logics/blocks/TimeBlocks.h"

namespace {

// The three input pointers are null while unconnected. setPoint and hysteresis start as the
// constants and then hold the last finite input value.
struct Thermostat {
    LogicsBlock* block;
    double* temperature;
    double* setPointInput;
    double* hysteresisInput;
    u8 active;
    u8 error;
    double setPoint;
    double hysteresis;
    u8 cooling;
};

int Logics_Thermostat_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* x = static_cast<Thermostat*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Active")) *out = &x->active;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Error")) *out = &x->error;
    else return 0;
    return 1;
}

// Gives out the address of the pointer field itself, so the caller can store the source's address
// there.
int Logics_Thermostat_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* x = static_cast<Thermostat*>(p);
    double** slot = nullptr;
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Temperature")) slot = &x->temperature;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "SetPoint")) slot = &x->setPointInput;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Hysteresis")) slot = &x->hysteresisInput;
    else return 0;
    *out = reinterpret_cast<void**>(slot);
    return 1;
}

void Logics_Thermostat_Work(void* p, double, int) {
    auto* x = static_cast<Thermostat*>(p);
    // Without a connected temperature both outputs keep their state.
    if (x->temperature == nullptr) return;
    const double t = *x->temperature;
    // Only NaN counts as an error. An infinite reading goes on to the comparisons, where plus
    // infinity is high and minus infinity is low.
    if (std::isnan(t)) {
        x->active = 0;
        x->error = 1;
        return;
    }
    x->error = 0;
    // The field is its own fallback, so an input that turns non-finite leaves the last good value
    // in force.
    x->setPoint = LogicsPin_FiniteOr(x->setPointInput, x->setPoint);
    x->hysteresis = LogicsPin_FiniteOr(x->hysteresisInput, x->hysteresis);
    // The hysteresis applies to each side. With 20 and 2, low means 18 or less and high means 22
    // or more; heating that came on at 18 stays on at 21 and goes off at 22.
    const bool low = t <= x->setPoint - x->hysteresis;
    const bool high = t >= x->setPoint + x->hysteresis;
    // Between the limits neither branch runs and active keeps its state. With a hysteresis of 0
    // both flags are true exactly at the set point, and switching on wins.
    if (x->cooling ? high : low) x->active = 1;
    else if (x->cooling ? low : high) x->active = 0;
}

void Logics_Thermostat_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

int Logics_Thermostat_Initialize(LogicsBlock* block, void** instance) {
    auto* x = static_cast<Thermostat*>(WAllocator_Alloc(sizeof(Thermostat)));
    if (x == nullptr) return -1;
    // Zero means unconnected inputs, output off and heating until the constants below say
    // otherwise.
    memset(x, 0, sizeof(Thermostat));
    x->block = block;
    x->setPoint = LogicsBlock_ConstantOr(block, "SetPoint", 20);
    x->hysteresis = LogicsBlock_ConstantOr(block, "Hysteresis", 2);
    LogicsBlock_GetConstant_BOOL(block, "Cooling", &x->cooling);
    block->ops = {Logics_Thermostat_GetOutputPtr, Logics_Thermostat_GetInputPtr, Logics_Thermostat_Work,
                  Logics_Thermostat_Dispose};
    *instance = x;
    return 0;
}
