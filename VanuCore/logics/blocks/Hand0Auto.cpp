// 311 Hand0Auto: the hand / off / auto selector with overrides; Value is 0, 1 or 2 (or
// the truncated override value).
#include <cmath>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/GateBlocks.h"

namespace {

// Chooses the hand, off or auto mode afresh on each pass, with no memory of the previous one. Work
// goes down one chain of priorities: the three override pins, the override value, the plain
// inputs, and last a fallback that looks at which inputs are unconnected. The first match decides,
// and overriden is set only in the override branches. Select writes one mode's flags together with
// its number.
struct Hand0Auto {
    LogicsBlock* block;
    u8* handInput;
    u8* offInput;
    u8* autoInput;
    u8* handOverride;
    u8* offOverride;
    u8* autoOverride;
    double* overrideValue;
    u8 hand;
    u8 off;
    u8 autoOut;
    u8 overriden;
    double value;
};

int Logics_Hand0Auto_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* h = static_cast<Hand0Auto*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Hand")) *out = &h->hand;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Off")) *out = &h->off;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Auto")) *out = &h->autoOut;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Overriden")) *out = &h->overriden;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Value")) *out = &h->value;
    else return 0;
    return 1;
}

int Logics_Hand0Auto_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* h = static_cast<Hand0Auto*>(p);
    u8** slot = nullptr;
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "HandInput")) slot = &h->handInput;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "OffInput")) slot = &h->offInput;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "AutoInput")) slot = &h->autoInput;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "HandOverride")) slot = &h->handOverride;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "OffOverride")) slot = &h->offOverride;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "AutoOverride")) slot = &h->autoOverride;
    if (slot != nullptr) {
        *out = reinterpret_cast<void**>(slot);
        return 1;
    }
    if (!LogicsPin_Is(kind, LogicsPinKind_DEC, name, "OverrideValue")) return 0;
    *out = reinterpret_cast<void**>(&h->overrideValue);
    return 1;
}

// Mode 0 hand, 1 off, 2 auto.
void Select(Hand0Auto* h, int mode) {
    h->hand = mode == 0;
    h->off = mode == 1;
    h->autoOut = mode == 2;
    h->value = mode;
}

void Logics_Hand0Auto_Work(void* p, double, int) {
    auto* h = static_cast<Hand0Auto*>(p);
    // The fallback branch only ever sets flags, so without this reset the mode of an earlier pass
    // would remain.
    h->hand = h->off = h->autoOut = h->overriden = 0;
    h->value = 0;
    // NaN truncates to NaN and fails the comparison, as a negative value does.
    const double n = h->overrideValue != nullptr ? std::trunc(*h->overrideValue) : -1.0;
    // Hand comes before Off and Off before Auto, here and among the plain inputs, when several are
    // 1.
    if (LogicsPin_IsOne(h->handOverride)) {
        Select(h, 0);
        h->overriden = 1;
    } else if (LogicsPin_IsOne(h->offOverride)) {
        Select(h, 1);
        h->overriden = 1;
    } else if (LogicsPin_IsOne(h->autoOverride)) {
        Select(h, 2);
        h->overriden = 1;
    } else if (n >= 0) {
        // Values from 2 up all mean Auto. Testing that before the cast keeps a very large double
        // from being converted to int, which would be undefined.
        Select(h, n >= 2 ? 2 : static_cast<int>(n));
        // This has to follow Select, which writes the mode number to value: an override of 5.9
        // gives Auto with Value 5.
        h->value = n + 0.0;  // -0.5 truncates to -0: shown as 0
        h->overriden = 1;
    } else if (LogicsPin_IsOne(h->handInput)) {
        Select(h, 0);
    } else if (LogicsPin_IsOne(h->offInput)) {
        Select(h, 1);
    } else if (LogicsPin_IsOne(h->autoInput)) {
        Select(h, 2);
    } else {
        // No input is 1, so an unconnected input counts as chosen. Several flags can be set
        // together, and value follows the last of them: with nothing connected Hand, Off and Auto
        // are all 1 and Value is 2.
        if (h->handInput == nullptr) h->hand = 1;
        if (h->offInput == nullptr) {
            h->off = 1;
            h->value = 1;
        }
        if (h->autoInput == nullptr) {
            h->autoOut = 1;
            h->value = 2;
        }
        // Hand and Off are both connected but not 1, so Auto is the resting mode.
        if (!h->hand && !h->off) {
            h->autoOut = 1;
            h->value = 2;
        }
    }
}

void Logics_Hand0Auto_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

int Logics_Hand0Auto_Initialize(LogicsBlock* block, void** instance) {
    auto* h = static_cast<Hand0Auto*>(WAllocator_Alloc(sizeof(Hand0Auto)));
    if (h == nullptr) return -1;
    // Null slots matter here beyond safe reading, since the fallback in Work takes them as a
    // choice.
    memset(h, 0, sizeof(Hand0Auto));
    h->block = block;
    block->ops = {Logics_Hand0Auto_GetOutputPtr, Logics_Hand0Auto_GetInputPtr, Logics_Hand0Auto_Work,
                  Logics_Hand0Auto_Dispose};
    *instance = h;
    return 0;
}
