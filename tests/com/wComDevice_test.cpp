// The device endpoint: identifiers, the choice between a whole and a segmented
// body, routing to sessions and to the layer above, the "Discover" answer and
// the "Sign" answer with its 16-byte rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "VanuCore/Libs/Encryption/ComKey.h"
#include "VanuCore/cloud/Auth_Client.h"
#include "VanuCore/com/ComPrivateKey.h"
#include "VanuCore/com/ComPublicKey.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComSegmentSender.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/com/wComTransport.h"
#include "VanuCore/com/wrap_key.h"
#include "tests/com/KeyFixtures.h"
#include "tests/com/TransportPair.h"
#include "tests/support/TestSupport.h"

namespace {

// Stands in for the link below: any message may carry 500 bytes. The device keeps a margin of 12
// under that, so a body of 488 bytes goes out whole and one of 489 is cut into segments.
int Room500(void*, ComMessage*) { return 500; }

// Counts what one session receives. The callback's context is the inbox itself, and its return
// value 1 reports the message as taken, which stops the device from offering it to the next
// session or to the layer above.
struct SessionInbox {
    int count = 0;
    static int Received(void* c, ComMessage*, u64) {
        static_cast<SessionInbox*>(c)->count++;
        return 1;
    }
};

// Builds a device on a transport with no real link below it. What the device sends stays in the
// transport's queue, where the tests read it, and what no session takes goes up to upper_.
class wComDeviceTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        clock_ = {1700000000000ull, 50000, 0};
        // The clock is handed over by address, so a test may change clock_ later and the code sees
        // it. It is installed before the transport and the device exist, so that they start on
        // this time.
        SystemClock_UseManual(&clock_);
        wComTransport_Initialize(&transport_);
        transport_.lower = {nullptr, nullptr, Room500};
        ComValue_Parse("UUID(3f2a910c-5b7e-4d11-8a02-c46e9d33705f)", &id_);
        ComValue_Parse("UUID(44444444-4444-4444-8444-444444444444)", &peer_);
        ASSERT_EQ(0, wComTransport_CreateDevice(&transport_, &id_, nullptr, &device_));
        // The second field is the context and the fourth the callback for received messages.
        // Without them a message that no session takes would have nowhere to go, and upper_.seen
        // could not tell routing up from dropping.
        device_->funcOut = {nullptr, &upper_, nullptr, Taker::Received, nullptr};
        upper_.device = device_;
    }
    void TearDown() override {
        // Sessions go first, while their device still exists; the transport then disposes of the
        // device. A test that ends a session or the device in another way must take its sessions
        // out of sessions_ beforehand.
        for (wComSession* s : sessions_) wComDevice_DestroySession(device_, s);
        wComTransport_Dispose(&transport_);
        Auth_Client_DisposeGlobal();
        // The manual clock is a member of the fixture, so the source is reset before the object
        // disappears, and only after everything that reads the time has been disposed of.
        SystemClock_SetSource(nullptr);
        TempFolderTest::TearDown();
    }
    // Creates a session from text values. A null text leaves the cleared value, which means the
    // session names no function, channel or remote. A null uuidText is passed on as it is, for
    // tests that don't care about the identifier. With a null inbox the session keeps the
    // callbacks it was created with.
    wComSession* AddSession(const char* uuidText, const char* function, const char* channel, const char* remote,
                            SessionInbox* inbox) {
        ComValue f, c, r;
        ComValue_Clear(&f);
        ComValue_Clear(&c);
        ComValue_Clear(&r);
        if (function) ComValue_Parse(function, &f);
        if (channel) ComValue_Parse(channel, &c);
        if (remote) ComValue_Parse(remote, &r);
        wComSession* s = nullptr;
        EXPECT_EQ(0, wComDevice_CreateSession(device_, uuidText, &f, &c, &r, &s));
        if (s != nullptr && inbox != nullptr) {
            s->funcOut.context = inbox;
            s->funcOut.MessageReceived = SessionInbox::Received;
        }
        sessions_.push_back(s);
        return s;
    }
    // Makes an outgoing message with a patterned body of exactly bodyLength bytes. With addressed
    // set to false the destination stays empty, which makes it a broadcast. Once the device
    // accepts the message it is no longer the test's to destroy; a refused one still is.
    ComMessage* Large(u32 type, u32 bodyLength, bool addressed = true) {
        ComMessage* m = nullptr;
        EXPECT_EQ(0, wComDevice_CreateMessage(device_, type, static_cast<int>(bodyLength) + 1, &m));
        const std::vector<u8> body = PatternBytes(bodyLength);
        Buffer_AddBuffer(&m->buffer, body.data(), bodyLength);
        if (addressed) m->dst = peer_;
        return m;
    }
    // A received message from the peer to this device.
    void Incoming(ComMessage* m, u32 type, const char* method) {
        // Sets up the message from scratch, so the same variable can be used again after
        // ComMessage_Dispose. The id 77 is there for answers to repeat, which is how a requester
        // matches them to its request.
        ComMessage_Initialize(m, type, -1);
        m->src = peer_;
        m->dst = id_;
        ComValue_Parse("UI16(77)", &m->id);
        if (method != nullptr) ComMessage_SetMethodString(m, method);
    }
    // The device's answers are appended to the transport's queue, so the tail is the one made
    // last. The message still belongs to the queue and must not be destroyed by the test.
    ComMessage* NewestQueued() { return static_cast<ComMessage*>(LinkedList_GetLast(&transport_.queue)); }

    SystemClockManual clock_;
    wComTransport transport_;
    wComDevice* device_ = nullptr;
    ComValue id_, peer_;
    Taker upper_;
    // The sessions TearDown has to destroy. Those made directly with wComDevice_CreateSession are
    // not listed here, so the test that makes them must see to their end.
    std::vector<wComSession*> sessions_;
};

// A null identifier makes the device choose its own. Two devices are needed to tell a random value
// from a fixed default, and the network identifier must stay unset because nobody assigned one.
TEST_F(wComDeviceTest, DevicesWithoutIdGetDifferentRandomUuids) {
    wComDevice* a = nullptr;
    wComDevice* b = nullptr;
    ASSERT_EQ(0, wComTransport_CreateDevice(&transport_, nullptr, nullptr, &a));
    ASSERT_EQ(0, wComTransport_CreateDevice(&transport_, nullptr, nullptr, &b));
    EXPECT_EQ(ComValue_Type_UUID, a->ownID.type);
    EXPECT_EQ(ComValue_Type_UUID, b->ownID.type);
    EXPECT_NE(0u, ComValue_Compare(&a->ownID, &b->ownID));
    EXPECT_EQ(ComValue_Type_NONE, a->networkID.type);
}

TEST_F(wComDeviceTest, WholeBodyUpToTheMarginThenSegmented) {
    // The largest body that still goes whole: 500 - 12 = 488 bytes. No segment sender may appear
    // for it.
    ComMessage* whole = Large(ComMessage_Type_Request, 500 - 12);
    EXPECT_EQ(0, wComDevice_SendMessage(device_, whole, 1000, 1));
    EXPECT_EQ(ComMessage_State_ENQUEUED, whole->state);
    EXPECT_EQ(0, device_->senders.count);

    // One byte more, 489, tips the choice to segments. The message is sent as UnAck on purpose,
    // because the type changes to Ack on the way; the 50 passed in comes out as a timeout of 100,
    // and tries is back at 0.
    ComMessage* big = Large(ComMessage_Type_UnAck, 500 - 12 + 1);
    EXPECT_EQ(0, wComDevice_SendMessage(device_, big, 50, 1));
    EXPECT_EQ(ComMessage_State_SEGMENTED, big->state);
    EXPECT_EQ(ComMessage_Type_Ack, big->type);  // the receiver confirms it
    EXPECT_EQ(100u, big->timeout);
    EXPECT_EQ(0, big->tries);
    EXPECT_EQ(clock_.monotonicMS, big->time);
    ASSERT_EQ(1, device_->senders.count);
    // The sender holds the very message that was passed in, not a copy, so it has to stay alive
    // while segments are sent. Segment identifiers of a new device begin at 1.
    auto* sender = static_cast<wComSegmentSender*>(LinkedList_GetFirst(&device_->senders));
    EXPECT_EQ(big, sender->large);
    EXPECT_EQ(1, sender->segmentID.value.ui16);
    EXPECT_EQ(1, wComDevice_SendMessage(device_, big, 1000, 1));  // not INIT any more

    // Segments need one known receiver to confirm them, so a large message without a destination
    // is refused with 3. The refusal comes before any change: the state is still INIT and the test
    // destroys the message itself.
    ComMessage* broadcast = Large(ComMessage_Type_Request, 600, false);
    EXPECT_EQ(3, wComDevice_SendMessage(device_, broadcast, 1000, 1));
    EXPECT_EQ(ComMessage_State_INIT, broadcast->state);
    wComDevice_DestroyMessage(device_, broadcast);

    // This one has a destination, so only the missing identifier of the device can cause the
    // refusal, now with 2. The identifier is put back afterwards so that the rest runs on a normal
    // device.
    ComMessage* anonymous = Large(ComMessage_Type_Request, 600);
    device_->ownID.type = ComValue_Type_NONE;
    EXPECT_EQ(2, wComDevice_SendMessage(device_, anonymous, 1000, 1));
    device_->ownID = id_;
    wComDevice_DestroyMessage(device_, anonymous);
}

TEST_F(wComDeviceTest, BodyLargerThanALinkWithoutRoomIsRefused) {
    // With a limit of 10 the margin of 12 would leave -2 bytes, so no segment could carry
    // anything. A body of 20 is therefore refused with -3 and left in INIT, while a body of 10,
    // which the link can take as it is, still goes out whole.
    transport_.lower.GetMaxSize = [](void*, ComMessage*) { return 10; };
    ComMessage* m = Large(ComMessage_Type_Request, 20);
    EXPECT_EQ(-3, wComDevice_SendMessage(device_, m, 1000, 1));
    EXPECT_EQ(ComMessage_State_INIT, m->state);
    ComMessage* small = Large(ComMessage_Type_Request, 10);
    EXPECT_EQ(0, wComDevice_SendMessage(device_, small, 1000, 1));
}

TEST_F(wComDeviceTest, FirstMatchingSessionTakesTheMessage) {
    SessionInbox first, second, encrypted, other;
    // Both sessions match equally well, so only the order of creation decides. The first returns 1
    // and the search ends there; without that stop one request would be handled twice.
    AddSession(nullptr, "STRING(Core)", "STRING(Services)", nullptr, &first);
    AddSession(nullptr, "STRING(Core)", "STRING(Services)", nullptr, &second);
    ComMessage m;
    Incoming(&m, ComMessage_Type_Request, "x");
    ComValue_Parse("STRING(Core)", &m.function);
    ComValue_Parse("STRING(Services)", &m.channel);
    EXPECT_EQ(1, wComDevice_MessageReceived(device_, &m, clock_.monotonicMS));
    EXPECT_EQ(1, first.count);
    EXPECT_EQ(0, second.count);
    ComMessage_Dispose(&m);
}

TEST_F(wComDeviceTest, EncryptedMessageReachesASessionWithoutChannel) {
    SessionInbox spawn, plain;
    // The session without a channel is created first, so it is also asked first. That makes the
    // second half of the test meaningful: the plain message has to pass it by to reach the other
    // one.
    AddSession(nullptr, "STRING(Core)", nullptr, nullptr, &spawn);
    AddSession(nullptr, "STRING(Core)", "STRING(Services)", nullptr, &plain);
    ComMessage m;
    Incoming(&m, ComMessage_Type_Request, "x");
    ComValue_Parse("STRING(Core)", &m.function);
    ComValue_Parse("STRING(Services)", &m.channel);
    // With the flag set, the session that names exactly this channel is skipped, although function
    // and channel both match.
    m.cryptography.AES_Encrypted = 1;
    EXPECT_EQ(1, wComDevice_MessageReceived(device_, &m, clock_.monotonicMS));
    EXPECT_EQ(0, plain.count);
    // The same message without the flag goes to the session with the channel. A session without a
    // channel does not match a plain message that names one, or it would have taken this message
    // first.
    m.cryptography.AES_Encrypted = 0;
    EXPECT_EQ(1, wComDevice_MessageReceived(device_, &m, clock_.monotonicMS));
    EXPECT_EQ(1, plain.count);
    ComMessage_Dispose(&m);
}

TEST_F(wComDeviceTest, UntakenServiceTypesAreDroppedOthersGoUp) {
    // The field upper is the running total of messages seen above, not the number for one case: 0,
    // 0, 1, 2. The order of the cases therefore matters.
    struct Case {
        u32 type;
        int result;
        size_t upper;
    };
    // There is no session at all here. The two service types end in the device with result 0,
    // whereas Request and UnAck are handed up and return the 1 of the layer above.
    const Case cases[] = {{ComMessage_Type_ServiceRequest, 0, 0}, {ComMessage_Type_Service, 0, 0},
                          {ComMessage_Type_Request, 1, 1}, {ComMessage_Type_UnAck, 1, 2}};
    for (const Case& c : cases) {
        ComMessage m;
        Incoming(&m, c.type, "Other");
        EXPECT_EQ(c.result, wComDevice_MessageReceived(device_, &m, clock_.monotonicMS)) << c.type;
        EXPECT_EQ(c.upper, upper_.seen.size()) << c.type;
        ComMessage_Dispose(&m);
    }
}

// A message a segment receiver put together is routed like any other, never
// into the receivers, even when it looks like a step.
TEST_F(wComDeviceTest, ReassembledMessageIsNeverTakenAsASegmentStep) {
    SessionInbox inbox;
    // Without function and channel this session matches the message below, which has neither, so
    // anything routed normally lands in the inbox.
    AddSession(nullptr, nullptr, nullptr, nullptr, &inbox);
    // The reassembled pass has to come first, because both counts carry over. It leaves 0
    // receivers and 1 message in the inbox; the second pass opens a receiver and the inbox stays
    // at 1.
    for (u8 reassembled : {1, 0}) {
        ComMessage m;
        Incoming(&m, ComMessage_Type_SegmentRequest, nullptr);
        ComValue_Parse("UI16(3)", &m.segment.id);
        m.segment.size = 5;
        // A body that the segment receivers accept, as the second pass shows by opening one. In
        // the first pass only the reassembled flag keeps it away from them.
        const u8 request[] = {1, ComMessage_Type_Request, ComValue_Type_UI16, 0, 7, 0, 0, 0x27, 0x10};
        Buffer_AddBuffer(&m.buffer, request, sizeof(request));
        m.reassembled = reassembled;
        EXPECT_EQ(1, wComDevice_MessageReceived(device_, &m, clock_.monotonicMS));
        EXPECT_EQ(reassembled ? 0 : 1, device_->receivers.count) << int(reassembled);
        EXPECT_EQ(1, inbox.count) << int(reassembled);
        ComMessage_Dispose(&m);
    }
}

TEST_F(wComDeviceTest, DiscoverListsSessionsForTheRequesterAndGoesOn) {
    SessionInbox inbox;
    ComValue_Parse("UUID(44444444-4444-4444-8444-444444444444)", &peer_);
    // Three sessions that differ in their remote: none, the requester and somebody else. The
    // answer must list the first two and leave out the third, so a requester doesn't learn of
    // sessions held for others.
    AddSession("aaaaaaaa-0000-4000-8000-000000000001", "STRING(Core)", "UI8(0)", nullptr, &inbox);
    AddSession("aaaaaaaa-0000-4000-8000-000000000002", "STRING(Core)", "UI8(1)",
               "UUID(44444444-4444-4444-8444-444444444444)", nullptr);
    AddSession("aaaaaaaa-0000-4000-8000-000000000003", "STRING(Core)", "UI8(2)",
               "UUID(55555555-5555-4555-8555-555555555555)", nullptr);
    ComMessage m;
    Incoming(&m, ComMessage_Type_ServiceRequest, "Discover");
    ComValue_Parse("STRING(Core)", &m.function);
    ComValue_Parse("UI8(0)", &m.channel);
    // A service request that no session takes returns 0, so the 1 shows that answering does not
    // use up the message: it went on to the session with channel UI8(0).
    EXPECT_EQ(1, wComDevice_MessageReceived(device_, &m, clock_.monotonicMS));  // and it still reached the session

    ComMessage* answer = NewestQueued();
    ASSERT_NE(nullptr, answer);
    ASSERT_EQ(ComMessage_Type_ServiceResponse, answer->type);
    EXPECT_EQ(0u, ComValue_Compare(&answer->dst, &peer_));
    EXPECT_EQ(77, answer->id.value.ui16);
    // version, own id, name "", area "", then per session: uuid, function, channel.
    ByteBuilder want;
    // The expected bytes are built by hand instead of with the device's own writer, so a change of
    // the wire layout shows up here. Comparing hex text makes a mismatch readable in the test
    // output.
    want.U8(1).Raw(id_.value.uuid, 16).U8(0).U8(0);
    const u8 s1[16] = {0xaa, 0xaa, 0xaa, 0xaa, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 1};
    const u8 s2[16] = {0xaa, 0xaa, 0xaa, 0xaa, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 2};
    want.Raw(s1, 16).U8(ComValue_Type_STRING).Text("Core").U8(0).U8(ComValue_Type_UI8).U8(0);
    want.Raw(s2, 16).U8(ComValue_Type_STRING).Text("Core").U8(0).U8(ComValue_Type_UI8).U8(1);
    EXPECT_EQ(ToHex(want.b.data(), want.b.size()), ToHex(answer->buffer.storage, answer->buffer.length));
    ComMessage_Dispose(&m);
}

TEST_F(wComDeviceTest, SignRefusesOtherVersionsAndOtherChallengeSizes) {
    SessionInbox inbox;
    AddSession(nullptr, nullptr, nullptr, nullptr, &inbox);
    // Taken before the first request, so the check at the end covers the refused version as well
    // as the refused sizes.
    const int queued = transport_.queue.count;
    ComMessage m;
    Incoming(&m, ComMessage_Type_ServiceRequest, "Sign");
    Buffer_AddUInt8(&m.buffer, 2);
    Buffer_AddUInt8(&m.buffer, 16);
    for (int i = 0; i < 16; i++) Buffer_AddUInt8(&m.buffer, static_cast<u8>(i));
    // The session above would take anything, so a result of 0 means the message was not even
    // offered to it. A wrong version stops the message, whereas a wrong size below only prevents
    // the answer.
    EXPECT_EQ(0, wComDevice_MessageReceived(device_, &m, clock_.monotonicMS));  // version 2 ends it here
    ComMessage_Dispose(&m);

    // 15 and 17 lie right beside the permitted 16, and 255 is the most the length byte can
    // express. Each body really has the length it states, so the size rule alone causes the
    // refusal.
    const int sizes[] = {10, 15, 17, 255};
    for (int n : sizes) {
        Incoming(&m, ComMessage_Type_ServiceRequest, "Sign");
        Buffer_AddUInt8(&m.buffer, 1);
        Buffer_AddUInt8(&m.buffer, static_cast<u8>(n));
        for (int i = 0; i < n; i++) Buffer_AddUInt8(&m.buffer, static_cast<u8>(i));
        EXPECT_EQ(1, wComDevice_MessageReceived(device_, &m, clock_.monotonicMS)) << n;
        ComMessage_Dispose(&m);
    }
    EXPECT_EQ(queued, transport_.queue.count);  // nothing signed, but routed on (result 1)
}

TEST_F(wComDeviceTest, SignAnswersASixteenByteChallengeWithAVerifiableSignature) {
    const char* idText = "3f2a910c-5b7e-4d11-8a02-c46e9d33705f";
    ComPrivateKey rec;
    ASSERT_EQ(0, ComPrivateKey_Initialize(&rec, nullptr));
    // The key is generated for the same identifier SetUp gives the device. The record is never
    // passed to the device, so this identifier is the only link between the two.
    ASSERT_EQ(0, ComPrivateKey_Generate(&rec, 1, idText));
    ComPublicKey pub;
    ComPublicKey_Initialize(&pub, nullptr);
    // The public half is taken out here and kept in the test, independent of the stored record, to
    // check the signature later.
    ASSERT_EQ(0, ComPrivateKey_ExportPublicKey(&rec, &pub));
    u8 wrap[32];
    for (int i = 0; i < 32; i++) wrap[i] = static_cast<u8>(i * 3 + 1);
    // The wrap key is stored for the identifier before the record is locked, and the record is
    // saved in its locked form. The global client starts last, when everything it needs to find is
    // already in the temporary folder.
    ASSERT_EQ(0, wrap_key_write(idText, wrap));
    ASSERT_EQ(0, ComPrivateKey_Lock(&rec));
    ASSERT_EQ(0, ComPrivateKey_Save(&rec));
    ASSERT_EQ(0, Auth_Client_InitializeGlobal());

    u8 challenge[16];
    for (int i = 0; i < 16; i++) challenge[i] = static_cast<u8>(0xC0 + i);
    ComMessage m;
    Incoming(&m, ComMessage_Type_ServiceRequest, "Sign");
    Buffer_AddUInt8(&m.buffer, 1);
    Buffer_AddUInt8(&m.buffer, 16);
    Buffer_AddBuffer(&m.buffer, challenge, 16);
    // No session exists in this test, so the return value says nothing about signing; the answer
    // in the queue is what counts.
    wComDevice_MessageReceived(device_, &m, clock_.monotonicMS);
    ComMessage_Dispose(&m);

    ComMessage* answer = NewestQueued();
    ASSERT_NE(nullptr, answer);
    ASSERT_EQ(ComMessage_Type_ServiceResponse, answer->type);
    // The answer is a zero byte, a length byte of 128 and then the 128 bytes of the signature, 130
    // in total. The signature therefore starts at offset 2.
    ASSERT_EQ(2u + 128u, answer->buffer.length);
    EXPECT_EQ(0, answer->buffer.storage[0]);
    EXPECT_EQ(128, answer->buffer.storage[1]);
    ComKey* key = ComPublicKey_GetKey(&pub);
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(0, ComKey_VerifySignature(key, challenge, 16, answer->buffer.storage + 2, 128));
    // Flipping a single bit of the challenge must make the same signature fail. Without this
    // counter-check a verification that accepts everything would pass the test too.
    challenge[0] ^= 1;
    EXPECT_NE(0, ComKey_VerifySignature(key, challenge, 16, answer->buffer.storage + 2, 128));
    ComPublicKey_Dispose(&pub);
    ComPrivateKey_Dispose(&rec);
}

TEST_F(wComDeviceTest, SetNetworkIdMakesEverySessionSendItsKeepAlive) {
    wComSession* a = AddSession(nullptr, "STRING(A)", nullptr, nullptr, nullptr);
    wComSession* b = AddSession(nullptr, "STRING(B)", nullptr, nullptr, nullptr);
    // Two different values other than zero, so that the zeros below can only come from
    // wComDevice_SetNetworkID, and for both sessions rather than just the first.
    a->keepAliveTime = 123456;
    b->keepAliveTime = 654321;
    ComValue net;
    ComValue_Parse("UI8(3)", &net);
    wComDevice_SetNetworkID(device_, &net);
    EXPECT_EQ(0u, a->keepAliveTime);
    EXPECT_EQ(0u, b->keepAliveTime);
    EXPECT_EQ(0u, ComValue_Compare(&net, &device_->networkID));
}

// A released spawn that granted spawns of its own takes them along when the
// device's work disposes it; the walk must not step onto them afterwards.
TEST_F(wComDeviceTest, SpawnDisposedInWorkTakesItsOwnSpawnsAlongSafely) {
    wComSession* parent = AddSession(nullptr, "STRING(P)", nullptr, nullptr, nullptr);
    ComValue outerFn, innerFn;
    ComValue_Parse("UUID(11111111-1111-4111-8111-111111111111)", &outerFn);
    ComValue_Parse("UUID(22222222-2222-4222-8222-222222222222)", &innerFn);
    wComSession* outer = nullptr;
    wComSession* inner = nullptr;
    // Each spawn is tied in twice: it is in the grantedSpawns of the session above it and its
    // parent field points back. Both are needed for a disposal to run from outer down to inner and
    // to leave no entry behind in parent.
    ASSERT_EQ(0, wComDevice_CreateSession(device_, nullptr, &outerFn, nullptr, &peer_, &outer));
    ASSERT_EQ(0, LinkedList_AddLast(&parent->grantedSpawns, outer));
    outer->parent = parent;
    ASSERT_EQ(0, wComDevice_CreateSession(device_, nullptr, &innerFn, nullptr, &peer_, &inner));
    ASSERT_EQ(0, LinkedList_AddLast(&outer->grantedSpawns, inner));
    inner->parent = outer;
    // Releasing only marks the end of outer; the disposal happens in wComDevice_Work. inner was
    // created after outer, so it is the next session the walk would visit, and it disappears while
    // outer is being disposed of.
    wComSession_ReleaseSpawn(parent, outer);
    wComDevice_Work(device_, clock_.monotonicMS);
    ASSERT_EQ(1, device_->sessions.count);
    EXPECT_EQ(parent, device_->sessions.head->item);
    EXPECT_EQ(0, parent->grantedSpawns.count);
}

TEST_F(wComDeviceTest, CleanupDetachesSessions) {
    wComSession* s = AddSession(nullptr, "STRING(A)", nullptr, nullptr, nullptr);
    // Emptied first, because TearDown would otherwise destroy the session through a device that is
    // already gone.
    sessions_.clear();
    wComDevice* d = device_;
    // Works on a copy of the pointer, since the function takes its address. The device is then
    // cleaned up in the transport's work step, which cuts the session loose but leaves it alive,
    // so the test disposes of it.
    wComTransport_RemoveDevice(&transport_, &d);
    wComTransport_Work(&transport_, clock_.monotonicMS);
    EXPECT_EQ(nullptr, s->device);
    wComSession_Dispose(s);
    device_ = nullptr;
}

}  // namespace
