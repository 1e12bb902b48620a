// The web-hook server on loopback: GET and PUT of one point from four clients at
// once (one request per connection, as curl makes them), requests per second and
// the 99th percentile of the request time, next to a minimal Python http.server
// answering the same JSON (tests/peers/webhook_reference.py) in the same run.
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "VanuCore/core/Apps.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/data/WebHookVAPP.h"
#include "VanuCore/virtual/VirtualManager.h"
#include "benchmarks/BenchFolder.h"
#include "benchmarks/BenchProcess.h"
#include "tests/net/HTTPTestPeer.h"

namespace {

// Equals the number of client threads in RunClients, so all the server's slots are busy at once
// and no client is left waiting for one.
constexpr int kClients = 4;            // the server's connection limit
constexpr int kRequestsPerClient = 500;

// One request on its own connection: true when a 200 answer came and the server closed.
bool Request(u16 port, const std::string& text) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The && chain skips the send when connect fails, and a short send counts as a failure.
    // MSG_NOSIGNAL turns a write to a closed socket into an error return; without it SIGPIPE would
    // end the whole benchmark.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
              send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    std::string reply;
    char buffer[2048];
    // Reading goes on until recv returns 0 or less, so the measured time runs up to the close of
    // the connection and not just to the first bytes of the answer.
    for (ssize_t n; ok && (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;) reply.append(buffer, static_cast<size_t>(n));
    close(fd);
    // Twelve characters cover the version and the status code. Both versions are accepted because
    // Python's http.server answers with HTTP/1.0 by default.
    return ok && (reply.compare(0, 12, "HTTP/1.1 200") == 0 || reply.compare(0, 12, "HTTP/1.0 200") == 0);
}

std::string RequestText(bool put) {
    if (!put) return "GET /api/webhook/Heater/temp HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n\r\n";
    const std::string body = "{\"value\":\"FLOAT(21.5)\"}";
    // Content-Length is taken from the body itself, 23 bytes here, so the value can be edited
    // without the header going wrong.
    return "PUT /api/webhook/Heater/temp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The clients' run while serve() keeps the server going: requests per second, p99 in µs, failures.
struct Figures {
    double perSecond = 0;
    double p99US = 0;
    double medianUS = 0;
    int failed = 0;
};

// The client threads block on their sockets while the calling thread repeats serve(). This lets a
// server that is polled from one thread be measured in the same process.
template <typename Serve>
Figures RunClients(u16 port, bool put, Serve serve) {
    // One vector for each client, made before the threads start. Each thread appends only to its
    // own, so no lock is needed, and they are merged after the joins.
    std::vector<std::vector<double>> times(kClients);
    std::atomic<int> failed{0};
    std::atomic<int> running{kClients};
    const std::string text = RequestText(put);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // c is captured by value because the loop goes on changing it. The rest is captured by
        // reference and stays valid because the threads are joined before the function returns.
        clients.emplace_back([&, c] {
            for (int i = 0; i < kRequestsPerClient; ++i) {
                const auto before = std::chrono::steady_clock::now();
                // A failed request is still timed and counted in the rate, so the figures mean
                // little unless "failed" is 0.
                if (!Request(port, text)) failed++;
                times[c].push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before).count());
            }
            // Counted down only after the client's last connection has ended, so serve() is not
            // stopped while a request still needs it.
            running--;
        });
    }
    while (running > 0) serve();
    for (auto& t : clients) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<double> all;
    for (auto& t : times) all.insert(all.end(), t.begin(), t.end());
    std::sort(all.begin(), all.end());
    Figures f;
    f.perSecond = static_cast<double>(all.size()) / seconds;
    // With 2000 samples the index is 2000 * 99 / 100 = 1980 of the sorted times, which leaves 19
    // slower ones above it.
    f.p99US = all.empty() ? 0 : all[all.size() * 99 / 100];
    f.medianUS = all.empty() ? 0 : all[all.size() / 2];
    f.failed = failed;
    return f;
}

void Report(benchmark::State& state, const Figures& f) {
    state.counters["requests_per_s"] = f.perSecond;
    state.counters["p99_us"] = f.p99US;
    state.counters["median_us"] = f.medianUS;
    state.counters["failed"] = f.failed;
}

// arg 0: 0 GET, 1 PUT.
void BM_WebHook_App(benchmark::State& state) {
    const bool put = state.range(0) == 1;
    BenchFolder folder("webhook");
    Figures f;
    {
        QuietLog quiet;
        // Waits made through this hook return at once instead of holding up the polling thread.
        g_StateMachineWorker_Sleep = [](u32) {};
        mkdir("apps", 0755);
        // The chain stops at the first failure. VirtualManager_Initialize succeeds with any value
        // from 0 up, the others only with 0. The disposal after the run goes through the four in
        // reverse order.
        if (StateMachineWorker_Initialize() != 0 || VirtualManager_Initialize() < 0 || Apps_InitializeGlobal() != 0 ||
            WebHookVAPP_Initialize() != 0) {
            state.SkipWithError("set-up");
            return;
        }
        const u16 port = FreeLoopbackPort();
        g_WebHookVAPP->app->enabled = 0;
        // Must be in place before WebHookVAPP_Start: the clients connect to this same port number.
        g_WebHookVAPP->app->config = json_pack("{s:{s:i}}", "app", "port", port);
        // The device and point names must match the path /api/webhook/Heater/temp in RequestText.
        json_t* device = json_pack("{s:s, s:{s:[{s:s, s:s, s:s}]}}", "name", "Heater", "data", "points", "name", "temp",
                                   "value", "FLOAT(20.0)", "unit", "C");
        VirtualDevice* d = nullptr;
        if (WebHookVAPP_Start(g_WebHookVAPP) != 0 || VirtualManager_CreateDevice("webhook", device, &d) != 0) {
            state.SkipWithError("start");
            return;
        }
        json_decref(device);
        for (auto _ : state) {
            // Both work functions get the same timestamp and run on the benchmark thread, between
            // the checks of the running clients.
            f = RunClients(port, put, [] {
                const u64 now = SystemMonotonicMS();
                WebHookVAPP_Work(g_WebHookVAPP, now);
                VirtualManager_Work(now);
            });
        }
        WebHookVAPP_Dispose();
        Apps_DisposeGlobal();
        VirtualManager_Dispose();
        StateMachineWorker_Dispose();
    }
    Report(state, f);
}
// One iteration is already a full run of 2000 requests. Real time is used because much of the work
// happens outside the benchmark thread.
BENCHMARK(BM_WebHook_App)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WebHook_PythonReference(benchmark::State& state) {
    const bool put = state.range(0) == 1;
    BenchFolder folder("webhook-ref");
    const std::string portFile = folder.path + "/port";
    const pid_t pid = fork();
    if (pid == 0) {
        execlp("python3", "python3", VANU_WEBHOOK_REFERENCE, portFile.c_str(),
               static_cast<char*>(nullptr));
        // Reached only when execlp fails. _exit leaves the child without running the exit handlers
        // or flushing the stdio buffers it shares with the parent by copy.
        _exit(127);
    }
    u16 port = 0;
    // Waits up to 500 * 10 ms = 5 s for the child to write its port. A file that is not there yet
    // gives an empty line, so port stays 0 and the loop tries again.
    for (int i = 0; i < 500 && port == 0; ++i) {
        std::ifstream in(portFile);
        std::string text;
        std::getline(in, text);
        if (!text.empty()) port = static_cast<u16>(std::stoi(text));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Figures f;
    if (port != 0) {
        // The server runs in its own process, so this thread has nothing to drive and only sleeps
        // between its checks.
        for (auto _ : state) f = RunClients(port, put, [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    } else {
        state.SkipWithError("python3 reference did not start");
    }
    // The child is reaped on both paths, whether it served or never started, so no zombie is left
    // behind.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    Report(state, f);
}
BENCHMARK(BM_WebHook_PythonReference)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
