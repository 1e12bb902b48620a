/*
 * Checks a time value that holds one instant in milliseconds together with its UTC and local
 * calendar fields and texts, and the formatter and parser that work on struct tm. Setting, adding
 * and parsing all have to refresh both views from the new epoch, so the tests compare texts as
 * well as numbers. The DateTimeMS tests share a fixture with a fixed zone, a manual clock and the
 * flag that permits setting a time. The my_strftime and my_strptime tests need none of these,
 * since they work on broken-down fields alone.
 */
#include "VanuCore/Libs/DateTimeMS.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "VanuCore/core/SystemTime.h"
#include "tests/support/TestSupport.h"

// Expected values below were computed with GNU date and Python's time module
// under TZ='CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00'.

namespace {

// Three pieces of process-wide state are set here: the time zone, the timezone flag and the clock
// source. Each has to be put back, or later tests would inherit it.
class DateTimeMSTest : public ::testing::Test {
protected:
    // The flag comes first because DateTimeMS_SetEpoch returns -1 while it is 0.
    void SetUp() override {
        DateTimeMS_SetTimezoneSet(1);
        clock_ = {1715349787250ull, 1000, 0};
        // The clock source receives the address of a fixture member, so it has to be detached in
        // TearDown before that member is destroyed.
        SystemClock_UseManual(&clock_);
    }
    void TearDown() override {
        DateTimeMS_SetTimezoneSet(0);
        SystemClock_SetSource(nullptr);
    }
    // Local wall-clock time through the platform's own conversion.
    static u64 LocalMS(int y, int mo, int d, int h, int mi, int s) {
        return (u64)LocalEpochSeconds(y, mo, d, h, mi, s) * 1000u;
    }
    ScopedTimeZone zone_{kCentralEuropeTZ};  // set before SetUp, restored after TearDown
    SystemClockManual clock_;
};

TEST_F(DateTimeMSTest, SetEpochFillsBothViewsAndTheirTexts) {
    struct Case {
        u64 epoch;
        const char* utc;
        const char* local;
        int isdst;
    };
    // The pairs around each change are a millisecond or a second apart in UTC while the local text
    // jumps by an hour. Epoch 0 is an ordinary valid instant.
    const Case cases[] = {
        {1715349787250ull, "2024-05-10 14:03:07.250", "2024-05-10 16:03:07.250", 1},
        {0, "1970-01-01 00:00:00.000", "1970-01-01 01:00:00.000", 0},
        // Start of daylight saving time: 02:00 CET jumps to 03:00 CEST.
        {1711846799999ull, "2024-03-31 00:59:59.999", "2024-03-31 01:59:59.999", 0},
        {1711846800000ull, "2024-03-31 01:00:00.000", "2024-03-31 03:00:00.000", 1},
        // End of daylight saving time: 03:00 CEST falls back to 02:00 CET.
        {1729990799001ull, "2024-10-27 00:59:59.001", "2024-10-27 02:59:59.001", 1},
        {1729990800000ull, "2024-10-27 01:00:00.000", "2024-10-27 02:00:00.000", 0},
        {2147483647000ull, "2038-01-19 03:14:07.000", "2038-01-19 04:14:07.000", 0},
    };
    for (const auto& c : cases) {
        DateTimeMS t;
        ASSERT_EQ(DateTimeMS_SetEpoch(&t, c.epoch), 0) << c.epoch;
        EXPECT_EQ(t.epoch, c.epoch);
        EXPECT_STREQ(t.utc.text, c.utc);
        EXPECT_STREQ(t.local.text, c.local);
        // A text is laid out as YYYY-MM-DD HH:MM:SS.mmm: the date is its first 10 characters and
        // the time the 8 from offset 11, which skips the space and leaves out the milliseconds.
        EXPECT_EQ(std::string(t.local.date), std::string(c.local, 10));
        EXPECT_EQ(std::string(t.local.time), std::string(c.local + 11, 8));
        EXPECT_EQ(std::string(t.utc.date), std::string(c.utc, 10));
        EXPECT_EQ(std::string(t.utc.time), std::string(c.utc + 11, 8));
        // The local hour from 02:00 to 03:00 occurs twice on 2024-10-27, and only this flag tells
        // the two passes apart.
        EXPECT_EQ(t.local.tm.tm_isdst, c.isdst) << c.local;
    }
}

TEST_F(DateTimeMSTest, InstantsPastThePlatformSecondsAreRefused) {
    DateTimeMS t;
    ASSERT_EQ(DateTimeMS_SetEpoch(&t, 1715349787250ull), 0);
    testing::internal::CaptureStdout();
    // 2147483648 seconds is 2^31, one more than a signed 32-bit time_t can hold.
    const int rc = DateTimeMS_SetEpoch(&t, 2147483648000ull);  // 2038-01-19 03:14:08 UTC
    const std::string out = testing::internal::GetCapturedStdout();
    // The expected result depends on the platform: a 4-byte time_t must refuse the instant and
    // leave t as it was, a wider one must accept it.
    if (sizeof(time_t) == 4) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(t.epoch, 1715349787250ull);
        EXPECT_NE(out.find("DateTimeMS_SetEpoch: Epoch 2147483648000 out of range\r\n"), std::string::npos) << out;
    } else {
        EXPECT_EQ(rc, 0);
        EXPECT_STREQ(t.utc.text, "2038-01-19 03:14:08.000");
    }
}

TEST_F(DateTimeMSTest, ExposesCalendarFieldsOfBothViews) {
    DateTimeMS t;
    ASSERT_EQ(DateTimeMS_SetEpoch(&t, 1715349787250ull), 0);
    // struct tm counts years from 1900 and months from 0, so 124 and 4 mean May 2024.
    EXPECT_EQ(t.local.tm.tm_year, 124);
    EXPECT_EQ(t.local.tm.tm_mon, 4);
    EXPECT_EQ(t.local.tm.tm_mday, 10);
    EXPECT_EQ(t.local.tm.tm_hour, 16);
    EXPECT_EQ(t.utc.tm.tm_hour, 14);
    EXPECT_EQ(t.local.tm.tm_min, 3);
    EXPECT_EQ(t.local.tm.tm_wday, 5);  // Friday
}

TEST_F(DateTimeMSTest, NothingIsSetBeforeTheTimeZone) {
    DateTimeMS t;
    ASSERT_EQ(DateTimeMS_SetEpoch(&t, 1715349787250ull), 0);
    // A copy of the whole value, so that the comparison below covers texts and calendar fields as
    // well as the epoch.
    const DateTimeMS before = t;
    // Clearing the flag after a valid time has been set shows that a refusal preserves the old
    // value.
    DateTimeMS_SetTimezoneSet(0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(DateTimeMS_SetEpoch(&t, 0), -1);
    EXPECT_EQ(DateTimeMS_Now(&t), -1);
    EXPECT_EQ(DateTimeMS_AddMinutes(&t, 1), -1);
    EXPECT_EQ(DateTimeMS_AddDays(&t, 1), -1);
    EXPECT_EQ(DateTimeMS_Set(&t, 2020, 1, 1, 0, 0, 0, 1), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(memcmp(&t, &before, sizeof(t)), 0);
    EXPECT_NE(out.find("DateTimeMS_SetEpoch: Timezone not set yet\r\n"), std::string::npos) << out;
    // This second message shows the path of a calendar change: DateTimeMS_SetTM builds the epoch,
    // then passes it to DateTimeMS_SetEpoch and reports its failure.
    EXPECT_NE(out.find("DateTimeMS_SetTM: DateTimeMS_SetEpoch failed: -1\r\n"), std::string::npos) << out;

    testing::internal::CaptureStdout();
    // The text does match its format, so the failure comes from the later step and is -2; a text
    // that does not match gives -1.
    EXPECT_EQ(DateTimeMS_ParseCustom(&t, "2024-05-10T12:00:00", 0, "%Y-%m-%dT%H:%M:%S"), -2);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("DateTimeMS_ParseCustom: DateTimeMS_SetTM failed: -1\r\n"),
              std::string::npos);
}

TEST_F(DateTimeMSTest, NowReadsTheWallClockAndClearGivesEpochZero) {
    DateTimeMS t;
    ASSERT_EQ(DateTimeMS_Now(&t), 0);
    EXPECT_EQ(t.epoch, 1715349787250ull);
    EXPECT_STREQ(t.local.text, "2024-05-10 16:03:07.250");
    // Clearing means setting the time to 1970, with both texts filled in, not zeroing the memory.
    ASSERT_EQ(DateTimeMS_Clear(&t), 0);
    EXPECT_EQ(t.epoch, 0u);
    EXPECT_STREQ(t.utc.text, "1970-01-01 00:00:00.000");
}

// Seconds, minutes and hours are elapsed time added to the epoch, so the local clock may move by a
// different amount. Days and months, tested further down, keep the local clock time instead.
TEST_F(DateTimeMSTest, AddsFixedDurations) {
    struct Case {
        int (*add)(DateTimeMS*, u64);
        u64 from;
        u64 count;
        const char* local;
    };
    // In the last row -15 minutes is -900000 ms modulo 2^64, and adding that to 1710025500000
    // gives 1710024600000, the starting point of the first row.
    const Case cases[] = {
        // 2024-03-09 23:50 local plus 15 minutes.
        {DateTimeMS_AddMinutes, 1710024600000ull, 15, "2024-03-10 00:05:00.000"},
        {DateTimeMS_AddSeconds, 1715349787250ull, 53, "2024-05-10 16:04:00.250"},
        // 01:30 CET + 1 h on the day daylight saving starts is 03:30 CEST.
        {DateTimeMS_AddHours, 1711845000000ull, 1, "2024-03-31 03:30:00.000"},
        // A negative count wraps round in 64 bits and moves back.
        {DateTimeMS_AddMinutes, 1710025500000ull, (u64)-15, "2024-03-09 23:50:00.000"},
    };
    for (const auto& c : cases) {
        DateTimeMS t;
        ASSERT_EQ(DateTimeMS_SetEpoch(&t, c.from), 0);
        EXPECT_EQ(c.add(&t, c.count), 0);
        EXPECT_STREQ(t.local.text, c.local);
    }
}

TEST_F(DateTimeMSTest, CalendarStepsFollowTheLocalCalendar) {
    struct Case {
        int (*add)(DateTimeMS*, i64);
        u64 from;
        i64 n;
        u64 to;
        const char* local;
    };
    // Noon to noon spans 82800000 ms in the first row and 90000000 ms in the second. For -40 days,
    // 1 March becomes day -39; day 0 is 29 February, so the date is 21 January. For the last row,
    // 31 February exceeds the month's 29 days by 2, hence 2 March.
    const Case cases[] = {
        // Across the start and the end of daylight saving time: 23 and 25 hours.
        {DateTimeMS_AddDays, 1711796400000ull, 1, 1711879200000ull, "2024-03-31 12:00:00.000"},
        {DateTimeMS_AddDays, 1729936800000ull, 1, 1730026800000ull, "2024-10-27 12:00:00.000"},
        {DateTimeMS_AddDays, 1709290800000ull, -1, 1709204400000ull, "2024-02-29 12:00:00.000"},
        // Below day 0 the calendar carries back into earlier months.
        {DateTimeMS_AddDays, 1709290800000ull, -40, 1705834800000ull, "2024-01-21 12:00:00.000"},
        {DateTimeMS_AddDays, 1715349787250ull, 0, 1715349787250ull, "2024-05-10 16:03:07.250"},
        {DateTimeMS_AddMonths, 1705309200000ull, 1, 1707987600000ull, "2024-02-15 10:00:00.000"},
        {DateTimeMS_AddMonths, 1707982200000ull, -3, 1700033400000ull, "2023-11-15 08:30:00.000"},
        // 31 January plus one month in a leap year is 2 March.
        {DateTimeMS_AddMonths, 1706691600000ull, 1, 1709370000000ull, "2024-03-02 10:00:00.000"},
    };
    for (const auto& c : cases) {
        DateTimeMS t;
        ASSERT_EQ(DateTimeMS_SetEpoch(&t, c.from), 0);
        EXPECT_EQ(c.add(&t, c.n), 0) << c.local;
        // The epoch is checked besides the text because the text alone would not show which side
        // of a daylight saving change was taken.
        EXPECT_EQ(t.epoch, c.to) << c.local;
        EXPECT_STREQ(t.local.text, c.local);
    }
}

TEST_F(DateTimeMSTest, AddDaysRefusesCountsBeyondTheCalendar) {
    DateTimeMS t;
    ASSERT_EQ(DateTimeMS_SetEpoch(&t, 1715349787250ull), 0);
    testing::internal::CaptureStdout();
    // 2^40 days is too large for the int day field of struct tm, so the count must be refused
    // before it is narrowed. The cast precedes the shift because shifting a 32-bit int by 40 is
    // undefined.
    EXPECT_EQ(DateTimeMS_AddDays(&t, (i64)1 << 40), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(t.epoch, 1715349787250ull);
}

// A field of -1 keeps its present value, while 0 is a real value, as in the row that sets
// midnight. Milliseconds are not kept: the .250 of the start becomes .000 in each row.
TEST_F(DateTimeMSTest, SetReplacesOnlyNonNegativeFields) {
    struct Case {
        // Month is the calendar number here, 2 for February, and year is the full year, unlike the
        // struct tm counting of DateTimeMS_SetTM.
        int year, month, day, hour, minute, second;
        // Chooses the view that supplies the kept fields as well as the one being set: with the
        // same arguments, the first two rows keep hour 16 from local time and hour 14 from UTC.
        u8 utc;
        const char* text;  // of the chosen view
    };
    // From 2024-05-10 16:03:07.250 local (14:03:07 UTC).
    const Case cases[] = {
        {2024, 2, 30, -1, -1, -1, 0, "2024-03-01 16:03:07.000"},
        {2024, 2, 30, -1, -1, -1, 1, "2024-03-01 14:03:07.000"},
        {-1, -1, -1, 0, 0, 0, 0, "2024-05-10 00:00:00.000"},
        {2024, 12, 25, 18, 30, 0, 1, "2024-12-25 18:30:00.000"},
        {-1, -1, -1, 2, 30, -1, 0, "2024-05-10 02:30:07.000"},
        // Minute 60 carries into the hour and the day.
        {-1, -1, -1, 23, 60, 0, 0, "2024-05-11 00:00:00.000"},
    };
    for (const auto& c : cases) {
        DateTimeMS t;
        ASSERT_EQ(DateTimeMS_SetEpoch(&t, 1715349787250ull), 0);
        EXPECT_EQ(DateTimeMS_Set(&t, c.year, c.month, c.day, c.hour, c.minute, c.second, c.utc), 0);
        // Only the chosen view is compared, since the other one differs by the zone offset.
        EXPECT_STREQ(c.utc ? t.utc.text : t.local.text, c.text);
    }
}

TEST_F(DateTimeMSTest, SetTMNormalisesFieldsAndClampsEarlyTimes) {
    struct Case {
        // Same order and counting as struct tm: months from 0, years from 1900.
        int sec, min, hour, day, mon, year;
        u8 utc;
        u64 epoch;
        bool clamped;
    };
    // Months carry into years by whole twelves: 14 is 12 + 2, March 2025, and -13 is -24 + 11,
    // December 2022. The first two rows give the same clock time in both views, one hour or
    // 3600000 ms apart in winter.
    const Case cases[] = {
        {0, 30, 18, 25, 11, 124, 0, 1735147800000ull, false},
        {0, 30, 18, 25, 11, 124, 1, 1735151400000ull, false},
        {0, 0, 0, 1, 14, 124, 1, 1740787200000ull, false},   // month 14 is March next year
        {0, 0, 0, 1, -13, 124, 1, 1669852800000ull, false},  // month -13 is December two years back
        {0, 0, 0, 32, 0, 124, 1, 1706745600000ull, false},   // 32 January is 1 February
        {59, 59, 23, 31, 11, 69, 1, 0, true},
        {0, 0, 0, 1, 0, 0, 0, 0, true},
        {0, 0, 0, 1, INT_MIN, 70, 1, 0, true},  // carrying the lowest month must not overflow
    };
    for (const auto& c : cases) {
        DateTimeMS t;
        testing::internal::CaptureStdout();
        // Clamping to 0 still counts as success, so a caller can notice it only through the log or
        // the epoch.
        EXPECT_EQ(DateTimeMS_SetTM(&t, c.sec, c.min, c.hour, c.day, c.mon, c.year, c.utc), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(t.epoch, c.epoch) << c.year << "/" << c.mon << "/" << c.day;
        // Compares presence with the expected flag, so a clamping message in an ordinary row fails
        // too.
        EXPECT_EQ(out.find("DateTimeMS_SetTM: Non-positive epoch (") != std::string::npos, c.clamped) << out;
    }
    DateTimeMS t;
    testing::internal::CaptureStdout();
    DateTimeMS_SetTM(&t, 59, 59, 23, 31, 11, 69, 1);
    // 1969-12-31 23:59:59 UTC is second -1, which the message prints as unsigned: 2^64 - 1.
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "DateTimeMS_SetTM: Non-positive epoch (18446744073709551615), clamping to 0\r\n"),
              std::string::npos);
}

TEST_F(DateTimeMSTest, ParseCustomReadsTheFieldsItsFormatNames) {
    struct Case {
        const char* text;
        u8 utc;
        const char* format;
        int result;
        u64 epoch;
    };
    // The trailing Z does not select UTC; only the flag does. The first row is noon local time,
    // 1715335200 s, and the second, noon UTC, is 7200 s later. Month names match in any case, as
    // "may" shows.
    const Case cases[] = {
        {"2024-05-10T12:00:00Z", 0, "%Y-%m-%dT%H:%M:%S", 0, 1715335200000ull},  // the Z is left over
        {"2024-05-10T12:00", 1, "%Y-%m-%dT%H:%M", 0, 1715342400000ull},         // no %S: seconds 0
        {"2024-05-10", 1, "%Y-%m-%d", 0, 1715299200000ull},
        {"10 may 2024 16:03", 0, "%d %b %Y %H:%M", 0, 1715349780000ull},
        {"12:34:56", 1, "%H:%M:%S", 0, 0},  // no date: before 1970, clamped
        {"2024/05/10", 0, "%Y-%m-%d", -1, 0},
        {"", 0, "%Y", -1, 0},
    };
    for (const auto& c : cases) {
        DateTimeMS t;
        // Starting from a time with 7 seconds and 250 ms shows that fields the format does not
        // name are not taken over from the old value.
        ASSERT_EQ(DateTimeMS_SetEpoch(&t, 1715349787250ull), 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(DateTimeMS_ParseCustom(&t, c.text, c.utc, c.format), c.result) << c.text;
        // Ends the capture and drops the text, which includes the clamping message of the row
        // without a date.
        testing::internal::GetCapturedStdout();
        if (c.result == 0) {
            EXPECT_EQ(t.epoch, c.epoch) << c.text;
        }
    }
}

TEST_F(DateTimeMSTest, ParseReadsTheFixedLayouts) {
    struct Case {
        const char* text;
        u8 utc;
        int result;
        u64 epoch;
        const char* other;  // the other view's text
        const char* view;   // the parsed view's text
    };
    // A time alone is placed on 1970-01-01, so 12:34:56 local is 11:34:56 UTC, or 41696 s. The
    // parsed view keeps a text without seconds as it was given, while the other view adds them.
    // Failures tell the layout: -2 date with time, -3 date, -4 time, -1 none of these.
    const Case cases[] = {
        {"2024-12-25 18:30:00", 0, 0, 1735147800000ull, "2024-12-25 17:30:00", "2024-12-25 18:30:00"},
        {"2024-12-25 18:30:00", 1, 0, 1735151400000ull, "2024-12-25 19:30:00", "2024-12-25 18:30:00"},
        {"2024-12-25 18:30", 1, 0, 1735151400000ull, "2024-12-25 19:30:00", "2024-12-25 18:30"},
        {"2024-07-01", 0, 0, 1719784800000ull, "2024-06-30 22:00:00", "2024-07-01 00:00:00"},
        {"12:34:56", 0, 0, 41696000ull, "1970-01-01 11:34:56", "1970-01-01 12:34:56"},
        {"2024-12-25 18:30:xx", 0, -2, 0, "", ""},
        {"2024-12-25 18:xx", 0, -2, 0, "", ""},
        {"2024-12-xx", 0, -3, 0, "", ""},
        {"12:34:xx", 0, -4, 0, "", ""},
        {"2024", 0, -1, 0, "", ""},
    };
    for (const auto& c : cases) {
        DateTimeMS t;
        EXPECT_EQ(DateTimeMS_Parse(&t, c.text, c.utc), c.result) << c.text;
        // Nothing has been stored in t before the call, so its fields must not be read when
        // parsing fails.
        if (c.result != 0) continue;
        EXPECT_EQ(t.epoch, c.epoch) << c.text;
        EXPECT_STREQ(c.utc ? t.local.text : t.utc.text, c.other);
        EXPECT_STREQ(c.utc ? t.utc.text : t.local.text, c.view);
    }
}

TEST_F(DateTimeMSTest, DiffIsSignedMilliseconds) {
    DateTimeMS a, b;
    ASSERT_EQ(DateTimeMS_SetEpoch(&a, 1715349787250ull), 0);
    ASSERT_EQ(DateTimeMS_SetEpoch(&b, 1715349788250ull), 0);
    // The result is the second argument minus the first, so it is positive when the second is
    // later.
    EXPECT_EQ(DateTimeMS_Diff(&a, &b), 1000);
    EXPECT_EQ(DateTimeMS_Diff(&b, &a), -1000);
}

// ---- my_strftime ----

TEST(my_strftime, MatchesReferenceOutputForEveryConversion) {
    // Every conversion is separated by a bar, so a wrong width or an empty field shows up at its
    // own place in the comparison.
    const char* format =
        "%a|%A|%b|%h|%B|%C|%d|%e|%D|%F|%G|%g|%V|%H|%I|%j|%m|%M|%S|%p|%r|%R|%T|%u|%w|%U|%W|%y|%Y|%%|%c|%x|%X";
    // The dates are chosen for week and year edges. Sunday 2021-01-03 is in ISO week 53 of 2020,
    // yet %U gives 01 and %W gives 00, as their weeks begin on Sunday and Monday. Monday
    // 2024-12-30 already belongs to week 01 of 2025. Midnight and noon both have to print hour 12.
    struct Case {
        long long utcSeconds;
        const char* expected;
    };
    // From Python's time.strftime on time.gmtime of the same seconds.
    const Case cases[] = {
        {1715349787, "Fri|Friday|May|May|May|20|10|10|05/10/24|2024-05-10|2024|24|19|14|02|131|05|03|07|PM|02:03:07 "
                     "PM|14:03|14:03:07|5|5|18|19|24|2024|%|Fri May 10 14:03:07 2024|05/10/24|14:03:07"},
        {1609372805, "Thu|Thursday|Dec|Dec|December|20|31|31|12/31/20|2020-12-31|2020|20|53|00|12|366|12|00|05|AM|12:"
                     "00:05 AM|00:00|00:00:05|4|4|52|52|20|2020|%|Thu Dec 31 00:00:05 2020|12/31/20|00:00:05"},
        {1609718399, "Sun|Sunday|Jan|Jan|January|20|03| 3|01/03/21|2021-01-03|2020|20|53|23|11|003|01|59|59|PM|11:59:"
                     "59 PM|23:59|23:59:59|7|0|01|00|21|2021|%|Sun Jan  3 23:59:59 2021|01/03/21|23:59:59"},
        {1609761600, "Mon|Monday|Jan|Jan|January|20|04| 4|01/04/21|2021-01-04|2021|21|01|12|12|004|01|00|00|PM|12:00:"
                     "00 PM|12:00|12:00:00|1|1|01|01|21|2021|%|Mon Jan  4 12:00:00 2021|01/04/21|12:00:00"},
        {1735549687, "Mon|Monday|Dec|Dec|December|20|30|30|12/30/24|2024-12-30|2025|25|01|09|09|365|12|08|07|AM|09:"
                     "08:07 AM|09:08|09:08:07|1|1|52|53|24|2024|%|Mon Dec 30 09:08:07 2024|12/30/24|09:08:07"},
        {1767268800, "Thu|Thursday|Jan|Jan|January|20|01| 1|01/01/26|2026-01-01|2026|26|01|12|12|001|01|00|00|PM|12:"
                     "00:00 PM|12:00|12:00:00|4|4|00|00|26|2026|%|Thu Jan  1 12:00:00 2026|01/01/26|12:00:00"},
        {1798804800, "Fri|Friday|Jan|Jan|January|20|01| 1|01/01/27|2027-01-01|2026|26|53|12|12|001|01|00|00|PM|12:00:"
                     "00 PM|12:00|12:00:00|5|5|00|00|27|2027|%|Fri Jan  1 12:00:00 2027|01/01/27|12:00:00"},
        {1709164800, "Thu|Thursday|Feb|Feb|February|20|29|29|02/29/24|2024-02-29|2024|24|09|00|12|060|02|00|00|AM|12:"
                     "00:00 AM|00:00|00:00:00|4|4|08|09|24|2024|%|Thu Feb 29 00:00:00 2024|02/29/24|00:00:00"},
        {-2045847233, "Sat|Saturday|Mar|Mar|March|19|04| 4|03/04/05|1905-03-04|1905|05|09|05|05|063|03|06|07|AM|05:06:"
                      "07 AM|05:06|05:06:07|6|6|09|09|05|1905|%|Sat Mar  4 05:06:07 1905|03/04/05|05:06:07"},
        {2145916799, "Thu|Thursday|Dec|Dec|December|20|31|31|12/31/37|2037-12-31|2037|37|53|23|11|365|12|59|59|PM|11:"
                     "59:59 PM|23:59|23:59:59|4|4|52|52|37|2037|%|Thu Dec 31 23:59:59 2037|12/31/37|23:59:59"},
    };
    for (const auto& c : cases) {
        // All the seconds, including the negative one for 1905, fit in a signed 32-bit value, so
        // the cast loses nothing even with a 4-byte time_t.
        const time_t s = (time_t)c.utcSeconds;
        struct tm tm = {};
        ASSERT_NE(gmtime_r(&s, &tm), nullptr);
        char buffer[512];
        const size_t n = my_strftime(buffer, sizeof(buffer), format, &tm);
        EXPECT_STREQ(buffer, c.expected) << c.utcSeconds;
        // The returned length leaves out the terminating null.
        EXPECT_EQ(n, strlen(c.expected));
    }
}

TEST(my_strftime, HandlesLiteralsModifiersAndUnknownConversions) {
    struct tm tm = {};
    tm.tm_year = 124;
    tm.tm_mon = 4;
    tm.tm_mday = 10;
    tm.tm_hour = 14;
    tm.tm_min = 3;
    tm.tm_sec = 7;
    tm.tm_wday = 5;
    // Days of the year count from 0: 31 + 29 + 31 + 30 + 10 is day 131, stored as 130.
    tm.tm_yday = 130;
    struct Case {
        const char* format;
        const char* expected;
    };
    // The modifiers E and O are skipped and the plain conversion follows. %z and %Z write nothing.
    // An unknown conversion, or a percent sign at the very end, is copied as it stands rather than
    // dropped.
    const Case cases[] = {
        {"at %Ey-%Om %EY", "at 24-05 2024"},
        {"%z%Z|", "|"},
        {"a%nb%tc", "a\nb\tc"},
        {"%Q %q", "%Q %q"},
        {"100%", "100%"},
        {"", ""},
    };
    for (const auto& c : cases) {
        char buffer[64];
        EXPECT_EQ(my_strftime(buffer, sizeof(buffer), c.format, &tm), strlen(c.expected)) << c.format;
        EXPECT_STREQ(buffer, c.expected);
    }
    // The sum is -1893, a negative tm_year, which must still be padded with zeros.
    tm.tm_year = -1900 + 7;  // year 7 keeps four digits
    char buffer[16];
    EXPECT_EQ(my_strftime(buffer, sizeof(buffer), "%Y", &tm), 4u);
    EXPECT_STREQ(buffer, "0007");
}

TEST(my_strftime, GivesZeroAndAnEmptyTextWhenTheResultDoesNotFit) {
    struct tm tm = {};
    tm.tm_year = 124;
    tm.tm_mon = 4;
    tm.tm_mday = 10;
    char buffer[16];
    // Filling with x ensures that an empty text can come only from a terminator written by the
    // call.
    memset(buffer, 'x', sizeof(buffer));
    // The date has 10 characters and needs 11 bytes with its terminator, so size 10 fails and size
    // 11 just fits. A result that is too long is not cut short.
    EXPECT_EQ(my_strftime(buffer, 10, "%Y-%m-%d", &tm), 0u);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(my_strftime(buffer, 11, "%Y-%m-%d", &tm), 10u);
    EXPECT_STREQ(buffer, "2024-05-10");
    // Literal characters obey the same limit: five of them leave no room for the terminator in 5
    // bytes.
    EXPECT_EQ(my_strftime(buffer, 5, "abcde", &tm), 0u);
    EXPECT_STREQ(buffer, "");
    // The failed call before left a null here, so a fresh mark is needed to detect a write.
    buffer[0] = 'k';
    EXPECT_EQ(my_strftime(buffer, 0, "%Y", &tm), 0u);
    EXPECT_EQ(buffer[0], 'k');  // size 0 writes nothing
}

TEST(my_strftime, OutOfRangeNamesDoNotReadPastTheirTables) {
    struct tm tm = {};
    // One index lies above its table and the other below zero, so both ends of the range check are
    // exercised.
    tm.tm_wday = 9;
    tm.tm_mon = -3;
    char buffer[32];
    EXPECT_GT(my_strftime(buffer, sizeof(buffer), "%a %A %b %B", &tm), 0u);
    // Each bad index yields a single question mark, in the short and in the full form.
    EXPECT_STREQ(buffer, "? ? ? ?");
}

// ---- my_strptime ----

TEST(my_strptime, FillsNamedFieldsAndReturnsTheRest) {
    struct Case {
        const char* text;
        const char* format;
        int rest;  // offset of the returned pointer, -1 for null
        int year, mon, mday, hour, min, sec, wday;
    };
    // No row expects 77 as a parsed value, so finding it afterwards means the field was not
    // written.
    const int K = 77;  // a field the format leaves alone
    // Two-digit years split at 69: 68 is 2068, stored as 168, and 69 is 1969, stored as 69. A
    // third digit is refused. Signs, numbers too large for the field, unknown conversions and a
    // lone percent sign at the end of the format all give null.
    const Case cases[] = {
        {"2024-05-10T12:00:00Z", "%Y-%m-%dT%H:%M:%S", 19, 124, 4, 10, 12, 0, 0, K},
        // Numbers take every digit: the year swallows the month and day, and %m finds none.
        {"20240510", "%Y%m%d", -1, 20240510 - 1900, K, K, K, K, K, K},
        {"5/7/68", "%m/%e/%y", 6, 168, 4, 7, K, K, K, K},
        {"69", "%y", 2, 69, K, K, K, K, K, K},
        {"Fri, 10 MAY 2024", "%a, %d %b %Y", 16, 124, 4, 10, K, K, K, 5},
        {"Friday", "%A", 3, K, K, K, K, K, K, 5},  // full names: only three letters consumed
        {"xyz 5", "%b %d", -1, K, K, K, K, K, K, K},  // no name: nothing consumed, then ' ' != 'x'
        {"xyz", "%bxyz", 3, K, K, K, K, K, K, K},
        {"50%", "%S%%", 3, K, K, K, K, K, 50, K},
        {"50", "%S%%", -1, K, K, K, K, K, 50, K},
        {"2024-05", "%Y/%m", -1, 124, K, K, K, K, K, K},
        {"x2024", "%Y", -1, K, K, K, K, K, K, K},
        {"+2024", "%Y", -1, K, K, K, K, K, K, K},
        {"12", "%Q", -1, K, K, K, K, K, K, K},
        {"12", "%H%", -1, K, K, K, 12, K, K, K},
        {"123", "%y", -1, K, K, K, K, K, K, K},
        {"99999999999999999999", "%Y", -1, K, K, K, K, K, K, K},
    };
    for (const auto& c : cases) {
        struct tm tm = {};
        // Each row starts with K in all seven compared fields, so no value carries over from the
        // row before.
        tm.tm_year = tm.tm_mon = tm.tm_mday = tm.tm_hour = tm.tm_min = tm.tm_sec = tm.tm_wday = K;
        const char* rest = my_strptime(c.text, c.format, &tm);
        if (c.rest < 0) {
            EXPECT_EQ(rest, nullptr) << c.text << " / " << c.format;
        } else {
            // The result points into the caller's own text, so it stays valid only as long as that
            // text does.
            EXPECT_EQ(rest, c.text + c.rest) << c.text << " / " << c.format;
        }
        // The fields are checked after failures too: what was read before the mismatch stays
        // stored, as with "2024-05" against "%Y/%m", which leaves year 124. A caller needing all
        // or nothing must parse into a scratch struct tm.
        EXPECT_EQ(tm.tm_year, c.year) << c.text;
        EXPECT_EQ(tm.tm_mon, c.mon) << c.text;
        EXPECT_EQ(tm.tm_mday, c.mday) << c.text;
        EXPECT_EQ(tm.tm_hour, c.hour) << c.text;
        EXPECT_EQ(tm.tm_min, c.min) << c.text;
        EXPECT_EQ(tm.tm_sec, c.sec) << c.text;
        EXPECT_EQ(tm.tm_wday, c.wday) << c.text;
    }
}

}  // namespace
