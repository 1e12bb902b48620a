// Clock: the small UTC calendar of the sun-time calculation (epoch seconds to
// dates, day-of-year arithmetic, the local zone's whole-hour offset).
#pragma once
#include "VanuCore/Libs/Types.h"

// UTC date and time of day of epoch seconds; month 1-12.
void Clock_PrintDate(double t, int* year, int* month, int* day, int* hour, int* minute, int* second);
// Days since 1970-01-01 to the day of the year (from 0) and the year.
void Clock_Epoch2YearDay(i64 days, int* yearDay, int* year);
// Month 1-12 of a day of the year counted from 0.
int Clock_MonthNum(int yearDay, int year);
// mode 1: day of the year (from 0) of that day of the month; other modes: the month's length.
int Clock_NumDay(int month, int day, int year, int mode);
// Whole hours to add to local standard time to reach UTC (-1 for Central European Time).
i8 Clock_GetTimeZone();
