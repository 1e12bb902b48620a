// TarvoPeripheral: one boolean value shared with a remote device of the serial
// device network. Each side holds its own ("local") value and the one it last
// heard from the other side ("remote"); both are sent until the sides agree.
#pragma once
#include "VanuCore/Libs/Types.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/values/ComID.h"
#include "VanuCore/values/ComValue.h"

struct TarvoDevice;
struct VirtualPoint;

constexpr u64 TarvoPeripheral_MinimumIntervalMS = 1000;
constexpr u64 TarvoPeripheral_MaximumIntervalMS = 60000;

struct TarvoPeripheral {
    ComID id;                // its writable flag decides the point's direction
    TarvoDevice* device;     // owner, set on registration
    VirtualPoint* point;     // its point "Output" (or "Output_<identity>"); null without a virtual device
    ComValue local;          // this controller's value, NONE until known
    ComValue remote;         // the value the remote device last reported as its own
    u64 minimumInterval;     // ms: earliest resend after a change
    u64 maximumInterval;     // ms: a send at least this often
    u64 lastSend;            // monotonic ms
    u8 resend;               // 1 when the other side must hear from us
    u32 turn;                // sending order: the lowest due turn goes first
};

int  TarvoPeripheral_Initialize(TarvoPeripheral* peripheral, const ComID* id);  // 0, -1 null
int  TarvoPeripheral_InitializePtr(TarvoPeripheral** out, const ComID* id);     // 0, -1 out of memory
// Attaches it and makes its point when the device has a virtual device: the first
// peripheral of a device gets "Output", the others "Output_<identity text>".
void TarvoPeripheral_SetDevice(TarvoPeripheral* peripheral, TarvoDevice* device);
int  TarvoPeripheral_SetLocalValue(TarvoPeripheral* peripheral, const ComValue* value);   // 1 equal, 0 stored
int  TarvoPeripheral_SetRemoteValue(TarvoPeripheral* peripheral, const ComValue* value);  // 1 equal, 0 stored
// The values of a "Peripheral" body after the identity: 0; -1 the two 1 bytes, -2 a value
// unreadable, -3 not BOOL (the sender's view of ours may be NONE: it has not heard from us).
int  TarvoPeripheral_ReadValues(Buffer* body, ComValue* hisLocal, ComValue* hisRemote);
// The rest of a "Peripheral" body after the identity: 0 handled; -1 malformed.
int  TarvoPeripheral_MessageReceived(TarvoPeripheral* peripheral, ComMessage* message);
void TarvoPeripheral_Work(TarvoPeripheral* peripheral);
void TarvoPeripheral_Dispose(TarvoPeripheral* peripheral);
void TarvoPeripheral_DisposePtr(TarvoPeripheral** peripheral);
