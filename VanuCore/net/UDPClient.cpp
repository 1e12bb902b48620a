/*
 * Exchanges datagrams with one named peer through an owned Socket. UDPClient_Connect returns 2
 * while the name lookup is pending and is then called again; it creates the socket once an address
 * is known. Read and write errors do not change the state, so a caller must use
 * UDPClient_Disconnect before UDPClient_Connect will make a new socket. The host text is kept
 * across a disconnect for that reason and is released by UDPClient_Dispose.
 */
#include "VanuCore/net/UDPClient.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/net/Vanu_DNSClient.h"

int UDPClient_Initialize(UDPClient* c, const char* host, u16 port) {
    if (c == nullptr) return -1;
    c->port = port;
    c->state = UDPClient_State_New;
    // Old values are overwritten without being released, so a client in use must be disposed
    // first. Null makes reads and writes return -1 until a connect succeeds.
    c->socket = nullptr;
    if (wString_Initialize(&c->host, 8) != 0) return -1;
    if (host != nullptr && wString_Set(&c->host, host) != 0) {
        wString_Dispose(&c->host);
        return -1;
    }
    return 0;
}

int UDPClient_InitializePtr(const char* host, u16 port, UDPClient** out) {
    if (out == nullptr) return -1;
    auto* c = static_cast<UDPClient*>(WAllocator_Calloc(sizeof(UDPClient)));
    if (c == nullptr) return -1;
    int rc = UDPClient_Initialize(c, host, port);
    if (rc != 0) {
        wrintf("UDPClient_Initialize: %i\r\n", rc);
        WAllocator_Free(c);
        return -2;
    }
    *out = c;
    return 0;
}

int UDPClient_Connect(UDPClient* c, u64 nowMS) {
    (void)nowMS;
    if (c == nullptr) return 3;
    if (c->state == UDPClient_State_Connected) return 0;
    u32 address = 0;
    int rc = Vanu_DNSClient_Resolve(c->host.text, &address);
    if (rc == Vanu_DNSClient_Result_Pending) return 2;
    // A stale address is used like a fresh one. Other results leave the state alone, so a later
    // call asks again.
    if (rc != Vanu_DNSClient_Result_Resolved && rc != Vanu_DNSClient_Result_Stale) return 3;
    wrintf("UDPClient_Connect(%s:%u);\r\n", c->host.text, static_cast<unsigned>(c->port));
    if (Socket_Reopen(&c->socket, SOCK_DGRAM, IPPROTO_UDP, address, c->port) != 0) return 3;
    if (c->socket->state == Socket_State_Error) {
        // A datagram socket binds to its peer at once; a failure here is final.
        wrintf("UDPClient_Connect: connect to %s:%u failed\r\n", c->host.text, static_cast<unsigned>(c->port));
        // The state is not yet Connected, so the next call looks the name up again and makes a new
        // socket.
        Socket_DisposePtr(&c->socket);
        return 3;
    }
    c->state = UDPClient_State_Connected;
    return 0;
}

int UDPClient_Read(UDPClient* c, void* buffer, size_t size) {
    if (c == nullptr || c->socket == nullptr) return -1;
    return Socket_Read(c->socket, buffer, size);
}

int UDPClient_Write(UDPClient* c, const void* data, size_t length) {
    if (c == nullptr || c->socket == nullptr) return -1;
    return Socket_Write(c->socket, data, length);
}

int UDPClient_Disconnect(UDPClient* c) {
    if (c == nullptr) return 1;
    wrintf("UDPClient_Disconnect(%s:%u);\r\n", c->host.text, static_cast<unsigned>(c->port));
    Socket_DisposePtr(&c->socket);
    c->state = UDPClient_State_Disconnected;
    return 1;
}

void UDPClient_Dispose(UDPClient* c) {
    if (c == nullptr) return;
    wrintf("UDPClient_Dispose(%p)", static_cast<void*>(c));
    Socket_DisposePtr(&c->socket);
    c->state = UDPClient_State_Disconnected;
    wString_Dispose(&c->host);
}

void UDPClient_DisposePtr(UDPClient** c) {
    if (c == nullptr || *c == nullptr) return;
    UDPClient_Dispose(*c);
    WAllocator_Free(*c);
    *c = nullptr;
}
