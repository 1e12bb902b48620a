// ModbusMasterDevice: a remote Modbus slave polled by the controller, one device of the
// model "MBS" with "type" "master". Its direction-1 points are subscribed and set from
// the values the daemon reports; its direction-0 points are written to the slave.
#pragma once
#include <jansson.h>

#include "VanuCore/Libs/Types.h"
#include "VanuCore/hardware/ModbusDevice.h"
#include "VanuCore/hardware/ModbusPoint.h"

struct ModbusMaster;
struct VirtualDevice;
struct VirtualModel;

struct ModbusMasterDevice {
    ModbusDeviceTag tag;            // ModbusDeviceKind_Master while the record lives
    VirtualDevice* device;
    u8 slaveId;
    ModbusMaster* master;           // null while the registry is gone
    ModbusPoint points[ModbusDevice_MaxPoints];
    i32 pointCount;
    u8 online;                      // 1 while the remote slave answers
    u8 writePending[ModbusDevice_MaxPoints];   // a taken value not yet sent whole
    // The bus, kept so that a device can find its master again after a restart of the app.
    u8 tcp;
    char port[64];                  // RTU: serial device path; TCP: host
    i32 tcpPort;
    i32 baud;
    i32 parity;
    i32 dataBits;
    i32 stopBits;
};

// 0; -1 no memory; -2 any other failure (logged).
int  ModbusMasterDevice_Create(VirtualModel* model, void* owner, json_t* data, VirtualDevice* device);
// 0; -1 the device is not found.
int  ModbusMasterDevice_Destroy(void* owner, const char* deviceID);
// Finds (or makes) the record's master again and joins it; 0, or -2 (logged).
int  ModbusMasterDevice_Attach(ModbusMasterDevice* md);
void ModbusMasterDevice_Subscribe(ModbusMasterDevice* md);
void ModbusMasterDevice_OnValue(ModbusMasterDevice* md, const u8* payload);
void ModbusMasterDevice_OnError(ModbusMasterDevice* md, const u8* payload);
void ModbusMasterDevice_OnStatus(ModbusMasterDevice* md, const u8* payload);
void ModbusMasterDevice_Work(ModbusMasterDevice* md);
// Frees the record (the device keeps its points).
void ModbusMasterDevice_Free(ModbusMasterDevice* md);
