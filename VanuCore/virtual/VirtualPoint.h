// VirtualPoint: one named, typed value of a device, with its pending received
// value, pulse and default values, up to 16 connections to other points, free-form
// settings and an optional log series written at every slot boundary.
#pragma once
#include <jansson.h>

#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/uuid.h"
#include "VanuCore/values/ComValue.h"

struct VirtualDevice;
struct TimeSeries;

constexpr int VirtualPoint_MaxConnections = 16;
constexpr u64 VirtualPoint_PulseMS = 250;          // wall clock
constexpr u64 VirtualPoint_PollMS = 1000;
constexpr u64 VirtualPoint_TransmitMinMS = 50;
constexpr u64 VirtualPoint_TransmitRepeatMS = 2000;
constexpr u64 VirtualPoint_UpdateLiveMS = 1000;     // with a watching client
constexpr u64 VirtualPoint_UpdateLiveRepeatMS = 4000;
constexpr u64 VirtualPoint_UpdateIdleMS = 600000;
constexpr u64 VirtualPoint_LogRetryMS = 60000;       // a log that could not be opened or formatted

// Where a point's log series comes from: the series registry; tests put a stand-in
// here. Null: points keep no log.
struct VirtualPoint_LogFunctions {
    int (*acquire)(const char* uuidText, int writer, TimeSeries** out);  // 0 existing, 1 new, else failed
    int (*release)(const char* uuidText, int writer);
    int (*create)(TimeSeries* series, u64 startMS, u64 intervalMS, u8 type);  // 0 ok
    int (*setUnit)(TimeSeries* series, const char* unit);
    u64 (*nextMonTime)(TimeSeries* series, u64 monotonicNowMS);
    int (*setValue)(TimeSeries* series, u64* timeMS, const ComValue* value, u8 overwrite);  // negative failed
};
extern const VirtualPoint_LogFunctions* g_VirtualPoint_Log;

struct VirtualPoint {
    VirtualDevice* device;
    u32 direction;          // 0 fed from outside, read by the owner; 1 the owner produces it
    char* name;
    char* unit;
    char* connections[VirtualPoint_MaxConnections];  // destinations; null slots may lie between
    ComValue current;
    ComValue received;
    ComValue pulse;         // NONE: an ordinary point
    ComValue defaultValue;  // NONE: none
    json_t* settings;       // owned, never null after creation
    int saveReason;
    u8 transmitPending;
    u8 updatePending;
    u8 connected;
    u8 firstRead;
    u64 lastPoll;           // monotonic ms
    u64 lastTransmit;
    u64 lastUpdate;
    u64 pulseEnd;           // wall clock ms; 0 none
    TimeSeries* log;
    uuid logUUID;
    u8 logInUse;
    u64 nextLog;            // monotonic ms; 0 not yet computed
    u64 logInterval;        // ms from the description; 0 no log
    u64 logRetry;           // monotonic ms of the next attempt to open a log that failed; 0 none
    int logError;           // the last failure, logged once until it changes
};

// Releases one reference to the description.
int  VirtualPoint_Initialize(VirtualPoint* point, VirtualDevice* device, json_t* description,
                             const char* savedValue, json_t* savedSettings);
int  VirtualPoint_InitializePtr(VirtualDevice* device, json_t* description, const char* savedValue,
                                json_t* savedSettings, VirtualPoint** out);  // 0, -1, -2
json_t* VirtualPoint_GetData(VirtualPoint* point);     // new object
json_t* VirtualPoint_GetSettings(VirtualPoint* point); // borrowed
int  VirtualPoint_SetSettings(VirtualPoint* point, json_t* settings);  // 0, -1, -2, -3
int  VirtualPoint_IsConnected(const VirtualPoint* point, const char* destination);
int  VirtualPoint_Connect(VirtualPoint* point, const char* destination);     // 0, 1 already, -1 full
int  VirtualPoint_Disconnect(VirtualPoint* point, const char* destination);  // 0, 1 none matched
int  VirtualPoint_SetValue(VirtualPoint* point, const ComValue* value);      // 0, 1 equal, -1
// 0 stored, 1 equal to the pending value, 2 refused, -1 error.
int  VirtualPoint_ReceivedValue(VirtualPoint* point, const ComValue* value);
int  VirtualPoint_WriteValue(VirtualPoint* point, const ComValue* value);
int  VirtualPoint_GetValue(VirtualPoint* point, ComValue* out);  // 0 new value taken over, 1 unchanged
void VirtualPoint_Work(VirtualPoint* point, u64 nowMS);
void VirtualPoint_Dispose(VirtualPoint* point);
void VirtualPoint_DisposePtr(VirtualPoint** point);

// The text form of a value into the caller's array (the shared buffer is not kept).
constexpr size_t VirtualPoint_ValueTextMax = 400;
struct VirtualPoint_ValueText {
    char text[VirtualPoint_ValueTextMax];
    explicit VirtualPoint_ValueText(const ComValue* value);
};
// A JSON dump held while it lives ("" when the value cannot be dumped).
struct VirtualPoint_JSONText {
    char* text;
    VirtualPoint_JSONText(const json_t* value, size_t flags);
    ~VirtualPoint_JSONText();
    VirtualPoint_JSONText(const VirtualPoint_JSONText&) = delete;
    VirtualPoint_JSONText& operator=(const VirtualPoint_JSONText&) = delete;
    const char* c_str() const { return text != nullptr ? text : ""; }
};
// CRC-32 of the compact dump with sorted keys; 0 when it cannot be dumped.
u32 VirtualPoint_HashJSON(const json_t* value);
