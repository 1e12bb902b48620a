/*
 * Checks the alarm service by calling its functions directly and running its task by hand: the
 * state machine, the return codes, the JSON forms, and loading and saving of files. A test usually
 * starts the service, creates a definition, changes it, lets Run move the manual clock, and then
 * compares Flags or the file's text. Changes reach the flags or the disk mostly inside
 * Alarms_Work, so the Run between a call and its check matters. A restart is played by
 * Alarms_Dispose followed by Start in the same folder. Some tests use AlarmDefinition alone and
 * never start the service.
 */
#include "VanuCore/data/Alarms.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "VanuCore/core/SystemTime.h"
#include "tests/virtual/VirtualFixtures.h"

namespace {

// The service in a fresh folder without a session, on the manual clock.
class AlarmsTest : public TempFolderTest {
protected:
    // The clock and the null spawn hook are set before a test can call Start; with no hook the
    // service runs without a session.
    void SetUp() override {
        TempFolderTest::SetUp();
        SystemClock_UseManual(&clock_);
        spawn_ = g_Alarms_SpawnSession;
        g_Alarms_SpawnSession = nullptr;
    }
    // Dispose is called here even when the test never started the service or has already disposed
    // it, so it must bear both. The clock source is reset because clock_ dies with the fixture.
    void TearDown() override {
        Alarms_Dispose();
        g_Alarms_SpawnSession = spawn_;
        SystemClock_SetSource(nullptr);
        TempFolderTest::TearDown();
    }
    // Expects 0, so a second Start without an Alarms_Dispose between fails: a repeated initialize
    // returns 1.
    void Start() { ASSERT_EQ(Alarms_Initialize(), 0); }
    void Create(const char* text) {
        JsonDoc doc(text);
        ASSERT_EQ(Alarms_CreateDefinition(doc.v), 0) << text;
    }
    // The task's runs every 100 ms until ms have passed.
    void Run(u64 ms) {
        // The clock moves before each run, so the last run sees the full time. Times are rounded
        // up to whole runs: Run(250) makes three and moves the clock by 300 ms.
        for (u64 t = 0; t < ms; t += Alarms_RunMS) {
            clock_.monotonicMS += Alarms_RunMS;
            Alarms_Work(clock_.monotonicMS);
        }
    }
    // Packs the status into one text, so "A-B1" means alarming, not signed, blocked, counter 1. An
    // id that is not found gives "none".
    static std::string Flags(const char* id) {
        // The start values are ones the service would not give here, so an output left unset shows
        // as a set flag or as counter -1.
        u8 alarming = 9, isSigned = 9, blocked = 9;
        int counter = -1;
        if (Alarms_GetStatus(id, &alarming, &isSigned, &blocked, &counter) != 0) return "none";
        return std::string(alarming ? "A" : "-") + (isSigned ? "S" : "-") + (blocked ? "B" : "-") +
               std::to_string(counter);
    }
    static std::string File(const char* id) { return ReadWholeFile(std::string("alarms/") + id + ".alarm"); }

    SystemClockManual clock_{1700000000000ull, 100000, 0};
    Alarms_SpawnSessionFunc spawn_ = nullptr;
};

// One step of a sequence: what happens before the evaluation, and the flags after it.
enum class Do { Nothing, True, False, Sign, Unsign, Block, Unblock };
// The action is applied first, then one evaluation interval runs, and only then are the flags
// compared.
struct Step {
    Do action;
    const char* flags;  // alarming, signed, blocked, counter after the evaluation
};

// An alarm activates when its state has been true for the delay, counted from the evaluation that
// first saw it true. It ends when the state is false and it is signed; unsigned it stays active.
// Signing sets the counter to 0, as in "A--1" to "AS-0", and unsigning does not bring it back. The
// signed flag goes when the alarm ends.
TEST_F(AlarmsTest, StateMachineSequences) {
    struct Sequence {
        const char* name;
        u32 delay;
        std::vector<Step> steps;  // one evaluation (1000 ms) each
    } sequences[] = {
        {"delay 0 activates one interval after the state turns true", 0,
         {{Do::True, "---0"}, {Do::Nothing, "A--1"}, {Do::Nothing, "A--1"}}},
        {"a false state restarts the delay", 2000,
         {{Do::True, "---0"}, {Do::Nothing, "---0"}, {Do::False, "---0"}, {Do::True, "---0"}, {Do::Nothing, "---0"},
          {Do::Nothing, "A--1"}}},
        {"a block restarts the delay; blocked alarms do not activate", 1000,
         {{Do::True, "---0"}, {Do::Block, "--B0"}, {Do::Nothing, "--B0"}, {Do::Unblock, "---0"}, {Do::Nothing, "A--1"}}},
        {"an unsigned alarm latches after its state goes; signing then ends it", 0,
         {{Do::True, "---0"}, {Do::Nothing, "A--1"}, {Do::False, "A--1"}, {Do::Nothing, "A--1"}, {Do::Sign, "---0"}}},
        {"signed while true stays active; unsign latches again; ends at the first false", 0,
         {{Do::True, "---0"}, {Do::Nothing, "A--1"}, {Do::Sign, "AS-0"}, {Do::Unsign, "A--0"}, {Do::Sign, "AS-0"},
          {Do::False, "---0"}}},
        {"blocking does not end an active alarm; the counter counts activations", 0,
         {{Do::True, "---0"}, {Do::Nothing, "A--1"}, {Do::Block, "A-B1"}, {Do::Sign, "ASB0"}, {Do::False, "--B0"},
          {Do::Unblock, "---0"}, {Do::True, "---0"}, {Do::Nothing, "A--1"}}},
    };
    // With delay 2000 the true step starts the count at one evaluation; the next is at 1000 ms and
    // still inactive, the one after at 2000 ms activates. A false or a block between them drops
    // the count, so it starts over.
    for (const Sequence& s : sequences) {
        Start();
        // Each sequence in its own folder: a dynamic file would carry its state into the next.
        ASSERT_EQ(system("rm -rf alarms"), 0);
        const std::string text = R"J({"id":"seq","dynamic":true,"delay":)J" + std::to_string(s.delay) + "}";
        Create(text.c_str());
        // This also sets the rhythm: the next evaluation is due 1000 ms later, so each Run(1000)
        // below holds exactly one, in its last run.
        Run(100);  // the first run evaluates the new definition
        for (size_t i = 0; i < s.steps.size(); i++) {
            const Step& step = s.steps[i];
            // Return codes are not checked here; the flags after the evaluation tell whether the
            // action took effect.
            switch (step.action) {
                case Do::True: Alarms_SetState("seq", 1); break;
                case Do::False: Alarms_SetState("seq", 0); break;
                case Do::Sign: Alarms_Sign("seq"); break;
                case Do::Unsign: Alarms_Unsign("seq"); break;
                case Do::Block: Alarms_Block("seq"); break;
                case Do::Unblock: Alarms_Unblock("seq"); break;
                case Do::Nothing: break;
            }
            Run(1000);
            EXPECT_EQ(Flags("seq"), step.flags) << s.name << ", step " << i;
        }
        // Needed before the next round, whose Start expects a service that is not running.
        Alarms_Dispose();
    }
}

TEST_F(AlarmsTest, DelayRunsOnTheClockAndReportsWhatRemains) {
    Start();
    Create(R"J({"id":"d","dynamic":true,"delay":5000,"eval_interval":1000})J");
    Alarms_SetState("d", 1);
    // The count starts at the first evaluation, not at Alarms_SetState, so the full 5000 ms remain
    // although 100 ms have passed.
    Run(100);
    u64 remaining = 0;
    ASSERT_EQ(Alarms_GetRemainingDelay("d", clock_.monotonicMS, &remaining), 0);
    EXPECT_EQ(remaining, 5000u);
    // Four more evaluations bring the elapsed time to 4000 ms, which leaves 1000 and no activation
    // yet.
    Run(4000);
    EXPECT_EQ(Flags("d"), "---0");
    ASSERT_EQ(Alarms_GetRemainingDelay("d", clock_.monotonicMS, &remaining), 0);
    EXPECT_EQ(remaining, 1000u);
    Run(1000);
    EXPECT_EQ(Flags("d"), "A--1") << "at the first evaluation at or after 5 s";
    // Once the alarm is active nothing remains, and the call still returns 0; an unknown id gives
    // -2 instead.
    ASSERT_EQ(Alarms_GetRemainingDelay("d", clock_.monotonicMS, &remaining), 0);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(Alarms_SetDelay("d", 10), 0);
    EXPECT_EQ(Alarms_GetRemainingDelay("x", 0, &remaining), -2);
}

TEST_F(AlarmsTest, OperationsAnswerTheirCodes) {
    // Before the start the answer is -1 whatever the argument: the null object gives -1 here and
    // -2 once the service runs.
    EXPECT_EQ(Alarms_CreateDefinition(nullptr), -1);
    EXPECT_EQ(Alarms_Sign("a"), -1);
    EXPECT_EQ(Alarms_SetState("a", 1), -1);
    EXPECT_EQ(Alarms_RemoveDefinition("a"), -1);
    Start();
    EXPECT_EQ(Alarms_Initialize(), 1);
    JsonDoc noId(R"J({"title":"x"})J");
    EXPECT_EQ(Alarms_CreateDefinition(nullptr), -2);
    EXPECT_EQ(Alarms_CreateDefinition(noId.v), -3);
    // An id becomes part of a file name, "alarms/<id>.alarm", so slashes, a leading dot and blanks
    // are refused before they can lead to another path.
    for (const char* bad : {R"J({"id":"../x"})J", R"J({"id":".hidden"})J", R"J({"id":""})J", R"J({"id":"a/b"})J",
                            R"J({"id":"a b"})J"}) {
        JsonDoc doc(bad);
        EXPECT_EQ(Alarms_CreateDefinition(doc.v), -6) << bad;
    }
    // The two sides of the length limit: 255 characters are accepted and 256 refused. The long one
    // is left in place and serves as the static definition further down.
    const std::string longest = R"J({"id":")J" + std::string(255, 'x') + "\"}";
    const std::string tooLong = R"J({"id":")J" + std::string(256, 'x') + "\"}";
    JsonDoc ok255(longest.c_str()), bad256(tooLong.c_str());
    EXPECT_EQ(Alarms_CreateDefinition(ok255.v), 0);
    EXPECT_EQ(Alarms_CreateDefinition(bad256.v), -6);
    Create(R"J({"id":"dyn","dynamic":true})J");
    // The id alone decides about a duplicate; that this object is not dynamic makes no difference.
    JsonDoc again(R"J({"id":"dyn"})J");
    EXPECT_EQ(Alarms_CreateDefinition(again.v), -4);
    EXPECT_EQ(Alarms_SetState(nullptr, 1), -2);
    EXPECT_EQ(Alarms_SetState("none", 1), -3);
    // Alarms_Sign gives the same -2 for an inactive alarm and for an unknown id, so a caller
    // cannot tell them apart by the code.
    EXPECT_EQ(Alarms_Sign("dyn"), -2) << "not alarming";
    EXPECT_EQ(Alarms_Sign("none"), -2);
    EXPECT_EQ(Alarms_Unsign("none"), -2);
    EXPECT_EQ(Alarms_Block("none"), -2);
    EXPECT_EQ(Alarms_Unblock("none"), -2);
    EXPECT_EQ(Alarms_SetDelay("none", 1), -2);
    EXPECT_EQ(Alarms_GetStatus("none", nullptr, nullptr, nullptr, nullptr), -2);
    // Each output may be null, which makes the call a plain test of whether the id exists.
    EXPECT_EQ(Alarms_GetStatus("dyn", nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(Alarms_RemoveDefinition(nullptr), -2);
    EXPECT_EQ(Alarms_RemoveDefinition("none"), -3);
    // Created above without "dynamic", so it counts as static, and this function removes only
    // dynamic definitions.
    EXPECT_EQ(Alarms_RemoveDefinition(std::string(255, 'x').c_str()), -4) << "not dynamic";
    EXPECT_EQ(Alarms_RemoveDefinition("dyn"), 0);
    EXPECT_EQ(Alarms_FindDefinition("dyn"), nullptr);
    EXPECT_EQ(Alarms_FindDefinition(nullptr), nullptr);
}

// Each member reads only with its own JSON type; another type reads as the default.
TEST_F(AlarmsTest, KeysReadTheirDefaultsAndRefuseOtherTypes) {
    struct Case {
        const char* in;
        const char* out;  // the file object's dump, sorted
    } cases[] = {
        {R"J({"id":"a"})J",
         R"J({"aid":0,"alarming":false,"blocked":false,"counter":0,"delay":0,"description":"","dynamic":false,)J"
         R"J("eval_interval":1000,"id":"a","priority":0,"signed":false,"state":false,"title":""})J"},
        {R"J({"id":"a","dynamic":1,"priority":3.5,"aid":"7","title":5,"description":null,"delay":2.5,)J"
         R"J("eval_interval":"100","state":1,"alarming":"true","signed":1.0,"blocked":[],"counter":true,)J"
         R"J("conditions":[1]})J",
         R"J({"aid":0,"alarming":false,"blocked":false,"counter":0,"delay":0,"description":"","dynamic":false,)J"
         R"J("eval_interval":1000,"id":"a","priority":0,"signed":false,"state":false,"title":""})J"},
        {R"J({"id":"a","dynamic":true,"priority":258,"aid":511,"title":"T","description":"D","delay":1500,)J"
         R"J("eval_interval":250,"state":true,"alarming":true,"signed":true,"blocked":true,"counter":4,)J"
         R"J("conditions":{"logic":"and","conditions":[]}})J",
         R"J({"aid":255,"alarming":true,"blocked":true,"conditions":{"conditions":[],"logic":"AND"},"counter":4,)J"
         R"J("delay":1500,"description":"D","dynamic":true,"eval_interval":250,"id":"a","priority":2,)J"
         R"J("signed":true,"state":true,"title":"T"})J"},
        // A tree that does not build leaves the definition without one.
        {R"J({"id":"a","conditions":{"logic":"AND"}})J",
         R"J({"aid":0,"alarming":false,"blocked":false,"counter":0,"delay":0,"description":"","dynamic":false,)J"
         R"J("eval_interval":1000,"id":"a","priority":0,"signed":false,"state":false,"title":""})J"},
    };
    for (const Case& c : cases) {
        JsonDoc doc(c.in);
        AlarmDefinition* d = nullptr;
        ASSERT_EQ(AlarmDefinition_Create(doc.v, &d), 0) << c.in;
        // Reading is checked through the written form, so both directions are covered. Dump sorts
        // the keys; their real order is left to the next test.
        json_t* written = AlarmDefinition_ToJSON(d);
        EXPECT_EQ(Dump(written), c.out) << c.in;
        json_decref(written);
        // These definitions were never given to the service, so the test owns them and has to
        // dispose them.
        AlarmDefinition_Dispose(d);
    }
    // An id that is a number counts as missing, and unlike the other members it has no default.
    JsonDoc noId(R"J({"id":5})J");
    AlarmDefinition* d = nullptr;
    EXPECT_EQ(AlarmDefinition_Create(noId.v, &d), -3);
    EXPECT_EQ(AlarmDefinition_Create(nullptr, &d), -1);
}

TEST_F(AlarmsTest, FileAndListFormsKeepTheirKeyOrder) {
    JsonDoc doc(R"J({"id":"o","title":"T","conditions":{"logic":"OR","conditions":[]}})J");
    AlarmDefinition* d = nullptr;
    ASSERT_EQ(AlarmDefinition_Create(doc.v, &d), 0);
    json_t* file = AlarmDefinition_ToJSON(d);
    json_t* list = AlarmDefinition_ToListJSON(d);
    // Dumped without sorting, so the text shows the order in which the members were added. Files
    // and answers keep that order.
    char* fileText = json_dumps(file, JSON_COMPACT);
    char* listText = json_dumps(list, JSON_COMPACT);
    EXPECT_STREQ(fileText, R"J({"id":"o","dynamic":false,"priority":0,"aid":0,"title":"T","description":"",)J"
                           R"J("delay":0,"eval_interval":1000,"state":false,"alarming":false,"signed":false,)J"
                           R"J("blocked":false,"counter":0,"conditions":{"logic":"OR","conditions":[]}})J");
    EXPECT_STREQ(listText, R"J({"id":"o","priority":0,"aid":0,"title":"T","alarming":false,"signed":false,)J"
                           R"J("blocked":false,"counter":0})J");
    // json_dumps returns memory that the caller has to free.
    free(fileText);
    free(listText);
    json_decref(file);
    json_decref(list);
    AlarmDefinition_Dispose(d);
}

TEST_F(AlarmsTest, WriteKeepsOldValuesForWrongTypesAndAFailedTreeChangesNothing) {
    JsonDoc doc(R"J({"id":"w","title":"old","delay":100,"conditions":{"logic":"OR","conditions":[]}})J");
    AlarmDefinition* d = nullptr;
    ASSERT_EQ(AlarmDefinition_Create(doc.v, &d), 0);
    JsonDoc wrong(R"J({"title":7,"delay":"5","blocked":1,"priority":9})J");
    // One wrong type does not fail the update: the three wrong members keep their values and the
    // priority is still set, which also marks the definition dirty.
    ASSERT_EQ(AlarmDefinition_UpdateFromJSON(d, wrong.v), 0);
    EXPECT_STREQ(d->title, "old");
    EXPECT_EQ(d->delay, 100u);
    EXPECT_EQ(d->blocked, 0);
    EXPECT_EQ(d->priority, 9);
    EXPECT_EQ(d->dirty, 1);
    // Cleared so that the failed updates below can show that they do not set it.
    d->dirty = 0;
    // One innermost group wrapped AlarmConditionGroup_MaxDepth times gives one level more than
    // that constant, the smallest nesting that must be refused.
    const std::string deep = [] {
        std::string t = R"J({"logic":"OR","conditions":[]})J";
        for (int i = 0; i < AlarmConditionGroup_MaxDepth; i++) t = R"J({"logic":"OR","conditions":[)J" + t + "]}";
        return t;
    }();
    // Both trees fail for different reasons, a missing array and too much nesting. The title
    // beside them is valid and must still not be applied: the tree has to be built before anything
    // in the definition changes.
    for (const std::string& tree : {std::string(R"J({"logic":"AND"})J"), deep}) {
        const std::string text = R"J({"title":"new","conditions":)J" + tree + "}";
        JsonDoc update(text.c_str());
        EXPECT_EQ(AlarmDefinition_UpdateFromJSON(d, update.v), -3) << tree;
        EXPECT_STREQ(d->title, "old");
        ASSERT_NE(d->conditions, nullptr);
        // Logic 1 is the old OR tree, which must survive the failure. The valid update further
        // down replaces it with AND, logic 0.
        EXPECT_EQ(d->conditions->logic, 1);
        EXPECT_EQ(d->dirty, 0);
    }
    JsonDoc tree(R"J({"conditions":{"logic":"AND","conditions":[]}})J");
    ASSERT_EQ(AlarmDefinition_UpdateFromJSON(d, tree.v), 0);
    EXPECT_EQ(d->conditions->logic, 0);
    // Set by hand to reach the refusal: the same update that just succeeded now gives -2.
    d->dynamic = 1;
    EXPECT_EQ(AlarmDefinition_UpdateFromJSON(d, tree.v), -2);
    EXPECT_EQ(AlarmDefinition_UpdateFromJSON(d, nullptr), -1);
    AlarmDefinition_Dispose(d);
}

// All changes together are written at most once per 5 s; every write is counted.
TEST_F(AlarmsTest, SavesAtMostOncePerWindow) {
    Start();
    Create(R"J({"id":"t","dynamic":true,"eval_interval":100})J");
    Run(100);
    // A file appears only after a change, so merely creating a definition costs no write.
    EXPECT_EQ(g_Alarms->filesWritten, 0u) << "a new dynamic definition is not dirty";
    EXPECT_NE(access("alarms/t.alarm", F_OK), 0);
    // Toggle every 200 ms for 20 s: activation, sign, end, again and again.
    for (int i = 0; i < 100; i++) {
        // The state is true for two rounds and false for two. Signing comes in the first false
        // round, where the latched alarm then ends, so each cycle of 800 ms changes the definition
        // several times.
        Alarms_SetState("t", (i / 2) % 2 == 0 ? 1 : 0);
        if (i % 4 == 2) Alarms_Sign("t");
        Run(200);
    }
    // 20 s hold four windows of 5 s; one more or one less is allowed because the windows need not
    // line up with the loop.
    EXPECT_GE(g_Alarms->filesWritten, 3u);
    EXPECT_LE(g_Alarms->filesWritten, 5u) << "20 s give at most one write per 5 s window";
    EXPECT_GT(g_Alarms->bytesWritten, 0u);
    JsonDoc stored(File("t").c_str());
    ASSERT_NE(stored.v, nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(stored.v, "id")), "t");
    // A single change is written at the next window and not again.
    Run(6000);
    // The 6 s before this have written what was pending and let the window pass, so the block
    // below can be written at once.
    const u32 before = g_Alarms->filesWritten;
    Alarms_Block("t");
    Run(200);
    EXPECT_EQ(g_Alarms->filesWritten, before + 1);
    // Four windows with nothing changed must add no write: a saved definition is no longer dirty.
    Run(20000);
    EXPECT_EQ(g_Alarms->filesWritten, before + 1);
}

TEST_F(AlarmsTest, FailedWriteStaysDirtyAndIsRetriedAtTheNextWindow) {
    Start();
    Create(R"J({"id":"r","dynamic":true})J");
    // rmdir works only on an empty folder, which holds because a new dynamic definition has no
    // file yet.
    ASSERT_EQ(rmdir("alarms"), 0);
    // A plain file under the folder's name makes each save fail until it is removed.
    ASSERT_TRUE(WriteWholeFile("alarms", "not a folder"));
    testing::internal::CaptureStdout();
    Alarms_Block("r");
    // The first run tries to save and fails; the 6 s after it reach another window, so there is a
    // second failure that must not be logged again.
    Run(200);
    Run(6000);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Alarms: Failed to save definition r"), std::string::npos);
    // The first and the last place of the message are the same, so it occurs exactly once.
    EXPECT_EQ(log.find("Alarms: Failed to save definition r"), log.rfind("Alarms: Failed to save definition r"))
        << "logged once while it keeps failing";
    EXPECT_EQ(AlarmDefinition_IsDirty(Alarms_FindDefinition("r")), 1);
    // With the folder back, one full window is enough for the retry, without a new change to the
    // alarm.
    ASSERT_EQ(unlink("alarms"), 0);
    ASSERT_EQ(mkdir("alarms", 0755), 0);
    Run(5000);
    EXPECT_EQ(AlarmDefinition_IsDirty(Alarms_FindDefinition("r")), 0);
    EXPECT_NE(File("r").find("\"blocked\": true"), std::string::npos);
}

TEST_F(AlarmsTest, DynamicDefinitionKeepsItsStoredStateAcrossARestart) {
    Start();
    Create(R"J({"id":"logic1","dynamic":true,"title":"old","delay":0,"eval_interval":100})J");
    Alarms_SetState("logic1", 1);
    // With an interval of 100 ms and no delay, the first run starts the count and the second
    // activates, so 300 ms are enough.
    Run(300);
    ASSERT_EQ(Alarms_Block("logic1"), 0);
    ASSERT_EQ(Flags("logic1"), "A-B1");
    // The block came after the last run, so only Dispose can have written it; the flags after the
    // restart depend on that.
    Alarms_Dispose();
    ASSERT_NE(File("logic1"), "");

    Start();
    EXPECT_EQ(Alarms_FindDefinition("logic1"), nullptr) << "dynamic files are not loaded at start";
    JsonDoc given(R"J({"id":"logic1","dynamic":true,"title":"new","description":"D","delay":700,)J"
                  R"J("nested":{"keep":1}})J");
    const std::string before = Dump(given.v);
    // Create merges the stored file with the given object. The flags and the counter come from the
    // file; title, description and delay come from the object. The interval is not given, so the
    // stored 100 stays instead of the default 1000.
    ASSERT_EQ(Alarms_CreateDefinition(given.v), 0);
    // The merge must work on its own data: the object belongs to the caller, and its nested part
    // is compared as well.
    EXPECT_EQ(Dump(given.v), before) << "the given object is not changed";
    AlarmDefinition* d = Alarms_FindDefinition("logic1");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Flags("logic1"), "A-B1");
    EXPECT_STREQ(d->title, "new");
    EXPECT_STREQ(d->description, "D");
    EXPECT_EQ(d->delay, 700u);
    EXPECT_EQ(d->evalInterval, 100u);
    // Taking over the stored state is not a change, so no write follows from it.
    EXPECT_EQ(d->dirty, 0);

    // A stored file that does not parse is set aside, and the given object is used.
    ASSERT_TRUE(WriteWholeFile("alarms/logic2.alarm", "{broken"));
    Create(R"J({"id":"logic2","dynamic":true})J");
    EXPECT_EQ(Flags("logic2"), "---0");
    // The broken text is kept unchanged under the new name, and the creation still succeeds with
    // the default state.
    EXPECT_EQ(ReadWholeFile("alarms/logic2.alarm.bad"), "{broken");
}

// The stop order disposes logic before the alarms: a removal writes pending changes.
TEST_F(AlarmsTest, RemovingADynamicDefinitionSavesItsPendingChanges) {
    Start();
    Create(R"J({"id":"gone","dynamic":true})J");
    Alarms_Block("gone");
    Run(100);  // the first window writes
    // This change falls inside the window opened by the first write, so the run leaves the file
    // with the old value, which the check below confirms.
    Alarms_Unblock("gone");
    Run(100);
    ASSERT_NE(File("gone").find("\"blocked\": true"), std::string::npos);
    // Once removed, the definition is out of reach of the task's next save, so the removal itself
    // has to write. The file stays, and a later creation can take the state from it.
    ASSERT_EQ(Alarms_RemoveDefinition("gone"), 0);
    EXPECT_NE(File("gone").find("\"blocked\": false"), std::string::npos);
}

// The file name gives the id. A missing id is taken from the name, and a different one inside is
// overruled, so "other.alarm" naming "plain" does not clash with plain.alarm. Files that do not
// parse, are no object or have a tree that does not build get ".bad" added to their name.
TEST_F(AlarmsTest, LoadTakesStaticFilesAndSetsAsideWhatDoesNotLoad) {
    ASSERT_EQ(mkdir("alarms", 0755), 0);
    const std::string deep = [] {
        std::string t = R"J({"logic":"OR","conditions":[]})J";
        for (int i = 0; i < AlarmConditionGroup_MaxDepth; i++) t = R"J({"logic":"OR","conditions":[)J" + t + "]}";
        return t;
    }();
    ASSERT_TRUE(WriteWholeFile("alarms/plain.alarm", R"J({"title":"no id"})J"));
    ASSERT_TRUE(WriteWholeFile("alarms/escape.alarm", R"J({"id":"../x","title":"e"})J"));
    ASSERT_TRUE(WriteWholeFile("alarms/other.alarm", R"J({"id":"plain"})J"));
    ASSERT_TRUE(WriteWholeFile("alarms/dyn.alarm", R"J({"id":"dyn","dynamic":true})J"));
    ASSERT_TRUE(WriteWholeFile("alarms/broken.alarm", "{\"id\":"));
    ASSERT_TRUE(WriteWholeFile("alarms/array.alarm", "[1,2]"));
    ASSERT_TRUE(WriteWholeFile("alarms/deep.alarm", "{\"conditions\":" + deep + "}"));
    // The content is valid JSON, but the name gives the id ".hidden", which is refused for its
    // leading dot, so this file is set aside too.
    ASSERT_TRUE(WriteWholeFile("alarms/.hidden.alarm", "{}"));
    ASSERT_TRUE(WriteWholeFile("alarms/notes.txt", "{}"));
    // A folder with the right extension must not be taken for a definition.
    ASSERT_EQ(mkdir("alarms/dir.alarm", 0755), 0);
    testing::internal::CaptureStdout();
    Start();
    const std::string log = testing::internal::GetCapturedStdout();
    std::vector<std::string> ids;
    // Folder entries come in no fixed order, so the alphabetical result shows that the service
    // sorts what it loads.
    for (LinkedListNode* n = g_Alarms->definitions.head; n != nullptr; n = n->next)
        ids.push_back(static_cast<AlarmDefinition*>(n->item)->id);
    EXPECT_EQ(ids, (std::vector<std::string>{"escape", "other", "plain"}));
    EXPECT_NE(log.find("Alarms: Loaded definition plain"), std::string::npos);
    EXPECT_NE(log.find("names the id \"../x\""), std::string::npos);
    // Had the id inside escape.alarm been used, its path "alarms/../x.alarm" would have led here,
    // outside the folder.
    EXPECT_EQ(access("x.alarm", F_OK), -1);
    for (const char* aside : {"broken", "array", "deep", ".hidden"}) {
        EXPECT_EQ(access((std::string("alarms/") + aside + ".alarm.bad").c_str(), F_OK), 0) << aside;
        EXPECT_EQ(access((std::string("alarms/") + aside + ".alarm").c_str(), F_OK), -1) << aside;
    }
    EXPECT_EQ(access("alarms/dyn.alarm", F_OK), 0) << "a dynamic file stays for its creator";
    // Written back under the file's own name, never the one inside it.
    Alarms_Block("escape");
    Run(100);
    EXPECT_NE(File("escape").find("\"id\": \"escape\""), std::string::npos);
}

TEST_F(AlarmsTest, StaticAlarmFollowsItsConditionTree) {
    VirtualManager_Initialize();
    TestModel model;
    model.Register();
    // The "o" in the format hands the parsed list over to the new object, so the one json_decref
    // below frees both.
    json_t* json = json_pack("{s:s, s:{s:o}}", "name", "room", "data", "points",
                             json_loads(R"J([{"name":"t","type":10}])J", 0, nullptr));
    VirtualDevice* device = nullptr;
    ASSERT_EQ(VirtualManager_CreateDevice("test", json, &device), 0);
    json_decref(json);
    // A condition names its point as "<device id>.<point>", so the device must exist before the
    // file can be written.
    const std::string dest = std::string(device->id.text) + ".t";
    ASSERT_EQ(mkdir("alarms", 0755), 0);
    ASSERT_TRUE(WriteWholeFile("alarms/hot.alarm", R"J({"conditions":{"logic":"AND","conditions":[{"point":")J" + dest +
                                                       R"J(","operator":">","value":"FLOAT(25.00)"}]}})J"));
    Start();
    VirtualPoint* point = nullptr;
    ASSERT_EQ(VirtualDevice_GetPoint(device, "t", &point), 0);
    ComValue hot = V("FLOAT(30.00)"), cool = V("FLOAT(20.00)");
    // The first evaluation comes after 100 ms, so the next ones fall at 1100 and 2100 ms. The
    // value 30 is seen at 1100, which starts the delay, and the alarm activates at 2100, in the
    // third Run.
    Run(1000);
    EXPECT_EQ(Flags("hot"), "---0");
    VirtualPoint_SetValue(point, &hot);
    Run(1000);
    EXPECT_EQ(Flags("hot"), "---0");
    Run(1000);
    EXPECT_EQ(Flags("hot"), "A--1");
    // The state comes from the tree, not from outside.
    Alarms_SetState("hot", 0);
    Run(1000);
    EXPECT_EQ(Flags("hot"), "A--1");
    // Both are needed to end the alarm: without the signature it would stay active after the point
    // has cooled to 20.
    Alarms_Sign("hot");
    VirtualPoint_SetValue(point, &cool);
    Run(1000);
    EXPECT_EQ(Flags("hot"), "---0");
    // The alarms go before the virtual devices, because their conditions read a device's point.
    // TearDown's own Dispose then finds nothing left to do.
    Alarms_Dispose();
    VirtualManager_Dispose();
}

}  // namespace
