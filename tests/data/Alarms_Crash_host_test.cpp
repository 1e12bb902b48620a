// A child process toggles alarms (signing, blocking) and writes their files as fast
// as the save window lets it, and is killed with SIGKILL at random moments; after
// each kill every ".alarm" file parses and a new start loads every static one.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/data/Alarms.h"
#include "tests/support/CrashKit.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr int kKills = 200;
constexpr int kAlarms = 8;

// Tells the parent through ready once its definitions stand, then changes them and
// writes until killed. The manual clock moves 5 s a round, so every round writes.
[[noreturn]] void ToggleForever(int ready) {
    if (freopen("/dev/null", "w", stdout) == nullptr) _exit(2);
    SystemClockManual clock{1800000000000ull, 100000, 0};
    SystemClock_UseManual(&clock);
    g_Alarms_SpawnSession = nullptr;
    if (Alarms_Initialize() != 0) _exit(3);
    for (int i = 0; i < kAlarms; i++) {
        const std::string id = "dyn" + std::to_string(i);
        json_t* object = json_pack("{s:s, s:b, s:s}", "id", id.c_str(), "dynamic", 1, "description",
                                   std::string(1500, 'd').c_str());
        if (Alarms_CreateDefinition(object) != 0) _exit(4);
        json_decref(object);
    }
    const char byte = 1;
    if (write(ready, &byte, 1) != 1) _exit(7);
    for (u32 n = 0;; n++) {
        for (int i = 0; i < kAlarms; i++) {
            const std::string id = "dyn" + std::to_string(i);
            Alarms_SetState(id.c_str(), n % 2);
            Alarms_Sign(id.c_str());
            if (n % 3 == 0) Alarms_Block(id.c_str()); else Alarms_Unblock(id.c_str());
        }
        clock.monotonicMS += Alarms_SaveMS;
        Alarms_Work(clock.monotonicMS);
    }
}

class AlarmsCrash : public TempFolderTest {};

TEST_F(AlarmsCrash, KilledWritersLeaveEveryAlarmFileWhole) {
    ASSERT_EQ(mkdir("alarms", 0755), 0);
    ASSERT_TRUE(WriteWholeFile("alarms/static.alarm", R"J({"title":"kept"})J"));
    int kills = 0;
    int seenFiles = 0;
    CrashKit_KillRepeatedly(
        kKills, 90, ToggleForever,
        [&](int kill) {
            for (const auto& entry : fs::directory_iterator("alarms")) {
                if (entry.path().extension() != ".alarm") continue;
                seenFiles++;
                json_error_t error;
                json_t* loaded = json_load_file(entry.path().c_str(), 0, &error);
                ASSERT_NE(loaded, nullptr) << entry.path() << " torn after kill " << kill << ": " << error.text;
                json_decref(loaded);
            }
            ASSERT_FALSE(fs::exists("alarms/static.alarm.bad")) << "a start found a torn file";
        },
        &kills);
    EXPECT_GE(kills, kKills);
    EXPECT_GT(seenFiles, kKills);
    // Temporary files a kill left behind are not taken for definitions.
    g_Alarms_SpawnSession = nullptr;
    ASSERT_EQ(Alarms_Initialize(), 0);
    EXPECT_EQ(g_Alarms->definitions.count, 1);
    EXPECT_NE(Alarms_FindDefinition("static"), nullptr);
    Alarms_Dispose();
    g_Alarms_SpawnSession = VanuCore_SpawnSession;
}

}  // namespace
