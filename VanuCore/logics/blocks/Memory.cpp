// 505 Memory: sample and hold of a number while Store is 1 (or unconnected), kept in
// the block's storage under "value" across restarts.
#include <cmath>
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/ConversionBlocks.h"
#include "VanuCore/logics/blocks/GateBlocks.h"

namespace {

struct Memory {
    LogicsBlock* block;
    double* valueIn;
    u8* store;
    double value;
};

int Logics_Memory_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    if (!LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Value")) return 0;
    *out = &static_cast<Memory*>(p)->value;
    return 1;
}

int Logics_Memory_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* m = static_cast<Memory*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Value")) *out = reinterpret_cast<void**>(&m->valueIn);
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Store")) *out = reinterpret_cast<void**>(&m->store);
    else return 0;
    return 1;
}

void Logics_Memory_Work(void* p, double, int) {
    auto* m = static_cast<Memory*>(p);
    if (m->valueIn == nullptr || (m->store != nullptr && *m->store == 0)) return;
    const double x = *m->valueIn;
    if (x == m->value || (std::isnan(x) && std::isnan(m->value))) return;
    m->value = x;
    // NaN and infinities have no JSON form: the stored value stays the last finite one.
    if (std::isfinite(x)) LogicsBlock_SetStorage_WLDEC(m->block, "value", x);
}

void Logics_Memory_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

int Logics_Memory_Initialize(LogicsBlock* block, void** instance) {
    auto* m = static_cast<Memory*>(WAllocator_Alloc(sizeof(Memory)));
    if (m == nullptr) return -1;
    memset(m, 0, sizeof(Memory));
    m->block = block;
    double stored = 0;
    if (LogicsBlock_GetStorage_WLDEC(block, "value", &stored) == 0 && std::isfinite(stored)) m->value = stored;
    block->ops = {Logics_Memory_GetOutputPtr, Logics_Memory_GetInputPtr, Logics_Memory_Work, Logics_Memory_Dispose};
    *instance = m;
    return 0;
}
