/*
 * Runs a real HTTP server on loopback and drives it with curl and raw sockets, both in plain text
 * and over TLS. The test thread is also the server's thread: nothing is accepted, read or answered
 * unless it turns the state machine worker. So curl runs in a second thread while the test thread
 * keeps the worker going, and the echoed JSON is compared as text. A second task on the same
 * worker counts passes, which shows whether a slow client holds up the loop.
 */
#include "VanuCore/net/SimpleHTTPServer.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "tests/net/HTTPTestPeer.h"
#include "tests/support/TestSupport.h"

namespace {

// Echoes method, path, body and one header back as JSON.
int Echo(SimpleHTTPServerRequest* r, SimpleHTTPServerConnection* conn, void*) {
    // Empty beforehand, so the JSON gets a terminated string even when the lookup finds no header
    // and writes nothing.
    char agent[128] = "";
    SimpleHTTPServer_GetHeader(r, "User-Agent", agent, sizeof(agent));
    // The tests compare the reply as text, so the order of these keys is part of what they expect.
    json_t* v = json_pack("{s:i, s:s, s:s#, s:i, s:s}", "method", r->method, "path", r->path, "body", r->body,
                          static_cast<size_t>(r->body_length), "length", r->content_length, "agent", agent);
    SimpleHTTPServer_SendJSON(conn, 200, "OK", v);
    return 0;
}

// The task context is the server itself, so each worker pass that runs this task gives the server
// one step at the worker's time.
void ServeTask(StateMachineTask* task, u64 now) { SimpleHTTPServer_Work(static_cast<SimpleHTTPServer*>(task->context), now); }
void Count(StateMachineTask* task, u64) { ++*static_cast<u64*>(task->context); }

class SimpleHTTPServerHostTest : public TempFolderTest {
protected:
    // Brings up the worker first, then the server and its port, and last the tasks that need both.
    // A failed ASSERT here only leaves this function, not the test that called it.
    void Start(bool tls) {
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        SimpleHTTPServerConfig config{};
        config.use_tls = tls ? 1 : 0;
        // Declared outside the branch because config keeps bare pointers into these strings, which
        // must stay valid until the server is initialized.
        std::string cert = folder_ + "/server.pem", key = folder_ + "/server.key";
        if (tls) {
            ASSERT_TRUE(MakeTestCA(folder_));
            config.cert_file = cert.c_str();
            config.key_file = key.c_str();
        }
        config.handler = Echo;
        ASSERT_EQ(SimpleHTTPServer_InitializePtr(&config, &server_), 0);
        // Kept in the fixture so that a test can build its URLs and listen a second time on the
        // same number.
        port_ = FreeLoopbackPort();
        ASSERT_EQ(SimpleHTTPServer_Listen(server_, port_), 0);
        StateMachineWorker_CreateTask(server_, ServeTask, "WebHook");
        // Shares the worker with the server, so counter_ stops growing whenever a server step
        // blocks.
        StateMachineWorker_CreateTask(&counter_, Count, "Counter");
    }
    void TearDown() override {
        // The WebHook task was created with this server as its context, so no worker pass may run
        // between this call and the dispose of the worker.
        SimpleHTTPServer_DisposePtr(&server_);
        StateMachineWorker_Dispose();
        TempFolderTest::TearDown();
    }
    // Runs a shell command in a thread while the worker keeps turning.
    std::string WhileServing(const std::string& command, u64 limitMS = 20000) {
        // Set only after out has been written, and out is read only after the join, so the string
        // needs no lock.
        std::atomic<bool> done{false};
        std::string out;
        std::thread t([&] {
            out = RunCommand(command);
            done = true;
        });
        // The limit ends only the turning of the worker; the join below still waits for the
        // command itself to finish.
        const u64 end = SystemMonotonicMS() + limitMS;
        while (!done && SystemMonotonicMS() < end) StateMachineWorker_Work();
        t.join();
        return out;
    }
    std::string Url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Serves a GET, is stopped with one client still connected (which the stop
    // closes) and no longer accepts, then listens on the same port and serves again.
    void ServesAgainAfterStop(bool tls) {
        Start(tls);
        // The TLS case goes by name, since curl checks the host in the URL against the
        // certificate.
        const std::string url = tls ? "https://localhost:" + std::to_string(port_) + "/again" : Url("/again");
        const std::string curl = "curl -s " + (tls ? "--cacert '" + folder_ + "/ca.pem' " : std::string()) +
                                 "-A a '" + url + "'";
        const std::string expected = "{\"method\":0,\"path\":\"/again\",\"body\":\"\",\"length\":0,\"agent\":\"a\"}";
        EXPECT_EQ(WhileServing(curl), expected);

        // This client never sends anything, so it still holds its connection when the server is
        // stopped.
        const int idle = Connect();
        ASSERT_GE(idle, 0);
        // The kernel completes a connect from the listen backlog before the server has accepted
        // it. These 50 passes, 1 ms apart, let the server take the connection over, so that the
        // stop has an open client to close.
        for (int i = 0; i < 50; ++i) {  // accepted into a slot
            StateMachineWorker_Work();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        SimpleHTTPServer_Stop(server_);
        // No worker pass runs after the stop, so the close has to come from the stop itself and
        // not from a later step.
        EXPECT_TRUE(ClosedWithin(idle, 2000));
        close(idle);
        EXPECT_LT(Connect(), 0);

        // The WebHook task is still registered with the same server, so listening again is enough
        // and no new task is made.
        ASSERT_EQ(SimpleHTTPServer_Listen(server_, port_), 0);
        EXPECT_EQ(WhileServing(curl), expected);
    }
    // Returns a connected descriptor that the caller must close, or -1 when the connection is
    // refused.
    int Connect() const {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
        close(fd);
        return -1;
    }
    // True once the peer's close reads as the end of the stream (any bytes before it skipped).
    static bool ClosedWithin(int fd, int ms) {
        // A receive gives up after 100 ms, so the loop gets back to its deadline even if the peer
        // stays silent.
        timeval tv{0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        char buffer[256];
        while (std::chrono::steady_clock::now() < end) {
            const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            // A reset counts as closed too: TCP may send one instead of an orderly end when the
            // closing side still has unread data.
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        }
        return false;
    }
    SimpleHTTPServer* server_ = nullptr;
    u16 port_ = 0;
    u64 counter_ = 0;
};

TEST_F(SimpleHTTPServerHostTest, CurlGetAndPut) {
    Start(false);
    EXPECT_EQ(WhileServing("curl -s -A probe/1 '" + Url("/api/webhook/list?x=1") + "'"),
              "{\"method\":0,\"path\":\"/api/webhook/list?x=1\",\"body\":\"\",\"length\":0,\"agent\":\"probe/1\"}");
    // PUT is reported as method 1, and the body 21.5 is four bytes long, hence length 4.
    EXPECT_EQ(WhileServing("curl -s -A c -X PUT --data-binary 21.5 '" + Url("/api/webhook/dev/pt") + "'"),
              "{\"method\":1,\"path\":\"/api/webhook/dev/pt\",\"body\":\"21.5\",\"length\":4,\"agent\":\"c\"}");
    EXPECT_EQ(WhileServing("curl -s -o /dev/null -w '%{http_code}' -X PATCH '" + Url("/x") + "'"), "400");
    // grep counts matching lines, one for each of the three patterns, which gives 3. The carriage
    // returns are removed first, because the $ anchors would not match with them in place.
    EXPECT_EQ(WhileServing("curl -s -i '" + Url("/h") + "' | tr -d '\\r' | grep -c -e '^Connection: close$' "
                           "-e '^Access-Control-Allow-Origin: \\*$' -e '^Content-Type: application/json$'"),
              "3\n");
    // A head past 8191 bytes.
    EXPECT_EQ(WhileServing("curl -s -H 'X-Big: " + std::string(9000, 'b') + "' '" + Url("/big") + "'"),
              "{\"error\":400,\"message\":\"Failed to parse HTTP request\"}");
}

TEST_F(SimpleHTTPServerHostTest, IdleClientDoesNotStallTheLoop) {
    Start(false);
    int idle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // Taken after the idle client has connected, so the differences below count only passes made
    // while it was waiting.
    const u64 before = counter_;
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = WhileServing("curl -s '" + Url("/while-idle") + "'");
    // Two seconds is well under the 5 s an idle client is given, so a server that waited for that
    // client first would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_NE(reply.find("\"path\":\"/while-idle\""), std::string::npos);
    EXPECT_GT(counter_ - before, 5u);
    // The idle one is answered 400 once its 5 s are up, and the loop turned all along.
    std::string got;
    // Eight seconds leave room for the 5 s limit plus the passes that write the answer and close.
    const u64 end = SystemMonotonicMS() + 8000;
    char buffer[512];
    while (SystemMonotonicMS() < end) {
        StateMachineWorker_Work();
        // Must not block: this same loop turns the server, and a waiting receive would stop the
        // very step that sends the answer.
        const ssize_t n = recv(idle, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) got.append(buffer, static_cast<size_t>(n));
        if (n == 0) break;
    }
    close(idle);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
    EXPECT_GT(counter_ - before, 1000u);
}

TEST_F(SimpleHTTPServerHostTest, CurlOverTLS) {
    Start(true);
    const std::string url = "https://localhost:" + std::to_string(port_) + "/secure";
    EXPECT_EQ(WhileServing("curl -s --cacert '" + folder_ + "/ca.pem' -A t '" + url + "'"),
              "{\"method\":0,\"path\":\"/secure\",\"body\":\"\",\"length\":0,\"agent\":\"t\"}");
}

TEST_F(SimpleHTTPServerHostTest, ListensAgainOnTheSamePortAfterStop) { ServesAgainAfterStop(false); }

TEST_F(SimpleHTTPServerHostTest, ListensAgainOnTheSamePortAfterStopOverTLS) { ServesAgainAfterStop(true); }

}  // namespace
