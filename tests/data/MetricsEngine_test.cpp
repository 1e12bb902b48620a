// The metrics engine: its requests with every failure text, the one device and its
// points across restarts and device changes, definition files tied to their ids.
#include "VanuCore/data/MetricsEngine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "VanuCore/data/MetricsVAPP.h"
#include "VanuCore/data/ReportVAPP.h"
#include "VanuCore/core/Apps.h"
#include "tests/core/RequestKit.h"
#include "tests/data/DefinitionRequests.h"
#include "tests/data/MetricsFixtures.h"

namespace {

// These fixed ids are for definition files a test writes itself before the engine starts; metrics
// made by a request get their id from the engine.
constexpr char kX[] = "00000000-0000-4000-8000-0000000000aa";
constexpr char kY[] = "00000000-0000-4000-8000-0000000000bb";

u64 T(int h, int mi) { return UTC(2024, 3, 4, h, mi); }

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Runs an engine over one small source at 10:00 on the manual clock. SetUp does not start it, so a
// test can first put files into metrics/ and then call Start to see them loaded. Start can be
// called again after a dispose to play a restart, as long as engine_ has been set to null in
// between.
class MetricsEngineTest : public MetricsTest {
protected:
    void SetUp() override {
        // The base goes first here and last in TearDown, because the clock and the source files
        // belong to it and the engine works on them until it is disposed.
        MetricsTest::SetUp();
        clock_.realtimeMS = T(10, 0);
        Sources({{"x", T(9, 0), 5 * kMin, {{T(9, 0), 1}, {T(9, 5), 2}, {T(9, 10), 3}, {T(9, 15), 4}}}});
    }
    void TearDown() override {
        // A test that never starts the engine, such as the one for the apps, comes here with a
        // null pointer, so Dispose has to accept null.
        MetricsEngine_Dispose(engine_);
        MetricsTest::TearDown();
    }
    // A failed ASSERT leaves only this helper; the calling test goes on and may then meet a null
    // engine_.
    void Start() { ASSERT_EQ(MetricsEngine_Initialize(&engine_), 0); }
    // The reply's dump; rc receives the result.
    std::string Ask(const char* method, const std::string& body, int* rc = nullptr, Trust trust = Trust::Validated) {
        // Requests go out as validated by default, which changes need; a test passes a lower trust
        // to see what is still answered. The reply is returned whatever the result code, as a
        // refused request carries its text there.
        Request r(method, body.c_str(), trust);
        const int result = MetricsEngine_HandleMessage(engine_, &r.m, r.body, &r.reply);
        if (rc != nullptr) *rc = result;
        return r.Reply();
    }
    std::string Def(const char* name, const char* extra = "") {
        // The J delimiter is needed because the text contains avg(x) followed by a quote, and that
        // pair would end a plain raw string. extra is put in before the closing brace, so it has
        // to begin with its own comma.
        return std::string(R"({"name":")") + name + R"J(","interval":900000,"expression":"avg(x)","sources":[{"id":"x","source":")J" +
               Dest("x") + R"("}])" + extra + "}";
    }
    std::string Create(const char* name, const char* extra = "") {
        json_t* reply = json_loads(Ask("create", Def(name, extra)).c_str(), 0, nullptr);
        // The string belongs to the reply, so it is copied before the reply is released. If the
        // reply is no JSON or has no id, the jansson calls pass the null on and the result is an
        // empty string, reported below as a failure.
        const char* id = json_string_value(json_object_get(reply, "id"));
        std::string out = id != nullptr ? id : "";
        json_decref(reply);
        EXPECT_FALSE(out.empty()) << name;
        return out;
    }
    VirtualDevice* Device() const { return engine_ != nullptr ? engine_->device : nullptr; }
    MetricsEngine* engine_ = nullptr;
};

// Refused requests must leave nothing behind. The cases run one after another against the same
// metric, and afterwards the number of definitions, the file and the point have to be what they
// were before.
TEST_F(MetricsEngineTest, RequestsAnswerEveryFailureText) {
    Start();
    const std::string id = Create("a");
    std::vector<DefinitionCase> cases = DefinitionRequestFailures("Metric not found");
    // These are refusals by the definition itself, and they return 0 because the request was
    // answered. Create fails without an expression or with a point name that is taken or has a
    // forbidden character. Update fails on an undeclared source, and also on another interval or
    // output type: both are fixed by the first definition, since the stored series is laid out for
    // them.
    cases.insert(cases.end(), {
        {"create", R"({"name":"b"})", 0, R"({"ok":false,"error":"Failed to initialize metric"})"},
        {"create", Def("a"), 0, R"({"ok":false,"error":"Failed to initialize metric"})"},        // point name in use
        {"create", Def("c.d"), 0, R"({"ok":false,"error":"Failed to initialize metric"})"},      // '.' in the point name
        {"create", Def("e", R"(,"point":"p>q")"), 0, R"({"ok":false,"error":"Failed to initialize metric"})"},
        {"update", R"({"id":")" + id + R"J(","expression":"avg(zz)"})J", 0, R"({"ok":false,"error":"Failed to initialize updated metric"})"},
        {"update", R"({"id":")" + id + R"(","interval":"daily"})", 0, R"({"ok":false,"error":"Failed to initialize updated metric"})"},
        {"update", R"({"id":")" + id + R"(","output":{"type":"INT8"}})", 0, R"({"ok":false,"error":"Failed to initialize updated metric"})"},
    });
    const std::string before = ReadWholeFile("metrics/" + id + ".json");
    for (const DefinitionCase& c : cases) {
        int rc = 99;
        EXPECT_EQ(Ask(c.method, c.body, &rc), c.reply) << c.method << " " << c.body;
        EXPECT_EQ(rc, c.rc) << c.method << " " << c.body;
    }
    EXPECT_EQ(engine_->definitions.count, 1u);
    EXPECT_EQ(ReadWholeFile("metrics/" + id + ".json"), before);
    ASSERT_NE(MetricsEngine_FindByID(engine_, id.c_str())->point, nullptr);
    // Changes need a validated sender; reading does not.
    int rc = 99;
    EXPECT_EQ(Ask("delete", R"({"id":")" + id + R"("})", &rc, Trust::Decrypted),
              R"({"ok":false,"error":"Not from a validated peer"})");
    // The list is answered even to a plain sender, and the entry in it shows that the refused
    // delete has not removed the metric.
    EXPECT_EQ(Ask("list", "{}", &rc, Trust::Plain).substr(0, 8), "[{\"id\":\"");
    // A null engine is rejected before the other arguments are used, all of which are null here
    // too.
    EXPECT_EQ(MetricsEngine_HandleMessage(nullptr, nullptr, nullptr, nullptr), -1);
}

TEST_F(MetricsEngineTest, CreateTakesANewIdAndKeepsTheBody) {
    Start();
    // The id in the body is already well formed, so it is replaced because a create always takes a
    // new one, not because it is invalid.
    const std::string id = Create("a", R"(,"id":"00000000-0000-4000-8000-000000000001","method":"create")");
    EXPECT_NE(id, "00000000-0000-4000-8000-000000000001");
    JsonDoc stored(ReadWholeFile("metrics/" + id + ".json").c_str());
    ASSERT_NE(stored.v, nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(stored.v, "id")), id.c_str());
    // Members the engine has no use for stay in the stored file on create. An update treats
    // "method" differently and leaves it out.
    EXPECT_STREQ(json_string_value(json_object_get(stored.v, "method")), "create");
    EXPECT_FALSE(Exists("metrics/00000000-0000-4000-8000-000000000001.json"));
    MetricsDefinition* d = MetricsEngine_FindByID(engine_, id.c_str());
    ASSERT_NE(d->point, nullptr);
    EXPECT_EQ(d->point->device, Device());
    // A "definition" member is taken as the definition.
    const std::string wrapped = Ask("create", R"({"definition":)" + Def("b") + "}");
    EXPECT_NE(wrapped.find(R"("ok":true)"), std::string::npos) << wrapped;
}

// A point carries settings that do not come from the definition, such as its log interval and its
// connections, and replacing it would lose them. So an update binds the new definition to the same
// point and only changes what the definition says, here the unit. A new point name cannot be
// served that way and does cost the old point.
TEST_F(MetricsEngineTest, AnUpdateKeepingNameAndTypeKeepsThePoint) {
    Start();
    const std::string id = Create("a", R"(,"output":{"unit":"kWh"})");
    VirtualPoint* point = MetricsEngine_FindByID(engine_, id.c_str())->point;
    ASSERT_NE(point, nullptr);
    point->logInterval = 300000;  // what the user set on the point
    ASSERT_EQ(VirtualPoint_Connect(point, Dest("x").c_str()), 0);
    // The request names only what changes. Name, interval and sources are missing, yet the update
    // succeeds, so they are taken from the definition already there.
    EXPECT_EQ(Ask("update", R"({"id":")" + id + R"J(","expression":"max(x)","output":{"unit":"Wh"},"method":"update"})J"),
              R"({"ok":true,"message":"Updated"})");
    MetricsDefinition* d = MetricsEngine_FindByID(engine_, id.c_str());
    EXPECT_STREQ(d->expressionText, "max(x)");
    EXPECT_EQ(d->point, point);
    EXPECT_EQ(point->logInterval, 300000u);
    EXPECT_EQ(VirtualPoint_IsConnected(point, Dest("x").c_str()), 1);
    EXPECT_STREQ(point->unit, "Wh");
    JsonDoc stored(ReadWholeFile("metrics/" + id + ".json").c_str());
    EXPECT_EQ(json_object_get(stored.v, "method"), nullptr);
    // A new point name: the old point goes, the new one is made.
    EXPECT_EQ(Ask("update", R"({"id":")" + id + R"(","point":"renamed"})"), R"({"ok":true,"message":"Updated"})");
    VirtualPoint* old = nullptr;
    // VirtualDevice_GetPoint returns 1 when there is no such point and 0 when it finds one; the
    // out pointer may be null if only the answer matters.
    EXPECT_EQ(VirtualDevice_GetPoint(Device(), "a", &old), 1);
    EXPECT_EQ(VirtualDevice_GetPoint(Device(), "renamed", nullptr), 0);
}

// Saving comes before the swap. When it fails, the same object is still registered with its old
// expression and its point, so memory and disk cannot disagree about which definition is in force.
TEST_F(MetricsEngineTest, AnUpdateIsSavedBeforeTheOldDefinitionGoes) {
    Start();
    const std::string id = Create("a");
    MetricsDefinition* d = MetricsEngine_FindByID(engine_, id.c_str());
    ASSERT_EQ(remove(("metrics/" + id + ".json").c_str()), 0);
    // A directory under the file's name makes the save fail reliably, as a file cannot be written
    // or renamed over a directory.
    ASSERT_EQ(mkdir(("metrics/" + id + ".json").c_str(), 0755), 0);  // no file can replace it
    EXPECT_EQ(Ask("update", R"({"id":")" + id + R"J(","expression":"max(x)"})J"), R"({"ok":false,"error":"Failed to save metric file"})");
    EXPECT_EQ(MetricsEngine_FindByID(engine_, id.c_str()), d);
    EXPECT_STREQ(d->expressionText, "avg(x)");
    EXPECT_NE(d->point, nullptr);
}

TEST_F(MetricsEngineTest, DeleteRemovesFilePointAndSeriesAndNothingReturns) {
    Start();
    const std::string id = Create("a");
    MetricsDefinition* d = MetricsEngine_FindByID(engine_, id.c_str());
    const std::string series = "TS/" + OutputUUID(d) + ".ts";
    // One minute is the default poll interval, so the metric's first poll is due. It creates the
    // series file although no slot has ended yet.
    clock_.monotonicMS += 60000;
    MetricsEngine_Work(engine_, clock_.monotonicMS);
    ASSERT_TRUE(Exists(series));
    EXPECT_EQ(Ask("delete", R"({"id":")" + id + R"("})"), R"({"ok":true,"message":"Deleted"})");
    EXPECT_FALSE(Exists("metrics/" + id + ".json"));
    EXPECT_FALSE(Exists(series));
    EXPECT_EQ(VirtualDevice_GetPoint(Device(), "a", nullptr), 1);
    MetricsEngine_Dispose(engine_);
    engine_ = nullptr;
    // A second start reads metrics/ afresh, so a definition file left behind would bring the
    // metric back.
    Start();
    EXPECT_EQ(engine_->definitions.count, 0u);
}

// The source names a point that does not exist, so the metric never gets ready and never opens its
// output. A series from an earlier run may still lie there, and delete has to find it by the id
// worked out from the metric id, not through an open writer.
TEST_F(MetricsEngineTest, DeletingAMetricThatWasNeverReadyRemovesItsSeries) {
    ASSERT_EQ(mkdir("metrics", 0755), 0);
    ASSERT_TRUE(WriteWholeFile(std::string("metrics/") + kX + ".json",
                               std::string(R"({"id":")") + kX + R"J(","name":"lost","expression":"avg(x)","sources":[{"id":"x","source":")J" +
                                   kSourceDevice + R"(.nothere"}]})"));
    uuid out;
    uuid_GenerateHash(&out, (std::string("metric:") + kX).c_str());
    ASSERT_TRUE(layout::WriteFloatSeries(out.text, T(9, 0), 900000, {{T(9, 0), 1}}));
    // The definition and the series are both written before this, because the files are loaded
    // during initialization.
    Start();
    clock_.monotonicMS += 60000;
    MetricsEngine_Work(engine_, clock_.monotonicMS);
    ASSERT_FALSE(MetricsEngine_FindByID(engine_, kX)->ready);
    EXPECT_EQ(Ask("delete", std::string(R"({"id":")") + kX + R"("})"), R"({"ok":true,"message":"Deleted"})");
    EXPECT_FALSE(Exists(std::string("TS/") + out.text + ".ts"));
}

// The model and its device outlive the engine. Destroying the device clears the engine's
// references, disposing the engine clears the model's owner, and a new engine takes up the same
// objects, so the points keep their addresses throughout.
TEST_F(MetricsEngineTest, TheDeviceIsTakenOverAndOnlyItsOwnDestroyUnbinds) {
    Start();
    const std::string id = Create("a");
    VirtualDevice* device = Device();
    VirtualPoint* point = MetricsEngine_FindByID(engine_, id.c_str())->point;
    ASSERT_NE(point, nullptr);
    // A destroy call for some other device's id must change nothing; without the comparison of ids
    // it would unbind the points of every metric.
    EXPECT_EQ(engine_->model->destroy(engine_, kSourceDevice), 0);
    EXPECT_EQ(MetricsEngine_FindByID(engine_, id.c_str())->point, point);
    EXPECT_EQ(Device(), device);
    // Here destroy only breaks the link between engine and device. The device object remains, so
    // it can be handed to create again a few lines below.
    EXPECT_EQ(engine_->model->destroy(engine_, device->id.text), 0);
    EXPECT_EQ(MetricsEngine_FindByID(engine_, id.c_str())->point, nullptr);
    EXPECT_EQ(Device(), nullptr);
    EXPECT_EQ(engine_->model->create(engine_->model, engine_, nullptr, device), 0);
    EXPECT_EQ(MetricsEngine_FindByID(engine_, id.c_str())->point, point);  // found by name, not made again

    // A new engine takes the model and the device over; the points stay.
    VirtualModel* model = engine_->model;
    MetricsEngine_Dispose(engine_);
    engine_ = nullptr;
    EXPECT_EQ(model->owner, nullptr);
    // With no engine behind it, the model has no owner to attach a device to, and create reports
    // that with -1.
    EXPECT_EQ(model->create(model, model->owner, nullptr, device), -1);
    const u32 points = device->points.count;
    Start();
    EXPECT_EQ(engine_->model, model);
    EXPECT_EQ(Device(), device);
    // An unchanged count shows that the new engine has found the existing point by its name and
    // has not added a second one.
    EXPECT_EQ(device->points.count, points);
    EXPECT_EQ(MetricsEngine_FindByID(engine_, id.c_str())->point, point);
    json_t* description = model->get(model->owner);
    EXPECT_EQ(Dump(description), R"({"description":"Auto-generated Metrics device"})");
    json_decref(description);
    uuid expected;
    // The device id is a hash of a fixed text, the same after each start, so a saved device can be
    // matched with the engine again.
    uuid_GenerateHash(&expected, "metrics-device");
    EXPECT_STREQ(device->id.text, expected.text);
}

TEST_F(MetricsEngineTest, AfterARestartThePointsKeepWhatTheDeviceFileSaved) {
    Start();
    const std::string id = Create("a");
    VirtualPoint* point = MetricsEngine_FindByID(engine_, id.c_str())->point;
    ASSERT_EQ(VirtualPoint_Connect(point, Dest("x").c_str()), 0);
    // The connection is made after the point was created, so the device file is saved explicitly
    // here; what is not in it would be lost with the manager below.
    ASSERT_EQ(VirtualDevice_SaveFile(Device(), VirtualDevice_NeedSaveReason_ConnectionChanged), 0);
    MetricsEngine_Dispose(engine_);
    engine_ = nullptr;
    // The engine is gone before the manager that holds its device. With the manager disposed as
    // well, only the files can bring the point back, unlike the takeover by a new engine alone.
    VirtualManager_Dispose();  // the controller starts again
    ASSERT_EQ(VirtualManager_Initialize(), 0);
    Start();
    point = MetricsEngine_FindByID(engine_, id.c_str())->point;
    ASSERT_NE(point, nullptr);
    EXPECT_EQ(VirtualPoint_IsConnected(point, Dest("x").c_str()), 1);
    EXPECT_EQ(Device()->points.count, 1u);
}

TEST_F(MetricsEngineTest, TheEngineComputesAndPublishes) {
    Start();
    const std::string id = Create("a", R"(,"output":{"type":"INT32"})");
    MetricsDefinition* d = MetricsEngine_FindByID(engine_, id.c_str());
    // The clock goes back from 10:00 to 09:05 before the first poll. That poll, not the creation,
    // fixes the first slot, which is therefore 09:00 and not 10:00.
    clock_.realtimeMS = T(9, 5);
    clock_.monotonicMS += 60000;
    MetricsEngine_Work(engine_, clock_.monotonicMS);
    clock_.realtimeMS = T(9, 15);
    clock_.monotonicMS += 60000;
    MetricsEngine_Work(engine_, clock_.monotonicMS);
    EXPECT_TRUE(d->ready);
    // At 09:15 the slot has ended, and (1 + 2 + 3) / 3 = 2 is stored; the 4 read at 09:15 belongs
    // to the next one. The same value reaches the point as INT32 and the list as a number with a
    // decimal.
    EXPECT_EQ(Out(d).values, (std::map<u64, double>{{T(9, 0), 2.0}}));
    EXPECT_EQ(Text(d->point->current), "I32(2)");
    const std::string list = Ask("list", "{}");
    EXPECT_NE(list.find(R"("lastValue":2.0,"lastTime":)" + std::to_string(T(9, 0))), std::string::npos) << list;
    struct History {
        int given;
        bool member;
    } histories[] = {{-5, false}, {0, false}, {1, true}, {20000, true}};
    for (const History& h : histories) {
        // Negative counts and 0 leave the history out. 1 and 20000 both give the single stored
        // slot, so a request above what is there is no error.
        const std::string details = Ask("get", R"({"id":")" + id + R"(","history":)" + std::to_string(h.given) + "}");
        EXPECT_EQ(details.find(R"("history":[{"time":)" + std::to_string(T(9, 0)) + R"(,"value":2.0}])") != std::string::npos,
                  h.member)
            << details;
    }
    // Restarted: the last value is known again from the series and published.
    MetricsEngine_Dispose(engine_);
    engine_ = nullptr;
    Start();
    // The wall clock has not moved since the last slot was written, so no new slot can end. A
    // value known after this poll can only come from the stored series.
    clock_.monotonicMS += 60000;
    MetricsEngine_Work(engine_, clock_.monotonicMS);
    EXPECT_EQ(MetricsEngine_FindByID(engine_, id.c_str())->hasValue, 1);
}

TEST_F(MetricsEngineTest, FilesAreLoadedUnderTheirIdsOnce) {
    ASSERT_EQ(mkdir("metrics", 0755), 0);
    auto text = [&](const char* id, const char* name) {
        return std::string(R"({"id":")") + id + R"(","name":")" + name + R"J(","expression":"avg(x)","sources":[{"id":"x","source":")J" +
               Dest("x") + R"("}]})";
    };
    ASSERT_TRUE(WriteWholeFile("metrics/stray.json", text(kX, "stray")));
    ASSERT_TRUE(WriteWholeFile(std::string("metrics/") + kY + ".json", text(kY, "y")));
    ASSERT_TRUE(WriteWholeFile("metrics/copy.json", text(kY, "copy")));
    ASSERT_TRUE(WriteWholeFile("metrics/notes.txt", "{}"));
    testing::internal::CaptureStdout();
    Start();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(engine_->definitions.count, 2u);
    EXPECT_TRUE(Exists(std::string("metrics/") + kX + ".json"));
    EXPECT_FALSE(Exists("metrics/stray.json"));
    EXPECT_STREQ(MetricsEngine_FindByID(engine_, kY)->name, "y");
    EXPECT_EQ(Count(log, "metrics/copy.json repeats the id " + std::string(kY) + "; not loaded"), 1u);
    EXPECT_TRUE(Exists("metrics/copy.json"));  // left as it was
}

// A create request refuses a point name in use, but files can bring the same name in twice. Both
// metrics are then loaded, and only one of them gets the point, so that two results never
// overwrite each other.
TEST_F(MetricsEngineTest, TwoLoadedMetricsNeverShareAPoint) {
    ASSERT_EQ(mkdir("metrics", 0755), 0);
    for (const char* id : {kX, kY}) {
        ASSERT_TRUE(WriteWholeFile(std::string("metrics/") + id + ".json",
                                   std::string(R"({"id":")") + id +
                                       R"J(","point":"shared","expression":"avg(x)","sources":[{"id":"x","source":"a.b"}]})J"));
    }
    testing::internal::CaptureStdout();
    Start();
    for (int i = 0; i < 3; i++) {
        clock_.monotonicMS += 60000;
        MetricsEngine_Work(engine_, clock_.monotonicMS);
    }
    const std::string log = testing::internal::GetCapturedStdout();
    const MetricsDefinition* x = MetricsEngine_FindByID(engine_, kX);
    const MetricsDefinition* y = MetricsEngine_FindByID(engine_, kY);
    ASSERT_NE(x, nullptr);
    ASSERT_NE(y, nullptr);
    // Comparing the two null tests with != demands that exactly one metric has the point. Which
    // one is left open, so the test does not depend on the order in which the files are read.
    EXPECT_TRUE((x->point == nullptr) != (y->point == nullptr));
    // The conflict remains through all three polls but is logged once. The definitions have no
    // name, hence '(unnamed)' on both sides.
    EXPECT_EQ(Count(log, "Point 'shared' of '(unnamed)' is bound to '(unnamed)'"), 1u);
}

TEST_F(MetricsEngineTest, AtMost64Metrics) {
    Start();
    // Each metric needs a name of its own, because a repeated point name would be refused before
    // the limit is reached.
    for (int i = 0; i < MetricsEngine_MaxMetrics; i++) Create(("m" + std::to_string(i)).c_str());
    EXPECT_EQ(Ask("create", Def("one-too-many")), R"({"ok":false,"error":"Failed to initialize metric"})");
    EXPECT_EQ(engine_->definitions.count, 64u);
}

// Both apps of the definition engines: registered once, started with their engine.
TEST_F(MetricsEngineTest, TheAppsRegisterAndStartTheirEngines) {
    // One row per app, so both go through the same steps. The running checks are lambdas without
    // captures, which is what lets them be stored as plain function pointers.
    struct Case {
        int (*initialize)();
        void (*dispose)();
        const char* id;
        const char* name;
        bool (*running)();
    } cases[] = {
        {MetricsVAPP_Initialize, MetricsVAPP_Dispose, MetricsVAPP_ID, "Metrics",
         [] { return g_MetricsVAPP != nullptr && g_MetricsVAPP->engine != nullptr; }},
        {ReportVAPP_Initialize, ReportVAPP_Dispose, ReportVAPP_ID, "Report",
         [] { return g_ReportVAPP != nullptr && g_ReportVAPP->engine != nullptr; }},
    };
    ASSERT_EQ(Apps_InitializeGlobal(), 0);
    for (const Case& c : cases) {
        ASSERT_EQ(c.initialize(), 0) << c.name;
        // A second call returns 1 and not 0: the app is registered already and is left as it is.
        EXPECT_EQ(c.initialize(), 1) << c.name;
        App* app = nullptr;
        ASSERT_EQ(Apps_Get(c.id, &app), 0) << c.name;
        EXPECT_STREQ(app->name, c.name);
        EXPECT_STREQ(app->icon, "0000000");
        ASSERT_EQ(App_Start(app), 0) << c.name;
        EXPECT_TRUE(c.running()) << c.name;
        // Reading needs no validated sender, so a merely decrypted request gets through the app to
        // its engine, and the empty list shows that the engine has answered.
        Request r("list", "{}", Trust::Decrypted);
        EXPECT_EQ(App_MessageReceived(app, &r.m, r.body, &r.reply, 0), 0) << c.name;
        EXPECT_EQ(r.Reply(), "[]") << c.name;
        c.dispose();
        EXPECT_FALSE(c.running()) << c.name;
        EXPECT_EQ(app->Start, nullptr) << c.name;  // the registry keeps no way back into the freed record
    }
    Apps_DisposeGlobal();
}

}  // namespace
