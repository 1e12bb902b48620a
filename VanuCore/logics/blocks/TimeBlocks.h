// Time block types: the constructors the runtime's type table calls by code (601 Timer,
// 602 Pulser, 603 SystemTime, 604 SystemMonotonic, 606 PWM, 611 TimeCounter,
// 612 TimeSinceBoot, 613 TimeSinceStart, 614 MinOnMinOff, 615 PreheatPlanner).
// Work gets monotonic seconds; SystemTime and MinOnMinOff also read the wall clock.
// Each sets the block's four operations; 0, or -1 when the instance cannot be allocated.
#pragma once
#include "VanuCore/logics/LogicsApp.h"
#include "VanuCore/logics/blocks/BlockConstants.h"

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

