// 703 Span: maps Input linearly from X1..X2 onto Y1..Y2; outside the range the clamps
// give Y1 or Y2, or pass Input through.
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/MathBlocks.h"

namespace {

// Work picks one of four cases by comparing the input with X1 and X2: below, above, between, or a
// range of zero width. The four corner values come from constants or connected inputs through
// LogicsPin_Held, and the clamp flags from constants alone. Without an input, Work leaves Output
// unchanged.
struct Span {
    LogicsBlock* block;
    double* input;
    double* x1In;
    double* x2In;
    double* y1In;
    double* y2In;
    double output;
    double x1, x2, y1, y2;
    u8 y1Clamp;
    u8 y2Clamp;
};

int Logics_Span_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    if (!LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Output")) return 0;
    *out = &static_cast<Span*>(p)->output;
    return 1;
}

int Logics_Span_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* s = static_cast<Span*>(p);
    double** slot = nullptr;
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Input")) slot = &s->input;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "X1")) slot = &s->x1In;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "X2")) slot = &s->x2In;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Y1")) slot = &s->y1In;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Y2")) slot = &s->y2In;
    else return 0;
    *out = reinterpret_cast<void**>(slot);
    return 1;
}

void Logics_Span_Work(void* p, double, int) {
    auto* s = static_cast<Span*>(p);
    if (s->input == nullptr) return;
    const double x1 = LogicsPin_Held(s->x1In, &s->x1), x2 = LogicsPin_Held(s->x2In, &s->x2);
    const double y1 = LogicsPin_Held(s->y1In, &s->y1), y2 = LogicsPin_Held(s->y2In, &s->y2);
    const double x = *s->input;
    // X1 must be below X2 for the line to be used. With X1 = 10 and X2 = 0, an input of 5 is below
    // X1 and gives Y1, and anything from 10 up is above X2. Y1 may exceed Y2, which gives a
    // falling line. Mapping 0..10 onto 4..20, an input of 5 gives 16 * 5 / 10 + 4 = 12, and -3
    // gives 4, or -3 with Y1Clamp off.
    if (x < x1) s->output = s->y1Clamp ? y1 : x;
    else if (x > x2) s->output = s->y2Clamp ? y2 : x;
    else if (x2 != x1) s->output = (y2 - y1) * (x - x1) / (x2 - x1) + y1;
    else s->output = s->y1Clamp ? y1 : x;
}

void Logics_Span_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

int Logics_Span_Initialize(LogicsBlock* block, void** instance) {
    auto* s = static_cast<Span*>(WAllocator_Alloc(sizeof(Span)));
    if (s == nullptr) return -1;
    memset(s, 0, sizeof(Span));
    s->block = block;
    s->x1 = LogicsBlock_ConstantOr(block, "X1", 0);
    s->x2 = LogicsBlock_ConstantOr(block, "X2", 0);
    s->y1 = LogicsBlock_ConstantOr(block, "Y1", 0);
    s->y2 = LogicsBlock_ConstantOr(block, "Y2", 0);
    // Both clamps are on unless a constant changes them, so the defaults come before the reads.
    s->y1Clamp = 1;
    s->y2Clamp = 1;
    LogicsBlock_GetConstant_BOOL(block, "Y1Clamp", &s->y1Clamp);
    LogicsBlock_GetConstant_BOOL(block, "Y2Clamp", &s->y2Clamp);
    block->ops = {Logics_Span_GetOutputPtr, Logics_Span_GetInputPtr, Logics_Span_Work, Logics_Span_Dispose};
    *instance = s;
    return 0;
}
