// DateTimeMS: one instant in Unix milliseconds with its UTC and local views and
// their texts, plus the system's own strftime and strptime subsets.
#pragma once
#include <cstddef>
#include <ctime>

#include "VanuCore/Libs/Types.h"

struct DateTimeMSView {
    char text[128];  // "YYYY-MM-DD HH:MM:SS.mmm"
    char date[11];   // "YYYY-MM-DD"
    char time[9];    // "HH:MM:SS"
    struct tm tm;
};

// A plain value: owns nothing, may be copied.
struct DateTimeMS {
    DateTimeMSView utc;
    DateTimeMSView local;
    u64 epoch;  // ms since 1970-01-01 00:00:00 UTC
};

// Set by the core once it has applied the configured time zone (TZ + tzset);
// until then no instant can be set, so no local view is computed in the wrong zone.
extern u8 g_DateTimeMS_TimezoneSet;
void DateTimeMS_SetTimezoneSet(u8 set);

// Results are 0, or -1 when the instant cannot be set.
int DateTimeMS_SetEpoch(DateTimeMS* t, u64 epochMS);
int DateTimeMS_Now(DateTimeMS* t);    // the record is unchanged on failure
int DateTimeMS_Clear(DateTimeMS* t);  // all zero, then epoch 0
int DateTimeMS_AddSeconds(DateTimeMS* t, u64 count);
int DateTimeMS_AddMinutes(DateTimeMS* t, u64 count);
int DateTimeMS_AddHours(DateTimeMS* t, u64 count);
// Calendar steps on the local view; the calendar carries into months and years.
int DateTimeMS_AddDays(DateTimeMS* t, i64 days);
int DateTimeMS_AddMonths(DateTimeMS* t, i64 months);
// month 1-12; a negative argument keeps the field; utc 1 = UTC view, 0 = local.
int DateTimeMS_Set(DateTimeMS* t, int year, int month, int day, int hour, int minute, int second, u8 utc);
int DateTimeMS_New(DateTimeMS* t, int year, int month, int day, int hour, int minute, int second, u8 utc);
// struct tm order: month 0-11, year - 1900. Out-of-range fields are normalised.
int DateTimeMS_SetTM(DateTimeMS* t, int second, int minute, int hour, int day, int month, int year, u8 utc);
// 0; -1 the text does not match the format; -2 the instant cannot be set.
// Fields the format does not name are 0, the day 1.
int DateTimeMS_ParseCustom(DateTimeMS* t, const char* text, u8 utc, const char* format);
// Reads "YYYY-MM-DD HH:MM:SS", "YYYY-MM-DD HH:MM", "YYYY-MM-DD" or "HH:MM:SS".
int DateTimeMS_Parse(DateTimeMS* t, const char* text, u8 utc);
int DateTimeMS_Internal_Parse(DateTimeMSView* view, const char* text);
i64 DateTimeMS_Diff(const DateTimeMS* first, const DateTimeMS* second);  // second - first, ms

// Characters written without the terminator; 0 (and an empty text) when the
// result does not fit, 0 with nothing written when size is 0.
size_t my_strftime(char* buffer, size_t size, const char* format, const struct tm* tm);
// The first character the format did not consume, or null when the text does
// not match. Fills only the fields the format names.
char* my_strptime(const char* text, const char* format, struct tm* tm);
