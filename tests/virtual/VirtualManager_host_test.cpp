// Values between two controllers: each stack over a real loopback link runs its own
// manager; a point here connected to a point on the other controller reaches it as
// a signed "point" "set" request.
#include <gtest/gtest.h>

#include <string>

#include "VanuCore/cloud/Auth_Client.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/virtual/VirtualManager.h"
#include "tests/com/IdentityFiles.h"
#include "tests/com/SessionStacks.h"
#include "tests/com/StackOverLink.h"
#include "tests/virtual/VirtualSessionFixtures.h"

namespace {

constexpr char kRemoteDevice[] = "3f1e2d4c-5b6a-4789-8abc-def012345678";

// Runs two managers in one process although the manager functions work on the single global
// g_VirtualManager. Whoever calls them first points the global at the manager whose turn it is,
// and sets it back to null afterwards, so neither controller can act on the other's devices by
// accident.
class VirtualOverLink : public StackOverLinkTest {
protected:
    // A manager on a stack, facing the other one; left out of g_VirtualManager.
    VirtualManager* StartManager(LinkStack& own, LinkStack& other, TestModel& model) {
        // Both places are set before Initialize so that the new manager starts on its own stack
        // and faces the other one.
        ManagerSessionPlace::device = own.device;
        ManagerSessionPlace::remote = other.id;
        EXPECT_EQ(ManagerSessionPlace::Initialize(), 0);
        // Has to run before the global is cleared, because registering a model takes no manager
        // argument and goes to the current one.
        model.Register();
        VirtualManager* m = g_VirtualManager;
        g_VirtualManager = nullptr;
        return m;
    }
    void SetUp() override {
        ASSERT_TRUE(EnterWithStackIdentities(&folder_));
        realLog_ = g_VirtualPoint_Log;
        g_VirtualPoint_Log = TestLog::Functions();
        OpenStacks(("UUID(" + std::string(kStackIdA) + ")").c_str(), ("UUID(" + std::string(kStackIdB) + ")").c_str(),
                   kStackNet);
        here_ = StartManager(a_, b_, hereModel_);
        there_ = StartManager(b_, a_, thereModel_);
    }
    void TearDown() override {
        for (VirtualManager* m : {here_, there_}) {
            g_VirtualManager = m;
            VirtualManager_Dispose();
        }
        CloseStacks();
        Auth_Client_DisposeGlobal();
        g_VirtualPoint_Log = realLog_;
        folder_.Leave();
    }
    // Creates the device on the given manager and returns null if that fails. The "o" format and
    // json_object_set_new take over the references passed to them, so releasing the outer object
    // frees the points and the id as well.
    VirtualDevice* MakeDeviceOn(VirtualManager* m, const char* name, const char* points, const char* id = nullptr) {
        g_VirtualManager = m;
        json_t* json = json_pack("{s:s, s:{s:o}}", "name", name, "data", "points", json_loads(points, 0, nullptr));
        if (id != nullptr) json_object_set_new(json, "id", json_string(id));
        VirtualDevice* device = nullptr;
        EXPECT_EQ(VirtualManager_CreateDevice("test", json, &device), 0);
        json_decref(json);
        g_VirtualManager = nullptr;
        return device;
    }
    // Both controllers' loops, each with its own manager, until done (bounded).
    template <typename Done>
    bool RunBoth(u64 limitMS, Done done) {
        // Time moves in steps of 10 ms, so a limit of 3000 allows at most 300 rounds.
        for (u64 t = 0; t < limitMS; t += 10) {
            clock_.monotonicMS += 10;
            clock_.realtimeMS += 10;
            const u64 now = clock_.monotonicMS;
            // The global is switched before the stack works, not only before the manager does,
            // because a request arriving on the stack is handled by whichever manager is current.
            g_VirtualManager = here_;
            a_.Work(now);
            VirtualManager_Work(now);
            g_VirtualManager = there_;
            b_.Work(now);
            VirtualManager_Work(now);
            g_VirtualManager = nullptr;
            if (done()) return true;
            pair_.Wait();
        }
        // Asks once more after the last round, as the final wait comes after that round's check.
        return done();
    }
    static std::string Dest(VirtualDevice* d, const char* point) { return std::string(d->id.text) + "." + point; }

    TempWorkingFolder folder_;
    TestModel hereModel_;
    TestModel thereModel_;
    VirtualManager* here_ = nullptr;
    VirtualManager* there_ = nullptr;
    const VirtualPoint_LogFunctions* realLog_ = nullptr;
};

TEST_P(VirtualOverLink, PointValueReachesPointsHereAndOnTheOtherController) {
    Auth_ClientKey* own = nullptr;
    // Gives the sending controller its own key, which its "set" request needs to be accepted on
    // the other side.
    ASSERT_EQ(Auth_Client_AddKey(kStackIdA, 0, &own), 0);
    VirtualDevice* source = MakeDeviceOn(here_, "source", R"J([{"name":"out","type":10,"direction":1}])J");
    VirtualDevice* sink = MakeDeviceOn(here_, "sink", R"J([{"name":"a","type":10},{"name":"b","type":10}])J");
    VirtualDevice* remote = MakeDeviceOn(there_, "remote", R"J([{"name":"in","type":10}])J", kRemoteDevice);
    VirtualPoint* out = nullptr;
    VirtualPoint* a = nullptr;
    VirtualPoint* b = nullptr;
    VirtualPoint* in = nullptr;
    ASSERT_EQ(VirtualDevice_GetPoint(source, "out", &out), 0);
    ASSERT_EQ(VirtualDevice_GetPoint(sink, "a", &a), 0);
    ASSERT_EQ(VirtualDevice_GetPoint(sink, "b", &b), 0);
    ASSERT_EQ(VirtualDevice_GetPoint(remote, "in", &in), 0);
    // Local and remote targets are connected by the same call; only the device id in the address
    // tells them apart.
    for (const std::string& d : {Dest(sink, "a"), Dest(sink, "b"), Dest(remote, "in")}) {
        ASSERT_EQ(VirtualPoint_Connect(out, d.c_str()), 0) << d;
    }
    ComValue v = V("FLOAT(23.75)");
    ASSERT_EQ(VirtualPoint_SetValue(out, &v), 0);
    // Waits for the remote point, the longest way to go; the two local points are checked
    // afterwards.
    ASSERT_TRUE(RunBoth(3000, [&] { return Text(in->received) == "FLOAT(23.75)"; }));
    EXPECT_EQ(Text(a->received), "FLOAT(23.75)");
    EXPECT_EQ(Text(b->received), "FLOAT(23.75)");
    ComValue read;
    EXPECT_EQ(VirtualPoint_GetValue(in, &read), 0);
    EXPECT_EQ(Text(read), "FLOAT(23.75)");
    // No update is left waiting in the sender's ring.
    EXPECT_EQ(here_->count, 0);
}

// Without its own key the controller's set request is not from a validated peer.
TEST_P(VirtualOverLink, UnsignedSetRequestIsRefusedByTheOtherController) {
    // The same set-up as in the test above, but without the call that adds the key.
    VirtualDevice* source = MakeDeviceOn(here_, "source", R"J([{"name":"out","type":10,"direction":1}])J");
    VirtualDevice* remote = MakeDeviceOn(there_, "remote", R"J([{"name":"in","type":10}])J", kRemoteDevice);
    VirtualPoint* out = nullptr;
    VirtualPoint* in = nullptr;
    ASSERT_EQ(VirtualDevice_GetPoint(source, "out", &out), 0);
    ASSERT_EQ(VirtualDevice_GetPoint(remote, "in", &in), 0);
    ASSERT_EQ(VirtualPoint_Connect(out, Dest(remote, "in").c_str()), 0);
    ComValue v = V("FLOAT(5.00)");
    ASSERT_EQ(VirtualPoint_SetValue(out, &v), 0);
    // The refusal happens on the receiving side, so the test looks for it in the printed log.
    // Capturing starts only now, to keep the set-up's output out.
    testing::internal::CaptureStdout();
    // The condition is never true, so all 150 rounds run and a value accepted late would still be
    // noticed.
    RunBoth(1500, [] { return false; });
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("point > refused: not from a validated peer"), std::string::npos);
    EXPECT_EQ(here_->count, 0);  // it went out
    EXPECT_EQ(Text(in->received), "FLOAT(0.00)");
}

INSTANTIATE_OVER_LINKS(VirtualOverLink);

}  // namespace
