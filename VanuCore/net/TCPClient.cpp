/*
 * Opens and drives one outgoing TCP connection without blocking. Connect looks up the host,
 * creates a socket that starts connecting and marks the client Connected at once, before the TCP
 * handshake has ended; a Connect repeated in that state only checks the socket for a failure. Read
 * and Write go straight to the socket and give -1 while there is none. Disconnect drops the socket
 * but keeps host and port, so Connect can start again. The interface functions cast an untyped
 * handle back to the client and forward.
 */
#include "VanuCore/net/TCPClient.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/net/Vanu_DNSClient.h"

namespace {

// Drops the socket after a failed connection so that the next step starts over.
int FailConnection(TCPClient* c) {
    wrintf("TCPClient_Connect: connection to %s:%u failed\r\n", c->host.text, static_cast<unsigned>(c->port));
    Socket_DisposePtr(&c->socket);
    c->state = TCPClient_State_Disconnected;
    return 3;
}

}  // namespace

int TCPClient_Initialize(TCPClient* c, const char* host, u16 port) {
    if (c == nullptr) return -1;
    c->port = port;
    c->state = TCPClient_State_New;
    c->socket = nullptr;
    if (wString_Initialize(&c->host, 8) != 0) return -1;
    // The host string is released here on failure, because TCPClient_InitializePtr then frees only
    // the block.
    if (host != nullptr && wString_Set(&c->host, host) != 0) {
        wString_Dispose(&c->host);
        return -1;
    }
    return 0;
}

int TCPClient_InitializePtr(const char* host, u16 port, TCPClient** out) {
    if (out == nullptr) return -1;
    auto* c = static_cast<TCPClient*>(WAllocator_Calloc(sizeof(TCPClient)));
    if (c == nullptr) return -1;
    int rc = TCPClient_Initialize(c, host, port);
    if (rc != 0) {
        wrintf("TCPClient_Initialize: %i\r\n", rc);
        WAllocator_Free(c);
        return -2;
    }
    *out = c;
    return 0;
}

int TCPClient_Connect(TCPClient* c, u64 nowMS) {
    (void)nowMS;
    if (c == nullptr) return 3;
    if (c->state == TCPClient_State_Connected) {
        // A refusal or reset the kernel has reported ends the attempt here rather
        // than leaving the caller to wait for its own time-out.
        if (Socket_ConnectState(c->socket) == 3) return FailConnection(c);
        return 0;
    }
    u32 address = 0;
    // Asked again for each new attempt. Pending changes nothing in the client, so the next call
    // simply repeats this step.
    int rc = Vanu_DNSClient_Resolve(c->host.text, &address);
    if (rc == Vanu_DNSClient_Result_Pending) return 2;
    if (rc != Vanu_DNSClient_Result_Resolved && rc != Vanu_DNSClient_Result_Stale) return 3;
    if (Socket_Reopen(&c->socket, SOCK_STREAM, IPPROTO_TCP, address, c->port) != 0) return 3;
    (void)Socket_SetNoDelay(c->socket);
    c->state = TCPClient_State_Connected;
    // Only a failure already known counts: 2 (still in progress) also ends in 0, so a ready result
    // does not prove that the peer has answered. Later Connect calls repeat this check.
    if (Socket_ConnectState(c->socket) == 3) return FailConnection(c);
    return 0;
}

int TCPClient_Read(TCPClient* c, void* buffer, size_t size) {
    if (c == nullptr || c->socket == nullptr) return -1;
    return Socket_Read(c->socket, buffer, size);
}

int TCPClient_Write(TCPClient* c, const void* data, size_t length) {
    if (c == nullptr || c->socket == nullptr) return -1;
    return Socket_Write(c->socket, data, length);
}

int TCPClient_Disconnect(TCPClient* c) {
    if (c == nullptr) return 1;
    // With no socket this does nothing, so a second Disconnect is harmless.
    Socket_DisposePtr(&c->socket);
    c->state = TCPClient_State_Disconnected;
    return 1;
}

void TCPClient_Dispose(TCPClient* c) {
    if (c == nullptr) return;
    TCPClient_Disconnect(c);
    wString_Dispose(&c->host);
}

void TCPClient_DisposePtr(TCPClient** c) {
    if (c == nullptr || *c == nullptr) return;
    TCPClient_Dispose(*c);
    WAllocator_Free(*c);
    *c = nullptr;
}

int TCPClient_Interface_Connect(void* handle, u64 nowMS) {
    return TCPClient_Connect(static_cast<TCPClient*>(handle), nowMS);
}

int TCPClient_Interface_Read(void* handle, void* buffer, size_t size) {
    return TCPClient_Read(static_cast<TCPClient*>(handle), buffer, size);
}

int TCPClient_Interface_Write(void* handle, const void* data, size_t length) {
    return TCPClient_Write(static_cast<TCPClient*>(handle), data, length);
}

int TCPClient_Interface_Disconnect(void* handle) {
    return TCPClient_Disconnect(static_cast<TCPClient*>(handle));
}

void TCPClient_Interface_DisposePtr(void** handle) {
    if (handle == nullptr) return;
    // A typed local copy is passed on, since a void** cannot stand in for a TCPClient**; the
    // caller's handle is then cleared separately.
    auto* c = static_cast<TCPClient*>(*handle);
    TCPClient_DisposePtr(&c);
    *handle = nullptr;
}

// The interface stores the bare pointer. With a null client the slots still answer: connect 3,
// read and write -1, disconnect 1.
void TCPClient_Interface_Set(ClientInterface* ci, TCPClient* client) {
    if (ci == nullptr) return;
    ci->handle = client;
    ci->connect = TCPClient_Interface_Connect;
    ci->read = TCPClient_Interface_Read;
    ci->write = TCPClient_Interface_Write;
    ci->disconnect = TCPClient_Interface_Disconnect;
    ci->dispose = TCPClient_Interface_DisposePtr;
}
