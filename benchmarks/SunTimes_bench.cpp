// Cost of the sun-time calculation: one sunrise, one night test, and the work of
// one Solar pulse (four sunTime and two isNightPeriod).
#include <benchmark/benchmark.h>

#include "VanuCore/logics/blocks/SunTimes.h"

namespace {

void BM_SunTime(benchmark::State& state) {
    int h = 0, m = 0, s = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sunTime(2024, 6, 21, 59.33, 18.07, 1, &h, &m, &s));
        benchmark::DoNotOptimize(h);
    }
}

// East of the date line the day's own position puts the sunrise on the day before,
// so a second iteration runs with the next day's position.
void BM_SunTimeNeighbourDay(benchmark::State& state) {
    int h = 0, m = 0, s = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sunTime(2024, 12, 21, -33.87, 151.21, 1, &h, &m, &s));
        benchmark::DoNotOptimize(h);
    }
}

void BM_IsNightPeriod(benchmark::State& state) {
    double t = 1718960000.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(isNightPeriod(t, 59.33, 18.07));
        t += 1.0;
    }
}

void BM_SolarPulse(benchmark::State& state) {
    int h = 0, m = 0, s = 0;
    double t = 1718960000.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(isNightPeriod(t, 59.33, 18.07));
        benchmark::DoNotOptimize(isNightPeriod(t + 600.0, 59.33, 18.07));
        benchmark::DoNotOptimize(sunTime(2024, 6, 21, 59.33, 18.07, 0, &h, &m, &s));
        benchmark::DoNotOptimize(sunTime(2024, 6, 22, 59.33, 18.07, 0, &h, &m, &s));
        benchmark::DoNotOptimize(sunTime(2024, 6, 22, 59.33, 18.07, 1, &h, &m, &s));
        benchmark::DoNotOptimize(sunTime(2024, 6, 23, 59.33, 18.07, 1, &h, &m, &s));
        t += 1.0;
    }
}

}  // namespace

BENCHMARK(BM_SunTime);
BENCHMARK(BM_SunTimeNeighbourDay);
BENCHMARK(BM_IsNightPeriod);
BENCHMARK(BM_SolarPulse);
