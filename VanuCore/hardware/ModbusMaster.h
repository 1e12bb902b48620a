// ModbusMaster: one Modbus bus the controller polls as a master (a serial line, or a
// host and port on TCP), its daemon, and the master devices (remote slaves) on it.
// Frames from the daemon go to the device with their slave id.
#pragma once
#include "VanuCore/Libs/Types.h"
#include "VanuCore/hardware/ModbusDaemon.h"

struct ModbusMasterDevice;

constexpr int ModbusMaster_MaxSlaves = 32;

struct ModbusMaster {
    char name[64];       // the bus key: the serial path, or "%s:%d" of host and port
    i32 baud;            // RTU
    i32 parity;          // RTU, a character such as 'N'
    i32 dataBits;        // RTU
    i32 stopBits;        // RTU
    char host[64];       // TCP
    i32 tcpPort;         // TCP
    ModbusDaemon daemon;
    ModbusMasterDevice* slaves[ModbusMaster_MaxSlaves];   // null when free
    i32 slaveCount;
};

// 0; the daemon's result otherwise (-2 a text too long or out of range, -3 its socket
// path is taken, -1 no task).
int  ModbusMaster_Initialize(ModbusMaster* m, const char* device, int baud, int parity, int dataBits, int stopBits,
                             const char* program);
int  ModbusMaster_InitializeTCP(ModbusMaster* m, const char* host, int port, const char* program);
// Kills the daemon and empties the slots; the devices are not touched.
void ModbusMaster_Dispose(ModbusMaster* m);
int  ModbusMaster_AddSlave(ModbusMaster* m, ModbusMasterDevice* device);   // 0; -1 full
void ModbusMaster_RemoveSlave(ModbusMaster* m, ModbusMasterDevice* device);
ModbusMasterDevice* ModbusMaster_FindSlave(ModbusMaster* m, u8 slaveId);
void ModbusMaster_Subscribe(ModbusMaster* m, const u8 payload[10]);
void ModbusMaster_Unsubscribe(ModbusMaster* m, const u8 payload[6]);
int  ModbusMaster_Write(ModbusMaster* m, const u8* payload);
int  ModbusMaster_SendFrames(ModbusMaster* m, const u8* frames, int length);   // whole frames, one write
int  ModbusMaster_IsReady(const ModbusMaster* m);
