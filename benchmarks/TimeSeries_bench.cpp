// Series slot writes with 1,000 open series on a real file system: slots per
// second, against librrd's update of 1,000 round-robin files on the same interval
// (when librrd is there; it does not sync), and the bytes that reach storage per byte of slot data
// (write_bytes of /proc/self/io) with one sync per slot and with three (a sync
// after each of the value, sync-mask and stored-mask writes).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "VanuCore/Libs/FileEEPROM.h"
#include "VanuCore/data/TimeSeries.h"
#include "VanuCore/data/TimeSeriesRegistry.h"
#include "benchmarks/BenchDisk.h"

#if defined(VANU_WITH_RRD)
#include <rrd.h>
#endif

namespace {

constexpr u64 kStart = 1767261600000ull;  // slot times are given: no wall clock involved
constexpr u64 kInterval = 60000;
constexpr int kSeries = 1000;

std::string IdOf(int i) {
    char text[40];
    snprintf(text, sizeof text, "20000000-0000-4000-8000-%012d", i);
    return text;
}

std::vector<TimeSeries*> OpenSeries(int n) {
    std::vector<TimeSeries*> all;
    for (int i = 0; i < n; i++) {
        TimeSeries* s = nullptr;
        if (TimeSeriesRegistry_Acquire(IdOf(i).c_str(), 1, &s) != 1) abort();
        if (TimeSeries_Create(s, kStart, kInterval, ComValue_Type_FLOAT) != 0) abort();
        all.push_back(s);
    }
    return all;
}

// The slot write with a sync after each of its three writes, for comparison.
void WriteSlotThreeSyncs(TimeSeries* s, u64 slot, float f) {
    TimeSeries_Location at;
    if (TimeSeries_Calculate(s, kStart + slot * kInterval, &at) != 0) abort();
    u8 masks[2] = {0, 0};
    FileEEPROM_Read(&s->storage, (u32)at.storedMaskOffset, masks, 2);
    ComValue v;
    ComValue_Clear(&v);
    ComValue_SetFloat(&v, f, 1);
    u8 bytes[4];
    ComValue_WriteToBuffer(&v, bytes, sizeof bytes);
    FileEEPROM_Write(&s->storage, (u32)at.valueOffset, bytes, 4);
    FileEEPROM_Flush(&s->storage);
    masks[0] = (u8)(masks[0] | (1u << at.bit));
    masks[1] = (u8)(masks[1] & ~(1u << at.bit));
    FileEEPROM_Write(&s->storage, (u32)at.syncMaskOffset, &masks[1], 1);
    FileEEPROM_Flush(&s->storage);
    FileEEPROM_Write(&s->storage, (u32)at.storedMaskOffset, &masks[0], 1);
    FileEEPROM_Flush(&s->storage);
}

// One pass writes the next slot of every series; range(0): 1 one sync, 3 three syncs.
void BM_TimeSeries_SlotWrites1000Series(benchmark::State& state) {
    const bool threeSyncs = state.range(0) == 3;
    BenchDiskFolder folder;
    std::vector<TimeSeries*> all = OpenSeries(kSeries);
    u64 slot = 0;
    u64 slots = 0;
    const u64 before = BenchStorageWriteBytes();
    for (auto _ : state) {
        for (TimeSeries* s : all) {
            if (threeSyncs) {
                WriteSlotThreeSyncs(s, slot, (float)slot);
            } else {
                ComValue v;
                ComValue_Clear(&v);
                ComValue_SetFloat(&v, (float)slot, 1);
                u64 t = kStart + slot * kInterval;
                if (TimeSeries_SetValue(s, &t, &v, 1) != 0) abort();
            }
        }
        slot++;
        slots += all.size();
    }
    TimeSeriesRegistry_FlushAll();
    const double storage = (double)(BenchStorageWriteBytes() - before);
    state.SetItemsProcessed((int64_t)slots);
    state.counters["storage_bytes_per_slot"] = storage / (double)slots;
    state.counters["storage_bytes_per_value_byte"] = storage / (double)(slots * 4);
    TimeSeriesRegistry_Dispose();
}
BENCHMARK(BM_TimeSeries_SlotWrites1000Series)->Arg(1)->Arg(3)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

#if defined(VANU_WITH_RRD)
// The same pass over 1,000 round-robin files: one gauge, a step of 60 s, one archive row per step.
void BM_RRD_Update1000Files(benchmark::State& state) {
    BenchDiskFolder folder;
    const time_t start = (time_t)(kStart / 1000);
    const char* create[] = {"DS:v:GAUGE:120:U:U", "RRA:AVERAGE:0.5:1:1440"};
    std::vector<std::string> files;
    for (int i = 0; i < kSeries; i++) {
        files.push_back(IdOf(i) + ".rrd");
        if (rrd_create_r(files.back().c_str(), kInterval / 1000, start - 1, 2, create) != 0) abort();
    }
    u64 slot = 0;
    u64 slots = 0;
    for (auto _ : state) {
        char update[64];
        snprintf(update, sizeof update, "%lld:%llu", (long long)(start + (time_t)(slot * (kInterval / 1000))),
                 (unsigned long long)slot);
        const char* argv[] = {update};
        for (const std::string& f : files) {
            if (rrd_update_r(f.c_str(), nullptr, 1, argv) != 0) {
                state.SkipWithError(rrd_get_error());
                return;
            }
        }
        slot++;
        slots += files.size();
    }
    // librrd writes through a shared mapping and never syncs: write_bytes does not see it.
    state.SetItemsProcessed((int64_t)slots);
}
BENCHMARK(BM_RRD_Update1000Files)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// Idle cost of an open series: the descriptor and record, nothing periodic.
void BM_TimeSeries_AcquireRelease(benchmark::State& state) {
    BenchDiskFolder folder;
    OpenSeries(1);
    TimeSeriesRegistry_Release(IdOf(0).c_str(), 1);
    for (auto _ : state) {
        TimeSeries* s = nullptr;
        if (TimeSeriesRegistry_Acquire(IdOf(0).c_str(), 0, &s) != 0) abort();
        TimeSeriesRegistry_Release(IdOf(0).c_str(), 0);
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    TimeSeriesRegistry_Dispose();
}
BENCHMARK(BM_TimeSeries_AcquireRelease)->Unit(benchmark::kMicrosecond);

}  // namespace
