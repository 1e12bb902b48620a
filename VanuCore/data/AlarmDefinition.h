// AlarmDefinition: one alarm and its state machine (idle, delaying, active,
// acknowledged), built from and written to the object of its file
// "alarms/<id>.alarm". Static definitions take their state from a condition tree,
// dynamic ones (made by logic) are given it.
#pragma once
#include <jansson.h>

#include "VanuCore/Libs/Types.h"
#include "VanuCore/data/AlarmConditionGroup.h"

struct AlarmDefinition {
    char* id;              // owned; the key of every operation and the file's name
    u8 dynamic;
    u8 priority;
    u16 aid;               // 0..255 as read
    char* title;           // owned, "" by default
    char* description;     // owned, "" by default
    u32 delay;             // activation delay, ms
    u32 evalInterval;      // ms between evaluations
    u8 state;              // the condition state
    u8 alarming;
    u8 isSigned;           // acknowledged
    u8 blocked;
    u32 counter;           // activations since the last acknowledgement
    AlarmConditionGroup* conditions;  // owned; null without a tree
    u64 nextEvaluation;    // monotonic ms; 0 after creation
    u64 delayStart;        // monotonic ms
    u8 delayRunning;
    u8 dirty;              // must be saved
    u8 saveFailed;         // the last save failed (logged once until one succeeds)
};

constexpr u32 AlarmDefinition_DefaultEvalInterval = 1000;

// -1 null argument; -2 no memory; -3 no "id" text or it cannot be copied;
// -4 the condition tree nests too deep.
int  AlarmDefinition_Create(const json_t* object, AlarmDefinition** out);
void AlarmDefinition_Dispose(AlarmDefinition* definition);  // null allowed
void AlarmDefinition_Evaluate(AlarmDefinition* definition, u64 nowMS);
void AlarmDefinition_SetState(AlarmDefinition* definition, u8 state);
int  AlarmDefinition_Sign(AlarmDefinition* definition);  // 0; -1 null; -2 not alarming
void AlarmDefinition_Unsign(AlarmDefinition* definition);
void AlarmDefinition_Block(AlarmDefinition* definition);
void AlarmDefinition_Unblock(AlarmDefinition* definition);
// The present members of the object replace the stored ones (a member of the wrong
// type keeps the old value); a "conditions" object replaces the tree. Nothing
// changes unless the whole update holds: 0; -1 null; -2 dynamic; -3 the new tree
// cannot be built.
int  AlarmDefinition_UpdateFromJSON(AlarmDefinition* definition, const json_t* object);
void AlarmDefinition_SetDelay(AlarmDefinition* definition, u32 delayMS);
u64  AlarmDefinition_GetRemainingDelay(const AlarmDefinition* definition, u64 nowMS);
json_t* AlarmDefinition_ToJSON(const AlarmDefinition* definition);      // the file's object; null on failure
json_t* AlarmDefinition_ToListJSON(const AlarmDefinition* definition);  // the list form; null on failure

// Accessors: 0 (or null) for a null definition.
const char* AlarmDefinition_GetID(const AlarmDefinition* definition);
u8   AlarmDefinition_IsDynamic(const AlarmDefinition* definition);
u64  AlarmDefinition_GetNextEvalTime(const AlarmDefinition* definition);
u8   AlarmDefinition_IsDirty(const AlarmDefinition* definition);
void AlarmDefinition_ClearDirty(AlarmDefinition* definition);
u8   AlarmDefinition_IsAlarming(const AlarmDefinition* definition);
u8   AlarmDefinition_IsSigned(const AlarmDefinition* definition);
u8   AlarmDefinition_IsBlocked(const AlarmDefinition* definition);
u32  AlarmDefinition_GetCounter(const AlarmDefinition* definition);
