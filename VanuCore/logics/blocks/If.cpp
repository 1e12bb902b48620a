// 702 If: compares two held inputs by Type (=, >, <, >=, <=); NaN is false for each.
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/MathBlocks.h"

namespace {

// Compares two decimal values and writes the result as 0 or 1. Initialize reads the comparison
// code and both starting values once; Work then gets each operand through LogicsPin_Held with that
// input's own held field and switches on the code. The code is not read again, so it stays fixed
// for the life of the instance.
struct If {
    LogicsBlock* block;
    double* input1;
    double* input2;
    u8 output;
    u32 type;
    double held1;
    double held2;
};

int Logics_If_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    if (!LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Output")) return 0;
    *out = &static_cast<If*>(p)->output;
    return 1;
}

int Logics_If_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* f = static_cast<If*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Input1")) *out = reinterpret_cast<void**>(&f->input1);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Input2")) *out = reinterpret_cast<void**>(&f->input2);
    else return 0;
    return 1;
}

void Logics_If_Work(void* p, double, int) {
    auto* f = static_cast<If*>(p);
    const double a = LogicsPin_Held(f->input1, &f->held1);
    const double b = LogicsPin_Held(f->input2, &f->held2);
    switch (f->type) {
        // Equality is exact, without tolerance: 0.1 + 0.2 against 0.3 gives 0. Two inputs of 5
        // give 1 for codes 0, 3 and 4.
        case 0: f->output = a == b; break;
        case 1: f->output = a > b; break;
        case 2: f->output = a < b; break;
        case 3: f->output = a >= b; break;
        case 4: f->output = a <= b; break;
        // Any other code leaves output at the 0 from Initialize.
        default: break;
    }
}

void Logics_If_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

int Logics_If_Initialize(LogicsBlock* block, void** instance) {
    auto* f = static_cast<If*>(WAllocator_Alloc(sizeof(If)));
    if (f == nullptr) return -1;
    // Zeroing comes before the constants are stored, which it would otherwise erase.
    memset(f, 0, sizeof(If));
    f->block = block;
    // Without a Type constant the default of 0 selects equality.
    f->type = LogicsBlock_ConstantWhole(block, "Type", 0);
    f->held1 = LogicsBlock_ConstantOr(block, "Input1", 0);
    f->held2 = LogicsBlock_ConstantOr(block, "Input2", 0);
    block->ops = {Logics_If_GetOutputPtr, Logics_If_GetInputPtr, Logics_If_Work, Logics_If_Dispose};
    *instance = f;
    return 0;
}
