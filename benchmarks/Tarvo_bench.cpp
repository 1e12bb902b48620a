// Idle cost of the serial device network: one turn of its priority task with one
// device of 32 agreed peripherals (points of a model) and no line, as the worker
// runs it on every pass. Reported: time per turn and per peripheral.
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/hardware/Tarvo.h"
#include "VanuCore/virtual/VirtualManager.h"
#include "benchmarks/BenchFolder.h"

namespace {

int CreateNothing(VirtualModel*, void*, json_t*, VirtualDevice*) { return 0; }

void BM_Tarvo_IdleTurn(benchmark::State& state) {
    BenchFolder folder("tarvo-bench");
    constexpr int kCount = 32;
    if (!folder.ok || StateMachineWorker_Initialize() != 0 || VirtualManager_Initialize() < 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    VirtualModel* model = VirtualManager_RegisterModel(nullptr, "device", "bench", "Bench device");
    if (model != nullptr) model->create = CreateNothing;
    std::string peripherals;
    for (int i = 0; i < kCount; i++) {
        char id[40];
        snprintf(id, sizeof id, "a1b2c3d4-%04x-0109-0001-001122334455", i);
        peripherals += std::string(i == 0 ? "" : ",") + "{\"id\":\"" + id +
                       "\",\"local\":\"BOOL(False)\",\"remote\":\"BOOL(False)\"}";
    }
    mkdir("Tarvo", 0755);
    FILE* f = fopen("Tarvo/bench.json", "w");
    if (f != nullptr) {
        fprintf(f,
                "{\"version\":1,\"type\":\"master\",\"function\":\"STRING(bench)\",\"channel\":\"UI8(1)\","
                "\"power\":1,\"remote\":\"UUID(a1b2c3d4-0001-0100-0000-001122334401)\",\"peripherals\":[%s]}",
                peripherals.c_str());
        fclose(f);
    }
    Tarvo* network = nullptr;
    if (Tarvo_InitializePtr(&network, "Tarvo", "/nonexistent/ttyBench") != 0 || network->devices.count != 1) {
        state.SkipWithError("no network");
        return;
    }
    // The first minute sends every peripheral once; after it nothing is due.
    u64 now = 1000;
    for (int i = 0; i < 200; i++) Tarvo_Work(network, now += 500);
    for (auto _ : state) Tarvo_Work(network, ++now);
    state.counters["peripherals"] = kCount;
    state.counters["seconds_per_peripheral"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kCount,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    Tarvo_DisposePtr(&network);
    VirtualManager_Dispose();
    StateMachineWorker_Dispose();
}
BENCHMARK(BM_Tarvo_IdleTurn);

}  // namespace
