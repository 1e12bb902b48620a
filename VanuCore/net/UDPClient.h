// UDPClient: a connected non-blocking UDP socket to a host name or dotted IPv4 text
// and a port; it receives only its peer's datagrams. Used as TCPClient is.
#pragma once
#include <cstddef>

#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/wString.h"
#include "VanuCore/net/Socket.h"

enum UDPClient_State : int {
    UDPClient_State_New = 0,
    UDPClient_State_Connected = 2,  // socket created
    UDPClient_State_Disconnected = 3,
};

struct UDPClient {
    wString host;
    u16 port;
    int state;       // UDPClient_State
    Socket* socket;  // owned; null while there is none
};

int  UDPClient_Initialize(UDPClient* c, const char* host, u16 port);  // 0, -1
int  UDPClient_InitializePtr(const char* host, u16 port, UDPClient** out);  // 0, -1 memory, -2
int  UDPClient_Connect(UDPClient* c, u64 nowMS);  // 0 ready, 2 pending, 3 failed; nowMS unused
// One datagram per read, cut to size; 0 nothing waiting; -1 error (for instance the
// peer's port answered unreachable) or no socket.
int  UDPClient_Read(UDPClient* c, void* buffer, size_t size);
int  UDPClient_Write(UDPClient* c, const void* data, size_t length);  // one datagram: n, 0, -1
int  UDPClient_Disconnect(UDPClient* c);  // 1
void UDPClient_Dispose(UDPClient* c);
void UDPClient_DisposePtr(UDPClient** c);  // pointer to null allowed
