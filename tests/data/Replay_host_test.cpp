// A viewer replays a day of minute values over a TCP loopback connection: two
// complete stacks (data link, network layer, transport, device, sessions) on
// the manual clock, the viewer's request for a session encrypted, the session's
// binary messages plain, and the bytes crossing the kernel.
#include <gtest/gtest.h>
#include <jansson.h>

#include <set>
#include <string>

#include "VanuCore/cloud/Auth_Client.h"
#include "VanuCore/cloud/CloudClient.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/data/Replay.h"
#include "VanuCore/data/TimeSeriesRegistry.h"
#include "tests/com/SessionStacks.h"
#include "tests/com/StackOverLink.h"
#include "tests/data/ReplayFixtures.h"
#include "tests/data/ReplayViewer.h"

namespace {

constexpr char kSeries[] = "0123abcd-4567-89ef-0123-456789abcdef";
constexpr u64 kStart = 1767261600000ull;
constexpr u64 kMinute = 60000;
// 1440 minutes and the closing one: slots 0 to 1440, a day with both ends.
constexpr u32 kDay = 1441;

class ReplayOverLink : public StackOverLinkTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(EnterWithStackIdentities(&folder_));
        testing::internal::CaptureStdout();
        OpenStacks(("UUID(" + std::string(kStackIdA) + ")").c_str(), ("UUID(" + std::string(kStackIdB) + ")").c_str(),
                   kStackNet);
        // An ASSERT that fails inside OpenStacks returns from that function alone, so its failure
        // has to be looked up here before the devices are used.
        if (HasFatalFailure()) return;
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(service_.Start(controller_.device), 0);
    }
    // Sessions go before the stacks that hold their devices, and the log is printed after the
    // capture has ended, or the print would land in the capture.
    void TearDown() override {
        if (viewer_.session != nullptr) wComDevice_DestroySession(viewerStack_.device, viewer_.session);
        if (encrypted_ != nullptr) wComDevice_DestroySession(viewerStack_.device, encrypted_);
        service_.Stop();
        StateMachineWorker_Dispose();
        CloseStacks();
        const std::string log = testing::internal::GetCapturedStdout();
        PrintLogOnFailure(log);
        Auth_Client_DisposeGlobal();
        folder_.Leave();
    }
    // The manual clock in 10 ms steps with a replay pass in each, until done or the limit.
    template <typename Done>
    bool RunUntil(Done done, u64 limitMS) {
        // The replay pass runs before done is asked, so a condition met by this pass ends the wait
        // in the same step.
        return Pump(limitMS, 10, [&] {
            Replay_Work(nullptr, Now());
            return done();
        });
    }
    std::vector<u8> Ask(const char* method, const std::vector<u8>& body) {
        ComMessage* m = nullptr;
        EXPECT_EQ(wComSession_CreateMessage(viewer_.session, nullptr, ComMessage_Type_Request, method, -1, &m), 0);
        Buffer_AddBuffer(&m->buffer, body.data(), static_cast<u32>(body.size()));
        // Cleared before sending, or the answer to the previous request would end the wait at
        // once. No answer within 3000 ms gives an empty vector.
        viewer_.answered = false;
        EXPECT_EQ(wComSession_SendMessage(viewer_.session, m, 3000, 1, Viewer::Heard, &viewer_), 0);
        RunUntil([&] { return viewer_.answered; }, 3000);
        return viewer_.answered ? viewer_.answer : std::vector<u8>{};
    }

    ReplayOnCore service_;
    TempWorkingFolder folder_;
    LinkStack& viewerStack_ = a_;
    LinkStack& controller_ = b_;
    wComSession* encrypted_ = nullptr;
    Viewer viewer_;
};

TEST_P(ReplayOverLink, ViewerGetsEverySlotOfADayOnceThenTheEndOfTheFrame) {
    SeriesFile f;
    f.id = kSeries;
    f.start = kStart;
    f.interval = kMinute;
    // Rounded up to whole groups: (1441 + 7) / 8 = 181, room for 1448 slots.
    f.groups = (kDay + 7) / 8;
    for (u64 n = 0; n < kDay; n++) {
        // Leaves slots 3, 10 and so on up to 1438 empty. Slots 0 and 1440 stay filled (1440 % 7 is
        // 5), which the checks of the first two times rely on.
        if (n % 7 != 3) f.slots[n] = SeriesFile::Float(static_cast<float>(n));
    }
    ASSERT_TRUE(f.Write());

    ComValue core = StackValue("STRING(Core)");
    ComValue channel = StackValue(Replay_Channel);
    ComValue remote = controller_.id;
    ASSERT_EQ(wComDevice_CreateSession(viewerStack_.device, nullptr, &core, &channel, &remote, &encrypted_), 0);
    ASSERT_EQ(wComSession_Encrypt(encrypted_), 0);
    // The request has to wait for the established state, as the service refuses a NewSession that
    // did not arrive encrypted.
    ASSERT_TRUE(RunUntil([&] { return encrypted_->encryptionState == wComSession_EncryptionState_Established; }, 5000));
    ComMessage* m = nullptr;
    ASSERT_EQ(wComSession_CreateJSONMessage(encrypted_, nullptr, ComMessage_Type_Request, "NewSession", nullptr, &m), 0);
    JSONAnswer answer;
    ASSERT_EQ(wComSession_SendMessage(encrypted_, m, 3000, 1, JSONAnswer::Heard, &answer), 0);
    ASSERT_TRUE(RunUntil([&] { return !answer.text.empty(); }, 3000));
    const std::string id = answer.Id();
    ASSERT_EQ(id.size(), 36u) << id;

    // The id from the answer is the channel of the viewer's own session, which carries the binary
    // messages.
    ComValue own = StackUUID(id.c_str());
    ASSERT_EQ(wComDevice_CreateSession(viewerStack_.device, nullptr, &core, &own, &remote, &viewer_.session), 0);
    viewer_.session->funcOut.context = &viewer_;
    viewer_.session->funcOut.MessageReceived = Viewer::Received;
    EXPECT_EQ(Ask("Heartbeat", {}), (std::vector<u8>{1}));
    // Version, code and type are 3 bytes, three u64 are 24, and "kWh" with its NUL is 4.
    ASSERT_EQ(Ask("load", LoadBody(kSeries)).size(), 31u);
    ASSERT_EQ(Ask("SetFrame", FrameBody(kSeries, kStart, kStart + (kDay - 1) * kMinute)), (std::vector<u8>{1, 0}));
    ASSERT_TRUE(RunUntil([&] { return viewer_.endFrames > 0; }, 20000));

    std::vector<u32> counts;
    const std::vector<u64> times = viewer_.Times(&counts);
    u32 steps = 0;
    // The count byte covers empty slots too, so the counts add up to 1441 while the entries are
    // fewer.
    for (u32 c : counts) steps += c;
    EXPECT_EQ(steps, kDay);
    const std::set<u64> unique(times.begin(), times.end());
    EXPECT_EQ(unique.size(), times.size());
    // (1441 + 3) / 7 = 206 empty slots, so 1235 times are expected.
    EXPECT_EQ(times.size(), kDay - (kDay + 3) / 7);
    EXPECT_EQ(times.front(), kStart);
    // The walk sends the last slot second, right after the first.
    EXPECT_EQ(times[1], kStart + (kDay - 1) * kMinute);
}

INSTANTIATE_TEST_SUITE_P(Tcp, ReplayOverLink, ::testing::Values(LinkKind::Tcp), LinkKindName);

}  // namespace
