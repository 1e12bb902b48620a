// Metrics and reports over series files: metric slots computed per second over
// 1,000 source series (15-minute slots over 1-minute data, daily slots over
// 15-minute data), the longest turn of the engine with 64 metrics each 64 slots
// behind (the read budget bounds it), a monthly report of 12 periods over a year
// of 15-minute data (time, series reads, bytes written), and the bytes that reach
// storage per day with 100 15-minute FLOAT metrics on a real file system
// (write_bytes of /proc/self/io) against the file's growth of 408 bytes a day.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "VanuCore/Libs/CRC.h"
#include "VanuCore/Libs/StringHelper.h"
#include "VanuCore/Libs/uuid.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/data/MetricsDefinition.h"
#include "VanuCore/data/MetricsEngine.h"
#include "VanuCore/data/ReportDefinition.h"
#include "VanuCore/data/TimeSeries.h"
#include "VanuCore/data/TimeSeriesRegistry.h"
#include "benchmarks/BenchDisk.h"

namespace {

// Times are in milliseconds. kStart is exactly 20454 × kDay, so it is a UTC midnight, and both
// 15-minute and daily slots counted from it begin on their own boundaries.
constexpr u64 kMin = 60000;
constexpr u64 kDay = 86400000;
constexpr u64 kStart = 1767225600000ull;  // 2026-01-01T00:00Z

// A work folder with the series registry and the manual clock, past the build date.
class Folder {
public:
    // The work folder comes first because TS and the series files are opened by relative path. The
    // manual clock must be the source before a metric runs, since the benchmarks move time by
    // writing to its fields.
    Folder() : work_("metrics-bench") {
        std::filesystem::create_directory("TS");
        TimeSeriesRegistry_Initialize();
        SystemClock_UseManual(&clock);
        g_SystemTimeMS_IsSet = 1;
    }
    // The body runs before the members are destroyed, so the registry goes while the work folder
    // still exists, and the clock is detached before the object it points to ends. Metrics hold
    // series from the registry, so each benchmark disposes its metrics before this runs.
    ~Folder() {
        TimeSeriesRegistry_Dispose();
        SystemClock_SetSource(nullptr);
    }
    // The benchmarks move realtimeMS to make slots fall due, and separately advance monotonicMS,
    // the value handed to the Work calls.
    SystemClockManual clock{kStart, 1000, 0};

private:
    BenchDiskFolder work_;
};

// Writes the low n bytes of x from v[at] on, most significant byte first. It fills from the last
// byte backwards: 60000 (0xEA60) in 8 bytes at 33 puts 0x60 in byte 40, 0xEA in byte 39 and zeros
// in 33 to 38. The vector must already reach at + n.
void Put(std::vector<u8>& v, size_t at, u64 x, int n) {
    for (int i = n - 1; i >= 0; i--, x >>= 8) v[at + static_cast<size_t>(i)] = static_cast<u8>(x);
}

// A FLOAT series file with every slot of [start, start + slots × interval) stored.
std::string Series(int i, u64 start, u64 interval, u64 slots) {
    // The id takes 36 characters and a terminator. It names the file and is also the key Metric
    // uses to acquire the series.
    char text[40];
    snprintf(text, sizeof text, "30000000-0000-4000-8000-%012d", i);
    uuid id;
    uuid_Parse(&id, text);
    // Slots are stored in groups of 8, so a partial group is rounded up: 135 slots take 17 groups,
    // a file of 52 + 17 × 34 = 630 bytes.
    const u64 groups = (slots + 7) / 8;
    std::vector<u8> file(52 + groups * 34, 0);
    file[0] = 2;
    memcpy(&file[1], id.bytes, 16);
    Put(file, 17, start, 8);
    // The end covers whole groups, so it can lie past the last stored slot. With 135 slots it is
    // start + 136 intervals, and slot 135 stays without its presence bit.
    Put(file, 25, start + groups * 8 * interval, 8);
    Put(file, 33, interval, 8);
    file[41] = 10;
    for (u64 n = 0; n < slots; n++) {
        float v = static_cast<float>(n) * 0.25f;
        // The float's bits are copied into an integer so that Put can store them most significant
        // byte first, whatever the machine's byte order.
        u32 bits;
        memcpy(&bits, &v, 4);
        // A group is eight 4-byte values, then a byte of presence bits at offset 32. Slot 10 is in
        // group 1: its value starts at 52 + 34 + 8 = 94, and its bit is bit 2 of byte 118.
        Put(file, 52 + static_cast<size_t>(n / 8) * 34 + static_cast<size_t>(n % 8) * 4, bits, 4);
        file[52 + static_cast<size_t>(n / 8) * 34 + 32] |= static_cast<u8>(1u << (n % 8));
    }
    // The checksum covers bytes 1 to 49, so it comes after the header fields are set. Byte 0 and
    // the groups are outside it.
    Put(file, 50, crc16(0xFFFF, &file[1], 49), 2);
    // The stream is a temporary that closes at the end of this statement, so the file is written
    // out before the id is returned and the series is acquired.
    std::ofstream(std::string("TS/") + text + ".ts", std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                                             static_cast<std::streamsize>(file.size()));
    return text;
}

// A metric over one source series opened here (no point model in between).
MetricsDefinition* Metric(int i, const std::string& interval, const std::string& source) {
    char id[40];
    snprintf(id, sizeof id, "40000000-0000-4000-8000-%012d", i);
    // The interval is pasted in as raw JSON: a number such as 900000 goes in bare, while "daily"
    // must bring its own quotes.
    const std::string text = std::string(R"({"id":")") + id + R"(","interval":)" + interval +
                             R"J(,"expression":"delta(x)+avg(x)","sources":[{"id":"x","source":"-"}]})J";
    json_t* o = json_loads(text.c_str(), 0, nullptr);
    MetricsDefinition* d = nullptr;
    if (MetricsDefinition_InitializePtr(o, &d) != 0) abort();
    TimeSeries* s = nullptr;
    // The series file must exist by now. Callers ensure this by passing the result of Series,
    // which is evaluated before this function starts.
    if (TimeSeriesRegistry_Acquire(source.c_str(), 0, &s) != 0) abort();
    d->sources[0].series = s;
    d->sources[0].seriesId = strdup_(source.c_str());
    return d;
}

void BM_Metrics_SlotsPerSecond(benchmark::State& state) {
    const bool daily = state.range(0) == 1;
    const u64 interval = daily ? 15 * kMin : kMin;
    constexpr u64 kBehind = 8;                     // metric slots each metric computes
    // One period more than is computed: 9 × 96 = 864 quarter-hours for daily metrics, or 9 × 15 =
    // 135 minutes for 15-minute ones.
    const u64 slots = daily ? (kBehind + 1) * 96 : (kBehind + 1) * 15;  // and the next one's first reading
    u64 computed = 0;
    double cpu = 0;  // the syncs' waits are real time; this is the work itself
    for (auto _ : state) {
        state.PauseTiming();
        Folder folder;
        std::vector<std::string> sources;
        for (int i = 0; i < 1000; i++) sources.push_back(Series(i, kStart, interval, slots));
        std::vector<MetricsDefinition*> metrics;
        for (int i = 0; i < 1000; i++) metrics.push_back(Metric(i, daily ? R"("daily")" : "900000", sources[static_cast<size_t>(i)]));
        folder.clock.realtimeMS = kStart;
        for (MetricsDefinition* d : metrics) MetricsDefinition_Work(d, folder.clock.monotonicMS);  // set up at the first slot
        folder.clock.realtimeMS = kStart + (daily ? (kBehind + 1) * kDay : (kBehind + 1) * 15 * kMin);
        folder.clock.monotonicMS += kDay;
        state.ResumeTiming();
        const std::clock_t cpu0 = std::clock();
        for (MetricsDefinition* d : metrics) {
            // Progress is read from how far nextSlot moves in one call: 7,200,000 ms for a
            // 15-minute metric is 8 slots. A metric that stops early therefore counts only what it
            // finished.
            const u64 before = d->nextSlot;
            MetricsDefinition_Work(d, folder.clock.monotonicMS);
            computed += daily ? (d->nextSlot - before) / kDay : (d->nextSlot - before) / (15 * kMin);
        }
        cpu += static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
        state.PauseTiming();
        for (MetricsDefinition*& d : metrics) MetricsDefinition_DisposePtr(&d);
        state.ResumeTiming();
    }
    state.counters["slots_per_second"] = benchmark::Counter(static_cast<double>(computed), benchmark::Counter::kIsRate);
    state.counters["slots"] = static_cast<double>(computed);
    state.counters["slots_per_cpu_second"] = cpu > 0 ? static_cast<double>(computed) / cpu : 0;
}
BENCHMARK(BM_Metrics_SlotsPerSecond)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MetricsEngine_LongestTurn64Behind(benchmark::State& state) {
    double longest = 0;
    double turns = 0;
    for (auto _ : state) {
        Folder folder;
        MetricsEngine engine{};
        LinkedList_Initialize(&engine.definitions);
        // Each source holds 65 × 15 = 975 one-minute slots, which is 64 metric slots and one
        // period beyond them.
        for (int i = 0; i < MetricsEngine_MaxMetrics; i++)
            LinkedList_AddLast(&engine.definitions, Metric(i, "900000", Series(i, kStart, kMin, 65 * 15)));
        folder.clock.realtimeMS = kStart;
        MetricsEngine_Work(&engine, folder.clock.monotonicMS);
        folder.clock.realtimeMS = kStart + 65 * 15 * kMin;
        folder.clock.monotonicMS += 60000;  // the next poll is due
        int n = 0;
        bool behind = true;
        // Turns go on until every metric's nextSlot has reached 64 slots past kStart, which is 16
        // hours. The limit of 1000 ends the loop if they never get there, and turns_to_catch_up
        // then reads 1000. Only the engine call lies between the two clock readings, not this
        // check.
        while (behind && n < 1000) {
            folder.clock.monotonicMS += 20;
            const auto t0 = std::chrono::steady_clock::now();
            MetricsEngine_Work(&engine, folder.clock.monotonicMS);
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            longest = std::max(longest, ms);
            n++;
            behind = false;
            for (LinkedListNode* node = engine.definitions.head; node != nullptr; node = node->next)
                if (static_cast<MetricsDefinition*>(node->item)->nextSlot < kStart + 64 * 15 * kMin) behind = true;
        }
        turns = n;
        // The metrics are disposed here, while the registry that gave them their series is still
        // alive.
        while (engine.definitions.count > 0) {
            auto* d = static_cast<MetricsDefinition*>(LinkedList_RemoveFirst(&engine.definitions));
            MetricsDefinition_DisposePtr(&d);
        }
    }
    state.counters["longest_turn_ms"] = longest;
    state.counters["turns_to_catch_up"] = turns;
}
BENCHMARK(BM_MetricsEngine_LongestTurn64Behind)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Report_MonthlyOverAYear(benchmark::State& state) {
    Folder folder;
    std::filesystem::create_directories("reports/output");
    const u64 slots = 366 * 96;
    const std::string source = Series(0, kStart, 15 * kMin, slots);
    // 366 days of data less one day puts the clock at 2027-01-01 00:00 UTC, so all twelve months
    // of 2026 are over and the series still has readings past the year's end.
    folder.clock.realtimeMS = kStart + slots * 15 * kMin - kDay;
    u64 reads = 0, bytes = 0;
    for (auto _ : state) {
        const std::string text = R"({"id":"50000000-0000-4000-8000-000000000001","sources":[{"id":"e","ts":")" + source +
                                 R"J("}],"columns":[{"expression":"delta(e)"},{"expression":"avg(e)"},{"expression":"count(e)"}]})J";
        json_t* o = json_loads(text.c_str(), 0, nullptr);
        ReportDefinition* r = nullptr;
        if (ReportDefinition_InitializePtr(o, &r) != 0) abort();
        // The budget of 2^40 is far above the 35,136 slots in the source, so that one call can
        // carry the whole report.
        i64 budget = 1ll << 40;
        ReportDefinition_Work(r, &budget);
        // Both figures are overwritten on each iteration, so the counters show one report and not
        // a sum. They must be read before the report is disposed.
        reads = r->seriesReads;
        bytes = r->bytesWritten;
        ReportDefinition_DisposePtr(&r);
    }
    state.counters["series_reads"] = static_cast<double>(reads);
    state.counters["bytes_written"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Report_MonthlyOverAYear)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Metrics_StorageBytesPerDay100(benchmark::State& state) {
    double perMetric = 0;
    for (auto _ : state) {
        Folder folder;
        std::vector<MetricsDefinition*> metrics;
        for (int i = 0; i < 100; i++)
            metrics.push_back(Metric(i, "900000", Series(i, kStart, kMin, 2 * 24 * 60)));
        folder.clock.realtimeMS = kStart;
        for (MetricsDefinition* d : metrics) MetricsDefinition_Work(d, folder.clock.monotonicMS);
        // The source files and the metrics' set-up are flushed before the first reading, to keep
        // them out of the day's figure. The sync after the loop does the same for the day's own
        // writes before the second reading.
        sync();
        const u64 before = BenchStorageWriteBytes();
        // Both ends count, so the day is 96 rounds, each making one more 15-minute slot due for
        // every metric.
        for (u64 t = kStart + 15 * kMin; t <= kStart + kDay; t += 15 * kMin) {
            folder.clock.realtimeMS = t;
            folder.clock.monotonicMS += 15 * kMin;
            for (MetricsDefinition* d : metrics) MetricsDefinition_Work(d, folder.clock.monotonicMS);
        }
        sync();
        perMetric = static_cast<double>(BenchStorageWriteBytes() - before) / 100.0;
        for (MetricsDefinition*& d : metrics) MetricsDefinition_DisposePtr(&d);
    }
    state.counters["storage_bytes_per_metric_day"] = perMetric;
    // This is calculated, not measured: 96 slots a day fill 12 groups of 8, and 12 × 34 bytes is
    // 408.
    state.counters["file_growth_bytes_per_metric_day"] = 408;
}
BENCHMARK(BM_Metrics_StorageBytesPerDay100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
