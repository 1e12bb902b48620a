// The multicast and broadcast links on loopback inside a network namespace of the
// test's own (lo with multicast and a default route), so nothing leaves the machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "VanuCore/Libs/Buffer.h"
#include "VanuCore/Libs/CRC.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/net/UDPBroadcast.h"
#include "VanuCore/net/UDPMulticast.h"
#include "tests/support/FrameTestKit.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr u16 kPort = 47241;
constexpr char kGroup[] = "239.1.2.3";

// The network message of a Service with function STRING(Core) (the layout's example) and a body.
std::vector<u8> ServiceMessage(const std::string& body) {
    std::vector<u8> m = FromHex("01 22 00 01 01 01 00 00 0c 43 6f 72 65 00");
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// The server's time message: Service, method STRING "UTC", form 2, u64 ms.
const std::vector<u8> kTimeMessage = FromHex("01 82 00 00 01 01 00 00 0c 55 54 43 00 02 00 00 01 8b cf e5 68 00");

// The layer above a link: hands out queued payloads, records what arrives and from where.
template <typename Link>
struct Upper {
    Link* link = nullptr;
    std::vector<std::vector<u8>> outbox;
    std::vector<std::vector<u8>> received;
    std::vector<sockaddr_in> sources;

    static int Next(void* context, ComMessage* out, u64) {
        auto* u = static_cast<Upper*>(context);
        if (u->outbox.empty()) return 0;
        Buffer_AddBuffer(&out->buffer, u->outbox.front().data(), static_cast<u32>(u->outbox.front().size()));
        u->outbox.erase(u->outbox.begin());
        return 1;
    }
    static int Received(void* context, ComMessage* message, u64) {
        auto* u = static_cast<Upper*>(context);
        u->received.emplace_back(message->buffer.readPtr, message->buffer.readPtr + message->buffer.unread);
        u->sources.push_back(u->link->source);
        return 1;
    }
    void Attach(Link* l) {
        link = l;
        l->funcOut.context = this;
        l->funcOut.NextMessage = Next;
        l->funcOut.MessageReceived = Received;
    }
};

int TestSocket(bool broadcast) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (broadcast) setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return fd;
}

u16 LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

void SendTo(int fd, const char* address, const std::vector<u8>& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    inet_aton(address, &to.sin_addr);
    ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(bytes.size()));
}

class UDPLinksHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace: " << strerror(errno);
        int rc = std::system(
            "ip link set lo up && ip link set lo multicast on && "
            "ip route add 224.0.0.0/4 dev lo src 127.0.0.1 && ip route add default dev lo src 127.0.0.1");
        ASSERT_EQ(rc, 0);
        clock_ = {1700000000000ull, 1000, 0};
        SystemClock_UseManual(&clock_);
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    }
    void TearDown() override {
        StateMachineWorker_Dispose();
        SystemClock_SetSource(nullptr);
    }
    // Steps both links (b may be null) until done() or the wall-clock budget ends.
    template <typename Link>
    void Run(Link* a, Link* b, const std::function<bool()>& done, void (*work)(Link*, u64), u64 stepMS = 1) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!done() && std::chrono::steady_clock::now() < end) {
            clock_.monotonicMS += stepMS;
            work(a, clock_.monotonicMS);
            if (b != nullptr) work(b, clock_.monotonicMS);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    SystemClockManual clock_{};
};

TEST_F(UDPLinksHostTest, MulticastLinksExchangeFramesAndKeepTheSender) {
    UDPMulticast* a = nullptr;
    UDPMulticast* b = nullptr;
    ASSERT_EQ(UDPMulticast_InitializePtr(kGroup, kPort, &a), 0);
    ASSERT_EQ(UDPMulticast_InitializePtr(kGroup, kPort, &b), 0);
    EXPECT_STREQ(a->task->name.text, "UDPMulticast");
    EXPECT_EQ(UDPMulticast_GetMaxSize(a, nullptr), 200);
    Upper<UDPMulticast> ua, ub;
    ua.Attach(a);
    ub.Attach(b);
    Run(a, b, [&] { return a->state >= 4 && b->state >= 4; }, UDPMulticast_Work);
    ASSERT_GE(a->state, UDPMulticast_State_Read);
    ASSERT_GE(b->state, UDPMulticast_State_Read);

    std::vector<u8> big = ServiceMessage(std::string(486, 'x'));  // 500 payload bytes, a 507-byte datagram
    ASSERT_EQ(big.size(), 500u);
    ua.outbox = {ServiceMessage("one"), big};
    Run(a, b, [&] { return ub.received.size() >= 2; }, UDPMulticast_Work);
    ASSERT_EQ(ub.received.size(), 2u);
    EXPECT_EQ(ub.received[0], ServiceMessage("one"));
    EXPECT_EQ(ub.received[1], big);
    // The sender's address reaches the owner.
    EXPECT_EQ(ub.sources[0].sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(ub.sources[0].sin_port), LocalPort(a->sendDescriptor));

    // From a plain socket: a time message is not passed on, what follows it is.
    int peer = TestSocket(false);
    ub.received.clear();
    ub.sources.clear();
    testing::internal::CaptureStdout();
    SendTo(peer, kGroup, Frame(kTimeMessage));
    SendTo(peer, kGroup, Frame(ServiceMessage("after")));
    Run(a, b, [&] { return !ub.received.empty(); }, UDPMulticast_Work);
    std::string log = testing::internal::GetCapturedStdout();
    ASSERT_EQ(ub.received.size(), 1u);
    EXPECT_EQ(ub.received[0], ServiceMessage("after"));
    EXPECT_EQ(ntohs(ub.sources[0].sin_port), LocalPort(peer));
    EXPECT_NE(log.find("time message dropped"), std::string::npos) << log;

    // Bad datagrams are dropped with their log line and the link goes on.
    std::vector<u8> badBody = Frame(ServiceMessage("bad"));
    badBody.back() ^= 1;
    std::vector<u8> oversized = Frame(big);
    oversized.push_back(0);
    ub.received.clear();
    testing::internal::CaptureStdout();
    SendTo(peer, kGroup, badBody);
    SendTo(peer, kGroup, oversized);
    SendTo(peer, kGroup, {});
    SendTo(peer, kGroup, Frame({}));  // an empty message is delivered
    Run(a, b, [&] { return !ub.received.empty(); }, UDPMulticast_Work);
    log = testing::internal::GetCapturedStdout();
    ASSERT_EQ(ub.received.size(), 1u);
    EXPECT_TRUE(ub.received[0].empty());
    EXPECT_NE(log.find("CRC_BODY ERROR!"), std::string::npos) << log;
    EXPECT_NE(log.find("Size error!"), std::string::npos) << log;
    EXPECT_NE(log.find("Read size error (0)!"), std::string::npos) << log;
    close(peer);

    UDPMulticast_DisposePtr(&a);
    UDPMulticast_DisposePtr(&b);
    EXPECT_EQ(a, nullptr);
    UDPMulticast_DisposePtr(&b);
    UDPMulticast_DisposePtr(nullptr);
}

TEST_F(UDPLinksHostTest, MulticastRefusesAGroupThatIsNoAddress) {
    UDPMulticast* link = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(UDPMulticast_InitializePtr("239.1.2.300", kPort, &link), -2);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(link, nullptr);
    EXPECT_NE(log.find("UDPMulticast_Initialize: -1"), std::string::npos) << log;
    EXPECT_EQ(g_StateMachineWorker.tasks.count, 0);  // no task left behind
}

TEST_F(UDPLinksHostTest, MulticastBindFailureRetriesAfterFourSeconds) {
    // A socket on the port without SO_REUSEADDR keeps the link from binding.
    int blocker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kPort);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);

    UDPMulticast* link = nullptr;
    ASSERT_EQ(UDPMulticast_InitializePtr(kGroup, kPort, &link), 0);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; i++) UDPMulticast_Work(link, clock_.monotonicMS);  // Idle, ConnectInput, Error
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(link->state, UDPMulticast_State_ErrorWait);
    EXPECT_EQ(link->errorStage, UDPMulticast_Stage_Bind);
    EXPECT_NE(log.find("UDPMulticast_State_Error: 4 (Address already in use)"), std::string::npos) << log;

    UDPMulticast_Work(link, clock_.monotonicMS + 3999);
    EXPECT_EQ(link->state, UDPMulticast_State_ErrorWait);
    close(blocker);
    UDPMulticast_Work(link, clock_.monotonicMS + 4000);
    EXPECT_EQ(link->state, UDPMulticast_State_Close);
    for (int i = 0; i < 4; i++) UDPMulticast_Work(link, clock_.monotonicMS + 4000);  // Close, Idle, In, Out
    EXPECT_EQ(link->state, UDPMulticast_State_Read);
    EXPECT_GE(link->receiveDescriptor, 0);
    EXPECT_GE(link->sendDescriptor, 0);

    link->state = 42;  // anything outside the machine becomes an error
    UDPMulticast_Work(link, clock_.monotonicMS);
    EXPECT_EQ(link->state, UDPMulticast_State_Error);
    UDPMulticast_DisposePtr(&link);
}

TEST_F(UDPLinksHostTest, BroadcastLinkSendsReceivesAndDropsTimeMessages) {
    UDPBroadcast* link = nullptr;
    ASSERT_EQ(UDPBroadcast_InitializePtr("255.255.255.255", kPort, &link), 0);
    EXPECT_STREQ(link->task->name.text, "UDPBroadcast");
    EXPECT_EQ(link->port, kPort);
    EXPECT_EQ(UDPBroadcast_GetMaxSize(link, nullptr), 200);
    Upper<UDPBroadcast> u;
    u.Attach(link);
    Run<UDPBroadcast>(link, nullptr, [&] { return link->state >= 4; }, UDPBroadcast_Work);
    ASSERT_GE(link->state, UDPBroadcast_State_Read);

    // Its own broadcast comes back to its receive socket.
    u.outbox = {ServiceMessage("hello")};
    Run<UDPBroadcast>(link, nullptr, [&] { return !u.received.empty(); }, UDPBroadcast_Work);
    ASSERT_EQ(u.received.size(), 1u);
    EXPECT_EQ(u.received[0], ServiceMessage("hello"));
    EXPECT_EQ(ntohs(u.sources[0].sin_port), LocalPort(link->sendDescriptor));

    int peer = TestSocket(true);
    u.received.clear();
    u.sources.clear();
    testing::internal::CaptureStdout();
    SendTo(peer, "255.255.255.255", {});  // dropped without a word
    SendTo(peer, "255.255.255.255", Frame(kTimeMessage));
    SendTo(peer, "255.255.255.255", Frame(ServiceMessage("peer")));
    Run<UDPBroadcast>(link, nullptr, [&] { return !u.received.empty(); }, UDPBroadcast_Work);
    std::string log = testing::internal::GetCapturedStdout();
    ASSERT_EQ(u.received.size(), 1u);
    EXPECT_EQ(u.received[0], ServiceMessage("peer"));
    EXPECT_EQ(u.sources[0].sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(u.sources[0].sin_port), LocalPort(peer));
    EXPECT_NE(log.find("time message dropped"), std::string::npos) << log;
    EXPECT_EQ(log.find("Read size error"), std::string::npos) << log;
    close(peer);
    UDPBroadcast_DisposePtr(&link);
    EXPECT_EQ(link, nullptr);
}

TEST_F(UDPLinksHostTest, BroadcastBindFailureRetriesAfterOneSecond) {
    int blocker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(blocker, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
    sockaddr_in all{};
    all.sin_family = AF_INET;
    all.sin_port = htons(kPort);
    all.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&all), sizeof(all)), 0);

    UDPBroadcast* link = nullptr;
    ASSERT_EQ(UDPBroadcast_InitializePtr("255.255.255.255", kPort, &link), 0);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; i++) UDPBroadcast_Work(link, clock_.monotonicMS);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(link->state, UDPBroadcast_State_ErrorWait);
    EXPECT_NE(log.find("UDPBroadcast_State_Error: 4 (Address already in use)"), std::string::npos) << log;
    UDPBroadcast_Work(link, clock_.monotonicMS + 999);
    EXPECT_EQ(link->state, UDPBroadcast_State_ErrorWait);
    close(blocker);
    UDPBroadcast_Work(link, clock_.monotonicMS + 1000);
    for (int i = 0; i < 4; i++) UDPBroadcast_Work(link, clock_.monotonicMS + 1000);
    EXPECT_EQ(link->state, UDPBroadcast_State_Read);
    UDPBroadcast_DisposePtr(&link);
}

}  // namespace
