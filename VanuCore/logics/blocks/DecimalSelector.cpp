// 302 DecimalSelector: Output is Input2's held value while Select is not 0, else Input1's;
// an unconnected input holds its constant.
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/GateBlocks.h"

namespace {

// Picks one of two decimal values for the output on each pass. The pin getters hand out addresses
// inside this instance: Output's value for readers, and for inputs the pointer slot that a
// connection fills. Work copies connected inputs into the held values and then chooses between
// those, so the choice itself never touches an input pointer.
struct DecimalSelector {
    LogicsBlock* block;
    u8* select;
    double* input1;
    double* input2;
    double output;
    double held1;  // starts as the constant "Input1"
    double held2;  // starts as the constant "Input2"
};

int Logics_DecimalSelector_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    if (!LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Output")) return 0;
    *out = &static_cast<DecimalSelector*>(p)->output;
    return 1;
}

int Logics_DecimalSelector_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* s = static_cast<DecimalSelector*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Select")) *out = reinterpret_cast<void**>(&s->select);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Input1")) *out = reinterpret_cast<void**>(&s->input1);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Input2")) *out = reinterpret_cast<void**>(&s->input2);
    else return 0;
    return 1;
}

void Logics_DecimalSelector_Work(void* p, double, int) {
    auto* s = static_cast<DecimalSelector*>(p);
    // With Select unconnected the pass ends before the held values are refreshed, and output keeps
    // its last value, 0.0 at the start.
    if (s->select == nullptr) return;
    // Both inputs are refreshed, not just the selected one. If Input1 last read 20 and its slot
    // goes back to null, held1 stays 20 and does not return to the constant.
    if (s->input1 != nullptr) s->held1 = *s->input1;
    if (s->input2 != nullptr) s->held2 = *s->input2;
    // Any nonzero byte picks Input2, so 2 selects it as well as 1.
    s->output = *s->select != 0 ? s->held2 : s->held1;
}

void Logics_DecimalSelector_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

int Logics_DecimalSelector_Initialize(LogicsBlock* block, void** instance) {
    auto* s = static_cast<DecimalSelector*>(WAllocator_Alloc(sizeof(DecimalSelector)));
    if (s == nullptr) return -1;
    *s = {block, nullptr, nullptr, nullptr, 0.0, 0.0, 0.0};
    block->ops = {Logics_DecimalSelector_GetOutputPtr, Logics_DecimalSelector_GetInputPtr,
                  Logics_DecimalSelector_Work, Logics_DecimalSelector_Dispose};
    // The constants are read after the whole-struct assignment above, which would reset held1 and
    // held2 to 0.
    LogicsBlock_GetConstant_WLDEC(block, "Input1", &s->held1);
    LogicsBlock_GetConstant_WLDEC(block, "Input2", &s->held2);
    *instance = s;
    return 0;
}
