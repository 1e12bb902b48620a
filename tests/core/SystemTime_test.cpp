/*
 * Checks the clock functions, the texts made from durations and millisecond times, and my_timegm,
 * which turns calendar fields into epoch seconds. The clock tests run on a manual source: the
 * fixture installs a struct, the tests move its fields, and the functions under test read or set
 * that struct instead of the system time. The text and conversion tests take their input as
 * arguments and need no fixture.
 */
#include "VanuCore/core/SystemTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "VanuCore/Libs/wString.h"
#include "tests/support/TestSupport.h"

namespace {

class ManualClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock_ = {1700000000000ull, 5000, 0};
        // The source works on clock_ itself, not on a copy: tests change its fields later and
        // expect the next read to follow.
        SystemClock_UseManual(&clock_);
        // This global outlives a test, so it is cleared for the checks that expect 0.
        g_SystemTimeMS_IsSet = 0;
    }
    // The source points into this fixture object and has to be dropped before the object is
    // destroyed.
    void TearDown() override { SystemClock_SetSource(nullptr); }
    SystemClockManual clock_;
};

TEST_F(ManualClockTest, ReadsBothClocksInMillisecondsAndSeconds) {
    u64 out = 0;
    EXPECT_EQ(SystemTimeMS(&out), 1700000000000ull);
    EXPECT_EQ(out, 1700000000000ull);
    EXPECT_EQ(SystemTime(), 1700000000u);
    clock_.monotonicMS = 12345;
    EXPECT_EQ(SystemMonotonicMS(&out), 12345u);
    EXPECT_EQ(out, 12345u);
    // Whole seconds, fraction dropped: 12345 ms gives 12.
    EXPECT_EQ(SystemMonotonic(), 12u);
}

TEST_F(ManualClockTest, WarnsWhenTheWallClockRunsBackwards) {
    // Gives the next read a time to compare with; stepping back 5000 ms then yields exactly the
    // 5000 in the warning.
    SystemTimeMS();
    clock_.realtimeMS -= 5000;
    testing::internal::CaptureStdout();
    SystemTimeMS();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Warning! SystemTimeMS har been reversed by 5000 ms!\r\n");
}

struct SetCase {
    i64 offsetMS;
    // 0 when the clock was set, 1 when the difference was too small to act on.
    int result;
    u8 isSet;
};

TEST_F(ManualClockTest, SetsTheClockOnlyWhenAtLeastOneSecondAway) {
    // The limit lies between 999 and 1000 ms and is the same in both directions.
    const SetCase cases[] = {{999, 1, 0}, {-999, 1, 0}, {1000, 0, 1}, {-1000, 0, 1}, {3600000, 0, 1}};
    for (const auto& c : cases) {
        // An accepted case moves the clock and raises the flag, so both are put back before the
        // next one.
        clock_.realtimeMS = 1700000000000ull;
        g_SystemTimeMS_IsSet = 0;
        const u64 t = (u64)((i64)clock_.realtimeMS + c.offsetMS);
        EXPECT_EQ(SetSystemTimeMS(&t), c.result) << c.offsetMS;
        EXPECT_EQ(g_SystemTimeMS_IsSet, c.isSet) << c.offsetMS;
        EXPECT_EQ(clock_.realtimeMS, c.result == 0 ? t : 1700000000000ull) << c.offsetMS;
    }
}

TEST_F(ManualClockTest, SettingTimeZeroSetsTheClockButNotTheTrustFlag) {
    // A null pointer stands for time zero. The set succeeds, yet the flag stays 0.
    EXPECT_EQ(SetSystemTimeMS(nullptr), 0);
    EXPECT_EQ(clock_.realtimeMS, 0u);
    EXPECT_EQ(g_SystemTimeMS_IsSet, 0);
}

TEST_F(ManualClockTest, RefusedSetReportsMinusOneAndChangesNothing) {
    clock_.refuseSet = 1;
    const u64 t = 1800000000000ull;
    EXPECT_EQ(SetSystemTimeMS(&t), -1);
    EXPECT_EQ(g_SystemTimeMS_IsSet, 0);
    EXPECT_EQ(clock_.realtimeMS, 1700000000000ull);
}

struct DurationCase {
    u32 seconds;
    const char* text;
};

TEST(TimeTexts, DurationUsesTheFirstUnitThatApplies) {
    // 90061 is 86400 + 3600 + 60 + 1. Once a unit applies, the smaller ones follow even when zero,
    // as in "1h 0m 0s".
    const DurationCase cases[] = {
        {90061, "1d 1h 1m 1s"}, {0, "0s"}, {59, "59s"}, {60, "1m 0s"}, {3600, "1h 0m 0s"}, {86400, "1d 0h 0m 0s"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(seconds_to_string(c.seconds), c.text);
        wString s;
        ASSERT_EQ(wString_Initialize(&s, 4), 0);
        // Text put in first shows that the duration is appended.
        wString_Put(&s, "up ");
        time_PrintFromSeconds(&s, c.seconds);
        EXPECT_EQ(std::string(s.text), std::string("up ") + c.text);
        wString_Dispose(&s);
    }
}

TEST(TimeTexts, FormatsMillisecondsInUtcAndLocalTime) {
    ScopedTimeZone zone(kCentralEuropeTZ);
    // A null format selects the default layout, and the 250 ms are dropped.
    EXPECT_STREQ(ms_time_to_string(nullptr, 1715349787250ull, 1), "2024-05-10 14:03:07");
    EXPECT_STREQ(ms_time_to_string(nullptr, 1715349787250ull, 0), "2024-05-10 16:03:07");
    char own[8];
    EXPECT_EQ(ms_time_to_string("%H:%M", 1715349787250ull, 1, own, sizeof(own)), own);
    EXPECT_STREQ(own, "14:03");
}

struct TimegmCase {
    int year, month, day, hour, minute, second;
    i64 expected;
};

TEST(MyTimegm, MatchesPublishedEpochSeconds) {
    const TimegmCase cases[] = {
        {2000, 3, 1, 0, 0, 0, 951868800},
        {1970, 1, 1, 0, 0, 0, 0},
        {2024, 2, 29, 12, 0, 0, 1709208000},
        {1969, 12, 31, 23, 59, 59, -1},
        {2038, 1, 19, 3, 14, 8, 2147483648ll},   // one past the 32-bit range
        {2106, 2, 7, 6, 28, 16, 4294967296ll},   // past the unsigned 32-bit range
        {2400, 2, 29, 0, 0, 0, 13574563200ll},
        {2024, 1, 31, 24, 0, 0, 1706745600},     // out-of-range hours add linearly
        {2024, 1, 0, 0, 0, 0, 1703980800},       // day 0 is the last day of the previous month
        {2023, 13, 1, 0, 0, 0, 1704067200},      // month 12 (0-based) is January of the next year
        {2024, -11, 1, 0, 0, 0, 1672531200},     // month -12 (0-based) is January of the year before
    };
    for (const auto& c : cases) {
        struct tm tm = {};
        // struct tm counts years from 1900 and months from 0, so month 13 of the table becomes
        // tm_mon 12.
        tm.tm_year = c.year - 1900;
        tm.tm_mon = c.month - 1;
        tm.tm_mday = c.day;
        tm.tm_hour = c.hour;
        tm.tm_min = c.minute;
        tm.tm_sec = c.second;
        EXPECT_EQ(my_timegm(&tm), c.expected) << c.year << "-" << c.month << "-" << c.day;
    }
}

// Each step is 3196780 s, 20 s short of 37 days, so the time of day shifts along with the date.
TEST(MyTimegm, AgreesWithTheLibraryTimegm) {
    // Dates inside the range every time_t of the targets can hold.
    for (i64 t = -2000000000ll; t < 2100000000ll; t += 86399 * 37 + 17) {
        const time_t tt = (time_t)t;
        struct tm tm = {};
        gmtime_r(&tt, &tm);
        EXPECT_EQ(my_timegm(&tm), (i64)timegm(&tm)) << t;
    }
}

}  // namespace
