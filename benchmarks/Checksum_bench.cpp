// Throughput of the frame and record checksums and of MD5.
#include <benchmark/benchmark.h>

#include <vector>

#include "VanuCore/Libs/CRC.h"
#include "VanuCore/Libs/MD5.h"

namespace {

// The byte at i is i * 131 + 7 cut to eight bits, giving 7, 138, 13 and so on. As 131 is odd, 256
// bytes in a row hold each value once, and each run sums the same input.
std::vector<u8> Data(size_t n) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<u8>(i * 131 + 7);
    return v;
}

void BM_Crc16(benchmark::State& state) {
    auto data = Data(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(crc16(0xFFFF, data.data(), data.size()));
    // The rate counts input bytes: 1000 iterations at Arg(1024) report 1,024,000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc32(benchmark::State& state) {
    auto data = Data(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(crc32(0, data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_MD5(benchmark::State& state) {
    auto data = Data(static_cast<size_t>(state.range(0)));
    u8 digest[16];
    for (auto _ : state) {
        // A fresh context per pass puts the set-up and the final padding in the figure, which
        // weighs most at 64 bytes.
        MD5Context ctx;
        MD5_Init(&ctx);
        MD5_Update(&ctx, data.data(), static_cast<u32>(data.size()));
        MD5_Final(digest, &ctx);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_Crc16)->Arg(64)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_Crc32)->Arg(64)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_MD5)->Arg(64)->Arg(1024)->Arg(64 * 1024);
