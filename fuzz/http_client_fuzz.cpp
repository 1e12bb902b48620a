// HTTP responses as the per-request client reads them: heads, bodies of known
// length, chunked bodies and bodies that end with the connection. The client
// runs as in the program, its socket replaced by a scripted peer that hands the
// response out in fuzzed slices. Input: a mode byte (bits 0-1: GET, DOWNLOAD
// or POST; bit 2: the peer closes after its bytes), then the slicing byte and
// the response. Checked: the request ends exactly once, and a download that
// fails leaves the old file in place.
#include <cstdint>

#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/net/SimpleHTTPClient.h"
#include "fuzz/FuzzKit.h"

namespace {

struct Peer {
    FuzzKit_Slicer* slicer;
    bool closeAfter;
};

int Connect(void*, u64) { return 0; }
int Read(void* h, void* buffer, size_t size) {
    auto* p = static_cast<Peer*>(h);
    return static_cast<int>(p->slicer->Next(static_cast<u8*>(buffer), size));
}
int Write(void*, const void*, size_t length) { return static_cast<int>(length); }
int Disconnect(void*) { return 1; }
void Dispose(void** h) { *h = nullptr; }
int Closed(void* h) {
    auto* p = static_cast<Peer*>(h);
    return p->closeAfter && p->slicer->Done() ? 1 : 0;
}

struct Outcome {
    int finals = 0;
    int event = -1;
};

void Heard(void* user, int event, SimpleHTTPClient* c) {
    auto* o = static_cast<Outcome*>(user);
    if (event == SimpleHTTPClient_Event_Progress) return;
    o->finals++;
    o->event = event;
    if (event == SimpleHTTPClient_Event_Success && c->file_path == nullptr) {
        // The body the callback may read as text: a NUL stands behind it.
        const Buffer& r = c->response;
        if (r.capacity <= r.length || r.storage[r.length] != 0) abort();
    }
}

constexpr char kOld[] = "old content";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Start();
    FuzzKit_Worker();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return -1;
    SystemClockManual& clock = FuzzKit_ResetClock();
    const u8 mode = data[0] & 3;
    FuzzKit_Slicer slicer(data + 1, size - 1);
    Peer peer{&slicer, (data[0] & 4) != 0};

    Outcome outcome;
    SimpleHTTPClient_Config cfg;
    memset(&cfg, 0, sizeof cfg);
    snprintf(cfg.url, sizeof cfg.url, "http://h.example/path?q=1");
    cfg.callback = Heard;
    cfg.user = &outcome;
    cfg.timeout_ms = 1000;
    int started = -1;
    if (mode == 1) {
        FILE* f = fopen("target.bin", "wb");
        if (f == nullptr || fwrite(kOld, 1, sizeof kOld - 1, f) != sizeof kOld - 1 || fclose(f) != 0) abort();
        snprintf(cfg.file_path, sizeof cfg.file_path, "target.bin");
        started = SimpleHTTPClient_DOWNLOAD(&cfg);
    } else if (mode == 2) {
        SimpleHTTPClient_Config_AddHeader(&cfg, "Content-Type", "application/json");
        started = SimpleHTTPClient_POST(&cfg, "{\"a\":1}", 7);
        for (auto& h : cfg.headers) {  // the copies are the caller's
            WAllocator_Free(h.name);
            WAllocator_Free(h.value);
        }
    } else {
        started = SimpleHTTPClient_GET(&cfg);
    }
    if (started != 0) abort();
    auto* task = static_cast<StateMachineTask*>(LinkedList_GetLast(&g_StateMachineWorker.tasks));
    auto* c = static_cast<SimpleHTTPClient*>(task->context);
    ClientInterface_Dispose(&c->transport);
    c->transport = {&peer, Connect, Read, Write, Disconnect, Dispose};
    c->is_peer_closed = Closed;

    // Every pass a millisecond; once the bytes are out the inactivity time-out ends it.
    for (int i = 0; i < 200000 && outcome.finals == 0; i++) {
        clock.monotonicMS += slicer.Done() ? 100 : 1;
        StateMachineWorker_Work();
    }
    StateMachineWorker_Work();  // the finished request's task is reaped
    if (outcome.finals != 1) {
        fprintf(stderr, "http_client: %i final events\n", outcome.finals);
        abort();
    }
    if (mode == 1 && outcome.event != SimpleHTTPClient_Event_Success) {
        char* now = File_LoadString("target.bin");
        if (now == nullptr || strcmp(now, kOld) != 0) {
            fprintf(stderr, "http_client: a failed download changed the target\n");
            abort();
        }
        WAllocator_Free(now);
    }
    return 0;
}
