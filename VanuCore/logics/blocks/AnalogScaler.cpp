// 710 AnalogScaler: a piecewise linear curve "x>y;x>y;..." read at creation; Input is
// mapped through it, saturating at both ends. A bad curve shows Error on every pass.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/Libs/wString.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/MathBlocks.h"

namespace {

// One instance per block, allocated at creation. GetOutputPtr hands out addresses inside it, so it
// must stay at the same address until Dispose.
struct AnalogScaler {
    LogicsBlock* block;
    // Set from outside through GetInputPtr; while it is null, Work leaves all outputs as they are.
    double* input;
    double output;
    u8 error;
    u8 saturatedHigh;
    u8 saturatedLow;
    // Fixed at creation from the result of Parse and copied to Error by Work; nothing clears it
    // later.
    u8 curveError;
    wString curveText;
    LogicsCurve curve;
};

int Logics_AnalogScaler_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* a = static_cast<AnalogScaler*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Output")) *out = &a->output;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Error")) *out = &a->error;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "SaturatedHigh")) *out = &a->saturatedHigh;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "SaturatedLow")) *out = &a->saturatedLow;
    else return 0;
    return 1;
}

int Logics_AnalogScaler_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    if (!LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Input")) return 0;
    *out = reinterpret_cast<void**>(&static_cast<AnalogScaler*>(p)->input);
    return 1;
}

void Logics_AnalogScaler_Work(void* p, double, int) {
    auto* a = static_cast<AnalogScaler*>(p);
    if (a->input == nullptr) return;
    if (a->curveError) {
        a->error = 1;
        return;
    }
    // The flags describe this pass alone, so they are cleared first. Output is not cleared and
    // keeps its last value when the pass ends in an error.
    a->error = a->saturatedHigh = a->saturatedLow = 0;
    const double x = *a->input;
    const LogicsCurvePoint* below = nullptr;
    const LogicsCurvePoint* above = nullptr;
    Logics_AnalogScaler_GetPoints(&a->curve, x, &below, &above);
    // Input lies past the last point. With "0>0;10>100" an Input of 12 finds below = (10, 100) and
    // no above, so Output holds at 100.
    if (below != nullptr && above == nullptr) {
        a->output = below->y;
        a->saturatedHigh = 1;
    } else if (below != nullptr) {
        // Straight line between the two neighbours: with "0>0;10>100" an Input of 4 gives 100 * 4
        // / 10 + 0 = 40. The divisor cannot be 0, because below->x < x <= above->x.
        a->output = (above->y - below->y) * (x - below->x) / (above->x - below->x) + below->y;
    } else if (above != nullptr) {
        // Input is at or before the first point. Hitting that point exactly is a normal value, so
        // SaturatedLow is set for -3 but not for 0 on a curve that starts at 0.
        a->output = above->y;
        a->saturatedLow = x != a->curve.points[0].x;
    } else {
        // No neighbour at all: Input is NaN, which fails both comparisons in GetPoints, or the
        // curve has no points, as after the text ";", which Parse accepts.
        a->error = 1;
    }
}

// The curve's points and the text are separate allocations reached through the instance, so they
// are released before it.
void Logics_AnalogScaler_Dispose(void* p) {
    auto* a = static_cast<AnalogScaler*>(p);
    Logics_AnalogScaler_Clear(&a->curve);
    wString_Dispose(&a->curveText);
    WAllocator_Free(a);
}

}  // namespace

// Inserts a point so that x stays strictly ascending, whatever order the text has; GetPoints and
// the division in Work depend on that. Returns 0, 1 for an x that is already there, or -1 when
// memory runs out; in the last two cases no point is added.
int Logics_AnalogScaler_AddPoint(LogicsCurve* curve, double x, double y) {
    u32 at = 0;
    while (at < curve->count && curve->points[at].x <= x) {
        if (curve->points[at].x == x) return 1;
        at++;
    }
    if (curve->count == curve->capacity) {
        // Room grows 8, 16, 32 and so on, so most insertions need no reallocation.
        const u32 capacity = curve->capacity == 0 ? 8 : curve->capacity * 2;
        // The new address goes through a local, so points and capacity change together and only
        // after success.
        void* points = curve->points;
        if (WAllocator_Realloc(&points, curve->count * sizeof(LogicsCurvePoint), capacity * sizeof(LogicsCurvePoint)) !=
                0 ||
            points == nullptr) {
            return -1;
        }
        curve->points = static_cast<LogicsCurvePoint*>(points);
        curve->capacity = capacity;
    }
    // The ranges overlap, hence memmove. Adding x = 5 to 0 and 10 gives at = 1 and moves the 10 to
    // index 2; at the end of the list it moves 0 bytes.
    memmove(curve->points + at + 1, curve->points + at, (curve->count - at) * sizeof(LogicsCurvePoint));
    curve->points[at] = {x, y};
    curve->count++;
    return 0;
}

// Replaces the curve by the points of the text. Returns 0, 1 for a null or empty text, or 2 when
// at least one piece was refused. Reading goes on after a bad piece, so the curve may hold the
// good points even when the result is 2.
int Logics_AnalogScaler_Parse(LogicsCurve* curve, const char* text) {
    Logics_AnalogScaler_Clear(curve);
    if (text == nullptr || text[0] == '\0') return 1;
    int result = 0;
    const char* piece = text;
    while (*piece != '\0') {
        const char* end = strchr(piece, ';');
        const size_t n = end != nullptr ? static_cast<size_t>(end - piece) : strlen(piece);
        // Empty pieces are skipped, so a trailing or doubled ';' is no error.
        if (n > 0) {
            char buffer[128];
            double x = 0, y = 0;
            // A point that is not two finite numbers would break the order of the curve.
            if (n >= sizeof(buffer)) {
                result = 2;
            } else {
                memcpy(buffer, piece, n);
                buffer[n] = '\0';
                // %lf also reads "nan" and "inf", so the conversion count alone is not enough. A
                // repeated x makes AddPoint return 1 and counts as a bad piece too.
                if (sscanf(buffer, "%lf>%lf", &x, &y) != 2 || !std::isfinite(x) || !std::isfinite(y) ||
                    Logics_AnalogScaler_AddPoint(curve, x, y) != 0) {
                    result = 2;
                }
            }
        }
        piece += n;
        if (*piece == ';') piece++;
    }
    return result;
}

// Finds the neighbours of x in one upward scan: below ends as the last point before x, above is
// the first point at or after it. An exact hit is therefore reported as above.
void Logics_AnalogScaler_GetPoints(const LogicsCurve* curve, double x, const LogicsCurvePoint** below,
                                   const LogicsCurvePoint** above) {
    *below = nullptr;
    *above = nullptr;
    for (u32 i = 0; i < curve->count; i++) {
        if (curve->points[i].x < x) *below = &curve->points[i];
        else if (curve->points[i].x >= x) {
            *above = &curve->points[i];
            return;
        }
    }
}

// Leaves an empty curve with capacity 0, ready for AddPoint to fill again.
void Logics_AnalogScaler_Clear(LogicsCurve* curve) {
    WAllocator_Free(curve->points);
    *curve = {nullptr, 0, 0};
}

int Logics_AnalogScaler_Initialize(LogicsBlock* block, void** instance) {
    auto* a = static_cast<AnalogScaler*>(WAllocator_Alloc(sizeof(AnalogScaler)));
    if (a == nullptr) return -1;
    // Parse clears the curve before it reads, so the points pointer must already be null here and
    // not leftover memory.
    memset(a, 0, sizeof(AnalogScaler));
    a->block = block;
    const char* text = "";
    LogicsBlock_GetConstant_STRING(block, "Curve", &text);
    if (wString_Initialize(&a->curveText, 16) != 0 || wString_Set(&a->curveText, text) != 0) {
        wString_Dispose(&a->curveText);
        WAllocator_Free(a);
        return -1;
    }
    // A bad or empty curve does not fail the creation: the block exists and reports the problem
    // through Error.
    a->curveError = Logics_AnalogScaler_Parse(&a->curve, a->curveText.text) != 0 ? 1 : 0;
    block->ops = {Logics_AnalogScaler_GetOutputPtr, Logics_AnalogScaler_GetInputPtr, Logics_AnalogScaler_Work,
                  Logics_AnalogScaler_Dispose};
    *instance = a;
    return 0;
}
