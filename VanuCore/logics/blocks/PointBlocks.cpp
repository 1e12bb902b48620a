/*
 * Implements the input and output blocks for three value kinds with two templates, Input and
 * Output, and one traits struct per kind that hides how a value is stored, compared and converted.
 * Initialize allocates a zeroed record, reads the scope and may create a device point. While the
 * application is wired, the pointer lookups hand out addresses inside the record, or inside a
 * linked output block. Work then moves values each pass: from page slot or point into an input's
 * Value, and from the wired input through an output's Value to its point.
 */
#include "VanuCore/logics/blocks/PointBlocks.h"

#include <jansson.h>

#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/values/ComValue.h"
#include "VanuCore/virtual/VirtualDevice.h"
#include "VanuCore/virtual/VirtualPoint.h"

namespace {

// Null on either side counts as no match, so the pin lookups may be asked with missing names.
bool Is(const char* a, const char* b) { return a != nullptr && b != nullptr && strcmp(a, b) == 0; }

// What differs between the three kinds: the value's storage, its point type and texts.
struct BoolKind {
    using T = u8;
    static constexpr const char* kind = LogicsPinKind_BOOL;
    static constexpr const char* input = "Logics_BooleanInput";
    // The block type a linked block must have before an input of this kind accepts it.
    static constexpr u32 outputCode = LogicsBlock_BooleanOutput;
    static constexpr u8 pointType = ComValue_Type_BOOL;
    // Zero means success; NewRecord gives up the record on anything else.
    static int Init(T* v) { *v = 0; return 0; }
    static void Free(T*) {}
    static void Copy(T* to, const T* from) { *to = *from; }
    // Compares against the point's value reduced to 0 or 1, the same form FromPoint stores.
    static bool Differs(const T* a, const ComValue* v) { return *a != (ComValue_ToBool(v) ? 1 : 0); }
    static void FromPoint(T* to, const ComValue* v) { *to = ComValue_ToBool(v) ? 1 : 0; }
    static void ToPoint(ComValue* out, const T* v) {
        ComValue_Clear(out);
        out->type = ComValue_Type_BOOL;
        out->value.boolean = *v != 0 ? 1 : 0;
        ComValue_GetSize(out);
    }
    static void Setting(LogicsBlock* block, ComValue* out) {
        u8 flag = 0;
        LogicsBlock_GetConstant_BOOL(block, "Value", &flag);
        ToPoint(out, &flag);
    }
};

struct DecKind {
    using T = double;
    static constexpr const char* kind = LogicsPinKind_DEC;
    static constexpr const char* input = "Logics_DecimalInput";
    static constexpr u32 outputCode = LogicsBlock_DecimalOutput;
    static constexpr u8 pointType = ComValue_Type_DOUBLE;
    static int Init(T* v) { *v = 0.0; return 0; }
    static void Free(T*) {}
    static void Copy(T* to, const T* from) { *to = *from; }
    // NaN on either side counts as different, so such a value is simply copied again.
    static bool Differs(const T* a, const ComValue* v) { return *a != ComValue_ToDouble(v); }
    static void FromPoint(T* to, const ComValue* v) { *to = ComValue_ToDouble(v); }
    static void ToPoint(ComValue* out, const T* v) {
        ComValue_Clear(out);
        out->type = ComValue_Type_DOUBLE;
        ComValue_SetDouble(out, *v, 1);
        ComValue_GetSize(out);
    }
    static void Setting(LogicsBlock* block, ComValue* out) {
        double number = 0.0;
        LogicsBlock_GetConstant_WLDEC(block, "Value", &number);
        ToPoint(out, &number);
    }
};

struct StringKind {
    using T = wString;
    static constexpr const char* kind = LogicsPinKind_STRING;
    static constexpr const char* input = "Logics_StringInput";
    static constexpr u32 outputCode = LogicsBlock_StringOutput;
    static constexpr u8 pointType = ComValue_Type_STRING;
    // Unlike the numeric kinds, this one can fail here, and what it sets up must be released
    // through Free.
    static int Init(T* v) { return wString_Initialize(v, 16); }
    static void Free(T* v) { wString_Dispose(v); }
    static void Copy(T* to, const T* from) {
        // Skips a copy onto itself, where the source text would be the very buffer being
        // rewritten.
        if (to != from) wString_SetBuffer(to, from->text, from->length);
    }
    static bool Differs(const T* a, const ComValue* v) { return strcmp(a->text, ComValue_ToString_ex(v)) != 0; }
    static void FromPoint(T* to, const ComValue* v) { wString_Set(to, ComValue_ToString_ex(v)); }
    static void ToPoint(ComValue* out, const T* v) {
        ComValue_Clear(out);
        out->type = ComValue_Type_STRING;
        ComValue_SetString(out, v->text, 1);  // the point holds the first 128 characters
    }
    // Fills the point value straight from the constant's text, without a temporary wString that
    // would need disposing.
    static void Setting(LogicsBlock* block, ComValue* out) {
        const char* text = "";
        LogicsBlock_GetConstant_STRING(block, "Value", &text);
        ComValue_Clear(out);
        out->type = ComValue_Type_STRING;
        ComValue_SetString(out, text, 1);
    }
};

const char* SettingText(LogicsBlock* block, const char* name, const char* fallback) {
    const char* text = fallback;
    LogicsBlock_GetConstant_STRING(block, name, &text);
    return text;
}

// A missing constant or a value above 5 falls back to 0, so 6 is read as 0. Scope 1 makes an input
// follow its link, 3 to 5 ask for a point, and 0 and 2 do neither.
u32 ReadScope(LogicsBlock* block) {
    u32 scope = 0;
    if (LogicsBlock_GetConstant_ENUM(block, "Scope", &scope) == 0 || scope > 5) scope = 0;
    return scope;
}

// The point of an input (direction 0) or output (direction 1) block, created when Scope > 2
// on the application's device; null without one.
template <typename K>
VirtualPoint* CreatePoint(LogicsBlock* block, u32 scope, bool inputBlock) {
    if (scope <= 2) return nullptr;
    // Without a device the block still works, only without a point; the message is logged for
    // boolean inputs alone.
    if (block->app->device == nullptr) {
        if (inputBlock && K::pointType == ComValue_Type_BOOL) wrintf("VirtualDevice not initialized!\r\n");
        return nullptr;
    }
    json_t* d = json_object();
    if (d == nullptr) return nullptr;
    // json_object_set_new takes over the reference of each new value, so none is released here.
    // json_string copies its text, and for text that is not valid UTF-8 it returns null, which
    // leaves the key out.
    json_object_set_new(d, "name", json_string(SettingText(block, "Name", "NoName")));
    json_object_set_new(d, "direction", json_integer(inputBlock ? 0 : 1));
    json_object_set_new(d, "type", json_integer(K::pointType));
    // Only inputs carry a starting value, sent as text; boolean inputs also describe a pulse, with
    // NONE() in both fields when Pulse is off.
    if (inputBlock) {
        ComValue v;
        K::Setting(block, &v);
        json_object_set_new(d, "value", json_string(ComValue_ToString(&v)));
        if (K::pointType == ComValue_Type_BOOL) {
            u8 pulse = 0;
            LogicsBlock_GetConstant_BOOL(block, "Pulse", &pulse);
            json_object_set_new(d, "pulse", json_string(pulse ? "BOOL(True)" : "NONE()"));
            json_object_set_new(d, "default", json_string(pulse ? "BOOL(False)" : "NONE()"));
        }
    }
    if (K::pointType == ComValue_Type_DOUBLE) json_object_set_new(d, "unit", json_string(SettingText(block, "Unit", "")));
    json_object_set_new(d, "description", json_string(SettingText(block, "Description", "")));
    double seconds = 0.0;
    LogicsBlock_GetConstant_WLDEC(block, "LogInterval", &seconds);
    // Seconds beyond what milliseconds in 64 bits hold, and NaN, give no log.
    const json_int_t ms = seconds > 0.0 && seconds < 9.2e15 ? static_cast<json_int_t>(seconds * 1000.0) : 0;
    json_object_set_new(d, "logInterval", json_integer(ms));
    VirtualPoint* point = nullptr;
    if (VirtualDevice_CreatePoint(block->app->device, d, &point) != 0) return nullptr;
    return point;
}

// Clears the caller's pointer in every case, also when the device is already gone and there is
// nothing to destroy it on.
void DestroyPoint(LogicsBlock* block, VirtualPoint** point) {
    if (*point != nullptr && block->app->device != nullptr) VirtualDevice_DestroyPoint(block->app->device, point);
    *point = nullptr;
}

// Input and output records alike: allocated with an empty Value and the block's Scope.
template <typename K, typename Record>
Record* NewRecord(LogicsBlock* block, const LogicsBlockOps& ops) {
    auto* r = static_cast<Record*>(WAllocator_Alloc(sizeof(Record)));
    if (r == nullptr) return nullptr;
    memset(static_cast<void*>(r), 0, sizeof(Record));
    // Must follow the memset, which would otherwise wipe what Init set up. On failure the record
    // is freed and the block's ops stay untouched.
    if (K::Init(&r->value) != 0) {
        WAllocator_Free(r);
        return nullptr;
    }
    r->block = block;
    block->ops = ops;
    r->scope = ReadScope(block);
    return r;
}

// The point goes first, while the record still holds the block that leads to its device; the
// record itself goes last. The linked block is only borrowed and is not freed.
template <typename K, typename Record>
void FreeRecord(void* instance) {
    auto* r = static_cast<Record*>(instance);
    DestroyPoint(r->block, &r->point);
    K::Free(&r->value);
    WAllocator_Free(r);
}

template <typename K>
struct Input {
    using Kind = K;
    using Record = LogicsPointInput<typename K::T>;

    // The linked output block's Value, or the own Value with Error set.
    static void* Link(Record* r) {
        // Looked up when the Value pin is requested, not in Initialize, so the linked block only
        // has to exist by then. A found block is kept for later calls.
        if (r->linked == nullptr) r->linked = LogicsApp_GetBlockByUUID(r->block->app, r->link.text);
        void* address = nullptr;
        if (r->linked == nullptr) {
            wrintf("%s: Failed to find linked block!\r\n", K::input);
        } else if (r->linked->type != K::outputCode) {
            wrintf("%s: Linked block is not a %s!\r\n", K::input, K::kind);
        } else if (LogicsBlock_GetOutput(r->linked, K::kind, "Value", &address) != 1 || address == nullptr) {
            wrintf("%s: Failed to get output from linked block!\r\n", K::input);
        } else {
            // The consumer gets the linked block's own storage and reads it directly; pageSlot
            // lets Work mirror the same value into this record.
            r->pageSlot = static_cast<typename K::T*>(address);
            wrintf("%s: Connected to linked block!\r\n", K::input);
            return address;
        }
        // The caller still gets a valid address, but Work returns early from now on, so the value
        // behind it stays as it is.
        r->error = 1;
        return &r->value;
    }
    static int GetOutputPtr(void* instance, const char* kind, const char* name, void** out) {
        auto* r = static_cast<Record*>(instance);
        // Tested before Value, because for the boolean kind both pins have the same pin kind and
        // only the name tells them apart.
        if (Is(kind, LogicsPinKind_BOOL) && Is(name, "Error")) {
            *out = &r->error;
            return 1;
        }
        if (!Is(kind, K::kind) || !Is(name, "Value")) return 0;
        *out = r->scope == 1 ? Link(r) : &r->value;
        return 1;
    }
    static int GetInputPtr(void*, const char*, const char*, void***) { return 0; }
    // The page slot is copied first and the point read second, so where both exist the point's
    // value wins.
    static void Work(void* instance, double, int) {
        auto* r = static_cast<Record*>(instance);
        if (r->error) return;
        if (r->pageSlot != nullptr) K::Copy(&r->value, r->pageSlot);
        if (r->point == nullptr) return;
        ComValue v;
        const int rc = VirtualPoint_GetValue(r->point, &v);
        // A result of 0 is taken as it is, converted to this kind. With any other result the value
        // is taken only if the point is connected, has exactly this kind's type and differs from
        // the current value.
        if (rc == 0 || (r->point->connected && v.type == K::pointType && K::Differs(&r->value, &v))) {
            K::FromPoint(&r->value, &v);
        }
    }
    static int Initialize(LogicsBlock* block, void** instance) {
        Record* r = NewRecord<K, Record>(block, {GetOutputPtr, GetInputPtr, Work, FreeRecord<K, Record>});
        if (r == nullptr) return -1;
        uuid_Clear(&r->link);
        const json_t* link = json_object_get(block->json, "link");
        // A failed parse is cleared again, so the link holds either a fully parsed uuid or a
        // cleared one. Neither case fails Initialize; a bad link shows up as Error once Link runs.
        if (json_is_string(link) && uuid_Parse(&r->link, json_string_value(link)) != 0) uuid_Clear(&r->link);
        // Null is accepted here: Work checks the point before using it.
        r->point = CreatePoint<K>(block, r->scope, true);
        *instance = r;
        return 0;
    }
};

template <typename K>
struct Output {
    using Kind = K;
    using Record = LogicsPointOutput<typename K::T>;

    static int GetOutputPtr(void* instance, const char* kind, const char* name, void** out) {
        auto* r = static_cast<Record*>(instance);
        if (Is(kind, LogicsPinKind_BOOL) && Is(name, "Online")) *out = &r->online;
        else if (Is(kind, LogicsPinKind_BOOL) && Is(name, "Error")) *out = &r->error;
        else if (Is(kind, K::kind) && Is(name, "Value")) *out = &r->value;
        else return 0;
        return 1;
    }
    static int GetInputPtr(void* instance, const char* kind, const char* name, void*** out) {
        // The caller stores the address of the source value in the slot it gets back; until then
        // input is null and Work does nothing.
        if (!Is(kind, K::kind) || !Is(name, "Value")) return 0;
        *out = reinterpret_cast<void**>(&static_cast<Record*>(instance)->input);
        return 1;
    }
    static void Work(void* instance, double, int) {
        auto* r = static_cast<Record*>(instance);
        if (r->input == nullptr) return;
        // Value is refreshed before the point, so consumers and linked inputs see it even when the
        // block has no point.
        K::Copy(&r->value, r->input);
        if (r->point == nullptr) return;
        ComValue v;
        K::ToPoint(&v, &r->value);
        // Written on every pass, changed or not; an unwired block never reaches this and leaves
        // its point alone.
        VirtualPoint_SetValue(r->point, &v);
    }
    static int Initialize(LogicsBlock* block, void** instance) {
        Record* r = NewRecord<K, Record>(block, {GetOutputPtr, GetInputPtr, Work, FreeRecord<K, Record>});
        if (r == nullptr) return -1;
        r->point = CreatePoint<K>(block, r->scope, false);
        *instance = r;
        return 0;
    }
};

}  // namespace

// Gives each template instance plain named functions matching the header's declarations.
// Initialize puts the template's own functions into the block's ops, so these wrappers serve
// callers that use the names. Impl must contain no top-level comma, or the preprocessor would
// split it into two arguments.
#define LOGICS_POINT_BLOCK_DEFINE(Type, Impl)                                                               \
    int Logics_##Type##_Initialize(LogicsBlock* block, void** instance) { return Impl::Initialize(block, instance); } \
    int Logics_##Type##_GetOutputPtr(void* instance, const char* kind, const char* name, void** out) {      \
        return Impl::GetOutputPtr(instance, kind, name, out);                                               \
    }                                                                                                       \
    int Logics_##Type##_GetInputPtr(void* instance, const char* kind, const char* name, void*** out) {      \
        return Impl::GetInputPtr(instance, kind, name, out);                                                \
    }                                                                                                       \
    void Logics_##Type##_Work(void* instance, double nowS, int cycle) { Impl::Work(instance, nowS, cycle); } \
    void Logics_##Type##_Dispose(void* instance) { FreeRecord<Impl::Kind, Impl::Record>(instance); }

LOGICS_POINT_BLOCK_DEFINE(BooleanInput, Input<BoolKind>)
LOGICS_POINT_BLOCK_DEFINE(DecimalInput, Input<DecKind>)
LOGICS_POINT_BLOCK_DEFINE(StringInput, Input<StringKind>)
LOGICS_POINT_BLOCK_DEFINE(BooleanOutput, Output<BoolKind>)
LOGICS_POINT_BLOCK_DEFINE(DecimalOutput, Output<DecKind>)
LOGICS_POINT_BLOCK_DEFINE(StringOutput, Output<StringKind>)

#undef LOGICS_POINT_BLOCK_DEFINE
