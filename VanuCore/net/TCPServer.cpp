#include "VanuCore/net/TCPServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/net/Socket.h"

namespace {

int Socket_SetNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return -1;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

void CloseListener(TCPServer* s) {
    if (s->descriptor >= 0) close(s->descriptor);
    s->descriptor = -1;
}

}  // namespace

int TCPServer_Initialize(TCPServer* s, int reuse, void* user) {
    if (s == nullptr) return -1;
    memset(s, 0, sizeof(*s));
    s->user = user;
    s->descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s->descriptor < 0) return -1;
    if (reuse == 1) {
        int one = 1;
        (void)setsockopt(s->descriptor, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    }
    Socket_SetNonBlocking(s->descriptor);
    return 0;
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
    memset(&s->local, 0, sizeof(s->local));
    s->local.sin_family = AF_INET;
    s->local.sin_addr.s_addr = htonl(INADDR_ANY);
    s->local.sin_port = htons(port);
    if (s->descriptor < 0 ||
        bind(s->descriptor, reinterpret_cast<const sockaddr*>(&s->local), sizeof(s->local)) != 0) {
        CloseListener(s);
        return -1;
    }
    if (listen(s->descriptor, 128) != 0) {
        CloseListener(s);
        return -2;
    }
    s->accept = accept;
    return 0;
}

void TCPServer_Work(TCPServer* s, u64 nowMS) {
    (void)nowMS;
    if (s == nullptr || s->descriptor < 0) return;
    sockaddr_in peer{};
    socklen_t peerLength = sizeof(peer);
    int fd = accept4(s->descriptor, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (fd < 0) return;
    wrintf("newFd: %i\r\n", fd);

    Socket* socket = nullptr;
    int r = Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, 0, 0, &fd, &socket);
    if (r != 0) {
        wrintf("Socket_InitializePtr: %i\r\n", r);
        shutdown(fd, SHUT_RDWR);
        close(fd);
        return;
    }
    Socket_SetNonBlocking(fd);
    socket->peer = peer;
    socket->state = Socket_State_InUse;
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
