/*
 * Drives the HTTP client against scripted loopback servers and checks both what reaches the
 * callback and what goes over the wire. A POST only starts a request, which advances while the
 * test turns StateMachineWorker_Work. The tests therefore post, pump the worker through Run and
 * then read the Seen record that the callback filled. The fixture starts the worker before a
 * client exists and stops it after the client is gone, because a disposed client still needs a
 * turn of the worker. The last test covers the header functions and sends nothing.
 */
#include "VanuCore/net/wHTTPClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/net/Vanu_DNSClient.h"
#include "tests/net/HTTPTestPeer.h"

namespace {

// One Seen serves one request: it is passed as the user pointer, so it must outlive that request.
// A further request takes a new one, because Finished looks at the last event recorded and would
// stop at once on an old record.
struct Seen {
    std::vector<int> events;
    int status = 0;
    std::string body;
    int result = 0;  // what the callback answers after events 2 and 3
    float progress = 0;
};

// Progress is overwritten at every event, so the last value stands. The status is copied only from
// wHTTPClient_EVENT_RESPONSE upwards and the body only for a response, so after a failure the body
// stays empty. The text is taken by its length and copied, so the checks do not depend on the
// client's buffer.
int Record(wHTTPClient* c, int event, void* user) {
    auto* s = static_cast<Seen*>(user);
    s->events.push_back(event);
    s->progress = c->progress;
    if (event >= wHTTPClient_EVENT_RESPONSE) s->status = c->status;
    if (event == wHTTPClient_EVENT_RESPONSE) s->body.assign(c->response.text, c->response.length);
    return event >= wHTTPClient_EVENT_RESPONSE ? s->result : 0;
}

// The context is the address given to CreateTask, here counter_, so the number shows how many
// turns this task got.
void Count(StateMachineTask* task, u64) { ++*static_cast<u64*>(task->context); }

// A request has ended once an event from wHTTPClient_EVENT_RESPONSE upwards is last. The empty
// check comes first because back() on an empty vector is undefined.
bool Finished(const Seen& s) {
    return !s.events.empty() && s.events.back() >= wHTTPClient_EVENT_RESPONSE;
}

class wHTTPClientHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        StateMachineWorker_CreateTask(&counter_, Count, "Counter");
    }
    void TearDown() override {
        if (client_ != nullptr) {
            wHTTPClient_Dispose(client_);
            // The client is freed on a turn of the worker, so these turns must come before the
            // worker itself is disposed of.
            for (int i = 0; i < 4; ++i) StateMachineWorker_Work();
        }
        StateMachineWorker_Dispose();
    }
    // Returns at the closing event or at the limit without telling which, so the caller has to
    // look at s. The limit is separate from the request's own time-out, which POST takes in
    // seconds, and keeps a request that never ends from hanging the test.
    void Run(const Seen& s, u64 limitMS = 8000) {
        const u64 end = SystemMonotonicMS() + limitMS;
        while (!Finished(s) && SystemMonotonicMS() < end) StateMachineWorker_Work();
    }
    wHTTPClient* client_ = nullptr;
    u64 counter_ = 0;
};

TEST_F(wHTTPClientHostTest, PostSendsDefaultHeadersAndReadsTheBody) {
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";
    ScriptedServer server({{reply}, {reply}});
    ASSERT_EQ(wHTTPClient_Initialize("127.0.0.1", server.port(), &client_), 0);
    const std::string body(30, 'j');
    Seen s;
    ASSERT_EQ(wHTTPClient_POST(client_, "/book", body.c_str(), Record, 20, &s), 0);
    // No turn has run since the first POST, so that request is still pending. The single entry in
    // Requests() further down shows that /other was never sent.
    EXPECT_EQ(wHTTPClient_POST(client_, "/other", "x", Record, 20, &s), 1);  // busy: nothing changes
    Run(s);
    ASSERT_FALSE(s.events.empty());
    // Only the first and the last event are fixed, so other events may come between them.
    EXPECT_EQ(s.events.front(), wHTTPClient_EVENT_SENT);
    EXPECT_EQ(s.events.back(), wHTTPClient_EVENT_RESPONSE);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.body, "{\"ok\":true}");
    EXPECT_FLOAT_EQ(s.progress, 1.0f);
    const std::string expected = "POST /book HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: KELD wHTTPClient\r\n"
                                 "Connection: close\r\nContent-Length: 30\r\n\r\n" + body;
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0], expected);

    // The client is reused; the length header is replaced, not added.
    Seen again;
    ASSERT_EQ(wHTTPClient_POST(client_, "/book", "12345", Record, 20, &again), 0);
    Run(again);
    EXPECT_EQ(again.status, 200);
    ASSERT_EQ(server.Requests().size(), 2u);
    EXPECT_EQ(server.Requests()[1], "POST /book HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: KELD wHTTPClient\r\n"
                                    "Connection: close\r\nContent-Length: 5\r\n\r\n12345");
}

TEST_F(wHTTPClientHostTest, ReplyEndingRightAfterItsHeadCompletes) {
    // The server keeps the connection open, so only the head's own framing ends it.
    ScriptedServer server({{"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", false},
                           {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello", false}});
    ASSERT_EQ(wHTTPClient_Initialize("127.0.0.1", server.port(), &client_), 0);
    // One clock covers both requests. Each has a time-out of 5 seconds, so a total below 3 shows
    // that neither had to wait for it.
    const auto start = std::chrono::steady_clock::now();
    Seen s;
    ASSERT_EQ(wHTTPClient_POST(client_, "/a", "", Record, 5, &s), 0);
    Run(s);
    EXPECT_EQ(s.events.back(), wHTTPClient_EVENT_RESPONSE);
    EXPECT_EQ(s.status, 204);
    EXPECT_EQ(s.body, "");
    // The second reply spells its length header in lower case, and its five bytes must still be
    // counted off, as the connection stays open.
    Seen lower;
    ASSERT_EQ(wHTTPClient_POST(client_, "/b", "", Record, 5, &lower), 0);
    Run(lower);
    EXPECT_EQ(lower.events.back(), wHTTPClient_EVENT_RESPONSE);
    EXPECT_EQ(lower.body, "hello");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// The code is "HTTP/1.x ", exactly three decimal digits, and a blank or the line's
// end; any other status line makes the response malformed: a failure, status -100.
TEST_F(wHTTPClientHostTest, StatusLineIsReadStrictly) {
    struct Case {
        const char* line;
        int status;  // -100: malformed, the request fails
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK", 200},     {"HTTP/1.0 404 Not Found", 404}, {"HTTP/1.1 200", 200},
        {"HTTP/1.1 000 Odd", 0},      {"HTTP/1.1 0x1F4 X", -100},      {"HTTP/1.1 0500 X", -100},
        {"HTTP/1.1 50 X", -100},      {"HTTP/1.1 2000 X", -100},       {"HTTP/1.1 +20 X", -100},
        {"HTTP/1.1 -200 X", -100},    {"HTTP/1.1  200 X", -100},       {"HTTP/1.1 20a X", -100},
        {"HTTP/1.1 200\tOK", -100},   {"HTTP/1.1 ", -100},             {"HTTP/2 200 OK", -100},
        {"HTTP/1.10 200 OK", -100},
    };
    std::vector<ScriptedServer::Reply> replies;
    // Only the status line differs between the replies, and they stand in the order in which the
    // loop below posts.
    for (const Case& c : cases) replies.push_back({std::string(c.line) + "\r\nContent-Length: 2\r\n\r\nok"});
    ScriptedServer server(replies);
    ASSERT_EQ(wHTTPClient_Initialize("127.0.0.1", server.port(), &client_), 0);
    // One client serves all the cases, so a malformed reply must also leave it able to take the
    // next POST.
    for (const Case& c : cases) {
        Seen s;
        ASSERT_EQ(wHTTPClient_POST(client_, "/s", "{}", Record, 5, &s), 0) << c.line;
        Run(s);
        ASSERT_TRUE(Finished(s)) << c.line;
        EXPECT_EQ(s.status, c.status) << c.line;
        if (c.status == -100) {
            // A malformed reply ends with the same event as a time-out; the status of -100 is
            // checked separately above.
            EXPECT_EQ(s.events.back(), wHTTPClient_STATUS_TIMEOUT) << c.line;
        } else {
            // In the "000" case the expected status equals the zero that Seen starts with, so only
            // the event and the body prove that a response came in.
            EXPECT_EQ(s.events.back(), wHTTPClient_EVENT_RESPONSE) << c.line;
            EXPECT_EQ(s.body, "ok") << c.line;
        }
    }
}

TEST_F(wHTTPClientHostTest, ReplyWithoutLengthEndsAtTheClose) {
    ScriptedServer server({{"HTTP/1.1 200 OK\r\n\r\nfirst"}});
    ASSERT_EQ(wHTTPClient_Initialize("127.0.0.1", server.port(), &client_), 0);
    Seen s;
    ASSERT_EQ(wHTTPClient_POST(client_, "/a", "{}", Record, 5, &s), 0);
    Run(s);
    EXPECT_EQ(s.events.back(), wHTTPClient_EVENT_RESPONSE);
    EXPECT_EQ(s.body, "first");
}

TEST_F(wHTTPClientHostTest, SilentServerTimesOutInSecondsWhileOtherTasksRun) {
    ScriptedServer server({{"", true, true}});
    ASSERT_EQ(wHTTPClient_Initialize("127.0.0.1", server.port(), &client_), 0);
    Seen s;
    s.result = 1;  // the callback disposes of the client
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(wHTTPClient_POST(client_, "/a", "{}", Record, 1, &s), 0);
    Run(s);
    const auto took = std::chrono::steady_clock::now() - start;
    // The whole list is compared: the request went out, and nothing but the failure followed.
    EXPECT_EQ(s.events, (std::vector<int>{wHTTPClient_EVENT_SENT, wHTTPClient_STATUS_TIMEOUT}));
    EXPECT_GE(took, std::chrono::milliseconds(900));  // one whole second on the seconds clock, at most two
    EXPECT_LT(took, std::chrono::seconds(4));
    // The worker kept giving turns to the counter task during the wait, so the client did not
    // block it.
    EXPECT_GT(counter_, 20u);
    for (int i = 0; i < 4; ++i) StateMachineWorker_Work();  // freed on its next turn (ASan checks)
    // The callback's answer of 1 has already disposed of the client; without this, TearDown would
    // do it a second time.
    client_ = nullptr;
}

TEST_F(wHTTPClientHostTest, UnresolvedNameIsBoundByTheTimeOut) {
    // A resolver that never answers: the name stays pending.
    ASSERT_EQ(Vanu_DNSClient_Initialize(0x7F000001u, FreeLoopbackPort()), 0);
    ASSERT_EQ(wHTTPClient_Initialize("never.answered.example", 80, &client_), 0);
    Seen s;
    ASSERT_EQ(wHTTPClient_POST(client_, "/a", "{}", Record, 1, &s), 0);
    Run(s, 5000);
    // There is no SENT event, because the request never got past the name. The one-second time-out
    // therefore covers resolving too, and the 5000 ms given to Run are only the outer limit.
    EXPECT_EQ(s.events, std::vector<int>{wHTTPClient_STATUS_TIMEOUT});
    Vanu_DNSClient_Dispose();
}

TEST_F(wHTTPClientHostTest, RefusedConnectionIsReportedAtOnce) {
    ASSERT_EQ(wHTTPClient_Initialize("127.0.0.1", FreeLoopbackPort(), &client_), 0);
    Seen s;
    ASSERT_EQ(wHTTPClient_POST(client_, "/a", "{}", Record, 10, &s), 0);
    const auto start = std::chrono::steady_clock::now();
    Run(s);
    EXPECT_EQ(s.events.back(), wHTTPClient_STATUS_TIMEOUT);
    // The request may take 10 seconds, so ending below 3 shows that the refusal itself ended it,
    // although the event is the one used for time-outs.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(wHTTPClientHeaders, SetGetReplaceRemoveAndAuthorization) {
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    wHTTPClient* c = nullptr;
    ASSERT_EQ(wHTTPClient_Initialize("h.example", 8080, &c), 0);
    wHTTPClient_Header* h = nullptr;
    ASSERT_EQ(wHTTPClient_GetHeader(c, "Host", &h), 0);
    EXPECT_STREQ(h->value.text, "h.example");
    EXPECT_EQ(wHTTPClient_GetHeader(c, "host", nullptr), 1);  // names keep their case
    ASSERT_EQ(wHTTPClient_SetHeader(c, "X-A", "1", nullptr), 0);
    ASSERT_EQ(wHTTPClient_SetHeader(c, "X-A", "2", &h), 0);
    EXPECT_STREQ(h->value.text, "2");
    // Host, User-Agent and Connection are there from the start and X-A makes four; setting it
    // twice added nothing. Authorization then makes five, and removing X-A brings the count back
    // to four.
    EXPECT_EQ(c->requestHeaders.count, 4);
    ASSERT_EQ(wHTTPClient_SetAuthorization(c, "Aladdin", "open sesame"), 0);
    ASSERT_EQ(wHTTPClient_GetHeader(c, "Authorization", &h), 0);
    EXPECT_STREQ(h->value.text, "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");  // RFC 7617's example
    // h still points to the Authorization header, so X-A is looked up again before the removal.
    wHTTPClient_GetHeader(c, "X-A", &h);
    EXPECT_EQ(wHTTPClient_RemoveHeader(c, h), 0);
    EXPECT_EQ(c->requestHeaders.count, 4);
    char line[] = "Content-Type:   text/plain";
    char* name = nullptr;
    char* value = nullptr;
    ASSERT_EQ(wHTTPClient_ParseHeader(line, &name, &value), 0);
    EXPECT_STREQ(name, "Content-Type");
    EXPECT_STREQ(value, "text/plain");
    char bad[] = "no colon here";
    EXPECT_EQ(wHTTPClient_ParseHeader(bad, &name, &value), -1);
    wHTTPClient_Dispose(c);
    // This turn frees the client, so it has to run before the worker is disposed of.
    StateMachineWorker_Work();
    StateMachineWorker_Dispose();
}

}  // namespace
