// VirtualManager: the one registry of the point model. Keeps the models and their
// devices, resolves destinations ("<device uuid>.<point name>"), carries values
// between points (directly here, as messages to other controllers), reports values
// to watching clients through a fixed ring of updates, and owns the device files.
// Its session "STRING(VirtualDevice)" answers the methods of VirtualManager_JSON.cpp.
#pragma once
#include <jansson.h>

#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/uuid.h"
#include "VanuCore/values/ComValue.h"
#include "VanuCore/virtual/VirtualDevice.h"
#include "VanuCore/virtual/VirtualPoint.h"

struct wComSession;
struct ComMessage;
struct StateMachineTask;

constexpr int VirtualManager_RingSize = 256;
constexpr int VirtualManager_RingText = 128;   // 127 characters and the NUL
constexpr int VirtualManager_MaxInFlight = 4;
constexpr u64 VirtualManager_SendGapMS = 10;
constexpr u64 VirtualManager_HeartbeatMS = 30000;
constexpr u64 VirtualManager_LoadDelayMS = 1000;
constexpr u64 VirtualManager_RefusalLogMS = 10000;  // at most one line this often
extern const char VirtualManager_Channel[];    // "STRING(VirtualDevice)"
extern const char VirtualManager_SessionKind[];  // "7374f867-4d7e-4414-8ac9-11c5ff4b213c"

// Opens the manager's service session, a child of the core's cloud session: 0 with *out.
typedef int (*VirtualManager_SpawnSessionFunc)(const ComValue* channel, const char* kindUuid, wComSession** out);
// Detaches and frees it again.
typedef void (*VirtualManager_UnspawnSessionFunc)(wComSession* session);
// Set by the caller before VirtualManager_Initialize (the core: VanuCore_SpawnSession and
// VanuCore_UnSpawnSession; tests: sessions of their own). No spawn: the manager runs
// without a session, values stay on this controller. No unspawn: the session is taken
// off its parent or its device.
extern VirtualManager_SpawnSessionFunc g_VirtualManager_SpawnSession;
extern VirtualManager_UnspawnSessionFunc g_VirtualManager_UnspawnSession;

struct VirtualManager_Update {
    char destination[VirtualManager_RingText];
    char value[VirtualManager_RingText];
    int isSet;  // 1 a value for a point of another controller, 0 a report to clients
};

struct VirtualManager {
    char* folder;           // "virtual"
    wComSession* session;   // null when none could be opened
    StateMachineTask* task; // "VirtualManager"
    LinkedList models;      // VirtualModel*, owned
    LinkedList devices;     // VirtualDevice*, owned, creation order
    u64 heartbeat;          // monotonic ms of the last client heartbeat; 0 none
    u32 devicesHash;
    u8 devicesHashDirty;
    VirtualManager_Update ring[VirtualManager_RingSize];
    int head;
    int tail;
    int count;
    int inFlight;
    u64 lastSend;           // monotonic ms
    VirtualManager_UnspawnSessionFunc unspawn;  // null: the session is taken off its parent or device
    u64 longestPassMS;      // longest work pass measured, for the statistics
    u64 refusalLogMS;       // monotonic ms of the last line about a refused update
    u32 refusalsUnlogged;   // refusals since that line
};

extern VirtualManager* g_VirtualManager;

// 0; 1 exists; -1 no memory; -2 the session could not be spawned; -3 no memory for
// the folder name; -4 the folder could not be created.
int  VirtualManager_Initialize();
// Saves every device whose save reason is set, then frees everything.
void VirtualManager_Dispose();
int  VirtualManager_Work(u64 nowMS);  // 0

VirtualModel* VirtualManager_RegisterModel(void* owner, const char* type, const char* code, const char* description);
VirtualModel* VirtualManager_GetModel(const char* code);
void VirtualManager_UnregisterModel(VirtualModel* model);

// 0 created; 1 exists (handed out); -1 no model; -2 no id and no name; -3 not built.
int  VirtualManager_CreateDevice(const char* code, json_t* json, VirtualDevice** out);
int  VirtualManager_GetDeviceByID(const char* id, VirtualDevice** out);      // 0, 1
int  VirtualManager_GetDeviceByName(const char* name, VirtualDevice** out);  // 0, 1
int  VirtualManager_DestroyDevice(VirtualDevice** device, int deleteFile);   // 0, -1, -2
int  VirtualManager_LoadDevices(VirtualModel* model);                        // 0
int  VirtualManager_LoadDevice(VirtualModel* model, const char* id);

// pointName receives the text after the first '.' (up to size - 1 characters).
int  VirtualManager_ParseDestination(const char* caller, const char* text, uuid* out, char* pointName,
                                     size_t size);  // 0, -1, -4, -5
int  VirtualManager_GetPoint(const char* destination, VirtualPoint** out);   // 0, -1, -2, -3
int  VirtualManager_ReceivePoint(const char* destination, ComValue* out);    // 0, 1 not local, -1, -2
int  VirtualManager_TransmitPoint(VirtualPoint* point, const char* destination, const ComValue* value);
int  VirtualManager_PointUpdate(VirtualPoint* point, void* reserved, const ComValue* value);
// 0; -1 null text; -2 full; -3 a text longer than the ring holds (refused, logged).
int  VirtualManager_EnqueueUpdate(const char* destination, const char* value, int isSet);
int  VirtualManager_PumpUpdates();
int  VirtualManager_PointUpdateCallback(void* context, u32 event, ComMessage* message, ComMessage* answer, u64 nowMS);
// 1 while a client heartbeat is live.
int  VirtualManager_HasClient();

u32  VirtualManager_GetHash();
void VirtualManager_InvalidateHash();
u32  VirtualManager_GetCombinedPointsHash();

// The session's JSON function (VirtualManager_JSON.cpp).
int  VirtualManager_JSON_Received(void* context, ComMessage* request, json_t* body, json_t** outData, u64 nowMS);
