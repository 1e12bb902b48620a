// VirtualDevice: one device of a registered model, owning its named, typed points.
// Its JSON ("id", "name", "type", "model", "data", "values", "connections", ...) is
// what the device file virtual/<id>.<model code> holds; a pending-data file
// virtual/<id>.save carries a client's new "data" until it is committed.
#pragma once
#include <jansson.h>

#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/uuid.h"
#include "VanuCore/values/ComValue.h"

struct VirtualDevice;
struct VirtualPoint;

// A source's model; slots are filled by the owner right after registration.
struct VirtualModel {
    void* owner;
    char* type;         // "device" or "process"
    char* code;         // also the extension of the model's device files
    char* description;
    int (*create)(VirtualModel* model, void* owner, json_t* data, VirtualDevice* device);  // 0 ok
    json_t* (*get)(void* owner);                                                          // new reference or null
    int (*destroy)(void* owner, const char* deviceID);                                    // 0 ok
};

enum VirtualDevice_NeedSaveReason : int {
    VirtualDevice_NeedSaveReason_None = 0,
    VirtualDevice_NeedSaveReason_ValueChanged = 1,
    VirtualDevice_NeedSaveReason_ValueReceived = 2,
    VirtualDevice_NeedSaveReason_ValueWritten = 3,
    VirtualDevice_NeedSaveReason_ConnectionChanged = 4,
    VirtualDevice_NeedSaveReason_DataChanged = 5,
};
constexpr int VirtualDevice_NeedSaveReason_Count = 6;
extern const char* const VirtualDevice_NeedSaveReason_ToString[VirtualDevice_NeedSaveReason_Count];

constexpr u64 VirtualDevice_SlowSaveMS = 600000;  // ValueChanged and ValueReceived wait this long

struct VirtualDevice {
    VirtualModel* model;   // not owned
    json_t* json;          // one reference held
    uuid id;
    int saveReason;        // VirtualDevice_NeedSaveReason
    u64 lastSave;          // monotonic ms; 0 until the first work
    LinkedList points;     // VirtualPoint*, owned, creation order
    u32 pointsHash;
    int pointsHashDirty;
    void* modelContext;    // the model's own per-device record
};

int  VirtualDevice_Initialize(VirtualDevice* device, VirtualModel* model, json_t* json);  // 0, -2, -3
int  VirtualDevice_InitializePtr(VirtualModel* model, json_t* json, VirtualDevice** out);  // 0, -1, -2
// Takes over the description. 0; -1 no "name"; -2 the point could not be built.
int  VirtualDevice_CreatePoint(VirtualDevice* device, json_t* description, VirtualPoint** out);
int  VirtualDevice_DestroyPoint(VirtualDevice* device, VirtualPoint** point);  // 0, -1
// 0 found, 1 none; a name holding '>' is cut there (a stored connection entry).
int  VirtualDevice_GetPoint(VirtualDevice* device, const char* name, VirtualPoint** out);
int  VirtualDevice_ConnectPoints(VirtualDevice* device);  // new connections made
int  VirtualDevice_ConnectPoint(VirtualDevice* device, const char* name, const char* destination);
int  VirtualDevice_DisconnectPoint(VirtualDevice* device, const char* name, const char* destination);
int  VirtualDevice_TransmitPoint(VirtualDevice* device, VirtualPoint* point, const char* destination,
                                 const ComValue* value);
int  VirtualDevice_PointUpdate(VirtualDevice* device, VirtualPoint* point, void* reserved, const ComValue* value);
int  VirtualDevice_ReceivePoint(VirtualDevice* device, const char* destination, ComValue* out);
void VirtualDevice_Work(VirtualDevice* device, u64 nowMS);
void VirtualDevice_InvalidateHash(VirtualDevice* device);
u32  VirtualDevice_GetHash(VirtualDevice* device);
// The highest save reason of the device and its points.
int  VirtualDevice_GetSaveReason(const VirtualDevice* device);
void VirtualDevice_Dispose(VirtualDevice* device);
void VirtualDevice_DisposePtr(VirtualDevice** device);

// Device files (VirtualDevice_Files.cpp), under the manager's folder.
// 0; -1 reason not 1..5; -2 no JSON; -3 the file could not be written.
int  VirtualDevice_SaveFile(VirtualDevice* device, int reason);
int  VirtualDevice_LoadFile(VirtualDevice* device);  // 0 loaded; 1 no readable file
json_t* VirtualDevice_GetData(VirtualDevice* device);  // new reference or null
int  VirtualDevice_SetData(VirtualDevice* device, json_t* data);  // 0; -1 not written
int  VirtualDevice_CommitData(VirtualDevice* device);   // 0; -1 .. -5
int  VirtualDevice_Delete(VirtualDevice* device);       // 0; -1
// "<folder>/<id>.<code>" and "<folder>/<id>.save" into out.
void VirtualDevice_FilePath(const VirtualDevice* device, char* out, size_t size);
void VirtualDevice_SavePath(const VirtualDevice* device, char* out, size_t size);
