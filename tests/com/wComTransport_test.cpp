// The transport: message life (send, resend, time-out, removal), answers matched
// to their requests, automatic confirmations, delivery to devices, the queue
// limit and the outgoing rotation. Two transports talk in memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComTransport.h"
#include "VanuCore/core/SystemTime.h"
#include "tests/com/TransportPair.h"

namespace {

// The pair is a member, and GoogleTest builds a new fixture for each test, so ids, queues and
// clock do not carry over.
class wComTransportTest : public ::testing::Test {
protected:
    void SetUp() override { pair_.Open(); }
    void TearDown() override { pair_.Close(); }

    // A Request from A's device to B's device, handed to the transport.
    ComMessage* SendRequest(EventLog* log, u64 timeout, int tries, const char* method = "Ping") {
        // The queue owns the message once it is sent, so the returned pointer may be used only
        // until REMOVED is reported. log is the callback's data and must outlive the message.
        ComMessage* m = nullptr;
        EXPECT_EQ(0, wComDevice_CreateMessage(pair_.a.device, ComMessage_Type_Request, -1, &m));
        m->dst = pair_.b.device->ownID;
        ComMessage_SetMethodString(m, method);
        Buffer_AddString(&m->buffer, "hello");
        ComMessage_SetCallback(m, EventLog::Callback, log);
        EXPECT_EQ(0, wComDevice_SendMessage(pair_.a.device, m, timeout, tries));
        return m;
    }

    TransportPair pair_;
};

// Time-outs below 100 are raised to 100. A single try is stored as 0 and sets no retry time;
// otherwise the first retry is the stored time-out divided by the tries: 4000 / 4 = 1000, and 50
// becomes 100, so 100 / 2 = 50.
TEST_F(wComTransportTest, SendMessageNormalisesTimeoutAndTries) {
    struct Case {
        u64 timeout;
        int tries;
        u64 storedTimeout;
        int storedTries;
        u64 firstRetry;  // after time; 0: not set
    };
    const Case cases[] = {{0, 1, 100, 0, 0}, {4000, 4, 4000, 4, 1000}, {3000, 3, 3000, 3, 1000}, {50, 2, 100, 2, 50}};
    for (const Case& c : cases) {
        ComMessage* m = nullptr;
        ASSERT_EQ(0, wComTransport_CreateMessage(&pair_.a.transport, ComMessage_Type_Service, 0, &m));
        ASSERT_EQ(0, wComTransport_SendMessage(&pair_.a.transport, m, c.timeout, c.tries));
        EXPECT_EQ(c.storedTimeout, m->timeout);
        EXPECT_EQ(c.storedTries, m->tries);
        EXPECT_EQ(pair_.Now(), m->time);
        // Not set means a plain 0 in nextRetry, not the current time plus 0.
        EXPECT_EQ(c.firstRetry == 0 ? 0 : pair_.Now() + c.firstRetry, m->nextRetry);
        EXPECT_EQ(ComMessage_State_ENQUEUED, m->state);
        // The second call finds the state ENQUEUED and returns 1, so a message cannot be queued
        // twice.
        EXPECT_EQ(1, wComTransport_SendMessage(&pair_.a.transport, m, 1000, 1));  // not INIT any more
    }
}

TEST_F(wComTransportTest, IdsCountUpAndSegmentIdsStartAtOne) {
    ComMessage* first = nullptr;
    ComMessage* second = nullptr;
    ASSERT_EQ(0, wComTransport_CreateMessage(&pair_.a.transport, ComMessage_Type_Service, 0, &first));
    ASSERT_EQ(0, wComTransport_CreateMessage(&pair_.a.transport, ComMessage_Type_Service, 0, &second));
    EXPECT_EQ(ComValue_Type_UI16, first->id.type);
    // The sum is computed as int, so this holds as long as the 16-bit counter does not wrap
    // between the two messages.
    EXPECT_EQ(first->id.value.ui16 + 1, second->id.value.ui16);
    ComValue id;
    // Segment ids have a counter of their own: the first is 1 although two message ids were handed
    // out before.
    wComTransport_GetNextSegmentID(&pair_.a.transport, &id);
    EXPECT_EQ(ComValue_Type_UI16, id.type);
    EXPECT_EQ(1, id.value.ui16);
}

TEST_F(wComTransportTest, RequestGetsItsResponseAndTheResponseIsConfirmed) {
    pair_.b.taker.answer = 1;
    pair_.b.taker.answerBody = {'p', 'o', 'n', 'g'};
    EventLog log;
    ComMessage* request = SendRequest(&log, 3000, 3);
    // Copied now, because the transport may have released the request by the time the run ends.
    const ComValue requestID = request->id;
    ASSERT_TRUE(pair_.Run(50, [&] { return log.Has(ComMessage_Event_REMOVED); }));

    ASSERT_EQ(1u, pair_.b.taker.seen.size());
    EXPECT_EQ(ComMessage_Type_Request, pair_.b.taker.seen[0].type);
    EXPECT_EQ(0u, ComValue_Compare(&requestID, &pair_.b.taker.seen[0].id));
    // There is no CONFIRMED here: for a Request the Response itself is the proof of delivery.
    EXPECT_EQ(std::vector<u32>({ComMessage_Event_SENT, ComMessage_Event_RESPONSE, ComMessage_Event_REMOVED}),
              log.events);
    EXPECT_EQ(pair_.b.taker.answerBody, log.answerBody);
    // B's Response waited for A's ConfirmResponse and then left the queue.
    pair_.Run(5);
    // An empty queue on B shows that the confirmation was matched; without it the Response would
    // still be waiting there.
    EXPECT_EQ(0, pair_.b.transport.queue.count);
    EXPECT_EQ(0, pair_.a.transport.queue.count);
}

// The answer is handed to A directly, without B's stack, so the confirmation stays in A's queue
// where its fields can be read.
TEST_F(wComTransportTest, ConfirmResponseSwapsAddressesKeepsIdAndHasNoMethod) {
    // A answer arrives at A for a request of A; capture the confirmation A queues.
    EventLog log;
    // Only queued, never sent; the answer below is matched to it all the same.
    ComMessage* request = SendRequest(&log, 3000, 3, "Read");
    ComMessage answer;
    ComMessage_Initialize(&answer, ComMessage_Type_Response, 0);
    answer.proto = ComMessage_ProtoType_WCOM;
    answer.id = request->id;
    answer.src = pair_.b.device->ownID;
    answer.dst = pair_.a.device->ownID;
    ComMessage_SetMethodString(&answer, "Read");
    EXPECT_EQ(1, wComTransport_MessageReceived(&pair_.a.transport, &answer, pair_.Now()));
    // New messages go to the end of the queue. If no confirmation had been made, this would be the
    // request itself and the type check would fail.
    ComMessage* confirm = static_cast<ComMessage*>(LinkedList_GetLast(&pair_.a.transport.queue));
    ASSERT_NE(nullptr, confirm);
    EXPECT_EQ(ComMessage_Type_ConfirmResponse, confirm->type);
    EXPECT_EQ(0u, ComValue_Compare(&confirm->src, &pair_.a.device->ownID));
    EXPECT_EQ(0u, ComValue_Compare(&confirm->dst, &pair_.b.device->ownID));
    EXPECT_EQ(0u, ComValue_Compare(&confirm->id, &request->id));
    // The answer carries the method Read, so this shows that the method is not copied into the
    // confirmation.
    EXPECT_EQ(ComValue_Type_NONE, confirm->method.type);
    EXPECT_EQ(ComMessage_ProtoType_NONE, confirm->proto);
    // With 0 tries it is sent once and not repeated; a lost confirmation is not made good by the
    // side that sent it.
    EXPECT_EQ(1000u, confirm->timeout);
    EXPECT_EQ(0, confirm->tries);
    EXPECT_EQ(ComMessage_State_ENQUEUED, confirm->state);
    ComMessage_Dispose(&answer);
}

// Confirmations are made by the transport itself: proto NONE in the header's
// proto byte (offset 5, after version, presence, flags, hops and type), and the
// far side still matches them to the message they confirm.
TEST_F(wComTransportTest, ConfirmationsCarryNoProtoAndStillEndWhatTheyConfirm) {
    constexpr u32 kTypeOffset = 4, kProtoOffset = 5;
    struct Frame {
        bool fromA;
        std::vector<u8> bytes;
    };
    std::vector<Frame> frames;
    // Copies the bytes of every frame, as the tap gets only a pointer and the frames are examined
    // after the run.
    pair_.tap = [&](bool fromA, const u8* bytes, u32 length) {
        frames.push_back({fromA, std::vector<u8>(bytes, bytes + length)});
    };
    // The length check against the larger offset covers both reads, since the type byte lies
    // before the proto byte.
    auto confirmations = [&](u8 type, bool fromA) {
        std::vector<std::vector<u8>> found;
        for (const Frame& f : frames)
            if (f.fromA == fromA && f.bytes.size() > kProtoOffset && f.bytes[kTypeOffset] == type)
                found.push_back(f.bytes);
        return found;
    };

    // A Request answered by a wCom Response: A confirms it, B's Response ends at once
    // instead of waiting out its time-out.
    pair_.b.taker.answer = 1;
    EventLog request;
    SendRequest(&request, 3000, 3);
    ASSERT_TRUE(pair_.Run(50, [&] { return request.Has(ComMessage_Event_REMOVED); }));
    // A may report REMOVED before its confirmation has crossed to B, so a few more rounds let it
    // arrive.
    pair_.Run(5);
    const auto confirmResponses = confirmations(ComMessage_Type_ConfirmResponse, true);
    ASSERT_EQ(1u, confirmResponses.size());
    EXPECT_EQ(ComMessage_ProtoType_NONE, confirmResponses[0][kProtoOffset]);
    EXPECT_EQ(0, pair_.b.transport.queue.count);

    // An Ack taken by B: B's ConfirmAck ends A's Ack with CONFIRMED.
    EventLog ack;
    ComMessage* m = nullptr;
    ASSERT_EQ(0, wComDevice_CreateMessage(pair_.a.device, ComMessage_Type_Ack, -1, &m));
    m->dst = pair_.b.device->ownID;
    ComMessage_SetCallback(m, EventLog::Callback, &ack);
    ASSERT_EQ(0, wComDevice_SendMessage(pair_.a.device, m, 3000, 3));
    ASSERT_TRUE(pair_.Run(50, [&] { return ack.Has(ComMessage_Event_REMOVED); }));
    // For an Ack the confirmation is the whole reply: CONFIRMED takes the place that RESPONSE has
    // for a Request.
    EXPECT_EQ(std::vector<u32>({ComMessage_Event_SENT, ComMessage_Event_CONFIRMED, ComMessage_Event_REMOVED}),
              ack.events);
    const auto confirmAcks = confirmations(ComMessage_Type_ConfirmAck, false);
    ASSERT_EQ(1u, confirmAcks.size());
    EXPECT_EQ(ComMessage_ProtoType_NONE, confirmAcks[0][kProtoOffset]);
    // The tap refers to the local frames, which are gone before TearDown closes the pair, so it is
    // taken off here.
    pair_.tap = nullptr;
}

TEST_F(wComTransportTest, LostAnswerIsRecoveredByTheRetry) {
    pair_.b.taker.answer = 1;
    int dropped = 0;
    // Matches only what B sends, and only the first Response; the counter lets the answer to the
    // retry through.
    pair_.drop = [&](bool fromA, const ComMessage& m) {
        if (!fromA && m.type == ComMessage_Type_Response && dropped == 0) {
            dropped++;
            return true;
        }
        return false;
    };
    EventLog log;
    SendRequest(&log, 3000, 3);
    // The retry is due after 3000 / 3 = 1000 ms, so 2500 leaves room for it but ends before the
    // time-out at 3000.
    ASSERT_TRUE(pair_.Run(2500, [&] { return log.Has(ComMessage_Event_REMOVED); }));
    EXPECT_EQ(1, dropped);
    // The transport does not filter the repeat, so whoever handles requests on a device must
    // expect to see the same one again.
    EXPECT_EQ(2u, pair_.b.taker.seen.size());  // the Request came twice
    EXPECT_EQ(std::vector<u32>({ComMessage_Event_SENT, ComMessage_Event_RESENT, ComMessage_Event_RESPONSE,
                                ComMessage_Event_REMOVED}),
              log.events);
}

// The number of tries includes the first sending: the request goes out at 0, 1000 and 2000 ms, and
// at 3000 the time-out comes instead of a fourth one.
TEST_F(wComTransportTest, UnansweredRequestIsSentThreeTimesThenTimesOut) {
    EventLog log;
    const u64 start = pair_.Now();
    SendRequest(&log, 3000, 3);
    u64 timedOutAt = 0;
    ASSERT_TRUE(pair_.Run(4000, [&] {
        // Keeps the time of the first round that saw TIMEOUT, because REMOVED, which ends the run,
        // may come in a later round.
        if (timedOutAt == 0 && log.Has(ComMessage_Event_TIMEOUT)) timedOutAt = pair_.Now();
        return log.Has(ComMessage_Event_REMOVED);
    }));
    EXPECT_EQ(3u, pair_.b.taker.seen.size());
    EXPECT_EQ(std::vector<u32>({ComMessage_Event_SENT, ComMessage_Event_RESENT, ComMessage_Event_RESENT,
                                ComMessage_Event_TIMEOUT, ComMessage_Event_REMOVED}),
              log.events);
    EXPECT_EQ(start + 3000, timedOutAt);
}

TEST_F(wComTransportTest, ServiceWithoutTriesIsRemovedOnceSent) {
    EventLog log;
    ComMessage* m = nullptr;
    ASSERT_EQ(0, wComDevice_CreateMessage(pair_.a.device, ComMessage_Type_Service, 0, &m));
    m->dst = pair_.b.device->ownID;
    ComMessage_SetCallback(m, EventLog::Callback, &log);
    // With 0 tries nothing is awaited, so the message is released in the step after sending rather
    // than after its 1000 ms.
    ASSERT_EQ(0, wComDevice_SendMessage(pair_.a.device, m, 1000, 0));
    pair_.Step();  // sent
    EXPECT_EQ(std::vector<u32>({ComMessage_Event_SENT}), log.events);
    pair_.Step();  // released
    EXPECT_EQ(std::vector<u32>({ComMessage_Event_SENT, ComMessage_Event_REMOVED}), log.events);
}

// For a request with a dst, 0 and 1 end it. 2 and 3 keep it waiting for more answers; 2 leaves the
// retry running, while 3 stops it by clearing nextRetry.
TEST_F(wComTransportTest, CallbackResultDecidesTheFateOfAnAddressedRequest) {
    struct Case {
        int result;
        u32 stateAfter;
    };
    const Case cases[] = {{0, ComMessage_State_REMOVE}, {1, ComMessage_State_REMOVE},
                          {2, ComMessage_State_WAITING}, {3, ComMessage_State_WAITING}};
    for (const Case& c : cases) {
        EventLog log;
        log.result = c.result;
        ComMessage* request = SendRequest(&log, 3000, 3);
        // Taking the message out by hand moves the request on as if the link had sent it, without
        // B ever seeing it. The caller of NextMessage must supply the memory for the body, hence
        // the frame.
        u8 frame[wComFrame_MaxSize];
        ComMessage out;
        ComMessage_Clear(&out);
        Buffer_Set(&out.buffer, frame, sizeof(frame));
        ASSERT_EQ(1, wComTransport_NextMessage(&pair_.a.transport, &out, pair_.Now()));
        ComMessage answer;
        ComMessage_Initialize(&answer, ComMessage_Type_Response, 0);
        answer.id = request->id;
        answer.src = pair_.b.device->ownID;
        answer.dst = pair_.a.device->ownID;
        EXPECT_EQ(1, wComTransport_MessageReceived(&pair_.a.transport, &answer, pair_.Now()));
        EXPECT_EQ(c.stateAfter, request->state) << c.result;
        // 0 in nextRetry means no further resend, though the request can still take answers until
        // it ends.
        if (c.result == 3) {
            EXPECT_EQ(0u, request->nextRetry);
        }
        if (c.result == 2) {
            EXPECT_NE(0u, request->nextRetry);
        }
        // Destroying only marks the message; Work releases it and reports REMOVED. Both must
        // happen inside the loop, because the callback writes into this case's log.
        wComTransport_DestroyMessage(&pair_.a.transport, request);
        wComTransport_Work(&pair_.a.transport, pair_.Now());
        ComMessage_Dispose(&answer);
    }
}

// An answer needs the request's id, the fitting type and, if the request names a dst, that device
// as its source. Each is put right in turn until the lookup, which returns 1 for no match, gives
// 0.
TEST_F(wComTransportTest, AnswerMatchingRules) {
    EventLog log;
    ComMessage* request = SendRequest(&log, 3000, 3);
    ComMessage answer;
    ComMessage_Initialize(&answer, ComMessage_Type_Response, 0);
    answer.id = request->id;
    answer.dst = pair_.a.device->ownID;
    ComMessage* found = nullptr;

    ComValue_Parse("UUID(33333333-3333-4333-8333-333333333333)", &answer.src);  // not the request's dst
    EXPECT_EQ(1, wComTransport_GetRequestMessage(&pair_.a.transport, &answer, &found));
    // An answer that belongs to no request is not an error: the result is 0, and the request goes
    // on waiting.
    EXPECT_EQ(0, wComTransport_MessageReceived(&pair_.a.transport, &answer, pair_.Now()));
    answer.src = pair_.b.device->ownID;
    answer.type = ComMessage_Type_ServiceResponse;  // not the kind it waits for
    EXPECT_EQ(1, wComTransport_GetRequestMessage(&pair_.a.transport, &answer, &found));
    answer.type = ComMessage_Type_Response;
    EXPECT_EQ(0, wComTransport_GetRequestMessage(&pair_.a.transport, &answer, &found));
    EXPECT_EQ(request, found);

    // Without a dst, answers from any device match until the callback returns 1.
    request->dst.type = ComValue_Type_NONE;
    ComValue_Parse("UUID(33333333-3333-4333-8333-333333333333)", &answer.src);
    // The callback returns 0, which would end an addressed request, but one without a dst stays
    // for answers from further devices.
    EXPECT_EQ(1, wComTransport_MessageReceived(&pair_.a.transport, &answer, pair_.Now()));
    EXPECT_NE(ComMessage_State_REMOVE, request->state);
    log.result = 1;
    EXPECT_EQ(1, wComTransport_MessageReceived(&pair_.a.transport, &answer, pair_.Now()));
    EXPECT_EQ(ComMessage_State_REMOVE, request->state);
    ComMessage_Dispose(&answer);
}

// All steps of a segmented transfer could otherwise be mixed up, so the message id alone is not
// enough: 8 is refused and only 7, the id of the step, matches.
TEST_F(wComTransportTest, SegmentResponseMatchesOnlyItsSegmentId) {
    ComMessage* step = nullptr;
    // The step is created but never sent; the lookup finds it in the queue regardless.
    ASSERT_EQ(0, wComDevice_CreateMessage(pair_.a.device, ComMessage_Type_SegmentRequest, 0, &step));
    step->dst = pair_.b.device->ownID;
    ComValue_Parse("UI16(7)", &step->segment.id);
    ComMessage answer;
    ComMessage_Initialize(&answer, ComMessage_Type_SegmentResponse, 0);
    answer.id = step->id;
    answer.src = pair_.b.device->ownID;
    answer.dst = pair_.a.device->ownID;
    ComMessage* found = nullptr;
    EXPECT_EQ(1, wComTransport_GetRequestMessage(&pair_.a.transport, &answer, &found));  // no segment id
    // Copies type and value together; the next line then changes only the number, so the first
    // mismatch is one of value, not of type.
    answer.segment.id = step->segment.id;
    answer.segment.id.value.ui16 = 8;
    EXPECT_EQ(1, wComTransport_GetRequestMessage(&pair_.a.transport, &answer, &found));
    answer.segment.id.value.ui16 = 7;
    EXPECT_EQ(0, wComTransport_GetRequestMessage(&pair_.a.transport, &answer, &found));
    ComMessage_Dispose(&answer);
}

// The Ack is handed to B directly, so the confirmation can be read in B's queue before anything
// sends it.
TEST_F(wComTransportTest, AckIsConfirmedOnceTaken) {
    ComMessage ack;
    ComMessage_Initialize(&ack, ComMessage_Type_Ack, 0);
    ComValue_Parse("UI16(42)", &ack.id);
    ack.src = pair_.a.device->ownID;
    ack.dst = pair_.b.device->ownID;
    EXPECT_EQ(1, wComTransport_MessageReceived(&pair_.b.transport, &ack, pair_.Now()));
    auto* confirm = static_cast<ComMessage*>(LinkedList_GetLast(&pair_.b.transport.queue));
    ASSERT_NE(nullptr, confirm);
    EXPECT_EQ(ComMessage_Type_ConfirmAck, confirm->type);
    // The Ack's own id comes back, and its source becomes the dst; with these A can find the
    // message being confirmed.
    EXPECT_EQ(42, confirm->id.value.ui16);
    EXPECT_EQ(0u, ComValue_Compare(&confirm->dst, &pair_.a.device->ownID));
    EXPECT_EQ(ComMessage_ProtoType_NONE, confirm->proto);
    EXPECT_EQ(0, confirm->tries);
    ComMessage_Dispose(&ack);
}

TEST_F(wComTransportTest, NobodyTakesGivesMinusThree) {
    // The device named by dst still exists but has no handler. That gives -3, unlike an unmatched
    // answer, which gives 0.
    pair_.b.device->funcOut.MessageReceived = nullptr;
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
    m.src = pair_.a.device->ownID;
    m.dst = pair_.b.device->ownID;
    EXPECT_EQ(-3, wComTransport_MessageReceived(&pair_.b.transport, &m, pair_.Now()));
    ComMessage_Dispose(&m);
}

// No dst is set, which makes the message a broadcast. Of the four new devices, 0 is the sender, 1
// shares its network, 2 is on another and 3 has none, so 1 and 3 get it.
TEST_F(wComTransportTest, BroadcastReachesEveryDeviceOfTheNetworkButItsSender) {
    ComValue net1, net2;
    ComValue_Parse("UI8(1)", &net1);
    ComValue_Parse("UI8(2)", &net2);
    Taker t[4];
    wComDevice* d[4] = {};
    const ComValue* nets[4] = {&net1, &net1, &net2, nullptr};
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(0, wComTransport_CreateDevice(&pair_.b.transport, nullptr, nets[i], &d[i]));
        // Each device has its own Taker, so deliveries can be counted per device.
        t[i].device = d[i];
        d[i]->funcOut = {nullptr, &t[i], nullptr, Taker::Received, nullptr};
    }
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_UnAck, 0);
    m.src = d[0]->ownID;  // sent by device 0
    m.network = net1;
    EXPECT_EQ(1, wComTransport_MessageReceived(&pair_.b.transport, &m, pair_.Now()));
    EXPECT_EQ(0u, t[0].seen.size());  // its own message
    EXPECT_EQ(1u, t[1].seen.size());
    EXPECT_EQ(0u, t[2].seen.size());  // other network
    EXPECT_EQ(1u, t[3].seen.size());  // no network: takes every network
    // The device that B has had from the start gets the broadcast as well.
    EXPECT_EQ(1u, pair_.b.taker.seen.size());
    ComMessage_Dispose(&m);
}

TEST_F(wComTransportTest, FullQueueRefusesTheNewMessageWhileTheQueuedOnesGoOn) {
    pair_.b.taker.answer = 1;
    // Sized once and never grown, because every callback keeps the address of its element.
    std::vector<EventLog> logs(wComTransport_QueueLimit);
    for (EventLog& log : logs) SendRequest(&log, 3000, 3);
    // Nothing has been stepped yet, so all messages are still queued and the limit is met exactly.
    ASSERT_EQ(wComTransport_QueueLimit, pair_.a.transport.queue.count);

    // One more is refused, told to its sender by the result, and nothing is created;
    // the full queue is listed once, not on every refusal.
    testing::internal::CaptureStdout();
    // Three rounds through both the device and the transport make six refusals, against one
    // listing in the output.
    for (int i = 0; i < 3; i++) {
        ComMessage* extra = nullptr;
        EXPECT_EQ(1, wComDevice_CreateMessage(pair_.a.device, ComMessage_Type_Request, -1, &extra));
        // A refused creation leaves the caller's pointer null, so there is nothing to clean up.
        EXPECT_EQ(nullptr, extra);
        EXPECT_EQ(1, wComTransport_CreateMessage(&pair_.a.transport, ComMessage_Type_Service, 0, &extra));
        EXPECT_EQ(nullptr, extra);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    size_t listed = 0;
    // Starts each search one character after the last hit, so every occurrence is counted once and
    // the loop ends at npos.
    for (size_t at = out.find("Transport queue is full!"); at != std::string::npos;
         at = out.find("Transport queue is full!", at + 1))
        listed++;
    EXPECT_EQ(1u, listed);
    EXPECT_NE(std::string::npos, out.find("method: STRING(Ping)")) << out.substr(0, 400);
    EXPECT_EQ(wComTransport_QueueLimit, pair_.a.transport.queue.count);
    // Walks the whole queue to show that the refusals did not push out or change any waiting
    // message.
    for (LinkedListNode* n = pair_.a.transport.queue.head; n != nullptr; n = n->next)
        EXPECT_EQ(ComMessage_State_ENQUEUED, static_cast<ComMessage*>(n->item)->state);

    // Every queued request still gets its answer and ends as usual.
    auto allEnded = [&] {
        for (const EventLog& log : logs)
            if (!log.Has(ComMessage_Event_REMOVED)) return false;
        return true;
    };
    ASSERT_TRUE(pair_.Run(500, allEnded));
    for (const EventLog& log : logs)
        EXPECT_EQ(std::vector<u32>({ComMessage_Event_SENT, ComMessage_Event_RESPONSE, ComMessage_Event_REMOVED}),
                  log.events);
    // Every request arrived exactly once, so the full queue led neither to losses nor to resends.
    EXPECT_EQ(static_cast<size_t>(wComTransport_QueueLimit), pair_.b.taker.seen.size());

    // With room again creation works.
    ComMessage* m = nullptr;
    // Finished messages have left the queue, so the refusal lasts only as long as the queue is
    // full.
    EXPECT_EQ(0, wComTransport_CreateMessage(&pair_.a.transport, ComMessage_Type_Service, 0, &m));
}

// The size is checked twice: when the message is handed over and again when it is taken out, as
// the space below may differ by then.
TEST_F(wComTransportTest, BodyThatDoesNotFitIsAnErrorNotSent) {
    // Refused at hand-over when larger than the link carries.
    ComMessage* big = nullptr;
    ASSERT_EQ(0, wComTransport_CreateMessage(&pair_.a.transport, ComMessage_Type_Request, 600, &big));
    std::vector<u8> body = PatternBytes(600);
    // Creating and filling the message succeeds even at 600 bytes; only the hand-over compares the
    // size with the link.
    ASSERT_EQ(0, Buffer_AddBuffer(&big->buffer, body.data(), 600));
    EXPECT_EQ(-1, wComTransport_SendMessage(&pair_.a.transport, big, 1000, 1));
    // A refused message stays in INIT and with its sender, who has to destroy it, as the next line
    // does.
    EXPECT_EQ(ComMessage_State_INIT, big->state);
    wComTransport_DestroyMessage(&pair_.a.transport, big);
    wComTransport_Work(&pair_.a.transport, pair_.Now());

    // Ends with ERROR, not SENT, when the buffer below is smaller than the body.
    EventLog log;
    ComMessage* m = nullptr;
    ASSERT_EQ(0, wComTransport_CreateMessage(&pair_.a.transport, ComMessage_Type_Service, 200, &m));
    ASSERT_EQ(0, Buffer_AddBuffer(&m->buffer, body.data(), 200));
    ComMessage_SetCallback(m, EventLog::Callback, &log);
    // 200 bytes pass the check at hand-over, so the failure can only come from the 100-byte buffer
    // offered below.
    ASSERT_EQ(0, wComTransport_SendMessage(&pair_.a.transport, m, 1000, 0));
    u8 small[100];
    ComMessage out;
    ComMessage_Clear(&out);
    Buffer_Set(&out.buffer, small, sizeof(small));
    // Puts the outgoing rotation back to its start, so the call reaches the transport's own queue
    // and not a device's turn.
    pair_.a.transport.deviceCursor = nullptr;
    EXPECT_EQ(0, wComTransport_NextMessage(&pair_.a.transport, &out, pair_.Now()));
    // After two passes both closing events must be in: first ERROR, then REMOVED.
    wComTransport_Work(&pair_.a.transport, pair_.Now());
    wComTransport_Work(&pair_.a.transport, pair_.Now());
    EXPECT_EQ(std::vector<u32>({ComMessage_Event_ERROR, ComMessage_Event_REMOVED}), log.events);

    // The same when the link below shrank after the hand-over.
    EventLog shrunk;
    ASSERT_EQ(0, wComTransport_CreateMessage(&pair_.a.transport, ComMessage_Type_Service, 200, &m));
    ASSERT_EQ(0, Buffer_AddBuffer(&m->buffer, body.data(), 200));
    ComMessage_SetCallback(m, EventLog::Callback, &shrunk);
    ASSERT_EQ(0, wComTransport_SendMessage(&pair_.a.transport, m, 1000, 0));
    // Replaces the link below by one whose limit is 100, after 200 bytes were already accepted.
    // The lambda captures nothing and so converts to a plain function pointer.
    pair_.a.transport.lower = {nullptr, nullptr, [](void*, ComMessage*) { return 100; }};
    u8 frame[wComFrame_MaxSize];
    // Here the buffer has full frame size, so only the link's limit can refuse the body.
    Buffer_Set(&out.buffer, frame, sizeof(frame));
    pair_.a.transport.deviceCursor = nullptr;
    EXPECT_EQ(0, wComTransport_NextMessage(&pair_.a.transport, &out, pair_.Now()));
    wComTransport_Work(&pair_.a.transport, pair_.Now());
    wComTransport_Work(&pair_.a.transport, pair_.Now());
    EXPECT_EQ(std::vector<u32>({ComMessage_Event_ERROR, ComMessage_Event_REMOVED}), shrunk.events);
}

// The body is one byte followed by a double, and the method UTC marks it as a time message.
// Neither source nor dst is set, and only the stored time is checked, not the result of the
// delivery.
TEST_F(wComTransportTest, TimeMessageIsRead) {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_Service, 16);
    ComMessage_SetMethodString(&m, "UTC");
    Buffer_AddUInt8(&m.buffer, 1);
    Buffer_AddDouble(&m.buffer, 1700000000123.0);
    wComTransport_MessageReceived(&pair_.b.transport, &m, pair_.Now());
    EXPECT_DOUBLE_EQ(1700000000123.0, pair_.b.transport.lastServerTime);
    ComMessage_Dispose(&m);
}

// Removal takes two steps: RemoveDevice sets a flag and clears the caller's pointer, and the next
// Work takes the device off the list. That pass then stops, so devices behind the removed one wait
// for the next Work.
TEST_F(wComTransportTest, RemovedDeviceEndsTheDevicePass) {
    wComDevice* d[3] = {};
    for (auto& x : d) ASSERT_EQ(0, wComTransport_CreateDevice(&pair_.b.transport, nullptr, nullptr, &x));
    // A second pointer, because RemoveDevice sets d[1] to null. It may be read only until Work
    // runs.
    wComDevice* keep = d[1];
    wComTransport_RemoveDevice(&pair_.b.transport, &d[1]);
    EXPECT_EQ(nullptr, d[1]);
    EXPECT_EQ(1, keep->removeFlag);
    const int before = pair_.b.transport.devices.count;
    wComTransport_Work(&pair_.b.transport, 5000);
    EXPECT_EQ(before - 1, pair_.b.transport.devices.count);
    // d[0] stands before the removed device and was still handled, so its next session work is
    // planned from the time given to Work.
    EXPECT_EQ(5000u + wComDevice_SessionWorkMS, d[0]->nextSessionWork);
    EXPECT_EQ(0u, d[2]->nextSessionWork);  // no Work in this step
}

// A layer above the transport that has a message on every call until always is set to 0.
struct Upper {
    int calls = 0;
    int always = 1;
    static int Next(void* c, ComMessage* out, u64) {
        auto* u = static_cast<Upper*>(c);
        u->calls++;
        if (!u->always) return 0;
        // Sets only the type; returning 1 is what tells the transport that out now holds a
        // message.
        out->type = ComMessage_Type_Service;
        return 1;
    }
};

// Never has anything to send, so its counter shows just how often the device was given a turn.
struct CountingDevice {
    int calls = 0;
    static int Next(void* c, ComMessage*, u64) {
        static_cast<CountingDevice*>(c)->calls++;
        return 0;
    }
};

// The layer above is asked again as long as it delivers, so devices get no turn until it has
// nothing. One call asks only one place: the sixth finds the upper layer empty, and the seventh
// asks the device.
TEST_F(wComTransportTest, LayerAboveFirstThenTheDevicesInTurn) {
    Upper upper;
    CountingDevice dev;
    wComTransport* t = &pair_.b.transport;
    t->funcOut.context = &upper;
    t->funcOut.NextMessage = Upper::Next;
    pair_.b.device->funcOut.NextMessage = CountingDevice::Next;
    // MessageReceived of this device shares the context and expects a Taker, so nothing may be
    // delivered to the device in this test from here on.
    pair_.b.device->funcOut.context = &dev;
    u8 frame[wComFrame_MaxSize];
    ComMessage out;
    ComMessage_Clear(&out);
    Buffer_Set(&out.buffer, frame, sizeof(frame));
    for (int i = 0; i < 5; i++) EXPECT_EQ(1, wComTransport_NextMessage(t, &out, pair_.Now()));
    EXPECT_EQ(5, upper.calls);
    EXPECT_EQ(0, dev.calls);
    upper.always = 0;
    EXPECT_EQ(0, wComTransport_NextMessage(t, &out, pair_.Now()));  // cursor moves to the devices
    EXPECT_EQ(0, wComTransport_NextMessage(t, &out, pair_.Now()));  // asks the device
    EXPECT_EQ(1, dev.calls);
    // Still 6 after the seventh call, so the upper layer was not asked again while the device had
    // its turn.
    EXPECT_EQ(6, upper.calls);
}

}  // namespace
