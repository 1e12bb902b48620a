/*
 * Drives one data link against a scripted Peer, with the time passed in as a plain number so that
 * delays can be checked to the millisecond. Peer stands on both sides: it is the carrier below,
 * with raw bytes, and the layer above, with payloads. A frame built in one step is written in
 * later ones, and the expected times allow for that. The parsing tests feed good and damaged
 * frames in chunks of different sizes and compare what is handed up and what is logged.
 */
#include "VanuCore/com/DataLink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "tests/support/FrameTestKit.h"

namespace {

// A heartbeat is a bare five-byte header: mode, two length bytes and two checksum bytes. With
// length 0 no payload or second checksum follows.
const Bytes kHeartbeat = {0xAA, 0x00, 0x00, 0xBA, 0x61};

// pos marks how far in has been read, so a test that replaces in after a read has to set it back
// to 0. chunk and writeLimit start above any frame size and limit nothing until a test lowers
// them.
struct Peer {
    // carrier side
    std::deque<int> connectResults;  // empty: 0
    int connects = 0;
    int disconnects = 0;
    int works = 0;
    Bytes in;
    size_t pos = 0;
    size_t chunk = 10000;
    Bytes out;
    std::vector<int> writeOffers;
    int writeLimit = 1 << 20;
    // layer above
    std::vector<Bytes> received;
    std::deque<Bytes> toSend;
};

// The tests script 0 for connected, 1 for refused, 2 for still in progress and 3 for an error.
// Once the list is used up, connecting succeeds.
int PeerConnect(void* c, u64) {
    auto* p = static_cast<Peer*>(c);
    p->connects++;
    if (p->connectResults.empty()) return 0;
    const int rc = p->connectResults.front();
    p->connectResults.pop_front();
    return rc;
}
int PeerRead(void* c, u8* buffer, int maximum) {
    auto* p = static_cast<Peer*>(c);
    // 507 is one full frame: 5 header bytes, 500 of payload and 2 of checksum. A result of 0 means
    // that nothing has arrived, which counts as silence and not as an error.
    EXPECT_EQ(507, maximum);
    const size_t n = std::min({p->in.size() - p->pos, p->chunk, static_cast<size_t>(maximum)});
    if (n > 0) memcpy(buffer, p->in.data() + p->pos, n);
    p->pos += n;
    return static_cast<int>(n);
}
int PeerWrite(void* c, const u8* bytes, int length) {
    auto* p = static_cast<Peer*>(c);
    p->writeOffers.push_back(length);
    const int n = std::min(length, p->writeLimit);
    p->out.insert(p->out.end(), bytes, bytes + n);
    return n;
}
void PeerDisconnect(void* c) { static_cast<Peer*>(c)->disconnects++; }
void PeerWork(void* c, u64) { static_cast<Peer*>(c)->works++; }

int PeerReceived(void* c, ComMessage* m, u64) {
    auto* p = static_cast<Peer*>(c);
    EXPECT_EQ(ComMessage_ProtoType_WCOM, m->proto);
    p->received.emplace_back(m->buffer.readPtr, m->buffer.readPtr + m->buffer.unread);
    return 1;
}
int PeerNext(void* c, ComMessage* out, u64) {
    auto* p = static_cast<Peer*>(c);
    if (p->toSend.empty()) return 0;
    const Bytes b = p->toSend.front();
    p->toSend.pop_front();
    Buffer_AddBuffer(&out->buffer, b.data(), static_cast<u32>(b.size()));
    return 1;
}

class DataLinkTest : public ::testing::Test {
protected:
    void SetUp() override { DataLink_Initialize(&link_); }
    void TearDown() override { DataLink_Dispose(&link_); }

    void Install(bool withConnect) {
        const ComCarrier carrier = {&peer_, withConnect ? PeerConnect : nullptr, PeerRead, PeerWrite, nullptr,
                                    PeerWork, PeerDisconnect};
        ASSERT_EQ(0, DataLink_Setup(&link_, &carrier));
        link_.funcOut.context = &peer_;
        link_.funcOut.MessageReceived = PeerReceived;
        link_.funcOut.NextMessage = PeerNext;
    }
    // Runs one step per millisecond from 'from' to 'to' inclusive.
    void Run(u64 from, u64 to) {
        for (u64 t = from; t <= to; t++) DataLink_Work(&link_, t);
    }
    Bytes TakeOut() {
        Bytes b = peer_.out;
        peer_.out.clear();
        return b;
    }

    DataLink link_;
    Peer peer_;
};

}  // namespace

TEST(DataLinkNames, StateAndReadStateTexts) {
    EXPECT_STREQ("Idle", DataLink_StateToString(0));
    EXPECT_STREQ("NothingToDo", DataLink_StateToString(3));
    EXPECT_STREQ("Error", DataLink_StateToString(7));
    EXPECT_STREQ("Unknown", DataLink_StateToString(8));
    EXPECT_STREQ("CRCFailed", DataLink_ReadStateToString(5));
    EXPECT_STREQ("Unknown", DataLink_ReadStateToString(6));
}

TEST_F(DataLinkTest, CarrierWithoutConnectStartsConnected) {
    EXPECT_EQ(DataLink_State_Idle, link_.state);
    Install(false);
    EXPECT_EQ(DataLink_State_Connected, link_.state);
    EXPECT_EQ(-1, DataLink_Setup(nullptr, nullptr));
}

// Step 0 only changes the state. The connects fall at 1, 101, 201 and 301, and the fourth
// succeeds, so silence would run out at 6301.
TEST_F(DataLinkTest, ConnectInProgressIsAskedEvery100ms) {
    peer_.connectResults = {2, 2, 2, 0};
    Install(true);
    DataLink_Work(&link_, 0);  // Idle -> Connecting
    EXPECT_EQ(DataLink_State_Connecting, link_.state);
    u64 connectedAt = 0;
    for (u64 t = 1; t <= 1000 && connectedAt == 0; t++) {
        DataLink_Work(&link_, t);
        if (link_.state == DataLink_State_Connected) connectedAt = t;
    }
    EXPECT_EQ(4, peer_.connects);
    EXPECT_EQ(301u, connectedAt);
    EXPECT_EQ(connectedAt + 6000, link_.silenceDeadline);
}

// The wait of 1000 ms starts at step 3, when the link is back in Idle, so Connecting comes at
// 1003. The second connect succeeds because the script is empty by then.
TEST_F(DataLinkTest, RefusedConnectDisconnectsAndRetriesAfterASecond) {
    peer_.connectResults = {1};
    Install(true);
    DataLink_Work(&link_, 0);
    DataLink_Work(&link_, 1);  // refused
    EXPECT_EQ(DataLink_State_Disconnect, link_.state);
    DataLink_Work(&link_, 2);
    EXPECT_EQ(1, peer_.disconnects);
    EXPECT_EQ(DataLink_State_Disconnected, link_.state);
    DataLink_Work(&link_, 3);
    EXPECT_EQ(DataLink_State_Idle, link_.state);
    Run(4, 1002);
    EXPECT_EQ(DataLink_State_Idle, link_.state);
    EXPECT_EQ(1, peer_.connects);
    DataLink_Work(&link_, 1003);
    EXPECT_EQ(DataLink_State_Connecting, link_.state);
    DataLink_Work(&link_, 1004);
    EXPECT_EQ(2, peer_.connects);
    EXPECT_EQ(DataLink_State_Connected, link_.state);
}

TEST_F(DataLinkTest, ErrorDisconnectsAfter100msAndWorkIsSkippedWhileWaiting) {
    peer_.connectResults = {3};
    Install(true);
    DataLink_Work(&link_, 0);
    DataLink_Work(&link_, 1);
    EXPECT_EQ(DataLink_State_Error, link_.state);
    DataLink_Work(&link_, 2);  // sets the 100 ms delay
    // The delay runs from 2 to 102. Until then a step ends before the carrier's work function is
    // called, so the count stands still.
    const int works = peer_.works;
    Run(3, 101);
    EXPECT_EQ(works, peer_.works);
    EXPECT_EQ(0, peer_.disconnects);
    DataLink_Work(&link_, 102);
    EXPECT_EQ(1, peer_.disconnects);
}

TEST_F(DataLinkTest, HeartbeatEveryTwoSecondsAndDataPushesItBack) {
    Install(false);
    // Step 0 builds the frame and step 1 writes it, hence the ranges of two steps.
    Run(0, 1);
    EXPECT_EQ(kHeartbeat, TakeOut());
    Run(2, 1999);
    EXPECT_TRUE(TakeOut().empty());
    Run(2000, 2001);
    EXPECT_EQ(kHeartbeat, TakeOut());
    peer_.toSend.push_back({0x10, 0x20});
    Run(2002, 2500);
    EXPECT_EQ(Frame(0xFF, {0x10, 0x20}), TakeOut());
    // Counted from the heartbeat of 2000, the next would be out by 4001. Nothing up to 4002 shows
    // that the data frame restarted the interval.
    Run(2501, 4002);
    EXPECT_TRUE(TakeOut().empty());  // next heartbeat 2000 ms after the data frame
    Run(4003, 4004);
    EXPECT_EQ(kHeartbeat, TakeOut());
}

TEST_F(DataLinkTest, FullFrameIsWrittenInSlicesOf200) {
    Install(false);
    const Bytes payload = Pattern(500, 1);
    peer_.toSend.push_back(payload);
    DataLink_Work(&link_, 0);  // builds
    Run(1, 3);
    // The frame has 5 + 500 + 2 = 507 bytes, and one slice goes out per step.
    EXPECT_EQ((std::vector<int>{200, 200, 107}), peer_.writeOffers);
    EXPECT_EQ(Frame(0xFF, payload), TakeOut());
}

TEST_F(DataLinkTest, ShortWriteOffersTheRestAgain) {
    Install(false);
    peer_.toSend.push_back(Pattern(500, 2));
    DataLink_Work(&link_, 0);
    peer_.writeLimit = 50;
    DataLink_Work(&link_, 1);
    peer_.writeLimit = 1000;
    Run(2, 4);
    // 50 of the first slice went out; the remaining 457 follow in 200, 200, 57.
    EXPECT_EQ((std::vector<int>{200, 200, 200, 57}), peer_.writeOffers);
    EXPECT_EQ(Frame(0xFF, Pattern(500, 2)), TakeOut());
}

TEST_F(DataLinkTest, OutgoingPayloadAbove500IsRefused) {
    Install(false);
    peer_.toSend.push_back(Pattern(501, 3));
    testing::internal::CaptureStdout();
    DataLink_Work(&link_, 0);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find("exceeds 500")) << log;
    Run(1, 5);
    const Bytes out = TakeOut();
    EXPECT_TRUE(std::search(out.begin(), out.end(), Header(0xFF, 501).begin(), Header(0xFF, 501).end()) == out.end());
    EXPECT_EQ(kHeartbeat, out);  // nothing else went out but the heartbeat
}

TEST_F(DataLinkTest, HeaderCrcErrorLogsBothValuesInUpperCaseHex) {
    Install(false);
    // The length is 3 but no payload is given, as the five header bytes are enough for the
    // verdict. The last two are the received checksum, high byte first.
    peer_.in = {0xFF, 0x00, 0x03, 0x00, 0x01};
    testing::internal::CaptureStdout();
    DataLink_Work(&link_, 0);
    const std::string log = testing::internal::GetCapturedStdout();
    // python3: CRC-16/X.25 of ff0003 is 0x32a4.
    EXPECT_NE(std::string::npos, log.find("DataLink Header CRC Failed! crc_in: 0x0001 crc_calc: 0x32A4")) << log;
}

TEST_F(DataLinkTest, Length501IsDroppedWithTheWarning) {
    Install(false);
    peer_.in = Header(0xFF, 501);
    // This good frame follows the oversized header directly. It is received, so the link drops the
    // header alone; skipping 501 bytes would swallow the frame.
    Append(&peer_.in, Frame(0xFF, {7}));
    testing::internal::CaptureStdout();
    DataLink_Work(&link_, 0);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find("Warning! wComLink RX exceeded ComMessage_MAX_SIZE (500)! > 501")) << log;
    ASSERT_EQ(1u, peer_.received.size());
    EXPECT_EQ(Bytes{7}, peer_.received[0]);
}

class DataLinkParse : public DataLinkTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(DataLinkParse, FindsEveryGoodFrameAndLogsEveryBadOne) {
    const Bytes big = Pattern(500, 5);
    const Bytes small = {0x01, 0x02, 0x03};
    Bytes s = {0x11, 0x22};
    Append(&s, Frame(0xFF, big));
    s.push_back(0x33);
    Append(&s, Header(0xFF, 501));
    Append(&s, Bytes(501, 0x02));
    Bytes badHeader = Header(0xFF, 3);
    badHeader[3] ^= 0x10;
    Append(&s, badHeader);
    Append(&s, Frame(0xAB, {}));
    Bytes badPayload = Frame(0xFF, small);
    // The payload sits at 5 to 7, so index 8 is the first byte of its checksum.
    badPayload[8] ^= 0x01;
    Append(&s, badPayload);
    Append(&s, Frame(0xFF, {}));  // valid, not handed up
    Bytes inside = Frame(0xFF, small);
    // The extra byte lands between the second and third payload byte. The link takes 01 02 44 as
    // payload and 03 as the start of the checksum, so the body check fails.
    inside.insert(inside.begin() + 7, 0x44);
    Append(&s, inside);
    // The link first takes AC FF 00 03 and one more byte as a header. When that fails it has to
    // look again from the FF, or the good frame would be lost.
    s.push_back(0xAC);  // stray mode byte right before a frame
    Append(&s, Frame(0xFF, small));
    Append(&s, {0x55});

    Install(false);
    peer_.in = s;
    peer_.chunk = GetParam();
    testing::internal::CaptureStdout();
    // The time stands still so that no time-out interferes. The stream is a little over 1000
    // bytes, so even one byte per step stays well within the limit.
    for (u64 t = 0; t < 10000 && peer_.pos < s.size(); t++) DataLink_Work(&link_, 1000);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_EQ(s.size(), peer_.pos);
    ASSERT_EQ(2u, peer_.received.size());
    EXPECT_EQ(big, peer_.received[0]);
    EXPECT_EQ(small, peer_.received[1]);
    EXPECT_EQ(2u, Count(log, "Header CRC Failed")) << log;  // bad header, stray mode byte
    EXPECT_EQ(2u, Count(log, "Body CRC Failed")) << log;    // bad payload, garbage inside
    EXPECT_EQ(1u, Count(log, "exceeded ComMessage_MAX_SIZE")) << log;
}

// Reading 1 byte at a time splits every field, 13 cuts across frame borders, and 507 is the most
// the link asks for.
INSTANTIATE_TEST_SUITE_P(ChunkSizes, DataLinkParse, ::testing::Values(1, 13, 507));

// What a link made of a stream: the payloads handed up and the logged errors.
struct ParseResult {
    std::vector<Bytes> received;
    size_t headerErrors;
    size_t bodyErrors;
    size_t oversized;
    size_t errors() const { return headerErrors + bodyErrors; }
    bool operator==(const ParseResult&) const = default;
};

// Calls the read step directly, so heartbeats, writes and time-outs take no part and the carrier
// needs nothing but read. chunk must be at least 1, or pos would never reach the end.
ParseResult ParseInChunks(const Bytes& stream, size_t chunk) {
    Peer peer;
    peer.in = stream;
    peer.chunk = chunk;
    DataLink link;
    DataLink_Initialize(&link);
    const ComCarrier carrier = {&peer, nullptr, PeerRead, nullptr, nullptr, nullptr, nullptr};
    DataLink_Setup(&link, &carrier);
    link.funcOut.context = &peer;
    link.funcOut.MessageReceived = PeerReceived;
    testing::internal::CaptureStdout();
    while (peer.pos < stream.size()) DataLink_Work_Connected_Read(&link, 1000);
    const std::string log = testing::internal::GetCapturedStdout();
    DataLink_Dispose(&link);
    return {peer.received, Count(log, "Header CRC Failed"), Count(log, "Body CRC Failed"),
            Count(log, "exceeded ComMessage_MAX_SIZE")};
}

TEST_F(DataLinkTest, ChunkingOfTheStreamChangesNothing) { ExpectChunkingChangesNothing(ParseInChunks, 507); }

TEST_F(DataLinkTest, HeartbeatsKeepTheConnectionAndSilenceEndsIt) {
    Install(true);
    Run(0, 1);
    ASSERT_EQ(DataLink_State_Connected, link_.state);
    for (u64 t = 2; t <= 30000; t++) {
        // 5000 stays below the 6000 ms of silence allowed.
        if (t % 5000 == 0) {
            peer_.in = kHeartbeat;
            peer_.pos = 0;
        }
        DataLink_Work(&link_, t);
        ASSERT_EQ(DataLink_State_Connected, link_.state) << t;
    }
    // The last heartbeat came at 30000: silence ends the connection at 36000.
    Run(30001, 35999);
    EXPECT_EQ(DataLink_State_Connected, link_.state);
    DataLink_Work(&link_, 36000);
    EXPECT_EQ(DataLink_State_Timeout, link_.state);
    // This step starts the 100 ms delay, so the disconnect comes at 36101. After the 1000 ms wait
    // in Idle the second connect falls near 37103, within the run to 37200.
    DataLink_Work(&link_, 36001);
    Run(36002, 36100);
    EXPECT_EQ(0, peer_.disconnects);
    DataLink_Work(&link_, 36101);
    EXPECT_EQ(1, peer_.disconnects);
    Run(36102, 37200);
    EXPECT_EQ(2, peer_.connects);
    EXPECT_EQ(DataLink_State_Connected, link_.state);
}

TEST_F(DataLinkTest, EmptyDataFrameRenewsSilenceButIsNotHandedUp) {
    Install(false);
    DataLink_Work(&link_, 0);
    EXPECT_EQ(6000u, link_.silenceDeadline);
    // A data frame of length 0 with a valid header checksum. Arriving at 4000, it moves the
    // deadline to 4000 + 6000 = 10000.
    peer_.in = {0xFF, 0x00, 0x00, 0x00, 0x3F};
    DataLink_Work(&link_, 4000);
    EXPECT_EQ(10000u, link_.silenceDeadline);
    EXPECT_TRUE(peer_.received.empty());
}

TEST_F(DataLinkTest, CarrierWithoutConnectRestartsSilenceAfterATimeout) {
    Install(false);
    Run(0, 6000);
    EXPECT_EQ(DataLink_State_Timeout, link_.state);
    // The 100 ms delay and the 1000 ms wait are over shortly after 7100. The old deadline of 6000
    // has passed by then, so the link has to set a new one when it connects.
    Run(6001, 7200);
    EXPECT_EQ(DataLink_State_Connected, link_.state);
    Run(7201, 7300);
    EXPECT_EQ(DataLink_State_Connected, link_.state);  // not timed out again at once
}

TEST_F(DataLinkTest, DisposeDisconnectsAndClearsTheCarrier) {
    Install(false);
    DataLink_Work(&link_, 0);
    // TearDown disposes of the same link once more, so Dispose has to bear being called twice.
    DataLink_Dispose(&link_);
    EXPECT_EQ(1, peer_.disconnects);
    EXPECT_EQ(nullptr, link_.carrier.read);
    EXPECT_EQ(DataLink_State_Idle, link_.state);
    DataLink* p = nullptr;
    ASSERT_EQ(0, DataLink_InitializePtr(&p));
    DataLink_DisposePtr(&p);
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(-1, DataLink_InitializePtr(nullptr));
}
