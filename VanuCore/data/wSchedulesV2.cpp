/*
 * Keeps the open schedules in one list that owns them, and drives them from a state machine task
 * that passes the time to each in turn. Initialization creates the task, then the folder, then the
 * session whose JSON function receives the registry as its context; a failure undoes the earlier
 * steps in memory. Schedules are found by id, and leave the list by removal or when the registry
 * is disposed, saved first if they have changes.
 */
#include "VanuCore/data/wSchedulesV2.h"

#include <cstring>

#include "VanuCore/Libs/Folder.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/core/wrintf.h"

wSchedulesV2* g_wSchedulesV2 = nullptr;
const char wSchedulesV2_Folder[] = "Schedules";
const char wSchedulesV2_Channel[] = "STRING(wSchedulesV2)";
const char wSchedulesV2_SessionKind[] = "4d2a3cb9-55cb-4fd2-9f6e-3af8d6d0fde1";
// The session is opened through this pointer, so a replacement must be set before initialization.
// The matching unspawn function is copied into the registry then, and disposal uses that copy.
wSchedulesV2_SpawnSessionFunc g_wSchedulesV2_SpawnSession = VanuCore_SpawnSession;
wSchedulesV2_UnspawnSessionFunc g_wSchedulesV2_UnspawnSession = VanuCore_UnSpawnSession;

// Returns 1 when the registry already exists, which leaves it as it is.
int wSchedulesV2_InitializeGlobal() {
    if (g_wSchedulesV2 != nullptr) return 1;
    return wSchedulesV2_Initialize(&g_wSchedulesV2);
}

int wSchedulesV2_Initialize(wSchedulesV2** out) {
    if (out == nullptr) return -1;
    auto* r = static_cast<wSchedulesV2*>(WAllocator_Alloc(sizeof(wSchedulesV2)));
    if (r == nullptr) return -1;
    memset(r, 0, sizeof(*r));
    LinkedList_Initialize(&r->schedules);
    r->task = StateMachineWorker_CreateTask(r, wSchedulesV2_TaskFunc, "wSchedulesV2");
    if (r->task == nullptr) {
        WAllocator_Free(r);
        return -2;
    }
    if (Folder_Create(wSchedulesV2_Folder) < 0) {
        StateMachineWorker_DeleteTask(r->task);
        WAllocator_Free(r);
        return -3;
    }
    ComValue channel;
    ComValue_Clear(&channel);
    const int parsed = ComValue_Parse(wSchedulesV2_Channel, &channel);
    // A channel that does not parse is only logged; the session is then requested with a null
    // channel.
    if (parsed <= 0)
        wrintf("ComValue_QuickParse: Failed to parse string: \"%s\" error: %i\r\n", wSchedulesV2_Channel, parsed);
    wComSession* session = nullptr;
    const int rc = g_wSchedulesV2_SpawnSession != nullptr
                       ? g_wSchedulesV2_SpawnSession(parsed > 0 ? &channel : nullptr, wSchedulesV2_SessionKind, &session)
                       : -1;
    if (rc != 0 || session == nullptr) {
        wrintf("wSchedulesV2_Initialize: VanuCore_SpawnSession failed: %i\r\n", rc);
        StateMachineWorker_DeleteTask(r->task);
        WAllocator_Free(r);
        return -4;
    }
    r->unspawn = g_wSchedulesV2_UnspawnSession;
    wComSession_SetJSONFunction(session, r, wSchedulesV2_JSON_Received);
    r->session = session;
    *out = r;
    return 0;
}

void wSchedulesV2_Dispose(wSchedulesV2* r) {
    if (r == nullptr) return;
    // The session and the task both hold r as their context, so they go before the schedules and r
    // itself are freed.
    wComSession_CloseService(r->session, r, r->unspawn);
    r->session = nullptr;
    if (r->task != nullptr) StateMachineWorker_DeleteTask(r->task);
    while (r->schedules.count > 0) {
        auto* s = static_cast<wScheduleV2*>(LinkedList_RemoveFirst(&r->schedules));
        if (s->needSave) wScheduleV2_Save(s);
        wScheduleV2_Dispose(s);
    }
    LinkedList_Dispose(&r->schedules);
    WAllocator_Free(r);
}

void wSchedulesV2_DisposeGlobal() {
    wSchedulesV2* r = g_wSchedulesV2;
    // Cleared first, so code that looks at the global during disposal finds null and not a
    // registry half taken down.
    g_wSchedulesV2 = nullptr;
    wSchedulesV2_Dispose(r);
}

// Returns 0 when found, otherwise 1, also for an id that does not parse. *out is written only on
// success.
int wSchedulesV2_GetSchedule(wSchedulesV2* r, const char* uuidText, wScheduleV2** out) {
    uuid wanted;
    if (r == nullptr || uuidText == nullptr || uuid_Parse(&wanted, uuidText) != 0) return 1;
    for (LinkedListNode* n = r->schedules.head; n != nullptr; n = n->next) {
        auto* s = static_cast<wScheduleV2*>(n->item);
        if (memcmp(s->id.bytes, wanted.bytes, 16) == 0) {
            if (out != nullptr) *out = s;
            return 0;
        }
    }
    return 1;
}

// Returns 1 for a schedule already open, 0 for a new one and -1 on failure. The name and output
// names are used only for a new one.
int wSchedulesV2_OpenOrCreate(wSchedulesV2* r, const char* uuidText, const char* name,
                              const char (*outputNames)[33], wScheduleV2** out) {
    if (r == nullptr || out == nullptr) return -1;
    if (wSchedulesV2_GetSchedule(r, uuidText, out) == 0) return 1;
    wScheduleV2* s = nullptr;
    if (wScheduleV2_Initialize(r, uuidText, name, outputNames, &s) != 0) return -1;
    if (LinkedList_AddLast(&r->schedules, s) != 0) {
        // The list did not take the schedule, so nothing else would free it.
        wScheduleV2_Dispose(s);
        return -1;
    }
    *out = s;
    return 0;
}

int wSchedulesV2_RemoveSchedule(wSchedulesV2* r, wScheduleV2* schedule) {
    if (r == nullptr || schedule == nullptr) return 1;
    // Only a schedule the registry holds: one closed meanwhile is freed already.
    if (LinkedList_Remove(&r->schedules, schedule) == nullptr) return 1;
    // needSave is read only after the list has confirmed the pointer.
    if (schedule->needSave) wScheduleV2_Save(schedule);
    wScheduleV2_Dispose(schedule);
    return 0;
}

void wSchedulesV2_Work(wSchedulesV2* r, u64 nowMS) {
    if (r == nullptr) return;
    // n->next is read after the schedule's work, so that work must not remove the schedule from
    // this list.
    for (LinkedListNode* n = r->schedules.head; n != nullptr; n = n->next)
        wScheduleV2_Work(static_cast<wScheduleV2*>(n->item), nowMS);
}

void wSchedulesV2_TaskFunc(StateMachineTask* task, u64 nowMS) {
    wSchedulesV2_Work(static_cast<wSchedulesV2*>(task->context), nowMS);
}
