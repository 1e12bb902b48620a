// Logics: the logic engine's module and its app "Logics". It keeps Logics/settings.json,
// registers the point model's "LOGIC" model (every device of it is one application, its
// "data" the application document), opens the "Logics" session and owns the running
// applications. The model is unregistered again when the module goes, so the point
// model never calls into a disposed module.
#pragma once
#include <jansson.h>

#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/wString.h"

struct App;
struct ComMessage;
struct LogicsApp;
struct StateMachineTask;
struct VirtualDevice;
struct VirtualModel;
struct wComSession;

extern const char Logics_AppUUID[];       // "b999e320-d113-4907-9ba5-3da944334b15"
extern const char Logics_SessionKind[];   // "f2ded3eb-ff9f-47fb-8fc4-ef01bf704fff"
constexpr int Logics_SettingsVersion = 6;

struct Logics {
    const char* root;        // "Logics", not copied
    wString path;            // the storage folder "<root>/storage"
    wComSession* session;    // null without a cloud network
    json_t* settings;
    StateMachineTask* task;
    LinkedList applications; // LogicsApp*, creation order, owned
    VirtualModel* model;     // "LOGIC", unregistered at dispose
};

struct LogicsVAPP {
    App* app;
    Logics* module;          // null while stopped
};
extern LogicsVAPP* g_LogicsVAPP;

int  LogicsVAPP_Initialize();   // 0; -1 no memory; -2 registration failed
void LogicsVAPP_Dispose();
int  LogicsVAPP_Start(void* context);  // 0, -1
int  LogicsVAPP_Stop(void* context);   // 0, -1

// 0; -1 no memory; -2, -3, -4 the root, "apps" or "storage" folder; -5 session; -6 task.
int  Logics_Initialize(const char* root, Logics** out);
int  Logics_Dispose(Logics* module);   // 0
int  Logics_Load(Logics* module);      // 0; -1 parse error; -2 nothing loaded
int  Logics_Read(Logics* module);      // 0; -1 no settings; -2 other version
int  Logics_Save(Logics* module);      // 0; 1 write failed; -1 no memory
int  Logics_LoadApplication(Logics* module, VirtualDevice* device, json_t* document, LogicsApp** out);  // 0, -1
LogicsApp* Logics_GetApplication(Logics* module, const char* uuidText);
int  Logics_RemoveApplication(Logics* module, LogicsApp* app);  // 0
void Logics_Work(StateMachineTask* task, u64 nowMS);

int  Logics_CreateHandle(VirtualModel* model, void* owner, json_t* data, VirtualDevice* device);  // 0, -1
json_t* Logics_GetHandle(void* owner);
int  Logics_DestroyHandle(void* owner, const char* deviceID);  // 0; 1 no such application

int  Logics_JSONMessageReceived(void* context, ComMessage* message, json_t* request, json_t** reply, u64 nowMS);
