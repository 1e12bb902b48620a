// 301 ToggleSwitch: a press held for MinTime seconds inverts the output once; the
// output survives restarts under the storage key "output".
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/GateBlocks.h"

namespace {

// A press goes through three states: idle, holding with holdDeadline set, and handled until
// release.
struct ToggleSwitch {
    LogicsBlock* block;
    u8* input;
    u8 output;
    double minTime;      // s
    u8 invertInput;      // accepted, not used by the toggling
    u8 invertOutput;     // accepted, not used by the toggling
    u8 pressHandled;     // this press toggled already; wait for release
    double holdDeadline; // monotonic s, 0 none
};

int Logics_ToggleSwitch_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    if (!LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Output")) return 0;
    *out = &static_cast<ToggleSwitch*>(p)->output;
    return 1;
}

int Logics_ToggleSwitch_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    if (!LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Input")) return 0;
    *out = reinterpret_cast<void**>(&static_cast<ToggleSwitch*>(p)->input);
    return 1;
}

// With a MinTime of 0.1, a press seen at 10.00 sets the deadline to 10.10; a pass at 10.05 waits
// and one at 10.12 toggles.
void Logics_ToggleSwitch_Work(void* p, double nowS, int) {
    auto* s = static_cast<ToggleSwitch*>(p);
    if (s->input == nullptr) return;
    // Without this a button kept down would toggle again after each further MinTime. Only an input
    // of 0 ends the press.
    if (s->pressHandled) {
        if (*s->input == 0) s->pressHandled = 0;
        return;
    }
    if (*s->input != 1) {
        // A release before the deadline discards the hold, so short presses do not add up.
        s->holdDeadline = 0;
        return;
    }
    // The first pass of a press only sets the deadline, so even a MinTime of 0 toggles on the
    // second pass.
    if (s->holdDeadline == 0) {
        s->holdDeadline = nowS + s->minTime;
        return;
    }
    if (s->holdDeadline > nowS) return;
    s->pressHandled = 1;
    // Written as 0 or 1, whatever nonzero value the storage supplied.
    s->output = s->output ? 0 : 1;
    s->holdDeadline = 0;
    // Stored on a toggle only, so a press costs at most one write.
    LogicsBlock_SetStorage_Bool(s->block, "output", s->output);
}

void Logics_ToggleSwitch_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

int Logics_ToggleSwitch_Initialize(LogicsBlock* block, void** instance) {
    auto* s = static_cast<ToggleSwitch*>(WAllocator_Alloc(sizeof(ToggleSwitch)));
    if (s == nullptr) return -1;
    *s = {block, nullptr, 0, 0.1, 0, 0, 0, 0.0};
    block->ops = {Logics_ToggleSwitch_GetOutputPtr, Logics_ToggleSwitch_GetInputPtr, Logics_ToggleSwitch_Work,
                  Logics_ToggleSwitch_Dispose};
    LogicsBlock_GetConstant_WLDEC(block, "MinTime", &s->minTime);
    LogicsBlock_GetConstant_BOOL(block, "InvertInput", &s->invertInput);
    LogicsBlock_GetConstant_BOOL(block, "InvertOutput", &s->invertOutput);
    u8 stored = 0;
    // The storage getter returns 0 on success; otherwise the output starts at 0.
    if (LogicsBlock_GetStorage_Bool(block, "output", &stored) == 0) s->output = stored;
    *instance = s;
    return 0;
}
