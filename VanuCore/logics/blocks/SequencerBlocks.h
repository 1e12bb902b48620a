// Dimmer and stage sequencer block types the runtime's type table calls by code:
// 306 BinarySequencer, 307 Dimmer, 310 Sequencer. All run on every pass with the
// monotonic time in seconds. Each constructor sets the block's operations; 0, or -1
// when the instance cannot be allocated.
#pragma once
#include "VanuCore/logics/LogicsApp.h"

int Logics_BinarySequencer_Initialize(LogicsBlock* block, void** instance);
int Logics_Dimmer_Initialize(LogicsBlock* block, void** instance);
int Logics_Sequencer_Initialize(LogicsBlock* block, void** instance);
