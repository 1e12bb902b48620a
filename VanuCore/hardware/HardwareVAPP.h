// HardwareVAPP: the app "Hardware". Its start builds the board stack (serial port
// at the board path, wCom link, "hardware.dat" storage, g_Hardware in the master
// role and the hardware master); its stop takes it down again.
#pragma once
#include "VanuCore/Libs/FileEEPROM.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/com/wComLink.h"
#include "VanuCore/hardware/HWFS.h"
#include "VanuCore/hardware/HardwareMaster.h"
#include "VanuCore/hardware/HardwareMemory.h"
#include "VanuCore/hardware/Serial.h"

struct App;

constexpr char HardwareVAPP_AppUUID[] = "0efaeefa-135f-487b-aea1-4067078e4d5f";
constexpr char HardwareVAPP_StorageFile[] = "hardware.dat";
constexpr u32 HardwareVAPP_StorageSize = 32768;
constexpr i32 HardwareVAPP_BaudRate = 115200;

struct HardwareVAPP {
    App* app;
    Serial serial;
    wComLink link;
    FileEEPROM eeprom;
    HardwareMaster master;
    HardwareMemory memory;
    HWFS hwfs;
    u8 started;  // the stack stands
    u64 nextOpenMS;     // monotonic; no open of the board port before it
    u64 openBackoffMS;  // the wait after the last failed open; 0 after a success
    u32 openAttempts;   // opens tried since the start
};

// Waits between opens of an absent board port: the first, doubling up to the last.
constexpr u64 HardwareVAPP_OpenBackoffFirstMS = 6000;
constexpr u64 HardwareVAPP_OpenBackoffMaxMS = 60000;

extern HardwareVAPP* g_HardwareVAPP;

// The board path from the core configuration's "services/boardPort" (default
// Serial_DefaultBoardPath): 0, or -1 refused (logged; the path stays).
int  HardwareVAPP_ReadSettings();
// The link's connect for the board port: 2 (not yet) while a back-off runs, else the open's result.
int  HardwareVAPP_Connect(void* serial);
int  HardwareVAPP_Initialize();          // 0; -1 out of memory; -2 registration failed
int  HardwareVAPP_Start(void* context);  // 0; -1 no app record or no link
int  HardwareVAPP_Stop(void* context);   // 0; -1 no app record
void HardwareVAPP_Dispose();
