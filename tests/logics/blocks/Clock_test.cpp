// The sun-time calendar against the C library's UTC calendar and fixed dates.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>

#include "VanuCore/logics/blocks/Clock.h"

namespace {

// Checks the calendar functions against three independent references: instants with known dates,
// the C library's gmtime_r, and a month-length table with its own leap-year rule. PrintDate turns
// the six out-parameters of Clock_PrintDate into one Date, starting from zeros, so a month or day
// left unwritten shows as an impossible 0. The tests share no state and can run in any order.
struct Date {
    int year, month, day, hour, minute, second;
};

Date PrintDate(double t) {
    Date d{};
    Clock_PrintDate(t, &d.year, &d.month, &d.day, &d.hour, &d.minute, &d.second);
    return d;
}

}  // namespace

// Fractions must round down, not towards zero: -0.5 belongs to 23:59:59 of the day before, while
// 0.5 is still 00:00:00. The pairs one second apart pin both ends of a day around leap-year
// boundaries.
TEST(Clock, PrintDateOfFixedInstants) {
    struct Case {
        double t;
        Date want;
    } cases[] = {
        {-1.0, {1969, 12, 31, 23, 59, 59}},
        {0.0, {1970, 1, 1, 0, 0, 0}},
        {0.5, {1970, 1, 1, 0, 0, 0}},
        {-0.5, {1969, 12, 31, 23, 59, 59}},
        {951782400.0, {2000, 2, 29, 0, 0, 0}},
        {951868799.0, {2000, 2, 29, 23, 59, 59}},
        {4102444800.0, {2100, 1, 1, 0, 0, 0}},
        {4107542399.0, {2100, 2, 28, 23, 59, 59}},  // 2100 has no February 29
        {4107542400.0, {2100, 3, 1, 0, 0, 0}},
        {1719000000.0, {2024, 6, 21, 20, 0, 0}},
        {-62135596800.0, {1, 1, 1, 0, 0, 0}},
        {253402300799.0, {9999, 12, 31, 23, 59, 59}},
        {-12622780800.0, {1570, 1, 1, 0, 0, 0}},    // a 400-year cycle before 1970
    };
    for (const auto& c : cases) {
        Date d = PrintDate(c.t);
        EXPECT_EQ(d.year, c.want.year) << c.t;
        EXPECT_EQ(d.month, c.want.month) << c.t;
        EXPECT_EQ(d.day, c.want.day) << c.t;
        EXPECT_EQ(d.hour, c.want.hour) << c.t;
        EXPECT_EQ(d.minute, c.want.minute) << c.t;
        EXPECT_EQ(d.second, c.want.second) << c.t;
    }
}

// Every seventh day over two 400-year cycles each side of 1970 (where time_t reaches).
TEST(Clock, PrintDateAgreesWithGmtime) {
    // With a 32-bit time_t, 24000 days is 2073600000 seconds, still below the limit of 2147483647.
    const long long limit = sizeof(time_t) >= 8 ? 300000LL : 24000LL;
    for (long long days = -limit; days <= limit; days += 7) {
        // Varies the time of day from one date to the next. The second modulo keeps it in 0..86399
        // for negative days too, so the instant stays within that day: for days = -7 the remainder
        // -55433 becomes 30967, which is 08:36:07 on 1969-12-25.
        const long long seconds = days * 86400 + ((days * 7919) % 86400 + 86400) % 86400;
        time_t tt = static_cast<time_t>(seconds);
        struct tm tm = {};
        ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
        Date d = PrintDate(static_cast<double>(seconds));
        ASSERT_EQ(d.year, tm.tm_year + 1900) << seconds;
        ASSERT_EQ(d.month, tm.tm_mon + 1) << seconds;
        ASSERT_EQ(d.day, tm.tm_mday) << seconds;
        ASSERT_EQ(d.hour * 3600 + d.minute * 60 + d.second, tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) << seconds;
        int yearDay = -1, year = 0;
        // Takes whole days since 1970, not seconds, and counts from 0 for January 1 as tm_yday
        // does. Starting at -1 keeps an unwritten result from passing as January 1.
        Clock_Epoch2YearDay(days, &yearDay, &year);
        ASSERT_EQ(yearDay, tm.tm_yday) << days;
    }
}

TEST(Clock, MonthNumAndNumDayCoverEveryDayOfTheYear) {
    for (int year : {1900, 1999, 2000, 2023, 2024, 2100}) {
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        const int lengths[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        // Runs on across the months, counting from 0: March 1 of 2024 is 31 + 29 = 60. After the
        // loops it equals the length of the year.
        int yearDay = 0;
        for (int month = 1; month <= 12; month++) {
            EXPECT_EQ(Clock_NumDay(month, 1, year, 0), lengths[month - 1]) << year << "-" << month;
            for (int day = 1; day <= lengths[month - 1]; day++, yearDay++) {
                ASSERT_EQ(Clock_MonthNum(yearDay, year), month) << year << " day " << yearDay;
                ASSERT_EQ(Clock_NumDay(month, day, year, 1), yearDay) << year << "-" << month << "-" << day;
            }
        }
        EXPECT_EQ(yearDay, leap ? 366 : 365);
    }
    EXPECT_EQ(Clock_NumDay(2, 1, 1900, 0), 28);
    EXPECT_EQ(Clock_NumDay(2, 1, 2000, 0), 29);
}

// Instants far outside any calendar stay defined: no overflow, no wrapped hour.
TEST(Clock, PrintDateOfExtremeInstantsStaysInRange) {
    // 1e17 fits a 64-bit integer but lies over three thousand million years away, more than an int
    // year can hold, so the year is left out of the checks.
    for (double t : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(), 1e300, -1e300, 1e17, -1e17}) {
        Date d = PrintDate(t);
        EXPECT_GE(d.month, 1) << t;
        EXPECT_LE(d.month, 12) << t;
        EXPECT_GE(d.day, 1) << t;
        EXPECT_LE(d.day, 31) << t;
        EXPECT_GE(d.hour, 0) << t;
        EXPECT_LT(d.hour, 24) << t;
    }
}

TEST(Clock, GetTimeZoneGivesHoursToUtc) {
    // Whatever zone the test runs in, the offset is whole hours within a day and stays the same.
    const int zone = Clock_GetTimeZone();
    // The sign is that of hours added to local time to reach UTC: UTC+14 gives -14 and UTC-12
    // gives 12.
    EXPECT_GE(zone, -14);
    EXPECT_LE(zone, 12);
    EXPECT_EQ(Clock_GetTimeZone(), zone);
}
