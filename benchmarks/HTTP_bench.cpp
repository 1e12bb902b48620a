// HTTP on loopback: download throughput of SimpleHTTPClient (plain, and HTTPS from
// openssl s_server with a throw-away CA) with the longest single worker pass during
// the download, and SimpleHTTPServer requests per second with curl in a loop.
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/net/SimpleHTTPClient.h"
#include "VanuCore/net/SimpleHTTPServer.h"
#include "VanuCore/net/TLSClient.h"
#include "tests/net/HTTPTestPeer.h"

namespace {

// 32 MiB, or 33,554,432 bytes. The loopback server, the file served over HTTPS and the MiB/s
// counter share this size, so the counter is right only while both bodies have exactly this
// length.
constexpr size_t kBodyBytes = 32u * 1024 * 1024;

// Answers every connection with a fixed body of kBodyBytes, in a thread.
class BulkServer {
public:
    // The socket is listening and port_ is filled before the thread starts, so port() can be used
    // as soon as the constructor returns.
    BulkServer() {
        fd_ = ListenLoopback(4, &port_);
        thread_ = std::thread([this] {
            std::vector<char> body(64 * 1024, 'x');
            for (;;) {
                // A failed accept is the thread's way out; the destructor brings it about by
                // shutting the socket down.
                int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                // The request is read once and not parsed, so any path gets the same body.
                char request[2048];
                (void)recv(c, request, sizeof(request), 0);
                const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBodyBytes) + "\r\n\r\n";
                send(c, head.data(), head.size(), MSG_NOSIGNAL);
                for (size_t sent = 0; sent < kBodyBytes;) {
                    // The chunk is capped at what remains, since a short send can leave the count
                    // off a 64 KiB boundary. MSG_NOSIGNAL makes a client that hangs up an error
                    // return instead of a SIGPIPE that would end the process.
                    const ssize_t n = send(c, body.data(), std::min(body.size(), kBodyBytes - sent), MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent += static_cast<size_t>(n);
                }
                close(c);
            }
        });
    }
    ~BulkServer() {
        // The order matters: shutdown wakes the thread blocked in accept, join waits for it to
        // leave, and only then is the descriptor closed, so the thread cannot use a number that
        // has been reused.
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    u16 port() const { return port_; }

private:
    int fd_ = -1;
    u16 port_ = 0;
    std::thread thread_;
};

struct Result {
    bool done = false;
    int code = 0;
};

void OnDone(void* user, int event, SimpleHTTPClient* c) {
    // Progress events are passed over; any other event ends the wait, whether the download worked
    // or not, and the code tells TimeDownload which.
    if (event == SimpleHTTPClient_Event_Progress) return;
    auto* r = static_cast<Result*>(user);
    r->done = true;
    r->code = c->code;
}

// One DOWNLOAD of url to a file; counters for throughput and the longest pass.
void TimeDownload(benchmark::State& state, const std::string& url) {
    double longestUS = 0;
    double seconds = 0;
    double passes = 0;
    double slowPasses = 0;  // over 1 ms: on a loaded machine these are mostly preemption
    for (auto _ : state) {
        // Each iteration starts and disposes its own worker. That set-up stays out of seconds,
        // which runs from just before the request to the final event.
        if (StateMachineWorker_Initialize() != 0) {
            state.SkipWithError("worker");
            return;
        }
        Result r;
        SimpleHTTPClient_Config cfg;
        // Zeroing first leaves every option not set below at zero or null.
        memset(&cfg, 0, sizeof(cfg));
        snprintf(cfg.url, sizeof(cfg.url), "%s", url.c_str());
        snprintf(cfg.file_path, sizeof(cfg.file_path), "/tmp/vanu_http_bench.bin");
        cfg.callback = OnDone;
        cfg.user = &r;
        cfg.timeout_ms = 10000;
        const auto start = std::chrono::steady_clock::now();
        if (SimpleHTTPClient_DOWNLOAD(&cfg) != 0) {
            state.SkipWithError("start");
            return;
        }
        while (!r.done) {
            const auto before = std::chrono::steady_clock::now();
            StateMachineWorker_Work();
            const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before).count();
            if (us > longestUS) longestUS = us;
            passes += 1;
            if (us > 1000) slowPasses += 1;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // These passes come after the timing and give tasks a few more turns before the worker is
        // disposed.
        for (int i = 0; i < 3; ++i) StateMachineWorker_Work();
        StateMachineWorker_Dispose();
        remove("/tmp/vanu_http_bench.bin");
        if (r.code != 200) {
            state.SkipWithError("download failed");
            return;
        }
    }
    // Three downloads in 2 seconds altogether give 96 MiB / 2 = 48 MiB/s. The longest pass is the
    // maximum over all iterations, while the pass counts are averages per download.
    state.counters["MiB/s"] = static_cast<double>(kBodyBytes) * static_cast<double>(state.iterations()) /
                              (1024.0 * 1024.0) / seconds;
    state.counters["longest_pass_us"] = longestUS;
    state.counters["passes"] = passes / static_cast<double>(state.iterations());
    state.counters["passes_over_1ms"] = slowPasses / static_cast<double>(state.iterations());
}

void BM_SimpleHTTPClient_Download(benchmark::State& state) {
    BulkServer server;
    TimeDownload(state, "http://127.0.0.1:" + std::to_string(server.port()) + "/bulk");
}
BENCHMARK(BM_SimpleHTTPClient_Download)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_SimpleHTTPClient_DownloadHTTPS(benchmark::State& state) {
    char folder[] = "/tmp/vanu_https_bench_XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        state.SkipWithError("mkdtemp");
        return;
    }
    const std::string dir = folder;
    // bulk.bin is a relative name and has to land in dir, because the server below is started
    // there and looks files up from its working directory.
    const std::string make =
        TestCACommand(dir) + " && head -c " + std::to_string(kBodyBytes) + " /dev/zero > bulk.bin";
    if (system(make.c_str()) != 0) {
        state.SkipWithError("openssl");
        return;
    }
    const u16 port = FreeLoopbackPort();
    const pid_t pid = fork();
    if (pid == 0) {
        // The child leaves with _exit so that it does not run the parent's exit handlers or flush
        // its copied stdio buffers.
        if (chdir(dir.c_str()) != 0) _exit(127);
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        execlp("openssl", "openssl", "s_server", "-quiet", "-WWW", "-accept", std::to_string(port).c_str(), "-cert",
               "server.pem", "-key", "server.key", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The server needs time to start listening, so the port is tried up to 200 times, 20 ms apart,
    // about 4 seconds of sleep at most.
    for (int i = 0; i < 200 && !PortAccepts(port); ++i) usleep(20000);
    TLSClient_SetDefaultCABundle((dir + "/ca.pem").c_str());
    TimeDownload(state, "https://localhost:" + std::to_string(port) + "/bulk.bin");
    // The bundle is a process-wide default, so it is put back before the folder holding ca.pem is
    // deleted.
    TLSClient_SetDefaultCABundle(nullptr);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    system(("rm -rf " + dir).c_str());
}
BENCHMARK(BM_SimpleHTTPClient_DownloadHTTPS)->Iterations(2)->Unit(benchmark::kMillisecond);

int Answer(SimpleHTTPServerRequest*, SimpleHTTPServerConnection* conn, void*) {
    SimpleHTTPServer_SendJSON(conn, 200, "OK", json_pack("{s:i}", "value", 1));
    return 0;
}

// The task's context must be the server, as passed to StateMachineWorker_CreateTask below.
void Serve(StateMachineTask* task, u64 now) { SimpleHTTPServer_Work(static_cast<SimpleHTTPServer*>(task->context), now); }

// curl started afresh per request, as a user's script would; its start-up is in the figure.
void BM_SimpleHTTPServer_CurlLoop(benchmark::State& state) {
    const int requests = 200;
    double seconds = 0;
    for (auto _ : state) {
        StateMachineWorker_Initialize();
        SimpleHTTPServerConfig config{};
        config.handler = Answer;
        SimpleHTTPServer* server = nullptr;
        const u16 port = FreeLoopbackPort();
        if (SimpleHTTPServer_InitializePtr(&config, &server) != 0 || SimpleHTTPServer_Listen(server, port) != 0) {
            state.SkipWithError("server");
            return;
        }
        StateMachineWorker_CreateTask(server, Serve, "WebHook");
        // The curl thread sets done while the main thread polls it, hence the atomic. failures can
        // be a plain int because it is read only after join.
        std::atomic<bool> done{false};
        int failures = 0;
        // The body is discarded and only the status is printed, so a good request yields exactly
        // "200"; anything else counts as a failure.
        const std::string cmd = "curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) + "/p";
        const auto start = std::chrono::steady_clock::now();
        // popen and fgets block until curl has its answer, so they run in a second thread while
        // this one keeps the worker, and with it the server, going.
        std::thread t([&] {
            for (int i = 0; i < requests; ++i) {
                FILE* p = popen(cmd.c_str(), "r");
                char code[8] = "";
                if (p == nullptr || fgets(code, sizeof(code), p) == nullptr || strcmp(code, "200") != 0) ++failures;
                if (p != nullptr) pclose(p);
            }
            done = true;
        });
        while (!done) StateMachineWorker_Work();
        t.join();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        SimpleHTTPServer_DisposePtr(&server);
        StateMachineWorker_Dispose();
        if (failures != 0) {
            state.SkipWithError("a request failed");
            return;
        }
    }
    state.counters["requests/s"] = requests * static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK(BM_SimpleHTTPServer_CurlLoop)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
