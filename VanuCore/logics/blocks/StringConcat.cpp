// 506 StringConcat: Input1 followed by Input2 (each its constant while unconnected),
// rebuilt on pulse cycles.
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/ConversionBlocks.h"
#include "VanuCore/logics/blocks/GateBlocks.h"

namespace {

// Joins two texts into an output string that the block owns. Input pointers stay null until
// connected, and Work then falls back to the constants filled by the constructor. Output and
// constants belong to the instance and are released by Dispose, which the constructor also uses to
// clean up after a failure; connected inputs belong to others and are left alone.
struct StringConcat {
    LogicsBlock* block;
    wString* input1;
    wString* input2;
    wString output;
    wString constant1;
    wString constant2;
};

int Logics_StringConcat_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    if (!LogicsPin_Is(kind, LogicsPinKind_STRING, name, "Output")) return 0;
    *out = &static_cast<StringConcat*>(p)->output;
    return 1;
}

int Logics_StringConcat_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* s = static_cast<StringConcat*>(p);
    // Hands out the address of the pointer field, so a connection is made by writing the source
    // there; null keeps meaning unconnected.
    if (LogicsPin_Is(kind, LogicsPinKind_STRING, name, "Input1")) *out = reinterpret_cast<void**>(&s->input1);
    else if (LogicsPin_Is(kind, LogicsPinKind_STRING, name, "Input2")) *out = reinterpret_cast<void**>(&s->input2);
    else return 0;
    return 1;
}

void Logics_StringConcat_Work(void* p, double, int) {
    auto* s = static_cast<StringConcat*>(p);
    const wString* a = s->input1 != nullptr ? s->input1 : &s->constant1;
    const wString* b = s->input2 != nullptr ? s->input2 : &s->constant2;
    // Either input may be this block's own output: copy before clearing.
    wString joined;
    // The extra 1 leaves room for a terminator: "ab" and "cde" need 2 + 3 + 1 = 6. If this fails,
    // the output keeps its previous text.
    if (wString_Initialize(&joined, a->length + b->length + 1) != 0) return;
    wString_Append(&joined, a->text, a->length);
    wString_Append(&joined, b->text, b->length);
    // joined is disposed right after, so the output must hold its own copy by then.
    wString_SetBuffer(&s->output, joined.text, joined.length);
    wString_Dispose(&joined);
}

void Logics_StringConcat_Dispose(void* p) {
    auto* s = static_cast<StringConcat*>(p);
    wString_Dispose(&s->output);
    wString_Dispose(&s->constant1);
    wString_Dispose(&s->constant2);
    WAllocator_Free(s);
}

}  // namespace

int Logics_StringConcat_Initialize(LogicsBlock* block, void** instance) {
    auto* s = static_cast<StringConcat*>(WAllocator_Alloc(sizeof(StringConcat)));
    if (s == nullptr) return -1;
    // Needed for more than the null inputs: the chain below stops at its first failure, and
    // Dispose then also runs on strings that were never initialized and must find them all zero.
    memset(s, 0, sizeof(StringConcat));
    s->block = block;
    // Empty rather than null, so that wString_Set gets a valid text when a constant is not
    // written.
    const char* text1 = "";
    const char* text2 = "";
    LogicsBlock_GetConstant_STRING(block, "Input1", &text1);
    LogicsBlock_GetConstant_STRING(block, "Input2", &text2);
    if (wString_Initialize(&s->output, 16) != 0 || wString_Initialize(&s->constant1, 16) != 0 ||
        wString_Initialize(&s->constant2, 16) != 0 || wString_Set(&s->constant1, text1) != 0 ||
        wString_Set(&s->constant2, text2) != 0) {
        Logics_StringConcat_Dispose(s);
        return -1;
    }
    block->cycleDivider = 1;
    block->ops = {Logics_StringConcat_GetOutputPtr, Logics_StringConcat_GetInputPtr, Logics_StringConcat_Work,
                  Logics_StringConcat_Dispose};
    *instance = s;
    return 0;
}
