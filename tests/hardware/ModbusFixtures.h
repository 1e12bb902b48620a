// Modbus devices on the point model without any process: the daemons' tasks never run;
// a test makes a daemon ready by handing it one end of a socket pair, reads what it
// sends from the other end and delivers frames built by hand from the wire layout.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/hardware/MBS.h"
#include "VanuCore/hardware/ModbusMaster.h"
#include "VanuCore/hardware/ModbusMasterDevice.h"
#include "VanuCore/hardware/ModbusMasterRegistry.h"
#include "VanuCore/hardware/ModbusSlaveDevice.h"
#include "tests/virtual/VirtualFixtures.h"

// The far end of a daemon's socket.
struct DaemonWire {
    int peer = -1;
    ModbusDaemon* daemon = nullptr;

    // The daemon becomes ready; with announce its owner hears so (as after a connect).
    void Attach(ModbusDaemon* d, bool announce = true) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
        daemon = d;
        // The send buffer the daemon's connection asks for.
        int size = 256 * 1024;
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        d->socket = sv[0];
        d->state = ModbusDaemonState_READY;
        peer = sv[1];
        if (announce && d->readyCallback != nullptr) d->readyCallback(1, d->user);
    }
    // The daemon dies as when its socket breaks: its owner hears of the loss.
    void Break() {
        close(peer);
        peer = -1;
    }
    void Close() {
        if (peer >= 0) close(peer);
        peer = -1;
    }
    // Every whole frame sent so far, as hex of type, length and payload.
    std::vector<std::string> Frames() {
        std::vector<u8> bytes;
        u8 chunk[4096];
        ssize_t n;
        while (peer >= 0 && (n = recv(peer, chunk, sizeof(chunk), 0)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
        std::vector<std::string> out;
        size_t at = 0;
        while (at + 3 <= bytes.size()) {
            const size_t length = static_cast<size_t>((bytes[at + 1] << 8) | bytes[at + 2]);
            if (at + 3 + length > bytes.size()) break;
            out.push_back(ToHex(bytes.data() + at, 3 + length));
            at += 3 + length;
        }
        return out;
    }
    void Deliver(const std::string& hex) {
        std::vector<u8> bytes = FromHex(hex);
        ASSERT_EQ(ModbusDaemon_Deliver(daemon, bytes.data(), static_cast<int>(bytes.size())), 0) << hex;
    }
};

// Hex without spaces, as DaemonWire::Frames gives it.
inline std::string H(const std::string& spaced) {
    std::vector<u8> b = FromHex(spaced);
    return ToHex(b.data(), b.size());
}

class ModbusTest : public VirtualTest {
protected:
    void SetUp() override {
        g_StateMachineWorker_Sleep = [](u32) {};
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        VirtualTest::SetUp();
        ASSERT_EQ(ModbusMasterRegistry_InitializeGlobal("/nonexistent/ModbusDaemon"), 0);
        ASSERT_EQ(MBS_Register(), 0);
        testing::internal::CaptureStdout();
    }
    void TearDown() override {
        for (DaemonWire* w : wires_) w->Close();
        // The point model never calls destroy when it disposes its devices.
        if (g_VirtualManager != nullptr) {
            std::vector<std::string> ids;
            for (LinkedListNode* n = g_VirtualManager->devices.head; n != nullptr; n = n->next)
                ids.push_back(static_cast<VirtualDevice*>(n->item)->id.text);
            for (const std::string& id : ids) MBS_Destroy(nullptr, id.c_str());
        }
        ModbusMasterRegistry_DisposeGlobal();
        log_ += testing::internal::GetCapturedStdout();
        if (HasFailure()) fprintf(stderr, "%s", log_.c_str());
        VirtualTest::TearDown();
        StateMachineWorker_Dispose();
    }
    // MBS_Create's result for data on a new device of the model "test" named name.
    int Create(const std::string& name, const std::string& data, VirtualDevice** out = nullptr) {
        VirtualDevice* device = MakeDevice(name.c_str(), "[]");
        if (device == nullptr) return -100;
        json_error_t error;
        json_t* doc = json_loads(data.c_str(), 0, &error);
        EXPECT_NE(doc, nullptr) << error.text << "\n" << data;
        const int rc = MBS_Create(VirtualManager_GetModel("MBS"), nullptr, doc, device);
        json_decref(doc);
        if (out != nullptr) *out = device;
        return rc;
    }
    ModbusMasterDevice* MasterDevice(VirtualDevice* d) {
        return ModbusDevice_Kind(d->modelContext) == ModbusDeviceKind_Master
                   ? static_cast<ModbusMasterDevice*>(d->modelContext)
                   : nullptr;
    }
    ModbusSlaveDevice* SlaveDevice(VirtualDevice* d) {
        return ModbusDevice_Kind(d->modelContext) == ModbusDeviceKind_Slave
                   ? static_cast<ModbusSlaveDevice*>(d->modelContext)
                   : nullptr;
    }
    DaemonWire* Wire(ModbusDaemon* d, bool announce = true) {
        auto* w = new DaemonWire();
        owned_.emplace_back(w);
        wires_.push_back(w);
        w->Attach(d, announce);
        return w;
    }
    std::string Log() {
        log_ += testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        return log_;
    }
    bool Logged(const std::string& text) { return Log().find(text) != std::string::npos; }
    std::string Value(VirtualDevice* d, const char* point) { return Text(Point(d, point)->current); }

    std::vector<std::unique_ptr<DaemonWire>> owned_;
    std::vector<DaemonWire*> wires_;
    std::string log_;
};
