// 611 TimeCounter: counts the seconds its Active input is true; the total survives
// restarts in the block's storage ("time"), refreshed on pulse passes.
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/TimeBlocks.h"

namespace {

// total is both the output pin's value and what is stored. lastTime is the previous pass with
// Active at 1, and only the span between two such passes is counted.
struct TimeCounter {
    LogicsBlock* block;
    u8* active;
    u8* reset;
    double total;
    u8 persistent;
    double lastTime;  // monotonic s, 0 = not counting
};

int Logics_TimeCounter_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    if (!LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Time")) return 0;
    *out = &static_cast<TimeCounter*>(p)->total;
    return 1;
}

int Logics_TimeCounter_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* x = static_cast<TimeCounter*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Active")) *out = reinterpret_cast<void**>(&x->active);
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Reset")) *out = reinterpret_cast<void**>(&x->reset);
    else return 0;
    return 1;
}

// Active on passes at 100, 101 and 102.5 adds 0, 1 and 1.5, so total grows by 2.5. A negative
// cycle counts the time but does not store it.
void Logics_TimeCounter_Work(void* p, double now, int cycle) {
    auto* x = static_cast<TimeCounter*>(p);
    // An unconnected Active counts nothing, but Reset below still works.
    if (x->active != nullptr) {
        if (*x->active == 1) {
            if (x->lastTime > 0) x->total += now - x->lastTime;
            x->lastTime = now;
        } else {
            // The span since the last active pass is dropped, and the next active pass only sets a
            // new starting point.
            x->lastTime = 0;
        }
    }
    // Comes after the counting so that Reset wins. While it is held total stays 0, and the first
    // active pass after release only records its time.
    if (LogicsPin_IsOne(x->reset)) {
        x->total = 0;
        x->lastTime = 0;
    }
    // Unchanged totals are not written again (the helper compares with the stored number).
    if (cycle >= 0) LogicsBlock_SetStorage_WLDEC(x->block, "time", x->total);
}

void Logics_TimeCounter_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

int Logics_TimeCounter_Initialize(LogicsBlock* block, void** instance) {
    auto* x = static_cast<TimeCounter*>(WAllocator_Alloc(sizeof(TimeCounter)));
    if (x == nullptr) return -1;
    memset(x, 0, sizeof(TimeCounter));
    x->block = block;
    LogicsBlock_GetConstant_BOOL(block, "Persistent", &x->persistent);
    double stored = 0;
    // The storage getter returns 0 on success. A stored NaN must not get in: each later addition
    // would give NaN again until a Reset.
    if (LogicsBlock_GetStorage_WLDEC(block, "time", &stored) == 0 && std::isfinite(stored)) x->total = stored;
    block->ops = {Logics_TimeCounter_GetOutputPtr, Logics_TimeCounter_GetInputPtr, Logics_TimeCounter_Work,
                  Logics_TimeCounter_Dispose};
    *instance = x;
    return 0;
}
