/*
 * Keeps a list of JSON display descriptions and answers session requests about them.
 * DisplaysVAPP_Start sets up the global registry and then points two hooks of the logics app at
 * it, so that displays are added and removed without the caller knowing the registry. Requests
 * arrive at Displays_JSONMessageReceived, which hands them by method name to the helpers above it;
 * their return value is the result code and outData the reply body. A display is delivered through
 * a temporary file and the file-transfer client, over several requests. Disposing is refused while
 * displays are registered, so registry and hooks then outlive a stop.
 */
#include "VanuCore/data/Displays.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/Folder.h"
#include "VanuCore/Libs/JSON/JSON.h"
#include "VanuCore/Libs/MD5.h"
#include "VanuCore/Libs/StringHelper.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/cloud/dromClient.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/core/Apps.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/logics/LogicsApp.h"
#include "VanuCore/values/ComID.h"
#include "VanuCore/values/ComValue.h"

Displays g_Displays = {};
DisplaysVAPP* g_DisplaysVAPP = nullptr;

namespace {

// The logics app's hooks take nothing but the display, so these two wrappers bind them to
// g_Displays. Unregistering reports 0 even when the display was not found.
int RegisterGlobal(json_t* display) { return Displays_RegisterDisplay(&g_Displays, display); }
int UnregisterGlobal(json_t* display) {
    Displays_UnregisterDisplay(&g_Displays, display);
    return 0;
}

// Room for the 36 characters of a uuid text and its terminator; snprintf cuts anything longer.
void IdentityText(char out[37]) { snprintf(out, 37, "%s", ComID_ToString(&g_VanuCore.identity)); }

const char* TextOr(const json_t* object, const char* name) { return jansson_readString(object, name); }

// Lists the displays with a hash of the list, so that a client can poll cheaply: it sends back the
// hash it got last and receives 1 without a body while nothing has changed.
int GetList(Displays* registry, json_t* body, json_t** outData) {
    char identity[37];
    IdentityText(identity);
    json_t* apps = json_array();
    for (LinkedListNode* n = registry->displays.head; n != nullptr; n = n->next) {
        const auto* d = static_cast<const json_t*>(n->item);
        const json_t* time = json_object_get(d, "time");
        json_array_append_new(apps, json_pack("{s:s, s:s, s:s, s:s, s:b s:I}", "uuid", TextOr(d, "uuid"), "path",
                                              TextOr(d, "path"), "description", TextOr(d, "description"), "icon",
                                              TextOr(d, "icon"), "editable", json_is_true(json_object_get(d, "editable")),
                                              "time", static_cast<json_int_t>(json_is_integer(time) ? json_integer_value(time) : 0)));
    }
    // The o format hands the reference to apps over to list, so releasing list releases the array
    // too.
    json_t* list = json_pack("{s:s, s:s, s:s, s:o}", "uuid", identity, "name", jansson_readString(g_VanuCore.config, "name"),
                             "area", jansson_readString(g_VanuCore.config, "area"), "apps", apps);
    if (list == nullptr) return -1;
    // The hash covers the compact text before "hash" is added. Adding the member first would make
    // the hash depend on itself, and a client's copy could never match.
    char* text = json_dumps(list, JSON_COMPACT);
    if (text == nullptr) {
        json_decref(list);
        return -1;
    }
    wrintf("%s\r\n", text);
    char hash[33];
    snprintf(hash, sizeof hash, "%s", MD5_HashToString(text, strlen(text)));
    free(text);
    const char* asked = js_getString(body, "hash");
    // Unchanged: outData is left alone and 1 tells the client to keep its list.
    if (asked != nullptr && strcmp(asked, hash) == 0) {
        json_decref(list);
        return 1;
    }
    json_object_set_new(list, "hash", json_string(hash));
    char* sent = json_dumps(list, JSON_COMPACT);
    wrintf("LOAD SENT: %s\r\n", sent != nullptr ? sent : "");
    free(sent);
    *outData = list;
    return 0;
}

// One step of a delivery that the client drives by asking again. The result follows the transfer's
// state: 1 just written or a state not handled here, 2 sending, 0 done with the URL, -3 failed.
// Before a transfer is looked at, -1 means no such display and -2 that the transfer client gave no
// file.
int GetDisplay(Displays* registry, json_t* body, json_t** outData) {
    const char* uuid = js_getString(body, "uuid");
    json_t* display = uuid != nullptr ? Displays_GetDisplay(registry, uuid) : nullptr;
    if (display == nullptr) return -1;
    char path[128];
    // Built only after the lookup succeeded, so uuid equals that of a registered display and has
    // passed the plain name check in Displays_RegisterDisplay. An unchecked text could lead the
    // path out of /tmp.
    snprintf(path, sizeof path, "/tmp/%s.json", uuid);
    dromClientFileHandle handle = {nullptr};
    const int opened = dromClient_OpenFile(path, &handle);
    wrintf("dromClient_OpenFile: %i", opened);
    if (opened != 0 || handle.file == nullptr) return -2;
    dromClientFile* file = handle.file;
    json_t* answer = json_pack("{s:i, s:i}", "version", 1, "state", file->state);
    int code = 1;
    switch (file->state) {
        case dromClientFile_State_NoLocalFile: {
            // First request: the display is written where the opened handle expects it. The answer
            // still carries the state read before the write, and code stays 1, so the client has
            // to ask again.
            const int rc = jansson_dump_file(display, path, 0);
            if (rc != 0) {
                wrintf("jansson_dump_file: %i", rc);
                code = -3;
            }
            break;
        }
        case dromClientFile_State_Sending:
            json_object_set_new(answer, "progress", json_real(file->progress));
            code = 2;
            break;
        case dromClientFile_State_Error:
            code = -3;
            break;
        case dromClientFile_State_Done: {
            // The local copy has served its purpose once the transfer is done. A later delivery
            // then starts from a fresh dump of the display.
            File_Remove(path);
            const char* url = dromClientFile_GetURL(file, 0);
            // json_string copies the URL, so the answer does not depend on the handle closed
            // below.
            json_object_set_new(answer, "url", json_string(url != nullptr ? url : ""));
            code = 0;
            break;
        }
        default:
            wrintf("Unhandled dromClientFile_State: %i", file->state);
            break;
    }
    dromClient_CloseFile(&handle);
    wrintf("GetDisplay: %i", code);
    *outData = answer;
    return code;
}

// Returns 0 in every case. The reply body tells the outcome: it is set only when the transfer is
// done, otherwise outData stays as the caller left it and the client has no URL yet.
int GetStartpage(json_t** outData) {
    dromClientFileHandle handle = {nullptr};
    const int opened = dromClient_OpenFile(Displays_StartpageFile, &handle);
    wrintf("dromClient_OpenFile: %i", opened);
    if (opened == 0 && handle.file != nullptr && handle.file->state == dromClientFile_State_Done) {
        const char* url = dromClientFile_GetURL(handle.file, 0);
        *outData = json_pack("{s:i, s:s}", "version", 1, "url", url != nullptr ? url : "");
    }
    dromClient_CloseFile(&handle);
    return 0;
}

int SetStartpage(ComMessage* request, json_t* body, json_t** outData) {
    // The start page is shown to every user: only a validated peer replaces it.
    if (!wComSession_IsFromValidatedPeer(request)) {
        wrintf("Displays_JSONMessageReceived: SetStartpage > refused: not from a validated peer\r\n");
        *outData = json_string("Not from a validated peer!");
        return -5;
    }
    int code = 0;
    // The whole request body becomes the start page file, replacing the former one. A failed write
    // gives -2, still with an empty object as the body.
    const int rc = jansson_dump_file(body, Displays_StartpageFile, JSON_INDENT(1));
    if (rc != 0) {
        wrintf("jansson_dump_file: %i", rc);
        code = -2;
    }
    wrintf("SetStartpage: %i", code);
    *outData = json_object();
    return code;
}

}  // namespace

// ---- App ----

int DisplaysVAPP_Initialize() {
    // A second call finds the app in place and changes nothing.
    if (g_DisplaysVAPP != nullptr) return 0;
    g_DisplaysVAPP = static_cast<DisplaysVAPP*>(WAllocator_Alloc(sizeof(DisplaysVAPP)));
    if (g_DisplaysVAPP == nullptr) return -1;
    g_DisplaysVAPP->app = nullptr;
    if (Apps_RegisterStartStop(Displays_AppUUID, "Displays", "5881095", DisplaysVAPP_Start, DisplaysVAPP_Stop,
                               &g_DisplaysVAPP->app) != 0) {
        // Undone completely, so that g_DisplaysVAPP is non-null only while the app is registered
        // and a later call can try again.
        WAllocator_Free(g_DisplaysVAPP);
        g_DisplaysVAPP = nullptr;
        return -2;
    }
    return 0;
}

int DisplaysVAPP_Start(void* context) {
    (void)context;
    if (g_DisplaysVAPP == nullptr) return -1;
    wrintf("DisplaysVAPP_Start();\r\n");
    // A stop with displays still registered left the registry in place: it is kept.
    const int rc = g_Displays.folder.text != nullptr ? 0 : Displays_InitializeGlobal();
    if (rc != 0) {
        wrintf("Failed to initialize Displays_InitializeGlobal! Errorcode: %i\r\n", rc);
        return -1;
    }
    // Set only once the registry is usable, because a logic application may register a display
    // through them from here on.
    g_LogicsApp_RegisterDisplay = RegisterGlobal;
    g_LogicsApp_UnregisterDisplay = UnregisterGlobal;
    return 0;
}

int DisplaysVAPP_Stop(void* context) {
    (void)context;
    if (g_DisplaysVAPP == nullptr) return -1;
    wrintf("DisplaysVAPP_Stop();\r\n");
    // The result is dropped on purpose of the return code: with displays still registered nothing
    // is released, the hooks stay set so that these displays can be unregistered later, and the
    // stop still counts as done.
    Displays_DisposeGlobal();
    return 0;
}

void DisplaysVAPP_Dispose() {
    if (g_DisplaysVAPP == nullptr) return;
    // The registry may have freed the App already (it disposes its apps itself).
    Apps_ReleaseStartStop(Displays_AppUUID, g_DisplaysVAPP->app);
    WAllocator_Free(g_DisplaysVAPP);
    g_DisplaysVAPP = nullptr;
}

// ---- Registry ----

int Displays_Initialize(Displays* registry, const char* folder) {
    if (registry == nullptr) return -1;
    // Clears folder.text as well, which DisplaysVAPP_Start reads as the mark of a registry that is
    // not initialized.
    memset(registry, 0, sizeof(Displays));
    LinkedList_Initialize(&registry->displays);
    if (wString_Initialize(&registry->folder, 16) != 0) return -1;
    wString_Set(&registry->folder, folder);
    if (Folder_Create(registry->folder.text) < 0) {
        wString_Dispose(&registry->folder);
        return -1;
    }
    ComValue channel;
    ComValue_SetString(&channel, "Displays", 1);
    wComSession* session = nullptr;
    // A missing session is no failure: the registry still keeps displays, but it receives no
    // requests.
    if (VanuCore_SpawnSession(&channel, Displays_AppUUID, &session) == 0 && session != nullptr) {
        registry->session = session;
        // The session holds the registry's address as its context, so the registry may not move or
        // be freed before the session is handed back in Displays_Dispose.
        wComSession_SetJSONFunction(session, registry, Displays_JSONMessageReceived);
    }
    return 0;
}

int Displays_InitializeGlobal() { return Displays_Initialize(&g_Displays, "Displays"); }

int Displays_InitializePtr(const char* folder, Displays** out) {
    auto* registry = static_cast<Displays*>(WAllocator_Alloc(sizeof(Displays)));
    if (registry == nullptr) return -1;
    if (Displays_Initialize(registry, folder) != 0) {
        WAllocator_Free(registry);
        return -2;
    }
    *out = registry;
    return 0;
}

int Displays_RegisterDisplay(Displays* registry, json_t* display) {
    const char* uuid = js_getString(display, "uuid");
    if (registry == nullptr || uuid == nullptr) return -1;
    // The uuid names the display's transfer file.
    if (strIsPlainName(uuid, 64) == 0) {
        wrintf("Displays_RegisterDisplay: refused, \"uuid\" is no plain name\r\n");
        return -1;
    }
    // The first display under a uuid stays. The refused one gets no reference, even when it is the
    // same object again.
    if (Displays_GetDisplay(registry, uuid) != nullptr) return 1;
    if (LinkedList_AddLast(&registry->displays, display) != 0) return -1;
    // Taken after the list accepted the item, so a failed insert leaves the caller's reference
    // count as it was.
    json_incref(display);
    return 0;
}

void Displays_UnregisterDisplay(Displays* registry, json_t* display) {
    const char* uuid = js_getString(display, "uuid");
    // Found by uuid, not by address: the caller may pass another object with the same uuid, and
    // the registered one is removed and released.
    json_t* found = registry != nullptr && uuid != nullptr ? Displays_GetDisplay(registry, uuid) : nullptr;
    if (found == nullptr) return;
    LinkedList_Remove(&registry->displays, found);
    json_decref(found);
}

json_t* Displays_GetDisplay(Displays* registry, const char* uuid) {
    if (registry == nullptr || uuid == nullptr) return nullptr;
    for (LinkedListNode* n = registry->displays.head; n != nullptr; n = n->next) {
        const char* id = js_getString(static_cast<json_t*>(n->item), "uuid");
        if (id != nullptr && strcmp(id, uuid) == 0) return static_cast<json_t*>(n->item);
    }
    return nullptr;
}

int Displays_Dispose(Displays* registry) {
    if (registry == nullptr) return 0;
    // Checked before anything is touched, so a refused call leaves the registry fully working.
    if (registry->displays.count != 0) return 1;
    LinkedList_Dispose(&registry->displays);
    // The session is a child of the Core session: handed back to it, so the Core
    // session neither keeps a dangling child nor destroys it a second time.
    if (registry->session != nullptr) VanuCore_UnSpawnSession(registry->session);
    registry->session = nullptr;
    wString_Dispose(&registry->folder);
    return 0;
}

int Displays_DisposeGlobal() {
    const int rc = Displays_Dispose(&g_Displays);
    if (rc == 0) {
        // Cleared only when the registry is gone; after a refusal they must go on serving the
        // displays that remain.
        g_LogicsApp_RegisterDisplay = nullptr;
        g_LogicsApp_UnregisterDisplay = nullptr;
    }
    return rc;
}

int Displays_DisposePtr(Displays** registry) {
    if (registry == nullptr || *registry == nullptr) return 0;
    const int rc = Displays_Dispose(*registry);
    // After a refusal the pointer stays valid, and the caller has to try again once the displays
    // are unregistered.
    if (rc == 0) {
        WAllocator_Free(*registry);
        *registry = nullptr;
    }
    return rc;
}

int Displays_JSONMessageReceived(void* context, ComMessage* request, json_t* body, json_t** outData, u64 nowMS) {
    (void)nowMS;
    auto* registry = static_cast<Displays*>(context);
    // A message without a text method is passed over with 0 and no body.
    if (request == nullptr || request->method.type != ComValue_Type_STRING) return 0;
    const char* method = request->method.value.string;
    wrintf("Displays_JSONMessageReceived: %s\r\n", method);
    if (strcmp(method, "Discover") == 0) {
        char identity[37];
        IdentityText(identity);
        *outData = json_pack("{s:s}", "uuid", identity);
        return 0;
    }
    if (strcmp(method, "GetStartpage") == 0) return GetStartpage(outData);
    if (strcmp(method, "SetStartpage") == 0) return SetStartpage(request, body, outData);
    if (strcmp(method, "GetList") == 0) return GetList(registry, body, outData);
    if (strcmp(method, "GetDisplay") == 0) return GetDisplay(registry, body, outData);
    if (strcmp(method, "get") == 0) {
        const char* uuid = js_getString(body, "uuid");
        if (uuid == nullptr) return -1;
        if (Displays_GetDisplay(registry, uuid) == nullptr) return -2;
    }
    // Methods that no branch above answered are printed and end with 0, without a body.
    ComMessage_Print("Displays_JSONMessageReceived", request);
    return 0;
}
