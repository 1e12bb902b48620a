/*
 * Listens on one port and offers accepted connections to a callback. Initialize opens the
 * listening socket, Listen binds it and stores the callback, and a Work call takes one waiting
 * connection, if there is one, and wraps it as a Socket. A callback result of 0 moves ownership to
 * the callback's side; otherwise the Socket is released here.
 */
#include "VanuCore/net/TCPServer.h"

#include <unistd.h>

#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/net/Socket.h"

namespace {

void CloseListener(TCPServer* s) {
    if (s->descriptor >= 0) close(s->descriptor);
    // -1 makes Work return early, and keeps a second close from hitting a number the system has
    // since reused.
    s->descriptor = -1;
}

}  // namespace

int TCPServer_Initialize(TCPServer* s, int reuse, void* user) {
    if (s == nullptr) return -1;
    // This also sets bindAddress to 0, every interface; an owner that wants one address sets it
    // before Listen.
    memset(s, 0, sizeof(*s));
    s->user = user;
    s->reuse = reuse;
    s->descriptor = Socket_OpenListener(reuse);
    return s->descriptor < 0 ? -1 : 0;
}

int TCPServer_InitializePtr(int reuse, void* user, TCPServer** out) {
    if (out == nullptr) return -1;
    auto* s = static_cast<TCPServer*>(WAllocator_Calloc(sizeof(TCPServer)));
    if (s == nullptr) return -1;
    int r = TCPServer_Initialize(s, reuse, user);
    if (r != 0) {
        wrintf("TCPServer_Initialize: %i\r\n", r);
        WAllocator_Free(s);
        return -2;
    }
    *out = s;
    return 0;
}

int TCPServer_Listen(TCPServer* s, u16 port, TCPServer_AcceptCallback accept) {
    if (s == nullptr) return -1;
    wrintf("TCPServer_Listen(%u);\r\n", static_cast<unsigned>(port));
    s->port = port;
    const int rc = Socket_ListenOn(&s->descriptor, &s->local, s->bindAddress, port, s->reuse);
    // 1 (bind) becomes -1 and 2 (listen) becomes -2.
    if (rc != 0) return -rc;
    s->accept = accept;
    return 0;
}

void TCPServer_Work(TCPServer* s, u64 nowMS) {
    (void)nowMS;
    if (s == nullptr || s->descriptor < 0) return;
    sockaddr_in peer;
    const int fd = Socket_AcceptOne(s->descriptor, &peer);
    if (fd < 0) return;
    wrintf("newFd: %i\r\n", fd);

    Socket* socket = nullptr;
    if (Socket_WrapAccepted(fd, &peer, &socket) != 0) return;
    if (s->accept == nullptr || s->accept(socket, s->user) != 0) Socket_DisposePtr(&socket);
}

void TCPServer_Disconnect(TCPServer* s) {
    if (s == nullptr) return;
    CloseListener(s);
}

void TCPServer_Dispose(TCPServer* s) { TCPServer_Disconnect(s); }

void TCPServer_DisposePtr(TCPServer** s) {
    if (s == nullptr || *s == nullptr) return;
    TCPServer_Disconnect(*s);
    WAllocator_Free(*s);
    *s = nullptr;
}
