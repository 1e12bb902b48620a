/*
 * Holds an instant as epoch milliseconds together with its UTC and local calendars and texts, and
 * converts between these forms. Calendar edits change a struct tm, SetFields turns it into
 * seconds, and DateTimeMS_SetEpoch rebuilds both views from the resulting number, so the views
 * cannot drift apart. DateTimeMS_Parse takes a path of its own: it keeps the text it was given for
 * one view and derives the other. The formatter and parser at the end work without the C library's
 * strftime and strptime, and the views' texts are written by that formatter.
 */
#include "VanuCore/Libs/DateTimeMS.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"

u8 g_DateTimeMS_TimezoneSet = 0;

namespace {

const char* const kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

// ---- formatting ----

struct Writer {
    // The buffer is borrowed from the caller; n counts the characters written so far and stays
    // below size.
    char* buffer;
    size_t size;
    size_t n;
};

// Every put keeps one byte free for the terminator.
bool PutChar(Writer& w, char c) {
    if (w.n + 1 >= w.size) return false;
    w.buffer[w.n++] = c;
    return true;
}

bool PutText(Writer& w, const char* s) {
    const size_t len = strlen(s);
    // Text that does not fit is refused as a whole, before anything is copied. With size 11 and n
    // 0, ten characters fit and eleven do not.
    if (w.n + len >= w.size) return false;
    memcpy(w.buffer + w.n, s, len);
    w.n += len;
    return true;
}

// Copies at most `count` characters of s.
bool PutPrefix(Writer& w, const char* s, size_t count) {
    const size_t len = strnlen(s, count);
    if (w.n + len >= w.size) return false;
    memcpy(w.buffer + w.n, s, len);
    w.n += len;
    return true;
}

// Digits are collected from the lowest up and then written in reverse. Width is a minimum: 7 at
// width 2 gives "07", while 12345 at width 4 keeps its five digits. The do loop makes 0 yield one
// digit.
bool PutNumber(Writer& w, unsigned value, int width, char pad) {
    char digits[16];
    int count = 0;
    do {
        digits[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    const int total = count > width ? count : width;
    if (w.n + (size_t)total >= w.size) return false;
    for (int i = count; i < width; i++) w.buffer[w.n++] = pad;
    while (count > 0) w.buffer[w.n++] = digits[--count];
    return true;
}

const char* WeekdayName(int wday) { return wday >= 0 && wday < 7 ? kWeekdays[wday] : "?"; }

const char* MonthName(int mon) { return mon >= 0 && mon < 12 ? kMonths[mon] : "?"; }

bool IsLeap(long long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// C++ remainders take the sign of the dividend, but weekday arithmetic needs 0 to m - 1: -4 modulo
// 7 must be 3.
long long FloorMod(long long a, long long m) {
    const long long r = a % m;
    return r < 0 ? r + m : r;
}

// ISO 8601 weeks in a year whose 1 January falls on `jan1` (Sunday 0).
int IsoWeeksIn(long long year, long long jan1) { return (jan1 == 4 || (jan1 == 3 && IsLeap(year))) ? 53 : 52; }

// ISO week number of the calendar's day; the week-numbering year in *isoYear.
int IsoWeek(const struct tm* tm, long long* isoYear) {
    long long year = (long long)tm->tm_year + 1900;
    const long long yday = tm->tm_yday;
    const long long mondayBased = FloorMod((long long)tm->tm_wday + 6, 7);
    // The weekday of 1 January follows from today's weekday by going back yday days.
    const long long jan1 = FloorMod((long long)tm->tm_wday - yday, 7);
    // The week belongs to the year that holds its Thursday. Friday 1 January 2021 has yday 0 and
    // mondayBased 4, so (0 - 4 + 10) / 7 gives 0, a week of the previous year.
    long long week = (yday - mondayBased + 10) / 7;
    if (week < 1) {
        year -= 1;
        // Stepping back over the length of the previous year gives its first weekday. For 2021
        // that is 5 - 366, which is 3 modulo 7: 2020 began on a Wednesday and is a leap year, so
        // the week becomes 53.
        const long long prevJan1 = FloorMod(jan1 - (IsLeap(year) ? 366 : 365), 7);
        week = IsoWeeksIn(year, prevJan1);
    } else if (week > IsoWeeksIn(year, jan1)) {
        // Tuesday 31 December 2024 computes as week 53, but 2024 has 52, so the day belongs to
        // week 1 of 2025.
        year += 1;
        week = 1;
    }
    *isoYear = year;
    return (int)week;
}

// Expands the format into the writer and stops at the first piece that does not fit. Composite
// conversions such as %c and %T call this function again with a fixed format, so they share the
// same writer and its limit. An unknown conversion is copied out with its percent sign.
bool Format(Writer& w, const char* format, const struct tm* tm) {
    for (const char* f = format; *f != '\0'; f++) {
        if (*f != '%') {
            if (!PutChar(w, *f)) return false;
            continue;
        }
        f++;
        while (*f == 'E' || *f == 'O') f++;
        const char c = *f;
        // The format ended after the percent sign. Returning here keeps the loop's f++ from
        // stepping past the terminator.
        if (c == '\0') return PutChar(w, '%');
        const unsigned year = (unsigned)((long long)tm->tm_year + 1900);
        bool ok = true;
        switch (c) {
            case 'a': ok = PutPrefix(w, WeekdayName(tm->tm_wday), 3); break;
            case 'A': ok = PutText(w, WeekdayName(tm->tm_wday)); break;
            case 'b':
            case 'h': ok = PutPrefix(w, MonthName(tm->tm_mon), 3); break;
            case 'B': ok = PutText(w, MonthName(tm->tm_mon)); break;
            case 'c': ok = Format(w, "%a %b %e %H:%M:%S %Y", tm); break;
            case 'C': ok = PutNumber(w, year / 100, 2, '0'); break;
            case 'd': ok = PutNumber(w, (unsigned)tm->tm_mday, 2, '0'); break;
            case 'e': ok = PutNumber(w, (unsigned)tm->tm_mday, 2, ' '); break;
            case 'D':
            case 'x': ok = Format(w, "%m/%d/%y", tm); break;
            case 'F': ok = Format(w, "%Y-%m-%d", tm); break;
            case 'G':
            case 'g':
            case 'V': {
                long long isoYear = 0;
                const int week = IsoWeek(tm, &isoYear);
                if (c == 'G') ok = PutNumber(w, (unsigned)isoYear, 4, '0');
                if (c == 'g') ok = PutNumber(w, (unsigned)isoYear % 100, 2, '0');
                if (c == 'V') ok = PutNumber(w, (unsigned)week, 2, '0');
                break;
            }
            case 'H': ok = PutNumber(w, (unsigned)tm->tm_hour, 2, '0'); break;
            case 'I': {
                // Hours 0 and 12 both leave remainder 0 and are shown as 12.
                const unsigned h = (unsigned)tm->tm_hour % 12;
                ok = PutNumber(w, h == 0 ? 12 : h, 2, '0');
                break;
            }
            case 'j': ok = PutNumber(w, (unsigned)tm->tm_yday + 1, 3, '0'); break;
            case 'm': ok = PutNumber(w, (unsigned)tm->tm_mon + 1, 2, '0'); break;
            case 'M': ok = PutNumber(w, (unsigned)tm->tm_min, 2, '0'); break;
            case 'S': ok = PutNumber(w, (unsigned)tm->tm_sec, 2, '0'); break;
            case 'n': ok = PutChar(w, '\n'); break;
            case 't': ok = PutChar(w, '\t'); break;
            case '%': ok = PutChar(w, '%'); break;
            case 'p': ok = PutText(w, tm->tm_hour < 12 ? "AM" : "PM"); break;
            case 'r': ok = Format(w, "%I:%M:%S %p", tm); break;
            case 'R': ok = Format(w, "%H:%M", tm); break;
            case 'T':
            case 'X': ok = Format(w, "%H:%M:%S", tm); break;
            case 'u': ok = PutNumber(w, tm->tm_wday == 0 ? 7u : (unsigned)tm->tm_wday, 1, '0'); break;
            case 'w': ok = PutNumber(w, (unsigned)tm->tm_wday, 1, '0'); break;
            // Counts the Sundays up to and including this day. If 1 January is a Sunday, (0 + 7 -
            // 0) / 7 gives week 1; if it is a Monday, (0 + 7 - 1) / 7 gives week 0.
            case 'U': ok = PutNumber(w, (unsigned)(((long long)tm->tm_yday + 7 - tm->tm_wday) / 7), 2, '0'); break;
            // The same count for Mondays: (wday + 6) % 7 renumbers the days so that Monday is 0
            // and Sunday 6.
            case 'W': ok = PutNumber(w, (unsigned)(((long long)tm->tm_yday + 7 - ((long long)tm->tm_wday + 6) % 7) / 7), 2, '0'); break;
            case 'y': ok = PutNumber(w, year % 100, 2, '0'); break;
            case 'Y': ok = PutNumber(w, year, 4, '0'); break;
            case 'z':
            // Zone conversions are accepted but write nothing, so "%H:%M %Z" ends with its blank.
            case 'Z': break;
            default: ok = PutChar(w, '%') && PutChar(w, c); break;
        }
        if (!ok) return false;
    }
    return true;
}

// ---- conversions ----

// Seconds of a UTC calendar; months outside 0-11 are carried into the year
// first. False when the year no longer fits.
bool TimeGM(const struct tm* in, i64* out) {
    struct tm tm = *in;
    // Division rounds towards zero, so negative months are shifted by 11 to round down. Month -1
    // gives (-1 - 11) / 12 = -1 year and month 11, December of the year before; month 12 gives one
    // year and month 0.
    const long long years = (tm.tm_mon >= 0 ? (long long)tm.tm_mon : (long long)tm.tm_mon - 11) / 12;
    const long long year = (long long)tm.tm_year + years;
    if (year > INT_MAX || year < INT_MIN) return false;
    tm.tm_year = (int)year;
    tm.tm_mon = (int)(tm.tm_mon - years * 12);
    *out = my_timegm(&tm);
    return true;
}

// Text, date and time of a view from its calendar; -1 when the text is cut.
int FillView(DateTimeMSView* view, unsigned ms) {
    // The milliseconds are appended separately because struct tm has no field for them and the
    // formatter has no conversion for them.
    const size_t n = my_strftime(view->text, sizeof(view->text), "%Y-%m-%d %H:%M:%S", &view->tm);
    if (n == 0) return -1;
    snprintf(view->text + n, sizeof(view->text) - n, ".%03u", ms);
    memcpy(view->date, view->text, 10);
    view->date[10] = '\0';
    const char* blank = strchr(view->text, ' ');
    snprintf(view->time, sizeof(view->time), "%.8s", blank != nullptr ? blank + 1 : "");
    return 0;
}

// Sets the record from calendar fields of one view, keeping `ms` milliseconds.
int SetFields(DateTimeMS* t, struct tm tm, u8 utc, unsigned ms) {
    i64 seconds = 0;
    if (utc) {
        if (!TimeGM(&tm, &seconds)) {
            wrintf("DateTimeMS_SetTM: Calendar out of range\r\n");
            return -1;
        }
    } else {
        // A step may cross a clock change, so the daylight flag copied from the old calendar no
        // longer applies; -1 lets mktime decide it again.
        tm.tm_isdst = -1;
        // The year is saved first because mktime normalises the structure it is given.
        const int requestedYear = tm.tm_year;
        const time_t r = mktime(&tm);
        // -1 is mktime's failure: before 1970 it is clamped below like any
        // early time; later it means the platform's seconds cannot hold it.
        if (r == (time_t)-1 && requestedYear >= 70) {
            wrintf("DateTimeMS_SetTM: Calendar out of range\r\n");
            return -1;
        }
        seconds = (i64)r;
    }
    // A calendar at or before the epoch becomes exactly epoch 0. The milliseconds go too, or a
    // clamped time would end up slightly after it.
    if (seconds <= 0) {
        wrintf("DateTimeMS_SetTM: Non-positive epoch (%llu), clamping to 0\r\n", (unsigned long long)seconds);
        seconds = 0;
        ms = 0;
    }
    // Taking ms off the limit before dividing ensures that seconds * 1000 + ms below fits in a
    // u64.
    if ((u64)seconds > (std::numeric_limits<u64>::max() - ms) / 1000u) {
        wrintf("DateTimeMS_SetTM: Calendar out of range\r\n");
        return -1;
    }
    const int rc = DateTimeMS_SetEpoch(t, (u64)seconds * 1000u + ms);
    if (rc != 0) {
        wrintf("DateTimeMS_SetTM: DateTimeMS_SetEpoch failed: %d\r\n", rc);
        return -1;
    }
    return 0;
}

bool FitsInt(i64 v) { return v >= INT_MIN && v <= INT_MAX; }

int AddChecked(DateTimeMS* t, u64 count, u64 unitMS) {
    if (t == nullptr) return -1;
    return DateTimeMS_SetEpoch(t, t->epoch + count * unitMS);
}

}  // namespace

void DateTimeMS_SetTimezoneSet(u8 set) { g_DateTimeMS_TimezoneSet = set; }

// The point through which the setters and calendar steps write a record. Both views are built from
// the same seconds in a temporary, which replaces *t only when everything succeeded, so a failure
// leaves the old record whole.
int DateTimeMS_SetEpoch(DateTimeMS* t, u64 epochMS) {
    if (t == nullptr) return -1;
    if (g_DateTimeMS_TimezoneSet == 0) {
        wrintf("DateTimeMS_SetEpoch: Timezone not set yet\r\n");
        return -1;
    }
    const u64 seconds = epochMS / 1000u;
    const unsigned ms = (unsigned)(epochMS % 1000u);
    DateTimeMS next;
    memset(&next, 0, sizeof(next));
    next.epoch = epochMS;
    // The check comes before the cast: where time_t is 32 bits wide, a larger count would turn
    // into a different date.
    bool ok = seconds <= (u64)std::numeric_limits<time_t>::max();
    if (ok) {
        const time_t s = (time_t)seconds;
        ok = localtime_r(&s, &next.local.tm) != nullptr && gmtime_r(&s, &next.utc.tm) != nullptr;
    }
    if (ok) ok = FillView(&next.local, ms) == 0 && FillView(&next.utc, ms) == 0;
    if (!ok) {
        wrintf("DateTimeMS_SetEpoch: Epoch %llu out of range\r\n", (unsigned long long)epochMS);
        return -1;
    }
    *t = next;
    return 0;
}

int DateTimeMS_Now(DateTimeMS* t) { return DateTimeMS_SetEpoch(t, SystemTimeMS()); }

int DateTimeMS_Clear(DateTimeMS* t) {
    if (t == nullptr) return -1;
    // The wipe happens before the epoch is set, so when that fails the record is left all zero and
    // not at its old value.
    memset(t, 0, sizeof(*t));
    return DateTimeMS_SetEpoch(t, 0);
}

int DateTimeMS_AddSeconds(DateTimeMS* t, u64 count) { return AddChecked(t, count, 1000u); }

int DateTimeMS_AddMinutes(DateTimeMS* t, u64 count) { return AddChecked(t, count, 60000u); }

int DateTimeMS_AddHours(DateTimeMS* t, u64 count) { return AddChecked(t, count, 3600000u); }

// Steps the local calendar day and not 24 hours, so the time of day is kept across a clock change.
// Negative counts go back, and a result before 1970 is clamped by SetFields.
int DateTimeMS_AddDays(DateTimeMS* t, i64 days) {
    if (t == nullptr) return -1;
    // The count is checked against int first, which also keeps the i64 sum after it from
    // overflowing.
    if (days > INT_MAX || days < INT_MIN || !FitsInt((i64)t->local.tm.tm_mday + days)) {
        wrintf("DateTimeMS_AddDays: %lld days out of range\r\n", (long long)days);
        return -1;
    }
    struct tm tm = t->local.tm;
    tm.tm_mday = (int)((i64)tm.tm_mday + days);
    // The calendar holds whole seconds, so the milliseconds are taken from the old epoch and
    // handed on.
    return SetFields(t, tm, 0, (unsigned)(t->epoch % 1000u));
}

// The day of the month is kept and then normalised: one month after 31 January is 31 February,
// which becomes 3 March, or 2 March in a leap year.
int DateTimeMS_AddMonths(DateTimeMS* t, i64 months) {
    if (t == nullptr) return -1;
    if (months > INT_MAX || months < INT_MIN || !FitsInt((i64)t->local.tm.tm_mon + months)) {
        wrintf("DateTimeMS_AddMonths: %lld months out of range\r\n", (long long)months);
        return -1;
    }
    struct tm tm = t->local.tm;
    tm.tm_mon = (int)((i64)tm.tm_mon + months);
    return SetFields(t, tm, 0, (unsigned)(t->epoch % 1000u));
}

// Starts from the chosen view's calendar and replaces the fields that are not negative. The edit
// goes through DateTimeMS_SetTM, which sets the milliseconds to 0. Zero counts as a value: day 0
// is normalised to the last day of the month before.
int DateTimeMS_Set(DateTimeMS* t, int year, int month, int day, int hour, int minute, int second, u8 utc) {
    if (t == nullptr) return -1;
    struct tm tm = utc ? t->utc.tm : t->local.tm;
    if (year >= 0) tm.tm_year = year - 1900;
    if (month >= 0) tm.tm_mon = month - 1;
    if (day >= 0) tm.tm_mday = day;
    if (hour >= 0) tm.tm_hour = hour;
    if (minute >= 0) tm.tm_min = minute;
    if (second >= 0) tm.tm_sec = second;
    return DateTimeMS_SetTM(t, tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon, tm.tm_year, utc);
}

int DateTimeMS_New(DateTimeMS* t, int year, int month, int day, int hour, int minute, int second, u8 utc) {
    if (t == nullptr) return -1;
    // The wiped calendar is what a negative argument keeps here: year 1900, January, day 0.
    memset(t, 0, sizeof(*t));
    return DateTimeMS_Set(t, year, month, day, hour, minute, second, utc);
}

int DateTimeMS_SetTM(DateTimeMS* t, int second, int minute, int hour, int day, int month, int year, u8 utc) {
    if (t == nullptr) return -1;
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_sec = second;
    tm.tm_min = minute;
    tm.tm_hour = hour;
    tm.tm_mday = day;
    tm.tm_mon = month;
    tm.tm_year = year;
    return SetFields(t, tm, utc, 0);
}

int DateTimeMS_ParseCustom(DateTimeMS* t, const char* text, u8 utc, const char* format) {
    if (t == nullptr || text == nullptr || format == nullptr) return -1;
    // Fields the format leaves out count as 0 (day 1), so "%H:%M" reads 12:00 as 12:00:00.
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_mday = 1;
    // Matching fills a separate calendar first, so text that does not fit the format leaves the
    // record untouched.
    if (my_strptime(text, format, &tm) == nullptr) return -1;
    // From here on the old value is gone: if DateTimeMS_SetTM fails with -2, the caller does not
    // get the previous instant back.
    DateTimeMS_Clear(t);
    const int rc = DateTimeMS_SetTM(t, tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon, tm.tm_year, utc);
    if (rc != 0) {
        wrintf("DateTimeMS_ParseCustom: DateTimeMS_SetTM failed: %d\r\n", rc);
        return -2;
    }
    return 0;
}

// Fills the view the text is written in, derives the instant from its calendar, then builds the
// other view from that instant. The texts of both views carry no milliseconds here. A failure can
// leave the record partly filled, so it is to be used only after 0.
int DateTimeMS_Parse(DateTimeMS* t, const char* text, u8 utc) {
    if (t == nullptr) return -1;
    // The text must not point into *t, because this wipe comes before it is read.
    memset(t, 0, sizeof(*t));
    DateTimeMSView* view = utc ? &t->utc : &t->local;
    DateTimeMSView* other = utc ? &t->local : &t->utc;
    const int rc = DateTimeMS_Internal_Parse(view, text);
    if (rc != 0) return rc;

    i64 seconds = -1;
    if (utc) {
        if (!TimeGM(&view->tm, &seconds)) seconds = -1;
    } else {
        // mktime also normalises the view's calendar and fills in its weekday and day of the year.
        seconds = (i64)mktime(&view->tm);
    }
    // Before 1970 or past the platform's seconds: no instant to give.
    if (seconds < 0 || (u64)seconds > (u64)std::numeric_limits<time_t>::max()) return -7;
    const time_t s = (time_t)seconds;
    // Does for the UTC calendar what mktime does for the local one: the fields are rewritten in
    // normal form from the instant.
    if (utc && gmtime_r(&s, &view->tm) == nullptr) return -7;
    t->epoch = (u64)seconds * 1000u;

    const bool converted = utc ? localtime_r(&s, &other->tm) != nullptr : gmtime_r(&s, &other->tm) != nullptr;
    const size_t n = converted ? my_strftime(other->text, sizeof(other->text), "%Y-%m-%d %H:%M:%S", &other->tm) : 0;
    // Nineteen characters mean a four-digit year, which the fixed offsets below rely on. Year
    // 10000 would give twenty and is refused.
    if (n != 19) return utc ? -6 : -5;
    memcpy(other->date, other->text, 10);
    other->date[10] = '\0';
    memcpy(other->time, other->text + 11, 8);
    other->time[8] = '\0';
    return 0;
}

// The length of the text alone selects its form, so blanks before or after it change the form or
// lead to -1. Parts that are absent keep the defaults 1970-01-01 and 00:00:00. Field ranges are
// not checked here; the calendar conversion in DateTimeMS_Parse carries them over.
int DateTimeMS_Internal_Parse(DateTimeMSView* view, const char* text) {
    if (view == nullptr || text == nullptr) return -1;
    // Widths keep every number inside an int.
    unsigned y = 1970, mo = 1, d = 1, h = 0, mi = 0, s = 0;
    char date[11] = "1970-01-01";
    char time[9] = "00:00:00";
    switch (strlen(text)) {
        case 19:
            if (sscanf(text, "%9u-%9u-%9u %9u:%9u:%9u", &y, &mo, &d, &h, &mi, &s) != 6) return -2;
            snprintf(date, sizeof(date), "%.10s", text);
            snprintf(time, sizeof(time), "%.8s", text + 11);
            break;
        case 16:
            if (sscanf(text, "%9u-%9u-%9u %9u:%9u", &y, &mo, &d, &h, &mi) != 5) return -2;
            snprintf(date, sizeof(date), "%.10s", text);
            snprintf(time, sizeof(time), "%.5s", text + 11);
            break;
        case 10:
            if (sscanf(text, "%9u-%9u-%9u", &y, &mo, &d) != 3) return -3;
            snprintf(date, sizeof(date), "%.10s", text);
            break;
        case 8:
            if (sscanf(text, "%9u:%9u:%9u", &h, &mi, &s) != 3) return -4;
            snprintf(time, sizeof(time), "%.8s", text);
            break;
        default: return -1;
    }
    memset(&view->tm, 0, sizeof(view->tm));
    // struct tm counts years from 1900 and months from 0: "2024-03-05" becomes year 124, month 2,
    // day 5.
    view->tm.tm_year = (int)y - 1900;
    view->tm.tm_mon = (int)mo - 1;
    view->tm.tm_mday = (int)d;
    view->tm.tm_hour = (int)h;
    view->tm.tm_min = (int)mi;
    view->tm.tm_sec = (int)s;
    view->tm.tm_isdst = -1;
    snprintf(view->date, sizeof(view->date), "%s", date);
    snprintf(view->time, sizeof(view->time), "%s", time);
    snprintf(view->text, sizeof(view->text), "%s %s", date, time);
    return 0;
}

i64 DateTimeMS_Diff(const DateTimeMS* first, const DateTimeMS* second) {
    if (first == nullptr || second == nullptr) return 0;
    // Unsigned subtraction wraps and the cast restores the sign: from 5000 to 3000 gives -2000. A
    // null argument gives 0, the same as two equal instants.
    return (i64)(second->epoch - first->epoch);
}

// A result of 0 does not always mean that the text was cut: an empty format, or one holding only
// %Z, also writes nothing.
size_t my_strftime(char* buffer, size_t size, const char* format, const struct tm* tm) {
    if (buffer == nullptr || size == 0) return 0;
    buffer[0] = '\0';
    if (format == nullptr || tm == nullptr) return 0;
    Writer w = {buffer, size, 0};
    if (!Format(w, format, tm)) {
        // Format may have written part of the text without a terminator, so the buffer is emptied
        // again.
        buffer[0] = '\0';
        return 0;
    }
    buffer[w.n] = '\0';
    return w.n;
}

// Walks format and text side by side and returns where the text stopped. Fields already read stay
// in *tm when a later one fails. Text that ends early fails as a mismatch, since its terminator
// equals no format character.
char* my_strptime(const char* text, const char* format, struct tm* tm) {
    if (text == nullptr || format == nullptr || tm == nullptr) return nullptr;
    const char* s = text;
    for (const char* f = format; *f != '\0'; f++) {
        if (*f != '%') {
            if (*s != *f) return nullptr;
            s++;
            continue;
        }
        const char c = *++f;
        switch (c) {
            case 'Y':
            case 'm':
            case 'd':
            case 'e':
            case 'H':
            case 'M':
            case 'S':
            case 'y': {
                // strtol would skip blanks and accept a sign; requiring a digit first rules out
                // both.
                if (!isdigit((unsigned char)*s)) return nullptr;
                char* end = nullptr;
                errno = 0;
                // All consecutive digits are taken, whatever the conversion, so numbers in a
                // format need a separator: "%Y%m" would read "202403" wholly as the year.
                const long v = strtol(s, &end, 10);
                if (errno == ERANGE || v > INT_MAX) return nullptr;  // too many digits for a calendar field
                s = end;
                const int n = (int)v;
                if (c == 'Y') tm->tm_year = n - 1900;
                if (c == 'm') tm->tm_mon = n - 1;
                if (c == 'd' || c == 'e') tm->tm_mday = n;
                if (c == 'H') tm->tm_hour = n;
                if (c == 'M') tm->tm_min = n;
                if (c == 'S') tm->tm_sec = n;
                if (c == 'y') {
                    if (n > 99) return nullptr;
                    // Two-digit years turn at 69: 68 is stored as 168 for 2068, and 69 stays 69
                    // for 1969.
                    tm->tm_year = n <= 68 ? n + 100 : n;
                }
                break;
            }
            case 'b':
            case 'B':
            case 'h':
                for (int i = 0; i < 12; i++) {
                    // Three letters are enough, since no two month names begin with the same
                    // three; upper and lower case count as equal.
                    if (strncasecmp(s, kMonths[i], 3) == 0) {
                        tm->tm_mon = i;
                        s += 3;
                        break;
                    }
                }
                break;
            case 'a':
            case 'A':
                for (int i = 0; i < 7; i++) {
                    if (strncasecmp(s, kWeekdays[i], 3) == 0) {
                        tm->tm_wday = i;
                        s += 3;
                        break;
                    }
                }
                break;
            case '%':
                if (*s != '%') return nullptr;
                s++;
                break;
            default: return nullptr;  // includes a lone '%' at the end
        }
    }
    return const_cast<char*>(s);
}
