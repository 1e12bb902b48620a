// The console key poll of every main-loop pass, on a pseudo-terminal standing in for
// standard input with no key waiting: microseconds per poll.
#include <benchmark/benchmark.h>
#include <pty.h>
#include <unistd.h>

#include "Console.h"

namespace {

void BM_Console_Poll(benchmark::State& state) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        state.SkipWithError("openpty failed");
        return;
    }
    const int savedStdin = dup(STDIN_FILENO);
    dup2(slave, STDIN_FILENO);
    for (auto _ : state) benchmark::DoNotOptimize(kbhit());
    dup2(savedStdin, STDIN_FILENO);
    close(savedStdin);
    close(slave);
    close(master);
}

BENCHMARK(BM_Console_Poll)->Unit(benchmark::kMicrosecond);

}  // namespace
