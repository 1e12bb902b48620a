// The daemon supervision task's cost: one pass of a READY daemon with nothing to
// read (its idle cost: a non-blocking waitpid and recv), and frames taken per second.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <vector>

#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/hardware/ModbusDaemon.h"

namespace {

void Count(const u8*, const u8*, void* user) { ++*static_cast<long*>(user); }

void BM_ModbusDaemon_IdlePass(benchmark::State& state) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    fcntl(pair[0], F_SETFL, O_NONBLOCK);
    const pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    long frames = 0;
    StateMachineWorker_Initialize();
    ModbusDaemon d{};
    ModbusDaemon_InitializeTCP(&d, "127.0.0.1", 1, "/bin/true", Count, nullptr, &frames);
    // Connected by hand: a child that waits and one end of a socket pair.
    d.state = ModbusDaemonState_READY;
    d.pid = child;
    d.socket = pair[0];
    for (auto _ : state) ModbusDaemon_Work(&d, 0);
    if (d.state != ModbusDaemonState_READY) state.SkipWithError("left READY");
    d.pid = -1;
    d.socket = -1;
    ModbusDaemon_Dispose(&d);
    StateMachineWorker_Dispose();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(pair[0]);
    close(pair[1]);
}
BENCHMARK(BM_ModbusDaemon_IdlePass)->Unit(benchmark::kMicrosecond);

void BM_ModbusDaemon_TakeFrames(benchmark::State& state) {
    // 64 values frames of 10 registers each, as the daemon sends them.
    std::vector<u8> stream;
    for (int i = 0; i < 64; i++) {
        const u8 head[] = {4, 0, 26, 1, 3, 0, static_cast<u8>(i), 0, 10};
        stream.insert(stream.end(), head, head + sizeof head);
        stream.insert(stream.end(), 20, 0x5A);
    }
    long frames = 0;
    ModbusDaemon d{};
    d.state = ModbusDaemonState_READY;
    d.pid = -1;
    d.socket = -1;
    d.frameCallback = Count;
    d.user = &frames;
    for (auto _ : state) ModbusDaemon_Deliver(&d, stream.data(), static_cast<int>(stream.size()));
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ModbusDaemon_TakeFrames)->Unit(benchmark::kMicrosecond);

}  // namespace
