// Idle cost of the board's peripherals: one work pass over 24 synced peripherals
// (12 inputs, 12 outputs, each with its point) in which nothing changes, as the
// board link runs it on every worker pass. Reported: time per pass and per peripheral.
#include <benchmark/benchmark.h>
#include <jansson.h>

#include <cstring>
#include <string>
#include <vector>

#include "VanuCore/hardware/HWFS.h"
#include "benchmarks/BenchStore.h"
#include "VanuCore/hardware/Peripheral.h"
#include "VanuCore/virtual/VirtualManager.h"
#include "benchmarks/BenchFolder.h"

namespace {

// Measures Peripheral_Work on peripherals that have nothing left to do. The set-up stacks a
// BenchStore, a HardwareMemory and an HWFS, creates one virtual device, and joins file system and
// device in a link that all the peripherals share. Each peripheral is configured, marked synced
// and given a remote value by hand, then worked once outside the timing so that the loop sees only
// settled passes.
int CreateNothing(VirtualModel*, void*, json_t*, VirtualDevice*) { return 0; }

void BM_Peripheral_IdlePass(benchmark::State& state) {
    BenchFolder folder("peripheral-bench");
    constexpr int kCount = 24;
    BenchStore store;
    HardwareMemory memory;
    HardwareMemory_Initialize(&memory, &store, 32768, BenchStore::Read, BenchStore::Write);
    HWFS fs;
    if (!folder.ok || HWFS_Initialize(&fs, &memory) != 0 || VirtualManager_Initialize() < 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    VirtualModel* model = VirtualManager_RegisterModel(nullptr, "device", "IO", "I/O Controller");
    VirtualDevice* device = nullptr;
    if (model != nullptr) model->create = CreateNothing;
    json_t* json = json_pack("{s:s}", "name", "I/O Controller");
    VirtualManager_CreateDevice("IO", json, &device);
    json_decref(json);
    PeripheralLink link{Peripheral_RoleMaster, &fs, nullptr, device, nullptr, nullptr, nullptr};
    std::vector<Peripheral*> list;
    for (int i = 0; i < kCount; i++) {
        Peripheral* p = nullptr;
        // A failed initialization ends the filling early; the counters below use the list's real
        // size, so the time per peripheral stays right with fewer than 24.
        if (Peripheral_InitializePtr(&link, static_cast<u16>(i), &p) < 0) break;
        // Even and odd indexes take the two configurations in turn, 12 of each; index 4 gets 2 and
        // 1 with the point "PIO/4", index 5 gets 3 and 2 with "PIO/5".
        Peripheral_Setup(p, static_cast<u8>(i), i % 2 == 0 ? 2 : 3, i % 2 == 0 ? 1 : 2, ("PIO/" + std::to_string(i)).c_str());
        p->syncState = PeripheralSyncState_Synced;
        ComValue on;
        ComValue_Clear(&on);
        on.type = ComValue_Type_BOOL;
        on.value.boolean = 1;
        Peripheral_SetRemote(p, &on);
        list.push_back(p);
    }
    u64 now = 100000;
    for (Peripheral* p : list) Peripheral_Work(p, now, 0);  // first reads of the points
    for (auto _ : state) {
        now++;
        for (Peripheral* p : list) benchmark::DoNotOptimize(Peripheral_Work(p, now, 0));
    }
    state.counters["peripherals"] = static_cast<double>(list.size());
    // The rate is inverted to give seconds per item: 1000 passes over 24 peripherals in 0.0024 s
    // are 10,000,000 per second, shown as 100 ns.
    state.counters["seconds_per_peripheral"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(list.size()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // The peripherals go first, because their link points at the device and the file system that
    // are torn down after them.
    for (Peripheral*& p : list) Peripheral_DisposePtr(&p);
    VirtualManager_Dispose();
    HWFS_Dispose(&fs);
}
BENCHMARK(BM_Peripheral_IdlePass);

}  // namespace
