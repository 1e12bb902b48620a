// The resolver's replies. The resolver runs as in the program (its socket, its
// work step, its cache) towards a resolver address on loopback that this
// harness holds: a name is asked, the query is read here, and the input's
// datagrams come back as the replies. Input: a flags byte, the host name and a
// NUL, then datagrams (16-bit length, bytes), each followed by a byte of clock
// steps. Flag bit 0 gives every datagram the query's ID, so that replies reach
// the item they answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "VanuCore/net/Vanu_DNSClient.h"
#include "fuzz/FuzzKit.h"

namespace {

int g_Peer = -1;  // the resolver's end
sockaddr_in g_Client{};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Quiet();
    FuzzKit_Clock();
    FuzzKit_Worker();
    sockaddr_in a{};
    g_Peer = FuzzKit_LoopbackUDP(&a);
    if (Vanu_DNSClient_Initialize(INADDR_LOOPBACK, ntohs(a.sin_port)) != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return -1;
    SystemClockManual& clock = FuzzKit_ResetClock();
    Vanu_DNSClient* dns = g_Vanu_DNSClient;
    for (auto& item : dns->items) Vanu_DNSClient_DisposeItem(&item);
    dns->nextWorkTime = 0;
    FuzzKit_Drain(g_Peer);
    FuzzKit_Drain(dns->descriptor);  // replies an earlier execution left

    FuzzKit_Reader in(data, size);
    const u8 flags = in.U8();
    std::string host = in.Text();
    if (host.empty()) host = "example.org";
    u32 address = 0;
    Vanu_DNSClient_Resolve(host.c_str(), &address);
    const Bytes query = FuzzKit_Drain(g_Peer);
    socklen_t len = sizeof g_Client;
    getsockname(dns->descriptor, reinterpret_cast<sockaddr*>(&g_Client), &len);

    for (int i = 0; i < 16 && in.Left() > 0; i++) {
        Bytes reply = in.Field();
        if ((flags & 1) != 0 && reply.size() >= 2 && query.size() >= 2) {
            reply[0] = query[0];
            reply[1] = query[1];
        }
        if (!reply.empty())
            sendto(g_Peer, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&g_Client), sizeof g_Client);
        clock.monotonicMS += 100u * (1u + in.U8());
        Vanu_DNSClient_Work(dns->task, clock.monotonicMS);
        Vanu_DNSClient_Resolve(host.c_str(), &address);
        FuzzKit_Drain(g_Peer);
    }
    // Whatever the replies did, the resolver still answers for the name.
    const int rc = Vanu_DNSClient_Resolve(host.c_str(), &address);
    if (rc < Vanu_DNSClient_Result_Pending || rc > Vanu_DNSClient_Result_Failed) abort();
    return 0;
}
