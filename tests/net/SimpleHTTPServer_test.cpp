/*
 * Tests the HTTP server without a port or a real clock. Each connection is one end of a local
 * socket pair, handed to the server's accept callback as a listener would do it, and the server
 * moves only when a test calls Work, which also advances a made-up time. Requests are written at
 * the client end, the handler records what it was given, and the reply is drained and compared
 * byte for byte. Time limits are tested by jumping the clock instead of waiting. The last tests
 * call the head parser and the response writers directly, with no server at all.
 */
#include "VanuCore/net/SimpleHTTPServer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "VanuCore/core/SystemTime.h"
#include "VanuCore/net/Socket.h"

namespace {

// What the handler was last given, and the answer it is to send. The -1 values cannot come from a
// served request, so they show that the handler has not run.
struct Seen {
    int calls = 0;
    int method = -1;
    std::string path;
    std::string body;
    int bodyLength = -1;
    int contentLength = -1;
    std::string userAgent;
    std::string answer = "{\"ok\":1}";
};

// Copies everything out of the request, so a test can look at it after the connection is gone.
// Each call overwrites the last one's values, except that calls adds up and userAgent keeps its
// old value when the header is missing.
int Handler(SimpleHTTPServerRequest* r, SimpleHTTPServerConnection* conn, void* user) {
    auto* s = static_cast<Seen*>(user);
    ++s->calls;
    s->method = r->method;
    s->path = r->path;
    // Goes by body_length and not by a terminator, so the length the server reports is tested
    // along with the bytes.
    s->body.assign(r->body, static_cast<size_t>(r->body_length));
    s->bodyLength = r->body_length;
    s->contentLength = r->content_length;
    char agent[64];
    if (SimpleHTTPServer_GetHeader(r, "user-agent", agent, sizeof(agent)) == 0) s->userAgent = agent;
    SimpleHTTPServer_SendResponse(conn, 200, "OK", "application/json", s->answer.data(),
                                  static_cast<int>(s->answer.size()));
    return 0;
}

// The client's end of a connection served through a socket pair.
struct Client {
    int fd = -1;
    // Closes only a descriptor that is still owned; a test that closes fd itself must set it to
    // -1.
    ~Client() {
        if (fd >= 0) close(fd);
    }
    void Send(const std::string& text) const { ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size()); }
    // What has arrived so far, and whether the server has closed.
    std::string received;
    bool closed = false;
    // Takes whatever is there without waiting. End of stream sets closed, while an empty but open
    // connection just ends the loop and leaves closed false.
    void Drain() {
        char buffer[65536];
        for (;;) {
            const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n > 0) {
                received.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) closed = true;
            break;
        }
    }
};

class SimpleHTTPServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        SimpleHTTPServerConfig config{};
        config.handler = Handler;
        config.user = &seen_;
        ASSERT_EQ(SimpleHTTPServer_InitializePtr(&config, &server_), 0);
        server_->listening = 1;  // connections come in through Accept below, not a port
    }
    void TearDown() override { SimpleHTTPServer_DisposePtr(&server_); }
    // A new connection as the listener would hand it over: 0 taken, else refused.
    int Accept(Client* client) {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        // Only the server's end is made non-blocking, since a step of the server must return when
        // there is nothing to read or no room to write. The client's end stays blocking, so Send
        // can put out its text in one write.
        fcntl(pair[1], F_SETFL, fcntl(pair[1], F_GETFL) | O_NONBLOCK);
        client->fd = pair[0];
        Socket* s = nullptr;
        EXPECT_EQ(Socket_InitializePtr(SOCK_STREAM, 0, 0, 0, &pair[1], &s), 0);
        const int rc = SimpleHTTPServer_OnTCPConnection(s, server_);
        // A refused socket still belongs to the caller and is disposed here. An accepted one is
        // the server's from then on and must not be touched.
        if (rc != 0) Socket_DisposePtr(&s);
        return rc;
    }
    // One pass is one server step at a time of the test's choosing: Work(10) moves now_ on by 10
    // ms in ten steps, Work(1, 5000) by 5 s in a single one.
    void Work(int passes = 1, u64 stepMS = 1) {
        for (int i = 0; i < passes; ++i) {
            now_ += stepMS;
            SimpleHTTPServer_Work(server_, now_);
        }
    }
    // Sends a whole request and runs the server until it closes the connection. The 20 passes
    // cover only 20 ms of test time, far below the 5 s limit, so a 400 seen here comes from
    // parsing and not from a timeout.
    std::string Exchange(const std::string& request) {
        Client c;
        EXPECT_EQ(Accept(&c), 0);
        c.Send(request);
        for (int i = 0; i < 20 && !c.closed; ++i) {
            Work();
            c.Drain();
        }
        EXPECT_TRUE(c.closed);
        return c.received;
    }
    // The full reply as text, so the order of the headers and the computed Content-Length are
    // checked as well as the body.
    static std::string Answer(int status, const char* reason, const std::string& body) {
        return "HTTP/1.1 " + std::to_string(status) + " " + reason +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\n" + body;
    }
    // The server holds a pointer to this as the handler's user data, so it has to outlive every
    // Work call.
    Seen seen_;
    SimpleHTTPServer* server_ = nullptr;
    u64 now_ = 1000;
};

const std::string kParseError = "{\"error\":400,\"message\":\"Failed to parse HTTP request\"}";

TEST_F(SimpleHTTPServerTest, GetReachesTheHandlerWithPathAndHeaders) {
    // The value is padded with two spaces in front and one behind, yet curl/7 is expected: the
    // blanks around a value are dropped. The handler also asks for the name in lower case, so the
    // lookup must ignore case.
    const std::string reply = Exchange("GET /api/webhook/list?x=1 HTTP/1.1\r\nHost: h\r\nUser-Agent:  curl/7 \r\n\r\n");
    EXPECT_EQ(reply, Answer(200, "OK", "{\"ok\":1}"));
    EXPECT_EQ(seen_.calls, 1);
    EXPECT_EQ(seen_.method, SimpleHTTPServerMethod_GET);
    EXPECT_EQ(seen_.path, "/api/webhook/list?x=1");
    EXPECT_EQ(seen_.bodyLength, 0);
    EXPECT_EQ(seen_.contentLength, 0);
    EXPECT_EQ(seen_.userAgent, "curl/7");
}

TEST_F(SimpleHTTPServerTest, MethodsAndBodies) {
    struct Case {
        std::string request;
        int method;
        std::string body;
        // The length the client stated, which can exceed the body handed over: in the last case
        // 5000 bytes are sent and announced, but the handler gets the first 4095.
        int contentLength;
    } cases[] = {
        {"PUT /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", SimpleHTTPServerMethod_PUT, "hello", 5},
        {"POST /p HTTP/1.1\r\ncontent-length: 3\r\n\r\nabc", SimpleHTTPServerMethod_POST, "abc", 3},
        {"POST /p HTTP/1.1\r\nCONTENT-LENGTH: 2\r\n\r\nxy", SimpleHTTPServerMethod_POST, "xy", 2},
        {"DELETE /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n", SimpleHTTPServerMethod_DELETE, "", 0},
        {"PUT /p HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'), SimpleHTTPServerMethod_PUT,
         std::string(4095, 'b'), 5000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Exchange(c.request), Answer(200, "OK", "{\"ok\":1}")) << c.request.substr(0, 40);
        EXPECT_EQ(seen_.method, c.method);
        EXPECT_EQ(seen_.body, c.body);
        EXPECT_EQ(seen_.contentLength, c.contentLength);
    }
}

TEST_F(SimpleHTTPServerTest, UnservedRequestsGet400) {
    // Each fails for its own reason: a method not served, a method in lower case, no path, no
    // version, a length that is not a number, and a head that is too long.
    const std::string requests[] = {
        "PATCH /p HTTP/1.1\r\n\r\n",
        "get /p HTTP/1.1\r\n\r\n",
        "GET\r\n\r\n",
        "GET /p\r\n\r\n",
        "POST /p HTTP/1.1\r\nContent-Length: ten\r\n\r\n",
        "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n",
    };
    for (const std::string& r : requests) {
        EXPECT_EQ(Exchange(r), Answer(400, "Bad Request", kParseError)) << r.substr(0, 30);
    }
    // The handler must not run for any of them; the 400 comes from the server alone.
    EXPECT_EQ(seen_.calls, 0);
}

TEST_F(SimpleHTTPServerTest, WithoutHandlerAnswers500) {
    // Removed after initialization, so the request is read and parsed as usual and only the
    // hand-over has nowhere to go.
    server_->handler = nullptr;
    EXPECT_EQ(Exchange("GET / HTTP/1.1\r\n\r\n"),
              Answer(500, "Internal Server Error", "{\"error\":500,\"message\":\"No handler configured\"}"));
}

TEST_F(SimpleHTTPServerTest, IdleClientDoesNotHoldUpOthers) {
    Client idle;
    ASSERT_EQ(Accept(&idle), 0);
    // Ten steps pass with nothing to read, and the idle client must be neither answered nor closed
    // by them.
    Work(10);
    // Meanwhile another client is served completely.
    EXPECT_EQ(Exchange("GET /other HTTP/1.1\r\n\r\n"), Answer(200, "OK", "{\"ok\":1}"));
    EXPECT_EQ(seen_.path, "/other");
    idle.Drain();
    EXPECT_EQ(idle.received, "");
    EXPECT_FALSE(idle.closed);
    Work(1, 5000);  // past the request time
    // Extra steps, so that the answer can be written and the connection closed even if the
    // timed-out step does not do it all.
    Work(2);
    idle.Drain();
    EXPECT_EQ(idle.received, Answer(400, "Bad Request", kParseError));
    EXPECT_TRUE(idle.closed);
}

TEST_F(SimpleHTTPServerTest, HeadArrivingInPiecesAndBodyLate) {
    Client c;
    ASSERT_EQ(Accept(&c), 0);
    const std::string request = "PUT /slow HTTP/1.1\r\nContent-Length: 6\r\n\r\nabcdef";
    // Stops three bytes before the end: 44 of the 47 bytes go out, one for each step, so every
    // line break and the blank line after the head arrive split. The last byte sent is the c of
    // abc.
    for (char ch : request.substr(0, request.size() - 3)) {
        c.Send(std::string(1, ch));
        Work();
    }
    // The head is complete, but only three of the six announced body bytes are there, so the
    // handler has to wait.
    EXPECT_EQ(seen_.calls, 0);
    c.Send("def");
    Work(3);
    c.Drain();
    EXPECT_EQ(seen_.body, "abcdef");
    EXPECT_TRUE(c.closed);
}

TEST_F(SimpleHTTPServerTest, BodyCutShortByTheTimeLimitIsHandedOver) {
    Client c;
    ASSERT_EQ(Accept(&c), 0);
    c.Send("PUT /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    Work(3);
    EXPECT_EQ(seen_.calls, 0);
    // Once the time is up the handler gets the three bytes that came. content_length still says
    // 10, which is how a handler can tell that the body was cut short.
    Work(1, 5000);
    EXPECT_EQ(seen_.calls, 1);
    EXPECT_EQ(seen_.body, "abc");
    EXPECT_EQ(seen_.contentLength, 10);
}

TEST_F(SimpleHTTPServerTest, LargeAnswerIsWrittenOutOverSeveralPasses) {
    // 3 MiB is meant to exceed what the socket pair can buffer, so the server must keep its place
    // in the answer between steps.
    seen_.answer = std::string(3 * 1024 * 1024, 'z');
    Client c;
    ASSERT_EQ(Accept(&c), 0);
    c.Send("GET /big HTTP/1.1\r\n\r\n");
    for (int i = 0; i < 2000 && !c.closed; ++i) {
        Work();
        // Draining after each step makes room for the next piece; without it the server could not
        // go on writing. The loop covers at most 2000 ms of test time, below the write limit.
        c.Drain();
    }
    EXPECT_TRUE(c.closed);
    EXPECT_EQ(c.received, Answer(200, "OK", seen_.answer));
}

TEST_F(SimpleHTTPServerTest, ClientThatNeverReadsIsDroppedAfterTheWriteTime) {
    seen_.answer = std::string(3 * 1024 * 1024, 'z');
    Client c;
    ASSERT_EQ(Accept(&c), 0);
    c.Send("GET /big HTTP/1.1\r\n\r\n");
    // Enough steps to read the request and start the answer, which then stalls because this client
    // never drains.
    Work(5);
    Work(1, 5001);
    Work(1);
    // The slot is free again: four new connections fit.
    Client more[4];
    // The silent client is still open at its own end, so a fourth accept succeeds only if the
    // server gave up that connection by itself.
    for (Client& m : more) EXPECT_EQ(Accept(&m), 0);
}

TEST_F(SimpleHTTPServerTest, ConnectionLimitRefusesTheFifthWithBusy) {
    Client clients[SimpleHTTPServer_MaxConnections];
    for (Client& c : clients) ASSERT_EQ(Accept(&c), 0);
    Client extra;
    EXPECT_NE(Accept(&extra), 0);
    // No step has run since the refusal, so the 503 must have been written while the connection
    // was being turned away.
    extra.Drain();
    EXPECT_EQ(extra.received.rfind("HTTP/1.1 503 ", 0), 0u);
}

TEST_F(SimpleHTTPServerTest, ClientThatClosesEarlyFreesItsSlot) {
    Client clients[SimpleHTTPServer_MaxConnections];
    for (Client& c : clients) ASSERT_EQ(Accept(&c), 0);
    close(clients[0].fd);
    // Keeps the destructor from closing this number again, since by then it may belong to the
    // connection opened below.
    clients[0].fd = -1;
    // The server learns of the close only by reading, so the slot becomes free in a step and not
    // at the close itself.
    Work(2);
    Client next;
    EXPECT_EQ(Accept(&next), 0);
}

TEST(SimpleHTTPServerParse, HeadFields) {
    // An array and not a literal, because the parser takes a writable buffer.
    char head[] = "POST /a?b=c HTTP/1.1\r\nX-One: 1\r\nContent-Length:  12 \r\n\r\n";
    SimpleHTTPServerRequest r{};
    ASSERT_EQ(SimpleHTTPServer_ParseHead(head, &r), 0);
    EXPECT_EQ(r.method, SimpleHTTPServerMethod_POST);
    EXPECT_STREQ(r.path, "/a?b=c");
    EXPECT_EQ(r.content_length, 12);
    char value[4];
    EXPECT_EQ(SimpleHTTPServer_GetHeader(&r, "x-one", value, sizeof(value)), 0);
    EXPECT_STREQ(value, "1");
    // X-On is only the start of X-One; names must match in full, and 1 means not found.
    EXPECT_EQ(SimpleHTTPServer_GetHeader(&r, "X-On", value, sizeof(value)), 1);
    EXPECT_EQ(SimpleHTTPServer_GetHeader(&r, "Content-Length", value, sizeof(value)), 0);
    EXPECT_STREQ(value, "12");  // cut to the room given

    std::string longPath = "GET /" + std::string(600, 'p') + " HTTP/1.1\r\n\r\n";
    std::string copy = longPath;
    ASSERT_EQ(SimpleHTTPServer_ParseHead(copy.data(), &r), 0);
    // The path has 601 characters with its slash. It is cut to 511 plus the terminator, and the
    // parse still succeeds.
    EXPECT_EQ(strlen(r.path), 511u);
}

TEST(SimpleHTTPServerSend, ErrorBodyWithMessageOrReason) {
    struct Sink {
        std::string out;
    } sink;
    // The send functions need only a handle and a write function, so a zeroed connection with
    // these two set stands on its own.
    SimpleHTTPServerConnection conn{};
    conn.handle = &sink;
    // Captures nothing and reaches the sink through the handle. Returning n reports that all bytes
    // were taken.
    conn.write = [](void* h, const void* d, size_t n) {
        static_cast<Sink*>(h)->out.append(static_cast<const char*>(d), n);
        return static_cast<int>(n);
    };
    // With a null message the reason is used in its place, which makes the body 35 bytes long.
    SimpleHTTPServer_SendError(&conn, 404, "Not Found", nullptr);
    EXPECT_EQ(sink.out,
              "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 35\r\nConnection: "
              "close\r\nAccess-Control-Allow-Origin: *\r\n\r\n{\"error\":404,\"message\":\"Not Found\"}");
    sink.out.clear();
    // A null content type becomes text/plain, and an empty body still gets a Content-Length of 0.
    SimpleHTTPServer_SendResponse(&conn, 204, "No Content", nullptr, nullptr, 0);
    EXPECT_EQ(sink.out,
              "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: "
              "close\r\nAccess-Control-Allow-Origin: *\r\n\r\n");
}

}  // namespace
