// ModbusDevice: what master and slave devices of the model "MBS" share: the tag that
// makes a model context recognisable, reading the points of a device document, the
// runs of contiguous registers that go out in one frame, and storing the values of a
// received frame into every matching register.
#pragma once
#include <jansson.h>

#include "VanuCore/Libs/Types.h"
#include "VanuCore/hardware/ModbusPoint.h"

struct VirtualDevice;

constexpr u32 ModbusDevice_Magic = 0x4D425344;   // "MBSD"
constexpr int ModbusDevice_MaxPoints = 64;

enum ModbusDeviceKind : u32 {
    ModbusDeviceKind_Master = 1,
    ModbusDeviceKind_Slave = 2,
};

// First field of both device records: a context is taken for one only with this tag.
struct ModbusDeviceTag {
    u32 magic;
    u32 kind;
};

// A member of a device's "data": an integer, or a text, or the fallback.
json_int_t ModbusDevice_Integer(const json_t* data, const char* key, json_int_t fallback);
const char* ModbusDevice_Text(const json_t* data, const char* key, const char* fallback);
// The line settings both roles read: the TCP host ("tcp_host" or "tcp_bind"), or the
// serial "port" with its speed and framing. Integers beyond an int saturate, so that a
// range check refuses them rather than a cut value passing.
struct ModbusDeviceLine {
    const char* host;   // null: RTU
    const char* port;   // null: none given
    int tcpPort;
    int baud;
    int parity;         // the first character of "parity", 'N' when empty
    int dataBits;
    int stopBits;
};
void ModbusDevice_ReadLine(const json_t* data, const char* hostKey, ModbusDeviceLine* line);
int ModbusDevice_Narrow(json_int_t v);

// The device of that id whose context is a live record of kind, in *out (null when it
// has none). 0; -1 no such device (logged as "<prefix>_Destroy: Device %s not found").
int ModbusDevice_Find(const char* prefix, const char* deviceID, u32 kind, VirtualDevice** device, void** out);

// The kind of a live device record, 0 for anything else (null, freed, foreign).
u32 ModbusDevice_Kind(const void* context);

// Creates (or takes, by name) the virtual points of data's "points" in device and fills
// points[] from them; role ModbusPoint_Role_*. Elements without "name", whose "type" is
// not a number or BOOL, or whose registers are out of range are skipped with a log line.
// Returns the count filled.
int ModbusDevice_ReadPoints(VirtualDevice* device, const json_t* data, int role, ModbusPoint points[], int room);

// A run of registers [first, first + count) of one point that one frame carries.
struct ModbusDeviceRun {
    int first;
    int count;
};
// Splits the first `limit` registers of mp into runs: same function, each address one
// above the last, never wrapping past 65535. Returns the number of runs.
int ModbusDevice_Runs(const ModbusPoint* mp, int limit, ModbusDeviceRun runs[ModbusPoint_MaxRegisters]);
// 1 when all registers of mp form one run.
int ModbusDevice_Contiguous(const ModbusPoint* mp);
// Registers a write or a served value covers: the mode's count, or fewer when the
// point has fewer.
int ModbusDevice_WriteCount(const ModbusPoint* mp);

// Stores n big-endian values for (function, first + i) into every register of every
// point whose virtual point has the given direction, marking them received; touched[p]
// becomes 1 for each point that took a value.
void ModbusDevice_Store(ModbusPoint points[], int count, u32 direction, u8 function, u16 first, int n,
                        const u8* values, u8 touched[]);
// 1 when every register of mp has received a value.
int ModbusDevice_AllReceived(const ModbusPoint* mp);
void ModbusDevice_ClearReceived(ModbusPoint points[], int count);
