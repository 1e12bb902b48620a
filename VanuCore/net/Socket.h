// Socket: one non-blocking IPv4 socket descriptor and its peer.
//
// Results of every read, write and connect step of the network modules:
//   read / write: n > 0 bytes moved (a write may take fewer than asked), 0 nothing now
//                 (an orderly close by the peer also reads as 0), -1 error or no socket;
//   connect step: 0 ready (the TCP handshake may still run), 2 in progress, 3 failed;
//   disconnect:   1.
#pragma once
#include <netinet/in.h>

#include "VanuCore/Libs/Types.h"

enum Socket_State : int {
    Socket_State_Error = -1,
    Socket_State_Closed = 0,
    Socket_State_ConnectIssued = 1,
    Socket_State_InUse = 2,  // a read was made, or an accepted descriptor was wrapped
};

struct Socket {
    int descriptor;           // -1 = none
    int state;                // Socket_State
    struct sockaddr_in peer;  // network byte order
};

// Addresses and ports in host byte order. existing: an open descriptor to wrap
// (state 2, peer left for the caller, descriptor unchanged), or null to create a
// close-on-exec, non-blocking socket and issue a connect to the peer.
// 0, -1 when the socket cannot be created.
int  Socket_Initialize(Socket* s, int type, int protocol, u32 address, u16 port, const int* existing);
// 0; -1 no memory; -2 initialisation failed (logged, block freed).
int  Socket_InitializePtr(int type, int protocol, u32 address, u16 port, const int* existing, Socket** out);
int  Socket_Read(Socket* s, void* buffer, size_t size);
int  Socket_Write(Socket* s, const void* data, size_t length);  // never raises SIGPIPE
// Where a connect issued by Socket_Initialize stands, without waiting: 0 connected,
// 2 still in progress, 3 failed (refused, reset, unreachable or an error was seen).
int  Socket_ConnectState(Socket* s);
int  Socket_Disconnect(Socket* s);  // closes the descriptor; 1
int  Socket_Dispose(Socket* s);     // as Socket_Disconnect
void Socket_DisposePtr(Socket** s); // pointer to null allowed; clears *s
