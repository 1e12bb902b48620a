/*
 * Drives a display registry through direct calls and JSON requests, checking return codes, exact
 * reply texts and the files left on disk. The fixture puts the controller's identity and
 * configuration into g_VanuCore before it initialises the registry, since the list and Discover
 * replies are built from them. A test turns JSON text into an object it keeps owning, registers
 * it, then sends requests and reads the code and the reply separately. File offers also depend on
 * the transfer client's entry for the path, whose state the tests set by hand instead of running a
 * transfer. Teardown must empty the registry before disposing it.
 */
#include "VanuCore/data/Displays.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "VanuCore/Libs/MD5.h"
#include "VanuCore/cloud/CloudClient.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/logics/LogicsApp.h"
#include "VanuCore/values/ComID.h"
#include "tests/cloud/CloudBusTest.h"
#include "tests/cloud/KeySyncFixtures.h"
#include "tests/cloud/dromClientTestKit.h"
#include "tests/core/RequestKit.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr char kIdentity[] = "a3d1e733-0000-0000-0000-02fc00000001";
// The same UUID as kIdentity, in the typed text form that ComValue_Parse reads; keep the two in
// step.
constexpr char kOwn[] = "UUID(a3d1e733-0000-0000-0000-02fc00000001)";
constexpr char kNet[] = "UUID(7c0e3b52-9f1d-4a8e-b6c4-2d5f8e1a9b30)";

// A registry on the cloud bus, with the controller's identity and configuration set.
class DisplaysTest : public CloudBusTest {
protected:
    void SetUp() override {
        CloudBusTest::SetUp();
        ASSERT_TRUE(WriteServerKey());
        ASSERT_EQ(ComID_Parse(kIdentity, &g_VanuCore.identity), 1);
        g_VanuCore.config = json_pack("{s:s, s:s}", "name", "KRT01", "area", "Hall");
        // Capture lasts until TearDown collects it. GoogleTest allows one stdout capture at a
        // time, so a test here can't start its own.
        testing::internal::CaptureStdout();
        ASSERT_EQ(Displays_Initialize(&reg_, "Displays"), 0);
    }
    // The order matters: Displays_Dispose returns 0 only once no display is registered, and the
    // JSON objects are released after the registry has let go of them. The loop also passes
    // displays that were refused or already unregistered, so Displays_UnregisterDisplay has to
    // accept an object the registry does not hold.
    void TearDown() override {
        for (json_t* d : owned_) Displays_UnregisterDisplay(&reg_, d);
        EXPECT_EQ(Displays_Dispose(&reg_), 0);
        for (json_t* d : owned_) json_decref(d);
        DisposeDromClientAndEntries();
        g_VanuCore.coreSession = nullptr;  // the network's own: it goes with the network
        json_decref(g_VanuCore.config);
        g_VanuCore.config = nullptr;
        testing::internal::GetCapturedStdout();
        CloudBusTest::TearDown();
    }
    // The returned pointer is borrowed: owned_ keeps the reference from json_loads until TearDown,
    // so a test must not decref it.
    json_t* Display(const char* text) {
        json_t* d = json_loads(text, 0, nullptr);
        owned_.push_back(d);
        return d;
    }
    // Returns the handler's code; the reply lands in r.reply and stays null where the handler
    // gives none. Time comes from the fixture's clock.
    int Call(Request& r) { return Displays_JSONMessageReceived(&reg_, &r.m, r.body, &r.reply, clock_.monotonicMS); }

    Displays reg_{};
    std::vector<json_t*> owned_;
};

TEST_F(DisplaysTest, RegistrationKeepsTheFirstOfAUuidAndListsTheMembersWithDefaults) {
    struct Case {
        const char* display;
        int rc;
    } cases[] = {
        {R"({"uuid":"d1","path":"Heating/Floor","description":"Floor","icon":"7","editable":true,"time":42})", 0},
        {R"({"uuid":"d2","device":"x","network":"n"})", 0},
        {R"({"uuid":"d1","path":"second"})", 1},
        {R"({"path":"no uuid"})", -1},
        {R"({"uuid":5})", -1},
        {R"({"uuid":"../../etc/cron.d/x"})", -1},  // it names a file
        {R"({"uuid":".hidden"})", -1},
    };
    // The rows build on each other: the second "d1" gives 1 only because the first row is already
    // registered, and the path check below shows that the first one stayed.
    for (const Case& c : cases) EXPECT_EQ(Displays_RegisterDisplay(&reg_, Display(c.display)), c.rc) << c.display;
    EXPECT_STREQ(json_string_value(json_object_get(Displays_GetDisplay(&reg_, "d1"), "path")), "Heating/Floor");
    EXPECT_EQ(Displays_GetDisplay(&reg_, "d3"), nullptr);

    // The expected text fixes member order and defaults: d2 has no path, description, icon,
    // editable or time, so it lists empty strings, false and 0. Its extra members "device" and
    // "network" are left out.
    const std::string list = std::string("{\"uuid\":\"") + kIdentity +
                             "\",\"name\":\"KRT01\",\"area\":\"Hall\",\"apps\":["
                             "{\"uuid\":\"d1\",\"path\":\"Heating/Floor\",\"description\":\"Floor\",\"icon\":\"7\","
                             "\"editable\":true,\"time\":42},"
                             "{\"uuid\":\"d2\",\"path\":\"\",\"description\":\"\",\"icon\":\"\",\"editable\":false,"
                             "\"time\":0}]}";
    // The hash covers the list as it stands before the hash member is added, closing brace
    // included.
    const std::string hash = MD5_HashToString(list.data(), list.size());
    Request first("GetList");
    EXPECT_EQ(Call(first), 0);
    // Drops the closing brace, appends the hash member and closes the object again.
    EXPECT_EQ(first.Reply(), list.substr(0, list.size() - 1) + ",\"hash\":\"" + hash + "\"}");

    // A client that sends the hash it already has gets 1 and no reply body, so an unchanged list
    // isn't sent again.
    Request same("GetList", ("{\"hash\":\"" + hash + "\"}").c_str());
    EXPECT_EQ(Call(same), 1);
    EXPECT_EQ(same.reply, nullptr);

    ASSERT_EQ(Displays_RegisterDisplay(&reg_, Display(R"({"uuid":"d3"})")), 0);
    Request changed("GetList", ("{\"hash\":\"" + hash + "\"}").c_str());
    EXPECT_EQ(Call(changed), 0);
    EXPECT_EQ(json_array_size(json_object_get(changed.reply, "apps")), 3u);
    EXPECT_STRNE(json_string_value(json_object_get(changed.reply, "hash")), hash.c_str());

    // A stop while displays are registered leaves the registry in place.
    EXPECT_EQ(Displays_Dispose(&reg_), 1);
    // owned_[0] is the first "d1". Four objects were refused, so d2 and d3 remain and the count is
    // 2.
    Displays_UnregisterDisplay(&reg_, owned_[0]);
    EXPECT_EQ(Displays_GetDisplay(&reg_, "d1"), nullptr);
    EXPECT_EQ(reg_.displays.count, 2);
}

// A client repeats GetDisplay: the first makes the file, then progress, then the URL.
TEST_F(DisplaysTest, DisplayIsOfferedThroughTheFileTransferClientUntilItsUrlIsKnown) {
    // The process id keeps parallel runs from sharing one file in /tmp; the unlink clears a
    // leftover from an earlier process with the same id.
    const std::string uuid = "displays-test-" + std::to_string(getpid());
    const std::string path = "/tmp/" + uuid + ".json";
    unlink(path.c_str());
    ASSERT_EQ(Displays_RegisterDisplay(&reg_, Display(("{\"uuid\":\"" + uuid + "\",\"path\":\"P\"}").c_str())), 0);
    const std::string body = "{\"uuid\":\"" + uuid + "\"}";

    Request unknown("GetDisplay", "{\"uuid\":\"nope\"}");
    EXPECT_EQ(Call(unknown), -1);
    EXPECT_EQ(unknown.reply, nullptr);

    Request made("GetDisplay", body.c_str());
    EXPECT_EQ(Call(made), 1);
    EXPECT_EQ(made.Reply(), "{\"version\":1,\"state\":1}");
    EXPECT_EQ(ReadWholeFile(path.c_str()), "{\"uuid\": \"" + uuid + "\", \"path\": \"P\"}");
    dromClientFile* file = nullptr;
    ASSERT_EQ(dromClient_GetFile(path.c_str(), &file), 0);
    EXPECT_EQ(file->handles.count, 0) << "the handle is closed again";

    // The entry's states as the transfer moves them.
    wString_Set(&file->url, "https://drom.example/f/1");
    // Bytes 0 to 15 make each position visible in the URL's key: 0 prints as 00, 10 as 0a, 15 as
    // 0f.
    for (int i = 0; i < 16; i++) file->readKey[i] = static_cast<u8>(i);
    file->progress = 50.0f;
    // The URL is set before any row runs, yet only the Done reply carries it; likewise progress
    // stays at 50 but appears only while sending. Done comes last because it removes the file.
    struct Case {
        int state;
        int rc;
        const char* reply;
    } cases[] = {
        {dromClientFile_State_Sending, 2, "{\"version\":1,\"state\":8,\"progress\":50.0}"},
        {dromClientFile_State_SendRequested, 1, "{\"version\":1,\"state\":4}"},
        {dromClientFile_State_Error, -3, "{\"version\":1,\"state\":13}"},
        {dromClientFile_State_Done, 0,
         "{\"version\":1,\"state\":14,\"url\":\"https://drom.example/f/1?key=000102030405060708090a0b0c0d0e0f\"}"},
    };
    for (const Case& c : cases) {
        file->state = c.state;
        Request r("GetDisplay", body.c_str());
        EXPECT_EQ(Call(r), c.rc) << c.state;
        EXPECT_EQ(r.Reply(), c.reply) << c.state;
    }
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "removed once the transfer is done";
    // The check above doesn't end the test when it fails, so this still clears the file.
    unlink(path.c_str());
}

TEST_F(DisplaysTest, StartPageIsStoredOnlyForAValidatedPeerAndOfferedOnceTransferred) {
    Request none("GetStartpage");
    EXPECT_EQ(Call(none), 0);
    EXPECT_EQ(none.reply, nullptr);
    struct Case {
        Trust trust;
        int rc;
        const char* reply;
        const char* file;  // after the request
    } cases[] = {
        {Trust::Plain, -5, "\"Not from a validated peer!\"", ""},
        {Trust::Decrypted, -5, "\"Not from a validated peer!\"", ""},
        {Trust::Validated, 0, "{}", "{\n \"w\": 1\n}"},
    };
    // The refused rows come first: their empty file content shows that nothing was written before
    // the validated request stores the page, indented by one space.
    for (const Case& c : cases) {
        Request r("SetStartpage", "{\"w\":1}", c.trust);
        EXPECT_EQ(Call(r), c.rc);
        EXPECT_EQ(r.Reply(), c.reply);
        EXPECT_EQ(ReadWholeFile(Displays_StartpageFile), c.file);
    }
    // Opening the path gives access to the client's entry for it, so the test can mark the
    // transfer done. The handle must be closed again below.
    dromClientFileHandle handle{nullptr};
    ASSERT_EQ(dromClient_OpenFile(Displays_StartpageFile, &handle), 0);
    handle.file->state = dromClientFile_State_Done;
    wString_Set(&handle.file->url, "https://drom.example/s");
    Request done("GetStartpage");
    EXPECT_EQ(Call(done), 0);
    EXPECT_EQ(done.Reply(),
              "{\"version\":1,\"url\":\"https://drom.example/s?key=00000000000000000000000000000000\"}");
    dromClient_CloseFile(&handle);

    Request discover("Discover");
    EXPECT_EQ(Call(discover), 0);
    EXPECT_EQ(discover.Reply(), std::string("{\"uuid\":\"") + kIdentity + "\"}");
    Request get("get");
    EXPECT_EQ(Call(get), -1);
    Request getUnknown("get", "{\"uuid\":\"nope\"}");
    EXPECT_EQ(Call(getUnknown), -2);
}

// The session is a child of the Core session: handed back there, the Core session
// spawns again and tears down later without touching it twice.
TEST_F(DisplaysTest, SessionIsHandedBackToTheCoreSession) {
    EXPECT_EQ(reg_.session, nullptr) << "no Core session yet";
    // SetUp initialised the registry without a Core session, so it is disposed here and
    // initialised again once one exists.
    EXPECT_EQ(Displays_Dispose(&reg_), 0);
    ComValue own, net, core;
    ComValue_Parse(kOwn, &own);
    ComValue_Parse(kNet, &net);
    ComValue_Parse("STRING(Core)", &core);
    // Each step needs the one before: the client, then the network, then the Core session opened
    // on g_CloudNetwork.
    ASSERT_EQ(CloudClient_InitializeGlobal("127.0.0.1", 9, &own), 0);
    ASSERT_EQ(CloudClientNetwork_InitializeGlobal(&net), 0);
    ASSERT_EQ(CloudClientNetwork_OpenSession(g_CloudNetwork, &core, nullptr, nullptr, &g_VanuCore.coreSession), 0);
    wComSession* parent = g_VanuCore.coreSession->session;
    // Round 0 disposes the registry and round 1 starts it again. A child left behind by the first
    // round would make the count 2 instead of 1.
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(Displays_Initialize(&reg_, "Displays"), 0);
        ASSERT_NE(reg_.session, nullptr) << round;
        EXPECT_EQ(parent->children.count, 1) << round;
        Request discover("Discover");
        EXPECT_EQ(Call(discover), 0);
        if (round == 0) {
            EXPECT_EQ(Displays_Dispose(&reg_), 0);
        }
    }
    EXPECT_EQ(Displays_Dispose(&reg_), 0);
    EXPECT_EQ(parent->children.count, 0);
    EXPECT_EQ(Displays_Initialize(&reg_, "Displays"), 0);  // TearDown disposes this one
}

}  // namespace

namespace {

// The logic engine reaches the registry through its hooks exactly while the app runs.
TEST_F(DisplaysTest, StartSetsTheLogicHooksAndTheLastStopClearsThem) {
    EXPECT_EQ(DisplaysVAPP_Start(nullptr), -1) << "without the app";
    DisplaysVAPP app{nullptr};
    g_DisplaysVAPP = &app;
    ASSERT_EQ(DisplaysVAPP_Start(nullptr), 0);
    ASSERT_NE(g_LogicsApp_RegisterDisplay, nullptr);
    json_t* d = Display(R"({"uuid":"hooked"})");
    // The hook works on g_Displays, not the fixture's reg_, so the test must unregister the
    // display itself; TearDown only releases the JSON object.
    EXPECT_EQ(g_LogicsApp_RegisterDisplay(d), 0);
    EXPECT_EQ(Displays_GetDisplay(&g_Displays, "hooked"), d);
    // Stop returns 0 even though a display is still registered, so the hooks, not the return code,
    // show whether the registry was kept.
    EXPECT_EQ(DisplaysVAPP_Stop(nullptr), 0);
    EXPECT_NE(g_LogicsApp_UnregisterDisplay, nullptr) << "the registry stays while a display is registered";
    ASSERT_EQ(DisplaysVAPP_Start(nullptr), 0);
    EXPECT_EQ(Displays_GetDisplay(&g_Displays, "hooked"), d) << "a new start keeps it";
    g_LogicsApp_UnregisterDisplay(d);
    EXPECT_EQ(DisplaysVAPP_Stop(nullptr), 0);
    EXPECT_EQ(g_LogicsApp_RegisterDisplay, nullptr);
    EXPECT_EQ(g_LogicsApp_UnregisterDisplay, nullptr);
    // The app object lives on this test's stack, so the global must not keep pointing to it.
    g_DisplaysVAPP = nullptr;
}

}  // namespace
