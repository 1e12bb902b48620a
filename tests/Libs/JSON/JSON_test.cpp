/*
 * Exercises the JSON helpers built on jansson: typed getters with slash paths, a recursive merge,
 * a dotted path lookup, string and free wrappers, logging, and file load and dump. Getters hand
 * back a default and report through an optional error value: 0 for found, -1 for not found, -2 for
 * a wrong type. Returned nodes belong to the tree they came from, so the tests release only whole
 * documents or references they took themselves. Slash lookups and the hex text conversion write to
 * the same global string buffer.
 */
#include "VanuCore/Libs/JSON/JSON.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>

#include "VanuCore/Libs/StringBuffer.h"
#include "tests/support/TestSupport.h"

namespace {

// Sorted keys make the text independent of insertion order, so two dumps can be compared directly.
// json_dumps allocates the text, which is why it is copied and then freed here; freeing null is
// harmless.
std::string Dump(const json_t* v) {
    char* text = json_dumps(v, JSON_COMPACT | JSON_SORT_KEYS | JSON_ENCODE_ANY);
    std::string s = text != nullptr ? text : "(null)";
    free(text);
    return s;
}

// The whole path is tried as one member name first and is split at the slash only when that fails.
// The error starts at 99 to prove that success writes 0.
TEST(JSONPath, LiteralMemberNameWinsOverSplitting) {
    JsonDoc both(R"({"a/b":1,"a":{"b":2}})");
    JsonDoc nested(R"({"a":{"b":2}})");
    int error = 99;
    EXPECT_EQ(JSON_getInt(both.v, "a/b", 0, &error), 1);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(JSON_getInt(nested.v, "a/b", 0, &error), 2);
    EXPECT_EQ(error, 0);
}

// One extra slash at the start or between names is tolerated, but a trailing slash or three in a
// row leaves an empty segment and finds nothing. A member literally called "/a/b" still takes
// precedence.
TEST(JSONPath, LeadingAndDoubledSlashes) {
    JsonDoc d(R"({"a":{"b":2,"c":{"d":"deep"}}})");
    JsonDoc literal(R"({"/a/b":9,"a":{"b":2}})");
    EXPECT_EQ(JSON_getInt(d.v, "/a/b", 0), 2);
    EXPECT_EQ(JSON_getInt(d.v, "a//b", 0), 2);
    EXPECT_STREQ(JSON_getString(d.v, "a/c/d", nullptr), "deep");
    EXPECT_EQ(JSON_getInt(literal.v, "/a/b", 0), 9);
    EXPECT_EQ(JSON_getObject(d.v, "a/"), nullptr);
    EXPECT_EQ(JSON_getObject(d.v, "a///b"), nullptr);  // an empty segment ends the lookup
}

// A segment followed by a slash may have up to 4095 characters. With 4096 the lookup fails with -1
// although the member exists, while the same name is found as the last segment.
TEST(JSONPath, SegmentLengthLimitAppliesOnlyBeforeASlash) {
    const std::string name4095(4095, 'k');
    const std::string name4096(4096, 'k');
    json_t* root = json_object();
    json_t* inner = json_object();
    // json_object_set_new takes over the reference passed to it, so the single json_decref(root)
    // at the end releases the whole tree.
    json_object_set_new(inner, "x", json_integer(7));
    json_object_set_new(root, name4095.c_str(), inner);
    json_t* other = json_object();
    json_object_set_new(other, name4096.c_str(), json_integer(8));
    json_object_set_new(root, "o", other);
    json_t* big = json_object();
    json_object_set_new(big, "x", json_integer(9));
    json_object_set_new(root, name4096.c_str(), big);

    int error = 0;
    EXPECT_EQ(JSON_getInt(root, (name4095 + "/x").c_str(), -5, &error), 7);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(JSON_getInt(root, (name4096 + "/x").c_str(), -5, &error), -5);
    EXPECT_EQ(error, -1);
    EXPECT_EQ(JSON_getInt(root, ("o/" + name4096).c_str(), -5, &error), 8);  // last segment: no limit
    EXPECT_EQ(error, 0);
    json_decref(root);
}

// Stepping into a number or a string counts as not found (-1), not as a wrong type (-2). The empty
// path is also not found here.
TEST(JSONPath, PathThroughAScalarOrMissingGivesDefault) {
    JsonDoc d(R"({"a":5,"s":"text","b":{"c":1}})");
    const char* paths[] = {"a/b", "s/x", "b/x", "x", "x/y", ""};
    for (const char* p : paths) {
        int error = 0;
        EXPECT_EQ(JSON_getInt(d.v, p, 42, &error), 42) << p;
        EXPECT_EQ(error, -1) << p;
    }
    EXPECT_EQ(JSON_getObject(nullptr, "a"), nullptr);
    EXPECT_EQ(JSON_getObject(d.v, nullptr), nullptr);
    // The error pointer may be null, and a null document simply yields the default.
    EXPECT_EQ(JSON_getInt(nullptr, "a", 3, nullptr), 3);
}

// Splitting copies the segment before the slash into g_StringBuffer, so "a/b" leaves "a" there.
// Text kept in that buffer does not survive such a lookup, whereas a plain name leaves it alone.
TEST(JSONPath, LookupWithSlashOverwritesTheSharedBuffer) {
    JsonDoc d(R"({"a":{"b":1}})");
    strcpy(g_StringBuffer, "kept");
    JSON_getInt(d.v, "a", 0);
    EXPECT_STREQ(g_StringBuffer, "kept");
    JSON_getInt(d.v, "a/b", 0);
    EXPECT_STREQ(g_StringBuffer, "a");
}

struct IntCase {
    const char* doc;
    int expected;
    // 0 means a value was converted, -2 that the member exists with a type that cannot be read as
    // an integer.
    int error;
};

// Integers wrap to 32 bits, while reals and numeric strings clamp at the int limits. A string
// without digits gives 0 rather than the default -7, so the error value cannot reveal bad text.
TEST(JSONPath, GetIntConversions) {
    const IntCase cases[] = {
        {R"({"v":4294967297})", 1, 0},              // low 32 bits of 2^32 + 1
        {R"({"v":-2.7})", -2, 0},                   // truncated toward zero
        {R"({"v":2.9})", 2, 0},
        {R"({"v":"12abc"})", 12, 0},                // atoi
        {R"({"v":"  -34"})", -34, 0},
        {R"({"v":"abc"})", 0, 0},                   // no digits: 0, still found
        {R"({"v":1e20})", INT_MAX, 0},              // saturating, not undefined
        {R"({"v":-1e20})", INT_MIN, 0},
        {R"({"v":"99999999999999999999"})", INT_MAX, 0},
        {R"({"v":true})", -7, -2},
        {R"({"v":null})", -7, -2},
        {R"({"v":{}})", -7, -2},
    };
    for (const auto& c : cases) {
        JsonDoc d(c.doc);
        int error = 99;
        EXPECT_EQ(JSON_getInt(d.v, "v", -7, &error), c.expected) << c.doc;
        EXPECT_EQ(error, c.error) << c.doc;
    }
}

// Unlike JSON_getInt, these refuse strings and reals, even 3.0, with -2. Integers are cut to the
// target width.
TEST(JSONPath, UnsignedGettersTakeOnlyIntegers) {
    JsonDoc d(R"({"big":300,"real":3.0,"wide":4294967301,"neg":-1,"s":"5"})");
    int error = 0;
    // 300 - 256 = 44.
    EXPECT_EQ(JSON_getUInt8(d.v, "big", 1, &error), 44);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(JSON_getUInt8(d.v, "real", 1, &error), 1);
    EXPECT_EQ(error, -2);
    EXPECT_EQ(JSON_getUInt8(d.v, "s", 1, &error), 1);
    EXPECT_EQ(error, -2);
    // 4294967301 - 4294967296 = 5; the 64-bit getter below keeps the full value.
    EXPECT_EQ(JSON_getUInt32(d.v, "wide", 0, &error), 5u);
    EXPECT_EQ(JSON_getUInt32(d.v, "neg", 0, &error), 4294967295u);
    EXPECT_EQ(JSON_getUInt32(d.v, "real", 9, &error), 9u);
    EXPECT_EQ(error, -2);
    EXPECT_EQ(JSON_getUInt64(d.v, "neg", 0, &error), 18446744073709551615ull);
    EXPECT_EQ(JSON_getUInt64(d.v, "wide", 0, &error), 4294967301ull);
    EXPECT_EQ(JSON_getUInt64(d.v, "missing", 77, &error), 77u);
    EXPECT_EQ(error, -1);
}

TEST(JSONPath, DoubleBoolStringArrayObject) {
    JsonDoc d(R"({"i":3,"r":1.25,"s":"2.5","x":"x","t":true,"f":false,"one":1,"st":"true","arr":[1],"o":{"k":null}})");
    int error = 99;
    EXPECT_EQ(JSON_getDouble(d.v, "i", 0.0, &error), 3.0);
    EXPECT_EQ(JSON_getDouble(d.v, "r", 0.0, &error), 1.25);
    EXPECT_EQ(JSON_getDouble(d.v, "s", 0.0, &error), 2.5);
    // Text that is not a number reads as 0.0 and still counts as found, so the default 9.0 is not
    // used.
    EXPECT_EQ(JSON_getDouble(d.v, "x", 9.0, &error), 0.0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(JSON_getDouble(d.v, "t", 9.0, &error), 9.0);
    EXPECT_EQ(error, -2);

    // The default 5 cannot be confused with a real 0 or 1. Only JSON true and false are accepted:
    // neither the number 1 nor the string "true" converts.
    EXPECT_EQ(JSON_getBool(d.v, "t", 5, &error), 1);
    EXPECT_EQ(JSON_getBool(d.v, "f", 5, &error), 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(JSON_getBool(d.v, "one", 5, &error), 5);
    EXPECT_EQ(error, -2);
    EXPECT_EQ(JSON_getBool(d.v, "st", 5, &error), 5);
    EXPECT_EQ(error, -2);

    EXPECT_STREQ(JSON_getString(d.v, "x", "def", &error), "x");
    EXPECT_STREQ(JSON_getString(d.v, "i", "def", &error), "def");
    EXPECT_EQ(error, -2);
    EXPECT_EQ(JSON_getString(d.v, "nope", nullptr, &error), nullptr);
    EXPECT_EQ(error, -1);

    // The pointer returned is the node inside the document, not a copy.
    json_t* arr = JSON_getArray(d.v, "arr", nullptr, &error);
    EXPECT_EQ(arr, json_object_get(d.v, "arr"));
    EXPECT_EQ(JSON_getArray(d.v, "o", nullptr, &error), nullptr);
    EXPECT_EQ(error, -2);

    EXPECT_EQ(JSON_getObject(d.v, "o/k"), json_null());  // any type, JSON null included
    EXPECT_EQ(JSON_getObject(d.v, "i"), json_object_get(d.v, "i"));
}

// These take no error pointer, so a caller cannot tell a missing member from one of the wrong
// type.
TEST(JSONPath, Shorthands) {
    JsonDoc d(R"({"s":"v","i":-3,"b":true,"a":[],"o":{"x":1},"r":0.5,"big":4000000000})");
    json_t* fallback = json_object();
    EXPECT_STREQ(jansson_loadString(d.v, "s", "d"), "v");
    EXPECT_STREQ(jansson_loadString(d.v, "i", "d"), "d");
    EXPECT_EQ(jansson_loadInt(d.v, "o/x", 8), 1);
    // -3 wraps to 4294967296 - 3 = 4294967293.
    EXPECT_EQ(jansson_loadUInt(d.v, "i", 0), 4294967293u);
    EXPECT_EQ(jansson_loadUInt(d.v, "big", 0), 4000000000u);
    EXPECT_EQ(jansson_loadUInt(d.v, "none", 3000000000u), 3000000000u);
    EXPECT_EQ(jansson_loadBool(d.v, "b", 0), 1);
    EXPECT_EQ(jansson_loadArray(d.v, "a", nullptr), json_object_get(d.v, "a"));
    EXPECT_EQ(jansson_loadArray(d.v, "o", fallback), fallback);
    // Despite the name any type is returned, here a string. The fallback is used only when the
    // member is missing, whereas jansson_loadArray above also falls back on a wrong type.
    EXPECT_EQ(jansson_loadObject(d.v, "s", fallback), json_object_get(d.v, "s"));
    EXPECT_EQ(jansson_loadObject(d.v, "none", fallback), fallback);
    EXPECT_EQ(jansson_loadFloat(d.v, "r", 2.0f), 0.5f);
    EXPECT_EQ(jansson_loadFloat(d.v, "none", 2.0f), 2.0f);
    json_decref(fallback);
}

// The source is merged into the destination. In the jq expression it is the right operand, so its
// values win.
struct MergeCase {
    const char* source;
    const char* destination;
    const char* expected;  // jq -n --argjson a DESTINATION --argjson b SOURCE '$a * $b'
};

// Only two objects under the same key are merged member by member. Otherwise the source value
// replaces the old one whole, including null and arrays: [1,2] over [3,4,5] gives [1,2]. An empty
// source object removes nothing.
TEST(JSONUpdate, MatchesJqRecursiveMerge) {
    const MergeCase cases[] = {
        {R"({"a":{"x":1}})", R"({"a":{"y":2},"b":3})", R"({"a":{"y":2,"x":1},"b":3})"},
        {R"({"a":5})", R"({"a":{"y":2}})", R"({"a":5})"},
        {R"({"a":null})", R"({"a":{"y":2}})", R"({"a":null})"},
        {R"({})", R"({"a":1})", R"({"a":1})"},
        {R"({"a":1})", R"({})", R"({"a":1})"},
        {R"({"a":[1,2]})", R"({"a":[3,4,5]})", R"({"a":[1,2]})"},
        {R"({"a":{"b":{"c":1,"d":[1]}},"e":"s"})", R"({"a":{"b":{"c":2,"f":true},"g":0},"h":null})",
         R"({"a":{"b":{"c":1,"f":true,"d":[1]},"g":0},"h":null,"e":"s"})"},
        {R"({"a":{"b":1}})", R"({"a":7})", R"({"a":{"b":1}})"},
        {R"({"a":{}})", R"({"a":{"k":1}})", R"({"a":{"k":1}})"},
        {R"({"x":{"y":{"z":{"w":1}}}})", R"({"x":{"y":{"z":{"v":2},"u":3}}})",
         R"({"x":{"y":{"z":{"v":2,"w":1},"u":3}}})"},
        {R"({"a":{"b":{"c":1}}})", R"({"a":[{"b":2}]})", R"({"a":{"b":{"c":1}}})"},
        {R"({"t":true,"f":false,"n":1.5})", R"({"t":false,"f":true,"n":"str"})", R"({"t":true,"f":false,"n":1.5})"},
    };
    for (const auto& c : cases) {
        JsonDoc source(c.source);
        JsonDoc destination(c.destination);
        JsonDoc expected(c.expected);
        EXPECT_EQ(JSON_update(source.v, destination.v), 0) << c.source;
        EXPECT_TRUE(json_equal(destination.v, expected.v)) << c.source << " into " << c.destination << " gave "
                                                          << Dump(destination.v);
        // The first merge has already changed its destination, so the second function needs a
        // fresh one. The source serves both, and so must come through the first merge unchanged.
        JsonDoc twin(c.destination);
        EXPECT_EQ(jansson_update(source.v, twin.v), 0);
        EXPECT_TRUE(json_equal(twin.v, expected.v));
    }
}

// Values missing from the destination are added by reference. A later change inside a shared list
// or object therefore shows in both trees.
TEST(JSONUpdate, SharesSourceValuesInsteadOfCopying) {
    JsonDoc source(R"({"list":[1,2],"o":{"n":{"deep":1}}})");
    JsonDoc destination(R"({"o":{"m":1}})");
    ASSERT_EQ(JSON_update(source.v, destination.v), 0);
    json_t* list = json_object_get(source.v, "list");
    EXPECT_EQ(json_object_get(destination.v, "list"), list);
    // One reference is held by the source and one by the destination; json_object_get does not add
    // any.
    EXPECT_EQ(list->refcount, 2u);
    // "o" exists on both sides and is merged into, but its member "n" is new to the destination
    // and becomes the same node in both.
    EXPECT_EQ(JSON_getObject(destination.v, "o/n"), JSON_getObject(source.v, "o/n"));
}

// A null or non-object on either side gives -1.
TEST(JSONUpdate, RefusesNonObjectsAndChangesNothing) {
    JsonDoc destination(R"({"a":1})");
    JsonDoc array("[1]");
    const std::string before = Dump(destination.v);
    EXPECT_EQ(JSON_update(array.v, destination.v), -1);
    EXPECT_EQ(JSON_update(nullptr, destination.v), -1);
    EXPECT_EQ(JSON_update(destination.v, nullptr), -1);
    EXPECT_EQ(JSON_update(destination.v, array.v), -1);
    EXPECT_EQ(Dump(destination.v), before);
}

// {"k":{"k":...{"leaf":n}}} nested depth objects deep.
json_t* Nested(int depth, int leaf) {
    json_t* v = json_object();
    json_object_set_new(v, "leaf", json_integer(leaf));
    // Starts at 1 because the innermost object already counts as one level: depth 3 gives
    // {"k":{"k":{"leaf":n}}}. Each outer object takes over the reference to the inner one, so the
    // caller frees the result with one json_decref.
    for (int i = 1; i < depth; i++) {
        json_t* outer = json_object();
        json_object_set_new(outer, "k", v);
        v = outer;
    }
    return v;
}

// 60 levels merge without any output; 200 are refused with -2 and a logged message naming
// JSON_update.
TEST(JSONUpdate, DeepNestingIsRefusedBeforeAnythingChanges) {
    json_t* source = Nested(60, 1);
    json_t* destination = Nested(60, 2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(JSON_update(source, destination), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(json_equal(source, destination));
    json_decref(source);
    json_decref(destination);

    source = Nested(200, 1);
    // A shallow member that a merge could add before reaching the deep part. If the depth were
    // checked only on the way down, "top" might already be in the destination and the dumps would
    // differ.
    json_object_set_new(source, "top", json_integer(1));
    destination = Nested(200, 2);
    const std::string before = Dump(destination);
    testing::internal::CaptureStdout();
    EXPECT_EQ(JSON_update(source, destination), -2);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("JSON_update"), std::string::npos);
    EXPECT_EQ(Dump(destination), before);
    json_decref(source);
    json_decref(destination);
}

// A segment is a member name inside an object and an index inside an array. For "a.1.b" the steps
// are the array, its element {"b":7}, then 7. An index past the end or below zero gives null.
TEST(JSONDottedPath, WalksObjectsAndArrays) {
    JsonDoc d(R"({"a":[10,{"b":7}],"s":"x"})");
    EXPECT_EQ(json_integer_value(jansson_getPath(d.v, "a.1.b")), 7);
    EXPECT_EQ(json_integer_value(jansson_getPath(d.v, "a.0")), 10);
    EXPECT_EQ(json_integer_value(jansson_getPath(d.v, "a.x")), 10);  // no digits reads as 0
    EXPECT_EQ(jansson_getPath(d.v, "a.2"), nullptr);
    EXPECT_EQ(jansson_getPath(d.v, "a.-1"), nullptr);
    EXPECT_EQ(jansson_getPath(d.v, "s.x"), nullptr);
    EXPECT_EQ(jansson_getPath(d.v, "nope"), nullptr);
    // A trailing dot is ignored, and the empty path below yields the document itself, while a null
    // path yields null.
    EXPECT_EQ(jansson_getPath(d.v, "a."), json_object_get(d.v, "a"));
    EXPECT_EQ(jansson_getPath(d.v, ""), d.v);
    EXPECT_EQ(jansson_getPath(d.v, nullptr), nullptr);
    EXPECT_EQ(jansson_getPath(nullptr, "a"), nullptr);
}

// jansson_readString answers a missing or non-string member with an empty string, so its result
// can be used without a null test. js_getString returns null in those cases and needs one.
TEST(JSONWrappers, ParseFreeAndDirectStrings) {
    json_t* v = jansson_parse(R"({"s":"v","n":1})");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(jansson_parse("{bad"), nullptr);
    EXPECT_EQ(jansson_parse(nullptr), nullptr);

    EXPECT_STREQ(jansson_readString(v, "s"), "v");
    EXPECT_EQ(jansson_readString(v, "n"), g_jansson_EmptyString);
    EXPECT_STREQ(jansson_readString(v, "missing"), "");
    EXPECT_STREQ(jansson_readString(nullptr, "s"), "");
    EXPECT_STREQ(js_getString(v, "s"), "v");
    EXPECT_EQ(js_getString(v, "missing"), nullptr);
    EXPECT_EQ(js_getString(v, "n"), nullptr);

    // The extra reference keeps the string alive after its document is freed; the count drops from
    // 2 to 1, and the second jansson_free releases it.
    json_t* kept = json_incref(json_object_get(v, "s"));
    jansson_free(v);
    EXPECT_EQ(kept->refcount, 1u);
    jansson_free(kept);
    jansson_free(nullptr);
    jansson_free(json_true());  // static: ignored
    EXPECT_TRUE(json_is_true(json_true()));
}

TEST(JSONPrint, LogsTheIndentedDump) {
    JsonDoc d(R"({"a":1})");
    // One capture covers all three calls. The searches begin at ": " so that whatever the log puts
    // before it does not matter.
    testing::internal::CaptureStdout();
    JSON_Printf(d.v);
    JSON_Printf(nullptr);
    jansson_printf("label", d.v);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(": {\n \"a\": 1\n}\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find(": JSON_Printf: JSON is NULL\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find(": label: {\n \"a\": 1\n}\r\n"), std::string::npos) << out;
}

// The tests use relative paths and one counts the entries of the current folder, so each relies on
// the base fixture to start it in an empty folder.
class JSONFile : public TempFolderTest {};

TEST_F(JSONFile, DumpAndLoadThroughThePathRule) {
    // The folders are made first because a dump into a missing folder fails, as DumpFailures
    // shows.
    ASSERT_EQ(mkdir("apps", 0755), 0);
    ASSERT_EQ(mkdir("apps/x", 0755), 0);
    JsonDoc d(R"({"name":"Core","n":[1,2]})");
    EXPECT_EQ(jansson_dump_file(d.v, "apps//x///config.json", JSON_INDENT(1)), 0);
    EXPECT_EQ(ReadWholeFile("apps/x/config.json"), "{\n \"name\": \"Core\",\n \"n\": [\n  1,\n  2\n ]\n}");

    testing::internal::CaptureStdout();
    json_error_t error;
    json_t* back = jansson_load_file("apps//x//config.json", 0, &error);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_NE(back, nullptr) << error.text;
    EXPECT_TRUE(json_equal(back, d.v));
    // The logged path is the real proof that repeated slashes were collapsed, since a POSIX system
    // would open the doubled form just as well.
    EXPECT_NE(log.find(": Loading JSON file: apps/x/config.json\n"), std::string::npos) << log;
    json_decref(back);
}

TEST_F(JSONFile, DumpReplacesTheWholeFileAndLeavesNothingBeside) {
    // The old content is far longer than the new, so any bytes left over from it would show in the
    // comparison.
    ASSERT_TRUE(WriteWholeFile("state.json", std::string(5000, ' ') + "{\"old\":true}"));
    JsonDoc d(R"({"new":1})");
    EXPECT_EQ(jansson_dump_file(d.v, "state.json", JSON_COMPACT), 0);
    EXPECT_EQ(ReadWholeFile("state.json"), R"({"new":1})");
    // A temporary file left behind by the dump would raise this count to 2.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(".")) {
        (void)e;
        entries++;
    }
    EXPECT_EQ(entries, 1);
}

// -1 stands for a null or overlong argument, -2 for a value that cannot be encoded, -3 for a file
// that cannot be written.
TEST_F(JSONFile, DumpFailures) {
    JsonDoc d(R"({"a":1})");
    json_t* number = json_integer(5);
    EXPECT_EQ(jansson_dump_file(nullptr, "x.json", 0), -1);
    EXPECT_EQ(jansson_dump_file(d.v, nullptr, 0), -1);
    EXPECT_EQ(jansson_dump_file(d.v, std::string(2000, 'p').c_str(), 0), -1);
    EXPECT_EQ(jansson_dump_file(number, "x.json", 0), -2);  // a bare number needs JSON_ENCODE_ANY
    // Captured only to keep the expected log message out of the test output; the text is dropped.
    testing::internal::CaptureStdout();
    EXPECT_EQ(jansson_dump_file(d.v, "missing/x.json", 0), -3);
    testing::internal::GetCapturedStdout();
    // The failed encoding must not leave an empty or partial file behind.
    EXPECT_FALSE(std::filesystem::exists("x.json"));
    json_decref(number);
}

TEST_F(JSONFile, LoadFailuresAreReportedNotFatal) {
    ASSERT_TRUE(WriteWholeFile("bad.json", "{\"a\":\n  1,,}"));
    // Opening a FIFO for plain reading waits until a writer appears, and there is none here, so a
    // loader that did that would hang the test.
    ASSERT_EQ(mkfifo("fifo.json", 0600), 0);
    ASSERT_EQ(mkdir("dir.json", 0755), 0);
    json_error_t error;

    testing::internal::CaptureStdout();
    EXPECT_EQ(jansson_load_file("missing.json", 0, &error), nullptr);
    EXPECT_EQ(json_error_code(&error), json_error_cannot_open_file);
    EXPECT_STREQ(error.source, "missing.json");

    EXPECT_EQ(jansson_load_file("bad.json", 0, &error), nullptr);
    // The stray comma is on the second line of the text.
    EXPECT_EQ(error.line, 2);
    EXPECT_STREQ(error.source, "bad.json");

    // Neither may block or crash the loop.
    EXPECT_EQ(jansson_load_file("fifo.json", 0, &error), nullptr);
    EXPECT_EQ(jansson_load_file("dir.json", 0, nullptr), nullptr);
    EXPECT_EQ(jansson_load_file(nullptr, 0, &error), nullptr);
    EXPECT_EQ(json_error_code(&error), json_error_invalid_argument);
    const std::string log = testing::internal::GetCapturedStdout();
    // The loading message appears for failed loads too, so the log shows which path was attempted.
    EXPECT_NE(log.find("Loading JSON file: missing.json\n"), std::string::npos);
    EXPECT_NE(log.find("Loading JSON file: fifo.json\n"), std::string::npos);
}

}  // namespace
