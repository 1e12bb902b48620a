// What the framing tests share: frames built from the layout with a CRC of the
// test's own (never the library's table), payload patterns, and the small pieces
// the loopback tests use to queue messages and read their JSON bodies.
#pragma once
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdlib>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "VanuCore/Libs/Types.h"
#include "VanuCore/com/ComMessage.h"

using Bytes = std::vector<u8>;

// CRC-16/X.25 bit by bit, independent of the library's table.
inline u16 X25(const Bytes& data, size_t from, size_t n) {
    u16 crc = 0xFFFF;
    for (size_t i = from; i < from + n; i++) {
        crc ^= data[i];
        for (int k = 0; k < 8; k++) crc = (crc & 1) ? static_cast<u16>((crc >> 1) ^ 0x8408) : static_cast<u16>(crc >> 1);
    }
    return static_cast<u16>(crc ^ 0xFFFF);
}

// Mode, length and header CRC.
inline Bytes Header(u8 mode, size_t length) {
    Bytes f = {mode, static_cast<u8>(length >> 8), static_cast<u8>(length & 0xFF)};
    const u16 h = X25(f, 0, 3);
    f.push_back(static_cast<u8>(h >> 8));
    f.push_back(static_cast<u8>(h & 0xFF));
    return f;
}

// A frame from the layout: mode, length, header CRC, payload, payload CRC.
inline Bytes Frame(u8 mode, const Bytes& payload) {
    Bytes f = Header(mode, payload.size());
    if (payload.empty()) return f;
    f.insert(f.end(), payload.begin(), payload.end());
    const u16 p = X25(f, 5, payload.size());
    f.push_back(static_cast<u8>(p >> 8));
    f.push_back(static_cast<u8>(p & 0xFF));
    return f;
}

// A data frame (mode FF).
inline Bytes Frame(const Bytes& payload) { return Frame(0xFF, payload); }

inline Bytes Pattern(size_t n, u8 seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<u8>((seed + i * 7) % 0xA0);  // never a mode byte
    return b;
}

inline void Append(Bytes* to, const Bytes& more) { to->insert(to->end(), more.begin(), more.end()); }

// A stream of every kind of frame a receiver meets, in random order: good data frames
// of random payload (mode bytes inside too), empty frames, garbage, frames with a broken
// header or payload CRC, oversized headers and cut-off frames.
inline Bytes MixedStream(u32 seed, size_t pieces) {
    std::mt19937 gen(seed);
    auto below = [&gen](size_t n) { return static_cast<size_t>(gen() % n); };
    auto randomBytes = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<u8>(gen());
        return b;
    };
    const u8 modes[] = {0xFF, 0xAA, 0xAB, 0xAC};
    Bytes s;
    for (size_t i = 0; i < pieces; i++) {
        switch (below(8)) {
            case 0:
                Append(&s, randomBytes(below(20)));
                break;
            case 1:
                Append(&s, Frame(modes[below(4)], {}));
                break;
            case 2: {
                Bytes f = Frame(randomBytes(1 + below(500)));
                f[below(5)] ^= static_cast<u8>(1u << below(8));
                Append(&s, f);
                break;
            }
            case 3: {
                Bytes f = Frame(randomBytes(1 + below(500)));
                f[5 + below(f.size() - 5)] ^= static_cast<u8>(1u << below(8));
                Append(&s, f);
                break;
            }
            case 4:
                Append(&s, Header(0xFF, 501 + below(2000)));
                break;
            case 5: {
                const Bytes f = Frame(randomBytes(below(500)));
                Append(&s, Bytes(f.begin(), f.begin() + static_cast<long>(below(f.size()))));
                break;
            }
            default:
                Append(&s, Frame(randomBytes(below(501))));
                break;
        }
    }
    return s;
}

// Parses mixed streams byte by byte and in chunks of other sizes up to maxChunk:
// parse(stream, chunk) must give the same result (with received payloads and an
// errors() count) for every chunking.
template <typename Parse>
void ExpectChunkingChangesNothing(Parse parse, size_t maxChunk) {
    std::mt19937 gen(5);
    for (u32 seed = 0; seed < 40; seed++) {
        const Bytes stream = MixedStream(seed, 60);
        const auto byteByByte = parse(stream, 1);
        ASSERT_GT(byteByByte.received.size(), 3u);
        ASSERT_GT(byteByByte.errors(), 3u);
        for (size_t chunk : {static_cast<size_t>(2 + gen() % 20), static_cast<size_t>(100 + gen() % (maxChunk - 100)), maxChunk}) {
            EXPECT_TRUE(parse(stream, chunk) == byteByByte) << "seed " << seed << " chunk " << chunk;
        }
    }
}

// How often what stands in text.
inline size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// A NextMessage step over a queue of owned messages: 1 with the first copied into
// out (and released), 0 when the queue is empty or the copy failed.
inline int TakeQueued(std::deque<ComMessage*>* queue, ComMessage* out) {
    if (queue->empty()) return 0;
    ComMessage* m = queue->front();
    queue->pop_front();
    const int rc = ComMessage_Copy(out, m);
    ComMessage_DisposePtr(&m);
    return rc == 0 ? 1 : 0;
}

inline void DisposeQueued(std::deque<ComMessage*>* queue) {
    for (ComMessage* m : *queue) ComMessage_DisposePtr(&m);
    queue->clear();
}

// The message's JSON body as text dumped with flags, "" when it has none.
inline std::string JSONText(ComMessage* m, size_t flags) {
    std::string out;
    if (json_t* j = ComMessage_ReadJSON(m)) {
        char* text = json_dumps(j, flags);
        out = text;
        free(text);
        json_decref(j);
    }
    return out;
}
