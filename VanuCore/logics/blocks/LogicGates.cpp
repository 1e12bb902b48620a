// 201 AND, 202 OR, 203 XOR over two BOOL inputs with optional inversions; 204 NOT and
// 304 Inverter, which share one shape and differ only while their input is unconnected.
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/GateBlocks.h"

namespace {

// One record serves AND, OR and XOR; the gates differ only in the work function put into the
// block's operations. The inversion flags are read once, at initialization.
struct Gate2 {
    LogicsBlock* block;
    u8* input1;
    u8* input2;
    u8 output;
    u8 invertInput1;
    u8 invertInput2;
    u8 invertOutput;
};

// Any nonzero value becomes 0, so the result is always 0 or 1. This differs from the NOT block
// below, which turns a 2 into 1.
u8 Not(u8 v) { return v == 0 ? 1 : 0; }

int Gate2_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    if (!LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Output")) return 0;
    *out = &static_cast<Gate2*>(p)->output;
    return 1;
}

int Gate2_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* g = static_cast<Gate2*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Input1")) *out = reinterpret_cast<void**>(&g->input1);
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Input2")) *out = reinterpret_cast<void**>(&g->input2);
    else return 0;
    return 1;
}

// The two operands after their inversions; an unconnected input is 0.
void Operands(const Gate2* g, u8* a, u8* b) {
    *a = g->input1 != nullptr ? *g->input1 : 0;
    *b = g->input2 != nullptr ? *g->input2 : 0;
    // The inversion also applies to an unconnected input, which then reads as 1. An AND with
    // Input2 unconnected and inverted therefore follows Input1. Without inversion the raw byte is
    // passed on unchanged.
    if (g->invertInput1) *a = Not(*a);
    if (g->invertInput2) *b = Not(*b);
}

// Turns AND into NAND, OR into NOR and XOR into XNOR when invertOutput is set. The gates pass 0 or
// 1, so the output is also 0 or 1.
void Finish(Gate2* g, u8 result) { g->output = g->invertOutput ? Not(result) : result; }

void Logics_AND_Work(void* p, double, int) {
    auto* g = static_cast<Gate2*>(p);
    u8 a, b;
    Operands(g, &a, &b);
    // Only exactly 1 counts as on, so operands of 1 and 2 give 0.
    Finish(g, a == 1 && b == 1 ? 1 : 0);
}

void Logics_OR_Work(void* p, double, int) {
    auto* g = static_cast<Gate2*>(p);
    u8 a, b;
    Operands(g, &a, &b);
    // As in AND, an operand other than 1 does not count as on: 0 and 2 give 0.
    Finish(g, a == 1 || b == 1 ? 1 : 0);
}

void Logics_XOR_Work(void* p, double, int) {
    auto* g = static_cast<Gate2*>(p);
    u8 a, b;
    Operands(g, &a, &b);
    // Compares the two bytes with each other instead of with 1, so two unconnected inputs without
    // inversion are equal and give 0.
    Finish(g, a != b ? 1 : 0);
}

// Serves both record types: they own no further memory, and the block and input pointers belong to
// others.
void Free(void* p) { WAllocator_Free(p); }

// Common constructor: the caller's work function decides which gate the block becomes. The
// inversions start at 0, before the constants are read into them.
int Gate2_Initialize(LogicsBlock* block, void** instance, LogicsBlock_WorkFunc work) {
    auto* g = static_cast<Gate2*>(WAllocator_Alloc(sizeof(Gate2)));
    if (g == nullptr) return -1;
    *g = {block, nullptr, nullptr, 0, 0, 0, 0};
    block->ops = {Gate2_GetOutputPtr, Gate2_GetInputPtr, work, Free};
    LogicsBlock_GetConstant_BOOL(block, "InvertInput1", &g->invertInput1);
    LogicsBlock_GetConstant_BOOL(block, "InvertInput2", &g->invertInput2);
    LogicsBlock_GetConstant_BOOL(block, "InvertOutput", &g->invertOutput);
    *instance = g;
    return 0;
}

// Shared by NOT and Inverter. The output has to persist between passes for the Inverter's sake;
// NOT computes it anew each time.
struct NotGate {
    LogicsBlock* block;
    u8* input;
    u8 output;
};

int Logics_NOT_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    if (!LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Output")) return 0;
    *out = &static_cast<NotGate*>(p)->output;
    return 1;
}

int Logics_NOT_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    if (!LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Input")) return 0;
    *out = reinterpret_cast<void**>(&static_cast<NotGate*>(p)->input);
    return 1;
}

// An unconnected input gives 0, not 1.
void Logics_NOT_Work(void* p, double, int) {
    auto* n = static_cast<NotGate*>(p);
    // The conditional applies to the whole AND expression, so the null test protects the read and
    // also decides the result: null gives 0, an input of 0 gives 1.
    n->output = n->input != nullptr && *n->input != 1 ? 1 : 0;
}

// An unconnected input leaves the output as it was.
void Logics_Inverter_Work(void* p, double, int) {
    auto* n = static_cast<NotGate*>(p);
    // With the input at 0 the output becomes 1, and it stays 1 if the input is then disconnected,
    // where NOT would fall back to 0.
    if (n->input != nullptr) n->output = *n->input != 1 ? 1 : 0;
}

int NotGate_Initialize(LogicsBlock* block, void** instance, LogicsBlock_WorkFunc work) {
    auto* n = static_cast<NotGate*>(WAllocator_Alloc(sizeof(NotGate)));
    if (n == nullptr) return -1;
    *n = {block, nullptr, 0};
    // The output starts at 0, which is what an Inverter shows until its input is first connected.
    block->ops = {Logics_NOT_GetOutputPtr, Logics_NOT_GetInputPtr, work, Free};
    *instance = n;
    return 0;
}

}  // namespace

// The public constructors only bind a work function to the shared one, so a change to the common
// setup reaches all gates of that shape.
int Logics_AND_Initialize(LogicsBlock* block, void** instance) {
    return Gate2_Initialize(block, instance, Logics_AND_Work);
}

int Logics_OR_Initialize(LogicsBlock* block, void** instance) {
    return Gate2_Initialize(block, instance, Logics_OR_Work);
}

int Logics_XOR_Initialize(LogicsBlock* block, void** instance) {
    return Gate2_Initialize(block, instance, Logics_XOR_Work);
}

int Logics_NOT_Initialize(LogicsBlock* block, void** instance) {
    return NotGate_Initialize(block, instance, Logics_NOT_Work);
}

int Logics_Inverter_Initialize(LogicsBlock* block, void** instance) {
    return NotGate_Initialize(block, instance, Logics_Inverter_Work);
}
