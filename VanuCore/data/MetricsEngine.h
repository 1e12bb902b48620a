// MetricsEngine: every metric of the controller. Loads "metrics/<id>.json", gives
// each metric a point on the one metrics device of the point model, works the
// metrics on every turn of the Metrics app and answers its requests.
#pragma once
#include <jansson.h>

#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"

struct ComMessage;
struct MetricsDefinition;
struct VirtualDevice;
struct VirtualModel;

constexpr int MetricsEngine_MaxMetrics = 64;
constexpr i64 MetricsEngine_ReadBudget = 5000;  // series reads per turn, over all metrics
extern const char MetricsEngine_Folder[];       // "metrics"

struct MetricsEngine {
    LinkedList definitions;  // MetricsDefinition*, owned, load order
    VirtualModel* model;     // "metrics", owned by the point model
    VirtualDevice* device;   // owned by the point model; null when not set up
    u32 cursor;              // the definition that works first in the next turn
};

// 0; -1 null out; -2 no memory; -3 folder "metrics" not made.
int  MetricsEngine_Initialize(MetricsEngine** out);
int  MetricsEngine_LoadAll(MetricsEngine* engine);  // definitions loaded
void MetricsEngine_Work(MetricsEngine* engine, u64 nowMS);
void MetricsEngine_SyncAll(MetricsEngine* engine);
void MetricsEngine_Dispose(MetricsEngine* engine);  // frees the engine too
// 0 bound; -1 null; -2 no device; -3 empty point name; -4 JSON not built; -5 point
// not created; -6 another metric holds the point.
int  MetricsEngine_EnsurePoint(MetricsEngine* engine, MetricsDefinition* d);
void MetricsEngine_RemovePoint(MetricsEngine* engine, MetricsDefinition* d);
// 0 for every known method (the reply tells success); -1 no engine, message or
// reply; -2 no method; -3 unknown method.
int  MetricsEngine_HandleMessage(MetricsEngine* engine, ComMessage* message, json_t* body, json_t** reply);
json_t* MetricsEngine_HandleDelete(MetricsEngine* engine, json_t* body);
MetricsDefinition* MetricsEngine_FindByID(MetricsEngine* engine, const char* id);

int  MetricsEngine_DeviceCreate(VirtualModel* model, void* owner, json_t* data, VirtualDevice* device);
json_t* MetricsEngine_DeviceGet(void* owner);
int  MetricsEngine_DeviceDestroy(void* owner, const char* deviceID);
