// The app "Modbus": registration, its one setting, start and stop around devices that
// outlive a stop, and its work over its own records.
#include "VanuCore/hardware/ModbusVAPP.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "VanuCore/core/Apps.h"
#include "tests/hardware/ModbusFixtures.h"
#include "tests/support/ModbusPeers.h"

namespace {

// Fixture that leaves the app registered but not started. SetUp builds the app registry before the
// app, because ModbusVAPP_Initialize registers there, and TearDown takes them down in reverse. A
// test that needs a bus registry has to start the app itself.
class ModbusVAPPTest : public ModbusTest {
protected:
    void SetUp() override {
        ModbusTest::SetUp();
        ModbusMasterRegistry_DisposeGlobal();   // the app makes its own
        mkdir("apps", 0755);
        ASSERT_EQ(Apps_InitializeGlobal(), 0);
        ASSERT_EQ(ModbusVAPP_Initialize(), 0);
        // Borrowed from the app's record. It stays readable after ModbusVAPP_Dispose, since the
        // app registry is disposed later; one test relies on that.
        app_ = g_ModbusVAPP->app;
        program_ = folder_ + "/daemon";
        ASSERT_TRUE(WriteWholeFile(program_, "#!/bin/sh\nexit 0\n"));
        chmod(program_.c_str(), 0755);
    }
    void TearDown() override {
        // Runs a second time for the test that has already disposed the app, so a repeated call
        // has to be harmless.
        ModbusVAPP_Dispose();
        Apps_DisposeGlobal();
        ModbusTest::TearDown();
    }
    // Returns the settings in force after the call, which differ from the ones passed in when a
    // value is refused. The caller owns the returned JSON, so both references are dropped here.
    std::string Configure(const char* settings) {
        json_t* doc = json_loads(settings, 0, nullptr);
        json_t* result = ModbusVAPP_Configure(g_ModbusVAPP, doc);
        json_decref(doc);
        const std::string text = Dump(result);
        json_decref(result);
        return text;
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A null device
    // therefore reaches the caller, which must check it before use.
    VirtualDevice* Device(const char* name, const std::string& data) {
        VirtualDevice* device = ModbusPeers_Device(name, data);
        EXPECT_NE(device, nullptr) << data;
        return device;
    }
    App* app_ = nullptr;
    std::string program_;
};

TEST_F(ModbusVAPPTest, RegistersUnderItsOwnIdentifier) {
    EXPECT_STREQ(app_->name, "Modbus");
    EXPECT_STREQ(app_->icon, "5881095");
    EXPECT_STREQ(app_->id.text, "e0601b42-3b72-4f68-b3ee-74f4024e5ec6");
    EXPECT_EQ(app_->enabled, 1);
    // SetUp made the first call and got 0; a repeated call reports 1 instead.
    EXPECT_EQ(ModbusVAPP_Initialize(), 1);
}

TEST_F(ModbusVAPPTest, DaemonPathIsTakenOnlyAsAnExecutableNobodyElseMayChange) {
    // Accepted first, so that each refusal below has a known earlier value to fall back on.
    EXPECT_EQ(Configure(("{\"daemon_path\":\"" + program_ + "\"}").c_str()), "{\"daemon_path\":\"" + program_ + "\"}");
    const std::string writable = folder_ + "/writable";
    ASSERT_TRUE(WriteWholeFile(writable, "#!/bin/sh\n"));
    // The mode is set after writing because the umask could clear bits at creation.
    chmod(writable.c_str(), 0777);
    const std::string plain = folder_ + "/plain";
    ASSERT_TRUE(WriteWholeFile(plain, "#!/bin/sh\n"));
    chmod(plain.c_str(), 0644);
    // In turn: writable by others, no execute bit, a bare name, a directory, a missing file. Each
    // leaves the earlier path in force and logs the refusal.
    for (const std::string& bad : {writable, plain, std::string("daemon"), folder_, folder_ + "/missing"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Configure(("{\"daemon_path\":\"" + bad + "\"}").c_str()), "{\"daemon_path\":\"" + program_ + "\"}");
        EXPECT_TRUE(Logged("ModbusVAPP: daemon_path " + bad + " refused"));
    }
    char fallback[256];
    ModbusVAPP_DefaultProgram(fallback, sizeof(fallback));
    // Leaving the key out is not a refusal: it brings the default back instead of keeping
    // program_.
    EXPECT_EQ(Configure("{}"), std::string("{\"daemon_path\":\"") + fallback + "\"}");
}

TEST_F(ModbusVAPPTest, StartsStopsAndStartsAgainWithTheSameModelAndDevices) {
    Configure(("{\"daemon_path\":\"" + program_ + "\"}").c_str());
    ASSERT_EQ(ModbusVAPP_Start(g_ModbusVAPP), 0);
    EXPECT_STREQ(g_ModbusMasterRegistry->daemonPath, program_.c_str());
    VirtualModel* model = VirtualManager_GetModel("MBS");
    ASSERT_NE(model, nullptr);
    VirtualDevice* m = Device("m", R"({"type":"master","port":"/dev/ttyMBSUNIT3","points":[
        {"name":"p","type":2,"modbus_address":3}]})");
    VirtualDevice* s = Device("s", R"({"type":"slave","tcp_bind":"127.0.0.1","tcp_port":15711,"points":[
        {"name":"q","type":2,"modbus_address":3}]})");
    ASSERT_NE(m, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(g_ModbusVAPP->devices.count, 2);
    ASSERT_EQ(ModbusVAPP_Stop(g_ModbusVAPP), 0);
    EXPECT_EQ(g_ModbusMasterRegistry, nullptr);
    // The device's record outlives the stop, but its bus belonged to the registry that is now
    // gone, so the pointer must be cleared.
    EXPECT_EQ(MasterDevice(m)->master, nullptr);
    ModbusVAPP_Work(g_ModbusVAPP, 0);   // nothing reaches the freed bus
    ASSERT_EQ(ModbusVAPP_Start(g_ModbusVAPP), 0);
    EXPECT_EQ(VirtualManager_GetModel("MBS"), model);
    int models = 0;
    // The lookup above returns one model and would not show a second one registered under the same
    // code, so the list is counted.
    for (LinkedListNode* n = g_VirtualManager->models.head; n != nullptr; n = n->next)
        models += strcmp(static_cast<VirtualModel*>(n->item)->code, "MBS") == 0 ? 1 : 0;
    EXPECT_EQ(models, 1);
    // The restart ties the surviving record to a new bus, found by the port in its data.
    ASSERT_NE(MasterDevice(m)->master, nullptr);
    EXPECT_STREQ(MasterDevice(m)->master->name, "/dev/ttyMBSUNIT3");
    // Its work reaches both kinds of record.
    DaemonWire* bus = Wire(&MasterDevice(m)->master->daemon);
    DaemonWire* map = Wire(&SlaveDevice(s)->daemon);
    // Frames sent during start are taken and dropped, so the exact comparison below sees only the
    // write.
    map->Frames();
    ComValue v = V("UI16(5)");
    ASSERT_EQ(VirtualPoint_ReceivedValue(Point(m, "p"), &v), 0);
    ASSERT_EQ(VirtualPoint_ReceivedValue(Point(s, "q"), &v), 0);
    ModbusVAPP_Work(g_ModbusVAPP, 0);
    // The second field counts the bytes after it: 01 06 0003 0001 0005 makes 8 here, and the
    // slave's frame below has 7. Address 3 and value 5 are the point's own.
    EXPECT_EQ(bus->Frames(), (std::vector<std::string>{H("03 0008 01 06 0003 0001 0005")}));
    EXPECT_EQ(map->Frames(), (std::vector<std::string>{H("07 0007 03 0003 0001 0005")}));
    // Disposing frees the records; the devices are left without a context.
    ModbusVAPP_Dispose();
    EXPECT_EQ(m->modelContext, nullptr);
    EXPECT_EQ(s->modelContext, nullptr);
    // With the callback cleared, the app that remains in the registry has no way into the freed
    // record.
    EXPECT_EQ(app_->Work, nullptr);
}

TEST_F(ModbusVAPPTest, StartsAndStopsThroughTheAppRegistry) {
    ASSERT_EQ(App_Start(app_), 0);
    EXPECT_NE(g_ModbusMasterRegistry, nullptr);
    EXPECT_TRUE(Logged("ModbusVAPP: Started"));
    // Disabled, the registry's task stops it; enabled again, starts it.
    ASSERT_EQ(App_Disable(app_), 0);
    App_Work(app_, 1000);
    EXPECT_EQ(app_->started, 0);
    EXPECT_EQ(g_ModbusMasterRegistry, nullptr);
    EXPECT_TRUE(Logged("ModbusVAPP: Stopped"));
    ASSERT_EQ(App_Enable(app_), 0);
    App_Work(app_, 2000);
    EXPECT_EQ(app_->started, 1);
    EXPECT_NE(g_ModbusMasterRegistry, nullptr);
}

// A commit destroys the record and creates one from the new data on the same device;
// a failing one gets the old data back.
TEST_F(ModbusVAPPTest, CommitsSwitchRolesAndAFailingOneKeepsTheOld) {
    ASSERT_EQ(ModbusVAPP_Start(g_ModbusVAPP), 0);
    VirtualDevice* d = Device("d", R"({"type":"master","port":"/dev/ttyMBSUNIT4","points":[
        {"name":"p","type":2,"modbus_address":3}]})");
    ASSERT_NE(MasterDevice(d), nullptr);
    // Puts the data where the device keeps its saved file, then commits from there, and hands back
    // the commit's result.
    auto commit = [&](const char* data) {
        char path[512];
        VirtualDevice_SavePath(d, path, sizeof(path));
        EXPECT_TRUE(WriteWholeFile(path, data));
        return VirtualDevice_CommitData(d);
    };
    ASSERT_EQ(commit(R"({"type":"slave","tcp_bind":"127.0.0.1","tcp_port":15712,"points":[
        {"name":"p","type":2,"modbus_address":3}]})"), 0);
    ASSERT_NE(SlaveDevice(d), nullptr);
    // The device was the only one on this port, so changing its role must also drop the bus.
    EXPECT_EQ(ModbusMasterRegistry_Find(g_ModbusMasterRegistry, "/dev/ttyMBSUNIT4"), nullptr);
    // 70000 bits are more than 16-bit Modbus addresses can reach (65536), so creating the record
    // fails.
    EXPECT_EQ(commit(R"({"type":"slave","tcp_bind":"127.0.0.1","tcp_port":15712,"nb_bits":70000})"), -4);
    // The old record was destroyed before the new data was refused, so a record here has been made
    // again from the old data.
    ASSERT_NE(SlaveDevice(d), nullptr);
    EXPECT_STREQ(SlaveDevice(d)->daemon.name, "slave:127.0.0.1:15712");
    ASSERT_EQ(commit(R"({"type":"master","port":"/dev/ttyMBSUNIT4","points":[
        {"name":"p","type":2,"modbus_address":3}]})"), 0);
    ASSERT_NE(MasterDevice(d), nullptr);
    // Three role changes with a point of the same name must neither pile up points nor list the
    // device twice.
    EXPECT_EQ(d->points.count, 1);
    EXPECT_EQ(g_ModbusVAPP->devices.count, 1);
}

}  // namespace
