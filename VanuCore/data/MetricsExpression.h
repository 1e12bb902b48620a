// MetricsExpression: the small arithmetic language of metrics and reports. A text
// such as "delta(energy)/1000" or "avg(t1)-avg(t2)" is parsed once into a tree,
// then evaluated in single precision over one statistics record per source.
#pragma once
#include "VanuCore/Libs/Types.h"

enum MetricsExpression_Kind : u32 {
    MetricsExpression_NUMBER = 0,
    MetricsExpression_SOURCE = 1,
    MetricsExpression_BINARY = 2,
    MetricsExpression_NEGATE = 3,
};

// Function codes of source references; the names are case-sensitive.
enum MetricsExpression_Function : u32 {
    MetricsExpression_DELTA = 0,
    MetricsExpression_LAST = 1,
    MetricsExpression_FIRST = 2,
    MetricsExpression_AVG = 3,  // "avg" or "mean"
    MetricsExpression_MIN = 4,
    MetricsExpression_MAX = 5,
    MetricsExpression_SUM = 6,
    MetricsExpression_COUNT = 7,
};

// The refusals that bound the parser's work on outside text.
constexpr u32 MetricsExpression_MaxTextLength = 1024;  // bytes
constexpr u32 MetricsExpression_MaxDepth = 32;         // '(' and unary minus, nested
constexpr u32 MetricsExpression_MaxNameLength = 63;    // numbers, names and source ids

struct MetricsExpression {
    u32 kind;  // MetricsExpression_Kind
    char op;   // '+', '-', '*', '/' for BINARY; '-' for NEGATE
    float number;             // NUMBER
    u32 function;             // SOURCE: MetricsExpression_Function
    i32 source;               // SOURCE: index into the source list given to the parser
    MetricsExpression* left;  // BINARY, and the child of NEGATE
    MetricsExpression* right; // BINARY
};

// The statistics of one source over one interval. A zeroed record: no data.
struct MetricsSourceStats {
    float delta;
    float last;
    float first;
    float avg;
    float min;
    float max;
    float sum;
    i32 count;         // stored values found
    u8 deltaValid;     // 1 when delta holds a value
    u8 valuesValid;    // 1 when count > 0 and last..sum hold values
};

// The tree of text, or null after logging why. ids: the source ids that references
// may name, first match wins; a null id is never named. Text over
// MetricsExpression_MaxTextLength bytes and nesting deeper than MetricsExpression_MaxDepth
// are refused.
MetricsExpression* MetricsExpression_Parse(const char* text, const char* const* ids, i32 idCount);
// The value over stats[0 .. count-1]; 0 for a null root or null stats. A divisor of
// ±0 gives 0 and logs one line per division.
float MetricsExpression_Evaluate(const MetricsExpression* root, const MetricsSourceStats* stats, i32 count);
// 1 when every statistic the tree reads is valid, else 0.
int MetricsExpression_CanEvaluate(const MetricsExpression* root, const MetricsSourceStats* stats, i32 count);
void MetricsExpression_Dispose(MetricsExpression* root);

// The decimal run of a number (digits and '.') as the language reads it: its longest
// valid prefix in double precision, rounded to float; 0 when no prefix is valid.
// Independent of the C locale's decimal separator.
float MetricsExpression_ConvertNumber(const char* run, u32 length);
