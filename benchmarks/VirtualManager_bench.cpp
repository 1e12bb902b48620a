// The point model under load: 100 devices, every point with 2 connections to points
// of other devices (producers push to 2 consumers, consumers pull from 2 producers).
// Reports the values delivered per second of manager passes and the longest pass,
// and the resident memory of the model for 1,000 and 5,000 points. The log goes to
// /dev/null while it runs, as in daemon mode.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "VanuCore/core/SystemTime.h"
#include "VanuCore/virtual/VirtualManager.h"
#include "benchmarks/BenchModel.h"

namespace {


constexpr int kDevices = 100;

long ResidentKB() {
    long pages = 0;
    long resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}


// A working folder, a quiet log and the manual clock while it lives.
struct Scene {
    std::string folder;
    std::string previous;
    int savedOut = -1;
    SystemClockManual clock{1800000000000ull, 100000, 0};
    const VirtualPoint_LogFunctions* log = nullptr;
    std::vector<VirtualDevice*> devices;
    int perDevice = 0;

    explicit Scene(int points) {
        char pattern[] = "/tmp/vanu-bench-virtual-XXXXXX";
        folder = mkdtemp(pattern);
        previous = std::filesystem::current_path().string();
        if (chdir(folder.c_str()) != 0) return;
        fflush(stdout);
        savedOut = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        close(null);
        SystemClock_UseManual(&clock);
        log = g_VirtualPoint_Log;
        g_VirtualPoint_Log = nullptr;
        VirtualManager_Initialize();
        VirtualModel* model = VirtualManager_RegisterModel(nullptr, "device", "bench", "Bench");
        model->create = BenchCreatePoints;
        perDevice = points / kDevices;
        for (int d = 0; d < kDevices; d++) {
            json_t* list = json_array();
            for (int i = 0; i < perDevice; i++) {
                json_array_append_new(list, json_pack("{s:s, s:i, s:i}", "name", BenchName("p", i).c_str(),
                                                      "type", 10, "direction", i % 2 == 0 ? 1 : 0));
            }
            json_t* json = json_pack("{s:s, s:{s:o}}", "name", BenchName("d", d).c_str(), "data", "points", list);
            VirtualDevice* device = nullptr;
            VirtualManager_CreateDevice("bench", json, &device);
            json_decref(json);
            devices.push_back(device);
        }
        // Producer i of device d feeds consumer i+1 of the next two devices.
        for (int d = 0; d < kDevices; d++) {
            for (int i = 0; i + 1 < perDevice; i += 2) {
                for (int k = 1; k <= 2; k++) {
                    VirtualDevice* other = devices[(d + k) % kDevices];
                    const std::string name = BenchName("p", i);
                    const std::string consumer = BenchName("p", i + 1);
                    VirtualDevice_ConnectPoint(devices[d], name.c_str(), (std::string(other->id.text) + "." + consumer).c_str());
                    VirtualDevice_ConnectPoint(other, consumer.c_str(), (std::string(devices[d]->id.text) + "." + name).c_str());
                }
            }
        }
        // The connections were saved at once; later passes save nothing for ten minutes.
        Pass(clock.monotonicMS);
    }
    ~Scene() {
        VirtualManager_Dispose();
        g_VirtualPoint_Log = log;
        SystemClock_SetSource(nullptr);
        fflush(stdout);
        if (savedOut >= 0) {
            dup2(savedOut, STDOUT_FILENO);
            close(savedOut);
        }
        if (chdir(previous.c_str()) == 0) std::filesystem::remove_all(folder);
    }
    static double Pass(u64 now) {
        const auto start = std::chrono::steady_clock::now();
        VirtualManager_Work(now);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

void BM_PointValuePropagation(benchmark::State& state) {
    Scene scene(static_cast<int>(state.range(0)));
    double spent = 0;
    double longest = 0;
    long moved = 0;
    u32 round = 0;
    for (auto _ : state) {
        round++;
        ComValue v;
        ComValue_Clear(&v);
        ComValue_SetFloat(&v, static_cast<float>(round), 1);
        for (VirtualDevice* d : scene.devices) {
            for (LinkedListNode* n = d->points.head; n != nullptr; n = n->next) {
                auto* p = static_cast<VirtualPoint*>(n->item);
                if (p->direction == 1) {
                    VirtualPoint_SetValue(p, &v);
                } else {
                    VirtualPoint_GetValue(p, nullptr);
                }
            }
        }
        scene.clock.monotonicMS += 50;
        scene.clock.realtimeMS += 50;
        const double s = Scene::Pass(scene.clock.monotonicMS);
        spent += s;
        if (s > longest) longest = s;
        moved += static_cast<long>(state.range(0));  // every producer pushes to 2 consumers
    }
    state.counters["values_per_s"] = spent > 0 ? static_cast<double>(moved) / spent : 0;
    state.counters["longest_pass_ms"] = longest * 1000;
    state.counters["mean_pass_ms"] = state.iterations() > 0 ? spent * 1000 / static_cast<double>(state.iterations()) : 0;
}
BENCHMARK(BM_PointValuePropagation)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(40);

// The manager's task with nothing changing: one pass every 20 ms (the worker's rounds),
// the points repeating to their connections and pulling from them as they do at rest.
void BM_PointModelIdlePass(benchmark::State& state) {
    Scene scene(static_cast<int>(state.range(0)));
    double spent = 0;
    for (auto _ : state) {
        scene.clock.monotonicMS += 20;
        scene.clock.realtimeMS += 20;
        spent += Scene::Pass(scene.clock.monotonicMS);
    }
    const double perPass = state.iterations() > 0 ? spent / static_cast<double>(state.iterations()) : 0;
    state.counters["pass_us"] = perPass * 1e6;
    state.counters["cpu_share_at_50_passes_per_s"] = perPass * 50;
}
BENCHMARK(BM_PointModelIdlePass)->Arg(1000)->Arg(5000)->Iterations(500);

// Measured in a fresh run of this program (no heap left over from other benchmarks):
// it builds the model, writes its resident kilobytes before and after and ends.
void PointModelProbe(benchmark::State& state) {
    const int points = atoi(getenv("VANU_PROBE_POINTS"));
    const int fd = atoi(getenv("VANU_PROBE_FD"));
    for (auto _ : state) {
        long kb[2] = {ResidentKB(), 0};
        {
            Scene scene(points);
            kb[1] = ResidentKB();
        }
        const ssize_t n = write(fd, kb, sizeof(kb));
        _exit(n == static_cast<ssize_t>(sizeof(kb)) ? 0 : 1);
    }
}
const bool kProbeRegistered = getenv("VANU_PROBE_POINTS") != nullptr && getenv("VANU_PROBE_FD") != nullptr &&
                              benchmark::RegisterBenchmark("PointModelProbe", PointModelProbe) != nullptr;

void BM_PointModelResidentMemory(benchmark::State& state) {
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("no pipe");
            break;
        }
        const std::string points = BenchName("VANU_PROBE_POINTS=", static_cast<long>(state.range(0)));
        const std::string fd = BenchName("VANU_PROBE_FD=", fds[1]);
        char filter[] = "--benchmark_filter=^PointModelProbe$";
        char self[] = "/proc/self/exe";
        char* argv[] = {self, filter, nullptr};
        char* envp[] = {const_cast<char*>(points.c_str()), const_cast<char*>(fd.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t child = -1;
        const int rc = posix_spawn(&child, self, &actions, nullptr, argv, envp);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        long kb[2] = {0, 0};
        const ssize_t n = rc == 0 ? read(fds[0], kb, sizeof(kb)) : -1;
        close(fds[0]);
        int status = 0;
        if (rc == 0) waitpid(child, &status, 0);
        if (n != static_cast<ssize_t>(sizeof(kb))) {
            state.SkipWithError("the probe reported nothing");
            break;
        }
        state.counters["resident_kb"] = static_cast<double>(kb[1]);
        state.counters["model_kb"] = static_cast<double>(kb[1] - kb[0]);
        state.counters["bytes_per_point"] =
            static_cast<double>(kb[1] - kb[0]) * 1024.0 / static_cast<double>(state.range(0));
    }
}
BENCHMARK(BM_PointModelResidentMemory)->Arg(1000)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
