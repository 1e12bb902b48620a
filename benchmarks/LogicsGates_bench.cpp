// Gate blocks as the runtime builds them from documents: 1,000 gates as a chain (each
// gate fed by the one before it) and as a balanced binary tree (each gate fed by its
// two children), one pass per iteration; and 20 applications of 100 chained gates run
// by the worker, one iteration being a full worker cycle that visits every
// application once. Reports block evaluations per second, the heap bytes per block
// the built applications hold (documents not counted) and the process's resident
// memory. The log goes to /dev/null while the applications are built.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "benchmarks/BenchLogics.h"

namespace {

constexpr u32 kAND = 201, kOR = 202, kXOR = 203, kNOT = 204;

std::string Wire(const char* input, int source) {
    char text[120];
    snprintf(text, sizeof(text), "{\"type\":\"BOOL\",\"name\":\"%s\",\"block\":%d,\"output\":\"Output\"}", input,
             source);
    return text;
}

std::string Gate(int id, u32 type, const std::string& inputs) {
    return BenchLogics_Block(id, type, inputs.empty() ? "" : "\"input\":[" + inputs + "]");
}

std::string Document(int app, const std::string& blocks) { return BenchLogics_Document(app, blocks); }

// Block 0 is a NOT with its input open (always 1); every further gate takes the one
// before it and block 0, cycling through AND, OR and XOR.
std::string ChainBlocks(int blocks) {
    std::string text = Gate(0, kNOT, "");
    const u32 kinds[] = {kAND, kOR, kXOR};
    for (int i = 1; i < blocks; i++) {
        std::string inputs = Wire("Input1", i - 1);
        inputs.append(",").append(Wire("Input2", 0));
        text.append(",").append(Gate(i, kinds[i % 3], inputs));
    }
    return text;
}

// Block i takes blocks 2i+1 and 2i+2; the gates without children are NOTs with their
// input open, the others cycle through AND, OR and XOR.
std::string TreeBlocks(int blocks) {
    std::string text;
    const u32 kinds[] = {kAND, kOR, kXOR};
    for (int i = 0; i < blocks; i++) {
        if (i > 0) text.append(",");
        const int left = 2 * i + 1, right = 2 * i + 2;
        if (left >= blocks) {
            text.append(Gate(i, kNOT, ""));
        } else {
            std::string inputs = Wire("Input1", left);
            if (right < blocks) inputs.append(",").append(Wire("Input2", right));
            text.append(Gate(i, kinds[i % 3], inputs));
        }
    }
    return text;
}

// Microseconds per unit of work when units of it were done each iteration.
benchmark::Counter MicrosecondsPer(benchmark::State& state, double units) {
    return benchmark::Counter(static_cast<double>(state.iterations()) * units * 1e-6,
                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Report(benchmark::State& state, double blocks, size_t heapBytes) {
    state.counters["evaluations_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * blocks, benchmark::Counter::kIsRate);
    state.counters["heap_bytes_per_block"] = static_cast<double>(heapBytes) / blocks;
    state.counters["rss_kb"] = ResidentKB();
}

void RunOne(benchmark::State& state, const std::string& blocks, int count) {
    LogicsBench bench("logicgates");
    if (!bench.Build({Document(0, blocks)})) {
        state.SkipWithError("the application was not built");
        return;
    }
    LogicsApp* app = bench.apps[0];
    u64 now = 100000;
    for (auto _ : state) {
        LogicsApp_Pass(app, now);
        now += 20;
    }
    Report(state, count, bench.heapBytes);
    state.counters["us_per_pass"] = MicrosecondsPer(state, 1);
}

void BM_LogicsGates_Chain(benchmark::State& state) {
    const int blocks = static_cast<int>(state.range(0));
    RunOne(state, ChainBlocks(blocks), blocks);
}
BENCHMARK(BM_LogicsGates_Chain)->Arg(1000);

void BM_LogicsGates_Tree(benchmark::State& state) {
    const int blocks = static_cast<int>(state.range(0));
    RunOne(state, TreeBlocks(blocks), blocks);
}
BENCHMARK(BM_LogicsGates_Tree)->Arg(1000);

// One iteration is one full worker cycle: as many worker passes as applications.
void BM_LogicsGates_Worker(benchmark::State& state) {
    const int apps = static_cast<int>(state.range(0)), blocks = static_cast<int>(state.range(1));
    LogicsBench bench("logicgates", true);
    std::vector<std::string> documents;
    for (int i = 0; i < apps; i++) documents.push_back(Document(i, ChainBlocks(blocks)));
    if (!bench.Build(documents)) {
        state.SkipWithError("the applications were not built");
        return;
    }
    for (auto _ : state) {
        for (int i = 0; i < apps; i++) benchmark::DoNotOptimize(StateMachineWorker_Work());
    }
    Report(state, static_cast<double>(apps) * blocks, bench.heapBytes);
    state.counters["us_per_cycle"] = MicrosecondsPer(state, 1);
    state.counters["us_per_worker_pass"] = MicrosecondsPer(state, apps);
}
BENCHMARK(BM_LogicsGates_Worker)->Args({20, 100});

}  // namespace
