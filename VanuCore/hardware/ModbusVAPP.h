// ModbusVAPP: the app "Modbus". Its one setting "daemon_path" names the Modbus daemon
// program; starting it makes the master registry and registers the model "MBS", whose
// devices it works on every turn of the app registry's task.
#pragma once
#include <jansson.h>

#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"

struct App;

constexpr char ModbusVAPP_AppUUID[] = "e0601b42-3b72-4f68-b3ee-74f4024e5ec6";
constexpr char ModbusVAPP_DefaultDaemonPath[] = "/usr/bin/ModbusDaemon";

struct ModbusVAPP {
    App* app;
    char daemonPath[256];
    LinkedList devices;   // ModbusMasterDevice* and ModbusSlaveDevice*, by their tags; not owned
};

extern ModbusVAPP* g_ModbusVAPP;

int  ModbusVAPP_Initialize();   // 0; 1 exists; -1 no memory; -2 not registered
// Stops the app, frees every device record (slave daemons are killed) and the record.
void ModbusVAPP_Dispose();
json_t* ModbusVAPP_Configure(void* context, json_t* settings);
int  ModbusVAPP_Start(void* context);
void ModbusVAPP_Work(void* context, u64 nowMS);
int  ModbusVAPP_Stop(void* context);
// The daemon program used when none is configured: the default path where it exists,
// else the program installed beside this one.
void ModbusVAPP_DefaultProgram(char* out, size_t size);
// 1 when path may be run as the daemon: absolute, a regular executable file, not
// writable by group or others.
int  ModbusVAPP_ProgramAcceptable(const char* path);
// Record lists the app keeps of its devices, for its work.
void ModbusVAPP_AddDevice(void* record);
void ModbusVAPP_RemoveDevice(void* record);

