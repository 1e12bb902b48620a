// SNTP replies. A query runs as in the program (its UDP client, its work step)
// towards a server address on loopback that this harness holds: the request is
// read here and the input's datagrams come back as replies. Input: a flags
// byte, then datagrams (16-bit length, bytes), each followed by a byte of clock
// steps. Flag bit 0 puts the request's transmit field into every reply's origin
// field, as a real server does, so that replies get past that check. A query
// ends exactly once, through its callback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "VanuCore/net/NTPClient.h"
#include "fuzz/FuzzKit.h"

namespace {

int g_Server = -1;

struct Outcome {
    int calls = 0;
    int failed = -1;
    u64 timeMS = 0;
};

void Heard(NTPClient*, u64, int failed, void* user, u64 timeMS) {
    auto* o = static_cast<Outcome*>(user);
    o->calls++;
    o->failed = failed;
    o->timeMS = timeMS;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Quiet();
    FuzzKit_Clock();
    FuzzKit_Worker();
    sockaddr_in a{};
    g_Server = FuzzKit_LoopbackUDP(&a);
    if (NTPClient_SetServer("127.0.0.1", ntohs(a.sin_port)) != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return -1;
    SystemClockManual& clock = FuzzKit_ResetClock();
    sockaddr_in client{};
    FuzzKit_Drain(g_Server, &client);
    NTPClient* ntp = nullptr;
    if (NTPClient_InitializePtr(&ntp) != 0) abort();
    Outcome outcome;
    if (NTPClient_Get(ntp, &outcome, Heard) != 0) abort();

    FuzzKit_Reader in(data, size);
    const u8 flags = in.U8();
    Bytes request;
    // Connect and send: two passes.
    for (int i = 0; i < 3 && request.empty(); i++) {
        NTPClient_Work(ntp->task, clock.monotonicMS);
        request = FuzzKit_Drain(g_Server, &client);
    }
    for (int i = 0; i < 16 && in.Left() > 0 && outcome.calls == 0; i++) {
        Bytes reply = in.Field();
        if ((flags & 1) != 0 && reply.size() >= 32 && request.size() >= 48)
            memcpy(reply.data() + 24, request.data() + 40, 8);
        if (!reply.empty() && !request.empty())
            sendto(g_Server, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
        NTPClient_Work(ntp->task, clock.monotonicMS);
        clock.monotonicMS += 100u * in.U8();
    }
    // Then the query's own time-out ends it, if no reply did.
    for (int i = 0; i < 4 && outcome.calls == 0; i++) {
        clock.monotonicMS += NTPClient_TimeoutMS;
        NTPClient_Work(ntp->task, clock.monotonicMS);
    }
    if (outcome.calls != 1 || (outcome.failed == 1 && outcome.timeMS != 0)) {
        fprintf(stderr, "sntp: %i callbacks, failed %i, time %llu\n", outcome.calls, outcome.failed,
                static_cast<unsigned long long>(outcome.timeMS));
        abort();
    }
    NTPClient_Work(ntp->task, clock.monotonicMS);  // clean-up
    NTPClient_DisposePtr(&ntp);
    StateMachineWorker_Work();  // the released task is freed
    return 0;
}
