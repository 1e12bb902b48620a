#include "VanuCore/data/DateTime.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "VanuCore/Libs/DateTimeMS.h"
#include "VanuCore/core/SystemTime.h"

namespace {

bool SameFields(const struct tm& a, const struct tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
           a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// Local-time conversions through a cache of spans with one UTC offset. A span
// is grown from libc's own answers in 12-hour steps, an offset change inside a
// step found by bisection, so inside a span a conversion is arithmetic. Assumed:
// no zone changes its offset and changes it back within 12 hours.
constexpr i64 kDay = 86400;
constexpr i64 kStep = 43200;
constexpr i64 kUnique = 2 * kDay;  // beyond any gap between two offsets of a zone

i64 FloorDiv(i64 a, i64 b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

i64 DaysFromCivil(i64 y, i64 m, i64 d) {
    y -= m <= 2;
    const i64 era = FloorDiv(y, 400);
    const i64 yoe = y - era * 400;
    const i64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}

// Seconds of calendar fields read as UTC, normalised as mktime does; false past i64 reach.
bool WallSeconds(const struct tm& tm, i64* out) {
    const i64 months = (i64)tm.tm_year * 12 + tm.tm_mon;
    const i64 year = FloorDiv(months, 12) + 1900;
    const i64 days = DaysFromCivil(year, months - FloorDiv(months, 12) * 12 + 1, 1) + (i64)tm.tm_mday - 1;
    *out = days * kDay + (i64)tm.tm_hour * 3600 + (i64)tm.tm_min * 60 + tm.tm_sec;
    return true;
}

// Calendar fields of `seconds` read as UTC into a copy of `model` (its zone fields kept).
void CivilFields(i64 seconds, const struct tm& model, struct tm* out) {
    const i64 days = FloorDiv(seconds, kDay);
    const int rest = (int)(seconds - days * kDay);
    i64 y = 0, m = 0, d = 0;
    if (days >= -719468 && days < 1000000000) {
        // From year 0 on: 32-bit steps, which a 32-bit processor does without library calls.
        const u32 z = (u32)(days + 719468);
        const u32 era = z / 146097, doe = z - era * 146097;
        const u32 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        const u32 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        const u32 mp = (5 * doy + 2) / 153;
        d = doy - (153 * mp + 2) / 5 + 1;
        m = mp < 10 ? mp + 3 : mp - 9;
        y = (i64)yoe + (i64)era * 400 + (m <= 2);
    } else {
        const i64 z = days + 719468;
        const i64 era = FloorDiv(z, 146097);
        const i64 doe = z - era * 146097;
        const i64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        const i64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        const i64 mp = (5 * doy + 2) / 153;
        d = doy - (153 * mp + 2) / 5 + 1;
        m = mp < 10 ? mp + 3 : mp - 9;
        y = yoe + era * 400 + (m <= 2);
    }
    *out = model;
    out->tm_year = (int)(y - 1900);
    out->tm_mon = (int)(m - 1);
    out->tm_mday = (int)d;
    out->tm_hour = rest / 3600;
    out->tm_min = rest / 60 % 60;
    out->tm_sec = rest % 60;
    out->tm_wday = (int)(days + 4 - FloorDiv(days + 4, 7) * 7);
    out->tm_yday = (int)(days - DaysFromCivil(y, 1, 1));
}

bool FitsTime(i64 s) {
    return s >= (i64)std::numeric_limits<time_t>::min() && s <= (i64)std::numeric_limits<time_t>::max();
}

struct Probe {
    struct tm tm;
    i64 offset;  // wall seconds minus instant
    bool ok;
};

Probe ProbeAt(i64 s) {
    Probe p{};
    const time_t t = (time_t)s;
    i64 wall = 0;
    p.ok = FitsTime(s) && localtime_r(&t, &p.tm) != nullptr && WallSeconds(p.tm, &wall);
    p.offset = wall - s;
    return p;
}

bool SameZone(const Probe& a, const Probe& b) {
    if (!a.ok || !b.ok || a.offset != b.offset || a.tm.tm_isdst != b.tm.tm_isdst || a.tm.tm_gmtoff != b.tm.tm_gmtoff)
        return false;
    if (a.tm.tm_zone == b.tm.tm_zone) return true;
    return a.tm.tm_zone != nullptr && b.tm.tm_zone != nullptr && strcmp(a.tm.tm_zone, b.tm.tm_zone) == 0;
}

constexpr unsigned kSpans = 8;

struct Span {
    i64 lo, hi;            // [lo, hi) instants of the offset
    bool loEdge, hiEdge;   // the bound is an offset change (or libc's end), not just unexplored
    Probe model;
    bool used;
};

struct ZoneCache {
    bool on = true;
    bool known;       // the key below is filled in
    bool usable;      // the zone's clock has no leap seconds
    bool hadTZ;
    char tz[160];
    Span spans[kSpans];
    unsigned next;
    struct tm utcModel;
};

ZoneCache g_Zone;

// The cache holds for the TZ text it was filled under; a new text is read in by tzset.
bool ZoneReady() {
    if (!g_Zone.on) return false;
    const char* tz = getenv("TZ");
    const bool has = tz != nullptr;
    if (g_Zone.known && has == g_Zone.hadTZ && (!has || strcmp(tz, g_Zone.tz) == 0)) return g_Zone.usable;
    memset(&g_Zone.spans, 0, sizeof(g_Zone.spans));
    g_Zone.known = false;
    if (has && strlen(tz) >= sizeof(g_Zone.tz)) return false;
    tzset();
    snprintf(g_Zone.tz, sizeof(g_Zone.tz), "%s", has ? tz : "");
    g_Zone.hadTZ = has;
    g_Zone.known = true;
    // A zone counting leap seconds shifts gmtime itself: such a clock is left to libc.
    const time_t probe = (time_t)1483228800;  // 2017-01-01 00:00:00 UTC, after 27 leap seconds
    struct tm utc;
    g_Zone.usable = gmtime_r(&probe, &utc) != nullptr && utc.tm_year == 117 && utc.tm_mon == 0 && utc.tm_mday == 1 &&
                    utc.tm_hour == 0 && utc.tm_min == 0 && utc.tm_sec == 0;
    g_Zone.utcModel = utc;
    return g_Zone.usable;
}

// Bisects between an instant of the model's offset and one of another, either
// side of it; the instant of another offset next to the model's.
i64 Boundary(const Probe& model, i64 same, i64 other) {
    while (other - same > 1 || same - other > 1) {
        const i64 mid = same + (other - same) / 2;
        if (SameZone(ProbeAt(mid), model))
            same = mid;
        else
            other = mid;
    }
    return other;
}

void GrowForward(Span* s, i64 target) {
    while (!s->hiEdge && s->hi <= target) {
        const i64 last = s->hi - 1;
        const Probe q = ProbeAt(last + kStep);
        if (SameZone(q, s->model)) {
            s->hi = last + kStep + 1;
            continue;
        }
        s->hi = Boundary(s->model, last, last + kStep);
        s->hiEdge = true;
    }
}

void GrowBackward(Span* s, i64 target) {
    while (!s->loEdge && s->lo > target) {
        const Probe q = ProbeAt(s->lo - kStep);
        if (SameZone(q, s->model)) {
            s->lo -= kStep;
            continue;
        }
        s->lo = Boundary(s->model, s->lo, s->lo - kStep) + 1;
        s->loEdge = true;
    }
}

// A span holding all of [a, b] (b - a at most a few days); null when the offset
// changes inside or libc cannot say.
const Span* Cover(i64 a, i64 b) {
    Span* near = nullptr;
    for (Span& s : g_Zone.spans) {
        if (!s.used) continue;
        if (s.lo <= a && b < s.hi) return &s;
        // The offset is known to change inside [a, b].
        if ((a >= s.lo && a < s.hi && s.hiEdge) || (b >= s.lo && b < s.hi && s.loEdge)) return nullptr;
        const bool ahead = a >= s.lo && a < s.hi + 16 * kDay && !s.hiEdge;
        const bool behind = b < s.hi && b >= s.lo - 16 * kDay && !s.loEdge;
        if (near == nullptr && (ahead || behind)) near = &s;
    }
    if (near == nullptr) {
        near = &g_Zone.spans[g_Zone.next++ % kSpans];
        const Probe p = ProbeAt(a);
        if (!p.ok) {
            near->used = false;
            return nullptr;
        }
        *near = Span{a, a + 1, false, false, p, true};
    }
    GrowForward(near, b);
    GrowBackward(near, a);
    return near->lo <= a && b < near->hi ? near : nullptr;
}

bool FastLocal(i64 s, struct tm* out) {
    const Span* span = Cover(s, s);
    if (span == nullptr) return false;
    CivilFields(s + span->model.offset, span->model.tm, out);
    return true;
}

bool FastUtc(i64 s, struct tm* out) {
    if (!FitsTime(s)) return false;
    CivilFields(s, g_Zone.utcModel, out);
    return true;
}

// The instant of local fields when it is the only one within reach of any other
// offset of the zone: then it is what mktime gives, the gap and fold rules aside.
bool FastLocalSeconds(const struct tm& fields, i64* out) {
    if (!ZoneReady()) return false;
    i64 wall = 0;
    if (!WallSeconds(fields, &wall) || wall < -(i64)1 << 56 || wall > (i64)1 << 56) return false;
    const Span* guess = Cover(wall, wall);
    if (guess == nullptr) return false;
    const i64 offset = guess->model.offset;
    if (offset <= -kDay || offset >= kDay) return false;
    const i64 s = wall - offset;
    const Span* around = Cover(s - kUnique, s + kUnique);
    if (around == nullptr || around->model.offset != offset || !FitsTime(s)) return false;
    *out = s;
    return true;
}

// `fast`: ZoneReady's answer, asked once per operation.
bool LocalFields(bool fast, i64 s, struct tm* out) {
    if (fast && FastLocal(s, out)) return true;
    const time_t t = (time_t)s;
    return localtime_r(&t, out) != nullptr;
}

bool UtcFields(bool fast, i64 s, struct tm* out) {
    if (fast && FastUtc(s, out)) return true;
    const time_t t = (time_t)s;
    return gmtime_r(&t, out) != nullptr;
}

void Digits(char* at, int value, int count) {
    for (int i = count - 1; i >= 0; i--, value /= 10) at[i] = (char)('0' + value % 10);
}

// "%Y-%m-%d %H:%M:%S" written out; false where strftime would not give 19 plain digits.
bool FormatPlain(const struct tm* tm, char* text) {
    const int year = tm->tm_year + 1900;
    if (tm->tm_year > 8099 || year < 1000 || tm->tm_mon < 0 || tm->tm_mon > 11 || tm->tm_mday < 1 ||
        tm->tm_mday > 31 || tm->tm_hour < 0 || tm->tm_hour > 23 || tm->tm_min < 0 || tm->tm_min > 59 ||
        tm->tm_sec < 0 || tm->tm_sec > 60)
        return false;
    Digits(text, year, 4);
    text[4] = '-';
    Digits(text + 5, tm->tm_mon + 1, 2);
    text[7] = '-';
    Digits(text + 8, tm->tm_mday, 2);
    text[10] = ' ';
    Digits(text + 11, tm->tm_hour, 2);
    text[13] = ':';
    Digits(text + 14, tm->tm_min, 2);
    text[16] = ':';
    Digits(text + 17, tm->tm_sec, 2);
    text[19] = '\0';
    return true;
}

// Fills a view's texts from a broken-down time; false unless 19 characters.
bool Format(const struct tm* tm, char* text, char* date, char* time) {
    if (!(g_Zone.on && FormatPlain(tm, text)) && strftime(text, 20, "%Y-%m-%d %H:%M:%S", tm) != 19) return false;
    memcpy(date, text, 10);
    date[10] = '\0';
    memcpy(time, text + 11, 8);
    time[8] = '\0';
    return true;
}

}  // namespace

i64 DateTime_LocalSeconds(const struct tm* fields) {
    if (fields == nullptr) return -1;
    i64 fast = 0;
    if (FastLocalSeconds(*fields, &fast)) return fast;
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

void DateTime_UseZoneCache(bool on) {
    g_Zone.on = on;
    g_Zone.known = false;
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
    const bool fast = ZoneReady();
    if (timeOnly || beforeEpoch) {
        if (!UtcFields(fast, my_timegm(&view.tm), &dt->localTm)) return -6;
    } else if (!LocalFields(fast, seconds, &dt->localTm)) {
        return -6;
    }
    if (!UtcFields(fast, seconds, &dt->utcTm) || !Format(&dt->utcTm, dt->utcText, dt->utcDate, dt->utcTime)) return -5;
    return 0;
}

int DateTime_SetEpoch(DateTime* dt, u64 epoch) {
    if (dt == nullptr) return -1;
    if (epoch > (u64)std::numeric_limits<time_t>::max()) return -3;
    DateTime next;
    memset(&next, 0, sizeof(next));
    next.epoch = epoch;
    const bool fast = ZoneReady();
    if (!LocalFields(fast, (i64)epoch, &next.localTm) || !UtcFields(fast, (i64)epoch, &next.utcTm)) return -3;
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
