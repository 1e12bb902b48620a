/*
 * Checks single points of a virtual device: how they are built from a JSON description and saved
 * values, how values are set, received and read, and how they are hashed, logged and saved. The
 * owner sets a point's current value with VirtualPoint_SetValue, while values from clients come in
 * through VirtualPoint_ReceivedValue and are picked up with VirtualPoint_GetValue. Pulses, logs,
 * saves and reports depend on time, so those tests set the fixture's clock or move it with Run and
 * look just before and just after a limit. Two tests replace the fixture's log with the real
 * series functions.
 */
#include "VanuCore/virtual/VirtualPoint.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "VanuCore/Libs/CRC.h"
#include "VanuCore/data/TimeSeries.h"
#include "VanuCore/data/TimeSeriesRegistry.h"
#include "tests/virtual/VirtualFixtures.h"

namespace {

class VirtualPointTest : public VirtualTest {};

TEST_F(VirtualPointTest, DescriptionsGiveTypeDirectionAndStartValue) {
    // Type and direction numbers out of range fall back to 0, as 25 and 7 do in the first row. A
    // start value counts only if it has the point's own type: UI8(3) is not converted for a FLOAT
    // point, which starts at 0.00 instead.
    struct Case {
        const char* point;
        int direction;
        int type;
        const char* value;
    } cases[] = {
        {R"J({"name":"a","type":25,"direction":7})J", 0, 0, "NONE()"},
        {R"J({"name":"b","type":10,"direction":1,"value":"FLOAT(2.50)"})J", 1, 10, "FLOAT(2.50)"},
        {R"J({"name":"c","type":10,"value":"UI8(3)"})J", 0, 10, "FLOAT(0.00)"},  // another type is discarded
        {R"J({"name":"d","type":1,"value":"not a value"})J", 0, 1, "UI8(0)"},
    };
    for (const Case& c : cases) {
        std::string points = std::string("[") + c.point + "]";
        // The description also serves as the device's name. That keeps the names distinct, since
        // creating a device under a known name would give back the earlier one.
        VirtualDevice* device = MakeDevice(c.point, points.c_str());
        ASSERT_NE(device, nullptr);
        VirtualPoint* p = static_cast<VirtualPoint*>(device->points.head->item);
        EXPECT_EQ(static_cast<int>(p->direction), c.direction) << c.point;
        EXPECT_EQ(p->current.type, c.type) << c.point;
        EXPECT_EQ(Text(p->current), c.value) << c.point;
        EXPECT_EQ(Text(p->received), c.value) << c.point;
    }
}

TEST_F(VirtualPointTest, SavedValueOfAnotherTypeIsDiscarded) {
    VirtualDevice* device = MakeDevice("d", R"J([])J");
    // Puts the saved values straight into the device's JSON, as if loaded from its file. It must
    // happen before the point is created, because that is when a point looks up its saved value by
    // name.
    json_object_set_new(device->json, "values",
                        json_pack("{s:{s:s, s:{}}}", "t", "value", "UI8(4)", "settings"));
    VirtualPoint* p = nullptr;
    ASSERT_EQ(VirtualDevice_CreatePoint(device, json_pack("{s:s, s:i}", "name", "t", "type", 10), &p), 0);
    EXPECT_EQ(Text(p->current), "FLOAT(0.00)");
    // A legacy bare text is taken and asks for a save.
    json_object_set_new(device->json, "values", json_pack("{s:s}", "u", "UI8(4)"));
    ASSERT_EQ(VirtualDevice_CreatePoint(device, json_pack("{s:s, s:i}", "name", "u", "type", 1), &p), 0);
    EXPECT_EQ(Text(p->current), "UI8(4)");
    // Asking for a save gets the bare text rewritten in the present form, an object with "value"
    // and "settings".
    EXPECT_EQ(device->saveReason, VirtualDevice_NeedSaveReason_DataChanged);
}

TEST_F(VirtualPointTest, OwnerWritesAndReadsFollowTheValueRules) {
    VirtualDevice* device = MakeDevice("d", R"J([{"name":"out","type":10,"direction":1},{"name":"in","type":10}])J");
    VirtualPoint* out = Point(device, "out");
    VirtualPoint* in = Point(device, "in");
    ComValue v = V("FLOAT(0.00)");
    // The point already starts at 0.00, so this is no change: the result is 1 and nothing is
    // marked for sending.
    EXPECT_EQ(VirtualPoint_SetValue(out, &v), 1);
    EXPECT_EQ(out->transmitPending, 0);
    v = V("UI16(7)");
    EXPECT_EQ(VirtualPoint_SetValue(out, &v), 0);  // another type is taken as it is
    EXPECT_EQ(Text(out->current), "UI16(7)");
    EXPECT_EQ(out->saveReason, VirtualDevice_NeedSaveReason_ValueChanged);

    // The rows run in order on one point and build on each other. After 3.00 is taken, 3.001
    // differs by only 0.001, so it returns 1 and the stored value stays. A refused text leaves it
    // alone too.
    struct Case {
        const char* value;
        int result;
        const char* received;
    } cases[] = {
        {"UI16(3)", 0, "FLOAT(3.00)"},     // numbers are converted
        {"FLOAT(3.001)", 1, "FLOAT(3.00)"},  // equal within 0.01
        {"STRING(x)", -1, "FLOAT(3.00)"},  // no conversion from text
    };
    for (const Case& c : cases) {
        ComValue value = V(c.value);
        EXPECT_EQ(VirtualPoint_ReceivedValue(in, &value), c.result) << c.value;
        EXPECT_EQ(Text(in->received), c.received) << c.value;
    }
    EXPECT_EQ(VirtualPoint_ReceivedValue(in, nullptr), -1);
    ComValue read;
    // The first read of a new value returns 0 and a repeated one returns 1, so an owner can poll
    // and act only on changes.
    EXPECT_EQ(VirtualPoint_GetValue(in, &read), 0);
    EXPECT_EQ(Text(read), "FLOAT(3.00)");
    EXPECT_EQ(VirtualPoint_GetValue(in, &read), 1);
}

TEST_F(VirtualPointTest, ConnectionsAreBoundedAndRefuseClientValues) {
    VirtualDevice* device = MakeDevice("d", R"J([{"name":"in","type":10}])J");
    VirtualPoint* in = Point(device, "in");
    for (int i = 0; i < VirtualPoint_MaxConnections; i++) {
        EXPECT_EQ(VirtualPoint_Connect(in, ("x." + std::to_string(i)).c_str()), 0);
    }
    // A new destination beyond the limit is refused with -1, while one that is already connected
    // returns 1 even when the list is full.
    EXPECT_EQ(VirtualPoint_Connect(in, "x.16"), -1);
    EXPECT_EQ(VirtualPoint_Connect(in, "x.3"), 1);
    EXPECT_EQ(VirtualPoint_Disconnect(in, "x.99"), 1);
    ComValue v = V("FLOAT(1.00)");
    // While a point has connections they are its source of values, so a value from a client is
    // turned away with 2. Only when the last connection is gone, and "connected" is 0 again, is
    // the same value accepted.
    EXPECT_EQ(VirtualPoint_ReceivedValue(in, &v), 2);
    for (int i = 0; i < VirtualPoint_MaxConnections; i++) {
        EXPECT_EQ(VirtualPoint_Disconnect(in, ("x." + std::to_string(i)).c_str()), 0);
    }
    EXPECT_EQ(in->connected, 0);
    EXPECT_EQ(VirtualPoint_ReceivedValue(in, &v), 0);
}

TEST_F(VirtualPointTest, SavedConnectionEntriesNameTheWholePoint) {
    VirtualDevice* device = MakeDevice("d", R"J([])J");
    // "Temp" is the beginning of "Temperature". The name in an entry must match as a whole up to
    // the ">", or the shorter point would inherit a connection that is not its own.
    json_object_set_new(device->json, "connections", json_pack("[s]", "Temperature>abc.x"));
    VirtualPoint* temp = nullptr;
    ASSERT_EQ(VirtualDevice_CreatePoint(device, json_pack("{s:s}", "name", "Temp"), &temp), 0);
    EXPECT_EQ(temp->connected, 0);
    VirtualPoint* full = nullptr;
    ASSERT_EQ(VirtualDevice_CreatePoint(device, json_pack("{s:s}", "name", "Temperature"), &full), 0);
    EXPECT_EQ(VirtualPoint_IsConnected(full, "abc.x"), 1);
}

TEST_F(VirtualPointTest, PulseReturnsToItsDefault) {
    VirtualDevice* device =
        MakeDevice("d", R"J([{"name":"p","type":1,"pulse":"UI8(1)","default":"UI8(0)","value":"UI8(0)"}])J");
    VirtualPoint* p = Point(device, "p");
    EXPECT_EQ(VirtualPoint_ReceivedValue(p, nullptr), 0);  // any value, even none, starts it
    EXPECT_EQ(Text(p->received), "UI8(1)");
    // The pulse still holds after 240 ms and is over after 20 ms more, so its length lies between
    // 240 and 260 ms.
    Run(240);
    EXPECT_EQ(Text(p->received), "UI8(1)");
    // Cleared by hand so that the read below, which must return 0 for a new value, reports the
    // return to the default and not the start of the pulse.
    p->transmitPending = 0;
    Run(20);
    EXPECT_EQ(Text(p->received), "UI8(0)");
    EXPECT_EQ(p->pulseEnd, 0u);
    ComValue read;
    EXPECT_EQ(VirtualPoint_GetValue(p, &read), 0);
    EXPECT_EQ(Text(read), "UI8(0)");
}

// Creating or destroying a point changes what clients must fetch again.
TEST_F(VirtualPointTest, CreatingAndDestroyingPointsInvalidateThePointsHash) {
    VirtualDevice* device = MakeDevice("d", R"J([{"name":"a","type":10}])J");
    const u32 one = VirtualDevice_GetHash(device);
    VirtualPoint* b = nullptr;
    ASSERT_EQ(VirtualDevice_CreatePoint(device, json_pack("{s:s, s:i}", "name", "b", "type", 10), &b), 0);
    const u32 two = VirtualDevice_GetHash(device);
    EXPECT_NE(one, two);
    ASSERT_EQ(VirtualDevice_DestroyPoint(device, &b), 0);
    EXPECT_EQ(b, nullptr);
    // The same points give the same hash again, so it follows from the content. A hash kept from
    // before the change would have failed one of these comparisons.
    EXPECT_EQ(VirtualDevice_GetHash(device), one);
}

// The hash is the CRC-32 of the compact sorted dump the layout names.
TEST_F(VirtualPointTest, PointsHashIsTheCrcOfTheSortedDump) {
    VirtualDevice* device = MakeDevice("d", R"J([{"name":"a","type":10,"unit":"C"}])J");
    // The keys are sorted and there are no blanks. Fields the description leaves out appear with
    // their defaults, such as "direction":0, while the point's value is not part of the text.
    const char expected[] =
        R"J([{"connections":[],"direction":0,"isPulse":false,"name":"a","settings":{},"type":10,"unit":"C"}])J";
    // sizeof counts the terminating zero of the literal, which must not go into the checksum.
    EXPECT_EQ(VirtualDevice_GetHash(device), crc32(0, expected, sizeof(expected) - 1));
}

TEST_F(VirtualPointTest, LogWritesOneSlotPerBoundary) {
    // 10:00:20 UTC.
    clock_.realtimeMS = 1800000000000ull - 1800000000000ull % 3600000 + 20000;  // hh:00:20, a set clock
    // The clock stands 20 s after a full hour, so with an interval of 60 s the next boundary is 40
    // s away, at hh:01:00.
    const u64 boundary = clock_.realtimeMS + 40000;
    VirtualDevice* device = MakeDevice("d", R"J([{"name":"t","type":10,"direction":1,"logInterval":60000}])J");
    VirtualPoint* t = Point(device, "t");
    ASSERT_EQ(t->logInUse, 1);
    TestSeries* series = TestLog::Series(t->log);
    ComValue v = V("FLOAT(21.50)");
    VirtualPoint_SetValue(t, &v);
    // Stops one second short of the boundary, at hh:00:59. Setting a value must not write a slot
    // by itself.
    Run(39000, 1000);
    EXPECT_TRUE(series->slots.empty());
    // Ends at hh:03:59, which takes in the boundaries at minutes 1, 2 and 3 but not 4, hence three
    // slots. Each carries the time of its boundary, not that of the pass that wrote it.
    Run(3 * 60000, 1000);
    ASSERT_EQ(series->slots.size(), 3u);
    for (size_t i = 0; i < series->slots.size(); i++) {
        EXPECT_EQ(series->slots[i].wallMS, boundary + i * 60000);
        EXPECT_EQ(series->slots[i].value, "FLOAT(21.50)");
    }
    json_t* data = VirtualPoint_GetData(t);
    EXPECT_STREQ(json_string_value(json_object_get(data, "logUUID")), t->logUUID.text);
    json_decref(data);
}

// The same with the series registry: one stored slot per boundary in TS/<uuid>.ts.
TEST_F(VirtualPointTest, LogFillsTheSeriesFileAtEveryBoundary) {
    // Must be set before the device is made, because a point opens its log when it is created.
    g_VirtualPoint_Log = realLog_;
    clock_.realtimeMS = 1800000000000ull - 1800000000000ull % 3600000 + 20000;  // hh:00:20, a set clock
    const u64 boundary = clock_.realtimeMS + 40000;
    VirtualDevice* device = MakeDevice("d", R"J([{"name":"t","type":10,"direction":1,"unit":"C","logInterval":60000}])J");
    VirtualPoint* t = Point(device, "t");
    ASSERT_EQ(t->logInUse, 1);
    ASSERT_EQ(TimeSeriesRegistry_HasWriter(t->logUUID.text), 1);
    // Each round sets a value at second 20 of a minute and runs to second 20 of the next, crossing
    // one boundary. So 20.00 is stored at hh:01:00, 21.00 at hh:02:00 and 22.00 at hh:03:00.
    for (int i = 0; i < 3; i++) {
        ComValue v = V(("FLOAT(" + std::to_string(20 + i) + ".00)").c_str());
        VirtualPoint_SetValue(t, &v);
        Run(60000, 1000);
    }
    for (int i = 0; i < 3; i++) {
        // Asks for the middle of a slot on purpose. The lookup finds the slot that contains the
        // time and writes the slot's start back into "at".
        u64 at = boundary + static_cast<u64>(i) * 60000 + 30000;
        ComValue read;
        ASSERT_EQ(TimeSeries_GetValue(t->log, &at, &read, 0), 0) << i;
        EXPECT_EQ(at, boundary + static_cast<u64>(i) * 60000);
        EXPECT_EQ(Text(read), "FLOAT(" + std::to_string(20 + i) + ".00)");
    }
    u64 before = boundary - 30000;  // the slot of the creation holds nothing
    EXPECT_NE(TimeSeries_GetValue(t->log, &before, nullptr, 0), 0);
    const std::string path = std::string("TS/") + t->logUUID.text + ".ts";
    EXPECT_TRUE(std::filesystem::exists(path));
    VirtualManager_Dispose();
    // Disposing of the manager must close the point's series, so the registry is either gone or
    // empty. If it still exists it is separate from the manager, so the test disposes of it at the
    // end.
    EXPECT_EQ(g_TimeSeriesRegistry == nullptr || g_TimeSeriesRegistry->count == 0, true);
    ASSERT_EQ(VirtualManager_Initialize(), 0);
    TimeSeriesRegistry_Dispose();
}

// A point made before the wall clock is set (a router without a clock, at start) gets
// its series once the clock is set, not never.
TEST_F(VirtualPointTest, LogThatCouldNotBeFormattedIsOpenedOnceTheClockIsSet) {
    g_VirtualPoint_Log = realLog_;
    clock_.realtimeMS = 1700000000000ull;  // 2023: not a set clock
    VirtualDevice* device = MakeDevice("d", R"J([{"name":"t","type":10,"direction":1,"logInterval":60000}])J");
    VirtualPoint* t = Point(device, "t");
    // A log that cannot be opened does not stop the point from being created. It only stays
    // without a log, and retries fail as long as the clock is not set.
    EXPECT_EQ(t->logInUse, 0);
    Run(30000, 1000);
    EXPECT_EQ(t->logInUse, 0);
    clock_.realtimeMS = 1800000000000ull - 1800000000000ull % 3600000;  // hh:00:00, set
    // One full retry period is enough for the next attempt to fall after the clock was set.
    Run(VirtualPoint_LogRetryMS, 1000);
    ASSERT_EQ(t->logInUse, 1);
    ComValue v = V("FLOAT(1.25)");
    VirtualPoint_SetValue(t, &v);
    // 61 s are sure to cross a minute boundary wherever in the minute the log was opened, so at
    // least one slot holds the value.
    Run(61000, 1000);
    u64 at = SystemTimeMS();
    ComValue read;
    ASSERT_EQ(TimeSeries_GetValue(t->log, &at, &read, 1), 0);
    EXPECT_EQ(Text(read), "FLOAT(1.25)");
    VirtualManager_Dispose();
    ASSERT_EQ(VirtualManager_Initialize(), 0);
    TimeSeriesRegistry_Dispose();
}

TEST_F(VirtualPointTest, SlowReasonsWaitAndWrittenValuesSaveAtOnce) {
    VirtualDevice* device =
        MakeDevice("d", R"J([{"name":"a","type":10,"direction":1},{"name":"b","type":10,"direction":1}])J");
    Run(10);
    const u64 saved = device->lastSave;
    ComValue v = V("FLOAT(1.00)");
    VirtualPoint_SetValue(Point(device, "a"), &v);
    VirtualPoint_SetValue(Point(device, "b"), &v);
    // Stops one second before the slow save is due, and the next run ends one second after it.
    // Both changed points are covered by that one save, after which no reason is left.
    Run(VirtualDevice_SlowSaveMS - 1000, 1000);
    EXPECT_EQ(device->lastSave, saved);
    Run(2000, 1000);
    EXPECT_GT(device->lastSave, saved);
    EXPECT_EQ(VirtualDevice_GetSaveReason(device), VirtualDevice_NeedSaveReason_None);
    v = V("FLOAT(2.00)");
    VirtualPoint* in = nullptr;
    ASSERT_EQ(VirtualDevice_CreatePoint(device, json_pack("{s:s, s:i}", "name", "in", "type", 10), &in), 0);
    // A value stored with VirtualPoint_WriteValue does not wait for the slow save: the device is
    // saved within the next 10 ms.
    EXPECT_EQ(VirtualPoint_WriteValue(in, &v), 0);
    const u64 before = device->lastSave;
    Run(10);
    EXPECT_GT(device->lastSave, before);
}

TEST_F(VirtualPointTest, WithoutAWatchingClientUpdatesWaitTenMinutes) {
    VirtualDevice* device = MakeDevice("d", R"J([{"name":"a","type":10,"direction":1}])J");
    VirtualPoint* a = Point(device, "a");
    Run(10);
    // Makes it look as if a report had just gone out, so that the idle wait starts here.
    a->lastUpdate = Now();
    // Ten changes spread over one minute, all within the idle wait, so none of them may reach the
    // ring yet.
    for (int i = 0; i < 10; i++) {
        ComValue v = V(("FLOAT(" + std::to_string(i + 1) + ".00)").c_str());
        VirtualPoint_SetValue(a, &v);
        Run(6000, 1000);
    }
    EXPECT_EQ(g_VirtualManager->count, 0);
    // Once the wait is over a single entry appears with the latest value, 10.00. The nine values
    // before it are never reported.
    Run(VirtualPoint_UpdateIdleMS, 10000);
    EXPECT_EQ(g_VirtualManager->count, 1);
    EXPECT_STREQ(g_VirtualManager->ring[g_VirtualManager->head].value, "FLOAT(10.00)");
}

}  // namespace
