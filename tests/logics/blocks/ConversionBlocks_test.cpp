// Conversion blocks through the runtime: texts appear on pulse cycles only, Memory
// keeps its value in the block's storage across a rebuild.
#include "VanuCore/logics/blocks/ConversionBlocks.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "VanuCore/Libs/File.h"
#include "tests/logics/blocks/WiredBlockSteps.h"

namespace logics_test {
namespace {

// Drives one block at a time through runtime passes and compares its outputs with tables of
// expected values. Make builds the block with its constants and wired inputs, the setters change
// or unplug those inputs, PassAt runs a pass at the given second, and only then are the outputs
// read. The text producers react on pulse passes alone, so their tests step in whole seconds
// unless they probe the gap between pulses; Converter and Memory react on any pass. Memory's value
// also outlives the block through its storage file.
constexpr u32 kSecondsToString = 501, kConverter = 503, kTimeToString = 504, kMemory = 505, kConcat = 506;

class ConversionBlocks : public WiredBlockSteps {};

TEST_F(ConversionBlocks, TextProducersRunOnPulseCyclesOnly) {
    for (u32 code : {kSecondsToString, kTimeToString, kConcat}) {
        EXPECT_EQ(LogicsBlockType_Get(code)->cycleDivider, 1) << code;
    }
    for (u32 code : {kConverter, kMemory}) EXPECT_EQ(LogicsBlockType_Get(code)->cycleDivider, 0) << code;
    Make(kSecondsToString, "{}", {{"DEC", "Input"}});
    Set("Input", 5);
    PassAt(10);  // the first pass is pulse 1
    EXPECT_EQ(OutText(), "5s");
    // The new input is already present at 10.5, but that pass is no pulse, so the text waits until
    // 11.
    Set("Input", 7);
    PassAt(10.5);
    EXPECT_EQ(OutText(), "5s");
    PassAt(11);
    EXPECT_EQ(OutText(), "7s");
}

// Once a unit is shown, every smaller one follows even when zero, as in 3601 giving "1h 0m 1s";
// fractions are cut, not rounded. The cap is 4294967295 s: 49710 days leave 23295 s, which is 6h
// 28m 15s.
TEST_F(ConversionBlocks, SecondsToStringLeavesOutLeadingZeroUnitsAndSaturates) {
    struct Case {
        double seconds;
        const char* text;
    };
    const Case cases[] = {
        {59.9, "59s"},           {0, "0s"},         {60, "1m 0s"},           {3601, "1h 0m 1s"},
        {86400, "1d 0h 0m 0s"},  {90061, "1d 1h 1m 1s"},
        // NaN and negatives are no time; past the 32-bit range the largest duration.
        {-1, "0s"},              {kNaN, "0s"},      {-kInf, "0s"},           {1e12, "49710d 6h 28m 15s"},
        {kInf, "49710d 6h 28m 15s"}, {4294967295.0, "49710d 6h 28m 15s"},
    };
    for (const Case& c : cases) {
        // A new block for each case makes its first pass a pulse and leaves no earlier text that
        // could match by chance.
        Make(kSecondsToString, "{}", {{"DEC", "Input"}});
        Set("Input", c.seconds);
        PassAt(1);
        EXPECT_EQ(OutText(), c.text) << c.seconds;
    }
    // An input that was never connected leaves the text empty, which is different from a connected
    // 0 and its "0s".
    Make(kSecondsToString, "{}", {{"DEC", "Input"}});
    Dec("Input", kUnplug);
    PassAt(1);
    EXPECT_EQ(OutText(), "");
}

// The order of preference is Boolean, Decimal, String, and being connected is what counts: a
// Boolean of 0 still wins over Decimal 0.5. One block runs through all the steps, so each result
// must also replace the one before it.
TEST_F(ConversionBlocks, ConverterConvertsTheFirstConnectedInputWhenItChanges) {
    struct Step {
        int boolean;         // -1 unconnected
        double decimal;      // kUnplug
        const char* string;  // null unconnected
        int outBool;
        double outDec;
        const char* outText;
    };
    const Step steps[] = {
        {-1, kUnplug, nullptr, 0, 0, ""},     // nothing connected
        {1, kUnplug, nullptr, 1, 1, "true"},  {0, 0.5, nullptr, 0, 0, "false"},  // Decimal ignored
        {-1, 0.5, nullptr, 0, 0.5, "0.5000"}, {-1, 2, "x", 1, 2, "2.0000"},      // String ignored
        {-1, kUnplug, "TRUE", 1, 1, "TRUE"},  {-1, kUnplug, "2.5", 0, 2.5, "2.5"},
        {-1, kUnplug, "true", 1, 1, "true"},  {-1, kUnplug, "abc", 0, 0, "abc"},
        {-1, kUnplug, "-3x", 0, -3, "-3x"},   {-1, kNaN, nullptr, 0, kNaN, "nan"},
    };
    Make(kConverter, "{}", {{"BOOL", "Boolean"}, {"DEC", "Decimal"}, {"STRING", "String"}});
    for (size_t i = 0; i < std::size(steps); i++) {
        const Step& s = steps[i];
        Flag("Boolean", s.boolean);
        Dec("Decimal", s.decimal);
        Plug("STRING", "String", s.string != nullptr);
        if (s.string != nullptr) SetText("String", s.string);
        // Steps of 20 ms fall between pulses, which works because this block has no divider.
        PassAt(1 + i * 0.02);
        EXPECT_EQ(OutBool("Boolean"), s.outBool) << "step " << i;
        // The last step expects NaN, which a plain equality check would never accept.
        EXPECT_TRUE(Same(OutDec("Decimal"), s.outDec)) << "step " << i << " " << OutDec("Decimal");
        EXPECT_EQ(OutText("String"), s.outText) << "step " << i;
    }
}

TEST_F(ConversionBlocks, TimeToStringFormatsTheWallClockOrTheTimeInput) {
    // Fixes the local zone, so the local-time cases don't depend on the machine: in January it is
    // one hour ahead of UTC, hence 09:00 beside 08:00:01.
    ScopedTimeZone zone(kCentralEuropeTZ);
    struct Case {
        const char* constants;
        double time;  // kUnplug: the wall clock
        const char* text;
    };
    // Expands to 600 + 300 + 4 + 200 = 1104 characters, as %Y becomes 1970. The string must
    // outlive the table, which keeps only a pointer to its text.
    const std::string tooLong = "{\"UTC\":true,\"Format\":\"" + std::string(600, 'x') + std::string(300, 'y') +
                                "%Y" + std::string(200, 'z') + "\"}";
    const Case cases[] = {
        {"{\"Format\":\"%Y\"}", kUnplug, "2027"},  // the manual wall clock: 2027-01-15 08:00:01 UTC
        {"{\"Format\":\"%H:%M:%S\",\"UTC\":true}", kUnplug, "08:00:01"},
        {"{\"Format\":\"%H:%M\"}", kUnplug, "09:00"},
        {"{\"Format\":\"%H:%M\",\"UTC\":true}", 0, "00:00"},
        {"{\"Format\":\"%H:%M\"}", 0, "01:00"},
        {"{\"Format\":\"%Y-%m-%d %H:%M:%S\",\"UTC\":1}", -1, "1969-12-31 23:59:59"},
        {"{\"Format\":\"%S\",\"UTC\":1}", 59.9, "59"},
        {"{\"UTC\":true}", 0, ""},  // an empty format
        {tooLong.c_str(), 0, ""},   // longer than 1024 bytes: no text rather than a broken one
    };
    for (const Case& c : cases) {
        Make(kTimeToString, c.constants, {{"DEC", "Time"}});
        Dec("Time", c.time);
        PassAt(1);
        EXPECT_EQ(OutText("String"), c.text) << c.constants << " " << c.time;
    }
    // 2200000000 is past the largest 32-bit time_t, so this date is checked only where the type is
    // wider.
    if (sizeof(time_t) >= 8) {
        Make(kTimeToString, "{\"Format\":\"%Y-%m-%d\",\"UTC\":true}", {{"DEC", "Time"}});
        Set("Time", 2200000000.0);
        PassAt(1);
        EXPECT_EQ(OutText("String"), "2039-09-18");
    }
}

TEST_F(ConversionBlocks, TimeToStringKeepsItsTextForATimeItCannotShow) {
    Make(kTimeToString, "{\"Format\":\"%Y\",\"UTC\":true}", {{"DEC", "Time"}});
    Set("Time", 0);
    PassAt(1);
    ASSERT_EQ(OutText("String"), "1970");
    double t = 2;
    for (double bad : {kNaN, kInf, -kInf, 1e30}) {
        Set("Time", bad);
        // Each bad time gets a whole second and so a pulse; between pulses the old text would stay
        // anyway and the test would prove nothing.
        PassAt(t++);
        EXPECT_EQ(OutText("String"), "1970") << bad;
    }
}

TEST_F(ConversionBlocks, TimeToStringHoldsTheLastConnectedFormatAndUTC) {
    ScopedTimeZone zone(kCentralEuropeTZ);
    Make(kTimeToString, "{\"Format\":\"%H\"}", {{"DEC", "Time"}, {"STRING", "Format"}, {"BOOL", "UTC"}});
    Set("Time", 0);
    Plug("STRING", "Format", false);
    Flag("UTC", -1);
    PassAt(1);
    EXPECT_EQ(OutText("String"), "01");
    Plug("STRING", "Format", true);
    SetText("Format", "%H:%M");
    Flag("UTC", 1);
    PassAt(2);
    EXPECT_EQ(OutText("String"), "00:00");
    // After unplugging, the last wired values stay in force, not the constants: 3600 s gives
    // "01:00" in UTC with the wired format, where the constants would give a local "02".
    Plug("STRING", "Format", false);
    Flag("UTC", -1);
    Set("Time", 3600);
    PassAt(3);
    EXPECT_EQ(OutText("String"), "01:00");
}

// An unconnected Store counts as storing and an unconnected Value changes nothing. Output and
// storage are checked apart because they part ways for NaN and infinity: the output shows them
// while storage keeps the last finite value, 6.
TEST_F(ConversionBlocks, MemoryHoldsWhileStoreIsZeroAndStoresOnlyFiniteValues) {
    struct Step {
        double value;  // kUnplug
        int store;     // -1 unconnected
        double output, stored;
    };
    const Step steps[] = {
        {5, -1, 5, 5},     {6, 1, 6, 6},     {7, 0, 6, 6},    // Store 0: held
        {kUnplug, 1, 6, 6},
        {kNaN, 1, kNaN, 6},                                  // shown, never stored
        {kNaN, 1, kNaN, 6},                                  // NaN after NaN: no change
        {kInf, 2, kInf, 6},  {8, 1, 8, 8},
    };
    Make(kMemory, "{}", {{"DEC", "Value"}, {"BOOL", "Store"}}, ",\"storageInterval\":1");
    EXPECT_EQ(OutDec("Value"), 0);  // no storage yet
    for (size_t i = 0; i < std::size(steps); i++) {
        const Step& s = steps[i];
        Dec("Value", s.value);
        Flag("Store", s.store);
        // Taken before the pass for step 5, the second NaN in a row. NaN compares unequal to
        // itself, so a plain comparison would see a change on every pass and mark the block for
        // writing again and again.
        const int dirtyBefore = block_->dirty;
        PassAt(10 + i * 2.0);
        EXPECT_TRUE(Same(OutDec("Value"), s.output)) << "step " << i << " " << OutDec("Value");
        EXPECT_TRUE(Same(Stored("value"), s.stored)) << "step " << i;
        if (i == 5) {
            EXPECT_EQ(block_->dirty, dirtyBefore) << "NaN after NaN marks nothing to write";
        }
    }
    PassAt(40);  // the storage interval has passed: written
    EXPECT_EQ(StoredInFile("value"), 8);
    Rebuild();
    // Read before any pass has run, so the 8 can only come from storage.
    EXPECT_EQ(OutDec("Value"), 8);
    // A restart with Store 0 keeps the restored value.
    Dec("Value", 1);
    Flag("Store", 0);
    PassAt(41);
    EXPECT_EQ(OutDec("Value"), 8);
}

// The file is put in place after the first build and read by Rebuild. Text that is no number falls
// back to 0, while a number written as text, "2.5", is accepted.
TEST_F(ConversionBlocks, MemoryStartsAtZeroWithoutReadableStorage) {
    Make(kMemory, "{}", {{"DEC", "Value"}});
    ASSERT_TRUE(WriteWholeFile("Logics/storage/" + BlockUUID(1) + ".json", "{\"value\":\"many\"}"));
    Rebuild();
    EXPECT_EQ(OutDec("Value"), 0);
    ASSERT_TRUE(WriteWholeFile("Logics/storage/" + BlockUUID(1) + ".json", "{\"value\":\"2.5\"}"));
    Rebuild();
    EXPECT_EQ(OutDec("Value"), 2.5);
}

TEST_F(ConversionBlocks, StringConcatJoinsInputsOrTheirConstants) {
    Make(kConcat, "{}", {});
    PassAt(1);
    EXPECT_EQ(OutText(), "");
    Make(kConcat, "{\"Input1\":\"Temp: \",\"Input2\":\"?\"}", {{"STRING", "Input1"}, {"STRING", "Input2"}});
    Plug("STRING", "Input1", false);
    SetText("Input2", "21.5");
    PassAt(1);
    EXPECT_EQ(OutText(), "Temp: 21.5");
    Plug("STRING", "Input1", true);
    SetText("Input1", "T=");
    // Unplugging Input2 brings back its constant "?", not the last wired "21.5"; this differs from
    // TimeToString, which holds the last wired Format.
    Plug("STRING", "Input2", false);
    PassAt(1.5);
    EXPECT_EQ(OutText(), "Temp: 21.5");  // not a pulse
    PassAt(2);
    EXPECT_EQ(OutText(), "T=?");
}

}  // namespace
}  // namespace logics_test
