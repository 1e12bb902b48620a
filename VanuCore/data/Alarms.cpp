/*
 * Runs the alarm service: one instance behind g_Alarms owns the list of definitions, loads the
 * static ones from their files, evaluates them in a worker task and writes changed ones back.
 * Alarms_Initialize has to come first; while g_Alarms is null the operations return an error code.
 * Evaluation and operations such as signing both lead to saveRequested, and Alarms_Work turns that
 * into writes no more often than its save window allows. Dynamic definitions are skipped at
 * loading and enter through Alarms_CreateDefinition, which brings in their stored file.
 */
#include "VanuCore/data/Alarms.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/Folder.h"
#include "VanuCore/Libs/JSON/JSON.h"
#include "VanuCore/Libs/StringHelper.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/core/wrintf.h"

Alarms* g_Alarms = nullptr;
const char Alarms_Folder[] = "alarms";
const char Alarms_Channel[] = "STRING(ALARMS)";
const char Alarms_SessionKind[] = "00000000-0000-0000-0000-000000000000";
Alarms_SpawnSessionFunc g_Alarms_SpawnSession = VanuCore_SpawnSession;
Alarms_UnspawnSessionFunc g_Alarms_UnspawnSession = VanuCore_UnSpawnSession;

namespace {

// The id goes into the path unchanged, so it has to pass Alarms_IsValidID first.
std::string FilePath(const char* id) { return std::string(Alarms_Folder) + "/" + id + ".alarm"; }

void OpenSession(Alarms* a) {
    if (g_Alarms_SpawnSession == nullptr) return;
    ComValue channel;
    ComValue_Clear(&channel);
    ComValue_Parse(Alarms_Channel, &channel);
    wComSession* session = nullptr;
    const int rc = g_Alarms_SpawnSession(&channel, Alarms_SessionKind, &session);
    // A failed spawn is only logged: session stays null and the service goes on without it.
    if (rc != 0 || session == nullptr) {
        wrintf("Alarms_Initialize: session spawn failed: %i\r\n", rc);
        return;
    }
    wComSession_SetJSONFunction(session, a, Alarms_JSONMessageReceived);
    a->session = session;
}

void CloseSession(Alarms* a) {
    wComSession* session = a->session;
    // Cleared before the close, so code that runs during it finds no session in the instance.
    a->session = nullptr;
    wComSession_CloseService(session, a, a->unspawn);
}

// 0 written; else the failure, logged once until a save succeeds again.
int Save(Alarms* a, AlarmDefinition* d) {
    json_t* object = AlarmDefinition_ToJSON(d);
    char* text = object != nullptr ? json_dumps(object, JSON_INDENT(1)) : nullptr;
    json_decref(object);
    // -8 means that the definition could not be turned into text, so nothing was written. The
    // dirty flag is left to the caller in either case.
    const int rc = text != nullptr ? File_WriteAtomic(FilePath(d->id).c_str(), text, strlen(text)) : -8;
    if (rc == 0) {
        a->filesWritten++;
        a->bytesWritten += strlen(text);
        d->saveFailed = 0;
    } else if (!d->saveFailed) {
        wrintf("Alarms: Failed to save definition %s\r\n", d->id);
        d->saveFailed = 1;
    }
    // The text was allocated by jansson and not by WAllocator, so it goes back through free.
    free(text);
    return rc;
}

bool AnyDirty(const Alarms* a) {
    for (LinkedListNode* n = a->definitions.head; n != nullptr; n = n->next) {
        if (static_cast<AlarmDefinition*>(n->item)->dirty) return true;
    }
    return false;
}

// Loads one static file: 1 appended, 0 skipped (dynamic or duplicate), -1 set aside.
int LoadOne(Alarms* a, const std::string& name) {
    const std::string path = std::string(Alarms_Folder) + "/" + name;
    // Only the last dot counts: "pump.alarm" gives "pump" and "a.b.alarm" gives "a.b".
    const std::string id = name.substr(0, name.rfind('.'));
    json_t* object = jansson_load_file(path.c_str(), 0, nullptr);
    const char* why = nullptr;
    // Also true for the null of a file that could not be read or parsed, so such files end up set
    // aside with those that hold no object.
    if (!json_is_object(object)) {
        why = "does not parse";
    } else if (json_is_true(json_object_get(object, "dynamic"))) {
        // A dynamic file stays in place, ready for Alarms_CreateDefinition to read.
        json_decref(object);
        return 0;
    } else if (!Alarms_IsValidID(id.c_str())) {
        why = "has a name that is no valid id";
    }
    if (why == nullptr) {
        const char* given = json_string_value(json_object_get(object, "id"));
        if (given != nullptr && id != given) {
            wrintf("Alarms: Definition file %s names the id \"%s\"; the file name is used\r\n", name.c_str(), given);
        }
        // The file name wins because saving derives the path from the id: with another id inside,
        // changes would go to a second file and this one would stay old.
        json_object_set_new(object, "id", json_string(id.c_str()));
        // A duplicate is no fault of the file, which is left where it is. This happens when the
        // folder is loaded again while its definitions are in the list.
        if (Alarms_FindDefinition(id.c_str()) != nullptr) {
            wrintf("Alarms: Definition %s exists already; %s is not loaded\r\n", id.c_str(), name.c_str());
            json_decref(object);
            return 0;
        }
        AlarmDefinition* d = nullptr;
        const int rc = AlarmDefinition_Create(object, &d);
        if (rc == 0 && LinkedList_AddLast(&a->definitions, d) == 0) {
            wrintf("Alarms: Loaded definition %s\r\n", d->id);
            json_decref(object);
            return 1;
        }
        // Null when the definition could not be built, but a complete definition when only the
        // append failed; both are accepted.
        AlarmDefinition_Dispose(d);
        why = rc == -4 ? "has a condition tree nested too deep" : "cannot be built";
    }
    json_decref(object);
    wrintf("Alarms: Definition file %s %s; it is set aside\r\n", name.c_str(), why);
    File_RenameAside(path.c_str());
    return -1;
}

AlarmDefinition* Find(const char* id) { return g_Alarms != nullptr ? Alarms_FindDefinition(id) : nullptr; }

// Only asks for a save. Alarms_Work writes when the window opens, so several changes to one
// definition within a window cost one write.
void RequestSave() {
    if (g_Alarms != nullptr) g_Alarms->saveRequested = 1;
}

}  // namespace

// Returns 1 when the service is running already, -1 without memory and 0 otherwise; a missing
// session or task is logged and does not change the result.
int Alarms_Initialize() {
    if (g_Alarms != nullptr) return 1;
    auto* a = static_cast<Alarms*>(WAllocator_Calloc(sizeof(Alarms)));
    if (a == nullptr) return -1;
    LinkedList_Initialize(&a->definitions);
    // Kept in the instance, so the session is closed with the function that was set at start, even
    // if the global pointer changes later.
    a->unspawn = g_Alarms_UnspawnSession;
    // Must be set before loading, since Alarms_LoadFromDisk and Alarms_FindDefinition reach the
    // list through g_Alarms.
    g_Alarms = a;
    Folder_Create(Alarms_Folder);
    Alarms_LoadFromDisk();
    OpenSession(a);
    a->task = StateMachineWorker_CreateTask(a, Alarms_TaskFunc, "Alarms");
    if (a->task == nullptr) wrintf("Alarms_Initialize: StateMachineWorker_CreateTask failed\r\n");
    return 0;
}

void Alarms_Dispose() {
    Alarms* a = g_Alarms;
    if (a == nullptr) return;
    // Pending changes are written at once, without waiting for the save window, and while the
    // definitions still exist.
    Alarms_SaveDirtyDefinitions();
    CloseSession(a);
    while (a->definitions.count > 0) {
        AlarmDefinition_Dispose(static_cast<AlarmDefinition*>(LinkedList_RemoveFirst(&a->definitions)));
    }
    LinkedList_Dispose(&a->definitions);
    if (a->task != nullptr) StateMachineWorker_DeleteTask(a->task);
    WAllocator_Free(a);
    g_Alarms = nullptr;
}

void Alarms_Work(u64 now) {
    Alarms* a = g_Alarms;
    // However often it is called, the body runs at most once per Alarms_RunMS.
    if (a == nullptr || now < a->nextRun) return;
    a->nextRun = now + Alarms_RunMS;
    for (LinkedListNode* n = a->definitions.head; n != nullptr; n = n->next) {
        auto* d = static_cast<AlarmDefinition*>(n->item);
        if (d->nextEvaluation > now) continue;
        AlarmDefinition_Evaluate(d, now);
        // Looks at the flag and not at what the evaluation did, so a change that was marked dirty
        // elsewhere without a save request is picked up too.
        if (d->dirty) a->saveRequested = 1;
    }
    // The first change after a quiet time is written in the same run; later ones wait until
    // Alarms_SaveMS has passed since that attempt. Failed writes wait for the window as well,
    // which keeps a full disk from being tried on each run.
    if (a->saveRequested && now >= a->nextSave) {
        Alarms_SaveDirtyDefinitions();
        // A definition whose write failed stays dirty and is tried at the next window.
        a->saveRequested = AnyDirty(a) ? 1 : 0;
        a->nextSave = now + Alarms_SaveMS;
    }
}

void Alarms_TaskFunc(StateMachineTask* task, u64 now) {
    // A task whose context is not the present instance does nothing, so it cannot drive an
    // instance that it was not created for.
    if (task == nullptr || task->context != g_Alarms) return;
    Alarms_Work(now);
}

void Alarms_SaveDirtyDefinitions() {
    Alarms* a = g_Alarms;
    if (a == nullptr) return;
    for (LinkedListNode* n = a->definitions.head; n != nullptr; n = n->next) {
        auto* d = static_cast<AlarmDefinition*>(n->item);
        // The flag falls only after a successful write, so a failed definition is tried again and
        // the others are still saved.
        if (d->dirty && Save(a, d) == 0) d->dirty = 0;
    }
}

int Alarms_LoadFromDisk() {
    Alarms* a = g_Alarms;
    if (a == nullptr) return 0;
    // Names first: files set aside while the folder is being read would confuse the walk.
    std::vector<std::string> names;
    Folder folder;
    // A folder that cannot be opened counts as nothing to load, not as an error.
    if (Folder_Open(&folder, Alarms_Folder) != 0) return 0;
    while (Folder_HasNext(&folder)) {
        FolderItem item;
        if (Folder_ReadItem(&folder, &item) == 0 && item.isRegularFile && strEndsWith(item.name, ".alarm")) {
            names.emplace_back(item.name);
        }
        Folder_Next(&folder);
    }
    Folder_Close(&folder);
    // Sorting makes the order of loading, and with it the order of evaluation, independent of how
    // the folder lists its files.
    std::sort(names.begin(), names.end());
    int loaded = 0;
    for (const std::string& name : names) {
        if (LoadOne(a, name) == 1) loaded++;
    }
    return loaded;
}

// Compares ids exactly, upper and lower case included. The pointer stays valid only until the
// definition is removed or the service is disposed.
AlarmDefinition* Alarms_FindDefinition(const char* id) {
    if (id == nullptr || g_Alarms == nullptr) return nullptr;
    for (LinkedListNode* n = g_Alarms->definitions.head; n != nullptr; n = n->next) {
        auto* d = static_cast<AlarmDefinition*>(n->item);
        if (strcmp(d->id, id) == 0) return d;
    }
    return nullptr;
}

int Alarms_IsValidID(const char* id) {
    // Refusing a leading dot rules out "." and ".." and hidden files.
    if (id == nullptr || id[0] == '\0' || id[0] == '.') return 0;
    size_t n = 0;
    for (const char* c = id; *c != '\0'; c++, n++) {
        const bool ok = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') ||
                        *c == '.' || *c == '_' || *c == '-';
        // Here n is the number of characters before this one, so an id of exactly
        // Alarms_MaxIdLength characters passes and one more fails. A slash is not among the
        // allowed characters, so the id cannot name a subfolder.
        if (!ok || n >= Alarms_MaxIdLength) return 0;
    }
    return 1;
}

int Alarms_CreateDefinition(const json_t* object) {
    Alarms* a = g_Alarms;
    if (a == nullptr) return -1;
    if (object == nullptr) return -2;
    const char* id = json_string_value(json_object_get(object, "id"));
    if (id == nullptr) return -3;
    if (!Alarms_IsValidID(id)) {
        wrintf("Alarms_CreateDefinition: the id is not a valid file name\r\n");
        return -6;
    }
    if (Alarms_FindDefinition(id) != nullptr) {
        wrintf("Alarms_CreateDefinition: Definition %s exists already\r\n", id);
        return -4;
    }
    json_t* merged = nullptr;
    // The file is consulted for dynamic definitions only; a static object is taken as it is given.
    if (json_is_true(json_object_get(object, "dynamic"))) {
        const std::string path = FilePath(id);
        if (access(path.c_str(), F_OK) == 0) {
            json_t* stored = jansson_load_file(path.c_str(), 0, nullptr);
            if (!json_is_object(stored)) {
                wrintf("Alarms_CreateDefinition: stored definition %s does not parse; it is set aside\r\n", id);
                // The unreadable file is moved out of the way, and the definition is then made
                // from the given object alone.
                File_RenameAside(path.c_str());
            } else if (JSON_update(const_cast<json_t*>(object), stored) == 0) {
                // Takes a reference of its own, so the release below is right on both paths. If
                // the update fails, merged stays null and the given object is used alone.
                merged = json_incref(stored);
            }
            json_decref(stored);
        }
    }
    AlarmDefinition* d = nullptr;
    const int rc = AlarmDefinition_Create(merged != nullptr ? merged : object, &d);
    json_decref(merged);
    if (rc != 0 || LinkedList_AddLast(&a->definitions, d) != 0) {
        AlarmDefinition_Dispose(d);
        return -5;
    }
    // A fresh definition is not dirty, so no file is written until something changes it.
    return 0;
}

int Alarms_RemoveDefinition(const char* id) {
    Alarms* a = g_Alarms;
    if (a == nullptr) return -1;
    if (id == nullptr) return -2;
    AlarmDefinition* d = Alarms_FindDefinition(id);
    if (d == nullptr) return -3;
    // Static definitions belong to their files and cannot be removed here.
    if (!d->dynamic) return -4;
    // Logic is stopped before the service: changes still waiting for their window are kept.
    if (d->dirty) Save(a, d);
    LinkedList_Remove(&a->definitions, d);
    // Only the memory goes: the file stays, and creating a dynamic definition with the same id
    // later reads it again.
    AlarmDefinition_Dispose(d);
    return 0;
}

int Alarms_SetState(const char* id, u8 state) {
    if (g_Alarms == nullptr) return -1;
    if (id == nullptr) return -2;
    AlarmDefinition* d = Find(id);
    if (d == nullptr) return -3;
    // The alarm itself reacts at its next evaluation. No save is requested, since the state alone
    // does not make a definition dirty.
    AlarmDefinition_SetState(d, state);
    return 0;
}

int Alarms_Sign(const char* id) {
    if (g_Alarms == nullptr) return -1;
    // An unknown id arrives as null, so it gives the same -2 as an alarm that is not active.
    if (AlarmDefinition_Sign(Find(id)) != 0) return -2;
    RequestSave();
    return 0;
}

int Alarms_Unsign(const char* id) {
    if (g_Alarms == nullptr) return -1;
    AlarmDefinition* d = Find(id);
    if (d == nullptr) return -2;
    AlarmDefinition_Unsign(d);
    RequestSave();
    return 0;
}

int Alarms_Block(const char* id) {
    if (g_Alarms == nullptr) return -1;
    AlarmDefinition* d = Find(id);
    if (d == nullptr) return -2;
    AlarmDefinition_Block(d);
    RequestSave();
    return 0;
}

int Alarms_Unblock(const char* id) {
    if (g_Alarms == nullptr) return -1;
    AlarmDefinition* d = Find(id);
    if (d == nullptr) return -2;
    AlarmDefinition_Unblock(d);
    RequestSave();
    return 0;
}

int Alarms_SetDelay(const char* id, u32 delayMS) {
    if (g_Alarms == nullptr) return -1;
    AlarmDefinition* d = Find(id);
    if (d == nullptr) return -2;
    // Neither marks the definition dirty nor asks for a save. A delay that is already running is
    // measured against the new length, because only its start is stored: started at 1000, a change
    // from 5000 to 2000 moves its end from 6000 to 3000.
    AlarmDefinition_SetDelay(d, delayMS);
    return 0;
}

// Null may be passed for values that are not wanted; on an error code none of them is written.
int Alarms_GetStatus(const char* id, u8* alarming, u8* isSigned, u8* blocked, int* counter) {
    if (g_Alarms == nullptr) return -1;
    AlarmDefinition* d = Find(id);
    if (d == nullptr) return -2;
    if (alarming != nullptr) *alarming = d->alarming;
    if (isSigned != nullptr) *isSigned = d->isSigned;
    if (blocked != nullptr) *blocked = d->blocked;
    if (counter != nullptr) *counter = static_cast<int>(d->counter);
    return 0;
}

// The time must come from the clock that drives Alarms_Work, since the start of the delay was
// taken from it. The result is 0 when no delay is running, also for an alarm that is already
// active.
int Alarms_GetRemainingDelay(const char* id, u64 now, u64* out) {
    if (g_Alarms == nullptr) return -1;
    AlarmDefinition* d = Find(id);
    if (d == nullptr) return -2;
    if (out != nullptr) *out = AlarmDefinition_GetRemainingDelay(d, now);
    return 0;
}
