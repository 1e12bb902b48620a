// The serial link's frame finder (wComLink) on a byte stream that arrives in
// fuzzed slices. The frames it hands up must not depend on the slicing: the same
// stream read one byte at a time gives the same payloads.
#include <cstdint>

#include "VanuCore/com/wComLink.h"
#include "fuzz/FuzzKit.h"

namespace {

int Connect(void*) { return 0; }

int Received(void* context, ComMessage* message, u64) {
    auto* payloads = static_cast<std::vector<Bytes>*>(context);
    payloads->emplace_back(message->buffer.storage, message->buffer.storage + message->buffer.length);
    return 1;
}

int NextMessage(void*, ComMessage*, u64) { return 0; }

// Runs the link over the stream until every byte was read.
std::vector<Bytes> Run(FuzzKit_Stream* stream, bool connecting) {
    std::vector<Bytes> payloads;
    wComLink link;
    wComLink_Initialize(&link, stream, connecting ? Connect : nullptr, FuzzKit_StreamRead, FuzzKit_WriteAll, nullptr);
    link.funcOut = {nullptr, &payloads, NextMessage, Received, nullptr};
    // Reads come every pass; the clock stands still, so no time-out cuts a frame.
    const u64 now = FuzzKit_Clock().monotonicMS;
    for (int guard = 0; guard < 200000 && !stream->Done(); guard++) wComLink_Work(&link, now);
    wComLink_Dispose(&link);
    for (const Bytes& p : payloads) {
        if (p.size() > static_cast<size_t>(ComMessage_MAX_SIZE)) abort();
    }
    return payloads;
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
    FuzzKit_CompareSlicing("frame", data, size, Run);
    return 0;
}
