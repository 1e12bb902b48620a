// The file-transfer client end to end: the cloud client's TCP link to a stand-in
// cloud on loopback whose device plays the file-transfer service (it grants the
// encrypted session and answers "req"), and nginx taking the HTTP PUT.
#include "VanuCore/cloud/dromClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "VanuCore/cloud/Auth_Client.h"
#include "VanuCore/cloud/CloudClient.h"
#include "VanuCore/com/BridgeHandler.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/net/TLSClient.h"
#include "tests/com/ByteLinkPair.h"
#include "tests/com/SessionStacks.h"
#include "tests/net/HTTPTestPeer.h"
#include "tests/cloud/KeySyncFixtures.h"
#include "tests/cloud/dromClientTestKit.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr char kOwn[] = "UUID(a3d1e733-0001-0000-0000-0242ac110002)";
constexpr char kServer[] = "53455256-0000-0000-0000-44524f4d0a01";
constexpr char kWriteKeyHex[] = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
constexpr char kReadKeyHex[] = "0123456789abcdeffedcba9876543210";

// The service's side of "req": what it was asked and what it answers.
struct Service {
    wComSession* session = nullptr;
    std::vector<std::vector<u8>> requests;
    std::vector<u8> answer;
    int aesDecrypted = -1;

    static int Received(void* context, ComMessage* m, u64) {
        auto* s = static_cast<Service*>(context);
        if (m->type != ComMessage_Type_Request || m->method.type != ComValue_Type_STRING ||
            strcmp(m->method.value.string, "req") != 0)
            return 0;
        s->aesDecrypted = m->cryptography.AES_Decrypted;
        s->requests.emplace_back(Buffer_GetReadPtr(&m->buffer), Buffer_GetReadPtr(&m->buffer) + m->buffer.unread);
        ComMessage* r = nullptr;
        if (wComSession_CreateResponseMessage(s->session, -1, m, &r) != 0) return 1;
        Buffer_AddBuffer(&r->buffer, s->answer.data(), static_cast<u32>(s->answer.size()));
        if (wComSession_SendMessage(s->session, r, 1000, 1, nullptr, nullptr) != 0)
            wComSession_DestroyMessage(s->session, r);
        return 1;
    }
};

std::vector<u8> Answer(int code, const std::string& url, bool withWriteKey) {
    std::vector<u8> b = {1, static_cast<u8>(static_cast<i8>(code))};
    b.insert(b.end(), url.begin(), url.end());
    b.push_back(0);
    const std::vector<u8> read = FromHex(kReadKeyHex);
    b.insert(b.end(), read.begin(), read.end());
    if (withWriteKey) {
        const std::vector<u8> write = FromHex(kWriteKeyHex);
        b.insert(b.end(), write.begin(), write.end());
    }
    return b;
}

class dromClientHostTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        WriteSessionIdentity(kServer, kKeyA1024Private, sizeof kKeyA1024Private);
        ASSERT_TRUE(WriteServerKey());  // the key store's task then has nothing to fetch
        ASSERT_TRUE(MakeTestCA(folder_));
        // Uploads below /up/ need the write key; nginx stores them as files.
        ASSERT_TRUE(nginx_.Start(folder_, std::string("    location /up/ { if ($arg_key != \"") + kWriteKeyHex +
                                              "\") { return 403; } dav_methods PUT; create_full_put_path on; }\n"));
        TLSClient_SetDefaultCABundle((folder_ + "/ca.pem").c_str());
        SystemClock_UseManual(&clock_);
        g_StateMachineWorker_Sleep = [](u32) {};
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(BridgeHandler_Initialize(), 0);
        ASSERT_TRUE(pair_.Open(LinkKind::Tcp));
        ComValue own;
        ComValue_Parse(kOwn, &own);
        ASSERT_EQ(CloudClient_InitializeGlobal("127.0.0.1", pair_.a.port, &own), 0);
        ASSERT_EQ(cloud_.Start(pair_.Carrier(false), DROMCLIENT_SERVER_ID, DROMCLIENT_NETWORK_ID), 0);
        ComValue fn = StackValue("STRING(Core)");
        ComValue ch = StackValue("STRING(Drom)");
        ASSERT_EQ(wComDevice_CreateSession(cloud_.device, nullptr, &fn, &ch, nullptr, &service_.session), 0);
        service_.session->funcOut.context = &service_;
        service_.session->funcOut.MessageReceived = Service::Received;
    }
    void TearDown() override {
        DisposeDromClientAndEntries();
        if (service_.session != nullptr) wComDevice_DestroySession(cloud_.device, service_.session);
        cloud_.Stop();
        CloudClient_DisposeGlobal();
        BridgeHandler_Dispose();
        StateMachineWorker_Dispose();
        Auth_Client_DisposeGlobal();
        pair_.Close();
        SystemClock_SetSource(nullptr);
        TLSClient_SetDefaultCABundle(nullptr);
        TempFolderTest::TearDown();
    }
    // Rounds of stepMS manual time until done or limitMS of it (and at most 20 s real
    // time); each round waits up to 1 ms of real time for bytes on the link.
    template <typename Done>
    bool Pump(u64 limitMS, Done done, u64 stepMS = 1) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (u64 t = 0; t < limitMS && std::chrono::steady_clock::now() < end; t += stepMS) {
            clock_.monotonicMS += stepMS;
            for (int i = 0; i < 8; i++) {
                u64 now = clock_.monotonicMS;
                StateMachineWorker_Work(&now);
            }
            cloud_.Work(clock_.monotonicMS);
            if (done()) return true;
            pair_.Wait();
        }
        return done();
    }
    std::string Https(const std::string& path) const {
        return "https://localhost:" + std::to_string(nginx_.tlsPort()) + path;
    }

    SystemClockManual clock_{1700000000000ull, 10000, 0};
    NginxPeer nginx_;
    LinkPair pair_;
    LinkStack cloud_;
    Service service_;
};

TEST_F(dromClientHostTest, FileGoesUpWithPutToTheTransferURLsSchemeHostAndPort) {
    std::string content;
    for (int i = 0; i < 3000; i++) content += "{\"block\": " + std::to_string(i) + "}\n";
    ASSERT_TRUE(WriteWholeFile("display.json", content));
    const std::string transfer = Https("/up/ab/display-77.json");
    service_.answer = Answer(0, transfer, true);

    dromClientFileHandle handle{nullptr};
    ASSERT_EQ(dromClient_OpenFile("display.json", &handle), 0);
    dromClientFile* file = handle.file;
    std::vector<int> states;
    ASSERT_TRUE(Pump(20000, [&] {
        if (states.empty() || states.back() != file->state) states.push_back(file->state);
        return file->state == dromClientFile_State_Done || file->state == dromClientFile_State_Error;
    }));
    EXPECT_EQ(file->state, dromClientFile_State_Done);
    // Seen between rounds, some steps may pass unseen: they follow the path of an
    // upload in order, with the request and the upload among them and no failure.
    const std::vector<int> path = {dromClientFile_State_Send,         dromClientFile_State_SendRequested,
                                   dromClientFile_State_SendAccepted, dromClientFile_State_Sending,
                                   dromClientFile_State_Sent,         dromClientFile_State_Done};
    size_t at = 0;
    for (int state : states) {
        while (at < path.size() && path[at] != state) at++;
        EXPECT_LT(at, path.size()) << "state " << state << " off the path";
    }
    auto saw = [&](int state) { return std::find(states.begin(), states.end(), state) != states.end(); };
    EXPECT_TRUE(saw(dromClientFile_State_SendRequested));
    EXPECT_TRUE(saw(dromClientFile_State_Sending));
    EXPECT_EQ(ReadWholeFile(folder_ + "/www/up/ab/display-77.json"), content);
    EXPECT_FLOAT_EQ(file->progress, 100.0f);

    // What went to the service: 1, size, 1, MD5 of the content, the path.
    ASSERT_EQ(service_.requests.size(), 1u);
    EXPECT_EQ(service_.aesDecrypted, 1) << "the request crossed encrypted";
    const std::vector<u8>& req = service_.requests[0];
    ASSERT_EQ(req.size(), 22u + sizeof("display.json"));
    EXPECT_EQ(req[0], 1);
    const u32 size = static_cast<u32>(req[1]) << 24 | static_cast<u32>(req[2]) << 16 | req[3] << 8 | req[4];
    EXPECT_EQ(size, content.size());
    EXPECT_EQ(req[5], 1);
    std::string md5 = RunCommand("md5sum display.json | cut -c1-32");
    md5.resize(32);
    EXPECT_EQ(ToHex(req.data() + 6, 16), md5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(req.data() + 22)), "display.json");

    EXPECT_EQ(std::string(dromClientFile_GetURL(file, 0)), transfer + "?key=" + kReadKeyHex);
    dromClient_CloseFile(&handle);
    ASSERT_TRUE(Pump(11000, [&] { return g_DromClient->files.count == 0; }, 10));
}

TEST_F(dromClientHostTest, KnownFileIsDoneWithoutUploadAndARefusalAsksAgainLater) {
    ASSERT_TRUE(WriteWholeFile("known.json", "{}"));
    service_.answer = Answer(1, Https("/up/known.json"), false);
    dromClientFileHandle handle{nullptr};
    ASSERT_EQ(dromClient_OpenFile("known.json", &handle), 0);
    ASSERT_TRUE(Pump(20000, [&] { return handle.file->state == dromClientFile_State_Done; }));
    EXPECT_EQ(ReadWholeFile(folder_ + "/www/up/known.json"), "") << "nothing was uploaded";
    EXPECT_EQ(service_.requests.size(), 1u);

    ASSERT_TRUE(WriteWholeFile("refused.json", "{}"));
    service_.answer = Answer(2, Https("/up/refused.json"), true);
    dromClientFileHandle other{nullptr};
    ASSERT_EQ(dromClient_OpenFile("refused.json", &other), 0);
    ASSERT_TRUE(Pump(20000, [&] { return other.file->state == dromClientFile_State_Restart; }));
    const u64 refusedAt = clock_.monotonicMS;
    EXPECT_EQ(service_.requests.size(), 2u);
    ASSERT_TRUE(Pump(8000, [&] { return service_.requests.size() == 3u; }, 10));
    EXPECT_GE(clock_.monotonicMS - refusedAt, 5000u) << "the next request waits 5 s";
    dromClient_CloseFile(&handle);
    dromClient_CloseFile(&other);
}

}  // namespace
