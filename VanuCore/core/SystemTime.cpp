/*
 * Reads the wall and monotonic clocks through the replaceable g_ClockSource table, sets the wall
 * clock, and converts times to text and back. The second-based readers go through the millisecond
 * ones, so one replaced source reaches both. Results written to g_TimeBuffer last only until the
 * next call that uses that buffer.
 */
#include "VanuCore/core/SystemTime.h"

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>

#include "VanuCore/Libs/wString.h"

u64 g_SystemTimeMS_LastTime = 0;
u32 g_SystemTime_LastTime = 0;
u64 g_SystemMonotonicMS_LastTime = 0;
u8 g_SystemTimeMS_IsSet = 0;
char g_TimeBuffer[64];

namespace {

u64 ReadClockMS(clockid_t id) {
    struct timespec ts = {};
    clock_gettime(id, &ts);
    return (u64)ts.tv_sec * 1000u + (u64)ts.tv_nsec / 1000000u;
}

u64 HostRealtime(void*) { return ReadClockMS(CLOCK_REALTIME); }

u64 HostMonotonic(void*) { return ReadClockMS(CLOCK_MONOTONIC); }

int HostSetRealtime(void*, u64 timeMS) {
    struct timeval tv = {};
    tv.tv_sec = (time_t)(timeMS / 1000u);
    tv.tv_usec = (suseconds_t)((timeMS % 1000u) * 1000u);
    return settimeofday(&tv, nullptr) == 0 ? 0 : -1;
}

const SystemClockSource kHostClock = {HostRealtime, HostMonotonic, HostSetRealtime, nullptr};
SystemClockSource g_ClockSource = kHostClock;

u64 ManualRealtime(void* context) { return static_cast<SystemClockManual*>(context)->realtimeMS; }

u64 ManualMonotonic(void* context) { return static_cast<SystemClockManual*>(context)->monotonicMS; }

int ManualSetRealtime(void* context, u64 timeMS) {
    auto* clock = static_cast<SystemClockManual*>(context);
    if (clock->refuseSet) return -1;
    clock->realtimeMS = timeMS;
    return 0;
}

// Days since 1970-01-01 of a proleptic Gregorian date, years starting in March.
i64 DaysFromCivil(i64 year, i64 month /* 1-12 */, i64 day) {
    // January and February count as months 10 and 11 of the year before, which puts the leap day
    // last. 1970-01-01 gives year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
    // 135080 - 719468 = 0.
    year -= month <= 2 ? 1 : 0;
    // Division truncates towards zero, so negative years are shifted first: year -1 becomes -400 /
    // 400 = era -1, keeping yoe within 0-399.
    const i64 era = (year >= 0 ? year : year - 399) / 400;
    const i64 yoe = year - era * 400;
    const i64 mp = (month + 9) % 12;  // March = 0
    const i64 doy = (153 * mp + 2) / 5 + day - 1;
    const i64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

void SystemClock_SetSource(const SystemClockSource* source) {
    // The table is copied, but its context pointer is kept, so a manual clock must outlive its use
    // as the source.
    g_ClockSource = source != nullptr ? *source : kHostClock;
    // Readings of the old source must not make the new one look reversed.
    g_SystemTimeMS_LastTime = 0;
    g_SystemTime_LastTime = 0;
    g_SystemMonotonicMS_LastTime = 0;
}

void SystemClock_UseManual(SystemClockManual* clock) {
    const SystemClockSource source = {ManualRealtime, ManualMonotonic, ManualSetRealtime, clock};
    SystemClock_SetSource(&source);
}

u64 SystemTimeMS(u64* out) {
    const u64 now = g_ClockSource.realtimeMS(g_ClockSource.context);
    if (now < g_SystemTimeMS_LastTime) {
        printf("Warning! SystemTimeMS har been reversed by %llu ms!\r\n",
               (unsigned long long)(g_SystemTimeMS_LastTime - now));
    }
    // A step back is reported but still accepted as the new reference, so one step gives one
    // warning here.
    g_SystemTimeMS_LastTime = now;
    if (out != nullptr) *out = now;
    return now;
}

u32 SystemTime() {
    const u32 now = (u32)(SystemTimeMS() / 1000u);
    if (now < g_SystemTime_LastTime) printf("Warning! SystemTime har been reversed!\r\n");
    g_SystemTime_LastTime = now;
    return now;
}

u64 SystemMonotonicMS(u64* out) {
    const u64 now = g_ClockSource.monotonicMS(g_ClockSource.context);
    g_SystemMonotonicMS_LastTime = now;
    if (out != nullptr) *out = now;
    return now;
}

u32 SystemMonotonic() { return (u32)(SystemMonotonicMS() / 1000u); }

int SetSystemTimeMS(const u64* timeMS) {
    const u64 t = timeMS != nullptr ? *timeMS : 0;
    const u64 now = SystemTimeMS();
    // The operands are unsigned, so the smaller is subtracted from the larger. A distance of 999
    // ms leaves the clock alone, 1000 ms sets it.
    const u64 distance = t > now ? t - now : now - t;
    if (distance < 1000) return 1;
    if (g_ClockSource.setRealtimeMS(g_ClockSource.context, t) != 0) return -1;
    if (t != 0) g_SystemTimeMS_IsSet = 1;
    return 0;
}

char* ms_time_to_string(const char* format, u64 timeMS, u8 utc, char* buffer, size_t size) {
    if (format == nullptr) format = "%Y-%m-%d %H:%M:%S";
    if (buffer == nullptr) {
        buffer = g_TimeBuffer;
        size = sizeof(g_TimeBuffer);
    }
    // With no room even for the terminator the buffer stays untouched; a caller that passes a
    // buffer must pass its size too, as the default is 0.
    if (size == 0) return buffer;
    const time_t seconds = (time_t)(timeMS / 1000u);
    struct tm tm = {};
    if (utc == 1) {
        gmtime_r(&seconds, &tm);
    } else {
        localtime_r(&seconds, &tm);
    }
    // strftime returns 0 when the text does not fit and leaves the contents undefined, hence the
    // empty string.
    if (strftime(buffer, size, format, &tm) == 0) buffer[0] = '\0';
    return buffer;
}

namespace {

int FormatDuration(char* out, size_t size, u32 seconds) {
    const u32 days = seconds / 86400u;
    const u32 hours = seconds % 86400u / 3600u;
    const u32 minutes = seconds % 3600u / 60u;
    const u32 secs = seconds % 60u;
    // Units below the largest are printed even when zero: 90061 gives "1d 1h 1m 1s", 3600 gives
    // "1h 0m 0s".
    if (days > 0) return snprintf(out, size, "%ud %uh %um %us", days, hours, minutes, secs);
    if (hours > 0) return snprintf(out, size, "%uh %um %us", hours, minutes, secs);
    if (minutes > 0) return snprintf(out, size, "%um %us", minutes, secs);
    return snprintf(out, size, "%us", secs);
}

}  // namespace

void time_PrintFromSeconds(wString* s, u32 seconds) {
    char text[64];
    FormatDuration(text, sizeof(text), seconds);
    wString_sprintf(s, "%s", text);
}

char* seconds_to_string(u32 seconds) {
    FormatDuration(g_TimeBuffer, sizeof(g_TimeBuffer), seconds);
    return g_TimeBuffer;
}

i64 my_timegm(const struct tm* tm) {
    if (tm == nullptr) return 0;
    // Months outside 0-11 carry into the year, like the other out-of-range fields.
    i64 year = (i64)tm->tm_year + 1900;
    i64 month = tm->tm_mon;
    // Rounds down for negative months: -1 gives a carry of -1 and month 11, while 12 gives a carry
    // of 1 and month 0.
    year += month >= 0 ? month / 12 : -((11 - month) / 12);
    month -= (month >= 0 ? month / 12 : -((11 - month) / 12)) * 12;
    // Counting from the first of the month lets tm_mday run out of range: day 0 is the last day of
    // the month before.
    const i64 days = DaysFromCivil(year, month + 1, 1) + (i64)tm->tm_mday - 1;
    return days * 86400 + (i64)tm->tm_hour * 3600 + (i64)tm->tm_min * 60 + (i64)tm->tm_sec;
}
