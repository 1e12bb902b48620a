// Counter, filter and generator block types the runtime's type table calls by code:
// 706 PulseCounter, 709 Damper, 712 InstantaneousCounter, 713 SineWave, 714
// AnalogFilter. All run on every pass with the monotonic time in seconds; 706, 712 and
// 714 keep "output" in the block's storage. Each constructor sets the block's
// operations; 0, or -1 when the instance cannot be allocated.
#pragma once
#include "VanuCore/logics/LogicsApp.h"

int Logics_PulseCounter_Initialize(LogicsBlock* block, void** instance);
int Logics_Damper_Initialize(LogicsBlock* block, void** instance);
int Logics_InstantaneousCounter_Initialize(LogicsBlock* block, void** instance);
int Logics_SineWave_Initialize(LogicsBlock* block, void** instance);
int Logics_AnalogFilter_Initialize(LogicsBlock* block, void** instance);

// The stored "output" restored at creation: 0 when there is none (logged by the runtime).
double LogicsBlock_RestoreOutput(LogicsBlock* block);
