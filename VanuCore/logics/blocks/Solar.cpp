// 609 Solar: today's and the next sunrise and sunset at a place, the time to each,
// and day and night flags. "Today" is the UTC day of the Time input (or the wall
// clock); the Next and TimeToNext outputs count from the wall clock.
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/logics/blocks/ActuatorBlocks.h"
#include "VanuCore/logics/blocks/Clock.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/SunTimes.h"

namespace {

// Each pass reads the wall clock, refreshes the place and offsets from connected inputs, sets the
// two flags, and has Event compute the sunset and then the sunrise figures. Times are in seconds,
// and Midnight turns a time into the calendar date that sunTime needs and the base its result is
// added to. Place and offsets come from constants, and a connected input overwrites the stored
// value, which stays in use afterwards.
struct Solar {
    LogicsBlock* block;
    double* time;
    double* latitudeIn;
    double* longitudeIn;
    double* nightOffsetIn;
    double* dayOffsetIn;
    double systemTime;
    double todaysSunset;
    double nextSunset;
    double timeToNextSunset;
    double todaysSunrise;
    double nextSunrise;
    double timeToNextSunrise;
    u8 isNight;
    u8 isDay;
    double latitude;
    double longitude;
    double nightOffset;
    double dayOffset;
};

int Logics_Solar_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* s = static_cast<Solar*>(p);
    // The table is built on each call because its slots point into this instance.
    const struct {
        const char* name;
        double* slot;
    } decs[] = {{"SystemTime", &s->systemTime},       {"TodaysSunset", &s->todaysSunset},
                {"NextSunset", &s->nextSunset},       {"TimeToNextSunset", &s->timeToNextSunset},
                {"TodaysSunrise", &s->todaysSunrise}, {"NextSunrise", &s->nextSunrise},
                {"TimeToNextSunrise", &s->timeToNextSunrise}};
    for (const auto& d : decs) {
        if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, d.name)) {
            *out = d.slot;
            return 1;
        }
    }
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "IsNight")) *out = &s->isNight;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "IsDay")) *out = &s->isDay;
    else return 0;
    return 1;
}

int Logics_Solar_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* s = static_cast<Solar*>(p);
    const struct {
        const char* name;
        double** slot;
    } decs[] = {{"Time", &s->time},
                {"Latitude", &s->latitudeIn},
                {"Longitude", &s->longitudeIn},
                {"IsNightOffset", &s->nightOffsetIn},
                {"IsDayOffset", &s->dayOffsetIn}};
    for (const auto& d : decs) {
        if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, d.name)) {
            *out = reinterpret_cast<void**>(d.slot);
            return 1;
        }
    }
    return 0;
}

// The UTC date of t and its midnight.
double Midnight(double t, int* year, int* month, int* day) {
    int hour = 0, minute = 0, second = 0;
    Clock_PrintDate(t, year, month, day, &hour, &minute, &second);
    // Subtracting the time of day leaves the start of the date: 1000000000 is 01:46:40, so 6400 is
    // taken off, giving 999993600.
    return t - hour * 3600.0 - minute * 60.0 - second;
}

// One event kind from the day of *midnight on; moves *midnight to the next day
// when today's event has passed.
void Event(const Solar* s, double sys, int rise, double* midnight, int* year, int* month, int* day, double* today,
           double* next, double* timeToNext) {
    int h = 0, m = 0, sec = 0;
    // A nonzero result means there is no usable event for that date; -1 marks all three outputs,
    // and the midnight and date stay as they are.
    if (sunTime(*year, *month, *day, s->latitude, s->longitude, rise, &h, &m, &sec) != 0) {
        *today = *next = *timeToNext = -1.0;
        return;
    }
    *today = *midnight + h * 3600.0 + m * 60.0 + sec;
    // An event at this very second still counts as next, with 0 left. For an event at 18:30:00 the
    // value is midnight + 66600, and at 17:30:00 the time to it is 3600.
    if (*today >= sys) {
        *next = *today;
        *timeToNext = *next - sys;
        return;
    }
    *midnight += 86400.0;
    // Called for the date alone, so that month and year ends roll over: a day after 31 January
    // becomes 1 February. The returned midnight is not needed, as it was just advanced.
    Midnight(*midnight, year, month, day);
    if (sunTime(*year, *month, *day, s->latitude, s->longitude, rise, &h, &m, &sec) == 0) {
        *next = *midnight + h * 3600.0 + m * 60.0 + sec;
        *timeToNext = *next - sys;
    }
}

void Logics_Solar_Work(void* p, double, int) {
    auto* s = static_cast<Solar*>(p);
    const double sys = static_cast<double>(SystemTime());
    s->systemTime = sys;
    const double t = s->time != nullptr ? *s->time : sys;
    if (s->latitudeIn != nullptr) s->latitude = *s->latitudeIn;
    if (s->longitudeIn != nullptr) s->longitude = *s->longitudeIn;
    if (s->nightOffsetIn != nullptr) s->nightOffset = *s->nightOffsetIn;
    if (s->dayOffsetIn != nullptr) s->dayOffset = *s->dayOffsetIn;
    // The offset shifts the moment being tested, so 1800 makes the flag rise half an hour before
    // night starts and fall half an hour before it ends. Results other than 1 count as not night.
    s->isNight = isNightPeriod(t + s->nightOffset, s->latitude, s->longitude) == 1 ? 1 : 0;
    // IsDay has its own offset and is not simply the inverse of IsNight: with a night offset of
    // 1800 and a day offset of 0, both are 1 during the last half hour before night.
    s->isDay = isNightPeriod(t + s->dayOffset, s->latitude, s->longitude) != 1 ? 1 : 0;
    int year = 0, month = 0, day = 0;
    double midnight = Midnight(t, &year, &month, &day);
    Event(s, sys, 0, &midnight, &year, &month, &day, &s->todaysSunset, &s->nextSunset, &s->timeToNextSunset);
    Event(s, sys, 1, &midnight, &year, &month, &day, &s->todaysSunrise, &s->nextSunrise, &s->timeToNextSunrise);
}

void Logics_Solar_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

int Logics_Solar_Initialize(LogicsBlock* block, void** instance) {
    auto* s = static_cast<Solar*>(WAllocator_Alloc(sizeof(Solar)));
    if (s == nullptr) return -1;
    *s = {};
    s->block = block;
    block->ops = {Logics_Solar_GetOutputPtr, Logics_Solar_GetInputPtr, Logics_Solar_Work, Logics_Solar_Dispose};
    block->cycleDivider = 1;
    // The place and offset fields are already 0 when the constants are read into them.
    LogicsBlock_GetConstant_WLDEC(block, "Latitude", &s->latitude);
    LogicsBlock_GetConstant_WLDEC(block, "Longitude", &s->longitude);
    LogicsBlock_GetConstant_WLDEC(block, "IsNightOffset", &s->nightOffset);
    LogicsBlock_GetConstant_WLDEC(block, "IsDayOffset", &s->dayOffset);
    *instance = s;
    return 0;
}
