// Three small block types registered by code for the tests and the fuzz target:
// 9001 Const ("Value" DEC and "Flag" BOOL outputs from the settings "Value" and "Flag"),
// 9002 Adder (DEC inputs "A" and "B", output "Sum"; an unconnected input counts 0),
// 9003 Counter (counts its runs in "Count" and stores it under "count"; "Divider"
// sets its cycle divider, "SaveNow" asks for immediate writes; restored at creation).
#pragma once
#include <jansson.h>

#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/LogicsApp.h"

namespace logics_test {

// Each struct's Initialize allocates the instance, fills block->ops with its four static functions
// and hands the instance back through *instance; those functions then receive it as void* p.
// Values travel by address: GetOutput gives the address of a field and GetInput the address of a
// pointer field, so Work can read a source straight from its memory. RegisterTestTypes ties the
// codes to the three Initialize functions.
constexpr u32 kConst = 9001;
constexpr u32 kAdder = 9002;
constexpr u32 kCounter = 9003;

// A null matches nothing, not even another null, which also keeps null out of strcmp.
inline bool Is(const char* a, const char* b) { return a != nullptr && b != nullptr && strcmp(a, b) == 0; }

struct Const {
    LogicsBlock* block;
    double value;
    u8 flag;
    // Kind and name must both match: "DEC" with "Flag" returns 0 and leaves *out untouched.
    static int GetOutput(void* p, const char* kind, const char* name, void** out) {
        auto* c = static_cast<Const*>(p);
        if (Is(kind, "DEC") && Is(name, "Value")) *out = &c->value;
        else if (Is(kind, "BOOL") && Is(name, "Flag")) *out = &c->flag;
        else return 0;
        return 1;
    }
    static int GetInput(void*, const char*, const char*, void***) { return 0; }
    static void Work(void*, double, int) {}
    static void Dispose(void* p) { WAllocator_Free(p); }
    static int Initialize(LogicsBlock* block, void** instance) {
        auto* c = static_cast<Const*>(WAllocator_Alloc(sizeof(Const)));
        // On a failed allocation neither block->ops nor *instance has been written.
        if (c == nullptr) return -1;
        *c = {block, 0.0, 0};
        block->ops = {GetOutput, GetInput, Work, Dispose};
        // The results are ignored, so a block without these settings still initializes with 0.
        LogicsBlock_GetConstant_WLDEC(block, "Value", &c->value);
        LogicsBlock_GetConstant_BOOL(block, "Flag", &c->flag);
        *instance = c;
        return 0;
    }
};

struct Adder {
    LogicsBlock* block;
    // Points into the source's memory and is null while unconnected; Dispose frees the Adder
    // alone, not what a and b point to.
    double* a;
    double* b;
    double sum;
    static int GetOutput(void* p, const char* kind, const char* name, void** out) {
        if (!Is(kind, "DEC") || !Is(name, "Sum")) return 0;
        *out = &static_cast<Adder*>(p)->sum;
        return 1;
    }
    static int GetInput(void* p, const char* kind, const char* name, void*** out) {
        auto* x = static_cast<Adder*>(p);
        if (!Is(kind, "DEC")) return 0;
        // Hands out the address of the pointer itself, so writing through *out connects or
        // disconnects the input.
        if (Is(name, "A")) *out = reinterpret_cast<void**>(&x->a);
        else if (Is(name, "B")) *out = reinterpret_cast<void**>(&x->b);
        else return 0;
        return 1;
    }
    static void Work(void* p, double, int) {
        auto* x = static_cast<Adder*>(p);
        // Tested on every pass, because a connection can change between passes: A at 2 with B
        // unconnected gives 2.
        x->sum = (x->a != nullptr ? *x->a : 0.0) + (x->b != nullptr ? *x->b : 0.0);
    }
    static void Dispose(void* p) { WAllocator_Free(p); }
    static int Initialize(LogicsBlock* block, void** instance) {
        auto* x = static_cast<Adder*>(WAllocator_Alloc(sizeof(Adder)));
        if (x == nullptr) return -1;
        *x = {block, nullptr, nullptr, 0.0};
        block->ops = {GetOutput, GetInput, Work, Dispose};
        *instance = x;
        return 0;
    }
};

struct Counter {
    LogicsBlock* block;
    double count;
    int lastCycle;
    u8 saveNow;
    static int GetOutput(void* p, const char* kind, const char* name, void** out) {
        if (!Is(kind, "DEC") || !Is(name, "Count")) return 0;
        *out = &static_cast<Counter*>(p)->count;
        return 1;
    }
    static int GetInput(void*, const char*, const char*, void***) { return 0; }
    static void Work(void* p, double, int cycle) {
        auto* c = static_cast<Counter*>(p);
        c->count += 1.0;
        c->lastCycle = cycle;
        // Both branches store under the key that Initialize reads, and after the increment, so a
        // restored 4 is stored as 5 by the next run.
        if (c->saveNow) LogicsBlock_SetStorageValue(c->block, "count", json_real(c->count), 1);
        else LogicsBlock_SetStorage_WLDEC(c->block, "count", c->count);
    }
    static void Dispose(void* p) { WAllocator_Free(p); }
    static int Initialize(LogicsBlock* block, void** instance) {
        auto* c = static_cast<Counter*>(WAllocator_Alloc(sizeof(Counter)));
        if (c == nullptr) return -1;
        *c = {block, 0.0, 0, 0};
        block->ops = {GetOutput, GetInput, Work, Dispose};
        double divider = 0;
        // Non-zero means found here, while the storage getter below signals success with 0. The
        // cast drops the fraction, so 2.9 becomes 2.
        if (LogicsBlock_GetConstant_WLDEC(block, "Divider", &divider) != 0) block->cycleDivider = static_cast<i32>(divider);
        LogicsBlock_GetConstant_BOOL(block, "SaveNow", &c->saveNow);
        double stored = 0;
        // Reading into a local keeps count at 0 when nothing could be restored.
        if (LogicsBlock_GetStorage_WLDEC(block, "count", &stored) == 0) c->count = stored;
        *instance = c;
        return 0;
    }
};

// Only Initialize is registered; the other functions reach the engine per block, through
// block->ops.
inline void RegisterTestTypes() {
    LogicsBlockType_Register(kConst, "TestConst", Const::Initialize, 0);
    LogicsBlockType_Register(kAdder, "TestAdder", Adder::Initialize, 0);
    LogicsBlockType_Register(kCounter, "TestCounter", Counter::Initialize, 0);
}

}  // namespace logics_test
