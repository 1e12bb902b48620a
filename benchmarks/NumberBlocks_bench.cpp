// Number, text, dimmer, sequencer and counter blocks as the runtime builds them from
// documents, fed by a constant block whose value and flag the benchmark moves on every
// pass. Reports block evaluations per second: 100 blocks of one costly type alone
// (AnalogFilter, Damper, InstantaneousCounter, TimeToString, each run on every pass,
// without their storage writes), and 100 blocks cycling through each family's types at
// the normal pulse of 1 s. The all-types case holds one block of every type of these
// families in one application and runs 10,000 passes 20 ms apart (pulses, storage
// writes and all): the mean and the longest pass, the heap the application holds and
// the process's resident memory.
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "benchmarks/BenchLogics.h"
#include "tests/logics/TestBlocks.h"

namespace {

struct TypeSpec {
    u32 code;
    const char* constants;
    std::vector<std::pair<const char*, const char*>> inputs;  // kind, name
};

// Block 1 gives "Value" (DEC) and "Flag" (BOOL), block 2 "String" (STRING).
const std::vector<TypeSpec>& Specs() {
    static const std::vector<TypeSpec> specs = {
        {701, "{\"Type\":3}", {{"DEC", "Input1"}, {"DEC", "Input2"}}},
        {702, "{\"Type\":1}", {{"DEC", "Input1"}}},
        {703, "{\"X1\":0,\"X2\":100,\"Y1\":0,\"Y2\":10}", {{"DEC", "Input"}}},
        {704, "{\"Factor1\":2}", {{"DEC", "Input1"}}},
        {705, "{}", {{"DEC", "Input2"}}},
        {707, "{}", {{"DEC", "Temperature"}, {"DEC", "Humidity"}}},
        {708, "{\"Value\":\"12abc\"}", {}},
        {710, "{\"Curve\":\"0>4;25>8;50>12;75>16;100>20\"}", {{"DEC", "Input"}}},
        {711, "{\"Percent\":25}", {{"DEC", "Input1"}}},
        {501, "{}", {{"DEC", "Input"}}},
        {503, "{}", {{"DEC", "Decimal"}}},
        {504, "{\"Format\":\"%Y-%m-%d %H:%M:%S\",\"UTC\":true}", {{"DEC", "Time"}}},
        {505, "{}", {{"DEC", "Value"}, {"BOOL", "Store"}}},
        {506, "{\"Input2\":\" kWh\"}", {{"STRING", "Input1"}}},
        {306, "{\"StageNumber\":4}", {{"DEC", "Input"}}},
        {307, "{}", {{"BOOL", "Push"}, {"DEC", "Input"}}},
        {310, "{\"Stage1_ON\":20,\"Stage1_OFF\":18,\"Stage2_ON\":60,\"Stage2_OFF\":55}", {{"DEC", "Input"}}},
        {706, "{\"AutoResetAt\":1000}", {{"BOOL", "Input"}}},
        {709, "{\"Span\":10,\"Time\":5}", {{"DEC", "Input"}}},
        {712, "{}", {{"DEC", "Value"}}},
        {713, "{\"Frequency\":0.1}", {{"DEC", "Amplitude"}}},
        {714, "{\"StartupTime\":0}", {{"DEC", "Input"}}},
    };
    return specs;
}

const TypeSpec* Spec(u32 code) {
    for (const TypeSpec& s : Specs()) {
        if (s.code == code) return &s;
    }
    return nullptr;
}

std::string TypeBlock(int id, const TypeSpec& spec) {
    std::string wires;
    for (const auto& [kind, name] : spec.inputs) {
        const bool text = std::string(kind) == "STRING";
        const bool flag = std::string(kind) == "BOOL";
        char wire[160];
        snprintf(wire, sizeof(wire), "{\"type\":\"%s\",\"name\":\"%s\",\"block\":%d,\"output\":\"%s\"}", kind, name,
                 text ? 2 : 1, text ? "String" : flag ? "Flag" : "Value");
        if (!wires.empty()) wires.push_back(',');
        wires.append(wire);
    }
    std::string extra = "\"constant\":";
    extra.append(spec.constants).append(",\"input\":[").append(wires).append("]");
    return BenchLogics_Block(id, spec.code, extra);
}

// The two sources, then the blocks of the codes given, cycling until count blocks.
std::string Blocks(const std::vector<u32>& codes, int count) {
    std::string text = BenchLogics_Block(1, logics_test::kConst, "\"constant\":{\"Value\":40}");
    text.append(",").append(BenchLogics_Block(2, 708, "\"constant\":{\"Value\":\"12.5\"}"));
    for (int i = 0; i < count; i++) text.append(",").append(TypeBlock(10 + i, *Spec(codes[i % codes.size()])));
    return text;
}

// The source's value moves a little every pass, its flag every 25 passes.
struct Feed {
    explicit Feed(LogicsApp* app) : source(static_cast<logics_test::Const*>(LogicsApp_GetBlock(app, 1)->instance)) {}
    void Next(u64 pass) {
        source->value = 50 + 50 * std::sin(static_cast<double>(pass) * 0.01);
        source->flag = (pass / 25) % 2;
    }
    logics_test::Const* source;
};

void RunBlocks(benchmark::State& state, const std::vector<u32>& codes, const char* fileExtra) {
    logics_test::RegisterTestTypes();
    LogicsBench bench("numberblocks");
    constexpr int kBlocks = 100;
    if (!bench.Build({BenchLogics_Document(0, Blocks(codes, kBlocks), fileExtra)})) {
        state.SkipWithError("the application was not built");
        return;
    }
    LogicsApp* app = bench.apps[0];
    Feed feed(app);
    u64 now = 100000, pass = 0;
    {
        QuietLog quiet;
        for (auto _ : state) {
            feed.Next(pass++);
            LogicsApp_Pass(app, now);
            now += 20;
        }
    }
    state.counters["evaluations_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kBlocks, benchmark::Counter::kIsRate);
    state.counters["heap_bytes_per_block"] = static_cast<double>(bench.heapBytes) / kBlocks;
}

// One type alone, run on every pass (a pulse on every pass for the text producer), its
// storage file not written (the all-types case measures that).
void BM_NumberBlocks_Type(benchmark::State& state) {
    const u32 code = static_cast<u32>(state.range(0));
    RunBlocks(state, {code}, code == 504 ? ",\"pulseInterval\":0" : ",\"storageInterval\":1e9");
}
BENCHMARK(BM_NumberBlocks_Type)->ArgName("code")->Arg(714)->Arg(709)->Arg(712)->Arg(504);

void BM_NumberBlocks_Family(benchmark::State& state) {
    static const std::vector<std::vector<u32>> families = {
        {701, 702, 703, 704, 705, 707, 710, 711},  // math (708 has no Work)
        {501, 503, 504, 505, 506},                  // conversion
        {306, 307, 310},                            // dimmer and sequencers
        {706, 709, 712, 713, 714},                  // counters, filters, generator
    };
    RunBlocks(state, families[static_cast<size_t>(state.range(0))], "");
}
BENCHMARK(BM_NumberBlocks_Family)->ArgName("family")->DenseRange(0, 3);

// One block of every type: 10,000 passes 20 ms apart per iteration.
void BM_NumberBlocks_AllTypes(benchmark::State& state) {
    logics_test::RegisterTestTypes();
    LogicsBench bench("numberblocks");
    std::vector<u32> codes;
    for (const TypeSpec& s : Specs()) codes.push_back(s.code);
    if (!bench.Build({BenchLogics_Document(0, Blocks(codes, static_cast<int>(codes.size())))})) {
        state.SkipWithError("the application was not built");
        return;
    }
    LogicsApp* app = bench.apps[0];
    Feed feed(app);
    constexpr int kPasses = 10000;
    double total = 0, longest = 0;
    u64 now = 100000, pass = 0;
    QuietLog quiet;
    for (auto _ : state) {
        for (int i = 0; i < kPasses; i++) {
            feed.Next(pass++);
            const auto start = std::chrono::steady_clock::now();
            LogicsApp_Pass(app, now);
            const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
            total += us;
            if (us > longest) longest = us;
            now += 20;
        }
    }
    state.counters["types"] = static_cast<double>(codes.size());
    state.counters["us_mean_pass"] = total / (static_cast<double>(state.iterations()) * kPasses);
    state.counters["us_longest_pass"] = longest;
    state.counters["heap_bytes_app"] = static_cast<double>(bench.heapBytes);
    state.counters["rss_kb"] = ResidentKB();
}
BENCHMARK(BM_NumberBlocks_AllTypes)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
