/*
 * Converts epoch seconds to UTC dates by plain day arithmetic. Clock_PrintDate splits the time
 * into a day number and the seconds of that day, then gets the year and day of the year from
 * Clock_Epoch2YearDay, the month from Clock_MonthNum, and the day of the month from the month's
 * first day in Clock_NumDay. These functions keep no state. The zone offset stands apart: it asks
 * the C library once and keeps the answer.
 */
#include "VanuCore/logics/blocks/Clock.h"

#include <cmath>
#include <ctime>

#include "VanuCore/Libs/FloatConvert.h"

namespace {

// 400 * 365 days plus 97 leap days; the Gregorian calendar repeats after this span.
constexpr i64 kDaysPer400Years = 146097;
// Day numbers beyond about two thousand million years are held there, so the year fits an int.
constexpr i64 kDayLimit = kDaysPer400Years * 5000000;

bool IsLeapYear(i64 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }
i64 YearLength(i64 year) { return IsLeapYear(year) ? 366 : 365; }

}  // namespace

void Clock_Epoch2YearDay(i64 days, int* yearDay, int* year) {
    if (days > kDayLimit) days = kDayLimit;
    if (days < -kDayLimit) days = -kDayLimit;
    i64 y = 1970;
    i64 n = days;
    // Whole 400-year cycles are taken out at once, so the year-by-year loops below stay short for
    // any day number.
    if (n < -(kDaysPer400Years - 1) || n > kDaysPer400Years - 1) {
        const i64 cycles = n / kDaysPer400Years;  // truncating: the rest keeps the sign
        n -= cycles * kDaysPer400Years;
        y += cycles * 400;
    }
    while (n >= YearLength(y)) {
        n -= YearLength(y);
        y++;
    }
    // Days before 1970 count back: -1 becomes day 364 of 1969, December 31.
    while (n < 0) {
        y--;
        n += YearLength(y);
    }
    if (yearDay != nullptr) *yearDay = static_cast<int>(n);
    if (year != nullptr) *year = static_cast<int>(y);
}

int Clock_MonthNum(int n, int year) {
    if (n <= 30) return 1;
    // Drops the leap day so one table serves both kinds of year: day 59 of a leap year, February
    // 29, becomes 58 and stays in month 2.
    if (IsLeapYear(year)) n--;
    if (n < 59) return 2;
    if (n < 90) return 3;
    if (n == 242) return 8;  // the formula below gives 9 for August 31
    // April 1 is day 90: (450 + 320) / 153 = 5 in whole numbers, less 1 is 4.
    return (5 * n + 320) / 153 - 1;
}

int Clock_NumDay(int month, int day, int year, int mode) {
    const bool leap = IsLeapYear(year);
    if (mode == 1) {
        if (month <= 2) return 31 * month + day - 32;
        // 153 is the length of five months from March on. March 1 gives 4 * 153 / 5 = 122, then
        // 122 - 64 + 1 = 59, or 60 in a leap year.
        return (month + 1) * 153 / 5 + (leap ? -63 : -64) + day;
    }
    if (month == 1) return 31;
    if (month == 2) return leap ? 29 : 28;
    // From March the lengths repeat as 31, 30, 31, 30, 31, which also gives July and August 31
    // days each.
    return ((month - 3) % 5) % 2 != 0 ? 30 : 31;
}

void Clock_PrintDate(double t, int* year, int* month, int* day, int* hour, int* minute, int* second) {
    // floor, not truncation: -1 s belongs to day -1 and leaves 86399 s, which is 23:59:59.
    i64 days = FloatConvert_ToInt64(std::floor(t / 86400.0));
    i64 s = 0;
    // A day number at or past the limit no longer matches t, so the time of day stays 00:00:00.
    if (days > -kDayLimit && days < kDayLimit) s = FloatConvert_ToInt64(t - static_cast<double>(days) * 86400.0);
    int n = 0;
    int y = 1970;
    Clock_Epoch2YearDay(days, &n, &y);
    const int m = Clock_MonthNum(n, y);
    if (year != nullptr) *year = y;
    if (month != nullptr) *month = m;
    if (day != nullptr) *day = n + 1 - Clock_NumDay(m, 1, y, 1);
    if (hour != nullptr) *hour = static_cast<int>((s % 86400) / 3600);
    if (minute != nullptr) *minute = static_cast<int>((s % 3600) / 60);
    if (second != nullptr) *second = static_cast<int>(s % 60);
}

i8 Clock_GetTimeZone() {
    // The zone does not change while the program runs.
    static const i8 zone = [] {
        struct tm local = {};
        // Takes local midnight of January 2, 1970, and reads it as UTC. At one hour east of UTC
        // that is 23:00 on January 1, so the result is 23 - 24 = -1. Starting from the 2nd keeps
        // the epoch value positive in eastern zones.
        local.tm_year = 70;
        local.tm_mon = 0;
        local.tm_mday = 2;
        local.tm_isdst = 0;
        const time_t epoch = mktime(&local);
        struct tm utc = {};
        if (gmtime_r(&epoch, &utc) == nullptr) return static_cast<i8>(0);
        return static_cast<i8>(utc.tm_mday == 2 ? utc.tm_hour : utc.tm_hour - 24);
    }();
    return zone;
}
