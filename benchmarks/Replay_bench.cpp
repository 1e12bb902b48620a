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

#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/data/Replay.h"
#include "VanuCore/data/TimeSeriesRegistry.h"
#include "benchmarks/BenchFolder.h"
#include "tests/data/ReplayFixtures.h"

namespace {

// Times the replay path from a stored series file to the drained controller stack. The fixture
// writes the file, then starts the stack and Replay on a manual clock; each session loads the
// series and requests the whole day as one frame. The loop then steps the clock, lets Replay_Work
// send and drains the stack until no session is left unfinished. Pacing therefore costs no real
// waiting, and the covered time is read from the manual clock.
constexpr char kSeries[] = "0123abcd-4567-89ef-0123-456789abcdef";
constexpr u64 kStart = 1767261600000ull;
constexpr u64 kMinute = 60000;
// 24 * 60 + 1: both midnights are included, so the last slot lies 1440 minutes, or 86,400,000 ms,
// after kStart.
constexpr u32 kDaySlots = 1441;

// Owns the process-wide state of one run: standard output, clock source, worker and Replay. The
// destructor's body runs before the members are destroyed, so the folder and the clock still exist
// while the services shut down.
struct ReplayBench {
    BenchFolder folder{"replay-bench"};
    SystemClockManual clock{kStart, 100000, 0};
    ReplayControllerStack stack;
    int savedStdout = -1;

    ReplayBench() {
        fflush(stdout);
        // Keeps the real standard output so the destructor can restore it; the benchmark's report
        // is printed after that. The flush before it sends text already buffered to the real
        // output, not to /dev/null.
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
        // Rounds up to whole groups of eight: (1441 + 7) / 8 = 181 groups, room for 1448 slots, of
        // which the last 7 get no value here.
        f.groups = (kDaySlots + 7) / 8;
        for (u64 n = 0; n < kDaySlots; n++) f.slots[n] = SeriesFile::Float(static_cast<float>(n) / 4);
        f.Write();
        stack.Start();
        Replay_Initialize();
    }
    ~ReplayBench() {
        Replay_Dispose();
        TimeSeriesRegistry_Dispose();
        stack.Stop();
        StateMachineWorker_Dispose();
        SystemClock_SetSource(nullptr);
        // Flushed while descriptor 1 is still /dev/null, or leftover text would land in the
        // report.
        fflush(stdout);
        dup2(savedStdout, 1);
        close(savedStdout);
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
        // The index fills the last two hex digits, giving each viewer its own remote: 0 ends in
        // 9f00, 7 in 9f07.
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
            // One step more than the frame spacing, so the pacing never holds a turn back.
            bench.clock.monotonicMS += ReplaySession_FrameMS + 1;
            // No viewer is there to send heartbeats, so the deadline is moved ahead by hand as
            // simulated time runs.
            for (ReplaySession* s : sessions) s->heartbeatDeadline = bench.clock.monotonicMS + 60000;
            Replay_Work(nullptr, bench.clock.monotonicMS);
            bench.stack.Drain(bench.clock.monotonicMS);
            any = false;
            // The slowest viewer decides: one session with done still 0 brings another turn.
            for (ReplaySession* s : sessions) any = any || s->done == 0;
        }
        // Overwritten on each iteration, so the counter shows the last one; the value is a
        // multiple of the clock step, such as 15 turns of 101 ms = 1515 ms.
        coverMS = bench.clock.monotonicMS - from;
    }
    const double frames = g_Replay->framesSent - framesBefore;
    const double slots = static_cast<double>(g_Replay->slotsSent - slotsBefore);
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["slots/s"] = benchmark::Counter(slots, benchmark::Counter::kIsRate);
    state.counters["dayCoveredMS"] = static_cast<double>(coverMS);
    // Frames per viewer and day: 1200 frames over 10 iterations with 8 viewers give 15.
    state.counters["framesPerDay"] = frames / static_cast<double>(state.iterations()) / viewers;
}
BENCHMARK(BM_ReplayDay)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
