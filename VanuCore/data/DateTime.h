// DateTime: a calendar time of schedules in whole epoch seconds, with its UTC
// and local views and their texts. A plain value: owns nothing, may be copied.
#pragma once
#include <ctime>

#include "VanuCore/Libs/Types.h"

struct DateTime {
    char utcText[20];  // "%Y-%m-%d %H:%M:%S"
    char utcDate[11];
    char utcTime[9];
    struct tm utcTm;
    char localText[20];  // after DateTime_Parse: the parsed text itself
    char localDate[11];
    char localTime[9];
    struct tm localTm;
    u64 epoch;  // seconds; instants compare on this, unsigned
};

// Occurrence bound meaning "none".
inline constexpr u64 DateTime_None = 4294967295ull;

// Local seconds of calendar fields (tm order), daylight saving decided by the
// calendar: a time in the spring gap moves forward by the gap, an ambiguous
// autumn time is its first occurrence. -1 when the platform cannot give it or
// it lies before 1970.
i64 DateTime_LocalSeconds(const struct tm* fields);

// Conversions go through a cache of the zone's offsets (on by default);
// off, every one asks libc. Both give the same results.
void DateTime_UseZoneCache(bool on);

// By length: 19 "Y-M-D h:m:s", 16 "Y-M-D h:m", 10 "Y-M-D", 8 "h:m:s" (on 1970-01-01).
// 0; -1 other length; -2 the 19 or 16 form does not scan; -3 the date; -4 the
// time; -5 the UTC text is not 19 characters; -6 no instant (before 1970 or
// past the platform's seconds).
int DateTime_Parse(DateTime* dt, const char* text);
int DateTime_SetEpoch(DateTime* dt, u64 epoch);  // 0; -1 null; -3 a text is not 19 characters
// month 1-12; a negative argument keeps the field; a year only from 1900 on.
// 0; -1 null; -2 no local instant for the fields; else DateTime_SetEpoch's code.
int DateTime_Set(DateTime* dt, int year, int month, int day, int hour, int minute, int second);
int DateTime_New(DateTime* dt, int year, int month, int day, int hour, int minute, int second);
// Calendar days on the local view: the time of day survives daylight-saving changes.
int DateTime_AddDays(DateTime* dt, int days);
