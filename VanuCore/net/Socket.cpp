/*
 * Wraps IPv4 sockets so that no call waits: outgoing connections, listeners and accepted
 * connections share one Socket record holding a descriptor, a state and a peer address. An
 * outgoing socket starts connecting as it is made, and Socket_ConnectState is then polled until it
 * reports a result. On the server side Socket_ListenOn yields a bare descriptor, Socket_AcceptOne
 * takes a connection from it, and Socket_WrapAccepted turns that into a non-blocking Socket. A
 * descriptor of -1 means closed, and reads, writes and state checks test for it first.
 */
#include "VanuCore/net/Socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"

namespace {

// One kernel call moves at most INT_MAX bytes, so the count always fits the result.
size_t ClampSize(size_t n) {
    return n > static_cast<size_t>(INT_MAX) ? static_cast<size_t>(INT_MAX) : n;
}

// An interrupted call counts as "nothing moved yet", so the caller simply tries again on its next
// pass.
bool WouldBlock(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

}  // namespace

// Address and port are in host byte order. With existing set, the descriptor is adopted as it is
// and its blocking mode is left alone. Otherwise 0 only means that a socket was made: a connect
// that failed at once also returns 0 and shows up in Socket_ConnectState.
int Socket_Initialize(Socket* s, int type, int protocol, u32 address, u16 port, const int* existing) {
    if (s == nullptr) return -1;
    std::memset(&s->peer, 0, sizeof(s->peer));
    if (existing != nullptr) {
        s->descriptor = *existing;
        s->state = Socket_State_InUse;
        return 0;
    }
    // Close-on-exec and non-blocking from the start: no window where a child
    // inherits it or a call could wait.
    s->descriptor = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
    if (s->descriptor < 0) {
        s->descriptor = -1;
        s->state = Socket_State_Closed;
        return -1;
    }
    s->state = Socket_State_Closed;
    s->peer.sin_family = AF_INET;
    s->peer.sin_port = htons(port);
    s->peer.sin_addr.s_addr = htonl(address);
    int flags = fcntl(s->descriptor, F_GETFL, 0);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(s->descriptor, F_SETFL, flags | O_NONBLOCK);
    s->state = Socket_State_ConnectIssued;
    if (connect(s->descriptor, reinterpret_cast<const sockaddr*>(&s->peer), sizeof(s->peer)) != 0) {
        // In progress is the normal outcome for TCP; anything else (a refusal the
        // kernel knows at once) marks the socket so the connect step can fail it.
        if (errno != EINPROGRESS && errno != EALREADY && errno != EINTR) s->state = Socket_State_Error;
    }
    return 0;
}

// Writes out only on success. A failure never closes the existing descriptor, which stays the
// caller's to release.
int Socket_InitializePtr(int type, int protocol, u32 address, u16 port, const int* existing, Socket** out) {
    if (out == nullptr) return -1;
    auto* s = static_cast<Socket*>(WAllocator_Calloc(sizeof(Socket)));
    if (s == nullptr) return -1;
    int rc = Socket_Initialize(s, type, protocol, address, port, existing);
    if (rc != 0) {
        wrintf("Socket_Initialize: %i\r\n", rc);
        WAllocator_Free(s);
        return -2;
    }
    *out = s;
    return 0;
}

// A result of 0 means either that no data is waiting or that the peer has closed;
// Socket_PeerClosed tells the two apart.
int Socket_Read(Socket* s, void* buffer, size_t size) {
    if (s == nullptr || s->descriptor < 0) return -1;
    ssize_t n = recv(s->descriptor, buffer, ClampSize(size), 0);
    if (n >= 0) {
        s->state = Socket_State_InUse;
        return static_cast<int>(n);
    }
    if (WouldBlock(errno)) {
        s->state = Socket_State_InUse;
        return 0;
    }
    s->state = Socket_State_Error;
    return -1;
}

int Socket_Write(Socket* s, const void* data, size_t length) {
    if (s == nullptr || s->descriptor < 0) return -1;
    // May take only part of the data, so the caller must keep the rest. MSG_NOSIGNAL makes a
    // vanished peer an error result instead of a SIGPIPE that could end the process.
    ssize_t n = send(s->descriptor, data, ClampSize(length), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (WouldBlock(errno)) return 0;
    s->state = Socket_State_Error;
    return -1;
}

// Returns 0 when connected, 2 while still in progress and 3 when failed.
int Socket_ConnectState(Socket* s) {
    if (s == nullptr || s->descriptor < 0) return 3;
    if (s->state == Socket_State_Error) return 3;
    int error = 0;
    socklen_t len = sizeof(error);
    // Reading SO_ERROR also clears it, so the failure is stored in state; otherwise a later poll
    // would miss it.
    if (getsockopt(s->descriptor, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
        s->state = Socket_State_Error;
        return 3;
    }
    sockaddr_in peer{};
    socklen_t peerLen = sizeof(peer);
    if (getpeername(s->descriptor, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0) return 0;
    return errno == ENOTCONN ? 2 : 3;
}

int Socket_Disconnect(Socket* s) {
    if (s == nullptr) return 1;
    // Descriptor 0 is valid, hence >= 0. Setting -1 afterwards makes a second call harmless, where
    // closing the same number again could hit an unrelated file.
    if (s->descriptor >= 0) close(s->descriptor);
    s->descriptor = -1;
    s->state = Socket_State_Closed;
    return 1;
}

int Socket_Dispose(Socket* s) {
    return Socket_Disconnect(s);
}

void Socket_DisposePtr(Socket** s) {
    if (s == nullptr || *s == nullptr) return;
    Socket_Disconnect(*s);
    WAllocator_Free(*s);
    *s = nullptr;
}

int Socket_SetNoDelay(Socket* s) {
    if (s == nullptr || s->descriptor < 0) return -1;
    const int one = 1;
    return setsockopt(s->descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == 0 ? 0 : -1;
}

// The old socket is gone even when the new one can't be made; *s is then null and the result is 3,
// the same code as a failed connect.
int Socket_Reopen(Socket** s, int type, int protocol, u32 address, u16 port) {
    if (*s != nullptr) Socket_DisposePtr(s);
    const int rc = Socket_InitializePtr(type, protocol, address, port, nullptr, s);
    if (rc == 0) return 0;
    wrintf("Socket_InitializePtr: %i\r\n", rc);
    return 3;
}

int Socket_SetNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return -1;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

int Socket_OpenListener(int reuse) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (reuse == 1) {
        int one = 1;
        (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    }
    Socket_SetNonBlocking(fd);
    return fd;
}

int Socket_Listen(int* descriptor, sockaddr_in* local, u16 port, int reuse) {
    return Socket_ListenOn(descriptor, local, htonl(INADDR_ANY), port, reuse);
}

// Unlike Socket_Initialize, address is already in network byte order, while port is in host order.
// A descriptor passed in open is used as it is, and reuse then has no effect. Returns 1 when
// opening or binding fails and 2 when listening fails; both close the descriptor and set it to -1,
// so the next call opens a new one.
int Socket_ListenOn(int* descriptor, sockaddr_in* local, u32 address, u16 port, int reuse) {
    if (*descriptor < 0) *descriptor = Socket_OpenListener(reuse);
    std::memset(local, 0, sizeof(*local));
    local->sin_family = AF_INET;
    local->sin_addr.s_addr = address;
    local->sin_port = htons(port);
    int rc = 0;
    if (*descriptor < 0 || bind(*descriptor, reinterpret_cast<const sockaddr*>(local), sizeof(*local)) != 0) rc = 1;
    else if (listen(*descriptor, 128) != 0) rc = 2;
    if (rc != 0) {
        if (*descriptor >= 0) close(*descriptor);
        *descriptor = -1;
    }
    return rc;
}

// The new descriptor doesn't inherit the listener's non-blocking mode on Linux;
// Socket_WrapAccepted sets it.
int Socket_AcceptOne(int listener, sockaddr_in* peer) {
    std::memset(peer, 0, sizeof(*peer));
    socklen_t peerLength = sizeof(*peer);
    return accept4(listener, reinterpret_cast<sockaddr*>(peer), &peerLength, SOCK_CLOEXEC);
}

// Takes over fd in every case: on failure it is closed here, so the caller must not close it
// again.
int Socket_WrapAccepted(int fd, const sockaddr_in* peer, Socket** out) {
    Socket* socket = nullptr;
    const int r = Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, 0, 0, &fd, &socket);
    if (r != 0) {
        wrintf("Socket_InitializePtr: %i\r\n", r);
        shutdown(fd, SHUT_RDWR);
        close(fd);
        return -1;
    }
    Socket_SetNonBlocking(fd);
    socket->peer = *peer;
    socket->state = Socket_State_InUse;
    *out = socket;
    return 0;
}

int Socket_PeerClosed(const Socket* s) {
    if (s == nullptr || s->descriptor < 0) return 0;
    char b;
    // Peeking leaves the byte for Socket_Read. Unread data hides a close until it has been read,
    // and an error also gives 0.
    return recv(s->descriptor, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0 ? 1 : 0;
}
