/*
 * Checks how the socket wrapper behaves around a descriptor it is given, using a local stream pair
 * in place of a network. One end is wrapped and the other is used raw as the peer, so every result
 * can be compared with what really crossed the pair. Together the tests pin down the return values
 * callers rely on: a byte count, 0 for nothing to read, and -1 for failure.
 */
#include "VanuCore/net/Socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A wrapped end of a local stream pair: no network needed.
class WrappedSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Non-blocking, because a read with nothing waiting is expected to return 0 at once.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair_), 0);
        // From here on the wrapper owns pair_[0], which is why TearDown closes only the other end.
        ASSERT_EQ(Socket_InitializePtr(SOCK_STREAM, 0, 0, 0, &pair_[0], &s_), 0);
    }
    void TearDown() override {
        Socket_DisposePtr(&s_);
        if (pair_[1] >= 0) close(pair_[1]);
    }
    int pair_[2] = {-1, -1};
    Socket* s_ = nullptr;
};

TEST_F(WrappedSocketTest, WrapsTheDescriptorInUse) {
    EXPECT_EQ(s_->descriptor, pair_[0]);
    EXPECT_EQ(s_->state, Socket_State_InUse);
}

TEST_F(WrappedSocketTest, ReadsAndWritesFollowTheConvention) {
    char buffer[16];
    EXPECT_EQ(Socket_Read(s_, buffer, sizeof(buffer)), 0);  // nothing yet
    EXPECT_EQ(Socket_Write(s_, "ping", 4), 4);
    char got[8] = {};
    ASSERT_EQ(read(pair_[1], got, sizeof(got)), 4);
    EXPECT_STREQ(got, "ping");
    ASSERT_EQ(write(pair_[1], "pong!", 5), 5);
    // Room for three of the five bytes: the other two must stay queued for the next read.
    EXPECT_EQ(Socket_Read(s_, buffer, 3), 3);
    EXPECT_EQ(std::memcmp(buffer, "pon", 3), 0);
    EXPECT_EQ(Socket_Read(s_, buffer, sizeof(buffer)), 2);
    EXPECT_EQ(s_->state, Socket_State_InUse);
}

TEST_F(WrappedSocketTest, PeerCloseReadsAsNothingAndWriteFailsWithoutSignal) {
    close(pair_[1]);
    pair_[1] = -1;
    char buffer[16];
    // A closed peer looks the same as an idle one to a reader, however often it asks; only the
    // write below reveals the failure.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Socket_Read(s_, buffer, sizeof(buffer)), 0);
    // No SIGPIPE: the test process would end here otherwise.
    EXPECT_EQ(Socket_Write(s_, "x", 1), -1);
    EXPECT_EQ(s_->state, Socket_State_Error);
    EXPECT_EQ(Socket_ConnectState(s_), 3);
}

TEST_F(WrappedSocketTest, DisconnectClosesAndLaterCallsFail) {
    // Saved first, since disconnecting sets the field to -1 and the test still needs the number to
    // see that it was really closed.
    const int fd = s_->descriptor;
    EXPECT_EQ(Socket_Disconnect(s_), 1);
    EXPECT_EQ(s_->descriptor, -1);
    EXPECT_EQ(s_->state, Socket_State_Closed);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed
    char buffer[4];
    EXPECT_EQ(Socket_Read(s_, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(Socket_Write(s_, "x", 1), -1);
    // Repeating the disconnect, or disposing afterwards, reports success again and does no harm.
    EXPECT_EQ(Socket_Disconnect(s_), 1);
    EXPECT_EQ(Socket_Dispose(s_), 1);
}

TEST(Socket, DisposePtrClearsAndAcceptsNull) {
    Socket* none = nullptr;
    Socket_DisposePtr(&none);
    Socket_DisposePtr(nullptr);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(Socket_InitializePtr(SOCK_STREAM, 0, 0, 0, nullptr, nullptr), -1);
    EXPECT_EQ(Socket_ConnectState(nullptr), 3);
    EXPECT_EQ(Socket_Read(nullptr, nullptr, 0), -1);
}

}  // namespace
