// 1402 SpotpriceDisplacement: where the current price lies between the cheapest and
// the dearest price of today and the period ahead, from +100 (cheapest) to -100.
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/data/Spotprice.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/SpotpriceBlocks.h"

namespace {

// Rates the shared service's current price within the price range of its two spans and publishes
// the result on output pins. The constructor attaches the instance to the service and then fills
// the block's ops. Each Work pass recomputes the pins from g_Spotprice, carrying nothing over from
// the pass before, and Dispose detaches before it frees.
struct SpotpriceDisplacement {
    LogicsBlock* block;
    double lower;
    double higher;
    double value;
    u8 error;
};

int Logics_SpotpriceDisplacement_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* d = static_cast<SpotpriceDisplacement*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Lower")) *out = &d->lower;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Higher")) *out = &d->higher;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Value")) *out = &d->value;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Error")) *out = &d->error;
    else return 0;
    return 1;
}

int Logics_SpotpriceDisplacement_GetInputPtr(void*, const char*, const char*, void***) { return 0; }

void Logics_SpotpriceDisplacement_Work(void* p, double, int) {
    auto* d = static_cast<SpotpriceDisplacement*>(p);
    // Zeroed first, so that each early return below leaves 0 on the three pins instead of an old
    // rating.
    d->lower = d->higher = d->value = 0;
    const Spotprice* s = g_Spotprice;
    if (s == nullptr) {
        d->error = 1;
        return;
    }
    // Only spans that hold prices count; their start values are no prices.
    const bool today = s->today.count > 0;
    const bool forward = s->forward.count > 0;
    d->error = (!today && !forward) ? 1 : 0;
    if (d->error || (today && s->today.min == s->today.max)) return;
    float lo = today ? s->today.min : s->forward.min;
    float hi = today ? s->today.max : s->forward.max;
    if (today && forward) {
        if (s->forward.min < lo) lo = s->forward.min;
        if (s->forward.max > hi) hi = s->forward.max;
    }
    // Written as a negation so that a NaN bound also leaves here; hi <= lo would let it through.
    if (!(hi > lo)) return;  // never a division by zero
    // With lo 10 and hi 30, a price of 15 gives h = 1 - 2 * 5 / 20 = 0.5, so Value and Higher are
    // 50. A price of 25 gives h = -0.5, so Value is -50 and Lower is 50.
    const float h = 1.0f - 2.0f * (s->now - lo) / (hi - lo);
    d->value = static_cast<double>(100.0f * h);
    if (h < 0) d->lower = static_cast<double>(100.0f * -h);
    else d->higher = d->value;
}

void Logics_SpotpriceDisplacement_Dispose(void* p) {
    Spotprice_DisposeGlobal(p);
    WAllocator_Free(p);
}

}  // namespace

int Logics_SpotpriceDisplacement_Initialize(LogicsBlock* block, void** instance) {
    auto* d = static_cast<SpotpriceDisplacement*>(WAllocator_Calloc(sizeof(SpotpriceDisplacement)));
    if (d == nullptr) return -1;
    d->block = block;
    const int rc = Spotprice_InitializeGlobal(d);
    if (rc != 0) {
        wrintf("Spotprice_InitializeGlobal: %i\r\n", rc);
        WAllocator_Free(d);
        return -1;
    }
    // Set only once the attach has worked, so a return of -1 leaves the block's ops and *instance
    // untouched.
    block->ops = {Logics_SpotpriceDisplacement_GetOutputPtr, Logics_SpotpriceDisplacement_GetInputPtr,
                  Logics_SpotpriceDisplacement_Work, Logics_SpotpriceDisplacement_Dispose};
    *instance = d;
    return 0;
}
