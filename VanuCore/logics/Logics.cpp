/*
 * Runs the logic engine as a start/stop app and connects it to the point model, the cloud session
 * and the settings file. Starting the app builds one module, which creates its folders, registers
 * its model, loads or replaces its settings, and then opens a session and a task. From there the
 * point model drives it: the create callback turns a device's data into an application on the
 * module's list, and the destroy callback finds that application again and disposes it. FreeModule
 * undoes all of this and also cleans up after a failed start.
 */
#include "VanuCore/logics/Logics.h"

#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/Folder.h"
#include "VanuCore/Libs/JSON/JSON.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/cloud/CloudClient.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/core/Apps.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/logics/LogicsApp.h"
#include "VanuCore/values/ComValue.h"
#include "VanuCore/virtual/VirtualManager.h"

const char Logics_AppUUID[] = "b999e320-d113-4907-9ba5-3da944334b15";
const char Logics_SessionKind[] = "f2ded3eb-ff9f-47fb-8fc4-ef01bf704fff";

LogicsVAPP* g_LogicsVAPP = nullptr;

namespace {

constexpr char kModelCode[] = "LOGIC";

void SettingsPath(const Logics* module, char* out, size_t size) {
    snprintf(out, size, "%s/settings.json", module->root);
}

// The module's devices leave the point model with it, saved first; a later start
// registers the model again and the point model builds them anew from their files.
void ReleaseModel(Logics* module) {
    // With no model registered, or with the point model itself gone, there is nothing to
    // unregister from, so the pointer is just cleared.
    if (module->model == nullptr || g_VirtualManager == nullptr) {
        module->model = nullptr;
        return;
    }
    LinkedListNode* n = g_VirtualManager->devices.head;
    while (n != nullptr) {
        auto* device = static_cast<VirtualDevice*>(n->item);
        // The next node is read before the device is destroyed, because the current node cannot be
        // relied on afterwards.
        n = n->next;
        if (device->model != module->model) continue;
        const int reason = VirtualDevice_GetSaveReason(device);
        if (reason != VirtualDevice_NeedSaveReason_None) VirtualDevice_SaveFile(device, reason);
        VirtualManager_DestroyDevice(&device, 0);
    }
    VirtualManager_UnregisterModel(module->model);
    module->model = nullptr;
}

// Also used by Logics_Initialize for a half-built module, which works because the record is zeroed
// first. The applications go before the model: should destroying a device lead back into
// Logics_DestroyHandle, it finds an empty list and returns 1 instead of disposing an application
// twice.
void FreeModule(Logics* module) {
    while (module->applications.head != nullptr) {
        LogicsApp_Dispose(static_cast<LogicsApp*>(LinkedList_RemoveFirst(&module->applications)));
    }
    ReleaseModel(module);
    if (module->session != nullptr) VanuCore_UnSpawnSession(module->session);
    StateMachineWorker_DeleteTask(module->task);
    LinkedList_Dispose(&module->applications);
    json_decref(module->settings);
    wString_Dispose(&module->path);
    WAllocator_Free(module);
}

json_t* Text(const char* text) { return json_string(text); }

}  // namespace

// ---- App ----

int LogicsVAPP_Initialize() {
    if (g_LogicsVAPP != nullptr) return 0;
    g_LogicsVAPP = static_cast<LogicsVAPP*>(WAllocator_Alloc(sizeof(LogicsVAPP)));
    if (g_LogicsVAPP == nullptr) return -1;
    g_LogicsVAPP->app = nullptr;
    g_LogicsVAPP->module = nullptr;
    // The registration fills in the app pointer of the record. When it fails the record is freed
    // and the global cleared, so a later call starts afresh instead of returning 0 at the check
    // above.
    if (Apps_RegisterStartStop(Logics_AppUUID, "Logics", "3132438", LogicsVAPP_Start, LogicsVAPP_Stop,
                               &g_LogicsVAPP->app) != 0) {
        WAllocator_Free(g_LogicsVAPP);
        g_LogicsVAPP = nullptr;
        return -2;
    }
    return 0;
}

void LogicsVAPP_Dispose() {
    if (g_LogicsVAPP == nullptr) return;
    // The registry may have freed the App already (it disposes its apps itself).
    Apps_ReleaseStartStop(Logics_AppUUID, g_LogicsVAPP->app);
    // Stopping has to come before the free, because LogicsVAPP_Stop reaches the module through
    // this record.
    LogicsVAPP_Stop(nullptr);
    WAllocator_Free(g_LogicsVAPP);
    g_LogicsVAPP = nullptr;
}

int LogicsVAPP_Start(void* context) {
    (void)context;
    if (g_LogicsVAPP == nullptr) return -1;
    wrintf("LogicsVAPP_Start();\r\n");
    // A start while the module is running changes nothing and succeeds, so there is at most one
    // module per app record.
    if (g_LogicsVAPP->module != nullptr) return 0;
    const int rc = Logics_Initialize("Logics", &g_LogicsVAPP->module);
    if (rc != 0) {
        wrintf("Failed to initialize Logics! Errorcode: %i\r\n", rc);
        g_LogicsVAPP->module = nullptr;
        return -1;
    }
    return 0;
}

int LogicsVAPP_Stop(void* context) {
    (void)context;
    if (g_LogicsVAPP == nullptr) return -1;
    if (g_LogicsVAPP->module == nullptr) return 0;
    wrintf("LogicsVAPP_Stop();\r\n");
    Logics_Dispose(g_LogicsVAPP->module);
    g_LogicsVAPP->module = nullptr;
    return 0;
}

// ---- Module ----

int Logics_Initialize(const char* root, Logics** out) {
    auto* module = static_cast<Logics*>(WAllocator_Alloc(sizeof(Logics)));
    if (module == nullptr) return -1;
    // Zeroing matters for the error paths: FreeModule reads these fields and must find null in
    // those not reached yet.
    memset(module, 0, sizeof(Logics));
    // The pointer is kept, so the text must outlive the module; the app passes a string literal.
    module->root = root;
    LinkedList_Initialize(&module->applications);
    if (wString_Initialize(&module->path, 64) != 0) {
        WAllocator_Free(module);
        return -1;
    }
    if (Folder_Create(root) < 0) {
        FreeModule(module);
        return -2;
    }
    // A failed registration does not stop the module. It goes on without a model, and ReleaseModel
    // accepts the null pointer.
    module->model = VirtualManager_RegisterModel(module, "process", kModelCode, "Logic application");
    if (module->model != nullptr) {
        module->model->create = Logics_CreateHandle;
        module->model->get = Logics_GetHandle;
        module->model->destroy = Logics_DestroyHandle;
    }
    // The path buffer is used twice, first for "apps" and then for "storage". The storage path
    // must stay the last one written, because LogicsApp_StoragePath builds the block files from
    // it, such as "Logics/storage/<uuid>.json".
    wString_Clear(&module->path);
    wString_sprintf(&module->path, "%s/apps", root);
    if (Folder_Create(module->path.text) < 0) {
        FreeModule(module);
        return -3;
    }
    wString_Clear(&module->path);
    wString_sprintf(&module->path, "%s/storage", root);
    if (Folder_Create(module->path.text) < 0) {
        FreeModule(module);
        return -4;
    }
    int save = 0;
    if (Logics_Load(module) != 0) {
        wrintf("Failed to load Logics settings, standard settings is used!\r\n");
        save = 1;
    } else {
        // Settings that parse but carry another version are dropped for fresh ones. For example,
        // version 5 makes Logics_Read return -2, a document holding only version 6 takes its
        // place, and the save below overwrites the file.
        const int rc = Logics_Read(module);
        if (rc < 0) {
            wrintf("Error %i when reading Logics settings, standard settings is used!\r\n", rc);
            json_decref(module->settings);
            module->settings = json_pack("{s:i}", "version", Logics_SettingsVersion);
            save = 1;
        }
    }
    if (save) {
        const int rc = Logics_Save(module);
        // A failed save is logged only; the module runs on with the settings in memory.
        if (rc != 0) wrintf("Failed to save Logics settings! Errorcode: %i\r\n", rc);
    }
    // Without a cloud device the session stays null and the start still succeeds. With one, a
    // session that cannot be opened fails the whole start.
    if (g_CloudNetwork != nullptr && g_CloudNetwork->device != nullptr) {
        ComValue channel;
        ComValue_SetString(&channel, "Logics", 1);
        if (VanuCore_SpawnSession(&channel, Logics_SessionKind, &module->session) != 0 || module->session == nullptr) {
            wrintf("Failed to initialize session for Logics!\r\n");
            module->session = nullptr;
            FreeModule(module);
            return -5;
        }
        wComSession_SetJSONFunction(module->session, module, Logics_JSONMessageReceived);
    }
    // The task is created last, so it is never handed a module whose setup failed at an earlier
    // step.
    module->task = StateMachineWorker_CreateTask(module, Logics_Work, "Logics", root);
    if (module->task == nullptr) {
        FreeModule(module);
        return -6;
    }
    *out = module;
    return 0;
}

int Logics_Dispose(Logics* module) {
    if (module != nullptr) FreeModule(module);
    return 0;
}

int Logics_Load(Logics* module) {
    // The old settings are released and cleared before loading, so calling this again does not
    // leak them and a failed load leaves null behind.
    json_decref(module->settings);
    module->settings = nullptr;
    char path[512];
    SettingsPath(module, path, sizeof(path));
    json_error_t error;
    memset(&error, 0, sizeof(error));
    module->settings = jansson_load_file(path, 0, &error);
    if (module->settings != nullptr) return 0;
    // A parse error carries a message and a line number above 0. Other failures, such as a file
    // that cannot be opened, lack such a line and end in -2, with no file to keep aside.
    if (error.text[0] != '\0' && error.line > 0) {
        wrintf("Failed to load \"%s\"! Error %i in line: %i > %s\r\n", path, static_cast<int>(json_error_code(&error)),
               error.line, error.text);
        // A file that does not parse is kept aside before the standard settings replace it.
        File_RenameAside(path);
        return -1;
    }
    wrintf("Failed to load \"%s\"! jansson_load_file returned NULL\r\n", path);
    return -2;
}

// A missing or non-integer version counts as 0 and is therefore reported as another version, -2.
int Logics_Read(Logics* module) {
    if (module->settings == nullptr) return -1;
    const json_t* v = json_object_get(module->settings, "version");
    const json_int_t version = json_is_integer(v) ? json_integer_value(v) : 0;
    return version == Logics_SettingsVersion ? 0 : -2;
}

// With no settings in memory it first creates the standard document, which is how the path after a
// failed load gets its file.
int Logics_Save(Logics* module) {
    if (module->settings == nullptr) {
        module->settings = json_pack("{s:i}", "version", Logics_SettingsVersion);
        if (module->settings == nullptr) return -1;
    }
    char path[512];
    SettingsPath(module, path, sizeof(path));
    if (jansson_dump_file(module->settings, path, JSON_INDENT(1)) != 0) return 1;
    wrintf("Logics settings saved to \"%s\"\r\n", path);
    return 0;
}

// The module's list becomes the owner of the new application; out, which may be null, receives
// only a borrowed pointer. The different errors of LogicsApp_Initialize are logged and then
// reduced to -1.
int Logics_LoadApplication(Logics* module, VirtualDevice* device, json_t* document, LogicsApp** out) {
    LogicsApp* app = nullptr;
    const int rc = LogicsApp_Initialize(module, device, document, nullptr, nullptr, &app);
    if (rc != 0) {
        wrintf("LogicsApp_Initialize: %i\r\n", rc);
        return -1;
    }
    if (LinkedList_AddLast(&module->applications, app) != 0) {
        LogicsApp_Dispose(app);
        return -1;
    }
    if (out != nullptr) *out = app;
    return 0;
}

// Compares the application's own UUID text exactly, letter case included. This is not the device
// id, which Logics_DestroyHandle checks first.
LogicsApp* Logics_GetApplication(Logics* module, const char* uuidText) {
    if (module == nullptr || uuidText == nullptr) return nullptr;
    for (LinkedListNode* n = module->applications.head; n != nullptr; n = n->next) {
        auto* app = static_cast<LogicsApp*>(n->item);
        if (strcmp(app->id.text, uuidText) == 0) return app;
    }
    return nullptr;
}

// Only takes the application off the list. The caller still has to dispose it, as
// Logics_DestroyHandle does right after this call.
int Logics_RemoveApplication(Logics* module, LogicsApp* app) {
    LinkedList_Remove(&module->applications, app);
    return 0;
}

// Empty because a root application creates its own task in LogicsApp_Initialize and is worked from
// there.
void Logics_Work(StateMachineTask* task, u64 nowMS) {
    (void)task;
    (void)nowMS;
}

// The owner is the module passed at registration, and the device's data becomes the application
// document.
int Logics_CreateHandle(VirtualModel* model, void* owner, json_t* data, VirtualDevice* device) {
    (void)model;
    const int rc = Logics_LoadApplication(static_cast<Logics*>(owner), device, data, nullptr);
    if (rc != 0) {
        wrintf("Logics_CreateHandle: Logics_LoadApplication result: %i\r\n", rc);
        return -1;
    }
    return 0;
}

// Returns a new JSON object on every call; its reference belongs to the caller.
json_t* Logics_GetHandle(void* owner) {
    (void)owner;
    return json_pack("{s:i}", "version", Logics_SettingsVersion);
}

int Logics_DestroyHandle(void* owner, const char* deviceID) {
    auto* module = static_cast<Logics*>(owner);
    if (module == nullptr || deviceID == nullptr) return 1;
    // By the device id kept in the application's own record: an application whose
    // document names another UUID (an import, a missing one) is found as well.
    LogicsApp* found = nullptr;
    for (LinkedListNode* n = module->applications.head; n != nullptr && found == nullptr; n = n->next) {
        auto* app = static_cast<LogicsApp*>(n->item);
        if (strcmp(app->deviceId, deviceID) == 0) found = app;
    }
    // The application's own UUID is tried only after no device id matched, so a device id match
    // wins when both exist.
    if (found == nullptr) found = Logics_GetApplication(module, deviceID);
    if (found == nullptr) return 1;
    Logics_RemoveApplication(module, found);
    LogicsApp_Dispose(found);
    return 0;
}

// Handles just the method "Commit"; other messages return 0 with the reply untouched. Refusals
// return a negative code together with a text in the reply.
int Logics_JSONMessageReceived(void* context, ComMessage* message, json_t* request, json_t** reply, u64 nowMS) {
    (void)nowMS;
    auto* module = static_cast<Logics*>(context);
    // The type is tested before the text, because the value holds a readable string only when its
    // type is STRING.
    if (message == nullptr || message->method.type != ComValue_Type_STRING ||
        strcmp(message->method.value.string, "Commit") != 0) {
        return 0;
    }
    // The sender is checked before the request is looked at, so an unvalidated peer does not learn
    // whether an application exists.
    if (!wComSession_IsFromValidatedPeer(message)) {
        wrintf("Logics_JSONMessageReceived: Commit > refused: not from a validated peer\r\n");
        *reply = Text("Not from a validated peer!");
        return -5;
    }
    const json_t* v = json_object_get(request, "version");
    if (!json_is_integer(v) || json_integer_value(v) != 1) {
        *reply = Text("Unknown request version!");
        return -1;
    }
    const char* id = js_getString(request, "uuid");
    if (id == nullptr) {
        *reply = Text("No uuid in request!");
        return -2;
    }
    if (Logics_GetApplication(module, id) == nullptr) {
        *reply = Text("Failed to find app!");
        return -3;
    }
    wrintf("LogicsApp_Commit: %i\r\n", -1);
    *reply = Text("Failed to commit .save file!");
    return -4;
}
