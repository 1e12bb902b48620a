// A real byte link for two complete stacks (data link, network layer,
// transport, device): a TCP loopback connection or a pseudo-terminal pair,
// both ends non-blocking, and one stack over each end.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/DataLink.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComNetwork.h"
#include "VanuCore/com/wComTransport.h"
#include "VanuCore/core/SystemTime.h"

enum class LinkKind { Tcp, Pty };

// One end of the byte link: a socket (connected or to be connected or
// accepted) or one side of a pseudo-terminal.
struct LinkEnd {
    int fd = -1;
    int listenFd = -1;  // server end of a TCP link
    u16 port = 0;       // client end of a TCP link
    bool socket = true;
    u64 written = 0;
    u64 read = 0;
    int connects = 0;   // sockets made or accepted
};

inline int LinkEnd_Read(void* c, u8* buffer, int maximum) {
    auto* e = static_cast<LinkEnd*>(c);
    if (e->fd < 0) return 0;
    const ssize_t n = ::read(e->fd, buffer, static_cast<size_t>(maximum));
    if (n > 0) e->read += static_cast<u64>(n);
    return n > 0 ? static_cast<int>(n) : 0;
}
inline int LinkEnd_Write(void* c, const u8* bytes, int length) {
    auto* e = static_cast<LinkEnd*>(c);
    if (e->fd < 0) return 0;
    const ssize_t n = e->socket ? send(e->fd, bytes, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL)
                                : write(e->fd, bytes, static_cast<size_t>(length));
    if (n > 0) e->written += static_cast<u64>(n);
    return n > 0 ? static_cast<int>(n) : 0;
}
inline void LinkEnd_Close(void* c) {
    auto* e = static_cast<LinkEnd*>(c);
    if (e->fd >= 0) close(e->fd);
    e->fd = -1;
}
// Frames go out in slices: without this the kernel holds the last slice back
// until the peer's delayed ACK, while the manual clock runs on.
inline void LinkEnd_NoDelay(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}
inline int LinkEnd_ClientConnect(void* c, u64) {
    auto* e = static_cast<LinkEnd*>(c);
    if (e->fd < 0) {
        e->connects++;
        e->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (e->fd < 0) return 3;
        LinkEnd_NoDelay(e->fd);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(e->port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(e->fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return 0;
        if (errno == EINPROGRESS) return 2;
        LinkEnd_Close(e);
        return 3;
    }
    pollfd p = {e->fd, POLLOUT, 0};
    if (poll(&p, 1, 0) == 0) return 2;
    int err = 0;
    socklen_t len = sizeof(err);
    getsockopt(e->fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) return 0;
    LinkEnd_Close(e);
    return 1;
}
inline int LinkEnd_ServerConnect(void* c, u64) {
    auto* e = static_cast<LinkEnd*>(c);
    if (e->fd >= 0) return 0;
    e->fd = accept4(e->listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (e->fd < 0) return 2;
    e->connects++;
    LinkEnd_NoDelay(e->fd);
    return 0;
}

// The two ends: a is the TCP client or the pty master, b the server or the slave.
struct LinkPair {
    LinkKind kind = LinkKind::Tcp;
    LinkEnd a, b;
    int listenFd = -1;

    bool Open(LinkKind k) {
        kind = k;
        if (kind == LinkKind::Pty) return OpenPty();
        listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listenFd < 0) return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listenFd, 4) != 0 ||
            getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return false;
        a.port = ntohs(addr.sin_port);
        b.listenFd = listenFd;
        return true;
    }
    ComCarrier Carrier(bool first) {
        ComCarrier c{};
        c.context = first ? &a : &b;
        if (kind == LinkKind::Tcp) c.connect = first ? LinkEnd_ClientConnect : LinkEnd_ServerConnect;
        c.read = LinkEnd_Read;
        c.write = LinkEnd_Write;
        c.disconnect = kind == LinkKind::Tcp ? LinkEnd_Close : nullptr;  // a pty pair cannot be reopened
        return c;
    }
    // Waits up to 1 ms of real time for bytes to read.
    void Wait() {
        pollfd fds[2] = {{a.fd, POLLIN, 0}, {b.fd, POLLIN, 0}};
        poll(fds, 2, 1);
    }
    bool Connected() const { return a.fd >= 0 && b.fd >= 0; }
    void Close() {
        LinkEnd_Close(&a);
        LinkEnd_Close(&b);
        if (listenFd >= 0) close(listenFd);
        listenFd = -1;
    }

private:
    static bool Raw(int fd) {
        termios t{};
        if (tcgetattr(fd, &t) != 0) return false;
        cfmakeraw(&t);
        if (tcsetattr(fd, TCSANOW, &t) != 0) return false;
        const int flags = fcntl(fd, F_GETFL, 0);
        return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
    }
    bool OpenPty() {
        a.socket = b.socket = false;
        if (openpty(&a.fd, &b.fd, nullptr, nullptr, nullptr) != 0) return false;
        return Raw(a.fd) && Raw(b.fd);
    }
};

// One complete stack over one end of the link. Received messages pass the
// drop filter on their way from the network layer to the transport.
struct LinkStack {
    DataLink link;
    wComNetwork network;
    wComTransport transport;
    wComDevice* device = nullptr;
    ComValue id;
    int frameRoom = ComMessage_MAX_SIZE;
    bool paused = false;
    bool started = false;
    std::function<bool(const ComMessage&)> drop;

    // 0, or the step that failed: -1 the own id, -2 the network id, -3 the device.
    int Start(const ComCarrier& carrier, const char* idText, const char* netText) {
        DataLink_Initialize(&link);
        started = true;
        DataLink_Setup(&link, &carrier);
        wComNetwork_Initialize(&network);
        wComTransport_Initialize(&transport);
        link.funcOut = {nullptr, &network, wComNetwork_NextMessage, wComNetwork_MessageReceived, nullptr};
        network.funcOut = {nullptr, this, Next, Received, nullptr};
        network.lower = {nullptr, this, FrameRoom};
        transport.lower = {nullptr, &network, wComNetwork_GetMaxSize};
        ComValue_Clear(&id);
        if (ComValue_Parse(idText, &id) <= 0) return -1;
        ComValue net;
        ComValue_Clear(&net);
        if (netText != nullptr && ComValue_Parse(netText, &net) <= 0) return -2;
        if (wComTransport_CreateDevice(&transport, &id, netText != nullptr ? &net : nullptr, &device) != 0) return -3;
        return 0;
    }
    void Work(u64 now) {
        if (paused) return;
        DataLink_Work(&link, now);
        wComTransport_Work(&transport, now);
    }
    void Stop() {
        if (!started) return;
        started = false;
        wComTransport_Dispose(&transport);
        wComNetwork_Dispose(&network);
        DataLink_Dispose(&link);
    }
    bool Sending() const { return link.TX.message.buffer.unread > 0; }

private:
    static int FrameRoom(void* c, ComMessage*) { return static_cast<LinkStack*>(c)->frameRoom; }
    static int Next(void* c, ComMessage* out, u64 now) {
        return wComTransport_NextMessage(&static_cast<LinkStack*>(c)->transport, out, now);
    }
    static int Received(void* c, ComMessage* m, u64 now) {
        auto* s = static_cast<LinkStack*>(c);
        if (s->drop && s->drop(*m)) return 1;
        return wComTransport_MessageReceived(&s->transport, m, now);
    }
};

