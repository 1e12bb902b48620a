// Frame parsing and network header parsing: bytes and messages per second. The parsers
// read a stream of data frames that the carrier offers in 4 KiB chunks, as a socket
// does; each read takes what the parser asks for, at most the rest of the chunk.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "VanuCore/Libs/CRC.h"
#include "VanuCore/com/DataLink.h"
#include "VanuCore/com/wComLink.h"
#include "VanuCore/com/wComNetwork.h"

namespace {

// A stream of data frames of the given payload size, built from the layout.
std::vector<u8> Stream(size_t payload, size_t frames) {
    // Each frame is 0xFF, the payload length, a CRC of the header, the payload and a CRC of the
    // payload, with the high byte first throughout. A payload of 500 gives the length bytes 0x01
    // 0xF4.
    std::vector<u8> s;
    for (size_t f = 0; f < frames; f++) {
        u8 head[5] = {0xFF, static_cast<u8>(payload >> 8), static_cast<u8>(payload & 0xFF), 0, 0};
        // Covers only the first three bytes, so it can be computed before its own two places in
        // the header are filled.
        const u16 h = crc16(0xFFFF, head, 3);
        head[3] = static_cast<u8>(h >> 8);
        head[4] = static_cast<u8>(h & 0xFF);
        s.insert(s.end(), head, head + 5);
        std::vector<u8> p(payload);
        // The modulo keeps payload bytes below 0xA0, so the start byte 0xFF never occurs inside a
        // payload. Adding f makes neighbouring frames differ.
        for (size_t i = 0; i < payload; i++) p[i] = static_cast<u8>((i * 7 + f) % 0xA0);
        s.insert(s.end(), p.begin(), p.end());
        const u16 c = crc16(0xFFFF, p.data(), p.size());
        s.push_back(static_cast<u8>(c >> 8));
        s.push_back(static_cast<u8>(c & 0xFF));
    }
    return s;
}

constexpr size_t kChunk = 4096;
constexpr size_t kStreamBytes = 64 * 1024;

// Whole frames of the payload size, about kStreamBytes of them.
std::vector<u8> StreamOf(int64_t payload) {
    const size_t p = static_cast<size_t>(payload);
    // The 7 is the five header bytes plus the two CRC bytes. For a payload of 50 this is 65536 /
    // 57 + 1 = 1150 frames, or 65550 bytes; the + 1 makes the stream reach at least kStreamBytes.
    return Stream(p, kStreamBytes / (p + 7) + 1);
}

// Borrows the stream. The benchmark loops watch pos to learn when all of it has been handed out.
struct Source {
    const std::vector<u8>* data;
    size_t pos;
};

// Hands out the smallest of what is left in the stream, what is left in the chunk and what was
// asked for. At pos 4090 a request for 50 bytes gets 6, so frames are split across reads. At the
// end of the stream it returns 0.
int SourceRead(void* c, u8* buffer, int maximum) {
    auto* s = static_cast<Source*>(c);
    size_t n = s->data->size() - s->pos;
    const size_t chunkLeft = kChunk - s->pos % kChunk;
    if (n > chunkLeft) n = chunkLeft;
    if (n > static_cast<size_t>(maximum)) n = static_cast<size_t>(maximum);
    if (n > 0) memcpy(buffer, s->data->data() + s->pos, n);
    s->pos += n;
    return static_cast<int>(n);
}

// The context must point to an int64_t, as it does in the three benchmarks that install this
// callback.
int Count(void* c, ComMessage*, u64) {
    ++*static_cast<int64_t*>(c);
    return 1;
}

void BM_wComLink_Parse(benchmark::State& state) {
    const std::vector<u8> stream = StreamOf(state.range(0));
    int64_t frames = 0;
    for (auto _ : state) {
        // The source and the parser are new in each iteration, so every pass starts at byte 0 with
        // no state left over. Only the frame count carries on.
        Source src{&stream, 0};
        wComLink link;
        wComLink_Initialize(&link, &src, nullptr, SourceRead, nullptr, nullptr);
        link.funcOut.context = &frames;
        link.funcOut.MessageReceived = Count;
        while (src.pos < stream.size()) wComLink_ProcessRead(&link, 0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void BM_DataLink_Parse(benchmark::State& state) {
    const std::vector<u8> stream = StreamOf(state.range(0));
    int64_t frames = 0;
    for (auto _ : state) {
        Source src{&stream, 0};
        DataLink link;
        DataLink_Initialize(&link);
        // Only the context and the read callback are set, since nothing is sent. The carrier lives
        // in the same scope as the link that is given its address.
        const ComCarrier carrier = {&src, nullptr, SourceRead, nullptr, nullptr, nullptr, nullptr};
        DataLink_Setup(&link, &carrier);
        link.funcOut.context = &frames;
        // The loop calls the connected read step directly, so no connection has to be set up first
        // and only the parsing is measured.
        link.funcOut.MessageReceived = Count;
        while (src.pos < stream.size()) DataLink_Work_Connected_Read(&link, 0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void BM_wComNetwork_BuildAndParse(benchmark::State& state) {
    wComNetwork net;
    wComNetwork_Initialize(&net);
    int64_t messages = 0;
    net.funcOut.context = &messages;
    net.funcOut.MessageReceived = Count;
    ComMessage src;
    ComMessage_Clear(&src);
    src.type = ComMessage_Type_Request;
    ComValue_SetString(&src.function, "Core", 0);
    ComMessage_SetMethodString(&src, "Read");
    u8 body[64] = {};
    Buffer_Set(&src.buffer, body, sizeof(body));
    // The body array already holds its content, so the write position is just moved over all 64
    // bytes.
    Buffer_ForwardWrite(&src.buffer, sizeof(body));
    // One frame array serves all iterations; each one points a cleared message at it again.
    u8 frame[ComMessage_MAX_SIZE];
    for (auto _ : state) {
        ComMessage out;
        ComMessage_Clear(&out);
        Buffer_Set(&out.buffer, frame, sizeof(frame));
        wComNetwork_BuildMessage(&net, &out, &src);
        // The message just built goes straight back in as a received one. The counter moves only
        // when the parser delivers it through Count.
        wComNetwork_MessageReceived(&net, &out, 0);
    }
    state.counters["messages/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}

}  // namespace

// Small payloads bring out the cost per frame, with 7 of 57 bytes being framing; large ones the
// cost per byte, with 7 of 507.
BENCHMARK(BM_wComLink_Parse)->Arg(50)->Arg(500);
BENCHMARK(BM_DataLink_Parse)->Arg(50)->Arg(500);
BENCHMARK(BM_wComNetwork_BuildAndParse);
