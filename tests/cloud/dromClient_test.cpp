#include "VanuCore/cloud/dromClient.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "VanuCore/cloud/Auth_Client.h"
#include "VanuCore/cloud/CloudClient.h"
#include "VanuCore/com/BridgeHandler.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/net/SimpleHTTPClient.h"
#include "tests/cloud/CloudBusTest.h"
#include "tests/cloud/KeySyncFixtures.h"
#include "tests/cloud/dromClientTestKit.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr char kOwn[] = "UUID(a3d1e733-0001-0000-0000-0242ac110002)";
const std::vector<u8> kReadKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                  0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
const std::vector<u8> kWriteKey = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                   0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

// An answer to "req" laid out field by field.
std::vector<u8> Answer(int lead, int code, const std::string& url, const std::vector<u8>& readKey,
                       const std::vector<u8>& writeKey, bool terminate = true) {
    std::vector<u8> b;
    b.push_back(static_cast<u8>(lead));
    b.push_back(static_cast<u8>(static_cast<i8>(code)));
    for (const std::string& part : {url, std::string(terminate ? 1 : 0, '\0'),
                                    std::string(readKey.begin(), readKey.end()),
                                    std::string(writeKey.begin(), writeKey.end())})
        for (char c : part) b.push_back(static_cast<u8>(c));
    return b;
}

TEST(dromClientFile, AnswerParserTakesOnlyWellFormedGrants) {
    const std::vector<u8> none;
    const std::vector<u8> shortKey(15, 7);
    struct Case {
        const char* what;
        std::vector<u8> body;
        int rc;
    } cases[] = {
        {"granted", Answer(1, 0, "https://drom.example:8443/f/1", kReadKey, kWriteKey), 0},
        {"not needed, no write key", Answer(1, 1, "http://drom.example/f/1", kReadKey, none), 1},
        {"leading byte", Answer(2, 0, "http://drom.example/f/1", kReadKey, kWriteKey), -1},
        {"code 2", Answer(1, 2, "http://drom.example/f/1", kReadKey, kWriteKey), -2},
        {"code -1", Answer(1, -1, "http://drom.example/f/1", kReadKey, kWriteKey), -2},
        {"no NUL after the URL", Answer(1, 0, "http://drom.example/f/1", none, none, false), -3},
        {"URL too long", Answer(1, 0, "http://drom.example/" + std::string(1010, 'a'), kReadKey, kWriteKey), -3},
        {"not a web URL", Answer(1, 0, "ftp://drom.example/f/1", kReadKey, kWriteKey), -3},
        {"a space in the host", Answer(1, 0, "http://drom example/f/1", kReadKey, kWriteKey), -3},
        {"a line break in the path", Answer(1, 0, "http://drom.example/f\r\nX: 1", kReadKey, kWriteKey), -3},
        {"no host", Answer(1, 0, "/f/1/with/no/host", kReadKey, kWriteKey), -3},
        {"an '@' in the host", Answer(1, 0, "https://:pw@drom@example.org:443/f/1", kReadKey, kWriteKey), -3},
        {"short read key", Answer(1, 1, "http://drom.example/f/1", shortKey, none), -4},
        {"short write key", Answer(1, 0, "http://drom.example/f/1", kReadKey, shortKey), -5},
        {"only the leading byte", {1}, -2},
        {"empty", {}, -1},
    };
    for (const Case& c : cases) {
        char url[dromClientFile_URLMax + 1] = "";
        u8 readKey[16] = {0};
        u8 writeKey[16] = {0};
        int code = 99;
        EXPECT_EQ(dromClientFile_ParseAnswer(c.body.data(), static_cast<u32>(c.body.size()), url, readKey, writeKey,
                                             &code),
                  c.rc)
            << c.what;
        if (c.rc == 0) {
            EXPECT_STREQ(url, "https://drom.example:8443/f/1");
            EXPECT_EQ(ToHex(readKey, 16), ToHex(kReadKey.data(), 16));
            EXPECT_EQ(ToHex(writeKey, 16), ToHex(kWriteKey.data(), 16));
        }
    }
}

// The upload used to go to "http" and the transfer URL's host without its port.
TEST(dromClientFile, UploadURLKeepsSchemeAndPortOfTheTransferURL) {
    const std::string key = "?key=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
    struct Case {
        const char* transfer;
        const char* upload;  // null: refused
    } cases[] = {
        {"https://drom.example:8443/files/ab/cd?x=1#top", "https://drom.example:8443/files/ab/cd"},
        {"https://drom.example/files/1", "https://drom.example/files/1"},
        {"https://drom.example:443/files/1", "https://drom.example/files/1"},
        {"http://drom.example:8080/files/1", "http://drom.example:8080/files/1"},
        {"http://user:secret@drom.example/files/1", "http://drom.example/files/1"},
        {"http://drom.example", "http://drom.example/"},
        {"ftp://drom.example/files/1", nullptr},
        {"https://drom example/files/1", nullptr},
        {"https://drom.example/fi les", nullptr},
        {"https://drom.example/files\x7f", nullptr},
        {"/files/1/without/host", nullptr},
    };
    for (const Case& c : cases) {
        char out[1200];
        const int rc = dromClientFile_UploadURL(c.transfer, kWriteKey.data(), out, sizeof(out));
        if (c.upload == nullptr) {
            EXPECT_EQ(rc, -1) << c.transfer;
        } else {
            ASSERT_EQ(rc, 0) << c.transfer;
            EXPECT_EQ(std::string(out), c.upload + key) << c.transfer;
        }
    }
    char small[20];
    EXPECT_EQ(dromClientFile_UploadURL("https://drom.example/files/1", kWriteKey.data(), small, sizeof(small)), -1);
}

// The client on the bus with a cloud client whose link stays down.
class dromClientTest : public CloudBusTest {
protected:
    void SetUp() override {
        CloudBusTest::SetUp();
        ComValue_Parse(kOwn, &own_);
        ASSERT_TRUE(WriteServerKey());  // the key store's task then has nothing to fetch
    }
    void TearDown() override {
        DisposeDromClientAndEntries();
        CloudBusTest::TearDown();
    }
    void StartCloud() { ASSERT_EQ(CloudClient_InitializeGlobal("127.0.0.1", 9, &own_), 0); }
    // An existing file opened with handle: its entry.
    dromClientFile* OpenWritten(const char* path, dromClientFileHandle* handle) {
        EXPECT_TRUE(WriteWholeFile(path, path));
        EXPECT_EQ(dromClient_OpenFile(path, handle), 0);
        return handle->file;
    }
    // Runs the worker over ms of manual time in 10 ms steps.
    void Run(u64 ms) {
        for (u64 t = 0; t < ms; t += 10) {
            clock_.monotonicMS += 10;
            for (int i = 0; i < 4; i++) {
                u64 now = clock_.monotonicMS;
                StateMachineWorker_Work(&now);
            }
        }
    }
    void Respond(dromClientFile* file, const std::vector<u8>& body) {
        ComMessage answer;
        ASSERT_EQ(ComMessage_Initialize(&answer, ComMessage_Type_Response, -1), 0);
        Buffer_AddBuffer(&answer.buffer, body.data(), static_cast<u32>(body.size()));
        EXPECT_EQ(dromClientFile_req_callback(file, ComMessage_Event_RESPONSE, nullptr, &answer, clock_.monotonicMS), 1);
        ComMessage_Dispose(&answer);
    }
    ComValue own_;
};

TEST_F(dromClientTest, FileWrittenLaterIsRequestedAndADoneEntryLivesTenSecondsAfterItsLastClose) {
    StartCloud();
    dromClientFileHandle handle{nullptr};
    ASSERT_EQ(dromClient_OpenFile("display.json", &handle), 0);
    dromClientFile* file = handle.file;
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->state, dromClientFile_State_NoLocalFile);
    ASSERT_NE(g_DromClient->session, nullptr);
    Run(100);
    EXPECT_EQ(file->state, dromClientFile_State_NoLocalFile);
    ASSERT_TRUE(WriteWholeFile("display.json", "{\"blocks\": []}"));
    Run(100);
    EXPECT_EQ(file->state, dromClientFile_State_Send) << "waits for the encrypted session";

    // The service has the file already: the entry is done without an upload.
    file->state = dromClientFile_State_SendRequested;
    Respond(file, Answer(1, 1, "https://drom.example:8443/f/77", kReadKey, {}));
    EXPECT_EQ(file->state, dromClientFile_State_SendNotNeeded);
    Run(20);
    EXPECT_EQ(file->state, dromClientFile_State_Done);
    EXPECT_STREQ(dromClientFile_GetURL(file, 0), "https://drom.example:8443/f/77?key=0123456789abcdeffedcba9876543210");

    // Reopening finds the same entry; the last close starts its ten seconds.
    dromClientFileHandle second{nullptr};
    ASSERT_EQ(dromClient_OpenFile("display.json", &second), 0);
    EXPECT_EQ(second.file, file);
    dromClient_CloseFile(&handle);
    Run(15000);
    EXPECT_EQ(g_DromClient->files.count, 1) << "held by the second handle";
    dromClient_CloseFile(&second);
    EXPECT_EQ(second.file, nullptr);
    Run(9900);
    EXPECT_EQ(g_DromClient->files.count, 1);
    Run(200);
    EXPECT_EQ(g_DromClient->files.count, 0);
}

TEST_F(dromClientTest, AnswersMoveTheEntryAsTheirEventsSay) {
    StartCloud();
    dromClientFileHandle handle{nullptr};
    dromClientFile* file = OpenWritten("a.json", &handle);
    ASSERT_NE(file, nullptr);

    // A refused answer: Failed, and the request is tried again 5 s later.
    file->state = dromClientFile_State_SendRequested;
    Respond(file, Answer(1, 2, "http://drom.example/f", kReadKey, kWriteKey));
    EXPECT_EQ(file->state, dromClientFile_State_Failed);
    Run(20);
    EXPECT_EQ(file->state, dromClientFile_State_Restart);
    Run(4900);
    EXPECT_EQ(file->state, dromClientFile_State_Restart);
    Run(200);
    EXPECT_EQ(file->state, dromClientFile_State_Send);

    // A time-out asks again at once; an error is final.
    file->state = dromClientFile_State_SendRequested;
    EXPECT_EQ(dromClientFile_req_callback(file, ComMessage_Event_TIMEOUT, nullptr, nullptr, 0), 0);
    EXPECT_EQ(file->state, dromClientFile_State_SendTimeout);
    Run(20);
    EXPECT_EQ(file->state, dromClientFile_State_Send);
    file->state = dromClientFile_State_SendRequested;
    EXPECT_EQ(dromClientFile_req_callback(file, ComMessage_Event_ERROR, nullptr, nullptr, 0), 0);
    EXPECT_EQ(file->state, dromClientFile_State_Error);
    // A late answer to a request the entry has left behind changes nothing.
    Respond(file, Answer(1, 0, "http://drom.example/f", kReadKey, kWriteKey));
    EXPECT_EQ(file->state, dromClientFile_State_Error);
    dromClient_CloseFile(&handle);
}

TEST_F(dromClientTest, UploadInFlightKeepsAnUnheldEntryUntilItEnds) {
    StartCloud();
    dromClientFileHandle handle{nullptr};
    dromClientFile* file = OpenWritten("b.json", &handle);
    ASSERT_NE(file, nullptr);
    file->state = dromClientFile_State_Sending;
    dromClient_CloseFile(&handle);
    Run(30000);
    ASSERT_EQ(g_DromClient->files.count, 1) << "pushed on while the upload runs";
    SimpleHTTPClient http;
    memset(&http, 0, sizeof(http));
    http.content_length = 200;
    http.bytes_transferred = 50;
    dromClientFile_UPLOAD_Callback(file, SimpleHTTPClient_Event_Progress, &http);
    EXPECT_FLOAT_EQ(file->progress, 25.0f);
    dromClientFile_UPLOAD_Callback(file, SimpleHTTPClient_Event_Success, &http);
    EXPECT_EQ(file->state, dromClientFile_State_Sent);
    EXPECT_FLOAT_EQ(file->progress, 100.0f);
    Run(10100);
    EXPECT_EQ(g_DromClient->files.count, 0);
}

TEST_F(dromClientTest, SizeAndCountLimitsRefuseAtCreation) {
    StartCloud();
    ASSERT_EQ(RunCommand("truncate -s 10485760 max.bin && truncate -s 10485761 over.bin && echo ok"), "ok\n");
    dromClientFileHandle handles[12] = {};
    EXPECT_EQ(dromClient_OpenFile("max.bin", &handles[0]), 0);
    EXPECT_EQ(handles[0].file->size, 10485760);
    EXPECT_EQ(dromClient_OpenFile("over.bin", &handles[1]), -1);
    EXPECT_EQ(handles[1].file, nullptr);
    for (int i = 1; i < 11; i++) {
        EXPECT_EQ(dromClient_OpenFile(("f" + std::to_string(i)).c_str(), &handles[i]), 0) << i;
    }
    EXPECT_EQ(g_DromClient->files.count, 11);
    EXPECT_EQ(dromClient_OpenFile("f11", &handles[11]), -1);
    EXPECT_EQ(dromClient_OpenFile("f3", &handles[11]), 0) << "a queued path is reused";
    EXPECT_EQ(handles[11].file, handles[3].file);
    for (dromClientFileHandle& h : handles) dromClient_CloseFile(&h);
}

// The first use came before the cloud client: the client stayed without a session.
TEST_F(dromClientTest, FirstUseBeforeTheCloudClientGetsItsSessionLater) {
    dromClientFileHandle handle{nullptr};
    ASSERT_EQ(dromClient_OpenFile("c.json", &handle), 0);
    EXPECT_EQ(g_DromClient->network, nullptr);
    StartCloud();
    Run(4000);
    EXPECT_EQ(g_DromClient->network, nullptr) << "the next attempt waits its turn";
    Run(1100);
    ASSERT_NE(g_DromClient->network, nullptr);
    ASSERT_NE(g_DromClient->session, nullptr);
    wComSession* s = g_DromClient->session->session;
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(ComValue_ToString(&s->channel), "STRING(Drom)");
    EXPECT_STREQ(ComValue_ToString(&s->remoteID), "UUID(53455256-0000-0000-0000-44524f4d0a01)");
    EXPECT_NE(s->encryptionState, wComSession_EncryptionState_None) << "encryption was asked for";
    EXPECT_EQ(dromClient_Start(), 1);
    dromClient_CloseFile(&handle);
}

TEST_F(dromClientTest, SessionDisposedElsewhereClosesTheWrapperOnceAndComesBack) {
    StartCloud();
    ASSERT_EQ(dromClient_Initialize(), 0);
    CloudClientNetwork* network = g_DromClient->network;
    ASSERT_NE(network, nullptr);
    ASSERT_EQ(network->sessions.count, 1);
    // Disposed under its wrapper: the wrapper is freed, the session not a second time.
    wComDevice_DestroySession(network->device, g_DromClient->session->session);
    EXPECT_EQ(g_DromClient->session, nullptr);
    EXPECT_EQ(network->sessions.count, 0);
    Run(5100);
    ASSERT_NE(g_DromClient->session, nullptr);
    EXPECT_EQ(network->sessions.count, 1);

    // The network goes with its sessions: the client lets go of both and makes a new one.
    CloudClientNetwork* gone = network;
    CloudClient_RemoveNetwork(nullptr, &gone);
    EXPECT_EQ(g_DromClient->network, nullptr);
    EXPECT_EQ(g_DromClient->session, nullptr);
    Run(5100);
    ASSERT_NE(g_DromClient->network, nullptr);
    ASSERT_NE(g_DromClient->session, nullptr);
}

}  // namespace
