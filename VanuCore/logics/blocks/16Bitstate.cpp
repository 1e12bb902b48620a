// 309 16Bitstate: sixteen BOOL inputs as the text "b1,b2,...,b16" of 1s and 0s, rebuilt
// only when the word changes.
#include <cstdio>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/GateBlocks.h"

namespace {

constexpr int kBits = 16;

// The bits entries point at other blocks' outputs, so this block reads through them but never
// frees them.
struct Bitstate16 {
    LogicsBlock* block;
    u8* bits[kBits];
    wString output;
    // Word the output text currently shows; Work compares against it to skip rebuilding.
    u16 last;
};

int Logics_16Bitstate_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    if (!LogicsPin_Is(kind, LogicsPinKind_STRING, name, "Output")) return 0;
    *out = &static_cast<Bitstate16*>(p)->output;
    return 1;
}

// Any name read as "Bit%u" with 1..16 (so "Bit07" and "Bit7x" both name input 7).
int Logics_16Bitstate_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    if (kind == nullptr || name == nullptr || strcmp(kind, LogicsPinKind_BOOL) != 0) return 0;
    unsigned k = 0;
    // The range check keeps k - 1 within 0..15; "Bit0" and "Bit17" return 0 as unknown pins.
    if (sscanf(name, "Bit%u", &k) != 1 || k < 1 || k > kBits) return 0;
    *out = reinterpret_cast<void**>(&static_cast<Bitstate16*>(p)->bits[k - 1]);
    return 1;
}

void Format(wString* s, u16 word) {
    // Exactly full: 16 digits, 15 commas and the terminator make 32 characters.
    char text[2 * kBits];
    for (int k = 0; k < kBits; k++) {
        // Lowest bit first, so input 1 leads the text: word 5 gives "1,0,1,0,...,0".
        text[2 * k] = (word >> k) & 1u ? '1' : '0';
        text[2 * k + 1] = k + 1 < kBits ? ',' : '\0';
    }
    wString_Set(s, text);
}

void Logics_16Bitstate_Work(void* p, double, int) {
    auto* b = static_cast<Bitstate16*>(p);
    u16 word = 0;
    for (int k = 0; k < kBits; k++) {
        if (LogicsPin_IsOne(b->bits[k])) word = static_cast<u16>(word | (1u << k));
    }
    if (word == b->last) return;
    b->last = word;
    Format(&b->output, word);
}

void Logics_16Bitstate_Dispose(void* p) {
    auto* b = static_cast<Bitstate16*>(p);
    wString_Dispose(&b->output);
    WAllocator_Free(b);
}

}  // namespace

int Logics_16Bitstate_Initialize(LogicsBlock* block, void** instance) {
    auto* b = static_cast<Bitstate16*>(WAllocator_Alloc(sizeof(Bitstate16)));
    if (b == nullptr) return -1;
    // Zeroing leaves each input slot null until it is wired, and sets last to 0.
    memset(b, 0, sizeof(Bitstate16));
    b->block = block;
    if (wString_Initialize(&b->output, 2 * kBits) != 0) {
        WAllocator_Free(b);
        return -1;
    }
    // Must match last = 0: if all inputs stay off, Work returns early and would never write the
    // sixteen zeros itself.
    Format(&b->output, 0);
    block->ops = {Logics_16Bitstate_GetOutputPtr, Logics_16Bitstate_GetInputPtr, Logics_16Bitstate_Work,
                  Logics_16Bitstate_Dispose};
    *instance = b;
    return 0;
}
