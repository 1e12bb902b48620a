// Spot-price files: the day's JSON array of prices and start times as the file
// service sends it. The first input byte picks the day asked for (bits 0-1: the
// 96-, 92- or 100-quarter day of 2026) and whether the series begins mid-day (bit 2);
// the rest is the reply body. Whatever the body holds, only slots of that day are
// accepted, none twice, each finite and within the stored range; every "time_start"
// read alone gives an instant or a refusal.
#include <jansson.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "VanuCore/Libs/DateTimeMS.h"
#include "VanuCore/data/Spotprice.h"
#include "fuzz/FuzzKit.h"

namespace {

struct Day {
    u64 start, end;
};
// Local midnights (Central European time) of 2026-01-15, 2026-03-29 and 2026-10-25.
constexpr Day kDays[] = {{1768431600000ull, 1768518000000ull},
                         {1774738800000ull, 1774821600000ull},
                         {1792879200000ull, 1792969200000ull}};

void Setup() {
    static bool done = false;
    if (done) return;
    done = true;
    FuzzKit_Quiet();
    FuzzKit_WorkFolder();
    setenv("TZ", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", 1);
    tzset();
    DateTimeMS_SetTimezoneSet(1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    if (size == 0) return 0;
    const Day& day = kDays[(data[0] & 3) % 3];
    const u64 first = (data[0] & 4) ? day.start + 12 * 3600000ull : Spotprice_FirstSlotMS;
    const char* body = reinterpret_cast<const char*>(data + 1);
    Spotprice_FileSlot slots[Spotprice_MaxDaySlots];
    int accepted = -1;
    const int rc = Spotprice_ParseFile(body, size - 1, day.start, day.end, first, slots, &accepted);
    if (rc != 0 && accepted != 0) abort();
    const int quarters = static_cast<int>((day.end - day.start) / Spotprice_IntervalMS);
    int present = 0;
    for (int i = 0; i < Spotprice_MaxDaySlots; i++) {
        if (!slots[i].present) continue;
        present++;
        const u64 t = day.start + static_cast<u64>(i) * Spotprice_IntervalMS;
        if (i >= quarters || t < first || !std::isfinite(slots[i].value) ||
            std::fabs(slots[i].value) > Spotprice_MaxStored)
            abort();
    }
    if (rc == 0 && present != accepted) abort();

    // Every start time on its own.
    json_t* root = json_loadb(body, size - 1, 0, nullptr);
    size_t index = 0;
    json_t* e = nullptr;
    json_array_foreach(root, index, e) {
        const char* text = json_string_value(json_object_get(e, "time_start"));
        u64 t = 0, a = 0, b = 0;
        const int r = Spotprice_ParseTime(text, static_cast<u8>(index & 1), &t, &a, &b);
        if (r == 1 && !(a < b && (t == a || t == b))) abort();
    }
    json_decref(root);
    return 0;
}
