// ModbusPoint: one virtual point backed by up to four Modbus registers, and the
// combining of their values into the point's value and back for writing.
#pragma once
#include "VanuCore/Libs/Types.h"
#include "VanuCore/hardware/ModbusCombine.h"
#include "VanuCore/values/ComValue.h"

struct VirtualPoint;
struct json_t;

constexpr int ModbusPoint_MaxRegisters = 4;

struct ModbusRegister {
    u8 function;   // read function code: 1 coils, 2 discrete inputs, 3 holding, 4 input registers
    u16 address;
    u16 value;     // last value received or set
    u8 received;   // 1 once a value arrived
};

struct ModbusPoint {
    VirtualPoint* point;   // owned by the device
    i32 combine;           // ModbusCombine
    float scale;           // never 0
    float offset;          // added after scaling
    u32 pollInterval;      // ms; master role only, 0 in the slave role
    ModbusRegister registers[ModbusPoint_MaxRegisters];
    i32 registerCount;     // 1..4
};

enum ModbusPoint_Role : int {
    ModbusPoint_Role_Master = 0,
    ModbusPoint_Role_Slave = 1,
};

// Fills the mapping of point from its description in a device's "points" array.
// 0; -1 null argument; -2 a register's "function" outside 1..4 or "address"
// outside 0..65535 (logged, the point is unusable).
int ModbusPoint_Read(ModbusPoint* mp, VirtualPoint* point, const json_t* description, int role);
// Builds the value from the registers' last values into the point's declared type.
// 0; -1 null argument; -2 a non-finite result for a type that cannot hold it, -3 a
// type that holds no number (out stays cleared with the declared type in both).
int ModbusPoint_CombineToComValue(const ModbusPoint* mp, ComValue* out);
// Splits value into register values; only the first register-count entries matter.
// Out-of-range values clamp with a log line. 0; -1 null argument; -2 not a number
// (BOOL counts as 1 or 0), -3 NaN or infinity (nothing to write; out all 0).
int ModbusPoint_DecomposeFromComValue(const ModbusPoint* mp, const ComValue* value, u16 out[4]);
