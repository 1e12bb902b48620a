/*
 * Exercises the runtime for block programs written as JSON: each test builds a document from small
 * text helpers, loads it into an application and runs passes with explicit times. Loading creates
 * the blocks, restores their stored values and connects each input to the address of another
 * block's output; a pass then writes stored values that are due and runs the blocks in document
 * order. Because time is an argument, pulses and save intervals can be checked to the millisecond.
 * Registry, display hooks and storage folder outlive a single application, so tests that change
 * them must put them back.
 */
#include "VanuCore/logics/LogicsApp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "VanuCore/core/StateMachineWorker.h"
#include "tests/logics/LogicsFixtures.h"

namespace logics_test {
namespace {

using LogicsApp_ = LogicsRuntimeTest;

// Runs f and returns what it printed. The capture is global and cannot be nested, so f must not
// start one itself. An ASSERT inside f leaves only f, not the test around it, and the capture is
// still ended properly.
std::string Captured(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(LogicsApp_, WiresByPinAddressAndRunsInDocumentOrder) {
    // The adder comes first: on the first pass it sees the constants' outputs of before
    // any of them ran (their constructors set them), the second adder (after) sees the first.
    const std::string blocks = "[" + Block(3, kAdder, ",\"input\":[" + Wire("DEC", "A", 1, "Value") + "," +
                                                          Wire("DEC", "B", 2, "Value") + "]") +
                               "," + Block(1, kConst, ",\"constant\":{\"Value\":5}") + "," +
                               Block(2, kConst, ",\"constant\":{\"Value\":\"7.5\"}") + "," +
                               Block(4, kAdder, ",\"input\":[" + Wire("DEC", "A", 3, "Sum") + "]") + "]";
    LogicsApp* app = nullptr;
    // Block 2 gives its value as the text "7.5", which is read as a number just like the plain 5
    // of block 1.
    ASSERT_EQ(Build(Doc(blocks), &app), 0);
    ASSERT_EQ(app->blocks.count, 4);
    auto* first = Instance<Adder>(app, 3);
    auto* second = Instance<Adder>(app, 4);
    // The slots hold the outputs' addresses themselves.
    EXPECT_EQ(first->a, &Instance<Const>(app, 1)->value);
    // An input without a wiring entry stays null, and the adder counts it as zero.
    EXPECT_EQ(second->b, nullptr);
    // One pass is enough for both sums: 5 + 7.5 = 12.5 in block 3, which block 4, later in the
    // document, reads in the same pass.
    LogicsApp_Pass(app, 1000);
    EXPECT_DOUBLE_EQ(first->sum, 12.5);
    EXPECT_DOUBLE_EQ(second->sum, 12.5);
    // A changed output is seen through the slot at the next pass: nothing is copied.
    Instance<Const>(app, 1)->value = 1.0;
    // Block 3 now adds 1 + 7.5 = 8.5, and block 4 picks that up in the same pass.
    LogicsApp_Pass(app, 1050);
    EXPECT_DOUBLE_EQ(second->sum, 8.5);
    EXPECT_STREQ(LogicsApp_GetFullName(app), "Main");
    EXPECT_STREQ(app->id.text, "11111111-2222-4333-8444-555555555555");
}

TEST_F(LogicsApp_, FeedbackLoopReadsThePreviousPass) {
    // Two adders feeding each other: no ordering by dependencies, no hang; each pass
    // the first sees the second's sum of the pass before.
    const std::string blocks =
        "[" + Block(1, kConst, ",\"constant\":{\"Value\":1}") + "," +
        Block(2, kAdder, ",\"input\":[" + Wire("DEC", "A", 1, "Value") + "," + Wire("DEC", "B", 3, "Sum") + "]") +
        "," + Block(3, kAdder, ",\"input\":[" + Wire("DEC", "A", 2, "Sum") + "]") + "]";
    LogicsApp* app = nullptr;
    ASSERT_EQ(Build(Doc(blocks), &app), 0);
    // Block 2 adds 1 to the last sum of block 3, which copies it: both stand at 1 after the first
    // pass, 2 after the second and 3 after the third. A load that sorted by dependencies would
    // find no valid order here.
    for (int i = 0; i < 3; i++) LogicsApp_Pass(app, 1000 + 20 * static_cast<u64>(i));
    EXPECT_DOUBLE_EQ(Instance<Adder>(app, 3)->sum, 3.0);
}

TEST_F(LogicsApp_, VersionsAndBlockArray) {
    struct Case {
        std::string doc;
        int rc;
        const char* log;
    };
    const std::string file = ",\"file\":{\"enabled\":true,\"block\":[]}";
    // The load returns -3 for any unreadable document, so the inner code in the log tells the
    // reasons apart: -1 not an object, -2 a version that is not the number 3 or 4, -3 a page
    // without a parent, -4 no block array. A disabled application may lack the array.
    const Case cases[] = {
        {"{\"version\":3" + file + "}", 0, nullptr},
        {"{\"version\":4" + file + "}", 0, nullptr},
        {"{\"version\":2" + file + "}", -3, "Failed to read Logics application! Errorcode: -2"},
        {"{\"version\":5" + file + "}", -3, "Failed to read Logics application! Errorcode: -2"},
        {"{\"version\":\"3\"" + file + "}", -3, "Failed to read Logics application! Errorcode: -2"},
        {"{\"version\":3,\"file\":{}}", -3, "Failed to read Logics application! Errorcode: -4"},
        {"{\"version\":3,\"file\":{\"block\":{}}}", -3, "Failed to read Logics application! Errorcode: -4"},
        {"{\"version\":3,\"file\":{\"enabled\":false}}", 0, "no blocks"},
        // A page document at top level has no parent to take its timing from.
        {"{\"version\":3,\"block\":[]}", -3, "Failed to read Logics application! Errorcode: -3"},
        {"[1,2]", -3, "Failed to read Logics application! Errorcode: -1"},
    };
    for (const Case& c : cases) {
        // 99 is a result no case expects, so a Build that never ran cannot pass for one that did.
        int rc = 99;
        const std::string out = Captured([&] { rc = Build(c.doc); });
        EXPECT_EQ(rc, c.rc) << c.doc;
        if (c.log != nullptr) {
            // The document and the whole output are added to the message because the table shares
            // this one check.
            EXPECT_TRUE(Has(out, c.log)) << c.doc << "\n" << out;
        }
    }
}

TEST_F(LogicsApp_, ReadsTimingNameAndDefaults) {
    LogicsApp* app = nullptr;
    // Only the UUID is given, and in a form that cannot be parsed, so each value checked below is
    // a default.
    ASSERT_EQ(Build("{\"version\":4,\"file\":{\"uuid\":\"bad\",\"block\":[]}}", &app), 0);
    EXPECT_DOUBLE_EQ(app->pulseInterval, 1.0);
    EXPECT_DOUBLE_EQ(app->storageInterval, 60.0);
    EXPECT_STREQ(app->name.text, "NoName!");
    EXPECT_EQ(app->enabled, 1);
    // An unparsable UUID does not fail the load, but the application must not run with an empty
    // one either.
    EXPECT_EQ(uuid_IsEmpty(app->id.bytes), 0);  // a new random UUID for an unparsable one
    ASSERT_EQ(Build(Doc("[]", ",\"pulseInterval\":0.5,\"storageInterval\":2"), &app), 0);
    EXPECT_DOUBLE_EQ(app->pulseInterval, 0.5);
    EXPECT_DOUBLE_EQ(app->storageInterval, 2.0);
    EXPECT_STREQ(app->name.text, "Main");
}

TEST_F(LogicsApp_, BadBlocksAreLeftOutAndTheRestRuns) {
    // Blocks 1 and 8 are sound; between them stand an unknown type, a missing uuid, a missing id,
    // a negative id, a type of 2^32, which would become 0 if cut to 32 bits, and two entries that
    // are not objects.
    const std::string blocks =
        "[" + Block(1, kConst, ",\"constant\":{\"Value\":2}") + "," + Block(2, 9999) + "," +
        "{\"id\":3,\"type\":" + std::to_string(kConst) + "}," +               // no uuid
        "{\"type\":" + std::to_string(kConst) + ",\"uuid\":\"" + BlockUUID(4) + "\"}," +  // no id
        "{\"id\":-5,\"type\":" + std::to_string(kConst) + ",\"uuid\":\"" + BlockUUID(5) + "\"}," +
        "{\"id\":6,\"type\":4294967296,\"uuid\":\"" + BlockUUID(6) + "\"}," +
        "7,\"text\"," +
        Block(8, kAdder, ",\"input\":[" + Wire("DEC", "A", 1, "Value") + "," + Wire("DEC", "B", 2, "Value") + "]") +
        "]";
    LogicsApp* app = nullptr;
    std::string out = Captured([&] { ASSERT_EQ(Build(Doc(blocks), &app), 0); });
    EXPECT_TRUE(Has(out, "Failed to load block type #9999 as blockID #2")) << out;
    EXPECT_TRUE(Has(out, "Loaded block type #9001 as blockID #1")) << out;
    // Only the two sound blocks are counted, so the refused entries leave no empty places behind.
    ASSERT_EQ(app->blocks.count, 2);
    LogicsApp_Pass(app, 1000);
    // Input B names block 2, which was left out, so it stays unconnected and the sum is the 2 from
    // block 1 alone.
    EXPECT_DOUBLE_EQ(Instance<Adder>(app, 8)->sum, 2.0);
}

TEST_F(LogicsApp_, KnownTypeNotYetBuiltIsLoggedOnce) {
    ASSERT_EQ(LogicsBlockType_Get(1601)->cycleDivider, 1);
    // A built type with its constructor taken off stands for one not built yet.
    const LogicsBlock_InitializeFunc built = LogicsBlockType_Get(1304)->initialize;
    LogicsBlockType_Unregister(1304);
    const std::string doc = Doc("[" + Block(1, 1304) + "," + Block(2, 1304) + "]");
    // Two loads with two blocks each meet the missing constructor four times.
    const std::string out = Captured([&] {
        EXPECT_EQ(Build(doc), 0);
        EXPECT_EQ(Build(doc), 0);
    });
    // Restored before the log is checked. The checks inside the lambda do not end the test, so a
    // failed one cannot skip this line and spoil later tests.
    if (built != nullptr) LogicsBlockType_Register(1304, nullptr, built, 0);
    const std::string line = "block type #1304 (MoldRisk) is not built in this version";
    EXPECT_TRUE(Has(out, line)) << out;
    // First and last position are equal only if the line occurs once, or not at all, which the
    // check above rules out.
    EXPECT_EQ(out.find(line), out.rfind(line));
}

TEST_F(LogicsApp_, WiringEntriesThatDoNotResolve) {
    struct Case {
        std::string entry;
        const char* log;  // null: ignored without a line
    };
    // The silent entries are those whose source block cannot be found or whose members are
    // malformed. The number 4294967297 is 2^32 + 1 and would hit block 1 if it were cut to 32
    // bits. Once a source block and an output name are there, a failure is logged with the side
    // that refused.
    const Case cases[] = {
        {Wire("DEC", "A", 77, "Value"), nullptr},                                // no such block
        {"{\"type\":\"DEC\",\"name\":\"A\",\"block\":1}", nullptr},              // no "output"
        {"{\"type\":\"DEC\",\"name\":\"A\",\"block\":-1,\"output\":\"Value\"}", nullptr},
        {"{\"type\":\"DEC\",\"name\":\"A\",\"block\":4294967297,\"output\":\"Value\"}", nullptr},
        {"{\"type\":\"DEC\",\"name\":\"A\",\"block\":\"1\",\"output\":\"Value\"}", nullptr},
        {"{\"type\":\"DEC\",\"name\":\"A\",\"block\":1.5,\"output\":\"Value\"}", nullptr},
        {"17", nullptr},
        {Wire("BOOL", "A", 1, "Flag"),
         "Failed to connect output \"Flag\" from block #1 to input \"A\" of block #2 (GetInput returned False)"},
        {Wire("DEC", "A", 1, "Flag"),
         "Failed to connect output \"Flag\" from block #1 to input \"A\" of block #2 (GetOutput returned False)"},
        {Wire("DEC", "Z", 1, "Value"),
         "Failed to connect output \"Value\" from block #1 to input \"Z\" of block #2 (GetInput returned False)"},
    };
    for (const Case& c : cases) {
        // Block 1 offers Value as DEC and Flag as BOOL. Asking for Flag as DEC therefore fails at
        // the output, while offering a BOOL to input A fails at the input.
        const std::string blocks = "[" + Block(1, kConst, ",\"constant\":{\"Value\":3,\"Flag\":true}") + "," +
                                   Block(2, kAdder, ",\"input\":[" + c.entry + "]") + "]";
        LogicsApp* app = nullptr;
        const std::string out = Captured([&] { ASSERT_EQ(Build(Doc(blocks), &app), 0); });
        ASSERT_NE(app, nullptr);
        // A failed connection leaves the slot null rather than pointing at something of another
        // type.
        EXPECT_EQ(Instance<Adder>(app, 2)->a, nullptr) << c.entry;
        if (c.log != nullptr) {
            EXPECT_TRUE(Has(out, c.log)) << out;
        } else {
            // Checks that nothing was logged, so a silent case that starts to print is noticed.
            EXPECT_FALSE(Has(out, "Failed to connect")) << out;
        }
    }
}

TEST_F(LogicsApp_, LastEntryForAnInputWinsAndRewiringGivesTheSameAddresses) {
    const std::string blocks = "[" + Block(1, kConst, ",\"constant\":{\"Value\":3}") + "," +
                               Block(2, kConst, ",\"constant\":{\"Value\":4}") + "," +
                               Block(3, kAdder, ",\"input\":[" + Wire("DEC", "A", 1, "Value") + "," +
                                                    Wire("DEC", "A", 2, "Value") + "]") +
                               "]";
    LogicsApp* app = nullptr;
    ASSERT_EQ(Build(Doc(blocks), &app), 0);
    double* wired = Instance<Adder>(app, 3)->a;
    // Both entries are valid; the later one overwrites the address set by the first.
    EXPECT_EQ(wired, &Instance<Const>(app, 2)->value);
    // Connecting again must change nothing, as each slot is looked up anew from the same document.
    LogicsApp_ConnectBlocks(app);
    EXPECT_EQ(Instance<Adder>(app, 3)->a, wired);
}

TEST_F(LogicsApp_, PulsesAndCycleDividers) {
    // Divider 0 runs every pass, 1 on every pulse, 2 on every second pulse.
    const std::string blocks = "[" + Block(1, kCounter) + "," + Block(2, kCounter, ",\"constant\":{\"Divider\":1}") +
                               "," + Block(3, kCounter, ",\"constant\":{\"Divider\":2}") + "]";
    LogicsApp* app = nullptr;
    ASSERT_EQ(Build(Doc(blocks), &app), 0);
    // Passes every 20 ms over 3.03 s from t = 100 s: pulses at 100, 101, 102 and 103 s.
    int passes = 0;
    // The loop makes 151 passes, the last at 103000 ms. Pulses fall on every 50th step, at 100000,
    // 101000, 102000 and 103000.
    for (u64 t = 100000; t <= 103010; t += 20, passes++) LogicsApp_Pass(app, t);
    LogicsApp_Pass(app, 103030);  // no pulse
    passes++;
    EXPECT_EQ(app->pulseCounter, 4);
    // 152 with the extra pass: divider 0 does not wait for pulses.
    EXPECT_DOUBLE_EQ(Instance<Counter>(app, 1)->count, passes);
    EXPECT_DOUBLE_EQ(Instance<Counter>(app, 2)->count, 4.0);
    EXPECT_EQ(Instance<Counter>(app, 2)->lastCycle, 4);
    // Divider 2 ran on pulses 2 and 4, so its count is 2 while its last cycle number is 4, the
    // number of the pulse and not of its own runs.
    EXPECT_DOUBLE_EQ(Instance<Counter>(app, 3)->count, 2.0);
    EXPECT_EQ(Instance<Counter>(app, 3)->lastCycle, 4);
    // The pass at 103030 ran this block without a pulse, and such a pass hands it -1 in place of a
    // pulse number.
    EXPECT_EQ(Instance<Counter>(app, 1)->lastCycle, -1);
}

TEST_F(LogicsApp_, FirstPassIsPulseOneAndPulsesFollowFromTheFiringPass) {
    LogicsApp* app = nullptr;
    ASSERT_EQ(Build(Doc("[" + Block(1, kCounter, ",\"constant\":{\"Divider\":1}") + "]", ",\"pulseInterval\":1.0"),
                    &app),
              0);
    auto* c = Instance<Counter>(app, 1);
    // The first pass fires at once whatever its time, as pulse number 1, and sets the next one to
    // 6000 ms.
    LogicsApp_Pass(app, 5000);
    EXPECT_EQ(c->lastCycle, 1);
    LogicsApp_Pass(app, 5990);
    EXPECT_EQ(c->count, 1.0);
    LogicsApp_Pass(app, 6300);  // fires late; the next is due 1 s after this pass
    EXPECT_EQ(c->lastCycle, 2);
    // Due at 7300, one second after the late pass at 6300. On a fixed grid a pulse would have been
    // due at 7000 and this pass would have fired.
    LogicsApp_Pass(app, 7200);
    EXPECT_EQ(c->count, 2.0);
    LogicsApp_Pass(app, 7310);
    EXPECT_EQ(c->lastCycle, 3);
}

TEST_F(LogicsApp_, TheTaskRunsThePass) {
    LogicsApp* app = nullptr;
    ASSERT_EQ(Build(Doc("[" + Block(1, kCounter) + "]"), &app), 0);
    ASSERT_NE(app->task, nullptr);
    EXPECT_EQ(app->task->context, app);
    // The task takes milliseconds while the application keeps seconds: 42000 becomes 42.0, and the
    // default interval of 1 s puts the next pulse at 43.0.
    LogicsApp_TaskWork(app->task, 42000);
    EXPECT_EQ(app->pulseCounter, 1);
    EXPECT_DOUBLE_EQ(app->nextPulse, 43.0);
}

TEST_F(LogicsApp_, StorageIsWrittenAtMostOncePerIntervalAndRestoredAtLoad) {
    const std::string doc = Doc("[" + Block(1, kCounter, ",\"constant\":{\"Divider\":1}") + "]",
                                ",\"pulseInterval\":10,\"storageInterval\":60");
    const std::string path = "Logics/storage/" + BlockUUID(1) + ".json";
    LogicsApp* app = nullptr;
    ASSERT_EQ(Build(doc, &app), 0);
    // Reads the count from the file. The -1 for a missing or unreadable file is a value the
    // counter never stores.
    auto stored = [&]() -> double {
        JsonDoc d(ReadWholeFile(path).c_str());
        return d.v != nullptr ? json_number_value(json_object_get(d.v, "count")) : -1.0;
    };
    // One pass a second. Changes at 0 s, 10 s, 20 s ...: the first is written at the
    // pass after it (1 s), the next not before 61 s.
    double at1 = -2, at60 = -2, at61 = -2;
    for (u64 s = 0; s <= 125; s++) {
        // Pulses come at 0, 10, 20 s and so on, each adding 1 to the count.
        LogicsApp_Pass(app, 1000000 + s * 1000);
        if (s == 0) {
            // The change of the first pass is made after that pass has dealt with storage, so no
            // file exists yet.
            EXPECT_EQ(stored(), -1.0);
        }
        if (s == 1) at1 = stored();
        if (s == 60) at60 = stored();
        if (s == 61) at61 = stored();
    }
    EXPECT_EQ(at1, 1.0);
    EXPECT_EQ(at60, 1.0);
    // Seven changes have happened, at 0 to 60 s. The six since the first write share one write,
    // because 60 s have to pass after the write at 1 s.
    EXPECT_EQ(at61, 7.0);
    EXPECT_EQ(stored(), 13.0);  // written at 121 s
    // Changes not yet written are lost with the application; the file restores the rest.
    LogicsApp_Dispose(app);
    // The application was disposed of by hand, so the fixture must not dispose of it a second
    // time.
    apps_.clear();
    ASSERT_EQ(Build(doc, &app), 0);
    EXPECT_DOUBLE_EQ(Instance<Counter>(app, 1)->count, 13.0);
}

TEST_F(LogicsApp_, SaveNowWritesAtTheNextPass) {
    LogicsApp* app = nullptr;
    ASSERT_EQ(Build(Doc("[" + Block(1, kCounter, ",\"constant\":{\"SaveNow\":true}") + "]"), &app), 0);
    const std::string path = "Logics/storage/" + BlockUUID(1) + ".json";
    // Four passes raise the count to 4, but a pass writes before it runs its blocks, so the file
    // holds the 3 left by the pass before.
    for (u64 i = 0; i < 4; i++) LogicsApp_Pass(app, 1000 + i * 20);
    JsonDoc d(ReadWholeFile(path).c_str());
    ASSERT_NE(d.v, nullptr);
    EXPECT_EQ(json_number_value(json_object_get(d.v, "count")), 3.0);  // the change of pass 3, written at pass 4
}

TEST_F(LogicsApp_, UnreadableStorageIsRenamedAsideAndTheBlockStartsFresh) {
    const std::string path = "Logics/storage/" + BlockUUID(1) + ".json";
    // The closing brace is missing, as in a file that was cut off. It has to exist before the
    // load, which is when storage is read.
    ASSERT_TRUE(WriteWholeFile(path, "{\"count\": 4"));
    LogicsApp* app = nullptr;
    const std::string out = Captured([&] { ASSERT_EQ(Build(Doc("[" + Block(1, kCounter) + "]"), &app), 0); });
    EXPECT_TRUE(Has(out, "renamed aside")) << out;
    // The damaged text is kept as it was, and the original path is free for the block's next
    // write.
    EXPECT_EQ(ReadWholeFile(path + ".bad"), "{\"count\": 4");
    // A damaged file costs the block its stored count but does not fail the load.
    EXPECT_DOUBLE_EQ(Instance<Counter>(app, 1)->count, 0.0);
    // A value of the wrong kind is refused by the typed reader (-2), the block keeps its default.
    ASSERT_TRUE(WriteWholeFile("Logics/storage/" + BlockUUID(2) + ".json", "{\"count\":\"many\"}"));
    ASSERT_EQ(Build(Doc("[" + Block(2, kCounter) + "]"), &app), 0);
    EXPECT_DOUBLE_EQ(Instance<Counter>(app, 2)->count, 0.0);
    double v = 0;
    EXPECT_EQ(LogicsBlock_GetStorage_WLDEC(LogicsApp_GetBlock(app, 2), "count", &v), -2);
}

TEST_F(LogicsApp_, StorageWriteFailureIsLoggedOnceAndRetried) {
    LogicsApp* app = nullptr;
    ASSERT_EQ(Build(Doc("[" + Block(1, kCounter, ",\"constant\":{\"SaveNow\":true}") + "]"), &app), 0);
    // The folder is still empty because no pass has run, so rmdir can remove it. A plain file in
    // its place makes any write below it fail, even for a user whom folder permissions would not
    // stop.
    ASSERT_EQ(rmdir("Logics/storage"), 0);
    ASSERT_TRUE(WriteWholeFile("Logics/storage", "not a folder"));
    const std::string out = Captured([&] {
        for (u64 i = 0; i < 5; i++) LogicsApp_Pass(app, 1000 + i * 20);
    });
    LogicsBlock* b = LogicsApp_GetBlock(app, 1);
    // Both flags survive the failed writes; they are what makes the next pass try again.
    EXPECT_EQ(b->saveNow, 1);
    EXPECT_EQ(b->dirty, 1);
    const std::string line = "jansson_dump_file(Logics/storage/" + BlockUUID(1) + ".json)";
    EXPECT_TRUE(Has(out, line)) << out;
    // The first pass has nothing to write and the four after it all fail, yet the line appears
    // once.
    EXPECT_EQ(out.find(line), out.rfind(line)) << out;
    ASSERT_EQ(unlink("Logics/storage"), 0);
    ASSERT_EQ(mkdir("Logics/storage", 0755), 0);
    // This pass first writes the pending count, then runs the block, which changes it again. That
    // is why the block is dirty although the write succeeded.
    LogicsApp_Pass(app, 2000);
    EXPECT_EQ(b->dirty, 1);  // that pass's own change
    EXPECT_EQ(b->saveNow, 1);
    EXPECT_FALSE(ReadWholeFile("Logics/storage/" + BlockUUID(1) + ".json").empty());
}

// NaN or infinity has no JSON form: the stored key keeps its last finite value, and
// the block is told there is nothing to write, so the runtime never retries a write.
TEST_F(LogicsApp_, NonFiniteStorageValuesLeaveTheStoredKey) {
    LogicsApp* app = nullptr;
    ASSERT_EQ(Build(Doc("[" + Block(1, kConst) + "]"), &app), 0);
    LogicsBlock* b = LogicsApp_GetBlock(app, 1);
    // A finite value is stored and written first, so there is something that a bad value could
    // damage.
    ASSERT_EQ(LogicsBlock_SetStorage_WLDEC(b, "time", 12.5), 0);
    LogicsApp_Pass(app, 1000);
    ASSERT_EQ(b->dirty, 0);
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        // The typed setter notices the bad number itself and returns 1. In the next line json_real
        // gives null for such a number, so the general setter receives no value at all and returns
        // -1.
        EXPECT_EQ(LogicsBlock_SetStorage_WLDEC(b, "time", bad), 1) << bad;
        EXPECT_EQ(LogicsBlock_SetStorageValue(b, "time", json_real(bad), 1), -1) << bad;
        EXPECT_EQ(b->dirty, 0) << bad;
        EXPECT_EQ(b->saveNow, 0) << bad;
        double v = 0;
        ASSERT_EQ(LogicsBlock_GetStorage_WLDEC(b, "time", &v), 0);
        EXPECT_EQ(v, 12.5);
    }
    // The file still comes from the pass at 1000 ms. A dirty flag raised by one of the bad values
    // would have failed inside the loop.
    JsonDoc d(ReadWholeFile("Logics/storage/" + BlockUUID(1) + ".json").c_str());
    ASSERT_NE(d.v, nullptr);
    EXPECT_EQ(json_number_value(json_object_get(d.v, "time")), 12.5);
}

TEST_F(LogicsApp_, SettingsComeFromPersistentOverridesAndConstants) {
    struct Case {
        const char* block;     // the block's members besides id, type, uuid
        const char* settings;  // the document's "settings" object, or ""
        int source;
        double value;
    };
    const std::string u = BlockUUID(1);
    // The source is the reader's result: 1 from "constant", 2 from "persistent", 3 from the
    // document's settings, 0 for not found.
    const Case cases[] = {
        {"\"constant\":{\"Value\":1}", "", 1, 1.0},
        {"\"persistent\":{\"Value\":2},\"constant\":{\"Value\":1}", "", 2, 2.0},
        {"\"persistent\":{\"Value\":2}", "{\"block\":[{\"uuid\":\"U\",\"data\":{\"Value\":3}}]}", 3, 3.0},
        // "data" stands in for "persistent": a key it lacks is absent, the default applies.
        {"\"persistent\":{\"Value\":2},\"constant\":{\"Value\":1}", "{\"block\":[{\"uuid\":\"U\",\"data\":{}}]}", 0,
         0.0},
        // An entry without a "data" object leaves "persistent" in force.
        {"\"persistent\":{\"Value\":2}", "{\"block\":[{\"uuid\":\"U\"}]}", 2, 2.0},
        // The entry of another block does not count.
        {"\"persistent\":{\"Value\":2}", "{\"block\":[{\"uuid\":\"x\",\"data\":{\"Value\":3}}]}", 2, 2.0},
        // A constant that is not in "persistent" is not overridden.
        {"\"constant\":{\"Value\":1}", "{\"block\":[{\"uuid\":\"U\",\"data\":{\"Value\":3}}]}", 1, 1.0},
    };
    for (const Case& c : cases) {
        std::string settings = c.settings;
        const size_t at = settings.find("\"U\"");
        // Puts the block's real UUID in place of the three characters "U" with their quotes. The
        // case with "x" has none and stays as it is.
        if (at != std::string::npos) settings.replace(at, 3, "\"" + u + "\"");
        const std::string doc = Doc("[" + Block(1, kConst, std::string(",") + c.block) + "]", "",
                                    settings.empty() ? "" : ",\"settings\":" + settings);
        LogicsApp* app = nullptr;
        ASSERT_EQ(Build(doc, &app), 0) << doc;
        LogicsBlock* b = LogicsApp_GetBlock(app, 1);
        double v = 0.0;
        // Asks the reader directly; the check below then shows that the block's constructor got
        // the same value at load.
        EXPECT_EQ(LogicsBlock_GetConstant_WLDEC(b, "Value", &v), c.source) << doc;
        EXPECT_DOUBLE_EQ(Instance<Const>(app, 1)->value, c.value) << doc;
    }
}

TEST_F(LogicsApp_, TypedSettingsAcceptTheirJsonKinds) {
    const std::string doc = Doc("[" + Block(1, kConst,
                                            ",\"constant\":{\"i\":3,\"r\":2.5,\"t\":\"-1.25\",\"bad\":\"2.5x\","
                                            "\"empty\":\"\",\"yes\":true,\"pos\":2,\"neg\":-1,\"rpos\":0.1,"
                                            "\"big\":4294967301,\"huge\":1e30,\"arr\":[1]}") +
                                "]");
    LogicsApp* app = nullptr;
    ASSERT_EQ(Build(doc, &app), 0);
    LogicsBlock* b = LogicsApp_GetBlock(app, 1);
    double d = 9;
    EXPECT_EQ(LogicsBlock_GetConstant_WLDEC(b, "i", &d), 1);
    EXPECT_EQ(d, 3.0);
    EXPECT_EQ(LogicsBlock_GetConstant_WLDEC(b, "t", &d), 1);
    EXPECT_EQ(d, -1.25);
    // A text must be a number as a whole: "2.5x" is refused rather than read as 2.5, and so is the
    // empty text.
    EXPECT_EQ(LogicsBlock_GetConstant_WLDEC(b, "bad", &d), 0);
    EXPECT_EQ(LogicsBlock_GetConstant_WLDEC(b, "empty", &d), 0);
    // A JSON boolean is not taken as the number 1.
    EXPECT_EQ(LogicsBlock_GetConstant_WLDEC(b, "yes", &d), 0);
    EXPECT_EQ(d, -1.25);  // unchanged on failure
    u8 f = 7;
    EXPECT_EQ(LogicsBlock_GetConstant_BOOL(b, "yes", &f), 1);
    EXPECT_EQ(f, 1);
    // Numbers count as true only above zero: 2 and 0.1 would be true, -1 is false. Treating any
    // nonzero number as true would turn this result around.
    EXPECT_EQ(LogicsBlock_GetConstant_BOOL(b, "neg", &f), 1);
    EXPECT_EQ(f, 0);
    EXPECT_EQ(LogicsBlock_GetConstant_BOOL(b, "rpos", &f), 1);
    EXPECT_EQ(f, 1);
    // Text is refused for a boolean even if it holds a number.
    EXPECT_EQ(LogicsBlock_GetConstant_BOOL(b, "t", &f), 0);
    u32 e = 0;
    // 4294967301 is 2^32 + 5.
    EXPECT_EQ(LogicsBlock_GetConstant_ENUM(b, "big", &e), 1);
    EXPECT_EQ(e, 5u);  // low 32 bits
    // The fraction is cut off: 2.5 becomes 2.
    EXPECT_EQ(LogicsBlock_GetConstant_ENUM(b, "r", &e), 1);
    EXPECT_EQ(e, 2u);
    EXPECT_EQ(LogicsBlock_GetConstant_ENUM(b, "huge", &e), 1);
    EXPECT_EQ(e, 0xFFFFFFFFu);  // saturated, not undefined
    EXPECT_EQ(LogicsBlock_GetConstant_ENUM(b, "arr", &e), 0);
    const char* s = nullptr;
    EXPECT_EQ(LogicsBlock_GetConstant_STRING(b, "t", &s), 1);
    EXPECT_STREQ(s, "-1.25");
    // A number is not turned into text, so the caller gets no pointer to a temporary string.
    EXPECT_EQ(LogicsBlock_GetConstant_STRING(b, "i", &s), 0);
    EXPECT_EQ(LogicsBlock_GetConstant_STRING(b, "missing", &s), 0);
}

TEST_F(LogicsApp_, TemplateImportRenewsUUIDsOnce) {
    const std::string doc = Doc("[" + Block(1, kConst) + "," + Block(2, kConst) + "]", "",
                                ",\"template\":{\"active\":true,\"uuid\":\"source-app\"}");
    json_t* d = json_loads(doc.c_str(), 0, nullptr);
    LogicsApp* app = nullptr;
    // Loaded directly from a document the test keeps, since the import rewrites that JSON in place
    // and the changes are checked below.
    const std::string out = Captured([&] { ASSERT_EQ(LogicsApp_Initialize(&module_, nullptr, d, nullptr, nullptr, &app), 0); });
    apps_.push_back(app);
    EXPECT_TRUE(Has(out, "Found logic template. Importing from \"source-app\"...")) << out;
    // One for each block whose UUID was renewed.
    EXPECT_TRUE(Has(out, "needSave: 2")) << out;
    EXPECT_EQ(app->importing, 0);
    // The held document itself changed: a new application UUID, new block UUIDs, inactive.
    const char* fileUuid = json_string_value(json_object_get(json_object_get(d, "file"), "uuid"));
    // Application and document must carry the same new UUID. If only one had changed, the next
    // load would come up as a different application.
    EXPECT_STREQ(fileUuid, app->id.text);
    EXPECT_STRNE(fileUuid, "11111111-2222-4333-8444-555555555555");
    // The template is switched off in the document; otherwise each later load would renew the
    // UUIDs again and lose the storage files named after them.
    EXPECT_TRUE(json_is_false(json_object_get(json_object_get(d, "template"), "active")));
    json_t* blocks = json_object_get(json_object_get(d, "file"), "block");
    const std::string u1 = json_string_value(json_object_get(json_array_get(blocks, 0), "uuid"));
    const std::string u2 = json_string_value(json_object_get(json_array_get(blocks, 1), "uuid"));
    EXPECT_NE(u1, BlockUUID(1));
    EXPECT_NE(u1, u2);
    EXPECT_EQ(u1, LogicsApp_GetBlock(app, 1)->id_.text);
    // Loading the stored result again imports nothing.
    LogicsApp* again = nullptr;
    // The same JSON object, now rewritten, loads with unchanged UUIDs.
    ASSERT_EQ(LogicsApp_Initialize(&module_, nullptr, d, nullptr, nullptr, &again), 0);
    apps_.push_back(again);
    EXPECT_STREQ(again->id.text, app->id.text);
    EXPECT_EQ(u1, LogicsApp_GetBlock(again, 1)->id_.text);
    json_decref(d);
}

TEST_F(LogicsApp_, PagesInheritTimingAndRunInsideTheParentPass) {
    LogicsApp* parent = nullptr;
    ASSERT_EQ(Build(Doc("[]", ",\"pulseInterval\":2.5,\"storageInterval\":7"), &parent), 0);
    // A page has its blocks at the top level, without "file", and gives no timing of its own.
    const std::string page = "{\"version\":3,\"name\":\"Page\",\"block\":[" + Block(1, kCounter) + "]}";
    LogicsApp* p = nullptr;
    ASSERT_EQ(Build(page, &p, parent), 0);
    // Without a task of its own a page runs only when its parent runs it; a second task would run
    // its blocks twice.
    EXPECT_EQ(p->task, nullptr);
    EXPECT_EQ(p->parent, parent);
    EXPECT_DOUBLE_EQ(p->pulseInterval, 2.5);
    EXPECT_DOUBLE_EQ(p->storageInterval, 7.0);
    EXPECT_STREQ(LogicsApp_GetFullName(p), "Main/Page");
    // Takes the time in seconds and the pulse number from the caller, and the block sees exactly
    // that number, 3.
    LogicsApp_Work(p, 5.0, 3);
    EXPECT_EQ(Instance<Counter>(p, 1)->lastCycle, 3);
    // A page inside a page, and the nesting limit.
    LogicsApp* chain[LogicsApp_MaxDepth + 1] = {};
    chain[0] = p;
    for (int i = 1; i < LogicsApp_MaxDepth; i++) ASSERT_EQ(Build(page, &chain[i], chain[i - 1]), 0) << i;
    // The first page has depth 1, so the last one in the chain stands exactly at the limit and is
    // still allowed. One more is refused.
    EXPECT_EQ(chain[LogicsApp_MaxDepth - 1]->depth, LogicsApp_MaxDepth);
    LogicsApp* tooDeep = nullptr;
    const std::string out = Captured([&] { EXPECT_EQ(Build(page, &tooDeep, chain[LogicsApp_MaxDepth - 1]), -3); });
    EXPECT_TRUE(Has(out, "nested deeper")) << out;
    // From the innermost page outwards, because each page points to its parent.
    for (int i = LogicsApp_MaxDepth - 1; i >= 0; i--) LogicsApp_Dispose(chain[i]);
}

TEST_F(LogicsApp_, FindsBlocksByIdUuidAndTypeAndName) {
    const std::string blocks = "[" + Block(5, kConst, ",\"constant\":{\"Name\":\"a\"}") + "," +
                               Block(5, kConst, ",\"constant\":{\"Name\":\"b\"}") + "," +
                               Block(6, kAdder, ",\"constant\":{\"Name\":\"b\"}") + "]";
    LogicsApp* app = nullptr;
    ASSERT_EQ(Build(Doc(blocks), &app), 0);
    LogicsBlock* first = LogicsApp_GetBlock(app, 5);
    // Two blocks share the id 5 and therefore the same UUID. Duplicates are not refused, and both
    // lookups return the one that comes first in the document.
    EXPECT_EQ(LogicsApp_GetBlockByUUID(app, BlockUUID(5).c_str()), first);
    EXPECT_EQ(LogicsApp_GetBlockByUUID(app, "nope"), nullptr);
    // This lookup returns the block's own instance, not the LogicsBlock around it; the instance
    // leads back through its block pointer. Type and name must both match, so the adder also named
    // "b" is not a candidate.
    auto* b = static_cast<Const*>(LogicsApp_GetBlockByTypeAndName(app, kConst, "b"));
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b->block, first);
    EXPECT_EQ(LogicsApp_GetBlockByTypeAndName(app, kAdder, "a"), nullptr);
}

TEST_F(LogicsApp_, OversizedCountsAreRefused) {
    std::string blocks = "[";
    // The <= gives one entry more than allowed. Empty objects are enough, because the count alone
    // refuses the document.
    for (u32 i = 0; i <= LogicsApp_MaxBlocks; i++) blocks += (i ? ",{}" : "{}");
    blocks += "]";
    std::string out = Captured([&] { EXPECT_EQ(Build(Doc(blocks)), -3); });
    EXPECT_TRUE(Has(out, "Failed to read Logics application! Errorcode: -5")) << out.substr(0, 400);
    std::string inputs = "[";
    for (u32 i = 0; i <= LogicsBlock_MaxInputs; i++) inputs += (i ? "," : "") + Wire("DEC", "A", 1, "Value");
    inputs += "]";
    LogicsApp* app = nullptr;
    out = Captured([&] {
        // Too many inputs do not fail the load or drop the block. The whole list is ignored rather
        // than cut, so A stays null although each entry is valid by itself.
        ASSERT_EQ(Build(Doc("[" + Block(1, kConst) + "," + Block(2, kAdder, ",\"input\":" + inputs) + "]"), &app), 0);
    });
    EXPECT_TRUE(Has(out, "at most 1024")) << out;
    EXPECT_EQ(Instance<Adder>(app, 2)->a, nullptr);
}

// Stands in for the display module and records the calls. The hooks are plain function pointers
// without a context, so the state is static and lasts from one test to the next.
struct DisplayHook {
    static inline int calls = 0;
    static inline int unregisters = 0;
    static inline int result = 0;
    static inline std::string last;
    static int Register(json_t* display) {
        calls++;
        // Sorted keys and compact form give a fixed text to search in. It is copied because the
        // display object belongs to the caller; json_dumps allocates the text, so it is freed
        // here.
        char* text = json_dumps(display, JSON_SORT_KEYS | JSON_COMPACT);
        last = text;
        free(text);
        return result;
    }
    static int Unregister(json_t*) {
        unregisters++;
        return 0;
    }
};

TEST_F(LogicsApp_, DisplayIsRegisteredOnceAndFailuresLoggedOncePerChange) {
    g_LogicsApp_RegisterDisplay = DisplayHook::Register;
    g_LogicsApp_UnregisterDisplay = DisplayHook::Unregister;
    // The counters are static and must start at zero for the exact counts below.
    DisplayHook::calls = DisplayHook::unregisters = 0;
    LogicsApp* app = nullptr;
    ASSERT_EQ(Build(Doc("[]", ",\"display\":{\"list\":[]}"), &app), 0);
    LogicsApp_Pass(app, 1000);
    EXPECT_EQ(DisplayHook::calls, 0);  // an empty list registers nothing
    DisplayHook::result = -4;
    ASSERT_EQ(Build(Doc("[]", ",\"display\":{\"list\":[{\"w\":1}]}"), &app), 0);
    const std::string out = Captured([&] {
        // A failed registration is tried again at each pass, five times here, but the same error
        // code is logged once.
        for (u64 i = 0; i < 5; i++) LogicsApp_Pass(app, 1000 + i * 20);
    });
    EXPECT_EQ(DisplayHook::calls, 5);
    const std::string line = "Displays_RegisterDisplay: -4";
    EXPECT_EQ(out.find(line), out.rfind(line));
    EXPECT_TRUE(Has(out, line));
    DisplayHook::result = 0;
    LogicsApp_Pass(app, 2000);
    // Registration succeeded in the pass before, so this one makes no further call and the count
    // stays at 6.
    LogicsApp_Pass(app, 2020);
    EXPECT_EQ(DisplayHook::calls, 6);
    EXPECT_TRUE(Has(DisplayHook::last, "\"editable\":false")) << DisplayHook::last;
    EXPECT_TRUE(Has(DisplayHook::last, "\"path\":\"Main\"")) << DisplayHook::last;
    EXPECT_TRUE(Has(DisplayHook::last, "\"uuid\":\"11111111-2222-4333-8444-555555555555\"")) << DisplayHook::last;
    LogicsApp_Dispose(app);
    // Takes the application just disposed of out of the fixture's list, where it stood last, so
    // that it is not disposed of twice.
    apps_.pop_back();
    EXPECT_EQ(DisplayHook::unregisters, 1);
    g_LogicsApp_RegisterDisplay = nullptr;
    // The hooks are global; left in place they would be called for the applications of later
    // tests.
    g_LogicsApp_UnregisterDisplay = nullptr;
}

TEST(LogicsBlockType, RegistryKnowsTheTableAndTakesConstructors) {
    EXPECT_EQ(LogicsBlockType_Get(9999), nullptr);
    ASSERT_NE(LogicsBlockType_Get(201), nullptr);
    EXPECT_STREQ(LogicsBlockType_Get(201)->name, "AND");
    EXPECT_EQ(LogicsBlockType_Get(501)->cycleDivider, 1);
    EXPECT_EQ(LogicsBlockType_Get(701)->cycleDivider, 0);
    // A type needs a constructor to be registered; without one the call is refused and the type
    // stays unknown.
    EXPECT_EQ(LogicsBlockType_Register(7777, "X", nullptr, 0), -1);
    EXPECT_EQ(LogicsBlockType_Register(7777, "X", Const::Initialize, 0), 0);
    // Registering the same type again returns 1 instead of 0, and removing it twice does the same.
    // The type is gone at the end, so other tests find the registry as it was.
    EXPECT_EQ(LogicsBlockType_Register(7777, "X", Const::Initialize, 0), 1);
    EXPECT_EQ(LogicsBlockType_Unregister(7777), 0);
    EXPECT_EQ(LogicsBlockType_Unregister(7777), 1);
}

}  // namespace
}  // namespace logics_test
