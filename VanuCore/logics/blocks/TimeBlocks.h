// Time block types: the constructors the runtime's type table calls by code (601 Timer,
// 602 Pulser, 603 SystemTime, 604 SystemMonotonic, 606 PWM, 611 TimeCounter,
// 612 TimeSinceBoot, 613 TimeSinceStart, 614 MinOnMinOff, 615 PreheatPlanner).
// Work gets monotonic seconds; SystemTime and MinOnMinOff also read the wall clock.
// Each sets the block's four operations; 0, or -1 when the instance cannot be allocated.
#pragma once
#include <cmath>

#include "VanuCore/Libs/FloatConvert.h"
#include "VanuCore/logics/LogicsApp.h"

int Logics_Timer_Initialize(LogicsBlock* block, void** instance);
int Logics_Pulser_Initialize(LogicsBlock* block, void** instance);
int Logics_SystemTime_Initialize(LogicsBlock* block, void** instance);
int Logics_SystemMonotonic_Initialize(LogicsBlock* block, void** instance);
int Logics_PWM_Initialize(LogicsBlock* block, void** instance);
int Logics_TimeCounter_Initialize(LogicsBlock* block, void** instance);
int Logics_TimeSinceBoot_Initialize(LogicsBlock* block, void** instance);
int Logics_TimeSinceStart_Initialize(LogicsBlock* block, void** instance);
int Logics_MinOnMinOff_Initialize(LogicsBlock* block, void** instance);
int Logics_PreheatPlanner_Initialize(LogicsBlock* block, void** instance);

// A DEC input's value when it is connected and finite, else the fallback (its constant).
inline double LogicsPin_FiniteOr(const double* slot, double fallback) {
    return slot != nullptr && std::isfinite(*slot) ? *slot : fallback;
}
// A numeric constant, or the fallback when it is missing, unreadable or not finite.
inline double LogicsBlock_ConstantOr(LogicsBlock* block, const char* name, double fallback) {
    double v = fallback;
    return LogicsBlock_GetConstant_WLDEC(block, name, &v) != 0 && std::isfinite(v) ? v : fallback;
}
// A whole-number constant (a type or mode code) saturated to 0..2^32-1, so that a huge
// or negative number can never wrap onto a valid code; the fallback when absent.
inline u32 LogicsBlock_ConstantWhole(LogicsBlock* block, const char* name, u32 fallback) {
    json_t* v = nullptr;
    if (LogicsBlock_GetConstant(block, name, &v) == 0 || !json_is_number(v)) return fallback;
    if (json_is_integer(v)) {
        const json_int_t i = json_integer_value(v);
        return i < 0 ? 0u : i > static_cast<json_int_t>(0xFFFFFFFFu) ? 0xFFFFFFFFu : static_cast<u32>(i);
    }
    return FloatConvert_ToUInt32(json_real_value(v));
}
