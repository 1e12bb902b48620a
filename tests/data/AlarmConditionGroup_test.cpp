/*
 * Checks alarm conditions: trees of AND/OR groups whose leaves compare a device point with a fixed
 * value. Each test builds a tree from JSON with AlarmConditionGroup_Create, then evaluates it or
 * writes it back, and disposes of it. Evaluation reads the points at that moment through the
 * global look-up function g_AlarmConditionLeaf_GetPoint, so tests set a point first and can swap
 * the function to count reads. The remaining tests cover what Create drops, what it refuses and
 * how deep a tree may go.
 */
#include "VanuCore/data/AlarmConditionGroup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/virtual/VirtualFixtures.h"

namespace {

// Points of each type on one device of the point model.
class AlarmConditionTest : public VirtualTest {
protected:
    void SetUp() override {
        VirtualTest::SetUp();
        // In the cases below f takes FLOAT values, i I32, s STRING and b BOOL.
        device_ = MakeDevice("sensors", R"J([{"name":"f","type":10},{"name":"i","type":7},)J"
                                        R"J({"name":"s","type":12},{"name":"b","type":9}])J");
        ASSERT_NE(device_, nullptr);
    }
    void Set(const char* point, const char* value) {
        ComValue v = V(value);
        // A failed ASSERT leaves this helper only; the calling test goes on.
        ASSERT_GE(VirtualPoint_SetValue(Point(device_, point), &v), 0);
    }
    // Wraps one comparison in an AND group, so the result of the group is the result of that leaf.
    int Leaf(const char* point, const char* op, const char* value) {
        const std::string text = R"J({"logic":"AND","conditions":[{"point":")J" + Dest(device_, point) +
                                 R"J(","operator":")J" + op + R"J(","value":")J" + value + R"J("}]})J";
        JsonDoc doc(text.c_str());
        AlarmConditionGroup* group = nullptr;
        EXPECT_EQ(AlarmConditionGroup_Create(doc.v, &group), 0) << text;
        // A leaf that does not parse is dropped without an error, and the empty group evaluates to
        // 0. Without this check a mistyped case that expects 0 would pass.
        EXPECT_EQ(group->items.count, 1) << text;
        const int result = AlarmConditionGroup_Evaluate(group);
        AlarmConditionGroup_Dispose(group);
        return result;
    }
    VirtualDevice* device_ = nullptr;
};

// Two STRING or two BOOL values know only "==" and "!=". Ordering operators give 0 for them even
// where they seem to hold, as with "a" >= "a".
TEST_F(AlarmConditionTest, EveryOperatorOnEachPairOfTypes) {
    struct Case {
        const char* point;
        const char* current;
        const char* op;
        const char* value;
        int expected;
    } cases[] = {
        {"f", "FLOAT(21.50)", ">", "FLOAT(21.00)", 1},   {"f", "FLOAT(21.50)", "<", "FLOAT(21.00)", 0},
        {"f", "FLOAT(21.50)", ">=", "FLOAT(21.50)", 1},  {"f", "FLOAT(21.50)", "<=", "FLOAT(21.50)", 1},
        {"f", "FLOAT(21.50)", "==", "FLOAT(21.50)", 1},  {"f", "FLOAT(21.50)", "!=", "FLOAT(21.50)", 0},
        {"f", "FLOAT(21.50)", "==", "FLOAT(21.51)", 0},  {"f", "FLOAT(21.50)", "!=", "FLOAT(21.51)", 1},
        {"i", "I32(5)", ">", "I32(4)", 1},               {"i", "I32(5)", "<", "I32(4)", 0},
        {"i", "I32(5)", ">=", "I32(6)", 0},              {"i", "I32(5)", "<=", "I32(6)", 1},
        {"i", "I32(5)", "==", "FLOAT(5.00)", 1},         {"i", "I32(5)", "!=", "I32(5)", 0},
        {"s", "STRING(on)", "==", "STRING(on)", 1},      {"s", "STRING(on)", "!=", "STRING(on)", 0},
        {"s", "STRING(on)", "!=", "STRING(off)", 1},     {"s", "STRING(b)", ">", "STRING(a)", 0},
        {"s", "STRING(a)", "<", "STRING(b)", 0},         {"s", "STRING(a)", ">=", "STRING(a)", 0},
        {"b", "BOOL(True)", "==", "BOOL(True)", 1},      {"b", "BOOL(True)", "!=", "BOOL(False)", 1},
        {"b", "BOOL(True)", "==", "BOOL(False)", 0},     {"b", "BOOL(True)", ">", "BOOL(False)", 0},
        {"b", "BOOL(False)", "<=", "BOOL(True)", 0},
        // Mixed types compare as numbers: BOOL against a number is 1.0 or 0.0.
        {"b", "BOOL(True)", "==", "I32(1)", 1},          {"b", "BOOL(True)", ">", "FLOAT(0.50)", 1},
        // An operator that is not in the table means "==".
        {"f", "FLOAT(3.00)", "=>", "FLOAT(3.00)", 1},    {"f", "FLOAT(4.00)", "=>", "FLOAT(3.00)", 0},
    };
    for (const Case& c : cases) {
        Set(c.point, c.current);
        EXPECT_EQ(Leaf(c.point, c.op, c.value), c.expected) << c.current << " " << c.op << " " << c.value;
    }
}

TEST_F(AlarmConditionTest, EqualIsWithinOneTenThousandth) {
    ComValue v = V("FLOAT(0.00)");
    // Set directly, since the texts used here carry two decimals. The difference of 0.00004 is
    // below 0.0001, so the values count as equal, and "!=" uses the same tolerance.
    v.value.f32 = 21.50004f;
    ASSERT_GE(VirtualPoint_SetValue(Point(device_, "f"), &v), 0);
    EXPECT_EQ(Leaf("f", "==", "FLOAT(21.50)"), 1);
    EXPECT_EQ(Leaf("f", "!=", "FLOAT(21.50)"), 0);
    // The point model takes FLOATs within 0.01 as unchanged: step away first.
    Set("f", "FLOAT(0.00)");
    // Now 0.0003 away, which is outside the tolerance.
    v.value.f32 = 21.5003f;
    ASSERT_GE(VirtualPoint_SetValue(Point(device_, "f"), &v), 0);
    EXPECT_EQ(Leaf("f", "==", "FLOAT(21.50)"), 0);
    EXPECT_EQ(Leaf("f", "!=", "FLOAT(21.50)"), 1);
}

TEST_F(AlarmConditionTest, NaNPointIsNeitherEqualNorUnequal) {
    ComValue v = V("FLOAT(0.00)");
    v.value.f32 = std::nanf("");
    ASSERT_GE(VirtualPoint_SetValue(Point(device_, "f"), &v), 0);
    // Even "!=" gives 0, so a reading that is not a number cannot fulfil a condition with any of
    // the six operators.
    for (const char* op : {"==", "!=", ">", "<", ">=", "<="}) EXPECT_EQ(Leaf("f", op, "FLOAT(1.00)"), 0) << op;
}

TEST_F(AlarmConditionTest, MissingPointOrDeviceIsFalse) {
    // A missing point is not read as zero, or this comparison would be true.
    EXPECT_EQ(Leaf("nothere", "==", "FLOAT(0.00)"), 0);
    // The operator is "!=" because a missing device treated as "different" would make the group
    // true.
    JsonDoc doc(R"J({"logic":"OR","conditions":[{"point":"0a5c7e1b-2d34-4f61-9e8a-7b1c3d5e9f20.x",)J"
                R"J("operator":"!=","value":"FLOAT(1.00)"}]})J");
    AlarmConditionGroup* group = nullptr;
    ASSERT_EQ(AlarmConditionGroup_Create(doc.v, &group), 0);
    EXPECT_EQ(AlarmConditionGroup_Evaluate(group), 0);
    AlarmConditionGroup_Dispose(group);
}

// Counts look-ups on the way to the device manager.
int s_lookups = 0;
// Counts and then forwards, so evaluation still sees the real points.
int CountingGetPoint(const char* destination, VirtualPoint** out) {
    s_lookups++;
    return VirtualManager_GetPoint(destination, out);
}

// An OR ends at its first true item and an AND at its first false one. With true, false, false an
// OR reads one point; an AND of two true leaves has to read both. An empty group is false for
// either logic.
TEST_F(AlarmConditionTest, GroupsStopAtTheItemThatDecidesThem) {
    Set("f", "FLOAT(10.00)");
    const std::string f = Dest(device_, "f");
    auto leaf = [&](const char* op, const char* value) {
        return R"J({"point":")J" + f + R"J(","operator":")J" + op + R"J(","value":")J" + value + R"J("})J";
    };
    // The point stands at 10, so "> 5" holds and "< 5" does not.
    const std::string isTrue = leaf(">", "FLOAT(5.00)");
    const std::string isFalse = leaf("<", "FLOAT(5.00)");
    struct Case {
        std::string tree;
        int result;
        // The number of points read shows where evaluation stopped, which the result alone would
        // not reveal.
        int lookups;
    } cases[] = {
        {R"J({"logic":"OR","conditions":[)J" + isTrue + "," + isFalse + "," + isFalse + "]}", 1, 1},
        {R"J({"logic":"and","conditions":[)J" + isFalse + "," + isTrue + "]}", 0, 1},
        {R"J({"logic":"AND","conditions":[)J" + isTrue + "," + isTrue + "]}", 1, 2},
        {R"J({"logic":"OR","conditions":[)J" + isFalse + "," + isFalse + "]}", 0, 2},
        // A decided nested group ends its parent too: the leaf after it is not read.
        {R"J({"logic":"AND","conditions":[{"logic":"OR","conditions":[)J" + isFalse + "," + isFalse + "]}," + isTrue +
             "]}",
         0, 2},
        {R"J({"logic":"AND","conditions":[]})J", 0, 0},
        {R"J({"logic":"OR","conditions":[]})J", 0, 0},
    };
    // The real function is kept and put back at the end, because the pointer is global and other
    // tests use it.
    AlarmConditionLeaf_GetPointFunc real = g_AlarmConditionLeaf_GetPoint;
    g_AlarmConditionLeaf_GetPoint = CountingGetPoint;
    for (const Case& c : cases) {
        JsonDoc doc(c.tree.c_str());
        AlarmConditionGroup* group = nullptr;
        ASSERT_EQ(AlarmConditionGroup_Create(doc.v, &group), 0) << c.tree;
        // Cleared after the tree is built, so the count covers the evaluation alone.
        s_lookups = 0;
        EXPECT_EQ(AlarmConditionGroup_Evaluate(group), c.result) << c.tree;
        EXPECT_EQ(s_lookups, c.lookups) << c.tree;
        AlarmConditionGroup_Dispose(group);
    }
    g_AlarmConditionLeaf_GetPoint = real;
}

TEST(AlarmConditionGroup, BuildsWhatItCanAndWritesItBack) {
    struct Case {
        const char* in;
        // -2 means that "logic" is missing or not a text, -3 that "conditions" is missing or not
        // an array. An unknown logic word such as "xor" is accepted and becomes OR.
        int rc;
        const char* out;
    } cases[] = {
        {R"J({"conditions":[]})J", -2, nullptr},
        {R"J({"logic":1,"conditions":[]})J", -2, nullptr},
        {R"J({"logic":"AND"})J", -3, nullptr},
        {R"J({"logic":"AND","conditions":{}})J", -3, nullptr},
        {R"J({"logic":"xor","conditions":[]})J", 0, R"J({"conditions":[],"logic":"OR"})J"},
        // Leaves whose members are not all texts, or whose value does not parse, are dropped;
        // so is a nested group that does not build. Order is kept.
        {R"J({"logic":"And","conditions":[{"point":"a.b","operator":"=>","value":"BOOL(True)"},)J"
         R"J({"point":"a.b","operator":"<","value":"nonsense"},{"point":1,"operator":"<","value":"I32(1)"},)J"
         R"J({"logic":"OR"},7,{"logic":"OR","conditions":[{"point":"c.d","operator":"<=","value":"I32(-3)"}]}]})J",
         0,
         R"J({"conditions":[{"operator":"==","point":"a.b","value":"BOOL(True)"},)J"
         R"J({"conditions":[{"operator":"<=","point":"c.d","value":"I32(-3)"}],"logic":"OR"}],"logic":"AND"})J"},
    };
    for (const Case& c : cases) {
        JsonDoc doc(c.in);
        AlarmConditionGroup* group = nullptr;
        EXPECT_EQ(AlarmConditionGroup_Create(doc.v, &group), c.rc) << c.in;
        if (c.out == nullptr) {
            EXPECT_EQ(group, nullptr);
            continue;
        }
        // The text written back is normalised: "And" becomes "AND", and the unknown operator "=>"
        // becomes the "==" it was evaluated as. The result is a new reference to release.
        json_t* written = AlarmConditionGroup_ToJSON(group);
        EXPECT_EQ(Dump(written), c.out) << c.in;
        json_decref(written);
        AlarmConditionGroup_Dispose(group);
    }
    // Null input is refused before the output pointer is needed.
    EXPECT_EQ(AlarmConditionGroup_Create(nullptr, nullptr), -1);
}

// Puts the given number of groups around one leaf; 1 gives a single group that holds the leaf.
std::string Nested(int levels) {
    std::string text = R"J({"point":"a.b","operator":"==","value":"I32(1)"})J";
    for (int i = 0; i < levels; i++) text = R"J({"logic":"OR","conditions":[)J" + text + "]}";
    return text;
}

TEST(AlarmConditionGroup, TreesDeeperThanTheLimitAreRefusedWhole) {
    // Exactly the permitted depth still builds, and one level more does not.
    JsonDoc deepest(Nested(AlarmConditionGroup_MaxDepth).c_str());
    AlarmConditionGroup* group = nullptr;
    ASSERT_EQ(AlarmConditionGroup_Create(deepest.v, &group), 0);
    AlarmConditionGroup_Dispose(group);
    // The old pointer is stale after Dispose. Clearing it also lets the null check below show that
    // the refused call handed out nothing.
    group = nullptr;
    JsonDoc tooDeep(Nested(AlarmConditionGroup_MaxDepth + 1).c_str());
    // Excess depth fails the whole tree with -5, while a nested group with other errors is merely
    // left out of its parent. Dropping a deep branch would change the meaning of the alarm
    // unnoticed.
    EXPECT_EQ(AlarmConditionGroup_Create(tooDeep.v, &group), -5);
    EXPECT_EQ(group, nullptr);
    JsonDoc veryDeep(Nested(1000).c_str());
    EXPECT_EQ(AlarmConditionGroup_Create(veryDeep.v, &group), -5);
}

}  // namespace
