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
    if (t <= slots->startMS) return slots->startMS;
    const u64 steps = (t - slots->startMS + slots->intervalMS - 1) / slots->intervalMS;
    return slots->startMS + steps * slots->intervalMS;
}

// Calls visit(value) for each stored slot starting in [from, to), clamped to the
// stored slots; visit returns false to stop.
template <typename Visit>
void walk(const MetricsSourceSlots* slots, u64 from, u64 to, Visit visit) {
    if (slots->intervalMS == 0 || slots->read == nullptr) return;
    const u64 limit = std::min(to, slots->endMS);
    for (u64 t = firstSlotAtOrAfter(slots, from); t < limit; t += slots->intervalMS) {
        ComValue value;
        ComValue_Clear(&value);
        if (slots->read(slots->context, t, &value) != 0) continue;
        if (!visit(ComValue_ToFloat(&value))) return;
        if (limit - t <= slots->intervalMS) return;  // the next step would pass the limit (or wrap)
    }
}

}  // namespace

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

int MetricsSourceStats_Compute(MetricsSourceStats* out, const MetricsSourceSlots* slots, u64 startMS, u64 endMS,
                               u64 nowMS, u64 nextBoundaryMS) {
    if (out == nullptr) return -1;
    memset(out, 0, sizeof(*out));
    if (slots == nullptr) return -1;

    // Values: one pass in slot order.
    double sum = 0.0;
    i32 count = 0;
    float first = 0.0f, last = 0.0f, min = 0.0f, max = 0.0f;
    walk(slots, startMS, endMS, [&](float v) {
        if (count == 0) {
            first = min = max = v;
        } else {
            min = std::min(min, v);
            max = std::max(max, v);
        }
        last = v;
        sum += v;
        count++;
        return true;
    });
    if (count > 0) {
        out->valuesValid = 1;
        out->count = count;
        out->first = first;
        out->last = last;
        out->min = min;
        out->max = max;
        out->sum = FloatConvert_ToFloat(sum);
        out->avg = FloatConvert_ToFloat(sum / count);
    }

    // Delta: the first value of the next interval less the first of this one.
    if (nowMS >= endMS && count > 0) {
        bool found = false;
        float next = 0.0f;
        walk(slots, endMS, std::min(nextBoundaryMS, nowMS), [&](float v) {
            next = v;
            found = true;
            return false;
        });
        if (found) {
            out->delta = next - first;
            out->deltaValid = 1;
        }
    }
    return 0;
}
