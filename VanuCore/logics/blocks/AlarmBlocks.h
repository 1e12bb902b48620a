// Alarm block types: the constructors the runtime's type table calls by code
// (1303 AnalogAlarm, 305 BinaryAlarm, 502 Alarm, 1304 MoldRisk). Each sets the
// block's four operations; 0, or -1 when the instance cannot be allocated.
#pragma once
#include "VanuCore/logics/LogicsApp.h"

int Logics_AnalogAlarm_Initialize(LogicsBlock* block, void** instance);
int Logics_BinaryAlarm_Initialize(LogicsBlock* block, void** instance);
int Logics_Alarm_Initialize(LogicsBlock* block, void** instance);
int Logics_MoldRisk_Initialize(LogicsBlock* block, void** instance);
// The mould-risk rate from the climate; not modelled yet: 0.
double Logics_MoldRisk_CalculateRisk(double temperature, double humidity, double tempThreshold, double humidThreshold);
