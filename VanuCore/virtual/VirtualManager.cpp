/*
 * Keeps the models and virtual devices of the process, loads devices from their files and routes
 * point values between them or out over a session. All of it hangs on one shared instance,
 * g_VirtualManager, which VirtualManager_Initialize must set up before the other calls have any
 * effect. Registering a model schedules a pass over the device folder that creates devices from
 * the files carrying that model's code. A value for a device held here goes straight to its point,
 * while one for an unknown device joins a ring of outgoing updates, as do the points' own changes.
 * VirtualManager_PumpUpdates drains that ring one message per call, driven by the work pass, by
 * new entries and by finished messages.
 */
#include "VanuCore/virtual/VirtualManager.h"

#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/CRC.h"
#include "VanuCore/Libs/Folder.h"
#include "VanuCore/Libs/JSON/JSON.h"
#include "VanuCore/Libs/StringHelper.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/cloud/Auth_Client.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/ComPrivateKey.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/core/Scheduler.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"

VirtualManager* g_VirtualManager = nullptr;
const char VirtualManager_Channel[] = "STRING(VirtualDevice)";
const char VirtualManager_SessionKind[] = "7374f867-4d7e-4414-8ac9-11c5ff4b213c";
// Both hooks are read once, in VirtualManager_Initialize, so they have to be set before it runs; a
// later change does not reach the running manager.
VirtualManager_SpawnSessionFunc g_VirtualManager_SpawnSession = nullptr;
VirtualManager_UnspawnSessionFunc g_VirtualManager_UnspawnSession = nullptr;

namespace {

// The context is compared with the current manager so that a task made for an earlier one does
// nothing. The null test is needed as well, since a null context would equal a null manager.
void TaskFunc(StateMachineTask* task, u64 now) {
    if (task->context != g_VirtualManager || g_VirtualManager == nullptr) return;
    VirtualManager_Work(now);
}

// The model is looked up in the list before it is used, so a pointer that is no longer registered
// goes no further.
void LoadDevicesScheduler(void* context, u64, u64, u64) {
    auto* model = static_cast<VirtualModel*>(context);
    VirtualManager* m = g_VirtualManager;
    if (m == nullptr || LinkedList_IndexOf(&m->models, model) < 0) return;
    VirtualManager_LoadDevices(model);
}

// The model must be off the list already, or never have joined it. The owner is not freed, as the
// model merely refers to it.
void FreeModel(VirtualModel* model) {
    WAllocator_Free(model->type);
    WAllocator_Free(model->code);
    WAllocator_Free(model->description);
    WAllocator_Free(model);
}

// A missing spawn hook is not an error: the session stays null and VirtualManager_PumpUpdates then
// sends nothing. Returns -1 when a hook was there but gave no session.
int OpenSession(VirtualManager* m, VirtualManager_SpawnSessionFunc spawn) {
    if (spawn == nullptr) {
        wrintf("VirtualManager_Initialize: no session to spawn from; values stay on this controller\r\n");
        return 0;
    }
    ComValue channel;
    ComValue_Clear(&channel);
    ComValue_Parse(VirtualManager_Channel, &channel);
    wComSession* session = nullptr;
    const int rc = spawn(&channel, VirtualManager_SessionKind, &session);
    if (rc != 0 || session == nullptr) {
        wrintf("VirtualManager_Initialize: session spawn failed: %i\r\n", rc);
        return -1;
    }
    // The manager is registered as the receiver here and is passed again in CloseSession, so the
    // two must name the same pointer.
    wComSession_SetJSONFunction(session, m, VirtualManager_JSON_Received);
    m->session = session;
    return 0;
}

// The field is cleared before the session closes, so a pump triggered by a message removed during
// the close finds no session and does not send on it.
void CloseSession(VirtualManager* m) {
    wComSession* session = m->session;
    m->session = nullptr;
    wComSession_CloseService(session, m, m->unspawn);
}

// The signer of outgoing set requests: this controller's own key when the key store
// holds it, so that a receiving controller can take the request as validated.
ComPrivateKey* OwnSigner(wComSession* session) {
    // A null result is not a failure: SendHead then sends the request unsigned.
    if (g_AuthClient == nullptr || session->device == nullptr) return nullptr;
    if (session->device->ownID.type != ComValue_Type_UUID) return nullptr;
    // A UUID's text is 36 characters plus the terminator, so 40 bytes hold it whole.
    char id[40];
    snprintf(id, sizeof(id), "%s", ComValue_ToString_ex(&session->device->ownID));
    Auth_ClientKey* entry = nullptr;
    if (Auth_Client_GetKey(id, &entry) != 0 || entry == nullptr || entry->privateKey == nullptr) return nullptr;
    return ComPrivateKey_IsValid(entry->privateKey) ? entry->privateKey : nullptr;
}

// Points repeat their values, so refusals repeat too: one line now and then, the
// others counted. 1 when this refusal may be logged.
bool MayLogRefusal(VirtualManager* m) {
    // A zero refusalLogMS means nothing has been logged yet. A refusal logged at 5000 silences
    // those before 5000 + VirtualManager_RefusalLogMS, which are counted instead. The caller
    // prints the count and sets it back to zero.
    const u64 now = SystemMonotonicMS();
    if (m->refusalLogMS != 0 && now < m->refusalLogMS + VirtualManager_RefusalLogMS) {
        m->refusalsUnlogged++;
        return false;
    }
    m->refusalLogMS = now;
    return true;
}

// Sends the head entry: 0 sent, -1 not sent (it stays queued).
int SendHead(VirtualManager* m, u64 now) {
    // A set request travels as a "point" message that names its target in "id"; a value report
    // travels as a "value" message that names its origin in "src". Both come from the entry's
    // destination field, and isSet decides between them.
    const VirtualManager_Update& u = m->ring[m->head];
    json_t* body = u.isSet ? json_pack("{ s:s s:s s:s }", "cmd", "set", "id", u.destination, "value", u.value)
                           : json_pack("{ s:s s:s }", "src", u.destination, "value", u.value);
    ComMessage* message = nullptr;
    const int created = body != nullptr ? wComSession_CreateJSONMessage(m->session, nullptr, ComMessage_Type_UnAck,
                                                                        u.isSet ? "point" : "value", body, &message)
                                        : -1;
    // Dropped on success and failure alike, since this function made the body and nothing below
    // uses it.
    json_decref(body);
    if (created != 0) {
        wrintf("VirtualManager_PumpUpdates: wComSession_CreateJSONMessage failed for %s\n", u.destination);
        return -1;
    }
    // Value reports go out unsigned; signing is tried for set requests alone.
    ComPrivateKey* signer = u.isSet ? OwnSigner(m->session) : nullptr;
    const int rc = signer != nullptr
                       ? wComSession_SendSignedMessage(m->session, signer, message, 0, 1,
                                                       VirtualManager_PointUpdateCallback, m)
                       : wComSession_SendMessage(m->session, message, 0, 1, VirtualManager_PointUpdateCallback, m);
    if (rc != 0) {
        // A message that was not accepted still belongs to this function and has to be destroyed
        // here.
        wComSession_DestroyMessage(m->session, message);
        wrintf("VirtualManager_PumpUpdates: wComSession_SendMessage failed with error code: %d\n", rc);
        return -1;
    }
    // The entry leaves the ring after the send has succeeded, so a failed one stays at the head
    // and is tried again by a later pump. As lastSend is not moved on failure, that retry need not
    // wait for a new gap. The slot counted here is given back in
    // VirtualManager_PointUpdateCallback.
    m->inFlight++;
    m->lastSend = now;
    m->head = (m->head + 1) % VirtualManager_RingSize;
    m->count--;
    return 0;
}

}  // namespace

// Returns 0 when started, 1 when a manager is already running, and a negative code when a step
// failed. A failing step undoes the earlier ones, and the global is not set until they have all
// succeeded, so no half-built manager can be seen.
int VirtualManager_Initialize() {
    if (g_VirtualManager != nullptr) return 1;
    auto* m = static_cast<VirtualManager*>(WAllocator_Calloc(sizeof(VirtualManager)));
    if (m == nullptr) return -1;
    // Kept in the manager so that closing uses the hook that was in place when the session was
    // opened.
    m->unspawn = g_VirtualManager_UnspawnSession;
    if (OpenSession(m, g_VirtualManager_SpawnSession) != 0) {
        WAllocator_Free(m);
        return -2;
    }
    m->folder = strdup_("virtual");
    if (m->folder == nullptr) {
        CloseSession(m);
        WAllocator_Free(m);
        return -3;
    }
    if (Folder_Create(m->folder) < 0) {
        wrintf("Failed to create folder: %s\n", m->folder);
        CloseSession(m);
        WAllocator_Free(m->folder);
        WAllocator_Free(m);
        return -4;
    }
    LinkedList_Initialize(&m->models);
    LinkedList_Initialize(&m->devices);
    m->devicesHashDirty = 1;
    // Has to come before the registration below, because VirtualManager_RegisterModel works on the
    // global and returns null without it.
    g_VirtualManager = m;
    VirtualManager_RegisterModel(m, "process", "process", "Process controller");
    m->task = StateMachineWorker_CreateTask(m, TaskFunc, "VirtualManager");
    // Not fatal: the manager stays usable, but without this task the worker does not run its work
    // pass.
    if (m->task == nullptr) wrintf("VirtualManager_Initialize: StateMachineWorker_CreateTask failed\r\n");
    return 0;
}

// The order matters: unsaved devices are written while they and their models are intact, the
// session is closed so that nothing more arrives, then devices go before the models they point to.
void VirtualManager_Dispose() {
    VirtualManager* m = g_VirtualManager;
    if (m == nullptr) return;
    // Changes that were waiting for their slow save are kept, not lost at stop.
    for (LinkedListNode* n = m->devices.head; n != nullptr; n = n->next) {
        auto* device = static_cast<VirtualDevice*>(n->item);
        const int reason = VirtualDevice_GetSaveReason(device);
        if (reason == VirtualDevice_NeedSaveReason_None) continue;
        const int rc = VirtualDevice_SaveFile(device, reason);
        if (rc != 0) wrintf("VirtualManager_Dispose: VirtualDevice_SaveFile(%s) failed: %d\r\n", device->id.text, rc);
    }
    CloseSession(m);
    while (m->devices.count > 0) {
        auto* device = static_cast<VirtualDevice*>(LinkedList_RemoveFirst(&m->devices));
        VirtualDevice_DisposePtr(&device);
    }
    LinkedList_Dispose(&m->devices);
    while (m->models.count > 0) VirtualManager_UnregisterModel(static_cast<VirtualModel*>(m->models.head->item));
    LinkedList_Dispose(&m->models);
    if (m->task != nullptr) StateMachineWorker_DeleteTask(m->task);
    WAllocator_Free(m->folder);
    WAllocator_Free(m);
    // Cleared after the models are gone: VirtualManager_UnregisterModel returns at once without a
    // global, and the loop that empties the list would never end.
    g_VirtualManager = nullptr;
}

// One pass: expire the client's heartbeat, let the devices work, then pump, so that updates queued
// by the devices can leave in the same pass. The longest time spent is kept as a peak.
int VirtualManager_Work(u64 now) {
    VirtualManager* m = g_VirtualManager;
    if (m == nullptr) return 0;
    const u64 started = SystemMonotonicMS();
    // Zero stands for no client, which is what VirtualManager_HasClient tests, so an expired
    // heartbeat is reported once and then reset.
    if (m->heartbeat != 0 && now > m->heartbeat + VirtualManager_HeartbeatMS) {
        wrintf("VirtualManager_Work: Heartbeat timeout\r\n");
        m->heartbeat = 0;
    }
    // The next node is read after the device has worked, so that work must not take the device off
    // this list.
    for (LinkedListNode* n = m->devices.head; n != nullptr; n = n->next) {
        VirtualDevice_Work(static_cast<VirtualDevice*>(n->item), now);
    }
    VirtualManager_PumpUpdates();
    const u64 spent = SystemMonotonicMS() - started;
    if (spent > m->longestPassMS) m->longestPassMS = spent;
    return 0;
}

int VirtualManager_HasClient() { return g_VirtualManager != nullptr && g_VirtualManager->heartbeat != 0; }

// The three texts are copied and null becomes an empty text, so the caller may release its own.
// The owner pointer is kept as given and must stay valid for as long as the model uses it. Returns
// null when there is no manager or memory runs out.
VirtualModel* VirtualManager_RegisterModel(void* owner, const char* type, const char* code, const char* description) {
    VirtualManager* m = g_VirtualManager;
    if (m == nullptr) return nullptr;
    auto* model = static_cast<VirtualModel*>(WAllocator_Calloc(sizeof(VirtualModel)));
    if (model == nullptr) return nullptr;
    model->owner = owner;
    model->type = strdup_(type != nullptr ? type : "");
    model->code = strdup_(code != nullptr ? code : "");
    model->description = strdup_(description != nullptr ? description : "");
    // Adding to the list is tested last, so whatever fails here, the model is not on the list and
    // can be freed directly.
    if (model->type == nullptr || model->code == nullptr || model->description == nullptr ||
        LinkedList_AddLast(&m->models, model) != 0) {
        FreeModel(model);
        return nullptr;
    }
    // A new model has no create or destroy function yet, as its memory starts zeroed. The delay
    // leaves time to set them: VirtualManager_LoadDevice refuses a file while create is null. If
    // no timer can be had, the model stays registered but its devices are not loaded by
    // themselves.
    if (Scheduler_New(model, LoadDevicesScheduler, VirtualManager_LoadDelayMS, 0) == nullptr) {
        wrintf("VirtualManager_RegisterModel: no timer for loading the devices of %s\r\n", model->code);
    }
    return model;
}

// Codes are not checked for duplicates on registration; the model registered first is the one
// found.
VirtualModel* VirtualManager_GetModel(const char* code) {
    VirtualManager* m = g_VirtualManager;
    if (m == nullptr || code == nullptr) return nullptr;
    for (LinkedListNode* n = m->models.head; n != nullptr; n = n->next) {
        auto* model = static_cast<VirtualModel*>(n->item);
        if (strcmp(model->code, code) == 0) return model;
    }
    return nullptr;
}

// Devices are not touched here, so those of this model must be gone first, or they would keep
// pointing to freed memory.
void VirtualManager_UnregisterModel(VirtualModel* model) {
    VirtualManager* m = g_VirtualManager;
    if (m == nullptr || model == nullptr) return;
    // A load still pending within its first second must not run on the freed model.
    while (Scheduler_Remove(model) == 0) {
    }
    LinkedList_Remove(&m->models, model);
    FreeModel(model);
}

// Returns 0 for a new device and 1 when it was there already, with *out set in both cases; -1 for
// a bad argument or unknown code, -2 for a missing name and -3 when the device cannot be set up.
// The passed JSON is changed: "type" is taken from the model and "id" is filled in or rewritten.
int VirtualManager_CreateDevice(const char* code, json_t* json, VirtualDevice** out) {
    VirtualManager* m = g_VirtualManager;
    VirtualModel* model = VirtualManager_GetModel(code);
    if (m == nullptr || model == nullptr || !json_is_object(json)) return -1;
    json_object_set_new(json, "type", json_string(model->type));
    VirtualDevice* found = nullptr;
    uuid id;
    // With a full id the duplicate check goes by id, and no name is required. The length test
    // rejects text after the id, and writing back the parsed form matters because lookups compare
    // the text exactly.
    if (uuid_Parse(&id, js_getString(json, "id")) == 0 && strlen(js_getString(json, "id")) == 36) {
        json_object_set_new(json, "id", json_string(id.text));
        VirtualManager_GetDeviceByID(id.text, &found);
    } else {
        // Without a usable id the name is all that can identify the device, so it is required and
        // the duplicate check goes by name.
        const char* name = js_getString(json, "name");
        if (name == nullptr || name[0] == '\0') {
            wrintf("VirtualManager_CreateDevice: Device name is empty or not set.\n");
            return -2;
        }
        uuid_Generate(&id);
        json_object_set_new(json, "id", json_string(id.text));
        VirtualManager_GetDeviceByName(name, &found);
    }
    if (found != nullptr) {
        if (out != nullptr) *out = found;
        return 1;
    }
    VirtualDevice* device = nullptr;
    const int rc = VirtualDevice_InitializePtr(model, json, &device);
    if (rc != 0) {
        wrintf("VirtualDevice_InitializePtr failed with error code: %d\n", rc);
        return -3;
    }
    // A device that is not on the list would have no owner, so it is disposed of at once.
    if (LinkedList_AddLast(&m->devices, device) != 0) {
        VirtualDevice_DisposePtr(&device);
        return -3;
    }
    VirtualManager_InvalidateHash();
    const char* name = js_getString(json, "name");
    wrintf("Virtual device added: %s (%s)\n", name != nullptr ? name : "No name!", device->id.text);
    if (out != nullptr) *out = device;
    return 0;
}

// Returns 0 when found and 1 when not, leaving *out untouched in the second case. The id must be
// spelled as uuid_Parse writes it. The device remains the manager's.
int VirtualManager_GetDeviceByID(const char* id, VirtualDevice** out) {
    VirtualManager* m = g_VirtualManager;
    if (m == nullptr || id == nullptr) return 1;
    for (LinkedListNode* n = m->devices.head; n != nullptr; n = n->next) {
        auto* device = static_cast<VirtualDevice*>(n->item);
        if (strcmp(device->id.text, id) != 0) continue;
        if (out != nullptr) *out = device;
        return 0;
    }
    return 1;
}

// Names need not be unique, because a device created with an id is not checked by name; the first
// one in the list is returned.
int VirtualManager_GetDeviceByName(const char* name, VirtualDevice** out) {
    VirtualManager* m = g_VirtualManager;
    if (m == nullptr || name == nullptr) return 1;
    for (LinkedListNode* n = m->devices.head; n != nullptr; n = n->next) {
        auto* device = static_cast<VirtualDevice*>(n->item);
        if (strcmp(jansson_readString(device->json, "name"), name) != 0) continue;
        if (out != nullptr) *out = device;
        return 0;
    }
    return 1;
}

// The file goes first, so if it cannot be removed the device stays listed and whole. With
// deleteFile 0 the file remains, and a later VirtualManager_LoadDevices brings the device back.
int VirtualManager_DestroyDevice(VirtualDevice** device, int deleteFile) {
    VirtualManager* m = g_VirtualManager;
    if (device == nullptr || *device == nullptr) return -1;
    if (deleteFile) {
        const int rc = VirtualDevice_Delete(*device);
        if (rc != 0) {
            wrintf("VirtualManager_DestroyDevice: VirtualDevice_Delete failed with error code: %d\n", rc);
            return -2;
        }
    }
    if (m != nullptr) LinkedList_Remove(&m->devices, *device);
    VirtualDevice_DisposePtr(device);
    VirtualManager_InvalidateHash();
    return 0;
}

// A file that fails to load is logged and the pass goes on with the next. The result is 0 even
// when the folder cannot be opened.
int VirtualManager_LoadDevices(VirtualModel* model) {
    VirtualManager* m = g_VirtualManager;
    if (m == nullptr || model == nullptr) return 0;
    Folder folder;
    if (Folder_Open(&folder, Folder_GetFullPath(m->folder)) != 0) return 0;
    while (Folder_HasNext(&folder)) {
        FolderItem item;
        if (Folder_ReadItem(&folder, &item) == 0 && !item.isDir && strlen(item.name) >= 8) {
            // The last dot counts: "<id>.process" matches the code "process", while
            // "<id>.process.bad" has the extension "bad" and is passed over.
            const char* dot = strrchr(item.name, '.');
            const char* extension = dot != nullptr ? dot + 1 : "";
            uuid id;
            if (strcmp(extension, model->code) == 0 && uuid_Parse(&id, item.name) == 0) {
                wrintf("Found file: %s\n", item.name);
                const int rc = VirtualManager_LoadDevice(model, id.text);
                if (rc != 0) wrintf("VirtualManager_LoadDevices(%s): %i\n", item.pathPtr, rc);
            }
        }
        // Reached for skipped and failed items too, otherwise the loop would stay on the same
        // entry.
        Folder_Next(&folder);
    }
    Folder_Close(&folder);
    return 0;
}

// Returns 0 when the device was created, -1 for a bad argument or unreadable file, -4 when the
// model has no create function, -5 without a "data" object and -2 when creation failed. The file
// on disk is not changed by any of these.
int VirtualManager_LoadDevice(VirtualModel* model, const char* id) {
    VirtualManager* m = g_VirtualManager;
    if (m == nullptr || model == nullptr || id == nullptr) return -1;
    char path[512];
    snprintf(path, sizeof(path), "%s/%s.%s", m->folder, id, model->code);
    json_error_t error;
    json_t* file = jansson_load_file(path, 0, &error);
    if (!json_is_object(file)) {
        json_decref(file);
        wrintf("Failed to load virtual device data from file: %s\n", path);
        return -1;
    }
    if (model->create == nullptr) {
        wrintf("Virtual %s/%s create function not implemented!", model->type, model->code);
        json_decref(file);
        return -4;
    }
    if (!json_is_object(json_object_get(file, "data"))) {
        wrintf("Data object missing in device file: %s\n", path);
        json_decref(file);
        return -5;
    }
    // The file's name is the device's id. An id inside that names another device
    // (or none) would make a device that is saved, and deleted, under another
    // file's name, while this file stays behind.
    uuid own;
    uuid inside;
    const char* written = js_getString(file, "id");
    // The ids are compared as bytes, so two spellings that parse to the same id count as equal.
    if (uuid_Parse(&own, id) == 0 &&
        (written == nullptr || strlen(written) != 36 || uuid_Parse(&inside, written) != 0 ||
         memcmp(own.bytes, inside.bytes, sizeof(own.bytes)) != 0)) {
        wrintf("VirtualManager_LoadDevice: %s names the device \"%s\": loaded as %s\n", path,
               written != nullptr ? written : "", own.text);
        json_object_set_new(file, "id", json_string(own.text));
    }
    // A device that is already on the list gives 1 here and is reported as -2, so running the load
    // again logs a line for each device loaded before.
    const int rc = VirtualManager_CreateDevice(model->code, file, nullptr);
    json_decref(file);
    if (rc != 0) {
        wrintf("VirtualManager_LoadDevice: VirtualManager_CreateDevice(%s) failed with error code: %d\n", id, rc);
        return -2;
    }
    return 0;
}

// Splits at the first dot: "<id>.motor.on" gives the id and the point name "motor.on". Returns -1
// for null text, -4 without a dot and -5 when no valid id precedes it. Either output may be null
// and is left alone on failure; a name that does not fit the buffer is cut.
int VirtualManager_ParseDestination(const char* caller, const char* text, uuid* out, char* pointName, size_t size) {
    if (text == nullptr) {
        wrintf("%s: VirtualManager_ParseDestination: _Str is NULL", caller);
        return -1;
    }
    const char* dot = strchr(text, '.');
    if (dot == nullptr) {
        wrintf("%s: VirtualManager_ParseDestination: Failed to parse destination, missing point name: \"%s\"", caller,
               text);
        return -4;
    }
    uuid id;
    if (dot - text < 36 || uuid_Parse(&id, text) != 0) {
        wrintf("%s: VirtualManager_ParseDestination: Failed to parse device ID from destination: \"%s\"", caller,
               text);
        return -5;
    }
    if (out != nullptr) *out = id;
    if (pointName != nullptr && size > 0) snprintf(pointName, size, "%s", dot + 1);
    return 0;
}

namespace {

// The device of a destination that names it by the device's own id text, found
// without parsing (the alarm and logic passes look points up this way many times a
// second); *name then points at the point name. Null when it is not of that form
// or names no device.
VirtualDevice* DeviceByIdText(const char* destination, const char** name) {
    VirtualManager* m = g_VirtualManager;
    if (m == nullptr || destination == nullptr) return nullptr;
    const char* dot = strchr(destination, '.');
    // The dot at index 36 also guarantees that the comparison below stays inside the text. Longer
    // names are left to the parsing path, whose buffer holds 255 characters. An id in another
    // spelling simply finds nothing here and is parsed instead.
    if (dot == nullptr || dot - destination != 36 || strlen(dot + 1) >= 256) return nullptr;
    for (LinkedListNode* n = m->devices.head; n != nullptr; n = n->next) {
        auto* device = static_cast<VirtualDevice*>(n->item);
        if (memcmp(device->id.text, destination, 36) != 0) continue;
        *name = dot + 1;
        return device;
    }
    return nullptr;
}

}  // namespace

// Tries the quick text match first and parses when that finds nothing. Returns -1 for a malformed
// destination, -3 for an unknown device and -2 for an unknown point.
int VirtualManager_GetPoint(const char* destination, VirtualPoint** out) {
    // Declared out here because the name may point into it until the lookup at the end.
    char parsed[256];
    const char* name = nullptr;
    VirtualDevice* device = DeviceByIdText(destination, &name);
    if (device == nullptr) {
        uuid id;
        const int rc =
            VirtualManager_ParseDestination("VirtualManager_GetPoint", destination, &id, parsed, sizeof(parsed));
        if (rc != 0) {
            wrintf("VirtualManager_GetPoint: VirtualManager_ParseDestination failed with error code: %d", rc);
            return -1;
        }
        if (VirtualManager_GetDeviceByID(id.text, &device) != 0) return -3;
        name = parsed;
    }
    const int found = VirtualDevice_GetPoint(device, name, out);
    if (found != 0) {
        wrintf("VirtualManager_GetPoint(%s): VirtualDevice_GetPoint failed with error code %i", destination, found);
        return -2;
    }
    return 0;
}

// Copies the point's current value. A result of 1 means the device is not held here, which callers
// can tell apart from -2, a malformed destination or an unknown point.
int VirtualManager_ReceivePoint(const char* destination, ComValue* out) {
    if (out == nullptr) return -1;
    uuid id;
    char name[256];
    const int rc =
        VirtualManager_ParseDestination("VirtualManager_ReceivePoint", destination, &id, name, sizeof(name));
    if (rc != 0) {
        wrintf("VirtualManager_ReceivePoint: VirtualManager_ParseDestination failed with error code: %d", rc);
        return -2;
    }
    VirtualDevice* device = nullptr;
    if (VirtualManager_GetDeviceByID(id.text, &device) != 0) return 1;
    VirtualPoint* point = nullptr;
    if (VirtualDevice_GetPoint(device, name, &point) != 0) {
        wrintf("VirtualManager_ReceivePoint: VirtualDevice_GetPoint failed");
        return -2;
    }
    *out = point->current;
    return 0;
}

// A null destination means there is nothing to send and counts as success. A device held here gets
// the value at once. For any other device, 0 means just that the request was queued; it may still
// be waiting or be overtaken by a newer value.
int VirtualManager_TransmitPoint(VirtualPoint*, const char* destination, const ComValue* value) {
    if (destination == nullptr) return 0;
    uuid id;
    char name[256];
    const int rc =
        VirtualManager_ParseDestination("VirtualManager_TransmitPoint", destination, &id, name, sizeof(name));
    if (rc != 0) {
        wrintf("VirtualManager_TransmitPoint: VirtualManager_ParseDestination failed with error code: %d", rc);
        return -2;
    }
    VirtualDevice* device = nullptr;
    if (VirtualManager_GetDeviceByID(id.text, &device) != 0) {
        // The text lives in a temporary that ends with this statement, which works because
        // VirtualManager_EnqueueUpdate copies it.
        if (VirtualManager_EnqueueUpdate(destination, VirtualPoint_ValueText(value).text, 1) != 0) return -5;
        VirtualManager_PumpUpdates();
        return 0;
    }
    VirtualPoint* target = nullptr;
    const int found = VirtualDevice_GetPoint(device, name, &target);
    if (found != 0) {
        wrintf("VirtualManager_GetPoint(%s): VirtualDevice_GetPoint failed with error code %i", destination, found);
        return -4;
    }
    const int delivered = VirtualPoint_ReceivedValue(target, value);
    // Only negative results are failures; other non-zero results are accepted.
    if (delivered < 0) {
        wrintf("VirtualManager_TransmitPoint: VirtualPoint_ReceivedValue failed with error code: %i", delivered);
        return -3;
    }
    return 0;
}

// Reports a point's own change under its full name, "<device id>.<point name>", with isSet 0. A
// refusal by the queue is passed on as it is.
int VirtualManager_PointUpdate(VirtualPoint* point, void*, const ComValue* value) {
    char destination[512];
    snprintf(destination, sizeof(destination), "%s.%s", point->device != nullptr ? point->device->id.text : "",
             point->name);
    const int rc = VirtualManager_EnqueueUpdate(destination, VirtualPoint_ValueText(value).text, 0);
    if (rc != 0) return rc;
    VirtualManager_PumpUpdates();
    return 0;
}

// Returns 0 when queued or merged, -1 for null arguments, -2 when the ring is full and -3 when a
// text is too long. Both texts are copied into the ring.
int VirtualManager_EnqueueUpdate(const char* destination, const char* value, int isSet) {
    VirtualManager* m = g_VirtualManager;
    if (m == nullptr || destination == nullptr || value == nullptr) return -1;
    // Cutting either text would deliver a different value or address another point.
    if (strlen(destination) >= VirtualManager_RingText || strlen(value) >= VirtualManager_RingText) {
        if (MayLogRefusal(m)) {
            wrintf("VirtualManager_EnqueueUpdate: refused an update for %.40s...: destination or value longer than %d "
                   "characters (%u more refused since the last line)\r\n",
                   destination, VirtualManager_RingText - 1, static_cast<unsigned>(m->refusalsUnlogged));
            m->refusalsUnlogged = 0;
        }
        return -3;
    }
    // An update for a destination that is already waiting replaces its value and keeps its place.
    // With A=1 and B=5 queued, A=2 leaves A=2, B=5. The walk goes by count, since head and tail
    // are equal both when the ring is empty and when it is full.
    for (int i = 0, k = m->head; i < m->count; i++, k = (k + 1) % VirtualManager_RingSize) {
        if (strcmp(m->ring[k].destination, destination) != 0) continue;
        snprintf(m->ring[k].value, sizeof(m->ring[k].value), "%s", value);
        return 0;
    }
    // Tested after the merge, so a full ring still takes newer values for destinations it already
    // holds.
    if (m->count >= VirtualManager_RingSize) {
        if (MayLogRefusal(m)) {
            wrintf("VirtualManager_EnqueueUpdate: queue full, dropping update for %s\n", destination);
            if (m->refusalsUnlogged > 0) {
                wrintf("VirtualManager_EnqueueUpdate: %u more updates refused since the last line\r\n",
                       static_cast<unsigned>(m->refusalsUnlogged));
            }
            m->refusalsUnlogged = 0;
        }
        return -2;
    }
    VirtualManager_Update& u = m->ring[m->tail];
    snprintf(u.destination, sizeof(u.destination), "%s", destination);
    snprintf(u.value, sizeof(u.value), "%s", value);
    u.isSet = isSet;
    m->tail = (m->tail + 1) % VirtualManager_RingSize;
    m->count++;
    return 0;
}

// Sends one entry at most, and that just when a slot is free and the gap since the last send has
// passed; a zero lastSend means nothing was sent yet. Entries held back stay queued for a later
// call.
int VirtualManager_PumpUpdates() {
    VirtualManager* m = g_VirtualManager;
    if (m == nullptr || m->session == nullptr) return 0;
    const u64 now = SystemMonotonicMS();
    if (m->count > 0 && m->inFlight < VirtualManager_MaxInFlight &&
        (m->lastSend == 0 || now >= m->lastSend + VirtualManager_SendGapMS)) {
        SendHead(m, now);
    }
    return 0;
}

// The context is compared before it is used, since the manager that sent the message may be gone.
// Removal of the message is the one event that frees its slot; the pump then tries to use it right
// away.
int VirtualManager_PointUpdateCallback(void* context, u32 event, ComMessage*, ComMessage*, u64) {
    auto* m = static_cast<VirtualManager*>(context);
    if (m == nullptr || m != g_VirtualManager || event != ComMessage_Event_REMOVED) return 0;
    if (m->inFlight > 0) m->inFlight--;
    VirtualManager_PumpUpdates();
    return 0;
}

// Covers id, type, model code and name in list order and is cached until
// VirtualManager_InvalidateHash marks it stale. Code that changes one of these on an existing
// device must call that too, or the old hash is returned.
u32 VirtualManager_GetHash() {
    VirtualManager* m = g_VirtualManager;
    if (m == nullptr) return 0;
    if (!m->devicesHashDirty) return m->devicesHash;
    json_t* list = json_array();
    for (LinkedListNode* n = m->devices.head; n != nullptr; n = n->next) {
        auto* device = static_cast<VirtualDevice*>(n->item);
        const char* type = js_getString(device->json, "type");
        // The "s" format does not accept null, so a missing type or model is replaced by a text.
        json_array_append_new(list, json_pack("{s:s, s:s, s:s, s:s}", "id", device->id.text, "type",
                                              type != nullptr ? type : "device", "model",
                                              device->model != nullptr ? device->model->code : "", "name",
                                              jansson_readString(device->json, "name")));
    }
    m->devicesHash = VirtualPoint_HashJSON(list);
    json_decref(list);
    m->devicesHashDirty = 0;
    return m->devicesHash;
}

void VirtualManager_InvalidateHash() {
    if (g_VirtualManager != nullptr) g_VirtualManager->devicesHashDirty = 1;
}

// Worked out afresh on each call by running one CRC over the devices' hashes as hexadecimal text,
// so a hash of 255 adds the two characters "ff". The list order matters, and an empty list gives
// 0, the same as no manager.
u32 VirtualManager_GetCombinedPointsHash() {
    VirtualManager* m = g_VirtualManager;
    if (m == nullptr) return 0;
    u32 hash = 0;
    for (LinkedListNode* n = m->devices.head; n != nullptr; n = n->next) {
        char text[16];
        const int length = snprintf(text, sizeof(text), "%x", VirtualDevice_GetHash(static_cast<VirtualDevice*>(n->item)));
        hash = crc32(hash, text, static_cast<size_t>(length));
    }
    return hash;
}
