// 701 Math: one arithmetic operation of two held inputs, chosen by Type; Error tells a
// NaN result. Division and remainder by (or of) zero give 0.
#include <cmath>
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/MathBlocks.h"

namespace {

// held1 and held2 back up the two inputs, whose slots are null while unconnected.
struct Math {
    LogicsBlock* block;
    double* input1;
    double* input2;
    double output;
    u8 error;
    u32 type;
    double held1;
    double held2;
};

int Logics_Math_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* m = static_cast<Math*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Output")) *out = &m->output;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Error")) *out = &m->error;
    else return 0;
    return 1;
}

int Logics_Math_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* m = static_cast<Math*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Input1")) *out = reinterpret_cast<void**>(&m->input1);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Input2")) *out = reinterpret_cast<void**>(&m->input2);
    else return 0;
    return 1;
}

void Logics_Math_Work(void* p, double, int) {
    auto* m = static_cast<Math*>(p);
    // Both operands are fetched for every type, although types 5 to 9 use only the first.
    const double a = LogicsPin_Held(m->input1, &m->held1);
    const double b = LogicsPin_Held(m->input2, &m->held2);
    switch (m->type) {
        case 0: m->output = a + b; break;
        case 1: m->output = a - b; break;
        case 2: m->output = a * b; break;
        // Both operands are tested, so 5 / 0 and 0 / 0 give 0 instead of infinity or NaN. A NaN
        // operand passes the test and reaches Error through the result.
        case 3: m->output = a != 0 && b != 0 ? a / b : 0; break;
        // The remainder takes the sign of the first operand: -7 and 3 give -1.
        case 4: m->output = a != 0 && b != 0 ? std::fmod(a, b) : 0; break;
        case 5: m->output = std::fabs(a); break;
        case 6: m->output = std::floor(a); break;
        case 7: m->output = std::ceil(a); break;
        // Sine and cosine take the angle in radians.
        case 8: m->output = std::sin(a); break;
        case 9: m->output = std::cos(a); break;
        // An unknown type leaves the output at its initial 0, without an error.
        default: break;
    }
    // Infinity is not reported: 1e308 * 10 overflows to infinity with Error at 0, while the sine
    // of infinity is NaN and sets it.
    m->error = std::isnan(m->output) ? 1 : 0;
}

void Logics_Math_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

int Logics_Math_Initialize(LogicsBlock* block, void** instance) {
    auto* m = static_cast<Math*>(WAllocator_Alloc(sizeof(Math)));
    if (m == nullptr) return -1;
    memset(m, 0, sizeof(Math));
    m->block = block;
    // A fallback of 0 selects addition.
    m->type = LogicsBlock_ConstantWhole(block, "Type", 0);
    // Constants with the names of the input pins give the held values their start, 0 when absent.
    m->held1 = LogicsBlock_ConstantOr(block, "Input1", 0);
    m->held2 = LogicsBlock_ConstantOr(block, "Input2", 0);
    block->ops = {Logics_Math_GetOutputPtr, Logics_Math_GetInputPtr, Logics_Math_Work, Logics_Math_Dispose};
    *instance = m;
    return 0;
}
