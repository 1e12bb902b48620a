// Two data links over a TCP loopback connection, each with a network layer on
// top: messages both ways, the time message and its trust rule, heartbeats,
// the silence time-out and the reconnect. The clock is the manual one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "VanuCore/com/DataLink.h"
#include "VanuCore/com/wComNetwork.h"
#include "VanuCore/core/SystemTime.h"
#include "tests/com/ByteLinkPair.h"
#include "tests/support/FrameTestKit.h"

namespace {

// The room reported for any message is 500 bytes, the largest payload that a link frame carries.
int FrameRoom(void*, ComMessage*) { return 500; }

struct Received {
    u32 type;
    u8 hops;
    std::string method;
    std::string json;
};

// One side of the connection as a stack: socket at the bottom, then link, then net, with this
// object as the application on top. Open stores pointers to these members, so an End must stay
// where it is once opened.
struct End {
    LinkEnd socket;
    DataLink link;
    wComNetwork net;
    std::deque<ComMessage*> toSend;
    std::vector<Received> received;

    void Open(bool server) {
        DataLink_Initialize(&link);
        const ComCarrier carrier = {&socket, server ? LinkEnd_ServerConnect : LinkEnd_ClientConnect, LinkEnd_Read,
                                    LinkEnd_Write, nullptr, nullptr, LinkEnd_Close};
        DataLink_Setup(&link, &carrier);
        wComNetwork_Initialize(&net);
        // The link fetches outgoing messages from net and hands received ones up to it. Net does
        // the same one level higher with Next and Got.
        link.funcOut = {nullptr, &net, wComNetwork_NextMessage, wComNetwork_MessageReceived, nullptr};
        net.lower = {nullptr, &link, FrameRoom};
        net.funcOut = {nullptr, this, Next, Got, nullptr};
    }
    static int Next(void* c, ComMessage* out, u64) {
        return TakeQueued(&static_cast<End*>(c)->toSend, out);
    }
    // Keeps only copies, so nothing here depends on the message after the call.
    static int Got(void* c, ComMessage* m, u64) {
        auto* e = static_cast<End*>(c);
        e->received.push_back({m->type, m->hops, ComValue_ToString(&m->method), JSONText(m, JSON_COMPACT)});
        return 1;
    }
    // Releases the caller's reference to body, so a fresh json_pack result can be passed straight
    // in. A null body is allowed and arrives as {}. The message belongs to toSend until it is
    // taken or the destructor disposes of it.
    void QueueJSON(const char* method, json_t* body) {
        ComMessage* m = nullptr;
        ASSERT_EQ(0, ComMessage_InitializePtr(ComMessage_Type_Request, -1, &m));
        m->proto = ComMessage_ProtoType_WCOM;
        ComMessage_SetMethodString(m, method);
        ASSERT_EQ(0, ComMessage_SetJSON(m, body));
        json_decref(body);
        toSend.push_back(m);
    }
    void QueueTime(u64 timeMS) {
        ComMessage* m = nullptr;
        ASSERT_EQ(0, ComMessage_InitializePtr(ComMessage_Type_Service, -1, &m));
        ComMessage_SetMethodString(m, "UTC");
        Buffer_AddUInt8(&m->buffer, 2);
        Buffer_AddUInt64(&m->buffer, timeMS);
        toSend.push_back(m);
    }
    ~End() { DisposeQueued(&toSend); }
};

class TcpLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock_ = {1700000000000ull, 10000, 0};
        SystemClock_UseManual(&clock_);
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(listenFd_, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at 0 so that the system picks a free one, and getsockname reads it back
        // for the client.
        ASSERT_EQ(0, bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        ASSERT_EQ(0, listen(listenFd_, 4));
        socklen_t len = sizeof(addr);
        ASSERT_EQ(0, getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len));
        server_.socket.listenFd = listenFd_;
        client_.socket.port = ntohs(addr.sin_port);
        server_.Open(true);
        client_.Open(false);
        client_.net.isCloud = 1;  // the client plays the cloud link
    }
    void TearDown() override {
        DataLink_Dispose(&client_.link);
        DataLink_Dispose(&server_.link);
        close(listenFd_);
        // clock_ goes away with the fixture, so the manual source has to be taken out first.
        SystemClock_SetSource(nullptr);
    }
    bool Busy(End& e) { return e.link.TX.message.buffer.unread > 0 || !e.toSend.empty(); }
    // One virtual millisecond per round; waits briefly for the socket while data is in flight.
    template <typename Done>
    bool Pump(u64 limitMS, Done done, bool stepServer = true) {
        // The limit counts virtual milliseconds, and both links see the same time within a round.
        // A test that expects nothing to happen asks for false after the full limit.
        const u64 end = clock_.monotonicMS + limitMS;
        while (clock_.monotonicMS < end) {
            DataLink_Work(&client_.link, clock_.monotonicMS);
            if (stepServer) DataLink_Work(&server_.link, clock_.monotonicMS);
            if (done()) return true;
            if (Busy(client_) || (stepServer && Busy(server_))) {
                // Without this wait virtual time would run ahead of the kernel and trip time-outs
                // while bytes are still on their way. It lasts about 1 real millisecond at most,
                // and poll ignores negative descriptors.
                pollfd fds[2] = {{client_.socket.fd, POLLIN, 0}, {server_.socket.fd, POLLIN, 0}};
                poll(fds, 2, 1);
            }
            clock_.monotonicMS++;
        }
        return done();
    }
    bool BothConnected() {
        return client_.link.state == DataLink_State_Connected && server_.link.state == DataLink_State_Connected &&
               server_.socket.fd >= 0;
    }

    SystemClockManual clock_;
    int listenFd_ = -1;
    End server_;
    End client_;
};

// 80 integers make 1101 characters of compact JSON, more than twice what one frame carries.
json_t* BigDocument() {
    json_t* j = json_object();
    for (int i = 0; i < 80; i++) {
        const std::string key = "point_" + std::to_string(i);
        json_object_set_new(j, key.c_str(), json_integer(i));
    }
    return j;
}

}  // namespace

TEST_F(TcpLinkTest, MessagesCrossBothWaysAndOnlyTheCloudLinkTakesTheTime) {
    ASSERT_TRUE(Pump(2000, [&] { return BothConnected(); }));

    client_.QueueJSON("Hello", json_pack("{s:s}", "k", "v"));
    server_.QueueJSON("Big", BigDocument());
    ASSERT_TRUE(Pump(3000, [&] { return !client_.received.empty() && !server_.received.empty(); }));
    EXPECT_EQ("STRING(Hello)", server_.received[0].method);
    EXPECT_EQ("{\"k\":\"v\"}", server_.received[0].json);
    EXPECT_EQ(1, server_.received[0].hops);
    EXPECT_EQ("STRING(Big)", client_.received[0].method);
    json_t* doc = BigDocument();
    char* expected = json_dumps(doc, JSON_COMPACT);
    EXPECT_EQ(std::string(expected), client_.received[0].json);
    EXPECT_GE(client_.received[0].json.size(), 500u);  // it travelled compressed
    free(expected);
    json_decref(doc);

    // A time message from the serial/other side is consumed but ignored.
    const u64 wall = clock_.realtimeMS;
    client_.QueueTime(1800000000000ull);
    // Both ends share the manual clock and Pump moves only its monotonic part, so a changed
    // realtimeMS would have to come from the message. Running the full 500 ms shows that it
    // neither set the clock nor reached the layer above.
    ASSERT_FALSE(Pump(500, [&] { return clock_.realtimeMS != wall || server_.received.size() > 1; }));
    EXPECT_EQ(wall, clock_.realtimeMS);
    // On the cloud link's network it sets the clock.
    server_.QueueTime(1800000000000ull);
    ASSERT_TRUE(Pump(2000, [&] { return clock_.realtimeMS == 1800000000000ull; }));
    EXPECT_EQ(1u, client_.received.size());  // not handed up
}

TEST_F(TcpLinkTest, HeartbeatsKeepTheLinkAndSilenceReconnects) {
    ASSERT_TRUE(Pump(2000, [&] { return BothConnected(); }));
    // Twenty idle seconds on heartbeats alone.
    EXPECT_FALSE(Pump(20000, [&] {
        // This holds once a link is lost, so the pump has to run out. 20000 ms is more than three
        // silence times of 6000.
        return client_.link.state != DataLink_State_Connected || server_.link.state != DataLink_State_Connected;
    }));
    EXPECT_EQ(1, client_.socket.connects);

    // The server goes away; the client times out, disconnects and connects again.
    DataLink_Dispose(&server_.link);
    const u64 goneAt = clock_.monotonicMS;
    ASSERT_TRUE(Pump(7000, [&] { return client_.link.state == DataLink_State_Timeout; }, false));
    // Silence runs for 6000 ms from the last bytes received, so the time-out falls 4000 to 6000 ms
    // after the server went, with 100 ms to spare at the lower end.
    EXPECT_LE(clock_.monotonicMS - goneAt, 6000u);
    EXPECT_GE(clock_.monotonicMS - goneAt, 3900u);  // the last heartbeat came at most 2000 ms before
    // No server is running here. The listening socket is still open, so the kernel completes the
    // connection from its backlog.
    ASSERT_TRUE(Pump(3000, [&] { return client_.socket.connects == 2 && client_.link.state == DataLink_State_Connected; },
                     false));

    // The server takes the new connection and messages flow again.
    server_.Open(true);
    server_.socket.listenFd = listenFd_;
    ASSERT_TRUE(Pump(2000, [&] { return BothConnected(); }));
    client_.QueueJSON("Again", nullptr);
    ASSERT_TRUE(Pump(2000, [&] { return !server_.received.empty(); }));
    EXPECT_EQ("{}", server_.received[0].json);
}
