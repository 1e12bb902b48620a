/*
 * Joins two device stacks, A and B, and checks how a session becomes encrypted, when a sender
 * counts as validated, and how much private-key work and how many spawns a peer can cause. The
 * fixture opens a server session on B without a fixed remote and a client session on A addressed
 * to B. Some tests go the whole way with Encrypt, Advance and Pump; others build a message as
 * received and hand it straight to the session or device. Service, Events and Heard record what
 * handler, hooks and callers saw. Key files and the clock belong to the test, so removing a file
 * or moving monotonicMS sets up a case.
 */
#include <gtest/gtest.h>
#include <jansson.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "VanuCore/Libs/Encryption/ComKey.h"
#include "VanuCore/cloud/Auth_Client.h"
#include "VanuCore/com/ComPrivateKey.h"
#include "VanuCore/com/ComPublicKey.h"
#include "VanuCore/com/wComSession.h"
#include "tests/com/KeyFixtures.h"
#include "tests/com/SessionStacks.h"

namespace {

// A third identity besides the two stacks. It has no key files until a test writes them, which
// makes it useful as a stranger.
constexpr char kStackIdC[] = "7d41c0aa-93b2-4e6f-a1c8-0b5d2e9f6a34";

// The path is relative: the fixture works in a temporary folder, so tests can delete and replace
// key files there.
std::string CertPath(const char* id, const char* kind) { return std::string("certs/") + id + "." + kind; }

// What the handler saw in its last call. The -1 means that no call has come yet, which keeps it
// apart from 0, a call whose request was not validated or not decrypted.
struct Service {
    int calls = 0;
    int validated = -1;      // wComSession_IsFromValidatedPeer of the last request
    int aesDecrypted = -1;
    std::string lastBody;
};

// Reads the trust and decryption marks from the request while it is being handled, then echoes the
// body as text. The 1 it returns comes back to the caller as "code", and *outData as "data".
int ServiceJSON(void* context, ComMessage* request, json_t* body, json_t** outData, u64) {
    auto* s = static_cast<Service*>(context);
    s->calls++;
    s->validated = wComSession_IsFromValidatedPeer(request);
    s->aesDecrypted = request->cryptography.AES_Decrypted;
    // json_dumps allocates the text or returns null on failure. It is copied into lastBody and
    // then released with free.
    char* text = json_dumps(body, JSON_COMPACT);
    s->lastBody = text != nullptr ? text : "";
    free(text);
    *outData = json_pack("{s:s}", "echo", s->lastBody.c_str());
    return 1;
}

struct Heard {
    int responses = 0;
    std::vector<std::string> answers;
    int removed = 0;
};

// Counts REMOVED and keeps the text of each RESPONSE, where other is the answer. JSON is dumped
// again in compact form so that expected strings don't depend on spacing.
int HeardCallback(void* userData, u32 event, ComMessage*, ComMessage* other, u64) {
    auto* h = static_cast<Heard*>(userData);
    if (event == ComMessage_Event_REMOVED) h->removed++;
    if (event != ComMessage_Event_RESPONSE) return 0;
    h->responses++;
    std::string text;
    if (other->content == ComMessage_Content_JSON) {
        json_t* v = ComMessage_ReadJSON(other);
        char* dumped = v != nullptr ? json_dumps(v, JSON_COMPACT) : nullptr;
        // Marks a JSON answer that could not be read, so that it differs from an empty one.
        text = dumped != nullptr ? dumped : "<none>";
        free(dumped);
        if (v != nullptr) json_decref(v);
    } else {
        // Takes the unread bytes by length, not up to a zero: the answer to "Sign" begins with a
        // zero byte and would otherwise come out empty.
        text.assign(reinterpret_cast<char*>(other->buffer.readPtr), other->buffer.unread);
    }
    h->answers.push_back(text);
    return 0;
}

struct Events {
    std::vector<int> ids;
    int Count(int id) const {
        int n = 0;
        for (int i : ids) n += i == id ? 1 : 0;
        return n;
    }
};

// The collector is reached through the hook's context, so one function serves both serverEvents_
// and clientEvents_.
int RecordEvent(EventHooks*, int eventId, EventHook* hook, void*) {
    static_cast<Events*>(hook->context)->ids.push_back(eventId);
    return 0;
}

class SecurityTest : public StackPairTest {
protected:
    void SetUp() override {
        // The identities have to be in place before the stacks are set up, because the devices use
        // the key files of this folder.
        ASSERT_TRUE(EnterWithStackIdentities(&folder_));
        StackPairTest::SetUp();
        fn_ = StackValue("STRING(Core)");
        ch_ = StackValue("STRING(Auth)");
        // The remote is null, so this session takes messages from any source. It is the parent
        // under which B grants encrypted spawns.
        ASSERT_EQ(wComDevice_CreateSession(b_.device, nullptr, &fn_, &ch_, nullptr, &server_), 0);
        server_->funcOut.context = &service_;
        server_->funcOut.json = ServiceJSON;
        EventHooks_Hook(&server_->hooks, &serverEvents_, RecordEvent);
        OpenClient();
    }
    void TearDown() override {
        // Sessions go before their devices, and the key store and folder last, after the stacks
        // that use them. The null checks cover tests that destroyed the client themselves and a
        // set-up that broke off.
        if (client_ != nullptr) wComDevice_DestroySession(a_.device, client_);
        if (server_ != nullptr) wComDevice_DestroySession(b_.device, server_);
        for (ComMessage*& m : held_) ComMessage_DisposePtr(&m);
        StackPairTest::TearDown();
        Auth_Client_DisposeGlobal();
        folder_.Leave();
    }
    void OpenClient() {
        ComValue remote = b_.id;
        ASSERT_EQ(wComDevice_CreateSession(a_.device, nullptr, &fn_, &ch_, &remote, &client_), 0);
        // Starts the record afresh, so that the counts belong to the new session.
        clientEvents_.ids.clear();
        EventHooks_Hook(&client_->hooks, &clientEvents_, RecordEvent);
    }
    // Runs until the client's encrypted spawn stands (bounded).
    bool Establish() {
        // Encrypt only starts the exchange. The loop then gives it at most 50 x 100 ms = 5 s of
        // simulated time.
        if (wComSession_Encrypt(client_) != 0) return false;
        for (int i = 0; i < 50 && client_->encryptionState != wComSession_EncryptionState_Established; i++) {
            Advance(100);
        }
        return client_->encryptionState == wComSession_EncryptionState_Established;
    }
    // The body reference stays with this function and is dropped once the message is made. The
    // message is destroyed here only if sending fails; after a successful send it is the
    // session's.
    int SendJSON(const char* json, Heard* heard) {
        json_t* body = json_loads(json, 0, nullptr);
        ComMessage* m = nullptr;
        int rc = wComSession_CreateJSONMessage(client_, nullptr, ComMessage_Type_Request, "GetKey", body, &m);
        json_decref(body);
        if (rc != 0) return rc;
        rc = wComSession_SendMessage(client_, m, 4000, 1, HeardCallback, heard);
        if (rc != 0) wComSession_DestroyMessage(client_, m);
        return rc;
    }
    // Makes a message that is in no queue. held_ keeps it until TearDown, so tests can hand it to
    // a receive function and still read it afterwards.
    ComMessage* Held(u32 type, int bodySize = -1) {
        ComMessage* m = nullptr;
        EXPECT_EQ(ComMessage_InitializePtr(type, bodySize, &m), 0);
        held_.push_back(m);
        return m;
    }
    // An "Encrypt" request from A as the receive path sees it before decryption.
    ComMessage* EncryptRequest(const u8 key[32], const u8* tag) {
        ComMessage* m = Held(ComMessage_Type_ServiceRequest);
        m->src = a_.id;
        m->dst = b_.id;
        m->function = fn_;
        m->channel = ch_;
        m->id = StackValue("UI16(77)");
        ComMessage_SetMethodString(m, "Encrypt");
        ByteBuilder plain;
        // The plain block is the bytes 1, 1 and 32, the key, and with a tag the byte 16 and the
        // tag: 35 bytes without a tag, 52 with one.
        plain.U8(1).U8(1).U8(32).Raw(key, 32);
        if (tag != nullptr) plain.U8(16).Raw(tag, 16);
        Auth_ClientKey* entry = nullptr;
        EXPECT_EQ(Auth_Client_AddKey(kStackIdB, 1, &entry), 0);
        ComKey* pub = ComPublicKey_GetKey(entry->publicKey);
        u8 cipher[300];
        // n goes in as the room in cipher and comes out as the length of the encrypted block.
        int n = sizeof cipher;
        EXPECT_EQ(ComKey_Encrypt(pub, plain.b.data(), static_cast<int>(plain.b.size()), cipher, &n), 0);
        Buffer_AddBuffer(&m->buffer, cipher, static_cast<u32>(n));
        // Set by hand, since the message skips the sending side. Without the flag the session
        // takes the body for plain and ignores the request.
        m->cryptography.RSA_Encrypted = 1;
        return m;
    }
    // One "Encrypt" request from A a second after the last: a source gets one
    // private-key operation a second.
    int DeliverEncrypt(const u8 key[32], const u8* tag) {
        clock_.monotonicMS += wComDevice_KeyOpsWindowMS;
        return wComSession_MessageReceived(server_, EncryptRequest(key, tag), Now());
    }
    // A "Sign" request for B's device with a 16-byte challenge.
    ComMessage* SignRequest(const ComValue& src) {
        // Carries no function or channel: it is meant for the device itself and goes to
        // wComDevice_MessageReceived. The body is 1, the length 16 and the bytes 0xA0 to 0xAF.
        ComMessage* m = Held(ComMessage_Type_ServiceRequest);
        m->src = src;
        m->dst = b_.id;
        m->id = StackValue("UI16(78)");
        ComMessage_SetMethodString(m, "Sign");
        Buffer_AddUInt8(&m->buffer, 1);
        Buffer_AddUInt8(&m->buffer, 16);
        for (int i = 0; i < 16; i++) Buffer_AddUInt8(&m->buffer, static_cast<u8>(0xA0 + i));
        return m;
    }
    // Answers of B's device waiting in its queue, for a method.
    int QueuedAnswers(const char* method) {
        int n = 0;
        for (LinkedListNode* node = b_.transport.queue.head; node != nullptr; node = node->next) {
            auto* m = static_cast<ComMessage*>(node->item);
            // The type of the method is checked before its string is read, as the value is a
            // union. Answers in state REMOVE are finished and no longer count as waiting.
            if (m->type == ComMessage_Type_ServiceResponse && m->method.type == ComValue_Type_STRING &&
                strcmp(m->method.value.string, method) == 0 && m->state != ComMessage_State_REMOVE) {
                n++;
            }
        }
        return n;
    }
    // Sums the grants over all sessions of B, since the device's bound doesn't care which session
    // granted a spawn.
    int GrantedOnB() {
        int n = 0;
        for (LinkedListNode* node = b_.device->sessions.head; node != nullptr; node = node->next)
            n += static_cast<wComSession*>(node->item)->grantedSpawns.count;
        return n;
    }
    ComMessage* ReleaseRequest(const ComValue& function, const u8* tag) {
        ComMessage* m = Held(ComMessage_Type_ServiceRequest);
        m->src = a_.id;
        m->dst = b_.id;
        m->function = fn_;
        m->channel = ch_;
        ComMessage_SetMethodString(m, "EncryptRelease");
        Buffer_AddUInt8(&m->buffer, 1);
        // The body names the spawn to release, while the message's own function and channel
        // address the session that granted it.
        Buffer_AddComValue(&m->buffer, &function);
        if (tag != nullptr) {
            Buffer_AddUInt8(&m->buffer, 16);
            Buffer_AddBuffer(&m->buffer, tag, 16);
        } else {
            // A length of 0 takes the place of the tag when none is given.
            Buffer_AddUInt8(&m->buffer, 0);
        }
        return m;
    }
    // Spawns are appended as they are granted, so index 0 is the oldest.
    wComSession* Granted(int index) { return static_cast<wComSession*>(LinkedList_Get(&server_->grantedSpawns, index)); }

    TempWorkingFolder folder_;
    ComValue fn_;
    ComValue ch_;
    wComSession* client_ = nullptr;
    wComSession* server_ = nullptr;
    Service service_;
    Events serverEvents_;
    Events clientEvents_;
    std::vector<ComMessage*> held_;
};

TEST_F(SecurityTest, EncryptedSessionIsSetUpUsedReleasedWithTrustOnTheSpawn) {
    ASSERT_TRUE(Establish());
    ASSERT_EQ(server_->grantedSpawns.count, 1);
    wComSession* granted = Granted(0);
    // The trust sits on the spawn, so it covers the conversation under this key. The parent serves
    // other sources too and must stay untrusted.
    EXPECT_EQ(granted->remoteSigned, 1) << "the request was signed by A's key";
    EXPECT_EQ(server_->remoteSigned, 0) << "trust stays with the spawn";
    EXPECT_EQ(memcmp(granted->remoteSigner, a_.id.value.uuid, 16), 0);
    EXPECT_EQ(granted->encryptionState, wComSession_EncryptionState_Encrypted);
    EXPECT_EQ(serverEvents_.Count(wComSession_Event_NewEncryptSpawn), 1);
    ASSERT_NE(client_->encryptedSpawn, nullptr);
    // Both ends agree on the spawn's function, which is how later messages are led to it and not
    // to the parent.
    EXPECT_EQ(ComValue_Compare(&client_->encryptedSpawn->function, &granted->function), 0u);
    EXPECT_EQ(clientEvents_.Count(wComSession_Event_Encrypted), 1);
    EXPECT_EQ(memcmp(client_->encryptedSpawn->sessionKey.key, granted->sessionKey.key, 32), 0);

    // Recording starts after the set-up, so wire_ holds only what is sent from here on.
    record_ = true;
    Heard heard;
    ASSERT_EQ(SendJSON("{\"secret\":\"s3\"}", &heard), 0);
    Pump();
    EXPECT_EQ(service_.calls, 1);
    EXPECT_EQ(service_.lastBody, "{\"secret\":\"s3\"}");
    EXPECT_EQ(service_.aesDecrypted, 1);
    EXPECT_EQ(service_.validated, 1) << "carried from the signed Encrypt";
    ASSERT_EQ(heard.responses, 1);
    // The handler's text is itself JSON inside a JSON string, hence the second layer of escapes.
    EXPECT_EQ(heard.answers[0], "{\"code\":1,\"data\":{\"echo\":\"{\\\"secret\\\":\\\"s3\\\"}\"}}");
    bool sawRequest = false;
    for (const WireFrame& w : wire_) {
        if (w.header.type != ComMessage_Type_Request) continue;
        sawRequest = true;
        EXPECT_EQ(w.header.cryptography.AES_Encrypted, 1);
        // An encrypted body is a 16-byte IV and whole 16-byte blocks, so its length divides by 16.
        // The search below then makes sure that no plain text is left in it.
        EXPECT_EQ(w.body.size() % 16, 0u);
        EXPECT_EQ(std::string(w.body.begin(), w.body.end()).find("secret"), std::string::npos);
    }
    EXPECT_TRUE(sawRequest);

    // Keep-alives hold both spawns past their 10 s.
    Advance(15000);
    EXPECT_EQ(server_->grantedSpawns.count, 1);
    ASSERT_NE(client_->encryptedSpawn, nullptr);

    // Disposing the requester releases the remote's spawn at once.
    wComDevice_DestroySession(a_.device, client_);
    // Keeps TearDown from destroying the session a second time.
    client_ = nullptr;
    Pump();
    EXPECT_EQ(server_->grantedSpawns.count, 0);
    EXPECT_EQ(serverEvents_.Count(wComSession_Event_EncryptUnSpawned), 1);
    // The spawn leaves the granted list at once but is taken off the device in a later work turn.
    // After that only server_ remains.
    Advance(300);
    EXPECT_EQ(b_.device->sessions.count, 1) << "the released spawn disposed itself";
}

TEST_F(SecurityTest, SilentLinkTimesBothSpawnsOutAndANewKeyIsProposed) {
    ASSERT_TRUE(Establish());
    // Copied, because the next proposal overwrites proposedKey in place.
    u8 firstKey[32];
    memcpy(firstKey, client_->proposedKey.key, 32);
    // More than a billion frames, in effect all of them.
    dropNext_ = 1 << 30;  // the line goes quiet
    // Half a second past the 10 s after which a spawn that hears nothing ends. Each side finds
    // this out by itself, as no release can cross.
    Advance(10500);
    EXPECT_EQ(server_->grantedSpawns.count, 0);
    EXPECT_EQ(serverEvents_.Count(wComSession_Event_EncryptUnSpawned), 1);
    EXPECT_EQ(client_->encryptedSpawn, nullptr);
    EXPECT_EQ(clientEvents_.Count(wComSession_Event_Uncrypted), 1);
    EXPECT_EQ(client_->encryptionState, wComSession_EncryptionState_NotEncrypted);
    // The test doesn't call Encrypt again: the client session starts the new attempt itself once
    // frames pass, and has up to 20 s for it.
    dropNext_ = 0;
    for (int i = 0; i < 200 && client_->encryptionState != wComSession_EncryptionState_Established; i++) Advance(100);
    ASSERT_EQ(client_->encryptionState, wComSession_EncryptionState_Established);
    EXPECT_NE(memcmp(firstKey, client_->proposedKey.key, 32), 0);
}

TEST_F(SecurityTest, UnsignedEncryptIsAcceptedButCarriesNoTrust) {
    // Without its private key A cannot sign: the request goes out plain of signature.
    std::filesystem::remove(CertPath(kStackIdA, "private"));
    ASSERT_TRUE(Establish());
    ASSERT_EQ(server_->grantedSpawns.count, 1);
    // The spawn is encrypted just the same; only the mark of a signed request is absent, and
    // requests through this spawn inherit that.
    EXPECT_EQ(Granted(0)->remoteSigned, 0);
    Heard heard;
    ASSERT_EQ(SendJSON("{}", &heard), 0);
    Pump();
    EXPECT_EQ(service_.calls, 1);
    EXPECT_EQ(service_.aesDecrypted, 1);
    EXPECT_EQ(service_.validated, 0) << "decryption alone proves nothing";
}

TEST_F(SecurityTest, EncryptSignedByAnUnknownKeyIsRefusedWithCodeOne) {
    // Both stacks share this folder, so deleting A's public file is what makes A's signature
    // unknown to B. A can still sign with its private file.
    std::filesystem::remove(CertPath(kStackIdA, "public"));
    ASSERT_EQ(wComSession_Encrypt(client_), 0);
    Advance(1000);
    EXPECT_EQ(server_->grantedSpawns.count, 0);
    EXPECT_EQ(clientEvents_.Count(wComSession_Event_RemoteMissingPublicKey), 1);
    EXPECT_EQ(clientEvents_.Count(wComSession_Event_EncryptFailed), 1);
    EXPECT_NE(client_->encryptionState, wComSession_EncryptionState_Established);
}

TEST_F(SecurityTest, SignatureCountsOnlyForAKnownSignerWhoIsTheSource) {
    // The signer and the claimed source vary separately, because a good signature counts only if
    // both are the same and the key is on record.
    struct Case {
        const char* signer;     // whose private record signs
        const char* src;        // the message's source
        bool knowSigner;        // the receiver has the signer's public record
        int validated;
    } cases[] = {
        {kStackIdA, kStackIdA, true, 1},
        {kStackIdA, kStackIdB, true, 0},   // a signature by someone else than the sender
        {kStackIdC, kStackIdC, false, 0},  // unknown key: handled on, not validated
    };
    WriteSessionIdentity(kStackIdC, kKeyA1024Private, sizeof kKeyA1024Private);
    for (const Case& c : cases) {
        // Removed before the key store first looks: it never learns the key.
        if (!c.knowSigner) std::filesystem::remove(CertPath(c.signer, "public"));
        Auth_ClientKey* entry = nullptr;
        ASSERT_EQ(Auth_Client_AddKey(c.signer, 0, &entry), 0);
        ComMessage* m = nullptr;
        ASSERT_EQ(wComSession_CreateJSONMessage(client_, nullptr, ComMessage_Type_Ack, "Write", nullptr, &m), 0);
        // The signature is put in front of the body during the call, so m already holds the signed
        // form that is copied below.
        ASSERT_EQ(wComSession_SendSignedMessage(client_, entry->privateKey, m, 1000, 1, nullptr, nullptr), 0);
        // Deliver the body as it went out, with the source the case gives.
        ComMessage* rx = Held(ComMessage_Type_Ack);
        // The copy brings the source of m with it, so the case's source has to be set afterwards.
        ComMessage_Copy(rx, m);
        rx->src = StackUUID(c.src);
        service_.calls = 0;
        // The message is handled in every case. A signature that doesn't count lowers the trust;
        // it doesn't stop the request.
        EXPECT_EQ(wComSession_MessageReceived(server_, rx, Now()), 1);
        EXPECT_EQ(service_.calls, 1);
        EXPECT_EQ(service_.validated, c.validated) << c.src;
        EXPECT_EQ(service_.lastBody, "{}");
    }
    // Without the signer's key the key store cannot make one up.
    ComMessage* m = nullptr;
    EXPECT_EQ(wComSession_CreateMessage(client_, nullptr, ComMessage_Type_Ack, "x", -1, &m), 0);
    EXPECT_EQ(wComSession_SendSignedMessage(client_, nullptr, m, 1000, 1, nullptr, nullptr), -1);
    // The failed send left the message with the caller, which has to destroy it.
    wComSession_DestroyMessage(client_, m);
}

// "Sign" signs any 16 bytes a peer sends with the device key, in the scheme that
// body signatures use: a peer has A sign a 16-byte JSON body as a challenge, then
// sends B that body as a request from A with the signature in front.
TEST_F(SecurityTest, SignatureObtainedThroughSignDoesNotValidateARequest) {
    // The text has 15 characters and the JSON body is one byte longer, which gives exactly the 16
    // bytes that "Sign" takes.
    json_t* object = json_loads("{\"v\":\"1234567\"}", 0, nullptr);
    ComMessage* probe = Held(ComMessage_Type_Request);
    ASSERT_EQ(ComMessage_SetJSON(probe, object), 0);
    json_decref(object);
    ASSERT_EQ(probe->buffer.length, 16u) << "the body has a challenge's length";
    const std::vector<u8> body(probe->buffer.storage, probe->buffer.storage + 16);

    ComMessage* sign = nullptr;
    ASSERT_EQ(wComDevice_CreateMessage(b_.device, ComMessage_Type_ServiceRequest, -1, &sign), 0);
    sign->dst = a_.id;
    ComMessage_SetMethodString(sign, "Sign");
    Buffer_AddUInt8(&sign->buffer, 1);
    Buffer_AddUInt8(&sign->buffer, 16);
    Buffer_AddBuffer(&sign->buffer, body.data(), 16);
    Heard heard;
    ASSERT_EQ(ComMessage_SetCallback(sign, HeardCallback, &heard), 0);
    ASSERT_EQ(wComDevice_SendMessage(b_.device, sign, 1000, 1), 0);
    Pump();
    ASSERT_EQ(heard.responses, 1);
    const std::string answer = heard.answers[0];
    // The answer is a result byte, a length byte and a 128-byte signature, the size for a 1024-bit
    // key.
    ASSERT_EQ(answer.size(), 2u + 128u);
    ASSERT_EQ(answer[0], 0) << "A signed the body as a challenge";

    // The forged request: src A (the frame leaves A's stack), A's id as signer.
    ComMessage* forged = nullptr;
    ASSERT_EQ(wComDevice_CreateMessage(a_.device, ComMessage_Type_Request, -1, &forged), 0);
    forged->dst = b_.id;
    forged->function = fn_;
    forged->channel = ch_;
    forged->content = ComMessage_Content_JSON;
    ComMessage_SetMethodString(forged, "Write");
    // Rebuilds the layout of a signed body: 16 bytes of signer id, the length byte, the signature,
    // the JSON. The length byte is taken from the answer together with the signature, which is why
    // the copy starts at 1 and not at 2.
    Buffer_AddBuffer(&forged->buffer, a_.id.value.uuid, 16);
    Buffer_AddBuffer(&forged->buffer, answer.data() + 1, 1 + 128);
    Buffer_AddBuffer(&forged->buffer, body.data(), 16);
    forged->cryptography.RSA_Signed = 1;
    ASSERT_EQ(wComDevice_SendMessage(a_.device, forged, 1000, 1), 0);
    Pump();
    ASSERT_EQ(service_.calls, 1);
    EXPECT_EQ(service_.lastBody, "{\"v\":\"1234567\"}");
    EXPECT_EQ(service_.validated, 0) << "a challenge's signature proves nothing about a request";

    // A's own signature over a longer body still counts.
    Auth_ClientKey* entry = nullptr;
    ASSERT_EQ(Auth_Client_AddKey(kStackIdA, 0, &entry), 0);
    // One digit more makes the body 17 bytes, a length that no challenge can have.
    object = json_loads("{\"v\":\"12345678\"}", 0, nullptr);
    ComMessage* m = nullptr;
    ASSERT_EQ(wComSession_CreateJSONMessage(client_, nullptr, ComMessage_Type_Request, "Write", object, &m), 0);
    json_decref(object);
    ASSERT_EQ(m->buffer.length, 17u);
    ASSERT_EQ(wComSession_SendSignedMessage(client_, entry->privateKey, m, 1000, 1, nullptr, nullptr), 0);
    Pump();
    ASSERT_EQ(service_.calls, 2);
    EXPECT_EQ(service_.validated, 1);
}

// Every signer id a peer names gets a key-store entry to look its key up; those
// without key files are bounded, while known keys and the device's own entry stay.
TEST_F(SecurityTest, UnknownSignersDoNotGrowTheKeyStoreWithoutBound) {
    Auth_ClientKey* own = nullptr;
    ASSERT_EQ(Auth_Client_AddKey(kStackIdC, 0, &own), 0);  // own, no key files yet
    ComMessage* m = nullptr;
    ASSERT_EQ(wComSession_CreateJSONMessage(client_, nullptr, ComMessage_Type_Ack, "Write", nullptr, &m), 0);
    Auth_ClientKey* signer = nullptr;
    ASSERT_EQ(Auth_Client_AddKey(kStackIdA, 0, &signer), 0);
    // Signed before the flood of strangers, so that m can show at the end that A's key is still
    // known.
    ASSERT_EQ(wComSession_SendSignedMessage(client_, signer->privateKey, m, 1000, 1, nullptr, nullptr), 0);
    const int before = g_AuthClient->keys.count;

    // Three times the limit, so that entries are pushed out again and again and not merely refused
    // or just fitted in.
    constexpr int kSigners = 3 * AUTH_CLIENT_MAX_UNKNOWN_KEYS;
    for (int i = 0; i < kSigners; i++) {
        // A 16-byte signer id whose last two bytes carry i, so each round names another signer.
        // Then come the length 128, as many filler bytes for the signature and a 2-byte body, 147
        // bytes in all.
        std::vector<u8> body(16, 0x5A);
        body[14] = static_cast<u8>(i >> 8);
        body[15] = static_cast<u8>(i);
        body.push_back(128);
        body.resize(body.size() + 128 + 2, 0x33);
        ComMessage* rx = Held(ComMessage_Type_Ack);
        Buffer_AddBuffer(&rx->buffer, body.data(), static_cast<u32>(body.size()));
        // An unknown signer is no error: the check returns 0 and leaves RSA_Validated at 0.
        EXPECT_EQ(wComSession_CheckSignature(server_, rx), 0);
        EXPECT_EQ(rx->cryptography.RSA_Validated, 0);
    }
    EXPECT_EQ(g_AuthClient->keys.count, before + AUTH_CLIENT_MAX_UNKNOWN_KEYS);
    // GetKey returns 0 for an id that is in the store and 1 for one that is not. The device's own
    // entry survives although it has no key files; the id with i = 0 was the first stranger in and
    // is gone.
    EXPECT_EQ(Auth_Client_GetKey(kStackIdC, nullptr), 0);
    EXPECT_EQ(Auth_Client_GetKey("5a5a5a5a-5a5a-5a5a-5a5a-5a5a5a5a0000", nullptr), 1);  // the oldest went

    // A known signer still validates.
    ComMessage* rx = Held(ComMessage_Type_Ack);
    ComMessage_Copy(rx, m);
    rx->src = StackUUID(kStackIdA);
    EXPECT_EQ(wComSession_CheckSignature(server_, rx), 0);
    EXPECT_EQ(rx->cryptography.RSA_Validated, 1);
}

TEST_F(SecurityTest, TwoThousandBitSignatureTravelsWithLengthByteZero) {
    // Gives A a 2048-bit key in place of its first one before the key store is asked for the
    // entry.
    WriteSessionIdentity(kStackIdA, kKeyB2048Private, sizeof kKeyB2048Private);
    Auth_ClientKey* entry = nullptr;
    ASSERT_EQ(Auth_Client_AddKey(kStackIdA, 0, &entry), 0);
    ComMessage* m = nullptr;
    ASSERT_EQ(wComSession_CreateJSONMessage(client_, nullptr, ComMessage_Type_Ack, "Write", nullptr, &m), 0);
    ASSERT_EQ(wComSession_SendSignedMessage(client_, entry->privateKey, m, 1000, 1, nullptr, nullptr), 0);
    // The signature is 256 bytes long, and 256 doesn't fit into the length byte: the low eight
    // bits are 0, which the receiver has to read as 256.
    EXPECT_EQ(m->buffer.storage[16], 0);
    // 16 bytes of id and the length byte, the signature, and the body "{}" with the one byte that
    // JSON bodies add: 276 in all.
    EXPECT_EQ(m->buffer.length, 17u + 256u + 3u);
    ComMessage* rx = Held(ComMessage_Type_Ack);
    ComMessage_Copy(rx, m);
    EXPECT_EQ(wComSession_MessageReceived(server_, rx, Now()), 1);
    EXPECT_EQ(service_.validated, 1);
}

TEST_F(SecurityTest, MalformedSignatureBlocksDropTheMessage) {
    struct Case {
        std::vector<u8> body;
        const char* log;
    };
    // Enough bytes follow for a signature of 100, so this case fails on the size itself and not on
    // a short body.
    std::vector<u8> sizeHundred(16, 0x11);
    sizeHundred.push_back(100);
    sizeHundred.resize(200, 0);
    // Announces 128 signature bytes but carries 60.
    std::vector<u8> shortSig(16, 0x11);
    shortSig.push_back(128);
    shortSig.resize(17 + 60, 0);
    // The cases follow the order in which the block is read: id, size, allowed size, signature.
    // The log text tells at which of them the message was dropped, as the return value is 0 for
    // all.
    Case cases[] = {
        {std::vector<u8>(10, 0x11), "Failed to read signature id data from message!"},
        {std::vector<u8>(16, 0x11), "Failed to read signature size from message!"},
        {sizeHundred, "Invalid signature size: 100"},
        {shortSig, "Failed to read signature from message!"},
    };
    for (const Case& c : cases) {
        ComMessage* m = Held(ComMessage_Type_Ack);
        m->src = a_.id;
        m->function = fn_;
        m->channel = ch_;
        m->cryptography.RSA_Signed = 1;
        Buffer_AddBuffer(&m->buffer, c.body.data(), static_cast<u32>(c.body.size()));
        testing::internal::CaptureStdout();
        EXPECT_EQ(wComSession_MessageReceived(server_, m, Now()), 0);
        EXPECT_NE(testing::internal::GetCapturedStdout().find(c.log), std::string::npos) << c.log;
    }
    EXPECT_EQ(service_.calls, 0);
}

TEST_F(SecurityTest, SameTagReplacesASpawnAndEachRemoteIsBounded) {
    u8 key[32];
    memset(key, 0x42, sizeof key);
    u8 tag[16];
    memset(tag, 0x07, sizeof tag);
    EXPECT_EQ(DeliverEncrypt(key, tag), 0);
    ASSERT_EQ(server_->grantedSpawns.count, 1);
    // The pointer outlives the replacement below only because no work turn runs in between. The
    // replaced spawn is marked with dispose and removed later.
    wComSession* first = Granted(0);
    EXPECT_EQ(first->remoteSigned, 0);
    EXPECT_EQ(first->tagValid, 1);
    EXPECT_EQ(DeliverEncrypt(key, tag), 0);
    ASSERT_EQ(server_->grantedSpawns.count, 1);
    EXPECT_NE(Granted(0), first);
    EXPECT_EQ(first->dispose, 1);
    EXPECT_EQ(serverEvents_.Count(wComSession_Event_EncryptUnSpawned), 1);

    // Different tags from one remote: at most four, the oldest goes first.
    wComSession* oldest = Granted(0);
    // Tags 0x81 to 0x84 join the spawn already there. That makes five from one remote, so the
    // first of them has to go.
    for (u8 i = 1; i <= 4; i++) {
        tag[0] = static_cast<u8>(0x80 + i);
        DeliverEncrypt(key, tag);
    }
    EXPECT_EQ(server_->grantedSpawns.count, wComSession_MaxGrantedSpawnsPerRemote);
    EXPECT_EQ(LinkedList_IndexOf(&server_->grantedSpawns, oldest), -1);
    EXPECT_EQ(oldest->dispose, 1);

    // No tag: accepted, and the spawn's tag is not valid.
    DeliverEncrypt(key, nullptr);
    // The newest spawn is at the end of the list, even though its arrival pushed out another one
    // at the limit.
    wComSession* untagged = static_cast<wComSession*>(LinkedList_GetLast(&server_->grantedSpawns));
    EXPECT_EQ(untagged->tagValid, 0);
    // Lets the work turns clear away the spawns marked for disposal before the fixture is torn
    // down.
    Advance(300);
}

TEST_F(SecurityTest, ReleaseOfATaggedSpawnNeedsItsTag) {
    u8 key[32];
    memset(key, 0x42, sizeof key);
    u8 tag[16];
    memset(tag, 0x31, sizeof tag);
    DeliverEncrypt(key, tag);
    DeliverEncrypt(key, nullptr);
    ASSERT_EQ(server_->grantedSpawns.count, 2);
    wComSession* tagged = Granted(0);
    wComSession* untagged = Granted(1);
    // A function that belongs to no spawn, for the release that has to be matched by its tag
    // alone.
    ComValue other = StackUUID("11111111-2222-4333-8444-555555555555");

    wComSession_MessageReceived(server_, ReleaseRequest(tagged->function, nullptr), Now());
    EXPECT_EQ(server_->grantedSpawns.count, 2) << "function alone does not release a tagged spawn";
    u8 wrong[16];
    memset(wrong, 0x99, sizeof wrong);
    wComSession_MessageReceived(server_, ReleaseRequest(tagged->function, wrong), Now());
    EXPECT_EQ(server_->grantedSpawns.count, 2);
    // The mirror image of the first attempt: a wrong function with the right tag releases the
    // spawn, while the right function without the tag did not.
    wComSession_MessageReceived(server_, ReleaseRequest(other, tag), Now());
    EXPECT_EQ(server_->grantedSpawns.count, 1) << "matched by tag";
    EXPECT_EQ(tagged->dispose, 1);
    wComSession_MessageReceived(server_, ReleaseRequest(untagged->function, nullptr), Now());
    EXPECT_EQ(server_->grantedSpawns.count, 0) << "an untagged spawn by its function";
    Advance(300);
}

// Before, every frame with the RSA flag that reached a session without a fixed
// remote made B unlock its key and run an RSA decryption.
TEST_F(SecurityTest, RsaFlagOutsideAnEncryptRequestCostsNoPrivateKeyOperation) {
    // Each case misses a real "Encrypt" request by type or by method: UnAck with "Encrypt" has the
    // right method, ServiceRequest with "CF" the right type. Both have to fit before the key is
    // used.
    struct Case {
        u32 type;
        const char* method;
    } cases[] = {
        {ComMessage_Type_Request, "Write"},
        {ComMessage_Type_Ack, "Write"},
        {ComMessage_Type_UnAck, "Encrypt"},
        {ComMessage_Type_Service, "Encrypt"},
        {ComMessage_Type_ServiceRequest, "EncryptRelease"},
        {ComMessage_Type_ServiceRequest, "CF"},
    };
    u8 key[32];
    memset(key, 0x42, sizeof key);
    const ComMessage* sample = EncryptRequest(key, nullptr);  // a real RSA body under B's key
    const std::vector<u8> cipher(sample->buffer.storage, sample->buffer.storage + sample->buffer.length);
    for (const Case& c : cases) {
        ComMessage* m = nullptr;
        ASSERT_EQ(wComDevice_CreateMessage(a_.device, c.type, -1, &m), 0);
        m->dst = b_.id;
        m->function = fn_;
        m->channel = ch_;
        m->content = ComMessage_Content_JSON;
        ComMessage_SetMethodString(m, c.method);
        // The body would decrypt under B's key, so a count of 0 below means that no operation was
        // tried, not that one failed.
        Buffer_AddBuffer(&m->buffer, cipher.data(), static_cast<u32>(cipher.size()));
        m->cryptography.RSA_Encrypted = 1;
        ASSERT_EQ(wComDevice_SendMessage(a_.device, m, 1000, 1), 0) << c.method;
        Pump();
        clock_.monotonicMS += wComDevice_KeyOpsWindowMS;  // no bound hides an operation
    }
    EXPECT_EQ(b_.device->keyBudget.operations, 0u);
    EXPECT_EQ(service_.calls, 0);
    EXPECT_EQ(server_->grantedSpawns.count, 0);

    // The "Encrypt" request itself is opened, once.
    ASSERT_TRUE(Establish());
    EXPECT_EQ(b_.device->keyBudget.operations, 1u);
}

// "Encrypt" and "Sign" share the device's private-key bound: per source and per
// device within one second, open again in the next.
TEST_F(SecurityTest, PrivateKeyOperationsAreBoundPerSourceAndPerDevice) {
    u8 key[32];
    memset(key, 0x42, sizeof key);
    u8 tag[16];
    memset(tag, 0x10, sizeof tag);
    // Starts a new window, so that nothing done during set-up counts against the bound.
    clock_.monotonicMS += wComDevice_KeyOpsWindowMS;
    constexpr int kRequests = 5;
    for (int i = 0; i < kRequests; i++) {
        // Each request gets a tag of its own. With the same tag a new spawn would replace the last
        // one, and the count would stay at 1 however many were served.
        tag[0] = static_cast<u8>(i);
        wComSession_MessageReceived(server_, EncryptRequest(key, tag), Now());
        wComDevice_MessageReceived(b_.device, SignRequest(a_.id), Now());
    }
    // Ten requests of both kinds come from A within one window. Grants and signatures are added up
    // because they draw on the same allowance.
    EXPECT_EQ(server_->grantedSpawns.count + QueuedAnswers("Sign"), wComDevice_KeyOpsPerSource);

    const ComValue c = StackUUID(kStackIdC);
    const ComValue d = StackUUID("5d3c2b1a-0f9e-4d8c-9b7a-6f5e4d3c2b1a");
    struct Step {
        const ComValue* src;
        bool sign;     // else "Encrypt"
        bool served;
    } steps[] = {
        {&c, true, true},     // the device's second operation of this second
        {&d, true, false},    // the device's bound
        {&d, false, false},
        {nullptr, false, false},  // the next second
        {&d, false, true},
        {&c, true, true},
        {&c, true, false},
    };
    // A has used one operation, so C takes the second and D finds the device's bound reached, for
    // either kind of request. A row without a source moves to the next window, where D and C are
    // served once each and C's second request is refused.
    for (const Step& step : steps) {
        if (step.src == nullptr) {
            clock_.monotonicMS += wComDevice_KeyOpsWindowMS;
            continue;
        }
        const int before = GrantedOnB() + QueuedAnswers("Sign");
        if (step.sign) {
            wComDevice_MessageReceived(b_.device, SignRequest(*step.src), Now());
        } else {
            ComMessage* m = EncryptRequest(key, nullptr);
            // EncryptRequest writes A as the source, so the step's own source has to replace it
            // afterwards.
            m->src = *step.src;
            wComSession_MessageReceived(server_, m, Now());
        }
        // The difference shows whether this one request was served, whatever the earlier ones left
        // behind.
        EXPECT_EQ(GrantedOnB() + QueuedAnswers("Sign") - before, step.served ? 1 : 0)
            << ComValue_ToString(step.src) << (step.sign ? " Sign" : " Encrypt");
    }
}

// The device's key is unlocked (PBKDF2 and all) for its first operation and kept.
TEST_F(SecurityTest, OwnKeyIsUnlockedOnceForManyRequests) {
    u8 key[32];
    memset(key, 0x42, sizeof key);
    testing::internal::CaptureStdout();
    // Each of the six operations gets a window of its own, three "Encrypt" and three "Sign", so
    // none is refused for the rate and each one needs the key.
    for (int i = 0; i < 3; i++) {
        DeliverEncrypt(key, nullptr);
        clock_.monotonicMS += wComDevice_KeyOpsWindowMS;
        wComDevice_MessageReceived(b_.device, SignRequest(a_.id), Now());
    }
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(server_->grantedSpawns.count, 3);
    EXPECT_EQ(QueuedAnswers("Sign"), 3);
    // The key store's log line for unlocking B's key. Its number of occurrences in the captured
    // output is the number of unlocks.
    const std::string unlocked = std::string("Private key ") + kStackIdB + " unlocked!";
    size_t count = 0;
    for (size_t at = log.find(unlocked); at != std::string::npos; at = log.find(unlocked, at + 1)) count++;
    EXPECT_EQ(count, 1u);
}

// Unsigned "Encrypt" requests name any src: the device stops granting at its own
// bound, over all its sessions, and grants again once those spawns have ended.
TEST_F(SecurityTest, GrantedSpawnsAreBoundPerDevice) {
    ComValue fn2 = StackValue("STRING(Other)");
    // Requests alternate between two sessions, so the bound is reached only if the grants of both
    // are counted together.
    wComSession* second = nullptr;
    ASSERT_EQ(wComDevice_CreateSession(b_.device, nullptr, &fn2, &ch_, nullptr, &second), 0);
    u8 key[32];
    memset(key, 0x42, sizeof key);
    // Six more than the device may hold, so exactly six have to be refused.
    constexpr int kRequests = wComSession_MaxGrantedSpawnsPerDevice + 6;
    int refused = 0;
    for (int i = 0; i < kRequests; i++) {
        // Opens a new key window after as many requests as the device may serve in one. Otherwise
        // the key bound would refuse requests before the spawn bound is reached.
        if (i % wComDevice_KeyOpsPerDevice == 0) {
            clock_.monotonicMS += wComDevice_KeyOpsWindowMS;
            // Each spawn hears from its remote, as a peer that keeps them would.
            for (LinkedListNode* node = b_.device->sessions.head; node != nullptr; node = node->next) {
                auto* spawn = static_cast<wComSession*>(node->item);
                // Only live spawns are kept going: sessions without a deadline are not spawns, and
                // those marked for disposal are ending anyway.
                if (spawn->spawnDeadline == 0 || spawn->dispose != 0) continue;
                // A "CF" from the spawn's remote to its function moves the deadline on. Without it
                // the first spawns could time out while the later ones are still being granted.
                ComMessage* cf = Held(ComMessage_Type_Service);
                cf->src = spawn->remoteID;
                cf->dst = b_.id;
                cf->function = spawn->function;
                ComMessage_SetMethodString(cf, "CF");
                wComDevice_MessageReceived(b_.device, cf, Now());
            }
            wComTransport_Work(&b_.transport, Now());
        }
        char src[40];
        // Every request names another source, for example i = 16 ends in 000000000010. So neither
        // the key allowance per source nor the spawn limit per remote comes into play.
        snprintf(src, sizeof src, "9e000000-0000-4000-8000-%012x", i);
        ComMessage* m = EncryptRequest(key, nullptr);
        m->src = StackUUID(src);
        if (i % 2 == 1) m->function = fn2;
        const int before = GrantedOnB();
        wComSession_MessageReceived(i % 2 == 1 ? second : server_, m, Now());
        // A total that hasn't moved means that the request was refused.
        refused += GrantedOnB() == before ? 1 : 0;
    }
    EXPECT_EQ(GrantedOnB(), wComSession_MaxGrantedSpawnsPerDevice);
    EXPECT_EQ(refused, kRequests - wComSession_MaxGrantedSpawnsPerDevice);
    // The answers of B stayed below the queue limit, so the refusals come from the bound on spawns
    // and not from a full queue.
    EXPECT_LT(b_.transport.queue.count, b_.transport.queueLimit);

    // Unheard for 10 s, the spawns end; a legitimate request is granted again.
    Advance(wComSession_SpawnTimeoutMS + 500);
    EXPECT_EQ(GrantedOnB(), 0);
    ASSERT_TRUE(Establish());
    EXPECT_EQ(server_->grantedSpawns.count, 1);
    // TearDown knows only client_ and server_, so this session has to be destroyed here.
    wComDevice_DestroySession(b_.device, second);
}

TEST_F(SecurityTest, PlainEncryptRequestIsIgnored) {
    // RSA_Encrypted stays unset: a session key must not arrive in the clear, so the request is
    // dropped with a warning and grants nothing.
    ComMessage* m = Held(ComMessage_Type_ServiceRequest);
    m->src = a_.id;
    m->function = fn_;
    m->channel = ch_;
    ComMessage_SetMethodString(m, "Encrypt");
    Buffer_AddUInt8(&m->buffer, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(wComSession_MessageReceived(server_, m, Now()), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Warning! Received non RSA encrypted message!"),
              std::string::npos);
    EXPECT_EQ(server_->grantedSpawns.count, 0);
}

TEST_F(SecurityTest, RemovingCallbacksCoversTheEncryptedSpawn) {
    ASSERT_TRUE(Establish());
    Heard heard;
    ASSERT_EQ(SendJSON("{}", &heard), 0);
    // The request went out through the encrypted spawn, but its callback is removed through the
    // outer session. It is found by its context, &heard; the service still runs, and the caller
    // hears neither RESPONSE nor REMOVED.
    wComSession_RemoveCallbacks(client_, &heard);
    Pump();
    EXPECT_EQ(service_.calls, 1);
    EXPECT_EQ(heard.responses, 0);
    EXPECT_EQ(heard.removed, 0);
}

TEST_F(SecurityTest, RequesterDisposedWhileItsEncryptIsUnderWayHearsNothing) {
    ASSERT_EQ(wComSession_Encrypt(client_), 0);
    // Work turns send the request (after the first keep-alive); its answer is still on the way.
    for (int i = 0; i < 5 && client_->encryptionState != wComSession_EncryptionState_Requesting; i++) {
        clock_.monotonicMS += 100;
        // Only A's transport works here. The request goes out, but the exchange cannot finish
        // before the session is destroyed.
        wComTransport_Work(&a_.transport, Now());
    }
    ASSERT_EQ(client_->encryptionState, wComSession_EncryptionState_Requesting);
    wComDevice_DestroySession(a_.device, client_);
    client_ = nullptr;
    Advance(2000);
    EXPECT_EQ(server_->grantedSpawns.count, 1) << "granted; it ends by its own time-out";
    // Together with the 2 s before, this is past the 10 s after which the unused spawn ends.
    Advance(10000);
    EXPECT_EQ(server_->grantedSpawns.count, 0);
}

TEST_F(SecurityTest, RemoteValidationChecksTheSignedChallenge) {
    EXPECT_EQ(wComSession_ValidateRemote(client_, 0, 500), wComSession_RemoteValidationState_Validating);
    // The second argument asks for a new validation. It has no effect while one is running, but
    // after a finished one it starts another, where 0 just returns the result at hand.
    EXPECT_EQ(wComSession_ValidateRemote(client_, 1, 500), wComSession_RemoteValidationState_Validating)
        << "no restart while one is under way";
    Pump();
    EXPECT_EQ(client_->validationState, wComSession_RemoteValidationState_Validated);
    EXPECT_EQ(clientEvents_.Count(wComSession_Event_RemoteValidated), 1);
    EXPECT_EQ(wComSession_ValidateRemote(client_, 0, 500), wComSession_RemoteValidationState_Validated);

    // A remote that signs with another key than the one on record fails.
    WriteSessionIdentity(kStackIdB, kKeyB2048Private, sizeof kKeyB2048Private);
    Auth_ClientKey* entry = nullptr;
    ASSERT_EQ(Auth_Client_AddKey(kStackIdB, 0, &entry), 0);  // the device signs with the new key
    std::filesystem::remove(CertPath(kStackIdB, "public"));
    // Writing C's identity is a way to get a public file that fits another private key. It is then
    // put in the place of B's, so B signs with one key while A checks with another.
    WriteSessionIdentity(kStackIdC, kKeyA1024Private, sizeof kKeyA1024Private);
    // copy_file fails if the target exists, so B's old public file had to be removed first.
    std::filesystem::copy_file(CertPath(kStackIdC, "public"), CertPath(kStackIdB, "public"));
    EXPECT_EQ(wComSession_ValidateRemote(client_, 1, 500), wComSession_RemoteValidationState_Validating);
    Pump();
    EXPECT_NE(client_->validationState, wComSession_RemoteValidationState_Validated);

    // A session without a remote has nobody to challenge, so validation ends in Error at once. It
    // was initialized on the stack and not created by the device, so the test disposes of it
    // itself.
    wComSession lone;
    ASSERT_EQ(wComSession_Initialize(&lone, a_.device, nullptr, &fn_, nullptr, nullptr), 0);
    EXPECT_EQ(wComSession_ValidateRemote(&lone, 0, 500), wComSession_RemoteValidationState_Error);
    wComSession_Dispose(&lone);
}

// Two sessions holding one AES key, as the two ends of an encrypted conversation.
class AesPairTest : public SecurityTest {
protected:
    void SetUp() override {
        SecurityTest::SetUp();
        ComValue fnU = StackUUID("3c9a1d2e-5f60-4b71-8c92-a3b4c5d6e7f8");
        // Each session has the other device as its fixed remote and the same function, so the two
        // address each other without any "Encrypt" exchange.
        ASSERT_EQ(wComDevice_CreateSession(a_.device, nullptr, &fnU, nullptr, &b_.id, &sender_), 0);
        ASSERT_EQ(wComDevice_CreateSession(b_.device, nullptr, &fnU, nullptr, &a_.id, &receiver_), 0);
        u8 key[32];
        for (int i = 0; i < 32; i++) key[i] = static_cast<u8>(i * 7);
        ASSERT_EQ(wComSession_SetEncryptionKey(sender_, key), 0);
        ASSERT_EQ(wComSession_SetEncryptionKey(receiver_, key), 0);
        // A key can be set once: a second attempt is refused with -1, even with the same bytes.
        EXPECT_EQ(wComSession_SetEncryptionKey(receiver_, key), -1);
    }
    void TearDown() override {
        // These two sessions have to go while their devices still exist, so they come before the
        // base class.
        wComDevice_DestroySession(a_.device, sender_);
        wComDevice_DestroySession(b_.device, receiver_);
        SecurityTest::TearDown();
    }
    wComSession* sender_ = nullptr;
    wComSession* receiver_ = nullptr;
};

TEST_F(AesPairTest, SessionHoldingAKeyKeepsAliveEveryTwoSecondsAfterItsFirstTen) {
    record_ = true;
    // In 20 s the last keep-alives fall at +12100, +14100, +16100 and +18100; the next would be at
    // +20100, after the end. With the eleven before them that makes 15.
    Advance(20000);
    int sender = 0;
    for (const WireFrame& w : wire_) {
        const ComMessage& h = w.header;
        // Other sessions of both devices send "CF" as well, so the function and the source have to
        // match before a frame counts for sender_.
        if (h.type == ComMessage_Type_Service && h.method.type == ComValue_Type_STRING &&
            strcmp(h.method.value.string, "CF") == 0 && ComValue_Compare(&h.function, &sender_->function) == 0 &&
            ComValue_Compare(&h.src, &a_.id) == 0) {
            sender++;
        }
    }
    // First work at +100: ten sends a second apart, one at +10100, then +12100 ... +18100.
    EXPECT_EQ(sender, 15);
}

TEST_F(AesPairTest, EmptyBodyTravelsAsIvAndOneBlockAndArrivesAsFifteenBytes) {
    ComMessage* m = nullptr;
    ASSERT_EQ(wComSession_CreateMessage(sender_, nullptr, ComMessage_Type_UnAck, "x", -1, &m), 0);
    ASSERT_EQ(wComSession_SendMessage(sender_, m, 1000, 1, nullptr, nullptr), 0);
    // 16 bytes of IV and one block of 16: even an empty body takes a whole block.
    EXPECT_EQ(m->buffer.length, 32u);
    EXPECT_EQ(m->cryptography.AES_Encrypted, 1);
    ComMessage* copy = nullptr;
    ASSERT_EQ(wComSession_DecryptMessage(receiver_, m, &copy), 0);
    // The body doesn't come back empty, so a receiver cannot tell from its length that nothing was
    // sent.
    EXPECT_EQ(copy->buffer.length, 15u);
    EXPECT_EQ(copy->cryptography.AES_Decrypted, 1);
    EXPECT_EQ(copy->cryptography.AES_Encrypted, 0);
    // A message that isn't encrypted gives 1 and needs no place for a copy, hence the null.
    EXPECT_EQ(wComSession_DecryptMessage(receiver_, copy, nullptr), 1);
    // The decrypted copy belongs to the caller.
    ComMessage_DisposePtr(&copy);
    // A session without a key cannot read it, and the message goes nowhere.
    Buffer_SetReadAddress(&m->buffer, 0);
    // server_ holds no key of its own. The -4 is told apart from the 1 above, and MessageReceived
    // drops the message on it.
    EXPECT_EQ(wComSession_DecryptMessage(server_, m, &copy), -4);
    EXPECT_EQ(wComSession_MessageReceived(server_, m, Now()), 0);
}

TEST_F(AesPairTest, EncryptedAnswerReachesTheCallerOnceAndDecrypted) {
    ComMessage* request = nullptr;
    ASSERT_EQ(wComSession_CreateMessage(sender_, nullptr, ComMessage_Type_Request, "Read", -1, &request), 0);
    Buffer_AddString(&request->buffer, "question");
    Heard heard;
    ASSERT_EQ(wComSession_SendMessage(sender_, request, 2000, 1, HeardCallback, &heard), 0);
    // The far side answers through its own key.
    ComMessage* answer = nullptr;
    ASSERT_EQ(wComDevice_CreateResponseMessage(b_.device, -1, request, &answer), 0);
    Buffer_AddBuffer(&answer->buffer, "the answer", 10);
    ASSERT_EQ(wComSession_SendMessage(receiver_, answer, 1000, 1, nullptr, nullptr), 0);
    EXPECT_EQ(answer->cryptography.AES_Encrypted, 1);
    // Hands the answer straight to the request's callback, without the link. The session's part of
    // it decrypts a copy and calls HeardCallback with that, and the result tells the caller that
    // the answer has been delivered already.
    const int result = ComMessage_EventCallback(request, ComMessage_Event_RESPONSE, answer, Now());
    EXPECT_EQ(heard.responses, 1) << "not again in its undecrypted form";
    ASSERT_EQ(heard.answers.size(), 1u);
    EXPECT_EQ(heard.answers[0], "the answer");
    EXPECT_EQ(result, wComSession_DecryptedDelivered);
    // An answer that cannot be decrypted reaches nobody.
    // The body is IV + one cipher block of "the answer" padded with six 0x06 bytes. XORing the
    // IV's last byte with 6 turns the last pad byte into 0, which is never valid padding
    // (flipping a cipher byte would leave valid padding about once in 256 runs).
    answer->buffer.storage[answer->buffer.length - 1 - 16] ^= 0x06;
    // The first decryption read the body to its end, so the read position has to go back before it
    // can be tried again.
    Buffer_SetReadAddress(&answer->buffer, 0);
    testing::internal::CaptureStdout();
    ComMessage_EventCallback(request, ComMessage_Event_RESPONSE, answer, Now());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("ComMessage_Event_DECRYPTION_ERROR"), std::string::npos);
    // Still the one answer from before: the damaged one showed up in the log but not at the
    // caller.
    EXPECT_EQ(heard.responses, 1);
}

}  // namespace
