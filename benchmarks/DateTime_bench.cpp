// Local-time conversions of calendar schedules: nanoseconds per instant turned
// into its views, and per local calendar day turned into its instant, through
// the zone cache and through libc alone.
#include <benchmark/benchmark.h>

#include "VanuCore/data/DateTime.h"
#include "benchmarks/BenchQuiet.h"

namespace {

constexpr u64 kYear2024 = 1704067200;  // 2024-01-01 00:00:00 UTC

void BM_DateTime_SetEpoch(benchmark::State& state) {
    BenchQuiet quiet;
    DateTime_UseZoneCache(state.range(0) != 0);
    DateTime dt;
    u64 k = 0;
    for (auto _ : state) {
        DateTime_SetEpoch(&dt, kYear2024 + (k++ % 8760) * 3600);  // a year, hour by hour
        benchmark::DoNotOptimize(dt);
    }
    DateTime_UseZoneCache(true);
}
BENCHMARK(BM_DateTime_SetEpoch)->Arg(1)->Arg(0)->Unit(benchmark::kNanosecond);

void BM_DateTime_LocalSeconds(benchmark::State& state) {
    BenchQuiet quiet;
    DateTime_UseZoneCache(state.range(0) != 0);
    struct tm fields {};
    int k = 0;
    for (auto _ : state) {
        fields.tm_year = 124;
        fields.tm_mday = 1 + k++ % 366;  // a year of midnights, normalised from January
        benchmark::DoNotOptimize(DateTime_LocalSeconds(&fields));
    }
    DateTime_UseZoneCache(true);
}
BENCHMARK(BM_DateTime_LocalSeconds)->Arg(1)->Arg(0)->Unit(benchmark::kNanosecond);

}  // namespace
