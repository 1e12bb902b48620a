/*
 * Connects one Modbus daemon in a master role to the slave devices that share its bus. Frames from
 * the daemon enter through OnFrame, which picks the device by the slave id in the first payload
 * byte and hands the payload on. OnReady reacts to the connection coming and going by subscribing
 * the devices again or reporting them lost. Both callbacks receive the ModbusMaster as their user
 * pointer and walk the same slot table that ModbusMaster_AddSlave and ModbusMaster_RemoveSlave
 * change. Requests in the other direction pass straight to the daemon.
 */
#include "VanuCore/hardware/ModbusMaster.h"

#include <cstdio>
#include <cstring>

#include "VanuCore/core/wrintf.h"
#include "VanuCore/hardware/ModbusMasterDevice.h"

namespace {

void OnFrame(const u8* frame, const u8* payload, void* user) {
    auto* m = static_cast<ModbusMaster*>(user);
    const u8 type = frame[0];
    ModbusMasterDevice* md = nullptr;
    switch (type) {
        case ModbusDaemonFrame_Values:
            md = ModbusMaster_FindSlave(m, payload[0]);
            if (md == nullptr) {
                // Values for an id without a device are logged; errors and status frames for such
                // an id are dropped silently.
                wrintf("ModbusMaster(%s): Value for unknown slave_id=%d\n", m->name, payload[0]);
                return;
            }
            ModbusMasterDevice_OnValue(md, payload);
            return;
        case ModbusDaemonFrame_Error:
            md = ModbusMaster_FindSlave(m, payload[0]);
            if (md != nullptr) ModbusMasterDevice_OnError(md, payload);
            return;
        case ModbusDaemonFrame_Status:
            md = ModbusMaster_FindSlave(m, payload[0]);
            if (md != nullptr) ModbusMasterDevice_OnStatus(md, payload);
            return;
        default: wrintf("ModbusMaster(%s): Unknown message type %d\n", m->name, type); return;
    }
}

void OnReady(int ready, void* user) {
    auto* m = static_cast<ModbusMaster*>(user);
    if (ready == 1) {
        wrintf("ModbusMaster(%s): Daemon ready — re-subscribing %d slave(s)\n", m->name, m->slaveCount);
        // A restarted daemon is a new process, so the subscriptions sent to the earlier one have
        // to be sent again. Empty slots can lie between used ones, hence the null test over the
        // whole table.
        for (ModbusMasterDevice* md : m->slaves)
            if (md != nullptr) ModbusMasterDevice_Subscribe(md);
        return;
    }
    wrintf("ModbusMaster(%s): Daemon lost — notifying %d slave(s)\n", m->name, m->slaveCount);
    for (ModbusMasterDevice* md : m->slaves) {
        if (md == nullptr) continue;
        // Built like the start of a status frame, slave id and then 0, so the loss of the daemon
        // takes the same path through the device as a reported status.
        const u8 status[2] = {md->slaveId, 0};
        ModbusMasterDevice_OnStatus(md, status);
        // Values of the dead daemon's polls no longer combine with new ones.
        ModbusDevice_ClearReceived(md->points, md->pointCount);
    }
}

}  // namespace

// Clears the whole record, slots included, so it has to run before ModbusMaster_AddSlave. The
// daemon keeps m as its callback pointer, so the record must stay at the same address until it is
// disposed of.
int ModbusMaster_Initialize(ModbusMaster* m, const char* device, int baud, int parity, int dataBits, int stopBits,
                            const char* program) {
    if (m == nullptr || device == nullptr) return -2;
    memset(m, 0, sizeof(*m));
    if (strlen(device) >= sizeof(m->name)) return -2;
    memcpy(m->name, device, strlen(device) + 1);
    m->baud = baud;
    m->parity = parity;
    m->dataBits = dataBits;
    m->stopBits = stopBits;
    return ModbusDaemon_Initialize(&m->daemon, device, baud, parity, dataBits, stopBits, program, OnFrame, OnReady, m);
}

int ModbusMaster_InitializeTCP(ModbusMaster* m, const char* host, int port, const char* program) {
    if (m == nullptr || host == nullptr) return -2;
    memset(m, 0, sizeof(*m));
    const int n = snprintf(m->name, sizeof(m->name), "%s:%d", host, port);
    // snprintf returns the length the full text needs, so a result of at least the field size
    // means the name was cut, and the call is refused.
    if (n < 0 || n >= static_cast<int>(sizeof(m->name)) || strlen(host) >= sizeof(m->host)) return -2;
    memcpy(m->host, host, strlen(host) + 1);
    m->tcpPort = port;
    return ModbusDaemon_InitializeTCP(&m->daemon, host, port, program, OnFrame, OnReady, m);
}

void ModbusMaster_Dispose(ModbusMaster* m) {
    if (m == nullptr) return;
    ModbusDaemon_Dispose(&m->daemon);
    // The device records are forgotten, not freed; they belong to whoever added them.
    for (ModbusMasterDevice*& md : m->slaves) md = nullptr;
    m->slaveCount = 0;
}

// Takes the first free slot and sends nothing: the subscription follows from OnReady or from a
// separate call. Neither the device nor its slave id is checked for duplicates.
int ModbusMaster_AddSlave(ModbusMaster* m, ModbusMasterDevice* device) {
    for (ModbusMasterDevice*& slot : m->slaves) {
        if (slot != nullptr) continue;
        slot = device;
        m->slaveCount++;
        return 0;
    }
    wrintf("ModbusMaster(%s): Max slaves reached\n", m->name);
    return -1;
}

void ModbusMaster_RemoveSlave(ModbusMaster* m, ModbusMasterDevice* device) {
    for (ModbusMasterDevice*& slot : m->slaves) {
        if (slot != device) continue;
        // The slot is emptied in place and the others do not move, so slaveCount is a number of
        // devices and not a bound for indexing slaves.
        slot = nullptr;
        m->slaveCount--;
        return;
    }
}

// With two devices of the same id, the one in the lower slot gets all the frames.
ModbusMasterDevice* ModbusMaster_FindSlave(ModbusMaster* m, u8 slaveId) {
    for (ModbusMasterDevice* md : m->slaves)
        if (md != nullptr && md->slaveId == slaveId) return md;
    return nullptr;
}

// No result comes back to the caller; OnReady subscribes the devices in the table again whenever
// the daemon connects.
void ModbusMaster_Subscribe(ModbusMaster* m, const u8 payload[10]) { ModbusDaemon_SendSubscribe(&m->daemon, payload); }
void ModbusMaster_Unsubscribe(ModbusMaster* m, const u8 payload[6]) {
    ModbusDaemon_SendUnsubscribe(&m->daemon, payload);
}
int ModbusMaster_Write(ModbusMaster* m, const u8* payload) { return ModbusDaemon_SendWrite(&m->daemon, payload); }
int ModbusMaster_SendFrames(ModbusMaster* m, const u8* frames, int length) {
    return ModbusDaemon_SendFrames(&m->daemon, frames, length);
}
// A null master counts as not ready, so callers without one need no test of their own.
int ModbusMaster_IsReady(const ModbusMaster* m) { return m != nullptr ? ModbusDaemon_IsReady(&m->daemon) : 0; }
