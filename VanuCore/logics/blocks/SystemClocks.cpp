// 603 SystemTime (wall seconds), 604 SystemMonotonic and 612 TimeSinceBoot (the pass's
// monotonic seconds), 613 TimeSinceStart (monotonic seconds since the block was made).
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/TimeBlocks.h"

namespace {

// Four block types that publish a time in seconds share one instance layout and one set of ops.
// Each constructor only passes its kind to Make, and that kind later decides the name of the
// output pin and what Work writes to it.
enum class ClockKind { Wall, Monotonic, SinceBoot, SinceStart };

struct ClockBlock {
    LogicsBlock* block;
    double value;
    ClockKind kind;
    double created;  // monotonic s, for TimeSinceStart
};

int NoInputs(void*, const char*, const char*, void***) { return 0; }

int GetOutput(void* p, const char* kind, const char* name, void** out) {
    auto* c = static_cast<ClockBlock*>(p);
    const char* pin = c->kind == ClockKind::Monotonic ? "Monotonic" : "Time";
    if (!LogicsPin_Is(kind, LogicsPinKind_DEC, name, pin)) return 0;
    *out = &c->value;
    return 1;
}

void Work(void* p, double now, int) {
    auto* c = static_cast<ClockBlock*>(p);
    switch (c->kind) {
        // The only kind that reads a clock itself; the others use the time handed to the pass.
        case ClockKind::Wall: c->value = static_cast<double>(SystemTimeMS()) / 1000.0; break;
        // Holds only while now and created come from the same monotonic clock: created 12.5 and
        // now 20 give 7.5.
        case ClockKind::SinceStart: c->value = now - c->created; break;
        // Covers Monotonic and SinceBoot, which differ only in their pin name.
        default: c->value = now; break;
    }
}

void Dispose(void* p) { WAllocator_Free(p); }

int Make(LogicsBlock* block, void** instance, ClockKind kind) {
    // The memory needs no clearing, as the assignment below sets all four fields.
    auto* c = static_cast<ClockBlock*>(WAllocator_Alloc(sizeof(ClockBlock)));
    if (c == nullptr) return -1;
    *c = {block, 0.0, kind, static_cast<double>(SystemMonotonicMS()) / 1000.0};
    block->ops = {GetOutput, NoInputs, Work, Dispose};
    *instance = c;
    return 0;
}

}  // namespace

int Logics_SystemTime_Initialize(LogicsBlock* block, void** instance) {
    return Make(block, instance, ClockKind::Wall);
}
int Logics_SystemMonotonic_Initialize(LogicsBlock* block, void** instance) {
    return Make(block, instance, ClockKind::Monotonic);
}
int Logics_TimeSinceBoot_Initialize(LogicsBlock* block, void** instance) {
    return Make(block, instance, ClockKind::SinceBoot);
}
int Logics_TimeSinceStart_Initialize(LogicsBlock* block, void** instance) {
    return Make(block, instance, ClockKind::SinceStart);
}
