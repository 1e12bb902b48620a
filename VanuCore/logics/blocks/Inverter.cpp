// 304 Inverter: like NOT, but an unconnected input leaves the output as it was.
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/GateBlocks.h"

namespace {

// The input is a slot pointing at another block's value, null while unconnected. The output is
// also the memory for the unconnected case.
struct Inverter {
    LogicsBlock* block;
    u8* input;
    u8 output;
};

int Logics_Inverter_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    if (!LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Output")) return 0;
    *out = &static_cast<Inverter*>(p)->output;
    return 1;
}

// Gives out the address of the slot, through which the caller connects or disconnects the input.
int Logics_Inverter_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    if (!LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Input")) return 0;
    *out = reinterpret_cast<void**>(&static_cast<Inverter*>(p)->input);
    return 1;
}

// Only exactly 1 counts as on: 1 gives 0, while 0 and also 2 give 1.
void Logics_Inverter_Work(void* p, double, int) {
    auto* v = static_cast<Inverter*>(p);
    if (v->input != nullptr) v->output = *v->input != 1 ? 1 : 0;
}

void Logics_Inverter_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

int Logics_Inverter_Initialize(LogicsBlock* block, void** instance) {
    auto* v = static_cast<Inverter*>(WAllocator_Alloc(sizeof(Inverter)));
    if (v == nullptr) return -1;
    *v = {block, nullptr, 0};
    // The output was just set to 0 and stays so until a pass finds the input connected.
    block->ops = {Logics_Inverter_GetOutputPtr, Logics_Inverter_GetInputPtr, Logics_Inverter_Work,
                  Logics_Inverter_Dispose};
    *instance = v;
    return 0;
}
