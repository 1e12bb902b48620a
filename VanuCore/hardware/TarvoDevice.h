// TarvoDevice: one remote device of the serial device network, with its own
// message session, its peripherals and its JSON file in the network's folder.
#pragma once
#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/wString.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/values/ComID.h"
#include "VanuCore/values/ComValue.h"

struct json_t;
struct Tarvo;
struct TarvoPeripheral;
struct VirtualDevice;
struct wComSession;

enum TarvoDevice_Type : i32 {
    TarvoDevice_Type_Unknown = 0,
    TarvoDevice_Type_Master = 1,
    TarvoDevice_Type_Slave = 2,
};

enum TarvoDevice_Power : i32 {
    TarvoDevice_Power_Unknown = 0,
    TarvoDevice_Power_Constant = 1,
    TarvoDevice_Power_Battery = 2,
};

constexpr char TarvoDevice_SessionUUID[] = "be998d87-ef5d-47d9-a71a-c85b1ea96bd8";
constexpr u64 TarvoDevice_SaveIntervalMS = 60000;   // monotonic
constexpr u64 TarvoDevice_HeartbeatMS = 10000;
constexpr u64 TarvoDevice_BindTimeoutMS = 5000;
constexpr int TarvoDevice_BindTries = 5;
constexpr u64 TarvoDevice_AnswerTimeoutMS = 1000;
// Identities a remote may make a device learn: each costs a peripheral, a point and file space.
constexpr int TarvoDevice_MaxPeripherals = 32;
constexpr u8 TarvoDevice_WireVersion = 1;

const char* TarvoDevice_Type_String(i32 type);    // "Unknown" outside 0..2
const char* TarvoDevice_Power_String(i32 power);  // "Unknown" outside 0..2

// The part of a device record its creator hands over.
struct TarvoBindRecord {
    i32 type;           // TarvoDevice_Type
    ComID identity;     // the ComID of remote
    ComValue network;   // slave: the network id learnt from the master
    ComValue function;  // names the point model's model of the device
    ComValue channel;
    ComValue remote;    // the remote device's address, a UUID
    i32 power;          // TarvoDevice_Power
};

struct TarvoDevice {
    Tarvo* network;              // owner; may be null (then no endpoint to tell a network id)
    wComSession* parentSession;  // the network's session
    wString path;                // its file
    TarvoBindRecord bind;
    wComSession* session;        // spawned from the parent
    VirtualDevice* virtualDevice;  // null when none could be created
    LinkedList peripherals;      // TarvoPeripheral*, owned, registration order (the file's order)
    u8 bindPending;
    u8 dirty;                    // a save was put off
    u8 saveNow;                  // a peripheral was learnt: make the put-off save at the next turn
    u8 saved;                    // lastSave is set
    u8 limitLogged;              // the refusal of identities past the bound is logged
    u64 lastSave;                // monotonic ms
    u64 nextHeartbeat;           // monotonic ms
    u64 lastRemoteHeartbeat;     // monotonic ms; kept only
    u32 nextTurn;                // the turn the next sent or registered peripheral takes
};

// 0; -1 no bind record; -2 the file neither loaded nor could be written (an unreadable
// file is renamed aside); -3 peripherals failed; -4 the session could not be spawned.
int  TarvoDevice_Initialize(TarvoDevice* device, Tarvo* network, wComSession* parent, const char* path,
                            const TarvoBindRecord* record);
// 0; -1 out of memory; -2 any failure (the record is freed).
int  TarvoDevice_InitializePtr(TarvoDevice** out, Tarvo* network, wComSession* parent, const char* path,
                               const TarvoBindRecord* record);
// 0; -1 unreadable; -3 function; -4 channel; -5 network; -6 type; -7 remote is no UUID ComID.
// out (may be null) receives the file's JSON, a new reference.
int  TarvoDevice_Load(TarvoDevice* device, json_t** out);
// The identity of a device file: the ComID of its "remote". 0; -1 unreadable; -7 no UUID ComID.
int  TarvoDevice_ReadIdentity(const char* path, ComID* out);
int  TarvoDevice_Save(TarvoDevice* device, int force);  // 0 written; 1 put off; -2 write failed
int  TarvoDevice_LoadPeripherals(TarvoDevice* device, json_t* file);  // 0
int  TarvoDevice_RegisterPeripheral(TarvoDevice* device, TarvoPeripheral* peripheral);  // 0; 1 exists
int  TarvoDevice_UnregisterPeripheral(TarvoDevice* device, TarvoPeripheral* peripheral);  // 1 removed
TarvoPeripheral* TarvoDevice_GetPeripheral(TarvoDevice* device, const ComID* id);
void TarvoDevice_ResetPeripherals(TarvoDevice* device);
// -1 master-type; 1 pending or no message; -2 sending failed; 0 sent.
int  TarvoDevice_Bind(TarvoDevice* device);
int  TarvoDevice_BindCallback(void* device, u32 event, ComMessage* request, ComMessage* answer, u64 nowMS);
int  TarvoDevice_HeartCallback(void* session, u32 event, ComMessage* request, ComMessage* answer, u64 nowMS);
int  TarvoDevice_NextMessage(void* device, ComMessage* out, u64 nowMS);  // 0
int  TarvoDevice_MessageReceived(void* device, ComMessage* message, u64 nowMS);  // 1 answered
void TarvoDevice_Work(TarvoDevice* device, u64 nowMS);
void TarvoDevice_Print(const TarvoDevice* device);
void TarvoDevice_Dispose(TarvoDevice* device);
void TarvoDevice_DisposePtr(TarvoDevice** device);
