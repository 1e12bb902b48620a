/*
 * Reduces the stored values of one source over a time interval to a statistics record. A source is
 * seen as a grid of evenly spaced slots with a read callback, so the walk does not depend on where
 * values come from. Begin sets the range, Step reads slot by slot and may be called repeatedly
 * while a shared budget allows, and Finish turns the totals into the record and looks ahead for
 * the delta. Finish belongs after Step has returned 1; earlier it would describe only the part
 * read so far.
 */
#include "VanuCore/data/MetricsSourceStats.h"

#include <algorithm>
#include <cstring>

#include "VanuCore/Libs/FloatConvert.h"
#include "VanuCore/data/TimeSeries.h"

namespace {

int readSeries(void* context, u64 slotMS, ComValue* out) {
    u64 at = slotMS;
    return TimeSeries_GetValue(static_cast<TimeSeries*>(context), &at, out, 0);
}

// The first slot start of the grid at or after t.
u64 firstSlotAtOrAfter(const MetricsSourceSlots* slots, u64 t) {
    // Rounds up to the grid: with start 1000 and interval 300, t = 1450 gives (450 + 299) / 300 =
    // 2 steps, so 1600. The division needs a nonzero interval, which usable() checks beforehand.
    if (t <= slots->startMS) return slots->startMS;
    const u64 steps = (t - slots->startMS + slots->intervalMS - 1) / slots->intervalMS;
    return slots->startMS + steps * slots->intervalMS;
}

bool usable(const MetricsSourceSlots* slots) { return slots != nullptr && slots->intervalMS != 0 && slots->read != nullptr; }

// The next slot after t, or limit when the step would pass it (or wrap).
u64 step(const MetricsSourceSlots* slots, u64 t, u64 limit) {
    // Comparing the distance left avoids overflow in t + interval. It requires t <= limit, since
    // the subtraction is unsigned; both loops call it only with t below the limit.
    return limit - t <= slots->intervalMS ? limit : t + slots->intervalMS;
}

}  // namespace

// The result borrows the series, which must outlive it, and endMS is a snapshot: values appended
// past it need a fresh call. A null series leaves a zeroed record that yields no data.
void MetricsSourceSlots_FromSeries(MetricsSourceSlots* out, TimeSeries* series) {
    if (out == nullptr) return;
    memset(out, 0, sizeof(*out));
    if (series == nullptr) return;
    out->startMS = series->header.start;
    out->intervalMS = series->header.interval;
    out->endMS = TimeSeries_GetEndTime(series);
    out->read = readSeries;
    out->context = series;
}

void MetricsSourceWalk_Begin(MetricsSourceWalk* walk, const MetricsSourceSlots* slots, u64 startMS, u64 endMS) {
    if (walk == nullptr) return;
    memset(walk, 0, sizeof(*walk));
    walk->startMS = startMS;
    walk->endMS = endMS;
    if (!usable(slots)) {
        walk->done = 1;
        return;
    }
    // The range is half open: a slot exactly at endMS belongs to the next interval.
    walk->limitMS = std::min(endMS, slots->endMS);
    walk->nextMS = firstSlotAtOrAfter(slots, startMS);
    if (walk->nextMS >= walk->limitMS) walk->done = 1;
}

// Returns 1 when the walk is complete and 0 when the budget ran out first, with the position kept.
// Five slots and a budget of 3 take two calls: three reads, then two. Empty slots cost budget too
// but do not enter count or sum, so gaps do not pull the average down.
int MetricsSourceWalk_Step(MetricsSourceWalk* walk, const MetricsSourceSlots* slots, i64* budget) {
    if (walk == nullptr) return 1;
    if (!walk->done && !usable(slots)) walk->done = 1;
    while (!walk->done) {
        if (budget != nullptr && *budget <= 0) return 0;
        if (budget != nullptr) --*budget;
        ComValue value;
        ComValue_Clear(&value);
        if (slots->read(slots->context, walk->nextMS, &value) == 0) {
            const float v = ComValue_ToFloat(&value);
            if (walk->count == 0) {
                walk->first = walk->min = walk->max = v;
            } else {
                walk->min = std::min(walk->min, v);
                walk->max = std::max(walk->max, v);
            }
            walk->last = v;
            walk->sum += v;
            walk->count++;
        }
        walk->nextMS = step(slots, walk->nextMS, walk->limitMS);
        if (walk->nextMS >= walk->limitMS) walk->done = 1;
    }
    return 1;
}

void MetricsSourceWalk_Finish(const MetricsSourceWalk* walk, const MetricsSourceSlots* slots, u64 nowMS,
                              u64 nextBoundaryMS, MetricsSourceStats* out, i64* budget) {
    if (out == nullptr) return;
    memset(out, 0, sizeof(*out));
    if (walk == nullptr || walk->count == 0) return;
    out->valuesValid = 1;
    out->count = walk->count;
    out->first = walk->first;
    out->last = walk->last;
    out->min = walk->min;
    out->max = walk->max;
    out->sum = FloatConvert_ToFloat(walk->sum);
    out->avg = FloatConvert_ToFloat(walk->sum / walk->count);

    // Delta: the first value of the next interval less the first of this one.
    if (nowMS < walk->endMS || !usable(slots)) return;
    const u64 limit = std::min({nextBoundaryMS, nowMS, slots->endMS});
    for (u64 t = firstSlotAtOrAfter(slots, walk->endMS); t < limit; t = step(slots, t, limit)) {
        // Only charges the budget and does not stop at 0, so it can go negative; Step treats that
        // as used up.
        if (budget != nullptr) --*budget;
        ComValue value;
        ComValue_Clear(&value);
        if (slots->read(slots->context, t, &value) != 0) continue;
        out->delta = ComValue_ToFloat(&value) - walk->first;
        out->deltaValid = 1;
        return;
    }
}

// Does the whole walk in one call with no budget. A return of 0 does not promise data: the
// validity flags in the record tell that.
int MetricsSourceStats_Compute(MetricsSourceStats* out, const MetricsSourceSlots* slots, u64 startMS, u64 endMS,
                               u64 nowMS, u64 nextBoundaryMS) {
    if (out == nullptr) return -1;
    memset(out, 0, sizeof(*out));
    if (slots == nullptr) return -1;
    MetricsSourceWalk walk;
    MetricsSourceWalk_Begin(&walk, slots, startMS, endMS);
    MetricsSourceWalk_Step(&walk, slots, nullptr);
    MetricsSourceWalk_Finish(&walk, slots, nowMS, nextBoundaryMS, out, nullptr);
    return 0;
}
