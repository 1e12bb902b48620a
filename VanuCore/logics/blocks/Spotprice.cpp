// 1401 Spotprice: one figure of the spot-price service (the current price, or the
// minimum, midpoint, average or maximum of today, the period ahead or the month) with
// its time; with StartTime and EndTime connected, the figures of that span instead.
#include <cmath>
#include <cstring>

#include "VanuCore/Libs/FloatConvert.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/data/Spotprice.h"
#include "VanuCore/data/TimeSeries.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/SpotpriceBlocks.h"

namespace {

// Work settles on a figure by pointing selectedPrice and selectedTime at it, then copies through
// those pointers on each pass. In normal mode they point into the service's own data, so its
// updates show up without a new selection; in span mode they point at results stored in this
// block. A selection is redone when the mode, type or span changes, or when there is none. A null
// selectedPrice is the common sign of failure and leads to zeroed outputs and Error.
constexpr u32 kTypes = 17;

struct SpotpriceBlock {
    LogicsBlock* block;
    double* typeInput;
    double* startTime;
    double* endTime;
    double price;
    double time;
    double timeToPrice;
    u8 error;
    u32 type;               // the figure in use
    DateTimeMS spanStart;
    DateTimeMS spanEnd;
    SpotpriceServer_SpanStats span;
    // Points into the service or into this instance and owns nothing. It has to be cleared when
    // the service is gone.
    const float* selectedPrice;
    // Null for figures without a time of their own, such as the current price, midpoint and
    // average.
    const DateTimeMS* selectedTime;
    // Beyond the figures: which mode the selection belongs to, and the span's first price.
    u8 spanMode;
    // Gives the looked-up price a lasting place for selectedPrice to point to.
    float spanFirst;
};

int Logics_Spotprice_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* s = static_cast<SpotpriceBlock*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Price")) *out = &s->price;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Time")) *out = &s->time;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "TimeToPrice")) *out = &s->timeToPrice;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Error")) *out = &s->error;
    else return 0;
    return 1;
}

int Logics_Spotprice_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* s = static_cast<SpotpriceBlock*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Type")) *out = reinterpret_cast<void**>(&s->typeInput);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "StartTime")) *out = reinterpret_cast<void**>(&s->startTime);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "EndTime")) *out = reinterpret_cast<void**>(&s->endTime);
    else return 0;
    return 1;
}

void ClearSelection(SpotpriceBlock* s) {
    s->selectedPrice = nullptr;
    s->selectedTime = nullptr;
}

void Logics_Spotprice_ClearOutputs(SpotpriceBlock* s) {
    s->price = 0;
    s->time = 0;
    s->timeToPrice = 0;
}

// Type 6 lies in 5-8, so it uses today's figures, and (6 - 1) % 4 = 1 picks the midpoint. Type 12
// uses the period ahead, and 11 % 4 = 3 picks the maximum.
void SelectNormal(SpotpriceBlock* s, const Spotprice* service) {
    const SpotpriceServer_SpanStats* spans[] = {&service->forward, &service->today, &service->month};
    const u32 t = s->type;
    if (t == 0) {
        s->selectedPrice = &service->now;
        return;
    }
    // Leaves the selection empty, which Work reports as an error. This can come from the Type
    // constant, as an out-of-range input is turned into 0 beforehand.
    if (t >= kTypes) return;
    // 1-4 and 9-12 the period ahead, 5-8 today, 13-16 the month: min, mid, avg, max.
    const SpotpriceServer_SpanStats* span = spans[t >= 13 ? 2 : (t >= 5 && t <= 8) ? 1 : 0];
    switch ((t - 1) % 4) {
        case 0: s->selectedPrice = &span->min; s->selectedTime = &span->minTime; break;
        case 1: s->selectedPrice = &span->mid; break;
        case 2: s->selectedPrice = &span->avg; break;
        default: s->selectedPrice = &span->max; s->selectedTime = &span->maxTime; break;
    }
}

// Types 0 to 4 mean first price, minimum, midpoint, average and maximum of the span. Higher types
// select nothing and so end in Error, as does a failed lookup of the first price.
void SelectSpan(SpotpriceBlock* s, Spotprice* service) {
    switch (s->type) {
        case 0:
            if (SpotpriceServer_GetValue(service, s->spanStart.epoch, &s->spanFirst) == 0) s->selectedPrice = &s->spanFirst;
            break;
        case 1: s->selectedPrice = &s->span.min; s->selectedTime = &s->span.minTime; break;
        case 2: s->selectedPrice = &s->span.mid; break;
        case 3: s->selectedPrice = &s->span.avg; break;
        case 4: s->selectedPrice = &s->span.max; s->selectedTime = &s->span.maxTime; break;
        default: break;
    }
}

// The span of the inputs, each at the start of its local hour, within the series and
// at most 31 days long: false when the inputs give none.
bool InputSpan(const SpotpriceBlock* s, const Spotprice* service, u64* start, u64* end) {
    const double a = *s->startTime;
    const double b = *s->endTime;
    // Infinite and NaN inputs are rejected before they reach the integer conversion.
    if (!std::isfinite(a) || !std::isfinite(b) || service->series == nullptr) return false;
    if (Spotprice_LocalHourStart(FloatConvert_ToUInt64(a * 1000.0), start) != 0 ||
        Spotprice_LocalHourStart(FloatConvert_ToUInt64(b * 1000.0), end) != 0)
        return false;
    const u64 first = service->series->header.start;
    const u64 last = TimeSeries_GetEndTime(service->series);
    if (*start < first) *start = first;
    if (*end > last) *end = last;
    // The values are unsigned, so the order is checked before subtracting; otherwise a reversed
    // span would wrap to a huge length. Such a span still returns true, and the result of
    // SpotpriceServer_GetSpanStats decides what happens to it.
    if (*end > *start && *end - *start > Logics_Spotprice_MaxSpanMS) *end = *start + Logics_Spotprice_MaxSpanMS;
    return true;
}

void Logics_Spotprice_Work(void* p, double, int) {
    auto* s = static_cast<SpotpriceBlock*>(p);
    Spotprice* service = g_Spotprice;
    if (service == nullptr) {
        memset(&s->spanStart, 0, sizeof(s->spanStart));
        memset(&s->spanEnd, 0, sizeof(s->spanEnd));
        // Drops pointers into the service and also forces a new selection once a service is
        // present again.
        ClearSelection(s);
        Logics_Spotprice_ClearOutputs(s);
        s->error = 1;
        return;
    }
    s->error = 0;
    u32 t = s->type;
    if (s->typeInput != nullptr) {
        const double x = *s->typeInput;
        // Anything above 16, even 16.5, or below 0 falls back to the current price in normal mode,
        // or the first price in span mode.
        t = (x >= 0 && x <= 16) ? FloatConvert_ToUInt32(x) : 0;  // NaN too
    }
    // Both inputs must be connected; with just one, the block stays in normal mode.
    if (s->startTime != nullptr && s->endTime != nullptr) {
        u64 start = 0, end = 0;
        if (!InputSpan(s, service, &start, &end)) {
            ClearSelection(s);
            Logics_Spotprice_ClearOutputs(s);
            s->error = 1;
            return;
        }
        // The inputs are compared after rounding and limiting, so movement within the same hour
        // does not recompute the statistics. The stored figures are a snapshot that stays until
        // the span or type changes.
        if (!s->spanMode || start != s->spanStart.epoch || end != s->spanEnd.epoch || t != s->type ||
            s->selectedPrice == nullptr) {
            // Clearing first matters in both modes: a figure without a time does not write
            // selectedTime, so the previous figure's time would remain. It also leaves no
            // selection if the statistics fail, so the next pass tries again.
            ClearSelection(s);
            s->spanMode = 1;
            s->type = t;
            DateTimeMS from{};
            DateTimeMS to{};
            from.epoch = start;
            to.epoch = end;
            if (SpotpriceServer_GetSpanStats(service, &from, &to, &s->span) == 0) {
                s->spanStart.epoch = start;
                s->spanEnd.epoch = end;
                SelectSpan(s, service);
            } else {
                s->error = 1;
            }
        }
    } else if (s->spanMode || t != s->type || s->selectedPrice == nullptr) {
        ClearSelection(s);
        s->spanMode = 0;
        s->type = t;
        SelectNormal(s, service);
    }
    if (s->selectedPrice == nullptr) {
        Logics_Spotprice_ClearOutputs(s);
        s->error = 1;
        return;
    }
    s->price = static_cast<double>(*s->selectedPrice);
    if (s->selectedTime != nullptr) {
        s->time = static_cast<double>(s->selectedTime->epoch) / 1000.0;
        // Goes negative once the time of the figure has passed.
        s->timeToPrice = s->time - static_cast<double>(SystemTimeMS()) / 1000.0;
    } else {
        s->time = 0;
        s->timeToPrice = 0;
    }
}

void Logics_Spotprice_Dispose(void* p) {
    // Takes the same pointer that was given to Spotprice_InitializeGlobal, so it comes before the
    // instance is freed.
    Spotprice_DisposeGlobal(p);
    WAllocator_Free(p);
}

}  // namespace

int Logics_Spotprice_Initialize(LogicsBlock* block, void** instance) {
    auto* s = static_cast<SpotpriceBlock*>(WAllocator_Calloc(sizeof(SpotpriceBlock)));
    if (s == nullptr) return -1;
    s->block = block;
    LogicsBlock_GetConstant_ENUM(block, "Type", &s->type);
    const int rc = Spotprice_InitializeGlobal(s);
    if (rc != 0) {
        wrintf("Spotprice_InitializeGlobal: %i\r\n", rc);
        // The operations are not set yet, so the instance is freed here.
        WAllocator_Free(s);
        return -1;
    }
    block->ops = {Logics_Spotprice_GetOutputPtr, Logics_Spotprice_GetInputPtr, Logics_Spotprice_Work,
                  Logics_Spotprice_Dispose};
    *instance = s;
    return 0;
}
