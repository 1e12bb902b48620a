// The spot-price service against a real HTTPS file server on loopback (Python's
// http.server with ssl and a test CA, reached as "localhost"): each day's file, server
// errors, broken and hostile files, and a server that never answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "VanuCore/net/TLSClient.h"
#include "tests/data/SpotpriceFixtures.h"
#include "tests/net/HTTPTestPeer.h"

namespace {

using namespace spotprice_test;
using spotprice_expected::kDays;

// Serves www/; "<path>.status" answers with that status, "<path>.truncate" promises
// more bytes than it sends and closes, "<path>.stall" never answers.
constexpr char kServer[] = R"(
import http.server, os, ssl, sys, time
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        p = os.path.join("www", self.path.lstrip("/"))
        if os.path.exists(p + ".stall"):
            time.sleep(60); return
        if not os.path.exists(p):
            self.send_response(404); self.send_header("Content-Length", "0"); self.end_headers(); return
        body = open(p, "rb").read()
        status = int(open(p + ".status").read()) if os.path.exists(p + ".status") else 200
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        extra = 1000 if os.path.exists(p + ".truncate") else 0
        self.send_header("Content-Length", str(len(body) + extra))
        self.end_headers()
        self.wfile.write(body); self.wfile.flush()
        if extra: self.close_connection = True
s = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H)
s.daemon_threads = True
c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain("server.pem", "server.key")
s.socket = c.wrap_socket(s.socket, server_side=True)
s.serve_forever()
)";

// Runs the service with the real HTTP client against a Python server that is forked for each test
// and reads its files from www/ in the test's folder. A test puts a file there with Serve, lets
// Fetch poll and turn the worker until the request has ended, then checks the captured log and the
// stored slots.
class SpotpriceServerTest : public SpotpriceTest {
protected:
    void SetUp() override {
        // The base comes first: the relative file names below need its folder, and it installs the
        // recording fetch and the default URL that are replaced further down.
        SpotpriceTest::SetUp();
        ASSERT_TRUE(MakeTestCA(folder_));
        ASSERT_TRUE(WriteWholeFile("server.py", kServer));
        port_ = FreeLoopbackPort();
        pid_ = fork();
        if (pid_ == 0) {
            execlp("python3", "python3", "server.py", std::to_string(port_).c_str(), static_cast<char*>(nullptr));
            // Reached only when exec fails. _exit keeps the child from running the test program's
            // exit handlers and flushing its copied output buffers.
            _exit(127);
        }
        bool up = false;
        // Python needs a moment to start listening; 300 tries 20 ms apart give it about 6 seconds.
        for (int i = 0; i < 300 && !up; i++) {
            up = PortAccepts(port_);
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(up);
        // The server's certificate comes from the test CA, so the client must know that CA before
        // the first request.
        TLSClient_SetDefaultCABundle((folder_ + "/ca.pem").c_str());
        ASSERT_EQ(Spotprice_SetBaseURL(("https://localhost:" + std::to_string(port_)).c_str()), 0);
        // Swaps the recorder of the base fixture for the real client, so polls go out over the
        // network.
        g_Spotprice_Fetch = SimpleHTTPClient_GET;
        Attach();
    }
    void TearDown() override {
        // Transfers still open are ended while the worker and the service exist; the base TearDown
        // disposes both.
        SimpleHTTPClient_AbortAll();
        // TearDown also runs when SetUp failed before the fork. pid_ is then -1, and kill with -1
        // would signal every process the user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        // The default bundle is shared by the whole process and names a file in this test's
        // folder, so it must not outlive the test.
        TLSClient_SetDefaultCABundle(nullptr);
        SpotpriceTest::TearDown();
    }
    // Puts a fixture (or a text) where the file of that day and area is asked for.
    void Serve(int year, int month, int day, int area, const std::string& content, const char* mode = nullptr,
               const std::string& modeText = "") {
        char path[96];
        // The part after www must equal the path the service asks for, zero-padded month and day
        // included, or the server answers 404.
        snprintf(path, sizeof path, "www/spotprice/%d/%02d_%02d_SE%d.json", year, month, day, area);
        RunCommand("mkdir -p www/spotprice/" + std::to_string(year));
        ASSERT_TRUE(WriteWholeFile(path, content));
        // The mode becomes a marker file beside the content. For "truncate" and "stall" its
        // presence is enough; "status" is read for the number. A marker stays in force for that
        // path until it is removed.
        if (mode != nullptr) {
            ASSERT_TRUE(WriteWholeFile(std::string(path) + "." + mode, modeText));
        }
    }
    // Polls the day in the area and runs the worker until the request has ended; the log.
    std::string Fetch(u64 dayMS, int area, u64 stepMS = 0) {
        // Set on the service itself; the configured area stays 3.
        g_Spotprice->area = area;
        DateTimeMS day{};
        day.epoch = dayMS;
        // Capturing starts before the poll because the "Fetching" line is part of the log the
        // tests search.
        testing::internal::CaptureStdout();
        EXPECT_EQ(SpotpriceServer_Poll(g_Spotprice, &day), 0);
        // The limit runs on the real clock, since the manual one stands still unless stepMS moves
        // it.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto nextStep = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        // A request leaves the list on success and on failure alike, so this loop serves both
        // kinds of test.
        while (g_Spotprice->requests.count > 0 && std::chrono::steady_clock::now() < end) {
            Pass(1);
            // The time-out counts on the monotonic clock from the last bytes moved.
            if (stepMS > 0 && std::chrono::steady_clock::now() > nextStep) {
                clock_.monotonicMS += stepMS;
                nextStep += std::chrono::milliseconds(500);
            }
        }
        Pass(4);  // the client frees itself on its next turn
        // Reports a request that was still open when the 10 seconds ran out.
        EXPECT_EQ(g_Spotprice->requests.count, 0);
        return testing::internal::GetCapturedStdout();
    }
    // Counts the priced slots in [startMS, endMS), asking for each quarter of an hour; a slot
    // without a price makes GetValue fail and is not counted.
    int SlotsOf(u64 startMS, u64 endMS) {
        int n = 0;
        for (u64 t = startMS; t < endMS; t += Spotprice_IntervalMS) {
            float p = 0;
            if (SpotpriceServer_GetValue(g_Spotprice, t, &p) == 0) n++;
        }
        return n;
    }

    u16 port_ = 0;
    pid_t pid_ = -1;
};

TEST_F(SpotpriceServerTest, EachDayFileFillsItsDayAndAnUnchangedFileWritesNothing) {
    for (const auto& d : kDays) {
        Serve(d.year, d.month, d.day, 3, Fixture(d.file));
        const std::string log = Fetch(d.midnightMS + 3600000, 3);
        SCOPED_TRACE(d.file);
        char url[160];
        snprintf(url, sizeof url, "Fetching spotprice from https://localhost:%u/spotprice/%d/%02d_%02d_SE3.json",
                 port_, d.year, d.month, d.day);
        EXPECT_NE(log.find(url), std::string::npos) << log;
        EXPECT_NE(log.find("Spotprice_Callback: Done"), std::string::npos);
        // The range reaches an hour past both ends of the day, so a price stored outside it would
        // raise the count.
        EXPECT_EQ(SlotsOf(d.midnightMS - 3600000, d.nextMS + 3600000), d.slots);
    }
    // Both figures are needed: a rewrite in place would leave the size alone but raise
    // slotsWritten.
    const u32 written = g_Spotprice->slotsWritten;
    const long size = FileSize(SeriesPath().c_str());
    // The 25-hour day again, without offsets, from another area's file: the same slots.
    Serve(2026, 10, 25, 2, Fixture("2026-10-25-local.json"));
    Fetch(kDays[2].midnightMS, 2);
    EXPECT_EQ(g_Spotprice->slotsWritten, written);
    EXPECT_EQ(FileSize(SeriesPath().c_str()), size);
}

TEST_F(SpotpriceServerTest, FailedAndHostileRepliesChangeNothing) {
    const u64 jan15 = kDays[0].midnightMS;
    // Of huge.json only the one sane price (0.4567) is stored.
    Serve(2026, 1, 15, 3, Fixture("huge.json"));
    std::string log = Fetch(jan15 + 3600000, 3);
    EXPECT_NE(log.find("refused the price 10001 at"), std::string::npos) << log;
    EXPECT_NE(log.find("refused the price -10001 at"), std::string::npos) << log;
    EXPECT_EQ(SlotsOf(jan15, jan15 + 86400000ull), 1);
    const long size = FileSize(SeriesPath().c_str());
    // FileSize gives -1 for a missing file, and two missing files would compare equal below.
    ASSERT_GT(size, 0);

    // The first two rows send a complete, valid day, so only the status or the short transfer can
    // be the reason it is dropped. The other rows arrive intact and fail on their content.
    struct Case {
        int area;
        std::string content;
        const char* mode;
        const char* modeText;
        const char* log;
    } cases[] = {
        {1, Fixture("2026-01-15.json"), "status", "500", "Spotprice_Callback: Error fetching spotprice! Errorcode: 500"},
        {2, Fixture("2026-01-15.json"), "truncate", "", "Spotprice_Callback: Error fetching spotprice! Errorcode: 4"},
        {3, Fixture("object.json"), nullptr, "", "Spotprice_Callback: The response is not an array"},
        {4, Fixture("truncated.json"), nullptr, "", "Spotprice_Callback: Failed to parse JSON response."},
        {1, Fixture("day-before.json"), nullptr, "", "\"2026-01-14T00:00:00+01:00\": outside the requested day"},
        {2, Fixture("far-future.json"), nullptr, "", "\"2099-01-15T00:00:00+01:00\": outside the requested day"},
    };
    for (const Case& c : cases) {
        Serve(2026, 1, 15, c.area, c.content, c.mode, c.modeText);
        log = Fetch(jan15 + 3600000, c.area);
        EXPECT_NE(log.find(c.log), std::string::npos) << c.log << "\n" << log;
        // Areas 1 and 2 come up twice. Without this the "status" and "truncate" markers of the
        // first two rows would also hit the last two.
        RunCommand("rm -rf www/spotprice");
    }
    // The day before is included because day-before.json carries its dates; the one slot is the
    // price from huge.json.
    EXPECT_EQ(SlotsOf(jan15 - 86400000ull, jan15 + 86400000ull), 1);
    EXPECT_EQ(FileSize(SeriesPath().c_str()), size);
    log = Fetch(jan15 + 3600000, 4);  // no such file
    EXPECT_NE(log.find("Errorcode: 404"), std::string::npos) << log;
}

TEST_F(SpotpriceServerTest, AServerThatNeverAnswersTimesOutAfter15Seconds) {
    Serve(2026, 1, 15, 3, "[]", "stall");
    // Each real half second counts as 5 seconds of silence, so 15 seconds pass in about 1.5, well
    // inside the 10-second limit of Fetch and the server's 60-second sleep.
    const std::string log = Fetch(kDays[0].midnightMS, 3, 5000);
    EXPECT_NE(log.find("Spotprice_Callback: Error fetching spotprice! Errorcode: 1"), std::string::npos) << log;
}

}  // namespace
