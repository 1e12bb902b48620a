// Written by tests/data/spotprice_reference.py (Europe/Stockholm through zoneinfo).
#pragma once
#include "VanuCore/Libs/Types.h"
namespace spotprice_expected {
// One local day as two local midnights and the number of 15-minute slots between them, so slots is
// (nextMS - midnightMS) / 900000. Clock changes make the days unequal: the March day lasts
// 82800000 ms and has 92 slots, the October day 90000000 ms and 100.
struct Day { const char* file; int year, month, day; u64 midnightMS, nextMS; int slots; };
inline constexpr Day kDays[] = {
    {"2026-01-15.json", 2026, 1, 15, 1768431600000ull, 1768518000000ull, 96},
    {"2026-03-29.json", 2026, 3, 29, 1774738800000ull, 1774821600000ull, 92},
    {"2026-10-25.json", 2026, 10, 25, 1792879200000ull, 1792969200000ull, 100},
};
// mid is halfway between min and max, not the average: 5 and 27 give 16. Without a priced slot min
// and max keep the start values 9999999 and -9999999.
struct Figures { bool priced; float min; u64 minMS; float max; u64 maxMS; float mid; float avg; int count; };
// forward begins at the hour holding nowMS and month ends before nowMS, so the two overlap: at
// 12:07 they count 48 and 49 of the day's 96 slots.
struct Moment { const char* name; u64 nowMS; Figures today, forward, month; float now; };
inline constexpr Moment kMoments[] = {
    {"Jan15_1207", 1768475220000ull, {true, 5.0f, 1768431600000ull, 27.0f, 1768447800000ull, 16.0f, 15.9375f, 96}, {true, 5.0f, 1768493700000ull, 27.0f, 1768489200000ull, 16.0f, 16.0416667f, 48}, {true, 5.0f, 1768431600000ull, 27.0f, 1768447800000ull, 16.0f, 15.7142857f, 49}, 10.0f},
    {"Mar29_0300", 1774746000000ull, {true, 5.0f, 1774757700000ull, 27.0f, 1774753200000ull, 16.0f, 16.0f, 92}, {true, 5.0f, 1774757700000ull, 27.0f, 1774753200000ull, 16.0f, 16.0119048f, 84}, {true, 6.0f, 1774741500000ull, 25.0f, 1774744200000ull, 15.5f, 15.875f, 8}, 7.0f},
    {"Oct25_2350", 1792968600000ull, {true, -5.0f, 1792885500000ull, 27.0f, 1792891800000ull, 11.0f, 15.67f, 100}, {true, 7.0f, 1792967400000ull, 25.0f, 1792965600000ull, 16.0f, 17.25f, 4}, {true, -5.0f, 1792885500000ull, 27.0f, 1792891800000ull, 11.0f, 15.67f, 100}, 21.0f},
    {"Oct25_0215_second", 1792890900000ull, {true, -5.0f, 1792885500000ull, 27.0f, 1792891800000ull, 11.0f, 15.67f, 100}, {true, 5.0f, 1792896300000ull, 27.0f, 1792891800000ull, 16.0f, 16.0113636f, 88}, {true, -5.0f, 1792885500000ull, 26.0f, 1792887300000ull, 10.5f, 13.8461538f, 13}, 13.0f},
    {"Feb10_1000", 1770714000000ull, {false, 9999999.0f, 0, -9999999.0f, 0, 0.0f, 0.0f, 0}, {false, 9999999.0f, 0, -9999999.0f, 0, 0.0f, 0.0f, 0}, {false, 9999999.0f, 0, -9999999.0f, 0, 0.0f, 0.0f, 0}, 0.0f},
};
}  // namespace spotprice_expected
