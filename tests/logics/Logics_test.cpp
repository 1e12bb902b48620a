/*
 * Runs the logic module against a real working folder and the virtual device registry, from
 * settings file to application list to commit requests. A started module registers the "LOGIC"
 * model, and a device created under that model becomes an application in the module's list, so
 * most tests start the module, create a device and then look at that list. The last tests drive
 * the same module through its app wrapper, where starting and stopping the app creates and
 * disposes the module. Module and model are shared state, so a test that disposes the module
 * itself also clears the fixture's pointer.
 */
#include "VanuCore/logics/Logics.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <sys/stat.h>

#include "VanuCore/com/ComMessage.h"
#include "VanuCore/core/Apps.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/logics/LogicsApp.h"
#include "tests/logics/LogicsFixtures.h"
#include "tests/virtual/VirtualFixtures.h"

namespace logics_test {
namespace {

// Serves as both the device id and the document's file UUID, so a lookup by either finds the same
// application until an import changes the application's id.
constexpr char kAppId[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// Googletest allows one stdout capture at a time, so f must not capture again; Start() already
// captures and cannot be called inside f.
std::string Captured(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// extraTop is pasted straight after the version number, so it has to begin with a comma, as in
// ",\"template\":{...}".
std::string AppDoc(const char* appId, const char* extraTop = "") {
    return std::string("{\"version\":3") + extraTop + ",\"file\":{\"uuid\":\"" + appId +
           "\",\"name\":\"Heating\",\"block\":[{\"id\":1,\"type\":9003,\"uuid\":\"" + BlockUUID(1) + "\"}]}}";
}

class LogicsModule : public VirtualTest {
protected:
    void SetUp() override {
        VirtualTest::SetUp();
        RegisterTestTypes();
    }
    // The module goes before the base fixture, because disposing it still takes its model and
    // devices out of the virtual manager.
    void TearDown() override {
        if (module_ != nullptr) Logics_Dispose(module_);
        VirtualTest::TearDown();
    }
    // The result starts at 99, so a call that never ran cannot pass for success. After a failure
    // the pointer is reset, which keeps TearDown from disposing a module that did not start.
    int Start() {
        int rc = 99;
        log_ = Captured([&] { rc = Logics_Initialize("Logics", &module_); });
        if (rc != 0) module_ = nullptr;
        return rc;
    }
    // A device of the model "LOGIC" whose "data" is the document text.
    int MakeLogicDevice(const char* name, const std::string& doc, VirtualDevice** out, const char* id = kAppId) {
        // The "o" format hands the parsed document's reference to the new object, so the single
        // json_decref below frees both. The text must parse: a null document makes json_pack fail.
        json_t* json = json_pack("{s:s, s:s, s:o}", "name", name, "id", id, "data", json_loads(doc.c_str(), 0, nullptr));
        const int rc = VirtualManager_CreateDevice("LOGIC", json, out);
        json_decref(json);
        return rc;
    }
    // Null whenever no module is running; TearDown relies on this to avoid a second dispose.
    Logics* module_ = nullptr;
    std::string log_;
};

TEST_F(LogicsModule, SettingsFileIsMadeRepairedOrKept) {
    struct Case {
        const char* before;  // null: no file
        const char* log;
        bool rewritten;
    };
    const Case cases[] = {
        {nullptr, "Failed to load Logics settings, standard settings is used!", true},
        {"{\"version\":5}", "Error -2 when reading Logics settings, standard settings is used!", true},
        {"{\"version\":\"6\"}", "Error -2 when reading Logics settings, standard settings is used!", true},
        {"{\"version\": 6, \"extra\": 1}", nullptr, false},
        {"{\"version\":", "Failed to load Logics settings, standard settings is used!", true},
    };
    for (const Case& c : cases) {
        // Every round removes what the previous one left. The folder exists from the second round
        // on, so the mkdir result is ignored.
        mkdir("Logics", 0755);
        unlink("Logics/settings.json");
        unlink("Logics/settings.json.bad");
        if (c.before != nullptr) {
            ASSERT_TRUE(WriteWholeFile("Logics/settings.json", c.before));
        }
        ASSERT_EQ(Start(), 0);
        const std::string after = ReadWholeFile("Logics/settings.json");
        // A rewritten file is compared as parsed JSON, so its layout does not matter. A kept file
        // is compared byte for byte: the spaces and the "extra" key in the version 6 case would
        // reveal a needless save.
        if (c.rewritten) {
            JsonDoc d(after.c_str());
            ASSERT_NE(d.v, nullptr) << after;
            EXPECT_EQ(Dump(d.v), "{\"version\":6}");
            EXPECT_TRUE(Has(log_, "Logics settings saved to \"Logics/settings.json\"")) << log_;
        } else {
            EXPECT_EQ(after, c.before);
        }
        if (c.log != nullptr) {
            EXPECT_TRUE(Has(log_, c.log)) << log_;
        }
        // The truncated text cannot be parsed, so its bytes must survive in the .bad file.
        // Versions 5 and "6" parse but are refused with -2, the second because it is a string and
        // not a number.
        if (c.before != nullptr && std::string(c.before) == "{\"version\":") {
            EXPECT_EQ(ReadWholeFile("Logics/settings.json.bad"), c.before);  // kept aside, not lost
        }
        EXPECT_EQ(Logics_Dispose(module_), 0);
        module_ = nullptr;
    }
}

TEST_F(LogicsModule, FoldersModelAndNoSessionWithoutCloud) {
    ASSERT_EQ(Start(), 0);
    struct stat st;
    EXPECT_EQ(stat("Logics/apps", &st), 0);
    EXPECT_EQ(stat("Logics/storage", &st), 0);
    EXPECT_STREQ(module_->path.text, "Logics/storage");
    EXPECT_EQ(module_->session, nullptr);
    VirtualModel* model = VirtualManager_GetModel("LOGIC");
    ASSERT_NE(model, nullptr);
    EXPECT_STREQ(model->type, "process");
    EXPECT_STREQ(model->description, "Logic application");
    // The caller owns the JSON that get returns and has to release it.
    json_t* got = model->get(model->owner);
    EXPECT_EQ(Dump(got), "{\"version\":6}");
    json_decref(got);
    // The model leaves with the module: the point model never calls a disposed one.
    Logics_Dispose(module_);
    module_ = nullptr;
    EXPECT_EQ(VirtualManager_GetModel("LOGIC"), nullptr);
}

TEST_F(LogicsModule, DevicesBecomeApplicationsAndGoAgain) {
    ASSERT_EQ(Start(), 0);
    VirtualDevice* device = nullptr;
    ASSERT_EQ(MakeLogicDevice("Heating", AppDoc(kAppId), &device), 0);
    ASSERT_EQ(module_->applications.count, 1);
    LogicsApp* app = Logics_GetApplication(module_, kAppId);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->device, device);
    EXPECT_EQ(app->blocks.count, 1);
    LogicsApp_Pass(app, 1000);
    // A document the runtime refuses is logged twice and the point model is told.
    VirtualDevice* bad = nullptr;
    // The second device needs its own id because kAppId is taken. Version 9 is refused with -3
    // inside LogicsApp_Initialize, the handle creation logs -1, and the list still holds just the
    // first application.
    const std::string out = Captured([&] {
        EXPECT_NE(MakeLogicDevice("Broken", "{\"version\":9,\"file\":{}}", &bad,
                                  "aaaaaaaa-bbbb-4ccc-8ddd-000000000001"),
                  0);
    });
    EXPECT_TRUE(Has(out, "LogicsApp_Initialize: -3")) << out;
    EXPECT_TRUE(Has(out, "Logics_CreateHandle: Logics_LoadApplication result: -1")) << out;
    EXPECT_EQ(module_->applications.count, 1);
    // Destroy by the device's id; an unknown id changes nothing.
    EXPECT_EQ(Logics_DestroyHandle(module_, "aaaaaaaa-bbbb-4ccc-8ddd-000000000009"), 1);
    EXPECT_EQ(Logics_DestroyHandle(module_, kAppId), 0);
    EXPECT_EQ(module_->applications.count, 0);
}

TEST_F(LogicsModule, ImportedApplicationIsFoundByItsDevice) {
    ASSERT_EQ(Start(), 0);
    VirtualDevice* device = nullptr;
    ASSERT_EQ(MakeLogicDevice("Copy", AppDoc(kAppId, ",\"template\":{\"active\":true,\"uuid\":\"x\"}"), &device), 0);
    LogicsApp* app = static_cast<LogicsApp*>(module_->applications.head->item);
    EXPECT_STRNE(app->id.text, kAppId);  // the import gave it a UUID of its own
    // The new UUID makes the stored document out of date, so the device must be marked for saving.
    EXPECT_EQ(VirtualDevice_GetSaveReason(device), VirtualDevice_NeedSaveReason_DataChanged);
    // Application id and device id differ here, so this succeeds only if the module matches on the
    // device.
    EXPECT_EQ(Logics_DestroyHandle(module_, device->id.text), 0);
    EXPECT_EQ(module_->applications.count, 0);
}

TEST_F(LogicsModule, ApplicationsAreRebuiltAfterARestart) {
    ASSERT_EQ(Start(), 0);
    VirtualDevice* device = nullptr;
    ASSERT_EQ(MakeLogicDevice("Heating", AppDoc(kAppId), &device), 0);
    // The restart below can rebuild only from disk, so the device is written out explicitly before
    // the module is disposed.
    ASSERT_EQ(VirtualDevice_SaveFile(device, VirtualDevice_NeedSaveReason_DataChanged), 0);
    Logics_Dispose(module_);
    module_ = nullptr;
    VirtualDevice* gone = nullptr;
    EXPECT_EQ(VirtualManager_GetDeviceByID(kAppId, &gone), 1);  // left with the module
    ASSERT_EQ(Start(), 0);
    // Starting the module registers the model but loads no devices; the list stays empty until
    // VirtualManager_LoadDevices runs.
    EXPECT_EQ(module_->applications.count, 0);
    ASSERT_EQ(VirtualManager_LoadDevices(module_->model), 0);  // what the point model does a second later
    ASSERT_EQ(module_->applications.count, 1);
    EXPECT_NE(Logics_GetApplication(module_, kAppId), nullptr);
}

// Returns an initialized message that the caller must dispose. A validated one carries the bytes 1
// to 16 as both source and signer, so the two identities agree; otherwise those fields stay as
// ComMessage_Initialize left them.
ComMessage Request(const char* method, bool validated) {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_Request, -1);
    ComMessage_SetMethodString(&m, method);
    if (validated) {
        u8 id[16];
        for (int i = 0; i < 16; i++) id[i] = static_cast<u8>(i + 1);
        m.src.type = ComValue_Type_UUID;
        memcpy(m.src.value.uuid, id, 16);
        memcpy(m.signer, id, 16);
        m.cryptography.RSA_Validated = 1;
    }
    return m;
}

TEST_F(LogicsModule, CommitIsServedOnlyForValidatedPeersAndAnswersAsBefore) {
    ASSERT_EQ(Start(), 0);
    VirtualDevice* device = nullptr;
    ASSERT_EQ(MakeLogicDevice("Heating", AppDoc(kAppId), &device), 0);
    struct Case {
        const char* method;
        bool validated;
        std::string body;
        int rc;
        const char* reply;  // null: no reply
    };
    // The rows show the order of the checks. A good body from an unvalidated peer gives -5, so
    // validation precedes the body; {"version":2} also lacks a uuid yet gives -1, so the version
    // is checked before the uuid. The last row passes every check and fails in the commit itself.
    const Case cases[] = {
        {"List", true, "{}", 0, nullptr},
        {"Commit", false, std::string("{\"version\":1,\"uuid\":\"") + kAppId + "\"}", -5, "Not from a validated peer!"},
        {"Commit", true, "{\"version\":2}", -1, "Unknown request version!"},
        {"Commit", true, "{\"version\":1}", -2, "No uuid in request!"},
        {"Commit", true, "{\"version\":1,\"uuid\":\"nope\"}", -3, "Failed to find app!"},
        {"Commit", true, std::string("{\"version\":1,\"uuid\":\"") + kAppId + "\"}", -4, "Failed to commit .save file!"},
    };
    for (const Case& c : cases) {
        ComMessage m = Request(c.method, c.validated);
        JsonDoc body(c.body.c_str());
        json_t* reply = nullptr;
        EXPECT_EQ(Logics_JSONMessageReceived(module_, &m, body.v, &reply, Now()), c.rc) << c.method << c.body;
        if (c.reply == nullptr) {
            EXPECT_EQ(reply, nullptr);
        } else {
            EXPECT_STREQ(json_string_value(reply), c.reply);
        }
        // json_decref accepts null, so the case without a reply needs no branch.
        json_decref(reply);
        ComMessage_Dispose(&m);
    }
}

class LogicsVAPPTest : public VirtualTest {
protected:
    void SetUp() override {
        VirtualTest::SetUp();
        // Waits that go through this hook return at once, so starting and stopping apps does not
        // slow the tests.
        g_StateMachineWorker_Sleep = [](u32) {};
        mkdir("apps", 0755);
        ASSERT_EQ(Apps_InitializeGlobal(), 0);
    }
    void TearDown() override {
        // Both tests have already disposed the wrapper by now, so this call also depends on a
        // repeated dispose being harmless.
        LogicsVAPP_Dispose();
        Apps_DisposeGlobal();
        VirtualTest::TearDown();
    }
};

TEST_F(LogicsVAPPTest, RegistersStartsStopsAndDisposes) {
    ASSERT_EQ(LogicsVAPP_Initialize(), 0);
    ASSERT_NE(g_LogicsVAPP, nullptr);
    // Kept in a local because g_LogicsVAPP is null after the dispose, while the registry's App
    // record is still inspected at the end.
    App* app = g_LogicsVAPP->app;
    ASSERT_NE(app, nullptr);
    EXPECT_STREQ(app->name, "Logics");
    EXPECT_STREQ(app->icon, "3132438");
    EXPECT_STREQ(app->id.text, Logics_AppUUID);
    ASSERT_EQ(App_Start(app), 0);
    ASSERT_NE(g_LogicsVAPP->module, nullptr);
    EXPECT_NE(VirtualManager_GetModel("LOGIC"), nullptr);
    ASSERT_EQ(App_Stop(app), 0);
    EXPECT_EQ(g_LogicsVAPP->module, nullptr);
    EXPECT_EQ(VirtualManager_GetModel("LOGIC"), nullptr);
    ASSERT_EQ(App_Start(app), 0);
    // Disposed while running: the module and its model must go without a prior App_Stop, and the
    // surviving App record must lose its Start callback so that nothing can start it again.
    LogicsVAPP_Dispose();
    EXPECT_EQ(g_LogicsVAPP, nullptr);
    EXPECT_EQ(VirtualManager_GetModel("LOGIC"), nullptr);
    EXPECT_EQ(app->Start, nullptr);
}

// The controller stops the registry's apps before it disposes the modules: the App
// record is gone by then and must not be touched.
TEST_F(LogicsVAPPTest, DisposeAfterTheRegistryFreedTheApp) {
    ASSERT_EQ(LogicsVAPP_Initialize(), 0);
    ASSERT_EQ(App_Start(g_LogicsVAPP->app), 0);
    // TearDown calls this once more, so a second call has to be harmless too.
    Apps_DisposeGlobal();
    EXPECT_EQ(g_LogicsVAPP->module, nullptr);  // stopped by the registry
    LogicsVAPP_Dispose();
    EXPECT_EQ(g_LogicsVAPP, nullptr);
    EXPECT_EQ(VirtualManager_GetModel("LOGIC"), nullptr);
}

}  // namespace
}  // namespace logics_test
