// TCPClient: an outgoing non-blocking TCP connection to a host name (resolved by
// Vanu_DNSClient inside the connect step) or dotted IPv4 text and a port.
// Order of use: InitializePtr; Connect on every pass until 0 (or 3); Read / Write;
// Disconnect (Connect may follow again); DisposePtr.
#pragma once
#include <cstddef>

#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/wString.h"
#include "VanuCore/net/ClientInterface.h"
#include "VanuCore/net/Socket.h"

enum TCPClient_State : int {
    TCPClient_State_New = 0,
    TCPClient_State_Connected = 2,  // socket created
    TCPClient_State_Disconnected = 3,
};

struct TCPClient {
    wString host;    // copied at creation
    u16 port;
    int state;       // TCPClient_State
    Socket* socket;  // owned; null while there is none
};

int  TCPClient_Initialize(TCPClient* c, const char* host, u16 port);  // host null: empty. 0, -1
int  TCPClient_InitializePtr(const char* host, u16 port, TCPClient** out);  // 0, -1 memory, -2
// 0 ready, 2 name resolution pending, 3 failed (resolver failure, no socket, or the
// peer refused / reset the connection; the client is then disconnected). nowMS unused.
int  TCPClient_Connect(TCPClient* c, u64 nowMS);
int  TCPClient_Read(TCPClient* c, void* buffer, size_t size);       // n, 0, -1
int  TCPClient_Write(TCPClient* c, const void* data, size_t length);  // n, 0, -1
int  TCPClient_Disconnect(TCPClient* c);  // 1
void TCPClient_Dispose(TCPClient* c);     // the record stays the caller's
void TCPClient_DisposePtr(TCPClient** c); // null and pointer to null allowed

// The same operations over an untyped handle, for ClientInterface slots and carriers.
int  TCPClient_Interface_Connect(void* handle, u64 nowMS);
int  TCPClient_Interface_Read(void* handle, void* buffer, size_t size);
int  TCPClient_Interface_Write(void* handle, const void* data, size_t length);
int  TCPClient_Interface_Disconnect(void* handle);
void TCPClient_Interface_DisposePtr(void** handle);  // forwards to TCPClient_DisposePtr
// Fills every slot over client; the interface's dispose then frees the client.
void TCPClient_Interface_Set(ClientInterface* ci, TCPClient* client);
