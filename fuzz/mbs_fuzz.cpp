// Modbus devices of the model "MBS": a device document ("data": 16-bit length, then
// the JSON) and then the daemon's byte stream to that device's daemon. A document that
// makes a device gets a daemon that is ready on a socket pair, hears that it is ready
// (subscriptions, pushes), takes the frames, and works once (writes). Checked: the
// record stays within its limits and the device leaves no record behind.
#include <jansson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/hardware/MBS.h"
#include "VanuCore/hardware/ModbusMaster.h"
#include "VanuCore/hardware/ModbusMasterDevice.h"
#include "VanuCore/hardware/ModbusMasterRegistry.h"
#include "VanuCore/hardware/ModbusSlaveDevice.h"
#include "VanuCore/virtual/VirtualManager.h"
#include "fuzz/FuzzKit.h"

namespace {

void SetUp() {
    if (!FuzzKit_StartOnce()) return;
    FuzzKit_Worker();
    g_VirtualPoint_Log = nullptr;
    if (VirtualManager_Initialize() < 0 || ModbusMasterRegistry_InitializeGlobal("/nonexistent/ModbusDaemon") != 0 ||
        MBS_Register() != 0)
        abort();
}

void Drain(int fd) {
    u8 piece[4096];
    while (recv(fd, piece, sizeof piece, MSG_DONTWAIT) > 0) {
    }
}

// Ready on one end of a socket pair, the other end returned; -1 none.
int Ready(ModbusDaemon* d) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) return -1;
    d->socket = sv[0];
    d->state = ModbusDaemonState_READY;
    d->readyCallback(1, d->user);
    return sv[1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SetUp();
    if (size < 2) return 0;
    const size_t length = static_cast<size_t>((data[0] << 8) | data[1]);
    if (length > size - 2) return 0;
    json_t* doc = json_loadb(reinterpret_cast<const char*>(data + 2), length, 0, nullptr);
    const u8* stream = data + 2 + length;
    const int streamSize = static_cast<int>(size - 2 - length);
    json_t* json = json_pack("{s:s, s:o}", "name", "fz", "data", doc != nullptr ? doc : json_object());
    VirtualDevice* device = nullptr;
    const int rc = VirtualManager_CreateDevice("MBS", json, &device);
    json_decref(json);
    if (rc != 0 || device == nullptr) return 0;
    int peer = -1;
    void* context = device->modelContext;
    if (ModbusDevice_Kind(context) == ModbusDeviceKind_Master) {
        auto* md = static_cast<ModbusMasterDevice*>(context);
        if (md->pointCount < 0 || md->pointCount > ModbusDevice_MaxPoints || md->master == nullptr) abort();
        peer = Ready(&md->master->daemon);
        ModbusDaemon_Deliver(&md->master->daemon, stream, streamSize);
        ModbusMasterDevice_Work(md);
    } else if (ModbusDevice_Kind(context) == ModbusDeviceKind_Slave) {
        auto* sd = static_cast<ModbusSlaveDevice*>(context);
        if (sd->pointCount < 0 || sd->pointCount > ModbusDevice_MaxPoints) abort();
        peer = Ready(&sd->daemon);
        ModbusDaemon_Deliver(&sd->daemon, stream, streamSize);
        ModbusSlaveDevice_Work(sd);
    }
    if (peer >= 0) {
        Drain(peer);
        close(peer);
    }
    if (MBS_Destroy(nullptr, device->id.text) != 0 || device->modelContext != nullptr) abort();
    if (g_ModbusMasterRegistry->count != 0) abort();   // the bus went with its only device
    VirtualManager_DestroyDevice(&device, 1);
    return 0;
}
