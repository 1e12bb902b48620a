/*
 * Exposes the points of "webhook" devices over HTTP and sends GET requests out when such points
 * change or a poll interval passes. Initialize registers the app, Start reads the settings,
 * registers the device model and opens the server, and Work then drives both directions: it serves
 * requests and afterwards checks the hooks of client-mode devices. Each virtual device is tied to
 * a WebHookDevice record through modelContext, and the records are also listed in the WebHookVAPP,
 * which frees them. An outgoing request is tied to its hook by a separate ticket, so that a device
 * can be destroyed while its request is still running.
 */
#include "VanuCore/data/WebHookVAPP.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "VanuCore/Libs/JSON/JSON.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/Apps.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/net/SimpleHTTPClient.h"
#include "VanuCore/net/SimpleHTTPServer.h"
#include "VanuCore/virtual/VirtualManager.h"

WebHookVAPP* g_WebHookVAPP = nullptr;

namespace {

constexpr char kPrefix[] = "/api/webhook/";
constexpr char kModelCode[] = "webhook";

// Null comes back both for null text and for lack of memory, so callers treat a null copy as "not
// set". The copy is freed with WAllocator_Free.
char* CopyText(const char* text) {
    if (text == nullptr) return nullptr;
    const size_t n = strlen(text);
    auto* copy = static_cast<char*>(WAllocator_Alloc(n + 1));
    if (copy != nullptr) memcpy(copy, text, n + 1);
    return copy;
}

// Cuts the text to size - 1 bytes and terminates it. The text goes in as an argument and not as
// the format, so percent signs in it are harmless.
void CopyField(char* field, size_t size, const char* text) { snprintf(field, size, "%s", text); }

// Compares the pointer with the manager's list without following it, so it can be asked about a
// device that may already have been freed.
bool DeviceAlive(VirtualDevice* device) {
    return g_VirtualManager != nullptr && LinkedList_IndexOf(&g_VirtualManager->devices, device) >= 0;
}

// Cancels the hooks' requests in flight and frees the record; the device keeps no pointer to it.
void FreeDevice(WebHookVAPP* vapp, WebHookDevice* wd) {
    if (vapp != nullptr) LinkedList_Remove(&vapp->devices, wd);
    // A server-mode device has a count but no hooks array, hence the null test in the loop
    // condition.
    for (int i = 0; wd->hooks != nullptr && i < wd->count; ++i) {
        WebHookClientHook* hook = &wd->hooks[i];
        // The ticket is not freed here because the running request still carries it as its user
        // pointer. It is only cut loose from the hook, and WebHook_ClientCallback frees it when
        // the request ends.
        if (hook->ticket != nullptr) {
            hook->ticket->cancelled = 1;
            hook->ticket->hook = nullptr;
        }
        WAllocator_Free(hook->url);
        WAllocator_Free(hook->pointName);
    }
    WAllocator_Free(wd->hooks);
    WAllocator_Free(wd->mode);
    // DeviceAlive must come before the read of modelContext, since the device may be gone before
    // its record. A device that has meanwhile been given another record keeps that one.
    if (wd->device != nullptr && DeviceAlive(wd->device) && wd->device->modelContext == wd)
        wd->device->modelContext = nullptr;
    WAllocator_Free(wd);
}

// Must hold before modelContext is used as a WebHookDevice: with another model the pointer may
// lead to a different type. The null test on device->model keeps a device without a model from
// matching while vapp->model is still null.
bool OfTheModel(const WebHookVAPP* vapp, const VirtualDevice* device) {
    return vapp != nullptr && device->model != nullptr && device->model == vapp->model;
}

// The address without user info or query, for log lines.
std::string Shown(const char* url) {
    // The result is a string by value; a caller's c_str() on it lives until the end of the logging
    // statement, which is long enough there.
    if (url == nullptr) return "?";
    char shown[1024];
    SimpleHTTPClient_RedactURL(url, shown, sizeof(shown));
    return shown;
}

json_t* PointObject(const VirtualPoint* point) {
    // Null texts are replaced by "" because json_pack fails as a whole on a null string. Direction
    // and type go out as their numbers, not as names.
    return json_pack("{s:s, s:i, s:i, s:s, s:s}", "name", point->name != nullptr ? point->name : "", "direction",
                     static_cast<int>(point->direction), "type", static_cast<int>(point->current.type), "value",
                     VirtualPoint_ValueText(&point->current).text, "unit", point->unit != nullptr ? point->unit : "");
}

json_t* DeviceList(const WebHookVAPP* vapp) {
    json_t* list = json_array();
    if (list == nullptr || g_VirtualManager == nullptr) return list;
    for (LinkedListNode* n = g_VirtualManager->devices.head; n != nullptr; n = n->next) {
        auto* device = static_cast<VirtualDevice*>(n->item);
        if (!OfTheModel(vapp, device)) continue;
        json_t* points = json_array();
        for (LinkedListNode* p = device->points.head; p != nullptr; p = p->next)
            json_array_append_new(points, PointObject(static_cast<VirtualPoint*>(p->item)));
        const char* name = js_getString(device->json, "name");
        auto* wd = static_cast<WebHookDevice*>(device->modelContext);
        // The "o" format hands the reference to points over to the new object, so it is not
        // released here. A device without a record is reported as "server", the same default
        // WebHook_Create uses.
        json_array_append_new(list, json_pack("{s:s, s:s, s:s, s:o}", "name", name != nullptr ? name : "", "id",
                                              device->id.text, "mode",
                                              wd != nullptr && wd->mode != nullptr ? wd->mode : "server", "points",
                                              points));
    }
    return list;
}

// Equal in time that depends only on the expected text's length.
bool SameSecret(const char* given, size_t givenLength, const char* expected, size_t expectedLength) {
    // A length mismatch sets a bit that the later ORs cannot clear. For "ab" against "abc" diff
    // starts at 1, the first two characters add nothing and the third adds 'c' ^ 0 = 0x63, so the
    // result is false.
    unsigned diff = givenLength == expectedLength ? 0u : 1u;
    for (size_t i = 0; i < expectedLength; ++i) {
        // Past the end of the given text a 0 stands in, so the loop runs its full length without
        // reading beyond the text.
        const char g = i < givenLength ? given[i] : 0;
        diff |= static_cast<unsigned>(static_cast<unsigned char>(g ^ expected[i]));
    }
    return diff == 0;
}

bool Authorized(const WebHookVAPP* vapp, const SimpleHTTPServerRequest* request) {
    // With no token each request passes; WebHookVAPP_Start makes up for this by listening on
    // loopback only. The two places must be changed together.
    if (vapp->token[0] == 0) return true;
    // A header that was cut is refused outright, since what is left of it is not what the client
    // sent.
    if (request->authorization_cut) return false;
    // sizeof("Bearer ") already counts the NUL, so a token of WebHook_MaxToken characters fits
    // uncut.
    char expected[sizeof("Bearer ") + WebHook_MaxToken];
    const int n = snprintf(expected, sizeof(expected), "Bearer %s", vapp->token);
    if (n <= 0) return false;
    return SameSecret(request->authorization, strlen(request->authorization), expected, static_cast<size_t>(n));
}

// Gives 0 to 15, or -1 for anything else. The terminating NUL also gives -1, which
// WebHook_DecodePath relies on to stop at the end of the text.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Expects an object whose "value" is a string in the text form of a ComValue, such as {"value":
// "FLOAT(21.5)"}. A bare number like {"value": 21.5} is answered with 400.
void PutRequest(SimpleHTTPServerRequest* request, SimpleHTTPServerConnection* conn, VirtualPoint* point) {
    if (request->body_length <= 0) {
        SimpleHTTPServer_SendError(conn, 400, "Bad Request", "Empty body");
        return;
    }
    json_t* body = json_loadb(request->body, static_cast<size_t>(request->body_length), 0, nullptr);
    if (body == nullptr) {
        SimpleHTTPServer_SendError(conn, 400, "Bad Request", "Invalid JSON in request body");
        return;
    }
    // The reference is borrowed from body, so the text must be parsed before body is released.
    const json_t* text = json_object_get(body, "value");
    if (!json_is_string(text)) {
        json_decref(body);
        SimpleHTTPServer_SendError(conn, 400, "Bad Request", "Missing or invalid 'value' field");
        return;
    }
    ComValue value;
    ComValue_Clear(&value);
    const int parsed = ComValue_Parse(json_string_value(text), &value);
    json_decref(body);
    if (parsed <= 0) {
        SimpleHTTPServer_SendError(conn, 400, "Bad Request", "Failed to parse ComValue string");
        return;
    }
    const int rc = VirtualPoint_ReceivedValue(point, &value);
    // The point is ours: a stored value becomes current at once, so the reply and a GET show it.
    if (rc == 0) VirtualPoint_GetValue(point, nullptr);
    // The status is 200 even when VirtualPoint_ReceivedValue returns something other than 0; the
    // client has to look at "result" for that code, and "value" is what the point holds at that
    // moment.
    SimpleHTTPServer_SendJSON(conn, 200, "OK",
                              json_pack("{s:s, s:i}", "value", VirtualPoint_ValueText(&point->current).text, "result",
                                        rc));
}


bool Changed(const WebHookClientHook* hook, const VirtualPoint* point) {
    if (hook->trigger != WebHookTrigger_Change && hook->trigger != WebHookTrigger_Both) return false;
    // lastValue is the value at the last firing, not at the last look, so a change made while a
    // request was in flight is still noticed afterwards.
    return ComValue_Compare(&point->current, &hook->lastValue) != 0;
}

bool Due(const WebHookClientHook* hook, u64 now) {
    if (hook->trigger != WebHookTrigger_Poll && hook->trigger != WebHookTrigger_Both) return false;
    if (hook->pollInterval <= 0) return false;
    // With an interval of 60 and a last firing at 100000 the hook is due from 160000 on. The cast
    // comes before the multiplication because a large interval times 1000 would overflow an int.
    // The difference is unsigned, so now must not lie before lastFire.
    return now - hook->lastFire >= static_cast<u64>(hook->pollInterval) * 1000u;
}

void WorkDevice(VirtualDevice* device, WebHookDevice* wd, u64 now) {
    // Brings the points up to date in both modes and must precede the hooks, which compare
    // point->current.
    for (LinkedListNode* n = device->points.head; n != nullptr; n = n->next)
        VirtualPoint_GetValue(static_cast<VirtualPoint*>(n->item), nullptr);
    if (wd->mode == nullptr || strcmp(wd->mode, "client") != 0 || wd->hooks == nullptr) return;
    for (int i = 0; i < wd->count; ++i) {
        WebHookClientHook* hook = &wd->hooks[i];
        // One request per hook at a time. If 1 was sent and the value goes to 2 and then 3 before
        // the answer, the next request carries 3 and the 2 is skipped; if it returns to 1, the
        // change trigger sends nothing.
        if (hook->url == nullptr || hook->url[0] == 0 || hook->inFlight || hook->pointName == nullptr) continue;
        VirtualPoint* point = nullptr;
        // The point is looked up by name in each round instead of being kept as a pointer, so a
        // point that was removed or created again does no harm.
        if (VirtualDevice_GetPoint(device, hook->pointName, &point) != 0 || point == nullptr) continue;
        if (Changed(hook, point) || Due(hook, now)) WebHook_FireWebhook(hook, point, now);
    }
}

// Overwrites only what the JSON names; the other fields keep the defaults WebHook_Create has just
// set.
void ReadHook(WebHookClientHook* hook, const json_t* webhook) {
    if (!json_is_object(webhook)) return;
    const char* url = js_getString(webhook, "url");
    if (url != nullptr) {
        WAllocator_Free(hook->url);
        // If the copy fails the url is null and WorkDevice passes the hook over.
        hook->url = CopyText(url);
    }
    const char* method = js_getString(webhook, "method");
    // The comparison is exact, so "get" counts as not GET. Because the default is also nonGet, a
    // hook sends requests only when its method is given as "GET".
    if (method != nullptr) hook->nonGet = strcmp(method, "GET") != 0 ? 1 : 0;
    const char* trigger = js_getString(webhook, "trigger");
    if (trigger != nullptr) {
        // Text other than "poll" and "both" means the change trigger.
        hook->trigger = strcmp(trigger, "poll") == 0   ? WebHookTrigger_Poll
                        : strcmp(trigger, "both") == 0 ? WebHookTrigger_Both
                                                       : WebHookTrigger_Change;
    }
    const json_t* interval = json_object_get(webhook, "poll_interval_s");
    if (json_is_integer(interval)) {
        const json_int_t s = json_integer_value(interval);
        // Clamped before the narrowing to int. A negative interval becomes 0, which Due takes as
        // polling switched off.
        hook->pollInterval = s < 0 ? 0 : (s > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(s));
    }
}

}  // namespace

void WebHookVAPP_ReadSettings(WebHookVAPP* vapp) {
    // Each setting goes back to its default first, so that a key removed from the configuration
    // does not keep its old value over a restart.
    vapp->port = WebHookVAPP_DefaultPort;
    vapp->tls = 0;
    vapp->certPath[0] = 0;
    vapp->keyPath[0] = 0;
    vapp->token[0] = 0;
    CopyField(vapp->bind, sizeof(vapp->bind), "0.0.0.0");
    json_t* settings = App_GetConfig(vapp->app);
    if (settings == nullptr) return;
    const json_t* port = json_object_get(settings, "port");
    if (json_is_integer(port)) {
        // Checked at full width before the cast to u16, where 65537 would turn into port 1.
        const json_int_t p = json_integer_value(port);
        if (p >= 1 && p <= 65535) {
            vapp->port = static_cast<u16>(p);
        } else {
            wrintf("WebHookVAPP: port %lld refused, keeping %u\r\n", static_cast<long long>(p), vapp->port);
        }
    }
    const json_t* tls = json_object_get(settings, "tls");
    // Only a JSON true turns TLS on; 1 or "true" as text leaves it off.
    if (json_is_boolean(tls)) vapp->tls = json_is_true(tls) ? 1 : 0;
    const char* cert = js_getString(settings, "cert_path");
    if (cert != nullptr) CopyField(vapp->certPath, sizeof(vapp->certPath), cert);
    const char* key = js_getString(settings, "key_path");
    if (key != nullptr) CopyField(vapp->keyPath, sizeof(vapp->keyPath), key);
    const char* token = js_getString(settings, "token");
    if (token != nullptr) {
        // A refused token leaves the field empty, so the server then listens on loopback only.
        if (strlen(token) <= WebHook_MaxToken) {
            CopyField(vapp->token, sizeof(vapp->token), token);
        } else {
            // Not cut: a shorter token than the one configured would be accepted.
            wrintf("WebHookVAPP: token longer than %u characters refused\r\n", static_cast<unsigned>(WebHook_MaxToken));
        }
    }
    const char* bind = js_getString(settings, "bind");
    if (bind != nullptr) {
        // inet_pton takes only a dotted IPv4 address here, so a host name like "localhost" or an
        // IPv6 address is refused and the default stays.
        in_addr address{};
        if (inet_pton(AF_INET, bind, &address) == 1) {
            CopyField(vapp->bind, sizeof(vapp->bind), bind);
        } else {
            wrintf("WebHookVAPP: bind %.64s is not an IPv4 address, keeping %s\r\n", bind, vapp->bind);
        }
    }
    // Comes last because the texts read above belong to settings; those that are kept have been
    // copied into the record.
    json_decref(settings);
}

// Registers the app only; the model and the server wait for WebHookVAPP_Start. The global is set
// once nothing can fail any more, so a failed call leaves it null and can be repeated.
int WebHookVAPP_Initialize() {
    if (g_WebHookVAPP != nullptr) return 1;
    auto* vapp = static_cast<WebHookVAPP*>(WAllocator_Calloc(sizeof(WebHookVAPP)));
    if (vapp == nullptr) return -1;
    LinkedList_Initialize(&vapp->devices);
    vapp->port = WebHookVAPP_DefaultPort;
    CopyField(vapp->bind, sizeof(vapp->bind), "0.0.0.0");
    const int rc = Apps_Register(WebHookVAPP_AppUUID, "WebHook", "9854241", 1, &vapp->app);
    if (rc != 0 || vapp->app == nullptr) {
        wrintf("WebHookVAPP: Apps_Register failed: %i\r\n", rc);
        WAllocator_Free(vapp);
        return -2;
    }
    vapp->app->context = vapp;
    vapp->app->Start = WebHookVAPP_Start;
    vapp->app->Stop = WebHookVAPP_Stop;
    vapp->app->Work = WebHookVAPP_Work;
    g_WebHookVAPP = vapp;
    return 0;
}

void WebHookVAPP_Dispose() {
    WebHookVAPP* vapp = g_WebHookVAPP;
    if (vapp == nullptr) return;
    App* held = nullptr;
    // The app may have been disposed of before this record, so the stored pointer is compared with
    // what the registry holds now before anything is read through it.
    if (vapp->app != nullptr && g_Apps != nullptr && Apps_Get(WebHookVAPP_AppUUID, &held) == 0 &&
        held == vapp->app) {
        // The stop has to run while the callbacks and the context are still set. They are cleared
        // afterwards so that the app cannot call into freed memory.
        App_Stop(held);
        held->context = nullptr;
        held->Start = nullptr;
        held->Stop = nullptr;
        held->Work = nullptr;
    }
    // The server carries vapp as its handler's user pointer, so it must go before the record does.
    SimpleHTTPServer_DisposePtr(&vapp->server);
    while (vapp->devices.count > 0) FreeDevice(vapp, static_cast<WebHookDevice*>(LinkedList_GetFirst(&vapp->devices)));
    LinkedList_Dispose(&vapp->devices);
    // The model outlives the record while the manager lives: it must not call back into it.
    if (vapp->model != nullptr && VirtualManager_GetModel(kModelCode) == vapp->model) {
        vapp->model->owner = nullptr;
        vapp->model->create = nullptr;
        vapp->model->get = nullptr;
        vapp->model->destroy = nullptr;
    }
    g_WebHookVAPP = nullptr;
    WAllocator_Free(vapp);
}

// Returns 0, -1 for a null context, -2 without a model, -3 when the server cannot be made and -4
// when it cannot listen. After -3 and -4 the model stays registered.
int WebHookVAPP_Start(void* context) {
    auto* vapp = static_cast<WebHookVAPP*>(context);
    if (vapp == nullptr) return -1;
    WebHookVAPP_ReadSettings(vapp);
    // A second start keeps the registration, and with it the devices already loaded.
    VirtualModel* model = VirtualManager_GetModel(kModelCode);
    if (model == nullptr) model = VirtualManager_RegisterModel(vapp, "device", kModelCode, "WebHook Device");
    if (model == nullptr) {
        wrintf("WebHookVAPP: Failed to register model\r\n");
        return -2;
    }
    // Set again on a model that already existed, because WebHookVAPP_Dispose clears these pointers
    // on a model that outlives its record.
    model->owner = vapp;
    model->create = WebHook_Create;
    model->get = WebHook_Get;
    model->destroy = WebHook_Destroy;
    vapp->model = model;

    // On a second start the old server must release the port before the new one listens on it.
    SimpleHTTPServer_DisposePtr(&vapp->server);
    SimpleHTTPServerConfig config{};
    config.use_tls = vapp->tls;
    config.cert_file = vapp->certPath[0] != 0 ? vapp->certPath : nullptr;
    config.key_file = vapp->keyPath[0] != 0 ? vapp->keyPath : nullptr;
    config.handler = WebHook_HTTPHandler;
    config.user = vapp;
    const int rc = SimpleHTTPServer_InitializePtr(&config, &vapp->server);
    if (rc != 0) {
        wrintf("WebHookVAPP: HTTP server init failed: %i\r\n", rc);
        vapp->server = nullptr;
        return -3;
    }
    const char* address = vapp->bind;
    if (vapp->token[0] == 0) {
        address = "127.0.0.1";
        wrintf("WebHookVAPP: No token set, listening on 127.0.0.1 only\r\n");
    }
    const int listened = SimpleHTTPServer_ListenOn(vapp->server, address, vapp->port);
    if (listened != 0) {
        wrintf("WebHookVAPP: HTTP server listen failed: %i\r\n", listened);
        SimpleHTTPServer_DisposePtr(&vapp->server);
        return -4;
    }
    wrintf("WebHookVAPP: Started on port %u\r\n", static_cast<unsigned>(vapp->port));
    return 0;
}

int WebHookVAPP_Stop(void* context) {
    auto* vapp = static_cast<WebHookVAPP*>(context);
    if (vapp == nullptr) return -1;
    // Only the server goes. The model, the device records and requests already in flight stay, so
    // a later start finds the devices as they were.
    SimpleHTTPServer_DisposePtr(&vapp->server);
    wrintf("WebHookVAPP: Stopped\r\n");
    return 0;
}

void WebHookVAPP_Work(void* context, u64 nowMS) {
    auto* vapp = static_cast<WebHookVAPP*>(context);
    if (vapp == nullptr) return;
    // Served before the hooks are checked, so a value put by a client during this call can trigger
    // a webhook in the same round.
    SimpleHTTPServer_Work(vapp->server, nowMS);
    if (g_VirtualManager == nullptr) return;
    // Walks the manager's devices and not vapp->devices, because a record in the latter can point
    // to a device that no longer exists.
    for (LinkedListNode* n = g_VirtualManager->devices.head; n != nullptr; n = n->next) {
        auto* device = static_cast<VirtualDevice*>(n->item);
        auto* wd = static_cast<WebHookDevice*>(device->modelContext);
        // The model test must pass before wd is followed; up to here it is only a cast pointer.
        if (!OfTheModel(vapp, device) || wd == nullptr) continue;
        WorkDevice(device, wd, nowMS);
    }
}

// Builds the record, the missing points and, in client mode, one hook per point. Returns 0, -1 for
// a null device or -2 without memory for the record; a point or hook that cannot be made does not
// fail the call.
int WebHook_Create(VirtualModel* model, void* owner, json_t* data, VirtualDevice* device) {
    (void)model;
    auto* vapp = static_cast<WebHookVAPP*>(owner);
    if (device == nullptr) return -1;
    // A create without a destroy before it replaces the old record.
    if (device->modelContext != nullptr && vapp != nullptr &&
        LinkedList_IndexOf(&vapp->devices, device->modelContext) >= 0)
        FreeDevice(vapp, static_cast<WebHookDevice*>(device->modelContext));
    auto* wd = static_cast<WebHookDevice*>(WAllocator_Calloc(sizeof(WebHookDevice)));
    if (wd == nullptr) return -2;
    wd->device = device;
    device->modelContext = wd;
    if (vapp != nullptr) LinkedList_AddLast(&vapp->devices, wd);
    const char* mode = js_getString(data, "mode");
    wd->mode = CopyText(mode != nullptr ? mode : "server");
    // Exactly "client" gives hooks. Other text is kept and shown as the mode, but the device then
    // behaves like a server-mode one.
    const bool client = wd->mode != nullptr && strcmp(wd->mode, "client") == 0;

    const json_t* points = json_object_get(data, "points");
    if (json_is_array(points)) {
        // Elements beyond WebHook_MaxPoints get neither a point nor a hook.
        size_t count = json_array_size(points);
        if (count > static_cast<size_t>(WebHook_MaxPoints)) {
            wrintf("WebHookVAPP: %u points given, the first %i taken\r\n", static_cast<unsigned>(count),
                   WebHook_MaxPoints);
            count = WebHook_MaxPoints;
        }
        wd->count = static_cast<int>(count);
        // Zeroed, so a slot that is never filled has a null url and WorkDevice skips it. Without
        // memory the device goes on without hooks.
        if (client && count > 0)
            wd->hooks = static_cast<WebHookClientHook*>(WAllocator_Calloc(sizeof(WebHookClientHook) * count));
        for (size_t i = 0; i < count; ++i) {
            const json_t* element = json_array_get(points, i);
            // Hooks share the index of their JSON element, so a skipped element leaves an empty
            // slot and does not shift the later ones.
            if (!json_is_object(element)) continue;
            const char* name = js_getString(element, "name");
            // Two elements without a name share one point called "unnamed", but each still gets
            // its own hook.
            if (name == nullptr) name = "unnamed";
            const json_t* direction = json_object_get(element, "direction");
            const json_t* type = json_object_get(element, "type");
            const char* value = js_getString(element, "value");
            const char* unit = js_getString(element, "unit");
            // A commit creates the device's points again: one of the same name is kept.
            if (VirtualDevice_GetPoint(device, name, nullptr) != 0) {
                // The defaults are direction 1, type FLOAT and the value 0.0. They apply only to a
                // point made here, as a point that already exists keeps what it has.
                json_t* description = json_pack(
                    "{s:s s:i s:i s:s s:s}", "name", name, "direction",
                    json_is_integer(direction) ? static_cast<int>(json_integer_value(direction)) : 1, "type",
                    json_is_integer(type) ? static_cast<int>(json_integer_value(type)) : ComValue_Type_FLOAT, "value",
                    value != nullptr ? value : "FLOAT(0.0)", "unit", unit != nullptr ? unit : "");
                if (description != nullptr) VirtualDevice_CreatePoint(device, description, nullptr);
            }
            if (wd->hooks == nullptr) continue;
            WebHookClientHook* hook = &wd->hooks[i];
            // These defaults must be set before ReadHook, which leaves absent fields alone.
            hook->nonGet = 1;
            hook->trigger = WebHookTrigger_Change;
            hook->pollInterval = 60;
            ComValue_Clear(&hook->lastValue);
            // A copy of its own, because name may point into the JSON data, which the hook can
            // outlive.
            hook->pointName = CopyText(name);
            ReadHook(hook, json_object_get(element, "webhook"));
        }
    }
    const char* deviceName = js_getString(device->json, "name");
    wrintf("WebHookVAPP: Created %s-mode device '%s' with %i points\r\n", wd->mode != nullptr ? wd->mode : "server",
           deviceName != nullptr ? deviceName : "?", wd->count);
    return 0;
}

json_t* WebHook_Get(void* owner) {
    auto* vapp = static_cast<WebHookVAPP*>(owner);
    return json_pack("{s:s, s:i}", "description", "WebHook integration (server and client modes)", "port",
                     vapp != nullptr ? static_cast<int>(vapp->port) : static_cast<int>(WebHookVAPP_DefaultPort));
}

// Returns 0 in each case: a device that is unknown, belongs to another model or has no record left
// means there is nothing to do.
int WebHook_Destroy(void* owner, const char* deviceID) {
    auto* vapp = static_cast<WebHookVAPP*>(owner);
    VirtualDevice* device = nullptr;
    if (deviceID == nullptr || VirtualManager_GetDeviceByID(deviceID, &device) != 0 || device == nullptr) return 0;
    auto* wd = static_cast<WebHookDevice*>(device->modelContext);
    // Membership in vapp->devices proves that the context is one of our records before FreeDevice
    // follows it.
    if (wd == nullptr || vapp == nullptr || LinkedList_IndexOf(&vapp->devices, wd) < 0) return 0;
    FreeDevice(vapp, wd);
    device->modelContext = nullptr;
    return 0;
}

// Names are not checked for uniqueness: with two devices of the same name the first in the
// manager's list answers. Devices of other models cannot be reached this way.
VirtualDevice* WebHook_FindDeviceByName(const char* name) {
    if (name == nullptr || g_VirtualManager == nullptr) return nullptr;
    for (LinkedListNode* n = g_VirtualManager->devices.head; n != nullptr; n = n->next) {
        auto* device = static_cast<VirtualDevice*>(n->item);
        if (!OfTheModel(g_WebHookVAPP, device)) continue;
        const char* deviceName = js_getString(device->json, "name");
        if (deviceName != nullptr && strcmp(deviceName, name) == 0) return device;
    }
    return nullptr;
}

// Returns -1 only for null arguments; otherwise one reply goes out, errors included, and the
// result is 0.
int WebHook_HTTPHandler(SimpleHTTPServerRequest* request, SimpleHTTPServerConnection* conn, void* user) {
    auto* vapp = static_cast<WebHookVAPP*>(user);
    if (request == nullptr || conn == nullptr || vapp == nullptr) return -1;
    // Checked before the path, so a client without the token gets the same 401 whether or not an
    // endpoint or device exists.
    if (!Authorized(vapp, request)) {
        SimpleHTTPServer_SendError(conn, 401, "Unauthorized", "Unauthorized");
        return 0;
    }
    // A cut path could end in the name of a different point, so it is refused instead of looked
    // up.
    if (request->path_cut) {
        SimpleHTTPServer_SendError(conn, 414, "URI Too Long", "Request target too long");
        return 0;
    }
    char path[sizeof(request->path)];
    CopyField(path, sizeof(path), request->path);
    // Drops the query and the fragment, so "/api/webhook/Boiler/temp?x=1" asks for the point
    // "temp".
    path[strcspn(path, "?#")] = 0;
    if (strncmp(path, kPrefix, sizeof(kPrefix) - 1) != 0) {
        SimpleHTTPServer_SendError(conn, 404, "Not Found", "Unknown endpoint. Use /api/webhook/...");
        return 0;
    }
    char* rest = path + sizeof(kPrefix) - 1;
    // Only the bare word is the list: "list/temp" still reaches a device named "list", while a PUT
    // to "list" falls through to the 400 for the missing slash.
    if (request->method == SimpleHTTPServerMethod_GET && strcmp(rest, "list") == 0) {
        SimpleHTTPServer_SendJSON(conn, 200, "OK", DeviceList(vapp));
        return 0;
    }
    // Split at the first slash and before decoding. "Boiler%201/temp/out" gives the device "Boiler
    // 1" and the point "temp/out", so a point name may hold plain slashes and a device name may
    // not.
    char* slash = strchr(rest, '/');
    if (slash == nullptr) {
        SimpleHTTPServer_SendError(conn, 400, "Bad Request", "Expected /api/webhook/{deviceName}/{pointName}");
        return 0;
    }
    *slash = 0;
    char* deviceName = rest;
    char* pointName = slash + 1;
    // The length is measured after decoding, so "%20" counts as one character. The order within
    // the condition matters, since WebHook_DecodePath works in place.
    if (WebHook_DecodePath(deviceName) != 0 || deviceName[0] == 0 || strlen(deviceName) > WebHook_MaxDeviceName) {
        SimpleHTTPServer_SendError(conn, 400, "Bad Request", "Invalid device name");
        return 0;
    }
    if (WebHook_DecodePath(pointName) != 0) {
        SimpleHTTPServer_SendError(conn, 400, "Bad Request", "Invalid point name");
        return 0;
    }
    if (pointName[0] == 0) {
        SimpleHTTPServer_SendError(conn, 400, "Bad Request", "Point name is empty");
        return 0;
    }
    if (request->method != SimpleHTTPServerMethod_GET && request->method != SimpleHTTPServerMethod_PUT) {
        SimpleHTTPServer_SendError(conn, 405, "Method Not Allowed", "Use GET or PUT");
        return 0;
    }
    VirtualDevice* device = WebHook_FindDeviceByName(deviceName);
    if (device == nullptr) {
        SimpleHTTPServer_SendError(conn, 404, "Not Found", "Device not found");
        return 0;
    }
    VirtualPoint* point = nullptr;
    if (VirtualDevice_GetPoint(device, pointName, &point) != 0 || point == nullptr) {
        SimpleHTTPServer_SendError(conn, 404, "Not Found", "Point not found");
        return 0;
    }
    if (request->method == SimpleHTTPServerMethod_GET) {
        SimpleHTTPServer_SendJSON(conn, 200, "OK", PointObject(point));
    } else {
        PutRequest(request, conn, point);
    }
    return 0;
}

// Returns 0 when a request was started, 1 when nothing is to be sent, -1 on a null argument, -2
// without memory, and otherwise the client's own error code.
int WebHook_FireWebhook(WebHookClientHook* hook, VirtualPoint* point, u64 nowMS) {
    if (hook == nullptr || point == nullptr) return -1;
    // Recorded before anything can fail, so a failed request is not repeated at once in the next
    // round; the hook waits for another change or for its interval.
    hook->lastValue = point->current;
    hook->lastFire = nowMS;
    if (hook->nonGet || hook->url == nullptr) return 1;
    char address[WebHook_MaxAddress + 1];
    if (WebHook_BuildAddress(hook->url, VirtualPoint_ValueText(&point->current).text, point->name, point->unit,
                             address, sizeof(address)) < 0) {
        // The flag keeps an unusable address from filling the log at each firing. It starts at 0
        // again when the device is created anew.
        if (!hook->refusedLogged) {
            wrintf("WebHookVAPP: not sent to %s: not http or https, or the address passes %u characters\r\n",
                   Shown(hook->url).c_str(), static_cast<unsigned>(WebHook_MaxAddress));
            hook->refusedLogged = 1;
        }
        return 1;
    }
    // The request may outlive the hook, so the callback is given this small record instead of the
    // hook itself.
    auto* ticket = static_cast<WebHookTicket*>(WAllocator_Calloc(sizeof(WebHookTicket)));
    if (ticket == nullptr) return -2;
    ticket->hook = hook;
    auto* config = static_cast<SimpleHTTPClient_Config*>(WAllocator_Calloc(sizeof(SimpleHTTPClient_Config)));
    if (config == nullptr) {
        WAllocator_Free(ticket);
        return -2;
    }
    CopyField(config->url, sizeof(config->url), address);
    config->timeout_ms = WebHook_TimeoutMS;
    config->callback = WebHook_ClientCallback;
    config->user = ticket;
    // Both are set before the call: if the callback ran inside it and they were set afterwards,
    // the hook would stay in flight for good.
    hook->inFlight = 1;
    hook->ticket = ticket;
    const int rc = SimpleHTTPClient_GET(config);
    WAllocator_Free(config);
    // The ticket is freed by one side only: here when the start failed, in WebHook_ClientCallback
    // otherwise.
    if (rc != 0) {
        wrintf("WebHookVAPP: GET failed to start for %s: %i\r\n", Shown(hook->url).c_str(), rc);
        hook->inFlight = 0;
        hook->ticket = nullptr;
        WAllocator_Free(ticket);
        return rc;
    }
    return 0;
}

void WebHook_ClientCallback(void* user, int event, SimpleHTTPClient* client) {
    auto* ticket = static_cast<WebHookTicket*>(user);
    // Progress leaves the request running; any other event is taken as its end and releases the
    // ticket.
    if (ticket == nullptr || event == SimpleHTTPClient_Event_Progress) return;
    // After a cancel the hook's memory is gone, so only the ticket may be touched.
    WebHookClientHook* hook = ticket->cancelled ? nullptr : ticket->hook;
    if (hook != nullptr) {
        if (event == SimpleHTTPClient_Event_Error) {
            wrintf("WebHookVAPP: Webhook error for %s: %s\r\n", Shown(hook->url).c_str(),
                   client != nullptr ? SimpleHTTPClient_GetErrorString(client) : "unknown");
        }
        // Cleared after success and error alike, which lets WorkDevice fire the hook again. The
        // answer's status and body are not looked at.
        hook->inFlight = 0;
        hook->ticket = nullptr;
    }
    WAllocator_Free(ticket);
}

// Returns the encoded length, or -1 when it does not fit, in which case out is left unterminated.
// A degree sign and C in UTF-8 become "%C2%B0C", and a space becomes "%20", not "+".
int WebHook_EncodeQuery(const char* text, char* out, size_t size) {
    static const char kHex[] = "0123456789ABCDEF";
    if (text == nullptr || out == nullptr || size == 0) return -1;
    size_t n = 0;
    // Read as unsigned, because with a signed char the bytes from 0x80 up would be negative and
    // the shift would index outside kHex.
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != 0; ++c) {
        const bool plain = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') ||
                           *c == '-' || *c == '.' || *c == '_' || *c == '~';
        const size_t need = plain ? 1 : 3;
        // One byte is kept for the NUL and an escape is written whole or not at all: "%20" fits a
        // size of 4 and fails at 3.
        if (n + need > size - 1) return -1;
        if (plain) {
            out[n++] = static_cast<char>(*c);
        } else {
            out[n++] = '%';
            out[n++] = kHex[*c >> 4];
            out[n++] = kHex[*c & 15];
        }
    }
    out[n] = 0;
    return static_cast<int>(n);
}

int WebHook_BuildAddress(const char* url, const char* value, const char* name, const char* unit, char* out,
                         size_t size) {
    if (url == nullptr || out == nullptr || size == 0) return -1;
    if (strncmp(url, "http://", 7) != 0 && strncmp(url, "https://", 8) != 0) return -1;
    // A single part that does not fit one of these buffers could not fit the whole address either,
    // so failing early loses nothing.
    char v[WebHook_MaxAddress + 1], n[WebHook_MaxAddress + 1], u[WebHook_MaxAddress + 1];
    if (WebHook_EncodeQuery(value != nullptr ? value : "", v, sizeof(v)) < 0 ||
        WebHook_EncodeQuery(name != nullptr ? name : "", n, sizeof(n)) < 0 ||
        WebHook_EncodeQuery(unit != nullptr ? unit : "", u, sizeof(u)) < 0)
        return -1;
    // An address with a query of its own gets the three parameters after it.
    const char* join = strchr(url, '?') != nullptr ? "&" : "?";
    // The value FLOAT(21.5), the name temp and an empty unit append
    // "?value=FLOAT%2821.5%29&name=temp&unit=" to a url without a query.
    const int length = snprintf(out, size, "%s%svalue=%s&name=%s&unit=%s", url, join, v, n, u);
    // snprintf returns the length it wanted, so a result of size or more means the text was cut.
    // The output is emptied so that no half address can be used.
    if (length < 0 || static_cast<size_t>(length) > WebHook_MaxAddress || static_cast<size_t>(length) >= size) {
        out[0] = 0;
        return -1;
    }
    return length;
}

// Decodes in place: the write position never passes the read position, since three characters
// shrink to one. A "+" stays a plus. On -1 the text may be partly decoded and must not be used.
int WebHook_DecodePath(char* text) {
    if (text == nullptr) return -1;
    char* w = text;
    for (const char* r = text; *r != 0; ++r) {
        if (*r != '%') {
            *w++ = *r;
            continue;
        }
        const int high = HexDigit(r[1]);
        // The second digit is read only when the first was valid, so a "%" at the very end does
        // not read past the NUL.
        const int low = high >= 0 ? HexDigit(r[2]) : -1;
        if (low < 0) return -1;
        const char c = static_cast<char>(high * 16 + low);
        // A decoded NUL would shorten the name unnoticed, and a decoded slash would pass for a
        // separator, so "%00" and "%2F" are refused.
        if (c == 0 || c == '/') return -1;
        *w++ = c;
        // Skips the two digits, and the loop's own step skips the percent sign: in "a%20b" reading
        // goes on at "b".
        r += 2;
    }
    *w = 0;
    return 0;
}
