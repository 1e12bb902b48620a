/*
 * Runs one device as a Modbus slave by keeping a daemon's register map in step with the device's
 * points. Values flow out through the work loop, which pushes the direction-0 points, and flow in
 * through OnFrame, which hands an outside master's writes to the direction-1 points. OnReady fills
 * the map again whenever the daemon reports ready. The daemon's callbacks get the record itself as
 * their user pointer, so the record must stay allocated until ModbusDaemon_Dispose has run.
 */
#include "VanuCore/hardware/ModbusSlaveDevice.h"

#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/hardware/ModbusMasterRegistry.h"
#include "VanuCore/hardware/ModbusVAPP.h"
#include "VanuCore/virtual/VirtualDevice.h"
#include "VanuCore/virtual/VirtualManager.h"
#include "VanuCore/virtual/VirtualPoint.h"

namespace {

bool Loopback(const char* host) {
    return strncmp(host, "127.", 4) == 0 || strcmp(host, "::1") == 0 || strcmp(host, "localhost") == 0;
}

// Puts value into the daemon's map at the point's registers; with `keep` the registers
// hold it too, so that a later write of only some of them combines with the rest.
void Push(ModbusSlaveDevice* sd, ModbusPoint& mp, const ComValue* value, bool keep) {
    u16 words[4];
    // A value that cannot be written, such as NaN or a non-number, ends the push here, and the map
    // keeps what it held for this point.
    if (ModbusPoint_DecomposeFromComValue(&mp, value, words) != 0) return;
    const int limit = ModbusDevice_WriteCount(&mp);
    ModbusDeviceRun runs[ModbusPoint_MaxRegisters];
    const int n = ModbusDevice_Runs(&mp, limit, runs);
    for (int i = 0; i < n; i++) {
        const ModbusRegister& first = mp.registers[runs[i].first];
        // Layout: function, address, register count, then two bytes per register, all high byte
        // first. The count's high byte is a fixed 0 because a run never exceeds 4 registers.
        // Address 300 with 2 registers gives 0x01 0x2C 0x00 0x02 after the function.
        u8 p[5 + 2 * ModbusPoint_MaxRegisters] = {first.function, static_cast<u8>(first.address >> 8),
                                                  static_cast<u8>(first.address), 0,
                                                  static_cast<u8>(runs[i].count)};
        for (int k = 0; k < runs[i].count; k++) {
            const u16 w = words[runs[i].first + k];
            p[5 + 2 * k] = static_cast<u8>(w >> 8);
            p[6 + 2 * k] = static_cast<u8>(w);
        }
        const int rc = ModbusDaemon_SendSetRegister(&sd->daemon, p);
        if (rc != 0) {
            wrintf("ModbusSlaveDevice: SendSetRegister failed for '%s' addr=%d: %d\n", mp.point->name, first.address,
                   rc);
            // Leaving here also skips the keep step below, so after a partial send the registers
            // still hold their former values.
            return;
        }
    }
    if (!keep) return;
    for (int k = 0; k < limit; k++) {
        mp.registers[k].value = words[k];
        mp.registers[k].received = 1;
    }
}

// Takes the same layout that Push sends, with the register bytes from offset 5. The whole frame is
// stored first and the touched flags then pick the points to combine, so one frame can update
// several points, each of them once.
void OnExternalWrite(ModbusSlaveDevice* sd, const u8* payload) {
    const u8 function = payload[0];
    const u16 first = static_cast<u16>((payload[1] << 8) | payload[2]);
    const int n = (payload[3] << 8) | payload[4];
    u8 touched[ModbusDevice_MaxPoints] = {};
    // Only points the outside master writes take values; served ones keep theirs.
    ModbusDevice_Store(sd->points, sd->pointCount, 1, function, first, n, payload + 5, touched);
    for (int i = 0; i < sd->pointCount; i++) {
        ModbusPoint& mp = sd->points[i];
        // A point with a register that has not received a value yet waits, since combining it now
        // would mix a real half with an empty one.
        if (!touched[i] || !ModbusDevice_AllReceived(&mp)) continue;
        ComValue value;
        if (ModbusPoint_CombineToComValue(&mp, &value) != 0) continue;
        // The device owns its direction-1 points: the value becomes current and is saved.
        const int rc = VirtualPoint_SetValue(mp.point, &value);
        if (rc < 0)
            wrintf("ModbusSlaveDevice: SetValue failed for '%s': %d\n", mp.point->name, rc);
        else
            wrintf("ModbusSlaveDevice: Received write for '%s' fc=%d addr=%d\n", mp.point->name, function,
                   mp.registers[0].address);
    }
}

void OnFrame(const u8* frame, const u8* payload, void* user) {
    auto* sd = static_cast<ModbusSlaveDevice*>(user);
    const u8 type = frame[0];
    printf("ModbusSlaveDevice: Received message type %d\n", type);
    if (type == ModbusDaemonFrame_Status) {
        if (payload[0] != 0) return;
        const u8 connected = payload[1] == 1 ? 1 : 0;
        // Repeated reports of the same state end here, so the log shows changes only.
        if (connected == sd->masterConnected) return;
        sd->masterConnected = connected;
        wrintf("ModbusSlaveDevice(%s): External master %s\n", sd->daemon.name,
               connected ? "connected" : "disconnected");
        return;
    }
    if (type == ModbusDaemonFrame_ExternalWrite) {
        OnExternalWrite(sd, payload);
        return;
    }
    wrintf("ModbusSlaveDevice(%s): Unexpected message type %d\n", sd->daemon.name, type);
}

// Any value of ready other than 1 counts as a loss. The connected flag is cleared then, so that
// the first "connected" status from the next daemon is seen as a change and logged.
void OnReady(int ready, void* user) {
    auto* sd = static_cast<ModbusSlaveDevice*>(user);
    if (ready != 1) {
        sd->masterConnected = 0;
        wrintf("ModbusSlaveDevice(%s): Daemon lost\n", sd->daemon.name);
        return;
    }
    wrintf("ModbusSlaveDevice(%s): Daemon ready — pushing %d point(s)\n", sd->daemon.name, sd->pointCount);
    // A new daemon's map is empty: it gets every served value, and the last values the
    // outside master wrote, so that what it reads back is what the points hold.
    for (int i = 0; i < sd->pointCount && ModbusDaemon_IsReady(&sd->daemon); i++) {
        ModbusPoint& mp = sd->points[i];
        ComValue value = mp.point->current;
        // A served point is read afresh, while a direction-1 point sends the value it already
        // holds. Push then marks that point's registers as received, so an outside write of only
        // one of them can be combined at once.
        if (mp.point->direction == 0) VirtualPoint_GetValue(mp.point, &value);
        Push(sd, mp, &value, mp.point->direction == 1);
    }
}

// Frees the record alone, so it may be used only before Create links the record to the device and
// the app's list. The step number goes to the log; the caller gets -2 whatever it was.
int Fail(ModbusSlaveDevice* sd, int step) {
    wrintf("ModbusSlaveDevice_Create: _Initialize failed: %d\n", step);
    WAllocator_Free(sd);
    return -2;
}

}  // namespace

int ModbusSlaveDevice_Create(VirtualModel* model, void* owner, json_t* data, VirtualDevice* device) {
    (void)model;
    (void)owner;
    // The zeroed memory matters: pointCount stays 0 until the points are read, so a daemon
    // callback that came earlier would find no points to walk.
    auto* sd = static_cast<ModbusSlaveDevice*>(WAllocator_Calloc(sizeof(ModbusSlaveDevice)));
    if (sd == nullptr) return -1;
    ModbusDeviceLine line;
    ModbusDevice_ReadLine(data, "tcp_bind", &line);
    const char* bind = line.host;
    const char* port = line.port;
    // With none of these four settings given, the map has 100 holding registers and no coils,
    // discrete inputs or input registers.
    const int coils = ModbusDevice_Narrow(ModbusDevice_Integer(data, "nb_bits", 0));
    const int inputs = ModbusDevice_Narrow(ModbusDevice_Integer(data, "nb_input_bits", 0));
    const int holding = ModbusDevice_Narrow(ModbusDevice_Integer(data, "nb_registers", 100));
    const int inputRegisters = ModbusDevice_Narrow(ModbusDevice_Integer(data, "nb_input_registers", 0));
    if (bind == nullptr && port == nullptr) {
        wrintf("ModbusSlaveDevice: Config must have 'port' (RTU) or 'tcp_bind' (TCP)\n");
        return Fail(sd, -1);
    }
    if (g_ModbusMasterRegistry == nullptr) {
        wrintf("ModbusSlaveDevice: g_ModbusMasterRegistry is NULL — call InitializeGlobal first\n");
        return Fail(sd, -2);
    }
    sd->tag = ModbusDeviceTag{ModbusDevice_Magic, ModbusDeviceKind_Slave};
    sd->device = device;
    const char* program = g_ModbusMasterRegistry->daemonPath;
    int rc;
    // The bind address decides: once it is set, the serial port settings are not used.
    if (bind != nullptr) {
        if (!Loopback(bind))
            wrintf("ModbusSlaveDevice: tcp_bind %s is not a loopback address: the map is open to the network\n", bind);
        rc = ModbusDaemon_InitializeSlaveTCP(&sd->daemon, bind, line.tcpPort, coils, inputs, holding, inputRegisters,
                                             program, OnFrame, OnReady, sd);
    } else {
        rc = ModbusDaemon_InitializeSlaveRTU(&sd->daemon, port, line.baud, line.parity, line.dataBits, line.stopBits,
                                             coils, inputs, holding, inputRegisters, program, OnFrame, OnReady, sd);
    }
    if (rc != 0) {
        wrintf("ModbusSlaveDevice: Failed to initialize daemon: %d\n", rc);
        // A failed initialization holds no task or process; its socket path may be another's.
        return Fail(sd, -3);
    }
    sd->pointCount = ModbusDevice_ReadPoints(device, data, ModbusPoint_Role_Slave, sd->points, ModbusDevice_MaxPoints);
    wrintf("ModbusSlaveDevice: Initialized on %s (%d points, mapping: %d coils, %d ibits, %d regs, %d iregs)\n",
           sd->daemon.name, sd->pointCount, coils, inputs, holding, inputRegisters);
    // From here on the app's work loop can reach the record, so these two steps come after the
    // last exit through Fail.
    device->modelContext = sd;
    ModbusVAPP_AddDevice(sd);
    return 0;
}

// A device that has no record counts as success. The context is cleared after the free, so the
// device keeps no pointer to freed memory.
int ModbusSlaveDevice_Destroy(void* owner, const char* deviceID) {
    (void)owner;
    VirtualDevice* device = nullptr;
    void* record = nullptr;
    if (ModbusDevice_Find("ModbusSlaveDevice", deviceID, ModbusDeviceKind_Slave, &device, &record) != 0) return -1;
    if (record == nullptr) return 0;
    ModbusSlaveDevice_Free(static_cast<ModbusSlaveDevice*>(record));
    device->modelContext = nullptr;
    return 0;
}

// Sends every served point on each call, without comparing it with what was sent last. Readiness
// is tested again before each point, so losing the daemon midway ends the round.
void ModbusSlaveDevice_Work(ModbusSlaveDevice* sd) {
    if (sd == nullptr || !ModbusDaemon_IsReady(&sd->daemon)) return;
    for (int i = 0; i < sd->pointCount && ModbusDaemon_IsReady(&sd->daemon); i++) {
        ModbusPoint& mp = sd->points[i];
        if (mp.point->direction != 0) continue;
        ComValue value;
        if (VirtualPoint_GetValue(mp.point, &value) == 0) Push(sd, mp, &value, false);
    }
}

// The order matters: the daemon goes first because its callbacks use the record, then the record
// leaves the app's list, and only then is its memory freed. The device's modelContext is not
// touched here; the caller has to clear it.
void ModbusSlaveDevice_Free(ModbusSlaveDevice* sd) {
    if (sd == nullptr) return;
    ModbusDaemon_Dispose(&sd->daemon);
    ModbusVAPP_RemoveDevice(sd);
    sd->tag.magic = 0;
    WAllocator_Free(sd);
}
