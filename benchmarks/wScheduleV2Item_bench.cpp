// Schedule item computations: microseconds per occurrence computation for a
// weekday item and for the 365-step worst case (a yearly item computed the day
// after its occurrence), and per listing of 200 occurrences.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <json.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "VanuCore/data/wScheduleV2Item.h"
#include "benchmarks/BenchQuiet.h"

// jansson's header cannot share a file with json-parser's.
extern "C" void json_delete(json_t* json);

namespace {

wScheduleV2Item* Make(const std::string& text) {
    json_value* json = json_parse(text.c_str(), text.size());
    wScheduleV2Item* item = nullptr;
    if (json == nullptr || wScheduleV2Item_Initialize(nullptr, json, &item) < 0) item = nullptr;
    if (json != nullptr) json_value_free(json);
    return item;
}

std::string Week(const char* days, const char* range) {
    return std::string(R"({"startDate":"2024-01-01","excludes":{"range":[{"start":"2024-07-01","end":"2024-08-01"}],)"
                       R"("event":[{"start":"2024-05-07 08:00:00"}]},"repeat":{"type":"week","days":)") +
           days +
           R"(,"time":[{"start":"08:00:00","end":"12:00:00"},{"start":"13:00:00","end":"17:00:00"}],"range":)" + range +
           "}}";
}

void Compute(benchmark::State& state, const std::string& json, u64 T) {
    BenchQuiet quiet;
    wScheduleV2Item* item = Make(json);
    if (item == nullptr) {
        state.SkipWithError("item not read");
        return;
    }
    for (auto _ : state) {
        item->scanBase = item->scanResume = 0;  // every computation scans from T
        wScheduleV2Item_ProcessResult r;
        wScheduleV2Item_Process(item, T, &r);
        benchmark::DoNotOptimize(r.m_State);
    }
    wScheduleV2Item_Dispose(item);
}

void BM_ItemProcessWeekday(benchmark::State& state) {
    Compute(state, Week(R"(["mon","tue","wed","thu","fri"])", "[]"), 1714978800);  // 2024-05-06 09:00
}
BENCHMARK(BM_ItemProcessWeekday)->Unit(benchmark::kMicrosecond);

void BM_ItemProcessWorstCase(benchmark::State& state) {
    // 2024-12-25 00:00: the next 24 December is 364 days on, found at the last steps.
    Compute(state, Week(R"(["all"])", R"([{"start":"dec,24","end":"dec,25"}])"), 1735081200);
}
BENCHMARK(BM_ItemProcessWorstCase)->Unit(benchmark::kMicrosecond);

void BM_ItemListing200(benchmark::State& state) {
    BenchQuiet quiet;
    wScheduleV2Item* item = Make(Week(R"(["all"])", "[]"));
    if (item == nullptr) {
        state.SkipWithError("item not read");
        return;
    }
    for (auto _ : state) {
        json_t* list = wScheduleV2Item_GetEvents(item, "2024-01-01", "2025-01-01", 200);
        if (list != nullptr) json_delete(list);
    }
    wScheduleV2Item_Dispose(item);
}
BENCHMARK(BM_ItemListing200)->Unit(benchmark::kMicrosecond);

}  // namespace
