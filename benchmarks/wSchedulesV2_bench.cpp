// Calendar schedules: microseconds per second of evaluation for 10 schedules of 20
// week items (two windows and exclusions each), with nothing ending and with one
// item ending in every schedule; bytes the events file and saves take per day for
// one item of a 15-minute daily window; milliseconds per "item.events" request of
// 20 items with 200 occurrences each.
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "VanuCore/com/ComMessage.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/data/wSchedulesV2.h"
#include "benchmarks/BenchFolder.h"
#include "benchmarks/BenchQuiet.h"

// Measures calendar schedules on a manual clock. Scene writes schedule files, opens them and steps
// all of them one second at a time; the benchmarks then time those steps, sum the bytes written or
// ask for lists of occurrences. The function declared here adds an item to a schedule that is
// already open, which the run with ending items needs in each iteration.
int BenchSchedule_AddItem(wScheduleV2* schedule, const char* text);  // BenchScheduleItem_bench.cpp

namespace {

// This instant is 07:00 UTC, so the local time given holds in a zone two hours ahead of UTC.
constexpr u64 kMonday9 = 1714978800000ull;  // 2024-05-06 09:00 local

// Schedule 3 and item 7 give 0a1b2c3d-0003-4000-8000-000000000007, so each pair has its own id.
// The text is 36 characters and fits the buffer with its terminator.
std::string ItemId(int schedule, int item) {
    char id[40];
    snprintf(id, sizeof(id), "0a1b2c3d-%04d-4000-8000-%012d", schedule, item);
    return id;
}

// windows is pasted in as it stands, so it must be a valid JSON array. The excluded event is at
// 08:00 on the day after kMonday9.
std::string WeekItem(const std::string& id, const char* windows) {
    return R"({"uuid":")" + id + R"(","title":"w","startDate":"2024-01-01","outputs":["heat"],)"
           R"("excludes":{"range":[{"start":"2024-07-01","end":"2024-08-01"},{"start":"2024-12-24","end":"2024-12-27"}],)"
           R"("event":[{"start":"2024-05-07 08:00:00"}]},"repeat":{"type":"week","every":1,"days":["all"],"time":)" +
           windows + R"(,"range":[]}})";
}

const char kTwoWindows[] = R"([{"start":"08:00:00","end":"12:00:00"},{"start":"13:00:00","end":"17:00:00"}])";

// Schedules with their files in the bench folder; each evaluated once a second.
struct Scene {
    // The system clock works from this member, so the scene must outlive every use of it; the
    // destructor disposes of the schedules before it lets the clock go.
    SystemClockManual clock{kMonday9, 1000, 0};
    std::vector<wScheduleV2*> schedules;
    Scene(int count, int items, const char* windows) {
        SystemClock_UseManual(&clock);
        g_SystemTimeMS_IsSet = 1;
        mkdir("Schedules", 0755);
        for (int k = 0; k < count; k++) {
            std::string text = "{\"version\":2,\"name\":\"b\",\"items\":[";
            for (int i = 0; i < items; i++) text += (i > 0 ? "," : "") + WeekItem(ItemId(k, i), windows);
            text += "]}";
            char id[40];
            snprintf(id, sizeof(id), "5c1e0d2a-7b3f-4e61-9a0c-%012d", k);
            // The file must be complete before wScheduleV2_Initialize is called with the same id,
            // which is also the file's name.
            FILE* f = fopen((std::string("Schedules/") + id + ".json").c_str(), "wb");
            fwrite(text.data(), 1, text.size(), f);
            fclose(f);
            wScheduleV2* s = nullptr;
            if (wScheduleV2_Initialize(nullptr, id, "b", nullptr, &s) == 0) schedules.push_back(s);
        }
        // Two seconds are stepped here so that the first evaluations after loading stay out of the
        // timed loops.
        Second();
        Second();
    }
    ~Scene() {
        for (wScheduleV2* s : schedules) wScheduleV2_Dispose(s);
        SystemClock_SetSource(nullptr);
    }
    void Second() {
        // Both clocks move by the same amount, so calendar time and elapsed time agree.
        clock.realtimeMS += 1000;
        clock.monotonicMS += 1000;
        for (wScheduleV2* s : schedules) wScheduleV2_Work(s, clock.monotonicMS);
    }
};

void BM_wSchedulesV2_Work(benchmark::State& state) {
    BenchQuiet quiet;
    BenchFolder folder("schedules");
    Scene scene(10, 20, kTwoWindows);
    const bool ending = state.range(0) != 0;
    u64 written = 0;
    // The unsigned value wraps below zero and comes back when the final totals are added. With 500
    // bytes at the start and 700 at the end, the result is 200.
    for (wScheduleV2* s : scene.schedules) written -= s->bytesWritten;  // what opening wrote
    for (auto _ : state) {
        if (ending) {
            // Adding the items is not timed; only the second in which they are evaluated is.
            state.PauseTiming();
            // One once item per schedule that ends at this second.
            for (wScheduleV2* s : scene.schedules) {
                const std::string text = R"({"title":"e","startDate":"2024-01-01","repeat":{"type":"once","time":)"
                                         R"({"start":"00:00:00","end":"00:00:01"}}})";
                BenchSchedule_AddItem(s, text.c_str());
            }
            state.ResumeTiming();
        }
        scene.Second();
    }
    for (wScheduleV2* s : scene.schedules) written += s->bytesWritten;
    // One iteration is one simulated second, so dividing by the iterations gives the bytes for
    // each second of schedule time.
    state.counters["bytes_per_second"] =
        benchmark::Counter(static_cast<double>(written) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_wSchedulesV2_Work)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A day of seconds for one item with a daily 15-minute window: the bytes written.
void BM_wSchedulesV2_BytesPerDay(benchmark::State& state) {
    BenchQuiet quiet;
    for (auto _ : state) {
        BenchFolder folder("schedules-day");
        Scene scene(1, 1, R"([{"start":"12:00:00","end":"12:15:00"}])");
        // Taken after the scene is open, so that what loading wrote is not counted as part of the
        // day.
        const u64 before = scene.schedules[0]->bytesWritten;
        // The scene stands at 09:00:02 by now, and 86400 steps lead to the same time on the next
        // day. The window from 12:00 to 12:15 opens and closes once on the way.
        for (int i = 0; i < 86400; i++) scene.Second();
        state.counters["bytes_per_day"] = static_cast<double>(scene.schedules[0]->bytesWritten - before);
    }
}
BENCHMARK(BM_wSchedulesV2_BytesPerDay)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_wSchedulesV2_ItemEvents(benchmark::State& state) {
    BenchQuiet quiet;
    BenchFolder folder("schedules-events");
    Scene scene(1, 20, kTwoWindows);
    wSchedulesV2 registry;
    // The registry is put together by hand: everything is zeroed and only the list of schedules is
    // filled. The schedule in it still belongs to the scene.
    memset(&registry, 0, sizeof(registry));
    LinkedList_Initialize(&registry.schedules);
    LinkedList_AddLast(&registry.schedules, scene.schedules[0]);
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_Request, -1);
    ComMessage_SetMethodString(&m, "item.events");
    // Two windows a day reach 200 occurrences after about a hundred days, so the maximum cuts the
    // list long before the end of the year asked for.
    json_t* body = json_pack("{s:s,s:s,s:s,s:i}", "uuid", scene.schedules[0]->id.text, "from", "2024-01-01 00:00:00",
                             "to", "2025-01-01 00:00:00", "max", 200);
    size_t listed = 0;
    for (auto _ : state) {
        json_t* reply = nullptr;
        wSchedulesV2_JSON_Received(&registry, &m, body, &reply, 0);
        // Reset for each request, so the counter shows one reply and not the sum of all. With 20
        // items of 200 occurrences that is 4000.
        listed = 0;
        for (size_t i = 0; i < json_array_size(reply); i++)
            listed += json_array_size(json_object_get(json_array_get(reply, i), "events"));
        json_decref(reply);
    }
    state.counters["occurrences"] = static_cast<double>(listed);
    json_decref(body);
    ComMessage_Dispose(&m);
    // The list goes before the scene's destructor disposes of the schedule it refers to.
    LinkedList_Dispose(&registry.schedules);
}
BENCHMARK(BM_wSchedulesV2_ItemEvents)->Unit(benchmark::kMillisecond);

}  // namespace
