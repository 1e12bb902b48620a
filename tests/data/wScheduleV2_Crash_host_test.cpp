// A child process rewrites two schedules, alternating between an old and a new set
// of items, and is killed with SIGKILL at random moments; after each kill both
// files open with exactly one of the two sets.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "VanuCore/data/wScheduleV2.h"
#include "tests/data/ScheduleFixtures.h"
#include "tests/support/CrashKit.h"

namespace schedule_test {
namespace {

constexpr int kKills = 200;
const char* const kIds[] = {"5c1e0d2a-7b3f-4e61-9a0c-1d2e3f405060", "5c1e0d2a-7b3f-4e61-9a0c-1d2e3f405061"};

// Set 0 yields three items and set 1 seven, so the count alone tells which set a file holds. Ids
// come from set * 100 + i, giving endings 0 to 2 or 100 to 106, with none shared.
std::string Items(int set) {
    std::string items;
    const int count = set == 0 ? 3 : 7;
    for (int i = 0; i < count; i++) {
        char id[40];
        snprintf(id, sizeof(id), "0a1b2c3d-0000-4000-8000-%012d", set * 100 + i);
        items += (i > 0 ? "," : "") + WeekItem(id, kWeekdays, kMorning, "[]", "2024-01-01", "", std::string(400, 'x'));
    }
    return items;
}

// Leaves only by a kill or through _exit, which skips the exit handlers and stdio flushing
// inherited from the parent; each failing step has its own exit code.
[[noreturn]] void SaveForever(int ready) {
    if (freopen("/dev/null", "w", stdout) == nullptr) _exit(2);
    wScheduleV2* s[2] = {nullptr, nullptr};
    for (int k = 0; k < 2; k++)
        if (wScheduleV2_Initialize(nullptr, kIds[k], "Crash", nullptr, &s[k]) != 0) _exit(3);
    const char byte = 1;
    if (write(ready, &byte, 1) != 1) _exit(7);
    wString failed;
    if (wString_Initialize(&failed, 8) != 0) _exit(4);
    // Even rounds write set 0, odd rounds set 1; wrapping of n keeps the alternation, as the u32
    // range is even.
    for (u32 n = 0;; n++) {
        const std::string request = "{\"version\":2,\"items\":[" + Items(n % 2) + "]}";
        // The files are written in turn, so a kill can leave them on different sets.
        for (int k = 0; k < 2; k++)
            if (wScheduleV2_ApplyWrite(s[k], request.c_str(), &failed) != 0) _exit(5);
    }
}

class ScheduleCrash : public ScheduleTest {};

TEST_F(ScheduleCrash, KilledWritersLeaveOldOrNewItems) {
    for (const char* id : kIds)
        ASSERT_TRUE(WriteWholeFile(std::string("Schedules/") + id + ".json", ScheduleFile(id, Items(0))));
    int kills = 0;
    int changed = 0;
    CrashKit_KillRepeatedly(
        kKills, 90, SaveForever,
        [&](int kill) {
            for (const char* id : kIds) {
                wScheduleV2* s = nullptr;
                // ASSERT_EQ returns only from the inner lambda, hence the null check before s is
                // read.
                std::string log = CapturedOutput([&] { ASSERT_EQ(wScheduleV2_Initialize(nullptr, id, "Crash", nullptr, &s), 0); });
                ASSERT_NE(s, nullptr);
                EXPECT_TRUE(s->items.count == 3 || s->items.count == 7) << "kill " << kill << ": " << s->items.count;
                // Counts files, so one kill can add two.
                if (s->items.count == 7) changed++;
                EXPECT_EQ(log.find("Warning! Found errors"), std::string::npos) << "kill " << kill;
                EXPECT_EQ(access((std::string("Schedules/") + id + ".json.bad").c_str(), F_OK), -1) << "kill " << kill;
                wScheduleV2_Dispose(s);
            }
        },
        &kills);
    EXPECT_GE(kills, kKills);
    // Without this, a child that never stored set 1 would pass on the seeded three items.
    EXPECT_GT(changed, 0);
}

}  // namespace
}  // namespace schedule_test
