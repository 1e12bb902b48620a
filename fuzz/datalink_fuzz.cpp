// The data link's frame finder on a byte stream in fuzzed slices, its data
// payloads handed on to a network layer, transport and device as on a real
// link. The payloads must not depend on the slicing: the same stream read one
// byte at a time gives the same ones.
#include <cstdint>

#include "VanuCore/com/DataLink.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComNetwork.h"
#include "VanuCore/com/wComTransport.h"
#include "fuzz/FuzzKit.h"

namespace {

struct Carrier {
    FuzzKit_Slicer* slicer = nullptr;
    const u8* whole = nullptr;  // one byte per read when slicer is null
    size_t size = 0;
    size_t at = 0;
};

int Read(void* context, u8* buffer, int maximum) {
    auto* c = static_cast<Carrier*>(context);
    if (c->slicer != nullptr) return static_cast<int>(c->slicer->Next(buffer, static_cast<size_t>(maximum)));
    if (c->at >= c->size || maximum <= 0) return 0;
    buffer[0] = c->whole[c->at++];
    return 1;
}

int Write(void*, const u8*, int length) { return length; }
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

std::vector<Bytes> Run(Carrier* carrier, bool sliced, bool stack) {
    wComTransport transport;
    wComNetwork network;
    wComTransport_Initialize(&transport);
    wComNetwork_Initialize(&network);
    network.funcOut = {nullptr, &transport, wComTransport_NextMessage, wComTransport_MessageReceived, nullptr};
    transport.lower = {nullptr, &network, wComNetwork_GetMaxSize};
    ComValue id;
    ComValue_Parse("UUID(0a5c7e1b-2d34-4f61-9e8a-7b1c3d5e9f20)", &id);
    wComTransport_CreateDevice(&transport, &id, nullptr, nullptr);

    Upper upper;
    upper.network = stack ? &network : nullptr;
    DataLink link;
    DataLink_Initialize(&link);
    ComCarrier c{};
    c.context = carrier;
    c.connect = sliced ? Connect : nullptr;
    c.read = Read;
    c.write = Write;
    DataLink_Setup(&link, &c);
    link.funcOut = {nullptr, &upper, Next, Received, nullptr};
    const u64 now = FuzzKit_Clock().monotonicMS;
    for (int guard = 0; guard < 200000; guard++) {
        DataLink_Work(&link, now);
        if (stack) wComTransport_Work(&transport, now);
        const bool done = sliced ? carrier->slicer->Done() : carrier->at >= carrier->size;
        if (done && link.state == DataLink_State_Connected) {
            DataLink_Work(&link, now);
            break;
        }
    }
    DataLink_Dispose(&link);
    wComTransport_Dispose(&transport);
    wComNetwork_Dispose(&network);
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
    FuzzKit_Slicer slicer(data, size);
    Carrier sliced;
    sliced.slicer = &slicer;
    const std::vector<Bytes> a = Run(&sliced, true, true);

    Carrier bytewise;
    bytewise.whole = size > 0 ? data + 1 : data;
    bytewise.size = size > 0 ? size - 1 : 0;
    const std::vector<Bytes> b = Run(&bytewise, false, false);
    if (a != b) {
        fprintf(stderr, "datalink: %zu payloads sliced, %zu byte by byte\n", a.size(), b.size());
        abort();
    }
    return 0;
}
