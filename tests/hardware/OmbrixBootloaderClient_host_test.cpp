// The bootloader client against a real firmware service (nginx over TLS with a test
// CA) and a scripted one that stalls, streaming to the bootloader peer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/hardware/OmbrixBootloaderClient.h"
#include "VanuCore/net/SimpleHTTPClient.h"
#include "VanuCore/net/TLSClient.h"
#include "tests/hardware/BootloaderKit.h"
#include "tests/net/HTTPTestPeer.h"
#include "tests/support/TestSupport.h"

using namespace bootkit;

namespace {

// The client's stored copy, relative to the working directory. The name joins model name, model ID
// 3, build, release and version. It says "stable" where the server's folder and the image itself
// say "production".
constexpr const char* kImagePath = "HW/IOB_v3_stable_develop_12.qfw";

bool Exists(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

// Fixture with real HTTP requests. It makes no client in SetUp, because the base URL holds a port
// known only once a server runs; each test calls StartNginx or Create first.
class BootloaderHostTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    }
    void TearDown() override {
        // The client goes before the requests are aborted, so their error callbacks run with no
        // client left. The worker goes after both, as it carries the requests.
        OmbrixBootloaderClient_Dispose(client_);
        SimpleHTTPClient_AbortAll();
        StateMachineWorker_Dispose();
        // The bundle is a default for the whole process; left in place it would point the next
        // test at this test's folder.
        TLSClient_SetDefaultCABundle(nullptr);
        TempFolderTest::TearDown();
    }
    // The CA has to exist before nginx starts from the same folder, and has to be the default
    // bundle before the client makes its first TLS connection.
    void StartNginx() {
        ASSERT_TRUE(MakeTestCA(folder_));
        ASSERT_TRUE(nginx_.Start(folder_));
        TLSClient_SetDefaultCABundle((folder_ + "/ca.pem").c_str());
        Create("https://localhost:" + std::to_string(nginx_.tlsPort()) + "/VanuController/firmware2");
    }
    // Replaces the client, so a loop can call it for each server. The first call disposes a null
    // pointer. client_ is cleared before Initialize so that a failure there leaves TearDown no
    // freed pointer.
    void Create(const std::string& base) {
        OmbrixBootloaderClient_Dispose(client_);
        client_ = nullptr;
        ASSERT_EQ(OmbrixBootloaderClient_Initialize("HW", base.c_str(), nullptr, nullptr, &info_, &client_), 0);
    }
    // The service's folder for the board of the default heartbeat.
    std::string Served() const { return folder_ + "/www/VanuController/firmware2/IOB/v3/production/develop/"; }
    // The folder is made on every call because the bad-image test removes it between cases.
    void Publish(const std::string& name, const std::string& content) {
        RunCommand("mkdir -p '" + Served() + "'");
        ASSERT_TRUE(WriteWholeFile(Served() + name, content));
    }
    static std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

    // Passes of the worker and the client until done() or 10 s of real time; the
    // client's clock follows real time from now_.
    bool Drive(const std::function<bool()>& done) {
        const auto start = std::chrono::steady_clock::now();
        // Kept so that a later call goes on from the time the last one reached, and the client's
        // clock does not jump back.
        const u64 base = now_;
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
            // Tested before the pass, so a condition that already holds costs no work and the
            // state is seen before the client moves on.
            if (done()) return true;
            StateMachineWorker_Work();
            now_ = base + static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count());
            // The worker runs first in each pass, so a request that has just finished is seen by
            // the client in the same pass.
            OmbrixBootloaderClient_Work(client_, now_);
            Exchange(client_, &peer_, now_);
        }
        // The last pass may have met the condition just as the time ran out.
        return done();
    }
    bool DriveTo(i32 state) {
        return Drive([&] { return client_->state == state; });
    }
    // The method is spelt "HeartBeat" here and "Heartbeat" in the client's other test; both must
    // be understood. The message lives only for this call.
    void Beat(const Heartbeat& h) {
        BoardMessage m("HeartBeat", HeartbeatBody(h));
        OmbrixBootloaderClient_MessageReceived(client_, &m.m, now_);
    }

    NginxPeer nginx_;
    // Shared with the client, which keeps the pointer given to Initialize, so it must outlive the
    // client.
    OmbrixBootloader_HWInfo info_{};
    OmbrixBootloaderClient* client_ = nullptr;
    BootloaderPeer peer_;
    u64 now_ = 5000;
};

std::string List(const std::string& entries) { return "{\"list\": [" + entries + "]}"; }

TEST_F(BootloaderHostTest, FetchesTheNewestImageChecksItAndStreamsIt) {
    StartNginx();
    ImageSpec spec;
    spec.lines = NumberedLines(40, 64);
    // Only 7 and 12 are candidates. "beta" is no number, 20 is a directory, "+30" has a sign that
    // a lenient number parser would take, and the last name has the wrong ending. The newest is
    // therefore 12.
    Publish("index.html", List("{\"name\": \"7.qfw\", \"dir\": false}, {\"name\": \"12.qfw\", \"dir\": false},"
                               "{\"name\": \"beta.qfw\", \"dir\": false}, {\"name\": \"20.qfw\", \"dir\": true},"
                               "{\"name\": \"+30.qfw\"}, {\"name\": \"12.qfw.old\"}"));
    // Both images carry the same lines, so the flash alone would not show which was taken; the
    // latest version and the stored file do.
    spec.fwVersion = 7;
    Publish("7.qfw", Text(BuildImage(spec)));
    spec.fwVersion = 12;
    Publish("12.qfw", Text(BuildImage(spec)));
    Beat(Heartbeat{});  // firmware 11, newest wanted
    ASSERT_TRUE(DriveTo(OmbrixBootloaderClient_State_Restarting)) << client_->state;
    EXPECT_EQ(client_->latest, 12u);
    EXPECT_TRUE(peer_.wellFormed);
    EXPECT_EQ(peer_.flash, spec.lines);
    EXPECT_EQ(peer_.verifyCount, 1u);
    EXPECT_EQ(ReadWholeFile(kImagePath), Text(BuildImage(spec)));

    // The board now runs 12: the next heartbeat asks the list and stops there.
    client_->state = OmbrixBootloaderClient_State_Idle;
    // A new peer starts its counts at zero, so the erase count below speaks for the second
    // heartbeat alone.
    peer_ = BootloaderPeer{};
    Heartbeat running;
    running.fwVersion = 12;
    Beat(running);
    // The board runs the newest version, but the client can learn that only from the list, so it
    // still starts.
    ASSERT_EQ(client_->state, OmbrixBootloaderClient_State_Starting);
    ASSERT_TRUE(Drive([&] { return client_->state == OmbrixBootloaderClient_State_Idle && client_->pending == nullptr; }));
    EXPECT_EQ(peer_.eraseCount, 0u);
}

TEST_F(BootloaderHostTest, BadImagesAndRepliesEndInAnErrorWithoutTouchingTheBoard) {
    StartNginx();
    ImageSpec good;
    good.lines = NumberedLines(6, 16);
    const std::string valid = Text(BuildImage(good));
    const std::string list12 = List("{\"name\": \"12.qfw\", \"dir\": false}");
    // Builds an image from a copy with one field changed. The hash is computed over the changed
    // content, so the field itself must be what gets it refused.
    auto with = [&](void (*change)(ImageSpec&)) {
        ImageSpec s = good;
        change(s);
        return Text(BuildImage(s));
    };
    std::string flipped = valid;
    // Byte 60 lies behind the 16-byte hash and the 4-byte length, so the size still fits and only
    // the hash fails.
    flipped[60] ^= 0x20;
    // The oversized image adds the whole limit to a valid one, so it is over whatever the valid
    // size. The last case ends Idle without an error: "beta" is no number and version 0 does not
    // count, so there is simply nothing to install.
    struct Case {
        const char* what;
        std::string list;   // "" none served
        std::string image;  // "" none served
        i32 end;
        u32 error;
    } cases[] = {
        {"corrupt image", list12, flipped, OmbrixBootloaderClient_State_ERRORWAIT,
         OmbrixBootloaderClient_Error_BadImage},
        {"short image", list12, valid.substr(0, valid.size() - 7), OmbrixBootloaderClient_State_ERRORWAIT,
         OmbrixBootloaderClient_Error_BadImage},
        {"oversized image", list12, valid + std::string(OmbrixBootloaderClient_ImageMax, 'x'),
         OmbrixBootloaderClient_State_ERRORWAIT, OmbrixBootloaderClient_Error_BadImage},
        {"wrong model", list12, with([](ImageSpec& s) { s.modelName = "IOX"; }),
         OmbrixBootloaderClient_State_ERRORWAIT, OmbrixBootloaderClient_Error_BadImage},
        {"wrong release", list12, with([](ImageSpec& s) { s.release = "stable"; }),
         OmbrixBootloaderClient_State_ERRORWAIT, OmbrixBootloaderClient_Error_BadImage},
        {"wrong build", list12, with([](ImageSpec& s) { s.build = "beta"; }), OmbrixBootloaderClient_State_ERRORWAIT,
         OmbrixBootloaderClient_Error_BadImage},
        {"another version inside", list12, with([](ImageSpec& s) { s.fwVersion = 9; }),
         OmbrixBootloaderClient_State_ERRORWAIT, OmbrixBootloaderClient_Error_BadImage},
        {"no image on the server", list12, "", OmbrixBootloaderClient_State_ERRORWAIT,
         OmbrixBootloaderClient_Error_HTTP},
        {"no list on the server", "", "", OmbrixBootloaderClient_State_ERRORWAIT, OmbrixBootloaderClient_Error_HTTP},
        {"list that is no JSON", "{\"list\": [", "", OmbrixBootloaderClient_State_ERRORWAIT,
         OmbrixBootloaderClient_Error_HTTP},
        {"reply without a list", "{\"files\": []}", "", OmbrixBootloaderClient_State_ERRORWAIT,
         OmbrixBootloaderClient_Error_NoList},
        {"list without versions", List("{\"name\": \"beta.qfw\"}, {\"name\": \"0.qfw\"}"), "",
         OmbrixBootloaderClient_State_Idle, 0},
    };
    for (const Case& c : cases) {
        // Clears the served folder and the local copies, so that no file of the previous case
        // answers for this one.
        RunCommand("rm -rf '" + Served() + "' HW/*");
        if (!c.list.empty()) Publish("index.html", c.list);
        if (!c.image.empty()) Publish("12.qfw", c.image);
        client_->state = OmbrixBootloaderClient_State_Idle;
        client_->error = 0;
        peer_ = BootloaderPeer{};
        Beat(Heartbeat{});
        // Shows that the client has left Idle, without which the case that ends in Idle would pass
        // before anything happened.
        ASSERT_EQ(client_->state, OmbrixBootloaderClient_State_Starting) << c.what;
        // Waits also for the request to be let go and for lastState to catch up, so the end state
        // is one the client has settled in.
        EXPECT_TRUE(Drive([&] {
            return client_->state == c.end && client_->pending == nullptr &&
                   client_->lastState == client_->state;
        })) << c.what << ": " << OmbrixBootloaderClient_State_Str[client_->state];
        EXPECT_EQ(client_->error, c.error) << c.what;
        EXPECT_EQ(peer_.received.size(), 0u) << c.what;
        // A refused download must not stay behind as the local copy, where the next update would
        // look first.
        EXPECT_FALSE(Exists(kImagePath)) << c.what;
    }
}

TEST_F(BootloaderHostTest, AStalledServiceTimesOutAndItsLateCallbackChangesNothing) {
    struct Case {
        const char* what;
        std::vector<ScriptedServer::Reply> replies;
        i32 waiting;
    };
    ImageSpec spec;
    spec.lines = NumberedLines(2, 4);
    const std::string body = List("{\"name\": \"12.qfw\", \"dir\": false}");
    // Content-Length is taken from the body, so the client knows the list is complete and goes on
    // to the image.
    const std::string listReply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
    // The first server stalls at once; the second answers the list and stalls on the image, so
    // each waiting state is held once.
    Case cases[] = {
        {"list never answered", {{"", true, true}}, OmbrixBootloaderClient_State_GettingLatest},
        {"image never answered", {{listReply}, {"", true, true}}, OmbrixBootloaderClient_State_DownloadingFirmware},
    };
    for (Case& c : cases) {
        ScriptedServer server(c.replies);
        Create("http://127.0.0.1:" + std::to_string(server.port()) + "/VanuController/firmware2");
        Beat(Heartbeat{});
        ASSERT_TRUE(DriveTo(c.waiting)) << c.what;
        ASSERT_NE(client_->pending, nullptr) << c.what;
        OmbrixBootloaderClient_Work(client_, now_);  // the state's deadline is set
        // The deadline was set in the pass above at the latest, so moving the clock by the full
        // timeout makes it due without real waiting.
        now_ += OmbrixBootloaderClient_StateTimeoutMS;
        OmbrixBootloaderClient_Work(client_, now_);
        EXPECT_EQ(client_->state, OmbrixBootloaderClient_State_ERROR) << c.what;
        EXPECT_EQ(client_->error, OmbrixBootloaderClient_Error_Timeout) << c.what;
        // ERROR lasts one pass; the next one, at the same time, lets go of the request and begins
        // the wait.
        OmbrixBootloaderClient_Work(client_, now_);
        EXPECT_EQ(client_->state, OmbrixBootloaderClient_State_ERRORWAIT) << c.what;
        EXPECT_EQ(client_->pending, nullptr) << c.what;
        SimpleHTTPClient_AbortAll();  // the stalled request ends with its error callback
        // A few passes give the worker room to deliver whatever the abort left to do before the
        // state is checked again.
        for (int i = 0; i < 10; i++) StateMachineWorker_Work();
        EXPECT_EQ(client_->state, OmbrixBootloaderClient_State_ERRORWAIT) << c.what;
    }
}

TEST_F(BootloaderHostTest, DisposingWithARequestUnderWayLeavesTheCallbackNothingToTouch) {
    ScriptedServer server({{"", true, true}});
    Create("http://127.0.0.1:" + std::to_string(server.port()) + "/VanuController/firmware2");
    Beat(Heartbeat{});
    ASSERT_TRUE(DriveTo(OmbrixBootloaderClient_State_GettingLatest));
    OmbrixBootloaderClient_Dispose(client_);
    // Cleared so that TearDown does not dispose the same client twice.
    client_ = nullptr;
    SimpleHTTPClient_AbortAll();  // under ASan a callback into the freed client would show
    for (int i = 0; i < 10; i++) StateMachineWorker_Work();
}

}  // namespace
