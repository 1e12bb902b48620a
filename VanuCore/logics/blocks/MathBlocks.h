// Math block types: the stateless arithmetic and comparison blocks the runtime's type
// table calls by code (701 Math, 702 If, 703 Span, 704 Min, 705 Max, 707 Dewpoint,
// 708 Constant, 710 AnalogScaler, 711 Average). Each constructor sets the block's
// operations; 0, or -1 when the instance cannot be allocated.
#pragma once
#include "VanuCore/logics/LogicsApp.h"
#include "VanuCore/logics/blocks/BlockConstants.h"

int Logics_Math_Initialize(LogicsBlock* block, void** instance);
int Logics_If_Initialize(LogicsBlock* block, void** instance);
int Logics_Span_Initialize(LogicsBlock* block, void** instance);
int Logics_Min_Initialize(LogicsBlock* block, void** instance);
int Logics_Max_Initialize(LogicsBlock* block, void** instance);
int Logics_Dewpoint_Initialize(LogicsBlock* block, void** instance);
int Logics_Constant_Initialize(LogicsBlock* block, void** instance);
int Logics_AnalogScaler_Initialize(LogicsBlock* block, void** instance);
int Logics_Average_Initialize(LogicsBlock* block, void** instance);

// The dew point (°C) of a temperature (°C) and a relative humidity (%), Magnus form;
// 0 for a humidity at or below 0, NaN where the form divides by zero.
double Logics_Dewpoint_Compute(double temperature, double humidity);

// The AnalogScaler's curve: points (x, y) sorted by x, no two with the same x.
struct LogicsCurvePoint {
    double x;
    double y;
};
struct LogicsCurve {
    LogicsCurvePoint* points;
    u32 count;
    u32 capacity;
};
// 0 parsed; 1 empty text; 2 a piece that is not "x>y" with finite numbers, a duplicate x,
// or no memory (the good points stay).
int Logics_AnalogScaler_Parse(LogicsCurve* curve, const char* text);
// 0 inserted; 1 a point with that x exists; -1 no memory.
int Logics_AnalogScaler_AddPoint(LogicsCurve* curve, double x, double y);
// below: the last point with x_i < x; above: the first with x_i >= x; null when none.
void Logics_AnalogScaler_GetPoints(const LogicsCurve* curve, double x, const LogicsCurvePoint** below,
                                   const LogicsCurvePoint** above);
void Logics_AnalogScaler_Clear(LogicsCurve* curve);
