// Idle cost of the update module's task "OTA" while the target is the running build:
// one simulated minute of worker passes at 50 cycles per second on the manual clock,
// with the task asleep between its checks (arg 0) or woken on every turn by a tick
// slot (arg 1, how a task that polls its deadline would run). The time is that of
// one simulated minute of passes; the counter gives the module's task turns in it.
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "VanuCore/core/StateMachineWorker.h"
#include "benchmarks/BenchFolder.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/net/OTA.h"

namespace {

void Idle(StateMachineTask*, u64) {}
u64 g_ticks = 0;
void CountTick(u64) { g_ticks++; }

void BM_OTA_IdleMinute(benchmark::State& state) {
    BenchFolder folder("ota-bench");
    if (!folder.ok) {
        state.SkipWithError("no working folder");
        return;
    }
    SystemClockManual clock{1700000000000ull, 1000, 0};
    SystemClock_UseManual(&clock);
    StateMachineWorker_Initialize();
    StateMachineWorker_CreateTask(nullptr, Idle, "Other");
    OTA_Initialize();
    if (state.range(0) == 1) g_OTA->tick = CountTick;
    g_ticks = 0;

    constexpr int kPassesPerMinute = 2 * 50 * 60;  // two ordinary tasks, 50 cycles per second
    u64 turns = 0;
    u64 minutes = 0;
    for (auto _ : state) {
        for (int i = 0; i < kPassesPerMinute; i++) {
            clock.monotonicMS += 10;
            const u64 before = g_OTA->task->resumeMS;
            u64 now = clock.monotonicMS;
            StateMachineWorker_Work(&now);
            // Asleep, every turn of the task leaves it with a new resume time.
            if (g_OTA->tick == nullptr && g_OTA->task->resumeMS != before) turns++;
        }
        minutes++;
    }
    turns += g_ticks;
    state.counters["OTA turns/minute"] = benchmark::Counter(static_cast<double>(turns) / static_cast<double>(minutes));

    OTA_Dispose();
    StateMachineWorker_Dispose();
    json_decref(g_VanuCore.config);
    g_VanuCore.config = nullptr;
    SystemClock_SetSource(nullptr);
}

BENCHMARK(BM_OTA_IdleMinute)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
