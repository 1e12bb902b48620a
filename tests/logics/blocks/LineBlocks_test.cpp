// Line blocks without peers: the checks of their settings, their registration and
// the shape of the chains' pins.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "VanuCore/hardware/Serial.h"
#include "VanuCore/logics/blocks/LineBlocks.h"
#include "tests/logics/LogicsFixtures.h"

namespace logics_test {
namespace {

// Covers the line blocks at two levels. Plain tests run tables of values through the functions
// that accept or refuse a port number, a host and a serial path, with the expected verdict beside
// each value. A fixture test then builds one block of each listed type, looks up its pins by kind
// and name, and runs two passes with the inputs left open. The serial path test depends on shared
// state: the board path must be set before its table is run.
TEST(LineBlockSettings, PortsAreWholeNumbersFromOneTo65535) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        int ok;
        u16 port;
    } cases[] = {
        {1, 1, 1},       {80, 1, 80},   {65535, 1, 65535}, {0, 0, 0},      {-1, 0, 0},   {1.5, 0, 0},
        {65536, 0, 0},   {70000, 0, 0}, {std::nan(""), 0, 0}, {inf, 0, 0}, {-inf, 0, 0}, {47241, 1, 47241},
    };
    for (const Case& c : cases) {
        // Zeroed for each row, so the 0 expected beside a refused value also rules out a wrapped
        // result: 70000 cut to 16 bits would show up as 4464.
        u16 port = 0;
        EXPECT_EQ(LogicsLine_PortNumber(c.value, &port), c.ok) << c.value;
        EXPECT_EQ(port, c.port) << c.value;
    }
}

TEST(LineBlockSettings, HostsAreNamesOrDottedAddressesOfAtMost253Characters) {
    // The two lengths sit on either side of the limit, 253 being the last accepted and 254 the
    // first refused.
    const std::string longest(253, 'a'), tooLong(254, 'a');
    struct Case {
        std::string text;
        int ok;
    } cases[] = {
        {"127.0.0.1", 1}, {"controller.example.org", 1}, {"my-host", 1}, {longest, 1}, {tooLong, 0},
        {"", 0},          {"a b", 0},                    {"a/b", 0},     {"-x", 0},    {".x", 0},
        {"user@host", 0}, {"host:80", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(LogicsLine_HostAllowed(c.text.c_str()), c.ok) << c.text;
}

TEST(LineBlockSettings, SerialPortsLiveUnderDevAndNotOnTheBoardLine) {
    // The /dev/ttyUSB4 row is refused only because of this call; its neighbour /dev/ttyUSB0 has
    // the same form and passes. ASSERT ends the test here if the path cannot be set, since that
    // row would then mean nothing.
    ASSERT_EQ(Serial_SetBoardPath("/dev/ttyUSB4"), 0);
    struct Case {
        const char* path;
        int ok;
    } cases[] = {
        {"/dev/ttyUSB0", 1},       {"/dev/ttyS1", 1},      {"/dev/ttyUSB4", 0}, {"/dev/", 0},
        {"/dev/../etc/passwd", 0}, {"/dev/x/../../etc", 0}, {"/tmp/tty", 0},     {"dev/ttyS0", 0},
        {"", 0},                   {"/dev/a..b", 1},
    };
    // Two dots are refused as a whole path component, as in /dev/../etc/passwd, but not inside a
    // name, so /dev/a..b passes.
    for (const Case& c : cases) EXPECT_EQ(LogicsLine_SerialPathAllowed(c.path), c.ok) << c.path;
}

class LineBlocksUnitTest : public LogicsRuntimeTest {};

TEST_F(LineBlocksUnitTest, EveryTypeIsBuiltUnderItsCodeWithItsPins) {
    struct Case {
        u32 code;
        std::vector<std::pair<const char*, const char*>> outputs, inputs;
    } cases[] = {
        {1101, {{"CARRIER_LINE", "Carrier"}}, {}},
        {1102, {{"CARRIER_LINE", "Carrier"}, {"BOOL", "Error"}}, {}},
        {1112, {{"NETWORK_LINE", "Network"}, {"BOOL", "Error"}},
         {{"CARRIER_LINE", "Carrier"}, {"BOOL", "DisableRX"}, {"BOOL", "DisableTX"}}},
        {1114, {{"NETWORK_LINE", "Network"}, {"BOOL", "Error"}}, {}},
        {1121, {{"NETWORK_LINE", "Network"}, {"BOOL", "Error"}}, {{"NETWORK_LINE", "Network"}}},
    };
    for (const Case& c : cases) {
        const LogicsBlockType* t = LogicsBlockType_Get(c.code);
        ASSERT_NE(t, nullptr) << c.code;
        ASSERT_NE(t->initialize, nullptr) << c.code;
        EXPECT_EQ(t->cycleDivider, 0) << c.code;
        LogicsApp* app = nullptr;
        ASSERT_EQ(Build(Doc("[" + Block(1, c.code, ",\"constant\":{\"Address\":\"127.0.0.1\"}") + "]"), &app), 0);
        LogicsBlock* b = LogicsApp_GetBlock(app, 1);
        for (const auto& [kind, name] : c.outputs) {
            void* p = nullptr;
            EXPECT_EQ(LogicsBlock_GetOutput(b, kind, name, &p), 1) << c.code << name;
            EXPECT_NE(p, nullptr);
        }
        for (const auto& [kind, name] : c.inputs) {
            // The lookup yields the address of the block's own input pointer, so two levels are
            // checked: the slot must exist, while the pointer in it stays null until something is
            // connected.
            void** slot = nullptr;
            EXPECT_EQ(LogicsBlock_GetInput(b, kind, name, &slot), 1) << c.code << name;
            EXPECT_NE(slot, nullptr);
            EXPECT_EQ(*slot, nullptr) << "unconnected";
        }
        // Type 1101 does have an output named Carrier, but of kind CARRIER_LINE, so a lookup by
        // name alone would wrongly succeed here.
        void* p = nullptr;
        EXPECT_EQ(LogicsBlock_GetOutput(b, "DEC", "Carrier", &p), 0) << "kind and name both match";
        // Nothing is asserted after these passes; they exercise each block's work with its input
        // pointers still null.
        LogicsApp_Work(app, 1.0, -1);
        LogicsApp_Work(app, 2.0, 1);
    }
}

}  // namespace
}  // namespace logics_test
