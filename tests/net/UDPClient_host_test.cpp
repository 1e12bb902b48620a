// The UDP client against a datagram socket on loopback made in the test.
#include "VanuCore/net/UDPClient.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/net/LoopbackPeers.h"

namespace {

class UDPClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = LoopbackSocket(SOCK_DGRAM, &port_);
        ASSERT_GE(server_, 0);
        ASSERT_EQ(UDPClient_InitializePtr("127.0.0.1", port_, &client_), 0);
        ASSERT_EQ(UDPClient_Connect(client_, 0), 0);
        ASSERT_NE(client_->socket, nullptr);
    }
    void TearDown() override {
        UDPClient_DisposePtr(&client_);
        if (server_ >= 0) close(server_);
    }
    // The client's next read within a bounded wait.
    int ReadWithin(void* buffer, size_t size) {
        for (int i = 0; i < 200; ++i) {
            int n = UDPClient_Read(client_, buffer, size);
            if (n != 0) return n;
            usleep(1000);
        }
        return 0;
    }
    int server_ = -1;
    u16 port_ = 0;
    UDPClient* client_ = nullptr;
    sockaddr_in from_{};
};

TEST_F(UDPClientTest, ExchangesDatagramsWithItsPeer) {
    const int fd = client_->socket->descriptor;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    char buffer[64];
    EXPECT_EQ(UDPClient_Read(client_, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(UDPClient_Write(client_, "time?", 5), 5);
    ASSERT_TRUE(Readable(server_, 1000));
    socklen_t len = sizeof(from_);
    char got[16] = {};
    ASSERT_EQ(recvfrom(server_, got, sizeof(got), 0, reinterpret_cast<sockaddr*>(&from_), &len), 5);
    EXPECT_STREQ(got, "time?");
    ASSERT_EQ(sendto(server_, "now", 3, 0, reinterpret_cast<sockaddr*>(&from_), len), 3);
    EXPECT_EQ(ReadWithin(buffer, sizeof(buffer)), 3);
    EXPECT_EQ(std::memcmp(buffer, "now", 3), 0);
}

TEST_F(UDPClientTest, OnlyThePeersDatagramsArriveCutToTheReadSize) {
    ASSERT_EQ(UDPClient_Write(client_, "x", 1), 1);
    ASSERT_TRUE(Readable(server_, 1000));
    socklen_t len = sizeof(from_);
    char got[4];
    ASSERT_EQ(recvfrom(server_, got, sizeof(got), 0, reinterpret_cast<sockaddr*>(&from_), &len), 1);
    u16 otherPort = 0;
    int other = LoopbackSocket(SOCK_DGRAM, &otherPort);
    sendto(other, "stranger", 8, 0, reinterpret_cast<sockaddr*>(&from_), len);
    close(other);
    ASSERT_EQ(sendto(server_, "0123456789", 10, 0, reinterpret_cast<sockaddr*>(&from_), len), 10);
    char buffer[4];
    EXPECT_EQ(ReadWithin(buffer, sizeof(buffer)), 4);
    EXPECT_EQ(std::memcmp(buffer, "0123", 4), 0);
    EXPECT_EQ(UDPClient_Read(client_, buffer, sizeof(buffer)), 0);  // the rest is gone
}

TEST_F(UDPClientTest, ClosedPeerPortReadsAsError) {
    close(server_);
    server_ = -1;
    EXPECT_EQ(UDPClient_Write(client_, "x", 1), 1);
    char buffer[4];
    EXPECT_EQ(ReadWithin(buffer, sizeof(buffer)), -1);
    EXPECT_EQ(client_->socket->state, Socket_State_Error);
}

TEST_F(UDPClientTest, DisconnectAndConnectAgain) {
    EXPECT_EQ(UDPClient_Disconnect(client_), 1);
    EXPECT_EQ(client_->state, UDPClient_State_Disconnected);
    EXPECT_EQ(client_->socket, nullptr);
    char buffer[4];
    EXPECT_EQ(UDPClient_Read(client_, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(UDPClient_Write(client_, "x", 1), -1);
    EXPECT_EQ(UDPClient_Connect(client_, 0), 0);
    EXPECT_EQ(UDPClient_Write(client_, "y", 1), 1);
    EXPECT_TRUE(Readable(server_, 1000));
}

}  // namespace
