// Idle cost of the app framework's task "Apps": one turn over N registered apps that
// are started and have nothing to do (arg: N), as the controller app and the apps it
// registers sit between events. Reported per turn; the task runs once per worker cycle.
// The remote command service's task "Bash" costs nothing while no command runs: it is
// asleep until a "run" wakes it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include "benchmarks/BenchFolder.h"

#include "VanuCore/core/Apps.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"

namespace {

void Nothing(void*, u64) {}

void BM_Apps_IdleTurn(benchmark::State& state) {
    BenchFolder folder("apps-bench");
    if (!folder.ok) {
        state.SkipWithError("no working folder");
        return;
    }
    // The registration's log lines would be the whole measurement otherwise.
    fflush(stdout);
    const int saved = dup(1);
    if (freopen("/dev/null", "w", stdout) == nullptr) state.SkipWithError("no /dev/null");
    StateMachineWorker_Initialize();
    Apps_InitializeGlobal();
    for (int i = 0; i < state.range(0); i++) {
        char id[40];
        snprintf(id, sizeof(id), "00000000-0000-4000-8000-%012d", i);
        App* app = nullptr;
        if (Apps_Register(id, "Idle", "0", 1, &app) == 0) app->Work = Nothing;
    }
    u64 now = 1000;
    Apps_Work(nullptr, now);  // starts them
    for (auto _ : state) {
        Apps_Work(nullptr, ++now);
    }
    Apps_DisposeGlobal();
    StateMachineWorker_Dispose();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    state.counters["apps"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_Apps_IdleTurn)->Arg(1)->Arg(14);

}  // namespace
