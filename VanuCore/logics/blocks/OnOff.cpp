// 308 OnOff: On sets, Off clears (both stored under "output"), a rising Trigger toggles
// without storing.
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/GateBlocks.h"

namespace {

struct OnOff {
    LogicsBlock* block;
    u8* on;
    u8* off;
    u8* trigger;
    u8 output;
    u8 triggerSeen;  // Trigger was 1 on the last pass that looked at it
};

int Logics_OnOff_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    if (!LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Output")) return 0;
    *out = &static_cast<OnOff*>(p)->output;
    return 1;
}

int Logics_OnOff_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* o = static_cast<OnOff*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "On")) *out = reinterpret_cast<void**>(&o->on);
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Off")) *out = reinterpret_cast<void**>(&o->off);
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Trigger")) *out = reinterpret_cast<void**>(&o->trigger);
    else return 0;
    return 1;
}

void Logics_OnOff_Work(void* p, double, int) {
    auto* o = static_cast<OnOff*>(p);
    // On wins over Off, and both win over Trigger. Trigger is not looked at meanwhile, so
    // triggerSeen goes stale: if Trigger rises while On is 1 and is still 1 when On drops, that
    // pass counts as a rise and toggles the output to 0.
    if (LogicsPin_IsOne(o->on)) {
        o->output = 1;
        LogicsBlock_SetStorage_Bool(o->block, "output", 1);
    } else if (LogicsPin_IsOne(o->off)) {
        o->output = 0;
        LogicsBlock_SetStorage_Bool(o->block, "output", 0);
    } else if (o->trigger != nullptr) {
        // Any value other than 1 arms the toggle again.
        if (*o->trigger != 1) {
            o->triggerSeen = 0;
        } else if (!o->triggerSeen) {
            o->triggerSeen = 1;
            // After a restart the output returns to the last state stored by On or Off, whatever
            // toggles followed.
            o->output = o->output ? 0 : 1;
        }
    }
}

void Logics_OnOff_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

int Logics_OnOff_Initialize(LogicsBlock* block, void** instance) {
    auto* o = static_cast<OnOff*>(WAllocator_Alloc(sizeof(OnOff)));
    if (o == nullptr) return -1;
    *o = {block, nullptr, nullptr, nullptr, 0, 0};
    block->ops = {Logics_OnOff_GetOutputPtr, Logics_OnOff_GetInputPtr, Logics_OnOff_Work, Logics_OnOff_Dispose};
    // Read into a local and used only on success, so a failed read leaves the output at 0.
    // triggerSeen starts at 0, so a Trigger already at 1 on the first pass toggles the restored
    // state.
    u8 stored = 0;
    if (LogicsBlock_GetStorage_Bool(block, "output", &stored) == 0) o->output = stored;
    *instance = o;
    return 0;
}
