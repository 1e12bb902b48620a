// Metric expressions: parses per second of a short, a typical and a 1,024-byte
// text, evaluations per second of their trees, and source slots walked per second
// by the statistics of one interval (a day of one-minute slots, in memory, so the
// figure is the walk's own cost without storage).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "VanuCore/data/MetricsExpression.h"
#include "VanuCore/data/MetricsSourceStats.h"

namespace {

const char* const kIds[] = {"energy", "t1", "t2"};

std::string Text(int which) {
    if (which == 0) return "delta(energy)/1000";
    if (which == 1) return "(avg(t1) - avg(t2)) * count(energy) / (max(t1) - min(t2) + 1) - -sum(energy)";
    std::string s;
    for (int i = 0; i < 127; i++) s += "avg(t1)+";  // 8 bytes a term
    return s + "1+2*3+45";                              // 1,024 bytes, the longest accepted
}

std::vector<MetricsSourceStats> Stats() {
    std::vector<MetricsSourceStats> s(3);
    for (int i = 0; i < 3; i++) s[i] = {1.5f, 2.0f, 1.0f, 1.75f, 0.5f, 3.0f, 7.0f, 4, 1, 1};
    return s;
}

void MetricsExpression_ParseText(benchmark::State& state) {
    const std::string text = Text(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        MetricsExpression* tree = MetricsExpression_Parse(text.c_str(), kIds, 3);
        benchmark::DoNotOptimize(tree);
        MetricsExpression_Dispose(tree);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(MetricsExpression_ParseText)->Arg(0)->Arg(1)->Arg(2);

void MetricsExpression_EvaluateTree(benchmark::State& state) {
    const std::string text = Text(static_cast<int>(state.range(0)));
    MetricsExpression* tree = MetricsExpression_Parse(text.c_str(), kIds, 3);
    const std::vector<MetricsSourceStats> stats = Stats();
    for (auto _ : state) {
        benchmark::DoNotOptimize(MetricsExpression_Evaluate(tree, stats.data(), 3));
        benchmark::DoNotOptimize(MetricsExpression_CanEvaluate(tree, stats.data(), 3));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    MetricsExpression_Dispose(tree);
}
BENCHMARK(MetricsExpression_EvaluateTree)->Arg(0)->Arg(1)->Arg(2);

int ReadSlot(void*, u64 t, ComValue* out) {
    ComValue_Clear(out);
    out->type = ComValue_Type_FLOAT;
    out->value.f32 = static_cast<float>((t / 60000) % 97) * 0.25f;
    return 0;
}

void MetricsSourceStats_WalkDay(benchmark::State& state) {
    constexpr u64 kStart = 1767225600000ull;  // 2026-01-01 00:00 UTC
    constexpr u64 kDay = 86400000;
    MetricsSourceSlots slots{kStart, 60000, kStart + 2 * kDay, ReadSlot, nullptr};
    MetricsSourceStats st;
    for (auto _ : state) {
        MetricsSourceStats_Compute(&st, &slots, kStart, kStart + kDay, kStart + 2 * kDay, kStart + 2 * kDay);
        benchmark::DoNotOptimize(st);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (1440 + 1)));  // slots read
}
BENCHMARK(MetricsSourceStats_WalkDay);

}  // namespace
