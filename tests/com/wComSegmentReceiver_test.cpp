// The receiving side of a segmented transfer, driven step by step: the answer
// codes, refused sizes and chunks, repeated steps after lost answers, and a
// body handed on only when complete, and only once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComNetwork.h"
#include "VanuCore/com/wComSegmentReceiver.h"
#include "VanuCore/com/wComSegmentSender.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/com/wComTransport.h"
#include "tests/com/TransportPair.h"

namespace {

class wComSegmentReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        pair_.Open();
        ComValue_Parse("UI16(9)", &segmentID_);
    }
    void TearDown() override { pair_.Close(); }

    // A step from A to B; body bytes after the header.
    void Deliver(u32 address, u32 size, const std::vector<u8>& body) {
        ComMessage m;
        ComMessage_Initialize(&m, ComMessage_Type_SegmentRequest, 0);
        Buffer_Allocate(&m.buffer, static_cast<u32>(body.size()) + 1, 0);
        if (!body.empty()) Buffer_AddBuffer(&m.buffer, body.data(), static_cast<u32>(body.size()));
        m.proto = ComMessage_ProtoType_WCOM;
        ComValue_Parse("UI16(500)", &m.id);
        m.id.value.ui16 = static_cast<u16>(500 + stepCount_++);
        m.src = pair_.a.device->ownID;
        m.dst = pair_.b.device->ownID;
        m.segment.id = segmentID_;
        m.segment.address = address;
        m.segment.size = size;
        m.state = ComMessage_State_RECEIVED;
        wComTransport_MessageReceived(&pair_.b.transport, &m, pair_.Now());
        ComMessage_Dispose(&m);
    }
    // The body of the newest SegmentResponse in B's queue, if it is new. A freed answer's
    // memory is often reused for the next one, so its id (the step's, new for every
    // step) tells a new answer apart, not its address alone.
    std::vector<u8> LastAnswer() {
        auto* m = static_cast<ComMessage*>(LinkedList_GetLast(&pair_.b.transport.queue));
        if (m == nullptr || m->type != ComMessage_Type_SegmentResponse) return {};
        if (m == lastSeen_ && ComValue_Compare(&m->id, &lastSeenID_) == 0) return {};
        lastSeen_ = m;
        lastSeenID_ = m->id;
        return std::vector<u8>(m->buffer.storage, m->buffer.storage + m->buffer.length);
    }
    static std::vector<u8> RequestBody(u8 version, u8 type, u16 id, u32 timeout) {
        return {version, type, ComValue_Type_UI16, static_cast<u8>(id >> 8), static_cast<u8>(id),
                static_cast<u8>(timeout >> 24), static_cast<u8>(timeout >> 16), static_cast<u8>(timeout >> 8),
                static_cast<u8>(timeout)};
    }
    static std::vector<u8> Chunk(const std::vector<u8>& data, size_t from, size_t n) {
        std::vector<u8> v(n + 1);
        v[0] = 1;  // version
        for (size_t i = 0; i < n; i++) v[i + 1] = data[from + i];
        return v;
    }
    static std::vector<u8> Written(u32 n) {
        return {0, static_cast<u8>(n >> 24), static_cast<u8>(n >> 16), static_cast<u8>(n >> 8), static_cast<u8>(n)};
    }
    int Delivered() const { return static_cast<int>(pair_.b.taker.seen.size()); }

    // A SegmentRequest frame payload as a peer puts it on the line, built from the
    // network header layout, handed to B's network layer.
    void Frame(const u8 src[16], u16 segment, u32 address, u32 size, const std::vector<u8>& body,
               const ComValue* function = nullptr) {
        std::vector<u8> f = {1, 0x1B, 0x01, 1, ComMessage_Type_SegmentRequest, ComMessage_ProtoType_WCOM, 0};
        f[1] |= function != nullptr ? 0x20 : 0;
        const u16 id = static_cast<u16>(700 + stepCount_++);
        f.insert(f.end(), {ComValue_Type_UI16, static_cast<u8>(id >> 8), static_cast<u8>(id), ComValue_Type_NONE});
        f.push_back(ComValue_Type_UUID);
        f.insert(f.end(), src, src + 16);
        f.push_back(ComValue_Type_UUID);
        f.insert(f.end(), pair_.b.device->ownID.value.uuid, pair_.b.device->ownID.value.uuid + 16);
        if (function != nullptr) {
            f.push_back(ComValue_Type_STRING);
            f.insert(f.end(), function->value.string, function->value.string + strlen(function->value.string) + 1);
        }
        f.insert(f.end(), {ComValue_Type_UI16, static_cast<u8>(segment >> 8), static_cast<u8>(segment)});
        for (u32 v : {address, size})
            f.insert(f.end(), {static_cast<u8>(v >> 24), static_cast<u8>(v >> 16), static_cast<u8>(v >> 8),
                               static_cast<u8>(v)});
        f.insert(f.end(), body.begin(), body.end());
        u8 bytes[wComFrame_MaxSize];
        ASSERT_LE(f.size(), sizeof(bytes));
        memcpy(bytes, f.data(), f.size());
        ComMessage in;
        ComMessage_Clear(&in);
        Buffer_Set(&in.buffer, bytes, sizeof(bytes));
        Buffer_ForwardWrite(&in.buffer, static_cast<u32>(f.size()));
        in.state = ComMessage_State_RECEIVED;
        wComNetwork_MessageReceived(&pair_.b.network, &in, pair_.Now());
    }
    const u8* PeerA() const { return pair_.a.device->ownID.value.uuid; }
    static ComValue Value(const char* text) {
        ComValue v;
        ComValue_Clear(&v);
        EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
        return v;
    }
    // The bytes B's receivers hold against the budgets, of one source or of all.
    u64 AccountedBytes(const ComValue* source) const {
        u64 total = 0;
        for (LinkedListNode* n = pair_.b.device->receivers.head; n != nullptr; n = n->next) {
            auto* r = static_cast<wComSegmentReceiver*>(n->item);
            if (source == nullptr || ComValue_Compare(&r->source, source) == 0)
                total += wComSegmentReceiver_AccountedBytes(r);
        }
        return total;
    }

    TransportPair pair_;
    ComValue segmentID_;
    ComMessage* lastSeen_ = nullptr;
    ComValue lastSeenID_{};
    int stepCount_ = 0;
};

TEST_F(wComSegmentReceiverTest, RequestAnswerCodes) {
    struct Case {
        const char* name;
        std::vector<u8> body;
        u32 size;
        std::vector<u8> answer;
    };
    const Case cases[] = {
        {"accepted", RequestBody(1, ComMessage_Type_Request, 7, 10000), 1000, {0, 0}},
        {"no version byte", {}, 1000, {2}},
        {"version 2", RequestBody(2, ComMessage_Type_Request, 7, 10000), 1000, {3}},
        {"type 14", RequestBody(1, 14, 7, 10000), 1000, {4}},
        {"response not pending", RequestBody(1, ComMessage_Type_Response, 7, 10000), 1000, {6}},
        {"too large", RequestBody(1, ComMessage_Type_Request, 7, 10000), wComSegmentReceiver_MaxSize + 1, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        segmentID_.value.ui16++;
        Deliver(0, c.size, c.body);
        EXPECT_EQ(c.answer, LastAnswer()) << c.name;
        // A refused receiver holds one of the source's slots until its time-out.
        pair_.Run(wComSegmentReceiver_DefaultTimeoutMS + 10);
    }
}

// A complete 1-byte transfer whose inner type is itself a segment kind: delivered,
// it would be a Request step of the very transfer that carried it.
TEST_F(wComSegmentReceiverTest, TransferCarryingASegmentKindIsRefusedFrameByFrame) {
    for (u8 inner : {ComMessage_Type_SegmentRequest, ComMessage_Type_SegmentResponse,
                     ComMessage_Type_ConfirmSegmentResponse}) {
        const u16 segment = static_cast<u16>(40 + inner);
        Frame(PeerA(), segment, 0, 1, RequestBody(1, inner, 7, 10000));
        EXPECT_EQ(std::vector<u8>({4}), LastAnswer()) << int(inner);
        Frame(PeerA(), segment, 1, 0, {1, 0x5A});
        EXPECT_TRUE(LastAnswer().empty()) << int(inner);
        Frame(PeerA(), segment, 1, 1, {1});
        EXPECT_TRUE(LastAnswer().empty()) << int(inner);
    }
    EXPECT_EQ(0, Delivered());
    pair_.Run(wComSegmentReceiver_DefaultTimeoutMS + 10);
    EXPECT_EQ(0, pair_.b.device->receivers.count);
}

// 32 Requests of some 30 bytes, each announcing 4 MiB and a time-out of 49 days,
// from one source: it gets a few slots and one body's worth of budget, holds no
// memory it did not send, and a 10 KB transfer from another source still arrives.
TEST_F(wComSegmentReceiverTest, FloodFromOneSourceLeavesRoomForAnother) {
    const ComValue hostile = Value("UUID(33333333-3333-4333-8333-333333333333)");
    for (u16 i = 0; i < 32; i++)
        Frame(hostile.value.uuid, static_cast<u16>(100 + i), 0, wComSegmentReceiver_MaxSize,
              RequestBody(1, ComMessage_Type_Request, static_cast<u16>(100 + i), 0xFFFFFFFFu));
    int fromHostile = 0;
    for (LinkedListNode* n = pair_.b.device->receivers.head; n != nullptr; n = n->next) {
        auto* r = static_cast<wComSegmentReceiver*>(n->item);
        if (ComValue_Compare(&r->source, &hostile) == 0) fromHostile++;
        if (r->reassembly != nullptr) {
            EXPECT_LE(r->reassembly->buffer.capacity, 1024u);
        }
    }
    EXPECT_LE(fromHostile, wComSegmentReceiver_MaxOpenPerSource);
    EXPECT_LE(AccountedBytes(&hostile), wComSegmentReceiver_SourceBudget);

    const std::vector<u8> body = PatternBytes(10240);
    ComMessage* m = nullptr;
    ASSERT_EQ(0, wComDevice_CreateMessage(pair_.a.device, ComMessage_Type_Request, static_cast<int>(body.size()), &m));
    m->dst = pair_.b.device->ownID;
    ASSERT_EQ(0, Buffer_AddBuffer(&m->buffer, body.data(), static_cast<u32>(body.size())));
    ASSERT_EQ(0, wComDevice_SendMessage(pair_.a.device, m, 4000, 4));
    u64 most = 0;
    ASSERT_TRUE(pair_.Run(5000, [&] {
        most = std::max(most, AccountedBytes(nullptr));
        return Delivered() == 1;
    }));
    EXPECT_EQ(body, pair_.b.taker.seen[0].body);
    EXPECT_LE(most, wComSegmentReceiver_DeviceBudget);
}

// What a Request announces is held against its source's and its device's budget;
// the body itself grows with the chunks that arrive.
TEST_F(wComSegmentReceiverTest, BudgetsDenyWhatDoesNotFitAndBodiesGrowWithTheChunks) {
    const ComValue x = Value("UUID(44444444-4444-4444-8444-444444444444)");
    const ComValue y = Value("UUID(55555555-5555-4555-8555-555555555555)");
    const ComValue z = Value("UUID(66666666-6666-4666-8666-666666666666)");
    const std::vector<u8> denied = {0, 1, wComSegmentSender_DeniedReason_OutOfMemory};
    struct Case {
        const char* name;
        const ComValue* source;
        u16 segment;
        u32 size;
        u32 timeout;
        std::vector<u8> answer;
    };
    const Case cases[] = {
        {"x takes a whole source budget", &x, 1, wComSegmentReceiver_SourceBudget, 3000, {0, 0}},
        {"x has none left", &x, 2, 1, 3000, denied},
        {"y takes the rest of the device", &y, 3, wComSegmentReceiver_DeviceBudget - wComSegmentReceiver_SourceBudget,
         20000, {0, 0}},
        {"z finds the device full", &z, 4, 1, 20000, denied},
    };
    for (const Case& c : cases) {
        Frame(c.source->value.uuid, c.segment, 0, c.size, RequestBody(1, ComMessage_Type_Request, 7, c.timeout));
        EXPECT_EQ(c.answer, LastAnswer()) << c.name;
    }
    EXPECT_EQ(wComSegmentReceiver_DeviceBudget, AccountedBytes(nullptr));

    std::vector<u8> chunk = Chunk(PatternBytes(400), 0, 400);
    Frame(x.value.uuid, 1, 1, 0, chunk);
    EXPECT_EQ(Written(400), LastAnswer());
    for (LinkedListNode* n = pair_.b.device->receivers.head; n != nullptr; n = n->next) {
        auto* r = static_cast<wComSegmentReceiver*>(n->item);
        if (r->reassembly != nullptr) {
            EXPECT_LE(r->reassembly->buffer.capacity, 1024u);
        }
    }

    pair_.Run(3100);  // x's transfer times out and gives its bytes back
    EXPECT_EQ(wComSegmentReceiver_DeviceBudget - wComSegmentReceiver_SourceBudget, AccountedBytes(nullptr));
    Frame(z.value.uuid, 5, 0, 1, RequestBody(1, ComMessage_Type_Request, 7, 20000));
    EXPECT_EQ(std::vector<u8>({0, 0}), LastAnswer());
}

// However long a time-out the peer asks for, a transfer ends a minute after its last step.
TEST_F(wComSegmentReceiverTest, PeerTimeoutIsCappedPerStep) {
    Frame(PeerA(), 5, 0, 100, RequestBody(1, ComMessage_Type_Request, 7, 0xFFFFFFFFu));
    ASSERT_EQ(std::vector<u8>({0, 0}), LastAnswer());
    pair_.Run(30000);
    Frame(PeerA(), 5, 1, 0, Chunk(PatternBytes(10), 0, 10));
    ASSERT_EQ(Written(10), LastAnswer());
    pair_.Run(wComSegmentReceiver_MaxStepTimeoutMS - 10);
    EXPECT_EQ(1, pair_.b.device->receivers.count);
    pair_.Run(20);
    EXPECT_EQ(0, pair_.b.device->receivers.count);
    EXPECT_EQ(0, Delivered());
}

// Steps that belong to no transfer, and Requests past a source's slots, are
// dropped: neither a session of their function nor the layer above sees them.
TEST_F(wComSegmentReceiverTest, RefusedStepsReachNoSession) {
    const ComValue function = Value("STRING(Upload)");
    wComSession* session = nullptr;
    ASSERT_EQ(0, wComDevice_CreateSession(pair_.b.device, nullptr, &function, nullptr, nullptr, &session));
    int reached = 0;
    session->funcOut.context = &reached;
    session->funcOut.MessageReceived = [](void* c, ComMessage*, u64) {
        ++*static_cast<int*>(c);
        return 1;
    };
    Frame(PeerA(), 60, 1, 0, {1, 'x'}, &function);  // a Transfer of no transfer
    Frame(PeerA(), 60, 1, 1, {1}, &function);       // a Confirm of no transfer
    Frame(PeerA(), 60, 0, 0, {1}, &function);       // neither kind
    Frame(PeerA(), 61, 0, 10, RequestBody(1, 14, 7, 10000), &function);
    EXPECT_EQ(std::vector<u8>({4}), LastAnswer());
    Frame(PeerA(), 61, 1, 0, {1, 'x'}, &function);  // a Transfer of the refused one
    for (u16 i = 0; i < 2 * wComSegmentReceiver_MaxOpenPerSource; i++)
        Frame(PeerA(), static_cast<u16>(70 + i), 0, 10, RequestBody(1, ComMessage_Type_Request, 7, 10000), &function);
    EXPECT_EQ(0, reached);
    EXPECT_EQ(0, Delivered());
    EXPECT_EQ(wComSegmentReceiver_MaxOpenPerSource, pair_.b.device->receivers.count);
    wComDevice_DestroySession(pair_.b.device, session);
}

// A Request under the key of a finished transfer opens a new one: it needs a
// free slot of its source like any other, or finished receivers would open
// past the bound.
TEST_F(wComSegmentReceiverTest, FinishedTransfersReopenOnlyWithinTheSourceSlots) {
    constexpr u16 kFinished = wComSegmentReceiver_MaxOpenPerSource + 2;
    for (u16 i = 0; i < kFinished; i++) {
        Frame(PeerA(), static_cast<u16>(80 + i), 0, 1, RequestBody(1, ComMessage_Type_Request, i, 10000));
        Frame(PeerA(), static_cast<u16>(80 + i), 1, 0, {1, 'x'});
        Frame(PeerA(), static_cast<u16>(80 + i), 1, 1, {1});
        ASSERT_EQ(std::vector<u8>({0}), LastAnswer()) << i;
    }
    ASSERT_EQ(kFinished, Delivered());
    for (u16 i = 0; i < kFinished; i++)
        Frame(PeerA(), static_cast<u16>(80 + i), 0, 1, RequestBody(1, ComMessage_Type_Request, 100 + i, 10000));
    int open = 0;
    for (LinkedListNode* n = pair_.b.device->receivers.head; n != nullptr; n = n->next)
        open += static_cast<wComSegmentReceiver*>(n->item)->state != wComSegmentReceiver_State_Done ? 1 : 0;
    EXPECT_EQ(wComSegmentReceiver_MaxOpenPerSource, open);
}

TEST_F(wComSegmentReceiverTest, RepeatedRequestIsAnsweredAgainButAConflictingOneIsRefused) {
    const std::vector<u8> request = RequestBody(1, ComMessage_Type_Request, 7, 10000);
    Deliver(0, 100, request);
    EXPECT_EQ(std::vector<u8>({0, 0}), LastAnswer());
    Deliver(0, 100, request);  // our answer was lost
    EXPECT_EQ(std::vector<u8>({0, 0}), LastAnswer());
    Deliver(0, 200, request);  // another size under the same segment id
    EXPECT_EQ(std::vector<u8>({1}), LastAnswer());
    Deliver(0, 100, RequestBody(1, ComMessage_Type_Request, 8, 10000));  // another message id
    EXPECT_EQ(std::vector<u8>({1}), LastAnswer());
    EXPECT_EQ(1, pair_.b.device->receivers.count);
}

TEST_F(wComSegmentReceiverTest, ChunksPastTheAnnouncedSizeOrWithAGapAreRefused) {
    const std::vector<u8> data = PatternBytes(100);
    Deliver(0, 100, RequestBody(1, ComMessage_Type_Request, 7, 10000));
    ASSERT_EQ(std::vector<u8>({0, 0}), LastAnswer());
    Deliver(1, 0, Chunk(data, 0, 60));
    EXPECT_EQ(Written(60), LastAnswer());
    Deliver(1 + 80, 0, Chunk(data, 80, 20));  // a gap from 60 to 80
    EXPECT_EQ(std::vector<u8>({3}), LastAnswer());
    std::vector<u8> tooLong = Chunk(data, 60, 40);
    tooLong.push_back(0xEE);  // one byte past the end
    Deliver(1 + 60, 0, tooLong);
    EXPECT_EQ(std::vector<u8>({3}), LastAnswer());
    Deliver(0xFFFFFFFFu, 0, Chunk(data, 0, 10));  // an offset near the top of 32 bits
    EXPECT_EQ(std::vector<u8>({3}), LastAnswer());
    Deliver(1 + 60, 0, {2, 0, 0});  // version 2
    EXPECT_EQ(std::vector<u8>({2}), LastAnswer());
    Deliver(1 + 60, 0, {});  // no version byte
    EXPECT_EQ(std::vector<u8>({1}), LastAnswer());
    Deliver(1 + 30, 0, Chunk(data, 30, 30));  // a repeated chunk rewrites what is there
    EXPECT_EQ(Written(30), LastAnswer());
    Deliver(1 + 60, 0, Chunk(data, 60, 40));
    EXPECT_EQ(Written(40), LastAnswer());
    Deliver(1, 100, {1});
    EXPECT_EQ(std::vector<u8>({0}), LastAnswer());
    ASSERT_EQ(1, Delivered());
    EXPECT_EQ(data, pair_.b.taker.seen[0].body);
}

TEST_F(wComSegmentReceiverTest, BodyIsHandedOnOnlyWhenCompleteAndOnlyOnce) {
    const std::vector<u8> data = PatternBytes(50);
    Deliver(0, 50, RequestBody(1, ComMessage_Type_Request, 7, 10000));
    ASSERT_EQ(std::vector<u8>({0, 0}), LastAnswer());
    Deliver(1, 0, Chunk(data, 0, 30));
    ASSERT_EQ(Written(30), LastAnswer());
    Deliver(1, 50, {1});  // Confirm with 20 bytes missing
    EXPECT_EQ(std::vector<u8>({3}), LastAnswer());
    EXPECT_EQ(0, Delivered());
    Deliver(31, 0, Chunk(data, 30, 20));
    ASSERT_EQ(Written(20), LastAnswer());
    Deliver(1, 50, {2});  // version 2
    EXPECT_EQ(std::vector<u8>({2}), LastAnswer());
    Deliver(1, 50, {1});
    EXPECT_EQ(std::vector<u8>({0}), LastAnswer());
    Deliver(1, 50, {1});  // our answer was lost: answered again, not handed on again
    EXPECT_EQ(std::vector<u8>({0}), LastAnswer());
    ASSERT_EQ(1, Delivered());
    EXPECT_EQ(data, pair_.b.taker.seen[0].body);
    EXPECT_EQ(7, pair_.b.taker.seen[0].id.value.ui16);
    Deliver(31, 0, Chunk(data, 30, 20));  // a late chunk after delivery is ignored
    EXPECT_TRUE(LastAnswer().empty());

    // A peer that starts counting again opens a new transfer under the same id.
    Deliver(0, 4, RequestBody(1, ComMessage_Type_Request, 8, 10000));
    EXPECT_EQ(std::vector<u8>({0, 0}), LastAnswer());
    Deliver(1, 0, {1, 'a', 'b', 'c', 'd'});
    EXPECT_EQ(Written(4), LastAnswer());
    Deliver(1, 4, {1});
    EXPECT_EQ(std::vector<u8>({0}), LastAnswer());
    ASSERT_EQ(2, Delivered());
    EXPECT_EQ(std::vector<u8>({'a', 'b', 'c', 'd'}), pair_.b.taker.seen[1].body);
    EXPECT_EQ(8, pair_.b.taker.seen[1].id.value.ui16);
}

TEST_F(wComSegmentReceiverTest, RefusedReceiverAnswersNothingAndEnds) {
    wComSegmentReceiver* receiver = nullptr;
    ComMessage first;
    ComMessage_Initialize(&first, ComMessage_Type_SegmentRequest, 16);
    const std::vector<u8> body = RequestBody(1, 14, 7, 10000);
    Buffer_AddBuffer(&first.buffer, body.data(), static_cast<u32>(body.size()));
    first.src = pair_.a.device->ownID;
    first.dst = pair_.b.device->ownID;
    first.segment.id = segmentID_;
    first.segment.size = 10;
    ASSERT_EQ(0, wComDevice_CreateReceiverSegment(pair_.b.device, &first, &receiver));
    EXPECT_EQ(1, wComSegmentReceiver_MessageReceived(receiver, &first, pair_.Now()));
    EXPECT_EQ(std::vector<u8>({4}), LastAnswer());
    EXPECT_EQ(nullptr, receiver->reassembly);
    EXPECT_EQ(1, wComDevice_GetReceiverSegment(pair_.b.device, &first, nullptr));  // matches nothing

    ComMessage transfer;
    ComMessage_Initialize(&transfer, ComMessage_Type_SegmentRequest, 4);
    Buffer_AddUInt8(&transfer.buffer, 1);
    transfer.segment.address = 1;
    EXPECT_EQ(1, wComSegmentReceiver_MessageReceived(receiver, &transfer, pair_.Now()));
    EXPECT_TRUE(LastAnswer().empty());
    EXPECT_EQ(wComSegmentReceiver_State_Error, receiver->state);
    pair_.Run(3);
    EXPECT_EQ(0, pair_.b.device->receivers.count);
    ComMessage_Dispose(&first);
    ComMessage_Dispose(&transfer);
}

TEST_F(wComSegmentReceiverTest, FirstMessageMustBeARequestStep) {
    ComMessage transfer;
    ComMessage_Initialize(&transfer, ComMessage_Type_SegmentRequest, 0);
    transfer.segment.address = 5;
    wComSegmentReceiver r;
    EXPECT_EQ(-1, wComSegmentReceiver_Initialize(&r, pair_.b.device, &transfer));
    transfer.segment.address = 0;
    transfer.segment.size = 5;
    EXPECT_EQ(0, wComSegmentReceiver_Initialize(&r, pair_.b.device, &transfer));
    EXPECT_EQ(wComSegmentReceiver_DefaultTimeoutMS, r.timeout);
    ComMessage_Dispose(&transfer);
}

TEST_F(wComSegmentReceiverTest, SilentReceiverTimesOut) {
    Deliver(0, 100, RequestBody(1, ComMessage_Type_Request, 7, 3000));
    ASSERT_EQ(std::vector<u8>({0, 0}), LastAnswer());
    pair_.Run(2990);
    EXPECT_EQ(1, pair_.b.device->receivers.count);
    pair_.Run(20);
    EXPECT_EQ(0, pair_.b.device->receivers.count);
}

// A finished receiver holds only a header to answer a repeated Confirm: however
// long a time-out the peer asks for, it is gone a minute after the last step.
TEST_F(wComSegmentReceiverTest, FinishedReceiverStaysAMinuteAtMostWhateverThePeerAsks) {
    Deliver(0, 4, RequestBody(1, ComMessage_Type_Request, 7, 0xFFFFFFFFu));
    ASSERT_EQ(std::vector<u8>({0, 0}), LastAnswer());
    Deliver(1, 0, {1, 'a', 'b', 'c', 'd'});
    ASSERT_EQ(Written(4), LastAnswer());
    Deliver(1, 4, {1});
    ASSERT_EQ(std::vector<u8>({0}), LastAnswer());
    pair_.Run(wComSegmentReceiver_DoneKeepMS - 10);
    ASSERT_EQ(1, pair_.b.device->receivers.count);
    Deliver(1, 4, {1});  // still answered, not handed on again
    EXPECT_EQ(std::vector<u8>({0}), LastAnswer());
    EXPECT_EQ(1, Delivered());
    pair_.Run(wComSegmentReceiver_DoneKeepMS + 10);
    EXPECT_EQ(0, pair_.b.device->receivers.count);
    EXPECT_EQ(1, Delivered());
}

// Finished receivers do not count toward the open ones, so they are bounded on
// their own: each new transfer past 32 finished ones takes out the oldest.
TEST_F(wComSegmentReceiverTest, FinishedReceiversAreBoundedTheOldestMakingRoom) {
    constexpr int kTransfers = 40;
    for (int i = 0; i < kTransfers; i++) {
        segmentID_.value.ui16++;
        Deliver(0, 1, RequestBody(1, ComMessage_Type_Request, static_cast<u16>(100 + i), 0xFFFFFFFFu));
        ASSERT_EQ(std::vector<u8>({0, 0}), LastAnswer()) << i;
        Deliver(1, 0, {1, static_cast<u8>(i)});
        ASSERT_EQ(Written(1), LastAnswer()) << i;
        Deliver(1, 1, {1});
        ASSERT_EQ(std::vector<u8>({0}), LastAnswer()) << i;
    }
    EXPECT_EQ(kTransfers, Delivered());
    EXPECT_EQ(32, pair_.b.device->receivers.count);
    Deliver(1, 1, {1});  // the newest still knows its Confirm
    EXPECT_EQ(std::vector<u8>({0}), LastAnswer());
    EXPECT_EQ(kTransfers, Delivered());
    // A new transfer still opens while the finished ones are at their bound.
    segmentID_.value.ui16++;
    Deliver(0, 1, RequestBody(1, ComMessage_Type_Request, 200, 10000));
    EXPECT_EQ(std::vector<u8>({0, 0}), LastAnswer());
    EXPECT_EQ(32, pair_.b.device->receivers.count);
}

}  // namespace
