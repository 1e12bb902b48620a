// Cost of one worker pass against the number of ordinary tasks (plus three priority
// tasks), throttle off, on the host clocks: microseconds per pass.
#include <benchmark/benchmark.h>

#include "VanuCore/core/StateMachineWorker.h"

namespace {

void Count(StateMachineTask* task, u64) { ++*static_cast<u64*>(task->context); }

void BM_StateMachineWorker_Pass(benchmark::State& state) {
    if (StateMachineWorker_Initialize() != 0) {
        state.SkipWithError("StateMachineWorker_Initialize failed");
        return;
    }
    u64 calls = 0;
    for (int i = 0; i < 3; i++) StateMachineWorker_CreatePrio(&calls, Count);
    for (int64_t i = 0; i < state.range(0); i++) StateMachineWorker_CreateTask(&calls, Count, "Bench", "task");
    for (auto _ : state) benchmark::DoNotOptimize(StateMachineWorker_Work());
    state.counters["calls/pass"] = benchmark::Counter((double)calls / (double)state.iterations());
    StateMachineWorker_Dispose();
}

BENCHMARK(BM_StateMachineWorker_Pass)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
