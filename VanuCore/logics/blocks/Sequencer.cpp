// 310 Sequencer: up to six stages switched on thresholds of Input, with minimum on and
// off times per stage and shared delays between switch-ons and between switch-offs.
#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/BlockConstants.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/SequencerBlocks.h"

namespace {

// Each pass compares one input with every active stage's pair of thresholds and counts the stages
// that are on. Initialize derives a stage's direction from its two thresholds, and Evaluate then
// applies the hysteresis, the stage's own hold time and the delays shared by all stages. Stages
// are visited in index order, so when several are ready to switch the same way, the lowest takes
// the shared slot first.
constexpr int kStages = 6;
enum StageMode : u8 { kInactive = 0, kRising = 1, kFalling = 2 };

struct Sequencer {
    LogicsBlock* block;
    u8* enable;
    double* input;
    u8 enabled;
    u8 stage[kStages];
    double stageCount;
    double minOn, minOff, stageDelayOn, stageDelayOff;
    double on[kStages];
    double off[kStages];
    double nextOn;   // monotonic s: no switch-on before
    // Shared by the stages, like nextOn. Disabling the block does not reset either of them, so a
    // quick re-enable still observes the delays.
    double nextOff;  // no switch-off before
    u8 mode[kStages];
    double holdUntil[kStages];  // 0 none
};

int Logics_Sequencer_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* s = static_cast<Sequencer*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Enabled")) {
        *out = &s->enabled;
        return 1;
    }
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "StageCount")) {
        *out = &s->stageCount;
        return 1;
    }
    char pin[16];
    for (int i = 0; i < kStages; i++) {
        snprintf(pin, sizeof(pin), "Stage%i", i + 1);
        if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, pin)) {
            *out = &s->stage[i];
            return 1;
        }
    }
    return 0;
}

int Logics_Sequencer_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* s = static_cast<Sequencer*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Enable")) *out = reinterpret_cast<void**>(&s->enable);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Input")) *out = reinterpret_cast<void**>(&s->input);
    else return 0;
    return 1;
}

// With ON 20 and OFF 18 a rising stage switches on at 20 or more and off below 18; between them it
// keeps its state. A falling stage with ON 18 and OFF 20 mirrors this. A NaN input fails every
// comparison, so nothing switches.
void Evaluate(Sequencer* s, int i, double x, double t) {
    if (s->holdUntil[i] != 0) {
        // The pass that finds the hold expired just clears it; the thresholds are looked at again
        // from the next pass.
        if (t >= s->holdUntil[i]) s->holdUntil[i] = 0;
        return;
    }
    const bool rising = s->mode[i] == kRising;
    if (!s->stage[i]) {
        const bool wantOn = rising ? x >= s->on[i] : x < s->on[i];
        if (wantOn && s->nextOn <= t) {
            s->stage[i] = 1;
            s->holdUntil[i] = t + s->minOn;
            // Pushes back the other stages: with the default delay of 2, an input that jumps past
            // all thresholds at t = 100 switches stages on at about 100, 102, 104 and so on.
            s->nextOn = t + s->stageDelayOn;
        }
    } else {
        const bool wantOff = rising ? x < s->off[i] : x >= s->off[i];
        if (wantOff && s->nextOff <= t) {
            s->stage[i] = 0;
            s->holdUntil[i] = t + s->minOff;
            s->nextOff = t + s->stageDelayOff;
        }
    }
}

void Logics_Sequencer_Work(void* p, double t, int) {
    auto* s = static_cast<Sequencer*>(p);
    // Stages are evaluated against Input: without it the block cannot be enabled.
    const bool enabled = s->input != nullptr && (s->enable == nullptr || *s->enable != 0);
    if (!enabled) {
        if (!s->enabled) return;
        // Disabling turns the stages off at once, regardless of the minimum on time, and drops the
        // holds so that they do not carry over to the next enable.
        memset(s->holdUntil, 0, sizeof(s->holdUntil));
        memset(s->stage, 0, sizeof(s->stage));
        s->enabled = 0;
        s->stageCount = 0;
        return;
    }
    s->enabled = 1;
    s->stageCount = 0;
    const double x = *s->input;
    for (int i = 0; i < kStages; i++) {
        // An inactive stage is never switched on, so its output stays 0 and it adds nothing to the
        // count.
        if (s->mode[i] == kInactive) continue;
        Evaluate(s, i, x, t);
        if (s->stage[i]) s->stageCount += 1;
    }
}

void Logics_Sequencer_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

int Logics_Sequencer_Initialize(LogicsBlock* block, void** instance) {
    auto* s = static_cast<Sequencer*>(WAllocator_Alloc(sizeof(Sequencer)));
    if (s == nullptr) return -1;
    memset(s, 0, sizeof(Sequencer));
    s->block = block;
    s->minOn = LogicsBlock_ConstantOr(block, "MinOn", 1);
    s->minOff = LogicsBlock_ConstantOr(block, "MinOff", 1);
    s->stageDelayOn = LogicsBlock_ConstantOr(block, "StageDelayOn", 2);
    s->stageDelayOff = LogicsBlock_ConstantOr(block, "StageDelayOff", 1);
    char name[16];
    for (int i = 0; i < kStages; i++) {
        snprintf(name, sizeof(name), "Stage%i_ON", i + 1);
        s->on[i] = LogicsBlock_ConstantOr(block, name, 0);
        snprintf(name, sizeof(name), "Stage%i_OFF", i + 1);
        s->off[i] = LogicsBlock_ConstantOr(block, name, 0);
        // Equal thresholds, including two left at the default 0, make the stage inactive.
        s->mode[i] = s->on[i] > s->off[i] ? kRising : s->on[i] < s->off[i] ? kFalling : kInactive;
    }
    block->ops = {Logics_Sequencer_GetOutputPtr, Logics_Sequencer_GetInputPtr, Logics_Sequencer_Work,
                  Logics_Sequencer_Dispose};
    *instance = s;
    return 0;
}
