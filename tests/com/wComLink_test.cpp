/*
 * Drives a single serial link without a terminal: bytes come from memory, and the tests check the
 * frames written, the payloads handed up and the reported states. The first tests look only at how
 * a buffer becomes a frame, the next feed damaged streams to the parser, and the rest step the
 * link through time. Most of the time is passed in as an argument, but the first deadline comes
 * from the clock, so the manual clock has to be set before a link is initialized. Expected frames
 * come from a separate builder in the test kit, which is itself checked against fixed bytes.
 */
#include "VanuCore/com/wComLink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "VanuCore/core/SystemTime.h"
#include "tests/support/FrameTestKit.h"

namespace {

// The memory line. Reading moves pos through in, at most chunk bytes per call, while everything
// written collects in out. A test that puts new bytes into in after some were read must also set
// pos back to 0. The default writeLimit is far above a frame, so writes are complete unless a test
// lowers it.
struct Carrier {
    Bytes in;
    size_t pos = 0;
    size_t chunk = 512;
    Bytes out;
    int writeLimit = 1 << 20;
    int connectResult = 0;
    int connects = 0;
    int disconnects = 0;
};

int CarrierConnect(void* c) {
    auto* k = static_cast<Carrier*>(c);
    k->connects++;
    // The link reads 0 as connected, 2 as still in progress and a negative value as failed.
    return k->connectResult;
}
int CarrierRead(void* c, u8* buffer, int maximum) {
    auto* k = static_cast<Carrier*>(c);
    // The smallest of what is left, the chunk size and the room in the link's buffer. At the end
    // of the stream this is 0, which means no data rather than an error.
    const size_t n = std::min({k->in.size() - k->pos, k->chunk, static_cast<size_t>(maximum)});
    if (n > 0) memcpy(buffer, k->in.data() + k->pos, n);
    k->pos += n;
    return static_cast<int>(n);
}
int CarrierWrite(void* c, const u8* bytes, int length) {
    auto* k = static_cast<Carrier*>(c);
    // A limit below the frame length produces a short write, and the link has to continue from the
    // returned count.
    const int n = std::min(length, k->writeLimit);
    k->out.insert(k->out.end(), bytes, bytes + n);
    return n;
}
void CarrierDisconnect(void* c) { static_cast<Carrier*>(c)->disconnects++; }

struct Upper {
    std::vector<Bytes> received;
    std::vector<u32> states;
    std::deque<Bytes> toSend;
};

int UpperReceived(void* c, ComMessage* m, u64) {
    auto* u = static_cast<Upper*>(c);
    EXPECT_EQ(ComMessage_State_RECEIVED, m->state);
    // Copies only the unread part, because the buffer belongs to the link and is used again for
    // the next frame.
    u->received.emplace_back(m->buffer.readPtr, m->buffer.readPtr + m->buffer.unread);
    return 1;
}
// The link asks for a message by passing an empty one to fill. Returning 0 means nothing to send,
// and an entry leaves toSend only when the link really asks for it, which the handshake test
// relies on.
int UpperNext(void* c, ComMessage* out, u64) {
    auto* u = static_cast<Upper*>(c);
    if (u->toSend.empty()) return 0;
    EXPECT_EQ(ComMessage_ProtoType_WCOM, out->proto);
    const Bytes b = u->toSend.front();
    u->toSend.pop_front();
    EXPECT_EQ(0, Buffer_AddBuffer(&out->buffer, b.data(), static_cast<u32>(b.size())));
    return 1;
}
void UpperState(void* c, u32 state, u64) { static_cast<Upper*>(c)->states.push_back(state); }

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock_ = {1700000000000ull, 1000, 0};
        SystemClock_UseManual(&clock_);
    }
    void TearDown() override { SystemClock_SetSource(nullptr); }

    // A link on the memory carrier, connect function optional.
    void Open(bool withConnect) {
        // Without a connect function the link is connected as soon as it is initialized; with one
        // it stays down until the first work step calls it.
        wComLink_Initialize(&link_, &carrier_, withConnect ? CarrierConnect : nullptr, CarrierRead, CarrierWrite,
                            CarrierDisconnect);
        link_.funcOut.context = &upper_;
        link_.funcOut.MessageReceived = UpperReceived;
        link_.funcOut.NextMessage = UpperNext;
        link_.linkState.context = &upper_;
        link_.linkState.callback = UpperState;
    }
    // Empties the output as well, so each check sees only what was written since the previous one.
    Bytes TakeOut() {
        Bytes b = carrier_.out;
        carrier_.out.clear();
        return b;
    }

    SystemClockManual clock_;
    Carrier carrier_;
    Upper upper_;
    wComLink link_;
};

}  // namespace

TEST(wComFrame, FramesWithoutPayloadMatchTheReference) {
    struct Case {
        u8 mode;
        Bytes expected;
    };
    // A frame starts with the mode, two length bytes and two CRC bytes over those three. Without a
    // payload there is no second CRC, so 5 bytes are the whole frame.
    for (const Case& c : {Case{0xAA, {0xAA, 0x00, 0x00, 0xBA, 0x61}}, Case{0xAB, {0xAB, 0x00, 0x00, 0xE0, 0xBD}},
                          Case{0xAC, {0xAC, 0x00, 0x00, 0x6C, 0xB8}}, Case{0xFF, {0xFF, 0x00, 0x00, 0x00, 0x3F}}}) {
        wComLinkBuffer b{};
        wComLink_ResetBuffer(&b);
        ASSERT_EQ(0, wComLink_PrepareBuffer(&b, c.mode));
        EXPECT_EQ(1, b.pending);
        EXPECT_EQ(c.mode, b.mode);
        ASSERT_EQ(5, b.count);
        EXPECT_EQ(c.expected, Bytes(b.frame, b.frame + 5)) << std::hex << int(c.mode);
        EXPECT_EQ(c.expected, Frame(c.mode, {}));  // the test's own builder agrees
    }
}

TEST(wComFrame, DataFrameCarriesBothCrcsMostSignificantByteFirst) {
    wComLinkBuffer b{};
    wComLink_ResetBuffer(&b);
    // The payload goes in at offset 5, behind the room for the header. Before the call count is
    // the payload length, 3; afterwards it is the length of the frame, 5 + 3 + 2 = 10.
    b.frame[5] = 1;
    b.frame[6] = 2;
    b.frame[7] = 3;
    b.count = 3;
    ASSERT_EQ(0, wComLink_PrepareBuffer(&b, 0xFF));
    // python3: CRC-16/X.25 of ff0003 is 0x32a4, of 010203 is 0x9d3b.
    const Bytes expected = {0xFF, 0x00, 0x03, 0x32, 0xA4, 0x01, 0x02, 0x03, 0x9D, 0x3B};
    ASSERT_EQ(10, b.count);
    EXPECT_EQ(expected, Bytes(b.frame, b.frame + 10));
    EXPECT_EQ(expected, Frame(0xFF, {1, 2, 3}));
    // Sending starts at pointer, so it has to be back at the start of the frame.
    EXPECT_EQ(b.frame, b.pointer);
}

TEST(wComFrame, PrepareRefusesPayloadAboveFiveHundred) {
    wComLinkBuffer b{};
    wComLink_ResetBuffer(&b);
    // The largest payload gives 500 + 5 + 2 = 507 bytes. At 501 the call fails and pending stays
    // 0, so nothing half prepared can be sent.
    b.count = 500;
    EXPECT_EQ(0, wComLink_PrepareBuffer(&b, 0xFF));
    EXPECT_EQ(507, b.count);
    wComLink_ResetBuffer(&b);
    b.count = 501;
    EXPECT_EQ(-1, wComLink_PrepareBuffer(&b, 0xFF));
    EXPECT_EQ(0, b.pending);
}

// Good frames among garbage, corrupt and oversized frames; the stream read in
// several chunk sizes so that frames also straddle reads.
class LinkParse : public LinkTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(LinkParse, FindsEveryGoodFrameAndCountsEveryBadOne) {
    const Bytes big = Pattern(500, 3);
    const Bytes small = {0x01, 0x02, 0x03};
    Bytes s = {0x11, 0x22, 0x33};               // garbage before
    Append(&s, Frame(0xFF, big));               // good: 500-byte payload
    s.push_back(0x44);                          // garbage between
    // 0x01F5 is 501, one above the limit. The header CRC is computed correctly so that the length
    // alone is the reason to drop it.
    Bytes oversized = {0xFF, 0x01, 0xF5};       // length 501, valid header CRC
    const u16 h = X25(oversized, 0, 3);
    oversized.push_back(static_cast<u8>(h >> 8));
    oversized.push_back(static_cast<u8>(h & 0xFF));
    Append(&s, oversized);
    // 0x01 is not a mode byte, so the link skips all of it while hunting and counts no error.
    Append(&s, Bytes(501, 0x01));               // its payload, hunted through as garbage
    Append(&s, {0x01, 0x02});
    Bytes badHeader = Frame(0xFF, small);       // bad header CRC
    badHeader[4] ^= 0x01;
    // Only the 5 header bytes are sent, with one bit of the CRC flipped.
    Append(&s, Bytes(badHeader.begin(), badHeader.begin() + 5));
    Append(&s, Frame(0xAA, {}));                // good heartbeat
    Bytes badPayload = Frame(0xFF, small);      // bad payload CRC
    badPayload[9] ^= 0x80;
    Append(&s, badPayload);
    Append(&s, Frame(0xFF, {}));                // good empty data frame
    Bytes inside = Frame(0xFF, small);          // garbage inside a frame
    // The extra byte shifts everything behind it: the link reads 01 55 02 as payload and 03 9D as
    // its CRC, which doesn't fit. The last byte, 3B, is left over and hunted through.
    inside.insert(inside.begin() + 6, 0x55);
    Append(&s, inside);
    // Read as a header, the stray byte and the next four are AA FF 00 03 32, and the CRC fails.
    // The real frame began inside those bytes, so the link must search them again instead of
    // throwing them away, or the last good frame would be lost.
    s.push_back(0xAA);                          // a stray mode byte right before a frame
    Append(&s, Frame(0xFF, small));             // good
    Append(&s, {0x66, 0x77});                   // garbage after

    carrier_.in = s;
    carrier_.chunk = GetParam();
    Open(false);
    link_.TX.enabled = 1;
    link_.funcOut.NextMessage = nullptr;
    // The stream has 1068 bytes, so even one byte per call stays far below 5000. The bound only
    // keeps a link that stops reading from hanging the test.
    for (int i = 0; i < 5000 && carrier_.pos < carrier_.in.size(); i++) wComLink_ProcessRead(&link_, 1000);
    ASSERT_EQ(carrier_.in.size(), carrier_.pos);

    ASSERT_EQ(3u, upper_.received.size());
    EXPECT_EQ(big, upper_.received[0]);
    EXPECT_EQ(Bytes{}, upper_.received[1]);
    EXPECT_EQ(small, upper_.received[2]);
    u32 crcErrors = link_.RX.counters[wComLinkCounter_CRCErrors];
    EXPECT_EQ(4u, crcErrors);  // bad header, bad payload, garbage inside, stray mode byte
    // Only the data frames count: the good heartbeat was valid too but is not among the 3.
    EXPECT_EQ(3u, link_.RX.counters[wComLinkCounter_Frames]);
    EXPECT_EQ(s.size(), link_.RX.counters[wComLinkCounter_Bytes]);
}

// 1 splits every frame at every position, 7 cuts through headers and CRCs, and 512 can hold the
// largest frame of 507 bytes in one read.
INSTANTIATE_TEST_SUITE_P(ChunkSizes, LinkParse, ::testing::Values(1, 7, 512));

// What a link made of a stream: the payloads handed up and the counters.
struct ParseResult {
    std::vector<Bytes> received;
    u32 frames;
    u32 crcErrors;
    size_t errors() const { return crcErrors; }
    // Compares payloads and both counters together, so runs with different chunk sizes can be
    // checked for being identical in one step.
    bool operator==(const ParseResult&) const = default;
};

// Uses a fresh carrier and link for each run, so no parser state or counter carries over from one
// chunk size to the next.
ParseResult ParseInChunks(const Bytes& stream, size_t chunk) {
    Carrier carrier;
    carrier.in = stream;
    carrier.chunk = chunk;
    Upper upper;
    wComLink link;
    wComLink_Initialize(&link, &carrier, nullptr, CarrierRead, CarrierWrite, nullptr);
    link.funcOut.context = &upper;
    link.funcOut.MessageReceived = UpperReceived;
    while (carrier.pos < stream.size()) wComLink_ProcessRead(&link, 1000);
    return {upper.received, link.RX.counters[wComLinkCounter_Frames], link.RX.counters[wComLinkCounter_CRCErrors]};
}

TEST_F(LinkTest, ChunkingOfTheStreamChangesNothing) { ExpectChunkingChangesNothing(ParseInChunks, 512); }

TEST_F(LinkTest, OversizedLengthIsDroppedWithoutCount) {
    Bytes s = {0xFF, 0x01, 0xF5};
    const u16 h = X25(s, 0, 3);
    s.push_back(static_cast<u8>(h >> 8));
    s.push_back(static_cast<u8>(h & 0xFF));
    carrier_.in = s;
    Open(false);
    wComLink_ProcessRead(&link_, 1000);
    EXPECT_TRUE(upper_.received.empty());
    EXPECT_EQ(0u, link_.RX.counters[wComLinkCounter_CRCErrors]);
    // Had the link waited for the 501 bytes instead, it would swallow the good frames that follow.
    EXPECT_EQ(0u, link_.readState);  // back to hunting
}

TEST_F(LinkTest, ValidFrameRenewsTheLinkDeadline) {
    Open(false);
    EXPECT_EQ(1, link_.connected);
    // Initialized at 1000, plus 6000. The heartbeat read at 5000 moves the deadline to 11000,
    // counted from the time of reading and not added to the old deadline.
    EXPECT_EQ(7000u, link_.linkDeadline);
    carrier_.in = Frame(0xAA, {});
    wComLink_ProcessRead(&link_, 5000);
    EXPECT_EQ(11000u, link_.linkDeadline);
}

TEST_F(LinkTest, SilentPeerGoesDownAfterSixSecondsAndReconnects) {
    Open(true);
    EXPECT_EQ(0, link_.connected);
    wComLink_Work(&link_, 1000);  // first step connects
    EXPECT_EQ(1, link_.connected);
    EXPECT_EQ((std::vector<u32>{0}), upper_.states);
    // The last millisecond before the deadline; at 7000 exactly the link is down.
    wComLink_Work(&link_, 6999);
    EXPECT_EQ((std::vector<u32>{0}), upper_.states);
    wComLink_Work(&link_, 7000);  // down and, connect succeeding, up in the same step
    EXPECT_EQ((std::vector<u32>{0, 1, 0}), upper_.states);
    EXPECT_EQ(2, carrier_.connects);
    EXPECT_EQ(1, carrier_.disconnects);
    // The new connection at 7000 starts a full period of its own, otherwise the link would go down
    // again at once.
    EXPECT_EQ(13000u, link_.linkDeadline);
}

TEST_F(LinkTest, FailedConnectIsRetriedSixSecondsLaterAndInProgressIsPolled) {
    carrier_.connectResult = -3;
    Open(true);
    wComLink_Work(&link_, 1000);
    EXPECT_EQ(0, link_.connected);
    // A failed attempt is reported as down although the link was never up. The next attempt has to
    // wait until 7000.
    EXPECT_EQ((std::vector<u32>{1}), upper_.states);
    wComLink_Work(&link_, 6999);
    EXPECT_EQ(1, carrier_.connects);
    // In progress is neither up nor down, so no state is reported until the result is 0.
    carrier_.connectResult = 2;
    wComLink_Work(&link_, 7000);
    wComLink_Work(&link_, 7001);
    EXPECT_EQ(3, carrier_.connects);  // polled on every step while in progress
    EXPECT_EQ(0, link_.connected);
    carrier_.connectResult = 0;
    wComLink_Work(&link_, 7002);
    EXPECT_EQ(1, link_.connected);
    EXPECT_EQ((std::vector<u32>{1, 0}), upper_.states);
}

TEST_F(LinkTest, HeartbeatOncePerSecondWhenIdleAndDataWhenOffered) {
    Open(false);
    link_.funcOut.NextMessage = UpperNext;
    // The first step already sends a heartbeat; the next would be due at 2000.
    wComLink_Work(&link_, 1000);
    EXPECT_EQ(Frame(0xAA, {}), TakeOut());
    wComLink_Work(&link_, 1500);
    EXPECT_TRUE(TakeOut().empty());
    upper_.toSend.push_back({9, 8, 7});
    wComLink_Work(&link_, 1600);
    EXPECT_EQ(Frame(0xFF, {9, 8, 7}), TakeOut());
    // The data frame went out at 1600, so the next heartbeat is due at 2600 and not at 2000. Any
    // sent frame tells the peer that the link is alive.
    wComLink_Work(&link_, 2599);  // the data frame pushed the heartbeat back
    EXPECT_TRUE(TakeOut().empty());
    wComLink_Work(&link_, 2600);
    EXPECT_EQ(Frame(0xAA, {}), TakeOut());
    EXPECT_EQ(0, link_.TX.pending);
}

TEST_F(LinkTest, PartialWritesContinueOnLaterSteps) {
    Open(false);
    // Five bytes at two per step need three steps: 2, 2 and 1. The joined output equals one frame,
    // so no byte was repeated or skipped.
    carrier_.writeLimit = 2;
    wComLink_Work(&link_, 1000);
    wComLink_Work(&link_, 1001);
    wComLink_Work(&link_, 1002);
    EXPECT_EQ(Frame(0xAA, {}), TakeOut());
    EXPECT_EQ(0, link_.TX.pending);
}

TEST_F(LinkTest, RtsDtrHandshakeOnceThePeerUsesIt) {
    Open(false);
    wComLink_Work(&link_, 1000);
    EXPECT_EQ(Frame(0xAA, {}), TakeOut());
    carrier_.in = Frame(0xAB, {});  // peer's RTS
    wComLink_Work(&link_, 1010);
    // Receiving 0xAB is enough to switch the handshake on for this side as well; from then on data
    // waits for permission.
    EXPECT_EQ(1, link_.handshake);
    EXPECT_EQ(Frame(0xAC, {}), TakeOut());  // answered with DTR

    upper_.toSend.push_back({5, 6});
    wComLink_Work(&link_, 1020);
    EXPECT_EQ(Frame(0xAB, {}), TakeOut());  // our own RTS first
    wComLink_Work(&link_, 1500);
    EXPECT_TRUE(TakeOut().empty());
    // The request from 1020 expires at 2020. Two steps are allowed for noticing this and sending
    // the next one.
    wComLink_Work(&link_, 2020);
    wComLink_Work(&link_, 2021);
    EXPECT_EQ(Frame(0xAB, {}), TakeOut());  // no DTR within 1000 ms: RTS again
    // The message is still with the layer above. It is fetched only after the 0xAC arrives, so
    // nothing is lost while the peer stays silent.
    ASSERT_EQ(1u, upper_.toSend.size());

    carrier_.in = Frame(0xAC, {});
    // The earlier heartbeat-sized frame was read to its end, so without this the new bytes would
    // never be seen.
    carrier_.pos = 0;
    wComLink_Work(&link_, 2100);
    EXPECT_EQ(Frame(0xFF, {5, 6}), TakeOut());
    EXPECT_TRUE(upper_.toSend.empty());
    // With handshake the idle link sends no heartbeats.
    wComLink_Work(&link_, 3100);
    EXPECT_TRUE(TakeOut().empty());
}

TEST_F(LinkTest, PendingFrameWaitsWhileTxIsOff) {
    Open(false);
    // The carrier accepts nothing, which leaves a complete frame pending.
    carrier_.writeLimit = 0;
    wComLink_Work(&link_, 1000);
    EXPECT_EQ(1, link_.TX.pending);
    // Switching TX off stops the writing but does not discard the frame. Once it is on again, the
    // same frame goes out from its beginning.
    link_.TX.enabled = 0;
    carrier_.writeLimit = 100;
    wComLink_Work(&link_, 1001);
    EXPECT_TRUE(TakeOut().empty());
    EXPECT_EQ(1, link_.TX.pending);
    link_.TX.enabled = 1;
    wComLink_Work(&link_, 1002);
    EXPECT_EQ(Frame(0xAA, {}), TakeOut());
}

TEST_F(LinkTest, BothDirectionsOffDisconnects) {
    Open(false);
    // With either direction still on, the link would stay in use. With both off it disconnects
    // and, unlike after a silent peer, does not come up again in the same step.
    link_.RX.enabled = 0;
    link_.TX.enabled = 0;
    wComLink_Work(&link_, 1000);
    EXPECT_EQ(0, link_.connected);
    EXPECT_EQ(1, carrier_.disconnects);
    EXPECT_EQ((std::vector<u32>{1}), upper_.states);
}

TEST_F(LinkTest, CountersRollOncePerSecond) {
    Open(false);
    carrier_.in = Frame(0xFF, {1});
    wComLink_Work(&link_, 1000);  // rolls first, then reads one frame
    EXPECT_EQ(1u, link_.RX.counters[wComLinkCounter_Frames]);
    // Nothing new arrives, so the current count is 0 and the finished second moves to
    // previousCounters. The 8 bytes there are 5 for the header, 1 of payload and 2 for its CRC.
    wComLink_Work(&link_, 2000);
    EXPECT_EQ(0u, link_.RX.counters[wComLinkCounter_Frames]);
    EXPECT_EQ(1u, link_.RX.previousCounters[wComLinkCounter_Frames]);
    EXPECT_EQ(8u, link_.RX.previousCounters[wComLinkCounter_Bytes]);
}

TEST_F(LinkTest, MaxSizeComesFromTheLowerRecordOrIsFiveHundred) {
    Open(false);
    // No lower record is set yet, so the answer is the largest payload a frame can hold. Once a
    // lower function exists, its value is passed on.
    EXPECT_EQ(500, wComLink_GetMaxSize(&link_, nullptr));
    link_.lower.GetMaxSize = [](void*, ComMessage*) { return 123; };
    EXPECT_EQ(123, wComLink_GetMaxSize(&link_, nullptr));
}
