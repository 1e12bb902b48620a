// Bodies of a viewer's replay session. The input is a run of messages, each a
// method byte (low two bits: 0 "Heartbeat", 1 "load", 2 "SetFrame", 3 another
// method; bit 7: a Request, else UnAck), a length byte and that many body bytes.
// They reach a fresh session of the replay service on a stack of its own; after
// each the session works through a few 100 ms ticks, so frames are built from
// the series in TS/ (a FLOAT, a STRING and a BOOL one). Checked on the way: a
// frame never holds more than the slot limit, never lies outside its series,
// and a session never holds more than its series limit.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComLink.h"
#include "VanuCore/com/wComNetwork.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/com/wComTransport.h"
#include "VanuCore/data/Replay.h"
#include "VanuCore/data/TimeSeries.h"
#include "VanuCore/data/TimeSeriesRegistry.h"
#include "fuzz/FuzzKit.h"
#include "tests/data/ReplayFixtures.h"

namespace {

constexpr char kViewer[] = "UUID(0a5c7e1b-2d34-4f61-9e8a-7b1c3d5e9f20)";
constexpr u64 kStart = 1767261600000ull;

wComTransport g_transport;
wComNetwork g_network;
wComDevice* g_device = nullptr;
wComSession* g_core = nullptr;

int Spawn(const ComValue* channel, const char* kind, wComSession** out) {
    return wComSession_Spawn(g_core, kind, nullptr, channel, nullptr, out);
}

void Series(const char* id, u8 type, u32 bits, u64 groups) {
    SeriesFile f;
    f.id = id;
    f.start = kStart;
    f.interval = 60000;
    f.type = type;
    f.bits = bits;
    f.groups = groups;
    for (u64 n = 0; n < groups * 8; n += 3) f.slots[n] = std::vector<u8>(bits >= 8 ? bits / 8 : 1, static_cast<u8>(n));
    if (!f.Write()) abort();
}

void Setup() {
    static bool done = false;
    if (done) return;
    done = true;
    FuzzKit_Quiet();
    FuzzKit_WorkFolder();
    FuzzKit_Clock();
    FuzzKit_Worker();
    Series("0123abcd-4567-89ef-0123-456789abcdef", ComValue_Type_FLOAT, 32, 2);
    Series("0123abcd-4567-89ef-0123-456789abcd01", ComValue_Type_STRING, 1024, 5);
    Series("0123abcd-4567-89ef-0123-456789abcd02", ComValue_Type_BOOL, 1, 40);
    wComTransport_Initialize(&g_transport);
    wComNetwork_Initialize(&g_network);
    g_network.funcOut.context = &g_transport;
    g_network.funcOut.NextMessage = wComTransport_NextMessage;
    g_network.funcOut.MessageReceived = wComTransport_MessageReceived;
    g_transport.lower.context = &g_network;
    g_transport.lower.GetMaxSize = wComNetwork_GetMaxSize;
    ComValue own, net, core;
    ComValue_Clear(&own);
    ComValue_Clear(&net);
    ComValue_Clear(&core);
    ComValue_Parse("UUID(6b2d8f3c-4e15-4a72-8f9b-1c2d3e4f5a6b)", &own);
    ComValue_Parse("UUID(506e99e1-aea1-4ad0-bc63-3a938a01d1ea)", &net);
    ComValue_Parse("STRING(Core)", &core);
    if (wComTransport_CreateDevice(&g_transport, &own, &net, &g_device) != 0) abort();
    if (wComDevice_CreateSession(g_device, nullptr, &core, nullptr, nullptr, &g_core) != 0) abort();
    g_Replay_SpawnSession = Spawn;
    g_Replay_UnspawnSession = [](wComSession* s) { wComSession_Unspawn(g_core, s); };
    g_Replay_BudgetClockUS = [] { return u64{0}; };
    if (Replay_Initialize() != 0) abort();
}

// Everything the session queued goes out through the network layer and is dropped.
void Drain(u64 now) {
    wComTransport_Work(&g_transport, now);
    for (int i = 0; i < 64; i++) {
        u8 frame[wComFrame_MaxSize];
        ComMessage out;
        ComMessage_Initialize(&out, ComMessage_Type_NONE, 0);
        Buffer_Set(&out.buffer, frame, sizeof frame);
        if (wComNetwork_NextMessage(&g_network, &out, now) != 1) break;
    }
}

void Check(const ReplaySession* s) {
    if (s->series.count > ReplaySession_MaxSeries) abort();
    if (s->active == 0) return;
    if (s->slotCount < 2 || s->slotCount > ReplaySession_MaxSlots) abort();
    if (s->frameStart < s->current->header.start) abort();
    if (s->frameEnd > TimeSeries_GetEndTime(s->current) || s->frameEnd <= s->frameStart) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    SystemClockManual& clock = FuzzKit_ResetClock();
    ComValue viewer;
    ComValue_Clear(&viewer);
    ComValue_Parse(kViewer, &viewer);
    ReplaySession* s = Replay_NewSession(&viewer);
    if (s == nullptr) abort();
    static const char* const kMethods[] = {"Heartbeat", "load", "SetFrame", "other"};
    size_t at = 0;
    for (int n = 0; n < 24 && at + 2 <= size; n++) {
        const u8 pick = data[at];
        const size_t length = data[at + 1];
        at += 2;
        const size_t take = length < size - at ? length : size - at;
        ComMessage m;
        ComMessage_Initialize(&m, (pick & 0x80) != 0 ? ComMessage_Type_Request : ComMessage_Type_UnAck, -1);
        ComMessage_SetMethodString(&m, kMethods[pick & 3]);
        m.src = viewer;
        Buffer_AddBuffer(&m.buffer, data + at, static_cast<u32>(take));
        at += take;
        ReplaySession_BinaryReceived(s, &m, clock.monotonicMS);
        ComMessage_Dispose(&m);
        Check(s);
        for (int tick = 0; tick < 4; tick++) {
            clock.monotonicMS += ReplaySession_FrameMS + 1;
            ReplaySession_Work(s, clock.monotonicMS);
            Check(s);
            Drain(clock.monotonicMS);
        }
    }
    LinkedList_Remove(&g_Replay->sessions, s);
    ReplaySession_Dispose(&s);
    clock.monotonicMS += 20000;
    Drain(clock.monotonicMS);
    if (g_TimeSeriesRegistry != nullptr && g_TimeSeriesRegistry->count != 0) abort();  // every reader released
    return 0;
}
