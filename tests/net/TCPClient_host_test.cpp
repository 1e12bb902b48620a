// The TCP client against listeners on loopback made in the test.
#include "VanuCore/net/TCPClient.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/net/Vanu_DNSClient.h"
#include "tests/net/LoopbackPeers.h"

namespace {

// Stands in for the worker's sleep, so that passes run at once while the clock is under the test's
// control.
void NoSleep(u32) {}

class TCPClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock_ = {1700000000000ull, 5000000, 0};
        // Time now stands still unless a test moves clock_ itself.
        SystemClock_UseManual(&clock_);
        g_StateMachineWorker_Sleep = NoSleep;
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        listener_ = LoopbackSocket(SOCK_STREAM, &port_);
        ASSERT_GE(listener_, 0);
    }
    // The client goes first, while the worker and the DNS client it may use still exist. The DNS
    // client is disposed even in tests that never set it up. The clock source is reset last,
    // because it points into this fixture.
    void TearDown() override {
        TCPClient_DisposePtr(&client_);
        if (peer_ >= 0) close(peer_);
        close(listener_);
        Vanu_DNSClient_Dispose();
        StateMachineWorker_Dispose();
        SystemClock_SetSource(nullptr);
    }
    // Writes all of text through the client, bounded in tries.
    bool WriteAll(const std::string& text) {
        // A write may take only part of the text or, with 0, nothing for now, so done marks where
        // the next try starts. A negative result ends it at once.
        size_t done = 0;
        for (int i = 0; i < 200 && done < text.size(); ++i) {
            int n = TCPClient_Write(client_, text.data() + done, text.size() - done);
            if (n < 0) return false;
            done += static_cast<size_t>(n);
            if (n == 0) usleep(1000);
        }
        return done == text.size();
    }
    // Returns what the first successful read brings, which may be less than was sent. An empty
    // string means nothing came in 200 tries, and "<error>" means the read failed.
    std::string ReadSome(size_t size = 64) {
        std::string out(size, '\0');
        for (int i = 0; i < 200; ++i) {
            int n = TCPClient_Read(client_, out.data(), size);
            if (n > 0) return out.substr(0, static_cast<size_t>(n));
            if (n < 0) return "<error>";
            // A real pause: the bytes travel through the kernel in real time, whatever the manual
            // clock says.
            usleep(1000);
        }
        return "";
    }
    SystemClockManual clock_{};
    int listener_ = -1;
    int peer_ = -1;
    u16 port_ = 0;
    TCPClient* client_ = nullptr;
};

TEST_F(TCPClientTest, LocalHostsConnectInTheFirstStepAndCarryData) {
    // No DNS client is set up in this test, so localhost has to be resolved without one.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        ASSERT_EQ(TCPClient_InitializePtr(host, port_, &client_), 0);
        ASSERT_EQ(TCPClient_Connect(client_, 0), 0);
        EXPECT_EQ(client_->state, TCPClient_State_Connected);
        ASSERT_NE(client_->socket, nullptr);
        const int fd = client_->socket->descriptor;
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        int noDelay = 0;
        socklen_t noDelayLength = sizeof(noDelay);
        // Nagle's algorithm must be off, so that small writes are not held back to be joined with
        // later ones.
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &noDelayLength), 0);
        EXPECT_NE(noDelay, 0);
        // Connected already: the step returns 0 again without a new socket.
        Socket* first = client_->socket;
        EXPECT_EQ(TCPClient_Connect(client_, 0), 0);
        EXPECT_EQ(client_->socket, first);

        // Accepting after the connect works in one thread because the kernel completes the
        // handshake from the listen backlog.
        peer_ = AcceptWithin(listener_, 1000);
        ASSERT_GE(peer_, 0);
        ASSERT_TRUE(WriteAll("GET / HTTP/1.0\r\n\r\n"));
        char got[64] = {};
        ASSERT_TRUE(Readable(peer_, 1000));
        // The request line has 14 characters and two line ends of two bytes each, 18 in all.
        EXPECT_EQ(read(peer_, got, sizeof(got)), 18);
        ASSERT_EQ(write(peer_, "HTTP/1.0 200 OK\r\n", 17), 17);
        EXPECT_EQ(ReadSome(), "HTTP/1.0 200 OK\r\n");

        // The peer closes: every read is 0, like an idle connection.
        close(peer_);
        peer_ = -1;
        char buffer[16];
        for (int i = 0; i < 3; ++i) EXPECT_EQ(TCPClient_Read(client_, buffer, sizeof(buffer)), 0);
        // Ends this round's connection, so that client_ can be filled again for the next host.
        TCPClient_DisposePtr(&client_);
    }
}

TEST_F(TCPClientTest, RefusedPortFailsInsteadOfPending) {
    u16 closedPort = 0;
    int probe = LoopbackSocket(SOCK_STREAM, &closedPort);
    // Binding and then closing gives a port number that was free a moment ago and has no listener
    // now.
    close(probe);
    ASSERT_EQ(TCPClient_InitializePtr("127.0.0.1", closedPort, &client_), 0);
    // The step returns 0 when connected, 2 while pending and 3 on failure. A refusal has to be 3,
    // or a caller would go on waiting for it.
    EXPECT_EQ(TCPClient_Connect(client_, 0), 3);
    EXPECT_EQ(client_->state, TCPClient_State_Disconnected);
    EXPECT_EQ(client_->socket, nullptr);
    char buffer[4];
    EXPECT_EQ(TCPClient_Read(client_, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(TCPClient_Write(client_, "x", 1), -1);
    // A retry meets the same refusal.
    EXPECT_EQ(TCPClient_Connect(client_, 0), 3);
}

TEST_F(TCPClientTest, RefusalSeenAfterTheStepFailsTheNextStep) {
    // Connected, then the peer resets: the next step reports the failure.
    ASSERT_EQ(TCPClient_InitializePtr("127.0.0.1", port_, &client_), 0);
    ASSERT_EQ(TCPClient_Connect(client_, 0), 0);
    peer_ = AcceptWithin(listener_, 1000);
    ASSERT_GE(peer_, 0);
    // Lingering for zero seconds makes the close send a reset instead of an orderly end of stream.
    linger reset{1, 0};
    setsockopt(peer_, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(peer_);
    peer_ = -1;
    usleep(10000);
    char buffer[4];
    // Unlike an orderly close, which reads as 0, a reset is an error. The next step then reports
    // it and drops the socket instead of treating the client as still connected.
    EXPECT_EQ(TCPClient_Read(client_, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(TCPClient_Connect(client_, 0), 3);
    EXPECT_EQ(client_->socket, nullptr);
}

TEST_F(TCPClientTest, DisconnectThenConnectMakesANewConnection) {
    ASSERT_EQ(TCPClient_InitializePtr("127.0.0.1", port_, &client_), 0);
    ASSERT_EQ(TCPClient_Connect(client_, 0), 0);
    // Taken off the listener's queue here, so that the accept further down can only return the
    // second connection.
    int first = AcceptWithin(listener_, 1000);
    ASSERT_GE(first, 0);
    EXPECT_EQ(TCPClient_Disconnect(client_), 1);
    EXPECT_EQ(client_->state, TCPClient_State_Disconnected);
    char buffer[4];
    EXPECT_EQ(TCPClient_Read(client_, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(TCPClient_Write(client_, "x", 1), -1);
    ASSERT_EQ(TCPClient_Connect(client_, 0), 0);
    peer_ = AcceptWithin(listener_, 1000);
    EXPECT_GE(peer_, 0);
    close(first);
}

TEST_F(TCPClientTest, PendingNameCreatesNoSocketUntilResolved) {
    u16 dnsPort = 0;
    // The test plays the name server itself on this UDP socket, so it decides when the name is
    // resolved.
    int resolver = LoopbackSocket(SOCK_DGRAM, &dnsPort);
    ASSERT_GE(resolver, 0);
    ASSERT_EQ(Vanu_DNSClient_Initialize(INADDR_LOOPBACK, dnsPort), 0);
    ASSERT_EQ(TCPClient_InitializePtr("svc.vanu.test", port_, &client_), 0);
    EXPECT_EQ(TCPClient_Connect(client_, 0), 2);
    EXPECT_EQ(client_->socket, nullptr);
    EXPECT_EQ(client_->state, TCPClient_State_New);
    // Asking again while the answer is outstanding stays pending and is not an error.
    EXPECT_EQ(TCPClient_Connect(client_, 0), 2);
    ASSERT_TRUE(AnswerNextQuery(resolver, INADDR_LOOPBACK));
    int rc = 2;
    for (int i = 0; i < 20 && rc == 2; ++i) {
        // The manual clock has to be moved by a full work interval each time, or the DNS client's
        // work would not come due and the reply would stay unread. Up to 20 rounds are allowed.
        clock_.monotonicMS += Vanu_DNSClient_WorkIntervalMS;
        u64 now = clock_.monotonicMS;
        StateMachineWorker_Work(&now);
        rc = TCPClient_Connect(client_, 0);
    }
    ASSERT_EQ(rc, 0);
    peer_ = AcceptWithin(listener_, 1000);
    EXPECT_GE(peer_, 0);
    EXPECT_EQ(AcceptWithin(listener_, 50), -1);  // exactly one connection
    close(resolver);
}

TEST_F(TCPClientTest, InterfaceRunsTheSameConnection) {
    ASSERT_EQ(TCPClient_InitializePtr("127.0.0.1", port_, &client_), 0);
    ClientInterface ci{};
    TCPClient_Interface_Set(&ci, client_);
    // Without this TearDown would dispose the client a second time, after the interface has
    // already done so.
    client_ = nullptr;  // the interface owns it now
    ASSERT_EQ(ci.connect(ci.handle, 0), 0);
    peer_ = AcceptWithin(listener_, 1000);
    ASSERT_GE(peer_, 0);
    int n = 0;
    // A write may return 0 when nothing could be taken yet, so it is repeated until it takes
    // something or fails.
    for (int i = 0; i < 100 && n == 0; ++i) n = ci.write(ci.handle, "abc", 3);
    EXPECT_EQ(n, 3);
    ClientInterface_Dispose(&ci);
    char buffer[8];
    ASSERT_TRUE(Readable(peer_, 1000));
    // The three bytes written before the dispose still arrive, and only then does the end of the
    // stream follow.
    EXPECT_EQ(read(peer_, buffer, sizeof(buffer)), 3);
    EXPECT_EQ(read(peer_, buffer, sizeof(buffer)), 0);  // closed by the dispose
}

}  // namespace
