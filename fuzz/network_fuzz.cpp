// The network header of a frame payload. What the parser accepts, the builder
// writes again in its own form, and that form reads back to itself: parse, build,
// parse, build gives the same bytes twice.
#include <cstdint>

#include "VanuCore/com/wComNetwork.h"
#include "fuzz/FuzzKit.h"

namespace {

struct Captured {
    bool got = false;
    ComMessage header;
    Bytes body;
};

int Capture(void* context, ComMessage* message, u64) {
    auto* c = static_cast<Captured*>(context);
    c->got = true;
    ComMessage_Clear(&c->header);
    ComMessage_Set(&c->header, message);
    c->body.assign(Buffer_GetReadPtr(&message->buffer), Buffer_GetReadPtr(&message->buffer) + message->buffer.unread);
    return 1;
}

// Parses payload; true with the header and the body behind it.
bool Parse(const Bytes& payload, Captured* out) {
    wComNetwork network;
    wComNetwork_Initialize(&network);
    network.funcOut.context = out;
    network.funcOut.MessageReceived = Capture;
    // The cloud link's network is the one that also reads time messages.
    network.isCloud = 1;
    u8 storage[ComMessage_MAX_SIZE];
    ComMessage m;
    ComMessage_Clear(&m);
    Buffer_Set(&m.buffer, storage, sizeof(storage));
    Buffer_AddBuffer(&m.buffer, payload.data(), static_cast<u32>(payload.size()));
    m.state = ComMessage_State_RECEIVED;
    out->got = false;
    wComNetwork_MessageReceived(&network, &m, FuzzKit_Clock().monotonicMS);
    return out->got;
}

// The builder's payload for a parsed header; false when it refuses.
bool Build(const Captured& c, Bytes* out) {
    ComMessage source = c.header;
    source.hops = static_cast<u8>(c.header.hops - 1);  // the builder counts the hop
    Bytes body = c.body;
    Buffer_Set(&source.buffer, body.empty() ? nullptr : body.data(), static_cast<u32>(body.size()));
    source.buffer.length = static_cast<u32>(body.size());
    u8 frame[ComMessage_MAX_SIZE];
    ComMessage built;
    ComMessage_Clear(&built);
    Buffer_Set(&built.buffer, frame, sizeof(frame));
    wComNetwork network;
    wComNetwork_Initialize(&network);
    if (wComNetwork_BuildMessage(&network, &built, &source) != 0) return false;
    out->assign(frame, frame + built.buffer.length);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Quiet();
    FuzzKit_Clock();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > static_cast<size_t>(ComMessage_MAX_SIZE)) return -1;
    FuzzKit_ResetClock();
    const Bytes payload(data, data + size);
    Captured first;
    if (!Parse(payload, &first)) return 0;
    Bytes once;
    if (!Build(first, &once)) return 0;
    Captured second;
    if (!Parse(once, &second)) {
        fprintf(stderr, "network: the built form of an accepted header is refused\n");
        abort();
    }
    Bytes twice;
    if (!Build(second, &twice) || twice != once) {
        fprintf(stderr, "network: the built form does not read back to itself\n");
        abort();
    }
    return 0;
}
