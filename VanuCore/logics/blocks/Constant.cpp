// 708 Constant: the text constant "Value" as a text, a boolean and a number, fixed at
// creation; the block has no Work.
#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/Libs/wString.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/MathBlocks.h"

namespace {

// The three outputs are three readings of the same text, filled once by Initialize.
struct Constant {
    LogicsBlock* block;
    u8 boolean;
    double decimal;
    wString string;
};

int Logics_Constant_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* c = static_cast<Constant*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Boolean")) *out = &c->boolean;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Decimal")) *out = &c->decimal;
    else if (LogicsPin_Is(kind, LogicsPinKind_STRING, name, "String")) *out = &c->string;
    else return 0;
    return 1;
}

// The block has no inputs, so every pin name is refused.
int Logics_Constant_GetInputPtr(void*, const char*, const char*, void***) { return 0; }

void Logics_Constant_Dispose(void* p) {
    auto* c = static_cast<Constant*>(p);
    // The text is owned by the instance and has to go before the memory that holds it.
    wString_Dispose(&c->string);
    WAllocator_Free(c);
}

}  // namespace

int Logics_Constant_Initialize(LogicsBlock* block, void** instance) {
    auto* c = static_cast<Constant*>(WAllocator_Alloc(sizeof(Constant)));
    if (c == nullptr) return -1;
    memset(c, 0, sizeof(Constant));
    c->block = block;
    const char* text = "";
    LogicsBlock_GetConstant_STRING(block, "Value", &text);
    // On failure the partly built instance is released here and *instance is not set.
    if (wString_Initialize(&c->string, 16) != 0 || wString_Set(&c->string, text) != 0) {
        wString_Dispose(&c->string);
        WAllocator_Free(c);
        return -1;
    }
    // Exactly these three spellings are true; "1" gives Boolean 0 although Decimal becomes 1.
    c->boolean = strcmp(text, "true") == 0 || strcmp(text, "True") == 0 || strcmp(text, "TRUE") == 0;
    // Reads a leading number, so "12.5 kW" gives 12.5. A text without one, such as "true", gives
    // 0.
    if (sscanf(text, "%lf", &c->decimal) != 1) c->decimal = 0;
    // The outputs are complete at this point, which is why Work can be null.
    block->ops = {Logics_Constant_GetOutputPtr, Logics_Constant_GetInputPtr, nullptr, Logics_Constant_Dispose};
    *instance = c;
    return 0;
}
