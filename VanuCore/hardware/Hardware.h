// Hardware: the board link. The controller's end (master role, g_Hardware) of the
// serial wCom line to the local I/O board, and the same code for the board's side
// (any other role). Keeps the device settings (HardwareSettings, HWFS file
// "device") and the peripherals in step with the other side, pushes the
// peripherals' desired values, takes the values the other side pushes, makes the
// virtual device "I/O Controller" (model "IO") and hands the board's bootloader
// traffic (function "OMB-BTL") to the bootloader client.
#pragma once
#include <jansson.h>

#include "VanuCore/Libs/Buffer.h"
#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/wComLink.h"
#include "VanuCore/com/wComNetwork.h"
#include "VanuCore/com/wComTransport.h"
#include "VanuCore/hardware/HardwareBoardInfo.h"
#include "VanuCore/hardware/Peripheral.h"

struct HWFS;
struct wComDevice;
struct wComSession;
struct VirtualDevice;
struct VirtualModel;

enum HardwareRole : i32 { HardwareRole_Master = 1, HardwareRole_Slave = 2 };

constexpr u8 HardwareSettings_Version = 4;
constexpr u32 HardwareSettings_Size = 32;
constexpr u32 HardwareSettings_ReleaseSize = 17;  // NUL-padded on the wire
constexpr u64 Hardware_FirstSyncMS = 1000;
constexpr u64 Hardware_SyncRepeatMS = 6000;
constexpr u64 Hardware_SyncTimeoutMS = 5000;
constexpr u64 Hardware_PushIntervalMS = 10000;
constexpr u64 Hardware_AnswerTimeoutMS = 1000;
constexpr char Hardware_ModelCode[] = "IO";
constexpr char Hardware_DeviceName[] = "I/O Controller";
constexpr char Hardware_FirmwareFolder[] = "HW";

// The "device" file and the body of the "Device" message (32 bytes, big-endian).
struct HardwareSettings {
    u8 version;
    u64 saveTime;     // wall clock ms of the last local change
    u16 peripherals;  // PIO indexes 0 .. n-1
    u32 fwTarget;     // 0 newest, 1 updates off, 2 or more that version
    char fwRelease[HardwareSettings_ReleaseSize + 1];
};

struct Hardware {
    i32 role;                       // HardwareRole
    HWFS* hwfs;
    HardwareSettings settings;
    i32 syncTimerStarted;
    u8 synced;
    u64 nextSyncTime;               // monotonic ms
    u8 hardwareID[16];              // in the "Discover" reply; nothing sets it
    wComLink* link;
    wComNetwork network;
    wComTransport transport;
    wComDevice* device;             // owned by the transport
    wComSession* session;           // no function, no channel
    Peripheral* syncingPeripheral;  // the one "Peripheral" request in flight, or null
    LinkedList peripherals;         // Peripheral*, owned by the link
    LinkedListNode* pushCursor;
    OmbrixBootloader_HWInfo boardInfo;
    OmbrixBootloaderClient* bootloader;  // or null
    VirtualDevice* virtualDevice;   // "I/O Controller" (master role)
    VirtualModel* model;            // "IO" while registered
    PeripheralLink peripheralLink;  // what the peripherals see of the link
    u8 releaseRefusedLogged;
    // The other side was told, while the own "Device" request was out, that this
    // side's record is newer (answer 2); adopting the answer to that request then
    // needs one more exchange, or each side would end with the other's record.
    u8 answeredNewer;
};

extern Hardware* g_Hardware;

// Settings records: Read 0; -1 no version, -2 version not 4, -3 SaveTime, -4
// Peripherals, -5 FW Target short, -6 fewer than 17 release bytes. Write 0, -1 no room.
int  Hardware_ReadBuffer(Buffer* buffer, HardwareSettings* out);
int  Hardware_WriteBuffer(const HardwareSettings* settings, Buffer* buffer);

int  Hardware_InitializeGlobal(i32 role, wComLink* link, HWFS* hwfs);  // 0; 1 exists; -1
int  Hardware_InitializePtr(i32 role, wComLink* link, HWFS* hwfs, Hardware** out);  // 0, -1, -2
int  Hardware_Initialize(Hardware* hardware, i32 role, wComLink* link, HWFS* hwfs);  // 0, -1

void Hardware_Work(Hardware* hardware, u64 nowMS);
// wComFuncOut slots of the transport (context: the link).
int  Hardware_NextMessage(void* hardware, ComMessage* out, u64 nowMS);      // 1 filled, else 0
int  Hardware_MessageReceived(void* hardware, ComMessage* message, u64 nowMS);

int  Hardware_Load(Hardware* hardware);  // 0; -1 open, -2 read, -3 parse failed
int  Hardware_Save(Hardware* hardware, const char* caller, u8 newTime);  // 0; -2 open, -3 write failed
int  Hardware_ConfigurePeripherals(Hardware* hardware);  // 0, -1, -2
int  Hardware_Sync_Device_Callback(void* hardware, u32 event, ComMessage* request, ComMessage* response, u64 nowMS);

Peripheral* Hardware_GetPeripheral(Hardware* hardware, u16 index);
int  Hardware_RegisterPeripheral(Hardware* hardware, Peripheral* peripheral);    // 0, 1 listed, -1
int  Hardware_UnregisterPeripheral(Hardware* hardware, Peripheral* peripheral);  // 0, 1 not listed
Peripheral* Hardware_SearchPeripheral(Hardware* hardware, u8 type, u8 channel, u8 direction);
Peripheral* Hardware_SearchPeripheralByName(Hardware* hardware, const char* name);

// The bootloader client's hookup (Hardware_Bootloader.cpp). Create: 0, or
// negative (the link runs without a client). Busy: 1 while the client streams an
// image (states Erase .. Restarting). NextMessage: 1 when the client filled out.
int  Hardware_BootloaderCreate(Hardware* hardware);
void Hardware_BootloaderWork(Hardware* hardware, u64 nowMS);
int  Hardware_BootloaderBusy(const Hardware* hardware);
int  Hardware_BootloaderNextMessage(Hardware* hardware, ComMessage* out, u64 nowMS);
int  Hardware_BootloaderMessageReceived(Hardware* hardware, ComMessage* message, u64 nowMS);
void Hardware_BootloaderDispose(Hardware* hardware);

// Model slots of "IO".
int  Hardware_CreateHandle(VirtualModel* model, void* owner, json_t* data, VirtualDevice* device);
json_t* Hardware_GetHandle(void* owner);
int  Hardware_DestroyHandle(void* owner, const char* deviceID);

void Hardware_Dispose(Hardware* hardware);
void Hardware_DisposePtr(Hardware** hardware);
void Hardware_DisposeGlobal();
