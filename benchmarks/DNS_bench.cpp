// Answers from the resolver's cache per second: a full cache of 16 names, looked up
// in turn as every connect step does (the clock read included).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/net/Vanu_DNSClient.h"

namespace {

void BM_DNSCachedAnswers(benchmark::State& state) {
    StateMachineWorker_Initialize();
    Vanu_DNSClient_Initialize(0x7F000001u, 53);
    std::vector<std::string> hosts;
    for (int i = 0; i < Vanu_DNSClient_MaxItems; ++i) {
        hosts.push_back("host" + std::to_string(i) + ".example.com");
        Vanu_DNSClient_Item* item = nullptr;
        Vanu_DNSClient_NewItem(g_Vanu_DNSClient, hosts.back().c_str(), 0, &item);
        item->state = Vanu_DNSClient_ItemState_Resolved;
        item->TTL = 0x7FFFFFFF;
        item->address = 0x0A000001u + static_cast<u32>(i);
    }
    size_t next = 0;
    u32 address = 0;
    for (auto _ : state) {
        int rc = Vanu_DNSClient_Resolve(hosts[next].c_str(), &address);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(address);
        next = (next + 1) % hosts.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    Vanu_DNSClient_Dispose();
    StateMachineWorker_Dispose();
}
BENCHMARK(BM_DNSCachedAnswers);

}  // namespace
