// ClientInterface: the transport slots of a client, so that one client runs over
// TCP (TCPClient_Interface_Set) or TLS alike. Results follow Socket.h.
#pragma once
#include <cstddef>

#include "VanuCore/Libs/Types.h"

typedef int (*ClientInterface_ConnectFn)(void* handle, u64 nowMS);             // 0, 2, 3
typedef int (*ClientInterface_ReadFn)(void* handle, void* buffer, size_t size);  // n, 0, < 0
typedef int (*ClientInterface_WriteFn)(void* handle, const void* data, size_t length);
typedef int (*ClientInterface_DisconnectFn)(void* handle);
typedef void (*ClientInterface_DisposeFn)(void** handle);  // frees the handle, clears it

struct ClientInterface {
    void* handle;
    ClientInterface_ConnectFn connect;
    ClientInterface_ReadFn read;
    ClientInterface_WriteFn write;
    ClientInterface_DisconnectFn disconnect;
    ClientInterface_DisposeFn dispose;
};

// Calls the dispose slot when a handle is there, then zeroes every slot.
void ClientInterface_Dispose(ClientInterface* ci);
