// Communication line blocks against real peers: a pseudo-terminal pair for the serial
// chain, a loopback listener for TCP, multicast and broadcast datagrams for UDP, all in
// a network namespace of the test's own (loopback up), on the manual clock.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "VanuCore/Libs/Buffer.h"
#include "VanuCore/com/wComNetwork.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/hardware/Serial.h"
#include "VanuCore/logics/blocks/LineBlocks.h"
#include "VanuCore/net/TCPClient.h"
#include "VanuCore/net/UDPBroadcast.h"
#include "VanuCore/net/UDPMulticast.h"
#include "tests/logics/LogicsFixtures.h"
#include "tests/net/HTTPTestPeer.h"
#include "tests/support/FrameTestKit.h"
#include "tests/support/PtyPair.h"
#include "tests/support/TestSupport.h"

namespace logics_test {
namespace {

// Type codes, which also fix how blocks can be chained. kSerial and kTCP put out a CARRIER_LINE,
// kDataLink turns one into a NETWORK_LINE, and kUDP puts out a NETWORK_LINE directly. kNetwork
// takes a NETWORK_LINE and gives one, so network blocks can be stacked.
constexpr u32 kSerial = 1101, kTCP = 1102, kDataLink = 1112, kUDP = 1114, kNetwork = 1121;

// A Service message with function STRING(Core) and a body, as the network layer carries it.
Bytes ServiceMessage(const std::string& body) {
    // The header ends with the text Core and its zero byte. The body follows without the header
    // being adjusted, so its length is not recorded there.
    Bytes m = FromHex("01 22 00 01 01 01 00 00 0c 43 6f 72 65 00");
    m.insert(m.end(), body.begin(), body.end());
    return m;
}
// The server's time message: Service, method STRING "UTC", form 2, u64 ms.
const Bytes kTimeMessage = FromHex("01 82 00 00 01 01 00 00 0c 55 54 43 00 02 00 00 01 8b cf e5 68 00");

// Stands in for the worker's sleep: time in these tests is the manual clock, and waiting for real
// would just slow the passes.
void NoSleep(u32) {}

// What sits above the top network block of a chain: hands out queued bodies as
// Service messages of function "Core", records the bodies that arrive.
struct Upper {
    // Bodies still to be sent, oldest first. One leaves the list when the layer below asks for it,
    // so a body still here was never fetched.
    std::vector<std::string> outbox;
    std::vector<std::string> received;
    // Returns 1 with the message filled in, or 0 when there is nothing to send. Erasing the front
    // entry makes sure each body is handed out once.
    static int Next(void* context, ComMessage* out, u64) {
        auto* u = static_cast<Upper*>(context);
        if (u->outbox.empty()) return 0;
        out->type = ComMessage_Type_Service;
        ComValue_SetString(&out->function, "Core", 0);
        Buffer_AddBuffer(&out->buffer, u->outbox.front().data(), static_cast<u32>(u->outbox.front().size()));
        u->outbox.erase(u->outbox.begin());
        return 1;
    }
    static int Received(void* context, ComMessage* message, u64) {
        auto* u = static_cast<Upper*>(context);
        // Copies the unread part of the buffer, which is what remains after the layers below have
        // taken their headers off.
        u->received.emplace_back(reinterpret_cast<const char*>(message->buffer.readPtr), message->buffer.unread);
        return 1;
    }
    // The line keeps a pointer to this object, so it must stay at its address for as long as the
    // application is being run.
    void Attach(LogicsNetworkLine* line) {
        line->upper.context = this;
        line->upper.NextMessage = Next;
        line->upper.MessageReceived = Received;
    }
};

// Data frames in a byte stream (heartbeats and handshakes skipped): their payloads.
std::vector<Bytes> DataFrames(Bytes* stream) {
    // A frame is a mode byte, a two-byte length with the high byte first and two more header
    // bytes, then the payload and two trailing bytes. A frame without payload has no trailing
    // bytes: length 20 takes 5 + 20 + 2 = 27 bytes, length 0 takes 5.
    std::vector<Bytes> out;
    size_t at = 0;
    while (at + 5 <= stream->size()) {
        const u8 mode = (*stream)[at];
        if (mode != 0xFF && mode != 0xAA && mode != 0xAB && mode != 0xAC) {
            // Not the start of a frame: move on one byte until a known mode byte turns up.
            at++;
            continue;
        }
        const size_t n = static_cast<size_t>((*stream)[at + 1]) << 8 | (*stream)[at + 2];
        const size_t whole = 5 + n + (n > 0 ? 2 : 0);
        // The rest of this frame has not arrived yet. It stays in the stream for the next call.
        if (at + whole > stream->size()) break;
        if (mode == 0xFF && n > 0) out.emplace_back(stream->begin() + at + 5, stream->begin() + at + 5 + n);
        at += whole;
    }
    // Drops just what was taken or skipped, so a caller can keep appending to the same stream.
    stream->erase(stream->begin(), stream->begin() + static_cast<long>(at));
    return out;
}

// Searches the whole payload because message headers stand before the body.
bool Contains(const Bytes& payload, const std::string& body) {
    return std::string(payload.begin(), payload.end()).find(body) != std::string::npos;
}

// Blocks and link tasks live on the manual clock while the kernel moves bytes in real time. Pass
// and RunUntil join the two: they advance the clock in small steps and now and then really wait. A
// test that disposes its application itself must clear apps_ too, or TearDown would dispose it
// again.
class LineBlocksTest : public LogicsRuntimeTest {
protected:
    void SetUp() override {
        LogicsRuntimeTest::SetUp();
        // Has to come before the test opens a socket, since a socket stays in the namespace it was
        // created in. Without the right to make a namespace the test is skipped, not failed.
        if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace: " << strerror(errno);
        ASSERT_EQ(std::system("ip link set lo up && ip link set lo multicast on && "
                              "ip route add 224.0.0.0/4 dev lo src 127.0.0.1 && "
                              "ip route add default dev lo src 127.0.0.1"),
                  0);
        clock_ = {1700000000000ull, 100000, 0};
        // The clock source is set before the worker starts, so the worker sees manual time from
        // the beginning.
        SystemClock_UseManual(&clock_);
        g_StateMachineWorker_Sleep = NoSleep;
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    }
    void TearDown() override {
        // Applications go before the worker, because their blocks have link tasks registered with
        // it.
        for (LogicsApp* app : apps_) LogicsApp_Dispose(app);
        apps_.clear();
        StateMachineWorker_Dispose();
        SystemClock_SetSource(nullptr);
        // One test points the board path at a pseudo-terminal; the default is restored for the
        // tests after it.
        Serial_SetBoardPath(Serial_DefaultBoardPath);
        LogicsRuntimeTest::TearDown();
    }
    // One pass of the application and one of the worker (the link tasks), stepMS later.
    void Pass(LogicsApp* app, u64 stepMS = 2) {
        // Application and worker see the same moment, the first in seconds and the second in
        // milliseconds: 100002 ms is handed to the application as 100.002.
        clock_.monotonicMS += stepMS;
        LogicsApp_Work(app, static_cast<double>(clock_.monotonicMS) / 1000.0, -1);
        const u64 now = clock_.monotonicMS;
        StateMachineWorker_Work(&now);
    }
    // The condition is tested before each pass and once after the last, so it may do work itself,
    // such as accepting or draining. The defaults give 3000 * 2 ms = 6 s of manual time, with a
    // real pause of 200 microseconds every 50 passes.
    bool RunUntil(LogicsApp* app, const std::function<bool()>& done, int passes = 3000, u64 stepMS = 2) {
        for (int i = 0; i < passes; i++) {
            if (done()) return true;
            Pass(app, stepMS);
            if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));  // let the kernel move bytes
        }
        return done();
    }
    // Passes until the peer's side (read by drain into a byte stream) holds a data
    // frame: the data frames' payloads, empty when none came within the bound.
    std::vector<Bytes> AwaitFrames(LogicsApp* app, const std::function<void(Bytes*)>& drain) {
        // Kept across the passes, because a frame may arrive in pieces and DataFrames leaves the
        // unfinished part in it.
        Bytes stream;
        std::vector<Bytes> frames;
        RunUntil(app, [&] {
            drain(&stream);
            for (Bytes& f : DataFrames(&stream)) frames.push_back(f);
            return !frames.empty();
        });
        return frames;
    }
    LogicsApp* Make(const std::string& blocks) {
        LogicsApp* app = nullptr;
        EXPECT_EQ(Build(Doc(blocks), &app), 0) << blocks;
        return app;
    }
    // Returns the address of the live output, not a copy: reading it later gives the newer value,
    // and a line found this way can be attached to. It is valid until the application is disposed.
    template <typename T>
    T* Out(LogicsApp* app, int id, const char* kind, const char* name) {
        void* p = nullptr;
        EXPECT_EQ(LogicsBlock_GetOutput(LogicsApp_GetBlock(app, id), kind, name, &p), 1) << id << name;
        return static_cast<T*>(p);
    }
    // The block keeps the address, so tests switch an input by assigning to their own variable
    // between passes.
    static void Connect(LogicsApp* app, int id, const char* name, void* var) {
        void** slot = nullptr;
        ASSERT_EQ(LogicsBlock_GetInput(LogicsApp_GetBlock(app, id), LogicsPinKind_BOOL, name, &slot), 1);
        *slot = var;
    }
    // Serial chain: carrier 1, data link 2, network 3, in the order given.
    static std::string SerialChain(const std::string& port, std::vector<int> order = {1, 2, 3}) {
        // The order changes where blocks stand in the document, not their ids or wires. With {3,
        // 2, 1} the network block is wired to a data link that is listed after it.
        std::string blocks = "[";
        for (size_t i = 0; i < order.size(); i++) {
            if (i) blocks += ",";
            if (order[i] == 1) blocks += Block(1, kSerial, ",\"constant\":{\"Port\":\"" + port + "\",\"Baud\":115200}");
            if (order[i] == 2)
                blocks += Block(2, kDataLink, ",\"input\":[" + Wire("CARRIER_LINE", "Carrier", 1, "Carrier") + "]");
            if (order[i] == 3)
                blocks += Block(3, kNetwork, ",\"input\":[" + Wire("NETWORK_LINE", "Network", 2, "Network") + "]");
        }
        return blocks + "]";
    }
    // SystemClock gets a pointer to this, so the tests set time by writing to it. TearDown takes
    // the source away before the fixture is destroyed.
    SystemClockManual clock_{};
};

// The same chain is listed with its blocks in three orders, and messages must pass in both
// directions each time, so wiring cannot depend on a producer standing before its consumer.
TEST_F(LineBlocksTest, SerialChainCarriesMessagesBothWaysInAnyBlockOrder) {
    for (const std::vector<int>& order : {std::vector<int>{1, 2, 3}, std::vector<int>{3, 2, 1}, std::vector<int>{2, 3, 1}}) {
        PtyPair pty;
        ASSERT_FALSE(pty.path.empty());
        LogicsApp* app = Make(SerialChain(pty.path, order));
        ASSERT_NE(app, nullptr);
        Upper upper;
        upper.Attach(Out<LogicsNetworkLine>(app, 3, "NETWORK_LINE", "Network"));
        upper.outbox.push_back("from the block");
        const std::vector<Bytes> frames = AwaitFrames(app, [&](Bytes* b) { pty.Drain(b); });
        ASSERT_FALSE(frames.empty()) << order[0];
        EXPECT_TRUE(Contains(frames[0], "from the block"));
        ASSERT_TRUE(pty.Send(Frame(ServiceMessage("from the peer"))));
        ASSERT_TRUE(RunUntil(app, [&] { return !upper.received.empty(); })) << order[0];
        EXPECT_EQ(upper.received[0], "from the peer");
        EXPECT_EQ(*Out<u8>(app, 2, "BOOL", "Error"), 0);
        EXPECT_EQ(*Out<u8>(app, 3, "BOOL", "Error"), 0);
        // Disposed inside the loop because the line points to upper, which ends with this round,
        // as does the pseudo-terminal.
        LogicsApp_Dispose(app);
        apps_.clear();
    }
}

TEST_F(LineBlocksTest, StackedNetworkBlocksEachAddTheirHeader) {
    PtyPair pty;
    const std::string blocks = SerialChain(pty.path, {3, 2, 1});
    // Cuts the closing bracket off the finished array to append a fourth block, a network block on
    // top of the first one.
    LogicsApp* app = Make(blocks.substr(0, blocks.size() - 1) + "," +
                          Block(4, kNetwork, ",\"input\":[" + Wire("NETWORK_LINE", "Network", 3, "Network") + "]") + "]");
    ASSERT_NE(app, nullptr);
    Upper upper;
    upper.Attach(Out<LogicsNetworkLine>(app, 4, "NETWORK_LINE", "Network"));
    // The peer sends first in this test, so the port has to be open before its bytes go out.
    ASSERT_TRUE(RunUntil(app, [&] { return Instance<Logics_SerialCarrier>(app, 1)->serial.open == 1; }));
    // In: the lower layer's message carries the upper layer's whole message as its body.
    const Bytes inner = ServiceMessage("through two");
    // A whole message serves as the body of another. Block 3 removes the outer header and block 4
    // the inner one, leaving the plain text for upper.
    ASSERT_TRUE(pty.Send(Frame(ServiceMessage(std::string(inner.begin(), inner.end())))));
    ASSERT_TRUE(RunUntil(app, [&] { return !upper.received.empty(); }));
    EXPECT_EQ(upper.received[0], "through two");
    // Out: two headers before the body.
    upper.outbox.push_back("two headers");
    const std::vector<Bytes> frames = AwaitFrames(app, [&](Bytes* b) { pty.Drain(b); });
    ASSERT_FALSE(frames.empty());
    const std::string text(frames[0].begin(), frames[0].end());
    ASSERT_NE(text.find("two headers"), std::string::npos);
    // Each header carries the message's function: it shows twice before the body.
    EXPECT_LT(text.find("Core"), text.rfind("Core"));
    EXPECT_LT(text.rfind("Core"), text.find("two headers"));
}

TEST_F(LineBlocksTest, DisableInputsStopAndRestartEachDirection) {
    PtyPair pty;
    LogicsApp* app = Make(SerialChain(pty.path));
    // Both inputs are connected from the start with 0, which leaves both directions running.
    u8 disableRX = 0, disableTX = 0;
    Connect(app, 2, "DisableRX", &disableRX);
    Connect(app, 2, "DisableTX", &disableTX);
    Upper upper;
    upper.Attach(Out<LogicsNetworkLine>(app, 3, "NETWORK_LINE", "Network"));
    Bytes stream;
    // Up and running first.
    ASSERT_TRUE(RunUntil(app, [&] { return Instance<Logics_SerialCarrier>(app, 1)->serial.open == 1; }));
    ASSERT_TRUE(pty.Send(Frame(ServiceMessage("one"))));
    ASSERT_TRUE(RunUntil(app, [&] { return upper.received.size() == 1; }));

    disableRX = 1;
    // Gives the link 40 ms of manual time to stop reading before the frame is sent.
    for (int i = 0; i < 20; i++) Pass(app);
    ASSERT_TRUE(pty.Send(Frame(ServiceMessage("ignored"))));
    for (int i = 0; i < 300; i++) Pass(app);
    EXPECT_EQ(upper.received.size(), 1u) << "no frames read while RX is off";
    disableRX = 0;
    ASSERT_TRUE(pty.Send(Frame(ServiceMessage("two"))));
    // Waits for the last body to be "two" and does not count: bytes of the ignored frame may have
    // waited in the terminal and be read once RX is on again.
    ASSERT_TRUE(RunUntil(app, [&] { return !upper.received.empty() && upper.received.back() == "two"; }));

    disableTX = 1;
    for (int i = 0; i < 20; i++) Pass(app);
    pty.Drain(&stream);
    // Throws away what was sent before the stop took effect, so the check below covers just the
    // time with TX off.
    stream.clear();
    upper.outbox.push_back("held back");
    for (int i = 0; i < 300; i++) Pass(app);
    pty.Drain(&stream);
    EXPECT_TRUE(DataFrames(&stream).empty()) << "nothing sent while TX is off";
    // The body was not even fetched. Had the link taken and dropped it, the outbox would be empty
    // and the message lost; instead it goes out once TX is on again.
    EXPECT_EQ(upper.outbox.size(), 1u);
    disableTX = 0;
    const std::vector<Bytes> frames = AwaitFrames(app, [&](Bytes* b) { pty.Drain(b); });
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(Contains(frames[0], "held back"));
}

// Ports are refused at two points. A path that is bad by itself is turned down when the block is
// built, which leaves the carrier line empty and gives the data link an Error. A path that looks
// right but is no line device is turned down at opening, which counts as a retry and not as an
// error.
TEST_F(LineBlocksTest, SerialPortsThatAreNoLineDeviceAreNeverOpened) {
    PtyPair pty;
    PtyPair board;
    // The board path is a working terminal here, so being reserved for the board is the one reason
    // left to refuse it.
    ASSERT_EQ(Serial_SetBoardPath(board.path.c_str()), 0);
    ASSERT_TRUE(WriteWholeFile("/dev/shm/vanu-line-regular", "not a device"));
    const std::string outside = folder_ + "/file";
    ASSERT_TRUE(WriteWholeFile(outside, "x"));
    struct Case {
        const char* what;
        std::string port;
        bool dataLinkError;  // refused at construction: the line stays empty
    } cases[] = {
        {"a regular file outside /dev", outside, true},
        {"climbing out of /dev", "/dev/../" + outside.substr(1), true},
        {"the board line", board.path, true},
        {"empty", "", true},
        {"a regular file under /dev", "/dev/shm/vanu-line-regular", false},
    };
    for (const Case& c : cases) {
        // Taken after both terminals are open, so a difference at the end comes from the chain,
        // including a descriptor that was opened for checking and not closed.
        const int before = OpenDescriptorCount();
        LogicsApp* app = Make(SerialChain(c.port));
        ASSERT_NE(app, nullptr) << c.what;
        // 4000 passes of 5 ms.
        for (int i = 0; i < 4000; i++) Pass(app, 5);  // 20 s: the link retries its open three times
        EXPECT_EQ(*Out<u8>(app, 2, "BOOL", "Error"), c.dataLinkError ? 1 : 0) << c.what;
        auto* carrier = Instance<Logics_SerialCarrier>(app, 1);
        EXPECT_EQ(carrier->serial.open, 0) << c.what;
        EXPECT_EQ(OpenDescriptorCount(), before) << c.what;
        LogicsApp_Dispose(app);
        apps_.clear();
    }
    // /dev/shm is not private to the test, so the file would otherwise stay behind.
    unlink("/dev/shm/vanu-line-regular");
}

TEST_F(LineBlocksTest, AMissingSerialDeviceIsRetriedWithoutError) {
    PtyPair pty;
    // The process id keeps runs side by side from using the same name, and the unlink clears one
    // left by an earlier run.
    const std::string link = "/dev/shm/vanu-line-" + std::to_string(getpid());
    unlink(link.c_str());
    LogicsApp* app = Make(SerialChain(link));
    Upper upper;
    upper.Attach(Out<LogicsNetworkLine>(app, 3, "NETWORK_LINE", "Network"));
    // 5 s of manual time with no device: the link keeps trying, without an Error and without an
    // open port.
    for (int i = 0; i < 1000; i++) Pass(app, 5);
    EXPECT_EQ(*Out<u8>(app, 2, "BOOL", "Error"), 0);
    EXPECT_EQ(Instance<Logics_SerialCarrier>(app, 1)->serial.open, 0);
    ASSERT_EQ(symlink(pty.path.c_str(), link.c_str()), 0);  // the device appears
    // The link may be waiting between two tries when the device appears, so up to 4000 * 5 ms = 20
    // s is allowed.
    ASSERT_TRUE(RunUntil(app, [&] { return Instance<Logics_SerialCarrier>(app, 1)->serial.open == 1; }, 4000, 5));
    for (int i = 0; i < 5; i++) Pass(app);
    ASSERT_TRUE(pty.Send(Frame(ServiceMessage("late"))));
    ASSERT_TRUE(RunUntil(app, [&] { return !upper.received.empty(); }));
    unlink(link.c_str());
}

// A loopback listener that accepts one connection at a time.
struct Listener {
    int fd = -1;
    u16 port = 0;
    int conn = -1;
    // The listener is non-blocking because tests call Accept from the same thread that runs the
    // client; a blocking accept would stop the passes that make the client connect.
    Listener() {
        fd = ListenLoopback(4, &port);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    ~Listener() {
        if (conn >= 0) close(conn);
        close(fd);
    }
    // Returns false when no connection is waiting. A new one replaces the old, which is closed
    // here. It is made non-blocking explicitly, since Linux does not pass that setting on from the
    // listener.
    bool Accept() {
        const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) return false;
        if (conn >= 0) close(conn);
        conn = c;
        return true;
    }
    // Reads until nothing is waiting or the other side has closed, and does nothing while there is
    // no connection.
    void Drain(Bytes* into) {
        u8 b[4096];
        ssize_t n;
        while (conn >= 0 && (n = recv(conn, b, sizeof(b), 0)) > 0) into->insert(into->end(), b, b + n);
    }
};

// The port goes into the JSON as written, so a caller can pass 1.5, -1 or a quoted text as well as
// a proper number.
std::string TCPChain(const std::string& address, const std::string& port) {
    return "[" + Block(1, kTCP, ",\"constant\":{\"Address\":\"" + address + "\",\"Port\":" + port + "}") + "," +
           Block(2, kDataLink, ",\"input\":[" + Wire("CARRIER_LINE", "Carrier", 1, "Carrier") + "]") + "," +
           Block(3, kNetwork, ",\"input\":[" + Wire("NETWORK_LINE", "Network", 2, "Network") + "]") + "]";
}

TEST_F(LineBlocksTest, TCPChainCarriesMessagesAndReconnectsAfterThePeerCloses) {
    Listener peer;
    LogicsApp* app = Make(TCPChain("127.0.0.1", std::to_string(peer.port)));
    Upper upper;
    upper.Attach(Out<LogicsNetworkLine>(app, 3, "NETWORK_LINE", "Network"));
    ASSERT_TRUE(RunUntil(app, [&] { return peer.Accept(); }));
    upper.outbox.push_back("over tcp");
    const std::vector<Bytes> frames = AwaitFrames(app, [&](Bytes* b) { peer.Drain(b); });
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(Contains(frames[0], "over tcp"));
    const Bytes in = Frame(ServiceMessage("back"));
    // MSG_NOSIGNAL turns a send on a closed connection into a failed check; otherwise the signal
    // would end the test process.
    ASSERT_EQ(send(peer.conn, in.data(), in.size(), MSG_NOSIGNAL), static_cast<ssize_t>(in.size()));
    ASSERT_TRUE(RunUntil(app, [&] { return !upper.received.empty(); }));
    EXPECT_EQ(upper.received[0], "back");

    close(peer.conn);
    // Marks the descriptor as gone. Otherwise the next Accept would close the same number again,
    // which may by then belong to another socket.
    peer.conn = -1;
    // The link drops the dead connection at its deadline and connects again.
    ASSERT_TRUE(RunUntil(app, [&] { return peer.Accept(); }, 6000, 5));
    const Bytes again = Frame(ServiceMessage("again"));
    ASSERT_EQ(send(peer.conn, again.data(), again.size(), MSG_NOSIGNAL), static_cast<ssize_t>(again.size()));
    // The same Upper is still attached: reconnecting happens below the line, and nothing has to be
    // wired again.
    ASSERT_TRUE(RunUntil(app, [&] { return upper.received.size() == 2; }));
    EXPECT_EQ(upper.received[1], "again");
    EXPECT_EQ(*Out<u8>(app, 1, "BOOL", "Error"), 0);
}

// A bad address or port is refused when the block is built, so there is no client and the data
// link above sees an empty line. 70000 cut to 16 bits would be 4464, a valid but wrong port, and
// 65536 would be 0. The name of 254 letters is one longer than DNS allows.
TEST_F(LineBlocksTest, BadTCPSettingsGiveErrorAndNoSocket) {
    const std::string longName(254, 'a');
    struct Case {
        const char* address;
        std::string port;
    } cases[] = {
        {"127.0.0.1", "0"},      {"127.0.0.1", "-1"},   {"127.0.0.1", "1.5"}, {"127.0.0.1", "65536"},
        {"127.0.0.1", "70000"},  {"", "80"},            {"a b", "80"},        {longName.c_str(), "80"},
        {"127.0.0.1", "\"abc\""}, {"host/../x", "80"},
    };
    for (const Case& c : cases) {
        const int before = OpenDescriptorCount();
        LogicsApp* app = Make(TCPChain(c.address, c.port));
        ASSERT_NE(app, nullptr) << c.address << " " << c.port;
        for (int i = 0; i < 50; i++) Pass(app);
        EXPECT_EQ(*Out<u8>(app, 1, "BOOL", "Error"), 1) << c.address << " " << c.port;
        EXPECT_EQ(Instance<Logics_TCPCarrier>(app, 1)->client, nullptr) << c.port;
        EXPECT_EQ(*Out<u8>(app, 2, "BOOL", "Error"), 1) << "an empty carrier line" << c.port;
        EXPECT_EQ(OpenDescriptorCount(), before) << c.port;
        LogicsApp_Dispose(app);
        apps_.clear();
    }
}

// With no carrier wired at all the data link makes no task and reports no Error, unlike one wired
// to a carrier that was refused.
TEST_F(LineBlocksTest, AnUnconnectedCarrierLeavesTheDataLinkIdle) {
    LogicsApp* app = Make("[" + Block(2, kDataLink) + "]");
    for (int i = 0; i < 50; i++) Pass(app);
    EXPECT_EQ(*Out<u8>(app, 2, "BOOL", "Error"), 0);
    EXPECT_EQ(Instance<Logics_wComDataLink>(app, 2)->task, nullptr);
}

int DatagramSocket() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Without SO_BROADCAST the kernel refuses to send to 255.255.255.255.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Bound to loopback with port 0, so the kernel picks a free port. The caller closes the
    // descriptor.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return fd;
}

TEST_F(LineBlocksTest, UDPChainsTakeAPeersFramesAndNeverSetTheClock) {
    struct Case {
        const char* what;
        const char* group;
        const char* to;
    } cases[] = {
        {"multicast", "239.1.2.3", "239.1.2.3"},
        {"broadcast", "", "255.255.255.255"},
    };
    for (const Case& c : cases) {
        LogicsApp* app = Make("[" + Block(2, kNetwork, ",\"input\":[" + Wire("NETWORK_LINE", "Network", 1, "Network") + "]") +
                              "," + Block(1, kUDP, ",\"constant\":{\"GroupIP\":\"" + std::string(c.group) + "\"}") + "]");
        ASSERT_NE(app, nullptr);
        auto* udp = Instance<Logics_UDPDataLink>(app, 1);
        // A group address selects multicast and an empty one broadcast; exactly one of the two
        // objects may exist.
        EXPECT_EQ(udp->multicast != nullptr, c.group[0] != 0) << c.what;
        EXPECT_EQ(udp->broadcast != nullptr, c.group[0] == 0) << c.what;
        Upper upper;
        upper.Attach(Out<LogicsNetworkLine>(app, 2, "NETWORK_LINE", "Network"));
        // A datagram sent before the block's socket is ready would be lost, so the chain gets 100
        // ms of manual time first.
        for (int i = 0; i < 50; i++) Pass(app);
        const int fd = DatagramSocket();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        // The document sets no Port, so this is the one the block uses by default.
        to.sin_port = htons(47241);
        inet_aton(c.to, &to.sin_addr);
        const u64 wallBefore = clock_.realtimeMS;
        for (const Bytes& payload : {kTimeMessage, ServiceMessage("by datagram")}) {
            // One datagram carries one complete frame, in the same framing as the serial and TCP
            // streams.
            const Bytes frame = Frame(payload);
            ASSERT_EQ(sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
                      static_cast<ssize_t>(frame.size()))
                << c.what << strerror(errno);
        }
        ASSERT_TRUE(RunUntil(app, [&] { return !upper.received.empty(); })) << c.what;
        EXPECT_EQ(upper.received.back(), "by datagram") << c.what;
        EXPECT_EQ(clock_.realtimeMS, wallBefore) << c.what << ": a time message set the clock";
        close(fd);
        LogicsApp_Dispose(app);
        apps_.clear();
    }
}

// 70000 - 65536 = 4464 is the port a plain cut to 16 bits would have opened.
TEST_F(LineBlocksTest, UDPPortOutOfRangeIsRefusedNotWrapped) {
    LogicsApp* app = Make("[" + Block(1, kUDP, ",\"constant\":{\"Port\":70000}") + "]");
    for (int i = 0; i < 50; i++) Pass(app);
    EXPECT_EQ(*Out<u8>(app, 1, "BOOL", "Error"), 1);
    auto* udp = Instance<Logics_UDPDataLink>(app, 1);
    EXPECT_EQ(udp->broadcast, nullptr);
    EXPECT_EQ(udp->multicast, nullptr);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(4464);
    // The zero address covers all interfaces, so the bind would fail if the block had opened 4464.
    // The namespace keeps sockets of other programs out of the way.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << "nothing holds 4464";
    close(fd);
}

// Traffic flowing both ways through every chain, then the application goes: whatever
// the order of consumers and producers, nothing calls into a freed block (ASan).
TEST_F(LineBlocksTest, DisposalWithTrafficFlowingInEitherOrderAndRebuildsLeaveNothing) {
    PtyPair pty;
    Listener peer;
    // Builds three chains in one document: serial 1-2-3, TCP 4-5-6 and UDP 7-8-9, the last with
    // two stacked network blocks. The flag puts the network blocks before or after the blocks that
    // feed them, and with that changes the block order the application works through.
    auto doc = [&](bool consumersFirst) {
        std::vector<std::string> producers = {
            Block(1, kSerial, ",\"constant\":{\"Port\":\"" + pty.path + "\"}"),
            Block(2, kDataLink, ",\"input\":[" + Wire("CARRIER_LINE", "Carrier", 1, "Carrier") + "]"),
            Block(4, kTCP, ",\"constant\":{\"Address\":\"127.0.0.1\",\"Port\":" + std::to_string(peer.port) + "}"),
            Block(5, kDataLink, ",\"input\":[" + Wire("CARRIER_LINE", "Carrier", 4, "Carrier") + "]"),
            Block(7, kUDP, ",\"constant\":{\"GroupIP\":\"239.1.2.3\"}"),
        };
        std::vector<std::string> consumers = {
            Block(3, kNetwork, ",\"input\":[" + Wire("NETWORK_LINE", "Network", 2, "Network") + "]"),
            Block(6, kNetwork, ",\"input\":[" + Wire("NETWORK_LINE", "Network", 5, "Network") + "]"),
            Block(8, kNetwork, ",\"input\":[" + Wire("NETWORK_LINE", "Network", 7, "Network") + "]"),
            Block(9, kNetwork, ",\"input\":[" + Wire("NETWORK_LINE", "Network", 8, "Network") + "]"),
        };
        std::vector<std::string> all = consumersFirst ? consumers : producers;
        for (const std::string& b : consumersFirst ? producers : consumers) all.push_back(b);
        std::string text = "[";
        for (size_t i = 0; i < all.size(); i++) text += (i ? "," : "") + all[i];
        return text + "]";
    };
    // Warm up once so lazily made process state (resolver, worker lists) is not counted.
    {
        LogicsApp* app = Make(doc(false));
        for (int i = 0; i < 20; i++) Pass(app);
        LogicsApp_Dispose(app);
        apps_.clear();
    }
    const u64 tick = clock_.monotonicMS;
    // Lets the worker drop the tasks of the warm-up application, so that they are not part of the
    // counts taken next.
    StateMachineWorker_Work(&tick);
    const int fdsBefore = OpenDescriptorCount();
    const u32 tasksBefore = g_StateMachineWorker.tasks.count + g_StateMachineWorker.prioTasks.count;
    // Declared outside the loop so that they outlive each application attached to them, and so
    // that received adds up over all rounds.
    Upper uppers[3];
    for (int round = 0; round < 100; round++) {
        // Odd rounds list the consumers first, even rounds the producers.
        LogicsApp* app = Make(doc(round % 2 == 1));
        ASSERT_NE(app, nullptr);
        uppers[0].Attach(Out<LogicsNetworkLine>(app, 3, "NETWORK_LINE", "Network"));
        uppers[1].Attach(Out<LogicsNetworkLine>(app, 6, "NETWORK_LINE", "Network"));
        uppers[2].Attach(Out<LogicsNetworkLine>(app, 9, "NETWORK_LINE", "Network"));
        // Replaces whatever the last round left unsent, so each application starts with three
        // bodies waiting on each chain.
        for (Upper& u : uppers) u.outbox.assign(3, "round " + std::to_string(round));
        for (int i = 0; i < 40; i++) {
            Pass(app);
            if (i == 20) {
                ASSERT_TRUE(pty.Send(Frame(ServiceMessage("peer"))));
            }
            // The connection may come in at any pass, so it is tried each time and the result is
            // not needed.
            peer.Accept();
            Bytes sink;
            // Reading the peers' side empty keeps their buffers from filling up and holding back
            // the chains' output.
            pty.Drain(&sink);
            peer.Drain(&sink);
        }
        // Disposed without stopping the links first, because going away in the middle of traffic
        // is what is being tested.
        LogicsApp_Dispose(app);
        apps_.clear();
        // The tasks go at the worker's next visit; descriptors at once.
        const u64 now = clock_.monotonicMS;
        StateMachineWorker_Work(&now);
        if (peer.conn >= 0) {
            // Closes the peer's end so that it does not count as a leftover and the next round
            // starts with a connection of its own.
            close(peer.conn);
            peer.conn = -1;
        }
    }
    // Guards against passing with idle chains. The UDP chain is left out of the sum, as this test
    // sends it no datagrams.
    EXPECT_GT(uppers[0].received.size() + uppers[1].received.size(), 0u) << "traffic did flow";
    EXPECT_EQ(OpenDescriptorCount(), fdsBefore);
    // Both worker lists are added up, so a task left over in either of them shows.
    EXPECT_EQ(g_StateMachineWorker.tasks.count + g_StateMachineWorker.prioTasks.count, tasksBefore);
}

}  // namespace
}  // namespace logics_test
