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
// An orderly close reads as 0 like an idle socket; a one-byte peek tells them
// apart: 1 the peer has closed, 0 not (or no socket).
int  Socket_PeerClosed(const Socket* s);
int  Socket_Disconnect(Socket* s);  // closes the descriptor; 1
int  Socket_Dispose(Socket* s);     // as Socket_Disconnect
void Socket_DisposePtr(Socket** s); // pointer to null allowed; clears *s

// Sends every write at once (TCP_NODELAY): a client's frames and requests leave in
// short slices, and the kernel would hold the last one back until the peer's delayed
// acknowledgement. 0, -1 (no socket, or the option was refused).
int  Socket_SetNoDelay(Socket* s);

// Replaces *s (disposed when there is one) with a new socket connecting to the peer:
// 0, or 3 when it cannot be created (logged, *s null).
int  Socket_Reopen(Socket** s, int type, int protocol, u32 address, u16 port);

// The listening side, shared by the TCP and TLS servers.
int  Socket_SetNonBlocking(int fd);  // 0, -1
// A close-on-exec, non-blocking IPv4 stream socket (reuse 1 sets SO_REUSEADDR): the descriptor, or -1.
int  Socket_OpenListener(int reuse);
// Binds *descriptor to any address on port (filling *local) and listens: 0; 1 bind
// failed (or no socket could be made); 2 listen failed. *descriptor is closed and -1
// on failure. Without a descriptor (closed by a stop or an earlier failure) a new
// listener is opened first (reuse as for Socket_OpenListener), so that a stopped
// server can listen again.
int  Socket_Listen(int* descriptor, struct sockaddr_in* local, u16 port, int reuse);
// The same on one IPv4 address (network order; INADDR_ANY: every interface).
int  Socket_ListenOn(int* descriptor, struct sockaddr_in* local, u32 address, u16 port, int reuse);
// One waiting connection, close-on-exec: its descriptor with *peer filled, or -1 when none.
int  Socket_AcceptOne(int listener, struct sockaddr_in* peer);
// Wraps an accepted descriptor as a non-blocking Socket in use with its peer: 0, or
// -1 (logged, the descriptor closed).
int  Socket_WrapAccepted(int fd, const struct sockaddr_in* peer, Socket** out);
