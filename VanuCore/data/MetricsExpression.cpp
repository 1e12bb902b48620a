/*
 * Turns a formula text into a tree by recursive descent and computes that tree over per-source
 * statistics. Sums are built from products and products from factors, and a factor goes back to
 * the sum level inside brackets, which gives the usual precedence. One ParserState carries the
 * position, the nesting depth and the failure flag through all levels; a step that fails frees the
 * subtrees it holds and returns null, so the whole text is refused. The finished tree belongs to
 * the caller. Evaluation does not look at the validity flags, so the separate validity check has
 * to come first wherever missing data must not pass for a number.
 */
#include "VanuCore/data/MetricsExpression.h"

#include <charconv>
#include <cstring>

#include "VanuCore/Libs/FloatConvert.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"

namespace {

// Lives for one parse. The text and ids are borrowed, and failed is set but never cleared, so one
// error anywhere refuses the whole text.
struct ParserState {
    const char* text;
    u32 position;
    u32 length;
    const char* const* ids;
    i32 idCount;
    u32 depth;
    u8 failed;
};

struct FunctionName {
    const char* name;
    u32 code;
};

// Compared with strcmp, so "AVG" is unknown. "mean" yields the same code as "avg", and the tree
// keeps no trace of which was written.
constexpr FunctionName kFunctions[] = {
    {"delta", MetricsExpression_DELTA}, {"last", MetricsExpression_LAST}, {"first", MetricsExpression_FIRST},
    {"avg", MetricsExpression_AVG},     {"mean", MetricsExpression_AVG},  {"min", MetricsExpression_MIN},
    {"max", MetricsExpression_MAX},     {"sum", MetricsExpression_SUM},   {"count", MetricsExpression_COUNT},
};

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The 0 at the end of the text matches no letter, digit, blank or operator, so the parsing loops
// stop there without a bounds test of their own.
char peek_char(const ParserState* s) { return s->position < s->length ? s->text[s->position] : 0; }

char next_char(ParserState* s) {
    const char c = peek_char(s);
    if (s->position < s->length) s->position++;
    return c;
}

void skip_whitespace(ParserState* s) {
    for (;;) {
        const char c = peek_char(s);
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
        s->position++;
    }
}

// Up to 63 name characters into out (NUL-terminated); a longer name leaves the rest.
u32 parse_identifier(ParserState* s, char out[MetricsExpression_MaxNameLength + 1]) {
    u32 n = 0;
    // Characters beyond the limit stay unread. The caller then finds a name character where it
    // wants '(' or ')', and the parse fails instead of matching a shortened name.
    while (n < MetricsExpression_MaxNameLength) {
        const char c = peek_char(s);
        if (!isLetter(c) && !isDigit(c)) break;
        out[n++] = next_char(s);
    }
    out[n] = 0;
    return n;
}

// Leaves never set left and right, and Dispose follows both for every kind, so the zeroed
// allocation is what ends its recursion.
MetricsExpression* node_new(ParserState* s, u32 kind) {
    auto* node = static_cast<MetricsExpression*>(WAllocator_Calloc(sizeof(MetricsExpression)));
    if (node == nullptr) {
        s->failed = 1;
        return nullptr;
    }
    node->kind = kind;
    return node;
}

MetricsExpression* parse_expression(ParserState* s);

MetricsExpression* parse_number(ParserState* s) {
    const u32 from = s->position;
    // Takes dots without counting them: "1.2.3" is consumed whole and converts to 1.2. A run of 64
    // digits leaves one behind, which is no operator, so the text is refused as not fully read.
    while (s->position - from < MetricsExpression_MaxNameLength) {
        const char c = peek_char(s);
        if (!isDigit(c) && c != '.') break;
        s->position++;
    }
    MetricsExpression* node = node_new(s, MetricsExpression_NUMBER);
    if (node == nullptr) return nullptr;
    node->number = MetricsExpression_ConvertNumber(s->text + from, s->position - from);
    return node;
}

MetricsExpression* parse_function(ParserState* s) {
    char name[MetricsExpression_MaxNameLength + 1];
    parse_identifier(s, name);
    skip_whitespace(s);
    if (peek_char(s) != '(') {
        wrintf("MetricsExpression: Expected '(' after identifier '%s' at pos %i", name, (int)s->position);
        s->failed = 1;
        return nullptr;
    }
    next_char(s);
    const FunctionName* function = nullptr;
    for (const FunctionName& f : kFunctions) {
        if (strcmp(f.name, name) == 0) {
            function = &f;
            break;
        }
    }
    if (function == nullptr) {
        wrintf("MetricsExpression: Unknown function '%s'", name);
        s->failed = 1;
        return nullptr;
    }
    skip_whitespace(s);
    char id[MetricsExpression_MaxNameLength + 1];
    // A source id may begin with a digit, as in "last(1a)"; a function name cannot, because
    // parse_factor comes here only on a letter.
    if (parse_identifier(s, id) == 0) {
        wrintf("MetricsExpression: Expected source identifier in %s(...)", name);
        s->failed = 1;
        return nullptr;
    }
    skip_whitespace(s);
    if (peek_char(s) != ')') {
        wrintf("MetricsExpression: Expected ')' after %s(%s", name, id);
        s->failed = 1;
        return nullptr;
    }
    next_char(s);
    i32 index = -1;
    // The node keeps the index and not the name, so the statistics passed to Evaluate must be in
    // the same order as these ids.
    for (i32 i = 0; i < s->idCount; i++) {
        if (s->ids[i] != nullptr && strcmp(s->ids[i], id) == 0) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        wrintf("MetricsExpression: Unknown source '%s'", id);
        s->failed = 1;
        return nullptr;
    }
    MetricsExpression* node = node_new(s, MetricsExpression_SOURCE);
    if (node == nullptr) return nullptr;
    node->function = function->code;
    node->source = index;
    return node;
}

// '(' and unary minus nest: each level is one more recursion on the peer's text.
bool enter_level(ParserState* s) {
    // The depth counts open levels, not brackets in total: "((1))" reaches 2, while "(1)+(2)"
    // reaches only 1 because each closed bracket gives its level back.
    if (s->depth >= MetricsExpression_MaxDepth) {
        wrintf("MetricsExpression: Nesting deeper than %u at position %i", MetricsExpression_MaxDepth,
               (int)s->position);
        s->failed = 1;
        return false;
    }
    s->depth++;
    return true;
}

MetricsExpression* parse_factor(ParserState* s) {
    skip_whitespace(s);
    const char c = peek_char(s);
    if (c == '(') {
        if (!enter_level(s)) return nullptr;
        next_char(s);
        MetricsExpression* inner = parse_expression(s);
        if (inner == nullptr) return nullptr;
        skip_whitespace(s);
        if (peek_char(s) != ')') {
            wrintf("MetricsExpression: Expected ')' at position %i", (int)s->position);
            s->failed = 1;
            MetricsExpression_Dispose(inner);
            return nullptr;
        }
        next_char(s);
        s->depth--;
        return inner;
    }
    // The minus takes just the next factor, so it binds tighter than '*': "-2*3" is (-2)*3. As its
    // operand is a factor too, "2*-3" and "--2" parse as well.
    if (c == '-') {
        if (!enter_level(s)) return nullptr;
        next_char(s);
        MetricsExpression* child = parse_factor(s);
        if (child == nullptr) return nullptr;
        s->depth--;
        MetricsExpression* node = node_new(s, MetricsExpression_NEGATE);
        if (node == nullptr) {
            MetricsExpression_Dispose(child);
            return nullptr;
        }
        node->op = '-';
        node->left = child;
        return node;
    }
    if (isDigit(c) || c == '.') return parse_number(s);
    if (isLetter(c)) return parse_function(s);
    wrintf("MetricsExpression: Unexpected character '%c' at position %i", c, (int)s->position);
    s->failed = 1;
    return nullptr;
}

// Takes over both operands: they end up in the new node or are freed here. Callers must not touch
// them after a null return.
MetricsExpression* join(ParserState* s, char op, MetricsExpression* left, MetricsExpression* right) {
    MetricsExpression* node = node_new(s, MetricsExpression_BINARY);
    if (node == nullptr) {
        MetricsExpression_Dispose(left);
        MetricsExpression_Dispose(right);
        return nullptr;
    }
    node->op = op;
    node->left = left;
    node->right = right;
    return node;
}

// Looping instead of recursing on the right side makes equal operators group from the left:
// "8/4/2" becomes (8/4)/2 = 1, not 8/(4/2) = 4. When join fails, left turns null and ends the
// loop.
MetricsExpression* parse_term(ParserState* s) {
    MetricsExpression* left = parse_factor(s);
    while (left != nullptr) {
        skip_whitespace(s);
        const char op = peek_char(s);
        if (op != '*' && op != '/') break;
        next_char(s);
        MetricsExpression* right = parse_factor(s);
        if (right == nullptr) {
            MetricsExpression_Dispose(left);
            return nullptr;
        }
        left = join(s, op, left, right);
    }
    return left;
}

// Same left grouping one level up: "10-4-3" is (10-4)-3 = 3. It stops at any other character
// without an error, leaving a ')' to parse_factor and trailing text to MetricsExpression_Parse.
MetricsExpression* parse_expression(ParserState* s) {
    MetricsExpression* left = parse_term(s);
    while (left != nullptr) {
        skip_whitespace(s);
        const char op = peek_char(s);
        if (op != '+' && op != '-') break;
        next_char(s);
        MetricsExpression* right = parse_term(s);
        if (right == nullptr) {
            MetricsExpression_Dispose(left);
            return nullptr;
        }
        left = join(s, op, left, right);
    }
    return left;
}

float statistic(const MetricsSourceStats& st, u32 function) {
    switch (function) {
        case MetricsExpression_DELTA: return st.delta;
        case MetricsExpression_LAST: return st.last;
        case MetricsExpression_FIRST: return st.first;
        case MetricsExpression_AVG: return st.avg;
        case MetricsExpression_MIN: return st.min;
        case MetricsExpression_MAX: return st.max;
        case MetricsExpression_SUM: return st.sum;
        case MetricsExpression_COUNT: return static_cast<float>(st.count);
        default: return 0.0f;
    }
}

}  // namespace

MetricsExpression* MetricsExpression_Parse(const char* text, const char* const* ids, i32 idCount) {
    if (text == nullptr) return nullptr;
    // Looks at no more than 1025 bytes, enough to tell that a text is too long without running
    // through all of it.
    const size_t length = strnlen(text, MetricsExpression_MaxTextLength + 1);
    if (length > MetricsExpression_MaxTextLength) {
        wrintf("MetricsExpression_Parse: Text longer than %u bytes", MetricsExpression_MaxTextLength);
        return nullptr;
    }
    // With a null id list the count becomes 0, so formulas of plain numbers still parse and every
    // source reference is refused.
    ParserState s = {text, 0, static_cast<u32>(length), ids, ids == nullptr ? 0 : idCount, 0, 0};
    MetricsExpression* root = parse_expression(&s);
    skip_whitespace(&s);
    // The position test catches leftovers after a valid start: "1 2" gives a tree for 1 and stops
    // at the 2. That tree is freed here.
    if (s.failed || root == nullptr || s.position < s.length) {
        wrintf("MetricsExpression_Parse: Parse error in \"%s\" at position %i", text, (int)s.position);
        MetricsExpression_Dispose(root);
        return nullptr;
    }
    return root;
}

// Recursion follows the tree, whose left side can grow far past MaxDepth: a 1023-byte "1+1+...+1"
// makes 511 joined nodes in one chain. The text length limit is what bounds it.
float MetricsExpression_Evaluate(const MetricsExpression* root, const MetricsSourceStats* stats, i32 count) {
    if (root == nullptr || stats == nullptr) return 0.0f;
    switch (root->kind) {
        case MetricsExpression_NUMBER: return root->number;
        case MetricsExpression_SOURCE:
            // Fewer records than the parser had ids is tolerated: the reference reads as 0, and
            // CanEvaluate reports 0 for it.
            if (root->source < 0 || root->source >= count) return 0.0f;
            return statistic(stats[root->source], root->function);
        case MetricsExpression_BINARY: {
            const float a = MetricsExpression_Evaluate(root->left, stats, count);
            const float b = MetricsExpression_Evaluate(root->right, stats, count);
            switch (root->op) {
                case '+': return a + b;
                case '-': return a - b;
                case '*': return a * b;
                case '/':
                    if (b == 0.0f) {
                        wrintf("MetricsExpression: Division by zero");
                        return 0.0f;
                    }
                    return a / b;
                default: return 0.0f;
            }
        }
        case MetricsExpression_NEGATE: return -MetricsExpression_Evaluate(root->left, stats, count);
        default: return 0.0f;
    }
}

// Checks the data only, not the arithmetic: "1/0" passes here and still evaluates to 0 through the
// division rule.
int MetricsExpression_CanEvaluate(const MetricsExpression* root, const MetricsSourceStats* stats, i32 count) {
    if (root == nullptr) return 0;
    switch (root->kind) {
        case MetricsExpression_NUMBER: return 1;
        case MetricsExpression_SOURCE: {
            if (stats == nullptr || root->source < 0 || root->source >= count) return 0;
            const MetricsSourceStats& st = stats[root->source];
            if (root->function == MetricsExpression_DELTA) return st.deltaValid ? 1 : 0;
            // An empty interval has a true count of 0, so "count(x)" works where "avg(x)" has no
            // value.
            if (root->function == MetricsExpression_COUNT) return 1;
            return st.valuesValid ? 1 : 0;
        }
        case MetricsExpression_BINARY:
            return MetricsExpression_CanEvaluate(root->left, stats, count) &&
                           MetricsExpression_CanEvaluate(root->right, stats, count)
                       ? 1
                       : 0;
        case MetricsExpression_NEGATE: return MetricsExpression_CanEvaluate(root->left, stats, count);
        default: return 0;
    }
}

void MetricsExpression_Dispose(MetricsExpression* root) {
    if (root == nullptr) return;
    MetricsExpression_Dispose(root->left);
    MetricsExpression_Dispose(root->right);
    WAllocator_Free(root);
}

float MetricsExpression_ConvertNumber(const char* run, u32 length) {
    if (run == nullptr) return 0.0f;
    double value = 0.0;
    // from_chars reads the longest valid prefix and never looks at the locale.
    const auto result = std::from_chars(run, run + length, value, std::chars_format::fixed);
    // Reached by "." alone, which has no digit. Fixed format knows no exponent, while ".5" and
    // "5." are both accepted.
    if (result.ec != std::errc()) return 0.0f;
    return FloatConvert_ToFloat(value);
}
