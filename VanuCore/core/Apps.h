// Apps: the app framework. An app is a module registered under a UUID, a name and
// an icon code; it gets apps/<uuid>/config.json, a child session of the Core
// session, an enabled flag the cloud can switch, and a place in the "Apps" task,
// which starts, works and stops it by its flags. g_Apps also answers the
// "Services" session (list, enable, disable).
#pragma once
#include <jansson.h>

#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/uuid.h"

struct ComMessage;
struct StateMachineTask;
struct wComSession;

constexpr char Apps_SessionKind[] = "2e52ee94-b3e4-409e-9985-c25f4537de63";       // every app's session
constexpr char Apps_ServicesSessionKind[] = "ad12608c-d1be-4e02-bdfc-3ba71151f3c6";
constexpr u64 App_StartRetryFirstMS = 1000;   // a failed start waits this long, doubling
constexpr u64 App_StartRetryMaxMS = 60000;

typedef int (*App_StartFunc)(void* context);
typedef json_t* (*App_ConfigureFunc)(void* context, json_t* settings);  // a new reference
typedef int (*App_ReceivedFunc)(void* context, ComMessage* request, json_t* body, json_t** reply, u64 nowMS);
typedef void (*App_WorkFunc)(void* context, u64 nowMS);
typedef int (*App_StopFunc)(void* context);

struct App {
    uuid id;
    char name[65];
    char icon[17];
    json_t* config;          // the whole config.json: {"version", "enabled", "app"}
    wComSession* session;    // null when the spawn failed
    u8 enabled;
    u8 started;
    void* context;
    App_StartFunc Start;
    App_ConfigureFunc Configure;
    App_ReceivedFunc Received;
    App_WorkFunc Work;
    App_StopFunc Stop;
    // A failed start is tried again at nextStartMS (monotonic), the wait doubling.
    u64 nextStartMS;
    u64 startRetryMS;
};

struct Apps {
    StateMachineTask* task;
    wComSession* session;    // "Services"; null when the spawn failed
    LinkedList apps;         // App*, registration order, owned
};

extern Apps* g_Apps;

// Registry.
int  Apps_InitializeGlobal();   // 0; 1 exists; -1 memory; -2 no task
void Apps_DisposeGlobal();      // stops and frees every app, last registered first
// 0 with the record in *out (may be null); -1 not made (logged). The registry must exist.
int  Apps_Register(const char* uuidText, const char* name, const char* icon, int enabled, App** out);
int  Apps_Get(const char* uuidText, App** out);  // 0 found (the first); 1 none
// An app with only Start and Stop, enabled at first registration: 0 with *out; -2
// not registered (logged "Apps_Register: Failed to initialize App for <name>...").
int  Apps_RegisterStartStop(const char* uuidText, const char* name, const char* icon, App_StartFunc start,
                            App_StopFunc stop, App** out);
// Stops app and takes its callbacks off while the registry still holds it under
// uuidText; nothing when the registry has freed it already.
void Apps_ReleaseStartStop(const char* uuidText, App* app);
int  Apps_Unregister(App* app);                  // 0
int  Apps_LoadDynamics();                        // 0
void Apps_Work(StateMachineTask* task, u64 nowMS);
int  Apps_JSONMessageReceived(void* context, ComMessage* request, json_t* body, json_t** reply, u64 nowMS);

// One app.
int  App_InitializePtr(const char* uuidText, const char* name, const char* icon, int enabled, App** out);
int  App_Initialize(App* app, const char* uuidText, const char* name, const char* icon, int enabled);
void App_Dispose(App* app);
void App_DisposePtr(App** app);
// 0 valid; -1 cannot be loaded (a file that does not parse is renamed aside);
// -2 another version; 1 no usable "enabled".
int  App_LoadConfig(App* app);
int  App_SaveConfig(App* app, int rebuild);   // 0; -2 the file cannot be written
json_t* App_GetConfig(App* app);              // a new reference to "app", or null
int  App_SetConfig(App* app, json_t* settings);   // 0 saved; 1 no change; -1 no Configure; -2; -3
int  App_UpdateConfig(App* app, json_t* update);  // App_SetConfig of the merge; -1 null update
int  App_MessageReceived(void* context, ComMessage* request, json_t* body, json_t** reply, u64 nowMS);
int  App_Start(App* app);    // 0 started; 1 already; -1 Start failed
int  App_Stop(App* app);     // 0 stopped; 1 not started; -1 Stop failed
void App_Work(App* app, u64 nowMS);
int  App_Enable(App* app);   // 0; -1 null; -2 not saved
int  App_Disable(App* app);
int  App_HasVAPP(App* app);  // 1 when apps/<uuid>/app.vapp exists
