// Replay of a day of minute values (1441 FLOAT slots, every one stored) to 1 and
// 8 viewers at once, on the controller's stack with the frames drained below
// the network layer: "Frame" messages and slots per second of processor time,
// and the manual-clock time from the frame's start until its last slot went
// out (frames are paced 100 ms apart and bounded by the link's body size).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComLink.h"
#include "VanuCore/com/wComNetwork.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/com/wComTransport.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/data/Replay.h"
#include "VanuCore/data/TimeSeriesRegistry.h"
#include "benchmarks/BenchFolder.h"
#include "tests/data/ReplayFixtures.h"

namespace {

constexpr char kSeries[] = "0123abcd-4567-89ef-0123-456789abcdef";
constexpr u64 kStart = 1767261600000ull;
constexpr u64 kMinute = 60000;
constexpr u32 kDaySlots = 1441;

wComSession* g_benchCore = nullptr;

struct ReplayBench {
    BenchFolder folder{"replay-bench"};
    SystemClockManual clock{kStart, 100000, 0};
    wComTransport transport{};
    wComNetwork network{};
    wComDevice* device = nullptr;
    int savedStdout = -1;

    ReplayBench() {
        fflush(stdout);
        savedStdout = dup(1);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, 1);
        close(null);
        SystemClock_UseManual(&clock);
        StateMachineWorker_Initialize();
        SeriesFile f;
        f.id = kSeries;
        f.start = kStart;
        f.interval = kMinute;
        f.groups = (kDaySlots + 7) / 8;
        for (u64 n = 0; n < kDaySlots; n++) f.slots[n] = SeriesFile::Float(static_cast<float>(n) / 4);
        f.Write();
        wComTransport_Initialize(&transport);
        wComNetwork_Initialize(&network);
        network.funcOut.context = &transport;
        network.funcOut.NextMessage = wComTransport_NextMessage;
        network.funcOut.MessageReceived = wComTransport_MessageReceived;
        transport.lower.context = &network;
        transport.lower.GetMaxSize = wComNetwork_GetMaxSize;
        ComValue own, net, core;
        ComValue_Clear(&own);
        ComValue_Clear(&net);
        ComValue_Clear(&core);
        ComValue_Parse("UUID(6b2d8f3c-4e15-4a72-8f9b-1c2d3e4f5a6b)", &own);
        ComValue_Parse("UUID(506e99e1-aea1-4ad0-bc63-3a938a01d1ea)", &net);
        ComValue_Parse("STRING(Core)", &core);
        wComTransport_CreateDevice(&transport, &own, &net, &device);
        wComDevice_CreateSession(device, nullptr, &core, nullptr, nullptr, &g_benchCore);
        g_Replay_SpawnSession = [](const ComValue* channel, const char* kind, wComSession** out) {
            return wComSession_Spawn(g_benchCore, kind, nullptr, channel, nullptr, out);
        };
        g_Replay_UnspawnSession = [](wComSession* s) { wComSession_Unspawn(g_benchCore, s); };
        Replay_Initialize();
    }
    ~ReplayBench() {
        Replay_Dispose();
        TimeSeriesRegistry_Dispose();
        wComDevice_DestroySession(device, g_benchCore);
        g_benchCore = nullptr;
        wComTransport_Dispose(&transport);
        wComNetwork_Dispose(&network);
        StateMachineWorker_Dispose();
        g_Replay_SpawnSession = VanuCore_SpawnSession;
        g_Replay_UnspawnSession = VanuCore_UnSpawnSession;
        SystemClock_SetSource(nullptr);
        fflush(stdout);
        dup2(savedStdout, 1);
        close(savedStdout);
    }
    void Drain() {
        wComTransport_Work(&transport, clock.monotonicMS);
        for (;;) {
            u8 frame[wComFrame_MaxSize];
            ComMessage out;
            ComMessage_Initialize(&out, ComMessage_Type_NONE, 0);
            Buffer_Set(&out.buffer, frame, sizeof frame);
            if (wComNetwork_NextMessage(&network, &out, clock.monotonicMS) != 1) break;
        }
    }
};

void SetDayFrame(ReplaySession* s) {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_UnAck, -1);
    const std::vector<u8> body = FrameBody(kSeries, kStart, kStart + (kDaySlots - 1) * kMinute);
    Buffer_AddBuffer(&m.buffer, body.data(), static_cast<u32>(body.size()));
    ReplaySession_SetFrame(s, &m);
    ComMessage_Dispose(&m);
}

void BM_ReplayDay(benchmark::State& state) {
    const int viewers = static_cast<int>(state.range(0));
    ReplayBench bench;
    std::vector<ReplaySession*> sessions;
    for (int i = 0; i < viewers; i++) {
        ComValue remote;
        ComValue_Clear(&remote);
        char text[64];
        snprintf(text, sizeof text, "UUID(0a5c7e1b-2d34-4f61-9e8a-7b1c3d5e9f%02x)", i);
        ComValue_Parse(text, &remote);
        ReplaySession* s = Replay_NewSession(&remote);
        ReplaySession_Load(s, kSeries);
        sessions.push_back(s);
    }
    const u32 framesBefore = g_Replay->framesSent;
    const u64 slotsBefore = g_Replay->slotsSent;
    u64 coverMS = 0;
    for (auto _ : state) {
        for (ReplaySession* s : sessions) SetDayFrame(s);
        const u64 from = bench.clock.monotonicMS;
        bool any = true;
        while (any) {
            bench.clock.monotonicMS += ReplaySession_FrameMS + 1;
            for (ReplaySession* s : sessions) s->heartbeatDeadline = bench.clock.monotonicMS + 60000;
            Replay_Work(nullptr, bench.clock.monotonicMS);
            bench.Drain();
            any = false;
            for (ReplaySession* s : sessions) any = any || s->done == 0;
        }
        coverMS = bench.clock.monotonicMS - from;
    }
    const double frames = g_Replay->framesSent - framesBefore;
    const double slots = static_cast<double>(g_Replay->slotsSent - slotsBefore);
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["slots/s"] = benchmark::Counter(slots, benchmark::Counter::kIsRate);
    state.counters["dayCoveredMS"] = static_cast<double>(coverMS);
    state.counters["framesPerDay"] = frames / static_cast<double>(state.iterations()) / viewers;
}
BENCHMARK(BM_ReplayDay)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
