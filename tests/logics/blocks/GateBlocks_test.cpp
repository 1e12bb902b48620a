// Gate and switching block types: truth tables and switching sequences pass by pass,
// with the inputs tied to test variables (or left unconnected) through each block's
// own input slots.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "VanuCore/Libs/File.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "tests/logics/blocks/BlockSteps.h"

namespace logics_test {
namespace {

class GateBlocksTest : public BlockStepsTest {
protected:
    static std::string Text(LogicsBlock* b) {
        void* p = nullptr;
        EXPECT_EQ(LogicsBlock_GetOutput(b, "STRING", "Output", &p), 1);
        return p != nullptr ? static_cast<wString*>(p)->text : "";
    }
};

constexpr u32 kAND = 201, kOR = 202, kXOR = 203, kNOT = 204, kToggle = 301, kDecSel = 302, kStrSel = 303,
              kInverter = 304, kOnOff = 308, kBits = 309, kHand0Auto = 311;

TEST_F(GateBlocksTest, EveryTypeIsBuiltUnderItsCode) {
    for (u32 code : {kAND, kOR, kXOR, kNOT, kToggle, kDecSel, kStrSel, kInverter, kOnOff, kBits, kHand0Auto}) {
        const LogicsBlockType* t = LogicsBlockType_Get(code);
        ASSERT_NE(t, nullptr) << code;
        EXPECT_NE(t->initialize, nullptr) << code;
        EXPECT_EQ(t->cycleDivider, 0) << code;
    }
}

// -1 leaves an input unconnected.
struct GateCase {
    u32 type;
    const char* constants;
    int a, b;
    u8 expected;
};

TEST_F(GateBlocksTest, TwoInputGatesFollowTheirTruthTables) {
    std::vector<GateCase> cases;
    // The plain tables, every combination of both inputs connected.
    for (int a = 0; a <= 1; a++) {
        for (int b = 0; b <= 1; b++) {
            cases.push_back({kAND, "{}", a, b, static_cast<u8>(a & b)});
            cases.push_back({kOR, "{}", a, b, static_cast<u8>(a | b)});
            cases.push_back({kXOR, "{}", a, b, static_cast<u8>(a ^ b)});
            cases.push_back({kAND, "{\"InvertOutput\":true}", a, b, static_cast<u8>(!(a & b))});
            cases.push_back({kOR, "{\"InvertInput1\":true,\"InvertInput2\":1}", a, b, static_cast<u8>(!a | !b)});
        }
    }
    const GateCase edges[] = {
        // An inverted unconnected Input2 makes AND a pass-through of Input1.
        {kAND, "{\"InvertInput2\":true}", 0, -1, 0},
        {kAND, "{\"InvertInput2\":true}", 1, -1, 1},
        {kAND, "{}", 1, -1, 0},
        {kOR, "{}", -1, -1, 0},
        {kOR, "{}", -1, 1, 1},
        {kXOR, "{}", -1, -1, 0},
        {kXOR, "{\"InvertOutput\":true}", -1, -1, 1},
        // Only exactly 1 is true for AND and OR, but NOT 2 is 0 and XOR compares values.
        {kAND, "{}", 2, 1, 0},
        {kOR, "{}", 2, 0, 0},
        {kAND, "{\"InvertInput1\":true}", 2, 1, 0},
        {kXOR, "{}", 2, 1, 1},
        // Constants of the wrong type take their default.
        {kAND, "{\"InvertOutput\":\"yes\",\"InvertInput1\":0}", 1, 1, 1},
    };
    cases.insert(cases.end(), std::begin(edges), std::end(edges));
    for (const GateCase& c : cases) {
        LogicsBlock* g = Make(c.type, c.constants);
        ASSERT_NE(g, nullptr);
        u8 a = static_cast<u8>(c.a), b = static_cast<u8>(c.b);
        if (c.a >= 0) Connect(g, "BOOL", "Input1", &a);
        if (c.b >= 0) Connect(g, "BOOL", "Input2", &b);
        LogicsBlock_Work(g, 1.0, -1);
        EXPECT_EQ(Bool(g), c.expected) << c.type << " " << c.constants << " a=" << c.a << " b=" << c.b;
    }
}

TEST_F(GateBlocksTest, PinsMatchOnlyByExactNameAndKind) {
    LogicsBlock* g = Make(kAND);
    void** slot = nullptr;
    void* out = nullptr;
    EXPECT_EQ(LogicsBlock_GetInput(g, "DEC", "Input1", &slot), 0);
    EXPECT_EQ(LogicsBlock_GetInput(g, "BOOL", "input1", &slot), 0);
    EXPECT_EQ(LogicsBlock_GetInput(g, "BOOL", "Input3", &slot), 0);
    EXPECT_EQ(LogicsBlock_GetOutput(g, "bool", "Output", &out), 0);
    EXPECT_EQ(LogicsBlock_GetOutput(g, "BOOL", "Output", &out), 1);
}

// NOT gives 0 for an unconnected input; the Inverter keeps what it had.
TEST_F(GateBlocksTest, NotAndInverterDifferOnlyWhileUnconnected) {
    struct Step {
        int input;  // -1 unconnected
        u8 notOut, inverterOut;
    };
    const Step steps[] = {{-1, 0, 0}, {0, 1, 1}, {-1, 0, 1}, {1, 0, 0}, {-1, 0, 0}, {2, 1, 1}, {-1, 0, 1}};
    LogicsBlock* n = Make(kNOT);
    LogicsBlock* v = Make(kInverter);
    u8 value = 0;
    for (size_t i = 0; i < std::size(steps); i++) {
        void** slot = nullptr;
        for (LogicsBlock* b : {n, v}) {
            ASSERT_EQ(LogicsBlock_GetInput(b, "BOOL", "Input", &slot), 1);
            *slot = steps[i].input < 0 ? nullptr : &value;
        }
        value = static_cast<u8>(steps[i].input);
        LogicsBlock_Work(n, 1.0, -1);
        LogicsBlock_Work(v, 1.0, -1);
        EXPECT_EQ(Bool(n), steps[i].notOut) << "step " << i;
        EXPECT_EQ(Bool(v), steps[i].inverterOut) << "step " << i;
    }
}

// Runs a ToggleSwitch at 64 passes a second with the input held for `press` seconds
// from t0, and then released for a second; the times of the passes where Output changed.
std::vector<double> ToggleTimes(LogicsBlock* s, double t0, double press) {
    u8 input = 0;
    void** slot = nullptr;
    EXPECT_EQ(LogicsBlock_GetInput(s, "BOOL", "Input", &slot), 1);
    *slot = &input;
    std::vector<double> times;
    u8 last = *[&] {
        void* p = nullptr;
        LogicsBlock_GetOutput(s, "BOOL", "Output", &p);
        return static_cast<u8*>(p);
    }();
    for (int i = 0; i < static_cast<int>((press + 1.0) * 64); i++) {
        const double t = t0 + i / 64.0;  // exact steps, about 50 a second
        input = t < t0 + press ? 1 : 0;
        LogicsBlock_Work(s, t, -1);
        void* p = nullptr;
        LogicsBlock_GetOutput(s, "BOOL", "Output", &p);
        if (*static_cast<u8*>(p) != last) times.push_back(t - t0);
        last = *static_cast<u8*>(p);
    }
    return times;
}

TEST_F(GateBlocksTest, ToggleSwitchTogglesOnceAfterMinTimeHeld) {
    struct Case {
        double press;
        size_t toggles;
    };
    for (const Case c : {Case{1.5, 0}, Case{3.0, 1}, Case{10.0, 1}}) {
        LogicsBlock* s = Make(kToggle, "{\"MinTime\":2}");
        const std::vector<double> times = ToggleTimes(s, 100.0, c.press);
        ASSERT_EQ(times.size(), c.toggles) << c.press;
        if (c.toggles == 1) {
            EXPECT_EQ(times[0], 2.0) << c.press;
        }
    }
    // A second press counts only after a release; each toggles once more.
    LogicsBlock* s = Make(kToggle, "{\"MinTime\":\"0.5\"}");
    EXPECT_EQ(ToggleTimes(s, 10.0, 1.0).size(), 1u);
    EXPECT_EQ(ToggleTimes(s, 20.0, 1.0).size(), 1u);
    EXPECT_EQ(Bool(s), 0);
}

TEST_F(GateBlocksTest, ToggleSwitchNeedsTwoPassesEvenWithMinTimeZeroAndIgnoresUnconnected) {
    LogicsBlock* s = Make(kToggle, "{\"MinTime\":0}");
    LogicsBlock_Work(s, 1.0, -1);  // unconnected: nothing
    u8 input = 1;
    Connect(s, "BOOL", "Input", &input);
    LogicsBlock_Work(s, 1.0, -1);
    EXPECT_EQ(Bool(s), 0);
    LogicsBlock_Work(s, 1.02, -1);
    EXPECT_EQ(Bool(s), 1);
    LogicsBlock_Work(s, 1.04, -1);
    EXPECT_EQ(Bool(s), 1);
}

TEST_F(GateBlocksTest, ToggleSwitchAndOnOffKeepTheirOutputAcrossARebuild) {
    for (u32 type : {kToggle, kOnOff}) {
        LogicsApp* app = nullptr;
        const std::string doc = Doc("[" + Block(1, type, ",\"constant\":{\"MinTime\":0}") + "]");
        ASSERT_EQ(Build(doc, &app), 0);
        LogicsBlock* b = LogicsApp_GetBlock(app, 1);
        EXPECT_EQ(Bool(b), 0);  // no storage file yet
        u8 one = 1;
        Connect(b, "BOOL", type == kToggle ? "Input" : "On", &one);
        for (int i = 0; i < 3; i++) LogicsBlock_Work(b, 1.0 + i * 0.02, -1);
        ASSERT_EQ(Bool(b), 1) << type;
        json_t* stored = nullptr;
        ASSERT_EQ(LogicsBlock_GetStorageValue(b, "output", &stored), 0);
        EXPECT_TRUE(json_is_true(stored));
        EXPECT_FALSE(b->saveNow);  // written within the storage interval, not at once
        b->saveNow = 1;
        LogicsBlock_Work(b, 2.0, -1);
        apps_.clear();
        LogicsApp_Dispose(app);

        ASSERT_EQ(Build(doc, &app), 0);
        EXPECT_EQ(Bool(LogicsApp_GetBlock(app, 1)), 1) << type;
        apps_.clear();
        LogicsApp_Dispose(app);
        ASSERT_EQ(File_Remove(("Logics/storage/" + BlockUUID(1) + ".json").c_str()), 0);
    }
}

TEST_F(GateBlocksTest, OnOffSetsClearsAndToggles) {
    struct Step {
        int on, off, trigger;  // -1 unconnected
        u8 output;
    };
    const Step steps[] = {
        {-1, -1, -1, 0}, {0, 0, 0, 0},  {0, 0, 1, 1},  {0, 0, 1, 1},  // one toggle per rising edge
        {0, 0, 0, 1},    {0, 0, 1, 0},  {0, 0, 0, 0},
        {1, 1, 0, 1},                                   // On wins over Off
        {1, 0, 1, 1},                                   // Trigger ignored while On
        {0, 0, 1, 0},    // its edge flag was not taken while On was 1: this pass toggles
        {1, 0, 0, 1},    // nor released while On is 1
        {0, 0, 1, 1},    // so this is no new edge
        {0, 1, 0, 0},    {0, 0, 2, 0},
        {0, 1, 1, 0},    // Trigger ignored while Off
        {0, 0, 1, 1},    // and its edge counts once Off is gone
        {0, -1, -1, 1},
    };
    LogicsBlock* o = Make(kOnOff);
    u8 on = 0, off = 0, trigger = 0;
    for (size_t i = 0; i < std::size(steps); i++) {
        const Step& s = steps[i];
        void** slot = nullptr;
        const std::pair<const char*, std::pair<int, u8*>> pins[] = {
            {"On", {s.on, &on}}, {"Off", {s.off, &off}}, {"Trigger", {s.trigger, &trigger}}};
        for (const auto& [name, v] : pins) {
            ASSERT_EQ(LogicsBlock_GetInput(o, "BOOL", name, &slot), 1);
            *slot = v.first < 0 ? nullptr : v.second;
            *v.second = static_cast<u8>(v.first);
        }
        LogicsBlock_Work(o, 1.0, -1);
        EXPECT_EQ(Bool(o), s.output) << "step " << i;
    }
    // The toggles by Trigger are not stored: the last On or Off was Off.
    json_t* stored = nullptr;
    ASSERT_EQ(LogicsBlock_GetStorageValue(o, "output", &stored), 0);
    EXPECT_TRUE(json_is_false(stored));
}

TEST_F(GateBlocksTest, DecimalSelectorHoldsInputsAndNeedsSelect) {
    LogicsBlock* s = Make(kDecSel, "{\"Input1\":3.5,\"Input2\":\"-7\"}");
    double in1 = 10, in2 = 20;
    u8 select = 1;
    LogicsBlock_Work(s, 1.0, -1);
    EXPECT_EQ(Out<double>(s, "DEC", "Output"), 0.0);  // Select unconnected
    Connect(s, "DEC", "Input1", &in1);
    LogicsBlock_Work(s, 1.0, -1);
    EXPECT_EQ(Out<double>(s, "DEC", "Output"), 0.0);
    Connect(s, "BOOL", "Select", &select);
    struct Step {
        u8 select;
        double expected;
    };
    // Input2 is unconnected and stands for its constant; Select 2 counts as set.
    for (const Step st : {Step{1, -7.0}, Step{0, 10.0}, Step{2, -7.0}}) {
        select = st.select;
        LogicsBlock_Work(s, 1.0, -1);
        EXPECT_EQ(Out<double>(s, "DEC", "Output"), st.expected) << int(st.select);
    }
    Connect(s, "DEC", "Input2", &in2);
    LogicsBlock_Work(s, 1.0, -1);
    EXPECT_EQ(Out<double>(s, "DEC", "Output"), 20.0);
    // A disconnected input keeps the last value it delivered.
    in2 = 30;
    LogicsBlock_Work(s, 1.0, -1);
    Connect(s, "DEC", "Input2", nullptr);
    in2 = 40;
    LogicsBlock_Work(s, 1.0, -1);
    EXPECT_EQ(Out<double>(s, "DEC", "Output"), 30.0);
}

TEST_F(GateBlocksTest, StringSelectorChoosesTextsAndCopiesOnlyChanges) {
    LogicsBlock* s = Make(kStrSel, "{\"Input1\":\"first\",\"Input2\":\"second\"}");
    LogicsBlock_Work(s, 1.0, -1);
    EXPECT_EQ(Text(s), "");  // Select unconnected
    u8 select = 0;
    Connect(s, "BOOL", "Select", &select);
    LogicsBlock_Work(s, 1.0, -1);
    EXPECT_EQ(Text(s), "first");
    select = 2;  // only exactly 1 picks Input2
    LogicsBlock_Work(s, 1.0, -1);
    EXPECT_EQ(Text(s), "first");
    select = 1;
    LogicsBlock_Work(s, 1.0, -1);
    EXPECT_EQ(Text(s), "second");

    wString in2;
    ASSERT_EQ(wString_Initialize(&in2, 8), 0);
    wString_Set(&in2, "a much longer wired text than the first");
    Connect(s, "STRING", "Input2", &in2);
    LogicsBlock_Work(s, 1.0, -1);
    EXPECT_EQ(Text(s), in2.text);
    void* p = nullptr;
    LogicsBlock_GetOutput(s, "STRING", "Output", &p);
    const char* buffer = static_cast<wString*>(p)->text;
    LogicsBlock_Work(s, 1.0, -1);  // same text: left untouched
    EXPECT_EQ(static_cast<wString*>(p)->text, buffer);
    wString_Set(&in2, "");
    LogicsBlock_Work(s, 1.0, -1);
    EXPECT_EQ(Text(s), "");
    wString_Dispose(&in2);

    LogicsBlock* bare = Make(kStrSel, "{\"Input1\":5}");  // a number is no text: empty
    Connect(bare, "BOOL", "Select", &select);
    select = 0;
    LogicsBlock_Work(bare, 1.0, -1);
    EXPECT_EQ(Text(bare), "");
}

TEST_F(GateBlocksTest, SixteenBitstateSpellsTheWordFromBit1) {
    LogicsBlock* b = Make(kBits);
    const std::string zeros = "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0";
    EXPECT_EQ(Text(b), zeros);
    LogicsBlock_Work(b, 1.0, -1);
    EXPECT_EQ(Text(b), zeros);

    void** slot = nullptr;
    for (const char* bad : {"Bit0", "Bit17", "bit1", "Bits", "Bit-1", "Input1"}) {
        EXPECT_EQ(LogicsBlock_GetInput(b, "BOOL", bad, &slot), 0) << bad;
    }
    EXPECT_EQ(LogicsBlock_GetInput(b, "DEC", "Bit1", &slot), 0);
    void** seven = nullptr;
    ASSERT_EQ(LogicsBlock_GetInput(b, "BOOL", "Bit07", &seven), 1);
    ASSERT_EQ(LogicsBlock_GetInput(b, "BOOL", "Bit7x", &slot), 1);
    EXPECT_EQ(slot, seven);

    u8 bits[16] = {};
    for (int k = 1; k <= 16; k++) Connect(b, "BOOL", ("Bit" + std::to_string(k)).c_str(), &bits[k - 1]);
    struct Case {
        std::vector<int> set;  // bit numbers set to 1
        const char* text;
    };
    const Case cases[] = {
        {{1, 16}, "1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1"},
        {{2, 3}, "0,1,1,0,0,0,0,0,0,0,0,0,0,0,0,0"},
        {{}, "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0"},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1"},
    };
    for (const Case& c : cases) {
        for (u8& v : bits) v = 0;
        for (int k : c.set) bits[k - 1] = 1;
        LogicsBlock_Work(b, 1.0, -1);
        EXPECT_EQ(Text(b), c.text);
    }
    // A value other than 1 is a clear bit; the text is rebuilt only when the word changes.
    for (u8& v : bits) v = 0;
    bits[4] = 2;
    LogicsBlock_Work(b, 1.0, -1);
    EXPECT_EQ(Text(b), zeros);
    void* p = nullptr;
    LogicsBlock_GetOutput(b, "STRING", "Output", &p);
    wString_Set(static_cast<wString*>(p), "marker");
    LogicsBlock_Work(b, 1.0, -1);
    EXPECT_EQ(Text(b), "marker");
}

TEST_F(GateBlocksTest, Hand0AutoFollowsOverridesThenInputsThenFallback) {
    // Inputs: absent from the map = unconnected. Expected: Hand, Off, Auto, Overriden, Value.
    struct Case {
        std::map<std::string, double> in;
        u8 hand, off, autoOut, overriden;
        double value;
    };
    const Case cases[] = {
        {{}, 1, 1, 1, 0, 2},
        {{{"HandInput", 0}, {"OffInput", 0}, {"AutoInput", 0}}, 0, 0, 1, 0, 2},
        {{{"AutoInput", 0}}, 1, 1, 0, 0, 1},
        {{{"HandInput", 0}, {"OffInput", 0}}, 0, 0, 1, 0, 2},
        {{{"HandInput", 0}}, 0, 1, 1, 0, 2},
        {{{"HandInput", 1}, {"OffInput", 1}}, 1, 0, 0, 0, 0},
        {{{"OffInput", 1}, {"AutoInput", 1}}, 0, 1, 0, 0, 1},
        {{{"AutoInput", 1}}, 0, 0, 1, 0, 2},
        {{{"HandOverride", 1}, {"OffOverride", 1}, {"AutoInput", 1}}, 1, 0, 0, 1, 0},
        {{{"OffOverride", 1}, {"AutoOverride", 1}}, 0, 1, 0, 1, 1},
        {{{"AutoOverride", 1}, {"OverrideValue", 0}}, 0, 0, 1, 1, 2},
        {{{"OverrideValue", 0}, {"AutoInput", 1}}, 1, 0, 0, 1, 0},
        {{{"OverrideValue", 1.9}}, 0, 1, 0, 1, 1},
        {{{"OverrideValue", 3.7}}, 0, 0, 1, 1, 3},
        {{{"OverrideValue", -0.5}}, 1, 0, 0, 1, 0},
        // A negative or NaN override is as if OverrideValue were unconnected.
        {{{"OverrideValue", -1}, {"OffInput", 1}}, 0, 1, 0, 0, 1},
        {{{"OverrideValue", -1}}, 1, 1, 1, 0, 2},
        {{{"OverrideValue", NAN}, {"HandInput", 0}, {"OffInput", 0}, {"AutoInput", 0}}, 0, 0, 1, 0, 2},
        {{{"HandOverride", 2}, {"HandInput", 2}, {"OffInput", 0}, {"AutoInput", 0}}, 0, 0, 1, 0, 2},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        LogicsBlock* h = Make(kHand0Auto);
        u8 flags[8] = {};
        double dec = 0;
        int n = 0;
        for (const auto& [name, v] : c.in) {
            if (name == "OverrideValue") {
                dec = v;
                Connect(h, "DEC", name.c_str(), &dec);
            } else {
                flags[n] = static_cast<u8>(v);
                Connect(h, "BOOL", name.c_str(), &flags[n++]);
            }
        }
        // Two passes: every pass starts from cleared outputs.
        LogicsBlock_Work(h, 1.0, -1);
        LogicsBlock_Work(h, 1.02, -1);
        EXPECT_EQ(Bool(h, "Hand"), c.hand) << "case " << i;
        EXPECT_EQ(Bool(h, "Off"), c.off) << "case " << i;
        EXPECT_EQ(Bool(h, "Auto"), c.autoOut) << "case " << i;
        EXPECT_EQ(Bool(h, "Overriden"), c.overriden) << "case " << i;
        EXPECT_EQ(Out<double>(h, "DEC", "Value"), c.value) << "case " << i;
        EXPECT_FALSE(std::signbit(Out<double>(h, "DEC", "Value"))) << "case " << i;
    }
}

// The gates wired by the document itself: Flag -> NOT -> AND(Input1), Flag -> AND(Input2).
TEST_F(GateBlocksTest, DocumentWiredGateChainRunsPassByPass) {
    const std::string blocks =
        "[" + Block(1, kConst, ",\"constant\":{\"Flag\":false}") + "," +
        Block(2, kNOT, ",\"input\":[" + Wire("BOOL", "Input", 1, "Flag") + "]") + "," +
        Block(3, kOR, ",\"input\":[" + Wire("BOOL", "Input1", 2, "Output") + "," + Wire("BOOL", "Input2", 1, "Flag") +
              "]") +
        "," + Block(4, kXOR, ",\"input\":[" + Wire("BOOL", "Input1", 3, "Output") + "]") + "]";
    LogicsApp* app = nullptr;
    ASSERT_EQ(Build(Doc(blocks), &app), 0);
    LogicsBlock* xorBlock = LogicsApp_GetBlock(app, 4);
    for (u8 flag : {0, 1, 0}) {
        Instance<Const>(app, 1)->flag = flag;
        LogicsApp_Pass(app, 1000);
        EXPECT_EQ(Bool(LogicsApp_GetBlock(app, 2)), !flag);
        EXPECT_EQ(Bool(xorBlock), 1);  // NOT x OR x, XOR an unconnected 0
    }
}

}  // namespace
}  // namespace logics_test
