// Two complete stacks (device, transport, network, data link) over a TCP
// loopback connection and over a pseudo-terminal pair: a request and its
// answer, a lost answer and its retry, a time-out, and a 10 KB body in
// segments, also with a lost segment answer. The clock is the manual one;
// every run is bounded in rounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/com/StackOverLink.h"
#include "tests/com/TransportPair.h"

namespace {

// Each test runs once per link type. The Takers play the applications on the two devices: they
// record what arrives and, if told to, answer it.
class wComTransportLink : public StackOverLinkTest {
protected:
    void SetUp() override {
        OpenStacks("UUID(11111111-1111-4111-8111-111111111111)", "UUID(22222222-2222-4222-8222-222222222222)",
                   nullptr);
        // A fatal assertion inside OpenStacks only leaves that function, so SetUp has to stop by
        // itself before it uses devices that may not exist.
        if (HasFatalFailure()) return;
        // Each Taker needs its own device to answer from and is also the context its Received
        // function gets back.
        for (auto [stack, taker] : {std::pair{&a_, &takerA_}, std::pair{&b_, &takerB_}}) {
            taker->device = stack->device;
            stack->device->funcOut = {nullptr, taker, nullptr, Taker::Received, nullptr};
        }
    }
    void TearDown() override { CloseStacks(); }
    template <typename Done>
    bool Pump(u64 limitMS, Done done) {
        return StackOverLinkTest::Pump(limitMS, 1, done);
    }
    // Gives the message to A's transport, so the returned pointer is good only until REMOVED. log
    // has to live as long as the message.
    ComMessage* Request(EventLog* log, size_t bodyLength, u64 timeout, int tries) {
        ComMessage* m = nullptr;
        EXPECT_EQ(0, wComDevice_CreateMessage(a_.device, ComMessage_Type_Request, static_cast<int>(bodyLength) + 1, &m));
        m->dst = b_.device->ownID;
        ComMessage_SetMethodString(m, "Upload");
        const std::vector<u8> body = PatternBytes(bodyLength);
        Buffer_AddBuffer(&m->buffer, body.data(), static_cast<u32>(bodyLength));
        ComMessage_SetCallback(m, EventLog::Callback, log);
        EXPECT_EQ(0, wComDevice_SendMessage(a_.device, m, timeout, tries));
        return m;
    }

    Taker takerA_, takerB_;
};

TEST_P(wComTransportLink, RequestAndItsAnswer) {
    takerB_.answer = 1;
    takerB_.answerBody = {'p', 'o', 'n', 'g'};
    EventLog log;
    Request(&log, 5, 3000, 3);
    ASSERT_TRUE(Pump(2000, [&] { return log.Has(ComMessage_Event_REMOVED); }));
    EXPECT_EQ(1u, takerB_.seen.size());
    EXPECT_EQ(std::vector<u32>({ComMessage_Event_SENT, ComMessage_Event_RESPONSE, ComMessage_Event_REMOVED}),
              log.events);
    EXPECT_EQ(takerB_.answerBody, log.answerBody);
}

TEST_P(wComTransportLink, LostAnswerAndItsRetry) {
    takerB_.answer = 1;
    int lost = 0;
    // The type test comes first, so lost counts only Responses; the first one sees 0 and is
    // dropped, later ones pass.
    a_.drop = [&](const ComMessage& m) { return m.type == ComMessage_Type_Response && lost++ == 0; };
    EventLog log;
    Request(&log, 5, 3000, 3);
    ASSERT_TRUE(Pump(4000, [&] { return log.Has(ComMessage_Event_REMOVED); }));
    // B's device sees the request twice, as the retry after 3000 / 3 = 1000 ms is delivered like a
    // new one.
    EXPECT_EQ(2u, takerB_.seen.size());
    EXPECT_EQ(std::vector<u32>({ComMessage_Event_SENT, ComMessage_Event_RESENT, ComMessage_Event_RESPONSE,
                                ComMessage_Event_REMOVED}),
              log.events);
}

// B never answers. With 1500 ms and 3 tries the request goes out at 0, 500 and 1000 ms and times
// out at 1500.
TEST_P(wComTransportLink, TimeOut) {
    EventLog log;
    Request(&log, 5, 1500, 3);
    ASSERT_TRUE(Pump(3000, [&] { return log.Has(ComMessage_Event_REMOVED); }));
    EXPECT_EQ(3u, takerB_.seen.size());
    EXPECT_TRUE(log.Has(ComMessage_Event_TIMEOUT));
    EXPECT_FALSE(log.Has(ComMessage_Event_RESPONSE));
}

TEST_P(wComTransportLink, TenKilobytesInSegments) {
    // The first pass loses nothing, the second loses one answer to a transfer step; the result
    // must be the same for both.
    for (int dropOne = 0; dropOne < 2; dropOne++) {
        takerB_.seen.clear();
        takerB_.answer = 1;
        int transfers = 0;
        // Captures this pass's counter by reference and is therefore assigned anew each time.
        // transfers++ == 3 drops the fourth matching answer; in the first pass dropOne ends the
        // test early and transfers stays 0.
        a_.drop = [&](const ComMessage& m) {
            return dropOne && StepOf(m) == Step_Transfer && m.type == ComMessage_Type_SegmentResponse &&
                   transfers++ == 3;
        };
        EventLog log;
        Request(&log, 10240, 4000, 4);
        const bool ended = Pump(15000, [&] { return log.Has(ComMessage_Event_REMOVED); });
        std::string trace;
        for (u32 e : log.events) trace += std::to_string(e) + " ";
        ASSERT_TRUE(ended) << dropOne << ": " << trace  << " written " << pair_.a.written << "/" << pair_.b.written;
        // The segments must reach the device as one whole message, also when a step had to be
        // repeated.
        ASSERT_EQ(1u, takerB_.seen.size()) << dropOne;
        EXPECT_EQ(PatternBytes(10240), takerB_.seen[0].body) << dropOne;
        EXPECT_EQ(1, log.Count(ComMessage_Event_CONFIRMED)) << dropOne;
        EXPECT_EQ(1, log.Count(ComMessage_Event_RESPONSE)) << dropOne;
        EXPECT_FALSE(log.Has(ComMessage_Event_TIMEOUT)) << dropOne;
        if (dropOne) {
            // Proves that the fourth answer came and was really dropped; otherwise the second pass
            // would merely repeat the first.
            EXPECT_GT(transfers, 3);
        }
    }
}

INSTANTIATE_OVER_LINKS(wComTransportLink);

}  // namespace
