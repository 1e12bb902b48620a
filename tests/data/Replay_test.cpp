// Replay between two complete stacks joined in memory on the manual clock: the
// controller's Core session holds the service and the viewers' sessions, a viewer
// on the other stack speaks the binary protocol in raw bytes, and the series are
// files laid out by hand.
#include "VanuCore/data/Replay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "VanuCore/cloud/Auth_Client.h"
#include "VanuCore/cloud/CloudClient.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/data/TimeSeries.h"
#include "VanuCore/data/TimeSeriesRegistry.h"
#include "tests/com/SessionStacks.h"
#include "tests/core/RequestKit.h"
#include "tests/data/ReplayFixtures.h"
#include "tests/data/ReplayViewer.h"

namespace {

constexpr char kSeries[] = "0123abcd-4567-89ef-0123-456789abcdef";
constexpr char kOther[] = "0123abcd-4567-89ef-0123-456789abcd00";
constexpr u64 kStart = 1767261600000ull;  // 2026-01-01 10:00:00 UTC
constexpr u64 kMinute = 60000;

// The walk alone, on a bare record.
std::vector<u32> Walk(u32 n) {
    // Zeroed but for the slot count, which is what the walk starts from. The loop below gives up
    // at n + 2 entries, so a walk that fails to set done fails the size check instead of hanging.
    ReplaySession s{};
    s.slotCount = n;
    std::vector<u32> order;
    while (s.done == 0 && order.size() <= static_cast<size_t>(n) + 1) order.push_back(ReplaySession_NextSlot(&s));
    return order;
}

// After slot 0 and the last slot come the multiples of a halving stride that were not given yet.
// For 9 slots that is 0 and 8, then 4 (stride 4), 2 and 6 (stride 2), and the odd ones.
TEST(ReplayWalk, GivesTheFirstAndLastSlotThenFinerLevelsInAscendingOrder) {
    EXPECT_EQ(Walk(5), (std::vector<u32>{0, 4, 2, 1, 3}));
    EXPECT_EQ(Walk(9), (std::vector<u32>{0, 8, 4, 2, 6, 1, 3, 5, 7}));
    // The last slot, 9, is given second, so 8 has to come at a level of its own, and the odd level
    // stops at 7 instead of repeating 9.
    EXPECT_EQ(Walk(10), (std::vector<u32>{0, 9, 8, 4, 2, 6, 1, 3, 5, 7}));
    EXPECT_EQ(Walk(2), (std::vector<u32>{0, 1}));
}

TEST(ReplayWalk, VisitsEverySlotOfTheFrameExactlyOnce) {
    // The sizes take in the smallest frame, powers of two plus one (3, 17), sizes between them and
    // the largest frame allowed.
    for (u32 n : {2u, 3u, 4u, 6u, 10u, 17u, 1000u, 1441u, ReplaySession_MaxSlots}) {
        const std::vector<u32> order = Walk(n);
        ASSERT_EQ(order.size(), n) << "N = " << n;
        EXPECT_EQ(order[0], 0u) << n;
        EXPECT_EQ(order[1], n - 1) << n;
        std::vector<u8> seen(n, 0);
        for (u32 k : order) {
            ASSERT_LT(k, n) << "N = " << n;
            EXPECT_EQ(seen[k]++, 0) << "N = " << n << " slot " << k;
        }
    }
}

class ReplayTest : public StackPairTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(EnterWithStackIdentities(&folder_));
        StackPairTest::SetUp();
        testing::internal::CaptureStdout();
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(TimeSeriesRegistry_Initialize(), 0);
        // The pass budget is wall time: these tests count steps, so it never runs out here.
        g_Replay_BudgetClockUS = [] { return u64{0}; };
        ASSERT_EQ(service_.Start(b_.device), 0);
        ASSERT_NE(g_Replay->session, nullptr);
    }
    void TearDown() override {
        for (Viewer* v : viewers_) {
            if (v->session != nullptr) wComDevice_DestroySession(a_.device, v->session);
            delete v;
        }
        if (encrypted_ != nullptr) wComDevice_DestroySession(a_.device, encrypted_);
        service_.Stop();
        g_Replay_BudgetClockUS = saved_;
        StateMachineWorker_Dispose();
        log_ += testing::internal::GetCapturedStdout();
        PrintLogOnFailure(log_);
        StackPairTest::TearDown();
        Auth_Client_DisposeGlobal();
        folder_.Leave();
    }
    std::string Log() {
        // GetCapturedStdout ends the capture, so a new one starts at once. The result is the whole
        // text since SetUp, not just what is new, hence a test that counts lines subtracts an
        // earlier count.
        log_ += testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        return log_;
    }
    // A replay session for the viewer stack and the viewer's side of it.
    Viewer* NewViewer(ReplaySession** out = nullptr) {
        ReplaySession* s = Replay_NewSession(&a_.id);
        EXPECT_NE(s, nullptr);
        if (s == nullptr) return nullptr;
        if (out != nullptr) *out = s;
        return OpenViewer(ReplaySession_GetID(s));
    }
    Viewer* OpenViewer(const std::string& id) {
        // On the heap, as the session keeps the viewer's address as its context, and a vector of
        // Viewer values would move them as it grows. It is listed before anything below can fail,
        // so TearDown finds and deletes it.
        auto* v = new Viewer;
        viewers_.push_back(v);
        ComValue core = StackValue("STRING(Core)");
        ComValue channel = StackUUID(id.c_str());
        ComValue remote = b_.id;
        EXPECT_EQ(wComDevice_CreateSession(a_.device, nullptr, &core, &channel, &remote, &v->session), 0);
        v->session->funcOut.context = v;
        v->session->funcOut.MessageReceived = Viewer::Received;
        return v;
    }
    // A raw request and its answer's bytes ("none" when nothing came).
    std::vector<u8> Ask(Viewer* v, const char* method, const std::vector<u8>& body) {
        ComMessage* m = nullptr;
        EXPECT_EQ(wComSession_CreateMessage(v->session, nullptr, ComMessage_Type_Request, method, -1, &m), 0);
        Buffer_AddBuffer(&m->buffer, body.data(), static_cast<u32>(body.size()));
        v->answered = false;
        EXPECT_EQ(wComSession_SendMessage(v->session, m, 3000, 1, Viewer::Heard, v), 0);
        for (int i = 0; i < 50 && !v->answered; i++) Pump(5);
        if (!v->answered) return {'n', 'o', 'n', 'e'};
        return v->answer;
    }
    // The manual clock in 10 ms steps, one replay pass and a pump at each.
    void Run(u64 ms, u64 step = 10) {
        // The clock moves before the pass, so the first pass already sees a later time than the
        // caller did. Run(500) makes 50 passes; a test that waits out a heartbeat gives a step of
        // 500 to need fewer.
        for (u64 t = 0; t < ms; t += step) {
            clock_.monotonicMS += step;
            Replay_Work(nullptr, Now());
            Pump(5);
        }
    }
    static SeriesFile Floats(const char* id, u64 groups, std::initializer_list<u64> stored) {
        SeriesFile f;
        f.id = id;
        f.start = kStart;
        f.interval = kMinute;
        f.groups = groups;
        // The value tells the slot: slot 3 holds 3.5.
        for (u64 n : stored) f.slots[n] = SeriesFile::Float(static_cast<float>(n) + 0.5f);
        return f;
    }

    ReplayOnCore service_;
    TempWorkingFolder folder_;
    std::vector<Viewer*> viewers_;
    wComSession* encrypted_ = nullptr;
    std::string log_;
    // Read when the fixture is constructed, before SetUp replaces the clock. The clock is a
    // global, so TearDown has to put it back for the tests that follow.
    u64 (*saved_)() = g_Replay_BudgetClockUS;
};

TEST_F(ReplayTest, LoadAnswersTheHeaderAndAFrameComesCoarseToFineThenEnds) {
    ASSERT_TRUE(Floats(kSeries, 2, {0, 1, 3, 4}).Write());
    Viewer* v = NewViewer();
    const std::vector<u8> header = Ask(v, "load", LoadBody(kSeries));
    // Version 1 and code 0, then start, end and interval. Two groups hold 16 slots, so the series
    // ends at kStart + 16 minutes, empty slots included.
    std::vector<u8> want{1, 0};
    PutU64(want, kStart);
    PutU64(want, kStart + 16 * kMinute);
    PutU64(want, kMinute);
    want.push_back(ComValue_Type_FLOAT);
    want.insert(want.end(), {'k', 'W', 'h', 0});
    EXPECT_EQ(header, want);
    EXPECT_EQ(header.size(), 3u + 28u);

    // Neither time lies on a slot: 5 ms past slot 0 and 7 ms past slot 4 both go down to their
    // slot, which gives five slots, walked as 0, 4, 2, 1, 3.
    EXPECT_EQ(Ask(v, "SetFrame", FrameBody(kSeries, kStart + 5, kStart + 4 * kMinute + 7)), (std::vector<u8>{1, 0}));
    Run(500);
    // Slot 2 is empty: stepped over, yet counted.
    ASSERT_EQ(v->frames.size(), 1u);
    std::vector<u32> counts;
    const std::vector<u64> times = v->Times(&counts);
    EXPECT_EQ(counts, (std::vector<u32>{5}));
    EXPECT_EQ(times, (std::vector<u64>{kStart, kStart + 4 * kMinute, kStart + kMinute, kStart + 3 * kMinute}));
    WireReader r{v->frames[0]};
    // Skips version and count (2), the slot time (8) and the type (1), to land on the value of
    // slot 0.
    r.at = 2 + 8 + 1;
    EXPECT_FLOAT_EQ(r.Float(), 0.5f);
    EXPECT_EQ(v->endFrames, 1);
}

TEST_F(ReplayTest, FramesComeAHundredMillisecondsApartWithinTheStepLimit) {
    SeriesFile f = Floats(kSeries, 128, {});  // 1024 slots, all empty: steps without entries
    f.unit = "";
    ASSERT_TRUE(f.Write());
    Viewer* v = NewViewer();
    Ask(v, "load", LoadBody(kSeries));
    // Slots 0 to 1023, both ends included. A frame's count is one byte, so at most 255 steps fit
    // in each.
    ASSERT_EQ(Ask(v, "SetFrame", FrameBody(kSeries, kStart, kStart + 1023 * kMinute)), (std::vector<u8>{1, 0}));
    Run(1000);
    std::vector<u32> counts;
    v->Times(&counts);
    ASSERT_EQ(counts.size(), 5u);  // 4 x 255 + 4
    EXPECT_EQ(counts, (std::vector<u32>{255, 255, 255, 255, 4}));
    for (size_t i = 1; i < v->frameTimes.size(); i++) EXPECT_GE(v->frameTimes[i] - v->frameTimes[i - 1], 100u);
    EXPECT_EQ(v->endFrames, 1);
}

TEST_F(ReplayTest, RefusedRequestsAnswerTheirCodes) {
    ASSERT_TRUE(Floats(kSeries, 2, {0}).Write());
    ASSERT_TRUE(Floats(kOther, 2, {0}).Write());
    Viewer* v = NewViewer();
    Ask(v, "load", LoadBody(kSeries));
    // 33 bytes: version 1, UUID 16, start 8 and end 8. Cut to 10 it breaks off inside the UUID;
    // cut to 32 it lacks the last byte of the end.
    const std::vector<u8> full = FrameBody(kSeries, kStart, kStart + 4 * kMinute);
    // The codes: -1 for the version, -2 for a short body and -3 for a range that gives no frame.
    // The times kStart + 10 and + 20 ms both fall into slot 0, and a frame needs two slots; the 16
    // slots end at kStart + 16 minutes, so a frame starting at 20 lies behind them.
    const struct {
        const char* what;
        std::vector<u8> body;
        i8 code;
    } cases[] = {
        {"first byte not 1", FrameBody(kSeries, kStart, kStart + 4 * kMinute, 2), -1},
        {"only 10 bytes", std::vector<u8>(full.begin(), full.begin() + 10), -2},
        {"end missing", std::vector<u8>(full.begin(), full.end() - 1), -2},
        {"end before start", FrameBody(kSeries, kStart + 4 * kMinute, kStart), -3},
        {"one slot", FrameBody(kSeries, kStart + 10, kStart + 20), -3},
        {"series not loaded", FrameBody(kOther, kStart, kStart + 4 * kMinute), -3},
        {"after the series", FrameBody(kSeries, kStart + 20 * kMinute, kStart + 30 * kMinute), -3},
        {"before the series", FrameBody(kSeries, kStart - 30 * kMinute, kStart - 20 * kMinute), -3},
        {"start and end near 2^64", FrameBody(kSeries, UINT64_MAX - 10, UINT64_MAX), -3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Ask(v, "SetFrame", c.body), (std::vector<u8>{1, static_cast<u8>(c.code)})) << c.what;
    }
    // A wrong version makes load stay silent, where SetFrame answers -1.
    EXPECT_EQ(Ask(v, "load", LoadBody(kSeries, 2)), (std::vector<u8>{'n', 'o', 'n', 'e'})) << "a load without 1";
    Run(300);
    EXPECT_TRUE(v->frames.empty());
}

TEST_F(ReplayTest, FrameEndNearTwoToTheSixtyFourIsCutToTheSeriesEnd) {
    ASSERT_TRUE(Floats(kSeries, 2, {0, 5, 15}).Write());
    Viewer* v = NewViewer();
    Ask(v, "load", LoadBody(kSeries));
    // Adding one minute to any of these ends wraps around u64, so arithmetic that rounds up or
    // steps past the end would come out small. The third is 1 ms below the last whole minute that
    // fits. The start of 0 lies before the series and is raised to kStart, which leaves all 16
    // slots.
    for (u64 end : {UINT64_MAX, UINT64_MAX - kMinute / 2, UINT64_MAX / kMinute * kMinute - 1}) {
        v->frames.clear();
        ASSERT_EQ(Ask(v, "SetFrame", FrameBody(kSeries, 0, end)), (std::vector<u8>{1, 0})) << end;
        Run(300);
        std::vector<u32> counts;
        std::vector<u64> times = v->Times(&counts);
        // The walk sends coarse to fine, here slot 15 before slot 5, so the times are sorted for
        // the comparison.
        std::sort(times.begin(), times.end());
        EXPECT_EQ(counts, (std::vector<u32>{16})) << end;
        EXPECT_EQ(times, (std::vector<u64>{kStart, kStart + 5 * kMinute, kStart + 15 * kMinute})) << end;
    }
}

TEST_F(ReplayTest, FrameOfMoreThanTheSlotLimitIsRefused) {
    SeriesFile f;
    f.id = kSeries;
    f.start = kStart;
    f.interval = 1000;
    f.type = ComValue_Type_BOOL;
    f.bits = 1;
    // One group more than MaxSlots / 8, so the frame that is refused below still lies inside the
    // series and is not cut to its end. A BOOL group takes 3 bytes, which keeps the file small.
    f.groups = ReplaySession_MaxSlots / 8 + 1;
    f.slots[0] = {1};
    ASSERT_TRUE(f.Write());
    Viewer* v = NewViewer();
    Ask(v, "load", LoadBody(kSeries));
    // The end is itself a slot of the frame, hence MaxSlots - 1 intervals for exactly MaxSlots
    // slots. One interval more is refused.
    const u64 limitEnd = kStart + (ReplaySession_MaxSlots - 1) * 1000;
    EXPECT_EQ(Ask(v, "SetFrame", FrameBody(kSeries, kStart, limitEnd)), (std::vector<u8>{1, 0}));
    EXPECT_EQ(Ask(v, "SetFrame", FrameBody(kSeries, kStart, limitEnd + 1000)), (std::vector<u8>{1, 0xFD}));
    // The log has the finer code -4 where the viewer is told -3 (0xFD).
    EXPECT_NE(Log().find("ReplaySession_SetFrame: -4"), std::string::npos);
}

TEST_F(ReplayTest, UnknownSeriesAnswersMinusOneAndLeavesNoFile) {
    Viewer* v = NewViewer();
    EXPECT_EQ(Ask(v, "load", LoadBody(kOther)), (std::vector<u8>{1, 0xFF}));
    EXPECT_FALSE(std::filesystem::exists(std::string("TS/") + kOther + ".ts"));
    // 1 means not found; a found series gives 0. The failed load must leave no entry behind, nor
    // create the file it looked for.
    EXPECT_EQ(TimeSeriesRegistry_Find(kOther, nullptr), 1);
    EXPECT_NE(Log().find(std::string("ReplaySession: TimeSeries ") + kOther + " does not exist"), std::string::npos);
}

TEST_F(ReplayTest, RepeatedLoadReusesItsReaderAndAnEndedSessionReleasesIt) {
    ASSERT_TRUE(Floats(kSeries, 1, {0}).Write());
    ReplaySession* s = nullptr;
    Viewer* v = NewViewer(&s);
    for (int i = 0; i < 3; i++) EXPECT_EQ(Ask(v, "load", LoadBody(kSeries)).size(), 31u) << i;
    ASSERT_NE(g_TimeSeriesRegistry, nullptr);
    ASSERT_EQ(g_TimeSeriesRegistry->count, 1);
    // Three loads, one reader: a count that grew with each load would keep the series in the
    // registry after the session has ended.
    EXPECT_EQ(static_cast<TimeSeriesRegistry_Entry*>(g_TimeSeriesRegistry->head->item)->readers, 1);
    EXPECT_EQ(s->series.count, 1);
    Run(ReplaySession_HeartbeatMS + 1000, 500);
    EXPECT_EQ(g_Replay->sessions.count, 0);
    EXPECT_EQ(TimeSeriesRegistry_Find(kSeries, nullptr), 1) << "the last reader went with the session";
}

TEST_F(ReplayTest, SeventeenthSeriesOfASessionIsRefused) {
    Viewer* v = NewViewer();
    for (int i = 0; i < ReplaySession_MaxSeries + 1; i++) {
        char id[37];
        snprintf(id, sizeof(id), "0123abcd-4567-89ef-0123-4567890000%02x", i);
        ASSERT_TRUE(Floats(id, 1, {0}).Write());
        const std::vector<u8> answer = Ask(v, "load", LoadBody(id));
        if (i < ReplaySession_MaxSeries) {
            EXPECT_EQ(answer.size(), 31u) << i;
        } else {
            EXPECT_EQ(answer, (std::vector<u8>{1, 0xFF}));
        }
    }
}

TEST_F(ReplayTest, StringFramesStayWithinTheBodySizeAndCoverEverySlot) {
    SeriesFile f;
    f.id = kSeries;
    f.start = kStart;
    f.interval = kMinute;
    f.type = ComValue_Type_STRING;
    f.bits = 1024;
    f.unit = "";
    f.groups = 5;
    // Texts of many lengths (a slot holds 128 bytes, NUL-padded): some body is
    // bound to end just short of the limit before a long entry.
    for (u64 n = 0; n < 40; n++) {
        std::vector<u8> text(128, 0);
        // Lengths go from 20 to at most 127, so a NUL remains in the slot's 128 bytes: n = 1 gives
        // 57, n = 3 gives 20 + 111 % 108 = 23.
        std::fill(text.begin(), text.begin() + static_cast<long>(20 + (n * 37) % 108), static_cast<u8>('a' + n % 26));
        f.slots[n] = text;
    }
    ASSERT_TRUE(f.Write());
    ReplaySession* s = nullptr;
    Viewer* v = NewViewer(&s);
    ASSERT_EQ(Ask(v, "load", LoadBody(kSeries)).size(), 28u);
    ASSERT_EQ(Ask(v, "SetFrame", FrameBody(kSeries, kStart, kStart + 39 * kMinute)), (std::vector<u8>{1, 0}));
    // 45 frame intervals of 100 ms, enough even if each frame carried a single one of the 40
    // slots.
    Run(100 * 45);
    // The link's room for a message with the header a frame has.
    ComMessage* probe = nullptr;
    // Same type, method and remote as a frame, since the room left depends on the header. It is
    // destroyed unsent.
    ASSERT_EQ(wComSession_CreateMessage(s->session, &s->remote, ComMessage_Type_UnAck, "Frame", -1, &probe), 0);
    const int maxSize = wComTransport_GetMaxSize(&b_.transport, probe);
    wComSession_DestroyMessage(s->session, probe);
    // 40 steps are below the limit of 255, so a second frame has to come from the size limit.
    ASSERT_GT(v->frames.size(), 1u);
    for (const auto& frame : v->frames) EXPECT_LE(frame.size() + ReplaySession_BodyMargin, static_cast<size_t>(maxSize));
    std::vector<u32> counts;
    std::vector<u64> times = v->Times(&counts);
    u32 steps = 0;
    for (u32 c : counts) steps += c;
    EXPECT_EQ(steps, 40u);
    std::set<u64> unique(times.begin(), times.end());
    EXPECT_EQ(unique.size(), 40u);
    EXPECT_EQ(times.size(), 40u);
    EXPECT_EQ(v->endFrames, 1);
}

TEST_F(ReplayTest, SessionWithoutHeartbeatEndsSixtySecondsAfterItsFirstPass) {
    ReplaySession* s = nullptr;
    Viewer* v = NewViewer(&s);
    const u64 t = Now();
    // The deadline counts from this first pass, not from the creation of the session. The next two
    // passes stand 1 ms before it and exactly on it: the session lives through the one and ends in
    // the other.
    Replay_Work(nullptr, t);
    EXPECT_EQ(s->heartbeatDeadline, t + ReplaySession_HeartbeatMS);
    Replay_Work(nullptr, t + ReplaySession_HeartbeatMS - 1);
    EXPECT_EQ(g_Replay->sessions.count, 1);
    Replay_Work(nullptr, t + ReplaySession_HeartbeatMS);
    EXPECT_EQ(g_Replay->sessions.count, 0);
    EXPECT_EQ(service_.core->children.count, 1) << "only the service session is left";
    (void)v;
}

TEST_F(ReplayTest, HeartbeatIsAnsweredAndKeepsTheSessionAlive) {
    ReplaySession* s = nullptr;
    Viewer* v = NewViewer(&s);
    Run(50000, 500);
    // The request's body has no effect on the answer. Sent after 50 s, the heartbeat carries the
    // session past the 100 s mark, which it would not reach on the deadline of its first pass;
    // with no further heartbeat it is gone at 115 s.
    EXPECT_EQ(Ask(v, "Heartbeat", {7, 7}), (std::vector<u8>{1}));
    Run(50000, 500);
    EXPECT_EQ(g_Replay->sessions.count, 1);
    Run(15000, 500);
    EXPECT_EQ(g_Replay->sessions.count, 0);
}

TEST_F(ReplayTest, OneSessionEndsPerPass) {
    NewViewer();
    NewViewer();
    // Sets the deadline of both sessions to the same time, so both are due in the next pass, which
    // ends one and leaves the other to the pass after it.
    Replay_Work(nullptr, Now());
    Replay_Work(nullptr, Now() + ReplaySession_HeartbeatMS);
    EXPECT_EQ(g_Replay->sessions.count, 1);
    Replay_Work(nullptr, Now() + ReplaySession_HeartbeatMS);
    EXPECT_EQ(g_Replay->sessions.count, 0);
}

TEST_F(ReplayTest, NinthViewerEndsTheOldestSession) {
    std::vector<std::string> ids;
    for (int i = 0; i < Replay_MaxSessions + 1; i++) {
        ReplaySession* s = Replay_NewSession(&a_.id);
        ASSERT_NE(s, nullptr);
        ids.push_back(ReplaySession_GetID(s));
    }
    ASSERT_EQ(g_Replay->sessions.count, Replay_MaxSessions);
    EXPECT_EQ(ReplaySession_GetID(static_cast<ReplaySession*>(g_Replay->sessions.head->item)), ids[1]);
    EXPECT_EQ(service_.core->children.count, Replay_MaxSessions + 1) << "eight viewers and the service";
}

// The session layer already filters by remote; the slot itself must not rely on that.
TEST_F(ReplayTest, MessagesFromAnotherSourceAreIgnored) {
    ASSERT_TRUE(Floats(kSeries, 2, {0}).Write());
    ReplaySession* s = nullptr;
    Viewer* v = NewViewer(&s);
    Ask(v, "load", LoadBody(kSeries));
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_Request, -1);
    ComMessage_SetMethodString(&m, "SetFrame");
    m.src = StackUUID("0a5c7e1b-2d34-4f61-9e8a-7b1c3d5e9f99");
    const std::vector<u8> body = FrameBody(kSeries, kStart, kStart + 4 * kMinute);
    Buffer_AddBuffer(&m.buffer, body.data(), static_cast<u32>(body.size()));
    // Called directly to get past the session layer. 0 means not taken; a message from the right
    // remote gives 1.
    EXPECT_EQ(ReplaySession_BinaryReceived(s, &m, Now()), 0);
    EXPECT_EQ(s->active, 0);
    ComMessage_SetMethodString(&m, "Heartbeat");
    EXPECT_EQ(ReplaySession_BinaryReceived(s, &m, Now()), 0);
    // No pass has run, so a deadline other than 0 could only come from the foreign heartbeat.
    EXPECT_EQ(s->heartbeatDeadline, 0u);
    ComMessage_Dispose(&m);
}

// Time runs out after every session's work: each pass serves one, in turn.
TEST_F(ReplayTest, PassBudgetServesTheSessionsInTurn) {
    ASSERT_TRUE(Floats(kSeries, 16, {0}).Write());
    std::vector<Viewer*> vs;
    for (int i = 0; i < 3; i++) {
        vs.push_back(NewViewer());
        Ask(vs.back(), "load", LoadBody(kSeries));
        ASSERT_EQ(Ask(vs.back(), "SetFrame", FrameBody(kSeries, kStart, kStart + 127 * kMinute)),
                  (std::vector<u8>{1, 0}));
    }
    static u64 fake = 0;
    // Each reading moves on by more than half the budget, so two readings after the start use it
    // up.
    g_Replay_BudgetClockUS = [] { return fake += Replay_PassBudgetUS / 2 + 1; };
    clock_.monotonicMS += 10;
    for (int pass = 0; pass < 3; pass++) {
        Replay_Work(nullptr, Now());
        Pump(5);
        // The clock is not moved between the three passes, so all frames are due in the first one.
        // With 128 slots each session needs one frame; pass 0 serves viewer 0, pass 1 viewer 1,
        // pass 2 viewer 2.
        for (int i = 0; i < 3; i++) EXPECT_EQ(vs[i]->frames.size(), i <= pass ? 1u : 0u) << pass << " " << i;
    }
}

TEST_F(ReplayTest, ServiceAnswersOnlyDecryptedRequests) {
    struct Case {
        const char* method;
        Trust trust;
        int code;
        const char* reply;
    } cases[] = {
        {"Discover", Trust::Plain, -1, ""},
        {"NewSession", Trust::Plain, -1, ""},
        {"Discover", Trust::Decrypted, 0, "{\"name\":\"Replay\",\"version\":1}"},
        {"Other", Trust::Decrypted, -1, "\"Unknown method\""},
    };
    for (const Case& c : cases) {
        Request r(c.method, "{}", c.trust);
        // A plain request is refused with -1 and no reply text, even for a known method; the
        // unknown method, sent decrypted, gets its -1 with a text.
        EXPECT_EQ(Replay_MessageReceived(g_Replay, &r.m, r.body, &r.reply, Now()), c.code) << c.method;
        EXPECT_EQ(r.Reply(), c.reply) << c.method;
    }
    EXPECT_EQ(g_Replay->sessions.count, 0);
    EXPECT_NE(Log().find("Replay_JSONMessageReceived: Message not decrypted!"), std::string::npos);
    Request fresh("NewSession", "{}", Trust::Decrypted);
    fresh.m.src = a_.id;
    EXPECT_EQ(Replay_MessageReceived(g_Replay, &fresh.m, fresh.body, &fresh.reply, Now()), 0);
    ASSERT_EQ(g_Replay->sessions.count, 1);
    const auto* s = static_cast<ReplaySession*>(g_Replay->sessions.head->item);
    EXPECT_EQ(fresh.Reply(), std::string("{\"id\":\"") + s->id.text + "\"}");
    EXPECT_EQ(s->session->parent, service_.core);
    EXPECT_EQ(s->session->remoteID.type, ComValue_Type_UUID);
}

// The whole path: an encrypted request for a session, then the session's binary messages.
TEST_F(ReplayTest, EncryptedViewerOpensASessionAndReplaysOverIt) {
    ASSERT_TRUE(Floats(kSeries, 2, {0, 4}).Write());
    ComValue core = StackValue("STRING(Core)");
    ComValue channel = StackValue(Replay_Channel);
    ComValue remote = b_.id;
    ASSERT_EQ(wComDevice_CreateSession(a_.device, nullptr, &core, &channel, &remote, &encrypted_), 0);
    ASSERT_EQ(wComSession_Encrypt(encrypted_), 0);
    for (int i = 0; i < 50 && encrypted_->encryptionState != wComSession_EncryptionState_Established; i++)
        StackPairTest::Advance(100);
    ASSERT_EQ(encrypted_->encryptionState, wComSession_EncryptionState_Established);
    ComMessage* m = nullptr;
    ASSERT_EQ(wComSession_CreateJSONMessage(encrypted_, nullptr, ComMessage_Type_Request, "NewSession", nullptr, &m), 0);
    JSONAnswer answer;
    ASSERT_EQ(wComSession_SendMessage(encrypted_, m, 4000, 1, JSONAnswer::Heard, &answer), 0);
    for (int i = 0; i < 50 && answer.text.empty(); i++) Pump(5);
    ASSERT_EQ(g_Replay->sessions.count, 1);
    const std::string id = static_cast<ReplaySession*>(g_Replay->sessions.head->item)->id.text;
    // Over the link the reply is wrapped in code and data; the handler called directly gives the
    // inner object alone.
    EXPECT_EQ(answer.text, "{\"code\":0,\"data\":{\"id\":\"" + id + "\"}}");
    Viewer* v = OpenViewer(id);
    EXPECT_EQ(Ask(v, "Heartbeat", {}), (std::vector<u8>{1}));
    EXPECT_EQ(Ask(v, "load", LoadBody(kSeries)).size(), 31u);
    EXPECT_EQ(Ask(v, "SetFrame", FrameBody(kSeries, kStart, kStart + 8 * kMinute)), (std::vector<u8>{1, 0}));
    Run(300);
    EXPECT_EQ(v->Times(), (std::vector<u64>{kStart, kStart + 4 * kMinute}));
    EXPECT_EQ(v->endFrames, 1);
}

}  // namespace

namespace {

TEST_F(ReplayTest, PrintsOfABusyViewerAreLimitedToOneASecond) {
    ReplaySession* s = nullptr;
    NewViewer(&s);
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_UnAck, -1);
    ComMessage_SetMethodString(&m, "Heartbeat");
    m.src = a_.id;
    const auto count = [](const std::string& log, const std::string& what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) n++;
        return n;
    };
    const size_t before = count(Log(), "ReplaySession_BinaryReceived");
    // Ten messages within 90 ms: the first is printed, nine are held back but still accepted with
    // 1.
    for (int i = 0; i < 10; i++) EXPECT_EQ(ReplaySession_BinaryReceived(s, &m, Now() + 10 * i), 1);
    EXPECT_EQ(count(Log(), "ReplaySession_BinaryReceived") - before, 1u);
    // A full interval after the first print the next one goes out, along with the number held
    // back.
    EXPECT_EQ(ReplaySession_BinaryReceived(s, &m, Now() + Replay_PrintIntervalMS), 1);
    EXPECT_EQ(count(Log(), "ReplaySession_BinaryReceived") - before, 2u);
    EXPECT_NE(Log().find("Replay: 9 messages not printed"), std::string::npos);
    ComMessage_Dispose(&m);
}

// Sessions hold readers: the service's end releases them before the registry goes.
TEST_F(ReplayTest, DisposeEndsTheSessionsAndReleasesTheirSeries) {
    ASSERT_TRUE(Floats(kSeries, 1, {0}).Write());
    Viewer* v = NewViewer();
    ASSERT_EQ(Ask(v, "load", LoadBody(kSeries)).size(), 31u);
    ASSERT_EQ(TimeSeriesRegistry_Find(kSeries, nullptr), 0);
    // The session still holds its reader here; ending it with the service is what takes the series
    // out of the registry.
    Replay_Dispose();
    EXPECT_EQ(TimeSeriesRegistry_Find(kSeries, nullptr), 1);
    EXPECT_EQ(service_.core->children.count, 0);
    // Starts anew after a dispose, with no session carried over; TearDown then has a running
    // service to stop.
    EXPECT_EQ(Replay_Initialize(), 0);
    EXPECT_EQ(g_Replay->sessions.count, 0);
}

}  // namespace

namespace {

// No viewer, no work: the task sleeps until a session is asked for.
TEST_F(ReplayTest, TaskSleepsWithoutViewersAndWakesForANewSession) {
    ASSERT_NE(g_Replay->task, nullptr);
    u64 now = Now();
    StateMachineWorker_Work(&now);
    // UINT64_MAX is the sleep without end; creating a session sets it to 0, due at the next run.
    EXPECT_EQ(g_Replay->task->resumeMS, UINT64_MAX);
    ReplaySession* s = nullptr;
    NewViewer(&s);
    EXPECT_EQ(g_Replay->task->resumeMS, 0u);
    now += 10;
    StateMachineWorker_Work(&now);
    EXPECT_EQ(s->heartbeatDeadline, now + ReplaySession_HeartbeatMS) << "the task ran the session";
    EXPECT_EQ(g_Replay->task->resumeMS, 0u);
}

}  // namespace
