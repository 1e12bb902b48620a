// Two complete stacks (data link, network layer, transport, device, sessions)
// over a TCP loopback connection and over a pseudo-terminal pair: a JSON
// request and its answer, a lost answer and its retry, a time-out, and an
// encrypted session set up, used, released and timed out. The clock is the
// manual one; the bytes cross the kernel.
#include <gtest/gtest.h>
#include <jansson.h>

#include <string>

#include "VanuCore/cloud/Auth_Client.h"
#include "tests/com/SessionStacks.h"
#include "tests/com/StackOverLink.h"

namespace {

// Record of what the service handler saw. The flags start at -1 so that a handler that never ran
// can be told apart from one that saw a 0.
struct Service {
    int calls = 0;
    int validated = -1;
    int decrypted = -1;
};

int ServiceJSON(void* context, ComMessage* request, json_t* body, json_t** outData, u64) {
    auto* s = static_cast<Service*>(context);
    s->calls++;
    s->validated = wComSession_IsFromValidatedPeer(request);
    s->decrypted = request->cryptography.AES_Decrypted;
    json_t* n = json_object_get(body, "n");
    *outData = json_pack("{s:I}", "twice", static_cast<json_int_t>(2 * json_integer_value(n)));
    return 0;
}

struct Heard {
    int responses = 0;
    int timeouts = 0;
    std::string answer;
};

int HeardCallback(void* userData, u32 event, ComMessage*, ComMessage* other, u64) {
    auto* h = static_cast<Heard*>(userData);
    if (event == ComMessage_Event_TIMEOUT) h->timeouts++;
    if (event != ComMessage_Event_RESPONSE) return 0;
    h->responses++;
    json_t* v = ComMessage_ReadJSON(other);
    char* text = v != nullptr ? json_dumps(v, JSON_COMPACT) : nullptr;
    h->answer = text != nullptr ? text : "<none>";
    free(text);
    if (v != nullptr) json_decref(v);
    return 0;
}

// The hook's context is the counter itself, so the fixture needs no lookup. Other session events
// pass uncounted.
int CountEvent(EventHooks*, int eventId, EventHook* hook, void*) {
    if (eventId == wComSession_Event_EncryptUnSpawned) (*static_cast<int*>(hook->context))++;
    return 0;
}

class SessionOverLink : public StackOverLinkTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(EnterWithStackIdentities(&folder_));
        a_.frameRoom = b_.frameRoom = 500;
        OpenStacks(("UUID(" + std::string(kStackIdA) + ")").c_str(), ("UUID(" + std::string(kStackIdB) + ")").c_str(),
                   kStackNet);
        // A fatal assertion inside OpenStacks only leaves that function, so it has to be checked
        // here before the devices are used.
        if (HasFatalFailure()) return;
        fn_ = StackValue("STRING(Core)");
        ch_ = StackValue("STRING(Auth)");
        ASSERT_EQ(wComDevice_CreateSession(server_.device, nullptr, &fn_, &ch_, nullptr, &service_), 0);
        service_->funcOut.context = &calls_;
        service_->funcOut.json = ServiceJSON;
        // Hooked before the caller exists, so no release of a spawn can be missed.
        EventHooks_Hook(&service_->hooks, &unspawned_, CountEvent);
        // The service is created without a remote, the caller with the server's id; both share the
        // same function and channel values.
        ComValue remote = server_.id;
        ASSERT_EQ(wComDevice_CreateSession(client_.device, nullptr, &fn_, &ch_, &remote, &caller_), 0);
    }
    void TearDown() override {
        // Sessions go before the stacks that hold their devices. The null checks cover a SetUp
        // that stopped half way and a test that destroyed the caller itself.
        if (caller_ != nullptr) wComDevice_DestroySession(client_.device, caller_);
        if (service_ != nullptr) wComDevice_DestroySession(server_.device, service_);
        CloseStacks();
        Auth_Client_DisposeGlobal();
        folder_.Leave();
    }
    template <typename F>
    bool RunUntil(F done, u64 maxMS) {
        return Pump(maxMS, 10, done);
    }
    // Sends {"n": n} from the caller. The local body reference is dropped whether or not the
    // message was made. A message that fails to send is destroyed here; after a successful send it
    // is left to the session. heard must outlive the exchange, since the callback writes to it.
    int Ask(int n, Heard* heard) {
        json_t* body = json_pack("{s:i}", "n", n);
        ComMessage* m = nullptr;
        int rc = wComSession_CreateJSONMessage(caller_, nullptr, ComMessage_Type_Request, "Twice", body, &m);
        json_decref(body);
        if (rc != 0) return rc;
        rc = wComSession_SendMessage(caller_, m, 3000, 3, HeardCallback, heard);
        if (rc != 0) wComSession_DestroyMessage(caller_, m);
        return rc;
    }

    TempWorkingFolder folder_;
    LinkStack& client_ = a_;
    LinkStack& server_ = b_;
    ComValue fn_;
    ComValue ch_;
    wComSession* service_ = nullptr;
    wComSession* caller_ = nullptr;
    Service calls_;
    int unspawned_ = 0;
};

TEST_P(SessionOverLink, JsonRequestGetsItsAnswer) {
    ASSERT_TRUE(RunUntil([&] { return client_.link.state == DataLink_State_Connected; }, 2000));
    Heard heard;
    ASSERT_EQ(Ask(21, &heard), 0);
    ASSERT_TRUE(RunUntil([&] { return heard.responses > 0; }, 3000));
    EXPECT_EQ(heard.answer, "{\"code\":0,\"data\":{\"twice\":42}}");
    EXPECT_EQ(calls_.calls, 1);
    EXPECT_EQ(calls_.decrypted, 0);
    EXPECT_EQ(calls_.validated, 0);
    // Keeps running after the answer so that a duplicate response or a late time-out would show up
    // in the counts.
    Run(500);
    EXPECT_EQ(heard.responses, 1);
    EXPECT_EQ(heard.timeouts, 0);
}

TEST_P(SessionOverLink, LostJsonAnswerIsAskedAgain) {
    int lost = 0;
    // lost counts the responses reaching the client, because the type test comes first. The first
    // is dropped (0 == 0) and later ones pass, so a count of 2 or more proves a second answer was
    // sent.
    client_.drop = [&](const ComMessage& m) { return m.type == ComMessage_Type_Response && lost++ == 0; };
    Heard heard;
    ASSERT_EQ(Ask(4, &heard), 0);
    ASSERT_TRUE(RunUntil([&] { return heard.responses > 0; }, 5000));
    EXPECT_GE(lost, 2);
    EXPECT_EQ(heard.answer, "{\"code\":0,\"data\":{\"twice\":8}}");
    EXPECT_EQ(heard.timeouts, 0);
}

TEST_P(SessionOverLink, SilentServiceTimesOut) {
    server_.paused = true;
    Heard heard;
    ASSERT_EQ(Ask(4, &heard), 0);
    // Long enough for the retries to run out, and the count must then be exactly one, not one per
    // attempt.
    Run(12000);
    EXPECT_EQ(heard.responses, 0);
    EXPECT_EQ(heard.timeouts, 1);
    EXPECT_EQ(calls_.calls, 0);
}

TEST_P(SessionOverLink, EncryptedSessionIsSetUpUsedReleasedAndTimedOut) {
    ASSERT_EQ(wComSession_Encrypt(caller_), 0);
    // A zero return from Encrypt only means the set-up has begun; the state changes while the
    // stacks run.
    ASSERT_TRUE(RunUntil([&] { return caller_->encryptionState == wComSession_EncryptionState_Established; }, 5000));
    ASSERT_EQ(service_->grantedSpawns.count, 1);

    Heard heard;
    ASSERT_EQ(Ask(5, &heard), 0);
    ASSERT_TRUE(RunUntil([&] { return heard.responses > 0; }, 3000));
    EXPECT_EQ(heard.answer, "{\"code\":0,\"data\":{\"twice\":10}}");
    EXPECT_EQ(calls_.decrypted, 1);
    EXPECT_EQ(calls_.validated, 1);

    // Released when the requester goes.
    wComDevice_DestroySession(client_.device, caller_);
    // Keeps TearDown from destroying the same session twice.
    caller_ = nullptr;
    ASSERT_TRUE(RunUntil([&] { return service_->grantedSpawns.count == 0; }, 2000));
    EXPECT_EQ(unspawned_, 1);

    // A new one, then a side that falls silent: both spawns time out.
    ComValue remote = server_.id;
    ASSERT_EQ(wComDevice_CreateSession(client_.device, nullptr, &fn_, &ch_, &remote, &caller_), 0);
    ASSERT_EQ(wComSession_Encrypt(caller_), 0);
    ASSERT_TRUE(RunUntil([&] { return caller_->encryptionState == wComSession_EncryptionState_Established; }, 5000));
    ASSERT_EQ(service_->grantedSpawns.count, 1);
    client_.paused = true;
    Run(10500);
    EXPECT_EQ(service_->grantedSpawns.count, 0);
    // One from the release above plus one from this time-out.
    EXPECT_EQ(unspawned_, 2);
    client_.paused = false;
    // The roles swap: the client runs again while the server is silent, so now the caller must
    // drop its own spawn.
    server_.paused = true;
    Run(10500);
    EXPECT_EQ(caller_->encryptedSpawn, nullptr);
    EXPECT_NE(caller_->encryptionState, wComSession_EncryptionState_Established);
}

INSTANTIATE_OVER_LINKS(SessionOverLink);

}  // namespace
