// Modbus devices against real peers: the product's own daemon program polls a pymodbus
// server (Debian python3-pymodbus) on loopback TCP and across a socat pair of
// pseudo-terminals, and serves points that mbpoll reads and writes. The worker runs on
// the real clocks; every wait is bounded by a deadline.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/hardware/MBS.h"
#include "VanuCore/hardware/ModbusMaster.h"
#include "VanuCore/hardware/ModbusMasterDevice.h"
#include "VanuCore/hardware/ModbusMasterRegistry.h"
#include "VanuCore/hardware/ModbusSlaveDevice.h"
#include "VanuCore/virtual/VirtualManager.h"
#include "tests/support/ModbusPeers.h"
#include "tests/support/TestSupport.h"

namespace {

#ifdef VANU_MODBUS_DAEMON_PATH
// The program the devices under test start as their daemon, given by the build. The path goes to
// the master registry in SetUp, so a test runs against this binary and not one found elsewhere on
// the machine.
constexpr const char* kDaemon = VANU_MODBUS_DAEMON_PATH;
#else
// A null path is the mark for "not built": SetUp tests it first and skips before the worker or the
// point model exists.
constexpr const char* kDaemon = nullptr;
#endif
// Built from the source folder, so the script is found whatever folder the test runs in.
const std::string kServer = std::string(VANU_SOURCE_DIR) + "/tests/peers/modbus_server.py";

// True when the three peers are installed. The shell chain stops at the first one missing and its
// exit status is then not 0; the import is tried because an installed python3 alone does not mean
// pymodbus is there.
bool HavePeers() {
    int status = 0;
    RunCommand("/usr/bin/python3 -c 'import pymodbus.server' 2>/dev/null && command -v mbpoll >/dev/null && "
               "command -v socat >/dev/null",
               &status);
    return status == 0;
}

// Ends a child and reaps it. SIGCONT goes first because a test may have left the server stopped by
// SIGSTOP: a stopped process does not act on SIGTERM until it continues, and waitpid would then
// block for good. The guard matters too, since kill(-1) signals every process the user may signal;
// setting pid to -1 makes a second call do nothing.
void Stop(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGCONT);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// The values mbpoll prints for one poll ("[100]: 7"), in order.
std::vector<std::string> Values(const std::string& out) {
    std::vector<std::string> values;
    // Only text of the form "[number]: value" matches, so headings and error messages in the
    // output yield no values. A failed poll thus gives an empty list, which compares unequal to
    // what a test expects.
    std::regex line(R"(\[\d+\]:\s+(\S+))");
    for (std::sregex_iterator i(out.begin(), out.end(), line), end; i != end; ++i) values.push_back((*i)[1]);
    return values;
}

// Starts the worker, the point model and the master registry for each test and takes them down in
// reverse. Tests drive all of it through Pump: no thread works in the background, so a device
// makes no progress while a test does something else.
class ModbusDevicesHost : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        if (kDaemon == nullptr) GTEST_SKIP() << "the daemon program is not built (libmodbus missing)";
        if (!HavePeers()) GTEST_SKIP() << "python3-pymodbus, mbpoll or socat missing";
        // The worker's own sleep is switched off; Pump makes the pause between rounds.
        g_StateMachineWorker_Sleep = [](u32) {};
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(VirtualManager_Initialize(), 0);
        ASSERT_EQ(ModbusMasterRegistry_InitializeGlobal(kDaemon), 0);
        ASSERT_EQ(MBS_Register(), 0);
        // An even port from 40000 to 59998, taken from the process id so that test programs
        // running side by side seldom meet. Process 12345 gets 40000 + 2345 * 2 = 44690; the odd
        // port above it, 44691, is left for a slave device.
        port_ = 40000 + (getpid() % 10000) * 2;
        testing::internal::CaptureStdout();
        // Set last: TearDown also runs after a skip, and must then leave alone what was never
        // started.
        started_ = true;
    }
    void TearDown() override {
        if (started_) {
            // The ids are copied before the first destroy, so the walk does not depend on what
            // destroying does to the list.
            std::vector<std::string> ids;
            for (LinkedListNode* n = g_VirtualManager->devices.head; n != nullptr; n = n->next)
                ids.push_back(static_cast<VirtualDevice*>(n->item)->id.text);
            for (const std::string& id : ids) MBS_Destroy(nullptr, id.c_str());
            ModbusMasterRegistry_DisposeGlobal();
            // Destroyed devices leave daemon processes still to be reaped, and that happens in the
            // worker. It must therefore go on running here, before it is disposed.
            Pump([] { return ModbusDaemon_PendingReaps() == 0; }, 3000);
            EXPECT_EQ(ModbusDaemon_PendingReaps(), 0);
            VirtualManager_Dispose();
            StateMachineWorker_Dispose();
            // Fetched after the disposals so that their messages are included; shown only when the
            // test failed.
            log_ += testing::internal::GetCapturedStdout();
            if (HasFailure()) fprintf(stderr, "%s", log_.c_str());
        }
        Stop(server_);
        Stop(socat_);
        TempFolderTest::TearDown();
    }
    // Runs the worker and the devices' work until done() or the deadline.
    bool Pump(const std::function<bool()>& done, int realMS = 8000) {
        // The steady clock keeps the deadline right even when the wall clock is set during a test.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMS);
        while (std::chrono::steady_clock::now() < end) {
            // Asked before any work, so a condition that already holds returns at once.
            if (done()) return true;
            u64 now = SystemMonotonicMS();
            StateMachineWorker_Work(&now);
            if (g_VirtualManager != nullptr) {
                // The devices' work is called by hand here, by the kind of each record. It moves
                // received values out to the bus, so without it a write would stay in its point.
                for (LinkedListNode* n = g_VirtualManager->devices.head; n != nullptr; n = n->next) {
                    void* c = static_cast<VirtualDevice*>(n->item)->modelContext;
                    if (ModbusDevice_Kind(c) == ModbusDeviceKind_Master)
                        ModbusMasterDevice_Work(static_cast<ModbusMasterDevice*>(c));
                    else if (ModbusDevice_Kind(c) == ModbusDeviceKind_Slave)
                        ModbusSlaveDevice_Work(static_cast<ModbusSlaveDevice*>(c));
                }
            }
            usleep(1000);
        }
        // The last round of work may have fulfilled the condition just as time ran out, so it is
        // asked once more.
        return done();
    }
    // Lets the daemons and their peers work for a while.
    void Run(int ms) { Pump([] { return false; }, ms); }
    // Starts the server on TCP and, when serial names a line, on that line as well. The TCP side
    // is always there because mbpoll uses it to set and check registers, and because an accepted
    // connection is the sign that Python has finished starting.
    void StartServer(const std::string& serial = "") {
        std::vector<std::string> args{"/usr/bin/python3", kServer, "--tcp", std::to_string(port_)};
        if (!serial.empty()) args.insert(args.end(), {"--serial", serial});
        server_ = ModbusPeers_Spawn(args);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ModbusPeers_Accepts(port_) && std::chrono::steady_clock::now() < end) usleep(20000);
        // An ASSERT in a helper leaves only the helper: the test is marked as failed but its body
        // goes on.
        ASSERT_TRUE(ModbusPeers_Accepts(port_));
    }
    // Two joined pseudo-terminals, named by links in the working folder.
    void StartLine(const std::string& a, const std::string& b) {
        socat_ = ModbusPeers_Spawn({"/usr/bin/socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b});
        // The links appear some time after socat starts; both are awaited for at most 400 * 5 ms =
        // 2 s, since a program opening a missing path would fail at once.
        for (int i = 0; i < 400 && (access(a.c_str(), F_OK) != 0 || access(b.c_str(), F_OK) != 0); i++) usleep(5000);
        ASSERT_EQ(access(b.c_str(), F_OK), 0);
    }
    // With -0 addresses count from 0 as in the devices' configuration, -1 polls once instead of
    // for ever, and -q leaves little more than the values.
    std::string Mbpoll(const std::string& args) { return RunCommand("mbpoll -0 -1 -q " + args + " 2>&1"); }
    // Ends in the host, so values to write must be appended after it: "-r 100" + Tcp(port_) + " 1
    // 0" writes 1 and 0 from register 100 on.
    std::string Tcp(int port) { return " -m tcp -p " + std::to_string(port) + " 127.0.0.1"; }
    // A function that returns a value cannot use ASSERT, so a failure comes back as null and the
    // caller has to check it.
    VirtualDevice* Device(const char* name, const std::string& data) {
        VirtualDevice* device = ModbusPeers_Device(name, data);
        EXPECT_NE(device, nullptr) << data;
        return device;
    }
    // Gives the type along with the value, as in "UI32(7)". An unknown point gives "", so a Pump
    // waiting on it runs to its deadline instead of crashing.
    std::string Value(VirtualDevice* d, const char* name) {
        VirtualPoint* p = nullptr;
        if (VirtualDevice_GetPoint(d, name, &p) != 0) return "";
        return ComValue_ToString(&p->current);
    }
    // Puts a value on a point as if it had been received, which is what makes a device send or
    // serve it.
    void Receive(VirtualDevice* d, const char* name, const char* text) {
        VirtualPoint* p = nullptr;
        ASSERT_EQ(VirtualDevice_GetPoint(d, name, &p), 0);
        ComValue v;
        ComValue_Clear(&v);
        ASSERT_GT(ComValue_Parse(text, &v), 0);
        ASSERT_EQ(VirtualPoint_ReceivedValue(p, &v), 0);
    }
    // Capturing must stop to be read, so it is started again right away. The text is searched in
    // everything printed since SetUp, not just since the last call.
    bool Logged(const std::string& text) {
        log_ += testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        return log_.find(text) != std::string::npos;
    }
    bool started_ = false;
    int port_ = 0;
    pid_t server_ = -1;
    pid_t socat_ = -1;
    std::string log_;
};

TEST_F(ModbusDevicesHost, TcpMasterReadsWritesAndOutlivesAStoppedServer) {
    StartServer();
    // 21.5 is 0x41ac0000 as a float: the high word 0x41ac is 16812 and the low word is 0. Together
    // with 0 and 7 this fills registers 100 to 103.
    Mbpoll("-r 100" + Tcp(port_) + " 0 7 16812 0");   // 7, and 21.5 as float32_be
    VirtualDevice* d = Device("m", "{\"type\":\"master\",\"tcp_host\":\"127.0.0.1\",\"tcp_port\":" +
                                       std::to_string(port_) + R"J(,"points":[
        {"name":"u32","type":3,"direction":1,"combine":"uint32_be","poll_interval":100,
         "registers":[{"address":100},{"address":101}]},
        {"name":"t","type":10,"direction":1,"combine":"float32_be","poll_interval":100,
         "registers":[{"address":102},{"address":103}]},
        {"name":"far","type":2,"direction":1,"modbus_address":5000,"poll_interval":300},
        {"name":"coil","type":9,"direction":0,"modbus_function":1,"modbus_address":5},
        {"name":"sp","type":2,"direction":0,"modbus_address":200},
        {"name":"wide","type":3,"direction":0,"combine":"uint32_be","registers":[{"address":210},{"address":211}]}]})J");
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(Pump([&] { return Value(d, "u32") == "UI32(7)" && Value(d, "t") == "FLOAT(21.50)"; }))
        << Value(d, "u32") << " " << Value(d, "t");
    // A carry from the low word to the high one shows up as one new value.
    Mbpoll("-r 100" + Tcp(port_) + " 1 0");
    ASSERT_TRUE(Pump([&] { return Value(d, "u32") == "UI32(65536)"; })) << Value(d, "u32");
    // An address beyond the server's table answers an exception: MODBUS_ENOBASE + 2.
    EXPECT_TRUE(Pump([&] { return Logged("ModbusMasterDevice: Error slave_id=1 fc=3 addr=5000 code=112345680"); }));
    // Coil, single and multi-register writes reach the server.
    Receive(d, "coil", "BOOL(True)");
    Receive(d, "sp", "UI16(513)");
    Receive(d, "wide", "UI32(65538)");
    // 'wide' received its value last, so its message is the one to wait for.
    ASSERT_TRUE(Pump([&] { return Logged("ModbusMasterDevice: Write slave_id=1 point='wide' (2 regs)"); }));
    // The message tells that the device handed the write to its daemon; the daemon still needs a
    // moment to carry it to the server.
    Run(300);
    EXPECT_EQ(Values(Mbpoll("-t 0 -r 5" + Tcp(port_))), (std::vector<std::string>{"1"}));
    EXPECT_EQ(Values(Mbpoll("-r 200" + Tcp(port_))), (std::vector<std::string>{"513"}));
    // 65538 is 1 * 65536 + 2, and uint32_be puts the high word into the lower address.
    EXPECT_EQ(Values(Mbpoll("-r 210 -c 2" + Tcp(port_))), (std::vector<std::string>{"1", "2"}));
    // A server that stops answering: time-outs (145) take the device offline; back, online.
    ModbusMasterDevice* md = static_cast<ModbusMasterDevice*>(d->modelContext);
    // Checked first, as the wait for offline below would otherwise pass without an outage.
    ASSERT_EQ(md->online, 1);
    // A stopped process keeps its sockets open, so requests go unanswered instead of being
    // refused. That gives time-outs and not connection errors.
    kill(server_, SIGSTOP);
    ASSERT_TRUE(Pump([&] { return md->online == 0; }, 6000));
    EXPECT_TRUE(Logged("code=145"));
    kill(server_, SIGCONT);
    ASSERT_TRUE(Pump([&] { return Logged("ModbusMasterDevice: slave_id=1 is now ONLINE"); }, 15000));
}

TEST_F(ModbusDevicesHost, RtuMasterPollsAPymodbusServerAcrossAPseudoTerminalPair) {
    const std::string server = folder_ + "/mbsS" + std::to_string(getpid());
    const std::string bus = folder_ + "/mbsM" + std::to_string(getpid());
    // The pair must exist before the server and the daemon open their ends of it.
    StartLine(server, bus);
    StartServer(server);
    // Set over TCP and read by the master over the serial line. 4660 is 0x1234 and 43981 is
    // 0xabcd; uint32_le takes the first register as the low word.
    Mbpoll("-r 20" + Tcp(port_) + " 4660 43981");
    VirtualDevice* d = Device("rtu", "{\"type\":\"master\",\"port\":\"" + bus + R"J(","baud":9600,"slave_id":3,"points":[
        {"name":"pair","type":3,"direction":1,"combine":"uint32_le","poll_interval":100,
         "registers":[{"address":20},{"address":21}]},
        {"name":"out","type":2,"direction":0,"modbus_address":30}]})J");
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(Pump([&] { return Value(d, "pair") == "UI32(2882343476)"; })) << Value(d, "pair");   // 0xabcd1234
    Receive(d, "out", "UI16(77)");
    // Each round runs a whole mbpoll process, and the worker stands still until it exits.
    ASSERT_TRUE(Pump([&] { return Values(Mbpoll("-r 30" + Tcp(port_))) == std::vector<std::string>{"77"}; }, 5000));
}

// Direction 0 points are served to the outside and direction 1 points take what a master writes:
// as on a master device, 1 means that values enter the point from the bus.
TEST_F(ModbusDevicesHost, SlaveServesPointsToMbpollAndTakesItsWrites) {
    const int port = port_ + 1;
    VirtualDevice* d = Device("s", "{\"type\":\"slave\",\"tcp_bind\":\"127.0.0.1\",\"tcp_port\":" +
                                       std::to_string(port) + R"J(,"points":[
        {"name":"count","type":2,"direction":0,"value":"UI16(1234)","modbus_address":0},
        {"name":"be","type":10,"direction":0,"value":"FLOAT(21.50)","combine":"float32_be",
         "registers":[{"address":2},{"address":3}]},
        {"name":"le","type":10,"direction":0,"value":"FLOAT(-3.25)","combine":"float32_le",
         "registers":[{"address":4},{"address":5}]},
        {"name":"sp","type":2,"direction":1,"modbus_address":10},
        {"name":"wide","type":3,"direction":1,"combine":"uint32_le","registers":[{"address":20},{"address":21}]}]})J");
    ASSERT_NE(d, nullptr);
    auto* sd = static_cast<ModbusSlaveDevice*>(d->modelContext);
    ASSERT_TRUE(Pump([&] { return ModbusDaemon_IsReady(&sd->daemon) == 1; }));
    // A ready daemon is not yet known to have the map and its port open, so it gets a moment
    // before the first poll.
    Run(200);
    EXPECT_EQ(Values(Mbpoll("-r 0" + Tcp(port))), (std::vector<std::string>{"1234"}));
    // mbpoll's default word order for floats is the low word first; -B the high word first.
    EXPECT_EQ(Values(Mbpoll("-t 4:float -B -r 2" + Tcp(port))), (std::vector<std::string>{"21.5"}));
    // 21.5 and -3.25 are exact in binary, so their printed text can be compared without a
    // tolerance.
    EXPECT_EQ(Values(Mbpoll("-t 4:float -r 4" + Tcp(port))), (std::vector<std::string>{"-3.25"}));
    // A write from outside becomes the point's current value.
    Mbpoll("-r 10" + Tcp(port) + " 42");
    ASSERT_TRUE(Pump([&] { return Value(d, "sp") == "UI16(42)"; })) << Value(d, "sp");
    // The fc=3 is the table the point lives in, not the function of the request: function 3 only
    // reads.
    EXPECT_TRUE(Logged("ModbusSlaveDevice: Received write for 'sp' fc=3 addr=10"));
    // A served value that changes goes into the map.
    VirtualPoint* count = nullptr;
    ASSERT_EQ(VirtualDevice_GetPoint(d, "count", &count), 0);
    ComValue v;
    ComValue_Clear(&v);
    ComValue_Parse("UI16(4321)", &v);
    ASSERT_EQ(VirtualPoint_ReceivedValue(count, &v), 0);
    ASSERT_TRUE(Pump([&] { return Values(Mbpoll("-r 0" + Tcp(port))) == std::vector<std::string>{"4321"}; }, 3000));
    // A pymodbus client reads the same map and writes two registers of one point at once.
    const std::string client = "/usr/bin/python3 -c \"from pymodbus.client import ModbusTcpClient\n"
                               "c = ModbusTcpClient('127.0.0.1', port=" + std::to_string(port) + ")\n"
                               "c.connect()\n"
                               "print(c.read_holding_registers(0, 1, slave=1).registers)\n"
                               "c.write_registers(20, [7, 1], slave=1)\n"
                               "c.close()\" 2>&1";
    // The output also holds whatever Python prints as a warning, so the list is searched for
    // instead of compared with the whole.
    EXPECT_NE(RunCommand(client).find("[4321]"), std::string::npos);
    // The low word comes first: 7 + 1 * 65536 = 65543.
    ASSERT_TRUE(Pump([&] { return Value(d, "wide") == "UI32(65543)"; })) << Value(d, "wide");
    // A new daemon serves the written value again.
    const int pid = sd->daemon.pid;
    kill(pid, SIGKILL);
    // Being ready is not enough as a condition: until the loss is noticed the record may still
    // describe the killed daemon, so the pid must have changed as well.
    ASSERT_TRUE(Pump([&] { return sd->daemon.pid != pid && ModbusDaemon_IsReady(&sd->daemon) == 1; }, 8000));
    Run(200);
    // SIGKILL leaves a process no chance to save anything, so the 42 can only have come back from
    // the device.
    EXPECT_EQ(Values(Mbpoll("-r 10" + Tcp(port))), (std::vector<std::string>{"42"}));
    // Deleting the device leaves no daemon and no socket.
    const std::string socketPath = sd->daemon.socketPath;
    const int last = sd->daemon.pid;
    ASSERT_EQ(MBS_Destroy(nullptr, d->id.text), 0);
    // A dead child keeps its pid until it is reaped, and kill with signal 0 would still find it;
    // hence this wait before the check.
    ASSERT_TRUE(Pump([] { return ModbusDaemon_PendingReaps() == 0; }, 3000));
    struct stat st;
    EXPECT_NE(stat(socketPath.c_str(), &st), 0);
    EXPECT_NE(kill(last, 0), 0);
}

// The configuration names no slave id, yet mbpoll gets its answer at address 1: that is the
// default.
TEST_F(ModbusDevicesHost, RtuSlaveAnswersMbpollOnAPseudoTerminal) {
    const std::string line = folder_ + "/mbsL" + std::to_string(getpid());
    const std::string peer = folder_ + "/mbsP" + std::to_string(getpid());
    StartLine(line, peer);
    VirtualDevice* d = Device("rtus", "{\"type\":\"slave\",\"port\":\"" + line + R"J(","baud":19200,"points":[
        {"name":"v","type":2,"direction":0,"value":"UI16(321)","modbus_address":7}]})J");
    ASSERT_NE(d, nullptr);
    auto* sd = static_cast<ModbusSlaveDevice*>(d->modelContext);
    ASSERT_TRUE(Pump([&] { return ModbusDaemon_IsReady(&sd->daemon) == 1; }));
    Run(200);
    // The parity is given because mbpoll assumes even parity by itself.
    EXPECT_EQ(Values(Mbpoll("-m rtu -b 19200 -P none -a 1 -r 7 " + peer)), (std::vector<std::string>{"321"}));
    // The poll above ran while the worker stood still, so the news of a connected master is taken
    // in only now.
    EXPECT_TRUE(Pump([&] { return sd->masterConnected == 1; }, 3000));
}

}  // namespace
