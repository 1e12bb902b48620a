// 704 Min and 705 Max: the smaller or larger of two weighted inputs; Selected tells
// that the second was taken (on a tie and with a NaN too).
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/MathBlocks.h"

namespace {

// One record serves both block kinds; isMax alone picks the comparison. An input pointer stays
// null until it is connected, and then the matching constant stands in for it.
struct MinMax {
    LogicsBlock* block;
    double* input1;
    double* input2;
    double output;
    u8 selected;
    u8 isMax;
    double constant1;
    double constant2;
    double factor1;
    double factor2;
};

int Logics_MinMax_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* m = static_cast<MinMax*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Output")) *out = &m->output;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Selected")) *out = &m->selected;
    else return 0;
    return 1;
}

// Gives the address of the pointer field, not of a value, so the pin is connected by writing a
// pointer there; Work reads through it on its next pass.
int Logics_MinMax_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* m = static_cast<MinMax*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Input1")) *out = reinterpret_cast<void**>(&m->input1);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Input2")) *out = reinterpret_cast<void**>(&m->input2);
    else return 0;
    return 1;
}

void Logics_MinMax_Work(void* p, double, int) {
    auto* m = static_cast<MinMax*>(p);
    // The factor scales the constant as well as a connected input: input 4 with factor 2 gives 8,
    // and an unconnected pin with constant 1 and factor 2 gives 2.
    const double a = m->factor1 * (m->input1 != nullptr ? *m->input1 : m->constant1);
    const double b = m->factor2 * (m->input2 != nullptr ? *m->input2 : m->constant2);
    // A comparison with NaN is false, so b is taken: a NaN in a yields b's number, a NaN in b
    // yields NaN. For Min, a = 3 and b = 5 gives 3 with Selected 0.
    const bool first = m->isMax ? a > b : a < b;
    m->output = first ? a : b;
    m->selected = first ? 0 : 1;
}

void Logics_MinMax_Dispose(void* p) { WAllocator_Free(p); }

int Initialize(LogicsBlock* block, void** instance, u8 isMax) {
    auto* m = static_cast<MinMax*>(WAllocator_Alloc(sizeof(MinMax)));
    if (m == nullptr) return -1;
    // Zeroing leaves both input pointers null, which Work relies on to choose the constants.
    memset(m, 0, sizeof(MinMax));
    m->block = block;
    m->isMax = isMax;
    m->constant1 = LogicsBlock_ConstantOr(block, "Input1", 1);
    m->constant2 = LogicsBlock_ConstantOr(block, "Input2", 1);
    m->factor1 = LogicsBlock_ConstantOr(block, "Factor1", 1);
    m->factor2 = LogicsBlock_ConstantOr(block, "Factor2", 1);
    block->ops = {Logics_MinMax_GetOutputPtr, Logics_MinMax_GetInputPtr, Logics_MinMax_Work, Logics_MinMax_Dispose};
    *instance = m;
    return 0;
}

}  // namespace

int Logics_Min_Initialize(LogicsBlock* block, void** instance) { return Initialize(block, instance, 0); }
int Logics_Max_Initialize(LogicsBlock* block, void** instance) { return Initialize(block, instance, 1); }
