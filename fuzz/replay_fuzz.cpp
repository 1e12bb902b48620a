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

#include "VanuCore/data/Replay.h"
#include "VanuCore/data/TimeSeries.h"
#include "VanuCore/data/TimeSeriesRegistry.h"
#include "fuzz/FuzzKit.h"
#include "tests/data/ReplayFixtures.h"

namespace {

constexpr char kViewer[] = "UUID(0a5c7e1b-2d34-4f61-9e8a-7b1c3d5e9f20)";
constexpr u64 kStart = 1767261600000ull;

ReplayControllerStack g_stack;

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
    if (!FuzzKit_StartOnce()) return;
    FuzzKit_Worker();
    Series("0123abcd-4567-89ef-0123-456789abcdef", ComValue_Type_FLOAT, 32, 2);
    Series("0123abcd-4567-89ef-0123-456789abcd01", ComValue_Type_STRING, 1024, 5);
    Series("0123abcd-4567-89ef-0123-456789abcd02", ComValue_Type_BOOL, 1, 40);
    if (!g_stack.Start()) abort();
    g_Replay_BudgetClockUS = [] { return u64{0}; };
    if (Replay_Initialize() != 0) abort();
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
            g_stack.Drain(clock.monotonicMS);
        }
    }
    LinkedList_Remove(&g_Replay->sessions, s);
    ReplaySession_Dispose(&s);
    clock.monotonicMS += 20000;
    g_stack.Drain(clock.monotonicMS);
    if (g_TimeSeriesRegistry != nullptr && g_TimeSeriesRegistry->count != 0) abort();  // every reader released
    return 0;
}
