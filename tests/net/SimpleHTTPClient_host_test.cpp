#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/net/SimpleHTTPClient.h"
#include "VanuCore/net/TLSClient.h"
#include "tests/net/HTTPTestPeer.h"
#include "tests/support/TestSupport.h"

namespace {

struct Outcome {
    std::vector<int> finals;
    int code = -1;
    std::string body;
};

void Record(void* user, int event, SimpleHTTPClient* c) {
    if (event == SimpleHTTPClient_Event_Progress) return;
    auto* o = static_cast<Outcome*>(user);
    o->finals.push_back(event);
    o->code = c->code;
    if (event == SimpleHTTPClient_Event_Success && c->file_path == nullptr) {
        o->body.assign(reinterpret_cast<const char*>(Buffer_GetReadPtr(&c->response)), c->response.unread);
    }
}

void Count(StateMachineTask* task, u64) { ++*static_cast<u64*>(task->context); }

class SimpleHTTPClientHostTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        counterTask_ = StateMachineWorker_CreateTask(&counter_, Count, "Counter");
    }
    void TearDown() override {
        StateMachineWorker_Dispose();
        TLSClient_SetDefaultCABundle(nullptr);
        TempFolderTest::TearDown();
    }
    // Runs the worker until the request ends or limitMS of real time have passed.
    void Run(const Outcome& o, u64 limitMS = 15000) {
        const u64 end = SystemMonotonicMS() + limitMS;
        while (o.finals.empty() && SystemMonotonicMS() < end) StateMachineWorker_Work();
        for (int i = 0; i < 4; ++i) StateMachineWorker_Work();  // the client frees itself on its next turn
    }
    SimpleHTTPClient_Config Config(const std::string& url, Outcome* o, u64 timeout = 5000) {
        SimpleHTTPClient_Config cfg;
        memset(&cfg, 0, sizeof(cfg));
        snprintf(cfg.url, sizeof(cfg.url), "%s", url.c_str());
        cfg.callback = Record;
        cfg.user = o;
        cfg.timeout_ms = timeout;
        return cfg;
    }
    Outcome Get(const std::string& url, u64 timeout = 5000) {
        Outcome o;
        SimpleHTTPClient_Config cfg = Config(url, &o, timeout);
        EXPECT_EQ(SimpleHTTPClient_GET(&cfg), 0);
        Run(o);
        return o;
    }
    Outcome Download(const std::string& url, const char* target, const std::string& md5hex) {
        Outcome o;
        SimpleHTTPClient_Config cfg = Config(url, &o);
        snprintf(cfg.file_path, sizeof(cfg.file_path), "%s", target);
        if (!md5hex.empty()) memcpy(cfg.expected_md5, FromHex(md5hex).data(), 16);
        EXPECT_EQ(SimpleHTTPClient_DOWNLOAD(&cfg), 0);
        Run(o);
        return o;
    }
    std::string Local(u16 port, const char* path) { return "http://127.0.0.1:" + std::to_string(port) + path; }
    u64 counter_ = 0;
    StateMachineTask* counterTask_ = nullptr;
};

class SimpleHTTPClientNginxTest : public SimpleHTTPClientHostTest {
protected:
    void SetUp() override {
        SimpleHTTPClientHostTest::SetUp();
        ASSERT_TRUE(MakeTestCA(folder_));
        ASSERT_TRUE(nginx_.Start(folder_));
        // 200 KiB of varied bytes and its digest from coreutils.
        RunCommand("head -c 204800 /dev/urandom > www/image.bin");
        md5_ = RunCommand("md5sum www/image.bin | cut -c1-32");
        md5_.resize(32);
        WriteWholeFile("www/version.txt", "1.2.3\n");
    }
    NginxPeer nginx_;
    std::string md5_;
};

TEST_F(SimpleHTTPClientNginxTest, DownloadWithTheRightMD5) {
    WriteWholeFile("image.bin", "old");
    Outcome o = Download(Local(nginx_.port(), "/image.bin"), "image.bin", md5_);
    EXPECT_EQ(o.finals, std::vector<int>{0});
    EXPECT_EQ(o.code, 200);
    EXPECT_EQ(RunCommand("cmp image.bin www/image.bin && echo same"), "same\n");
    EXPECT_EQ(RunCommand("ls image.bin.part 2>/dev/null"), "");
    EXPECT_GT(counter_, 0u);
}

TEST_F(SimpleHTTPClientNginxTest, DownloadWithAWrongMD5KeepsTheOldFile) {
    WriteWholeFile("image.bin", "old");
    Outcome o = Download(Local(nginx_.port(), "/image.bin"), "image.bin", "00112233445566778899aabbccddeeff");
    EXPECT_EQ(o.finals, std::vector<int>{1});
    EXPECT_EQ(o.code, SimpleHTTPClient_Error_FailedOnSave);
    EXPECT_EQ(ReadWholeFile("image.bin"), "old");
    EXPECT_EQ(RunCommand("ls image.bin.part 2>/dev/null"), "");
}

TEST_F(SimpleHTTPClientNginxTest, MissingFileIs404AndTouchesNothing) {
    Outcome o = Download(Local(nginx_.port(), "/nothing.bin"), "nothing.bin", "");
    EXPECT_EQ(o.finals, std::vector<int>{1});
    EXPECT_EQ(o.code, 404);
    EXPECT_EQ(RunCommand("ls nothing.bin* 2>/dev/null"), "");
    o = Get(Local(nginx_.port(), "/nothing.txt"));
    EXPECT_EQ(o.code, 404);
}

TEST_F(SimpleHTTPClientNginxTest, GetOfATextFile) {
    Outcome o = Get(Local(nginx_.port(), "/version.txt?probe=1"));
    EXPECT_EQ(o.finals, std::vector<int>{0});
    EXPECT_EQ(o.body, "1.2.3\n");
}

TEST_F(SimpleHTTPClientNginxTest, HttpsByHostNameWithTheTestCA) {
    TLSClient_SetDefaultCABundle((folder_ + "/ca.pem").c_str());
    Outcome o = Get("https://localhost:" + std::to_string(nginx_.tlsPort()) + "/version.txt");
    EXPECT_EQ(o.finals, std::vector<int>{0});
    EXPECT_EQ(o.body, "1.2.3\n");
    o = Download("https://localhost:" + std::to_string(nginx_.tlsPort()) + "/image.bin", "image.bin", md5_);
    EXPECT_EQ(o.finals, std::vector<int>{0});
    EXPECT_EQ(RunCommand("cmp image.bin www/image.bin && echo same"), "same\n");
}

TEST_F(SimpleHTTPClientNginxTest, UntrustedCertificateFailsAtOnceNotByTimeOut) {
    // The system bundle does not know the test CA.
    const auto start = std::chrono::steady_clock::now();
    Outcome o = Get("https://localhost:" + std::to_string(nginx_.tlsPort()) + "/version.txt", 8000);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(o.finals, std::vector<int>{1});
    EXPECT_EQ(o.code, SimpleHTTPClient_Error_ConnectionFailed);
    EXPECT_LT(took, std::chrono::seconds(4));
}

TEST_F(SimpleHTTPClientHostTest, ChunkedReplyAndManyHeaderLines) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 24; ++i) head += "X-H" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    ScriptedServer server({{head + "Transfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5;x=y\r\npedia\r\n0\r\n\r\n"},
                           {head + "Content-Length: 3\r\n\r\nabc"}});
    Outcome o = Get(Local(server.port(), "/c"));
    EXPECT_EQ(o.finals, std::vector<int>{0});
    EXPECT_EQ(o.body, "Wikipedia");
    o = Get(Local(server.port(), "/l"));
    EXPECT_EQ(o.body, "abc");
    ASSERT_EQ(server.Requests().size(), 2u);
    EXPECT_EQ(server.Requests()[0], "GET /c HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST_F(SimpleHTTPClientHostTest, ReplyWithoutLengthEndsAtTheClose) {
    ScriptedServer server({{"HTTP/1.1 200 OK\r\nServer: raw\r\n\r\nall of it, until the close"}});
    const auto start = std::chrono::steady_clock::now();
    Outcome o = Get(Local(server.port(), "/n"), 8000);
    EXPECT_EQ(o.finals, std::vector<int>{0});
    EXPECT_EQ(o.body, "all of it, until the close");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(SimpleHTTPClientHostTest, StallingServerTimesOutWhileOtherTasksRun) {
    ScriptedServer server({{"", true, true}});
    const u64 before = counter_;
    const auto start = std::chrono::steady_clock::now();
    Outcome o = Get(Local(server.port(), "/stall"), 1500);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(o.finals, std::vector<int>{1});
    EXPECT_EQ(o.code, SimpleHTTPClient_Error_Timeout);
    EXPECT_GE(took, std::chrono::milliseconds(1450));  // the time-out counts whole milliseconds
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_GT(counter_ - before, 20u);  // the loop kept turning
}

TEST_F(SimpleHTTPClientHostTest, RefusedConnectionFailsAtOnce) {
    const u16 port = FreeLoopbackPort();  // nobody listens there
    const auto start = std::chrono::steady_clock::now();
    Outcome o = Get(Local(port, "/x"), 8000);
    EXPECT_EQ(o.finals, std::vector<int>{1});
    EXPECT_EQ(o.code, SimpleHTTPClient_Error_ConnectionFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

}  // namespace
