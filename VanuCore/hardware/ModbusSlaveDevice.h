// ModbusSlaveDevice: the controller as a Modbus slave, one device of the model "MBS"
// with "type" "slave" and a daemon of its own. Its direction-0 points are served in the
// daemon's register map; its direction-1 points take what an outside master writes.
#pragma once
#include <jansson.h>

#include "VanuCore/Libs/Types.h"
#include "VanuCore/hardware/ModbusDaemon.h"
#include "VanuCore/hardware/ModbusDevice.h"
#include "VanuCore/hardware/ModbusPoint.h"

struct VirtualDevice;
struct VirtualModel;

struct ModbusSlaveDevice {
    ModbusDeviceTag tag;            // ModbusDeviceKind_Slave while the record lives
    VirtualDevice* device;
    ModbusDaemon daemon;
    u8 masterConnected;             // 1 while the daemon reports an outside master
    ModbusPoint points[ModbusDevice_MaxPoints];
    i32 pointCount;
};

// 0; -1 no memory; -2 any other failure (logged).
int  ModbusSlaveDevice_Create(VirtualModel* model, void* owner, json_t* data, VirtualDevice* device);
// 0; -1 the device is not found.
int  ModbusSlaveDevice_Destroy(void* owner, const char* deviceID);
void ModbusSlaveDevice_Work(ModbusSlaveDevice* sd);
// Kills the daemon and frees the record (the device keeps its points).
void ModbusSlaveDevice_Free(ModbusSlaveDevice* sd);
