// Sun times: UTC sunrise and sunset of a calendar day at a place, and whether an
// instant lies in the night there. Low-precision solar position (about a minute)
// with an iteration on the event time. Degrees, latitude north and longitude east
// positive; times of day are UTC hours.
#pragma once
#include "VanuCore/Libs/Types.h"

// Epoch seconds of a UTC date and time, seconds 0; out-of-range fields carry over.
i64 AbsTime(int year, int month, int day, int hour, int minute);
// Event time in UTC hours; 0.0 when the sun stays below the event altitude,
// 180.0 when it stays above. rise 1 sunrise, 0 sunset.
double CalcTime(double T, double latitude, double longitude, int rise, double estimate);
// 0 event found (out in [0, 24) hours), 1 the sun stays up, 2 it stays down.
int RiseSet(int year, int month, int day, double latitude, double longitude, double* out, int rise, double offset);
// 0 event found, 1 polar night, 2 midnight sun (times all 0 then); hours never 24.
int sunTime(int year, int month, int day, double latitude, double longitude, int rise, int* hours, int* minutes, int* seconds);
// 1 at night, 0 by day.
int isNightPeriod(double t, double latitude, double longitude);
