// Gate and switching block types: the constructors the runtime's type table calls by
// code (201 AND, 202 OR, 203 XOR, 204 NOT, 301 ToggleSwitch, 302 DecimalSelector,
// 303 StringSelector, 304 Inverter, 308 OnOff, 309 16Bitstate, 311 Hand0Auto).
// Each sets the block's four operations; 0, or -1 when the instance cannot be allocated.
#pragma once
#include <cstring>

#include "VanuCore/logics/LogicsApp.h"

int Logics_AND_Initialize(LogicsBlock* block, void** instance);
int Logics_OR_Initialize(LogicsBlock* block, void** instance);
int Logics_XOR_Initialize(LogicsBlock* block, void** instance);
int Logics_NOT_Initialize(LogicsBlock* block, void** instance);
int Logics_ToggleSwitch_Initialize(LogicsBlock* block, void** instance);
int Logics_DecimalSelector_Initialize(LogicsBlock* block, void** instance);
int Logics_StringSelector_Initialize(LogicsBlock* block, void** instance);
int Logics_Inverter_Initialize(LogicsBlock* block, void** instance);
int Logics_OnOff_Initialize(LogicsBlock* block, void** instance);
int Logics_16Bitstate_Initialize(LogicsBlock* block, void** instance);
int Logics_Hand0Auto_Initialize(LogicsBlock* block, void** instance);

// A pin matches only when both its kind and its name match exactly.
inline bool LogicsPin_Is(const char* kind, const char* pinKind, const char* name, const char* pinName) {
    return kind != nullptr && name != nullptr && strcmp(kind, pinKind) == 0 && strcmp(name, pinName) == 0;
}
// A BOOL input: 1 only when connected and exactly 1.
inline bool LogicsPin_IsOne(const u8* slot) { return slot != nullptr && *slot == 1; }
