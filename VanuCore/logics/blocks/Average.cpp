// 711 Average: the weighted mean of two held inputs, Input1 weighted by Percent.
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/MathBlocks.h"

namespace {

// The pin pointers stay null until they are set through GetInputPtr; the held values and the
// weight stand in for them.
struct Average {
    LogicsBlock* block;
    double* input1;
    double* input2;
    double* percent;
    double output;
    // Starts as the constant Input1 and is overwritten by each pass with a connected pin, so the
    // last value remains if the pin becomes null again.
    double held1;
    double held2;
    double weight;  // Percent / 100
};

int Logics_Average_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    if (!LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Output")) return 0;
    *out = &static_cast<Average*>(p)->output;
    return 1;
}

int Logics_Average_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* a = static_cast<Average*>(p);
    // The caller receives the address of the pointer field, not of a value, and so can connect the
    // pin later.
    double** slot = nullptr;
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Input1")) slot = &a->input1;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Input2")) slot = &a->input2;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Percent")) slot = &a->percent;
    else return 0;
    *out = reinterpret_cast<void**>(slot);
    return 1;
}

void Logics_Average_Work(void* p, double, int) {
    auto* a = static_cast<Average*>(p);
    const double x1 = LogicsPin_Held(a->input1, &a->held1);
    const double x2 = LogicsPin_Held(a->input2, &a->held2);
    if (a->percent != nullptr) a->weight = *a->percent / 100.0;
    // With Percent 25, Input1 10 and Input2 20 this is 0.75 * 20 + 0.25 * 10 = 17.5.
    a->output = (1 - a->weight) * x2 + a->weight * x1;
}

void Logics_Average_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

int Logics_Average_Initialize(LogicsBlock* block, void** instance) {
    auto* a = static_cast<Average*>(WAllocator_Alloc(sizeof(Average)));
    if (a == nullptr) return -1;
    memset(a, 0, sizeof(Average));
    a->block = block;
    a->held1 = LogicsBlock_ConstantOr(block, "Input1", 1);
    a->held2 = LogicsBlock_ConstantOr(block, "Input2", 1);
    // Kept as a fraction, the form Work uses. With no constants and no pins connected the result
    // is 0.5 * 1 + 0.5 * 1 = 1; Output itself is 0 until the first Work.
    a->weight = LogicsBlock_ConstantOr(block, "Percent", 50) / 100.0;
    block->ops = {Logics_Average_GetOutputPtr, Logics_Average_GetInputPtr, Logics_Average_Work,
                  Logics_Average_Dispose};
    *instance = a;
    return 0;
}
