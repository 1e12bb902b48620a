// CalendarInterval: how a time line is cut into periods, either fixed lengths
// in milliseconds or local calendar days, weeks, months and years.
#pragma once
#include <jansson.h>

#include "VanuCore/Libs/Types.h"

enum CalendarInterval {
    CalendarInterval_FIXED = 0,    // `length` ms, counted from the epoch
    CalendarInterval_DAILY = 1,    // from local 00:00:00
    CalendarInterval_WEEKLY = 2,   // from Monday 00:00:00
    CalendarInterval_MONTHLY = 3,  // from the 1st at 00:00:00
    CalendarInterval_YEARLY = 4,   // from 1 January at 00:00:00
};

// A JSON integer gives a fixed interval of that many ms, the words "daily",
// "weekly", "monthly" and "yearly" their kinds; no value gives fixed 0.
// 0; -1 an out pointer is null; -2 a string without text; -3 an unknown word;
// -4 neither integer nor string; -5 a negative length.
int CalendarInterval_Parse(const json_t* value, u32* kind, u64* length);
// Epoch ms of the boundary after `instant`; calendar kinds in local time.
u64 CalendarInterval_NextBoundary(u32 kind, u64 length, u64 instant);
// Epoch ms of the start of the period holding `instant`.
u64 CalendarInterval_AlignStart(u32 kind, u64 length, u64 instant);
const char* CalendarInterval_TypeName(u32 kind);
