// Alarms: the alarm service. Keeps the definitions (static ones from
// "alarms/<id>.alarm", dynamic ones made by logic), evaluates each at its own
// interval on the task "Alarms" every 100 ms, writes changed definitions at most
// once per 5 s, and answers the session "STRING(ALARMS)" (Alarms_JSON.cpp).
#pragma once
#include <jansson.h>

#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/data/AlarmDefinition.h"
#include "VanuCore/values/ComValue.h"

struct wComSession;
struct ComMessage;
struct StateMachineTask;

constexpr u64 Alarms_RunMS = 100;
constexpr u64 Alarms_SaveMS = 5000;
constexpr size_t Alarms_MaxIdLength = 255;
extern const char Alarms_Folder[];       // "alarms"
extern const char Alarms_Channel[];      // "STRING(ALARMS)"
extern const char Alarms_SessionKind[];  // "00000000-0000-0000-0000-000000000000"

// Opens the service session (VanuCore_SpawnSession by default; tests put their own).
typedef int (*Alarms_SpawnSessionFunc)(const ComValue* channel, const char* kindUuid, wComSession** out);
typedef void (*Alarms_UnspawnSessionFunc)(wComSession* session);
extern Alarms_SpawnSessionFunc g_Alarms_SpawnSession;
extern Alarms_UnspawnSessionFunc g_Alarms_UnspawnSession;

struct Alarms {
    wComSession* session;     // null when it could not be spawned
    StateMachineTask* task;   // "Alarms"
    LinkedList definitions;   // AlarmDefinition*, owned, in load or creation order
    u8 saveRequested;
    u64 nextSave;             // monotonic ms
    u64 nextRun;              // monotonic ms
    Alarms_UnspawnSessionFunc unspawn;
    u32 filesWritten;         // definition files written, for the statistics
    u64 bytesWritten;
};

extern Alarms* g_Alarms;

// 0; 1 the service exists; -1 no memory.
int  Alarms_Initialize();
// Saves the dirty definitions, disposes them, deletes the task and frees the service.
void Alarms_Dispose();
// One run of the task at the monotonic now (also called by the task function).
void Alarms_Work(u64 nowMS);
void Alarms_TaskFunc(StateMachineTask* task, u64 nowMS);
void Alarms_SaveDirtyDefinitions();
int  Alarms_LoadFromDisk();  // the number of definitions loaded
AlarmDefinition* Alarms_FindDefinition(const char* id);
// 1 when the id may name a file: letters, digits, '.', '_', '-', no leading '.', 1..255 characters.
int  Alarms_IsValidID(const char* id);

// The logic engine's operations; -1 when the service does not exist.
// 0; -2 null object; -3 no "id" text; -4 the id exists; -5 the definition cannot be
// built; -6 the id is not a valid file name.
int  Alarms_CreateDefinition(const json_t* object);
int  Alarms_RemoveDefinition(const char* id);         // 0; -2 null id; -3 not found; -4 static
int  Alarms_SetState(const char* id, u8 state);       // 0; -2 null id; -3 not found
int  Alarms_Sign(const char* id);                     // 0; -2 not found or not alarming
int  Alarms_Unsign(const char* id);                   // 0; -2 not found
int  Alarms_Block(const char* id);
int  Alarms_Unblock(const char* id);
int  Alarms_SetDelay(const char* id, u32 delayMS);
int  Alarms_GetStatus(const char* id, u8* alarming, u8* isSigned, u8* blocked, int* counter);  // outputs optional
int  Alarms_GetRemainingDelay(const char* id, u64 nowMS, u64* out);

// The session's JSON function (Alarms_JSON.cpp).
int  Alarms_JSONMessageReceived(void* context, ComMessage* request, json_t* body, json_t** outData, u64 nowMS);
