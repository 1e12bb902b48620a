// Two serial links talk to each other over a pseudo-terminal pair in raw mode,
// each with a network layer on top; the clock is the manual one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "VanuCore/com/wComLink.h"
#include "VanuCore/com/wComNetwork.h"
#include "VanuCore/core/SystemTime.h"
#include "tests/support/FrameTestKit.h"

namespace {

// The context is the address of End::fd. The descriptor does not block, so read returns -1 when
// nothing has arrived; that and end of file both become 0, which the link takes as "nothing yet".
int FdRead(void* c, u8* buffer, int maximum) {
    const ssize_t n = ::read(*static_cast<int*>(c), buffer, static_cast<size_t>(maximum));
    return n > 0 ? static_cast<int>(n) : 0;
}
// A full terminal buffer also becomes 0. The link then keeps the rest of its frame pending and
// tries again in a later step.
int FdWrite(void* c, const u8* bytes, int length) {
    const ssize_t n = ::write(*static_cast<int*>(c), bytes, static_cast<size_t>(length));
    return n > 0 ? static_cast<int>(n) : 0;
}

// Holds copies as text, because the message itself is only lent for the duration of the callback.
struct Received {
    u32 type;
    u8 hops;
    std::string function;
    std::string method;
    std::string json;
};

// One end: fd, link, network and a small layer above that sends and collects.
struct End {
    int fd = -1;
    wComLink link;
    wComNetwork net;
    std::deque<ComMessage*> toSend;
    std::vector<Received> received;
    std::vector<u32> states;

    // The link stores the address of fd and both layers point at each other, so an End must not be
    // moved or copied after this. No connect function is given, hence the link counts as connected
    // from the start. Messages go down through Next, network and link, and come up the other way
    // to Got.
    void Open() {
        wComLink_Initialize(&link, &fd, nullptr, FdRead, FdWrite, nullptr);
        wComNetwork_Initialize(&net);
        link.funcOut = {nullptr, &net, wComNetwork_NextMessage, wComNetwork_MessageReceived, nullptr};
        net.lower = {nullptr, &link, wComLink_GetMaxSize};
        net.funcOut = {nullptr, this, Next, Got, nullptr};
        link.linkState = {this, [](void* c, u32 state, u64) { static_cast<End*>(c)->states.push_back(state); }};
    }
    static int Next(void* c, ComMessage* out, u64) {
        return TakeQueued(&static_cast<End*>(c)->toSend, out);
    }
    static int Got(void* c, ComMessage* m, u64) {
        auto* e = static_cast<End*>(c);
        Received r{m->type, m->hops, ComValue_ToString(&m->function), "", ""};
        r.method = ComValue_ToString(&m->method);
        // Sorted keys and compact form give one fixed text for a given object, so tests can
        // compare strings.
        r.json = JSONText(m, JSON_COMPACT | JSON_SORT_KEYS);
        e->received.push_back(r);
        return 1;
    }
    // Takes over the caller's reference to body and releases it once the message holds the JSON.
    // The size check stands for the missing device layer: nobody here would split a message that
    // is too large for one frame. Messages never sent are freed by the destructor.
    void Queue(u32 type, const char* method, json_t* body) {
        ComMessage* m = nullptr;
        ASSERT_EQ(0, ComMessage_InitializePtr(type, -1, &m));
        m->proto = ComMessage_ProtoType_WCOM;
        ComValue_SetString(&m->function, "Core", 0);
        ComMessage_SetMethodString(m, method);
        ASSERT_EQ(0, ComMessage_SetJSON(m, body));
        ASSERT_LE(m->buffer.length, static_cast<u32>(wComNetwork_GetMaxSize(&net, m)));
        json_decref(body);
        toSend.push_back(m);
    }
    ~End() { DisposeQueued(&toSend); }
};

// In its normal mode a terminal echoes, translates line ends, reacts to control characters and
// waits for a newline, which would ruin binary frames. O_NONBLOCK is needed because one thread
// serves both ends and must not get stuck in a read.
void MakeRaw(int fd) {
    termios t{};
    ASSERT_EQ(0, tcgetattr(fd, &t));
    cfmakeraw(&t);
    ASSERT_EQ(0, tcsetattr(fd, TCSANOW, &t));
    ASSERT_EQ(0, fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK));
    ASSERT_EQ(0, fcntl(fd, F_SETFD, FD_CLOEXEC));
}

class PtyLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock_ = {1700000000000ull, 10000, 0};
        // Comes before Open, because a link takes its first deadline from the clock when it is
        // initialized.
        SystemClock_UseManual(&clock_);
        ASSERT_EQ(0, openpty(&a_.fd, &b_.fd, nullptr, nullptr, nullptr));
        MakeRaw(a_.fd);
        MakeRaw(b_.fd);
        a_.Open();
        b_.Open();
    }
    void TearDown() override {
        close(a_.fd);
        close(b_.fd);
        SystemClock_SetSource(nullptr);
    }
    // Steps the ends one virtual millisecond at a time until done() or the
    // virtual time limit; waits for the terminal to deliver when a step moved nothing.
    template <typename Done>
    bool Pump(u64 limitMS, Done done, bool stepB = true) {
        // The limit counts virtual milliseconds, so twenty idle seconds pass almost at once. With
        // stepB false the second end is never worked, which to the first looks like a silent peer.
        const u64 end = clock_.monotonicMS + limitMS;
        while (clock_.monotonicMS < end) {
            const u32 before = a_.link.RX.counters[wComLinkCounter_Bytes] + b_.link.RX.counters[wComLinkCounter_Bytes];
            wComLink_Work(&a_.link, clock_.monotonicMS);
            if (stepB) wComLink_Work(&b_.link, clock_.monotonicMS);
            if (done()) return true;
            const u32 after = a_.link.RX.counters[wComLinkCounter_Bytes] + b_.link.RX.counters[wComLinkCounter_Bytes];
            // Virtual time must not run ahead of the kernel. If a step read nothing although
            // something is still on its way, the loop waits up to 2 real milliseconds for input;
            // an idle line skips the wait.
            if (after == before && (a_.link.TX.pending || b_.link.TX.pending || !a_.toSend.empty() || !b_.toSend.empty())) {
                pollfd fds[2] = {{a_.fd, POLLIN, 0}, {b_.fd, POLLIN, 0}};
                poll(fds, 2, 2);
            }
            clock_.monotonicMS++;
        }
        return done();
    }

    SystemClockManual clock_;
    End a_;
    End b_;
};

}  // namespace

TEST_F(PtyLinkTest, RequestAndAnswerCrossTheTerminalPair) {
    a_.Queue(ComMessage_Type_Request, "Read", json_pack("{s:i,s:s}", "a", 1, "b", "two"));
    ASSERT_TRUE(Pump(3000, [&] { return !b_.received.empty(); }));
    const Received& r = b_.received[0];
    EXPECT_EQ(ComMessage_Type_Request, r.type);
    // One passage through the network layers counts as one hop.
    EXPECT_EQ(1, r.hops);
    EXPECT_EQ("STRING(Core)", r.function);
    EXPECT_EQ("STRING(Read)", r.method);
    EXPECT_EQ("{\"a\":1,\"b\":\"two\"}", r.json);

    // A large answer travels compressed.
    json_t* big = json_array();
    // 200 digits, 199 commas and 2 brackets make the 401 characters expected below.
    for (int i = 0; i < 200; i++) json_array_append_new(big, json_integer(i % 10));
    b_.Queue(ComMessage_Type_Response, "Read", big);
    ASSERT_TRUE(Pump(3000, [&] { return !a_.received.empty(); }));
    EXPECT_EQ(ComMessage_Type_Response, a_.received[0].type);
    EXPECT_EQ(401u, a_.received[0].json.size());
    // The counters roll over once a second, so the current and the previous second are added up to
    // avoid missing an error just before the roll.
    EXPECT_EQ(0u, a_.link.RX.previousCounters[wComLinkCounter_CRCErrors] + a_.link.RX.counters[wComLinkCounter_CRCErrors]);
}

TEST_F(PtyLinkTest, HeartbeatsKeepBothEndsUpAndSilenceTakesOneDown) {
    // Twenty idle seconds: heartbeats renew both deadlines, nobody goes down.
    EXPECT_FALSE(Pump(20000, [&] { return !a_.states.empty() || !b_.states.empty(); }));
    // One step per virtual millisecond gives about 1000 calls in each full second.
    EXPECT_GE(b_.link.RX.previousCounters[wComLinkCounter_Calls], 900u);
    EXPECT_GT(a_.link.linkDeadline, clock_.monotonicMS);

    // The other end falls silent: down after 6000 ms, and without a connect
    // function up again in the same step.
    const u64 silentFrom = clock_.monotonicMS;
    ASSERT_TRUE(Pump(8000, [&] { return !a_.states.empty(); }, false));
    // State 1 is down and 0 is up.
    EXPECT_EQ((std::vector<u32>{1, 0}), a_.states);
    // The deadline is 6000 ms after the last valid frame, and the last heartbeat may have come up
    // to 1000 ms before the silence began. Seen from there, the link goes down after 5000 to 6000
    // ms.
    EXPECT_GE(clock_.monotonicMS - silentFrom, 5000u);
    EXPECT_LE(clock_.monotonicMS - silentFrom, 6100u);  // the last heartbeat may be read a little late
}
