// Clocks in 64-bit milliseconds, the wall-clock setter, and small time texts.
// Every clock reading of the system goes through here; tests replace the source.
#pragma once
#include <ctime>

#include "VanuCore/Libs/Types.h"

struct wString;

// Where the clocks come from. The default reads CLOCK_REALTIME / CLOCK_MONOTONIC
// and sets the time with settimeofday; a test installs its own.
struct SystemClockSource {
    u64 (*realtimeMS)(void* context);
    u64 (*monotonicMS)(void* context);
    int (*setRealtimeMS)(void* context, u64 timeMS);  // 0 set, non-zero refused
    void* context;
};

// null restores the system clocks.
void SystemClock_SetSource(const SystemClockSource* source);

// A manual clock for tests: both clocks stand still until moved.
struct SystemClockManual {
    u64 realtimeMS;
    u64 monotonicMS;
    int refuseSet;  // 1: setRealtimeMS reports a refusal
};
void SystemClock_UseManual(SystemClockManual* clock);  // installs it as the source

extern u64 g_SystemTimeMS_LastTime;
extern u32 g_SystemTime_LastTime;
extern u64 g_SystemMonotonicMS_LastTime;
extern u8 g_SystemTimeMS_IsSet;
extern char g_TimeBuffer[64];

u64 SystemTimeMS(u64* out = nullptr);
u32 SystemTime();
u64 SystemMonotonicMS(u64* out = nullptr);
u32 SystemMonotonic();
// 0 set, 1 not set (already within 1 s), -1 refused by the system. null means 0.
int SetSystemTimeMS(const u64* timeMS);

// format null: "%Y-%m-%d %H:%M:%S"; utc 1 = UTC, else local; buffer null: g_TimeBuffer.
char* ms_time_to_string(const char* format, u64 timeMS, u8 utc, char* buffer = nullptr, size_t size = 0);
void time_PrintFromSeconds(wString* s, u32 seconds);
char* seconds_to_string(u32 seconds);
// Inverse of gmtime for year, month (0-11), day, hour, minute, second.
// Computed in 64 bits: the result is not cut to 32 bits.
i64 my_timegm(const struct tm* tm);
