// I/O board block types: the constructors the runtime's type table calls by code
// (101 DigitalInput, 102 AnalogInput, 103 DigitalOutput, 104 AnalogOutput, 105 RGB,
// 106 InternalDigtalOutput). Each finds its peripheral on g_Hardware, owns it while
// it lives, and reads what the board reported or writes what the board is to take.
// Failures show in the Error output; nothing is logged.
#pragma once
#include "VanuCore/Libs/Types.h"
#include "VanuCore/logics/LogicsApp.h"

struct Peripheral;

int Logics_DigitalInput_Initialize(LogicsBlock* block, void** instance);
int Logics_AnalogInput_Initialize(LogicsBlock* block, void** instance);
int Logics_DigitalOutput_Initialize(LogicsBlock* block, void** instance);
int Logics_AnalogOutput_Initialize(LogicsBlock* block, void** instance);
int Logics_RGB_Initialize(LogicsBlock* block, void** instance);
int Logics_InternalDigtalOutput_Initialize(LogicsBlock* block, void** instance);

// Resistance sensors: ohms to degrees Celsius, in single precision.
constexpr int Logics_AnalogInput_PT1000_Count = 170;     // -50 .. 119 by 1
constexpr int Logics_AnalogInput_NI_1000_LG_Count = 35;  // -50 .. 120 by 5
constexpr u32 Logics_AIN_STYPE_Count = 22;
extern const float Logics_AnalogInput_PT1000_LookupTable[Logics_AnalogInput_PT1000_Count];
extern const u16 Logics_AnalogInput_NI_1000_LG_LookupTable[Logics_AnalogInput_NI_1000_LG_Count];
extern const u8 Logics_AIN_STYPE_TO_MTYPE[Logics_AIN_STYPE_Count];
float Logics_AnalogInput_PT1000_Lookup(float ohms);
float Logics_AnalogInput_NI_1000_LG_Lookup(float ohms);

// The three bytes of one LED from a "#RRGGBB" text (":" between pairs skipped); black
// for any other text, 0 for a pair that does not parse.
void Logics_RGB_SetColor(u8 out[3], const char* text);

// Shared by the block files: the peripheral a block holds with its type record.
// The hold is the owner token; a peripheral disposed under it clears the hold, and
// the block searches again on its next pass.
struct IOBlock_Hold {
    Peripheral* peripheral;
    void* typeRecord;
};
// 1 held (now or before); 0 no link or not found; -1 another owner holds it.
int  IOBlock_Acquire(IOBlock_Hold* hold, u8 type, u8 channel, u8 direction);
int  IOBlock_AcquireByName(IOBlock_Hold* hold, const char* name);
void IOBlock_Release(IOBlock_Hold* hold);
