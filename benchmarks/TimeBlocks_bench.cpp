// Time and regulator blocks as the runtime builds them from documents, one pass per
// iteration at 50 passes a second of manual time: 1,000 PIDRegulators computing on
// every pass (sample time below the pass interval), 100 blocks of every time type and
// the Thermostat, and one application holding one block of every type code of the
// time, PID, math, conversion, line, dimmer/sequencer and counter/filter families that
// this build has (codes not built are left out and counted). Reports block evaluations
// per second, the mean and longest pass of 10,000 passes, heap bytes per block and
// resident memory. The log goes to /dev/null while the applications are built.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "VanuCore/logics/LogicsApp.h"
#include "benchmarks/BenchLogics.h"

namespace {

std::string Block(int id, u32 type, const std::string& constants, const std::string& inputs) {
    std::string extra;
    if (!constants.empty()) extra.append("\"constant\":").append(constants);
    if (!inputs.empty()) extra.append(extra.empty() ? "" : ",").append("\"input\":[").append(inputs).append("]");
    return BenchLogics_Block(id, type, extra);
}

std::string Wire(const char* kind, const char* input, int source, const char* output) {
    return std::string("{\"type\":\"") + kind + "\",\"name\":\"" + input + "\",\"block\":" + std::to_string(source) +
           ",\"output\":\"" + output + "\"}";
}

// Block 0 is a Pulser (1 s on, 1 s off): its State drives the BOOL inputs and its
// TimeToOff (0..1) the DEC inputs of the blocks after it.
std::string Source() { return Block(0, 602, "{\"OnPeriod\":1,\"OffPeriod\":1}", ""); }
std::string Bools(std::initializer_list<const char*> names) {
    std::string text;
    for (const char* n : names) text.append(text.empty() ? "" : ",").append(Wire("BOOL", n, 0, "State"));
    return text;
}
std::string Decs(std::initializer_list<const char*> names) {
    std::string text;
    for (const char* n : names) text.append(text.empty() ? "" : ",").append(Wire("DEC", n, 0, "TimeToOff"));
    return text;
}

// Wiring and constants per type code of this file's families; others get none.
std::string TypedBlock(int id, u32 type) {
    switch (type) {
        case 601: return Block(id, type, "{\"Type\":1,\"Time\":0.5}", Bools({"Enabled"}));
        case 602: return Block(id, type, "{\"OnPeriod\":2,\"OffPeriod\":3}", Bools({"Enabled"}));
        case 606: return Block(id, type, "{\"Interval\":10}", Decs({"Duty"}));
        case 611: return Block(id, type, "", Bools({"Active"}));
        case 614: return Block(id, type, "{\"MinOn\":2,\"MinOff\":2}", Bools({"Input"}));
        case 615: return Block(id, type, "", Decs({"IndoorTemp", "Setpoint", "OutdoorTemp"}));
        case 1001: return Block(id, type, "{\"SetPoint\":0.5,\"Hysteresis\":0.2}", Decs({"Temperature"}));
        case 1003:
            return Block(id, type, "{\"SetPoint\":0.5,\"Proportional\":10,\"Offset\":50,\"SampleTime\":0.01}",
                         Decs({"Temperature"}));
        default: return Block(id, type, "", "");
    }
}

// One application of the given blocks; loaded is its block count (0 when not built).
struct Bench : LogicsBench {
    Bench() : LogicsBench("timeblocks") {}
    bool Build(const std::string& blocks) {
        const bool built = LogicsBench::Build({BenchLogics_Document(1, blocks)});
        app = built ? apps[0] : nullptr;
        loaded = built ? static_cast<int>(app->blocks.count) : 0;
        return built;
    }
    LogicsApp* app = nullptr;
    int loaded = 0;
};

// Passes 20 ms apart; reports evaluations per second of the measured blocks and the
// mean and longest pass.
void Run(benchmark::State& state, Bench& bench, double blocks) {
    u64 now = 100000;
    double longest = 0, total = 0;
    QuietLog quiet;  // storage writes log nothing, but a failure would
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        LogicsApp_Pass(bench.app, now);
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        total += us;
        if (us > longest) longest = us;
        now += 20;
    }
    state.counters["evaluations_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * blocks, benchmark::Counter::kIsRate);
    state.counters["us_per_pass_mean"] = total / static_cast<double>(state.iterations());
    state.counters["us_per_pass_longest"] = longest;
    state.counters["heap_bytes_per_block"] = static_cast<double>(bench.heapBytes) / bench.loaded;
    state.counters["rss_kb"] = ResidentKB();
}

void BM_PIDRegulator_ComputingEveryPass(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    std::string blocks = Source();
    for (int i = 1; i <= count; i++) blocks.append(",").append(TypedBlock(i, 1003));
    Bench bench;
    if (!bench.Build(blocks) || bench.loaded != count + 1) {
        state.SkipWithError("the application was not built");
        return;
    }
    Run(state, bench, count);
}
BENCHMARK(BM_PIDRegulator_ComputingEveryPass)->Arg(1000);

// Arg 1 with the storing types (TimeCounter, MinOnMinOff: their storage files are
// written in the pass, each with an fsync), 0 without them.
void BM_TimeBlocks_HundredOfEachType(benchmark::State& state) {
    const u32 types[] = {601, 602, 603, 604, 606, 611, 612, 613, 614, 615, 1001};
    std::string blocks = Source();
    int id = 1;
    for (u32 type : types) {
        if (state.range(0) == 0 && (type == 611 || type == 614)) continue;
        for (int i = 0; i < 100; i++) blocks.append(",").append(TypedBlock(id++, type));
    }
    Bench bench;
    if (!bench.Build(blocks) || bench.loaded != id) {
        state.SkipWithError("the application was not built");
        return;
    }
    Run(state, bench, id - 1);
}
BENCHMARK(BM_TimeBlocks_HundredOfEachType)->Arg(0)->Arg(1);

// One block of every type code of these families that the build has.
void BM_BlockFamilies_OneOfEveryType(benchmark::State& state) {
    const u32 codes[] = {306, 307, 310, 501, 503, 504, 505, 506, 601, 602, 603, 604, 606, 611, 612, 613,
                         614, 615, 701, 702, 703, 704, 705, 706, 707, 708, 709, 710, 711, 712, 713, 714,
                         1001, 1003, 1101, 1102, 1112, 1114, 1121};
    std::string blocks = Source();
    int id = 1, built = 0;
    for (u32 code : codes) {
        const LogicsBlockType* t = LogicsBlockType_Get(code);
        if (t == nullptr || t->initialize == nullptr) continue;
        blocks.append(",").append(TypedBlock(id++, code));
        built++;
    }
    Bench bench;
    if (!bench.Build(blocks)) {
        state.SkipWithError("the application was not built");
        return;
    }
    Run(state, bench, bench.loaded - 1);
    state.counters["types_built"] = built;
    state.counters["types_loaded"] = bench.loaded - 1;
    state.counters["types_missing"] = static_cast<double>(std::size(codes)) - built;
}
BENCHMARK(BM_BlockFamilies_OneOfEveryType)->Iterations(10000);

}  // namespace
