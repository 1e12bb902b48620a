// A child process runs an application whose block stores its count on every pass and
// is killed with SIGKILL at random moments; after each kill the block's storage file
// is whole (the old content or the new one), and a new start continues from it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "VanuCore/core/SystemTime.h"
#include "tests/logics/LogicsFixtures.h"
#include "tests/support/CrashKit.h"

namespace logics_test {
namespace {

namespace fs = std::filesystem;

constexpr int kKills = 100;

std::string Document() {
    return "{\"version\":3,\"file\":{\"uuid\":\"11111111-2222-4333-8444-555555555555\",\"name\":\"Main\","
           "\"storageInterval\":60,\"block\":[" +
           Block(1, kCounter, ",\"constant\":{\"SaveNow\":true}") + "]}}";
}

LogicsApp* Open(Logics* module) {
    json_t* doc = json_loads(Document().c_str(), 0, nullptr);
    LogicsApp* app = nullptr;
    const int rc = LogicsApp_Initialize(module, nullptr, doc, nullptr, nullptr, &app);
    json_decref(doc);
    return rc == 0 ? app : nullptr;
}

// Tells the parent through ready once its application stands, then writes until killed.
[[noreturn]] void StoreForever(int ready) {
    if (freopen("/dev/null", "w", stdout) == nullptr) _exit(2);
    SystemClockManual clock{1800000000000ull, 100000, 0};
    SystemClock_UseManual(&clock);
    Logics module;
    if (OpenTestModule(&module) != 0) _exit(3);
    LogicsApp* app = Open(&module);
    if (app == nullptr) _exit(4);
    // A larger file makes a torn write likely if the write were in place.
    LogicsBlock_SetStorageValue(LogicsApp_GetBlock(app, 1), "pad", json_string(std::string(6000, 'p').c_str()), 1);
    // The first pass stores the count beside the pad: only then may a kill find the file.
    LogicsApp_Pass(app, 200000);
    const char byte = 1;
    if (write(ready, &byte, 1) != 1) _exit(7);
    for (u64 ms = 200020;; ms += 20) LogicsApp_Pass(app, ms);
}

class LogicsAppCrash : public TempFolderTest {};

TEST_F(LogicsAppCrash, KilledWritersLeaveAWholeStorageFile) {
    const std::string path = "Logics/storage/" + BlockUUID(1) + ".json";
    int kills = 0;
    int seen = 0;
    double last = 0;
    CrashKit_KillRepeatedly(
        kKills, 60, StoreForever,
        [&](int kill) {
            if (!fs::exists(path)) return;
            seen++;
            json_error_t error;
            json_t* loaded = json_load_file(path.c_str(), 0, &error);
            ASSERT_NE(loaded, nullptr) << "torn after kill " << kill << ": " << error.text;
            EXPECT_TRUE(json_is_number(json_object_get(loaded, "count")));
            EXPECT_EQ(strlen(json_string_value(json_object_get(loaded, "pad"))), 6000u);
            last = json_number_value(json_object_get(loaded, "count"));
            json_decref(loaded);
            ASSERT_FALSE(fs::exists(path + ".bad"));
        },
        &kills);
    EXPECT_GE(kills, kKills);
    EXPECT_GT(seen, kKills / 2);
    // A start after the last kill continues from the stored count.
    Logics module;
    ASSERT_EQ(OpenTestModule(&module), 0);
    LogicsApp* app = Open(&module);
    ASSERT_NE(app, nullptr);
    EXPECT_DOUBLE_EQ(Instance<Counter>(app, 1)->count, last);
    LogicsApp_Dispose(app);
    CloseTestModule(&module);
}

}  // namespace
}  // namespace logics_test
