// The data link's frame finder on a byte stream in fuzzed slices, its data
// payloads handed on to a network layer, transport and device as on a real
// link. The payloads must not depend on the slicing: the same stream read one
// byte at a time gives the same ones.
#include <cstdint>

#include "VanuCore/com/DataLink.h"
#include "fuzz/FuzzKit.h"
#include "tests/com/TransportPair.h"

namespace {

int Connect(void*, u64) { return 0; }

struct Upper {
    std::vector<Bytes> payloads;
    wComNetwork* network = nullptr;  // null: only record
};

int Received(void* context, ComMessage* message, u64 nowMS) {
    auto* upper = static_cast<Upper*>(context);
    upper->payloads.emplace_back(Buffer_GetReadPtr(&message->buffer),
                                 Buffer_GetReadPtr(&message->buffer) + message->buffer.unread);
    if (upper->network != nullptr) return wComNetwork_MessageReceived(upper->network, message, nowMS);
    return 1;
}

int Next(void* context, ComMessage* out, u64 nowMS) {
    auto* upper = static_cast<Upper*>(context);
    return upper->network != nullptr ? wComNetwork_NextMessage(upper->network, out, nowMS) : 0;
}

// The sliced run goes through a whole stack; the byte-by-byte one only records.
std::vector<Bytes> Run(FuzzKit_Stream* stream, bool sliced) {
    MemStack stack;
    stack.Open("UUID(0a5c7e1b-2d34-4f61-9e8a-7b1c3d5e9f20)");
    Upper upper;
    upper.network = sliced ? &stack.network : nullptr;
    DataLink link;
    DataLink_Initialize(&link);
    ComCarrier c{};
    c.context = stream;
    c.connect = sliced ? Connect : nullptr;
    c.read = FuzzKit_StreamRead;
    c.write = FuzzKit_WriteAll;
    DataLink_Setup(&link, &c);
    link.funcOut = {nullptr, &upper, Next, Received, nullptr};
    const u64 now = FuzzKit_Clock().monotonicMS;
    for (int guard = 0; guard < 200000; guard++) {
        DataLink_Work(&link, now);
        wComTransport_Work(&stack.transport, now);
        if (stream->Done() && link.state == DataLink_State_Connected) {
            DataLink_Work(&link, now);
            break;
        }
    }
    DataLink_Dispose(&link);
    stack.Close();
    return upper.payloads;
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
    FuzzKit_CompareSlicing("datalink", data, size, Run);
    return 0;
}
