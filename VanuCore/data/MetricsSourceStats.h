// MetricsSourceStats: the statistics of one source over an interval [start, end) of
// wall-clock milliseconds, walked from the source's stored slots. The record itself
// is declared with the expression language that reads it.
#pragma once
#include "VanuCore/Libs/Types.h"
#include "VanuCore/data/MetricsExpression.h"
#include "VanuCore/values/ComValue.h"

struct TimeSeries;

// A source's slots as the walk sees them: the series' grid, where its stored slots
// end, and one read of the slot starting at a time (0 and *out set when it holds a
// value; anything else is an empty slot). Series give MetricsSourceSlots_FromSeries;
// tests and other stores give their own read.
struct MetricsSourceSlots {
    u64 startMS;     // the grid's origin (the series start)
    u64 intervalMS;  // 0: no slots
    u64 endMS;       // slots starting at or after this time are not stored
    int (*read)(void* context, u64 slotMS, ComValue* out);
    void* context;
};

// The slots of an open series: reads through TimeSeries_GetValue without search back.
void MetricsSourceSlots_FromSeries(MetricsSourceSlots* out, TimeSeries* series);

// Fills out at wall time now; nextBoundaryMS is the caller's next interval boundary
// after end. Only slots starting inside the interval count, so a source slot that
// straddles two intervals counts once. sum and avg are accumulated in double and
// rounded once. Delta, only when now >= end: the first value of the next interval's
// slots (up to the smaller of nextBoundaryMS and now) less the first value of this one.
// 0; -1 bad argument (out is cleared when it is given).
int MetricsSourceStats_Compute(MetricsSourceStats* out, const MetricsSourceSlots* slots, u64 startMS, u64 endMS,
                               u64 nowMS, u64 nextBoundaryMS);
