// 101 DigitalInput, 103 DigitalOutput, 104 AnalogOutput, 106 InternalDigtalOutput and
// the peripheral hold the six I/O board types share.
#include "VanuCore/logics/blocks/IOBlocks.h"

#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/Libs/wString.h"
#include "VanuCore/hardware/Hardware.h"
#include "VanuCore/logics/blocks/GateBlocks.h"

namespace {

// The peripheral went away under the block: it searches again on its next pass.
void Lost(void* owner, Peripheral*) {
    // The cast relies on Take passing the hold itself as the owner.
    auto* hold = static_cast<IOBlock_Hold*>(owner);
    hold->peripheral = nullptr;
    hold->typeRecord = nullptr;
}

// Turns a search result into a held peripheral: 1 taken, 0 nothing found, -1 ownership refused.
// The hold is filled only after ownership is granted, so a non-null peripheral means it is owned;
// Acquire and Release depend on that.
int Take(IOBlock_Hold* hold, Peripheral* found) {
    if (found == nullptr) return 0;
    void* record = nullptr;
    if (Peripheral_TakeOwnership(found, &record, hold, Lost) < 0) return -1;
    hold->peripheral = found;
    hold->typeRecord = record;
    return 1;
}

// The description is initialized before it may be set, and the channel gets its default before the
// constant is looked up. The string belongs to the block instance, whose Dispose gives it up.
void ReadCommon(LogicsBlock* block, wString* description, u32* channel, u32 defaultChannel) {
    wString_Initialize(description, 0);
    const char* text = nullptr;
    if (LogicsBlock_GetConstant_STRING(block, "Description", &text) != 0 && text != nullptr)
        wString_Set(description, text);
    *channel = defaultChannel;
    LogicsBlock_GetConstant_ENUM(block, "Channel", channel);
}

// ---- 101 DigitalInput ----

struct DigitalInput {
    LogicsBlock* block;
    u8 output;
    u8 overriden;
    u8 error;
    wString description;
    u32 channel;
    IOBlock_Hold hold;
};

int DigitalInput_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* d = static_cast<DigitalInput*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Output")) *out = &d->output;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Overriden")) *out = &d->overriden;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Error")) *out = &d->error;
    else return 0;
    return 1;
}

// DigitalInput has no input pins, so every name is answered with not found.
int NoInputs(void*, const char*, const char*, void***) { return 0; }

void DigitalInput_Work(void* p, double, int) {
    auto* d = static_cast<DigitalInput*>(p);
    d->overriden = 0;
    // IOBlock_Acquire hands g_Hardware straight to the search, so a missing one is treated here as
    // not found.
    const int held = g_Hardware != nullptr ? IOBlock_Acquire(&d->hold, PeripheralType_DigitalInput,
                                                             static_cast<u8>(d->channel), PeripheralDirection_Input)
                                           : 0;
    // When another owner has the peripheral, the output keeps its last value and only the error is
    // raised; a missing peripheral or a wrong value type below also clears it.
    if (held < 0) {
        d->error = 1;
        return;
    }
    // held is tested first, so the peripheral pointer is read only when something is held.
    if (held == 0 || d->hold.peripheral->remote.type != ComValue_Type_BOOL) {
        d->output = 0;
        d->error = 1;
        return;
    }
    d->output = d->hold.peripheral->remote.value.boolean == 1 ? 1 : 0;
    d->error = 0;
}

// The hold lies inside this instance and is registered with the peripheral, so it must be released
// before the memory is freed. The output blocks follow the same order.
void DigitalInput_Dispose(void* p) {
    auto* d = static_cast<DigitalInput*>(p);
    IOBlock_Release(&d->hold);
    wString_Dispose(&d->description);
    WAllocator_Free(d);
}

// ---- 103 DigitalOutput and 106 InternalDigtalOutput ----

struct DigitalOutput {
    LogicsBlock* block;
    u8* input;
    u8 feedback;
    u8 overriden;
    u8 error;
    wString description;
    u32 channel;
    IOBlock_Hold hold;
    u8 internal;  // 106: the 5 V output's switch, found by name
};

constexpr char kInternalSwitch[] = "INT/A5V_OUT_ENABLE";

int DigitalOutput_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* d = static_cast<DigitalOutput*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Feedback")) *out = &d->feedback;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Overriden")) *out = &d->overriden;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Error")) *out = &d->error;
    else return 0;
    return 1;
}

int DigitalOutput_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    if (!LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Input")) return 0;
    *out = reinterpret_cast<void**>(&static_cast<DigitalOutput*>(p)->input);
    return 1;
}

// Writes the input to the peripheral on each pass that holds one, then takes Feedback from the
// peripheral's remote value and not from the value just written.
void DigitalOutput_Work(void* p, double, int) {
    auto* d = static_cast<DigitalOutput*>(p);
    d->overriden = 0;
    if (g_Hardware == nullptr) {
        // Without hardware only the internal kind clears its feedback; the channel kind keeps the
        // last one.
        if (d->internal) d->feedback = 0;
        d->error = 1;
        return;
    }
    int held = 0;
    // The channel kind searches by type and number. The internal kind knows a single switch, on
    // channel 1; with another channel held stays 0 and the pass ends in an error.
    if (!d->internal) {
        held = IOBlock_Acquire(&d->hold, PeripheralType_DigitalOutput, static_cast<u8>(d->channel),
                               PeripheralDirection_Output);
    } else if (d->channel == 1) {
        held = IOBlock_AcquireByName(&d->hold, kInternalSwitch);
    }
    // If another owner has the internal switch, Feedback and Error stay as they were; the channel
    // kind reports 0 and an error in that case.
    if (held < 0 && d->internal) return;
    if (held <= 0) {
        d->feedback = 0;
        d->error = 1;
        return;
    }
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_BOOL;
    // An unconnected input, or a value other than 1, is written as 0, so the output is actively
    // switched off.
    v.value.boolean = LogicsPin_IsOne(d->input) ? 1 : 0;
    ComValue_GetSize(&v);
    Peripheral_SetValue(d->hold.peripheral, &v);
    const ComValue& remote = d->hold.peripheral->remote;
    // The value has already been sent here; a remote value of another type only means there is no
    // usable feedback.
    if (remote.type != ComValue_Type_BOOL) {
        d->feedback = 0;
        d->error = 1;
        return;
    }
    d->feedback = remote.value.boolean == 1 ? 1 : 0;
    d->error = 0;
}

void DigitalOutput_Dispose(void* p) {
    auto* d = static_cast<DigitalOutput*>(p);
    IOBlock_Release(&d->hold);
    wString_Dispose(&d->description);
    WAllocator_Free(d);
}

// Builds both output kinds. The internal one defaults to channel 1, the only channel its Work
// accepts, and the other to 0.
int MakeDigitalOutput(LogicsBlock* block, void** instance, u8 internal) {
    auto* d = static_cast<DigitalOutput*>(WAllocator_Alloc(sizeof(DigitalOutput)));
    if (d == nullptr) return -1;
    // Zeroing leaves the hold empty, so the peripheral is searched for in the first Work pass and
    // not during initialization.
    memset(static_cast<void*>(d), 0, sizeof(*d));
    d->block = block;
    d->internal = internal;
    ReadCommon(block, &d->description, &d->channel, internal ? 1 : 0);
    block->ops = {DigitalOutput_GetOutputPtr, DigitalOutput_GetInputPtr, DigitalOutput_Work, DigitalOutput_Dispose};
    *instance = d;
    return 0;
}

// ---- 104 AnalogOutput ----

struct AnalogOutput {
    LogicsBlock* block;
    double* input;
    double feedback;
    u8 overriden;
    u8 error;
    wString description;
    u32 channel;
    IOBlock_Hold hold;
};

int AnalogOutput_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* a = static_cast<AnalogOutput*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Feedback")) *out = &a->feedback;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Overriden")) *out = &a->overriden;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Error")) *out = &a->error;
    else return 0;
    return 1;
}

int AnalogOutput_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    if (!LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Input")) return 0;
    *out = reinterpret_cast<void**>(&static_cast<AnalogOutput*>(p)->input);
    return 1;
}

// Follows the digital output's sequence with a float value: acquire, write, then read the remote
// value for Feedback.
void AnalogOutput_Work(void* p, double, int) {
    auto* a = static_cast<AnalogOutput*>(p);
    a->overriden = 0;
    if (g_Hardware == nullptr) {
        a->error = 1;
        return;
    }
    const int held = IOBlock_Acquire(&a->hold, PeripheralType_AnalogOutput, static_cast<u8>(a->channel),
                                     PeripheralDirection_Output);
    // Not found and owned by another are treated alike here: feedback 0 and an error.
    if (held <= 0) {
        a->feedback = 0.0;
        a->error = 1;
        return;
    }
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_FLOAT;
    // The double is narrowed to float, and an unconnected input writes 0.
    v.value.f32 = a->input != nullptr ? static_cast<float>(*a->input) : 0.0f;
    ComValue_GetSize(&v);
    Peripheral_SetValue(a->hold.peripheral, &v);
    const ComValue& remote = a->hold.peripheral->remote;
    if (remote.type != ComValue_Type_FLOAT) {
        a->feedback = 0.0;
        a->error = 1;
        return;
    }
    // Widening does not restore lost digits: an input of 0.1 echoed by the board reads about
    // 0.1000000015, so comparing Feedback with Input for equality can fail.
    a->feedback = static_cast<double>(remote.value.f32);
    a->error = 0;
}

void AnalogOutput_Dispose(void* p) {
    auto* a = static_cast<AnalogOutput*>(p);
    IOBlock_Release(&a->hold);
    wString_Dispose(&a->description);
    WAllocator_Free(a);
}

}  // namespace

// Called on each pass, it searches only while nothing is held. Once something is held the
// arguments are not compared with it, so a hold must always be used with the same type, channel
// and direction. The caller checks g_Hardware first.
int IOBlock_Acquire(IOBlock_Hold* hold, u8 type, u8 channel, u8 direction) {
    if (hold->peripheral != nullptr) return 1;
    return Take(hold, Hardware_SearchPeripheral(g_Hardware, type, channel, direction));
}

int IOBlock_AcquireByName(IOBlock_Hold* hold, const char* name) {
    if (hold->peripheral != nullptr) return 1;
    return Take(hold, Hardware_SearchPeripheralByName(g_Hardware, name));
}

// Does nothing on an empty hold, so Dispose may call it before the first acquire or after Lost has
// cleared the hold.
void IOBlock_Release(IOBlock_Hold* hold) {
    if (hold->peripheral == nullptr) return;
    Peripheral_ReleaseOwnership(hold->peripheral, &hold->typeRecord, hold);
    hold->peripheral = nullptr;
    hold->typeRecord = nullptr;
}

int Logics_DigitalInput_Initialize(LogicsBlock* block, void** instance) {
    auto* d = static_cast<DigitalInput*>(WAllocator_Alloc(sizeof(DigitalInput)));
    // On failure the block's operations and *instance are left untouched.
    if (d == nullptr) return -1;
    memset(static_cast<void*>(d), 0, sizeof(*d));
    d->block = block;
    ReadCommon(block, &d->description, &d->channel, 0);
    block->ops = {DigitalInput_GetOutputPtr, NoInputs, DigitalInput_Work, DigitalInput_Dispose};
    *instance = d;
    return 0;
}

int Logics_DigitalOutput_Initialize(LogicsBlock* block, void** instance) { return MakeDigitalOutput(block, instance, 0); }

int Logics_InternalDigtalOutput_Initialize(LogicsBlock* block, void** instance) {
    return MakeDigitalOutput(block, instance, 1);
}

int Logics_AnalogOutput_Initialize(LogicsBlock* block, void** instance) {
    auto* a = static_cast<AnalogOutput*>(WAllocator_Alloc(sizeof(AnalogOutput)));
    if (a == nullptr) return -1;
    memset(static_cast<void*>(a), 0, sizeof(*a));
    a->block = block;
    ReadCommon(block, &a->description, &a->channel, 0);
    block->ops = {AnalogOutput_GetOutputPtr, AnalogOutput_GetInputPtr, AnalogOutput_Work, AnalogOutput_Dispose};
    *instance = a;
    return 0;
}
