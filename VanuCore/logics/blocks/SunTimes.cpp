/*
 * Computes when the sun rises or sets on a UTC date and derives from that whether an instant is in
 * the night. CalcTime iterates on the event time for one solar day and may return hours outside 0
 * to 24. RiseSetOnDay assigns that event to the right date, trying the neighbouring day's solar
 * position where needed. RiseSet and sunTime reshape its result for callers, while isNightPeriod
 * uses it directly because it needs the neighbour-day case. Nothing is kept between calls.
 */
#include "VanuCore/logics/blocks/SunTimes.h"

#include <cmath>
#include <ctime>

#include "VanuCore/Libs/FloatConvert.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/logics/blocks/Clock.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kJ2000 = 946728000.0;          // 2000-01-01 12:00 UTC
constexpr double kCenturySeconds = 3155673600.0;  // 36524 days
// One day in the unit of T, which counts spans of 36524 days since kJ2000.
constexpr double kOneDayT = 1.0 / 36524.0;
constexpr double kHoursPerT = 876576.0;
// 6 seconds: the iteration stops once a pass moves the event by less.
constexpr double kConvergenceHours = 1.0 / 600.0;
constexpr int kPasses = 10;

double radian(double x) { return x * kPi / 180.0; }
double degree(double x) { return x * 180.0 / kPi; }

// Into [0, period). fmod is exact, so this equals stepping by the period as often
// as needed, and a non-finite value cannot keep a loop going.
double Reduce(double x, double period) {
    double r = std::fmod(x, period);
    if (r < 0) r += period;
    if (r >= period) r -= period;
    return r;
}

// Lies outside the results 0 to 2 that RiseSet documents and must not leave this source.
constexpr int kOnNeighbourDay = 3;

}  // namespace

i64 AbsTime(int year, int month, int day, int hour, int minute) {
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return my_timegm(&tm);
}

double CalcTime(double T, double latitude, double longitude, int rise, double estimate) {
    double UT = estimate;
    for (int pass = 0; pass < kPasses; pass++) {
        const double L = Reduce(280.46 + 35999.7856376 * T, 360.0);
        const double g = Reduce(357.528 + 35998.0653572 * T, 360.0);
        const double lambda = L + 1.915 * std::sin(radian(g)) + 0.02 * std::sin(radian(2.0 * g));
        const double epsilon = 23.439 - 0.0146096 * T;
        const double tanHalf = std::tan(radian(epsilon) / 2.0);
        const double y = tanHalf * tanHalf;
        const double lr = radian(lambda);
        const double RA = degree(lr - y * std::sin(2.0 * lr) + 0.5 * y * y * std::sin(4.0 * lr));
        const double E = L - RA;
        const double delta = std::asin(std::sin(radian(epsilon)) * std::sin(lr));
        const double R = 1.00014 - 0.01671 * std::cos(radian(g)) - 0.00014 * std::cos(radian(2.0 * g));
        // Altitude of the sun's centre at the event, in degrees: the sun's apparent radius, which
        // shrinks with distance R, plus refraction at the horizon. At R = 1 it is about -0.833.
        const double h0 = -(0.2666 / R + 0.5666666666666667);
        // c is the cosine of the hour angle at which the sun reaches h0. At 1 or above it never
        // climbs that high, at -1 or below it never sinks that low, and acos would have no result
        // beyond those limits.
        const double c = std::sin(radian(h0)) / (std::cos(delta) * std::cos(radian(latitude))) -
                         std::tan(delta) * std::tan(radian(latitude));
        double H;
        if (c >= 1.0) return 0.0;
        if (c <= -1.0) H = 180.0;
        else H = degree(std::acos(c));
        if (H == 0.0) return 0.0;
        if (std::fabs(H) == 180.0) return 180.0;
        // 15 degrees make an hour. With E = 0, longitude 15 and H = 90, sunrise is 12 - 105 / 15 =
        // 5 and sunset is 12 + 75 / 15 = 17.
        UT = 12.0 - (E + longitude + (rise ? H : -H)) / 15.0;
        const double d = UT - estimate;
        // Moves T by the same hours as the estimate, so the next pass takes the sun's position at
        // the event instead of at noon.
        T = T + d / kHoursPerT;
        if (std::fabs(d) < kConvergenceHours) return UT;
        estimate = UT;
    }
    return UT;
}

namespace {

// RiseSet, telling apart an event that falls on a neighbouring UTC day (kOnNeighbourDay).
int RiseSetOnDay(int year, int month, int day, double latitude, double longitude, double* out, int rise, double offset) {
    // No place, no event: a missing position must not read as an event at midnight.
    if (!std::isfinite(latitude) || !std::isfinite(longitude) || !std::isfinite(offset)) return 2;
    // Solar noon in UTC hours, the first guess: 6 at longitude 90. At -180 it is 24, which AbsTime
    // carries into the next day.
    const double noon = 12.0 - longitude / 15.0;
    const int hour = FloatConvert_ToInt32(noon);
    const double T = (static_cast<double>(AbsTime(year, month, day, hour, 0)) - kJ2000) / kCenturySeconds;
    double e = CalcTime(T, latitude, longitude, rise, noon);
    if (e == 0.0) return 2;
    if (std::fabs(e) == 180.0) {
        // The sun stays up by this day's position, but the previous day's event may have slid past
        // 24:00 and so fall on this date; 24.5 there is 0.5 here.
        const double e2 = CalcTime(T - kOneDayT, latitude, longitude, rise, noon);
        if (e2 == 0.0) return 2;
        if (std::fabs(e2) == 180.0) return 1;
        const double t = offset + e2;
        if (t < 24.0) return 1;
        if (out != nullptr) *out = t - 24.0;
        return 0;
    }
    double t = offset + e;
    // This solar day's event belongs to the next date, so the previous day's is tried. If that
    // also lies past 24, it falls on this date: 25 becomes 1. If it lies before 24, this date has
    // no event. The branch for t < 0 mirrors this with the next day.
    if (t > 24.0) {
        const double e2 = CalcTime(T - kOneDayT, latitude, longitude, rise, noon);
        if (e2 == 0.0) return 2;
        if (std::fabs(e2) == 180.0) return 1;
        if (offset + e2 < 24.0) return kOnNeighbourDay;
        e = e2;
    } else if (t < 0.0) {
        const double e2 = CalcTime(T + kOneDayT, latitude, longitude, rise, noon);
        // As on the other side: no event by the next day's position is no event,
        // not one at 00:00.
        if (e2 == 0.0) return 2;
        if (std::fabs(e2) == 180.0) return 1;
        if (offset + e2 > 0.0) return kOnNeighbourDay;
        e = e2;
    }
    t = Reduce(offset + e, 24.0);
    if (out != nullptr) *out = t;
    return 0;
}

}  // namespace

int RiseSet(int year, int month, int day, double latitude, double longitude, double* out, int rise, double offset) {
    const int r = RiseSetOnDay(year, month, day, latitude, longitude, out, rise, offset);
    // Folds the internal result into the documented ones: a missing sunrise is reported as 1, a
    // missing sunset as 2.
    if (r == kOnNeighbourDay) return rise ? 1 : 2;
    return r;
}

int sunTime(int year, int month, int day, double latitude, double longitude, int rise, int* hours, int* minutes, int* seconds) {
    double event = 0.0;
    const int r = RiseSet(year, month, day, latitude, longitude, &event, rise, 0.0);
    int h = 0;
    int m = 0;
    int s = 0;
    int result = 0;
    // The two codes swap meaning here: RiseSet's 1 (sun stays up) becomes 2, and its 2 becomes 1.
    if (r == 1) {
        result = 2;
    } else if (r == 2) {
        result = 1;
    } else {
        // 6.5 hours give 23400 seconds, so 6, 30 and 0.
        const i32 total = FloatConvert_ToInt32(event * 3600.0);
        h = total / 3600;
        m = (total % 3600) / 60;
        s = total % 60;
        if (h == 24) h = 0;
    }
    if (hours != nullptr) *hours = h;
    if (minutes != nullptr) *minutes = m;
    if (seconds != nullptr) *seconds = s;
    return result;
}

int isNightPeriod(double t, double latitude, double longitude) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    Clock_PrintDate(t, &year, &month, &day, &hour, &minute, &second);
    const double h = hour + minute / 60.0 + second / 3600.0;
    double sunrise = 0.0;
    double sunset = 0.0;
    // An event that slid across UTC midnight leaves its date without one: that
    // sunrise lies just before the day began, that sunset just after it ends.
    int r = RiseSetOnDay(year, month, day, latitude, longitude, &sunrise, 1, 0.0);
    if (r == 1) return 0;
    // Also reached when the position is not finite, so an unknown place counts as night.
    if (r == 2) return 1;
    if (r == kOnNeighbourDay) sunrise = 0.0;
    r = RiseSetOnDay(year, month, day, latitude, longitude, &sunset, 0, 0.0);
    if (r == 1) return 0;
    if (r == 2) return 1;
    if (r == kOnNeighbourDay) sunset = 24.0;
    // Sunrise 5 and sunset 19 make 3 and 19 night. In the far east the UTC order turns round: with
    // sunrise 20 and sunset 8, only 8 up to 20 is night, which the last line tests.
    if (sunrise < sunset) return (h < sunrise || h >= sunset) ? 1 : 0;
    return (sunset <= h && h < sunrise) ? 1 : 0;
}
