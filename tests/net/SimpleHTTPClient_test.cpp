#include "VanuCore/net/SimpleHTTPClient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/net/TCPClient.h"
#include "VanuCore/core/SystemTime.h"
#include "tests/support/TestSupport.h"

namespace {

// A scripted peer in place of the socket: what the client wrote, what it will read
// (at most `piece` bytes per read), and whether the peer closes after its bytes.
struct FakePeer {
    std::string written;
    std::string incoming;
    size_t position = 0;
    size_t piece = 1 << 20;
    bool closeAfter = false;
    int connectResult = 0;
    int writeResult = 0;  // non-zero: every write returns it
    int readError = 0;    // non-zero: read returns it once the bytes are out
    size_t writeLimit = 1 << 20;
};

int FakeConnect(void* h, u64) { return static_cast<FakePeer*>(h)->connectResult; }
int FakeRead(void* h, void* buffer, size_t size) {
    auto* p = static_cast<FakePeer*>(h);
    if (p->position >= p->incoming.size()) return p->readError;
    size_t n = p->incoming.size() - p->position;
    if (n > size) n = size;
    if (n > p->piece) n = p->piece;
    memcpy(buffer, p->incoming.data() + p->position, n);
    p->position += n;
    return static_cast<int>(n);
}
int FakeWrite(void* h, const void* data, size_t length) {
    auto* p = static_cast<FakePeer*>(h);
    if (p->writeResult != 0) return p->writeResult;
    if (length > p->writeLimit) length = p->writeLimit;
    p->written.append(static_cast<const char*>(data), length);
    return static_cast<int>(length);
}
int FakeDisconnect(void*) { return 1; }
void FakeDispose(void** h) { *h = nullptr; }
int FakeClosed(void* h) {
    auto* p = static_cast<FakePeer*>(h);
    return (p->closeAfter && p->position >= p->incoming.size()) ? 1 : 0;
}

struct Outcome {
    std::vector<int> events;
    // The events without progress reports.
    std::vector<int> Final() const {
        std::vector<int> out;
        for (int e : events) {
            if (e != SimpleHTTPClient_Event_Progress) out.push_back(e);
        }
        return out;
    }
    int code = -1;
    std::string body;
    std::string filePath;
    int contentLength = -1;
    int transferred = -1;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string reason;
};

void Record(void* user, int event, SimpleHTTPClient* c) {
    auto* o = static_cast<Outcome*>(user);
    o->events.push_back(event);
    if (event == SimpleHTTPClient_Event_Progress) return;
    o->code = c->code;
    o->reason = SimpleHTTPClient_GetErrorString(c);
    o->contentLength = c->content_length;
    o->transferred = c->bytes_transferred;
    if (c->file_path != nullptr) o->filePath = c->file_path;
    if (c->file_path == nullptr && event == SimpleHTTPClient_Event_Success) {
        o->body = reinterpret_cast<const char*>(Buffer_GetReadPtr(&c->response));
    }
    for (const auto& h : c->headers) {
        if (h.name != nullptr) o->headers.emplace_back(h.name, h.value);
    }
}

void NoSleep(u32) {}

class SimpleHTTPClientTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        clock_ = {1714564800000ull, 1000, 0};
        SystemClock_UseManual(&clock_);
        g_StateMachineWorker_Sleep = NoSleep;
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    }
    void TearDown() override {
        StateMachineWorker_Dispose();
        SystemClock_SetSource(nullptr);
        TempFolderTest::TearDown();
    }
    // The client of the request just started, its transport replaced by peer.
    SimpleHTTPClient* Attach(FakePeer* peer) {
        auto* task = static_cast<StateMachineTask*>(LinkedList_GetLast(&g_StateMachineWorker.tasks));
        if (task == nullptr) return nullptr;
        auto* c = static_cast<SimpleHTTPClient*>(task->context);
        ClientInterface_Dispose(&c->transport);
        c->transport = {peer, FakeConnect, FakeRead, FakeWrite, FakeDisconnect, FakeDispose};
        c->is_peer_closed = FakeClosed;
        return c;
    }
    // Runs the worker until the final event or the pass limit; each pass moves the clock by stepMS.
    void Run(const Outcome& o, int passes = 5000, u64 stepMS = 1) {
        for (int i = 0; i < passes; ++i) {
            if (!o.events.empty() && o.events.back() != SimpleHTTPClient_Event_Progress) break;
            clock_.monotonicMS += stepMS;
            StateMachineWorker_Work();
        }
        StateMachineWorker_Work();  // the task is reaped
    }
    SimpleHTTPClient_Config Config(const char* url, Outcome* o) {
        SimpleHTTPClient_Config cfg;
        memset(&cfg, 0, sizeof(cfg));
        snprintf(cfg.url, sizeof(cfg.url), "%s", url);
        cfg.callback = Record;
        cfg.user = o;
        return cfg;
    }
    Outcome Get(const char* url, FakePeer* peer, u64 timeout = 0) {
        Outcome o;
        SimpleHTTPClient_Config cfg = Config(url, &o);
        cfg.timeout_ms = timeout;
        EXPECT_EQ(SimpleHTTPClient_GET(&cfg), 0);
        EXPECT_NE(Attach(peer), nullptr);
        Run(o);
        return o;
    }
    SystemClockManual clock_{};
};

TEST_F(SimpleHTTPClientTest, RequestLineCarriesPathAndQueryAndHostWithoutPort) {
    struct Case {
        const char* url;
        const char* request;
    } cases[] = {
        {"https://h.example/a/b?x=1", "GET /a/b?x=1 HTTP/1.1\r\nHost: h.example\r\n\r\n"},
        {"http://h.example:8080/p", "GET /p HTTP/1.1\r\nHost: h.example\r\n\r\n"},
        {"http://h.example", "GET / HTTP/1.1\r\nHost: h.example\r\n\r\n"},
        {"HTTP://h.example/#frag", "GET / HTTP/1.1\r\nHost: h.example\r\n\r\n"},
    };
    for (const Case& c : cases) {
        FakePeer peer;
        peer.incoming = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        Outcome o = Get(c.url, &peer);
        EXPECT_EQ(peer.written, c.request) << c.url;
        EXPECT_EQ(o.events, std::vector<int>{0}) << c.url;
    }
}

TEST_F(SimpleHTTPClientTest, TransportFollowsTheSchemeAndPort) {
    auto* c = SimpleHTTPClient_Initiate(0, "http://h.example:8080/p");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->url.port, 8080);
    EXPECT_EQ(c->transport.read, TCPClient_Interface_Read);
    SimpleHTTPClient_Dispose(c);
    c = SimpleHTTPClient_Initiate(0, "HtTpS://h.example/a/b?x=1");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->url.port, 443);
    EXPECT_NE(c->transport.read, TCPClient_Interface_Read);
    SimpleHTTPClient_Dispose(c);
    StateMachineWorker_Work();
}

TEST_F(SimpleHTTPClientTest, BadUrlsAreRefusedByTheStartCall) {
    const char* urls[] = {"http://a", "h.example/x/y/z", "http:///nohost", "http://user@h.example/",
                          "ftp://h.example/file", "file:///etc/passwd", "http://h.example/a b",
                          "http://h.example/\r\nX-Evil: 1"};
    for (const char* url : urls) {
        Outcome o;
        SimpleHTTPClient_Config cfg = Config(url, &o);
        EXPECT_EQ(SimpleHTTPClient_GET(&cfg), -1) << url;
        snprintf(cfg.file_path, sizeof(cfg.file_path), "out.bin");
        EXPECT_EQ(SimpleHTTPClient_DOWNLOAD(&cfg), -1) << url;
        EXPECT_EQ(SimpleHTTPClient_PUT(url, "x", 1000, Record, &o), -2) << url;
        EXPECT_EQ(g_StateMachineWorker.tasks.count, 0) << url;
        EXPECT_TRUE(o.events.empty());
    }
}

TEST_F(SimpleHTTPClientTest, RedactsUserInfoAndQuery) {
    struct Case {
        const char* url;
        const char* shown;
    } cases[] = {
        {"https://user:secret@h.example:8443/p?key=abc", "https://h.example:8443/p"},
        {"http://h.example/p?token=1#f", "http://h.example/p"},
        {"http://h.example/p/q", "http://h.example/p/q"},
        {"http://h.example/a@b?k", "http://h.example/a@b"},
    };
    for (const Case& c : cases) {
        char out[128];
        SimpleHTTPClient_RedactURL(c.url, out, sizeof(out));
        EXPECT_STREQ(out, c.shown);
    }
}

TEST_F(SimpleHTTPClientTest, TaskNameHoldsNoQueryOrCredentials) {
    Outcome o;
    SimpleHTTPClient_Config cfg = Config("http://me:pw@h.example/p?apikey=SECRET", &o);
    ASSERT_EQ(SimpleHTTPClient_GET(&cfg), 0);
    auto* task = static_cast<StateMachineTask*>(LinkedList_GetLast(&g_StateMachineWorker.tasks));
    EXPECT_STREQ(task->name.text, "SimpleHTTPClient/http://h.example/p");
    FakePeer peer;
    peer.incoming = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    Attach(&peer);
    Run(o);
}

TEST_F(SimpleHTTPClientTest, BodyOfKnownLengthIsText) {
    FakePeer peer;
    peer.incoming = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
    peer.piece = 7;  // the head and the body arrive in many pieces
    Outcome o = Get("http://h.example/x", &peer);
    EXPECT_EQ(o.events, std::vector<int>{0});
    EXPECT_EQ(o.code, 200);
    EXPECT_EQ(o.body, "hello");
    EXPECT_EQ(o.contentLength, 5);
    ASSERT_EQ(o.headers.size(), 2u);
    EXPECT_EQ(o.headers[0], std::make_pair(std::string("content-type"), std::string("text/plain")));
}

TEST_F(SimpleHTTPClientTest, StatusOutsideTheTableAndErrorStatuses) {
    struct Case {
        const char* head;
        int code;
        const char* text;
    } cases[] = {
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!", 404, "Not Found"},
        {"HTTP/1.1 299 Odd\r\nContent-Length: 0\r\n\r\n", 6, "Invalid code"},
        {"HTTP/1.1 500 Internal Server Error\r\n\r\n", 500, "Internal Server Error"},
        {"HTTP/1.1200 OK\r\n\r\n", 7, "Invalid header"},
        {"HTTP/1.1 20 OK\r\n\r\n", 7, "Invalid header"},
        {"SPAM 200 OK\r\n\r\n", 7, "Invalid header"},
        {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", 7, "Invalid header"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", 7, "Invalid header"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 7, "Invalid header"},
    };
    for (const Case& c : cases) {
        FakePeer peer;
        peer.incoming = c.head;
        peer.closeAfter = true;
        Outcome o = Get("http://h.example/x", &peer);
        EXPECT_EQ(o.events, std::vector<int>{1}) << c.head;
        EXPECT_EQ(o.code, c.code) << c.head;
        EXPECT_EQ(o.reason, c.text) << c.head;
    }
}

TEST_F(SimpleHTTPClientTest, ChunkedBodiesAreDecoded) {
    struct Case {
        const char* body;
        const char* decoded;
    } cases[] = {
        {"5\r\nhello\r\n0\r\n\r\n", "hello"},
        {"5;name=value\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
        {"A\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n", "0123456789"},
        {"0\r\n\r\n", ""},
    };
    for (size_t piece : {size_t{1}, size_t{3}, size_t{64}, size_t{100000}}) {
        for (const Case& c : cases) {
            FakePeer peer;
            peer.incoming = std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + c.body;
            peer.piece = piece;
            Outcome o = Get("http://h.example/x", &peer);
            EXPECT_EQ(o.events, std::vector<int>{0}) << c.body << " piece " << piece;
            EXPECT_EQ(o.body, c.decoded) << c.body << " piece " << piece;
        }
    }
}

TEST_F(SimpleHTTPClientTest, ChunkBufferStaysSmallWhenEveryReadEndsInsideASizeLine) {
    // Chunks of 1000 bytes (a long extension, one data byte) read 1000 bytes at a
    // time: after the 64-byte head read each read stops inside a size line.
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk = "1;" + std::string(993, 'e') + "\r\nX\r\n";
    ASSERT_EQ(chunk.size(), 1000u);
    constexpr int kChunks = 600;
    FakePeer peer;
    peer.incoming = head;
    for (int i = 0; i < kChunks; ++i) peer.incoming += chunk;
    peer.incoming += "0\r\n\r\n";
    peer.piece = 1000;
    Outcome o;
    SimpleHTTPClient_Config cfg = Config("http://h.example/x", &o);
    ASSERT_EQ(SimpleHTTPClient_GET(&cfg), 0);
    SimpleHTTPClient* c = Attach(&peer);
    ASSERT_NE(c, nullptr);
    u32 largest = 0;
    for (int i = 0; i < 5000 && o.events.empty(); ++i) {
        clock_.monotonicMS += 1;
        StateMachineWorker_Work();
        if (o.events.empty() && c->chunk != nullptr && c->chunk->capacity > largest) largest = c->chunk->capacity;
    }
    StateMachineWorker_Work();
    EXPECT_EQ(o.events, std::vector<int>{0});
    EXPECT_EQ(o.body, std::string(kChunks, 'X'));
    EXPECT_LT(largest, 64u * 1024);  // the undecoded tail, not every byte read
}

TEST_F(SimpleHTTPClientTest, BadChunkFramingIsAnError) {
    const char* bodies[] = {"zz\r\nhello\r\n0\r\n\r\n", "\r\nhello\r\n", "80000000\r\n",
                            "5\r\nhelloXX0\r\n\r\n", "-5\r\nhello\r\n"};
    for (const char* body : bodies) {
        FakePeer peer;
        peer.incoming = std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + body;
        Outcome o = Get("http://h.example/x", &peer);
        EXPECT_EQ(o.events, std::vector<int>{1}) << body;
        EXPECT_EQ(o.code, SimpleHTTPClient_Error_InvalidHeader) << body;
    }
}

TEST_F(SimpleHTTPClientTest, ChunkSizeLines) {
    struct Case {
        const char* line;
        int rc;
        u32 size;
    } cases[] = {{"0", 0, 0}, {"1a", 0, 26}, {"FF;ext", 0, 255}, {"7fffffff", 0, 0x7fffffffu},
                 {"10 ", 0, 16}, {"", -1, 0}, {";x", -1, 0}, {"80000000", -1, 0},
                 {"1g", -1, 0}, {"0000000000000000000001", 0, 1}};
    for (const Case& c : cases) {
        u32 size = 12345;
        EXPECT_EQ(SimpleHTTPClient_ParseChunkSize(c.line, strlen(c.line), &size), c.rc) << c.line;
        if (c.rc == 0) {
            EXPECT_EQ(size, c.size) << c.line;
        }
    }
}

TEST_F(SimpleHTTPClientTest, BodyWithoutLengthEndsWhenThePeerCloses) {
    FakePeer peer;
    peer.incoming = "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nfirst part, second part";
    peer.piece = 10;
    peer.closeAfter = true;
    Outcome o = Get("http://h.example/x", &peer);
    EXPECT_EQ(o.events, std::vector<int>{0});
    EXPECT_EQ(o.body, "first part, second part");
}

TEST_F(SimpleHTTPClientTest, PeerClosingEarlyIsAReadFailureNotATimeout) {
    const char* replies[] = {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
                             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
                             "HTTP/1.1 200 OK\r\nContent-"};
    for (const char* reply : replies) {
        FakePeer peer;
        peer.incoming = reply;
        peer.closeAfter = true;
        const u64 start = clock_.monotonicMS;
        Outcome o = Get("http://h.example/x", &peer);
        EXPECT_EQ(o.events, std::vector<int>{1}) << reply;
        EXPECT_EQ(o.code, SimpleHTTPClient_Error_ReadFailed) << reply;
        EXPECT_LT(clock_.monotonicMS - start, 1000u) << reply;
    }
}

TEST_F(SimpleHTTPClientTest, EveryHeaderLineIsEvaluated) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 20; ++i) head += "X-Filler-" + std::to_string(i) + ": v\r\n";
    head += "Content-Length: 4\r\n\r\nbody";
    FakePeer peer;
    peer.incoming = head;
    Outcome o = Get("http://h.example/x", &peer);
    EXPECT_EQ(o.events, std::vector<int>{0});
    EXPECT_EQ(o.body, "body");
    EXPECT_EQ(o.headers.size(), 16u);  // the first 16 are kept for the caller

    head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 20; ++i) head += "X-Filler-" + std::to_string(i) + ": v\r\n";
    head += "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
    FakePeer chunked;
    chunked.incoming = head;
    o = Get("http://h.example/x", &chunked);
    EXPECT_EQ(o.body, "abc");
}

TEST_F(SimpleHTTPClientTest, OversizedHeadsAndBodiesAreRefusedBeforeStoring) {
    FakePeer endless;
    endless.incoming = "HTTP/1.1 200 OK\r\n" + std::string(20000, 'x');
    Outcome o = Get("http://h.example/x", &endless);
    EXPECT_EQ(o.code, SimpleHTTPClient_Error_InvalidHeader);

    FakePeer big;
    big.incoming = "HTTP/1.1 200 OK\r\nContent-Length: 2000000000\r\n\r\n";
    o = Get("http://h.example/x", &big);
    EXPECT_EQ(o.code, SimpleHTTPClient_Error_OutOfMemory);

    FakePeer bigChunk;
    bigChunk.incoming = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7ffffff0\r\n";
    o = Get("http://h.example/x", &bigChunk);
    EXPECT_EQ(o.code, SimpleHTTPClient_Error_OutOfMemory);
}

TEST_F(SimpleHTTPClientTest, SilentServerTimesOutAfterTheDefault) {
    FakePeer peer;  // accepts the request, never answers
    Outcome o;
    SimpleHTTPClient_Config cfg = Config("http://h.example/x", &o);
    ASSERT_EQ(SimpleHTTPClient_GET(&cfg), 0);
    Attach(&peer);
    const u64 start = clock_.monotonicMS;
    Run(o, 100000, 10);
    EXPECT_EQ(o.events, std::vector<int>{1});
    EXPECT_EQ(o.code, SimpleHTTPClient_Error_Timeout);
    EXPECT_GE(clock_.monotonicMS - start, 10000u);
    EXPECT_LT(clock_.monotonicMS - start, 10200u);
}

// A request whose final callback ran, aborted before its task freed it, gets no second one.
TEST_F(SimpleHTTPClientTest, AbortAllCallsBackOnlyRequestsStillUnderWay) {
    FakePeer refused;
    refused.connectResult = 3;
    FakePeer silent;
    Outcome ended, running;
    SimpleHTTPClient_Config cfg = Config("http://h.example/x", &ended);
    ASSERT_EQ(SimpleHTTPClient_GET(&cfg), 0);
    SimpleHTTPClient* c = Attach(&refused);
    for (int i = 0; i < 50 && ended.events.empty(); ++i) SimpleHTTPClient_TaskFunc(c->task, clock_.monotonicMS);
    ASSERT_EQ(ended.events, std::vector<int>{1});
    cfg = Config("http://h.example/y", &running);
    ASSERT_EQ(SimpleHTTPClient_GET(&cfg), 0);
    Attach(&silent);
    SimpleHTTPClient_AbortAll();
    EXPECT_EQ(ended.events, std::vector<int>{1});
    EXPECT_EQ(running.events, std::vector<int>{1});
}

TEST_F(SimpleHTTPClientTest, FailedConnectAndFatalWriteEndAtOnce) {
    FakePeer refused;
    refused.connectResult = 3;
    Outcome o = Get("http://h.example/x", &refused);
    EXPECT_EQ(o.code, SimpleHTTPClient_Error_ConnectionFailed);

    // A fatal TLS error (here a verification failure) on the first write.
    FakePeer badTLS;
    badTLS.writeResult = -0x2700;
    const u64 start = clock_.monotonicMS;
    o = Get("https://h.example/x", &badTLS);
    EXPECT_EQ(o.events, std::vector<int>{1});
    EXPECT_EQ(o.code, SimpleHTTPClient_Error_ConnectionFailed);
    EXPECT_LT(clock_.monotonicMS - start, 100u);

    FakePeer readError;
    readError.readError = -1;
    o = Get("http://h.example/x", &readError);
    EXPECT_EQ(o.code, SimpleHTTPClient_Error_ReadFailed);
}

class SimpleHTTPClientDownloadTest : public SimpleHTTPClientTest {
protected:
    Outcome Download(const std::string& reply, const char* md5hex, size_t piece = 1 << 20) {
        Outcome o;
        SimpleHTTPClient_Config cfg = Config("http://h.example/file.bin", &o);
        snprintf(cfg.file_path, sizeof(cfg.file_path), "target.bin");
        if (md5hex != nullptr) {
            std::vector<u8> md5 = FromHex(md5hex);
            memcpy(cfg.expected_md5, md5.data(), 16);
        }
        EXPECT_EQ(SimpleHTTPClient_DOWNLOAD(&cfg), 0);
        FakePeer peer;
        peer.incoming = reply;
        peer.piece = piece;
        peer.closeAfter = true;
        Attach(&peer);
        Run(o);
        return o;
    }
};

// MD5("hello world") = 5eb63bbbe01eeed093cb22bb8f5acdc3 (coreutils md5sum).
constexpr char kHelloMD5[] = "5eb63bbbe01eeed093cb22bb8f5acdc3";

TEST_F(SimpleHTTPClientDownloadTest, RightMD5ReplacesTheTarget) {
    WriteWholeFile("target.bin", "old content");
    Outcome o = Download("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", kHelloMD5, 4);
    EXPECT_EQ(o.Final(), std::vector<int>{0});
    EXPECT_EQ(o.filePath, "target.bin");
    EXPECT_EQ(ReadWholeFile("target.bin"), "hello world");
    EXPECT_NE(access("target.bin.part", F_OK), 0);
}

TEST_F(SimpleHTTPClientDownloadTest, ChunkedAndUnframedDownloads) {
    Outcome o = Download("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n",
                         kHelloMD5, 5);
    EXPECT_EQ(o.Final(), std::vector<int>{0});
    EXPECT_EQ(ReadWholeFile("target.bin"), "hello world");
    ::remove("target.bin");
    o = Download("HTTP/1.1 200 OK\r\n\r\nhello world", nullptr, 3);
    EXPECT_EQ(o.Final(), std::vector<int>{0});
    EXPECT_EQ(ReadWholeFile("target.bin"), "hello world");
}

TEST_F(SimpleHTTPClientDownloadTest, WrongMD5OrErrorStatusKeepsTheOldFile) {
    WriteWholeFile("target.bin", "old content");
    Outcome o = Download("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello wor1d", kHelloMD5);
    EXPECT_EQ(o.Final(), std::vector<int>{1});
    EXPECT_EQ(o.code, SimpleHTTPClient_Error_FailedOnSave);
    EXPECT_EQ(ReadWholeFile("target.bin"), "old content");

    o = Download("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", nullptr);
    EXPECT_EQ(o.Final(), std::vector<int>{1});
    EXPECT_EQ(o.code, 404);
    EXPECT_EQ(ReadWholeFile("target.bin"), "old content");

    o = Download("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello", nullptr);
    EXPECT_EQ(o.code, SimpleHTTPClient_Error_ReadFailed);
    EXPECT_EQ(ReadWholeFile("target.bin"), "old content");
    EXPECT_NE(access("target.bin.part", F_OK), 0);  // nothing half-written is left
}

TEST_F(SimpleHTTPClientTest, PutSendsTheFileAndReportsProgress) {
    std::string content(25000, 'p');
    WriteWholeFile("up.bin", content);
    Outcome o;
    ASSERT_EQ(SimpleHTTPClient_PUT("http://h.example/up?sig=1", "up.bin", 5000, Record, &o), 0);
    FakePeer peer;
    peer.writeLimit = 4000;
    peer.incoming = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
    Attach(&peer);
    Run(o);
    ASSERT_FALSE(o.events.empty());
    EXPECT_EQ(o.events.back(), 0);
    EXPECT_GT(o.events.size(), 2u);  // progress while sending
    EXPECT_EQ(peer.written, "PUT /up?sig=1 HTTP/1.1\r\nHost: h.example\r\nContent-Length: 25000\r\n\r\n" + content);
    EXPECT_EQ(o.code, 201);
}

TEST_F(SimpleHTTPClientTest, PutOfAMissingFileFailsOnItsFirstTurn) {
    Outcome o;
    ASSERT_EQ(SimpleHTTPClient_PUT("http://h.example/up", "missing.bin", 5000, Record, &o), 0);
    Run(o, 3);
    EXPECT_EQ(o.Final(), std::vector<int>{1});
    EXPECT_EQ(o.code, SimpleHTTPClient_Error_ReadFailed);
}

TEST_F(SimpleHTTPClientTest, PostSendsHeadersAndBinaryBody) {
    Outcome o;
    SimpleHTTPClient_Config cfg = Config("http://h.example/api", &o);
    ASSERT_EQ(SimpleHTTPClient_Config_AddHeader(&cfg, "X-Key", "v"), 0);
    const char body[] = {'a', 0, 'b'};
    ASSERT_EQ(SimpleHTTPClient_POST(&cfg, body, 3), 0);
    FakePeer peer;
    peer.incoming = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    Attach(&peer);
    Run(o);
    EXPECT_EQ(peer.written, std::string("POST /api HTTP/1.1\r\nX-Key: v\r\nHost: h.example\r\nContent-Length: 3\r\n\r\n") +
                                std::string(body, 3));
    EXPECT_EQ(o.body, "ok");
    for (auto& h : cfg.headers) {
        WAllocator_Free(h.name);  // the copies are the caller's
        WAllocator_Free(h.value);
    }
}

TEST_F(SimpleHTTPClientTest, ErrorStringTable) {
    SimpleHTTPClient c;
    memset(&c, 0, sizeof(c));
    struct Case {
        int code;
        const char* text;
    } cases[] = {{1, "Timeout"}, {8, "Unknown error"}, {12, "Local file not exists"}, {418, "I'm a teapot"},
                 {511, "Network Authentication Required"}, {299, "Unknown error"}};
    for (const Case& k : cases) {
        c.code = k.code;
        EXPECT_STREQ(SimpleHTTPClient_GetErrorString(&c), k.text);
    }
    EXPECT_EQ(SimpleHTTPClient_HTTPStatusValidateCode(226), 1);
    EXPECT_EQ(SimpleHTTPClient_HTTPStatusValidateCode(306), 0);
    EXPECT_EQ(SimpleHTTPClient_HTTPStatusValidateCode(7), 0);
}

}  // namespace
