// Peers on 127.0.0.1 for the client tests: a TCP listener and a resolver socket.
#pragma once
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "VanuCore/Libs/Types.h"
#include "VanuCore/net/Vanu_DNSClient.h"
#include "tests/net/DNSPacket.h"

inline u16 LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A socket of the type bound to 127.0.0.1 on a free port (listening for streams).
inline int LoopbackSocket(int type, u16* port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    if (type == SOCK_STREAM) listen(fd, 8);
    *port = LocalPort(fd);
    return fd;
}

inline bool Readable(int fd, int waitMS) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, waitMS) == 1;
}

// Accepts one connection within waitMS: the descriptor, or -1.
inline int AcceptWithin(int listener, int waitMS) {
    if (!Readable(listener, waitMS)) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Answers the resolver's next query with one A record; false when none came.
inline bool AnswerNextQuery(int server, u32 address, int waitMS = 1000) {
    if (!Readable(server, waitMS)) return false;
    u8 buffer[2048];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(server, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 12) return false;
    char name[Vanu_DNSClient_MaxName + 1];
    if (Vanu_DNSClient_ParseName(buffer, static_cast<size_t>(n), 12, name) < 0) return false;
    DNSPacket p = DNSPacket::Reply(static_cast<u16>(buffer[0] << 8 | buffer[1]), name);
    p.AnswerA(address, 60).SetAnswerCount(1);
    return sendto(server, p.b.data(), p.b.size(), 0, reinterpret_cast<sockaddr*>(&from), len) ==
           static_cast<ssize_t>(p.b.size());
}
