// Slave devices with their daemon on a socket pair: served points pushed into the map,
// writes of an outside master taken by the points, status from the daemon.
#include "VanuCore/hardware/ModbusSlaveDevice.h"

#include <gtest/gtest.h>

#include "tests/hardware/ModbusFixtures.h"

namespace {

// Builds the JSON text of a TCP slave by joining strings. extra is pasted in right after the port
// number, so it must begin with a comma, and points must be a complete JSON array.
std::string TCP(const std::string& points, int port = 15702, const char* extra = "") {
    return std::string("{\"type\":\"slave\",\"tcp_bind\":\"127.0.0.1\",\"tcp_port\":") + std::to_string(port) + extra +
           ",\"points\":" + points + "}";
}

// Direction 0 marks points this side serves to the outside master, direction 1 those the master
// writes. The two kinds sit at separate addresses, and the two-register points use opposite word
// orders, so a mix-up shows in the values.
const char* kPoints = R"J([
    {"name":"served","type":3,"direction":0,"combine":"uint32_be","value":"UI32(65538)",
     "registers":[{"address":4},{"address":5}]},
    {"name":"coil","type":9,"direction":0,"modbus_function":1,"modbus_address":2},
    {"name":"setpoint","type":10,"direction":1,"scale":0.1,"modbus_address":10},
    {"name":"wide","type":3,"direction":1,"combine":"uint32_le","registers":[{"address":20},{"address":21}]}])J";

// Adds nothing to the shared fixture; the separate name groups these tests under the slave device.
class ModbusSlaveDeviceTest : public ModbusTest {};

// When the daemon is ready all points are pushed once, so its map starts from the current values.
// After that, work sends a frame only for a served value that changed.
TEST_F(ModbusSlaveDeviceTest, ReadyPushesEveryPointAndWorkOnlyNewServedValues) {
    VirtualDevice* d = nullptr;
    ASSERT_EQ(Create("s", TCP(kPoints), &d), 0);
    ModbusSlaveDevice* sd = SlaveDevice(d);
    ASSERT_NE(sd, nullptr);
    EXPECT_STREQ(sd->daemon.name, "slave:127.0.0.1:15702");
    EXPECT_TRUE(Logged("ModbusSlaveDevice: Initialized on slave:127.0.0.1:15702 (4 points, mapping: 0 coils, 0 ibits, "
                       "100 regs, 0 iregs)"));
    // A frame is type, length, then the payload. For one register the length is 1 + 2 + 2 + 2 = 7,
    // for two it is 9.
    DaemonWire* w = Wire(&sd->daemon);
    // fc, first address, n, values: one frame per contiguous run.
    EXPECT_EQ(w->Frames(), (std::vector<std::string>{H("07 0009 03 0004 0002 0001 0002"), H("07 0007 01 0002 0001 0000"),
                                                     H("07 0007 03 000a 0001 0000"),
                                                     H("07 0009 03 0014 0002 0000 0000")}));
    EXPECT_TRUE(Logged("ModbusSlaveDevice(slave:127.0.0.1:15702): Daemon ready — pushing 4 point(s)"));
    // Nothing has changed since the first push, so this round must stay silent.
    ModbusSlaveDevice_Work(sd);
    EXPECT_TRUE(w->Frames().empty());
    ComValue v = V("BOOL(True)");
    ASSERT_EQ(VirtualPoint_ReceivedValue(Point(d, "coil"), &v), 0);
    // The second call checks that a sent value is remembered: two rounds must give one frame, not
    // two.
    ModbusSlaveDevice_Work(sd);
    ModbusSlaveDevice_Work(sd);
    EXPECT_EQ(w->Frames(), (std::vector<std::string>{H("07 0007 01 0002 0001 0001")}));
}

// A type 8 message reports registers written by the outside master. It carries function, address,
// count and words, and is matched to points by function and address.
TEST_F(ModbusSlaveDeviceTest, OutsideWritesSetTheWrittenPointsOnly) {
    VirtualDevice* d = nullptr;
    ASSERT_EQ(Create("s", TCP(kPoints), &d), 0);
    ModbusSlaveDevice* sd = SlaveDevice(d);
    DaemonWire* w = Wire(&sd->daemon);
    // Takes the frames of the first push off the wire before the writes begin.
    w->Frames();
    w->Deliver("08 0007 03 000a 0001 00d5");   // 213 at scale 0.1
    Point(d, "setpoint")->saveReason = VirtualDevice_NeedSaveReason_None;
    EXPECT_EQ(Value(d, "setpoint"), "FLOAT(21.30)");
    EXPECT_TRUE(Logged("ModbusSlaveDevice: Received write for 'setpoint' fc=3 addr=10"));
    // One word of a two-register point combines with the other's last value.
    w->Deliver("08 0007 03 0015 0001 0001");
    EXPECT_EQ(Value(d, "wide"), "UI32(65536)");
    w->Deliver("08 0009 03 0014 0002 0002 0000");
    EXPECT_EQ(Value(d, "wide"), "UI32(2)");
    // A served point is not written from outside.
    w->Deliver("08 0009 03 0004 0002 0000 0000");
    EXPECT_EQ(Value(d, "served"), "UI32(65538)");
    EXPECT_NE(Log().find("ModbusSlaveDevice: Received message type 8"), std::string::npos);
}

// A type 6 message carries a slave id and a connected flag. Id 1 must leave masterConnected alone,
// and id 0 sets it.
TEST_F(ModbusSlaveDeviceTest, StatusCountsOnlyForSlaveIdZero) {
    VirtualDevice* d = nullptr;
    ASSERT_EQ(Create("s", TCP("[]"), &d), 0);
    ModbusSlaveDevice* sd = SlaveDevice(d);
    DaemonWire* w = Wire(&sd->daemon);
    w->Deliver("06 0002 01 01");
    EXPECT_EQ(sd->masterConnected, 0);
    w->Deliver("06 0002 00 01");
    EXPECT_EQ(sd->masterConnected, 1);
    EXPECT_TRUE(Logged("ModbusSlaveDevice(slave:127.0.0.1:15702): External master connected"));
    // A message type the slave does not handle is logged and the device goes on, as the status
    // message after it shows.
    w->Deliver("04 0006 00 03 0000 0000");
    EXPECT_TRUE(Logged("ModbusSlaveDevice(slave:127.0.0.1:15702): Unexpected message type 4"));
    w->Deliver("06 0002 00 00");
    EXPECT_TRUE(Logged("ModbusSlaveDevice(slave:127.0.0.1:15702): External master disconnected"));
}

// A rejected configuration fails the create with -2 and logs its reason.
TEST_F(ModbusSlaveDeviceTest, BadConfigurationsFailTheCreate) {
    const struct {
        std::string data;
        // A null log marks a case that must succeed.
        const char* log;
    } cases[] = {
        {R"({"type":"slave"})", "ModbusSlaveDevice: Config must have 'port' (RTU) or 'tcp_bind' (TCP)"},
        {TCP("[]", 15703, R"(,"nb_registers":65537)"), "Map size 65537 outside 0..65536"},
        {TCP("[]", 15703, R"(,"nb_bits":-1)"), "Map size -1 outside 0..65536"},
        {TCP("[]", 15703, R"(,"nb_input_registers":4294967296)"), "outside 0..65536"},
        {R"({"type":"slave","tcp_bind":"127.0.0.1;rm","tcp_port":15703})", "ModbusSlaveDevice: Failed to initialize daemon: -2"},
        {R"({"type":"slave","port":"/dev/ttyMBSUNIT7","parity":""})", nullptr},   // parity N: made
        // The socket path is named after the last part of the port: another directory is the same daemon.
        {R"({"type":"slave","port":"/dev/usb/ttyMBSUNIT7"})", "is used by ModbusDaemon(/dev/ttyMBSUNIT7)"},
    };
    // The counter gives each device its own name. The order of the cases matters: the device on
    // ttyMBSUNIT7 must already exist when the last case asks for the same port name. 4294967296 is
    // 2^32, which would become 0 in 32 bits, so the size has to be checked at full width.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(Create("bad" + std::to_string(n++), c.data), c.log == nullptr ? 0 : -2);
        if (c.log != nullptr) {
            EXPECT_TRUE(Logged(c.log)) << Log();
        }
    }
    // Listening beyond loopback is allowed and only logged as a warning. This create needs the
    // global registry, so it has to come before the dispose below.
    ASSERT_EQ(Create("open", R"({"type":"slave","tcp_bind":"0.0.0.0","tcp_port":15704})"), 0);
    EXPECT_TRUE(Logged("ModbusSlaveDevice: tcp_bind 0.0.0.0 is not a loopback address"));
    // Without the registry there is no daemon program to run.
    ModbusMasterRegistry_DisposeGlobal();
    EXPECT_EQ(Create("late", TCP("[]", 15705)), -2);
    EXPECT_TRUE(Logged("ModbusSlaveDevice: g_ModbusMasterRegistry is NULL — call InitializeGlobal first"));
}

}  // namespace
