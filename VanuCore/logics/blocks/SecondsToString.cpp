// 501 SecondsToString: a duration in seconds as "1d 2h 3m 4s", on pulse cycles.
#include <cstring>

#include "VanuCore/Libs/FloatConvert.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/ConversionBlocks.h"
#include "VanuCore/logics/blocks/GateBlocks.h"

namespace {

// Turns the connected number into text held in the instance's own string, which the Output pin
// points to. Initialize allocates the instance and string, Work passes the input to
// Logics_SecondsToString_Format, and Dispose frees the string before the instance that contains
// it. With no input connected, Work leaves the text as it was.
struct SecondsToString {
    LogicsBlock* block;
    double* input;
    wString output;
};

int Logics_SecondsToString_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    if (!LogicsPin_Is(kind, LogicsPinKind_STRING, name, "Output")) return 0;
    *out = &static_cast<SecondsToString*>(p)->output;
    return 1;
}

int Logics_SecondsToString_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    if (!LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Input")) return 0;
    *out = reinterpret_cast<void**>(&static_cast<SecondsToString*>(p)->input);
    return 1;
}

void Logics_SecondsToString_Work(void* p, double, int) {
    auto* s = static_cast<SecondsToString*>(p);
    if (s->input != nullptr) Logics_SecondsToString_Format(&s->output, *s->input);
}

void Logics_SecondsToString_Dispose(void* p) {
    auto* s = static_cast<SecondsToString*>(p);
    wString_Dispose(&s->output);
    WAllocator_Free(s);
}

}  // namespace

// Peels off days, hours and minutes by division, keeping the remainder each time: 93784 leaves
// 7384 after 1 day, 184 after 2 hours and 4 after 3 minutes, giving "1d 2h 3m 4s".
void Logics_SecondsToString_Format(wString* out, double seconds) {
    u32 s = FloatConvert_ToUInt32(seconds);
    const u32 d = s / 86400;
    s %= 86400;
    const u32 h = s / 3600;
    s %= 3600;
    const u32 m = s / 60;
    s %= 60;
    wString_Clear(out);
    // The largest nonzero unit picks the format, and smaller units are printed even when zero:
    // 3600 gives "1h 0m 0s", and 0 gives "0s".
    if (d > 0) wString_sprintf(out, "%ud %uh %um %us", d, h, m, s);
    else if (h > 0) wString_sprintf(out, "%uh %um %us", h, m, s);
    else if (m > 0) wString_sprintf(out, "%um %us", m, s);
    else wString_sprintf(out, "%us", s);
}

int Logics_SecondsToString_Initialize(LogicsBlock* block, void** instance) {
    auto* s = static_cast<SecondsToString*>(WAllocator_Alloc(sizeof(SecondsToString)));
    if (s == nullptr) return -1;
    memset(s, 0, sizeof(SecondsToString));
    s->block = block;
    if (wString_Initialize(&s->output, 24) != 0) {
        // The block's operations are not set yet, so the instance has to be freed here.
        WAllocator_Free(s);
        return -1;
    }
    block->cycleDivider = 1;
    block->ops = {Logics_SecondsToString_GetOutputPtr, Logics_SecondsToString_GetInputPtr,
                  Logics_SecondsToString_Work, Logics_SecondsToString_Dispose};
    *instance = s;
    return 0;
}
