/*
 * Keeps the device's apps as records in one global list, each with a folder under apps/, a
 * config.json and its own session. A worker task calls Apps_Work, which starts, runs or stops each
 * app according to its enabled and started flags. Messages come in by two routes: the Services
 * session lists and switches apps, while an app's own session reads and writes its settings or
 * passes the request to its Received hook. Switching an app only changes and saves the flag; the
 * next work turn does the actual start or stop. Settings pass through the app's Configure hook
 * before they are stored, and Apps_InitializeGlobal has to run before anything can be registered.
 */
#include "VanuCore/core/Apps.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/Folder.h"
#include "VanuCore/Libs/JSON/JSON.h"
#include "VanuCore/Libs/JSON/jansson_extend.h"
#include "VanuCore/Libs/StringBuffer.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/values/ComValue.h"

// Null until Apps_InitializeGlobal has its task, and null again as the last step of
// Apps_DisposeGlobal. Registration, lookup and the work turn test it, so they do nothing or report
// failure outside that span.
Apps* g_Apps = nullptr;

namespace {

// One-line dump without flags, released by the caller with Release.
std::string Dump(const json_t* value) {
    // A null value gives an empty text, which App_SetConfig relies on when an app has no settings
    // yet.
    if (value == nullptr) return "";
    char* text = json_dumps(value, JSON_ENCODE_ANY);
    std::string out = text != nullptr ? text : "";
    // The text comes from jansson's allocator, so it has to go back through the release function
    // jansson is set up with, not through a fixed free. The std::string holds its own copy by
    // then.
    json_malloc_t allocate;
    json_free_t release;
    json_get_alloc_funcs(&allocate, &release);
    if (text != nullptr) release(text);
    return out;
}

std::string ConfigPath(const App* app) { return std::string("apps/") + app->id.text + "/config.json"; }

// The "app" member starts as an empty object and is where App_GetConfig and App_SetConfig keep the
// settings. The caller owns the returned reference.
json_t* NewDocument(u8 enabled) {
    return json_pack("{s:i, s:b, s:{}}", "version", 1, "enabled", enabled ? 1 : 0, "app");
}

bool Decrypted(const ComMessage* m) {
    return m != nullptr && (m->cryptography.RSA_Decrypted != 0 || m->cryptography.AES_Decrypted != 0);
}

// The type is tested before the string is read, because the value is text only for a STRING
// method. The message itself must not be null; both message handlers check that first.
bool MethodIs(const ComMessage* m, const char* name) {
    return m->method.type == ComValue_Type_STRING && strcmp(m->method.value.string, name) == 0;
}

// Needs app->id to be filled, as the channel is built from its text: "UUID(" plus 36 characters
// plus ")" is 42, well within the 64-byte buffer. A failed spawn is only logged; the app then has
// no session but is still started and worked. The session gets the bare record as context, so the
// record must not be freed or moved while the session has it.
void SpawnSession(App* app) {
    char text[64];
    snprintf(text, sizeof(text), "UUID(%s)", app->id.text);
    ComValue channel;
    ComValue_Clear(&channel);
    ComValue_Parse(text, &channel);
    wComSession* session = nullptr;
    const int rc = VanuCore_SpawnSession(&channel, Apps_SessionKind, &session);
    if (rc != 0 || session == nullptr) {
        wrintf("wComSession_Spawn(%s): %i", app->id.text, rc != 0 ? rc : -1);
        return;
    }
    wComSession_SetJSONFunction(session, app, App_MessageReceived);
    app->session = session;
    wrintf("wComSession_Spawn(%s): Success", app->id.text);
}

// A session's JSON function must not reach a freed record: the spawn goes first.
void UnspawnSession(wComSession** session) {
    if (*session == nullptr) return;
    wComSession_SetJSONFunction(*session, nullptr, nullptr);
    VanuCore_UnSpawnSession(*session);
    *session = nullptr;
}

// Does not start or stop anything itself: App_Work sees the changed flag on its next turn. Setting
// the value the app already has returns 0 without touching the file. Returns -1 for a null app and
// -2 when the save fails.
int SetEnabled(App* app, u8 enabled, const char* name) {
    if (app == nullptr) return -1;
    if (app->enabled == enabled) return 0;
    app->enabled = enabled;
    if (app->config == nullptr) app->config = NewDocument(enabled);
    json_object_set_new(app->config, "enabled", json_boolean(enabled));
    const int rc = App_SaveConfig(app, 0);
    if (rc != 0) {
        wrintf("%s(%s): Failed to save config.json > Errorcode = %i\r\n", name, app->id.text, rc);
        return -2;
    }
    wrintf("%s(%s): %s\r\n", name, app->id.text, app->name);
    return 0;
}

// "enable" and "disable" of the Services session.
int Switch(ComMessage* request, json_t* body, json_t** reply, bool enable) {
    const char* method = enable ? "enable" : "disable";
    if (!wComSession_IsFromValidatedPeer(request)) {
        wrintf("Apps_JSONMessageReceived(%s): refused, not from a validated peer\r\n", method);
        *reply = json_string("Not from a validated peer");
        return -1;
    }
    // The result codes tell the cases apart: -1 for a missing id or a refused peer, -2 for an id
    // that is not registered, -3 when the new state could not be saved.
    const char* id = JSON_getString(body, "id", nullptr);
    if (id == nullptr) return -1;
    App* app = nullptr;
    if (Apps_Get(id, &app) != 0) return -2;
    const int rc = enable ? App_Enable(app) : App_Disable(app);
    if (rc != 0) {
        wrintf("{Apps} Failed to %s app %s! Errorcode: %i", method, id, rc);
        return -3;
    }
    *reply = json_pack("{s:s, s:b}", "id", app->id.text, "enabled", app->enabled ? 1 : 0);
    return 0;
}

// The caller owns the array. Without the global record it is empty, not null; null means that the
// array itself could not be created.
json_t* List() {
    json_t* list = json_array();
    if (list == nullptr || g_Apps == nullptr) return list;
    for (LinkedListNode* n = g_Apps->apps.head; n != nullptr; n = n->next) {
        auto* app = static_cast<App*>(n->item);
        json_array_append_new(list, json_pack("{s:s, s:s, s:s, s:b, s:b}", "id", app->id.text, "name", app->name,
                                              "icon", app->icon, "enabled", app->enabled ? 1 : 0, "hasVAPP",
                                              App_HasVAPP(app)));
    }
    return list;
}

}  // namespace

// Returns 0 on success, 1 when already initialised, -1 out of memory and -2 without a task. The
// Services session is optional: if it cannot be spawned, the apps still run and the result is
// still 0.
int Apps_InitializeGlobal() {
    if (g_Apps != nullptr) return 1;
    auto* apps = static_cast<Apps*>(WAllocator_Calloc(sizeof(Apps)));
    if (apps == nullptr) return -1;
    LinkedList_Initialize(&apps->apps);
    Folder_Create("apps");
    apps->task = StateMachineWorker_CreateTask(apps, Apps_Work, "Apps", "");
    if (apps->task == nullptr) {
        WAllocator_Free(apps);
        return -2;
    }
    // Has to be set before Apps_LoadDynamics, because Apps_Register refuses to work while g_Apps
    // is null.
    g_Apps = apps;
    ComValue channel;
    ComValue_Clear(&channel);
    ComValue_Parse("STRING(Services)", &channel);
    wComSession* session = nullptr;
    if (VanuCore_SpawnSession(&channel, Apps_ServicesSessionKind, &session) == 0 && session != nullptr) {
        wComSession_SetJSONFunction(session, apps, Apps_JSONMessageReceived);
        apps->session = session;
    }
    Apps_LoadDynamics();
    return 0;
}

void Apps_DisposeGlobal() {
    Apps* apps = g_Apps;
    if (apps == nullptr) return;
    // Apps go in reverse order of registration. Each one leaves the list before its Stop hook
    // runs, and g_Apps stays valid meanwhile, so a hook that calls Apps_Get still finds the apps
    // registered earlier but no longer its own.
    while (apps->apps.count > 0) {
        auto* app = static_cast<App*>(LinkedList_RemoveLast(&apps->apps));
        App_DisposePtr(&app);
    }
    LinkedList_Dispose(&apps->apps);
    UnspawnSession(&apps->session);
    if (apps->task != nullptr) StateMachineWorker_DeleteTask(apps->task);
    WAllocator_Free(apps);
    g_Apps = nullptr;
}

int Apps_Register(const char* uuidText, const char* name, const char* icon, int enabled, App** out) {
    App* app = nullptr;
    const int rc = g_Apps != nullptr ? App_InitializePtr(uuidText, name, icon, enabled, &app) : -3;
    // The order of the two tests matters: with g_Apps null, rc is -3 and the list is never
    // touched. If only the append fails, rc is 0 and the log shows -4. App_DisposePtr accepts the
    // null app of the first case and undoes the full initialisation, session included, in the
    // second.
    if (rc != 0 || LinkedList_AddLast(&g_Apps->apps, app) != 0) {
        wrintf("{Apps} Apps_Register: Failed to initialize App. Errorocode: %i\r\n", rc != 0 ? rc : -4);
        App_DisposePtr(&app);
        return -1;
    }
    wrintf("{Apps} Registered app: %s\r\n", app->name);
    if (out != nullptr) *out = app;
    return 0;
}

// Unlike in Apps_Register, out is required here, since it is written without a test. The hooks
// must be in place before the next work turn: App_Work would otherwise mark an enabled app as
// started without calling any Start.
int Apps_RegisterStartStop(const char* uuidText, const char* name, const char* icon, App_StartFunc start,
                           App_StopFunc stop, App** out) {
    App* app = nullptr;
    const int rc = Apps_Register(uuidText, name, icon, 1, &app);
    if (rc != 0 || app == nullptr) {
        wrintf("Apps_Register: Failed to initialize App for %s. Errorocode: %i\r\n", name, rc);
        return -2;
    }
    app->Start = start;
    app->Stop = stop;
    *out = app;
    return 0;
}

// The caller's pointer is only compared with the registered record, not followed, until both are
// known to be the same, so a pointer to a record that is already gone does nothing. The app is
// stopped while its Stop hook is still set; the record itself stays registered.
void Apps_ReleaseStartStop(const char* uuidText, App* app) {
    App* held = nullptr;
    if (app == nullptr || Apps_Get(uuidText, &held) != 0 || held != app) return;
    App_Stop(app);
    app->Start = nullptr;
    app->Stop = nullptr;
}

int Apps_Get(const char* uuidText, App** out) {
    if (g_Apps == nullptr || uuidText == nullptr) return 1;
    for (LinkedListNode* n = g_Apps->apps.head; n != nullptr; n = n->next) {
        auto* app = static_cast<App*>(n->item);
        if (strcmp(app->id.text, uuidText) != 0) continue;
        if (out != nullptr) *out = app;
        return 0;
    }
    return 1;
}

// Frees the record. Only the local copy of the pointer is cleared, so the caller must drop its
// own.
int Apps_Unregister(App* app) {
    if (g_Apps != nullptr) LinkedList_Remove(&g_Apps->apps, app);
    App_DisposePtr(&app);
    return 0;
}

// Registers the apps that exist only as folders. A folder counts when its name is a 36-character
// UUID and its config.json has both "dynamic" and "enabled" true; a missing flag reads as false. A
// missing apps folder is not an error, and one bad entry does not keep the others from loading.
int Apps_LoadDynamics() {
    Folder folder;
    if (Folder_Open(&folder, "apps/") != 0) return 0;
    auto* item = static_cast<FolderItem*>(WAllocator_Alloc(sizeof(FolderItem)));
    // The null test on item is part of the loop condition so that a failed allocation skips the
    // walk but still reaches Folder_Close.
    for (; item != nullptr && Folder_HasNext(&folder); Folder_Next(&folder)) {
        if (Folder_ReadItem(&folder, item) != 0 || !item->isDir) continue;
        uuid id;
        if (strlen(item->name) != 36 || uuid_Parse(&id, item->name) != 0) continue;
        const std::string path = std::string(item->pathPtr) + "/config.json";
        json_error_t error;
        json_t* doc = jansson_load_file(path.c_str(), 0, &error);
        if (doc == nullptr) continue;
        if (JSON_getBool(doc, "dynamic", 0) == 1 && JSON_getBool(doc, "enabled", 0) == 1) {
            // Copied into a std::string because the text belongs to doc. Apps_Register then reads
            // the same config.json again through App_LoadConfig.
            const std::string name = JSON_getString(doc, "app/name", "No Name");
            Apps_Register(id.text, name.c_str(), "@", 1, nullptr);
        }
        json_decref(doc);
    }
    WAllocator_Free(item);
    Folder_Close(&folder);
    return 0;
}

void Apps_Work(StateMachineTask*, u64 nowMS) {
    if (g_Apps == nullptr) return;
    // Apps registered during the walk (the controller's Start) are appended and
    // visited in this turn.
    for (LinkedListNode* n = g_Apps->apps.head; n != nullptr; n = n->next) App_Work(static_cast<App*>(n->item), nowMS);
}

// A method that is not known here returns 0 and leaves reply untouched. The two methods that
// change state go through Switch, which checks the peer.
int Apps_JSONMessageReceived(void*, ComMessage* request, json_t* body, json_t** reply, u64) {
    if (request == nullptr) return 0;
    ComMessage_Print("Apps_JSONMessageReceived", request);
    if (request->method.type != ComValue_Type_STRING) return 0;
    if (MethodIs(request, "Discover")) {
        *reply = json_object();
        return 0;
    }
    if (MethodIs(request, "list")) {
        *reply = List();
        return 0;
    }
    if (MethodIs(request, "enable")) return Switch(request, body, reply, true);
    if (MethodIs(request, "disable")) return Switch(request, body, reply, false);
    return 0;
}

int App_InitializePtr(const char* uuidText, const char* name, const char* icon, int enabled, App** out) {
    if (out == nullptr) return -1;
    auto* app = static_cast<App*>(WAllocator_Calloc(sizeof(App)));
    if (app == nullptr) return -1;
    const int rc = App_Initialize(app, uuidText, name, icon, enabled);
    if (rc != 0) {
        wrintf("App_InitializePtr: Failed to initialize App. Errorocode: %i\r\n", rc);
        // App_Initialize spawns the session as its very last step, so a failed one leaves only the
        // config to release. The zeroed allocation makes this work even when the UUID did not
        // parse and config was never set.
        json_decref(app->config);
        WAllocator_Free(app);
        return -2;
    }
    *out = app;
    return 0;
}

int App_Initialize(App* app, const char* uuidText, const char* name, const char* icon, int enabled) {
    if (app == nullptr || uuidText == nullptr || uuid_Parse(&app->id, uuidText) != 0) return -1;
    memset(app->name, 0, sizeof(app->name));
    memset(app->icon, 0, sizeof(app->icon));
    snprintf(app->name, sizeof(app->name), "%s", name != nullptr ? name : "");
    snprintf(app->icon, sizeof(app->icon), "%s", icon != nullptr ? icon : "");
    const std::string folder = std::string("apps/") + app->id.text;
    wrintf("Folder_Create(%s): %i\r\n", folder.c_str(), Folder_Create(folder.c_str()));
    app->config = nullptr;
    app->session = nullptr;
    // Set before the config is loaded, because it is the fallback: on a first start there is no
    // config.json and the new document takes this value. Once a file holds "enabled", the file
    // wins over the argument.
    app->enabled = enabled ? 1 : 0;
    app->started = 0;
    app->context = nullptr;
    app->Start = nullptr;
    app->Configure = nullptr;
    app->Received = nullptr;
    app->Work = nullptr;
    app->Stop = nullptr;
    app->nextStartMS = 0;
    app->startRetryMS = 0;
    if (App_LoadConfig(app) != 0) {
        const int rc = App_SaveConfig(app, 1);
        if (rc != 0) {
            wrintf("App_Initialize(%s): Failed to save config.json > Errorcode = %i\r\n", app->id.text, rc);
            return -2;
        }
    }
    SpawnSession(app);
    wrintf("App_Initialize(%s): %s (started: %s)\r\n", app->id.text, app->name, "False");
    return 0;
}

// The order matters: Stop runs while context and config are still there, then the session is
// detached so that no message can reach the record, and only then is the config released. A Stop
// that fails is logged and does not hold up the rest. App_Stop returns 1 for an app that was not
// running, hence the test for below zero.
void App_Dispose(App* app) {
    if (app == nullptr) return;
    wrintf("App_Dispose(%s): %s\r\n", app->id.text, app->name);
    if (App_Stop(app) < 0) wrintf("App_Dispose(%s): Failed to stop app!\r\n", app->id.text);
    UnspawnSession(&app->session);
    json_decref(app->config);
    app->config = nullptr;
    app->context = nullptr;
}

void App_DisposePtr(App** app) {
    if (app == nullptr || *app == nullptr) return;
    App_Dispose(*app);
    WAllocator_Free(*app);
    *app = nullptr;
}

// Returns 0 when loaded, 1 when "enabled" is missing, -1 when there is no usable document and -2
// for an unknown version. app->enabled changes only on 0.
int App_LoadConfig(App* app) {
    json_decref(app->config);
    app->config = nullptr;
    const std::string path = ConfigPath(app);
    json_error_t error;
    json_t* doc = jansson_load_file(path.c_str(), 0, &error);
    if (doc == nullptr || !json_is_object(doc)) {
        // Loading fails both for a missing file and for an unreadable one. Only the second has
        // something to keep, so existence is checked before the rename.
        struct stat status;
        const bool exists = stat(Folder_GetFullPath(path.c_str()), &status) == 0;
        wrintf("App_LoadConfig(%s): Failed to load config.json > %s\r\n", app->id.text,
               doc == nullptr ? error.text : "not an object");
        json_decref(doc);
        // Kept aside, not overwritten: the settings in it are the user's.
        if (exists) File_RenameAside(path.c_str());
        return -1;
    }
    app->config = doc;
    const json_t* version = json_object_get(doc, "version");
    // A document without a numeric version counts as version 1. A fraction is cut off, so 1.9 also
    // passes as 1.
    const int v = json_is_number(version) ? static_cast<int>(json_number_value(version)) : 1;
    if (v != 1) {
        wrintf("App_LoadConfig(%s): Unknown version > %i\r\n", app->id.text, v);
        return -2;
    }
    u8 enabled = 0;
    if (jansson_extend_getBoolValueByName(doc, "enabled", &enabled) != 0) return 1;
    app->enabled = enabled ? 1 : 0;
    return 0;
}

int App_SaveConfig(App* app, int rebuild) {
    if (rebuild == 1 || app->config == nullptr) {
        json_decref(app->config);
        app->config = NewDocument(app->enabled);
    }
    const int rc = jansson_dump_file(app->config, ConfigPath(app).c_str(), JSON_INDENT(1));
    if (rc != 0) {
        wrintf("App_SaveConfig(%s): Failed to save config.json > Errorcode = %i\r\n", app->id.text, rc);
        return -2;
    }
    return 0;
}

// Returns a new reference that the caller must release, or null when there are no settings. It is
// the live object, not a copy, so changing it changes the app's config.
json_t* App_GetConfig(App* app) {
    if (app == nullptr || app->config == nullptr) return nullptr;
    json_t* settings = json_object_get(app->config, "app");
    return settings != nullptr ? json_incref(settings) : nullptr;
}

// Returns 0 when stored, 1 when nothing changed, -1 without a Configure hook, -2 when the hook
// refuses and -3 when the save fails. The hook has the last word: what it returns is stored, not
// what was passed in, and it hands over a reference. It gets an empty object in place of null
// settings.
int App_SetConfig(App* app, json_t* settings) {
    if (app->Configure == nullptr) return -1;
    json_t* current = App_GetConfig(app);
    const std::string before = Dump(current);
    json_decref(current);
    wrintf("old_config: %s\r\n", before.c_str());
    json_t* empty = settings == nullptr ? json_object() : nullptr;
    json_t* result = app->Configure(app->context, settings != nullptr ? settings : empty);
    json_decref(empty);
    if (result == nullptr) {
        wrintf("Failed to configure app %s!", app->id.text);
        return -2;
    }
    const std::string after = Dump(result);
    wrintf("new_config: %s\r\n", after.c_str());
    // current has already been released and is only tested for null here. The comparison is on the
    // dumped text, so the same members in a different order can count as a change.
    if (current != nullptr && before == after) {
        wrintf("no change in config!\r\n");
        json_decref(result);
        return 1;
    }
    if (app->config == nullptr) app->config = NewDocument(app->enabled);
    // Takes over the reference to result, which is why only the unchanged path above releases it.
    json_object_set_new(app->config, "app", result);
    const int rc = App_SaveConfig(app, 0);
    if (rc != 0) {
        wrintf("Failed to save app config! Errorcode: %i", rc);
        return -3;
    }
    return 0;
}

int App_UpdateConfig(App* app, json_t* update) {
    if (update == nullptr) {
        wrintf("App_UpdateConfig: _Config is NULL\r\n");
        return -1;
    }
    json_t* current = App_GetConfig(app);
    // Works on a deep copy so that the live settings stay as they are if Configure refuses the
    // outcome. An app without settings starts from the update itself.
    json_t* copy = json_deep_copy(current != nullptr ? current : update);
    json_decref(current);
    if (copy == nullptr) return -1;
    wrintf("Original: %s\r\n", Dump(copy).c_str());
    wrintf("Update: %s\r\n", Dump(update).c_str());
    jansson_update(update, copy);
    wrintf("New: %s\r\n", Dump(copy).c_str());
    const int rc = App_SetConfig(app, copy);
    json_decref(copy);
    return rc;
}

int App_MessageReceived(void* context, ComMessage* request, json_t* body, json_t** reply, u64 nowMS) {
    auto* app = static_cast<App*>(context);
    if (app == nullptr || request == nullptr) return -1;
    // Either kind of decryption is enough. This comes before the method is looked at, so it holds
    // for the config methods and for the app's own Received hook alike.
    if (!Decrypted(request)) {
        ComMessage_Print("App_MessageReceived: Message not decrypted!", request);
        return -1;
    }
    if (MethodIs(request, "read_config")) {
        *reply = App_GetConfig(app);
        return 0;
    }
    if (MethodIs(request, "write_config")) {
        if (!wComSession_IsFromValidatedPeer(request)) {
            wrintf("App_MessageReceived(%s): write_config refused, not from a validated peer\r\n", app->id.text);
            *reply = json_string("Not from a validated peer");
            return -1;
        }
        const int rc = App_UpdateConfig(app, body);
        if (rc != 0) {
            wrintf("App_UpdateConfig: %i\r\n", rc);
            return -1;
        }
        *reply = App_GetConfig(app);
        return 0;
    }
    if (app->Received == nullptr) return 0;
    return app->Received(app->context, request, body, reply, nowMS);
}

// Configure gets the stored settings before Start runs, so Start can rely on them. The result of
// App_SetConfig is ignored on purpose of flow: an app without a Configure hook gives -1 there and
// must still start. Returns 1 when already started and -1 when Start fails, which leaves started
// at 0 for another try.
int App_Start(App* app) {
    if (app->started) return 1;
    json_t* settings = App_GetConfig(app);
    App_SetConfig(app, settings);
    json_decref(settings);
    if (app->Start != nullptr) {
        const int rc = app->Start(app->context);
        if (rc != 0) {
            wrintf("App_Work(%s): Failed to start > Errorcode = %i\r\n", app->id.text, rc);
            return -1;
        }
    }
    app->started = 1;
    return 0;
}

// When the Stop hook fails, started stays 1, so App_Work calls it again on the next turn for as
// long as the app is disabled.
int App_Stop(App* app) {
    if (!app->started) return 1;
    if (app->Stop != nullptr) {
        const int rc = app->Stop(app->context);
        if (rc != 0) {
            wrintf("App_Work(%s): Failed to stop > Errorcode = %i\r\n", app->id.text, rc);
            return -1;
        }
    }
    app->started = 0;
    return 0;
}

void App_Work(App* app, u64 nowMS) {
    if (app->enabled && !app->started) {
        // A start that fails waits 1 s, then twice as long each time up to 60 s:
        // not a try and a log line at loop rate.
        if (nowMS < app->nextStartMS) return;
        if (App_Start(app) != 0) {
            // With 1 s and 60 s as the limits, the waits run 1, 2, 4, 8, 16, 32 and then 60 s, as
            // 64 is cut to the maximum. Only a successful start resets them, so disabling and
            // enabling an app does not shorten a wait.
            app->startRetryMS = app->startRetryMS == 0 ? App_StartRetryFirstMS : app->startRetryMS * 2;
            if (app->startRetryMS > App_StartRetryMaxMS) app->startRetryMS = App_StartRetryMaxMS;
            app->nextStartMS = nowMS + app->startRetryMS;
            return;
        }
        app->startRetryMS = 0;
        app->nextStartMS = 0;
    }
    // Not an else branch: an app that has just started gets its first Work call in the same turn.
    if (app->enabled && app->started) {
        if (app->Work != nullptr) app->Work(app->context, nowMS);
        return;
    }
    if (!app->enabled && app->started) App_Stop(app);
}

int App_Enable(App* app) { return SetEnabled(app, 1, "App_Enable"); }
int App_Disable(App* app) { return SetEnabled(app, 0, "App_Disable"); }

// Builds the path in the shared g_StringBuffer, so whatever a caller had there is lost. Only the
// file's existence is tested, not whether it can be read.
int App_HasVAPP(App* app) {
    if (app == nullptr) return 0;
    snprintf(g_StringBuffer, sizeof(g_StringBuffer), "apps/%s/app.vapp", app->id.text);
    return access(Folder_GetFullPath(g_StringBuffer), F_OK) == 0 ? 1 : 0;
}
