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

// The same walk split by a read budget, so that a long interval is read over
// several turns. Begin, then Step until it gives 1, then Finish.
struct MetricsSourceWalk {
    u64 nextMS;   // the next slot start to read
    u64 limitMS;  // min(end, the stored end)
    u64 startMS;
    u64 endMS;
    double sum;
    i32 count;
    float first;
    float last;
    float min;
    float max;
    u8 done;
};

void MetricsSourceWalk_Begin(MetricsSourceWalk* walk, const MetricsSourceSlots* slots, u64 startMS, u64 endMS);
// Reads at most *budget slots and lowers it by the reads made (a null budget: no
// limit). 1 when the interval is walked, 0 when the budget ran out first.
int MetricsSourceWalk_Step(MetricsSourceWalk* walk, const MetricsSourceSlots* slots, i64* budget);
// The record of a walked interval, delta as MetricsSourceStats_Compute finds it
// (its reads are counted in *budget, never refused).
void MetricsSourceWalk_Finish(const MetricsSourceWalk* walk, const MetricsSourceSlots* slots, u64 nowMS,
                              u64 nextBoundaryMS, MetricsSourceStats* out, i64* budget);
