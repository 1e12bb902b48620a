#include "VanuCore/data/DateTime.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>

#include "VanuCore/Libs/DateTimeMS.h"
#include "VanuCore/core/SystemTime.h"

namespace {

bool SameFields(const struct tm& a, const struct tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
           a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// Fills a view's texts from a broken-down time; false unless 19 characters.
bool Format(const struct tm* tm, char* text, char* date, char* time) {
    if (strftime(text, 20, "%Y-%m-%d %H:%M:%S", tm) != 19) return false;
    memcpy(date, text, 10);
    date[10] = '\0';
    memcpy(time, text + 11, 8);
    time[8] = '\0';
    return true;
}

}  // namespace

i64 DateTime_LocalSeconds(const struct tm* fields) {
    if (fields == nullptr) return -1;
    struct tm tm = *fields;
    tm.tm_isdst = -1;
    const time_t r = mktime(&tm);
    if (r == (time_t)-1) return -1;
    // The same wall-clock fields under summer time may name an earlier instant:
    // the first of the two occurrences of an autumn hour.
    struct tm dst = *fields;
    dst.tm_isdst = 1;
    const time_t early = mktime(&dst);
    if (early != (time_t)-1 && early < r && dst.tm_isdst > 0 && SameFields(dst, tm)) return (i64)early;
    return (i64)r;
}

int DateTime_Parse(DateTime* dt, const char* text) {
    if (dt == nullptr) return -1;
    memset(dt, 0, sizeof(*dt));
    DateTimeMSView view;
    const int rc = DateTimeMS_Internal_Parse(&view, text);
    if (rc != 0) return rc;
    const size_t length = strlen(text);
    const bool timeOnly = length == 8;
    // The local texts are the scanned fields in their fixed layout, so what is
    // written reads back; a field too wide for it cannot be written and is refused.
    const long long year = (long long)view.tm.tm_year + 1900, month = (long long)view.tm.tm_mon + 1;
    const long long day = view.tm.tm_mday, hour = view.tm.tm_hour, minute = view.tm.tm_min, second = view.tm.tm_sec;
    if (year < 0 || year > 9999 || month > 99 || day > 99 || hour > 99 || minute > 99 || second > 99)
        return length == 10 ? -3 : length == 8 ? -4 : -2;
    char room[64];
    snprintf(room, sizeof(room), "%04lld-%02lld-%02lld", year, month, day);
    snprintf(view.date, sizeof(view.date), "%.10s", room);
    if (length == 16)
        snprintf(room, sizeof(room), "%02lld:%02lld", hour, minute);
    else
        snprintf(room, sizeof(room), "%02lld:%02lld:%02lld", hour, minute, second);
    snprintf(view.time, sizeof(view.time), "%.8s", room);
    i64 seconds = DateTime_LocalSeconds(&view.tm);
    // A time of day alone stands for its fields on 1970-01-01, and so does that
    // day written out (the form a time alone is written back in): east of UTC it
    // may lie before the epoch, which then counts as 0.
    const bool firstDay = year == 1970 && month == 1 && day == 1;
    const bool beforeEpoch = (timeOnly || firstDay) && seconds < 0;
    if (beforeEpoch) seconds = 0;
    if (seconds < 0 || (u64)seconds > (u64)std::numeric_limits<time_t>::max()) return -6;
    dt->epoch = (u64)seconds;
    snprintf(dt->localDate, sizeof(dt->localDate), "%s", view.date);
    snprintf(dt->localTime, sizeof(dt->localTime), "%s", view.time);
    snprintf(dt->localText, sizeof(dt->localText), "%s %s", dt->localDate, dt->localTime);
    const time_t s = (time_t)seconds;
    if (timeOnly || beforeEpoch) {
        const time_t wall = (time_t)my_timegm(&view.tm);
        if (gmtime_r(&wall, &dt->localTm) == nullptr) return -6;
    } else if (localtime_r(&s, &dt->localTm) == nullptr) {
        return -6;
    }
    if (gmtime_r(&s, &dt->utcTm) == nullptr || !Format(&dt->utcTm, dt->utcText, dt->utcDate, dt->utcTime)) return -5;
    return 0;
}

int DateTime_SetEpoch(DateTime* dt, u64 epoch) {
    if (dt == nullptr) return -1;
    if (epoch > (u64)std::numeric_limits<time_t>::max()) return -3;
    DateTime next;
    memset(&next, 0, sizeof(next));
    next.epoch = epoch;
    const time_t s = (time_t)epoch;
    if (localtime_r(&s, &next.localTm) == nullptr || gmtime_r(&s, &next.utcTm) == nullptr) return -3;
    if (!Format(&next.localTm, next.localText, next.localDate, next.localTime)) return -3;
    if (!Format(&next.utcTm, next.utcText, next.utcDate, next.utcTime)) return -3;
    *dt = next;
    return 0;
}

int DateTime_Set(DateTime* dt, int year, int month, int day, int hour, int minute, int second) {
    if (dt == nullptr) return -1;
    struct tm tm = dt->localTm;
    if (year >= 1900) tm.tm_year = year - 1900;
    if (month >= 0) tm.tm_mon = month - 1;
    if (day >= 0) tm.tm_mday = day;
    if (hour >= 0) tm.tm_hour = hour;
    if (minute >= 0) tm.tm_min = minute;
    if (second >= 0) tm.tm_sec = second;
    const i64 seconds = DateTime_LocalSeconds(&tm);
    if (seconds < 0) return -2;
    return DateTime_SetEpoch(dt, (u64)seconds);
}

int DateTime_New(DateTime* dt, int year, int month, int day, int hour, int minute, int second) {
    if (dt == nullptr) return -1;
    memset(dt, 0, sizeof(*dt));
    return DateTime_Set(dt, year, month, day, hour, minute, second);
}

int DateTime_AddDays(DateTime* dt, int days) {
    if (dt == nullptr) return -1;
    const long long day = (long long)dt->localTm.tm_mday + days;
    if (day > INT_MAX || day < INT_MIN) return -2;
    return DateTime_Set(dt, -1, -1, (int)day, -1, -1, -1);
}
