// The expression language against tables written by hand: values of valid texts
// (float32 results as bit patterns computed outside the code, with Python's
// struct), the error lines with their positions, the nesting and length limits,
// division by ±0 and evaluability.
#include "VanuCore/data/MetricsExpression.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Position is what matters here: a parsed reference stores an index into this array, and Stats()
// fills its records in the same order. The null at 5 lies in the path of every failed lookup, and
// the repeated x at 6 gives the parser a wrong index to pick.
const char* const kIds[] = {"x", "t1", "t2", "energy", "1st", nullptr, "x"};
// Serves both as the number of ids for parsing and as the number of records for evaluation, so it
// has to grow together with kIds.
constexpr i32 kIdCount = 7;

// Comparing patterns instead of floats makes a result that is off by one rounding step fail, and
// also tells 0 from -0, which == treats as equal. memcpy is the defined way to reinterpret the
// bytes.
u32 Bits(float f) {
    u32 u;
    memcpy(&u, &f, sizeof u);
    return u;
}

float FromBits(u32 u) {
    float f;
    memcpy(&f, &u, sizeof f);
    return f;
}

// The holder of a Parsed owns the tree and has to pass it to MetricsExpression_Dispose; the log is
// a plain copy of what the parse printed.
struct Parsed {
    MetricsExpression* tree;
    std::string log;
};

// The parser reports errors on stdout, so the capture brackets just the one call. The braces
// evaluate left to right and end the capture before returning, which lets a test start its own
// capture afterwards; googletest allows one stdout capture at a time.
Parsed Parse(const std::string& text) {
    testing::internal::CaptureStdout();
    MetricsExpression* tree = MetricsExpression_Parse(text.c_str(), kIds, kIdCount);
    return {tree, testing::internal::GetCapturedStdout()};
}

// Counts occurrences of a piece of text, not whole lines, so a caller may pass just the beginning
// of a message. The search resumes one character on, so overlapping matches count too.
size_t Count(const std::string& log, const std::string& line) {
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) n++;
    return n;
}

// Statistics per source, in the order of kIds; x is valid with both flags.
std::vector<MetricsSourceStats> Stats() {
    // Records start with all flags clear, and 5 and 6 stay that way. Had avg(x) resolved to the
    // second x, it would read 0 instead of 2.5.
    std::vector<MetricsSourceStats> s(kIdCount);
    memset(s.data(), 0, s.size() * sizeof(MetricsSourceStats));
    // Filled by position, so reordering the fields of MetricsSourceStats silently changes what x
    // means here. The numbers agree with each other: a sum of 10 over 4 values is the average 2.5.
    s[0] = {1.5f, 4.0f, 1.0f, 2.5f, 1.0f, 4.0f, 10.0f, 4, 1, 1};
    // Chosen with 19.3f below so that rounding shows: avg(t1)-avg(t2) gives 0x401999a0, six steps
    // above 2.4f (0x4019999a), because the error of both operands survives the subtraction.
    s[1].avg = 21.7f;
    s[1].valuesValid = 1;
    s[1].count = 1;
    s[2].avg = 19.3f;
    s[2].valuesValid = 1;
    s[2].count = 1;
    s[3].delta = FromBits(0x43acc000);  // 345.5: 12345.6f - 12000.1f in float
    s[3].deltaValid = 1;
    s[4].sum = 7.0f;
    s[4].valuesValid = 1;
    s[4].count = 3;
    return s;
}

struct ValueCase {
    std::string text;
    u32 bits;  // the expected float's bit pattern
};

TEST(MetricsExpression, EvaluatesValidTexts) {
    // The chained operators tell the grouping apart: read from the right, 8/2/2 would be 8/(2/2) =
    // 8 and 8-2-2 would be 8-(2-2) = 8. The last row is the longest number accepted; one more
    // digit is refused in the error table below.
    const std::vector<ValueCase> cases = {
        {"2*3+4", 0x41200000},                      // 10
        {"2*(3+4)", 0x41600000},                    // 14
        {"8/2/2", 0x40000000},                      // 2, left-associative
        {"8-2-2", 0x40800000},                      // 4
        {"--5", 0x40a00000},                        // 5
        {"-avg(x)", 0xc0200000},                    // -2.5
        {"- 5", 0xc0a00000},                        // whitespace at the start of a factor
        {"avg ( x )", 0x40200000},                  // 2.5
        {" \t1 +\r\n2 ", 0x40400000},               // 3
        {"sum(1st)", 0x40e00000},                   // the id 1st
        {".", 0x00000000},                          // a lone '.' is 0
        {"1.2.3", 0x3f99999a},                      // the valid prefix 1.2
        {"5.", 0x40a00000},
        {".5", 0x3f000000},
        {"16777217", 0x4b800000},                   // 16777216: float has 24 bits
        {"0.1+0.2", 0x3e99999a},
        {"1/3", 0x3eaaaaab},
        {"1.0000000596046447753906250001", 0x3f800000},  // to double first, then ties-to-even: 1
        {"delta(energy)/1000", 0x3eb0e560},
        {"avg(t1)-avg(t2)", 0x401999a0},
        {"mean(x)", 0x40200000},
        {"first(x)+last(x)*min(x)-max(x)", 0x3f800000},  // 1 + 4*1 - 4
        {"count(x)", 0x40800000},
        {"delta(x)", 0x3fc00000},
        {"-(-(1))", 0x3f800000},
        {"1000000000000000000000000000000000000000", 0x7f800000},  // past the float range: +inf
        {std::string(62, '0') + "7", 0x40e00000},                   // a run of 63 characters
    };
    const std::vector<MetricsSourceStats> stats = Stats();
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.text);
        Parsed p = Parse(c.text);
        // A fatal check, so a text that fails to parse ends the whole test here and the later rows
        // do not run.
        ASSERT_NE(p.tree, nullptr) << p.log;
        // A successful parse must be silent, not merely return a tree.
        EXPECT_EQ(p.log, "");
        EXPECT_EQ(Bits(MetricsExpression_Evaluate(p.tree, stats.data(), kIdCount)), c.bits);
        MetricsExpression_Dispose(p.tree);
    }
}

TEST(MetricsExpression, SourceReferencesResolveToTheFirstMatchingId) {
    Parsed p = Parse("avg(x)");
    ASSERT_NE(p.tree, nullptr);
    EXPECT_EQ(p.tree->kind, MetricsExpression_SOURCE);
    EXPECT_EQ(p.tree->function, MetricsExpression_AVG);
    EXPECT_EQ(p.tree->source, 0);  // not the second "x" at 6
    MetricsExpression_Dispose(p.tree);

    // A null id must be stepped over, neither ending the search nor being compared. The stored
    // index still counts it, so x is 1 and not 0.
    const char* const withNull[] = {nullptr, "x"};
    testing::internal::CaptureStdout();
    MetricsExpression* t = MetricsExpression_Parse("count(x)", withNull, 2);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->source, 1);
    MetricsExpression_Dispose(t);
}

// The specific line is searched for as a substring, so a row may give only its beginning. The
// position is where the parser stood when it gave up, which can lie beyond the offending name.
struct ErrorCase {
    std::string text;
    std::string line;  // the specific line, empty when only the parse error is logged
    int position;      // of the closing parse error line
};

TEST(MetricsExpression, RefusesBadTextsWithTheirLinesAndPositions) {
    // One character more than a name can hold: 63 are read as the identifier, and the 64th then
    // stands where '(' is expected, hence position 63.
    const std::string long64(64, 'a');
    const std::string id63(63, 'x');
    // The positions show the order of the checks. For AVG(x) the parser has already passed the '('
    // at 3 when it refuses the function, giving 4; for avg(y) it has passed the ')' as well before
    // looking up y, giving 6. In "2 3" the blank is skipped before the leftover 3 is found at 2.
    const std::vector<ErrorCase> cases = {
        {"+1", "MetricsExpression: Unexpected character '+' at position 0", 0},
        // The end of the text is reported as the NUL character, which ends the line.
        {"1+", "MetricsExpression: Unexpected character '", 2},
        {"", "MetricsExpression: Unexpected character '", 0},
        {"avg(x)*", "MetricsExpression: Unexpected character '", 7},
        {"()", "MetricsExpression: Unexpected character ')' at position 1", 1},
        {"(1", "MetricsExpression: Expected ')' at position 2", 2},
        {"( 1 +2  ", "MetricsExpression: Expected ')' at position 8", 8},
        {"avg x", "MetricsExpression: Expected '(' after identifier 'avg' at pos 4", 4},
        {"AVG(x)", "MetricsExpression: Unknown function 'AVG'", 4},
        {"avg()", "MetricsExpression: Expected source identifier in avg(...)", 4},
        {"avg(x", "MetricsExpression: Expected ')' after avg(x", 5},
        {"avg(x y)", "MetricsExpression: Expected ')' after avg(x", 6},
        {"avg(y)", "MetricsExpression: Unknown source 'y'", 6},
        {"avg(" + id63 + ")", "MetricsExpression: Unknown source '" + id63 + "'", 68},
        {"avg(" + id63 + "x)", "MetricsExpression: Expected ')' after avg(" + id63, 67},
        {long64 + "(x)", "MetricsExpression: Expected '(' after identifier '" + long64.substr(0, 63) + "' at pos 63", 63},
        {std::string(63, '0') + "7", "", 63},  // the 64th character of a number stays
        {"1e5", "", 1},
        {"2x", "", 1},
        {"2 3", "", 2},
        {"(1))", "", 3},
        {"1st", "", 1},
        {"1,5", "", 1},  // no decimal comma
        {"   ", "MetricsExpression: Unexpected character '", 3},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.text);
        Parsed p = Parse(c.text);
        EXPECT_EQ(p.tree, nullptr);
        // Dispose takes null, the expected case here, and frees the tree should a bad text be
        // accepted after all.
        MetricsExpression_Dispose(p.tree);
        // An empty string is found at every offset, so counting it would never give the 1 expected
        // of a real message.
        if (!c.line.empty()) {
            EXPECT_EQ(Count(p.log, c.line), 1u) << p.log;
        }
        // The closing line quotes the text in full, however long, and comes after any specific
        // line.
        const std::string closing = "MetricsExpression_Parse: Parse error in \"" + c.text + "\" at position " +
                                    std::to_string(c.position) + "\r\n";
        EXPECT_EQ(Count(p.log, closing), 1u) << p.log;
        // Counting line ends rules out extra messages: one line when only the closing error is
        // expected, two when a specific one precedes it.
        EXPECT_EQ(Count(p.log, "\r\n"), c.line.empty() ? 1u : 2u) << p.log;
    }
}

// The accepting side of the name limit; the error table holds the refusal of the same name with
// one character more.
TEST(MetricsExpression, NamesOf63CharactersAreRead) {
    const std::string id63(63, 'x');
    const char* const ids[] = {id63.c_str()};
    testing::internal::CaptureStdout();
    MetricsExpression* t = MetricsExpression_Parse(("max(" + id63 + ")").c_str(), ids, 1);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_NE(t, nullptr) << log;
    EXPECT_EQ(t->source, 0);
    MetricsExpression_Dispose(t);
}

// Parentheses and unary minus draw on the same allowance, so 16 pairs of "-(" use up all 32
// levels. With 17 pairs the 33rd opening is the minus at index 32, where the refusal is reported.
TEST(MetricsExpression, NestingIsBoundedAt32Levels) {
    struct Case {
        std::string text;
        bool parses;
        int position;  // where the refusal is made
    };
    // Repeats the opening and closing text n times around the inner one; a minus has nothing to
    // close, so its rows pass an empty string.
    auto nest = [](const std::string& open, int n, const std::string& inner, const std::string& close) {
        std::string s;
        for (int i = 0; i < n; i++) s += open;
        s += inner;
        for (int i = 0; i < n; i++) s += close;
        return s;
    };
    const std::vector<Case> cases = {
        {nest("(", 32, "1", ")"), true, 0},
        {nest("(", 33, "1", ")"), false, 32},
        {nest("-", 32, "5", ""), true, 0},
        {nest("-", 33, "5", ""), false, 32},
        {nest("-(", 16, "1", ")"), true, 0},
        {nest("-(", 17, "1", ")"), false, 32},
        {nest("-", 1000, "5", ""), false, 32},
        // Depth is nesting, not count: side by side levels are fine.
        {nest("(", 32, "1", ")") + "+" + nest("(", 32, "1", ")"), true, 0},
    };
    for (const Case& c : cases) {
        // Traces the length, since the texts run to a thousand characters.
        SCOPED_TRACE(c.text.size());
        Parsed p = Parse(c.text);
        EXPECT_EQ(p.tree != nullptr, c.parses) << p.log;
        if (c.parses) {
            // The texts name no source, but evaluation gives 0 without statistics, so one empty
            // record is passed.
            MetricsSourceStats none{};
            const float v = MetricsExpression_Evaluate(p.tree, &none, 1);
            // Even numbers of minus signs cancel, so the accepted rows give 1 for a nested 1, 5
            // for the 32 minus signs and 2 for the two groups added.
            EXPECT_TRUE(v == 1.0f || v == 2.0f || v == 5.0f) << v;
        } else {
            // Expected once even for 1000 minus signs: the levels already entered must not repeat
            // the message while the parse backs out.
            EXPECT_EQ(Count(p.log, "MetricsExpression: Nesting deeper than 32 at position " +
                                       std::to_string(c.position) + "\r\n"),
                      1u)
                << p.log;
        }
        MetricsExpression_Dispose(p.tree);
    }
}

TEST(MetricsExpression, TextIsBoundedAt1024Bytes) {
    std::string fits;
    // 511 pairs make 1022 bytes and the final "1 " makes 1024, with 512 ones to add. The long
    // chain also shows that operators side by side do not use up the 32 nesting levels.
    for (int i = 0; i < 511; i++) fits += "1+";
    fits += "1 ";  // 1024 bytes
    ASSERT_EQ(fits.size(), 1024u);
    Parsed ok = Parse(fits);
    ASSERT_NE(ok.tree, nullptr) << ok.log;
    MetricsSourceStats none{};
    EXPECT_EQ(MetricsExpression_Evaluate(ok.tree, &none, 1), 512.0f);
    MetricsExpression_Dispose(ok.tree);

    // One text is over by a single trailing blank, which counts although it means nothing. The
    // other also breaks the nesting limit, and must be refused for its length alone.
    for (const std::string& text : {fits + " ", std::string(10000, '-') + "5"}) {
        Parsed p = Parse(text);
        EXPECT_EQ(p.tree, nullptr);
        EXPECT_EQ(p.log.find("MetricsExpression_Parse: Text longer than 1024 bytes\r\n") != std::string::npos, true)
            << p.log;
        // Just the length message: neither a nesting error nor the closing parse error line
        // follows it.
        EXPECT_EQ(Count(p.log, "\r\n"), 1u);
    }
    EXPECT_EQ(MetricsExpression_Parse(nullptr, kIds, kIdCount), nullptr);
}

TEST(MetricsExpression, DivisionByZeroGivesZeroWithOneLineEachTime) {
    // The lines field counts the divisions by zero in one evaluation; the loop evaluates three
    // times, so the log must hold three times as many.
    struct Case {
        std::string text;
        float value;
        size_t lines;  // per evaluation
    };
    // The zero replaces only the failed division and the rest goes on: 5+(1/0)*3 becomes 5+0*3 =
    // 5. In the row with statistics the divisor is min(x)-1 = 1-1.
    const std::vector<Case> cases = {
        {"1/0", 0.0f, 1}, {"0/0", 0.0f, 1},           {"1/-0", 0.0f, 1},
        {"avg(x)/(min(x)-1)", 0.0f, 1},                 // a divisor of 0 from the statistics
        {"1/0+2/0", 0.0f, 2}, {"5+(1/0)*3", 5.0f, 1}, {"3/count(t1)", 3.0f, 0},
    };
    const std::vector<MetricsSourceStats> stats = Stats();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Parsed p = Parse(c.text);
        ASSERT_NE(p.tree, nullptr) << p.log;
        testing::internal::CaptureStdout();
        // Repeating the evaluation shows that the message is not limited to the first time and
        // that the tree is unchanged by use.
        for (int i = 0; i < 3; i++) EXPECT_EQ(MetricsExpression_Evaluate(p.tree, stats.data(), kIdCount), c.value);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(Count(log, "MetricsExpression: Division by zero\r\n"), 3 * c.lines);
        EXPECT_EQ(Count(log, "\r\n"), 3 * c.lines);
        MetricsExpression_Dispose(p.tree);
    }
}

TEST(MetricsExpression, EvaluationOutsideTheStatisticsGivesZero) {
    Parsed p = Parse("avg(t2)+1");
    ASSERT_NE(p.tree, nullptr);
    const std::vector<MetricsSourceStats> stats = Stats();
    // With two records only the reference to t2 falls to 0 and the sum continues, 0+1. Without a
    // statistics array, as in the next check, the whole result is 0, not 1.
    EXPECT_EQ(MetricsExpression_Evaluate(p.tree, stats.data(), 2), 1.0f);  // index 2 is outside
    EXPECT_EQ(MetricsExpression_Evaluate(p.tree, nullptr, kIdCount), 0.0f);
    EXPECT_EQ(MetricsExpression_Evaluate(nullptr, stats.data(), kIdCount), 0.0f);
    // Evaluation substitutes 0 for a source out of range, so its result alone cannot show that the
    // source was absent; this call reports it.
    EXPECT_EQ(MetricsExpression_CanEvaluate(p.tree, stats.data(), 2), 0);
    EXPECT_EQ(MetricsExpression_CanEvaluate(nullptr, stats.data(), kIdCount), 0);
    MetricsExpression_Dispose(p.tree);
    MetricsExpression_Dispose(nullptr);
}

TEST(MetricsExpression, CanEvaluateReadsTheFlagsOfTheStatisticsUsed) {
    // Each record sets just one of the two flags, so a function that looked at the wrong one would
    // give the opposite answer.
    MetricsSourceStats valuesOnly{};
    valuesOnly.valuesValid = 1;
    valuesOnly.count = 2;
    MetricsSourceStats deltaOnly{};
    deltaOnly.deltaValid = 1;
    const MetricsSourceStats none{};
    struct Case {
        std::string text;
        int valuesOnly, deltaOnly, none;
    };
    // An expression is evaluable only if all its parts are: avg(x)+delta(x) needs both flags and
    // fails on every record here. Constants and count need neither, so they pass even on the empty
    // one.
    const std::vector<Case> cases = {
        {"1", 1, 1, 1},
        {"avg(x)", 1, 0, 0},
        {"min(x)", 1, 0, 0},
        {"max(x)", 1, 0, 0},
        {"first(x)", 1, 0, 0},
        {"last(x)", 1, 0, 0},
        {"sum(x)", 1, 0, 0},
        {"delta(x)", 0, 1, 0},
        {"count(x)", 1, 1, 1},
        {"-avg(x)", 1, 0, 0},
        {"delta(x)/1000", 0, 1, 0},
        {"avg(x)+delta(x)", 0, 0, 0},
        {"count(x)*2", 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Parsed p = Parse(c.text);
        ASSERT_NE(p.tree, nullptr) << p.log;
        EXPECT_EQ(MetricsExpression_CanEvaluate(p.tree, &valuesOnly, 1), c.valuesOnly);
        EXPECT_EQ(MetricsExpression_CanEvaluate(p.tree, &deltaOnly, 1), c.deltaOnly);
        EXPECT_EQ(MetricsExpression_CanEvaluate(p.tree, &none, 1), c.none);
        MetricsExpression_Dispose(p.tree);
    }
    // count is evaluable on an empty record and gives 0.
    Parsed p = Parse("count(x)");
    EXPECT_EQ(MetricsExpression_Evaluate(p.tree, &none, 1), 0.0f);
    MetricsExpression_Dispose(p.tree);
}

// Calls the conversion directly, because the parser ends a number before a comma and would not
// pass one on. The longest valid prefix counts: "1,5" gives 1, "1.2.3" gives 1.2, and ",5" or
// "..5" give 0.
TEST(MetricsExpression, NumberConversionIgnoresTheDecimalComma) {
    struct Case {
        const char* run;
        u32 bits;
    };
    const Case cases[] = {
        {"1.5", 0x3fc00000}, {"1,5", 0x3f800000}, {",5", 0x00000000}, {"..5", 0x00000000},
        {"0.1", 0x3dcccccd}, {"1.2.3", 0x3f99999a}, {"", 0x00000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.run);
        EXPECT_EQ(Bits(MetricsExpression_ConvertNumber(c.run, (u32)strlen(c.run))), c.bits);
    }
    // The length bounds the run: no read past it.
    EXPECT_EQ(MetricsExpression_ConvertNumber("12345", 2), 12.0f);
}

}  // namespace
