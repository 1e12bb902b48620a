/*
 * Checks the jansson getters that return a status and write the value through an out pointer.
 * Status 0 means success; the failure codes depend on the getter, and the failing getters tested
 * here leave the out value as it was. A null name reads the passed value itself instead of a
 * member. The variants ending in an underscore run the same getter over an array of values until
 * one succeeds.
 */
#include "VanuCore/Libs/JSON/jansson_extend.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/TestSupport.h"

namespace {

// Shared by most tests here, each parsing its own copy. It holds values on both sides of each
// conversion rule, such as 4294967297 (2^32 + 1) for wrapping and 1e300 for clamping.
const char kDoc[] = R"({"i":-5,"big":4294967297,"r":-2.7,"pr":3.9,"huge":1e300,"s":"5","ds":"1.5","dx":"1.5x",
    "e":"","t":true,"f":false,"nr":-0.5,"two":2,"z":0,"o":{"k":1},"a":[1],"n":null})";

// Integers wrap to the target width, whereas reals are truncated toward zero and then clamped. A
// wrong type gives -3 and a missing member -2.
TEST(janssonExtend, IntegerGettersConvertIntegersAndReals) {
    JsonDoc d(kDoc);
    i32 i = 99;
    EXPECT_EQ(jansson_extend_getIntValueByName(d.v, "i", &i), 0);
    EXPECT_EQ(i, -5);
    EXPECT_EQ(jansson_extend_getIntValueByName(d.v, "big", &i), 0);
    EXPECT_EQ(i, 1);
    EXPECT_EQ(jansson_extend_getIntValueByName(d.v, "r", &i), 0);
    EXPECT_EQ(i, -2);
    EXPECT_EQ(jansson_extend_getIntValueByName(d.v, "huge", &i), 0);
    EXPECT_EQ(i, INT32_MAX);
    // Set again because the successful calls above overwrote it; 99 must survive the three
    // failures.
    i = 99;
    EXPECT_EQ(jansson_extend_getIntValueByName(d.v, "s", &i), -3);  // strings are not read
    EXPECT_EQ(jansson_extend_getIntValueByName(d.v, "t", &i), -3);
    EXPECT_EQ(jansson_extend_getIntValueByName(d.v, "missing", &i), -2);
    EXPECT_EQ(i, 99);

    u32 u = 0;
    EXPECT_EQ(jansson_extend_getUIntValueByName(d.v, "i", &u), 0);
    // -5 wraps to 4294967296 - 5 = 4294967291, in contrast to the negative real below.
    EXPECT_EQ(u, 4294967291u);
    EXPECT_EQ(jansson_extend_getUIntValueByName(d.v, "pr", &u), 0);
    EXPECT_EQ(u, 3u);
    EXPECT_EQ(jansson_extend_getUIntValueByName(d.v, "r", &u), 0);
    EXPECT_EQ(u, 0u);  // a negative real saturates at 0
    u64 w = 0;
    EXPECT_EQ(jansson_extend_getUInt64ValueByName(d.v, "big", &w), 0);
    EXPECT_EQ(w, 4294967297ull);
    EXPECT_EQ(jansson_extend_getUInt64ValueByName(d.v, "huge", &w), 0);
    EXPECT_EQ(w, UINT64_MAX);
    long l = 0;
    // The value goes through 32 bits even where long is wider, so 2^32 + 1 arrives as 1. The
    // unsigned long getter below does the same with -5.
    EXPECT_EQ(jansson_extend_getLngValueByName(d.v, "big", &l), 0);
    EXPECT_EQ(l, 1);
    unsigned long ul = 0;
    EXPECT_EQ(jansson_extend_getULngValueByName(d.v, "i", &ul), 0);
    EXPECT_EQ(ul, 4294967291ul);
}

// The whole string has to be a number: "1.5x" gives -4 and leaves the out value, while the empty
// string succeeds with 0.0.
TEST(janssonExtend, DoubleReadsWholeNumericStrings) {
    JsonDoc d(kDoc);
    double v = 42.0;
    EXPECT_EQ(jansson_extend_getDblValueByName(d.v, "ds", &v), 0);
    EXPECT_EQ(v, 1.5);
    v = 42.0;
    EXPECT_EQ(jansson_extend_getDblValueByName(d.v, "dx", &v), -4);
    EXPECT_EQ(v, 42.0);
    EXPECT_EQ(jansson_extend_getDblValueByName(d.v, "e", &v), 0);
    EXPECT_EQ(v, 0.0);
    EXPECT_EQ(jansson_extend_getDblValueByName(d.v, "i", &v), 0);
    EXPECT_EQ(v, -5.0);
    EXPECT_EQ(jansson_extend_getDblValueByName(d.v, "n", &v), -3);

    float f = 0;
    EXPECT_EQ(jansson_extend_getFloatValueByName(d.v, "r", &f), 0);
    EXPECT_EQ(f, -2.7f);
    EXPECT_EQ(jansson_extend_getFloatValueByName(d.v, "huge", &f), 0);
    // 1e300 is beyond the range of float, so the narrowing gives infinity and still reports
    // success.
    EXPECT_TRUE(std::isinf(f));
    // Unlike the double getter, the float getter does not read strings.
    EXPECT_EQ(jansson_extend_getFloatValueByName(d.v, "ds", &f), -3);
}

// A number is true only when it is above zero: 3.9 and 2 give 1, but -5 and -0.5 give 0. The
// marker 7 shows that failures write nothing.
TEST(janssonExtend, BoolTakesNumbersAndBooleansButNotStrings) {
    JsonDoc d(kDoc);
    struct Case {
        const char* name;
        int rc;
        u8 value;
    } cases[] = {{"t", 0, 1}, {"f", 0, 0}, {"nr", 0, 0}, {"two", 0, 1}, {"z", 0, 0},
                 {"pr", 0, 1}, {"i", 0, 0}, {"s", -3, 7}, {"o", -3, 7}, {"missing", -2, 7}};
    for (const auto& c : cases) {
        u8 b = 7;
        EXPECT_EQ(jansson_extend_getBoolValueByName(d.v, c.name, &b), c.rc) << c.name;
        EXPECT_EQ(b, c.value) << c.name;
    }
    // Even the text "true" is refused as a wrong type.
    JsonDoc s(R"({"v":"true"})");
    u8 b = 7;
    EXPECT_EQ(jansson_extend_getBoolValueByName(s.v, "v", &b), -3);
}

TEST(janssonExtend, NodeStringAndArrayGettersCheckTheirType) {
    JsonDoc d(kDoc);
    json_t* node = nullptr;
    EXPECT_EQ(jansson_extend_getNodeByName(d.v, "o", &node), 0);
    EXPECT_EQ(node, json_object_get(d.v, "o"));
    // The node getter accepts objects only, so an array is a wrong type.
    EXPECT_EQ(jansson_extend_getNodeByName(d.v, "a", &node), -3);

    // An address that is only compared and not dereferenced.
    json_t* arr = reinterpret_cast<json_t*>(0x1);
    EXPECT_EQ(jansson_extend_getArrayByName(d.v, "o", &arr), -3);
    EXPECT_EQ(arr, reinterpret_cast<json_t*>(0x1));  // untouched on failure
    EXPECT_EQ(jansson_extend_getArrayByName(d.v, "a", &arr), 0);
    EXPECT_EQ(arr, json_object_get(d.v, "a"));

    const char* s = "keep";
    // The string getter reports a wrong type as -1, where the others use -3.
    EXPECT_EQ(jansson_extend_getStringValueByName(d.v, "i", &s), -1);
    EXPECT_STREQ(s, "keep");
    EXPECT_EQ(jansson_extend_getStringValueByName(d.v, "missing", &s), -2);
    EXPECT_EQ(jansson_extend_getStringValueByName(d.v, "s", &s), 0);
    EXPECT_STREQ(s, "5");
}

TEST(janssonExtend, NullNameReadsTheValueItself) {
    JsonDoc d(kDoc);
    i32 i = 0;
    EXPECT_EQ(jansson_extend_getIntValueByName(json_object_get(d.v, "i"), nullptr, &i), 0);
    EXPECT_EQ(i, -5);
    const char* s = nullptr;
    EXPECT_EQ(jansson_extend_getStringValueByName(json_object_get(d.v, "s"), nullptr, &s), 0);
    EXPECT_STREQ(s, "5");
    EXPECT_EQ(jansson_extend_getStringValueByName(nullptr, nullptr, &s), -1);
    EXPECT_EQ(jansson_extend_getIntValueByName(nullptr, nullptr, &i), -3);
    // The out pointer may be null here because the type check fails before anything is written.
    EXPECT_EQ(jansson_extend_getNodeByName(nullptr, nullptr, nullptr), -3);
    // A named member of a null or non-object value does not exist.
    EXPECT_EQ(jansson_extend_getIntValueByName(nullptr, "i", &i), -2);
    EXPECT_EQ(jansson_extend_getIntValueByName(json_object_get(d.v, "a"), "i", &i), -2);
}

// Null entries are skipped. With all four values the text fails, 3 succeeds and 4 is not reached.
// If none succeeds, the status of the last attempt is returned, or -1 when there was nothing to
// try.
TEST(janssonExtend, CompanionsTryEachValueInTurn) {
    JsonDoc first(R"({"x":"text"})");
    JsonDoc second(R"({"x":3})");
    JsonDoc third(R"({"x":4})");
    json_t* values[] = {nullptr, first.v, second.v, third.v};
    i32 i = 0;
    EXPECT_EQ(jansson_extend_getIntValueByName_(values, 4, "x", &i), 0);
    EXPECT_EQ(i, 3);
    EXPECT_EQ(jansson_extend_getIntValueByName_(values, 2, "x", &i), -3);  // last call's result
    EXPECT_EQ(jansson_extend_getIntValueByName_(values, 0, "x", &i), -1);
    EXPECT_EQ(jansson_extend_getIntValueByName_(values, 1, "x", &i), -1);  // only a null entry
    EXPECT_EQ(jansson_extend_getIntValueByName_(nullptr, 3, "x", &i), -1);
    const char* s = nullptr;
    // This -1 comes from the string getter meeting integers, so for strings it cannot be told
    // apart from an empty list.
    EXPECT_EQ(jansson_extend_getStringValueByName_(values + 2, 2, "x", &s), -1);
    EXPECT_EQ(jansson_extend_getStringValueByName_(values, 4, "x", &s), 0);
    EXPECT_STREQ(s, "text");
    json_t* node = nullptr;
    EXPECT_EQ(jansson_extend_getNodeByName_(values, 0, "x", &node), -1);
    EXPECT_EQ(jansson_extend_getArrayByName_(values, 4, "x", &node), -3);
}

// The last argument is a jansson type number, from JSON_OBJECT (0) to JSON_NULL (7). Here a
// missing member is -1 and a wrong type -2, while the getters use -2 for missing.
TEST(janssonExtend, CheckReportsPresenceAndType) {
    JsonDoc d(kDoc);
    EXPECT_EQ(jansson_extend_check(d.v, "o", JSON_OBJECT), 0);
    EXPECT_EQ(jansson_extend_check(d.v, "a", 1), 0);
    EXPECT_EQ(jansson_extend_check(d.v, "s", 2), 0);
    EXPECT_EQ(jansson_extend_check(d.v, "i", 3), 0);
    EXPECT_EQ(jansson_extend_check(d.v, "r", 4), 0);
    EXPECT_EQ(jansson_extend_check(d.v, "t", 5), 0);
    EXPECT_EQ(jansson_extend_check(d.v, "f", 6), 0);
    EXPECT_EQ(jansson_extend_check(d.v, "n", 7), 0);
    EXPECT_EQ(jansson_extend_check(d.v, "n", 0), -2);
    EXPECT_EQ(jansson_extend_check(d.v, "missing", 0), -1);
}

}  // namespace
