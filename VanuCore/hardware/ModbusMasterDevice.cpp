/*
 * Links one remote slave's record to a shared bus master and moves values both ways between its
 * registers and virtual points. Create checks the settings, joins the bus through Attach, reads
 * the points and then subscribes them. Payloads from the bus enter at OnValue, OnError and
 * OnStatus, which set points and keep the online flag. Work goes the other way and sends the
 * values of direction-0 points, marking in writePending what is still unsent. Free takes the
 * record off the bus again.
 */
#include "VanuCore/hardware/ModbusMasterDevice.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/hardware/ModbusMaster.h"
#include "VanuCore/hardware/ModbusMasterRegistry.h"
#include "VanuCore/hardware/ModbusVAPP.h"
#include "VanuCore/virtual/VirtualDevice.h"
#include "VanuCore/virtual/VirtualManager.h"
#include "VanuCore/virtual/VirtualPoint.h"

namespace {

constexpr int kNoAnswer = 145;   // the daemon's code for a slave that did not answer

// High byte first, as Modbus orders its 16-bit fields: 300 becomes 1, 44. Bits above the low 16
// are dropped.
void Put16(u8* at, u32 v) {
    at[0] = static_cast<u8>(v >> 8);
    at[1] = static_cast<u8>(v);
}

// Appends the frames of a point's subscription, or of its removal (6 bytes, no interval).
void AddSubscription(std::vector<u8>& out, const ModbusMasterDevice* md, const ModbusPoint& mp, bool subscribe) {
    // A frame is a 3-byte head, ending in the payload size, and then the payload. A subscription
    // carries slave, function, address, count and a 4-byte interval (1000 goes out as 0, 0, 3,
    // 232); a removal stops after the count.
    auto add = [&](u8 function, u16 address, u16 count) {
        const u8 type = subscribe ? ModbusDaemonFrame_Subscribe : ModbusDaemonFrame_Unsubscribe;
        const u32 interval = mp.pollInterval;
        const u8 frame[13] = {type, 0, static_cast<u8>(subscribe ? 10 : 6), md->slaveId, function,
                              static_cast<u8>(address >> 8), static_cast<u8>(address), static_cast<u8>(count >> 8),
                              static_cast<u8>(count), static_cast<u8>(interval >> 24), static_cast<u8>(interval >> 16),
                              static_cast<u8>(interval >> 8), static_cast<u8>(interval)};
        out.insert(out.end(), frame, frame + (subscribe ? 13 : 9));
    };
    if (ModbusDevice_Contiguous(&mp)) {
        add(mp.registers[0].function, mp.registers[0].address, static_cast<u16>(mp.registerCount));
        return;
    }
    if (subscribe)
        wrintf("ModbusMasterDevice: Point '%s' has non-contiguous or mixed-fc registers — falling back to "
               "per-register subscribe\n",
               mp.point->name);
    // The choice of branch rests on the registers alone, so a removal produces the same blocks as
    // the subscription it cancels.
    for (int k = 0; k < mp.registerCount; k++) add(mp.registers[k].function, mp.registers[k].address, 1);
}

// All read points' subscriptions (or their removal) in one write: when a daemon comes
// back, 32 devices of 64 points subscribe at once.
void SendSubscriptions(ModbusMasterDevice* md, bool subscribe) {
    std::vector<u8> frames;
    for (int i = 0; i < md->pointCount; i++)
        if (md->points[i].point->direction == 1) AddSubscription(frames, md, md->points[i], subscribe);
    if (!frames.empty()) ModbusMaster_SendFrames(md->master, frames.data(), static_cast<int>(frames.size()));
}

// Clearing the received marks makes a point of several registers collect them afresh, so a new
// word is not joined with one from before the break.
void GoOffline(ModbusMasterDevice* md) {
    md->online = 0;
    ModbusDevice_ClearReceived(md->points, md->pointCount);
}

// The write function for a run of registers read with `function`: coils and holding
// registers have their own single and multiple writes; other tables have none.
u8 WriteFunction(u8 function, int count) {
    if (function == 1) return count == 1 ? 5 : 15;
    if (function == 3) return count == 1 ? 6 : 16;
    return function;
}

// 1 sent whole, 0 not (the point is written again next turn).
int WritePoint(ModbusMasterDevice* md, const ModbusPoint& mp, const ComValue* value) {
    u16 words[4];
    const int rc = ModbusPoint_DecomposeFromComValue(&mp, value, words);
    if (rc != 0) {
        wrintf("ModbusMasterDevice: Nothing to write for '%s' (%s)\n", mp.point->name,
               rc == -3 ? "not finite" : "not a number");
        // Counts as done although nothing was sent: the value would fail to convert on the next
        // turn too, so Work has to drop its mark.
        return 1;
    }
    const int limit = ModbusDevice_WriteCount(&mp);
    ModbusDeviceRun runs[ModbusPoint_MaxRegisters];
    const int n = ModbusDevice_Runs(&mp, limit, runs);
    for (int i = 0; i < n; i++) {
        const ModbusRegister& first = mp.registers[runs[i].first];
        u8 p[6 + 2 * ModbusPoint_MaxRegisters] = {md->slaveId, WriteFunction(first.function, runs[i].count)};
        Put16(p + 2, first.address);
        Put16(p + 4, static_cast<u32>(runs[i].count));
        for (int k = 0; k < runs[i].count; k++) Put16(p + 6 + 2 * k, words[runs[i].first + k]);
        const int sent = ModbusMaster_Write(md->master, p);
        if (sent != 0) {
            wrintf("ModbusMasterDevice: Write failed slave_id=%d addr=%d: %d\n", md->slaveId, first.address, sent);
            // Runs already sent are not remembered. The next attempt starts with the first run
            // again, so the slave can receive those registers twice.
            return 0;
        }
    }
    wrintf("ModbusMasterDevice: Write slave_id=%d point='%s' (%d regs)\n", md->slaveId, mp.point->name, limit);
    return 1;
}

// For failures before the record is on a bus, when freeing its memory is enough. The step goes to
// the log; the caller gets -2 whatever it was.
int Fail(ModbusMasterDevice* md, int step) {
    wrintf("ModbusMasterDevice_Create: _Initialize failed: %d\n", step);
    WAllocator_Free(md);
    return -2;
}

}  // namespace

int ModbusMasterDevice_Create(VirtualModel* model, void* owner, json_t* data, VirtualDevice* device) {
    (void)model;
    (void)owner;
    auto* md = static_cast<ModbusMasterDevice*>(WAllocator_Calloc(sizeof(ModbusMasterDevice)));
    if (md == nullptr) return -1;
    ModbusDeviceLine line;
    ModbusDevice_ReadLine(data, "tcp_host", &line);
    const char* host = line.host;
    const char* port = line.port;
    const json_int_t slaveId = ModbusDevice_Integer(data, "slave_id", 1);
    if (host == nullptr && port == nullptr) {
        wrintf("ModbusMasterDevice: Config must have 'port' (RTU) or 'tcp_host' (TCP)\n");
        return Fail(md, -2);
    }
    const char* bus = host != nullptr ? host : port;
    // Texts that do not fit their fields fail; a cut path would name another bus.
    if (strlen(bus) >= sizeof(md->port) || slaveId < 0 || slaveId > 255 || line.tcpPort < 1 || line.tcpPort > 65535 ||
        line.baud < 1 || line.baud == 0x7FFFFFFF || line.dataBits < 5 || line.dataBits > 8 || line.stopBits < 1 ||
        line.stopBits > 2) {
        wrintf("ModbusMasterDevice: Bad settings for %s (slave_id %lld)\n", bus, static_cast<long long>(slaveId));
        return Fail(md, -2);
    }
    md->tag = ModbusDeviceTag{ModbusDevice_Magic, ModbusDeviceKind_Master};
    md->device = device;
    md->slaveId = static_cast<u8>(slaveId);
    md->online = 0;
    md->tcp = host != nullptr ? 1 : 0;
    memcpy(md->port, bus, strlen(bus) + 1);
    md->tcpPort = line.tcpPort;
    md->baud = line.baud;
    md->parity = line.parity;
    md->dataBits = line.dataBits;
    md->stopBits = line.stopBits;
    const int attached = ModbusMasterDevice_Attach(md);
    if (attached != 0) return Fail(md, attached);
    md->pointCount = ModbusDevice_ReadPoints(device, data, ModbusPoint_Role_Master, md->points, ModbusDevice_MaxPoints);
    // Only values that arrive from now on are written: a saved value is not sent again.
    for (int i = 0; i < md->pointCount; i++)
        if (md->points[i].point->direction == 0) VirtualPoint_GetValue(md->points[i].point, nullptr);
    // Must follow ReadPoints, because subscribing walks md->points. If the daemon is not ready
    // yet, nothing is sent here and ModbusMasterDevice_Subscribe has to be called later.
    if (ModbusMaster_IsReady(md->master)) ModbusMasterDevice_Subscribe(md);
    wrintf("ModbusMasterDevice: Initialized slave_id=%d on %s (%d points)\n", md->slaveId, md->master->name,
           md->pointCount);
    device->modelContext = md;
    ModbusVAPP_AddDevice(md);
    return 0;
}

// Gets the shared master for the stored bus settings and takes a slave slot on it. Gives -3
// without a registry or master, -4 when the slave id is taken or no slot can be had. md->master is
// set last, so a failure leaves it as it was.
int ModbusMasterDevice_Attach(ModbusMasterDevice* md) {
    ModbusMasterRegistry* r = g_ModbusMasterRegistry;
    ModbusMaster* m = nullptr;
    if (r != nullptr) {
        m = md->tcp ? ModbusMasterRegistry_GetOrCreateTCP(r, md->port, md->tcpPort)
                    : ModbusMasterRegistry_GetOrCreate(r, md->port, md->baud, md->parity, md->dataBits, md->stopBits);
    }
    if (m == nullptr) {
        wrintf("ModbusMasterDevice: Failed to get/create master for %s\n", md->port);
        return -3;
    }
    // Two devices with one slave id would share every frame of the bus.
    if (ModbusMaster_FindSlave(m, md->slaveId) != nullptr) {
        wrintf("ModbusMasterDevice: slave_id=%d is already on %s\n", md->slaveId, m->name);
        // Pairs with the GetOrCreate above. The device that already has this id keeps the master
        // alive through its slaveCount.
        ModbusMasterRegistry_Release(r, m);
        return -4;
    }
    const int rc = ModbusMaster_AddSlave(m, md);
    if (rc != 0) {
        wrintf("ModbusMasterDevice: ModbusMaster_AddSlave failed: %d\n", rc);
        ModbusMasterRegistry_Release(r, m);
        return -4;
    }
    md->master = m;
    return 0;
}

int ModbusMasterDevice_Destroy(void* owner, const char* deviceID) {
    (void)owner;
    VirtualDevice* device = nullptr;
    void* record = nullptr;
    if (ModbusDevice_Find("ModbusMasterDevice", deviceID, ModbusDeviceKind_Master, &device, &record) != 0) return -1;
    if (record == nullptr) return 0;
    ModbusMasterDevice_Free(static_cast<ModbusMasterDevice*>(record));
    // Free leaves this pointer alone, and by now it holds a freed address.
    device->modelContext = nullptr;
    return 0;
}

void ModbusMasterDevice_Subscribe(ModbusMasterDevice* md) {
    if (md == nullptr || !ModbusMaster_IsReady(md->master)) return;
    wrintf("ModbusMasterDevice: Subscribing slave_id=%d (%d points)\n", md->slaveId, md->pointCount);
    SendSubscriptions(md, true);
}

// The payload holds the function at byte 1, the first address at 2 and 3 (1, 44 is 300), the count
// at 4 and 5, and the values from byte 6. No length is passed, so the caller must supply all n
// values.
void ModbusMasterDevice_OnValue(ModbusMasterDevice* md, const u8* payload) {
    const u8 function = payload[1];
    const u16 first = static_cast<u16>((payload[2] << 8) | payload[3]);
    const int n = (payload[4] << 8) | payload[5];
    u8 touched[ModbusDevice_MaxPoints] = {};
    // All values first: a point whose registers change together is set once, from both.
    ModbusDevice_Store(md->points, md->pointCount, 1, function, first, n, payload + 6, touched);
    for (int i = 0; i < md->pointCount; i++) {
        ModbusPoint& mp = md->points[i];
        // Passes over points this frame did not touch and points with registers still to come, as
        // happens after per-register subscriptions.
        if (!touched[i] || !ModbusDevice_AllReceived(&mp)) continue;
        ComValue value;
        if (ModbusPoint_CombineToComValue(&mp, &value) != 0) continue;
        const int rc = VirtualPoint_SetValue(mp.point, &value);
        if (rc < 0) wrintf("ModbusMasterDevice: SetValue failed for '%s': %d\n", mp.point->name, rc);
    }
    // A value frame proves that the slave answers, even when it sets no point.
    md->online = 1;
}

void ModbusMasterDevice_OnError(ModbusMasterDevice* md, const u8* payload) {
    const int function = payload[1];
    const int address = (payload[2] << 8) | payload[3];
    // Big-endian, so 0, 0, 0, 145 is kNoAnswer. Widening to u32 first keeps a high byte of 128 or
    // more from overflowing an int in the shift.
    const i32 code = static_cast<i32>((static_cast<u32>(payload[4]) << 24) | (static_cast<u32>(payload[5]) << 16) |
                                      (static_cast<u32>(payload[6]) << 8) | payload[7]);
    wrintf("ModbusMasterDevice: Error slave_id=%d fc=%d addr=%d code=%d\n", md->slaveId, function, address, code);
    if (code == kNoAnswer) GoOffline(md);
}

// Acts on a change of state alone: a repeated status is neither logged nor clears the received
// marks again. Any byte other than 1 means offline.
void ModbusMasterDevice_OnStatus(ModbusMasterDevice* md, const u8* payload) {
    const u8 online = payload[1] == 1 ? 1 : 0;
    if (online == md->online) return;
    if (online == 1) {
        md->online = 1;
    } else {
        GoOffline(md);
    }
    wrintf("ModbusMasterDevice: slave_id=%d is now %s\n", md->slaveId, online ? "ONLINE" : "OFFLINE");
}

// A taken value sets writePending, and the mark goes once WritePoint reports it done, so a failed
// send is tried again on a later turn. There is one mark per point and no queue: a newer value
// replaces an unsent one.
void ModbusMasterDevice_Work(ModbusMasterDevice* md) {
    if (md == nullptr || !ModbusMaster_IsReady(md->master)) return;
    for (int i = 0; i < md->pointCount; i++) {
        ModbusPoint& mp = md->points[i];
        if (mp.point->direction != 0) continue;
        ComValue value;
        if (VirtualPoint_GetValue(mp.point, &value) == 0) md->writePending[i] = 1;
        if (!md->writePending[i]) continue;
        if (WritePoint(md, mp, &value) == 1) md->writePending[i] = 0;
        // A failed send killed the daemon: the rest waits for the next connection.
        if (!ModbusMaster_IsReady(md->master)) return;
    }
}

// The order matters: unsubscribing needs the master, RemoveSlave must come before Release looks at
// slaveCount, and Release may free the master, so the pointer is dropped at once. With a null
// master, after the registry was disposed, the bus steps are skipped. Clearing
// device->modelContext is left to the caller.
void ModbusMasterDevice_Free(ModbusMasterDevice* md) {
    if (md == nullptr) return;
    if (md->master != nullptr) {
        if (ModbusMaster_IsReady(md->master)) SendSubscriptions(md, false);
        ModbusMaster_RemoveSlave(md->master, md);
        ModbusMasterRegistry_Release(g_ModbusMasterRegistry, md->master);
        md->master = nullptr;
    }
    ModbusVAPP_RemoveDevice(md);
    md->tag.magic = 0;
    WAllocator_Free(md);
}
