// The hardware master: the "Discover" answer built from its layout, and the hourly
// clock check between the system clock, the board's "INT/RTC" and NTP.
#include "VanuCore/hardware/HardwareMaster.h"

#include <gtest/gtest.h>

#include <string>

#include "VanuCore/com/wComSession.h"
#include "VanuCore/core/Scheduler.h"
#include "VanuCore/core/VanuCore.h"
#include "tests/hardware/BoardFixture.h"

namespace board_test {
namespace {

// Puts one clock peripheral, "INT/RTC", into the board's stored files and fills the master by hand
// with the hardware and a session. HardwareMaster_Initialize is not run on this master, so the
// tests call its handlers directly.
class HardwareMasterTest : public BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        HWFS_MakeDir(&fs_, "/PIO");
        WriteFile("/PIO/0.pio", PioRecord(100, 10, 0, 1, "INT/RTC", TypePart(10)));
        WriteFile("/device", Settings(5000, 1, 0, "develop"));
        Open();
        clockPeripheral_ = Hardware_SearchPeripheralByName(hw_, "INT/RTC");
        ASSERT_NE(clockPeripheral_, nullptr);
        // The cloud session stands in on the link's own device, so its answers can be pulled.
        master_.hardware = hw_;
        ComValue function;
        ComValue channel;
        ComValue_Clear(&function);
        ComValue_Clear(&channel);
        ComValue_SetString(&function, "Hardware", 0);
        ComValue_SetUInt8(&channel, 1);
        ASSERT_EQ(wComDevice_CreateSession(hw_->device, HardwareMaster_SessionUUID, &function, &channel, nullptr,
                                           &master_.session),
                  0);
        // The configuration is global, so the old pointer is kept and each test starts with none.
        // A test may set its own; TearDown frees it, and json_decref accepts null when none was
        // set.
        savedConfig_ = g_VanuCore.config;
        g_VanuCore.config = nullptr;
    }
    void TearDown() override {
        json_decref(g_VanuCore.config);
        g_VanuCore.config = savedConfig_;
        wComDevice_DestroySession(hw_->device, master_.session);
        BoardTest::TearDown();
    }
    std::vector<Sent> Discover(const Bytes& body) {
        // Drops what is still waiting on the link, so the returned responses belong to this
        // request alone. The handler must return 1 even for a body it leaves unanswered; a refusal
        // shows only as an empty list.
        Pull();
        ComMessage m;
        ComMessage_Initialize(&m, ComMessage_Type_Request, -1);
        ComMessage_SetMethodString(&m, "Discover");
        m.id.type = ComValue_Type_UI16;
        m.id.size = 2;
        m.id.value.ui16 = 77;
        Buffer_AddBuffer(&m.buffer, body.data(), static_cast<u32>(body.size()));
        EXPECT_EQ(HardwareMaster_MessageReceived(&master_, &m, clock_.monotonicMS), 1);
        ComMessage_Dispose(&m);
        return Only(Pull(), ComMessage_Type_Response);
    }
    // Plays a time report from the board, in milliseconds. Clearing value afterwards matters: if
    // it holds anything after the callback, the callback wrote it.
    void BoardTime(u64 ms) {
        const ComValue v = V(("UI64(" + std::to_string(ms) + ")").c_str());
        ASSERT_EQ(Peripheral_SetRemote(clockPeripheral_, &v), 0);
        ComValue_Clear(&clockPeripheral_->value);
    }

    HardwareMaster master_{};
    Peripheral* clockPeripheral_ = nullptr;
    json_t* savedConfig_ = nullptr;
};

TEST_F(HardwareMasterTest, AnswersDiscoverWithIdentifierNameAndArea) {
    g_VanuCore.config = json_pack("{s:s, s:i}", "name", "Boiler room", "area", 5);
    for (int i = 0; i < 16; i++) hw_->hardwareID[i] = static_cast<u8>(0xA0 + i);
    auto answers = Discover({1});
    ASSERT_EQ(answers.size(), 1u);
    // The body is the version byte, 16 identifier bytes, then the name and the area as
    // zero-terminated texts: 1 + 16 + 11 + 1 + 1 = 30 bytes here.
    Bytes expect{1};
    for (int i = 0; i < 16; i++) expect.push_back(static_cast<u8>(0xA0 + i));
    for (char c : std::string("Boiler room")) expect.push_back(static_cast<u8>(c));
    expect.push_back(0);
    expect.push_back(0);  // "area" is a number: an empty text
    EXPECT_EQ(answers[0].body, expect);

    // Another version, or none, is not answered; other methods are left alone.
    EXPECT_TRUE(Discover({2}).empty());
    EXPECT_TRUE(Discover({}).empty());
    ComMessage other;
    ComMessage_Initialize(&other, ComMessage_Type_Request, -1);
    ComMessage_SetMethodString(&other, "Read");
    testing::internal::CaptureStdout();
    EXPECT_EQ(HardwareMaster_MessageReceived(&master_, &other, clock_.monotonicMS), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("HardwareMaster_MessageReceived"), std::string::npos);
    ComMessage_Dispose(&other);
}

TEST_F(HardwareMasterTest, ClockCheckSetsTheBoardOnlyBeyondFourSeconds) {
    const u64 board = clock_.realtimeMS;
    struct Case {
        i64 ntpMinusBoard;
        bool boardSet;
    };
    // The limit is strict and works both ways: 4000 ms apart leaves the board alone, 4001 ms sets
    // it to the NTP time. The board's time equals the system's throughout, so the system clock
    // gives no reason for a change.
    const Case cases[] = {{4000, false}, {-4000, false}, {4001, true}, {-4001, true}, {0, false}};
    for (const Case& c : cases) {
        BoardTime(board);
        const u64 ntp = static_cast<u64>(static_cast<i64>(board) + c.ntpMinusBoard);
        HardwareMaster_NTP_Callback(nullptr, clock_.monotonicMS, 0, &master_, ntp);
        if (c.boardSet) {
            ASSERT_EQ(clockPeripheral_->value.type, ComValue_Type_UI64) << c.ntpMinusBoard;
            EXPECT_EQ(clockPeripheral_->value.value.ui64, ntp);
        } else {
            EXPECT_EQ(clockPeripheral_->value.type, ComValue_Type_NONE) << c.ntpMinusBoard;
        }
        // The check reads the board's time once, and lets go of the clock again.
        EXPECT_EQ(clockPeripheral_->remote.type, ComValue_Type_NONE);
        EXPECT_EQ(clockPeripheral_->owner, nullptr);
    }
}

TEST_F(HardwareMasterTest, SystemClockFollowsTheBoardAndNothingWithoutABoardTime) {
    const u64 system = clock_.realtimeMS;
    // The system clock runs 10000 ms ahead here, more than the 4000 ms allowed, so it is set back
    // to the board's time. This happens even though the third argument reports a failed query.
    BoardTime(system - 10000);
    HardwareMaster_NTP_Callback(nullptr, clock_.monotonicMS, 1, &master_, 0);
    EXPECT_EQ(clock_.realtimeMS, system - 10000);
    EXPECT_EQ(clockPeripheral_->value.type, ComValue_Type_NONE);  // the query failed: the board is left

    // Within 4000 ms the system clock stays.
    BoardTime(clock_.realtimeMS + 4000);
    const u64 before = clock_.realtimeMS;
    HardwareMaster_NTP_Callback(nullptr, clock_.monotonicMS, 1, &master_, 0);
    EXPECT_EQ(clock_.realtimeMS, before);

    // No fresh board time: nothing to compare the NTP time with.
    HardwareMaster_NTP_Callback(nullptr, clock_.monotonicMS, 0, &master_, before + 60000);
    EXPECT_EQ(clockPeripheral_->value.type, ComValue_Type_NONE);
    EXPECT_EQ(clock_.realtimeMS, before);
}

TEST_F(HardwareMasterTest, ClockHeldByABlockOrMissingIsLeftAlone) {
    int block = 0;
    // The address of a local stands for the block that owns the clock. A fresh board time and an
    // NTP time 60000 ms away follow, so only the ownership keeps the value from being written.
    ASSERT_EQ(Peripheral_TakeOwnership(clockPeripheral_, nullptr, &block), 0);
    BoardTime(clock_.realtimeMS);
    testing::internal::CaptureStdout();
    HardwareMaster_NTP_Callback(nullptr, clock_.monotonicMS, 0, &master_, clock_.realtimeMS + 60000);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Failed to take ownership of RTC!"), std::string::npos);
    EXPECT_EQ(clockPeripheral_->value.type, ComValue_Type_NONE);
    EXPECT_EQ(clockPeripheral_->owner, &block);
    Peripheral_ReleaseOwnership(clockPeripheral_, nullptr, &block);

    Hardware* held = g_Hardware;
    // The callback looks the clock up through g_Hardware, not through the master, whose hardware
    // pointer is still set.
    g_Hardware = nullptr;
    testing::internal::CaptureStdout();
    HardwareMaster_NTP_Callback(nullptr, clock_.monotonicMS, 0, &master_, 0);
    out = testing::internal::GetCapturedStdout();
    g_Hardware = held;
    EXPECT_NE(out.find("NTPClient_Event_Response: INT/RTC Peripheral not found!"), std::string::npos);
}

TEST_F(HardwareMasterTest, WithoutACloudNetworkTheLineTaskAndTheHourlyCheckStillStart) {
    ASSERT_EQ(Scheduler_Initialize(), 0);
    HardwareMaster master{};
    // No session can be made, and the board line must run regardless.
    EXPECT_EQ(HardwareMaster_Initialize(&master, hw_), -1);
    EXPECT_EQ(master.session, nullptr);
    EXPECT_NE(master.task, nullptr);
    SchedulerEntry* timer = Scheduler_Get(&master);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->interval, 3600000u);
    EXPECT_NE(timer->flags & SCHEDULER_FLAG_REPEAT, 0);
    // The hour, 3600000 ms, is counted on the monotonic clock, so setting the system clock does
    // not move the next check.
    EXPECT_EQ(timer->flags & SCHEDULER_FLAG_WALLCLOCK, 0);
    EXPECT_EQ(timer->nextDue, clock_.monotonicMS + 3600000u);
    // Needed although Initialize returned -1: the timer is registered under the address of this
    // local and must not outlive it.
    HardwareMaster_Dispose(&master);
    EXPECT_EQ(Scheduler_Get(&master), nullptr);
    Scheduler_Dispose();
}

}  // namespace
}  // namespace board_test
