// 306 BinarySequencer: a demand of 0..100 % onto up to four binary-weighted stages.
// Type 1 switches one step at 0 % already and never gives less than the demand.
#include <cmath>
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/BlockConstants.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/SequencerBlocks.h"

namespace {

// The three pin pointers may be null; stageNumber is the constant used while StageNumber is not
// connected.
struct BinarySequencer {
    LogicsBlock* block;
    double* input;
    u8* disable;  // accepted; the stages do not depend on it
    double* stageNumberIn;
    // Stage i carries bit i of the chosen step number, so the weights are 1, 2, 4 and 8.
    u8 stage[4];
    double effective;
    double remaining;
    double stageNumber;
    u32 type;
};

int Logics_BinarySequencer_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* b = static_cast<BinarySequencer*>(p);
    static const char* const kStages[] = {"Stage1", "Stage2", "Stage3", "Stage4"};
    for (int i = 0; i < 4; i++) {
        if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, kStages[i])) {
            *out = &b->stage[i];
            return 1;
        }
    }
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Effective")) *out = &b->effective;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Remaining")) *out = &b->remaining;
    else return 0;
    return 1;
}

int Logics_BinarySequencer_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* b = static_cast<BinarySequencer*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Input")) *out = reinterpret_cast<void**>(&b->input);
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Disable")) *out = reinterpret_cast<void**>(&b->disable);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "StageNumber")) {
        *out = reinterpret_cast<void**>(&b->stageNumberIn);
    } else {
        return 0;
    }
    return 1;
}

void Logics_BinarySequencer_Work(void* p, double, int) {
    auto* b = static_cast<BinarySequencer*>(p);
    if (b->input == nullptr) return;
    double x = *b->input;
    if (std::isnan(x)) return;  // no demand to act on: the stages stay
    if (x < 0) x = 0;           // below every step, as 0 %
    // Whole stages only: a fractional count has steps that do not tile 0..100 %.
    double n = std::floor(b->stageNumberIn != nullptr ? *b->stageNumberIn : b->stageNumber);
    // Fewer than two whole stages, for example 1.9 floored to 1, switch everything off. The
    // negated test catches NaN as well.
    if (!(n > 1)) {
        memset(b->stage, 0, sizeof(b->stage));
        b->effective = b->remaining = 0;
        return;
    }
    if (n > 4) n = 4;
    if (x >= 100) {
        // Full demand: every stage there is, and no stage beyond them.
        b->stage[0] = b->stage[1] = 1;
        b->stage[2] = n > 2;
        b->stage[3] = n > 3;
        b->effective = 100;
        b->remaining = 0;
        return;
    }
    // Number of on/off combinations: 8 for three stages.
    const double m = std::pow(2.0, n);
    // Type 1 never uses the all-off combination, so it splits 100 % into m - 1 steps. For two
    // stages the step is 33.3 % with type 1 and 25 % otherwise.
    const double step = b->type == 1 ? 100 / (m - 1) : 100 / m;
    const double bound = b->type == 1 ? m - 1 : m + 1;
    u8 c = 0;
    // Finds the range that holds x and counts c along the way. Neighbouring ranges compute their
    // common limit alike, so no demand falls between two. For type 1 the bound also keeps c at m -
    // 1 or less.
    for (int i = 0; i < bound; i++) {
        // The first range gives step 1 for type 1 and step 0 otherwise. With two stages and 40 %,
        // type 1 ends at i = 1 with c = 2, the other types at i = 1 with c = 1.
        if (b->type == 1 || i > 0) c++;
        if (i * step <= x && x < (i + 1) * step) break;
    }
    // Step 5 is binary 101 and switches on Stage1 and Stage3. With n stages c stays below 2^n, so
    // higher stages remain off.
    for (int i = 0; i < 4; i++) b->stage[i] = (c >> i) & 1;
    if (b->type == 1) {
        // Here Remaining is the surplus over the demand: two stages at 40 % give 66.7 effective
        // and 26.7 remaining.
        b->effective = c * step;
        b->remaining = b->effective - x;
    } else {
        // Output share of the stages that are on, with all of them together as 100 %. Two stages
        // at 45 % give c = 1, 33.3 effective and 11.7 remaining.
        b->effective = c * 100 / (m - 1);
        b->remaining = x - b->effective;
    }
}

void Logics_BinarySequencer_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

int Logics_BinarySequencer_Initialize(LogicsBlock* block, void** instance) {
    auto* b = static_cast<BinarySequencer*>(WAllocator_Alloc(sizeof(BinarySequencer)));
    if (b == nullptr) return -1;
    memset(b, 0, sizeof(BinarySequencer));
    b->block = block;
    b->stageNumber = LogicsBlock_ConstantOr(block, "StageNumber", 0);
    // Only the value 1 is treated specially; every other number behaves like 0.
    b->type = LogicsBlock_ConstantWhole(block, "Type", 0);
    block->ops = {Logics_BinarySequencer_GetOutputPtr, Logics_BinarySequencer_GetInputPtr,
                  Logics_BinarySequencer_Work, Logics_BinarySequencer_Dispose};
    *instance = b;
    return 0;
}
