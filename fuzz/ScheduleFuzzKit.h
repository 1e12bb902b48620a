// What the schedule fuzz targets share: a quiet log in a folder of their own with
// "Schedules/", Central European time and a set manual clock.
#pragma once
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "fuzz/FuzzKit.h"

inline void ScheduleFuzz_Setup() {
    FuzzKit_Quiet();
    FuzzKit_WorkFolder();
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    FuzzKit_Clock();
    g_SystemTimeMS_IsSet = 1;
    mkdir("Schedules", 0755);
}
