// 303 StringSelector: Output copies Input2's text while Select is 1, else Input1's; an
// unconnected input stands for its constant text.
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/GateBlocks.h"

namespace {

// Passes one of two texts on to an output string that the block owns, chosen anew on each pass.
// The constructor fills the constants once, and Work uses them for inputs whose pointer is still
// null. The inputs are only borrowed, so Dispose releases just the output and the two constants.
struct StringSelector {
    LogicsBlock* block;
    u8* select;
    wString* input1;
    wString* input2;
    wString output;
    wString constant1;
    wString constant2;
};

int Logics_StringSelector_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    if (!LogicsPin_Is(kind, LogicsPinKind_STRING, name, "Output")) return 0;
    *out = &static_cast<StringSelector*>(p)->output;
    return 1;
}

int Logics_StringSelector_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* s = static_cast<StringSelector*>(p);
    // The caller gets the address of the pointer itself and connects the pin by storing its source
    // there.
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Select")) *out = reinterpret_cast<void**>(&s->select);
    else if (LogicsPin_Is(kind, LogicsPinKind_STRING, name, "Input1")) *out = reinterpret_cast<void**>(&s->input1);
    else if (LogicsPin_Is(kind, LogicsPinKind_STRING, name, "Input2")) *out = reinterpret_cast<void**>(&s->input2);
    else return 0;
    return 1;
}

void Logics_StringSelector_Work(void* p, double, int) {
    auto* s = static_cast<StringSelector*>(p);
    // Without a connected Select nothing is chosen and the output keeps its text, which is the
    // empty one from the constructor if no pass has set it.
    if (s->select == nullptr) return;
    // Only exactly 1 selects Input2; 0 and other values select Input1. The result may be this
    // block's own output when that is wired back to an input, and the test below then skips
    // copying a string onto itself.
    const wString* chosen = *s->select == 1 ? (s->input2 != nullptr ? s->input2 : &s->constant2)
                                            : (s->input1 != nullptr ? s->input1 : &s->constant1);
    // Only a changed text is copied, so a steady selection costs no allocation.
    if (chosen != &s->output && wString_Compare(&s->output, chosen->text) != 0) wString_Set(&s->output, chosen->text);
}

void Logics_StringSelector_Dispose(void* p) {
    auto* s = static_cast<StringSelector*>(p);
    wString_Dispose(&s->output);
    wString_Dispose(&s->constant1);
    wString_Dispose(&s->constant2);
    WAllocator_Free(s);
}

}  // namespace

int Logics_StringSelector_Initialize(LogicsBlock* block, void** instance) {
    auto* s = static_cast<StringSelector*>(WAllocator_Alloc(sizeof(StringSelector)));
    if (s == nullptr) return -1;
    // Makes the inputs read as unconnected and lets Dispose run after a partial initialization,
    // when later strings are still all zero.
    memset(s, 0, sizeof(StringSelector));
    s->block = block;
    if (wString_Initialize(&s->output, 16) != 0 || wString_Initialize(&s->constant1, 16) != 0 ||
        wString_Initialize(&s->constant2, 16) != 0) {
        Logics_StringSelector_Dispose(s);
        return -1;
    }
    const char* text = nullptr;
    // A constant is stored only when the lookup reports it, so the null in text is not passed on;
    // otherwise the constant stays empty.
    if (LogicsBlock_GetConstant_STRING(block, "Input1", &text) != 0) wString_Set(&s->constant1, text);
    text = nullptr;
    if (LogicsBlock_GetConstant_STRING(block, "Input2", &text) != 0) wString_Set(&s->constant2, text);
    block->ops = {Logics_StringSelector_GetOutputPtr, Logics_StringSelector_GetInputPtr, Logics_StringSelector_Work,
                  Logics_StringSelector_Dispose};
    *instance = s;
    return 0;
}
