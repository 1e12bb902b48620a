/*
 * Checks a network layer that turns a message into header bytes plus body and back again,
 * comparing the exact bytes, return codes and clock changes. The tests stand in for both
 * neighbours: raw payloads are fed in from below through Receive, while an Upper record plays the
 * layer above, storing what it is handed and supplying at most one message when asked. The fixture
 * joins layer, Upper and a manual clock before each test, so parsed fields are read from upper_
 * and time updates from clock_. Building needs none of that traffic and writes straight into a
 * second Msg.
 */
#include "VanuCore/com/wComNetwork.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VanuCore/core/SystemTime.h"

namespace {

using Bytes = std::vector<u8>;

// Parses a literal such as UI8(7) into a value. A literal that does not parse is recorded as a
// failure but does not stop the test, so the value is cleared first and still returned.
ComValue V(const char* text) {
    ComValue v;
    ComValue_Clear(&v);
    EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
    return v;
}

// A message whose body is attached to a vector the test owns.
struct Msg {
    // The message points into storage, so storage must not be resized or moved while m is in use.
    // The default of 600 bytes is above the 500-byte payload limit, which lets tests reach that
    // limit before the buffer itself runs out.
    explicit Msg(size_t capacity = 600) : storage(capacity) {
        ComMessage_Clear(&m);
        Buffer_Set(&m.buffer, storage.data(), static_cast<u32>(storage.size()));
    }
    // Replaces the earlier content, so one Msg can carry several payloads in turn. The append is
    // skipped for an empty vector because its data() may be null.
    void Load(const Bytes& bytes) {
        Buffer_Reset(&m.buffer);
        if (!bytes.empty()) Buffer_AddBuffer(&m.buffer, bytes.data(), static_cast<u32>(bytes.size()));
    }
    // Counts from the start of storage whatever has been read, whereas Unread starts at the read
    // position. After a 10-byte payload with an 8-byte header is parsed, Unread gives the last 2
    // bytes.
    Bytes Written() const { return Bytes(m.buffer.storage, m.buffer.storage + m.buffer.length); }
    Bytes Unread() const { return Bytes(m.buffer.readPtr, m.buffer.readPtr + m.buffer.unread); }
    std::vector<u8> storage;
    ComMessage m;
};

struct Upper {
    int result = 1;
    int calls = 0;
    u64 time = 0;
    Bytes body;
    // A plain struct copy, so its buffer still refers to the receiving Msg's storage. Compare
    // bodies through the separate copy in body, which survives the next Load.
    ComMessage last;
    // for NextMessage
    bool have = false;
    ComMessage next;
    Bytes nextBody;
};

// Copies the unread part of the buffer, which is the body alone because the header has been
// consumed by then. The return value comes from result, letting a test choose the answer of the
// layer above.
int UpperReceived(void* c, ComMessage* m, u64) {
    auto* u = static_cast<Upper*>(c);
    u->calls++;
    u->time = m->time;
    u->body.assign(m->buffer.readPtr, m->buffer.readPtr + m->buffer.unread);
    u->last = *m;
    return u->result;
}

int UpperNext(void* c, ComMessage* out, u64) {
    auto* u = static_cast<Upper*>(c);
    if (!u->have) return 0;
    // Each message is given out once; a test must set have again before the next one.
    u->have = false;
    ComMessage_Set(out, &u->next);
    Buffer_AddBuffer(&out->buffer, u->nextBody.data(), static_cast<u32>(u->nextBody.size()));
    return 1;
}

class NetworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        wComNetwork_Initialize(&net_);
        net_.funcOut.context = &upper_;
        net_.funcOut.MessageReceived = UpperReceived;
        net_.funcOut.NextMessage = UpperNext;
        // The clock starts at 1000000000000 ms, far from the times the tests send, so an accepted
        // update is easy to see.
        clock_ = {1000000000000ull, 500, 0};
        SystemClock_UseManual(&clock_);
    }
    // The clock source points at clock_, a fixture member, so it must be detached before the
    // fixture is destroyed.
    void TearDown() override { SystemClock_SetSource(nullptr); }
    int Receive(const Bytes& payload, u64 now = 777) {
        in_.Load(payload);
        return wComNetwork_MessageReceived(&net_, &in_.m, now);
    }

    wComNetwork net_;
    Upper upper_;
    SystemClockManual clock_;
    Msg in_;
};

// A time message: Service, only sequence NONE and method "UTC", then the time body.
Bytes TimeMessage(const Bytes& body) {
    // The second byte says which fields follow: 0x02 for the sequence and 0x80 for the method make
    // 0x82. The 0x00 after the seven fixed bytes is the NONE sequence, and 0x0C marks a
    // zero-terminated string.
    Bytes b = {0x01, 0x82, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00, 0x0C, 'U', 'T', 'C', 0x00};
    for (u8 x : body) b.push_back(x);  // (insert of an empty range trips a -O2 bounds warning)
    return b;
}

}  // namespace

TEST_F(NetworkTest, BuildsTheReferenceServiceMessage) {
    Msg src, out;
    src.m.type = ComMessage_Type_Service;
    src.m.proto = ComMessage_ProtoType_WCOM;
    src.m.function = V("STRING(Core)");
    ASSERT_EQ(0, wComNetwork_BuildMessage(&net_, &out.m, &src.m));
    // The flags are 0x02 for the sequence plus 0x20 for the function. The sequence is written as a
    // single 0x00 even though none was set, and hops goes out as 0 + 1.
    EXPECT_EQ((Bytes{0x01, 0x22, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00, 0x0C, 0x43, 0x6F, 0x72, 0x65, 0x00}), out.Written());
}

TEST_F(NetworkTest, BuildsEveryFieldInOrderAndParsesItBack) {
    Msg src, out;
    src.m.type = ComMessage_Type_Request;
    src.m.proto = ComMessage_ProtoType_WCOM;
    src.m.content = ComMessage_Content_JSON;
    src.m.hops = 255;
    src.m.highSpeed = 1;
    src.m.id = V("UI16(258)");
    src.m.sequence = V("UI64(9)");
    src.m.network = V("UI8(7)");
    src.m.src = V("UI8(1)");
    src.m.dst = V("UI8(2)");
    src.m.function = V("STRING(F)");
    src.m.channel = V("UI8(3)");
    ComMessage_SetMethodString(&src.m, "M");
    src.m.segment.id = V("UI8(4)");
    src.m.segment.address = 0x01020304;
    src.m.segment.size = 0x0A0B0C0D;
    src.m.cryptography.RSA_Signed = 1;
    src.m.cryptography.AES_Encrypted = 1;
    src.m.cryptography.RSA_Validated = 1;  // never sent
    src.Load({0xDE, 0xAD});
    // Moves the read position past 0xDE. Both body bytes must still appear in the output, so
    // building may not start from the read position.
    Buffer_ForwardRead(&src.m.buffer, 1);  // the whole written body is sent

    ASSERT_EQ(0, wComNetwork_BuildMessage(&net_, &out.m, &src.m));
    const Bytes expected = {0x01, 0xFF, 0x07, 0x00, 0x08, 0x01, 0x02,          // fixed, hops 255+1 = 0
                            0x02, 0x01, 0x02,                                    // id UI16 258
                            0x04, 0, 0, 0, 0, 0, 0, 0, 9,                        // sequence UI64 9
                            0x01, 7, 0x01, 1, 0x01, 2,                           // network, src, dst
                            0x0C, 'F', 0, 0x01, 3, 0x0C, 'M', 0,                 // function, channel, method
                            0x01, 4, 0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D,  // segment
                            0x01, 0x05,                                          // security
                            0xDE, 0xAD};
    EXPECT_EQ(expected, out.Written());
    // The header size leaves out the two body bytes: 47 bytes written, 45 of them header.
    EXPECT_EQ(static_cast<int>(expected.size()) - 2, wComNetwork_GetHeaderSize(&src.m));

    ASSERT_EQ(1, Receive(expected));
    const ComMessage& r = upper_.last;
    EXPECT_EQ(0, r.hops);
    EXPECT_EQ(ComMessage_Type_Request, r.type);
    EXPECT_EQ(ComMessage_Content_JSON, r.content);
    EXPECT_EQ(1, r.highSpeed);
    for (auto [a, b] : {std::pair{&r.id, &src.m.id}, {&r.sequence, &src.m.sequence}, {&r.network, &src.m.network},
                        {&r.src, &src.m.src}, {&r.dst, &src.m.dst}, {&r.function, &src.m.function},
                        {&r.channel, &src.m.channel}, {&r.method, &src.m.method}, {&r.segment.id, &src.m.segment.id}}) {
        EXPECT_EQ(0u, ComValue_Compare(a, b)) << ComValue_ToString(a);
    }
    EXPECT_EQ(0x01020304u, r.segment.address);
    EXPECT_EQ(0x0A0B0C0Du, r.segment.size);
    EXPECT_EQ(1, r.cryptography.RSA_Signed);
    EXPECT_EQ(0, r.cryptography.RSA_Encrypted);
    EXPECT_EQ(1, r.cryptography.AES_Encrypted);
    EXPECT_EQ(0, r.cryptography.RSA_Validated);
    EXPECT_EQ((Bytes{0xDE, 0xAD}), upper_.body);
    EXPECT_EQ(777u, upper_.time);
}

// With 2 in both fields the third byte stays 0x00, and no security section is added after the
// sequence.
TEST_F(NetworkTest, FlagsAreSetOnlyForValuesOfExactlyOne) {
    Msg src, out;
    src.m.highSpeed = 2;
    src.m.cryptography.RSA_Encrypted = 2;
    ASSERT_EQ(0, wComNetwork_BuildMessage(&net_, &out.m, &src.m));
    EXPECT_EQ((Bytes{0x01, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}), out.Written());
}

TEST_F(NetworkTest, BuildReportsTheFieldThatDoesNotFit) {
    Msg src;
    src.m.function = V("STRING(Core)");
    Msg tiny(8);  // the seven fixed bytes and the absent sequence, no more
    EXPECT_EQ(-4, wComNetwork_BuildMessage(&net_, &tiny.m, &src.m));
    // The header takes 14 of the 20 bytes, leaving 6 for a 10-byte body, so the failure comes at
    // the body and is also printed.
    Msg small(20);
    src.Load(Bytes(10, 0x42));
    testing::internal::CaptureStdout();
    EXPECT_EQ(-14, wComNetwork_BuildMessage(&net_, &small.m, &src.m));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find("wComNetwork_BuildMessage.Buffer_AddBuffer._Src->buffer.m_Data: -1")) << log;
}

TEST_F(NetworkTest, BuildRefusesMoreThanOneFramePayload) {
    Msg src, out;
    src.Load(Bytes(492, 0x11));  // 8 header bytes + 492 = 500 fits
    EXPECT_EQ(0, wComNetwork_BuildMessage(&net_, &out.m, &src.m));
    EXPECT_EQ(500u, out.m.buffer.length);
    Msg out2;
    src.Load(Bytes(493, 0x11));
    EXPECT_EQ(-15, wComNetwork_BuildMessage(&net_, &out2.m, &src.m));
    // Nothing may be left in the output after a refusal. The buffer has room for all 501 bytes, so
    // it is the payload limit that refuses them.
    EXPECT_EQ(0u, out2.m.buffer.length);
}

TEST_F(NetworkTest, MalformedHeadersGiveTheirCodes) {
    struct Case {
        Bytes payload;
        int expected;
        const char* why;
    };
    // Each negative code names the point where parsing stopped, and most rows end or go wrong
    // right at that field, with everything before it valid. An empty payload and version 0 are not
    // errors but give 0, the same as a message nobody took.
    const Case cases[] = {
        {{}, 0, "empty"},
        {{0x00, 0x22}, 0, "version 0"},
        {{0x01}, -1, "only the version"},
        {{0x01, 0x00, 0x00}, -2, "three bytes"},
        {{0x01, 0x00, 0x00, 0x01, 0x01, 0x01, 0x03}, -3, "content 3"},
        {{0x01, 0x01, 0x00, 0x01, 0x01, 0x01, 0x00}, -4, "id announced, missing"},
        {{0x01, 0x06, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00}, -6, "network announced, body ends"},
        {{0x01, 0x82, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00, 0x0C, 'a'}, -11, "method without terminator"},
        {{0x01, 0x02, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00}, -12, "segment missing"},
        {{0x01, 0x02, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x01, 0x01, 0, 0, 0}, -13, "segment address short"},
        {{0x01, 0x02, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x01, 0x01, 0, 0, 0, 0, 0}, -14, "segment size short"},
        {{0x01, 0x02, 0x04, 0x01, 0x01, 0x01, 0x00, 0x00}, -15, "security marker missing"},
        {{0x01, 0x02, 0x04, 0x01, 0x01, 0x01, 0x00, 0x00, 0x02, 0x00}, -16, "security marker not 1"},
        {{0x01, 0x02, 0x04, 0x01, 0x01, 0x01, 0x00, 0x00, 0x01}, -17, "security bits missing"},
        {{0x01, 0x02, 0x04, 0x01, 0x01, 0x01, 0x00, 0x00, 0x01, 0x08}, -18, "security bit 3"},
        {{0x02, 0x02, 0x00, 0x03, 0x05, 0x01, 0x00, 0x00}, 1, "version 2 is read as 1"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, Receive(c.payload)) << c.why;
}

TEST_F(NetworkTest, ReceivedHopsAreKeptAndUnreadBodyFollowsTheHeader) {
    ASSERT_EQ(1, Receive({0x01, 0x02, 0x00, 0x03, 0x05, 0x01, 0x00, 0x00, 0xAB, 0xCD}));
    // Hops is raised only when a message is built, so a received 3 stays 3.
    EXPECT_EQ(3, upper_.last.hops);
    EXPECT_EQ(ComMessage_Type_UnAck, upper_.last.type);
    EXPECT_EQ((Bytes{0xAB, 0xCD}), upper_.body);
    EXPECT_EQ((Bytes{0xAB, 0xCD}), in_.Unread());
}

TEST_F(NetworkTest, ResultFollowsTheLayerAbove) {
    const Bytes p = {0x01, 0x02, 0x00, 0x00, 0x05, 0x01, 0x00, 0x00};
    upper_.result = 0;
    EXPECT_EQ(0, Receive(p));
    // Only an answer of exactly 1 counts as taken; 5 gives 0, as does having no callback at all.
    upper_.result = 5;
    EXPECT_EQ(0, Receive(p));
    net_.funcOut.MessageReceived = nullptr;
    EXPECT_EQ(0, Receive(p));
}

TEST_F(NetworkTest, CloudTimeMessageSetsTheClock) {
    net_.isCloud = 1;
    testing::internal::CaptureStdout();
    // Form 0x01 carries a big-endian double and form 0x02 a big-endian u64, both in milliseconds.
    EXPECT_EQ(1, Receive(TimeMessage({0x01, 0x42, 0x78, 0xbc, 0xfe, 0x56, 0x80, 0x00, 0x00})));  // 1.7e12
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(1700000000000ull, clock_.realtimeMS);
    EXPECT_NE(std::string::npos, log.find("Updated UTC from server 1700000000000.000000")) << log;
    // The message is consumed here: the caller gets 1, yet the layer above is never called.
    EXPECT_EQ(0, upper_.calls);

    // Within a second of the clock: left alone.
    EXPECT_EQ(1, Receive(TimeMessage({0x02, 0x00, 0x00, 0x01, 0x8b, 0xcf, 0xe5, 0x68, 0x7b})));  // u64 ...123
    EXPECT_EQ(1700000000000ull, clock_.realtimeMS);
    // This time is 5123 ms ahead of the clock, so it is applied; the one before was only 123 ms
    // ahead.
    EXPECT_EQ(1, Receive(TimeMessage({0x02, 0x00, 0x00, 0x01, 0x8b, 0xcf, 0xe5, 0x7c, 0x03})));  // u64 ...5123
    EXPECT_EQ(1700000005123ull, clock_.realtimeMS);
}

TEST_F(NetworkTest, TimeMessageWithUnusableValueIsConsumedWithoutEffect) {
    net_.isCloud = 1;
    const u64 before = clock_.realtimeMS;
    const Bytes bodies[] = {
        {0x03, 0, 0, 0, 0, 0, 0, 0, 0},                       // unknown form
        {},                                                   // no form byte
        {0x01, 0x42, 0x78},                                   // short double
        {0x01, 0x7f, 0xf8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // NaN
        {0x01, 0xbf, 0xf0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // -1.0
        {0x01, 0x7f, 0xf0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // infinity
        {0x01, 0x44, 0x15, 0xaf, 0x1d, 0x78, 0xb5, 0x8c, 0x40},  // 1e20, past u64
    };
    // Every body still returns 1, so a bad time is swallowed rather than passed up. NaN, negative,
    // infinite and too large doubles matter because converting them to u64 is undefined in C++.
    for (const Bytes& b : bodies) {
        EXPECT_EQ(1, Receive(TimeMessage(b)));
        EXPECT_EQ(before, clock_.realtimeMS);
    }
    EXPECT_EQ(0, upper_.calls);
}

TEST_F(NetworkTest, TimeMessageOffTheCloudNetworkIsIgnored) {
    ASSERT_EQ(0, net_.isCloud);
    const u64 before = clock_.realtimeMS;
    // The same bytes set the clock when isCloud is 1. Without it they are still consumed and not
    // handed up.
    EXPECT_EQ(1, Receive(TimeMessage({0x01, 0x42, 0x78, 0xbc, 0xfe, 0x56, 0x80, 0x00, 0x00})));
    EXPECT_EQ(before, clock_.realtimeMS);
    EXPECT_EQ(0, upper_.calls);
}

TEST_F(NetworkTest, TimeMethodWithANetworkIsAnOrdinaryMessage) {
    net_.isCloud = 1;
    const u64 before = clock_.realtimeMS;
    // 0x86 adds the network bit 0x04, and 0x01, 0x05 is the network value. The method name alone
    // therefore does not make a time message; the network must be absent too.
    const Bytes p = {0x01, 0x86, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00, 0x01, 0x05, 0x0C, 'U', 'T', 'C', 0x00, 0x02};
    EXPECT_EQ(1, Receive(p));
    EXPECT_EQ(1, upper_.calls);
    EXPECT_EQ(before, clock_.realtimeMS);
}

TEST_F(NetworkTest, MaxSizeCountsTheHeader) {
    Msg m;
    m.m.function = V("STRING(Core)");
    m.m.dst = V("UUID(b3c99a29-8a48-4cd1-8236-475447509b44)");
    // The 9 is a sequence of one type byte and eight value bytes, although the test set none.
    EXPECT_EQ(461, wComNetwork_GetMaxSize(&net_, &m.m));  // 500 - (7 + 9 + 6 + 17)
    // Asking for the size changes the message: it now holds a UI64 sequence, so the space counted
    // for it matches what will be sent.
    EXPECT_EQ(ComValue_Type_UI64, m.m.sequence.type);
    // A lower limit of 20 is less than the 39 header bytes, and the result stops at 0 instead of
    // going negative.
    net_.lower.GetMaxSize = [](void*, ComMessage*) { return 20; };
    EXPECT_EQ(0, wComNetwork_GetMaxSize(&net_, &m.m));
}

TEST_F(NetworkTest, NextMessageFramesWhatTheLayerAboveGives) {
    Msg out;
    EXPECT_EQ(0, wComNetwork_NextMessage(&net_, &out.m, 1));
    ComMessage_Clear(&upper_.next);
    upper_.next.type = ComMessage_Type_Service;
    upper_.next.proto = ComMessage_ProtoType_WCOM;
    upper_.next.function = V("STRING(Core)");
    upper_.nextBody = {0x99};
    upper_.have = true;
    ASSERT_EQ(1, wComNetwork_NextMessage(&net_, &out.m, 1));
    EXPECT_EQ((Bytes{0x01, 0x22, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00, 0x0C, 'C', 'o', 'r', 'e', 0x00, 0x99}),
              out.Written());

    // A body that leaves no room for the header is refused, not framed.
    upper_.nextBody = Bytes(500, 0x01);
    // The 14-byte header from the earlier fields plus 500 body bytes makes 514, over the limit of
    // 500.
    upper_.have = true;
    Msg out2;
    testing::internal::CaptureStdout();
    // The caller sees the same 0 as when nothing is waiting; only the log tells the two apart. The
    // message has already been taken from the layer above, so it is not offered again.
    EXPECT_EQ(0, wComNetwork_NextMessage(&net_, &out2.m, 1));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find("wComNetwork_NextMessage.wComNetwork_BuildMessage: -15")) << log;
    EXPECT_EQ(0u, out2.m.buffer.length);
}

TEST(wComNetworkRecord, InitializePtrAndDisposePtr) {
    wComNetwork* n = nullptr;
    ASSERT_EQ(0, wComNetwork_InitializePtr(&n));
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(0, n->debugLevel);
    EXPECT_EQ(0, n->isCloud);
    wComNetwork_DisposePtr(&n);
    EXPECT_EQ(nullptr, n);
    // Disposing a pointer that is already null must be harmless, which the first call ensures by
    // setting it to null.
    wComNetwork_DisposePtr(&n);
}
