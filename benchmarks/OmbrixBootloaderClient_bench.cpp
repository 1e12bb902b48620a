// Streaming a 256 KB firmware image (4096 lines of 64 bytes) through the bootloader
// client to a bootloader peer that answers at once: the client's own cost of an
// update, from the image check to "Verified". The time on a real board line is
// bounded by the line itself; this is what the controller spends on top of it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "VanuCore/hardware/OmbrixBootloaderClient.h"
#include "benchmarks/BenchFolder.h"
#include "tests/hardware/BootloaderKit.h"

namespace {

void BM_Bootloader_Stream256KB(benchmark::State& state) {
    BenchFolder folder("bootloader-bench");
    bootkit::ImageSpec spec;
    spec.lines = bootkit::NumberedLines(4096, 64);
    const bootkit::Bytes image = bootkit::BuildImage(spec);
    FILE* f = nullptr;
    if (folder.ok && system("mkdir -p HW") == 0) f = fopen("HW/IOB_v3_stable_develop_12.qfw", "wb");
    if (f == nullptr) {
        state.SkipWithError("set-up failed");
        return;
    }
    fwrite(image.data(), 1, image.size(), f);
    fclose(f);
    u64 messages = 0;
    for (auto _ : state) {
        OmbrixBootloader_HWInfo info{};
        OmbrixBootloaderClient* client = nullptr;
        OmbrixBootloaderClient_Initialize("HW", "https://127.0.0.1:1/f", nullptr, nullptr, &info, &client);
        bootkit::Heartbeat h;
        h.fwTarget = 12;
        bootkit::BoardMessage beat("Heartbeat", bootkit::HeartbeatBody(h));
        u64 now = 1000;
        OmbrixBootloaderClient_MessageReceived(client, &beat.m, now);
        bootkit::BootloaderPeer peer;
        while (client->state != OmbrixBootloaderClient_State_Restarting && now < 10000000) {
            OmbrixBootloaderClient_Work(client, now);
            if (bootkit::Exchange(client, &peer, now)) messages++;
            now += 1;
        }
        if (peer.flash.size() != spec.lines.size()) state.SkipWithError("image not streamed");
        OmbrixBootloaderClient_Dispose(client);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(image.size()));
    state.counters["commands"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Bootloader_Stream256KB)->Unit(benchmark::kMillisecond);

// What an idle client costs the link on every pass: its work step and the question
// for a command.
void BM_Bootloader_IdleWork(benchmark::State& state) {
    BenchFolder folder("bootloader-idle");
    OmbrixBootloader_HWInfo info{};
    OmbrixBootloaderClient* client = nullptr;
    if (!folder.ok || OmbrixBootloaderClient_Initialize("HW", "https://127.0.0.1:1/f", nullptr, nullptr, &info,
                                                        &client) != 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    ComMessage out;
    ComMessage_Initialize(&out, ComMessage_Type_NONE, 500);
    u64 now = 1000;
    for (auto _ : state) {
        OmbrixBootloaderClient_Work(client, ++now);
        benchmark::DoNotOptimize(OmbrixBootloaderClient_NextMessage(client, &out, now));
    }
    ComMessage_Dispose(&out);
    OmbrixBootloaderClient_Dispose(client);
}
BENCHMARK(BM_Bootloader_IdleWork);

}  // namespace
