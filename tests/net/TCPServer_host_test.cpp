// TCPServer with plain loopback socket clients.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VanuCore/net/Socket.h"
#include "VanuCore/net/TCPServer.h"
#include "tests/net/TlsTestKit.h"

namespace {

using namespace std::chrono_literals;
using tlskit::Clock;

// Server and clients share one thread. That works because the kernel completes connect() from the
// listen queue, so a test can connect first and accept later by calling TCPServer_Work. The
// fixture owns both ends, the accepted sockets and the raw client descriptors, and releases them
// before the server.
class TCPServerPeers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(TCPServer_InitializePtr(1, this, &server_), 0);
        port_ = tlskit::FreePort();
        ASSERT_EQ(TCPServer_Listen(server_, port_, Accept), 0);
    }
    void TearDown() override {
        for (Socket*& s : accepted_) Socket_DisposePtr(&s);
        for (int fd : clients_) close(fd);
        TCPServer_DisposePtr(&server_);
    }
    // Called from TCPServer_Work with the fixture that SetUp passed as user. Returning 0 keeps the
    // socket, which TearDown then disposes. Returning 1 refuses it: the server closes the
    // connection, so the pointer must not be stored.
    static int Accept(Socket* s, void* user) {
        auto* self = static_cast<TCPServerPeers*>(user);
        if (self->refuse_) {
            self->refused_++;
            return 1;
        }
        self->accepted_.push_back(s);
        return 0;
    }
    int Client() {
        int fd = tlskit::ConnectLoopback(port_);
        if (fd >= 0) clients_.push_back(fd);
        return fd;
    }
    // Work until n connections were handed over, bounded in time.
    void WorkUntil(size_t n) {
        const auto end = Clock::now() + 5s;
        // Refused connections count too, otherwise a test with refuse_ set would spin until the
        // deadline. A time-out is not reported, so callers check the counts themselves.
        while (accepted_.size() + static_cast<size_t>(refused_) < n && Clock::now() < end)
            TCPServer_Work(server_, 0);
    }

    TCPServer* server_ = nullptr;
    u16 port_ = 0;
    bool refuse_ = false;
    int refused_ = 0;
    std::vector<Socket*> accepted_;
    std::vector<int> clients_;
};

TEST_F(TCPServerPeers, WorkWithNothingWaitingReturnsSilently) {
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; i++) TCPServer_Work(server_, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(accepted_.empty());
}

TEST_F(TCPServerPeers, AcceptsOneConnectionPerWorkCall) {
    ASSERT_GE(Client(), 0);
    ASSERT_GE(Client(), 0);
    // Both are queued in the kernel once connect() has returned.
    WorkUntil(1);
    ASSERT_EQ(accepted_.size(), 1u);
    // One call without a loop is enough, because the second connection is already waiting. The
    // count of exactly 1 above shows that the earlier call did not take both.
    TCPServer_Work(server_, 0);
    EXPECT_EQ(accepted_.size(), 2u);
    for (Socket* s : accepted_) {
        EXPECT_EQ(s->state, Socket_State_InUse);
        EXPECT_TRUE(tlskit::CloseOnExec(s->descriptor));
        EXPECT_TRUE(tlskit::NonBlocking(s->descriptor));
        EXPECT_EQ(s->peer.sin_family, AF_INET);
        EXPECT_EQ(ntohl(s->peer.sin_addr.s_addr), INADDR_LOOPBACK);
    }
}

TEST_F(TCPServerPeers, MovesBytesBothWays) {
    int fd = Client();
    ASSERT_GE(fd, 0);
    WorkUntil(1);
    ASSERT_EQ(accepted_.size(), 1u);
    Socket* s = accepted_[0];
    char b[16];
    EXPECT_EQ(Socket_Read(s, b, sizeof(b)), 0);  // nothing yet, and no waiting
    ASSERT_EQ(send(fd, "ping", 4, MSG_NOSIGNAL), 4);
    std::string got;
    const auto end = Clock::now() + 5s;
    // Socket_Read does not wait and TCP may deliver the four bytes in pieces, so results of 0 or a
    // part are normal and are gathered until the text is complete or 5 seconds pass.
    while (got.size() < 4 && Clock::now() < end) {
        int n = Socket_Read(s, b, sizeof(b));
        ASSERT_GE(n, 0);
        got.append(b, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "ping");
    EXPECT_EQ(Socket_Write(s, "pong", 4), 4);
    // The client end blocks, and MSG_WAITALL holds the call until all four bytes are there.
    ASSERT_EQ(recv(fd, b, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(b, 4), "pong");
}

TEST_F(TCPServerPeers, CallbackRefusalClosesTheConnection) {
    refuse_ = true;
    int fd = Client();
    ASSERT_GE(fd, 0);
    WorkUntil(1);
    EXPECT_EQ(refused_, 1);
    char b[4];
    EXPECT_EQ(recv(fd, b, sizeof(b), 0), 0);  // the server closed it
}

TEST_F(TCPServerPeers, ListenerIsCloseOnExecAndAPortInUseFails) {
    EXPECT_TRUE(tlskit::CloseOnExec(server_->descriptor));
    EXPECT_TRUE(tlskit::NonBlocking(server_->descriptor));
    EXPECT_EQ(server_->port, port_);
    EXPECT_EQ(ntohs(server_->local.sin_port), port_);
    TCPServer* second = nullptr;
    // Accept would dereference this null user, but the listen below fails, so it is not called for
    // this server.
    ASSERT_EQ(TCPServer_InitializePtr(1, nullptr, &second), 0);
    EXPECT_EQ(TCPServer_Listen(second, port_, Accept), -1);
    EXPECT_EQ(second->descriptor, -1);
    TCPServer_Work(second, 0);  // no listener: nothing happens
    TCPServer_DisposePtr(&second);
    EXPECT_EQ(second, nullptr);
    TCPServer_DisposePtr(&second);  // pointer to null
}

TEST_F(TCPServerPeers, DisconnectStopsAcceptingAndListenOpensThePortAgain) {
    TCPServer_Disconnect(server_);
    EXPECT_EQ(server_->descriptor, -1);
    // A failed connect shows that the port itself was given up, not only that the descriptor field
    // was reset.
    EXPECT_LT(tlskit::ConnectLoopback(port_), 0);
    ASSERT_EQ(TCPServer_Listen(server_, port_, Accept), 0);
    EXPECT_TRUE(tlskit::CloseOnExec(server_->descriptor));
    EXPECT_TRUE(tlskit::NonBlocking(server_->descriptor));
    ASSERT_GE(Client(), 0);
    WorkUntil(1);
    EXPECT_EQ(accepted_.size(), 1u);
}

}  // namespace
