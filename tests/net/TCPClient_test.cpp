/*
 * Checks what the TCP and UDP clients do before a connection exists: no test here calls a connect
 * function, so neither a network nor a peer is needed. Clients made by InitializePtr are released
 * by DisposePtr, which nulls the caller's pointer and so may be called on it again. One test
 * reaches the TCP client through the function slots of a ClientInterface instead, and there the
 * interface disposes the client.
 */
#include "VanuCore/net/TCPClient.h"

#include <gtest/gtest.h>

#include "VanuCore/net/ClientInterface.h"
#include "VanuCore/net/UDPClient.h"

namespace {

TEST(TCPClient, NewClientHasNoSocket) {
    TCPClient* c = nullptr;
    ASSERT_EQ(TCPClient_InitializePtr("example.com", 8080, &c), 0);
    EXPECT_STREQ(c->host.text, "example.com");
    EXPECT_EQ(c->port, 8080);
    EXPECT_EQ(c->state, TCPClient_State_New);
    EXPECT_EQ(c->socket, nullptr);
    char buffer[4];
    EXPECT_EQ(TCPClient_Read(c, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(TCPClient_Write(c, "x", 1), -1);
    // Disconnecting gives 1 and moves the state on, although no socket was ever opened.
    EXPECT_EQ(TCPClient_Disconnect(c), 1);
    EXPECT_EQ(c->state, TCPClient_State_Disconnected);
    TCPClient_DisposePtr(&c);
    EXPECT_EQ(c, nullptr);
    TCPClient_DisposePtr(&c);
    TCPClient_DisposePtr(nullptr);
}

TEST(TCPClient, NullHostIsEmpty) {
    TCPClient c;
    ASSERT_EQ(TCPClient_Initialize(&c, nullptr, 1), 0);
    EXPECT_STREQ(c.host.text, "");
    TCPClient_Dispose(&c);
}

TEST(TCPClient, InterfaceSlotsForwardAndDisposeFreesTheClient) {
    TCPClient* c = nullptr;
    ASSERT_EQ(TCPClient_InitializePtr("example.com", 80, &c), 0);
    ClientInterface ci{};
    TCPClient_Interface_Set(&ci, c);
    EXPECT_EQ(ci.handle, c);
    char buffer[4];
    EXPECT_EQ(ci.read(ci.handle, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(ci.write(ci.handle, "x", 1), -1);
    EXPECT_EQ(ci.disconnect(ci.handle), 1);
    ClientInterface_Dispose(&ci);  // leak checkers see the client freed
    EXPECT_EQ(ci.handle, nullptr);
    EXPECT_EQ(ci.dispose, nullptr);
    // The first dispose cleared both the handle and the dispose slot, so this call has to cope
    // with an emptied interface.
    ClientInterface_Dispose(&ci);
    void* none = nullptr;
    TCPClient_Interface_DisposePtr(&none);
}

TEST(UDPClient, NewClientHasNoSocket) {
    UDPClient* c = nullptr;
    ASSERT_EQ(UDPClient_InitializePtr("pool.example", 123, &c), 0);
    EXPECT_EQ(c->state, UDPClient_State_New);
    char buffer[4];
    EXPECT_EQ(UDPClient_Read(c, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(UDPClient_Write(c, "x", 1), -1);
    UDPClient_DisposePtr(&c);
    EXPECT_EQ(c, nullptr);
    UDPClient_DisposePtr(&c);
}

}  // namespace
