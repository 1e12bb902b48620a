// Segmented transfers end to end between two devices in memory: a 10 KB body
// crosses in chunks, with lost step answers, a lost Confirm answer, a segmented
// Response, a receiver that never answers, and a full queue in the middle.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComSegmentReceiver.h"
#include "VanuCore/com/wComSegmentSender.h"
#include "VanuCore/com/wComTransport.h"
#include "tests/com/TransportPair.h"

namespace {

// Messages go from pair_.a to pair_.b unless a test says otherwise, so the senders list to watch
// belongs to A's device and the delivered copies are in B's taker.
class wComSegmentSenderTest : public ::testing::Test {
protected:
    void SetUp() override { pair_.Open(); }
    void TearDown() override { pair_.Close(); }

    // Creates the message on A, fills it, and sends it with log as callback context, so log must
    // outlive the message. The returned pointer is for a look at the running transfer: callers
    // read it before the REMOVED event and not after.
    ComMessage* SendLarge(EventLog* log, const std::vector<u8>& body, u64 timeout = 4000, int tries = 4,
                          u32 type = ComMessage_Type_Request) {
        ComMessage* m = nullptr;
        EXPECT_EQ(0, wComDevice_CreateMessage(pair_.a.device, type, static_cast<int>(body.size()), &m));
        m->dst = pair_.b.device->ownID;
        ComMessage_SetMethodString(m, "Upload");
        EXPECT_EQ(0, Buffer_AddBuffer(&m->buffer, body.data(), static_cast<u32>(body.size())));
        ComMessage_SetCallback(m, EventLog::Callback, log);
        EXPECT_EQ(0, wComDevice_SendMessage(pair_.a.device, m, timeout, tries));
        return m;
    }
    // Counts by the type B saw, which need not be the type A sent. A test that sends an UnAck has
    // to ask for Ack here, or it gets 0.
    int Delivered(u32 type = ComMessage_Type_Request) const {
        int n = 0;
        for (const auto& s : pair_.b.taker.seen) n += s.type == type ? 1 : 0;
        return n;
    }

    TransportPair pair_;
};

TEST_F(wComSegmentSenderTest, TenKilobytesArriveWholeOnceAndTheRequestGetsItsAnswer) {
    pair_.b.taker.answer = 1;
    pair_.b.taker.answerBody = {'o', 'k'};
    // 10240 bytes in chunks of at most 499 make 20 full chunks and one of 260. The TRANSFERING
    // count checked below has to reach at least 20 + 1 + 1 = 22, the Confirm included.
    const std::vector<u8> body = PatternBytes(10240);
    EventLog log;
    ComMessage* large = SendLarge(&log, body);
    // Copied now, because the run below ends with REMOVED and the message is not to be read after
    // that.
    const ComValue largeID = large->id;
    EXPECT_EQ(ComMessage_State_SEGMENTED, large->state);
    const bool ended = pair_.Run(3000, [&] { return log.Has(ComMessage_Event_REMOVED); });
    // The event numbers in order, and the frames in each direction, show in the failure text how
    // far a stuck transfer came.
    std::string trace;
    for (u32 e : log.events) trace += std::to_string(e) + " ";
    ASSERT_TRUE(ended) << trace << " frames " << pair_.framesAB << "/" << pair_.framesBA;

    ASSERT_EQ(1, Delivered());
    EXPECT_EQ(body, pair_.b.taker.seen[0].body);
    // ComValue_Compare gives 0 for equal values. The delivered request carries the ID and source
    // of the original, not those of the step messages that brought it.
    EXPECT_EQ(0u, ComValue_Compare(&largeID, &pair_.b.taker.seen[0].id));
    EXPECT_EQ(0u, ComValue_Compare(&pair_.a.device->ownID, &pair_.b.taker.seen[0].src));
    EXPECT_EQ(1, log.Count(ComMessage_Event_SEGMENTED));
    EXPECT_EQ(1, log.Count(ComMessage_Event_REQUESTING));
    EXPECT_EQ(1, log.Count(ComMessage_Event_CONFIRMED));
    EXPECT_EQ(1, log.Count(ComMessage_Event_RESPONSE));
    EXPECT_FALSE(log.Has(ComMessage_Event_TIMEOUT));
    EXPECT_FALSE(log.Has(ComMessage_Event_ERROR));
    // Transfers and the Confirm: at least 10240 / 499 chunks.
    EXPECT_GE(log.Count(ComMessage_Event_TRANSFERING), 10240 / 499 + 1 + 1);
    EXPECT_EQ(std::vector<u8>({'o', 'k'}), log.answerBody);
    // REMOVED ends the message, but the device may still hold its sender at that moment. A short
    // further run lets it drop the entry.
    pair_.Run(20);
    EXPECT_EQ(0, pair_.a.device->senders.count);
}

TEST_F(wComSegmentSenderTest, LongTransferDoesNotFillTheQueue) {
    // Some 350 steps within a few hundred milliseconds: the answers of the
    // receiver must not pile up towards the queue limit (a flush would end it).
    const std::vector<u8> body = PatternBytes(150 * 1024);
    EventLog log;
    SendLarge(&log, body, 4000, 4, ComMessage_Type_UnAck);
    // The end condition doubles as a probe: each time Run asks it, it keeps the longer of the two
    // queues seen so far.
    int most = 0;
    ASSERT_TRUE(pair_.Run(20000, [&] {
        most = std::max(most, std::max(pair_.a.transport.queue.count, pair_.b.transport.queue.count));
        return log.Has(ComMessage_Event_REMOVED);
    }));
    EXPECT_LT(most, 16);
    ASSERT_EQ(1, Delivered(ComMessage_Type_Ack));  // an UnAck is segmented as an Ack
    EXPECT_EQ(body, pair_.b.taker.seen[0].body);
    // Confirmed by the transfer and by the receiver's ConfirmAck.
    EXPECT_EQ(2, log.Count(ComMessage_Event_CONFIRMED));
    EXPECT_FALSE(log.Has(ComMessage_Event_TIMEOUT));
}

// Names one frame to lose by direction, step and position. {false, Step_Transfer, 4} lets four of
// B's transfer answers pass and loses the fifth.
struct DropCase {
    // Used in the failure texts and, with blanks turned into underscores, as the test name, so
    // names have to be unique and made of letters and blanks.
    const char* name;
    bool fromA;       // A sends the steps, B answers them
    SegmentStep step;
    int which;        // drop the which-th frame of that step and direction (0-based)
};

class wComSegmentSenderDrops : public wComSegmentSenderTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(wComSegmentSenderDrops, OneLostFrameStillDeliversExactlyOnce) {
    const DropCase c = GetParam();
    int seen = 0;
    int dropped = 0;
    pair_.drop = [&](bool fromA, const ComMessage& m) {
        // Frames of another direction or step return before seen is touched, so which counts
        // matching frames only. Resends count as well: once the chosen frame is lost, seen is past
        // which and its repetition gets through.
        if (fromA != c.fromA || StepOf(m) != c.step) return false;
        if (seen++ == c.which) {
            dropped++;
            return true;
        }
        return false;
    };
    pair_.b.taker.answer = 1;
    const std::vector<u8> body = PatternBytes(10240);
    EventLog log;
    SendLarge(&log, body);
    ASSERT_TRUE(pair_.Run(8000, [&] { return log.Has(ComMessage_Event_REMOVED); })) << c.name;
    // Shows that the case really hit a frame. Without this a case whose step never occurs would
    // pass with nothing lost.
    EXPECT_EQ(1, dropped) << c.name;
    ASSERT_EQ(1, Delivered()) << c.name;
    EXPECT_EQ(body, pair_.b.taker.seen[0].body) << c.name;
    EXPECT_EQ(1, log.Count(ComMessage_Event_CONFIRMED)) << c.name;
    EXPECT_EQ(1, log.Count(ComMessage_Event_RESPONSE)) << c.name;
    EXPECT_FALSE(log.Has(ComMessage_Event_TIMEOUT)) << c.name;
    EXPECT_FALSE(log.Has(ComMessage_Event_ERROR)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Lost, wComSegmentSenderDrops,
    ::testing::Values(DropCase{"request answer", false, Step_Request, 0},
                      DropCase{"request step", true, Step_Request, 0},
                      DropCase{"fifth transfer answer", false, Step_Transfer, 4},
                      DropCase{"third transfer step", true, Step_Transfer, 2},
                      DropCase{"confirm answer", false, Step_Confirm, 0},
                      DropCase{"confirm step", true, Step_Confirm, 0}),
    [](const ::testing::TestParamInfo<DropCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in these names: "request answer"
        // becomes "request_answer".
        std::string n = info.param.name;
        for (char& ch : n) if (ch == ' ') ch = '_';
        return n;
    });

TEST_F(wComSegmentSenderTest, LargeMessageWaitsForItsAnswerFromWhenItWasHandedBack) {
    // T is 1500 ms; the transfer itself is slowed by lost answers, so that counting
    // from the original send would time the request out before its answer.
    int n = 0;
    // n moves only for B's transfer answers, as the tests before it cut the expression short.
    // Answers 1, 5, 9 and so on, counted from 0, are lost, one in four, and each loss costs A a
    // wait before it repeats the step.
    pair_.drop = [&](bool fromA, const ComMessage& m) {
        return !fromA && StepOf(m) == Step_Transfer && (n++ % 4) == 1;
    };
    const std::vector<u8> body = PatternBytes(6000);
    EventLog log;
    ComMessage* large = SendLarge(&log, body, 1500, 3);
    const u64 sent = pair_.Now();
    ASSERT_TRUE(pair_.Run(20000, [&] { return log.Has(ComMessage_Event_CONFIRMED); }));
    const u64 confirmedAt = pair_.Now();
    // A precondition of the test: only when the transfer took longer than the 1500 ms time-out do
    // the two ways of counting give different results.
    ASSERT_GT(confirmedAt, sent + 1500);
    // CONFIRMED comes out of the transfer. Two more steps let the message settle in WAITING before
    // its state and time are read.
    pair_.Step();
    pair_.Step();
    EXPECT_EQ(ComMessage_State_WAITING, large->state);
    EXPECT_GE(large->time, confirmedAt);
    EXPECT_EQ(0u, large->nextRetry);  // never resent whole
    // Unanswered, it ends with TIMEOUT one time-out after the hand-back.
    u64 timeoutAt = 0;
    ASSERT_TRUE(pair_.Run(3000, [&] {
        // 0 stands for not seen yet. The time is taken once, since the run goes on from TIMEOUT to
        // REMOVED.
        if (timeoutAt == 0 && log.Has(ComMessage_Event_TIMEOUT)) timeoutAt = pair_.Now();
        return log.Has(ComMessage_Event_REMOVED);
    }));
    EXPECT_GE(timeoutAt, confirmedAt + 1500);
    EXPECT_EQ(1, Delivered());
}

TEST_F(wComSegmentSenderTest, SegmentedResponseReachesTheRequest) {
    pair_.b.taker.answer = 1;
    pair_.b.taker.answerBody = PatternBytes(3000);
    // The Response is a segmented transfer of its own, from B to A, so it needs its own time-out
    // and number of tries.
    pair_.b.taker.answerTimeout = 4000;
    pair_.b.taker.answerTries = 4;
    EventLog log;
    ComMessage* m = nullptr;
    ASSERT_EQ(0, wComDevice_CreateMessage(pair_.a.device, ComMessage_Type_Request, -1, &m));
    m->dst = pair_.b.device->ownID;
    Buffer_AddString(&m->buffer, "give me 3000 bytes");
    ComMessage_SetCallback(m, EventLog::Callback, &log);
    ASSERT_EQ(0, wComDevice_SendMessage(pair_.a.device, m, 3000, 3));
    ASSERT_TRUE(pair_.Run(5000, [&] { return log.Has(ComMessage_Event_REMOVED); }));
    EXPECT_EQ(1, log.Count(ComMessage_Event_RESPONSE));
    // The caller sees the transfer of the answer as SEGMENTEDRESPONSE, and the assembled body in a
    // single RESPONSE.
    EXPECT_TRUE(log.Has(ComMessage_Event_SEGMENTEDRESPONSE));
    EXPECT_EQ(pair_.b.taker.answerBody, log.answerBody);
}

TEST_F(wComSegmentSenderTest, SenderTimesOutWhenNothingAnswers) {
    // Loses everything B sends while A's frames still arrive: from A's side this is a receiver
    // that never answers.
    pair_.drop = [](bool fromA, const ComMessage&) { return !fromA; };
    EventLog log;
    SendLarge(&log, PatternBytes(2000), 1000, 2);
    const u64 start = pair_.Now();
    u64 timeoutAt = 0;
    ASSERT_TRUE(pair_.Run(10000, [&] {
        if (timeoutAt == 0 && log.Has(ComMessage_Event_TIMEOUT)) timeoutAt = pair_.Now();
        return log.Has(ComMessage_Event_REMOVED);
    }));
    // Deadline 2000 + 2 x T after the first work.
    EXPECT_GE(timeoutAt, start + 2000 + 2 * 1000);
    // With T = 1000 the TIMEOUT has to fall between 4000 and 4005 ms after start. The 5 ms leave
    // room for the steps up to the first work and the one that notices the deadline.
    EXPECT_LE(timeoutAt, start + 2000 + 2 * 1000 + 5);
    EXPECT_FALSE(log.Has(ComMessage_Event_CONFIRMED));
    pair_.Run(3000);
    EXPECT_EQ(0, pair_.a.device->senders.count);
    EXPECT_EQ(0, pair_.a.transport.queue.count);
}

TEST_F(wComSegmentSenderTest, FullQueueHoldsTheTransferBackWithoutBreakingIt) {
    pair_.b.taker.answer = 1;
    const std::vector<u8> body = PatternBytes(10240);
    EventLog log;
    SendLarge(&log, body);
    pair_.Run(5);  // some chunks are across
    // These three checks make sure the queues fill up in mid-transfer: both ends exist and nothing
    // has been delivered yet.
    ASSERT_EQ(1, pair_.a.device->senders.count);
    ASSERT_EQ(1, pair_.b.device->receivers.count);
    ASSERT_EQ(0, Delivered());
    // Keep both queues at the limit with messages nobody sends: every further
    // creation, the transfer's steps and answers included, is refused.
    std::vector<std::pair<MemStack*, ComMessage*>> fillers;
    // Tops both queues up again each round, because a step may free places. Each filler is kept
    // with its stack, as it has to be destroyed on the transport that created it.
    auto fill = [&] {
        for (MemStack* s : {&pair_.a, &pair_.b}) {
            while (s->transport.queue.count < wComTransport_QueueLimit) {
                ComMessage* m = nullptr;
                ASSERT_EQ(0, wComTransport_CreateMessage(&s->transport, ComMessage_Type_Service, 0, &m));
                fillers.emplace_back(s, m);
            }
            ComMessage* m = nullptr;
            // One creation beyond the limit returns 1, which proves that the queue really is full
            // before the next step.
            EXPECT_EQ(1, wComTransport_CreateMessage(&s->transport, ComMessage_Type_Service, 0, &m));
        }
    };
    for (int i = 0; i < 300; i++) {
        fill();
        pair_.Step();
    }
    EXPECT_FALSE(log.Has(ComMessage_Event_REMOVED));
    EXPECT_EQ(0, Delivered());
    // Once there is room the transfer goes on and arrives whole.
    for (auto& [s, m] : fillers) wComTransport_DestroyMessage(&s->transport, m);
    ASSERT_TRUE(pair_.Run(11000, [&] { return log.Has(ComMessage_Event_REMOVED); }));
    ASSERT_EQ(1, Delivered());
    EXPECT_EQ(body, pair_.b.taker.seen[0].body);
    EXPECT_FALSE(log.Has(ComMessage_Event_TIMEOUT));
    pair_.Run(20);
    EXPECT_EQ(0, pair_.a.device->senders.count);
}

TEST_F(wComSegmentSenderTest, RemovingTheSendingDeviceMidTransferIsSafe) {
    EventLog log;
    SendLarge(&log, PatternBytes(10240));
    pair_.Run(10);
    wComDevice* d = pair_.a.device;
    wComTransport_RemoveDevice(&pair_.a.transport, &d);
    // RemoveDevice got the address of the local copy, so the pair's own pointer has to be cleared
    // by hand. Otherwise later steps and Close would go on with a removed device.
    pair_.a.device = nullptr;
    // Runs past the 4000 ms time-out of the send, so that anything left of the transfer would have
    // had its turn.
    pair_.Run(6000);
    EXPECT_TRUE(log.Has(ComMessage_Event_REMOVED));
    EXPECT_EQ(0, pair_.a.transport.queue.count);
}

}  // namespace
