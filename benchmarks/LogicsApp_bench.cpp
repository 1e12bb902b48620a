// One logic application pass: a chain of adders, each adding a constant to the sum
// of the block before it (every input wired, every block run each pass), for 0, 100
// and 1,000 blocks. Reports microseconds per pass, block evaluations per second and
// the heap bytes per block the built application holds (its document not counted).
// The log goes to /dev/null while the application is built.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "VanuCore/Libs/Folder.h"
#include "VanuCore/logics/Logics.h"
#include "VanuCore/logics/LogicsApp.h"
#include "benchmarks/BenchFolder.h"
#include "tests/logics/TestBlocks.h"

namespace {

std::string ChainDocument(int blocks) {
    std::string doc = "{\"version\":3,\"file\":{\"uuid\":\"11111111-2222-4333-8444-555555555555\",\"block\":[";
    if (blocks == 0) return doc + "]}}";
    doc += "{\"id\":0,\"type\":9001,\"uuid\":\"00000000-0000-4000-8000-000000000000\",\"constant\":{\"Value\":1}}";
    for (int i = 1; i < blocks; i++) {
        char b[320];
        snprintf(b, sizeof(b),
                 ",{\"id\":%d,\"type\":9002,\"uuid\":\"00000000-0000-4000-8000-%012d\",\"input\":["
                 "{\"type\":\"DEC\",\"name\":\"A\",\"block\":%d,\"output\":\"%s\"},"
                 "{\"type\":\"DEC\",\"name\":\"B\",\"block\":0,\"output\":\"Value\"}]}",
                 i, i, i - 1, i == 1 ? "Value" : "Sum");
        doc += b;
    }
    return doc + "]}}";
}

size_t HeapInUse() { return mallinfo2().uordblks; }

void BM_LogicsApp_Pass(benchmark::State& state) {
    const int blocks = static_cast<int>(state.range(0));
    BenchFolder folder("logics");
    logics_test::RegisterTestTypes();
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    Folder_CreateRecursive("Logics/storage");
    Logics module{};
    module.root = "Logics";
    wString_Initialize(&module.path, 64);
    wString_Set(&module.path, "Logics/storage");
    LinkedList_Initialize(&module.applications);
    json_t* doc = json_loads(ChainDocument(blocks).c_str(), 0, nullptr);
    const size_t before = HeapInUse();
    LogicsApp* app = nullptr;
    const int rc = LogicsApp_Initialize(&module, nullptr, doc, nullptr, nullptr, &app);
    const size_t after = HeapInUse();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(null);
    if (rc != 0) {
        state.SkipWithError("the application was not built");
        json_decref(doc);
        return;
    }
    u64 now = 100000;
    for (auto _ : state) {
        LogicsApp_Pass(app, now);
        now += 20;
    }
    LogicsBlock* tail = blocks > 1 ? LogicsApp_GetBlock(app, static_cast<u32>(blocks - 1)) : nullptr;
    if (tail != nullptr) benchmark::DoNotOptimize(static_cast<logics_test::Adder*>(tail->instance)->sum);
    state.counters["us_per_pass"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["evaluations_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(blocks), benchmark::Counter::kIsRate);
    if (blocks > 0) {
        state.counters["heap_bytes_per_block"] =
            static_cast<double>(after > before ? after - before : 0) / static_cast<double>(blocks);
    }
    LogicsApp_Dispose(app);
    json_decref(doc);
    wString_Dispose(&module.path);
}
BENCHMARK(BM_LogicsApp_Pass)->Arg(0)->Arg(100)->Arg(1000);

}  // namespace
