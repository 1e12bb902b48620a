// TCPServer: a non-blocking IPv4 listener that hands each accepted connection to its
// owner as a Socket, at most one per Work call.
// Order of use: InitializePtr (reuse 1); Listen; Work on every pass; DisposePtr.
#pragma once
#include <netinet/in.h>

#include "VanuCore/Libs/Types.h"

struct Socket;

// Gets each accepted connection (state 2, non-blocking, peer filled). 0: the callback
// took the socket over; non-zero: the server releases it.
typedef int (*TCPServer_AcceptCallback)(Socket* socket, void* user);

struct TCPServer {
    u16 port;                      // set by Listen
    int descriptor;                // the listening socket; -1 = none
    struct sockaddr_in local;      // AF_INET, any address, the port (network order)
    TCPServer_AcceptCallback accept;
    void* user;                    // given to the callback
    int reuse;                     // as given at creation, for a listening socket made again
    u32 bindAddress;               // network order; 0 (INADDR_ANY) every interface
};

// reuse 1 sets SO_REUSEADDR. 0, -1 when the socket cannot be created.
int  TCPServer_Initialize(TCPServer* s, int reuse, void* user);
int  TCPServer_InitializePtr(int reuse, void* user, TCPServer** out);  // 0, -1 memory, -2
// 0; -1 bind failed; -2 listen failed (the listening socket is closed in both cases).
// After Disconnect (or a failure) it makes a new listening socket first.
int  TCPServer_Listen(TCPServer* s, u16 port, TCPServer_AcceptCallback accept);
void TCPServer_Work(TCPServer* s, u64 nowMS);  // accepts at most one connection
void TCPServer_Disconnect(TCPServer* s);       // closes the listening socket
void TCPServer_Dispose(TCPServer* s);          // as Disconnect
void TCPServer_DisposePtr(TCPServer** s);      // null and a pointer to null allowed
