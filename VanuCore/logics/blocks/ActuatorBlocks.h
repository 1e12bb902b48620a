// Actuator, stage and sun block types: the constructors the runtime's type table
// calls by code (607 IncreaseDecrease, 609 Solar, 610 MultiStage). Each sets the
// block's four operations; 0, or -1 when the instance cannot be allocated.
#pragma once
#include "VanuCore/logics/LogicsApp.h"

int Logics_IncreaseDecrease_Initialize(LogicsBlock* block, void** instance);
int Logics_Solar_Initialize(LogicsBlock* block, void** instance);
int Logics_MultiStage_Initialize(LogicsBlock* block, void** instance);

// The number 1..8 of a name of the form prefix, digits, suffix (the whole name), else 0.
int LogicsPin_StageNumber(const char* name, const char* prefix, const char* suffix);
