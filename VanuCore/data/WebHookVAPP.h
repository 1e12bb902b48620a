// WebHookVAPP: the app "WebHook". Serves the points of its model "webhook" over HTTP
// (/api/webhook/list, GET and PUT /api/webhook/{device}/{point}) and calls the
// addresses of client-mode devices' hooks with a point's value when it changes or
// on a poll interval. Settings in the app's "app" object: "port", "tls",
// "cert_path", "key_path", "token" (empty: the server listens on 127.0.0.1 only)
// and "bind" (the IPv4 address listened on with a token; "0.0.0.0" by default).
#pragma once
#include <jansson.h>

#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/values/ComValue.h"

struct App;
struct SimpleHTTPClient;
struct SimpleHTTPServer;
struct SimpleHTTPServerConnection;
struct SimpleHTTPServerRequest;
struct VirtualDevice;
struct VirtualModel;
struct VirtualPoint;

constexpr char WebHookVAPP_AppUUID[] = "d3b07384-d113-4ec2-a386-1a7c2e5b8f00";
constexpr u16 WebHookVAPP_DefaultPort = 8080;
constexpr u64 WebHook_TimeoutMS = 10000;
constexpr size_t WebHook_MaxAddress = 1023;  // characters of a hook's whole address
constexpr int WebHook_MaxPoints = 256;       // a device's "points" beyond are ignored
constexpr size_t WebHook_MaxDeviceName = 256;
constexpr size_t WebHook_MaxToken = 255;

enum WebHookTrigger : int {
    WebHookTrigger_Change = 0,
    WebHookTrigger_Poll = 1,
    WebHookTrigger_Both = 2,
};

struct WebHookClientHook;

// The user data of a request in flight: a deleted device marks it cancelled, the
// request's final callback frees it.
struct WebHookTicket {
    WebHookClientHook* hook;
    u8 cancelled;
};

struct WebHookClientHook {
    char* url;            // owned; null: no hook
    u8 nonGet;            // 0 only for "method" "GET"
    int trigger;          // WebHookTrigger
    int pollInterval;     // seconds
    ComValue lastValue;   // NONE at creation
    u64 lastFire;         // monotonic ms; 0 at creation
    u8 inFlight;
    char* pointName;      // owned: the point it belongs to, by name
    WebHookTicket* ticket;  // of the request in flight
    u8 refusedLogged;     // an address that is never sent was logged
};

struct WebHookDevice {
    char* mode;                 // owned: "server" or "client"
    WebHookClientHook* hooks;   // owned, count entries; only client mode
    int count;                  // entries of "points" taken (at most WebHook_MaxPoints)
    VirtualDevice* device;      // not owned
};

struct WebHookVAPP {
    App* app;
    VirtualModel* model;        // "webhook"
    SimpleHTTPServer* server;   // owned; null when not running
    u16 port;
    u8 tls;
    char certPath[256];
    char keyPath[256];
    char token[WebHook_MaxToken + 1];  // never logged
    char bind[16];
    LinkedList devices;         // WebHookDevice*, owned
};

extern WebHookVAPP* g_WebHookVAPP;

int  WebHookVAPP_Initialize();  // 0; 1 exists; -1 no memory; -2 not registered
void WebHookVAPP_Dispose();     // stops the app, frees every device record and the record
// 0; -1 no record; -2 no model; -3 server not made; -4 not listening.
// The app's settings ("port", "tls", "cert_path", "key_path", "token", "bind") into the record.
void WebHookVAPP_ReadSettings(WebHookVAPP* vapp);
int  WebHookVAPP_Start(void* context);
int  WebHookVAPP_Stop(void* context);  // 0; -1 no record
void WebHookVAPP_Work(void* context, u64 nowMS);

// Model slots of "webhook".
int  WebHook_Create(VirtualModel* model, void* owner, json_t* data, VirtualDevice* device);  // 0; -1; -2
json_t* WebHook_Get(void* owner);
int  WebHook_Destroy(void* owner, const char* deviceID);  // 0

int  WebHook_HTTPHandler(SimpleHTTPServerRequest* request, SimpleHTTPServerConnection* conn, void* user);
VirtualDevice* WebHook_FindDeviceByName(const char* name);
// 0 started; 1 nothing sent (not GET, refused address); negative: the start failed.
int  WebHook_FireWebhook(WebHookClientHook* hook, VirtualPoint* point, u64 nowMS);
void WebHook_ClientCallback(void* user, int event, SimpleHTTPClient* client);

// Percent-encodes text as a query component (everything but A-Z a-z 0-9 - . _ ~):
// the length written, or -1 when it does not fit into size - 1 characters.
int  WebHook_EncodeQuery(const char* text, char* out, size_t size);
// The hook's whole address into out: its length, or -1 when it is longer than
// WebHook_MaxAddress or not http or https.
int  WebHook_BuildAddress(const char* url, const char* value, const char* name, const char* unit, char* out,
                          size_t size);
// Decodes one path part in place, segment by segment: 0, or -1 for a bad escape,
// an encoded NUL or an encoded "/".
int  WebHook_DecodePath(char* text);
