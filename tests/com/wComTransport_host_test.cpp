// Two complete stacks (device, transport, network, data link) over a TCP
// loopback connection: a request and its answer, a lost answer and its retry,
// a time-out, and a 10 KB body in segments, also with a lost segment answer.
// The clock is the manual one; every run is bounded in rounds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "VanuCore/com/DataLink.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComNetwork.h"
#include "VanuCore/com/wComTransport.h"
#include "VanuCore/core/SystemTime.h"
#include "tests/com/TransportPair.h"

namespace {

struct Socket {
    int fd = -1;
    int listenFd = -1;
    u16 port = 0;
    u64 written = 0;
};

int SocketRead(void* c, u8* buffer, int maximum) {
    const ssize_t n = recv(static_cast<Socket*>(c)->fd, buffer, static_cast<size_t>(maximum), MSG_DONTWAIT);
    return n > 0 ? static_cast<int>(n) : 0;
}
int SocketWrite(void* c, const u8* bytes, int length) {
    auto* s = static_cast<Socket*>(c);
    const ssize_t n = send(s->fd, bytes, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) s->written += static_cast<u64>(n);
    return n > 0 ? static_cast<int>(n) : 0;
}
// Frames go out in slices: without this the kernel holds the last slice back
// until the peer's delayed ACK, while the manual clock runs on.
void NoDelay(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}
void SocketDisconnect(void* c) {
    auto* s = static_cast<Socket*>(c);
    if (s->fd >= 0) close(s->fd);
    s->fd = -1;
}
int ClientConnect(void* c, u64) {
    auto* s = static_cast<Socket*>(c);
    if (s->fd < 0) {
        s->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s->fd < 0) return 3;
        NoDelay(s->fd);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(s->port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s->fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return 0;
        if (errno == EINPROGRESS) return 2;
        SocketDisconnect(s);
        return 3;
    }
    pollfd p = {s->fd, POLLOUT, 0};
    if (poll(&p, 1, 0) == 0) return 2;
    int err = 0;
    socklen_t len = sizeof(err);
    getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) return 0;
    SocketDisconnect(s);
    return 1;
}
int ServerConnect(void* c, u64) {
    auto* s = static_cast<Socket*>(c);
    if (s->fd >= 0) return 0;
    s->fd = accept4(s->listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s->fd < 0) return 2;
    NoDelay(s->fd);
    return 0;
}
int FrameRoom(void*, ComMessage*) { return ComMessage_MAX_SIZE; }

struct HostEnd {
    Socket socket;
    DataLink link;
    wComNetwork net;
    wComTransport transport;
    wComDevice* device = nullptr;
    Taker taker;
    std::function<bool(const ComMessage&)> drop;  // received messages to lose

    void Open(bool server, const char* id) {
        DataLink_Initialize(&link);
        const ComCarrier carrier = {&socket, server ? ServerConnect : ClientConnect, SocketRead, SocketWrite,
                                    nullptr, nullptr, SocketDisconnect};
        DataLink_Setup(&link, &carrier);
        wComNetwork_Initialize(&net);
        link.funcOut = {nullptr, &net, wComNetwork_NextMessage, wComNetwork_MessageReceived, nullptr};
        net.lower = {nullptr, &link, FrameRoom};
        net.funcOut = {nullptr, this, Next, Received, nullptr};
        wComTransport_Initialize(&transport);
        transport.lower = {nullptr, &net, wComNetwork_GetMaxSize};
        ComValue own;
        ComValue_Parse(id, &own);
        wComTransport_CreateDevice(&transport, &own, nullptr, &device);
        taker.device = device;
        device->funcOut = {nullptr, &taker, nullptr, Taker::Received, nullptr};
    }
    void Close() {
        wComTransport_Dispose(&transport);
        DataLink_Dispose(&link);
    }
    static int Next(void* c, ComMessage* out, u64 now) {
        return wComTransport_NextMessage(&static_cast<HostEnd*>(c)->transport, out, now);
    }
    static int Received(void* c, ComMessage* m, u64 now) {
        auto* e = static_cast<HostEnd*>(c);
        if (e->drop && e->drop(*m)) return 1;
        return wComTransport_MessageReceived(&e->transport, m, now);
    }
};

class wComTransportTcp : public ::testing::Test {
protected:
    void SetUp() override {
        clock_ = {1700000000000ull, 10000, 0};
        SystemClock_UseManual(&clock_);
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(listenFd_, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        ASSERT_EQ(0, listen(listenFd_, 4));
        socklen_t len = sizeof(addr);
        ASSERT_EQ(0, getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len));
        b_.socket.listenFd = listenFd_;
        a_.socket.port = ntohs(addr.sin_port);
        b_.Open(true, "UUID(22222222-2222-4222-8222-222222222222)");
        a_.Open(false, "UUID(11111111-1111-4111-8111-111111111111)");
        ASSERT_TRUE(Pump(2000, [&] {
            return a_.link.state == DataLink_State_Connected && b_.link.state == DataLink_State_Connected &&
                   b_.socket.fd >= 0;
        }));
    }
    void TearDown() override {
        a_.Close();
        b_.Close();
        close(listenFd_);
        SystemClock_SetSource(nullptr);
    }
    // One virtual millisecond per round; while bytes are on their way the round
    // waits up to 1 ms of real time for them.
    template <typename Done>
    bool Pump(u64 limitMS, Done done) {
        u64 lastWritten = 0;
        u64 quietRounds = 0;
        for (u64 i = 0; i < limitMS; i++) {
            clock_.monotonicMS++;
            const u64 now = clock_.monotonicMS;
            DataLink_Work(&a_.link, now);
            DataLink_Work(&b_.link, now);
            wComTransport_Work(&a_.transport, now);
            wComTransport_Work(&b_.transport, now);
            if (done()) return true;
            const u64 written = a_.socket.written + b_.socket.written;
            quietRounds = written != lastWritten ? 0 : quietRounds + 1;
            lastWritten = written;
            if (quietRounds < 20 || a_.link.TX.message.buffer.unread > 0 || b_.link.TX.message.buffer.unread > 0) {
                pollfd fds[2] = {{a_.socket.fd, POLLIN, 0}, {b_.socket.fd, POLLIN, 0}};
                poll(fds, 2, 1);
            }
        }
        return done();
    }
    ComMessage* Request(EventLog* log, size_t bodyLength, u64 timeout, int tries) {
        ComMessage* m = nullptr;
        EXPECT_EQ(0, wComDevice_CreateMessage(a_.device, ComMessage_Type_Request, static_cast<int>(bodyLength) + 1, &m));
        m->dst = b_.device->ownID;
        ComMessage_SetMethodString(m, "Upload");
        const std::vector<u8> body = PatternBytes(bodyLength);
        Buffer_AddBuffer(&m->buffer, body.data(), static_cast<u32>(bodyLength));
        ComMessage_SetCallback(m, EventLog::Callback, log);
        EXPECT_EQ(0, wComDevice_SendMessage(a_.device, m, timeout, tries));
        return m;
    }

    SystemClockManual clock_;
    int listenFd_ = -1;
    HostEnd a_, b_;
};

TEST_F(wComTransportTcp, RequestAndItsAnswer) {
    b_.taker.answer = 1;
    b_.taker.answerBody = {'p', 'o', 'n', 'g'};
    EventLog log;
    Request(&log, 5, 3000, 3);
    ASSERT_TRUE(Pump(2000, [&] { return log.Has(ComMessage_Event_REMOVED); }));
    EXPECT_EQ(1u, b_.taker.seen.size());
    EXPECT_EQ(std::vector<u32>({ComMessage_Event_SENT, ComMessage_Event_RESPONSE, ComMessage_Event_REMOVED}),
              log.events);
    EXPECT_EQ(b_.taker.answerBody, log.answerBody);
}

TEST_F(wComTransportTcp, LostAnswerAndItsRetry) {
    b_.taker.answer = 1;
    int lost = 0;
    a_.drop = [&](const ComMessage& m) { return m.type == ComMessage_Type_Response && lost++ == 0; };
    EventLog log;
    Request(&log, 5, 3000, 3);
    ASSERT_TRUE(Pump(4000, [&] { return log.Has(ComMessage_Event_REMOVED); }));
    EXPECT_EQ(2u, b_.taker.seen.size());
    EXPECT_EQ(std::vector<u32>({ComMessage_Event_SENT, ComMessage_Event_RESENT, ComMessage_Event_RESPONSE,
                                ComMessage_Event_REMOVED}),
              log.events);
}

TEST_F(wComTransportTcp, TimeOut) {
    EventLog log;
    Request(&log, 5, 1500, 3);
    ASSERT_TRUE(Pump(3000, [&] { return log.Has(ComMessage_Event_REMOVED); }));
    EXPECT_EQ(3u, b_.taker.seen.size());
    EXPECT_TRUE(log.Has(ComMessage_Event_TIMEOUT));
    EXPECT_FALSE(log.Has(ComMessage_Event_RESPONSE));
}

TEST_F(wComTransportTcp, TenKilobytesInSegments) {
    for (int dropOne = 0; dropOne < 2; dropOne++) {
        b_.taker.seen.clear();
        b_.taker.answer = 1;
        int transfers = 0;
        a_.drop = [&](const ComMessage& m) {
            return dropOne && StepOf(m) == Step_Transfer && m.type == ComMessage_Type_SegmentResponse &&
                   transfers++ == 3;
        };
        EventLog log;
        Request(&log, 10240, 4000, 4);
        const bool ended = Pump(15000, [&] { return log.Has(ComMessage_Event_REMOVED); });
        std::string trace;
        for (u32 e : log.events) trace += std::to_string(e) + " ";
        ASSERT_TRUE(ended) << dropOne << ": " << trace  << " written " << a_.socket.written << "/" << b_.socket.written;
        ASSERT_EQ(1u, b_.taker.seen.size()) << dropOne;
        EXPECT_EQ(PatternBytes(10240), b_.taker.seen[0].body) << dropOne;
        EXPECT_EQ(1, log.Count(ComMessage_Event_CONFIRMED)) << dropOne;
        EXPECT_EQ(1, log.Count(ComMessage_Event_RESPONSE)) << dropOne;
        EXPECT_FALSE(log.Has(ComMessage_Event_TIMEOUT)) << dropOne;
        if (dropOne) {
            EXPECT_GT(transfers, 3);
        }
    }
}

}  // namespace
