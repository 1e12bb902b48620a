// The weather block against nginx over HTTPS with a test CA, and the booking block
// against a scripted loopback HTTP server; the worker runs on the manual clock.
#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "VanuCore/Libs/DateTimeMS.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/logics/blocks/WebBlocks.h"
#include "VanuCore/net/TLSClient.h"
#include "tests/data/ScheduleFixtures.h"
#include "tests/logics/blocks/BlockSteps.h"
#include "tests/net/HTTPTestPeer.h"

namespace logics_test {
namespace {

// Runs the weather and booking blocks over real sockets while the test keeps time in its own
// hands. Each test builds an application with the block under test as block 1, moves the manual
// clock with Pulse until the block acts, and turns the worker with Run so that replies, failures
// and time-outs can come in. Pulse gives the application a pass but does not turn the worker, and
// Run turns the worker but gives no pass, so most steps need both. The two share clock_, which the
// installed clock source reads.
constexpr u32 kWeather = 1601, kBooking = 608;

class WebHostTest : public BlockStepsTest {
protected:
    void SetUp() override {
        BlockStepsTest::SetUp();
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        clock_ = {1704110700000ull, 1000, 0};  // 2024-01-01 12:05 UTC
        // The source keeps the address of clock_, so writing its fields later moves the time the
        // blocks see. TearDown must take the source away before the fixture is destroyed.
        SystemClock_UseManual(&clock_);
        zoneWasSet_ = g_DateTimeMS_TimezoneSet;
        DateTimeMS_SetTimezoneSet(1);
    }
    void TearDown() override {
        // The applications go first, while the worker and the manual clock still work, because the
        // turns that follow finish what their disposal leaves behind. Disposing the worker earlier
        // would leave nothing to run that clean-up.
        for (LogicsApp* app : apps_) LogicsApp_Dispose(app);
        apps_.clear();
        Run([] { return false; }, 200);  // lets disposed clients go
        StateMachineWorker_Dispose();
        // json_decref accepts null, so the booking tests, which never call Config, can pass
        // through here as well. Clearing the pointer keeps the next test from using a released
        // object.
        json_decref(g_VanuCore.config);
        g_VanuCore.config = nullptr;
        TLSClient_SetDefaultCABundle(nullptr);
        DateTimeMS_SetTimezoneSet(zoneWasSet_);
        SystemClock_SetSource(nullptr);
        BlockStepsTest::TearDown();
    }
    // Puts the coordinates and the weather host into the configuration. The tests call it before
    // MakeApp, and the URL expected in the log is built from these same three values.
    void Config(const std::string& host) {
        json_t* config = json_pack("{s:{s:f,s:f},s:{s:s}}", "location", "lat", 59.3293, "lon", 18.0686, "services",
                                   "weatherHost", host.c_str());
        ASSERT_EQ(VanuCore_WriteConfig(config), 0);
        json_decref(config);
    }
    static LogicsBlock* B(LogicsApp* app) { return LogicsApp_GetBlock(app, 1); }
    static std::string Text(LogicsApp* app, const char* name) {
        void* p = nullptr;
        EXPECT_EQ(LogicsBlock_GetOutput(B(app), "STRING", name, &p), 1);
        return p != nullptr ? static_cast<wString*>(p)->text : "";
    }
    // Turns the worker until done() or turns turns, the clocks moving with real time
    // (at least 1 ms a turn), so that peers and time-outs keep their pace.
    template <typename Done>
    void Run(Done done, int turns = 3000) {
        // Ten seconds of real time bound the wait even where a test allows 100000 turns, so a
        // reply that never comes ends in a failed expectation instead of a hang.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto last = std::chrono::steady_clock::now();
        for (int i = 0; i < turns && !done() && std::chrono::steady_clock::now() < limit; i++) {
            const auto now = std::chrono::steady_clock::now();
            // Part milliseconds are cut off, but a turn counts as at least 1 ms. Run with 1500
            // turns therefore moves the clocks by at least 1.5 s, unless done() or the real-time
            // limit ends it sooner.
            const u64 ms = std::max<u64>(1, std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
            last = now;
            clock_.monotonicMS += ms;
            clock_.realtimeMS += ms;
            StateMachineWorker_Work();
        }
    }
    // Moves both clocks by seconds and gives the application one pulse.
    void Pulse(LogicsApp* app, u64 seconds = 1) {
        // A large step is still one single pass: Pulse(app, 121) jumps 121 s and calls
        // LogicsApp_Pass once, not 121 times.
        clock_.monotonicMS += seconds * 1000;
        clock_.realtimeMS += seconds * 1000;
        LogicsApp_Pass(app, clock_.monotonicMS);
    }
    u8 zoneWasSet_ = 0;
};

class WeatherHostTest : public WebHostTest {
protected:
    void SetUp() override {
        WebHostTest::SetUp();
        ASSERT_TRUE(MakeTestCA(folder_));
        ASSERT_TRUE(nginx_.Start(folder_));
        // The file is named after the path of the request, without an extension, since nginx
        // leaves the query string out when it looks for a static file.
        RunCommand("mkdir -p www/v1");
        ASSERT_TRUE(WriteWholeFile(
            "www/v1/forecast",
            R"({"latitude":59.33,"current":{"time":"2024-01-01T12:00","interval":900,"temperature_2m":-4.25}})"));
        // Without the test CA as the default bundle, the certificate of the local server could not
        // be verified and the fetch would end in Error.
        TLSClient_SetDefaultCABundle((folder_ + "/ca.pem").c_str());
    }
    // A member outlives TearDown, so the server is still there while the base class disposes the
    // applications and turns the worker.
    NginxPeer nginx_;
};

TEST_F(WeatherHostTest, FetchesTheCurrentTemperature) {
    Config("localhost:" + std::to_string(nginx_.tlsPort()));
    LogicsApp* app = MakeApp(kWeather, "{}");
    std::string log = schedule_test::CapturedOutput([&] {
        // 58 + 1 = 59 s is just short of the earliest fetch. The 61 s further down bring the total
        // to 120 s, the latest one, so the result does not depend on where in the range the block
        // placed it.
        Pulse(app, 58);
        Pulse(app, 1);  // the first fetch comes 60..120 s after creation
    });
    EXPECT_EQ(log.find("Weather url:"), std::string::npos);
    log = schedule_test::CapturedOutput([&] {
        Pulse(app, 61);
        // Waiting for Error as well ends the loop at once when the fetch fails, and the captured
        // log is then printed with the failed expectation.
        Run([&] { return Bool(B(app), "Valid") == 1 || Bool(B(app), "Error") == 1; });
    });
    EXPECT_NE(log.find("Weather url: https://localhost:" + std::to_string(nginx_.tlsPort()) +
                       "/v1/forecast?latitude=59.3293&longitude=18.0686&current=temperature_2m"),
              std::string::npos);
    EXPECT_EQ(Bool(B(app), "Error"), 0) << log;
    EXPECT_EQ(Bool(B(app), "Valid"), 1);
    EXPECT_EQ(Dec(B(app), "Output"), -4.25);
    EXPECT_EQ(Dec(B(app), "Time"), 1704110400);
    // The reply's time, 12:00, is 1704110400, and its interval of 900 s gives 1704111300. The
    // clock is then only a little past 12:07, so the rule of waiting at least a minute does not
    // come into play.
    EXPECT_EQ(Logics_Weather_NextFetchWall(B(app)->instance), 1704111300);
}

TEST_F(WeatherHostTest, DeadServerSetsErrorAndRetriesAfterAMinute) {
    Config("localhost:" + std::to_string(FreeLoopbackPort()));
    LogicsApp* app = MakeApp(kWeather, "{}");
    int urls = 0;
    auto count = [&](const std::string& log) {
        // Adds to the running total, so the expected counts below are for the whole test and not
        // for one captured stretch.
        for (size_t at = log.find("Weather url:"); at != std::string::npos; at = log.find("Weather url:", at + 1)) urls++;
    };
    count(schedule_test::CapturedOutput([&] {
        Pulse(app, 121);
        Run([&] { return Bool(B(app), "Error") == 1; });
    }));
    EXPECT_EQ(urls, 1);
    EXPECT_EQ(Bool(B(app), "Error"), 1);
    count(schedule_test::CapturedOutput([&] {
        // Fifty seconds stay inside the one-minute wait after the failure. The 15 s that follow
        // make it 65 s, past the wait, and bring exactly one more request.
        for (int i = 0; i < 50; i++) Pulse(app, 1);
    }));
    EXPECT_EQ(urls, 1);
    count(schedule_test::CapturedOutput([&] { Pulse(app, 15); }));
    EXPECT_EQ(urls, 2);
}

TEST_F(WeatherHostTest, DisposalWithARequestInFlight) {
    Config("localhost:" + std::to_string(nginx_.tlsPort()));
    LogicsApp* app = MakeApp(kWeather, "{}");
    Pulse(app, 121);
    LogicsApp_Dispose(app);
    // Emptied by hand because TearDown disposes whatever is still listed, and this application is
    // already gone.
    apps_.clear();
    // The reply arrives into nothing.
    Run([] { return false; }, 1500);
}

std::string Reply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// uuid goes in as raw JSON, quotes included, so that a test can pass escapes. extra must begin
// with a comma, and port is wide enough to carry a number that is no valid port.
std::string Booking(u32 port, const std::string& uuid = "\"room-1\"", const std::string& extra = "") {
    return R"({"Address":"127.0.0.1","Port":)" + std::to_string(port) + R"(,"URL":"/book","UUID":)" + uuid +
           R"(,"UpdateInterval":60)" + extra + "}";
}

TEST_F(WebHostTest, BookingRequestAndReply) {
    const u64 now = clock_.realtimeMS / 1000;
    ScriptedServer server({{Reply("{\"success\":0,\"title\":\"Meeting\",\"start\":" + std::to_string(now + 3600) +
                                  ",\"end\":" + std::to_string(now + 7200) + ",\"heat\":0}")}});
    // The UUID holds a quote character, which the block must escape again when it writes the
    // request body. The expected Content-Length counts that backslash too.
    LogicsApp* app = MakeApp(kBooking, Booking(server.port(), "\"room \\\" 1\""));
    Pulse(app, 2);
    Run([&] { return Bool(B(app), "HasBooking") == 1 && server.Requests().size() == 1; }, 100000);
    Pulse(app);
    ASSERT_EQ(server.Requests().size(), 1u);
    const std::string body = R"({"method":"getNext","uuid":"room \" 1"})";
    const std::string request = server.Requests()[0];
    EXPECT_EQ(request.rfind("POST /book HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(request.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    // Taking the tail of the request proves two things together: the blank line comes right before
    // the body, and nothing follows it.
    EXPECT_EQ(request.substr(request.size() - body.size() - 4), "\r\n\r\n" + body);
    EXPECT_EQ(Bool(B(app), "HasBooking"), 1);
    EXPECT_EQ(Text(app, "NextTitle"), "Meeting");
}

TEST_F(WebHostTest, BookingTimesOutAfterTwentySecondsOneRequestAtATime) {
    ScriptedServer server({{"", true, true}, {Reply("{\"success\":1}")}});
    // The short interval matters at the end of the test, where the loop gives the second request
    // only 12 pulses to appear.
    LogicsApp* app = MakeApp(kBooking, Booking(server.port(), "\"room-1\"", R"(,"UpdateInterval":5)"));
    Pulse(app, 2);
    Run([&] { return server.Requests().size() == 1; }, 100000);
    ASSERT_EQ(server.Requests().size(), 1u);
    // Passes while the request is open send nothing more.
    std::string log = schedule_test::CapturedOutput([&] {
        // Each round adds 1 s and at least 5 ms, about 18.1 s in all, which stays below the 20 s
        // limit. The 3 s step afterwards takes the request past 21 s.
        for (int i = 0; i < 18; i++) {
            Pulse(app);
            Run([] { return false; }, 5);
        }
    });
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(log.find("wHTTPClient_STATUS_TIMEOUT"), std::string::npos);
    log = schedule_test::CapturedOutput([&] {
        Pulse(app, 3);
        Run([] { return false; }, 20);
    });
    EXPECT_NE(log.find("Logics_ZLKBokning_PostStatus: wHTTPClient_STATUS_TIMEOUT"), std::string::npos);
    // Released, then asked again at the next due poll.
    for (int i = 0; i < 12 && server.Requests().size() < 2; i++) {
        Pulse(app);
        Run([&] { return server.Requests().size() == 2; }, 100);
    }
    EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(WebHostTest, BookingDisposalWhilePendingAndOversizedReply) {
    {
        ScriptedServer server({{"", true, true}});
        LogicsApp* app = MakeApp(kBooking, Booking(server.port()));
        Pulse(app, 2);
        Run([&] { return server.Requests().size() == 1; }, 100000);
        // Disposed while the server still holds the request open. The 50 turns then run before the
        // server leaves the scope, so the clean-up happens with its peer present.
        LogicsApp_Dispose(app);
        apps_.clear();
        Run([] { return false; }, 50);
    }
    {
        // The title alone is 1048576 bytes, sixteen times the 65536 allowed, so the reply is
        // dropped although it is well-formed JSON. The outputs must look as if no booking had
        // come.
        ScriptedServer server({{Reply("{\"success\":0,\"title\":\"" + std::string(1 << 20, 'x') + "\"}")}});
        LogicsApp* app = MakeApp(kBooking, Booking(server.port()));
        std::string log = schedule_test::CapturedOutput([&] {
            Pulse(app, 2);
            Run([&] { return false; }, 20000);
            Pulse(app);
        });
        EXPECT_NE(log.find("reply larger than 65536 bytes, dropped"), std::string::npos);
        EXPECT_EQ(Bool(B(app), "HasBooking"), 0);
        EXPECT_EQ(Text(app, "NextTitle"), "Ingen bokning");
    }
    {
        // 70000 is above 65535, the highest TCP port, so the block reports its settings instead of
        // sending.
        LogicsApp* app = MakeApp(kBooking, Booking(70000));
        std::string log = schedule_test::CapturedOutput([&] { Pulse(app, 2); });
        EXPECT_NE(log.find("Address, Port or URL not usable"), std::string::npos);
    }
}

}  // namespace
}  // namespace logics_test
