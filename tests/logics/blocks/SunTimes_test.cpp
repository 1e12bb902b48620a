// Sunrise, sunset and the night test, checked against an independent computation by the NOAA
// solar calculator formulas (tests/logics/blocks/noaa_reference.py prints the table)
// and against published examples of this calculation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "VanuCore/logics/blocks/Clock.h"
#include "VanuCore/logics/blocks/SunTimes.h"

namespace {

struct Event {
    int result;
    int seconds;  // of the UTC day; -1 without an event
};

Event SunTimeOf(int year, int month, int day, double latitude, double longitude, int rise) {
    int h = -1, m = -1, s = -1;
    int r = sunTime(year, month, day, latitude, longitude, rise, &h, &m, &s);
    return {r, r == 0 ? h * 3600 + m * 60 + s : -1};
}

double Epoch(int year, int month, int day, int hour, int minute) {
    return static_cast<double>(AbsTime(year, month, day, hour, minute));
}

// Seconds apart on the clock face (23:59 and 00:01 are two minutes apart).
int ClockDistance(int a, int b) {
    int d = std::abs(a - b) % 86400;
    return d > 43200 ? 86400 - d : d;
}

}  // namespace

// The examples published with this calculation, a second either way for rounding.
TEST(SunTimes, MatchesPublishedExamples) {
    struct Case {
        double latitude, longitude;
        int year, month, day, rise, hms;
    } cases[] = {
        {59.33, 18.07, 2024, 6, 21, 1, 1 * 3600 + 31 * 60 + 2},
        {59.33, 18.07, 2024, 6, 21, 0, 20 * 3600 + 8 * 60 + 10},
        {59.33, 18.07, 2024, 12, 21, 1, 7 * 3600 + 43 * 60 + 31},
        {59.33, 18.07, 2024, 12, 21, 0, 13 * 3600 + 48 * 60 + 26},
        {0.0, 0.0, 2024, 3, 20, 1, 6 * 3600 + 4 * 60 + 3},
        {0.0, 0.0, 2024, 3, 20, 0, 18 * 3600 + 10 * 60 + 34},
    };
    for (const auto& c : cases) {
        Event e = SunTimeOf(c.year, c.month, c.day, c.latitude, c.longitude, c.rise);
        EXPECT_EQ(e.result, 0) << c.latitude << " " << c.month << " " << c.rise;
        EXPECT_LE(std::abs(e.seconds - c.hms), 1) << c.latitude << " " << c.month << " " << c.rise;
    }
}

// Equator, 48, 60 and 69 degrees north, two southern places, across solstices,
// equinoxes and days between; -1 marks a day without the event.
TEST(SunTimes, AgreesWithNoaaWithinTwoMinutes) {
    struct Case {
        double latitude, longitude;
        int year, month, day, sunrise, sunset;
    } cases[] = {
        {0, 0, 2024, 3, 20, 21842, 65433},
        {0, 0, 2024, 6, 21, 21494, 65137},
        {0, 0, 2024, 9, 22, 20960, 64549},
        {0, 0, 2024, 12, 21, 21274, 64925},
        {0, 0, 2025, 1, 15, 21950, 65589},
        {0, 0, 2025, 4, 10, 21476, 65071},
        {0, 0, 2025, 8, 1, 21772, 65390},
        {0, 0, 2025, 11, 5, 20405, 64021},
        {0, -78.5, 2024, 3, 20, 40678, 84269},
        {0, -78.5, 2024, 6, 21, 40337, 83980},
        {0, -78.5, 2024, 9, 22, 39795, 83384},
        {0, -78.5, 2024, 12, 21, 40120, 83771},
        {0, -78.5, 2025, 1, 15, 40795, 84434},
        {0, -78.5, 2025, 4, 10, 40312, 83908},
        {0, -78.5, 2025, 8, 1, 40611, 84229},
        {0, -78.5, 2025, 11, 5, 39245, 82862},
        {48.14, 11.58, 2024, 3, 20, 18954, 62817},
        {48.14, 11.58, 2024, 6, 21, 11610, 69460},
        {48.14, 11.58, 2024, 9, 22, 18048, 61850},
        {48.14, 11.58, 2024, 12, 21, 25289, 55350},
        {48.14, 11.58, 2025, 1, 15, 25142, 56861},
        {48.14, 11.58, 2025, 4, 10, 16417, 64630},
        {48.14, 11.58, 2025, 8, 1, 13773, 67779},
        {48.14, 11.58, 2025, 11, 5, 21914, 56917},
        {60.17, 24.94, 2024, 3, 20, 15647, 59744},
        {60.17, 24.94, 2024, 6, 21, 3246, 71410},
        {60.17, 24.94, 2024, 9, 22, 14716, 58741},
        {60.17, 24.94, 2024, 12, 21, 26645, 47578},
        {60.17, 24.94, 2025, 1, 15, 25734, 49863},
        {60.17, 24.94, 2025, 4, 10, 11862, 62813},
        {60.17, 24.94, 2025, 8, 1, 7204, 67883},
        {60.17, 24.94, 2025, 11, 5, 21229, 51173},
        {69.65, 18.96, 2024, 3, 20, 16900, 61408},
        {69.65, 18.96, 2024, 6, 21, -1, -1},
        {69.65, 18.96, 2024, 9, 22, 15949, 60331},
        {69.65, 18.96, 2024, 12, 21, -1, -1},
        {69.65, 18.96, 2025, 1, 15, 37484, 40996},
        {69.65, 18.96, 2025, 4, 10, 11144, 66477},
        {69.65, 18.96, 2025, 8, 1, 1376, 76294},
        {69.65, 18.96, 2025, 11, 5, 27087, 48164},
        {-33.92, 18.42, 2024, 3, 20, 17386, 61017},
        {-33.92, 18.42, 2024, 6, 21, 21086, 56703},
        {-33.92, 18.42, 2024, 9, 22, 16520, 60181},
        {-33.92, 18.42, 2024, 12, 21, 12725, 64629},
        {-33.92, 18.42, 2025, 1, 15, 13867, 64808},
        {-33.92, 18.42, 2025, 4, 10, 18321, 59357},
        {-33.92, 18.42, 2025, 8, 1, 20320, 58020},
        {-33.92, 18.42, 2025, 11, 5, 13315, 62300},
        {-33.87, 151.21, 2024, 3, 20, 71945, 29177},
        {-33.87, 151.21, 2024, 6, 21, 75616, 24836},
        {-33.87, 151.21, 2024, 9, 22, 70997, 28296},
        {-33.87, 151.21, 2024, 12, 21, 67282, 32741},
        {-33.87, 151.21, 2025, 1, 15, 68440, 32937},
        {-33.87, 151.21, 2025, 4, 10, 72878, 27518},
        {-33.87, 151.21, 2025, 8, 1, 74814, 26140},
        {-33.87, 151.21, 2025, 11, 5, 67818, 30404},
        {-54.8, -68.3, 2024, 3, 20, 38126, 81858},
        {-54.8, -68.3, 2024, 6, 21, 46735, 72685},
        {-54.8, -68.3, 2024, 9, 22, 37213, 81138},
        {-54.8, -68.3, 2024, 12, 21, 28299, 4265},
        {-54.8, -68.3, 2025, 1, 15, 30174, 3764},
        {-54.8, -68.3, 2025, 4, 10, 40515, 78752},
        {-54.8, -68.3, 2025, 8, 1, 44493, 75488},
        {-54.8, -68.3, 2025, 11, 5, 30935, 86355},
    };
    for (const auto& c : cases) {
        for (int rise : {1, 0}) {
            const int want = rise ? c.sunrise : c.sunset;
            Event e = SunTimeOf(c.year, c.month, c.day, c.latitude, c.longitude, rise);
            SCOPED_TRACE(testing::Message() << c.latitude << "," << c.longitude << " " << c.year << "-" << c.month
                                            << "-" << c.day << (rise ? " sunrise" : " sunset"));
            if (want < 0) {
                EXPECT_NE(e.result, 0);
                continue;
            }
            ASSERT_EQ(e.result, 0);
            EXPECT_LE(ClockDistance(e.seconds, want), 120) << e.seconds << " against " << want;
        }
    }
}

// sunTime's 1 is polar night and 2 midnight sun: the reverse of RiseSet's codes.
TEST(SunTimes, PolarDayAndNightMapToSunTimeCodes) {
    struct Case {
        double latitude, longitude;
        int month, riseSet, sunTimeResult, night;
    } cases[] = {
        {78.0, 15.0, 6, 1, 2, 0},
        {78.0, 15.0, 12, 2, 1, 1},
        {69.65, 18.96, 6, 1, 2, 0},
        {69.65, 18.96, 12, 2, 1, 1},
        {-78.0, 166.0, 12, 1, 2, 0},
        {-78.0, 166.0, 6, 2, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.latitude << " month " << c.month);
        for (int rise : {1, 0}) {
            double out = -7.0;
            EXPECT_EQ(RiseSet(2024, c.month, 21, c.latitude, c.longitude, &out, rise, 0.0), c.riseSet);
            EXPECT_EQ(out, -7.0);  // untouched without an event
            int h = -1, m = -1, s = -1;
            EXPECT_EQ(sunTime(2024, c.month, 21, c.latitude, c.longitude, rise, &h, &m, &s), c.sunTimeResult);
            EXPECT_EQ(h, 0);
            EXPECT_EQ(m, 0);
            EXPECT_EQ(s, 0);
        }
        for (int hour : {0, 6, 12, 18, 23})
            EXPECT_EQ(isNightPeriod(Epoch(2024, c.month, 21, hour, 0), c.latitude, c.longitude), c.night) << hour;
    }
}

TEST(SunTimes, CalcTimeReportsSunAboveAndBelow) {
    // T of 2024-06-21 12:00 UTC.
    const double T = (Epoch(2024, 6, 21, 12, 0) - 946728000.0) / 3155673600.0;
    EXPECT_EQ(CalcTime(T, 80.0, 0.0, 1, 12.0), 180.0);
    EXPECT_EQ(CalcTime(T, -80.0, 0.0, 1, 12.0), 0.0);
    // An event is returned in hours near the estimate's day.
    const double rise = CalcTime(T, 0.0, 0.0, 1, 12.0);
    const double set = CalcTime(T, 0.0, 0.0, 0, 12.0);
    EXPECT_GT(rise, 5.5);
    EXPECT_LT(rise, 6.5);
    EXPECT_GT(set, 17.5);
    EXPECT_LT(set, 18.5);
    // Sunrise east of the date line falls before this UTC day began: negative hours.
    EXPECT_LT(CalcTime(T, -33.87, 151.21, 1, 12.0 - 151.21 / 15.0), 0.0);
}

// Sydney's sunrise comes after its sunset in UTC hours: the daylight spans UTC midnight.
TEST(SunTimes, NightPeriodAcrossUtcMidnight) {
    Event rise = SunTimeOf(2024, 12, 21, -33.87, 151.21, 1);
    Event set = SunTimeOf(2024, 12, 21, -33.87, 151.21, 0);
    ASSERT_EQ(rise.result, 0);
    ASSERT_EQ(set.result, 0);
    ASSERT_GT(rise.seconds, set.seconds);
    const double midnight = Epoch(2024, 12, 21, 0, 0);
    struct Case {
        int second, night;
    } cases[] = {
        {0, 0},                    // local late morning
        {set.seconds - 1, 0},      // just before sunset
        {set.seconds + 1, 1},      // the event second is cut, so one later is past it
        {(set.seconds + rise.seconds) / 2, 1},
        {rise.seconds - 1, 1},
        {rise.seconds + 1, 0},
        {86399, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isNightPeriod(midnight + c.second, -33.87, 151.21), c.night) << c.second;
}

TEST(SunTimes, NightPeriodWithinOneUtcDay) {
    Event rise = SunTimeOf(2024, 3, 20, 0.0, 0.0, 1);
    Event set = SunTimeOf(2024, 3, 20, 0.0, 0.0, 0);
    const double midnight = Epoch(2024, 3, 20, 0, 0);
    EXPECT_EQ(isNightPeriod(midnight, 0.0, 0.0), 1);
    EXPECT_EQ(isNightPeriod(midnight + 12 * 3600, 0.0, 0.0), 0);
    EXPECT_EQ(isNightPeriod(midnight + rise.seconds - 1, 0.0, 0.0), 1);
    // The event hours are cut to whole seconds, so one second later is past them.
    EXPECT_EQ(isNightPeriod(midnight + rise.seconds + 1, 0.0, 0.0), 0);
    EXPECT_EQ(isNightPeriod(midnight + set.seconds - 1, 0.0, 0.0), 0);
    EXPECT_EQ(isNightPeriod(midnight + set.seconds + 1, 0.0, 0.0), 1);
    EXPECT_EQ(isNightPeriod(midnight + 86399, 0.0, 0.0), 1);
}

// sunTime cuts the hours to whole seconds instead of rounding, and never says 24.
TEST(SunTimes, SunTimeTruncatesToWholeSeconds) {
    for (int month = 1; month <= 12; month++) {
        for (double longitude : {-179.9, -90.0, 0.0, 45.0, 120.0, 179.9}) {
            for (int rise : {1, 0}) {
                double hours = 0.0;
                int h = -1, m = -1, s = -1;
                if (RiseSet(2025, month, 10, 40.0, longitude, &hours, rise, 0.0) != 0) continue;
                ASSERT_EQ(sunTime(2025, month, 10, 40.0, longitude, rise, &h, &m, &s), 0);
                ASSERT_GE(hours, 0.0);
                ASSERT_LT(hours, 24.0);
                EXPECT_EQ(h * 3600 + m * 60 + s, static_cast<int>(hours * 3600.0)) << month << " " << longitude;
                EXPECT_LT(h, 24);
                EXPECT_LT(m, 60);
                EXPECT_LT(s, 60);
            }
        }
    }
}

// A day whose event falls into a neighbouring UTC day has none of its own.
TEST(SunTimes, EventOutsideTheUtcDayGivesNoEvent) {
    // At 2024-03-20 the equator sunset at 150 W is near 04:00 UTC the next UTC day;
    // the event reported for the UTC date is the one that happens during it.
    Event set = SunTimeOf(2024, 3, 20, 0.0, -150.0, 0);
    ASSERT_EQ(set.result, 0);
    EXPECT_LE(ClockDistance(set.seconds, 4 * 3600 + 10 * 60), 180);
    // RiseSet with an offset shifts the out value into [0, 24).
    double hours = -1.0;
    ASSERT_EQ(RiseSet(2024, 3, 20, 0.0, 0.0, &hours, 0, 8.0), 0);
    EXPECT_GE(hours, 2.0);
    EXPECT_LT(hours, 2.3);
}

// A place that is not a number gives no event rather than a time at midnight.
TEST(SunTimes, NonFinitePlaceGivesNoEvent) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (double bad : {nan, inf, -inf}) {
        double out = -7.0;
        EXPECT_EQ(RiseSet(2024, 6, 21, bad, 0.0, &out, 1, 0.0), 2);
        EXPECT_EQ(RiseSet(2024, 6, 21, 48.0, bad, &out, 0, 0.0), 2);
        EXPECT_EQ(out, -7.0);
        int h = -1, m = -1, s = -1;
        EXPECT_EQ(sunTime(2024, 6, 21, bad, bad, 1, &h, &m, &s), 1);
        EXPECT_EQ(isNightPeriod(bad, 48.0, 11.0), isNightPeriod(0.0, 48.0, 11.0));
    }
    // CalcTime itself ends after its passes on input that never converges.
    EXPECT_TRUE(std::isnan(CalcTime(nan, 48.0, 11.0, 1, 12.0)));
    EXPECT_FALSE(std::isfinite(CalcTime(0.1, 48.0, inf, 1, -inf)));
}

TEST(SunTimes, AbsTimeIsUtcAndCarriesOver) {
    EXPECT_EQ(AbsTime(1970, 1, 1, 0, 0), 0);
    EXPECT_EQ(AbsTime(2000, 1, 1, 12, 0), 946728000);
    EXPECT_EQ(AbsTime(2024, 2, 29, 0, 0), 1709164800);
    EXPECT_EQ(AbsTime(2024, 3, 20, 24, 0), AbsTime(2024, 3, 21, 0, 0));
    EXPECT_EQ(AbsTime(2024, 3, 20, -1, 0), AbsTime(2024, 3, 19, 23, 0));
    EXPECT_EQ(AbsTime(1969, 12, 31, 23, 59), -60);
    EXPECT_EQ(AbsTime(2100, 1, 1, 0, 0), 4102444800LL);
}

// Where an event slides across UTC midnight, one UTC date has none: sunTime
// reports no event for it, while the night test still follows the sun, since
// that sunset lies just after the date ends and that sunrise just before it began.
TEST(SunTimes, NightPeriodOnDateWithoutItsEvent) {
    struct Case {
        double latitude, longitude;
        int year, month, day, rise;  // the event the date lacks
        int hour, night;
    } cases[] = {
        {40.7, -74.0, 2024, 5, 9, 0, 5, 1},     // New York: 01:00 local
        {40.7, -74.0, 2024, 5, 9, 0, 16, 0},    // noon local
        {40.7, -74.0, 2024, 5, 9, 0, 23, 0},    // 19:00 local
        {-54.8, -68.3, 2025, 11, 6, 0, 4, 1},   // Ushuaia: 01:00 local
        {-54.8, -68.3, 2025, 11, 6, 0, 16, 0},  // 13:00 local
        {50.0, 100.0, 2024, 10, 26, 1, 3, 0},   // 09:40 local solar
        {50.0, 100.0, 2024, 10, 26, 1, 15, 1},  // 21:40 local solar
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.latitude << "," << c.longitude << " " << c.month << "-" << c.day << " "
                                        << c.hour << ":00");
        // sunTime keeps reporting the date's missing event as no event.
        Event missing = SunTimeOf(c.year, c.month, c.day, c.latitude, c.longitude, c.rise);
        EXPECT_EQ(missing.result, c.rise ? 2 : 1);
        Event other = SunTimeOf(c.year, c.month, c.day, c.latitude, c.longitude, c.rise ? 0 : 1);
        EXPECT_EQ(other.result, 0);
        EXPECT_EQ(isNightPeriod(Epoch(c.year, c.month, c.day, c.hour, 0), c.latitude, c.longitude), c.night);
    }
}

// East of about 177 E the sunrise falls before the UTC date begins, and the next
// day's position decides; where that day has no sunrise, the date has none either.
TEST(SunTimes, NoSunriseByNextDaysPositionIsNoEvent) {
    struct Case {
        double latitude, longitude;
        int month, day;
    } cases[] = {
        {67.5, 178.0, 12, 16},
        {67.45, 180.0, 12, 17},
        {67.55, 177.0, 12, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.latitude << "," << c.longitude << " 2024-" << c.month << "-" << c.day);
        double out = -7.0;
        EXPECT_EQ(RiseSet(2024, c.month, c.day, c.latitude, c.longitude, &out, 1, 0.0), 2);
        EXPECT_EQ(out, -7.0);
        EXPECT_EQ(SunTimeOf(2024, c.month, c.day, c.latitude, c.longitude, 1).result, 1);
        EXPECT_EQ(isNightPeriod(Epoch(2024, c.month, c.day, 12, 0), c.latitude, c.longitude), 1);
    }
}
