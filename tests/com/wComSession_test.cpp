/*
 * Drives sessions on a pair of stacks: a client session on a_ talks to a server session on b_,
 * which hands decoded JSON bodies to a scripted Service. Messages made by Send cross both stacks
 * and move only while Pump or Advance runs; Heard collects what the sender's callback is told.
 * Messages made by Local skip the transport and go straight into wComSession_MessageReceived, so
 * its return value can be checked. Local messages belong to the fixture and are released by
 * TearDownHeld, which the tests call themselves.
 */
#include "VanuCore/com/wComSession.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>
#include <vector>

#include "tests/com/SessionStacks.h"

namespace {

// A JSON service: answers every call with the result and data it is given.
struct Service {
    // Works together with data: 0 without data gives the requester no answer at all, while a
    // non-zero result is answered even when there is no data.
    int result = 0;
    const char* data = nullptr;  // JSON text of the out-data, or none
    int calls = 0;
    std::string lastBody;
    u32 lastType = 0;
    // Counted apart from calls, so a test can tell whether a message came in as decoded JSON or
    // through the raw handler.
    int rawCalls = 0;
};

// Records the request before answering, so calls and lastBody are right even when nothing is
// returned. body is only read here; the value put into outData is a new reference that passes to
// the caller.
int ServiceJSON(void* context, ComMessage* request, json_t* body, json_t** outData, u64) {
    auto* s = static_cast<Service*>(context);
    s->calls++;
    s->lastType = request->type;
    // json_dumps allocates the text and may return null, so it is copied into lastBody and then
    // freed; free accepts the null case.
    char* text = json_dumps(body, JSON_COMPACT);
    s->lastBody = text != nullptr ? text : "";
    free(text);
    // The slot has to arrive empty: with no data it is left untouched, and an old value in it
    // would then be taken for this call's answer.
    EXPECT_EQ(*outData, nullptr);
    if (s->data != nullptr) *outData = json_loads(s->data, 0, nullptr);
    return s->result;
}

// Returns 1 whatever arrives, which the tests see again as the result of
// wComSession_MessageReceived.
int ServiceRaw(void* context, ComMessage*, u64) {
    static_cast<Service*>(context)->rawCalls++;
    return 1;
}

// What the requester heard of its message.
struct Heard {
    // Kept in order of arrival and with repeats, so Count can show that an event came exactly
    // once.
    std::vector<u32> events;
    std::vector<std::string> answers;  // compact JSON of each RESPONSE
    int result = 0;
};

// For a RESPONSE, other is the answering message. Its body is decoded and dumped again in compact
// form, so the tests compare text without caring about the spacing on the wire.
int HeardCallback(void* userData, u32 event, ComMessage*, ComMessage* other, u64) {
    auto* h = static_cast<Heard*>(userData);
    h->events.push_back(event);
    if (event == ComMessage_Event_RESPONSE && other != nullptr) {
        json_t* v = ComMessage_ReadJSON(other);
        char* text = v != nullptr ? json_dumps(v, JSON_COMPACT) : nullptr;
        // An answer without readable JSON still adds an entry, so answers.size() equals the number
        // of RESPONSE events that brought a message.
        h->answers.push_back(text != nullptr ? text : "<none>");
        free(text);
        if (v != nullptr) json_decref(v);
    }
    return h->result;
}

int Count(const std::vector<u32>& v, u32 event) {
    int n = 0;
    for (u32 e : v) n += e == event ? 1 : 0;
    return n;
}

class SessionTest : public StackPairTest {
protected:
    void SetUp() override {
        StackPairTest::SetUp();
        ComValue fn = StackValue("STRING(Core)");
        ComValue ch = StackValue("STRING(Test)");
        // The client is bound to B's id from the start. The server gets a null remote below and so
        // accepts any sender until a test calls wComSession_SetRemoteID.
        ComValue remoteB = b_.id;
        ASSERT_EQ(wComDevice_CreateSession(a_.device, nullptr, &fn, &ch, &remoteB, &client_), 0);
        ASSERT_EQ(wComDevice_CreateSession(b_.device, "2e52ee94-b3e4-409e-9985-c25f4537de63", &fn, &ch, nullptr,
                                           &server_),
                  0);
        // Both handlers share one context, so calls and rawCalls of the same Service show which of
        // them was used.
        server_->funcOut.context = &service_;
        server_->funcOut.json = ServiceJSON;
        server_->funcOut.MessageReceived = ServiceRaw;
    }
    // Sessions go before the stacks that carry them. A test that destroys one of these two itself
    // must set the pointer to null, or it would be destroyed a second time here.
    void TearDown() override {
        if (client_ != nullptr) wComDevice_DestroySession(a_.device, client_);
        if (server_ != nullptr) wComDevice_DestroySession(b_.device, server_);
        StackPairTest::TearDown();
    }
    // Sends from the client with a single try, so no resend blurs the counts. heard is kept as
    // callback data and must live until REMOVED has been reported; the callers advance past
    // timeoutMS before it goes out of scope.
    int Send(u32 type, const char* method, const char* json, Heard* heard, u64 timeoutMS = 3000) {
        json_t* body = json_loads(json, 0, nullptr);
        ComMessage* m = nullptr;
        int rc = wComSession_CreateJSONMessage(client_, nullptr, type, method, body, &m);
        // Drops this function's own reference at once, whether or not the message could be
        // created.
        json_decref(body);
        if (rc != 0) return rc;
        rc = wComSession_SendMessage(client_, m, timeoutMS, 1, HeardCallback, heard);
        // Only a refused message is destroyed here. An accepted one belongs to the stack, which
        // ends it with REMOVED.
        if (rc != 0) wComSession_DestroyMessage(client_, m);
        return rc;
    }
    // A message as a device would hand it to a session, built here.
    ComMessage* Local(u32 type, const char* channel, const char* json, const char* src = kStackIdA) {
        ComMessage* m = nullptr;
        EXPECT_EQ(ComMessage_InitializePtr(type, -1, &m), 0);
        m->function = StackValue("STRING(Core)");
        m->channel = StackValue(channel);
        m->src = StackUUID(src);
        m->dst = b_.id;
        m->proto = ComMessage_ProtoType_WCOM;
        // Null leaves the message without a body, for tests that write the buffer themselves or
        // need only a method.
        if (json != nullptr) {
            json_t* v = json_loads(json, 0, nullptr);
            EXPECT_EQ(ComMessage_SetJSON(m, v), 0);
            json_decref(v);
        }
        // The receiving session does not take the message over, so one message can be delivered
        // twice, as the keep-alive test does.
        held_.push_back(m);
        return m;
    }
    // Iterates by reference because the dispose call wants the address of the stored pointer.
    // TearDown does not call this, so a test that uses Local ends with it.
    void TearDownHeld() {
        for (ComMessage*& m : held_) ComMessage_DisposePtr(&m);
        held_.clear();
    }
    wComSession* client_ = nullptr;
    wComSession* server_ = nullptr;
    Service service_;
    std::vector<ComMessage*> held_;
};

// The answer object always has a code and gets a data member only when the function supplied some.
// Result 0 without data means silence, so that requester runs into its time-out.
TEST_F(SessionTest, JsonRequestGetsCodeAndDataAsTheFunctionSays) {
    struct Case {
        int result;
        const char* data;
        const char* answer;  // null: no answer at all
    } cases[] = {
        {0, nullptr, nullptr},
        {-3, nullptr, "{\"code\":-3}"},
        {0, "{\"v\":1}", "{\"code\":0,\"data\":{\"v\":1}}"},
        {5, "[1,2]", "{\"code\":5,\"data\":[1,2]}"},
    };
    for (const Case& c : cases) {
        service_.result = c.result;
        service_.data = c.data;
        service_.calls = 0;
        Heard heard;
        ASSERT_EQ(Send(ComMessage_Type_Request, "Read", "{\"point\":\"x\"}", &heard), 0);
        Pump();
        // Goes past the 3000 ms time-out of Send, so even the unanswered case has ended before
        // heard is destroyed and the next case begins.
        Advance(3200);
        EXPECT_EQ(service_.calls, 1);
        EXPECT_EQ(service_.lastBody, "{\"point\":\"x\"}");
        if (c.answer == nullptr) {
            EXPECT_TRUE(heard.answers.empty()) << c.result;
            EXPECT_EQ(Count(heard.events, ComMessage_Event_TIMEOUT), 1);
        } else {
            ASSERT_EQ(heard.answers.size(), 1u) << c.answer;
            EXPECT_EQ(heard.answers[0], c.answer);
            EXPECT_EQ(Count(heard.events, ComMessage_Event_TIMEOUT), 0);
        }
        // REMOVED closes every message exactly once, whether it was answered or timed out.
        EXPECT_EQ(Count(heard.events, ComMessage_Event_REMOVED), 1);
    }
}

// The result 7 and its data would make an answer for a Request. Ack and UnAck also reach the
// function, hence two calls, but what it returns is not sent back.
TEST_F(SessionTest, OnlyRequestsAreAnsweredAndServiceTypesNeverReachTheFunction) {
    service_.result = 7;
    service_.data = "{\"x\":1}";
    Heard ack;
    ASSERT_EQ(Send(ComMessage_Type_Ack, "Write", "{}", &ack), 0);
    Heard unack;
    ASSERT_EQ(Send(ComMessage_Type_UnAck, "Write", "{}", &unack), 0);
    Pump();
    Advance(3200);
    EXPECT_EQ(service_.calls, 2);
    EXPECT_TRUE(ack.answers.empty());
    EXPECT_EQ(Count(ack.events, ComMessage_Event_CONFIRMED), 1) << "the transport confirms the Ack";
    EXPECT_TRUE(unack.answers.empty());

    service_.calls = 0;
    Heard service;
    ASSERT_EQ(Send(ComMessage_Type_ServiceRequest, "Hello", "{}", &service), 0);
    Pump();
    Advance(3200);
    // Both counters stay at 0: a ServiceRequest is not passed on to the raw handler either.
    EXPECT_EQ(service_.calls, 0);
    EXPECT_EQ(service_.rawCalls, 0);
    EXPECT_TRUE(service.answers.empty());
}

// The same message is delivered twice, before and after the child is removed, so the only thing
// that changes is who takes it.
TEST_F(SessionTest, ChannelsGoToChildrenThenToTheOwnFunction) {
    Service child;
    child.result = 1;
    wComSession* spawned = nullptr;
    ComValue services = StackValue("STRING(Services)");
    ASSERT_EQ(wComSession_Spawn(server_, nullptr, nullptr, &services, nullptr, &spawned), 0);
    spawned->funcOut.context = &child;
    spawned->funcOut.json = ServiceJSON;
    // UUID and function were passed as null to the spawn call, so the child must have taken both
    // from its parent; only the channel is its own.
    EXPECT_EQ(memcmp(spawned->sessionUUID.bytes, server_->sessionUUID.bytes, 16), 0) << "parent's UUID";
    EXPECT_EQ(ComValue_Compare(&spawned->function, &server_->function), 0u);

    // child returns 1 while service_ still returns 0; the counters below confirm that the child
    // was asked and the parent's function was not.
    EXPECT_EQ(wComSession_MessageReceived(server_, Local(ComMessage_Type_Ack, "STRING(Services)", "{\"a\":1}"), Now()),
              1);
    EXPECT_EQ(child.calls, 1);
    EXPECT_EQ(service_.calls, 0);
    wComSession_Unspawn(server_, spawned);
    EXPECT_EQ(server_->children.count, 0);
    // With no child left, the parent's own function gets the message although its session channel
    // is Test and the message names Services.
    service_.result = 1;
    EXPECT_EQ(wComSession_MessageReceived(server_, Local(ComMessage_Type_Ack, "STRING(Services)", "{\"a\":1}"), Now()),
              1);
    EXPECT_EQ(service_.calls, 1);
    EXPECT_EQ(child.calls, 1);
    TearDownHeld();
}

TEST_F(SessionTest, UnreadableJsonFallsBackToTheRawHandler) {
    ComMessage* m = Local(ComMessage_Type_Ack, "STRING(Test)", nullptr);
    // Marks the body as JSON while the buffer holds broken text, so decoding is tried and fails.
    // The 1 returned below is then that of ServiceRaw.
    m->content = ComMessage_Content_JSON;
    Buffer_AddString(&m->buffer, "{not json");
    testing::internal::CaptureStdout();
    EXPECT_EQ(wComSession_MessageReceived(server_, m, Now()), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Failed to read JSON from message!"), std::string::npos);
    EXPECT_EQ(service_.calls, 0);
    EXPECT_EQ(service_.rawCalls, 1);
    TearDownHeld();
}

TEST_F(SessionTest, SessionWithARemoteHearsOnlyThatRemote) {
    ComValue remote = StackUUID(kStackIdA);
    ASSERT_EQ(wComSession_SetRemoteID(server_, &remote), 0);
    // Setting the same id again is reported with 1, not 0, so a caller can tell it from a first
    // setting.
    EXPECT_EQ(wComSession_SetRemoteID(server_, &remote), 1);
    // The function would return 1 if asked, so the 0 for the other sender shows that the session
    // turned the message away before reaching it.
    service_.result = 1;
    EXPECT_EQ(wComSession_MessageReceived(server_, Local(ComMessage_Type_Ack, "STRING(Test)", "{}", kStackIdB), Now()),
              0);
    EXPECT_EQ(service_.calls, 0);
    EXPECT_EQ(wComSession_MessageReceived(server_, Local(ComMessage_Type_Ack, "STRING(Test)", "{}", kStackIdA), Now()),
              1);
    EXPECT_EQ(service_.calls, 1);
    TearDownHeld();
}

TEST_F(SessionTest, KeepAliveEverySecondForTenSecondsThenEveryTen) {
    record_ = true;
    // Runs the clock from 5000 to 36000, which takes in the beat at 35000 and stops well before
    // one at 45000.
    Advance(31000);
    // The frames are recorded in order; count those of the client's session.
    std::vector<int> index;
    for (size_t i = 0; i < wire_.size(); i++) {
        const ComMessage& h = wire_[i].header;
        // The type checks stand before strcmp because value.string may be read only when the value
        // holds a string. Source and channel together leave out the keep-alives of the server and
        // of other sessions.
        if (h.type == ComMessage_Type_Service && h.method.type == ComValue_Type_STRING &&
            strcmp(h.method.value.string, "CF") == 0 && ComValue_Compare(&h.src, &a_.id) == 0 &&
            h.channel.type == ComValue_Type_STRING && strcmp(h.channel.value.string, "Test") == 0) {
            index.push_back(static_cast<int>(i));
        }
    }
    // Created at 5000: CF at 5000 (first work), then each second up to 15000, then 25000 and 35000.
    EXPECT_EQ(index.size(), 13u);
}

TEST_F(SessionTest, KeepAliveRenewsOnlyASpawnDeadline) {
    ComMessage* cf = Local(ComMessage_Type_Service, "NONE()", nullptr);
    ComMessage_SetMethodString(cf, "CF");
    EXPECT_EQ(wComSession_MessageReceived(server_, cf, Now()), 0);
    // A deadline of 0 means none is set, and a keep-alive must not start one.
    EXPECT_EQ(server_->spawnDeadline, 0u);
    server_->spawnDeadline = Now() + 10000;
    // After 4000 ms the old deadline has 6000 ms left; the keep-alive moves it to a full 10000 ms
    // from the new time.
    clock_.monotonicMS += 4000;
    EXPECT_EQ(wComSession_MessageReceived(server_, cf, Now()), 0);
    EXPECT_EQ(server_->spawnDeadline, Now() + 10000);
    EXPECT_EQ(service_.rawCalls, 0);
    TearDownHeld();
}

TEST_F(SessionTest, SpawnTakesWhatIsNotGivenFromItsParent) {
    ComValue none;
    ComValue_Clear(&none);
    // A channel that is given but of type NONE is refused, whereas a null channel, as in the next
    // call, is accepted and leaves the child with type NONE.
    EXPECT_EQ(wComSession_Spawn(server_, nullptr, nullptr, &none, nullptr, nullptr), -3);
    wComSession* child = nullptr;
    ASSERT_EQ(wComSession_Spawn(server_, "9a6502d9-71c8-44e6-bc0f-ef05bfca88ff", nullptr, nullptr, nullptr, &child), 0);
    EXPECT_EQ(child->channel.type, ComValue_Type_NONE);
    EXPECT_STREQ(child->sessionUUID.text, "9a6502d9-71c8-44e6-bc0f-ef05bfca88ff");
    EXPECT_EQ(child->parent, server_);
    // A spawned session is listed on the device beside its parent, so both count.
    EXPECT_EQ(b_.device->sessions.count, 2);
    // Disposing the parent leaves the child on the device, no longer pointing back.
    wComDevice_DestroySession(b_.device, server_);
    // Keeps TearDown from destroying the server again.
    server_ = nullptr;
    EXPECT_EQ(child->parent, nullptr);
    EXPECT_EQ(b_.device->sessions.count, 1);
    wComDevice_DestroySession(b_.device, child);
    EXPECT_EQ(b_.device->sessions.count, 0);
}

// A session may be initialised without a device, but whatever needs one then fails with a code
// instead of going through a null pointer.
TEST_F(SessionTest, SessionWithoutDeviceReportsIt) {
    wComSession orphan;
    ComValue fn = StackValue("STRING(Core)");
    ASSERT_EQ(wComSession_Initialize(&orphan, nullptr, nullptr, &fn, nullptr, nullptr), 0);
    // Without a device and without a given UUID none is made up, so the bytes stay empty.
    EXPECT_TRUE(uuid_IsEmpty(orphan.sessionUUID.bytes));
    ComMessage* m = nullptr;
    EXPECT_EQ(wComSession_CreateMessage(&orphan, nullptr, ComMessage_Type_Request, "x", -1, &m), -2);
    // This call, made with a null argument as well, reports -4, while creating, sending and
    // spawning report -2.
    EXPECT_EQ(wComSession_CreateResponseMessage(&orphan, -1, nullptr, &m), -4);
    ComMessage local;
    ComMessage_Initialize(&local, ComMessage_Type_Request, 0);
    EXPECT_EQ(wComSession_SendMessage(&orphan, &local, 1000, 1, nullptr, nullptr), -2);
    EXPECT_EQ(wComSession_Spawn(&orphan, nullptr, nullptr, nullptr, nullptr, nullptr), -2);
    wComSession_Dispose(&orphan);
}

TEST_F(SessionTest, LongMethodIsRefusedAndNothingStaysQueued) {
    std::string longName(129, 'm');
    Pump();
    // Taken after Pump, so messages that were already under way do not disturb the comparison.
    const int before = a_.transport.queue.count;
    ComMessage* m = nullptr;
    EXPECT_EQ(wComSession_CreateMessage(client_, nullptr, ComMessage_Type_Request, longName.c_str(), -1, &m), -3);
    // A message that was given up leaves the queue only in Work, so the count is compared after
    // one pass.
    wComTransport_Work(&a_.transport, Now());
    EXPECT_EQ(a_.transport.queue.count, before);
}

}  // namespace
