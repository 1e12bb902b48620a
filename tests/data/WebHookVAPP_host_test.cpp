// The app "WebHook" against real peers on loopback: curl as the outside system
// reading and writing points (plain, TLS with a self-signed test CA, with and without
// a token, beside a client that sends a byte a second), a network namespace showing
// where the server listens, and a Python receiver recording the hooks' queries.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/data/WebHookFixtures.h"

namespace {

constexpr char kHeater[] =
    R"J({"points":[{"name":"temp","direction":1,"type":10,"value":"FLOAT(20.0)","unit":"C"}]})J";

class WebHookHostTest : public WebHookTest {
protected:
    void TearDown() override {
        if (receiver_ > 0) {
            kill(receiver_, SIGTERM);
            waitpid(receiver_, nullptr, 0);
        }
        WebHookTest::TearDown();
    }
    // Runs a shell command in a thread while the app and the worker keep turning.
    std::string WhileServing(const std::string& command, u64 limitMS = 20000) {
        std::atomic<bool> done{false};
        std::string out;
        std::thread t([&] {
            out = RunCommand(command);
            done = true;
        });
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMS);
        while (!done && std::chrono::steady_clock::now() < end) {
            Turn(1, 1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        t.join();
        return out;
    }
    std::string Curl(const std::string& options, const std::string& path) {
        return WhileServing("curl -s -w ' %{http_code}' " + options + " 'http://127.0.0.1:" + std::to_string(port_) +
                            path + "'");
    }
    // The Python receiver; its port, or 0.
    u16 StartReceiver() {
        receiver_ = fork();
        if (receiver_ == 0) {
            const std::string script = std::string(VANU_SOURCE_DIR) + "/tests/peers/webhook_receiver.py";
            execlp("python3", "python3", script.c_str(), folder_.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500; ++i) {
            const std::string port = ReadWholeFile(folder_ + "/receiver.port");
            if (!port.empty()) return static_cast<u16>(std::stoi(port));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }
    std::vector<std::string> Received() {
        std::vector<std::string> lines;
        const std::string log = ReadWholeFile(folder_ + "/receiver.log");
        size_t start = 0;
        for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(log.substr(start, end - start));
        return lines;
    }
    // Turns until the receiver holds count lines (at most limitMS of real time).
    std::vector<std::string> Await(size_t count, u64 limitMS = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMS);
        while (Received().size() < count && std::chrono::steady_clock::now() < end) {
            Turn(1, 1);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return Received();
    }
    // Turns for about ms of real time, the clock moving stepMS a turn.
    void Serve(u64 ms, u64 stepMS = 1) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            Turn(1, stepMS);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    // Settles the hooks: turns until none of the device is in flight.
    void Settle(VirtualDevice* d) {
        auto* wd = static_cast<WebHookDevice*>(d->modelContext);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        auto busy = [&] {
            for (int i = 0; i < wd->count; ++i)
                if (wd->hooks[i].inFlight) return true;
            return false;
        };
        do {
            Turn(1, 1);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        } while (busy() && std::chrono::steady_clock::now() < end);
    }
    pid_t receiver_ = -1;
};

TEST_F(WebHookHostTest, CurlReadsAndWritesPoints) {
    ASSERT_EQ(Start(), 0);
    EXPECT_EQ(Curl("", "/api/webhook/list"), "[] 200");
    Device("Heater", kHeater);
    Device("Living Room", kHeater);
    EXPECT_EQ(Curl("-X PUT", "/api/webhook/list"),
              "{\"error\":400,\"message\":\"Expected /api/webhook/{deviceName}/{pointName}\"} 400");
    EXPECT_EQ(Curl("-X POST -d x", "/api/webhook/Nobody/temp"), "{\"error\":405,\"message\":\"Use GET or PUT\"} 405");
    EXPECT_EQ(Curl("", "/api/webhook/Heater/"), "{\"error\":400,\"message\":\"Point name is empty\"} 400");
    EXPECT_EQ(Curl("", "/api/webhook/" + std::string(257, 'd') + "/temp"),
              "{\"error\":400,\"message\":\"Invalid device name\"} 400");
    EXPECT_EQ(Curl("-X PUT -d '{\"value\":21.5}'", "/api/webhook/Heater/temp"),
              "{\"error\":400,\"message\":\"Missing or invalid 'value' field\"} 400");
    EXPECT_EQ(Curl("-X PUT -d '{\"value\":\"21.5\"}'", "/api/webhook/Heater/temp"),
              "{\"error\":400,\"message\":\"Failed to parse ComValue string\"} 400");
    EXPECT_EQ(Curl("-X PUT -H 'Content-Type: application/json' -d '{\"value\":\"FLOAT(21.5)\"}'",
                   "/api/webhook/Heater/temp"),
              "{\"value\":\"FLOAT(21.50)\",\"result\":0} 200");
    const std::string temp =
        "{\"name\":\"temp\",\"direction\":1,\"type\":10,\"value\":\"FLOAT(21.50)\",\"unit\":\"C\"} 200";
    EXPECT_EQ(Curl("", "/api/webhook/Heater/temp"), temp);
    EXPECT_EQ(Curl("", "/api/webhook/Heater/temp?source=curl&x=%2F"), temp);
    // Sent as it stands, the dot segment is part of the point's name: nothing is normalized.
    EXPECT_EQ(Curl("--path-as-is", "/api/webhook/Heater/../Heater/temp"),
              "{\"error\":404,\"message\":\"Point not found\"} 404");
    EXPECT_EQ(Curl("--path-as-is", "/api/webhook/../webhook/list"), "{\"error\":404,\"message\":\"Device not found\"} 404");
    EXPECT_EQ(Curl("", "/api/webhook/Living%20Room/temp"),
              "{\"name\":\"temp\",\"direction\":1,\"type\":10,\"value\":\"FLOAT(20.00)\",\"unit\":\"C\"} 200");
    // Curl's own answer checks: the JSON type and the closed connection.
    EXPECT_EQ(WhileServing("curl -s -i 'http://127.0.0.1:" + std::to_string(port_) +
                           "/api/webhook/list' | tr -d '\\r' | grep -c -e '^Content-Type: application/json$' "
                           "-e '^Connection: close$'"),
              "2\n");
}

TEST_F(WebHookHostTest, TokenCasesWithCurl) {
    ASSERT_EQ(Start(R"({"token":"Zq8-test-token"})"), 0);
    Device("Heater", kHeater);
    const std::string refused = "{\"error\":401,\"message\":\"Unauthorized\"} 401";
    EXPECT_EQ(Curl("", "/api/webhook/list"), refused);
    EXPECT_EQ(Curl("-H 'Authorization: Bearer wrong'", "/api/webhook/list"), refused);
    EXPECT_EQ(Curl("-H 'Authorization: Bearer Zq8-test-toke'", "/api/webhook/Heater/temp"), refused);
    EXPECT_EQ(Curl("-H 'Authorization: Bearer Zq8-test-token'", "/api/webhook/Heater/temp"),
              "{\"name\":\"temp\",\"direction\":1,\"type\":10,\"value\":\"FLOAT(20.00)\",\"unit\":\"C\"} 200");
    EXPECT_EQ(Curl("--oauth2-bearer Zq8-test-token -X PUT -d '{\"value\":\"FLOAT(3)\"}'", "/api/webhook/Heater/temp"),
              "{\"value\":\"FLOAT(3.00)\",\"result\":0} 200");
}

TEST_F(WebHookHostTest, TLSWithASelfSignedCertificate) {
    ASSERT_TRUE(MakeTestCA(folder_));
    ASSERT_EQ(Start(R"({"tls":true,"cert_path":")" + folder_ + R"(/server.pem","key_path":")" + folder_ +
                    R"(/server.key"})"),
              0);
    Device("Heater", kHeater);
    const std::string url = "https://localhost:" + std::to_string(port_) + "/api/webhook/Heater/temp";
    EXPECT_EQ(WhileServing("curl -s -w ' %{http_code}' --cacert '" + folder_ + "/ca.pem' -X PUT -d "
                           "'{\"value\":\"FLOAT(21.5)\"}' '" + url + "'"),
              "{\"value\":\"FLOAT(21.50)\",\"result\":0} 200");
    EXPECT_EQ(WhileServing("curl -s -w ' %{http_code}' --cacert '" + folder_ + "/ca.pem' '" + url + "'"),
              "{\"name\":\"temp\",\"direction\":1,\"type\":10,\"value\":\"FLOAT(21.50)\",\"unit\":\"C\"} 200");
    // Without the CA curl refuses the certificate.
    EXPECT_EQ(WhileServing("curl -s -o /dev/null -w '%{http_code}' '" + url + "'"), "000");
}

TEST_F(WebHookHostTest, AClientSendingAByteASecondDoesNotHoldOthersUp) {
    ASSERT_EQ(Start(), 0);
    Device("Heater", kHeater);
    const std::string port = std::to_string(port_);
    std::atomic<bool> done{false};
    std::string slow;
    std::thread t([&] {
        slow = RunCommand("for c in G E T ' ' /; do printf '%s' \"$c\"; sleep 1; done | socat -t 3 - TCP:127.0.0.1:" +
                          port + " 2>/dev/null");
        done = true;
    });
    // The slow head is still coming while curl is answered; the clock here moves in
    // real time, so the 5 s deadline does not cut the slow one before curl is done.
    Serve(1200, 1);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Curl("", "/api/webhook/Heater/temp"),
              "{\"name\":\"temp\",\"direction\":1,\"type\":10,\"value\":\"FLOAT(20.00)\",\"unit\":\"C\"} 200");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!done && std::chrono::steady_clock::now() < end) {
        Turn(1, 1);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    t.join();
    EXPECT_NE(slow.find("{\"error\":400,\"message\":\"Failed to parse HTTP request\"}"), std::string::npos) << slow;
}

// In a network namespace of its own (child process) with 10.77.0.2 on an interface:
// without a token the server is not reachable on that address, with one it is and
// asks for it. Exit status: 0 as expected, 2 no namespace possible, else the failed step.
int NamespaceChild(WebHookHostTest* t, const std::function<int(const std::string&)>& curl,
                   const std::function<int(const std::string&)>& start) {
    (void)t;
    if (unshare(CLONE_NEWNET) != 0) return 2;
    if (system("{ ip link add d0 type dummy 2>/dev/null || { ip link add d0 type veth peer name d1 &&"
               " ip link set d1 up; }; } && ip link set d0 up && ip addr add 10.77.0.2/24 dev d0 &&"
               " ip link set lo up") != 0)
        return 2;
    if (start("{}") != 0) return 10;
    if (curl("http://10.77.0.2") != 7) return 11;  // connection refused
    if (curl("http://127.0.0.1") != 0) return 12;
    if (start(R"({"token":"ns-token"})") != 0) return 13;
    if (curl("http://10.77.0.2") != 22) return 14;  // answered, 401
    if (start(R"({"token":"ns-token","bind":"127.0.0.1"})") != 0) return 15;
    if (curl("http://10.77.0.2") != 7) return 16;
    return 0;
}

TEST_F(WebHookHostTest, WithoutATokenOnlyLoopbackReachesTheServer) {
    const pid_t child = fork();
    if (child == 0) {
        auto start = [&](const std::string& settings) {
            WebHookVAPP_Stop(vapp_);
            json_t* s = json_loads(settings.c_str(), 0, nullptr);
            json_object_set_new(s, "port", json_integer(port_ != 0 ? port_ : 18080));
            port_ = static_cast<u16>(json_integer_value(json_object_get(s, "port")));
            if (vapp_->app->config == nullptr) vapp_->app->config = json_object();
            json_object_set_new(vapp_->app->config, "app", s);
            return WebHookVAPP_Start(vapp_);
        };
        // curl's exit status while the app serves.
        auto curl = [&](const std::string& base) {
            const std::string url = base + ":" + std::to_string(port_) + "/api/webhook/list";
            const pid_t c = fork();
            if (c == 0) {
                const int null = open("/dev/null", O_WRONLY);
                dup2(null, 1);
                dup2(null, 2);
                execlp("curl", "curl", "-s", "-f", "--max-time", "5", url.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            int status = 0;
            while (waitpid(c, &status, WNOHANG) == 0) {
                Turn(1, 1);
                usleep(200);
            }
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        };
        _exit(NamespaceChild(this, curl, start));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no network namespace with an interface here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(WebHookHostTest, HooksCallTheReceiverWithThreeEncodedParameters) {
    const u16 port = StartReceiver();
    ASSERT_NE(port, 0);
    ASSERT_EQ(Start(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    const std::string data = std::string("{\"mode\":\"client\",\"points\":[") +
                             "{\"name\":\"text\",\"type\":12,\"value\":\"STRING(a&b c+d%e)\",\"unit\":\"m/s\"," +
                             "\"webhook\":{\"url\":\"" + url + "/text\",\"method\":\"GET\"}}," +
                             "{\"name\":\"t\",\"value\":\"FLOAT(20.0)\",\"webhook\":{\"url\":\"" + url +
                             "/t\",\"method\":\"GET\",\"trigger\":\"change\"}}," +
                             "{\"name\":\"p\",\"value\":\"FLOAT(1.0)\",\"webhook\":{\"url\":\"" + url +
                             "/p\",\"method\":\"GET\",\"trigger\":\"poll\",\"poll_interval_s\":0}}]}";
    VirtualDevice* d = Device("Hooks", data);
    ASSERT_NE(d, nullptr);
    // Right after creation the change hooks fire once; the poll hook with interval 0 never.
    std::vector<std::string> got = Await(2);
    ASSERT_EQ(got.size(), 2u);
    std::string text = got[0].find("/text") != std::string::npos ? got[0] : got[1];
    EXPECT_EQ(text,
              "{\"path\": \"/text\", \"query\": \"value=STRING%28a%26b%20c%2Bd%25e%29&name=text&unit=m%2Fs\", "
              "\"params\": {\"value\": [\"STRING(a&b c+d%e)\"], \"name\": [\"text\"], \"unit\": [\"m/s\"]}}");
    Settle(d);
    VirtualPoint* t = nullptr;
    ASSERT_EQ(VirtualDevice_GetPoint(d, "t", &t), 0);
    ComValue v = V("FLOAT(20.005)");
    VirtualPoint_ReceivedValue(t, &v);  // as a connection or client writes it
    Serve(300, 100);  // 30 s of the clock: no poll and no change large enough
    EXPECT_EQ(Received().size(), 2u);
    v = V("FLOAT(20.02)");
    VirtualPoint_ReceivedValue(t, &v);  // as a connection or client writes it
    got = Await(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[2].find("\"query\": \"value=FLOAT%2820.02%29&name=t&unit=\""), std::string::npos) << got[2];
    Settle(d);

    // A stop and a start keep the devices and their hooks.
    ASSERT_EQ(WebHookVAPP_Stop(vapp_), 0);
    ASSERT_EQ(Start(), 0);
    v = V("FLOAT(25)");
    VirtualPoint_ReceivedValue(t, &v);  // as a connection or client writes it
    got = Await(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_NE(got[3].find("value=FLOAT%2825.00%29"), std::string::npos) << got[3];
    Serve(200, 100);
    for (const std::string& line : Received()) EXPECT_EQ(line.find("\"/p\""), std::string::npos) << line;
}

TEST_F(WebHookHostTest, APollHookFiresOnItsIntervalOfTheClock) {
    const u16 port = StartReceiver();
    ASSERT_NE(port, 0);
    ASSERT_EQ(Start(), 0);
    VirtualDevice* d = Device("Poll", R"({"mode":"client","points":[{"name":"p","webhook":{"url":"http://127.0.0.1:)" +
                                          std::to_string(port) +
                                          R"(/p","method":"GET","trigger":"poll","poll_interval_s":5}}]})");
    // The first turn is already 5 s past last fire 0 on this clock.
    ASSERT_EQ(Await(1).size(), 1u);
    Settle(d);
    Serve(100, 10);  // 1 s more: not due
    EXPECT_EQ(Received().size(), 1u);
    clock_.monotonicMS += 5000;
    clock_.realtimeMS += 5000;
    EXPECT_EQ(Await(2).size(), 2u);
}

}  // namespace
