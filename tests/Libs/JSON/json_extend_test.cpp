/*
 * Checks the status-returning getters for trees built by the json-parser library. They resemble
 * the jansson ones but also convert strings to numbers and booleans, with -4 for text that does
 * not convert. Some getters clear their out value before looking and others leave it alone on
 * failure, and the tests record which does what. As before, the variants ending in an underscore
 * try several values in order.
 */
#include "VanuCore/Libs/JSON/json_extend.h"

#include <gtest/gtest.h>
#include <json.h>

#include <cmath>
#include <cstring>

namespace {

// Owns the parsed tree for the length of a test. Copying is disabled because two owners would free
// the same tree.
struct Tree {
    // json_parse takes an explicit length and returns null on bad input, which is why the first
    // test asserts on v.
    explicit Tree(const char* text) : v(json_parse(text, strlen(text))) {}
    ~Tree() { json_value_free(v); }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    json_value* v;
};

// The strings cover the edges of number parsing: blanks before and after, a sign split from its
// digit, values beyond 32 bits, and no text at all. "dup" appears twice on purpose.
const char kDoc[] = R"({"i":42,"big":4294967297,"neg":-7,"d":-2.7,"pd":3.9,"huge":1e300,"s":" 42","st":"42 ",
    "sneg":"-5","sbig":"99999999999","s64":"5000000000","e":"","ds":"1.5","dx":"1.5x","sp":" ","sign":"- 5",
    "t":true,"f":false,"T":"True","Fa":"False","up":"TRUE","nr":-0.5,"o":{"k":1},"a":[1,2],"n":null,"dup":1,"dup":2})";

struct IntCase {
    const char* name;
    int rc;
    i32 value;  // 1234 when unchanged
};

// A leading blank is accepted but a trailing one is not, and a string of blanks alone fails
// although the empty string gives 0. An oversized number wraps, as 4294967297 becomes 1, while an
// oversized string clamps to INT32_MAX.
TEST(jsonExtend, IntReadsNumbersAndWholeNumericStrings) {
    Tree t(kDoc);
    ASSERT_NE(t.v, nullptr);
    const IntCase cases[] = {
        {"i", 0, 42},      {"big", 0, 1},            {"d", 0, -2},         {"huge", 0, INT32_MAX},
        {"s", 0, 42},      {"st", -4, 1234},         {"sneg", 0, -5},      {"sbig", 0, INT32_MAX},
        {"e", 0, 0},       {"sp", -4, 1234},         {"dx", -4, 1234},     {"t", -3, 1234},
        {"o", -3, 1234},   {"a", -3, 1234},          {"n", -3, 1234},      {"missing", -2, 1234},
        {"dup", 0, 1},  // the first entry of a name wins
    };
    for (const auto& c : cases) {
        // Fresh for each case, so a value carried over from an earlier success cannot hide a
        // missing write.
        i32 v = 1234;
        EXPECT_EQ(json_extend_getIntValueByName(t.v, c.name, &v), c.rc) << c.name;
        EXPECT_EQ(v, c.value) << c.name;
    }
    long l = 0;
    EXPECT_EQ(json_extend_getLngValueByName(t.v, "neg", &l), 0);
    EXPECT_EQ(l, -7);
}

TEST(jsonExtend, UnsignedGetters) {
    Tree t(kDoc);
    u32 u = 0;
    EXPECT_EQ(json_extend_getUIntValueByName(t.v, "big", &u), 0);
    EXPECT_EQ(u, 1u);
    EXPECT_EQ(json_extend_getUIntValueByName(t.v, "pd", &u), 0);
    EXPECT_EQ(u, 3u);
    EXPECT_EQ(json_extend_getUIntValueByName(t.v, "d", &u), 0);
    EXPECT_EQ(u, 0u);
    EXPECT_EQ(json_extend_getUIntValueByName(t.v, "sneg", &u), 0);
    EXPECT_EQ(u, 4294967291u);  // as strtoul on a 32-bit long
    // 99999999999 does not fit 32 bits, so the text clamps to the maximum instead of wrapping.
    EXPECT_EQ(json_extend_getUIntValueByName(t.v, "sbig", &u), 0);
    EXPECT_EQ(u, 4294967295u);
    u = 9;
    // The blank between sign and digit makes "- 5" invalid.
    EXPECT_EQ(json_extend_getUIntValueByName(t.v, "sign", &u), -4);
    EXPECT_EQ(json_extend_getUIntValueByName(t.v, "sp", &u), -4);
    EXPECT_EQ(u, 9u);
    EXPECT_EQ(json_extend_getUIntValueByName(t.v, "e", &u), 0);
    EXPECT_EQ(u, 0u);
    unsigned long ul = 0;
    EXPECT_EQ(json_extend_getULngValueByName(t.v, "s", &ul), 0);
    EXPECT_EQ(ul, 42ul);

    u64 w = 0;
    EXPECT_EQ(json_extend_getUInt64ValueByName(t.v, "big", &w), 0);
    EXPECT_EQ(w, 4294967297ull);
    EXPECT_EQ(json_extend_getUInt64ValueByName(t.v, "s64", &w), 0);
    EXPECT_EQ(w, 5000000000ull);  // a 64-bit text keeps its high half
    EXPECT_EQ(json_extend_getUInt64ValueByName(t.v, "huge", &w), 0);
    EXPECT_EQ(w, UINT64_MAX);
}

TEST(jsonExtend, DoubleAndFloat) {
    Tree t(kDoc);
    double d = 8.0;
    EXPECT_EQ(json_extend_getDblValueByName(t.v, "ds", &d), 0);
    EXPECT_EQ(d, 1.5);
    EXPECT_EQ(json_extend_getDblValueByName(t.v, "i", &d), 0);
    EXPECT_EQ(d, 42.0);
    // Put back to a marker so that the failed conversion of "1.5x" can be seen to leave it alone.
    d = 8.0;
    EXPECT_EQ(json_extend_getDblValueByName(t.v, "dx", &d), -4);
    EXPECT_EQ(d, 8.0);
    EXPECT_EQ(json_extend_getDblValueByName(t.v, "f", &d), -3);
    float f = 0;
    EXPECT_EQ(json_extend_getFloatValueByName(t.v, "d", &f), 0);
    EXPECT_EQ(f, -2.7f);
    // Strings are read here, unlike in the jansson float getter.
    EXPECT_EQ(json_extend_getFloatValueByName(t.v, "ds", &f), 0);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(json_extend_getFloatValueByName(t.v, "huge", &f), 0);
    EXPECT_TRUE(std::isinf(f));
}

// The words are matched by case: "True" and "False" convert, but "TRUE" gives -4, as does the
// numeric string " 42". Numbers are true only above zero, so -7 and -0.5 give 0.
TEST(jsonExtend, BoolReadsTruthWords) {
    Tree t(kDoc);
    struct Case {
        const char* name;
        int rc;
        u8 value;
    } cases[] = {{"t", 0, 1},  {"f", 0, 0},   {"T", 0, 1},     {"Fa", 0, 0},  {"up", -4, 7}, {"s", -4, 7},
                 {"i", 0, 1},  {"neg", 0, 0}, {"nr", 0, 0},    {"pd", 0, 1},  {"o", -3, 7},  {"a", -3, 7},
                 {"n", -3, 7}, {"missing", -2, 7}};
    for (const auto& c : cases) {
        u8 b = 7;
        EXPECT_EQ(json_extend_getBoolValueByName(t.v, c.name, &b), c.rc) << c.name;
        EXPECT_EQ(b, c.value) << c.name;
    }
}

// The node and string getters set the out pointer to null before looking, so a previous value is
// lost even on failure. The array getter leaves it as it was.
TEST(jsonExtend, NodeAndStringPresetTheirOut) {
    Tree t(kDoc);
    json_value* node = reinterpret_cast<json_value*>(0x1);
    EXPECT_EQ(json_extend_getNodeByName(t.v, "missing", &node), -2);
    EXPECT_EQ(node, nullptr);
    // A JSON null is a node like any other here: the call succeeds and returns it. The jansson
    // node getter takes objects only.
    EXPECT_EQ(json_extend_getNodeByName(t.v, "n", &node), 0);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->type, json_null);

    const char* s = "keep";
    EXPECT_EQ(json_extend_getStringValueByName(t.v, "i", &s), -3);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(json_extend_getStringValueByName(t.v, "s", &s), 0);
    EXPECT_STREQ(s, " 42");

    json_value* arr = reinterpret_cast<json_value*>(0x1);
    EXPECT_EQ(json_extend_getArrayByName(t.v, "o", &arr), -3);
    EXPECT_EQ(arr, reinterpret_cast<json_value*>(0x1));
    EXPECT_EQ(json_extend_getArrayByName(t.v, "a", &arr), 0);
    EXPECT_EQ(arr->u.array.length, 2u);
}

TEST(jsonExtend, NonObjectAndNullInputs) {
    Tree t(kDoc);
    json_value* arr = nullptr;
    // Provides a valid value that is not an object; the test stops here if it is absent because
    // later calls depend on it.
    ASSERT_EQ(json_extend_getArrayByName(t.v, "a", &arr), 0);
    i32 i = 5;
    // A value that is not an object gives -1, while a null value or a null name gives -3.
    EXPECT_EQ(json_extend_getIntValueByName(arr, "x", &i), -1);
    EXPECT_EQ(json_extend_getIntValueByName(nullptr, "x", &i), -3);
    EXPECT_EQ(json_extend_getIntValueByName(t.v, nullptr, &i), -3);
    EXPECT_EQ(i, 5);
    const char* s = "keep";
    EXPECT_EQ(json_extend_getStringValueByName(arr, "x", &s), -1);
    EXPECT_EQ(s, nullptr);  // preset once the value is known to be non-null
    s = "keep";
    EXPECT_EQ(json_extend_getStringValueByName(nullptr, "x", &s), -3);
    EXPECT_STREQ(s, "keep");
}

// A failed conversion does not end the search: "nope" gives -4, the null entry is skipped, and
// "17" succeeds.
TEST(jsonExtend, CompanionsTryEachValueInTurn) {
    Tree a(R"({"x":"nope"})");
    Tree b(R"({"x":"17"})");
    json_value* values[] = {a.v, nullptr, b.v};
    i32 i = 0;
    EXPECT_EQ(json_extend_getIntValueByName_(values, 3, "x", &i), 0);
    EXPECT_EQ(i, 17);
    // With only the first value to try, its own failure code comes back.
    EXPECT_EQ(json_extend_getIntValueByName_(values, 1, "x", &i), -4);
    EXPECT_EQ(json_extend_getIntValueByName_(values, 0, "x", &i), -1);
    const char* s = nullptr;
    // Starts at the null entry, which must be passed over to reach "17".
    EXPECT_EQ(json_extend_getStringValueByName_(values + 1, 2, "x", &s), 0);
    EXPECT_STREQ(s, "17");
    u8 flag = 0;
    // An empty list gives -1, the same as for the integer variant.
    EXPECT_EQ(json_extend_getBoolValueByName_(values, 0, "x", &flag), -1);
}

}  // namespace
