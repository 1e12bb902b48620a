// A child process saves a device file and a pending-data file in a loop and is
// killed with SIGKILL at random moments; after each kill every file there must be
// whole: the old content or the new one, never a torn one.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "VanuCore/virtual/VirtualManager.h"
#include "tests/support/CrashKit.h"
#include "tests/virtual/VirtualFixtures.h"

namespace {

namespace fs = std::filesystem;

constexpr char kDevice[] = "5d6e7f80-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
constexpr int kKills = 200;

// Tells the parent through ready once its device stands, then writes until killed.
[[noreturn]] void SaveForever(int ready) {
    if (freopen("/dev/null", "w", stdout) == nullptr) _exit(2);
    SystemClock_SetSource(nullptr);
    if (VirtualManager_Initialize() != 0) _exit(3);
    TestModel model;
    model.Register();
    std::string points = "[";
    for (int i = 0; i < 40; i++) points += std::string(i ? "," : "") + R"J({"name":"p)J" + std::to_string(i) + R"J(","type":10,"direction":1})J";
    points += "]";
    json_t* json = json_pack("{s:s, s:s, s:{s:o}}", "id", kDevice, "name", "crash", "data", "points",
                             json_loads(points.c_str(), 0, nullptr));
    VirtualDevice* device = nullptr;
    if (VirtualManager_CreateDevice("test", json, &device) != 0) _exit(4);
    const char byte = 1;
    if (write(ready, &byte, 1) != 1) _exit(7);
    for (u32 n = 0;; n++) {
        for (LinkedListNode* p = device->points.head; p != nullptr; p = p->next) {
            ComValue v;
            ComValue_Clear(&v);
            ComValue_SetFloat(&v, static_cast<float>(n), 1);
            VirtualPoint_SetValue(static_cast<VirtualPoint*>(p->item), &v);
        }
        if (VirtualDevice_SaveFile(device, VirtualDevice_NeedSaveReason_ValueChanged) != 0) _exit(5);
        json_t* pending = json_pack("{s:i, s:s}", "round", static_cast<int>(n), "pad", std::string(2000, 'x').c_str());
        if (VirtualDevice_SetData(device, pending) != 0) _exit(6);
        json_decref(pending);
    }
}

class VirtualDeviceCrash : public TempFolderTest {};

TEST_F(VirtualDeviceCrash, KilledWritersNeverLeaveATornDeviceFile) {
    const std::string file = std::string("virtual/") + kDevice + ".test";
    const std::string save = std::string("virtual/") + kDevice + ".save";
    int kills = 0;
    int seenFiles = 0;
    int seenPending = 0;
    CrashKit_KillRepeatedly(
        kKills, 90, SaveForever,
        [&](int kill) {
            for (const std::string& path : {file, save}) {
                if (!fs::exists(path)) continue;
                seenFiles++;
                json_error_t error;
                json_t* loaded = json_load_file(path.c_str(), 0, &error);
                ASSERT_NE(loaded, nullptr) << path << " torn after kill " << kill << ": " << error.text;
                if (path == file) {
                    EXPECT_STREQ(json_string_value(json_object_get(loaded, "id")), kDevice);
                    EXPECT_EQ(json_object_size(json_object_get(loaded, "values")) % 40, 0u);
                } else {
                    EXPECT_TRUE(json_is_integer(json_object_get(loaded, "round")));
                    seenPending++;
                }
                json_decref(loaded);
            }
            ASSERT_FALSE(fs::exists(file + ".bad")) << "a start found a torn file";
        },
        &kills);
    EXPECT_GE(kills, kKills);
    EXPECT_GE(seenFiles, kKills);
    EXPECT_GT(seenPending, kKills / 2);  // the pending file is written from the first round on
}

}  // namespace
