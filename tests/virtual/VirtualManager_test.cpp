/*
 * Checks the virtual device manager from the outside, through its calls and through the global
 * g_VirtualManager. Values travel from point to point inside the process or, for a remote
 * destination, into a ring of waiting updates, while devices live on as JSON files under
 * "virtual/". A typical test makes devices, changes points, lets time pass with Run and then looks
 * at points, ring entries or files. Results are int codes: 0 for done, negative for a refusal, and
 * 1 for something that was already there. The manager is shared state, so a test that disposes of
 * it starts it again before it ends.
 */
#include "VanuCore/virtual/VirtualManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "VanuCore/Libs/CRC.h"
#include "VanuCore/Libs/JSON/JSON.h"
#include "VanuCore/core/Scheduler.h"
#include "tests/virtual/VirtualFixtures.h"

namespace {

namespace fs = std::filesystem;

class VirtualManagerTest : public VirtualTest {
protected:
    // Returns a new reference the caller must release, or null when the file is absent or is not
    // valid JSON, so a non-null result also proves that the file parses.
    static json_t* Load(const std::string& path) { return json_load_file(path.c_str(), 0, nullptr); }
    // The file of the running device. Its extension is the name of the model the device was
    // created with, which is how loading tells one model's files from another's.
    static std::string FilePath(VirtualDevice* d) { return std::string("virtual/") + d->id.text + ".test"; }
    // Data given to VirtualDevice_SetData waits in this file until VirtualDevice_CommitData has
    // taken it over.
    static std::string SavePath(VirtualDevice* d) { return std::string("virtual/") + d->id.text + ".save"; }
};

TEST_F(VirtualManagerTest, ValuesFlowToTwoConnectedPointsHere) {
    VirtualDevice* source = MakeDevice("source", R"J([{"name":"out","type":10,"direction":1}])J");
    VirtualDevice* sink = MakeDevice("sink", R"J([{"name":"a","type":10},{"name":"b","type":2}])J");
    VirtualPoint* out = Point(source, "out");
    ASSERT_EQ(VirtualDevice_ConnectPoint(source, "out", Dest(sink, "a").c_str()), 0);
    ASSERT_EQ(VirtualDevice_ConnectPoint(source, "out", Dest(sink, "b").c_str()), 0);
    // The fraction makes the conversion visible: the type 10 point gets 12.50 unchanged, the type
    // 2 point gets 12.
    ComValue v = V("FLOAT(12.50)");
    ASSERT_EQ(VirtualPoint_SetValue(out, &v), 0);
    Run(100);
    ComValue a;
    ComValue b;
    EXPECT_EQ(VirtualPoint_GetValue(Point(sink, "a"), &a), 0);
    EXPECT_EQ(VirtualPoint_GetValue(Point(sink, "b"), &b), 0);
    EXPECT_EQ(Text(a), "FLOAT(12.50)");
    EXPECT_EQ(Text(b), "UI16(12)");  // converted into the receiving point's type
    // A point fed by its connection pulls the source's value too.
    VirtualPoint* pull = nullptr;
    ASSERT_EQ(VirtualDevice_CreatePoint(sink, json_pack("{s:s, s:i}", "name", "pull", "type", 10), &pull), 0);
    // This link is made from the receiving side and names the source, the reverse of
    // VirtualDevice_ConnectPoint above, which is called on the source and names the receiver.
    ASSERT_EQ(VirtualPoint_Connect(pull, Dest(source, "out").c_str()), 0);
    Run(1100);
    EXPECT_EQ(Text(pull->received), "FLOAT(12.50)");
    // A remote destination goes into the ring as a set request.
    ASSERT_EQ(VirtualDevice_ConnectPoint(source, "out", "6b2d8f3c-4e15-4a72-8f9b-1c2d3e4f5a6b.x"), 0);
    Run(2100);
    // One entry, although the source has three destinations by now: the two on the local sink
    // leave nothing waiting in the ring.
    ASSERT_EQ(g_VirtualManager->count, 1);
    EXPECT_EQ(g_VirtualManager->ring[g_VirtualManager->head].isSet, 1);
    EXPECT_STREQ(g_VirtualManager->ring[g_VirtualManager->head].value, "FLOAT(12.50)");
}

// The device id ends at the first dot and the rest is the point's name, so "<id>.temp.x" names the
// point "temp.x". A whole id without a dot gives -4, and text before the dot that is not a
// complete id gives -5.
TEST_F(VirtualManagerTest, DestinationsParseOrAreRefused) {
    struct Case {
        const char* text;
        int result;
        const char* name;
    } cases[] = {
        {"6b2d8f3c-4e15-4a72-8f9b-1c2d3e4f5a6b.temp.x", 0, "temp.x"},
        {"6b2d8f3c-4e15-4a72-8f9b-1c2d3e4f5a6b", -4, ""},
        {"6b2d8f3c-4e15-4a72-8f9b.temp", -5, ""},
        {"not-a-uuid.temp", -5, ""},
    };
    for (const Case& c : cases) {
        uuid id;
        // Starts empty, so that the comparison below also shows that a refused text leaves no
        // partial name behind.
        char name[64] = "";
        EXPECT_EQ(VirtualManager_ParseDestination("t", c.text, &id, name, sizeof(name)), c.result) << c.text;
        EXPECT_STREQ(name, c.name) << c.text;
    }
    EXPECT_EQ(VirtualManager_ParseDestination("t", nullptr, nullptr, nullptr, 0), -1);
}

// The ring holds at most one entry for each destination, so a point that changes quickly takes one
// place however often it is reported. Only a new destination can find the ring full.
TEST_F(VirtualManagerTest, RingMergesPerDestinationAndIsBounded) {
    ASSERT_EQ(VirtualManager_EnqueueUpdate("d.0", "UI8(1)", 1), 0);
    // The second call for "d.0" replaces the value but keeps isSet at 1: a plain update must not
    // turn a waiting set request back into a report.
    ASSERT_EQ(VirtualManager_EnqueueUpdate("d.0", "UI8(2)", 0), 0);
    EXPECT_EQ(g_VirtualManager->count, 1);
    EXPECT_STREQ(g_VirtualManager->ring[0].value, "UI8(2)");
    EXPECT_EQ(g_VirtualManager->ring[0].isSet, 1);
    // Starts at 1 because "d.0" already has its entry. The loop fills the ring to its last place,
    // so "d.256" is refused as a new destination while "d.255" is still found in it.
    for (int i = 1; i < VirtualManager_RingSize; i++) {
        ASSERT_EQ(VirtualManager_EnqueueUpdate(("d." + std::to_string(i)).c_str(), "UI8(1)", 0), 0);
    }
    EXPECT_EQ(VirtualManager_EnqueueUpdate("d.256", "UI8(1)", 0), -2);
    // The capture begins after the first refusal, which may log its line. The 50 refusals that
    // follow at the same moment must stay silent.
    testing::internal::CaptureStdout();
    for (int i = 0; i < 50; i++) EXPECT_EQ(VirtualManager_EnqueueUpdate(("e." + std::to_string(i)).c_str(), "UI8(1)", 0), -2);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("queue full"), std::string::npos);  // one line a while
    EXPECT_EQ(VirtualManager_EnqueueUpdate("d.255", "UI8(9)", 0), 0);  // queued ones still take new values
    EXPECT_EQ(g_VirtualManager->count, VirtualManager_RingSize);
}

// Cutting a text would deliver another value, or to another point.
TEST_F(VirtualManagerTest, TextsLongerThanTheRingHoldsAreRefusedNotCut) {
    // 127 characters and the terminating zero make 128 bytes, the most a destination can take. One
    // character more is refused with -3.
    const std::string longest(127, 'a');
    const std::string tooLong(128, 'a');
    EXPECT_EQ(VirtualManager_EnqueueUpdate(longest.c_str(), "UI8(1)", 0), 0);
    EXPECT_STREQ(g_VirtualManager->ring[0].destination, longest.c_str());
    EXPECT_EQ(VirtualManager_EnqueueUpdate(tooLong.c_str(), "UI8(1)", 0), -3);
    // 7 + 125 + 1 = 133 characters once the type name and the brackets are counted, so the limit
    // applies to the whole text form and not only to the string inside it.
    const std::string value = "STRING(" + std::string(125, 'x') + ")";
    EXPECT_EQ(VirtualManager_EnqueueUpdate("d.v", value.c_str(), 1), -3);
    EXPECT_EQ(g_VirtualManager->count, 1);
    // A long value reported by a point is refused the same way, and the point retries.
    VirtualDevice* device = MakeDevice("d", R"J([{"name":"s","type":12,"direction":1}])J");
    VirtualPoint* s = Point(device, "s");
    ComValue text;
    ComValue_SetString(&text, std::string(125, 'y').c_str(), 0);
    VirtualPoint_SetValue(s, &text);
    EXPECT_EQ(VirtualManager_PointUpdate(s, nullptr, &s->current), -3);
    // Its repeats are not retried every pass nor logged every time.
    testing::internal::CaptureStdout();
    // Runs past the idle wait and 20 seconds beyond it in steps of one second. A retry on every
    // pass would show up as about twenty log lines instead of at most two.
    Run(VirtualPoint_UpdateIdleMS + 20000, 1000);
    const std::string log = testing::internal::GetCapturedStdout();
    size_t lines = 0;
    // Counts the log lines by searching on from one character after the last match, until find
    // reports npos.
    for (size_t at = log.find("refused an update"); at != std::string::npos; at = log.find("refused an update", at + 1)) {
        lines++;
    }
    EXPECT_LE(lines, 2u);
    EXPECT_EQ(s->updatePending, 0);
}

// Creating a device that exists already is not an error: the call returns 1 and hands back the
// existing device. Either a known id or a known name is enough for a match.
TEST_F(VirtualManagerTest, DevicesAreFoundByIdOrName) {
    VirtualDevice* first = MakeDevice("one", "[]");
    json_t* again = json_pack("{s:s, s:{}}", "name", "one", "data");
    VirtualDevice* found = nullptr;
    EXPECT_EQ(VirtualManager_CreateDevice("test", again, &found), 1);
    EXPECT_EQ(found, first);
    // Now only the id matches, since the name is changed to "other". The match must still lead to
    // the first device.
    json_object_set_new(again, "id", json_string(first->id.text));
    json_object_set_new(again, "name", json_string("other"));
    found = nullptr;
    EXPECT_EQ(VirtualManager_CreateDevice("test", again, &found), 1);
    EXPECT_EQ(found, first);
    // The JSON still carries a known id, yet the result is -1: an unknown model is refused before
    // any existing device is looked for.
    EXPECT_EQ(VirtualManager_CreateDevice("nope", again, nullptr), -1);
    json_t* nameless = json_pack("{s:s}", "name", "");
    EXPECT_EQ(VirtualManager_CreateDevice("test", nameless, nullptr), -2);
    json_decref(nameless);
    json_decref(again);
    // None of the four calls above may have added a second device.
    EXPECT_EQ(g_VirtualManager->devices.count, 1);
}

TEST_F(VirtualManagerTest, PointsAreFoundByDestination) {
    // Has a point "t" of its own, so the lookups below run with more than one device, and a
    // point's name alone does not identify a point.
    MakeDevice("first", R"J([{"name":"t","type":10}])J");
    VirtualDevice* device = MakeDevice("d", R"J([{"name":"t","type":10},{"name":"a.b","type":10}])J");
    std::string upper = device->id.text;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    const std::string unknown = "00000000-0000-4000-8000-000000000000";
    struct Case {
        std::string destination;
        int result;
        const char* point;  // the point found, or null
    };
    // The codes tell the failures apart: -2 is a known device without such a point, -3 a
    // well-formed id that no device has, and -1 a text that is no destination at all, be it for a
    // bad id or for a lacking dot.
    const Case cases[] = {
        {Dest(device, "t"), 0, "t"},
        {Dest(device, "a.b"), 0, "a.b"},  // the first dot ends the device id
        {upper + ".t", 0, "t"},           // not the id's own text: parsed
        {Dest(device, "missing"), -2, nullptr},
        {unknown + ".t", -3, nullptr},
        {device->id.text, -1, nullptr},
        {"not-a-device.t", -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination);
        VirtualPoint* point = nullptr;
        EXPECT_EQ(VirtualManager_GetPoint(c.destination.c_str(), &point), c.result);
        if (c.point != nullptr) {
            ASSERT_NE(point, nullptr);
            EXPECT_STREQ(point->name, c.point);
        }
    }
}

TEST_F(VirtualManagerTest, DeviceFilesKeepValuesAndConnectionsAcrossARestart) {
    VirtualDevice* device = MakeDevice("kept", R"J([{"name":"in","type":10},{"name":"out","type":10,"direction":1}])J");
    // Copied as text because the device belongs to the manager that is disposed of below.
    // Afterwards only the id leads to the reloaded device.
    const std::string id = device->id.text;
    ComValue v = V("FLOAT(4.00)");
    VirtualPoint_WriteValue(Point(device, "in"), &v);
    v = V("FLOAT(5.00)");
    VirtualPoint_SetValue(Point(device, "out"), &v);
    ASSERT_EQ(VirtualDevice_ConnectPoint(device, "out", "6b2d8f3c-4e15-4a72-8f9b-1c2d3e4f5a6b.x"), 0);
    // Ten milliseconds are enough because a value stored with VirtualPoint_WriteValue asks for a
    // save at once. The value of "out", which alone would wait for the slow save, goes into the
    // same file.
    Run(10);
    json_t* file = Load(FilePath(device));
    ASSERT_NE(file, nullptr);
    // Connections are stored as one flat list for the device, each entry being the point's name, a
    // ">" and the destination.
    EXPECT_EQ(Dump(json_object_get(file, "connections")), R"J(["out>6b2d8f3c-4e15-4a72-8f9b-1c2d3e4f5a6b.x"])J");
    EXPECT_EQ(Dump(json_object_get(file, "values")),
              R"J({"in":{"settings":{},"value":"FLOAT(4.00)"},"out":{"settings":{},"value":"FLOAT(5.00)"}})J");
    json_decref(file);

    VirtualManager_Dispose();
    ASSERT_EQ(VirtualManager_Initialize(), 0);
    // The new manager does not know the test model yet, and device files are loaded for a given
    // model, so it has to be registered before VirtualManager_LoadDevices.
    model_.Register();
    ASSERT_EQ(VirtualManager_LoadDevices(model_.model), 0);
    VirtualDevice* loaded = nullptr;
    ASSERT_EQ(VirtualManager_GetDeviceByID(id.c_str(), &loaded), 0);
    EXPECT_EQ(Text(Point(loaded, "in")->current), "FLOAT(4.00)");
    EXPECT_EQ(Text(Point(loaded, "out")->current), "FLOAT(5.00)");
    EXPECT_EQ(VirtualPoint_IsConnected(Point(loaded, "out"), "6b2d8f3c-4e15-4a72-8f9b-1c2d3e4f5a6b.x"), 1);
}

TEST_F(VirtualManagerTest, LoadTakesOnlyTheModelsOwnFiles) {
    const std::string id = "0a5c7e1b-2d34-4f61-9e8a-7b1c3d5e9f20";
    // A complete device body, so that in the first three files nothing but the file name can be
    // the reason for leaving them out: another model's extension, the pending-data extension, and
    // a name that is not an id.
    const std::string body = R"J({"id":")J" + id + R"J(","name":"n","data":{"points":[]}})J";
    ASSERT_TRUE(WriteWholeFile("virtual/" + id + ".IO", body));
    ASSERT_TRUE(WriteWholeFile("virtual/" + id + ".save", body));
    ASSERT_TRUE(WriteWholeFile("virtual/abc.test", body));
    VirtualManager_LoadDevices(model_.model);
    EXPECT_EQ(g_VirtualManager->devices.count, 0);
    ASSERT_TRUE(WriteWholeFile("virtual/" + id + ".test", R"J({"id":")J" + id + R"J(","name":"n"})J"));
    EXPECT_EQ(VirtualManager_LoadDevice(model_.model, id.c_str()), -5);  // no "data"
    ASSERT_TRUE(WriteWholeFile("virtual/" + id + ".test", body));
    VirtualManager_LoadDevices(model_.model);
    EXPECT_EQ(g_VirtualManager->devices.count, 1);
    EXPECT_EQ(VirtualManager_LoadDevice(model_.model, id.c_str()), -2);  // already there
}

// A device file is its device's by its name: an id inside that names another
// device (here the key server's, whose file names are never removed) or none at
// all must not make a device that lives, and is deleted, under another name.
TEST_F(VirtualManagerTest, DeviceFileIsLoadedUnderItsOwnName) {
    const std::string id = "0a5c7e1b-2d34-4f61-9e8a-7b1c3d5e9f20";
    const std::string path = "virtual/" + id + ".test";
    // Two rounds, one with a foreign id inside the file and one with no id. Each starts from an
    // empty folder entry, because destroying the device at the end of a round removes its file.
    for (const std::string& inside : {std::string(R"J("id":"53455256-0000-0000-0000-ff2a05746b16",)J"), std::string()}) {
        ASSERT_TRUE(WriteWholeFile(path, "{" + inside + R"J("name":"n","data":{"points":[]}})J"));
        ASSERT_EQ(VirtualManager_LoadDevice(model_.model, id.c_str()), 0) << inside;
        ASSERT_EQ(g_VirtualManager->devices.count, 1);
        VirtualDevice* device = nullptr;
        ASSERT_EQ(VirtualManager_GetDeviceByID(id.c_str(), &device), 0) << inside;
        // The second argument set to 1 also deletes the device's file. The path checked next is
        // the one it was loaded from, which holds only if the device took its id from the file
        // name.
        EXPECT_EQ(VirtualManager_DestroyDevice(&device, 1), 0);
        EXPECT_FALSE(fs::exists(path)) << inside;
        EXPECT_EQ(g_VirtualManager->devices.count, 0);
    }
}

// A device file that does not parse is kept aside, not replaced by a fresh one.
TEST_F(VirtualManagerTest, UnreadableDeviceFileIsMovedAside) {
    const std::string id = "0a5c7e1b-2d34-4f61-9e8a-7b1c3d5e9f20";
    ASSERT_TRUE(WriteWholeFile("virtual/" + id + ".test", "{\"id\": \"torn"));
    // Carries the id of the torn file, so the new device has to claim a path that is already
    // taken. The old bytes must turn up unchanged under ".bad", and a file that parses must stand
    // in their place.
    json_t* json = json_pack("{s:s, s:s, s:{s:[]}}", "id", id.c_str(), "name", "n", "data", "points");
    ASSERT_EQ(VirtualManager_CreateDevice("test", json, nullptr), 0);
    json_decref(json);
    EXPECT_EQ(ReadWholeFile("virtual/" + id + ".test.bad"), "{\"id\": \"torn");
    json_t* fresh = Load("virtual/" + id + ".test");
    ASSERT_NE(fresh, nullptr);
    json_decref(fresh);
}

// Values that waited for their slow save are written at stop, not lost.
TEST_F(VirtualManagerTest, DisposeSavesDevicesWithPendingChanges) {
    VirtualDevice* device = MakeDevice("d", R"J([{"name":"out","type":10,"direction":1}])J");
    const std::string path = FilePath(device);
    // Gets the save caused by the creation out of the way, so that the value set next is the only
    // change still waiting when the manager is disposed of.
    Run(10);
    ComValue v = V("FLOAT(9.00)");
    VirtualPoint_SetValue(Point(device, "out"), &v);
    Run(1000);  // ValueChanged waits ten minutes
    VirtualManager_Dispose();
    json_t* file = Load(path);
    ASSERT_NE(file, nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(json_object_get(json_object_get(file, "values"), "out"), "value")),
                 "FLOAT(9.00)");
    json_decref(file);
    ASSERT_EQ(VirtualManager_Initialize(), 0);
}

// Follows new data through its two steps. VirtualDevice_SetData only parks it in the ".save" file,
// and "commited" turns false. VirtualDevice_CommitData then destroys the device with its old data,
// creates it with the new and removes the file. With nothing parked it returns -1.
TEST_F(VirtualManagerTest, PendingDataIsShownAndCommitted) {
    VirtualDevice* device = MakeDevice("d", R"J([{"name":"a","type":10}])J");
    json_t* data = VirtualDevice_GetData(device);
    EXPECT_EQ(json_is_true(json_object_get(data, "commited")), 1);
    json_decref(data);
    EXPECT_EQ(VirtualDevice_CommitData(device), -1);
    json_t* next = json_loads(R"J({"points":[{"name":"a","type":10},{"name":"b","type":10}]})J", 0, nullptr);
    ASSERT_EQ(VirtualDevice_SetData(device, next), 0);
    data = VirtualDevice_GetData(device);
    EXPECT_EQ(json_is_false(json_object_get(data, "commited")), 1);
    json_decref(data);

    // Makes one creation fail, not all later ones: the third commit below succeeds without a
    // reset. Since the parked file stays after a failure, the same data can be committed again.
    model_.failCreate = 1;  // the new data fails: the old stays running, the file stays
    EXPECT_EQ(VirtualDevice_CommitData(device), -4);
    EXPECT_TRUE(fs::exists(SavePath(device)));
    EXPECT_EQ(device->points.count, 1);
    // Here the old device cannot be taken down, reported as -3. The data stays parked, and the
    // next call commits it and brings the points from 1 to 2.
    model_.failDestroy = 1;
    EXPECT_EQ(VirtualDevice_CommitData(device), -3);
    EXPECT_EQ(VirtualDevice_CommitData(device), 0);
    EXPECT_FALSE(fs::exists(SavePath(device)));
    EXPECT_EQ(device->points.count, 2);
    json_t* file = Load(FilePath(device));
    // "next" is still readable here because VirtualDevice_SetData does not take over the caller's
    // reference, which is released below.
    EXPECT_EQ(Dump(json_object_get(file, "data")), Dump(next));
    json_decref(file);
    json_decref(next);
}

// A pending-data file that does not parse is kept aside, not removed.
TEST_F(VirtualManagerTest, UnreadablePendingDataIsMovedAside) {
    VirtualDevice* device = MakeDevice("d", "[]");
    ASSERT_TRUE(WriteWholeFile(SavePath(device), "{broken"));
    // -2 stands for parked data that cannot be read, as opposed to -1 for none at all. The file is
    // renamed, so it does not block later data.
    EXPECT_EQ(VirtualDevice_CommitData(device), -2);
    EXPECT_FALSE(fs::exists(SavePath(device)));
    EXPECT_EQ(ReadWholeFile(SavePath(device) + ".bad"), "{broken");
    ASSERT_TRUE(WriteWholeFile(SavePath(device), "[1,"));
    json_t* data = VirtualDevice_GetData(device);  // falls back to the committed data
    EXPECT_EQ(json_is_true(json_object_get(data, "commited")), 1);
    json_decref(data);
    // The second unreadable file replaces the first under the same ".bad" name, so only the latest
    // one is kept.
    EXPECT_EQ(ReadWholeFile(SavePath(device) + ".bad"), "[1,");
}

TEST_F(VirtualManagerTest, HeartbeatStaysLiveForThirtySecondsInclusive) {
    const u64 t = Now();
    g_VirtualManager->heartbeat = t;
    // An age of exactly VirtualManager_HeartbeatMS still counts as live, and one millisecond more
    // ends it. VirtualManager_Work runs before each question, as the pass is what judges the age.
    clock_.monotonicMS = t + VirtualManager_HeartbeatMS;
    VirtualManager_Work(Now());
    EXPECT_EQ(VirtualManager_HasClient(), 1);
    clock_.monotonicMS += 1;
    VirtualManager_Work(Now());
    EXPECT_EQ(VirtualManager_HasClient(), 0);
}

TEST_F(VirtualManagerTest, HashesFollowTheDeviceList) {
    EXPECT_EQ(VirtualManager_GetCombinedPointsHash(), 0u);
    const u32 empty = VirtualManager_GetHash();
    VirtualDevice* device = MakeDevice("d", R"J([{"name":"a"}])J");
    const u32 one = VirtualManager_GetHash();
    EXPECT_NE(one, empty);
    char text[16];
    // The combined hash is the CRC-32 of each device's hash written in lower-case hex without
    // leading zeros. For a single device that is just this text, and n leaves out the terminating
    // zero.
    const int n = snprintf(text, sizeof(text), "%x", VirtualDevice_GetHash(device));
    EXPECT_EQ(VirtualManager_GetCombinedPointsHash(), crc32(0, text, static_cast<size_t>(n)));
    ASSERT_EQ(VirtualManager_DestroyDevice(&device, 1), 0);
    // Back to the first value: the hash depends on what the list holds, not on how often it has
    // changed.
    EXPECT_EQ(VirtualManager_GetHash(), empty);
}

TEST_F(VirtualManagerTest, UnregisteringAModelCancelsItsPendingLoad) {
    // Registering a model puts its loading into the scheduler under the model's pointer, so the
    // scheduler must exist first. Unregistering has to take that task out, or it would later run
    // for a model that is no longer registered.
    ASSERT_EQ(Scheduler_Initialize(), 0);
    VirtualModel* model = VirtualManager_RegisterModel(nullptr, "device", "gone", "Gone");
    ASSERT_NE(Scheduler_Get(model), nullptr);
    VirtualManager_UnregisterModel(model);
    EXPECT_EQ(Scheduler_Get(model), nullptr);
    Scheduler_Dispose();
}

}  // namespace

namespace {

TEST_F(VirtualManagerTest, StartFailsWhenTheSessionCannotBeSpawned) {
    // A running manager would make VirtualManager_Initialize return 1 without trying to spawn a
    // session, so it has to go first.
    VirtualManager_Dispose();
    g_VirtualManager_SpawnSession = [](const ComValue*, const char*, wComSession**) { return -3; };
    EXPECT_EQ(VirtualManager_Initialize(), -2);
    // After a failed start the global must be null again, because a pointer left behind would make
    // the next call report a running manager.
    EXPECT_EQ(g_VirtualManager, nullptr);
    // The hook is a global that outlives this test. Left in place, it would make the start below
    // and those of later tests fail.
    g_VirtualManager_SpawnSession = nullptr;
    ASSERT_EQ(VirtualManager_Initialize(), 0);  // without a spawn it runs on its own
    EXPECT_EQ(g_VirtualManager->session, nullptr);
    EXPECT_EQ(VirtualManager_Initialize(), 1);
}

}  // namespace
