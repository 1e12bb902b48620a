#include "VanuCore/net/OTA.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "VanuCore/Libs/JSON/JSON.h"
#include "VanuCore/cloud/Auth_Client.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/VanuCore.h"
#include "tests/com/SessionStacks.h"
#include "tests/net/HTTPTestPeer.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr char kMD5[] = "00112233445566778899aabbccddeeff";
constexpr char kSigner[] = "0a5c7e1b-2d34-4f61-9e8a-7b1c3d5e9f20";

// What the start slot and the other slots were asked, shared by the slot functions.
struct Slots {
    std::vector<std::string> urls;
    std::vector<std::string> md5s;
    int startResult = 0;
    int stops = 0;
} g_slots;

int RecordStart(const char* url, const u8 md5[16]) {
    g_slots.urls.push_back(url);
    g_slots.md5s.push_back(ToHex(md5, 16));
    return g_slots.startResult;
}

int RecordStop() {
    g_slots.stops++;
    return 0;
}

std::string Dump(const json_t* v) {
    if (v == nullptr) return "<none>";
    char* text = json_dumps(v, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string s = text != nullptr ? text : "";
    free(text);
    return s;
}

void ResetConfig() {
    json_decref(g_VanuCore.config);
    g_VanuCore.config = nullptr;
}

// A fresh folder, the worker, a config.json of the test's choice and the module.
class OTATest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        clock_.monotonicMS = 100000;
        clock_.realtimeMS = 1700000000000ull;
        SystemClock_UseManual(&clock_);
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        g_slots = Slots{};
        ResetConfig();
        OTA_SetBaseURL(OTA_DefaultBaseURL);
    }
    void TearDown() override {
        OTA_Dispose();
        ResetConfig();
        OTA_SetBaseURL(OTA_DefaultBaseURL);
        StateMachineWorker_Dispose();
        SystemClock_SetSource(nullptr);
        TempFolderTest::TearDown();
    }
    void Config(const std::string& json) {
        ResetConfig();
        ASSERT_TRUE(WriteWholeFile("config.json", json));
    }
    void Create() {
        ASSERT_EQ(OTA_Initialize(), 0);
        g_OTA->start = RecordStart;
    }
    // A request as the session hands it on: decrypted, and from a validated peer when asked.
    struct Call {
        int code = 0;
        std::string data;
    };
    Call Method(const char* method, const char* body, bool validated = true, bool decrypted = true) {
        ComMessage m;
        ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
        ComMessage_SetMethodString(&m, method);
        m.cryptography.AES_Decrypted = decrypted ? 1 : 0;
        m.src = StackUUID(kSigner);
        if (validated) {
            m.cryptography.RSA_Validated = 1;
            memcpy(m.signer, m.src.value.uuid, 16);
        }
        json_t* doc = json_loads(body, 0, nullptr);
        json_t* out = nullptr;
        Call c;
        c.code = OTA_JSONMessageReceived(g_OTA, &m, doc, &out, Now());
        c.data = Dump(out);
        json_decref(out);
        json_decref(doc);
        ComMessage_Dispose(&m);
        return c;
    }
    std::string Firmware() {
        json_t* config = nullptr;
        VanuCore_ReadConfig(&config);
        std::string s = Dump(json_object_get(config, "firmware"));
        json_decref(config);
        return s;
    }
    u64 Now() const { return clock_.monotonicMS; }
    // The worker's tasks whose name starts with prefix.
    int Tasks(const char* prefix) {
        int n = 0;
        for (LinkedListNode* node = g_StateMachineWorker.tasks.head; node != nullptr; node = node->next) {
            auto* t = static_cast<StateMachineTask*>(node->item);
            if (t->deleteFlag == 0 && strncmp(t->name.text, prefix, strlen(prefix)) == 0) n++;
        }
        return n;
    }
    // Passes at the current manual time until the version list request has ended (bounded).
    void FinishListRequest() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (g_OTA->listRequest && std::chrono::steady_clock::now() < end) {
            u64 now = Now();
            StateMachineWorker_Work(&now);
        }
        for (int i = 0; i < 8; i++) {
            u64 now = Now();
            StateMachineWorker_Work(&now);
        }
    }
    SystemClockManual clock_{};
};

std::string Start(int version, const char* hash) {
    json_t* body = json_object();
    if (version != INT_MIN) json_object_set_new(body, "version", json_integer(version));
    if (hash != nullptr) json_object_set_new(body, "hash", json_string(hash));
    std::string s = Dump(body);
    json_decref(body);
    return s;
}

TEST_F(OTATest, SessionMethodsAnswerAsTheirTableSays) {
    Create();
    struct Case {
        const char* method;
        std::string body;
        int code;
        const char* data;
    } cases[] = {
        {"start", Start(OTA_RunningVersion, kMD5), -1, "\"Version is already installed\""},
        {"start", Start(132400, "00112233445566778899aabbccddee"), -1, "\"Invalid hash\""},
        {"start", Start(132400, nullptr), -1, "\"Invalid hash\""},
        // 32 characters that are no hex digits, and the digest that would turn the check off.
        {"start", Start(132400, "zz112233445566778899aabbccddeeff"), -1, "\"Invalid hash\""},
        {"start", Start(132400, "00000000000000000000000000000000"), -1, "\"Invalid hash\""},
        {"start", Start(INT_MIN, kMD5), -1, "\"Invalid version\""},
        {"start", Start(-3, kMD5), -1, "\"Invalid version\""},
        {"start", "{\"version\":\"132400\",\"hash\":\"00112233445566778899aabbccddeeff\"}", -1, "\"Invalid version\""},
        {"start", "{\"version\":4294967296,\"hash\":\"00112233445566778899aabbccddeeff\"}", -1, "\"Invalid version\""},
        {"stop", "{}", 1, "\"OTA_Stop failed\""},
        {"pause", "{}", -1, "\"OTA_Pause failed\""},
        {"resume", "{}", -1, "\"OTA_Resume failed\""},
        {"status", "{}", 0, "{\"state\":-1,\"progress\":0,\"version\":0}"},
        {"Start", "{}", -1, "\"Unknown method\""},
    };
    for (const Case& c : cases) {
        Call r = Method(c.method, c.body.c_str());
        EXPECT_EQ(r.code, c.code) << c.method << " " << c.body;
        EXPECT_EQ(r.data, c.data) << c.method << " " << c.body;
    }
    EXPECT_TRUE(g_slots.urls.empty());
    EXPECT_EQ(Firmware(), "<none>") << "nothing was written";
}

TEST_F(OTATest, OnlyAValidatedPeerChangesTheUpdateAndUndecryptedGetsNothing) {
    Create();
    for (const char* method : {"start", "stop", "pause", "resume"}) {
        Call r = Method(method, Start(132400, kMD5).c_str(), false);
        EXPECT_EQ(r.code, -1) << method;
        EXPECT_EQ(r.data, "\"Not permitted\"") << method;
    }
    EXPECT_TRUE(g_slots.urls.empty());
    Call status = Method("status", "{}", false);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.data, "{\"state\":-1,\"progress\":0,\"version\":0}");

    Call plain = Method("status", "{}", true, false);
    EXPECT_EQ(plain.code, -1);
    EXPECT_EQ(plain.data, "<none>");
    plain = Method("start", Start(132400, kMD5).c_str(), true, false);
    EXPECT_EQ(plain.code, -1);
    EXPECT_TRUE(g_slots.urls.empty());
}

TEST_F(OTATest, StartHandsTheImageToTheSlotAndKeepsTheTargetInTheConfiguration) {
    Config("{\"firmware\":{\"channel\":\"beta\",\"version\":132312}}");
    Create();
    Call r = Method("start", Start(132400, "00112233445566778899AABBCCDDEEFF").c_str());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.data, "\"Unknown error\"");
    ASSERT_EQ(g_slots.urls.size(), 1u);
    EXPECT_EQ(g_slots.urls[0], std::string(OTA_DefaultBaseURL) +
                                   "/devices/a3d1e733-06cb-4741-8570-15393e262402/hw0/beta/132400.bin");
    EXPECT_EQ(g_slots.md5s[0], kMD5);
    EXPECT_EQ(Firmware(), "{\"channel\":\"beta\",\"version\":132400}");
    EXPECT_NE(ReadWholeFile("config.json").find("132400"), std::string::npos);
    EXPECT_EQ(Method("status", "{}").data, "{\"state\":-1,\"progress\":0,\"version\":132400}");

    // "stop" sets the target back to the running build, so the periodic check ends.
    r = Method("stop", "{}");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(Firmware(), "{\"channel\":\"beta\",\"version\":132312}");
}

TEST_F(OTATest, MissingFirmwareObjectIsCreatedOnStartAndStop) {
    Create();
    EXPECT_EQ(Method("start", Start(132400, kMD5).c_str()).code, 0);
    EXPECT_EQ(Firmware(), "{\"version\":132400,\"channel\":\"stable\"}");
    g_slots.startResult = 7;
    OTA_DownloadFinished(1);
    Call r = Method("start", Start(132500, kMD5).c_str());
    EXPECT_EQ(r.code, -4);
    EXPECT_EQ(r.data, "\"OTA_Start failed\"");
    EXPECT_EQ(Firmware(), "{\"version\":132400,\"channel\":\"stable\"}") << "a failed start writes nothing";
}

// A second start used to replace the first without telling it: two downloads of
// the program file at once.
TEST_F(OTATest, StartWhileADownloadRunsIsRefusedUntilItEndsOrIsCancelled) {
    Create();
    ASSERT_EQ(Method("start", Start(132400, kMD5).c_str()).code, 0);
    Call r = Method("start", Start(132401, kMD5).c_str());
    EXPECT_EQ(r.code, -5);
    EXPECT_EQ(r.data, "\"OTA_Start failed\"");
    // "stop" without a stop slot cannot end the download: a new start waits still.
    EXPECT_EQ(Method("stop", "{}").code, 0);
    EXPECT_EQ(Method("start", Start(132402, kMD5).c_str()).code, -5);
    EXPECT_EQ(g_slots.urls.size(), 1u);

    // The controller reports the download's failure: the next start may run.
    OTA_DownloadFinished(11);
    EXPECT_EQ(g_OTA->busy, 0);
    EXPECT_EQ(Method("start", Start(132403, kMD5).c_str()).code, 0);
    ASSERT_EQ(g_slots.urls.size(), 2u);

    // With a stop slot that truly cancels, a new start replaces the running one.
    g_OTA->stop = RecordStop;
    EXPECT_EQ(Method("start", Start(132404, kMD5).c_str()).code, 0);
    EXPECT_EQ(g_slots.stops, 1);
    EXPECT_EQ(g_slots.urls.size(), 3u);
}

TEST_F(OTATest, BaseURLMustBeHttpsAndIsTakenFromTheServicesObject) {
    struct Case {
        const char* url;
        int rc;
        const char* kept;
    } cases[] = {
        {"https://updates.example.org/fw/", 0, "https://updates.example.org/fw"},
        {"HTTPS://updates.example.org:8443", 0, "HTTPS://updates.example.org:8443"},
        {"http://updates.example.org", -1, nullptr},
        {"ftp://updates.example.org", -1, nullptr},
        {"https://user:secret@updates.example.org", -1, nullptr},
        {"https://updates.example.org/?x=1", -1, nullptr},
        {"https://updates.example.org/#top", -1, nullptr},
        {"https://updates example.org", -1, nullptr},
        {"https://updates.example.org/\x01", -1, nullptr},
        {"updates.example.org", -1, nullptr},
        {nullptr, -1, nullptr},
    };
    for (const Case& c : cases) {
        const std::string before = OTA_GetBaseURL();
        EXPECT_EQ(OTA_SetBaseURL(c.url), c.rc) << (c.url ? c.url : "null");
        EXPECT_EQ(OTA_GetBaseURL(), std::string(c.kept != nullptr ? c.kept : before.c_str()));
    }
    EXPECT_EQ(OTA_SetBaseURL(("https://" + std::string(600, 'a')).c_str()), -1);

    OTA_SetBaseURL(OTA_DefaultBaseURL);
    Config("{\"services\":{\"firmwareURL\":\"http://plain.example.org\"}}");
    Create();
    EXPECT_STREQ(OTA_GetBaseURL(), OTA_DefaultBaseURL) << "a plain http setting is refused";
    OTA_Dispose();
    Config("{\"services\":{\"firmwareURL\":\"https://fw.example.org\"}}");
    Create();
    EXPECT_STREQ(OTA_GetBaseURL(), "https://fw.example.org");
}

TEST_F(OTATest, ChannelThatIsNoPlainNameNeverReachesAURL) {
    Config("{\"firmware\":{\"channel\":\"../../etc\",\"version\":0}}");
    Create();
    u64 now = Now();
    StateMachineWorker_Work(&now);
    EXPECT_EQ(Tasks("SimpleHTTPClient"), 0);
    EXPECT_EQ(OTA_Start(132400, FromHex(kMD5).data()), -7);
    EXPECT_TRUE(g_slots.urls.empty());
    const u8 zero[16] = {0};
    EXPECT_EQ(OTA_Start(132400, zero), -6);
}

// The task: no list without a target, one list request every 60 s with one, the
// task asleep in between, none while an update is busy.
TEST_F(OTATest, TaskChecksEveryMinuteOnlyWhileTheTargetDiffers) {
    Create();
    for (int i = 0; i < 5; i++) {
        u64 now = Now();
        StateMachineWorker_Work(&now);
        clock_.monotonicMS += 60000;
    }
    EXPECT_EQ(Tasks("SimpleHTTPClient"), 0) << "no \"firmware/version\": no list";
    OTA_Dispose();
    u64 flush = Now();
    StateMachineWorker_Work(&flush);  // frees the old task

    // A base URL where nobody listens: each request ends at once with an error.
    OTA_SetBaseURL(("https://127.0.0.1:" + std::to_string(FreeLoopbackPort())).c_str());
    Config("{\"firmware\":{\"version\":0}}");
    Create();
    int checks = 0;
    const u64 start = Now();
    for (u64 t = 0; t <= 180000; t += 1000) {
        clock_.monotonicMS = start + t;
        u64 now = Now();
        StateMachineWorker_Work(&now);
        if (g_OTA->listRequest) {
            checks++;
            EXPECT_EQ(t % 60000, 0u) << "at " << t;
            FinishListRequest();
            EXPECT_EQ(g_OTA->listRequest, 0);
        }
    }
    EXPECT_EQ(checks, 4);  // 0, 60, 120 and 180 s
    EXPECT_EQ(g_OTA->task->resumeMS, g_OTA->nextCheck) << "asleep until the next check";

    // Busy: the checks stop until the download is reported failed.
    ASSERT_EQ(OTA_Start(132400, FromHex(kMD5).data()), 0);
    clock_.monotonicMS += 60000;
    u64 now = Now();
    StateMachineWorker_Work(&now);
    EXPECT_EQ(g_OTA->listRequest, 0);
    OTA_DownloadFinished(3);
    clock_.monotonicMS += 60000;
    now = Now();
    StateMachineWorker_Work(&now);
    EXPECT_EQ(g_OTA->listRequest, 1) << "a failed download lets the next check try again";
    FinishListRequest();
}

TEST_F(OTATest, VersionListParserRefusesMalformedReplies) {
    struct Case {
        const char* reply;
        int target;
        int rc;
        int version;
    } cases[] = {
        {"not json", 0, -1, 0},
        {"", 0, -1, 0},
        {"{\"list\":{}}", 0, 0, 0},
        {"[1,2]", 0, 0, 0},
        {"{\"list\":[1,\"x\",null,[],{\"name\":5,\"hash\":\"00112233445566778899aabbccddeeff\"}]}", 0, 0, 0},
        // A sign, a number past the range of a version, and no number at the start.
        {"{\"list\":[{\"name\":\"-1.bin\",\"hash\":\"00112233445566778899aabbccddeeff\"},"
         "{\"name\":\"4294967295.bin\",\"hash\":\"00112233445566778899aabbccddeeff\"},"
         "{\"name\":\"99999999999999999999.bin\",\"hash\":\"00112233445566778899aabbccddeeff\"},"
         "{\"name\":\"v132400.bin\",\"hash\":\"00112233445566778899aabbccddeeff\"}]}",
         0, 0, 0},
        {"{\"list\":[{\"name\":\"  132400-rc1\",\"hash\":\"00112233445566778899aabbccddeeff\"}]}", 0, 1, 132400},
        {"{\"list\":[{\"name\":\"132400.bin\",\"hash\":5}]}", 132400, 0, 0},
        {"{\"list\":[{\"name\":\"132400.bin\",\"hash\":\"0011223344556677-899aabbccddeeff\"}]}", 132400, 0, 0},
    };
    for (const Case& c : cases) {
        int version = 0;
        u8 md5[16] = {0};
        EXPECT_EQ(OTA_ChooseVersion(c.reply, strlen(c.reply), c.target, &version, md5), c.rc) << c.reply;
        if (c.rc == 1) {
            EXPECT_EQ(version, c.version) << c.reply;
        }
    }
    // Bytes after a NUL are part of the reply, not its end.
    const char embedded[] = "{\"list\":[]}\0garbage";
    int version = 0;
    u8 md5[16];
    EXPECT_EQ(OTA_ChooseVersion(embedded, sizeof(embedded) - 1, 0, &version, md5), -1);
}

// The session path end to end: a peer with an encrypted session asks "start";
// only a signed "Encrypt" makes its messages count as the peer's.
class OTASessionTest : public StackPairTest {
protected:
    static int Spawn(const ComValue* channel, const char* uuidText, wComSession** out) {
        return wComSession_Spawn(s_core, uuidText, nullptr, channel, nullptr, out);
    }
    void SetUp() override {
        ASSERT_TRUE(EnterWithStackIdentities(&folder_));
        StackPairTest::SetUp();
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        g_slots = Slots{};
        ResetConfig();
        ComValue core = StackValue("STRING(Core)");
        ASSERT_EQ(wComDevice_CreateSession(b_.device, nullptr, &core, nullptr, nullptr, &s_core), 0);
        ASSERT_EQ(OTA_Initialize(Spawn), 0);
        ASSERT_NE(g_OTA->session, nullptr);
        g_OTA->start = RecordStart;
    }
    void TearDown() override {
        if (client_ != nullptr) wComDevice_DestroySession(a_.device, client_);
        // Sessions belong to their owners, not to the device: the spawn goes with its parent's child.
        if (g_OTA != nullptr && g_OTA->session != nullptr) wComSession_Unspawn(s_core, g_OTA->session);
        OTA_Dispose();
        if (s_core != nullptr) wComDevice_DestroySession(b_.device, s_core);
        s_core = nullptr;
        ResetConfig();
        StateMachineWorker_Dispose();
        StackPairTest::TearDown();
        Auth_Client_DisposeGlobal();
        folder_.Leave();
    }
    bool Establish() {
        ComValue core = StackValue("STRING(Core)");
        ComValue ota = StackValue("STRING(OTA)");
        ComValue remote = b_.id;
        if (wComDevice_CreateSession(a_.device, nullptr, &core, &ota, &remote, &client_) != 0) return false;
        if (wComSession_Encrypt(client_) != 0) return false;
        for (int i = 0; i < 50 && client_->encryptionState != wComSession_EncryptionState_Established; i++) {
            Advance(100);
        }
        return client_->encryptionState == wComSession_EncryptionState_Established;
    }
    std::string Ask(const char* method, const std::string& body) {
        json_t* doc = json_loads(body.c_str(), 0, nullptr);
        ComMessage* m = nullptr;
        int rc = wComSession_CreateJSONMessage(client_, nullptr, ComMessage_Type_Request, method, doc, &m);
        json_decref(doc);
        if (rc != 0) return "<not created>";
        answer_.clear();
        rc = wComSession_SendMessage(client_, m, 4000, 1, Heard, this);
        if (rc != 0) {
            wComSession_DestroyMessage(client_, m);
            return "<not sent>";
        }
        Pump();
        return answer_;
    }
    static int Heard(void* user, u32 event, ComMessage*, ComMessage* answer, u64) {
        if (event != ComMessage_Event_RESPONSE) return 0;
        json_t* v = ComMessage_ReadJSON(answer);
        static_cast<OTASessionTest*>(user)->answer_ = Dump(v);
        json_decref(v);
        return 1;
    }
    static wComSession* s_core;
    TempWorkingFolder folder_;
    wComSession* client_ = nullptr;
    std::string answer_;
};
wComSession* OTASessionTest::s_core = nullptr;

TEST_F(OTASessionTest, SignedEncryptedPeerStartsAnUpdate) {
    ASSERT_TRUE(Establish());
    EXPECT_EQ(Ask("status", "{}"), "{\"code\":0,\"data\":{\"state\":-1,\"progress\":0,\"version\":0}}");
    EXPECT_EQ(Ask("start", Start(132400, kMD5)), "{\"code\":0,\"data\":\"Unknown error\"}");
    ASSERT_EQ(g_slots.urls.size(), 1u);
    EXPECT_EQ(g_slots.md5s[0], kMD5);
}

TEST_F(OTASessionTest, MerelyDecryptedPeerIsRefusedButMayAskTheStatus) {
    // Without its private key A cannot sign its "Encrypt": the session is encrypted all the same.
    std::filesystem::remove(std::string("certs/") + kStackIdA + ".private");
    ASSERT_TRUE(Establish());
    EXPECT_EQ(Ask("start", Start(132400, kMD5)), "{\"code\":-1,\"data\":\"Not permitted\"}");
    EXPECT_TRUE(g_slots.urls.empty());
    EXPECT_EQ(Ask("status", "{}"), "{\"code\":0,\"data\":{\"state\":-1,\"progress\":0,\"version\":0}}");
}

TEST_F(OTASessionTest, DisposedSessionIsForgottenByTheModule) {
    wComSession* session = g_OTA->session;
    wComSession_Unspawn(s_core, session);
    EXPECT_EQ(g_OTA->session, nullptr);
    OTA_Dispose();  // must not touch the freed session
    EXPECT_EQ(g_OTA, nullptr);
}

}  // namespace
