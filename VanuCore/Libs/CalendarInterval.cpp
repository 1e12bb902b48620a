/*
 * Turns an interval setting into a kind and a length, and finds the start of a period and the
 * boundary after it. Calendar kinds take the instant to local midnight, move the fields of a
 * struct tm, and let mktime carry the overflow and choose the zone offset, so a day with a clock
 * change keeps its real length. To walk a time line, align the first instant with
 * CalendarInterval_AlignStart and then step with CalendarInterval_NextBoundary.
 */
#include "VanuCore/Libs/CalendarInterval.h"

#include <cstring>
#include <ctime>
#include <limits>

#include "VanuCore/core/wrintf.h"

namespace {

const char* const kNames[] = {"fixed", "daily", "weekly", "monthly", "yearly"};

// Local midnight of the instant's day, in *tm. False when the platform's
// seconds cannot hold the instant.
bool LocalMidnight(u64 instant, struct tm* tm) {
    const u64 seconds = instant / 1000u;
    if (seconds > (u64)std::numeric_limits<time_t>::max()) return false;
    const time_t s = (time_t)seconds;
    if (localtime_r(&s, tm) == nullptr) return false;
    tm->tm_hour = 0;
    tm->tm_min = 0;
    tm->tm_sec = 0;
    tm->tm_isdst = -1;  // the zone offset of the result, not of the instant
    return true;
}

// mktime's normalisation carries overflowing days and months.
bool ToEpochMS(struct tm* tm, u64* out) {
    const time_t r = mktime(tm);
    // A negative result covers mktime's -1 failure as well as midnights before 1970, which a u64
    // cannot hold.
    if (r < 0 || (u64)r > std::numeric_limits<u64>::max() / 1000u) return false;
    *out = (u64)r * 1000u;
    return true;
}

}  // namespace

int CalendarInterval_Parse(const json_t* value, u32* kind, u64* length) {
    if (kind == nullptr || length == nullptr) return -1;
    *kind = CalendarInterval_FIXED;
    *length = 0;
    if (value == nullptr) return 0;
    if (json_is_integer(value)) {
        const json_int_t v = json_integer_value(value);
        if (v < 0) {
            wrintf("CalendarInterval_Parse: Interval must not be negative (%lld)\r\n", (long long)v);
            return -5;
        }
        *length = (u64)v;
        return 0;
    }
    if (json_is_string(value)) {
        const char* text = json_string_value(value);
        if (text == nullptr) return -2;
        // The search starts after the first name, so the word "fixed" is refused with -3; a fixed
        // interval is given as an integer.
        for (u32 k = CalendarInterval_DAILY; k <= CalendarInterval_YEARLY; k++) {
            if (strcmp(text, kNames[k]) == 0) {
                *kind = k;
                return 0;
            }
        }
        wrintf("CalendarInterval_Parse: Unknown interval string '%s'\r\n", text);
        return -3;
    }
    wrintf("CalendarInterval_Parse: Interval must be integer or string\r\n");
    return -4;
}

u64 CalendarInterval_NextBoundary(u32 kind, u64 length, u64 instant) {
    if (kind == CalendarInterval_FIXED || kind > CalendarInterval_YEARLY) return instant + length;
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    u64 next = 0;
    if (LocalMidnight(instant, &tm)) {
        switch (kind) {
            case CalendarInterval_DAILY: tm.tm_mday += 1; break;
            // Seven days from the instant's own day keep its weekday, so the result is a Monday
            // when the instant was aligned first.
            case CalendarInterval_WEEKLY: tm.tm_mday += 7; break;
            case CalendarInterval_MONTHLY:
                // The day is reset before the month moves: 31 January plus one month would be 31
                // February, which mktime carries into March.
                tm.tm_mday = 1;
                tm.tm_mon += 1;
                break;
            default:
                tm.tm_mday = 1;
                tm.tm_mon = 0;
                tm.tm_year += 1;
                break;
        }
        if (ToEpochMS(&tm, &next) && next > instant) return next;
    }
    // No representable boundary: one that never comes ends every stepping loop.
    wrintf("CalendarInterval_NextBoundary: Instant %llu out of range\r\n", (unsigned long long)instant);
    return std::numeric_limits<u64>::max();
}

u64 CalendarInterval_AlignStart(u32 kind, u64 length, u64 instant) {
    if (kind == CalendarInterval_FIXED) return length > 0 ? instant / length * length : instant;
    if (kind > CalendarInterval_YEARLY) return instant;
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    u64 start = 0;
    if (LocalMidnight(instant, &tm)) {
        switch (kind) {
            case CalendarInterval_DAILY: break;
            // Days since Monday: Sunday 0 gives 6, Wednesday 3 gives 2. Wednesday 1 May becomes
            // day -1, which mktime carries back to Monday 29 April.
            case CalendarInterval_WEEKLY: tm.tm_mday -= (tm.tm_wday + 6) % 7; break;
            case CalendarInterval_MONTHLY: tm.tm_mday = 1; break;
            default:
                tm.tm_mday = 1;
                tm.tm_mon = 0;
                break;
        }
        // East of Greenwich the first local midnight of 1970 lies before the epoch; such instants
        // are returned unaligned.
        if (ToEpochMS(&tm, &start)) return start;
    }
    wrintf("CalendarInterval_AlignStart: Instant %llu out of range\r\n", (unsigned long long)instant);
    return instant;
}

const char* CalendarInterval_TypeName(u32 kind) {
    return kind <= CalendarInterval_YEARLY ? kNames[kind] : "unknown";
}
