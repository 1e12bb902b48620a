// Modbus masters at work: 8 buses (4 TCP against pymodbus servers, 4 RTU at 115200
// baud across socat pseudo-terminal pairs, each bus with a pymodbus server of its own),
// 32 remote slaves of 64 one-register points polled every 100 ms. Reported: polls
// answered per second per bus and in all, mbpoll's rate on the same kind of server
// (-l 10, one register), and the main loop's longest pass and 99th percentile while the
// 8 daemons stream, and the pass that stops the app (8 daemons killed).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchFolder.h"
#include "VanuCore/core/Apps.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/hardware/MBS.h"
#include "VanuCore/hardware/ModbusMaster.h"
#include "VanuCore/hardware/ModbusMasterDevice.h"
#include "VanuCore/hardware/ModbusMasterRegistry.h"
#include "VanuCore/hardware/ModbusVAPP.h"
#include "VanuCore/virtual/VirtualManager.h"
#include "tests/support/ModbusPeers.h"

#if defined(VANU_MODBUS_DAEMON_PATH) && defined(VANU_MODBUS_SERVER)
namespace {

using Clock = std::chrono::steady_clock;

// Counts the values frames of each bus on their way to the master.
struct Counter {
    ModbusDaemon_FrameCallback original;
    ModbusDaemon_ReadyCallback ready;
    void* user;
    long values;
};
std::vector<Counter> g_counters;

void Counting(const u8* frame, const u8* payload, void* user) {
    auto* c = static_cast<Counter*>(user);
    if (frame[0] == ModbusDaemonFrame_Values) c->values++;
    c->original(frame, payload, c->user);
}

void CountingReady(int ready, void* user) {
    auto* c = static_cast<Counter*>(user);
    c->ready(ready, c->user);
}

std::string Points() {
    std::string points = "[";
    for (int i = 0; i < 64; i++) {
        if (i > 0) points += ",";
        points += "{\"name\":\"p" + std::to_string(i) + "\",\"type\":2,\"direction\":1,\"poll_interval\":100," +
                  "\"modbus_address\":" + std::to_string(i) + "}";
    }
    return points + "]";
}

void BM_ModbusMasters_PollsAndLoopPasses(benchmark::State& state) {
    BenchFolder folder("modbus");
    if (!folder.ok) {
        state.SkipWithError("no folder");
        return;
    }
    if (system("/usr/bin/python3 -c 'import pymodbus.server' 2>/dev/null") != 0 ||
        system("command -v socat >/dev/null && command -v mbpoll >/dev/null") != 0) {
        state.SkipWithError("python3-pymodbus, socat or mbpoll missing");
        return;
    }
    const int base = 41000 + (getpid() % 5000) * 2;
    std::vector<pid_t> peers;
    std::vector<std::string> lines;
    for (int i = 0; i < 4; i++) {
        const std::string server = folder.path + "/srv" + std::to_string(i);
        const std::string bus = folder.path + "/bus" + std::to_string(i);
        peers.push_back(ModbusPeers_Spawn({"/usr/bin/socat", "pty,raw,echo=0,link=" + server, "pty,raw,echo=0,link=" + bus}));
        for (int k = 0; k < 400 && access(server.c_str(), F_OK) != 0; k++) usleep(5000);
        peers.push_back(ModbusPeers_Spawn({"/usr/bin/python3", VANU_MODBUS_SERVER, "--tcp", std::to_string(base + 4 + i),
                               "--serial", server, "--baud", "115200"}));
        peers.push_back(ModbusPeers_Spawn({"/usr/bin/python3", VANU_MODBUS_SERVER, "--tcp", std::to_string(base + i)}));
        lines.push_back(bus);
    }
    for (int i = 0; i < 8; i++) {
        auto end = Clock::now() + std::chrono::seconds(10);
        while (!ModbusPeers_Accepts(base + i) && Clock::now() < end) usleep(20000);
    }
    g_StateMachineWorker_Sleep = [](u32) {};
    StateMachineWorker_Initialize();
    VirtualManager_Initialize();
    Apps_InitializeGlobal();
    ModbusVAPP_Initialize();
    json_t* config = json_pack("{s:s}", "daemon_path", VANU_MODBUS_DAEMON_PATH);
    json_decref(ModbusVAPP_Configure(g_ModbusVAPP, config));
    json_decref(config);
    ModbusVAPP_Start(g_ModbusVAPP);
    const std::string points = Points();
    for (int bus = 0; bus < 8; bus++) {
        for (int slave = 1; slave <= 4; slave++) {
            std::string data = "{\"type\":\"master\",\"slave_id\":" + std::to_string(slave) + ",";
            if (bus < 4)
                data += "\"tcp_host\":\"127.0.0.1\",\"tcp_port\":" + std::to_string(base + bus);
            else
                data += "\"port\":\"" + lines[bus - 4] + "\",\"baud\":115200";
            data += ",\"points\":" + points + "}";
            ModbusPeers_Device("m" + std::to_string(bus) + "-" + std::to_string(slave), data);
        }
    }
    g_counters.assign(8, Counter{});
    for (int i = 0; i < 8; i++) {
        ModbusMaster* m = g_ModbusMasterRegistry->masters[i];
        if (m == nullptr) continue;
        g_counters[i] = Counter{m->daemon.frameCallback, m->daemon.readyCallback, m->daemon.user, 0};
        m->daemon.frameCallback = Counting;
        m->daemon.readyCallback = CountingReady;
        m->daemon.user = &g_counters[i];
    }
    App* app = g_ModbusVAPP->app;
    // Wall time of each pass, and the thread's own CPU time in it (the machine is shared
    // with 16 peer processes: a pass can wait for a CPU without doing more work).
    std::vector<double> passes, cpu;
    auto threadMicros = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
    };
    auto pass = [&] {
        const auto t0 = Clock::now();
        const double c0 = threadMicros();
        u64 now = SystemMonotonicMS();
        StateMachineWorker_Work(&now);
        ModbusVAPP_Work(app->context, now);
        cpu.push_back(threadMicros() - c0);
        passes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    };
    for (auto _ : state) {
        // Warm up until every daemon is connected and answering, then measure.
        auto warm = Clock::now() + std::chrono::seconds(3);
        while (Clock::now() < warm) {
            pass();
            usleep(200);
        }
        passes.clear();
        cpu.clear();
        for (Counter& c : g_counters) c.values = 0;
        const auto t0 = Clock::now();
        const auto end = t0 + std::chrono::seconds(5);
        while (Clock::now() < end) {
            pass();
            usleep(200);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        double total = 0;
        for (int i = 0; i < 8; i++) {
            const double rate = static_cast<double>(g_counters[i].values) / seconds;
            state.counters[(i < 4 ? "tcp" : "rtu") + std::to_string(i % 4) + "_polls_s"] = rate;
            total += rate;
        }
        state.counters["total_polls_s"] = total;
        state.counters["manager_pass_max_ms"] = static_cast<double>(g_VirtualManager->longestPassMS);
        std::vector<double> sorted = passes;
        std::sort(sorted.begin(), sorted.end());
        state.counters["pass_max_us"] = sorted.empty() ? 0 : sorted.back();
        state.counters["pass_p99_us"] = sorted.empty() ? 0 : sorted[sorted.size() * 99 / 100];
        std::sort(cpu.begin(), cpu.end());
        state.counters["pass_cpu_max_us"] = cpu.empty() ? 0 : cpu.back();
        state.counters["pass_cpu_p99_us"] = cpu.empty() ? 0 : cpu[cpu.size() * 99 / 100];
        state.counters["passes"] = static_cast<double>(passes.size());
        // The app stops: every master's daemon is killed in that one pass.
        const auto s0 = Clock::now();
        ModbusVAPP_Stop(app->context);
        state.counters["stop_pass_us"] = std::chrono::duration<double, std::micro>(Clock::now() - s0).count();
        passes.clear();
        const auto reapEnd = Clock::now() + std::chrono::seconds(2);
        while (ModbusDaemon_PendingReaps() > 0 && Clock::now() < reapEnd) pass();
        std::sort(passes.begin(), passes.end());
        state.counters["reap_pass_max_us"] = passes.empty() ? 0 : passes.back();
    }
    // mbpoll on one of the same TCP servers, polling as fast as its loop allows.
    FILE* p = popen(("timeout 3 mbpoll -m tcp -0 -q -l 10 -r 0 -c 1 -p " + std::to_string(base) + " 127.0.0.1 2>&1")
                        .c_str(),
                    "r");
    long polls = 0;
    char line[256];
    while (p != nullptr && fgets(line, sizeof line, p) != nullptr)
        if (line[0] == '[') polls++;
    if (p != nullptr) pclose(p);
    state.counters["mbpoll_l10_polls_s"] = static_cast<double>(polls) / 3.0;
    ModbusVAPP_Dispose();
    Apps_DisposeGlobal();
    VirtualManager_Dispose();
    StateMachineWorker_Dispose();
    for (pid_t pid : peers) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}
BENCHMARK(BM_ModbusMasters_PollsAndLoopPasses)->Iterations(1)->Unit(benchmark::kMillisecond);

// The app's turn with nothing new: 32 devices of 64 written points on one ready bus,
// every point asked for a new value and none there. What each "Apps" turn costs idle.
void BM_ModbusVAPP_IdleTurn(benchmark::State& state) {
    BenchFolder folder("modbus-idle");
    if (!folder.ok) {
        state.SkipWithError("no folder");
        return;
    }
    g_StateMachineWorker_Sleep = [](u32) {};
    StateMachineWorker_Initialize();
    VirtualManager_Initialize();
    Apps_InitializeGlobal();
    ModbusVAPP_Initialize();
    ModbusVAPP_Start(g_ModbusVAPP);
    std::string points = "[";
    for (int i = 0; i < 64; i++)
        points += std::string(i > 0 ? "," : "") + "{\"name\":\"p" + std::to_string(i) +
                  "\",\"type\":2,\"direction\":0,\"modbus_address\":" + std::to_string(i) + "}";
    points += "]";
    for (int slave = 1; slave <= 32; slave++)
        ModbusPeers_Device("d" + std::to_string(slave), "{\"type\":\"master\",\"port\":\"/dev/ttyMBSBENCH\",\"slave_id\":" +
                                                           std::to_string(slave) + ",\"points\":" + points + "}");
    ModbusMaster* m = g_ModbusMasterRegistry->masters[0];
    int sv[2];
    if (m == nullptr || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) {
        state.SkipWithError("no bus");
        return;
    }
    m->daemon.socket = sv[0];   // ready without a process: nothing is sent while idle
    m->daemon.state = ModbusDaemonState_READY;
    for (auto _ : state) ModbusVAPP_Work(g_ModbusVAPP, 0);
    state.counters["points"] = 32 * 64;
    ModbusVAPP_Dispose();
    Apps_DisposeGlobal();
    VirtualManager_Dispose();
    StateMachineWorker_Dispose();
    close(sv[1]);
}
BENCHMARK(BM_ModbusVAPP_IdleTurn)->Unit(benchmark::kMicrosecond);

}  // namespace
#endif
