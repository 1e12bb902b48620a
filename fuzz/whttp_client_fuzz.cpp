// HTTP responses as the plain one-request-at-a-time client reads them. The
// client runs as in the program; its connection is one end of a socket pair
// whose other end this harness holds, writing the response there in fuzzed
// slices. Input: a flags byte (bit 0 POST instead of GET, bit 1 the peer
// closes after its bytes), then the slicing byte and the response. Checked:
// the request ends exactly once, and a body that has a length ends at it.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/net/Socket.h"
#include "VanuCore/net/wHTTPClient.h"
#include "fuzz/FuzzKit.h"

namespace {

struct Outcome {
    int finals = 0;
    int event = -1;
};

int Heard(wHTTPClient* c, int event, void* user) {
    auto* o = static_cast<Outcome*>(user);
    if (event < wHTTPClient_EVENT_RESPONSE) return 0;
    o->finals++;
    o->event = event;
    if (event == wHTTPClient_EVENT_RESPONSE && c->hasContentLength && c->response.length != c->contentLength) {
        fprintf(stderr, "whttp_client: a body of %u bytes for a length of %u\n", c->response.length, c->contentLength);
        abort();
    }
    return 1;  // dispose on the next turn
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Quiet();
    FuzzKit_Clock();
    FuzzKit_Worker();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return -1;
    SystemClockManual& clock = FuzzKit_ResetClock();
    const u8 flags = data[0];
    FuzzKit_Slicer slicer(data + 1, size - 1);

    wHTTPClient* c = nullptr;
    if (wHTTPClient_Initialize("127.0.0.1", 80, &c) != 0) abort();
    Outcome outcome;
    const int started = (flags & 1) != 0 ? wHTTPClient_POST(c, "/api", "{\"a\":1}", Heard, 5, &outcome)
                                         : wHTTPClient_GET(c, "/", Heard, 5, &outcome);
    if (started != 0) abort();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) abort();
    Socket* socket = nullptr;
    if (Socket_InitializePtr(SOCK_STREAM, 0, 0, 0, &pair[0], &socket) != 0) abort();
    c->tcp->socket = socket;
    c->tcp->state = TCPClient_State_Connected;

    bool closed = false;
    for (int i = 0; i < 100000 && outcome.finals == 0; i++) {
        u8 slice[2048];
        const size_t n = slicer.Next(slice, sizeof slice);
        if (n > 0 && send(pair[1], slice, n, MSG_NOSIGNAL) < 0) break;
        if (slicer.Done() && (flags & 2) != 0 && !closed) {
            shutdown(pair[1], SHUT_WR);
            closed = true;
        }
        wHTTPClient_Work(c->task, clock.monotonicMS);
        FuzzKit_Drain(pair[1]);  // the request
        clock.monotonicMS += slicer.Done() ? 1000 : 1;
    }
    close(pair[1]);
    if (outcome.finals != 1) {
        fprintf(stderr, "whttp_client: %i final events\n", outcome.finals);
        abort();
    }
    wHTTPClient_Work(c->task, clock.monotonicMS);  // disposes the client
    StateMachineWorker_Work();                     // and its task is freed
    return 0;
}
