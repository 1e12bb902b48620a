// Peripheral: one I/O point of the local I/O board (PIO index n): settings kept in
// "/PIO/<n>.pio" of the board storage and on the board (the newer save time wins
// the "Peripheral" exchange), the desired value pushed to the board, the remote
// value the board reported, an optional owner (a logic block) and a point on the
// board's virtual device.
#pragma once
#include "VanuCore/Libs/Buffer.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/values/ComValue.h"

struct HWFS;
struct wComSession;
struct ComMessage;
struct VirtualDevice;
struct VirtualPoint;
struct Peripheral;

constexpr int Peripheral_TypeCount = 11;
constexpr int Peripheral_NameMax = 32;
constexpr u8 Peripheral_RecordVersion = 2;
constexpr u32 Peripheral_RecordHeadMax = 46;  // version to the name's NUL with 32 characters
constexpr u32 Peripheral_RecordMax = 80;      // with the longest type part
constexpr u64 Peripheral_SyncTimeoutMS = 1000;
constexpr int Peripheral_RoleMaster = 1;      // any other role is the board's side

enum PeripheralType : u8 {
    PeripheralType_None = 0,
    PeripheralType_DigitalInput = 2,
    PeripheralType_DigitalOutput = 3,
    PeripheralType_AnalogInput = 5,
    PeripheralType_AnalogOutput = 6,
    PeripheralType_RGB = 9,
    PeripheralType_RTC = 10,
};

enum PeripheralDirection : u8 { PeripheralDirection_Input = 1, PeripheralDirection_Output = 2 };

enum PeripheralSyncState : i32 {
    PeripheralSyncState_NeedSync = 0,
    PeripheralSyncState_InFlight = 1,
    PeripheralSyncState_Synced = 2,
};

// What a peripheral needs of the board link that owns it. The link fills it and
// keeps it alive as long as its peripherals.
struct PeripheralLink {
    i32 role;                // Peripheral_RoleMaster, else the board's side
    HWFS* hwfs;              // settings storage
    wComSession* session;    // "Peripheral" requests and answers; null: none go out
    VirtualDevice* device;   // the board's virtual device (master role), or null
    void* context;           // handed to the two slots
    // 0 listed, 1 a peripheral with that index is listed already, -1 failed.
    int (*registerPeripheral)(void* context, Peripheral* peripheral);
    // Drops every reference the link holds (list node, syncing peripheral, push cursor).
    void (*unregisterPeripheral)(void* context, Peripheral* peripheral);
};

struct PeripheralSettings {
    u64 saveTime;  // wall clock ms of the last change
    u8 type;       // PeripheralType
    u8 channel;
    u8 direction;  // PeripheralDirection
    u8 spare;      // kept and exchanged unchanged
    char name[Peripheral_NameMax + 1];
};

// Told when the peripheral it holds goes away; the owner drops its pointers to it.
typedef void (*Peripheral_OwnerLostFn)(void* owner, Peripheral* peripheral);

struct Peripheral {
    PeripheralLink* hardware;
    u16 index;
    i32 syncState;          // PeripheralSyncState
    ComValue value;         // desired value
    ComValue remote;        // last value the board reported (clamped to the type)
    u64 nextPush;           // monotonic ms; 0 at the next turn
    PeripheralSettings settings;
    void* typeRecord;       // per type, or null
    void* owner;            // opaque token, or null
    Peripheral_OwnerLostFn ownerLost;
    VirtualPoint* point;    // on the board's virtual device, or null
    u8 isClock;             // name "INT/RTC"
    u8 remoteUpdated;       // the board reported a value; never cleared
};

// Type records; each begins with its peripheral.
struct Peripheral_DigitalInput {
    Peripheral* peripheral;
    u8 mode;
    u64 settings[4];
};
struct Peripheral_DigitalOutput {
    Peripheral* peripheral;
    u8 mode;
    u64 settings[4];
};
struct Peripheral_AnalogInput {
    Peripheral* peripheral;
    u8 measurementType;
    u32 settings[3];
};
struct Peripheral_AnalogOutput {
    Peripheral* peripheral;
    u32 settings[3];
};
struct Peripheral_RGB {
    Peripheral* peripheral;
};
struct Peripheral_RTC {
    Peripheral* peripheral;
    u16 setting;
};

// The per-type tables, indexed by the type (null where a type has none).
typedef int (*Peripheral_InitFn)(Peripheral* peripheral, void** out);  // 0, -1 no memory, -2 failed
typedef int (*Peripheral_ReadFn)(void* record, Buffer* buffer);        // 0, negative refused
typedef int (*Peripheral_WriteFn)(void* record, Buffer* buffer);       // 0, -1 no room
typedef int (*Peripheral_WorkFn)(void* record, u64 nowMS);             // 0
typedef void (*Peripheral_DisposeFn)(void** record);
extern const Peripheral_InitFn Peripheral_Functions_Init[Peripheral_TypeCount];
extern const Peripheral_ReadFn Peripheral_Functions_Read[Peripheral_TypeCount];
extern const Peripheral_WriteFn Peripheral_Functions_Write[Peripheral_TypeCount];
extern const Peripheral_WorkFn Peripheral_Functions_Work[Peripheral_TypeCount];
extern const Peripheral_DisposeFn Peripheral_Functions_Dispose[Peripheral_TypeCount];
extern const u8 Peripheral_Function_FileSize[Peripheral_TypeCount];  // stored type part, bytes
extern const u8 Peripheral_ComValueType[Peripheral_TypeCount];        // the point's value type
extern const u8* const Peripheral_Type_ComValue;                      // the same table

// The settings part of a stored record: 0; -1 no version, -2 version not 2, -3 short
// save time, -4..-7 type, channel, direction or spare missing, -8 unterminated name.
int  Peripheral_ReadSettings(Buffer* buffer, PeripheralSettings* out);
// A board value as the peripheral's type holds it: numbers saturated into the
// type's range, BOOL as 0 or 1. 0; -1 refused (NaN, a type that does not convert,
// a peripheral without a value type).
int  Peripheral_ClampValue(u8 peripheralType, const ComValue* in, ComValue* out);

int  Peripheral_InitializePtr(PeripheralLink* hardware, u16 index, Peripheral** out);  // 0, 1, -1, -2
int  Peripheral_Initialize(Peripheral* peripheral, PeripheralLink* hardware, u16 index);  // 0, 1 new settings, -3, point error
int  Peripheral_Setup(Peripheral* peripheral, u8 channel, u8 type, u8 direction, const char* name);
int  Peripheral_Load(Peripheral* peripheral);  // 0, -1 not found, -2 read failed, -3 unreadable, -4 bad type
int  Peripheral_Save(Peripheral* peripheral);  // 0, -1 open or write failed, -2 record not built
int  Peripheral_BuildBuffer(Peripheral* peripheral, Buffer* buffer);  // appends the stored record
int  Peripheral_SetupType(Peripheral* peripheral, u8 type, Buffer* buffer);  // 0, -1, -2

int  Peripheral_SetValue(Peripheral* peripheral, const ComValue* value);  // 0, 1 equal
// A value the board reported: 0 taken; -1 refused (logged; the remote value stays).
int  Peripheral_SetRemote(Peripheral* peripheral, const ComValue* value);
int  Peripheral_GetValue(Peripheral* peripheral, u8 type, ComValue* out, u8 clear);  // 0, -1 other type
// The value push body (u16 index, the desired value's wire form): 0 built; 1 nothing
// to push (the desired value is NONE, which never goes to the board); -1 no room.
int  Peripheral_BuildValuePush(Peripheral* peripheral, Buffer* body);

// 0 taken, 1 already held by this owner, -1 held by another. lost (may be null) is
// called if the peripheral is disposed while this owner holds it.
int  Peripheral_TakeOwnership(Peripheral* peripheral, void** typeRecord, void* owner,
                              Peripheral_OwnerLostFn lost = nullptr);
int  Peripheral_ReleaseOwnership(Peripheral* peripheral, void** typeRecord, void* owner);  // 0, -1

// 1 a sync request is in flight or was just sent, 2 the type's work failed, else 0.
int  Peripheral_Work(Peripheral* peripheral, u64 nowMS, u8 maySync);
// The board's "Peripheral" request, its body read past the index: 0.
int  Peripheral_MessageReceived(Peripheral* peripheral, ComMessage* request);
int  Peripheral_Sync_Callback(void* peripheral, u32 event, ComMessage* request, ComMessage* response, u64 nowMS);

// Releases the owner (telling it), the request callback, the link's references and
// the type record. The point stays on the virtual device.
void Peripheral_Dispose(Peripheral* peripheral);
void Peripheral_DisposePtr(Peripheral** peripheral);
