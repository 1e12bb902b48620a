// The spot-price service: one update of the figures at the end of a 31-day month
// with every slot of the series priced (the once-a-minute cost, and the cost after a
// fetch, when the month is scanned whole), and the bytes that
// reach storage (write_bytes of /proc/self/io, in a folder under the working folder
// or $VANU_BENCH_DIR) in one day: the start fetch of today, then the 16:15 fetches of
// today (unchanged) and tomorrow.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "VanuCore/Libs/DateTimeMS.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/data/Spotprice.h"
#include "VanuCore/data/TimeSeriesRegistry.h"
#include "benchmarks/BenchDisk.h"

namespace {

// A working folder on a real file system, Central European time, the manual clock,
// a quiet log and the service attached.
struct SpotScene {
    BenchDiskFolder folder{"spot-bench"};
    SystemClockManual clock{0, 1000000, 0};
    int user = 0;
    std::string oldTZ;
    bool hadTZ = false;

    explicit SpotScene(u64 wallMS) {
        const char* tz = getenv("TZ");
        hadTZ = tz != nullptr;
        if (hadTZ) oldTZ = tz;
        setenv("TZ", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", 1);
        tzset();
        DateTimeMS_SetTimezoneSet(1);
        clock.realtimeMS = wallMS;
        SystemClock_UseManual(&clock);
        StateMachineWorker_Initialize();
        TimeSeriesRegistry_Initialize();
        json_decref(g_VanuCore.config);
        g_VanuCore.config = json_pack("{s:i}", "area", 3);
        Spotprice_InitializeGlobal(&user);
    }
    ~SpotScene() {
        Spotprice_DisposeGlobal(&user);
        TimeSeriesRegistry_Dispose();
        StateMachineWorker_Dispose();
        json_decref(g_VanuCore.config);
        g_VanuCore.config = nullptr;
        SystemClock_SetSource(nullptr);
        DateTimeMS_SetTimezoneSet(0);
        if (hadTZ) setenv("TZ", oldTZ.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    // One local day's file with UTC start times, prices varying by slot.
    static std::string DayFile(u64 startMS, u64 endMS, int salt) {
        std::string body = "[";
        for (u64 t = startMS; t < endMS; t += Spotprice_IntervalMS) {
            const time_t s = static_cast<time_t>(t / 1000);
            struct tm tm{};
            gmtime_r(&s, &tm);
            char item[128];
            snprintf(item, sizeof item, "%s{\"SEK_per_kWh\":%.4f,\"time_start\":\"%04d-%02d-%02dT%02d:%02d:00Z\"}",
                     body.size() > 1 ? "," : "", 0.05 + static_cast<double>((t / Spotprice_IntervalMS + salt) % 97) / 100.0,
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
            body += item;
        }
        return body + "]";
    }
    // Every day from the series' first slot to two days past wallMS.
    void FillTo(u64 wallMS) {
        for (u64 day = Spotprice_FirstSlotMS; day < wallMS + 2 * 86400000ull; day += 86400000ull) {
            u64 midnight = 0;
            Spotprice_LocalMidnight(day + 12 * 3600000ull, 0, &midnight);
            Receive(midnight, 0);
        }
    }
    int Receive(u64 dayMS, int salt) {
        u64 start = 0, end = 0;
        Spotprice_LocalMidnight(dayMS, 0, &start);
        Spotprice_LocalMidnight(dayMS, 1, &end);
        const std::string body = DayFile(start, end, salt);
        return Spotprice_ReceiveFile(g_Spotprice, 200, body.data(), body.size(), start, end);
    }
};

constexpr u64 kJan31_2350 = 1769899800000ull;  // 2026-01-31 23:50 local

void BM_Spotprice_UpdateAtTheEndOfAFullMonth(benchmark::State& state) {
    SpotScene scene(kJan31_2350);
    scene.FillTo(kJan31_2350);
    for (auto _ : state) {
        Spotprice_Update(g_Spotprice);
        benchmark::DoNotOptimize(g_Spotprice->month.avg);
    }
    state.counters["month_slots"] = static_cast<double>(g_Spotprice->month.count);
    state.counters["forward_slots"] = static_cast<double>(g_Spotprice->forward.count);
}
BENCHMARK(BM_Spotprice_UpdateAtTheEndOfAFullMonth)->Unit(benchmark::kMillisecond);

// The same after every fetch that changed the series: the month is scanned whole.
void BM_Spotprice_UpdateAfterAFetch(benchmark::State& state) {
    SpotScene scene(kJan31_2350);
    scene.FillTo(kJan31_2350);
    for (auto _ : state) {
        g_Spotprice->monthScanValid = 0;
        Spotprice_Update(g_Spotprice);
        benchmark::DoNotOptimize(g_Spotprice->month.avg);
    }
    state.counters["month_slots"] = static_cast<double>(g_Spotprice->month.count);
}
BENCHMARK(BM_Spotprice_UpdateAfterAFetch)->Unit(benchmark::kMillisecond);

void BM_Spotprice_BytesToStoragePerDay(benchmark::State& state) {
    const u64 day = 1768431600000ull;  // 2026-01-15 00:00 local
    u64 bytes = 0, refetch = 0;
    for (auto _ : state) {
        SpotScene scene(day + 10 * 3600000ull);
        sync();
        const u64 before = BenchStorageWriteBytes();
        scene.Receive(day, 1);                 // at start
        scene.Receive(day, 1);                 // 16:15: today again, unchanged
        const u64 mid = BenchStorageWriteBytes();
        scene.Receive(day + 86400000ull, 2);   // 16:15: tomorrow
        const u64 after = BenchStorageWriteBytes();
        bytes = after - before;
        // An unchanged re-fetch alone.
        const u64 again = BenchStorageWriteBytes();
        scene.Receive(day + 86400000ull, 2);
        refetch = BenchStorageWriteBytes() - again;
        (void)mid;
    }
    state.counters["bytes_per_day"] = static_cast<double>(bytes);
    state.counters["refetch_bytes"] = static_cast<double>(refetch);
}
BENCHMARK(BM_Spotprice_BytesToStoragePerDay)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The idle cost: worker passes while the two service tasks wait for their wall times.
void BM_Spotprice_IdleWorkerPass(benchmark::State& state) {
    SpotScene scene(1768431600000ull + 10 * 3600000ull);
    u64 now = scene.clock.monotonicMS + 20000;  // past the first runs
    scene.clock.monotonicMS = now;
    StateMachineWorker_Work(&now);
    StateMachineWorker_Work(&now);
    auto* sleep = g_StateMachineWorker_Sleep;
    g_StateMachineWorker_Sleep = [](u32) {};
    for (auto _ : state) StateMachineWorker_Work(&now);
    g_StateMachineWorker_Sleep = sleep;
    state.counters["slot_record_bytes"] = static_cast<double>(sizeof(SpotpriceServer_Value));
    state.counters["service_bytes"] = static_cast<double>(sizeof(Spotprice));
}
BENCHMARK(BM_Spotprice_IdleWorkerPass);

}  // namespace
