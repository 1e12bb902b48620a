// wSchedulesV2: the registry of open calendar schedules. Runs them on the task
// "wSchedulesV2" and answers the session "STRING(wSchedulesV2)" (wSchedulesV2_JSON.cpp).
// Created on demand by the schedule logic block.
#pragma once
#include <jansson.h>

#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/data/wScheduleV2.h"
#include "VanuCore/values/ComValue.h"

struct wComSession;
struct ComMessage;
struct StateMachineTask;

extern const char wSchedulesV2_Folder[];       // "Schedules"
extern const char wSchedulesV2_Channel[];      // "STRING(wSchedulesV2)"
extern const char wSchedulesV2_SessionKind[];  // "4d2a3cb9-55cb-4fd2-9f6e-3af8d6d0fde1"

// "item.events" limits: occurrences per item, days between from and to, scan
// steps over all items of one request.
constexpr u32 wSchedulesV2_EventsMax = 200;
constexpr int wSchedulesV2_EventsDays = 400;
constexpr u32 wSchedulesV2_EventsBudget = 20000;

// Opens the service session (VanuCore_SpawnSession by default; tests put their own).
typedef int (*wSchedulesV2_SpawnSessionFunc)(const ComValue* channel, const char* kindUuid, wComSession** out);
typedef void (*wSchedulesV2_UnspawnSessionFunc)(wComSession* session);
extern wSchedulesV2_SpawnSessionFunc g_wSchedulesV2_SpawnSession;
extern wSchedulesV2_UnspawnSessionFunc g_wSchedulesV2_UnspawnSession;

struct wSchedulesV2 {
    LinkedList schedules;  // wScheduleV2*, owned
    StateMachineTask* task;
    wComSession* session;
    wSchedulesV2_UnspawnSessionFunc unspawn;
};

extern wSchedulesV2* g_wSchedulesV2;

// 1 when it exists already, else wSchedulesV2_Initialize's result.
int  wSchedulesV2_InitializeGlobal();
// 0; -1 out of memory; -2 no task; -3 no folder; -4 no session.
int  wSchedulesV2_Initialize(wSchedulesV2** out);
void wSchedulesV2_Dispose(wSchedulesV2* registry);
void wSchedulesV2_DisposeGlobal();
// 0 created (or read from its file); 1 one of that uuid is open (returned); -1 not created.
int  wSchedulesV2_OpenOrCreate(wSchedulesV2* registry, const char* uuidText, const char* name,
                               const char (*outputNames)[33], wScheduleV2** out);
// Unlinks and frees the schedule when it is in the registry (its files stay): 0, 1 not found.
int  wSchedulesV2_RemoveSchedule(wSchedulesV2* registry, wScheduleV2* schedule);
// By the parsed uuid: 0 and the schedule, 1 none.
int  wSchedulesV2_GetSchedule(wSchedulesV2* registry, const char* uuidText, wScheduleV2** out);
void wSchedulesV2_Work(wSchedulesV2* registry, u64 nowMS);
void wSchedulesV2_TaskFunc(StateMachineTask* task, u64 nowMS);

int  wSchedulesV2_JSON_Received(void* context, ComMessage* request, json_t* body, json_t** outData, u64 nowMS);
