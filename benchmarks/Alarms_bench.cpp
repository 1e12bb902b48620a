// The alarm task: a run with nothing due (the idle cost every 100 ms) over 100
// definitions, a run with every definition due over 200 definitions of 5 leaves
// each (AND and OR groups over points of one device), and the bytes written in
// one day by one alarm whose condition toggles every minute.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/data/Alarms.h"
#include "VanuCore/virtual/VirtualManager.h"
#include "benchmarks/BenchFolder.h"
#include "benchmarks/BenchModel.h"

namespace {



// A working folder, a quiet log, the manual clock, one device of 10 FLOAT points
// and n static definitions whose trees read them.
struct AlarmScene {
    BenchFolder folder{"bench-alarms"};
    int savedOut = -1;
    SystemClockManual clock{1800000000000ull, 100000, 0};
    const VirtualPoint_LogFunctions* log = nullptr;

    explicit AlarmScene(int definitions, u32 evalInterval) {
        fflush(stdout);
        savedOut = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        close(null);
        SystemClock_UseManual(&clock);
        log = g_VirtualPoint_Log;
        g_VirtualPoint_Log = nullptr;
        g_Alarms_SpawnSession = nullptr;
        VirtualManager_Initialize();
        VirtualModel* model = VirtualManager_RegisterModel(nullptr, "device", "bench", "Bench");
        model->create = BenchCreatePoints;
        json_t* points = json_array();
        for (int i = 0; i < 10; i++) {
            json_array_append_new(points, json_pack("{s:s, s:i}", "name", BenchName("p", i).c_str(), "type", 10));
        }
        json_t* json = json_pack("{s:s, s:{s:o}}", "name", "room", "data", "points", points);
        VirtualDevice* device = nullptr;
        VirtualManager_CreateDevice("bench", json, &device);
        json_decref(json);
        Alarms_Initialize();
        const std::string base = std::string(device->id.text) + ".p";
        for (int d = 0; d < definitions; d++) {
            // (p0 > 5 AND p1 < 50 AND (p2 == 3 OR p3 != 0 OR p4 >= 1)): every leaf is read.
            auto leaf = [&](int p, const char* op, const char* value) {
                return json_pack("{s:s, s:s, s:s}", "point", BenchName(base.c_str(), (d + p) % 10).c_str(), "operator",
                                 op, "value", value);
            };
            json_t* inner = json_pack("{s:s, s:[o,o,o]}", "logic", "OR", "conditions", leaf(2, "==", "FLOAT(3.00)"),
                                      leaf(3, "!=", "FLOAT(0.00)"), leaf(4, ">=", "FLOAT(1.00)"));
            json_t* object = json_pack("{s:s, s:i, s:{s:s, s:[o,o,o]}}", "id", BenchName("a", d).c_str(),
                                       "eval_interval", static_cast<int>(evalInterval), "conditions", "logic", "AND",
                                       "conditions", leaf(0, "<", "FLOAT(5.00)"), leaf(1, "<", "FLOAT(50.00)"), inner);
            Alarms_CreateDefinition(object);
            json_decref(object);
        }
    }
    ~AlarmScene() {
        Alarms_Dispose();
        VirtualManager_Dispose();
        g_VirtualPoint_Log = log;
        g_Alarms_SpawnSession = VanuCore_SpawnSession;
        SystemClock_SetSource(nullptr);
        fflush(stdout);
        dup2(savedOut, STDOUT_FILENO);
        close(savedOut);
    }
};

// Nothing due: the cost of one 100 ms run that only walks the list.
void BM_AlarmsIdleRun(benchmark::State& state) {
    AlarmScene scene(static_cast<int>(state.range(0)), 3600000);
    Alarms_Work(scene.clock.monotonicMS);  // the first run evaluates them all
    for (auto _ : state) {
        scene.clock.monotonicMS += Alarms_RunMS;
        Alarms_Work(scene.clock.monotonicMS);
    }
    state.counters["definitions"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_AlarmsIdleRun)->Arg(100)->Unit(benchmark::kMicrosecond);

// Every definition due at every run: the heaviest pass.
void BM_AlarmsAllDueRun(benchmark::State& state) {
    AlarmScene scene(static_cast<int>(state.range(0)), 0);
    for (auto _ : state) {
        scene.clock.monotonicMS += Alarms_RunMS;
        Alarms_Work(scene.clock.monotonicMS);
    }
    state.counters["definitions"] = static_cast<double>(state.range(0));
    state.counters["leaves"] = static_cast<double>(state.range(0) * 5);
}
BENCHMARK(BM_AlarmsAllDueRun)->Arg(200)->Unit(benchmark::kMicrosecond);

// One dynamic alarm whose state toggles every minute and which is signed at each
// activation, so every minute changes it. The pattern repeats every two minutes:
// one hour is run (each write is synced, which takes the time) and counted for 24.
void BM_AlarmsBytesPerDay(benchmark::State& state) {
    for (auto _ : state) {
        AlarmScene scene(0, 1000);
        json_t* object = json_pack("{s:s, s:b}", "id", "toggle", "dynamic", 1);
        Alarms_CreateDefinition(object);
        json_decref(object);
        const u64 hour = 3600000;
        for (u64 t = 0; t < hour; t += Alarms_RunMS) {
            const u64 minute = t / 60000;
            if (t % 60000 == 0) Alarms_SetState("toggle", minute % 2 == 0 ? 1 : 0);
            if (t % 60000 == 30000) Alarms_Sign("toggle");
            scene.clock.monotonicMS += Alarms_RunMS;
            Alarms_Work(scene.clock.monotonicMS);
        }
        state.counters["bytes_per_day"] = 24.0 * static_cast<double>(g_Alarms->bytesWritten);
        state.counters["files_per_day"] = 24.0 * static_cast<double>(g_Alarms->filesWritten);
    }
}
BENCHMARK(BM_AlarmsBytesPerDay)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
