// 502 Alarm: the application's handle on a dynamic definition of the alarm service,
// named by the block's UUID. Its inputs drive the definition's state, delay,
// acknowledgement and blocking; its outputs show the service's view of it.
#include <jansson.h>

#include "VanuCore/Libs/FloatConvert.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/Libs/wString.h"
#include "VanuCore/data/Alarms.h"
#include "VanuCore/logics/blocks/AlarmBlocks.h"
#include "VanuCore/logics/blocks/GateBlocks.h"

namespace {

// Drives one definition in the alarm service and reads its status back to the output pins.
// Initialize creates the definition from the constants under the block's id, Work addresses it by
// that id on each pulse, and Dispose removes it. Work sends the connected inputs first and fetches
// the status afterwards, so the outputs follow what was just sent. Latching and delay counting are
// left to the service; the instance remembers only the last Sign and Block levels, to find their
// changes.
struct Alarm {
    LogicsBlock* block;
    // The four input pointers are null while unconnected, and Work then leaves that part of the
    // definition alone.
    u8* state;
    u8* sign;
    u8* blockInput;
    double* delay;
    u8 active;
    u8 isSigned;
    u8 blocked;
    double counter;
    double remaining;  // ms
    wString title;
    wString description;
    // Used once, when the definition is created; a connected Delay input replaces the service's
    // delay from then on.
    double delaySetting;  // ms
    u8 lastSign;
    u8 lastBlock;
};

// Delay names two different things: as an output it is the time remaining, as an input the delay
// to set.
int Logics_Alarm_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* a = static_cast<Alarm*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Active")) *out = &a->active;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Signed")) *out = &a->isSigned;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Blocked")) *out = &a->blocked;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Counter")) *out = &a->counter;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Delay")) *out = &a->remaining;
    else return 0;
    return 1;
}

int Logics_Alarm_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* a = static_cast<Alarm*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "State")) *out = reinterpret_cast<void**>(&a->state);
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Sign")) *out = reinterpret_cast<void**>(&a->sign);
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Block")) *out = reinterpret_cast<void**>(&a->blockInput);
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Delay")) *out = reinterpret_cast<void**>(&a->delay);
    else return 0;
    return 1;
}

void Logics_Alarm_Work(void* p, double nowS, int) {
    auto* a = static_cast<Alarm*>(p);
    const char* id = a->block->id_.text;
    // Sent before the state, so that a state rising in the same pulse meets the new delay.
    if (a->delay != nullptr) Alarms_SetDelay(id, FloatConvert_ToUInt32(*a->delay));
    // Sent as a level on every pulse, unlike Sign and Block. Only the value 1 counts as on.
    if (a->state != nullptr) Alarms_SetState(id, *a->state == 1 ? 1 : 0);
    if (a->sign != nullptr) {
        const u8 sign = *a->sign == 1 ? 1 : 0;
        // Only the rise acknowledges: an unsign would make an acknowledged alarm whose
        // condition still holds latch again at every release of the button.
        if (sign && !a->lastSign) Alarms_Sign(id);
        // Stored on the fall too, or the next press would not count as a rise: the levels 0, 1, 1,
        // 0, 1 acknowledge twice.
        a->lastSign = sign;
    }
    if (a->blockInput != nullptr) {
        const u8 block = *a->blockInput == 1 ? 1 : 0;
        // Both edges count here. As lastBlock starts at 0, an input that is 0 from the start sends
        // no unblock.
        if (block != a->lastBlock) {
            if (block) Alarms_Block(id);
            else Alarms_Unblock(id);
        }
        a->lastBlock = block;
    }
    u8 alarming = 0, isSigned = 0, blocked = 0;
    int counter = 0;
    u64 remaining = 0;
    // The service is asked in milliseconds while the pulse time is in seconds: 12.5 becomes 12500.
    // If either call fails, all five outputs are cleared rather than left at old values.
    if (Alarms_GetStatus(id, &alarming, &isSigned, &blocked, &counter) != 0 ||
        Alarms_GetRemainingDelay(id, FloatConvert_ToUInt64(nowS * 1000.0), &remaining) != 0) {
        a->active = a->isSigned = a->blocked = 0;
        a->counter = 0;
        a->remaining = 0;
        return;
    }
    a->active = alarming ? 1 : 0;
    a->isSigned = isSigned ? 1 : 0;
    a->blocked = blocked ? 1 : 0;
    // The step through u32 keeps a count with the top bit set positive, up to 4294967295.
    a->counter = static_cast<double>(static_cast<u32>(counter));
    a->remaining = static_cast<double>(remaining);
}

void Logics_Alarm_Dispose(void* p) {
    auto* a = static_cast<Alarm*>(p);
    // Needs the block's id, so the block must outlive its instance.
    Alarms_RemoveDefinition(a->block->id_.text);
    wString_Dispose(&a->title);
    wString_Dispose(&a->description);
    WAllocator_Free(a);
}

}  // namespace

int Logics_Alarm_Initialize(LogicsBlock* block, void** instance) {
    // The zeroed memory sets lastSign and lastBlock to 0, so an input already at 1 on the first
    // pulse counts as a rise.
    auto* a = static_cast<Alarm*>(WAllocator_Calloc(sizeof(Alarm)));
    if (a == nullptr) return -1;
    a->block = block;
    if (wString_Initialize(&a->title, 16) != 0 || wString_Initialize(&a->description, 16) != 0) {
        wString_Dispose(&a->title);
        WAllocator_Free(a);
        return -1;
    }
    block->ops = {Logics_Alarm_GetOutputPtr, Logics_Alarm_GetInputPtr, Logics_Alarm_Work, Logics_Alarm_Dispose};
    const char* text = nullptr;
    if (LogicsBlock_GetConstant_STRING(block, "Title", &text) != 0) wString_Set(&a->title, text);
    text = nullptr;
    if (LogicsBlock_GetConstant_STRING(block, "Description", &text) != 0) wString_Set(&a->description, text);
    LogicsBlock_GetConstant_WLDEC(block, "Delay", &a->delaySetting);
    json_t* definition = json_pack("{s:s, s:b, s:s, s:s, s:I}", "id", block->id_.text, "dynamic", 1, "title",
                                   a->title.text != nullptr ? a->title.text : "", "description",
                                   a->description.text != nullptr ? a->description.text : "", "delay",
                                   static_cast<json_int_t>(FloatConvert_ToUInt32(a->delaySetting)));
    Alarms_CreateDefinition(definition);
    // Gives up the reference that json_pack created.
    json_decref(definition);
    *instance = a;
    return 0;
}
