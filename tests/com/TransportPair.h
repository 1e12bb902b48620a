// Two transports, each under a network layer with one device, joined in memory:
// every frame payload one side's network produces is handed to the other's.
// The clock is the manual one; a filter may drop frames on the way.
#pragma once
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComNetwork.h"
#include "VanuCore/com/wComTransport.h"
#include "VanuCore/core/SystemTime.h"

// What a device's layer above saw, and how it answers.
struct Taker {
    struct Seen {
        u32 type;
        ComValue id;
        ComValue src;
        std::vector<u8> body;
    };
    std::vector<Seen> seen;
    wComDevice* device = nullptr;
    int answer = 0;                 // 1: answer every Request with a Response
    std::vector<u8> answerBody;     // body of those Responses
    u64 answerTimeout = 1000;
    int answerTries = 1;

    static int Received(void* context, ComMessage* m, u64) {
        auto* t = static_cast<Taker*>(context);
        Seen s{m->type, m->id, m->src, {}};
        s.body.assign(Buffer_GetReadPtr(&m->buffer), Buffer_GetReadPtr(&m->buffer) + m->buffer.unread);
        t->seen.push_back(s);
        if (t->answer && m->type == ComMessage_Type_Request) {
            ComMessage* r = nullptr;
            const int size = t->answerBody.empty() ? 0 : -1;
            if (wComDevice_CreateResponseMessage(t->device, size, m, &r) == 0) {
                r->proto = ComMessage_ProtoType_WCOM;
                if (!t->answerBody.empty())
                    Buffer_AddBuffer(&r->buffer, t->answerBody.data(), static_cast<u32>(t->answerBody.size()));
                if (wComDevice_SendMessage(t->device, r, t->answerTimeout, t->answerTries) != 0)
                    wComDevice_DestroyMessage(t->device, r);
            }
        }
        return 1;
    }
};

// Records the events of a message; result is what it returns for RESPONSE.
struct EventLog {
    std::vector<u32> events;
    std::vector<u8> answerBody;
    int result = 0;
    static int Callback(void* userData, u32 event, ComMessage*, ComMessage* other, u64) {
        auto* log = static_cast<EventLog*>(userData);
        log->events.push_back(event);
        if (event == ComMessage_Event_RESPONSE && other != nullptr) {
            log->answerBody.assign(Buffer_GetReadPtr(&other->buffer),
                                   Buffer_GetReadPtr(&other->buffer) + other->buffer.unread);
            return log->result;
        }
        return 0;
    }
    int Count(u32 event) const {
        int n = 0;
        for (u32 e : events) n += e == event ? 1 : 0;
        return n;
    }
    bool Has(u32 event) const { return Count(event) > 0; }
};

struct MemStack {
    wComTransport transport;
    wComNetwork network;
    wComDevice* device = nullptr;
    Taker taker;

    void Open(const char* uuidText) {
        wComTransport_Initialize(&transport);
        wComNetwork_Initialize(&network);
        network.funcOut = {nullptr, &transport, wComTransport_NextMessage, wComTransport_MessageReceived, nullptr};
        transport.lower = {nullptr, &network, wComNetwork_GetMaxSize};
        ComValue id;
        ComValue_Parse(uuidText, &id);
        wComTransport_CreateDevice(&transport, &id, nullptr, &device);
        taker.device = device;
        device->funcOut = {nullptr, &taker, nullptr, Taker::Received, nullptr};
    }
    void Close() { wComTransport_Dispose(&transport); }
};

class TransportPair {
public:
    SystemClockManual clock{1700000000000ull, 100000, 0};
    MemStack a, b;
    // Return true to drop a frame; fromA tells the direction, m is the frame's header.
    std::function<bool(bool fromA, const ComMessage& m)> drop;
    // Sees every frame payload on its way, as the network below wrote it.
    std::function<void(bool fromA, const u8* bytes, u32 length)> tap;
    u64 framesAB = 0, framesBA = 0;
    u64 bytesAB = 0;

    void Open() {
        SystemClock_UseManual(&clock);
        a.Open("UUID(11111111-1111-4111-8111-111111111111)");
        b.Open("UUID(22222222-2222-4222-8222-222222222222)");
    }
    void Close() {
        a.Close();
        b.Close();
        SystemClock_SetSource(nullptr);
    }
    u64 Now() const { return clock.monotonicMS; }

    // One millisecond: both transports work, then frames cross both ways.
    void Step() {
        clock.monotonicMS++;
        const u64 now = clock.monotonicMS;
        wComTransport_Work(&a.transport, now);
        wComTransport_Work(&b.transport, now);
        Move(a, b, true, now);
        Move(b, a, false, now);
    }
    template <typename Done>
    bool Run(u64 ms, Done done) {
        for (u64 i = 0; i < ms; i++) {
            Step();
            if (done()) return true;
        }
        return done();
    }
    void Run(u64 ms) {
        for (u64 i = 0; i < ms; i++) Step();
    }

private:
    void Move(MemStack& from, MemStack& to, bool fromA, u64 now) {
        for (int guard = 0; guard < 64; guard++) {
            u8 frame[wComFrame_MaxSize];
            ComMessage out;
            ComMessage_Clear(&out);
            Buffer_Set(&out.buffer, frame, sizeof(frame));
            if (wComNetwork_NextMessage(&from.network, &out, now) != 1) return;
            const u32 length = out.buffer.length;
            if (fromA) { framesAB++; bytesAB += length; } else { framesBA++; }
            if (tap) tap(fromA, frame, length);
            if (drop) {
                // The header as the receiver will see it, read by a network with nothing above.
                u8 peek[wComFrame_MaxSize];
                ComMessage header;
                ComMessage_Clear(&header);
                Buffer_Set(&header.buffer, peek, sizeof(peek));
                Buffer_AddBuffer(&header.buffer, frame, length);
                wComNetwork bare;
                wComNetwork_Initialize(&bare);
                wComNetwork_MessageReceived(&bare, &header, now);
                if (drop(fromA, header)) continue;
            }
            u8 copy[wComFrame_MaxSize];
            ComMessage in;
            ComMessage_Clear(&in);
            Buffer_Set(&in.buffer, copy, sizeof(copy));
            Buffer_AddBuffer(&in.buffer, frame, length);
            in.state = ComMessage_State_RECEIVED;
            wComNetwork_MessageReceived(&to.network, &in, now);
        }
    }
};

// Which step of a segmented transfer a SegmentRequest or SegmentResponse belongs to.
enum SegmentStep { Step_Request, Step_Transfer, Step_Confirm, Step_None };
inline SegmentStep StepOf(const ComMessage& m) {
    if (m.type != ComMessage_Type_SegmentRequest && m.type != ComMessage_Type_SegmentResponse) return Step_None;
    if (m.segment.address == 0) return m.segment.size > 0 ? Step_Request : Step_None;
    return m.segment.size == 0 ? Step_Transfer : Step_Confirm;
}

inline std::vector<u8> PatternBytes(size_t n) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<u8>((i * 7 + i / 251) & 0xFF);
    return v;
}
