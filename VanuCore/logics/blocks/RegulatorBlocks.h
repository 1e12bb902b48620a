// Regulator block types: 1003 PIDRegulator (on the PID2 core, paced by its sample time,
// with dead zone, manual "Pilot" positioning and output damping) and 1001 Thermostat
// (on/off with a hysteresis band). 0, or -1 when the instance cannot be allocated.
#pragma once
#include "VanuCore/logics/LogicsApp.h"

int Logics_PIDRegulator_Initialize(LogicsBlock* block, void** instance);
int Logics_Thermostat_Initialize(LogicsBlock* block, void** instance);
