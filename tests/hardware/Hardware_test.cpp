// The board link against a board played by the test: settings records and
// messages are built from the board protocol's layouts, what the link sends is
// read back from its transport.
#include "VanuCore/hardware/Hardware.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <string>
#include <vector>

#include "VanuCore/virtual/VirtualManager.h"
#include "tests/hardware/BoardFixture.h"

namespace board_test {
namespace {

TEST(HardwareSettings, RoundTripsTheLayoutAndRefusesEachShortField) {
    const Bytes layout = Settings(0x0102030405060708ull, 0x0A0B, 0x11223344, "develop");
    ASSERT_EQ(layout.size(), 32u);
    Buffer b;
    Buffer_Allocate(&b, 64, 1);
    Buffer_AddBuffer(&b, layout.data(), 32);
    HardwareSettings s;
    ASSERT_EQ(Hardware_ReadBuffer(&b, &s), 0);
    EXPECT_EQ(s.saveTime, 0x0102030405060708ull);
    EXPECT_EQ(s.peripherals, 0x0A0B);
    EXPECT_EQ(s.fwTarget, 0x11223344u);
    EXPECT_STREQ(s.fwRelease, "develop");
    Buffer_Reset(&b);
    ASSERT_EQ(Hardware_WriteBuffer(&s, &b), 0);
    EXPECT_EQ(Bytes(b.storage, b.storage + b.length), layout);

    // Cut after n bytes: the code of the first field that is missing.
    const struct {
        size_t keep;
        int code;
    } cuts[] = {{0, -1}, {1, -3}, {8, -3}, {9, -4}, {10, -4}, {11, -5}, {14, -5}, {15, -6}, {31, -6}};
    for (const auto& c : cuts) {
        Buffer_Reset(&b);
        Buffer_AddBuffer(&b, layout.data(), static_cast<u32>(c.keep));
        EXPECT_EQ(Hardware_ReadBuffer(&b, &s), c.code) << c.keep;
    }
    Buffer_Reset(&b);
    const Bytes v3 = Settings(1, 1, 1, "x", 3);
    Buffer_AddBuffer(&b, v3.data(), 32);
    EXPECT_EQ(Hardware_ReadBuffer(&b, &s), -2);
    Buffer_Free(&b);
}

class HardwareTest : public BoardTest {};

TEST_F(HardwareTest, FirstStartWritesDefaultsAndAdoptsTheBoardsCountAnswer) {
    Open();
    // The master never keeps "stable": its defaults end as "develop", saved now.
    Bytes stored = FileBytes("/device");
    ASSERT_EQ(stored.size(), 32u);
    EXPECT_EQ(stored, Settings(clock_.realtimeMS, 0, 0, "develop"));
    EXPECT_STREQ(hw_->boardInfo.fwRelease, "develop");
    ASSERT_NE(hw_->virtualDevice, nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(hw_->virtualDevice->json, "name")), "I/O Controller");

    // Nothing before 1000 ms, then one "Device" request every 6000 ms until in step.
    Step(990);
    EXPECT_TRUE(Only(Pull(), ComMessage_Type_Request, "Device").empty());
    Step(10);
    auto first = Only(Pull(), ComMessage_Type_Request, "Device");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].body, Settings(ReadU64(stored.data() + 1), 0, 0, "develop"));
    Step(5990);
    EXPECT_TRUE(Only(Pull(), ComMessage_Type_Request, "Device").empty());
    Step(10);
    auto second = Only(Pull(), ComMessage_Type_Request, "Device");
    ASSERT_EQ(second.size(), 1u);

    // The board's counts differ: it answers 3 with its record, which is adopted whole.
    const Bytes board = Settings(1000, 24, 1, "stable");
    AnswerDevice(second[0], 3, board);
    EXPECT_EQ(hw_->synced, 1);
    EXPECT_EQ(FileBytes("/device"), board);
    EXPECT_EQ(hw_->peripherals.count, 24);
    EXPECT_EQ(hw_->boardInfo.fwTarget, 1u);
    EXPECT_STREQ(hw_->boardInfo.fwRelease, "stable");
    for (u16 i = 0; i < 24; i++) {
        Peripheral* p = Hardware_GetPeripheral(hw_, i);
        ASSERT_NE(p, nullptr) << i;
        EXPECT_NE(p->point, nullptr) << i;
        EXPECT_EQ(FileBytes(("/PIO/" + std::to_string(i) + ".pio").c_str()).empty(), false) << i;
    }
    // In step: no further "Device" requests.
    Step(13000);
    EXPECT_TRUE(Only(Pull(), ComMessage_Type_Request, "Device").empty());
}

TEST_F(HardwareTest, AnswersTheBoardsDeviceRequestsByTheirSaveTime) {
    WriteFile("/device", Settings(5000, 2, 0, "develop"));
    Open();
    ASSERT_EQ(hw_->peripherals.count, 2);
    const Bytes before = FileBytes("/device");
    struct Case {
        u64 saveTime;
        u16 count;
        i8 code;
        bool adopted;
    };
    // The master takes the board's count before the times are compared.
    const Case cases[] = {{4000, 3, 2, false}, {5000, 2, 1, false}, {7000, 4, 0, true}};
    for (const Case& c : cases) {
        Pull();
        ASSERT_EQ(Deliver(ComMessage_Type_Request, "Device", Settings(c.saveTime, c.count, 9, "beta")), 1);
        auto answers = Only(Pull(), ComMessage_Type_Response);
        ASSERT_EQ(answers.size(), 1u) << c.saveTime;
        ASSERT_GE(answers[0].body.size(), 1u);
        EXPECT_EQ(static_cast<i8>(answers[0].body[0]), c.code) << c.saveTime;
        if (c.code == 2) {
            // Its own record follows, carrying the board's count; nothing is saved.
            EXPECT_EQ(Bytes(answers[0].body.begin() + 1, answers[0].body.end()), Settings(5000, 3, 0, "develop"));
            EXPECT_EQ(FileBytes("/device"), before);
            EXPECT_EQ(hw_->synced, 0);
        } else {
            EXPECT_EQ(answers[0].body.size(), 1u);
            EXPECT_EQ(hw_->synced, 1);
        }
        if (c.adopted) {
            EXPECT_EQ(FileBytes("/device"), Settings(7000, 4, 9, "beta"));
            EXPECT_EQ(hw_->peripherals.count, 4);
        }
    }
    // An unreadable record is answered -2.
    Pull();
    Deliver(ComMessage_Type_Request, "Device", {4, 0, 0});
    auto answers = Only(Pull(), ComMessage_Type_Response);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].body, Bytes{0xFE});
}

TEST_F(HardwareTest, CrossingDeviceRequestsEndWithOneRecordOnBothSides) {
    WriteFile("/device", Settings(5000, 0, 0, "develop"));
    Open();
    Step(1000);
    auto own = Only(Pull(), ComMessage_Type_Request, "Device");
    ASSERT_EQ(own.size(), 1u);
    // The board's own request crosses it: older, another count. The controller takes
    // the count and tells the board its record (5000, "develop") is newer...
    Deliver(ComMessage_Type_Request, "Device", Settings(3000, 2, 1, "stable"));
    auto answer = Only(Pull(), ComMessage_Type_Response);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].body[0], 2);
    // ...while the board answers the controller's request with 3 and its record,
    // which the controller adopts. The board adopts the controller's: the two crossed.
    AnswerDevice(own[0], 3, Settings(3000, 2, 1, "stable"));
    EXPECT_EQ(FileBytes("/device"), Settings(3000, 2, 1, "stable"));
    EXPECT_EQ(hw_->synced, 0);
    // So one more exchange follows, and the board's newer record settles both.
    Step(6000);
    own = Only(Pull(), ComMessage_Type_Request, "Device");
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].body, Settings(3000, 2, 1, "stable"));
    AnswerDevice(own[0], 2, Settings(5000, 2, 0, "develop"));
    EXPECT_EQ(hw_->synced, 1);
    EXPECT_EQ(FileBytes("/device"), Settings(5000, 2, 0, "develop"));
}

TEST_F(HardwareTest, DeviceAnswersThatChangeNothing) {
    WriteFile("/device", Settings(5000, 1, 0, "develop"));
    Open();
    const Bytes before = FileBytes("/device");
    Step(1000);
    auto r = Only(Pull(), ComMessage_Type_Request, "Device");
    ASSERT_EQ(r.size(), 1u);
    // An error code and an unreadable record leave the link out of step and unchanged.
    AnswerDevice(r[0], -1);
    EXPECT_EQ(hw_->synced, 0);
    Step(6000);
    r = Only(Pull(), ComMessage_Type_Request, "Device");
    ASSERT_EQ(r.size(), 1u);
    AnswerDevice(r[0], 2, {4, 0, 0});
    EXPECT_EQ(hw_->synced, 0);
    EXPECT_EQ(FileBytes("/device"), before);
    // A release that is no plain name never reaches the board info.
    Step(6000);
    r = Only(Pull(), ComMessage_Type_Request, "Device");
    ASSERT_EQ(r.size(), 1u);
    AnswerDevice(r[0], 2, Settings(9000, 1, 0, "../../etc"));
    EXPECT_EQ(hw_->synced, 1);
    EXPECT_STREQ(hw_->boardInfo.fwRelease, "");
}

class HardwarePeripheralsTest : public BoardTest {
protected:
    // Two peripherals from stored records: 0 a digital input, 1 a digital output.
    void SetUp() override {
        BoardTest::SetUp();
        HWFS_MakeDir(&fs_, "/PIO");
        WriteFile("/PIO/0.pio", PioRecord(100, 2, 0, 1, "DI0", TypePart(2)));
        WriteFile("/PIO/1.pio", PioRecord(100, 3, 0, 2, "DO0", TypePart(3)));
        WriteFile("/device", Settings(5000, 2, 0, "develop"));
        Open();
        ASSERT_EQ(hw_->peripherals.count, 2);
        Sync();
        // The peripherals' own exchange: each answered "No change".
        for (int i = 0; i < 4; i++) {
            Step(10);
            for (const Sent& s : Only(Pull(), ComMessage_Type_Request, "Peripheral"))
                Deliver(ComMessage_Type_Response, nullptr, {1}, &s.id);
        }
        Pull();
    }
};

TEST_F(HardwarePeripheralsTest, BoardValuesReachThePeripheralAndItsPoint) {
    Peripheral* in = Hardware_GetPeripheral(hw_, 0);
    EXPECT_EQ(Deliver(ComMessage_Type_NONE, nullptr, PushBool(0, 1)), 1);
    ASSERT_EQ(in->remote.type, ComValue_Type_BOOL);
    EXPECT_EQ(in->remote.value.boolean, 1);
    Step(10);
    EXPECT_EQ(Text(in->point->current), "BOOL(True)");

    // The same value again does not count as a new report.
    in->remoteUpdated = 0;
    Deliver(ComMessage_Type_NONE, nullptr, PushBool(0, 1));
    EXPECT_EQ(in->remoteUpdated, 0);
    // A value for an unknown index and an unreadable one are dropped.
    Deliver(ComMessage_Type_NONE, nullptr, PushBool(7, 0));
    Deliver(ComMessage_Type_NONE, nullptr, {0, 0, 9});
    EXPECT_EQ(in->remote.value.boolean, 1);
    // A board number becomes the peripheral's type: 2.5 as a BOOL is true.
    Deliver(ComMessage_Type_NONE, nullptr, PushDouble(0, 0.0));
    EXPECT_EQ(in->remote.value.boolean, 0);
}

TEST_F(HardwarePeripheralsTest, PushesSetValuesEveryTenSecondsAndNeverANone) {
    Peripheral* out = Hardware_GetPeripheral(hw_, 1);
    // The output's point holds no value: nothing goes out for it.
    Step(10);
    auto pushes = Only(Pull(), ComMessage_Type_NONE);
    for (const Sent& s : pushes) EXPECT_NE(s.body.size() >= 2 ? s.body[1] : 0xFF, 1) << "pushed a NONE";
    const ComValue on = V("BOOL(True)");
    ASSERT_EQ(Peripheral_TakeOwnership(out, nullptr, this), 0);
    Peripheral_SetValue(out, &on);
    pushes = Only(Pull(), ComMessage_Type_NONE);
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].body, PushBool(1, 1));
    // Repeated after 10000 ms, not before.
    Step(9990);
    EXPECT_TRUE(Only(Pull(), ComMessage_Type_NONE).empty());
    Step(10);
    pushes = Only(Pull(), ComMessage_Type_NONE);
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].body, PushBool(1, 1));
    Peripheral_ReleaseOwnership(out, nullptr, this);
}

TEST_F(HardwarePeripheralsTest, AShrinkingCountDropsEveryReferenceToTheRemovedPeripheral) {
    Peripheral* last = Hardware_GetPeripheral(hw_, 1);
    struct Holder {
        Peripheral* held;
        static void Lost(void* o, Peripheral*) { static_cast<Holder*>(o)->held = nullptr; }
    } holder{last};
    ASSERT_EQ(Peripheral_TakeOwnership(last, nullptr, &holder, Holder::Lost), 0);
    // The push cursor and the syncing peripheral both point at it.
    last->syncState = PeripheralSyncState_NeedSync;
    Step(10);
    ASSERT_EQ(hw_->syncingPeripheral, last);
    for (int i = 0; i < 3 && (hw_->pushCursor == nullptr || hw_->pushCursor->item != last); i++) Pull(1);
    // A newer board record with one peripheral fewer.
    Deliver(ComMessage_Type_Request, "Device", Settings(9000, 1, 0, "develop"));
    EXPECT_EQ(hw_->peripherals.count, 1);
    EXPECT_EQ(Hardware_GetPeripheral(hw_, 1), nullptr);
    EXPECT_EQ(holder.held, nullptr);
    EXPECT_EQ(hw_->syncingPeripheral, nullptr);
    // The link goes on over what is left (a dangling pointer would trip the sanitizer).
    Step(2000);
    Pull();
    Deliver(ComMessage_Type_NONE, nullptr, PushBool(1, 1));
}

TEST_F(HardwareTest, APeripheralsPointFollowsTheRecordTheBoardSends) {
    // A count from the board before its records: the new peripheral's point is made
    // from default settings, without a name.
    WriteFile("/device", Settings(5000, 1, 0, "develop"));
    Open();
    Peripheral* p = Hardware_GetPeripheral(hw_, 0);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->point, nullptr);
    EXPECT_STREQ(p->point->name, "");
    Sync();
    Step(10);
    auto requests = Only(Pull(), ComMessage_Type_Request, "Peripheral");
    ASSERT_EQ(requests.size(), 1u);
    Bytes answer{2};
    const Bytes record = PioRecord(900, 2, 3, 1, "DI3", TypePart(2));
    answer.insert(answer.end(), record.begin(), record.end());
    Deliver(ComMessage_Type_Response, nullptr, answer, &requests[0].id);
    EXPECT_STREQ(p->settings.name, "DI3");
    ASSERT_NE(p->point, nullptr);
    EXPECT_STREQ(p->point->name, "DI3");
    EXPECT_EQ(p->point->direction, 1u);
    EXPECT_EQ(hw_->virtualDevice->points.count, 1);
    // A value the board then pushes reaches the point under its name.
    Deliver(ComMessage_Type_NONE, nullptr, PushBool(0, 1));
    Step(10);
    VirtualPoint* point = nullptr;
    ASSERT_EQ(VirtualDevice_GetPoint(hw_->virtualDevice, "DI3", &point), 0);
    EXPECT_EQ(Text(point->current), "BOOL(True)");
}

TEST_F(HardwareTest, SlaveRoleAnswersADifferentCountWithItsRecord) {
    WriteFile("/device", Settings(5000, 0, 0, "stable"));
    Open(HardwareRole_Slave);
    EXPECT_STREQ(hw_->settings.fwRelease, "stable");  // only the master moves to "develop"
    Deliver(ComMessage_Type_Request, "Device", Settings(9000, 3, 0, "develop"));
    auto answers = Only(Pull(), ComMessage_Type_Response);
    ASSERT_EQ(answers.size(), 1u);
    Bytes expect{3};
    const Bytes own = Settings(5000, 0, 0, "stable");
    expect.insert(expect.end(), own.begin(), own.end());
    EXPECT_EQ(answers[0].body, expect);
    EXPECT_EQ(hw_->synced, 0);
}

TEST_F(HardwareTest, FirmwareAndUnknownMessagesOnlyLog) {
    Open();
    Bytes firmware{1, 3, 4};
    for (char c : std::string("IOB-1")) firmware.push_back(static_cast<u8>(c));
    firmware.insert(firmware.end(), {0, 2, 1});
    AddU32(firmware, 77);
    testing::internal::CaptureStdout();
    Deliver(ComMessage_Type_NONE, "Firmware", firmware);
    Deliver(ComMessage_Type_NONE, "Firmware", {2});
    Deliver(ComMessage_Type_NONE, "Firmware", {});
    Bytes longName{1, 0, 0};
    longName.insert(longName.end(), 40, 'A');
    longName.push_back(0);
    Deliver(ComMessage_Type_NONE, "Firmware", longName);
    Deliver(ComMessage_Type_NONE, "Whatever", {1, 2, 3});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Firmware: 3, 4, IOB-1, 2, 1, 77"), std::string::npos) << out;
    EXPECT_NE(out.find("Unknown message version! > 2"), std::string::npos);
    EXPECT_NE(out.find("Failed to read version from message!"), std::string::npos);
    EXPECT_NE(out.find("Model name is too long!"), std::string::npos);
}

TEST_F(HardwareTest, SearchesByTypeChannelDirectionAndName) {
    HWFS_MakeDir(&fs_, "/PIO");
    WriteFile("/PIO/0.pio", PioRecord(100, 2, 3, 1, "DI3", TypePart(2)));
    WriteFile("/PIO/1.pio", PioRecord(100, 10, 0, 1, "INT/RTC", TypePart(10)));
    WriteFile("/device", Settings(5000, 2, 0, "develop"));
    Open();
    EXPECT_EQ(Hardware_SearchPeripheral(hw_, 2, 3, 1), Hardware_GetPeripheral(hw_, 0));
    EXPECT_EQ(Hardware_SearchPeripheral(hw_, 2, 3, 2), nullptr);
    EXPECT_EQ(Hardware_SearchPeripheralByName(hw_, "INT/RTC"), Hardware_GetPeripheral(hw_, 1));
    EXPECT_EQ(Hardware_SearchPeripheralByName(hw_, "INT/rtc"), nullptr);
    EXPECT_EQ(Hardware_SearchPeripheral(nullptr, 2, 3, 1), nullptr);
}

TEST_F(HardwareTest, DisposingUnregistersTheModelAndAStartAfterItBuildsTheDeviceAgain) {
    HWFS_MakeDir(&fs_, "/PIO");
    WriteFile("/PIO/0.pio", PioRecord(100, 2, 3, 1, "DI3", TypePart(2)));
    WriteFile("/device", Settings(5000, 1, 0, "develop"));
    Open();
    ASSERT_NE(VirtualManager_GetModel("IO"), nullptr);
    json_t* handle = Hardware_GetHandle(hw_);
    EXPECT_EQ(Dump(handle), "{\"version\":1}");
    json_decref(handle);
    const std::string id = hw_->virtualDevice->id.text;
    Hardware_DisposePtr(&hw_);
    g_Hardware = nullptr;
    // The device goes with its model (its file stays): a device left behind would
    // point at the freed model.
    EXPECT_EQ(VirtualManager_GetModel("IO"), nullptr);
    VirtualDevice* device = nullptr;
    EXPECT_EQ(VirtualManager_GetDeviceByID(id.c_str(), &device), 1);
    EXPECT_EQ(ReadWholeFile("virtual/" + id + ".IO").empty(), false);
    // A later start makes it again, with one point per peripheral, not two.
    Open();
    ASSERT_NE(hw_->virtualDevice, nullptr);
    EXPECT_EQ(hw_->virtualDevice->points.count, 1);
}

}  // namespace
}  // namespace board_test
