/*
 * Drives the app registry through its whole cycle on a manual clock: registering, starting,
 * working, reconfiguring and stopping. A fake module stands behind each app and counts the
 * callbacks, while the tests move time forward and run one registry turn after another. Messages
 * and registration only change flags and config files; the starts and most stops seen here come
 * from a later turn or from the disposal. The registry is global and holds plain pointers to
 * modules that live on a test's stack, so a test has to dispose it before those modules end.
 */
#include "VanuCore/core/Apps.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "VanuCore/Libs/Folder.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "tests/core/RequestKit.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr char kA[] = "aaaaaaaa-1111-4222-8333-444444444444";
constexpr char kB[] = "bbbbbbbb-1111-4222-8333-444444444444";

// A module behind an app: counts its calls, answers Start with a chosen code and
// Configure with the settings it was given (or fixed ones).
struct Module {
    int startResult = 0;
    int starts = 0;
    int stops = 0;
    int works = 0;
    std::string configured;  // what Configure was given
    const char* answer = nullptr;  // Configure's fixed answer; null: echo
    static int Start(void* c) {
        auto* m = static_cast<Module*>(c);
        m->starts++;
        return m->startResult;
    }
    static int Stop(void* c) {
        static_cast<Module*>(c)->stops++;
        return 0;
    }
    static void Work(void* c, u64) { static_cast<Module*>(c)->works++; }
    // The caller gets a reference of its own in both cases: the echo adds one to the settings it
    // was given, and the fixed answer is parsed into a new value. Keys are sorted in the recorded
    // text so that tests can compare it as a plain string.
    static json_t* Configure(void* c, json_t* settings) {
        auto* m = static_cast<Module*>(c);
        char* text = json_dumps(settings, JSON_COMPACT | JSON_SORT_KEYS);
        m->configured = text != nullptr ? text : "";
        free(text);
        if (m->answer == nullptr) return json_incref(settings);
        json_error_t error;
        return json_loads(m->answer, 0, &error);
    }
};

class AppsTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        SystemClock_UseManual(&clock_);
        // The worker's sleep becomes a no-op, so only the manual clock decides when something is
        // due.
        g_StateMachineWorker_Sleep = [](u32) {};
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        mkdir("apps", 0755);
    }
    void TearDown() override {
        // The apps go before the worker, the reverse of the set-up order. Tests with local modules
        // have already made this call, so it must also work when the registry is gone.
        Apps_DisposeGlobal();
        StateMachineWorker_Dispose();
        SystemClock_SetSource(nullptr);
        TempFolderTest::TearDown();
    }
    // The callbacks are set only after Apps_Register has returned, so registering cannot start the
    // module; the first start comes with a Turn. An app that was not created gives null, and the
    // failed expectation is already recorded by then.
    App* Register(const char* id, Module* m, int enabled = 1) {
        App* app = nullptr;
        EXPECT_EQ(Apps_Register(id, "Pump", "5881095", enabled, &app), 0);
        if (app == nullptr) return nullptr;
        app->context = m;
        app->Start = Module::Start;
        app->Stop = Module::Stop;
        app->Work = Module::Work;
        app->Configure = Module::Configure;
        return app;
    }
    // The clock moves first and the registry then works at the new time, so Turn(20) is a turn 20
    // ms after the last one. Without an argument the turn runs at an unchanged time.
    void Turn(u64 advanceMS = 0) {
        clock_.monotonicMS += advanceMS;
        Apps_Work(nullptr, clock_.monotonicMS);
    }
    static std::string File(const char* id) { return ReadWholeFile(std::string("apps/") + id + "/config.json"); }
    SystemClockManual clock_{1700000000000ull, 10000, 0};
};

TEST_F(AppsTest, NewAppGetsAFreshConfigAndAStoredFlagWins) {
    ASSERT_EQ(Apps_InitializeGlobal(), 0);
    Module m;
    Register(kA, &m);
    JsonDoc doc(File(kA).c_str());
    ASSERT_NE(doc.v, nullptr);
    char* text = json_dumps(doc.v, JSON_COMPACT);
    EXPECT_STREQ(text, "{\"version\":1,\"enabled\":true,\"app\":{}}");
    free(text);

    // This config is on disk before the app is registered, so registration finds a stored flag
    // that contradicts its own enabled argument of 1.
    Folder_CreateRecursive((std::string("apps/") + kB).c_str());
    ASSERT_TRUE(WriteWholeFile(std::string("apps/") + kB + "/config.json",
                               "{\"version\": 1, \"enabled\": false, \"app\": {\"x\": 1}}"));
    Module n;
    App* b = Register(kB, &n, 1);
    Turn();
    EXPECT_EQ(b->enabled, 0);
    EXPECT_EQ(n.starts, 0) << "the file's flag, not the registration's";
    Apps_DisposeGlobal();  // before the modules go
}

TEST_F(AppsTest, UnusableConfigIsReplacedAndOneThatDoesNotParseIsKeptAside) {
    struct Case {
        const char* content;
        bool keptAside;
    };
    // The first has another version and the second lacks the enabled flag, but both are valid JSON
    // and are replaced without a copy. The third breaks off inside a word, does not parse, and
    // must survive unchanged as config.json.bad.
    const Case cases[] = {
        {"{\"version\": 2, \"enabled\": true, \"app\": {\"x\": 1}}", false},
        {"{\"version\": 1, \"app\": {\"x\": 1}}", false},
        {"{\"version\": 1, \"enabled\": tru", true},
    };
    ASSERT_EQ(Apps_InitializeGlobal(), 0);
    for (const Case& c : cases) {
        const std::string path = std::string("apps/") + kA + "/config.json";
        Folder_CreateRecursive((std::string("apps/") + kA).c_str());
        // A copy left by an earlier case would otherwise be taken for this one's.
        unlink((path + ".bad").c_str());
        ASSERT_TRUE(WriteWholeFile(path, c.content));
        App* app = nullptr;
        ASSERT_EQ(App_InitializePtr(kA, "Pump", "1", 1, &app), 0);
        // The old settings are dropped, x included, and the enabled flag comes from the argument
        // passed to App_InitializePtr.
        EXPECT_EQ(File(kA), "{\n \"version\": 1,\n \"enabled\": true,\n \"app\": {}\n}") << c.content;
        EXPECT_EQ(ReadWholeFile(path + ".bad"), c.keptAside ? c.content : "") << c.content;
        App_DisposePtr(&app);
    }
}

// A start that fails is tried again after 1 s, 2 s, 4 s ... up to 60 s, not on
// every turn of the task.
TEST_F(AppsTest, FailingStartBacksOffAndItsWorkNeverRuns) {
    ASSERT_EQ(Apps_InitializeGlobal(), 0);
    Module m;
    m.startResult = 3;
    Register(kA, &m);
    // The first of these turns makes the first attempt, so the fiftieth comes only 980 ms after
    // it. One more turn of 20 ms completes the second, and the retry is due.
    for (int i = 0; i < 50; i++) Turn(20);  // 1 s of turns
    EXPECT_EQ(m.starts, 1);
    Turn(20);
    EXPECT_EQ(m.starts, 2);
    std::vector<u64> waits;
    u64 last = clock_.monotonicMS;
    int seen = m.starts;
    while (waits.size() < 8) {
        // Steps of 100 ms divide every expected wait evenly, so the measured gaps are exact. The
        // waits double from 2000 to 32000, and the next one would be 64000 but is held at 60000.
        Turn(100);
        if (m.starts != seen) {
            waits.push_back(clock_.monotonicMS - last);
            last = clock_.monotonicMS;
            seen = m.starts;
        }
    }
    EXPECT_EQ(waits, (std::vector<u64>{2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
    EXPECT_EQ(m.works, 0);
    m.startResult = 0;
    // The loop ended right on a failed attempt, so a step of 60000 ms lands exactly on the next
    // retry.
    Turn(60000);
    EXPECT_EQ(m.works, 1) << "started and worked in the same turn";
    Apps_DisposeGlobal();  // before the modules go
}

TEST_F(AppsTest, ServicesListsEnablesAndDisablesOnlyForValidatedPeers) {
    // A dynamic app on disk is registered first; a disabled one not at all.
    const std::string pump = "apps/cccccccc-1111-4222-8333-444444444444";
    const std::string off = "apps/dddddddd-1111-4222-8333-444444444444";
    Folder_CreateRecursive(pump.c_str());
    Folder_CreateRecursive(off.c_str());
    ASSERT_TRUE(WriteWholeFile(pump + "/config.json",
                               "{\"version\":1,\"dynamic\":true,\"enabled\":true,\"app\":{\"name\":\"Pump\"}}"));
    ASSERT_TRUE(WriteWholeFile(off + "/config.json",
                               "{\"version\":1,\"dynamic\":true,\"enabled\":false,\"app\":{\"name\":\"Off\"}}"));
    ASSERT_EQ(Apps_InitializeGlobal(), 0);
    Module m;
    Register(kA, &m);
    // The file is empty, so its mere presence turns hasVAPP to true in the list below.
    ASSERT_TRUE(WriteWholeFile(std::string("apps/") + kA + "/app.vapp", ""));
    Turn();
    EXPECT_EQ(m.starts, 1);

    Request list("list", "{}", Trust::Plain);
    EXPECT_EQ(Apps_JSONMessageReceived(g_Apps, &list.m, list.body, &list.reply, 0), 0);
    // The order is that of registration: the app found on disk during initialization comes before
    // the one registered by hand. The disabled one on disk is missing altogether, while an app
    // disabled later stays registered.
    EXPECT_EQ(list.Reply(),
              "[{\"id\":\"cccccccc-1111-4222-8333-444444444444\",\"name\":\"Pump\",\"icon\":\"@\",\"enabled\":true,"
              "\"hasVAPP\":false},{\"id\":\"aaaaaaaa-1111-4222-8333-444444444444\",\"name\":\"Pump\",\"icon\":"
              "\"5881095\",\"enabled\":true,\"hasVAPP\":true}]");

    const std::string idBody = std::string("{\"id\":\"") + kA + "\"}";
    // Listing was open to a plain request, but changing an app is not, and decryption alone does
    // not lift the refusal. The turn after the loop shows that no stop was left pending either.
    for (Trust t : {Trust::Plain, Trust::Decrypted}) {
        Request refused("disable", idBody.c_str(), t);
        EXPECT_EQ(Apps_JSONMessageReceived(g_Apps, &refused.m, refused.body, &refused.reply, 0), -1);
    }
    Turn();
    EXPECT_EQ(m.stops, 0);

    Request disable("disable", idBody.c_str());
    EXPECT_EQ(Apps_JSONMessageReceived(g_Apps, &disable.m, disable.body, &disable.reply, 0), 0);
    EXPECT_EQ(disable.Reply(), std::string("{\"id\":\"") + kA + "\",\"enabled\":false}");
    EXPECT_NE(File(kA).find("\"enabled\": false"), std::string::npos);
    // The message has only cleared the flag and saved the file by now; the module is stopped from
    // the registry's own turn.
    EXPECT_EQ(m.stops, 0) << "stopped by the next turn";
    Turn();
    EXPECT_EQ(m.stops, 1);
    // Disabling an app that is already disabled counts as success, so a repeated request does no
    // harm.
    Request again("disable", idBody.c_str());
    EXPECT_EQ(Apps_JSONMessageReceived(g_Apps, &again.m, again.body, &again.reply, 0), 0);

    Request unknown("enable", "{\"id\":\"eeeeeeee-1111-4222-8333-444444444444\"}");
    // An id that no app has gives -2, whereas a request without an id gives -1.
    EXPECT_EQ(Apps_JSONMessageReceived(g_Apps, &unknown.m, unknown.body, &unknown.reply, 0), -2);
    Request noId("enable", "{}");
    EXPECT_EQ(Apps_JSONMessageReceived(g_Apps, &noId.m, noId.body, &noId.reply, 0), -1);
    Apps_DisposeGlobal();  // before the modules go
}

TEST_F(AppsTest, WriteConfigMergesAndNeedsAValidatedPeer) {
    ASSERT_EQ(Apps_InitializeGlobal(), 0);
    Module m;
    App* app = Register(kA, &m);
    // The config takes over the new object's reference, so nothing has to be released here. The
    // stored b is there to show that a partial write keeps what it does not mention.
    json_object_set_new(app->config, "app", json_pack("{s:i, s:i}", "a", 0, "b", 2));

    Request plain("write_config", "{\"a\":1}", Trust::Plain);
    EXPECT_EQ(App_MessageReceived(app, &plain.m, plain.body, &plain.reply, 0), -1);
    Request decrypted("write_config", "{\"a\":1}", Trust::Decrypted);
    EXPECT_EQ(App_MessageReceived(app, &decrypted.m, decrypted.body, &decrypted.reply, 0), -1);
    // A call to Configure would have recorded the settings, so the empty text shows that both
    // requests were refused before reaching the module.
    EXPECT_EQ(m.configured, "");

    m.answer = "{\"a\":1,\"b\":2,\"c\":3}";
    Request write("write_config", "{\"a\":1}");
    EXPECT_EQ(App_MessageReceived(app, &write.m, write.body, &write.reply, 0), 0);
    // The module is given the merged settings and not the bare request: a goes from 0 to 1 and b
    // keeps its 2. What is stored and replied is then the module's answer, which here adds c.
    EXPECT_EQ(m.configured, "{\"a\":1,\"b\":2}");
    EXPECT_EQ(write.Reply(), "{\"a\":1,\"b\":2,\"c\":3}");
    // Merging a = 1 into the stored a = 1, b = 2, c = 3 changes nothing, and that is answered with
    // -1.
    Request same("write_config", "{\"a\":1}");
    EXPECT_EQ(App_MessageReceived(app, &same.m, same.body, &same.reply, 0), -1) << "no change";

    Request read("read_config", "{}", Trust::Decrypted);
    EXPECT_EQ(App_MessageReceived(app, &read.m, read.body, &read.reply, 0), 0);
    EXPECT_EQ(read.Reply(), "{\"a\":1,\"b\":2,\"c\":3}");
    Apps_DisposeGlobal();  // before the modules go
}

// The registry stops its apps, last registered first, and an app that was never
// started, or was already stopped, is not stopped again.
TEST_F(AppsTest, DisposeStopsStartedAppsOnceInReverseOrder) {
    ASSERT_EQ(Apps_InitializeGlobal(), 0);
    // It is static because the stop callback below has to be a lambda without captures to convert
    // to a function pointer. It therefore outlives a run of the test and is cleared first.
    static std::vector<std::string> order;
    order.clear();
    struct Named : Module {
        const char* name;
    };
    Named a, b, c;
    a.name = "a";
    b.name = "b";
    c.name = "c";
    auto stop = [](void* ctx) {
        auto* n = static_cast<Named*>(ctx);
        n->stops++;
        order.push_back(n->name);
        return 0;
    };
    Register(kA, &a)->Stop = stop;
    Register(kB, &b)->Stop = stop;
    Register("cccccccc-1111-4222-8333-444444444444", &c, 0)->Stop = stop;
    Turn();
    App* appB = nullptr;
    ASSERT_EQ(Apps_Get(kB, &appB), 0);
    // Stopping b by hand puts it first in the order; the disposal then adds only a. The third app
    // was registered disabled, so the turn never started it and its stop count stays 0.
    EXPECT_EQ(App_Stop(appB), 0);
    Apps_DisposeGlobal();
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(c.stops, 0);
}

}  // namespace
