/*
 * These tests build logic applications from JSON text, run passes over them at given times and
 * check what reaches the points, the block instances and the log. Values travel from constant
 * blocks over wires into output blocks and on to device points, from points into input blocks,
 * over links straight between blocks, and through the pins of inline pages. Build turns the block
 * text into an application and records it in the fixture, whose module all applications share.
 * Applications go before the module and the base fixture's state, so a test that disposes one
 * itself also empties the fixture's list.
 */
#include "VanuCore/logics/blocks/PointBlocks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "VanuCore/logics/Logics.h"
#include "VanuCore/virtual/VirtualDevice.h"
#include "VanuCore/virtual/VirtualPoint.h"
#include "tests/logics/LogicsFixtures.h"
#include "tests/virtual/VirtualFixtures.h"

namespace logics_test {
namespace {

// Runs f with standard output redirected and returns what was printed. GoogleTest allows one
// stdout capture at a time, so f must not call Captured itself. Some tests drop the result and use
// it just to keep expected messages out of the test output.
std::string Captured(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Pastes blocks unchanged between the array brackets, so the caller supplies complete JSON objects
// separated by commas, with no comma at the end. The name "Main" is later expected as the first
// part of a page's full name.
std::string AppDoc(const std::string& blocks, const char* uuid = "11111111-2222-4333-8444-555555555555") {
    return std::string("{\"version\":3,\"file\":{\"uuid\":\"") + uuid + "\",\"name\":\"Main\",\"block\":[" + blocks +
           "]}}";
}

// The point model with a device per application, and the logic module record.
class PointBlocks : public VirtualTest {
protected:
    // The base fixture comes first because the module is opened on top of it. A fatal failure here
    // skips the test body, but GoogleTest still calls TearDown.
    void SetUp() override {
        VirtualTest::SetUp();
        ASSERT_EQ(OpenTestModule(&module_), 0);
    }
    // Undoes SetUp in reverse. The applications were initialized with the module and with devices
    // made by the tests, so they are disposed while both still exist.
    void TearDown() override {
        for (LogicsApp* app : apps_) LogicsApp_Dispose(app);
        CloseTestModule(&module_);
        VirtualTest::TearDown();
    }
    // An application of the blocks text on the device (null: none, as a page).
    LogicsApp* Build(const std::string& blocks, VirtualDevice* device,
                     const char* uuid = "11111111-2222-4333-8444-555555555555") {
        // Jansson returns a new reference, or null for malformed text. EXPECT reports a bad text
        // together with the blocks and goes on, so a slip in a hand-written block shows up here
        // first.
        json_t* doc = json_loads(AppDoc(blocks, uuid).c_str(), 0, nullptr);
        EXPECT_NE(doc, nullptr) << blocks;
        LogicsApp* app = nullptr;
        EXPECT_EQ(LogicsApp_Initialize(&module_, device, doc, nullptr, nullptr, &app), 0) << blocks;
        // Gives up this function's own reference; json_decref accepts null. Inline pages are built
        // in later passes, after this release, so the application may not rely on doc staying
        // alive through Build.
        json_decref(doc);
        // A failed build is not recorded, which keeps null out of the disposal loop in TearDown.
        // Callers check the returned pointer with ASSERT_NE before using it.
        if (app != nullptr) apps_.push_back(app);
        return app;
    }
    // Gives type and value in one string, with four decimals for a double: 4.25 reads
    // "DOUBLE(4.2500)". One comparison therefore checks the kind of the value as well.
    static std::string Text(const ComValue& v) { return ComValue_ToString(&v); }
    // The value starts uninitialized, so it is cleared before type and content are set.
    // ComValue_GetSize comes last, when both are in place.
    static ComValue Bool(bool flag) {
        ComValue v;
        ComValue_Clear(&v);
        v.type = ComValue_Type_BOOL;
        v.value.boolean = flag ? 1 : 0;
        ComValue_GetSize(&v);
        return v;
    }

    Logics module_;
    // The built applications, owned by the fixture. After disposing one by hand a test must clear
    // this list, or TearDown would dispose the same pointer again.
    std::vector<LogicsApp*> apps_;
};

// Each row builds one block on a device of its own, so the device's point count shows directly
// whether the settings produced a point.
TEST_F(PointBlocks, PointsAreCreatedFromTheSettings) {
    // Longer than the 128 characters that a point's text value is expected to keep, so the cut
    // becomes visible.
    const std::string longText(200, 'x');
    struct Case {
        u32 type;
        // The members of the block's "constant" object, without the braces; the loop adds them.
        std::string constant;
        // True expects exactly one point, false none. In the false rows the fields below are not
        // read, which is why their strings may be null.
        bool point;
        // In the rows that give a point, types 2, 4 and 6 expect 0 and types 3, 5 and 7 expect 1.
        u32 direction;
        // Null leaves the current value unchecked.
        const char* value;  // current value text of the new point
        const char* pulse;
        // Expected default value of the point. The row with "Pulse":true expects BOOL(False) here
        // although its "Value" is true; the rows without Pulse expect NONE().
        const char* fallback;
        // "LogInterval" is given in seconds and stored in milliseconds: 60 becomes 60000, 1.5
        // becomes 1500, and the negative -5 becomes 0.
        u64 logMS;
        const char* name;
    };
    const Case cases[] = {
        {2, "\"Scope\":3,\"Pulse\":true,\"Value\":true", true, 0, "BOOL(True)", "BOOL(True)", "BOOL(False)", 0, "NoName"},
        {2, "\"Scope\":4,\"Name\":\"Lamp\"", true, 0, "BOOL(False)", "NONE()", "NONE()", 0, "Lamp"},
        {4, "\"Scope\":5,\"Value\":2.5,\"Unit\":\"C\",\"LogInterval\":60", true, 0, "DOUBLE(2.5000)", "NONE()",
         "NONE()", 60000, "NoName"},
        {5, "\"Scope\":3,\"LogInterval\":-5", true, 1, nullptr, "NONE()", "NONE()", 0, "NoName"},
        {6, "\"Scope\":3,\"Value\":\"" + longText + "\"", true, 0, nullptr, "NONE()", "NONE()", 0, "NoName"},
        {3, "\"Scope\":3,\"Name\":\"Out\",\"LogInterval\":1.5", true, 1, nullptr, "NONE()", "NONE()", 1500, "Out"},
        {7, "\"Scope\":4", true, 1, nullptr, "NONE()", "NONE()", 0, "NoName"},
        // No Scope, Scope 0 to 2 and a Scope above 5 (taken as 0) give no point.
        {2, "\"Value\":true", false, 0, nullptr, nullptr, nullptr, 0, nullptr},
        {4, "\"Scope\":2", false, 0, nullptr, nullptr, nullptr, 0, nullptr},
        {5, "\"Scope\":1", false, 0, nullptr, nullptr, nullptr, 0, nullptr},
        {6, "\"Scope\":9", false, 0, nullptr, nullptr, nullptr, 0, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Devices of earlier rows are not removed inside the loop, so each row needs a fresh id.
        const std::string id = "device-" + std::to_string(n++);
        VirtualDevice* device = MakeDevice(id.c_str(), "[]");
        ASSERT_NE(device, nullptr);
        LogicsApp* app = Build(Block(1, c.type, ",\"constant\":{" + c.constant + "}"), device);
        ASSERT_NE(app, nullptr) << c.constant;
        // Has to be fatal: the code below dereferences the head of the point list, which is there
        // only when the count is 1.
        ASSERT_EQ(device->points.count, c.point ? 1 : 0) << c.constant;
        if (c.point) {
            auto* p = static_cast<VirtualPoint*>(device->points.head->item);
            EXPECT_STREQ(p->name, c.name) << c.constant;
            EXPECT_EQ(p->direction, c.direction) << c.constant;
            EXPECT_EQ(Text(p->pulse), c.pulse) << c.constant;
            EXPECT_EQ(Text(p->defaultValue), c.fallback) << c.constant;
            EXPECT_EQ(p->logInterval, c.logMS) << c.constant;
            if (c.value != nullptr) {
                EXPECT_EQ(Text(p->current), c.value) << c.constant;
            }
            if (c.type == 6) {
                // ComValue_ToString_ex gives the bare text without the type name, so it can be
                // compared with the first 128 characters of the setting.
                EXPECT_EQ(std::string(ComValue_ToString_ex(&p->current)), longText.substr(0, 128));
            }
            if (c.type == 4) {
                EXPECT_STREQ(p->unit, "C");
            }
        }
        // Disposed inside the loop rather than in TearDown, so that the device can be seen to lose
        // its point while the device itself still exists.
        LogicsApp_Dispose(app);
        apps_.clear();
        EXPECT_EQ(device->points.count, 0) << "the block's disposal destroys its point";
    }
}

// Blocks 2 and 3 publish the constant's Value and Flag, block 4 has a point but no wire, and block
// 6 publishes the text that block 5 takes from its page slot.
TEST_F(PointBlocks, OutputBlocksPublishTheirInputEveryPass) {
    VirtualDevice* device = MakeDevice("app", "[]");
    const std::string longText(200, 'y');
    const std::string blocks =
        Block(1, kConst, ",\"constant\":{\"Value\":4.25,\"Flag\":true}") + "," +
        Block(2, LogicsBlock_DecimalOutput, ",\"constant\":{\"Scope\":3,\"Name\":\"D\"},\"input\":[" +
                                                 Wire("DEC", "Value", 1, "Value") + "]") +
        "," +
        Block(3, LogicsBlock_BooleanOutput, ",\"constant\":{\"Scope\":3,\"Name\":\"B\"},\"input\":[" +
                                                 Wire("BOOL", "Value", 1, "Flag") + "]") +
        "," + Block(4, LogicsBlock_BooleanOutput, ",\"constant\":{\"Scope\":3,\"Name\":\"Idle\"}") + "," +
        Block(5, LogicsBlock_StringInput, ",\"constant\":{\"Name\":\"S\"}") + "," +
        Block(6, LogicsBlock_StringOutput, ",\"constant\":{\"Scope\":3,\"Name\":\"T\"},\"input\":[" +
                                                Wire("STRING", "Value", 5, "Value") + "]");
    LogicsApp* app = Build(blocks, device);
    ASSERT_NE(app, nullptr);
    // The string comes in through the input block's page slot, as from an enclosing page.
    wString text;
    ASSERT_EQ(wString_Initialize(&text, 16), 0);
    wString_Set(&text, longText.c_str());
    // The block keeps a pointer to this local string, not a copy made here, so text must stay
    // alive for as long as passes run.
    Instance<LogicsPointInput<wString>>(app, 5)->pageSlot = &text;
    VirtualPoint* idle = Point(device, "Idle");
    // Taken before the first pass, so the later comparison shows that the pass left the point
    // alone, whatever its starting value is.
    const std::string idleBefore = Text(idle->current);
    LogicsApp_Pass(app, 1000);
    EXPECT_EQ(Text(Point(device, "D")->current), "DOUBLE(4.2500)");
    EXPECT_EQ(Text(Point(device, "B")->current), "BOOL(True)");
    auto* out = Instance<LogicsPointOutput<wString>>(app, 6);
    // The block holds all 200 characters; the shortening to 128 shows only on the point.
    EXPECT_EQ(std::string(out->value.text), longText);
    EXPECT_EQ(std::string(ComValue_ToString_ex(&Point(device, "T")->current)), longText.substr(0, 128));
    // An unconnected Value input never writes: the point keeps what it had.
    EXPECT_EQ(Text(idle->current), idleBefore);
    auto* b = Instance<LogicsPointOutput<u8>>(app, 3);
    EXPECT_EQ(b->online, 0);
    EXPECT_EQ(b->error, 0);
    // A value changed on the point from outside is written back on the next pass.
    Point(device, "D")->current.value.f64 = 1.0;
    // The constant changes together with the point, so 7 on the point can come only from the
    // block's input, neither from the 1.0 set outside nor from the earlier 4.25.
    Instance<Const>(app, 1)->value = 7.0;
    LogicsApp_Pass(app, 1050);
    EXPECT_EQ(Text(Point(device, "D")->current), "DOUBLE(7.0000)");
    // The application goes before the string, because block 5 still points to it.
    LogicsApp_Dispose(app);
    apps_.clear();
    wString_Dispose(&text);
}

// Blocks 1 to 3 each have a point, block 4 has no settings at all. Values arrive at the points
// from outside and show in the blocks after the following pass.
TEST_F(PointBlocks, InputBlocksReadTheirPoint) {
    VirtualDevice* device = MakeDevice("app", "[]");
    const std::string blocks = Block(1, LogicsBlock_BooleanInput, ",\"constant\":{\"Scope\":3,\"Name\":\"In\"}") +
                               "," + Block(2, LogicsBlock_DecimalInput, ",\"constant\":{\"Scope\":3,\"Name\":\"Num\","
                                                                        "\"Value\":3}") +
                               "," + Block(3, LogicsBlock_StringInput, ",\"constant\":{\"Scope\":3,\"Name\":\"Txt\"}") +
                               "," + Block(4, LogicsBlock_DecimalInput);
    LogicsApp* app = Build(blocks, device);
    ASSERT_NE(app, nullptr);
    auto* in = Instance<LogicsPointInput<u8>>(app, 1);
    auto* num = Instance<LogicsPointInput<double>>(app, 2);
    auto* txt = Instance<LogicsPointInput<wString>>(app, 3);
    LogicsApp_Pass(app, 1000);
    // The first read takes the point's value over.
    EXPECT_EQ(in->value, 0);
    // The setting "Value":3 became the point's starting value, and the first pass carried it from
    // the point into the block.
    EXPECT_DOUBLE_EQ(num->value, 3.0);
    ComValue v = Bool(true);
    // Stands in for a value arriving at the point from outside. The block is looked at after the
    // next pass, since it picks up the point's value when it runs.
    EXPECT_EQ(VirtualPoint_ReceivedValue(Point(device, "In"), &v), 0);
    ComValue s;
    ComValue_Clear(&s);
    s.type = ComValue_Type_STRING;
    ComValue_SetString(&s, "hello", 0);
    EXPECT_EQ(VirtualPoint_ReceivedValue(Point(device, "Txt"), &s), 0);
    LogicsApp_Pass(app, 1050);
    EXPECT_EQ(in->value, 1);
    EXPECT_STREQ(txt->value.text, "hello");
    // Without Scope: no point, the value only from a page pin.
    auto* plain = Instance<LogicsPointInput<double>>(app, 4);
    EXPECT_EQ(plain->point, nullptr);
    // Three points for four blocks: block 4 added none.
    EXPECT_EQ(device->points.count, 3);
    double pin = 9.5;
    // From here the block reads through this pointer to a local variable, so no pass may run after
    // the test body ends.
    plain->pageSlot = &pin;
    LogicsApp_Pass(app, 1100);
    EXPECT_DOUBLE_EQ(plain->value, 9.5);
}

// Covers a matching link, a target of another kind, an unknown UUID and a text that is no UUID.
// The last two are expected to end in the same "Failed to find" message.
TEST_F(PointBlocks, LinkedInputsReadTheOutputBlockDirectly) {
    struct Case {
        u32 input;
        u32 target;  // block 2's type
        // The kind of the input block's own Value. It selects the branch below and is the kind
        // asked for when the link is resolved by hand.
        const char* kind;
        const char* link;  // null: block 2's UUID
        const char* log;
        bool error;
    };
    const Case cases[] = {
        {LogicsBlock_DecimalInput, LogicsBlock_DecimalOutput, "DEC", nullptr, "Logics_DecimalInput: Connected to linked block!", false},
        {LogicsBlock_BooleanInput, LogicsBlock_BooleanOutput, "BOOL", nullptr, "Logics_BooleanInput: Connected to linked block!", false},
        {LogicsBlock_StringInput, LogicsBlock_StringOutput, "STRING", nullptr, "Logics_StringInput: Connected to linked block!", false},
        {LogicsBlock_DecimalInput, LogicsBlock_BooleanOutput, "DEC", nullptr, "Logics_DecimalInput: Linked block is not a DEC!", true},
        {LogicsBlock_BooleanInput, LogicsBlock_DecimalOutput, "BOOL", nullptr, "Logics_BooleanInput: Linked block is not a BOOL!", true},
        {LogicsBlock_StringInput, LogicsBlock_StringOutput, "STRING", "00000000-0000-4000-8000-000000000099",
         "Logics_StringInput: Failed to find linked block!", true},
        {LogicsBlock_DecimalInput, LogicsBlock_DecimalOutput, "DEC", "not a uuid", "Logics_DecimalInput: Failed to find linked block!", true},
    };
    for (const Case& c : cases) {
        const std::string link = c.link != nullptr ? c.link : BlockUUID(2);
        // Block 3 (a test block of the kind) reads the input block 1 linked to output block 2.
        const std::string blocks =
            Block(1, c.input, ",\"constant\":{\"Scope\":1},\"link\":\"" + link + "\"") + "," + Block(2, c.target) +
            "," + Block(3, LogicsBlock_DecimalOutput, std::string(",\"input\":[") + Wire("DEC", "Value", 1, "Value") + "]");
        LogicsApp* app = nullptr;
        // Built without a device: Scope 1 creates no point, and a link between blocks of one
        // application needs none. The output is captured because block 3's wire asks for a DEC
        // Value during the build and so resolves a decimal link there.
        const std::string log = Captured([&] { app = Build(blocks, nullptr); });
        ASSERT_NE(app, nullptr);
        const bool dec = strcmp(c.kind, "DEC") == 0;
        if (dec) {
            EXPECT_TRUE(Has(log, c.log)) << log;
            auto* in = Instance<LogicsPointInput<double>>(app, 1);
            EXPECT_EQ(in->error, c.error ? 1 : 0);
            auto* consumer = Instance<LogicsPointOutput<double>>(app, 3);
            // With a good link the consumer's input is the address of block 2's own value, so
            // block 1 is bypassed and nothing is copied. With a failed link it is the address of
            // block 1's value, so the consumer still has something valid to read.
            double* expected = c.error ? &in->value : &Instance<LogicsPointOutput<double>>(app, 2)->value;
            EXPECT_EQ(consumer->input, expected);
        } else {
            // Other kinds: the link resolves when the Value of their own kind is asked for.
            LogicsBlock* b = LogicsApp_GetBlock(app, 1);
            void* address = nullptr;
            // Returns 1 even for a failed link, because the output itself exists. The failure
            // shows in the log and in the Error output instead.
            const std::string again = Captured([&] { EXPECT_EQ(LogicsBlock_GetOutput(b, c.kind, "Value", &address), 1); });
            EXPECT_TRUE(Has(again, c.log)) << again;
            u8* error = nullptr;
            // Fatal on failure, since error would still be null when it is dereferenced below.
            ASSERT_EQ(LogicsBlock_GetOutput(b, "BOOL", "Error", reinterpret_cast<void**>(&error)), 1);
            EXPECT_EQ(*error, c.error ? 1 : 0) << c.log;
        }
        LogicsApp_Dispose(app);
        apps_.clear();
    }
}

TEST_F(PointBlocks, LinkedValueFlowsAndAnErrorStopsTheInput) {
    // Two chains share constant 1. The good one runs 1, 2, 3, 4 through a link to output block 2;
    // the other links input 5 straight to the constant block, which is no decimal output, and
    // adder 6 reads the result.
    const std::string blocks =
        Block(1, kConst, ",\"constant\":{\"Value\":2}") + "," +
        Block(2, LogicsBlock_DecimalOutput, ",\"input\":[" + Wire("DEC", "Value", 1, "Value") + "]") + "," +
        Block(3, LogicsBlock_DecimalInput, ",\"constant\":{\"Scope\":1},\"link\":\"" + BlockUUID(2) + "\"") + "," +
        Block(4, kAdder, ",\"input\":[" + Wire("DEC", "A", 3, "Value") + "]") + "," +
        Block(5, LogicsBlock_DecimalInput, ",\"constant\":{\"Scope\":1},\"link\":\"" + BlockUUID(1) + "\"") + "," +
        Block(6, kAdder, ",\"input\":[" + Wire("DEC", "A", 5, "Value") + "]");
    LogicsApp* app = nullptr;
    const std::string log = Captured([&] { app = Build(blocks, nullptr); });
    ASSERT_NE(app, nullptr);
    EXPECT_TRUE(Has(log, "Logics_DecimalInput: Linked block is not a DEC!")) << log;
    LogicsApp_Pass(app, 1000);
    // Only A is wired, so the sum equals the linked value: 2 after one pass, and 5 after the one
    // that follows the change of the constant.
    EXPECT_DOUBLE_EQ(Instance<Adder>(app, 4)->sum, 2.0);
    Instance<Const>(app, 1)->value = 5.0;
    LogicsApp_Pass(app, 1050);
    EXPECT_DOUBLE_EQ(Instance<Adder>(app, 4)->sum, 5.0);
    // The failed link: Error set, the input's own Value (0) handed out and never changed.
    auto* failed = Instance<LogicsPointInput<double>>(app, 5);
    EXPECT_EQ(failed->error, 1);
    // A page slot would normally feed the input. With the failed link 3.0 must not get through, so
    // adder 6 stays at 0.
    double pin = 3.0;
    failed->pageSlot = &pin;
    LogicsApp_Pass(app, 1100);
    EXPECT_DOUBLE_EQ(Instance<Adder>(app, 6)->sum, 0.0);
}

// The two applications share no wire or link. The value goes from the constant to output block
// "Out", over the point connection to "In" on the other device, and from there into the adder.
TEST_F(PointBlocks, ApplicationsLinkThroughTheirPoints) {
    VirtualDevice* a = MakeDevice("A", "[]");
    VirtualDevice* b = MakeDevice("B", "[]");
    LogicsApp* first = Build(Block(1, kConst, ",\"constant\":{\"Value\":6.5}") + "," +
                                 Block(2, LogicsBlock_DecimalOutput, ",\"constant\":{\"Scope\":3,\"Name\":\"Out\"},"
                                                                     "\"input\":[" + Wire("DEC", "Value", 1, "Value") + "]"),
                             a, "11111111-2222-4333-8444-000000000001");
    LogicsApp* second = Build(Block(1, LogicsBlock_DecimalInput, ",\"constant\":{\"Scope\":3,\"Name\":\"In\"}") + "," +
                                  Block(2, kAdder, ",\"input\":[" + Wire("DEC", "A", 1, "Value") + "]"),
                              b, "11111111-2222-4333-8444-000000000002");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Connected after both builds, because the points "Out" and "In" come into being with their
    // blocks.
    ASSERT_EQ(VirtualDevice_ConnectPoint(a, "Out", Dest(b, "In").c_str()), 0);
    // Each round passes both applications at the current clock time and then lets the devices run.
    // Thirty rounds leave time for the connection to be made and the value to be delivered, which
    // a single pass would not ensure.
    for (int i = 0; i < 30; i++) {
        LogicsApp_Pass(first, Now());
        LogicsApp_Pass(second, Now());
        Run(100);
    }
    EXPECT_DOUBLE_EQ(Instance<Adder>(second, 2)->sum, 6.5);
    // The second value uses the connection already made, so it shows that later changes are
    // forwarded too and not just the first value.
    Instance<Const>(first, 1)->value = -1.25;
    for (int i = 0; i < 30; i++) {
        LogicsApp_Pass(first, Now());
        LogicsApp_Pass(second, Now());
        Run(100);
    }
    EXPECT_DOUBLE_EQ(Instance<Adder>(second, 2)->sum, -1.25);
}

// A page doubling its input: X (DEC in) feeds Adder A and B, Y (DEC out) publishes the sum;
// Flag (BOOL in) comes out as Back.
std::string DoublingPage(const std::string& extraBlocks = "") {
    // Both adder inputs are wired to block 1, so Y is X + X: 3 gives 6. The block names X, Flag, Y
    // and Back are the pin names the parent wires to. extraBlocks is added straight after block 5
    // and therefore has to begin with a comma.
    return "{\"version\":3,\"name\":\"Inner\",\"block\":[" +
           Block(1, LogicsBlock_DecimalInput, ",\"constant\":{\"Name\":\"X\"}") + "," +
           Block(2, kAdder, ",\"input\":[" + Wire("DEC", "A", 1, "Value") + "," + Wire("DEC", "B", 1, "Value") + "]") +
           "," + Block(3, LogicsBlock_DecimalOutput, ",\"constant\":{\"Name\":\"Y\"},\"input\":[" +
                          Wire("DEC", "Value", 2, "Sum") + "]") +
           "," + Block(4, LogicsBlock_BooleanInput, ",\"constant\":{\"Name\":\"Flag\"}") + "," +
           Block(5, LogicsBlock_BooleanOutput, ",\"constant\":{\"Name\":\"Back\"},\"input\":[" +
                     Wire("BOOL", "Value", 4, "Value") + "]") +
           extraBlocks + "]}";
}

TEST_F(PointBlocks, InlinePagePassesValuesInAndOutAndFollowsPageEnable) {
    // Block 1: constant 3 and the enable flag; block 2: the page; block 3 reads Y; block 4 reads Back.
    const std::string blocks =
        Block(1, kConst, ",\"constant\":{\"Value\":3,\"Flag\":true}") + "," +
        Block(2, LogicsBlock_InlinePage, ",\"constant\":{\"Name\":\"P\"},\"pageData\":" + DoublingPage() +
                                             ",\"input\":[" + Wire("DEC", "X", 1, "Value") + "," +
                                             Wire("BOOL", "PageEnable", 1, "Flag") + "," + Wire("BOOL", "Flag", 1, "Flag") + "]") +
        "," + Block(3, kAdder, ",\"input\":[" + Wire("DEC", "A", 2, "Y") + "]") + "," +
        Block(4, LogicsBlock_BooleanOutput, ",\"input\":[" + Wire("BOOL", "Value", 2, "Back") + "]");
    LogicsApp* app = nullptr;
    const std::string built = Captured([&] { app = Build(blocks, nullptr); });
    ASSERT_NE(app, nullptr);
    // While the parent is being built the page does not exist yet, so wires that start at its pins
    // find nothing. Blocks 3 and 4 stay unconnected until the first pass builds the page.
    EXPECT_TRUE(Has(built, "Logics_InlinePage_GetInputPtr: App is NULL")) << built;
    auto* page = Instance<LogicsInlinePage>(app, 2);
    auto* reader = Instance<Adder>(app, 3);
    auto* back = Instance<LogicsPointOutput<u8>>(app, 4);
    EXPECT_EQ(page->page, nullptr);
    EXPECT_EQ(reader->a, nullptr);
    std::string log = Captured([&] { LogicsApp_Pass(app, 1000); });
    ASSERT_NE(page->page, nullptr);
    EXPECT_TRUE(Has(log, "Searching for BooleanInput Flag")) << log;
    // The name comes from the parent's document and the page's own "name" member. The "P" in the
    // page block's settings is not part of it.
    EXPECT_STREQ(LogicsApp_GetFullName(page->page), "Main/Inner");
    // The page ran inside the pass, after it was built and wired: 3 doubled.
    EXPECT_EQ(page->pageError, 0);
    EXPECT_EQ(page->pageEnabled, 1);
    EXPECT_DOUBLE_EQ(reader->sum, 6.0);
    EXPECT_EQ(back->value, 1);
    // The parent's output drives the page's input block directly.
    auto* x = static_cast<LogicsPointInput<double>*>(LogicsApp_GetBlockByTypeAndName(page->page, LogicsBlock_DecimalInput, "X"));
    ASSERT_NE(x, nullptr);
    // Comparing addresses proves that no copy is kept in between: the page reads the constant
    // itself, so a changed constant counts in the very next pass, 10 giving 20.
    EXPECT_EQ(x->pageSlot, &Instance<Const>(app, 1)->value);
    Instance<Const>(app, 1)->value = 10.0;
    LogicsApp_Pass(app, 1050);
    EXPECT_DOUBLE_EQ(reader->sum, 20.0);
    // PageEnable false: the page goes, the reader's input is unconnected from then on.
    Instance<Const>(app, 1)->flag = 0;
    // The pass that sees the flag at 0 also removes the page. The readers must be disconnected in
    // the same pass, since their pointers led into blocks of the page and would otherwise dangle.
    Captured([&] { LogicsApp_Pass(app, 1100); });
    EXPECT_EQ(page->page, nullptr);
    EXPECT_EQ(page->pageEnabled, 0);
    EXPECT_EQ(reader->a, nullptr);
    EXPECT_EQ(back->input, nullptr);
    // With A unconnected the adder counts it as 0 instead of holding the last sum of 20.
    LogicsApp_Pass(app, 1150);
    EXPECT_DOUBLE_EQ(reader->sum, 0.0);
    // True again: a new page, rewired.
    Instance<Const>(app, 1)->flag = 1;
    // The new page is built, wired and run within this one pass. The constant is still 10, so the
    // reader is back at 20 at once.
    Captured([&] { LogicsApp_Pass(app, 1200); });
    ASSERT_NE(page->page, nullptr);
    EXPECT_NE(reader->a, nullptr);
    EXPECT_DOUBLE_EQ(reader->sum, 20.0);
}

TEST_F(PointBlocks, PagesNestAndAFailedBuildIsRetried) {
    // A page holding a page: the outer page's input X goes to the inner page and back out.
    const std::string inner = DoublingPage();
    // The outer page only hands X through: block 1 feeds the nested page and block 3 publishes
    // that page's Y. The doubling happens once, in the inner page.
    const std::string outer =
        "{\"version\":3,\"name\":\"Outer\",\"block\":[" +
        Block(1, LogicsBlock_DecimalInput, ",\"constant\":{\"Name\":\"X\"}") + "," +
        Block(2, LogicsBlock_InlinePage, ",\"pageData\":" + inner + ",\"input\":[" + Wire("DEC", "X", 1, "Value") + "]") +
        "," + Block(3, LogicsBlock_DecimalOutput, ",\"constant\":{\"Name\":\"Y\"},\"input\":[" +
                       Wire("DEC", "Value", 2, "Y") + "]") +
        // A point block inside a page: there is no device for it.
        "," + Block(4, LogicsBlock_BooleanInput, ",\"constant\":{\"Scope\":3}") + "]}";
    // Block 2 holds the nested pages, block 4 is enabled but has no page data, and block 5 has
    // page data but is disabled.
    const std::string blocks =
        Block(1, kConst, ",\"constant\":{\"Value\":1.5}") + "," +
        Block(2, LogicsBlock_InlinePage, ",\"pageData\":" + outer + ",\"input\":[" + Wire("DEC", "X", 1, "Value") + "]") +
        "," + Block(3, kAdder, ",\"input\":[" + Wire("DEC", "A", 2, "Y") + "]") + "," +
        Block(4, LogicsBlock_InlinePage, ",\"constant\":{\"Enabled\":true}") + "," +
        Block(5, LogicsBlock_InlinePage, ",\"constant\":{\"Enabled\":false},\"pageData\":" + inner);
    LogicsApp* app = nullptr;
    Captured([&] { app = Build(blocks, nullptr); });
    ASSERT_NE(app, nullptr);
    std::string log;
    // The passes run at 1000, 1050 and 1100. Their logs are joined because the device message may
    // come from whichever pass builds the outer page. The constant 1.5 doubled once gives the 3.0
    // expected below.
    for (int i = 0; i < 3; i++) log += Captured([&] { LogicsApp_Pass(app, 1000 + 50 * static_cast<u64>(i)); });
    EXPECT_TRUE(Has(log, "VirtualDevice not initialized!")) << log;
    // One pass builds the outer page, the next the inner one, the one after carries the value out.
    EXPECT_DOUBLE_EQ(Instance<Adder>(app, 3)->sum, 3.0);
    // Without "pageData": PageError on every enabled pass; a disabled page is not built.
    auto* missing = Instance<LogicsInlinePage>(app, 4);
    auto* disabled = Instance<LogicsInlinePage>(app, 5);
    // Checked after two more passes, to show that the error stays set and no page appears when the
    // build is tried again.
    for (int i = 0; i < 2; i++) {
        Captured([&] { LogicsApp_Pass(app, 2000 + 50 * static_cast<u64>(i)); });
        EXPECT_EQ(missing->pageError, 1);
        EXPECT_EQ(missing->page, nullptr);
    }
    EXPECT_EQ(disabled->page, nullptr);
    // Being disabled is no error, even though page data is present and the page was never built.
    EXPECT_EQ(disabled->pageError, 0);
    // A pin of another kind than the page's block is not found.
    void* address = nullptr;
    // Y exists on the page as a DEC output. Asked for as BOOL it gives 0, so kind and name must
    // both match.
    Captured([&] { EXPECT_EQ(LogicsBlock_GetOutput(LogicsApp_GetBlock(app, 2), "BOOL", "Y", &address), 0); });
}

}  // namespace
}  // namespace logics_test
