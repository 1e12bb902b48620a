// The serial link's frame finder (wComLink) on a byte stream that arrives in
// fuzzed slices. The frames it hands up must not depend on the slicing: the same
// stream read one byte at a time gives the same payloads.
#include <cstdint>

#include "VanuCore/com/wComLink.h"
#include "fuzz/FuzzKit.h"

namespace {

struct Carrier {
    FuzzKit_Slicer* slicer = nullptr;
    const u8* whole = nullptr;  // byte-by-byte reading when slicer is null
    size_t size = 0;
    size_t at = 0;
    size_t written = 0;
};

int Read(void* context, u8* buffer, int maximum) {
    auto* c = static_cast<Carrier*>(context);
    if (c->slicer != nullptr) return static_cast<int>(c->slicer->Next(buffer, static_cast<size_t>(maximum)));
    if (c->at >= c->size || maximum <= 0) return 0;
    buffer[0] = c->whole[c->at++];
    return 1;
}

int Write(void* context, const u8*, int length) {
    static_cast<Carrier*>(context)->written += static_cast<size_t>(length);
    return length;
}

int Connect(void*) { return 0; }

struct Seen {
    std::vector<Bytes> payloads;
};

int Received(void* context, ComMessage* message, u64) {
    auto* seen = static_cast<Seen*>(context);
    seen->payloads.emplace_back(message->buffer.storage, message->buffer.storage + message->buffer.length);
    return 1;
}

int NextMessage(void*, ComMessage*, u64) { return 0; }

// Runs the link over the carrier until every byte was read.
Seen Run(Carrier* carrier, bool sliced) {
    Seen seen;
    wComLink link;
    wComLink_Initialize(&link, carrier, sliced ? Connect : nullptr, Read, Write, nullptr);
    link.funcOut = {nullptr, &seen, NextMessage, Received, nullptr};
    SystemClockManual& clock = FuzzKit_Clock();
    // Reads come every pass; the clock stands still, so no time-out cuts a frame.
    for (int guard = 0; guard < 200000; guard++) {
        wComLink_Work(&link, clock.monotonicMS);
        const bool done = sliced ? carrier->slicer->Done() : carrier->at >= carrier->size;
        if (done) break;
    }
    wComLink_Dispose(&link);
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Quiet();
    FuzzKit_Clock();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return -1;
    FuzzKit_ResetClock();
    FuzzKit_Slicer slicer(data, size);
    Carrier sliced;
    sliced.slicer = &slicer;
    const Seen a = Run(&sliced, true);

    Carrier bytewise;
    bytewise.whole = size > 0 ? data + 1 : data;
    bytewise.size = size > 0 ? size - 1 : 0;
    const Seen b = Run(&bytewise, false);

    if (a.payloads != b.payloads) {
        fprintf(stderr, "frame: %zu payloads sliced, %zu byte by byte\n", a.payloads.size(), b.payloads.size());
        abort();
    }
    for (const Bytes& p : a.payloads) {
        if (p.size() > static_cast<size_t>(ComMessage_MAX_SIZE)) abort();
    }
    return 0;
}
