// Master devices on a bus whose daemon is a socket pair: subscriptions, values,
// errors and status, and writes, with every frame built from the wire layout.
#include "VanuCore/hardware/ModbusMasterDevice.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/hardware/ModbusFixtures.h"

namespace {

// Serves as the port in the configuration, as the key of the bus in the registry and in the bus's
// log messages. It is never opened, since no daemon process runs here.
const char* kBus = "/dev/ttyMBSUNIT1";

// Builds a serial master's configuration around a JSON array of points. It names no speed, so such
// a bus runs at the default, which a test below finds to be 9600.
std::string RTU(const std::string& points, int slave = 1, const char* port = kBus) {
    return std::string("{\"type\":\"master\",\"port\":\"") + port + "\",\"slave_id\":" + std::to_string(slave) +
           ",\"points\":" + points + "}";
}

class ModbusMasterDeviceTest : public ModbusTest {
protected:
    // Null once the last device has left the bus. The pointer must be fetched again after that, as
    // a later device gets a new bus.
    ModbusMaster* Bus(const char* key = kBus) { return ModbusMasterRegistry_Find(g_ModbusMasterRegistry, key); }
};

// A point whose registers follow each other gets one subscription; otherwise each register gets
// its own. 65535 and 0 do not count as neighbours, because a request cannot run past the last
// address.
TEST_F(ModbusMasterDeviceTest, SubscribesEachReadPointOnReadyInOneFrameWhenContiguous) {
    VirtualDevice* d = nullptr;
    ASSERT_EQ(Create("m", RTU(R"([
        {"name":"pair","type":3,"direction":1,"combine":"uint32_be","poll_interval":250,
         "registers":[{"function":3,"address":100},{"function":3,"address":101}]},
        {"name":"gap","type":3,"direction":1,"combine":"uint32_be",
         "registers":[{"function":3,"address":100},{"function":3,"address":102}]},
        {"name":"wrap","type":3,"direction":1,"combine":"uint32_be",
         "registers":[{"function":4,"address":65535},{"function":4,"address":0}]},
        {"name":"coil","type":9,"direction":1,"modbus_function":1,"modbus_address":7,"poll_interval":0},
        {"name":"out","type":2,"direction":0,"modbus_address":9}])"),
                     &d),
              0);
    // The device was created while its daemon was not ready, so nothing has been subscribed yet.
    // Attaching announces the daemon as ready, and that sends the frames below in the order of the
    // configuration.
    DaemonWire* w = Wire(&Bus()->daemon);
    // slave, fc, first address, n, poll interval (u32)
    const std::vector<std::string> expected = {
        H("01 000a 01 03 0064 0002 000000fa"),
        H("01 000a 01 03 0064 0001 000003e8"), H("01 000a 01 03 0066 0001 000003e8"),
        H("01 000a 01 04 ffff 0001 000003e8"), H("01 000a 01 04 0000 0001 000003e8"),
        H("01 000a 01 01 0007 0001 00000000"),
    };
    // Taking the first frame apart: type 01, then length 000a for ten bytes (1 slave, 1 function,
    // 2 address, 2 count, 4 interval), where 0064 is 100 and 000000fa is 250 ms. Without an
    // interval a point gets 000003e8, 1000 ms, while a given 0 is passed on as 0. 'out' is a
    // written point and has no frame.
    EXPECT_EQ(w->Frames(), expected);
    EXPECT_TRUE(Logged("ModbusMaster(/dev/ttyMBSUNIT1): Daemon ready — re-subscribing 1 slave(s)"));
    EXPECT_TRUE(Logged("ModbusMasterDevice: Point 'gap' has non-contiguous or mixed-fc registers — falling back"));
    // Deleting the device takes the same subscriptions back.
    ASSERT_EQ(MBS_Destroy(nullptr, d->id.text), 0);
    // Type 02 repeats slave, function, address and count but has no interval, hence the length of
    // 6. Each must match a subscription made before, split the same way.
    const std::vector<std::string> removed = {
        H("02 0006 01 03 0064 0002"), H("02 0006 01 03 0064 0001"), H("02 0006 01 03 0066 0001"),
        H("02 0006 01 04 ffff 0001"), H("02 0006 01 04 0000 0001"), H("02 0006 01 01 0007 0001"),
    };
    EXPECT_EQ(w->Frames(), removed);
    EXPECT_EQ(d->modelContext, nullptr);
    EXPECT_EQ(Bus(), nullptr);   // its last device gone, the bus and its daemon go too
}

TEST_F(ModbusMasterDeviceTest, ValuesFrameStoresEverythingThenSetsEachPointOnce) {
    VirtualDevice* d = nullptr;
    ASSERT_EQ(Create("m", RTU(R"([
        {"name":"u32","type":3,"direction":1,"combine":"uint32_be",
         "registers":[{"function":3,"address":100},{"function":3,"address":101}]},
        {"name":"low","type":2,"direction":1,"modbus_address":101},
        {"name":"in","type":2,"direction":1,"modbus_function":4,"modbus_address":100},
        {"name":"out","type":2,"direction":0,"modbus_address":102}])"),
                     &d),
              0);
    DaemonWire* w = Wire(&Bus()->daemon);
    // Type 04 carries slave, function, first address and count, then the registers: 6 + 4 * 2 = 14
    // bytes, 000e. It fills registers 100 to 103, wider than any single point here, and the device
    // picks out what its points use.
    w->Deliver("04 000e 01 03 0064 0004 0000 ffff 0005 0006");
    EXPECT_EQ(Value(d, "u32"), "UI32(65535)");
    EXPECT_EQ(Value(d, "low"), "UI16(65535)");   // every point on the register takes it
    EXPECT_EQ(Value(d, "in"), "UI16(0)");        // another function code is another table
    EXPECT_EQ(Value(d, "out"), "UI16(0)");       // written points are not read
    // Both words change at once. Setting the point after each register would show 0x0001ffff,
    // 131071, in between: the new high word with the old low one.
    w->Deliver("04 000a 01 03 0064 0002 0001 0000");
    EXPECT_EQ(Value(d, "u32"), "UI32(65536)");
    // One register alone combines with the other's newest value.
    w->Deliver("04 0008 01 03 0065 0001 0002");
    // Register 100 still holds 1 from the frame before: 1 * 65536 + 2 = 65538.
    EXPECT_EQ(Value(d, "u32"), "UI32(65538)");
    // No status frame was delivered; values arriving are enough to put the device online.
    EXPECT_EQ(MasterDevice(d)->online, 1);
}

TEST_F(ModbusMasterDeviceTest, UnknownSlaveAndTypesAreLoggedAndChangeNothing) {
    VirtualDevice* d = nullptr;
    ASSERT_EQ(Create("m", RTU(R"([{"name":"r","type":2,"direction":1,"modbus_address":5}])"), &d), 0);
    DaemonWire* w = Wire(&Bus()->daemon);
    // Slave 7 is not on this bus, though register 5 is one that slave 1 polls. The slave id alone
    // decides which device a frame belongs to, for values, errors and status alike.
    w->Deliver("04 0008 07 03 0005 0001 1234");
    EXPECT_TRUE(Logged("ModbusMaster(/dev/ttyMBSUNIT1): Value for unknown slave_id=7"));
    w->Deliver("05 0008 07 03 0005 00000091");
    w->Deliver("06 0002 07 01");
    EXPECT_EQ(MasterDevice(d)->online, 0);
    EXPECT_EQ(Value(d, "r"), "UI16(0)");
}

TEST_F(ModbusMasterDeviceTest, NoAnswerGoesOfflineAndForgetsHalfAPoint) {
    VirtualDevice* d = nullptr;
    ASSERT_EQ(Create("m", RTU(R"([
        {"name":"u32","type":3,"direction":1,"combine":"uint32_be",
         "registers":[{"function":3,"address":10},{"function":3,"address":11}]}])"),
                     &d),
              0);
    ModbusMasterDevice* md = MasterDevice(d);
    DaemonWire* w = Wire(&Bus()->daemon);
    // Type 06 is the status frame: the slave, then 1 for online or 0 for offline.
    w->Deliver("06 0002 01 01");
    EXPECT_TRUE(Logged("ModbusMasterDevice: slave_id=1 is now ONLINE"));
    w->Deliver("04 000a 01 03 000a 0002 0000 0007");
    EXPECT_EQ(Value(d, "u32"), "UI32(7)");
    // The log grows over the whole test, so its present size marks where to look for the messages
    // of the next frame.
    const size_t before = Log().size();
    // Type 05 holds slave, function, address and a four-byte code; 00000091 is 145.
    w->Deliver("05 0008 01 03 000a 00000091");   // 145: no answer
    EXPECT_EQ(md->online, 0);
    const std::string after = Log().substr(before);
    EXPECT_NE(after.find("ModbusMasterDevice: Error slave_id=1 fc=3 addr=10 code=145"), std::string::npos);
    // The error takes the device offline without this message; the status frame at the end of the
    // test is what logs it.
    EXPECT_EQ(after.find("is now OFFLINE"), std::string::npos);
    // After the outage half a point is not enough: an old high word must not join a new low one.
    w->Deliver("04 0008 01 03 000b 0001 0009");
    // The outage cleared the marks of received registers. Register 11 has a new value but register
    // 10 does not, so the point keeps its 7.
    EXPECT_EQ(Value(d, "u32"), "UI32(7)");
    w->Deliver("04 0008 01 03 000a 0001 0001");
    // Now both registers are new: 1 * 65536 + 9 = 65545.
    EXPECT_EQ(Value(d, "u32"), "UI32(65545)");
    // An exception is only logged.
    w->Deliver("05 0008 01 03 000a 0ba1ec02");
    // The values since the outage put the device back online, and this error code leaves it there,
    // unlike 145.
    EXPECT_EQ(md->online, 1);
    w->Deliver("06 0002 01 00");
    EXPECT_TRUE(Logged("ModbusMasterDevice: slave_id=1 is now OFFLINE"));
}

TEST_F(ModbusMasterDeviceTest, DaemonLossTakesEveryDeviceOfflineAndReadyResubscribes) {
    VirtualDevice* a = nullptr;
    VirtualDevice* b = nullptr;
    ASSERT_EQ(Create("a", RTU(R"([{"name":"r","type":2,"direction":1,"modbus_address":1}])", 1), &a), 0);
    ASSERT_EQ(Create("b", RTU(R"([{"name":"r","type":2,"direction":1,"modbus_address":1}])", 2), &b), 0);
    ModbusMaster* bus = Bus();
    DaemonWire* w = Wire(&bus->daemon);
    // One subscription for each of the two devices. Reading them also empties the socket before
    // the break.
    EXPECT_EQ(w->Frames().size(), 2u);
    w->Deliver("06 0002 01 01");
    w->Deliver("06 0002 02 01");
    // Closing the far end changes nothing on the bus by itself: the loss is noticed when something
    // is next sent.
    w->Break();
    // The next send finds the socket broken: the daemon is dead and its devices hear it.
    const u8 write[8] = {1, 6, 0, 1, 0, 1, 0, 5};
    // The bytes are slave 1, function 6, address 1, count 1 and the value 5, each of the last
    // three in two bytes. The devices have already been told of the loss when the call returns -2.
    EXPECT_EQ(ModbusMaster_Write(bus, write), -2);
    EXPECT_EQ(MasterDevice(a)->online, 0);
    EXPECT_EQ(MasterDevice(b)->online, 0);
    EXPECT_TRUE(Logged("ModbusMaster(/dev/ttyMBSUNIT1): Daemon lost — notifying 2 slave(s)"));
    EXPECT_TRUE(Logged("ModbusMasterDevice: slave_id=2 is now OFFLINE"));
    // With the mark cleared, a point of several registers cannot mix a value from before the loss
    // with one from the new daemon.
    EXPECT_EQ(MasterDevice(a)->points[0].registers[0].received, 0);   // the dead daemon's values are gone
    DaemonWire* again = Wire(&bus->daemon);
    // The devices subscribe by themselves when the bus is ready again, in the order in which they
    // joined it.
    EXPECT_EQ(again->Frames(), (std::vector<std::string>{H("01 000a 01 03 0001 0001 000003e8"),
                                                         H("01 000a 02 03 0001 0001 000003e8")}));
}

// One write from the received value to the frames on the wire. The points leave out the direction,
// which makes them written points.
struct WriteCase {
    const char* point;     // one direction-0 point
    const char* value;     // received on it
    // In the order of sending; an empty list means that nothing may be sent.
    std::vector<const char*> frames;
};

TEST_F(ModbusMasterDeviceTest, WritesMapFunctionsAndGroupContiguousRegisters) {
    // The function given is the table, and the write function follows from it and from the number
    // of registers: coils (1) use 05 for one and 0f for several, holding registers (3, the
    // default) use 06 and 10. Scaling is undone on the way out, so 21.3 at a scale of 0.1 is sent
    // as 213, 00d5. 70000 does not fit in a register and becomes 65535, ffff.
    const WriteCase cases[] = {
        {R"({"name":"p","type":9,"modbus_function":1,"modbus_address":4})", "BOOL(True)", {"03 0008 01 05 0004 0001 0001"}},
        {R"({"name":"p","type":2,"modbus_address":4})", "UI16(513)", {"03 0008 01 06 0004 0001 0201"}},
        {R"({"name":"p","type":10,"modbus_address":4,"scale":0.1})", "FLOAT(21.3)", {"03 0008 01 06 0004 0001 00d5"}},
        {R"({"name":"p","type":3,"combine":"uint32_be","registers":[{"address":10},{"address":11}]})", "UI32(65538)",
         {"03 000a 01 10 000a 0002 0001 0002"}},
        {R"({"name":"p","type":3,"combine":"uint32_le","registers":[{"function":1,"address":10},{"function":1,"address":11}]})",
         "UI32(65536)", {"03 000a 01 0f 000a 0002 0000 0001"}},
        // Not contiguous, or wrapping past the last address: one frame per register.
        {R"({"name":"p","type":3,"combine":"uint32_be","registers":[{"address":10},{"address":12}]})", "UI32(65538)",
         {"03 0008 01 06 000a 0001 0001", "03 0008 01 06 000c 0001 0002"}},
        {R"({"name":"p","type":3,"combine":"uint32_be","registers":[{"address":65535},{"address":0}]})", "UI32(65538)",
         {"03 0008 01 06 ffff 0001 0001", "03 0008 01 06 0000 0001 0002"}},
        // The mode's count bounds the registers written.
        {R"({"name":"p","type":2,"registers":[{"address":1},{"address":2}]})", "UI16(7)", {"03 0008 01 06 0001 0001 0007"}},
        // Out of range clamps; nothing numeric writes nothing.
        {R"({"name":"p","type":7,"modbus_address":3})", "I32(70000)", {"03 0008 01 06 0003 0001 ffff"}},
        {R"({"name":"p","type":10,"modbus_address":3})", nullptr, {}},   // null: a NaN,
        // A read-only table keeps its own function; the daemon refuses it.
        {R"({"name":"p","type":2,"modbus_function":4,"modbus_address":3})", "UI16(1)", {"03 0008 01 04 0003 0001 0001"}},
    };
    int n = 0;
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.point);
        VirtualDevice* d = nullptr;
        // Each case needs a name of its own, because the devices of earlier cases stay in the
        // point model after MBS_Destroy.
        const std::string name = "w" + std::to_string(n++);
        ASSERT_EQ(Create(name, RTU(std::string("[") + c.point + "]")), 0);
        ASSERT_EQ(VirtualManager_GetDeviceByName(name.c_str(), &d), 0);
        ModbusMasterDevice* md = MasterDevice(d);
        // The destroy at the end of each round removes the bus with its only device, so each case
        // gets a new bus and needs a new socket pair.
        DaemonWire* w = Wire(&Bus()->daemon);
        ModbusMasterDevice_Work(md);
        EXPECT_TRUE(w->Frames().empty());   // the saved value is not sent again at start
        // A float is made first and its content then replaced by a NaN, so the value keeps a
        // numeric type and just its content is not a number.
        ComValue v = V("FLOAT(0)");
        if (c.value != nullptr) v = V(c.value);
        else v.value.f32 = std::numeric_limits<float>::quiet_NaN();
        ASSERT_EQ(VirtualPoint_ReceivedValue(Point(d, "p"), &v), 0);
        ModbusMasterDevice_Work(md);
        std::vector<std::string> expected;
        for (const char* f : c.frames) expected.push_back(H(f));
        EXPECT_EQ(w->Frames(), expected);
        // A second pass must send nothing: the pending mark is dropped once the frames are out, or
        // the value would be written again on each pass.
        ModbusMasterDevice_Work(md);
        EXPECT_TRUE(w->Frames().empty());   // once
        EXPECT_EQ(md->writePending[0], 0);
        ASSERT_EQ(MBS_Destroy(nullptr, d->id.text), 0);
        w->Close();
    }
}

// The registers 10 and 20 are apart, so the value needs two frames and the connection can fail
// before both are out.
TEST_F(ModbusMasterDeviceTest, AWriteThatCannotGoOutWaitsForTheNextConnection) {
    VirtualDevice* d = nullptr;
    ASSERT_EQ(Create("m", RTU(R"([{"name":"p","type":3,"combine":"uint32_be",
        "registers":[{"address":10},{"address":20}]}])"), &d), 0);
    ModbusMasterDevice* md = MasterDevice(d);
    ModbusMaster* bus = Bus();
    ComValue v = V("UI32(65538)");
    ASSERT_EQ(VirtualPoint_ReceivedValue(Point(d, "p"), &v), 0);
    ModbusMasterDevice_Work(md);   // not ready: the value waits in the point
    DaemonWire* w = Wire(&bus->daemon);
    // The bus still counts as ready after this, so the next pass does try to send and meets the
    // broken socket.
    w->Break();
    ModbusMasterDevice_Work(md);   // the first frame fails: the daemon is dead
    EXPECT_FALSE(ModbusMaster_IsReady(bus));
    // The mark survives the failed send, and it is what brings the value out later without being
    // received again.
    EXPECT_EQ(md->writePending[0], 1);
    DaemonWire* again = Wire(&bus->daemon);
    // Empties the socket of whatever was sent on becoming ready, so that the comparison below sees
    // just the writes.
    again->Frames();
    ModbusMasterDevice_Work(md);
    // The write starts again from its first register, so the server gets both halves of one value:
    // 65538 as 1 and 2, at addresses 10 and 20 (0014).
    EXPECT_EQ(again->Frames(), (std::vector<std::string>{H("03 0008 01 06 000a 0001 0001"),
                                                         H("03 0008 01 06 0014 0001 0002")}));
    EXPECT_EQ(md->writePending[0], 0);
}

TEST_F(ModbusMasterDeviceTest, BusesAreSharedLimitedAndSlaveIdsUnique) {
    ASSERT_EQ(Create("a", RTU("[]", 1)), 0);
    // One port at another speed is the same bus: the first device's settings stay.
    ASSERT_EQ(Create("b", std::string(R"({"type":"master","port":"/dev/ttyMBSUNIT1","baud":19200,"slave_id":2})")), 0);
    EXPECT_EQ(g_ModbusMasterRegistry->count, 1);
    EXPECT_EQ(Bus()->baud, 9600);
    EXPECT_EQ(Bus()->slaveCount, 2);
    EXPECT_TRUE(Logged("ModbusMasterRegistry: Reusing master for /dev/ttyMBSUNIT1"));
    // The same slave id twice on one bus is refused.
    EXPECT_EQ(Create("c", RTU("[]", 2)), -2);
    EXPECT_TRUE(Logged("ModbusMasterDevice: slave_id=2 is already on /dev/ttyMBSUNIT1"));
    // Eight buses at most; a ninth device's bus fails it.
    for (int i = 2; i <= 8; i++) {
        // These seven and the first bus make eight. They all use slave id 1, which is allowed
        // because an id has to be unique on its own bus only.
        const std::string port = "/dev/ttyMBSUNIT" + std::to_string(i);
        ASSERT_EQ(Create("bus" + std::to_string(i), RTU("[]", 1, port.c_str())), 0) << port;
    }
    EXPECT_EQ(Create("ninth", RTU("[]", 1, "/dev/ttyMBSUNIT9")), -2);
    EXPECT_TRUE(Logged("ModbusMasterRegistry: Max masters reached"));
    EXPECT_TRUE(Logged("ModbusMasterDevice: Failed to get/create master for /dev/ttyMBSUNIT9"));
    // TCP buses count against the same eight.
    ASSERT_EQ(ModbusMasterRegistry_GetOrCreateTCP(g_ModbusMasterRegistry, "127.0.0.1", 15020), nullptr);
}

// A missing type gives -1. The other cases, an unknown type or settings a master refuses, give -2.
TEST_F(ModbusMasterDeviceTest, BadConfigurationsFailTheCreate) {
    const struct {
        const char* data;
        int rc;
        const char* log;
    } cases[] = {
        {R"({"points":[]})", -1, "MBS_Create: missing required 'type' field in data (expected 'master' or 'slave')"},
        {R"({"type":"other"})", -2, "MBS_Create: unknown type 'other' (expected 'master' or 'slave')"},
        {R"({"type":"master"})", -2, "ModbusMasterDevice: Config must have 'port' (RTU) or 'tcp_host' (TCP)"},
        {R"({"type":"master","tcp_host":"bad host"})", -2, "ModbusMasterRegistry: Failed to initialize TCP master"},
        {R"({"type":"master","tcp_host":"127.0.0.1","tcp_port":70000})", -2, "ModbusMasterDevice: Bad settings"},
        {R"({"type":"master","port":"/dev/ttyMBSUNIT1","slave_id":300})", -2, "ModbusMasterDevice: Bad settings"},
        {R"({"type":"master","port":"/dev/a-path-that-is-far-too-long-for-the-field-of-sixty-four-chars"})", -2,
         "ModbusMasterDevice: Bad settings"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        // A new device for each case, so nothing from a refused configuration can carry over to
        // the next.
        EXPECT_EQ(Create("bad" + std::to_string(n++), c.data), c.rc);
        EXPECT_TRUE(Logged(c.log)) << Log();
    }
    // A refused device leaves no bus behind, even where its port was good and just the slave id
    // was out of range.
    EXPECT_EQ(g_ModbusMasterRegistry->count, 0);
}

// A bad point does not fail the whole device: the create returns 0 and keeps what it can use.
// Refused are a point without a type, one of a type without a number, one with function 5, which
// names no table, and one without a name. 'ok' gives no address and is still accepted.
TEST_F(ModbusMasterDeviceTest, PointsWithoutANumberAreRefusedAndTheRestKept) {
    VirtualDevice* d = nullptr;
    ASSERT_EQ(Create("m", RTU(R"([
        {"name":"none","direction":1},
        {"name":"text","type":12,"direction":1},
        {"name":"badreg","type":2,"modbus_function":5},
        {"name":"ok","type":10,"direction":1},
        {"type":2}])"),
                     &d),
              0);
    EXPECT_EQ(MasterDevice(d)->pointCount, 1);
    // A refused point is not added to the device either, so the point model shows none that would
    // never get a value.
    EXPECT_EQ(d->points.count, 1);
    EXPECT_TRUE(Logged("ModbusMasterDevice: Point 'none' refused: its type holds no number"));
    EXPECT_TRUE(Logged("ModbusMasterDevice: Point 'text' refused"));
}

// Destroying and creating again on the same device must find its old points instead of adding new
// ones.
TEST_F(ModbusMasterDeviceTest, ACommitTakesTheSamePointsAgain) {
    const std::string data = RTU(R"([{"name":"a","type":2,"direction":1},{"name":"b","type":2,"direction":0}])");
    VirtualDevice* d = nullptr;
    ASSERT_EQ(Create("m", data, &d), 0);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(MBS_Destroy(nullptr, d->id.text), 0);
        json_t* doc = json_loads(data.c_str(), 0, nullptr);
        // Called directly, as the Create helper would make another device.
        ASSERT_EQ(MBS_Create(VirtualManager_GetModel("MBS"), nullptr, doc, d), 0);
        json_decref(doc);
    }
    // Still two after four creates, not eight.
    EXPECT_EQ(d->points.count, 2);
    // Each destroy took the device off the bus; had its slave id stayed there, the next create
    // would have been refused as a duplicate.
    EXPECT_EQ(Bus()->slaveCount, 1);
}

// 32 devices of 64 points on one bus subscribe again at once when its daemon is back.
TEST_F(ModbusMasterDeviceTest, TheWholeResubscriptionBurstGoesOut) {
    std::string points = "[";
    for (int i = 0; i < 64; i++)
        points += std::string(i > 0 ? "," : "") + "{\"name\":\"p" + std::to_string(i) +
                  "\",\"type\":2,\"direction\":1,\"modbus_address\":" + std::to_string(i) + "}";
    points += "]";
    // 32 devices are the most that a bus takes, and the next one is refused with -2.
    for (int slave = 1; slave <= 32; slave++) ASSERT_EQ(Create("d" + std::to_string(slave), RTU(points, slave)), 0);
    EXPECT_EQ(Create("d33", RTU("[]", 33)), -2);
    EXPECT_TRUE(Logged("ModbusMaster(/dev/ttyMBSUNIT1): Max slaves reached"));
    DaemonWire* w = Wire(&Bus()->daemon);
    // Nobody reads the far end until the burst is over, so it has to fit into the socket's buffer:
    // 2048 frames of 13 bytes are 26624 bytes. The addresses run from 0 to 63 without a gap, yet
    // each point has its own frame; registers are joined within a point, not across points.
    EXPECT_EQ(w->Frames().size(), 32u * 64u);
    // A failed send would have marked the daemon as dead, so being ready shows that none failed.
    EXPECT_TRUE(ModbusMaster_IsReady(Bus()));
}

// The record's tag decides how it is destroyed, whatever the device's data says by then.
TEST_F(ModbusMasterDeviceTest, DestroyGoesByTheRecordNotTheData) {
    VirtualDevice* d = nullptr;
    ASSERT_EQ(Create("m", RTU("[]"), &d), 0);
    // The data now says slave while the record is still a master's. Choosing by the data would
    // treat the record as the wrong type.
    json_object_set_new(d->json, "data", json_pack("{s:s}", "type", "slave"));
    ASSERT_EQ(MBS_Destroy(nullptr, d->id.text), 0);
    EXPECT_EQ(d->modelContext, nullptr);
    EXPECT_EQ(g_ModbusMasterRegistry->count, 0);
    // A device without a record counts as success, so destroying twice does no harm; an id that no
    // device has gives -1.
    EXPECT_EQ(MBS_Destroy(nullptr, d->id.text), 0);   // nothing left to destroy
    EXPECT_EQ(MBS_Destroy(nullptr, "00000000-0000-4000-8000-000000000000"), -1);
    EXPECT_TRUE(Logged("MBS_Destroy: Device 00000000-0000-4000-8000-000000000000 not found"));
}

TEST_F(ModbusMasterDeviceTest, WithoutItsRegistryADeviceDoesNothingUntilAttachedAgain) {
    VirtualDevice* d = nullptr;
    ASSERT_EQ(Create("m", RTU(R"([{"name":"p","type":2,"modbus_address":3}])"), &d), 0);
    ModbusMasterDevice* md = MasterDevice(d);
    ModbusMasterRegistry_DisposeGlobal();
    // Disposing of the registry clears the pointer in each device on its buses, so a device that
    // lives on does not reach into a freed bus.
    EXPECT_EQ(md->master, nullptr);
    ComValue v = V("UI16(9)");
    ASSERT_EQ(VirtualPoint_ReceivedValue(Point(d, "p"), &v), 0);
    // Without a master the pass sends nothing, and the 9 stays pending in the point.
    ModbusMasterDevice_Work(md);
    ASSERT_EQ(ModbusMasterRegistry_InitializeGlobal("/nonexistent/ModbusDaemon"), 0);
    // Attaching uses the settings kept in the record to get a bus from the new registry; the
    // device is not created again.
    ASSERT_EQ(ModbusMasterDevice_Attach(md), 0);
    DaemonWire* w = Wire(&Bus()->daemon);
    ModbusMasterDevice_Work(md);
    // The value received while there was no bus goes out on the first pass after the daemon is
    // ready.
    EXPECT_EQ(w->Frames(), (std::vector<std::string>{H("03 0008 01 06 0003 0001 0009")}));
    ModbusMasterRegistry_DisposeGlobal();
    // Destroying must also work when the registry has gone first, as there is then no bus to
    // leave.
    EXPECT_EQ(MBS_Destroy(nullptr, d->id.text), 0);
    EXPECT_EQ(d->modelContext, nullptr);
}

}  // namespace
