// The I/O board block types on a board link in memory: peripherals from stored
// records, board values set as the link would set them, outputs read from the
// peripherals' desired values.
#include "VanuCore/logics/blocks/IOBlocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/hardware/BoardFixture.h"
#include "tests/logics/LogicsFixtures.h"

namespace logics_test {
namespace {


using board_test::PioRecord;
using board_test::Settings;
using board_test::TypePart;

// Block type codes. Make puts one into the JSON document to choose the block it builds, and
// EveryTypeIsBuiltUnderItsCode looks each of them up directly.
constexpr u32 kDI = 101, kAI = 102, kDO = 103, kAO = 104, kRGB = 105, kIDO = 106;

// Each block gets an application of its own on one shared module and one shared board, so two
// blocks can contend for the same peripheral. Tests step a block with Run, feed the board's side
// with Report and read the block's side with Desired.
class IOBlocksTest : public board_test::BoardTest {
protected:
    // The records and the device settings have to be in storage before Open, which builds the
    // peripherals from them. The number in a file name is the index the tests later pass to
    // Hardware_GetPeripheral: /PIO/3.pio becomes index 3, the AO0 output.
    void SetUp() override {
        BoardTest::SetUp();
        ASSERT_EQ(OpenTestModule(&module_), 0);
        HWFS_MakeDir(&fs_, "/PIO");
        // The first argument is the save time and the third the channel. The 100 here is what the
        // measurement type test later sees replaced by the current clock.
        WriteFile("/PIO/0.pio", PioRecord(100, 2, 3, 1, "DI3", TypePart(2)));
        WriteFile("/PIO/1.pio", PioRecord(100, 5, 0, 1, "AI0", TypePart(5, 0)));
        WriteFile("/PIO/2.pio", PioRecord(100, 3, 1, 2, "DO1", TypePart(3)));
        WriteFile("/PIO/3.pio", PioRecord(100, 6, 0, 2, "AO0", TypePart(6)));
        WriteFile("/PIO/4.pio", PioRecord(100, 9, 0, 2, "INT/Logo", TypePart(9)));
        // This record carries channel 9, yet InternalOutputNeedsChannelOne reaches it with the
        // block constant Channel 1, so the two numbers must not be taken for the same thing.
        WriteFile("/PIO/5.pio", PioRecord(100, 3, 9, 2, "INT/A5V_OUT_ENABLE", TypePart(3)));
        WriteFile("/device", Settings(5000, 6, 0, "develop"));
        Open();
        ASSERT_EQ(hw_->peripherals.count, 6);
        // Start from Synced, so that a NeedSync seen later can be put down to the block under
        // test.
        for (u16 i = 0; i < 6; i++) Hardware_GetPeripheral(hw_, i)->syncState = PeripheralSyncState_Synced;
    }
    // Applications go first: disposing one clears the owner of the peripheral its block held,
    // which needs the board and the module still standing.
    void TearDown() override {
        for (LogicsApp* app : apps_) LogicsApp_Dispose(app);
        CloseTestModule(&module_);
        BoardTest::TearDown();
    }
    // Builds an application around one block and returns that block, or null when the build fails.
    // The last digit of the uuid is the number of applications held, so those alive together
    // differ as long as there are at most ten. The block belongs to its application; a test that
    // disposes one early must also take it off apps_, or TearDown would dispose it twice.
    LogicsBlock* Make(u32 type, const std::string& constants = "{}", int id = 1) {
        const std::string doc = "{\"version\":3,\"file\":{\"uuid\":\"11111111-2222-4333-8444-55555555555" +
                                std::to_string(apps_.size()) + "\",\"name\":\"Main\",\"block\":[" +
                                Block(id, type, ",\"constant\":" + constants) + "]}}";
        json_t* json = json_loads(doc.c_str(), 0, nullptr);
        LogicsApp* app = nullptr;
        EXPECT_EQ(LogicsApp_Initialize(&module_, nullptr, json, nullptr, nullptr, &app), 0) << doc;
        json_decref(json);
        if (app == nullptr) return nullptr;
        apps_.push_back(app);
        return LogicsApp_GetBlock(app, static_cast<u32>(id));
    }
    // Calls Work directly instead of going through an application pass, so the test alone decides
    // which block runs and when.
    static void Run(LogicsBlock* b) { b->ops.Work(b->instance, 0.0, 0); }
    // Stores the address of var in the block's input, not its value. The variable must outlive the
    // last Run, and changing it later changes the input without connecting again.
    static void Connect(LogicsBlock* b, const char* kind, const char* name, void* var) {
        void** slot = nullptr;
        ASSERT_EQ(LogicsBlock_GetInput(b, kind, name, &slot), 1) << kind << " " << name;
        *slot = var;
    }
    // The cast is unchecked: T has to fit the pin kind, u8 for BOOL and double for DEC. A failed
    // lookup is recorded and yields T{}, so the test goes on without reading through null.
    template <typename T>
    static T Out(LogicsBlock* b, const char* kind, const char* name) {
        void* p = nullptr;
        EXPECT_EQ(LogicsBlock_GetOutput(b, kind, name, &p), 1) << kind << " " << name;
        return p != nullptr ? *static_cast<T*>(p) : T{};
    }
    static u8 Bool(LogicsBlock* b, const char* name) { return Out<u8>(b, "BOOL", name); }
    static double Dec(LogicsBlock* b, const char* name) { return Out<double>(b, "DEC", name); }
    // What the board reports, as the link hands it over.
    void Report(u16 index, const char* text) {
        ComValue v = V(text);
        ASSERT_EQ(Peripheral_SetRemote(Hardware_GetPeripheral(hw_, index), &v), 0) << text;
    }
    // Reads value, the side a block writes. What Report sets is kept apart in remote, so the
    // wanted and the reported state can differ.
    std::string Desired(u16 index) { return Text(Hardware_GetPeripheral(hw_, index)->value); }

    Logics module_;
    std::vector<LogicsApp*> apps_;
};

// The PT1000 table has one entry per degree from -50 to 119: index 169 is -50 + 169 = 119. Between
// entries the result is interpolated, as 1192.05 ohms giving 49.5 shows. Resistances outside the
// table stop at its ends, 700 at -50 and 2000 at 119, and NaN comes out at the upper end.
TEST(IOBlocksLookup, ResistanceTablesGiveTheirTemperatures) {
    const struct {
        float ohms;
        float pt1000;
    } pt[] = {{1000.0f, 0.0f}, {1385.0f, 100.0f}, {1192.05f, 49.5f}, {700.0f, -50.0f},  {2000.0f, 119.0f},
              {803.1f, -50.0f}, {1456.8f, 119.0f}, {NAN, 119.0f},     {1077.9f, 20.0f}};
    for (const auto& c : pt) EXPECT_NEAR(Logics_AnalogInput_PT1000_Lookup(c.ohms), c.pt1000, 0.01f) << c.ohms;
    // This table goes in steps of five degrees: index 34 is -50 + 34 * 5 = 120. So 1011 ohms,
    // giving 2.5, lies halfway between the entries for 0 and 5 degrees.
    const struct {
        float ohms;
        float ni;
    } ni[] = {{1000.0f, 0.0f}, {1011.0f, 2.5f}, {1615.0f, 120.0f}, {500.0f, -50.0f}, {NAN, 120.0f}, {1586.0f, 115.0f}};
    for (const auto& c : ni) EXPECT_NEAR(Logics_AnalogInput_NI_1000_LG_Lookup(c.ohms), c.ni, 0.01f) << c.ohms;
    // The IEC 60751 characteristic at whole degrees, spot checks of the table itself.
    EXPECT_FLOAT_EQ(Logics_AnalogInput_PT1000_LookupTable[0], 803.1f);
    EXPECT_FLOAT_EQ(Logics_AnalogInput_PT1000_LookupTable[169], 1456.8f);
    EXPECT_EQ(Logics_AnalogInput_NI_1000_LG_LookupTable[34], 1615);
}

// Colons between the digits are skipped. A text that is too short or lacks the leading # gives
// black as a whole, while an unreadable pair costs just its own channel: #zz8000 keeps the green
// 0x80.
TEST(IOBlocksLookup, ColourTexts) {
    const struct {
        const char* text;
        u8 rgb[3];
    } cases[] = {{"#FF0000", {255, 0, 0}}, {"#12:34:56", {0x12, 0x34, 0x56}}, {"#FF00", {0, 0, 0}},
                 {"FF0000x", {0, 0, 0}},   {"#zz8000", {0, 0x80, 0}},        {"", {0, 0, 0}}};
    for (const auto& c : cases) {
        // Filled with 9 so that a call which leaves the output untouched on bad text fails the
        // comparison with zeros.
        u8 out[3] = {9, 9, 9};
        Logics_RGB_SetColor(out, c.text);
        EXPECT_EQ(Bytes(out, out + 3), Bytes(c.rgb, c.rgb + 3)) << c.text;
    }
}

TEST_F(IOBlocksTest, EveryTypeIsBuiltUnderItsCode) {
    for (u32 code : {kDI, kAI, kDO, kAO, kRGB, kIDO}) {
        const LogicsBlockType* t = LogicsBlockType_Get(code);
        ASSERT_NE(t, nullptr) << code;
        EXPECT_NE(t->initialize, nullptr) << code;
        EXPECT_EQ(t->cycleDivider, 0) << code;
    }
}

// The first block holds DI3, and the second gets Error and Output 0 although the board reports
// True on that channel. The three passes show that the refused block stays refused when it runs
// again.
TEST_F(IOBlocksTest, DigitalInputReadsItsChannelAndASecondBlockOnItReportsAnError) {
    LogicsBlock* first = Make(kDI, "{\"Channel\":259}");  // only the low 8 bits count: 3
    LogicsBlock* second = Make(kDI, "{\"Channel\":3}");
    Run(first);
    EXPECT_EQ(Bool(first, "Error"), 1);  // the board reported nothing yet
    Report(0, "BOOL(True)");
    Run(first);
    EXPECT_EQ(Bool(first, "Output"), 1);
    EXPECT_EQ(Bool(first, "Error"), 0);
    EXPECT_EQ(Bool(first, "Overriden"), 0);
    for (int pass = 0; pass < 3; pass++) {
        Run(second);
        EXPECT_EQ(Bool(second, "Error"), 1);
        EXPECT_EQ(Bool(second, "Output"), 0);
    }
    // No link: the failure state.
    Hardware* held = g_Hardware;
    // The link is missing for a single Run and is put back before the checks, so the rest of the
    // test and TearDown find the board again. The last report was True, so Output 0 means the old
    // reading is not kept.
    g_Hardware = nullptr;
    Run(first);
    g_Hardware = held;
    EXPECT_EQ(Bool(first, "Output"), 0);
    EXPECT_EQ(Bool(first, "Error"), 1);
}

// Driving and feedback are independent: the wanted value is written on the first Run, while Error
// stays 1 until the board has reported a value.
TEST_F(IOBlocksTest, DigitalOutputDrivesItsInputAndReportsTheBoardsFeedback) {
    LogicsBlock* b = Make(kDO, "{\"Channel\":1}");
    Run(b);
    EXPECT_EQ(Desired(2), "BOOL(False)");  // unconnected: false
    EXPECT_EQ(Bool(b, "Error"), 1);         // no feedback yet
    u8 input = 1;
    Connect(b, "BOOL", "Input", &input);
    Run(b);
    EXPECT_EQ(Desired(2), "BOOL(True)");
    Report(2, "BOOL(True)");
    Run(b);
    EXPECT_EQ(Bool(b, "Feedback"), 1);
    EXPECT_EQ(Bool(b, "Error"), 0);
    // The block owns the output while it lives; then the peripheral is free again.
    Peripheral* p = Hardware_GetPeripheral(hw_, 2);
    EXPECT_NE(p->owner, nullptr);
    // b points into this application and must not be used from here on; p stays usable because the
    // peripheral belongs to the board.
    LogicsApp_Dispose(apps_.back());
    apps_.pop_back();
    EXPECT_EQ(p->owner, nullptr);
}

// Raw carries the reading unchanged and Output the converted one. Types 3 and 7 go through the
// resistance tables, 10.0 becomes 50 under type 5 and 100 under type 6, and types 30 and 0 pass
// the reading through.
TEST_F(IOBlocksTest, AnalogInputConvertsBySensorType) {
    const struct {
        u32 sensorType;
        const char* reported;
        double raw;
        double output;
    } cases[] = {{3, "FLOAT(1000.0)", 1000.0, 0.0},  {3, "FLOAT(1385.0)", 1385.0, 100.0},
                 {7, "FLOAT(1011.0)", 1011.0, 2.5},   {5, "FLOAT(10.0)", 10.0, 50.0},
                 {6, "FLOAT(10.0)", 10.0, 100.0},     {30, "FLOAT(12.5)", 12.5, 12.5},
                 {0, "FLOAT(7.25)", 7.25, 7.25}};
    for (const auto& c : cases) {
        LogicsBlock* b = Make(kAI, "{\"Channel\":0,\"SensorType\":" + std::to_string(c.sensorType) + "}");
        Report(1, c.reported);
        Run(b);
        EXPECT_NEAR(Dec(b, "Raw"), c.raw, 1e-4) << c.sensorType;
        EXPECT_NEAR(Dec(b, "Output"), c.output, 1e-3) << c.sensorType;
        EXPECT_EQ(Bool(b, "Error"), 0);
        // The next case uses the same channel, so this block has to give AI0 up first.
        LogicsApp_Dispose(apps_.back());
        apps_.pop_back();
    }
}

// The stored record starts with measurement type 0 and sensor type 3 needs 1. The block corrects
// the record, stamps it with the current time, saves it and marks the peripheral for syncing to
// the board.
TEST_F(IOBlocksTest, AnalogInputWritesTheSensorsMeasurementTypeForTheBoard) {
    Peripheral* p = Hardware_GetPeripheral(hw_, 1);
    LogicsBlock* b = Make(kAI, "{\"Channel\":0,\"SensorType\":3}");  // PT1000: measurement type 1
    // Moves the clock so that the new save time differs from the time at which the fixture was set
    // up.
    clock_.realtimeMS += 1234;
    Run(b);
    auto* record = static_cast<Peripheral_AnalogInput*>(p->typeRecord);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->measurementType, 1);
    EXPECT_EQ(p->settings.saveTime, clock_.realtimeMS);
    EXPECT_EQ(p->syncState, PeripheralSyncState_NeedSync);
    const Bytes stored = FileBytes("/PIO/1.pio");
    // The whole file is compared, so apart from save time and measurement type each byte must be
    // as SetUp wrote it.
    const Bytes expect = PioRecord(clock_.realtimeMS, 5, 0, 1, "AI0", TypePart(5, 1));
    EXPECT_EQ(stored, expect);
    // A value of another type: the failure state.
    Report(1, "FLOAT(1000.0)");
    Run(b);
    EXPECT_EQ(Bool(b, "Error"), 0);
    // Assigned straight to remote, without Peripheral_SetRemote. Raw must then fall to 0 instead
    // of holding the 1000.0 read before.
    Hardware_GetPeripheral(hw_, 1)->remote = V("NONE()");
    Run(b);
    EXPECT_EQ(Bool(b, "Error"), 1);
    EXPECT_EQ(Dec(b, "Raw"), 0.0);
}

// The input is a double and the board value a 32-bit float. The report of 2.40 differs from the
// input of 2.5 on purpose: Feedback has to come from the board, not from the input.
TEST_F(IOBlocksTest, AnalogOutputWritesAFloatAndReadsItsFeedback) {
    LogicsBlock* b = Make(kAO, "{\"Channel\":0}");
    double input = 2.5;
    Connect(b, "DEC", "Input", &input);
    Report(3, "FLOAT(2.40)");
    Run(b);
    const ComValue& desired = Hardware_GetPeripheral(hw_, 3)->value;
    ASSERT_EQ(desired.type, ComValue_Type_FLOAT);
    EXPECT_FLOAT_EQ(desired.value.f32, 2.5f);
    EXPECT_NEAR(Dec(b, "Feedback"), 2.4, 1e-6);
    EXPECT_EQ(Bool(b, "Error"), 0);
}

// Byte 0 is the effect, bytes 1 and 2 the speed in milliseconds with the high byte first, byte 3
// the brightness, then three colour bytes for each of four LEDs. Speed 2.5 s is 2500 = 0x09C4, and
// 50 percent of 255 is 127.5, cut to 0x7F. The third LED is black because #FF00 is too short.
TEST_F(IOBlocksTest, RGBBuildsItsPattern) {
    LogicsBlock* b = Make(kRGB,
                          "{\"Channel\":0,\"Effect\":3,\"Speed\":2.5,\"Brightness\":50,\"Color_LED1\":\"#FF0000\","
                          "\"Color_LED2\":\"#00ff00\",\"Color_LED3\":\"#FF00\",\"Color_LED4\":\"#0000FF\"}");
    Run(b);
    const ComValue& v = Hardware_GetPeripheral(hw_, 4)->value;
    ASSERT_EQ(v.type, ComValue_Type_BUFFER);
    ASSERT_EQ(v.size, 16);
    EXPECT_EQ(Bytes(v.value.buffer, v.value.buffer + 16),
              (Bytes{0x03, 0x09, 0xC4, 0x7F, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF}));
    // A Speed input beyond the range is clamped to 60 s.
    double speed = 90.0;
    // A connected Speed replaces the constant. 90 s would be 90000 ms, too much for two bytes; the
    // limit of 60000 is 0xEA60.
    Connect(b, "DEC", "Speed", &speed);
    Run(b);
    EXPECT_EQ(v.value.buffer[1], 0xEA);
    EXPECT_EQ(v.value.buffer[2], 0x60);
    u8 active = 0;
    // Left unconnected, Activate counted as on. Connected and 0, it clears all 16 bytes, effect
    // and speed included.
    Connect(b, "BOOL", "Activate", &active);
    Run(b);
    EXPECT_EQ(Bytes(v.value.buffer, v.value.buffer + 16), Bytes(16, 0));
    // Channel 1 is "INT/Knob", which this board lacks; others name nothing.
    LogicsBlock* knob = Make(kRGB, "{\"Channel\":1}");
    LogicsBlock* none = Make(kRGB, "{\"Channel\":2}");
    // Neither block has a peripheral to drive; the point is that Work returns without one.
    Run(knob);
    Run(none);
}

// A block with the wrong channel reports Error and takes no ownership, so the correct block made
// afterwards can still claim the output while the wrong one is alive.
TEST_F(IOBlocksTest, InternalOutputNeedsChannelOne) {
    LogicsBlock* wrong = Make(kIDO, "{\"Channel\":0}");
    Run(wrong);
    EXPECT_EQ(Bool(wrong, "Error"), 1);
    EXPECT_EQ(Hardware_GetPeripheral(hw_, 5)->owner, nullptr);
    LogicsBlock* b = Make(kIDO);  // Channel defaults to 1
    u8 on = 1;
    Connect(b, "BOOL", "Input", &on);
    Report(5, "BOOL(True)");
    Run(b);
    EXPECT_EQ(Desired(5), "BOOL(True)");
    EXPECT_EQ(Bool(b, "Feedback"), 1);
    EXPECT_EQ(Bool(b, "Error"), 0);
}

// The block holds the peripheral at index 5 when the board shrinks to five entries. The next Run
// must notice that it is gone instead of using what it kept from the first Run.
TEST_F(IOBlocksTest, ABlockWhosePeripheralGoesAwaySearchesAgain) {
    LogicsBlock* b = Make(kIDO);
    Run(b);
    ASSERT_NE(Hardware_GetPeripheral(hw_, 5)->owner, nullptr);
    // The board's newer settings drop the last peripheral under the block.
    Deliver(ComMessage_Type_Request, "Device", Settings(9000, 5, 0, "develop"));
    // Without the drop the Run below would still find its old peripheral and test nothing.
    ASSERT_EQ(hw_->peripherals.count, 5);
    Run(b);
    EXPECT_EQ(Bool(b, "Error"), 1);
    EXPECT_EQ(Bool(b, "Feedback"), 0);
}

}  // namespace
}  // namespace logics_test
