// The app "WebHook": its requests in the order of their checks with the exact
// answers, the token, path decoding, devices made and made again, and the hooks'
// addresses, triggers and requests in flight.
#include "VanuCore/data/WebHookVAPP.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/data/WebHookFixtures.h"

namespace {

// The second point leaves out its direction, and the list answer further down shows 1 in its
// place. Values also come back in another form than they were given: BOOL(0) as BOOL(False) and
// FLOAT(20.0) as FLOAT(20.00).
constexpr char kHeater[] =
    R"J({"points":[{"name":"temp","direction":0,"type":10,"value":"FLOAT(20.0)","unit":"C"},{"name":"on","type":9,"value":"BOOL(0)"}]})J";

// Each test begins with the app already running. A fatal failure in SetUp keeps the test body from
// running, so the bodies may use vapp_ and port_ without asking whether the start worked. Tests
// that need other settings call WebHookVAPP_Stop and then Start with a JSON text.
class WebHookVAPPTest : public WebHookTest {
protected:
    void SetUp() override {
        WebHookTest::SetUp();
        ASSERT_EQ(Start(), 0);
    }
};

TEST_F(WebHookVAPPTest, RegistersTheAppAndItsModel) {
    EXPECT_STREQ(vapp_->app->name, "WebHook");
    EXPECT_STREQ(vapp_->app->icon, "9854241");
    EXPECT_STREQ(vapp_->app->id.text, "d3b07384-d113-4ec2-a386-1a7c2e5b8f00");
    EXPECT_EQ(registeredEnabled_, 1);
    EXPECT_EQ(WebHookVAPP_Initialize(), 1);
    VirtualModel* model = VirtualManager_GetModel("webhook");
    ASSERT_NE(model, nullptr);
    EXPECT_STREQ(model->description, "WebHook Device");
    json_t* got = model->get(model->owner);
    EXPECT_EQ(Dump(got), "{\"description\":\"WebHook integration (server and client modes)\",\"port\":" +
                             std::to_string(port_) + "}");
    json_decref(got);
}

TEST_F(WebHookVAPPTest, AnswersEachRequestInTheOrderOfItsChecks) {
    EXPECT_EQ(Ask("GET /api/webhook/list"), "200 OK []");
    Device("Heater", kHeater);
    const std::string device257(257, 'd');
    const struct {
        std::string line, body, answer;
    } cases[] = {
        {"GET /other", "", "404 Not Found {\"error\":404,\"message\":\"Unknown endpoint. Use /api/webhook/...\"}"},
        {"GET /api/webhook", "", "404 Not Found {\"error\":404,\"message\":\"Unknown endpoint. Use /api/webhook/...\"}"},
        {"PUT /api/webhook/list", "", "400 Bad Request {\"error\":400,\"message\":\"Expected /api/webhook/{deviceName}/{pointName}\"}"},
        {"GET /api/webhook/Heater", "", "400 Bad Request {\"error\":400,\"message\":\"Expected /api/webhook/{deviceName}/{pointName}\"}"},
        {"GET /api/webhook//temp", "", "400 Bad Request {\"error\":400,\"message\":\"Invalid device name\"}"},
        {"GET /api/webhook/" + device257 + "/temp", "", "400 Bad Request {\"error\":400,\"message\":\"Invalid device name\"}"},
        {"GET /api/webhook/Heater/", "", "400 Bad Request {\"error\":400,\"message\":\"Point name is empty\"}"},
        {"POST /api/webhook/Nobody/temp", "", "405 Method Not Allowed {\"error\":405,\"message\":\"Use GET or PUT\"}"},
        {"DELETE /api/webhook/Heater/temp", "", "405 Method Not Allowed {\"error\":405,\"message\":\"Use GET or PUT\"}"},
        {"GET /api/webhook/Nobody/temp", "", "404 Not Found {\"error\":404,\"message\":\"Device not found\"}"},
        {"GET /api/webhook/Heater/none", "", "404 Not Found {\"error\":404,\"message\":\"Point not found\"}"},
        {"GET /api/webhook/Heater/temp", "", "200 OK {\"name\":\"temp\",\"direction\":0,\"type\":10,\"value\":\"FLOAT(20.00)\",\"unit\":\"C\"}"},
        {"PUT /api/webhook/Heater/temp", "", "400 Bad Request {\"error\":400,\"message\":\"Empty body\"}"},
        {"PUT /api/webhook/Heater/temp", "{value", "400 Bad Request {\"error\":400,\"message\":\"Invalid JSON in request body\"}"},
        {"PUT /api/webhook/Heater/temp", "{\"value\":21.5}", "400 Bad Request {\"error\":400,\"message\":\"Missing or invalid 'value' field\"}"},
        {"PUT /api/webhook/Heater/temp", "[1]", "400 Bad Request {\"error\":400,\"message\":\"Missing or invalid 'value' field\"}"},
        {"PUT /api/webhook/Heater/temp", "{\"value\":\"21.5\"}", "400 Bad Request {\"error\":400,\"message\":\"Failed to parse ComValue string\"}"},
        {"PUT /api/webhook/Heater/temp", "{\"value\":\"FLOAT(21.5)\"}", "200 OK {\"value\":\"FLOAT(21.50)\",\"result\":0}"},
        {"GET /api/webhook/Heater/temp", "", "200 OK {\"name\":\"temp\",\"direction\":0,\"type\":10,\"value\":\"FLOAT(21.50)\",\"unit\":\"C\"}"},
        {"PUT /api/webhook/Heater/temp", "{\"value\":\"FLOAT(21.5)\"}", "200 OK {\"value\":\"FLOAT(21.50)\",\"result\":1}"},
    };
    // The rows run in order against one device and build on each other: the first good PUT answers
    // result 0, the GET after it reads 21.50, and the same PUT again answers result 1 because the
    // value is already there. Rows with two faults pin the order of the checks: POST to the
    // unknown device Nobody answers 405, not 404, so the method is checked before the device is
    // looked up. PUT on list is no list request and fails for having too few path segments.
    for (const auto& c : cases) EXPECT_EQ(Ask(c.line, c.body), c.answer) << c.line << " " << c.body;
    VirtualDevice* heater = WebHook_FindDeviceByName("Heater");
    ASSERT_NE(heater, nullptr);
    EXPECT_EQ(Ask("GET /api/webhook/list"),
              "200 OK [{\"name\":\"Heater\",\"id\":\"" + std::string(heater->id.text) +
                  "\",\"mode\":\"server\",\"points\":[{\"name\":\"temp\",\"direction\":0,\"type\":10,\"value\":"
                  "\"FLOAT(21.50)\",\"unit\":\"C\"},{\"name\":\"on\",\"direction\":1,\"type\":9,\"value\":\"BOOL(False)\","
                  "\"unit\":\"\"}]}]");
}

TEST_F(WebHookVAPPTest, APutRefusedByAConnectedInputPointAnswersResultTwo) {
    VirtualDevice* d = Device("Heater", kHeater);
    // temp has direction 0, and a source is now connected to it. The write is then turned down
    // inside a successful request: status 200, result 2 and the old 20.00 instead of 30. A client
    // has to look at result, as the status alone does not tell it that the value was kept.
    ASSERT_EQ(VirtualDevice_ConnectPoint(d, "temp", "00000000-0000-0000-0000-000000000001.x"), 0);
    EXPECT_EQ(Ask("PUT /api/webhook/Heater/temp", "{\"value\":\"FLOAT(30)\"}"),
              "200 OK {\"value\":\"FLOAT(20.00)\",\"result\":2}");
}

TEST_F(WebHookVAPPTest, PathSegmentsAreDecodedAndTheQueryIgnored) {
    Device("Living Room", R"J({"points":[{"name":"set point","value":"FLOAT(1)"}]})J");
    const std::string point = "200 OK {\"name\":\"set point\",\"direction\":1,\"type\":10,\"value\":\"FLOAT(1.00)\",\"unit\":\"\"}";
    // An encoded slash is refused in either letter case, as are %00, digits that are not
    // hexadecimal and an escape cut short as in a%2. A plus sign stays a plus sign, so Living+Room
    // is a well-formed name that no device has and answers 404, not 400. The slash in the query
    // y=/ adds no path segment.
    const struct {
        const char* line;
        std::string answer;
    } cases[] = {
        {"GET /api/webhook/Living%20Room/set%20point", point},
        {"GET /api/webhook/Living%20Room/set%20point?x=1&y=/", point},
        {"GET /api/webhook/list?since=0", "200 OK [{"},
        {"GET /api/webhook/Living%00Room/set%20point", "400 Bad Request {\"error\":400,\"message\":\"Invalid device name\"}"},
        {"GET /api/webhook/Living%2FRoom/set%20point", "400 Bad Request {\"error\":400,\"message\":\"Invalid device name\"}"},
        {"GET /api/webhook/Living%2fRoom/x", "400 Bad Request {\"error\":400,\"message\":\"Invalid device name\"}"},
        {"GET /api/webhook/Living%ZZRoom/x", "400 Bad Request {\"error\":400,\"message\":\"Invalid device name\"}"},
        {"GET /api/webhook/Living%20Room/set%2Fpoint", "400 Bad Request {\"error\":400,\"message\":\"Invalid point name\"}"},
        {"GET /api/webhook/Living%20Room/a%2", "400 Bad Request {\"error\":400,\"message\":\"Invalid point name\"}"},
        {"GET /api/webhook/Living+Room/set%20point", "404 Not Found {\"error\":404,\"message\":\"Device not found\"}"},
    };
    // Only as many characters as the expected text has are compared, so the list row can give just
    // the start of its answer and leave out the device id.
    for (const auto& c : cases) EXPECT_EQ(Ask(c.line).substr(0, c.answer.size()), c.answer) << c.line;
    // 256 characters after decoding are a name; 257 are not.
    std::string encoded = std::string(206, 'A');
    // Each %41 decodes to one A, so 206 + 50 gives 256 characters from 356 encoded ones. The 404
    // shows that the name passed the length check and was looked up; the extra A below makes 257
    // and stops at 400.
    for (int i = 0; i < 50; ++i) encoded += "%41";
    EXPECT_EQ(Ask("GET /api/webhook/" + encoded + "/p"), "404 Not Found {\"error\":404,\"message\":\"Device not found\"}");
    EXPECT_EQ(Ask("GET /api/webhook/" + encoded + "A/p"), "400 Bad Request {\"error\":400,\"message\":\"Invalid device name\"}");
    // A target the server had to cut is never matched as a shorter one.
    EXPECT_EQ(Ask("GET /api/webhook/Living%20Room/set%20point" + std::string(600, 'x')),
              "414 URI Too Long {\"error\":414,\"message\":\"Request target too long\"}");
}

TEST_F(WebHookVAPPTest, WithATokenEveryRequestNeedsTheBearerHeaderFirst) {
    WebHookVAPP_Stop(vapp_);
    ASSERT_EQ(Start(R"({"token":"s3cret-T0ken"})"), 0);
    Device("Heater", kHeater);
    const std::string refused = "401 Unauthorized {\"error\":401,\"message\":\"Unauthorized\"}";
    // The exact token after the word Bearer is what passes. The last row shows what may vary: the
    // header name in lower case, and spaces around the value.
    const struct {
        const char* header;
        bool passes;
    } cases[] = {
        {"", false},
        {"Authorization: Bearer wrong-token\r\n", false},
        {"Authorization: Bearer s3cret-T0ke\r\n", false},       // a prefix
        {"Authorization: Bearer s3cret-T0ken2\r\n", false},     // longer
        {"Authorization: Bearer s3cret-t0ken\r\n", false},      // letter case
        {"Authorization: Basic s3cret-T0ken\r\n", false},
        {"Authorization: s3cret-T0ken\r\n", false},
        {"Authorization: Bearer s3cret-T0ken\r\n", true},
        {"authorization:   Bearer s3cret-T0ken  \r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        // Checked before anything else: the list, an unknown path and a bad method alike.
        for (const char* line : {"GET /api/webhook/list", "GET /nothing", "POST /api/webhook/Heater/temp"}) {
            const std::string answer = Ask(line, "", c.header);
            // With a good header these three lines get three different answers, 200, 404 and 405,
            // so a pass is checked only by not being the refusal. Getting 401 for all three is
            // what shows that the token is checked first.
            if (c.passes) {
                EXPECT_NE(answer, refused) << line;
            } else {
                EXPECT_EQ(answer, refused) << line;
            }
        }
    }
    EXPECT_EQ(Ask("GET /api/webhook/list", "", "Authorization: Bearer " + std::string(600, 'x') + "\r\n"), refused);
    EXPECT_EQ(Ask("GET /api/webhook/Heater/temp", "", "Authorization: Bearer s3cret-T0ken\r\n"),
              "200 OK {\"name\":\"temp\",\"direction\":0,\"type\":10,\"value\":\"FLOAT(20.00)\",\"unit\":\"C\"}");
}

TEST_F(WebHookVAPPTest, TheTokenIsNeverLoggedAndWithoutItOnlyLoopbackIsServed) {
    WebHookVAPP_Stop(vapp_);
    // The capture spans three starts: one with a token and a bind address, one with neither, and
    // one with a bind address that does not parse. Their messages are searched together at the
    // end.
    testing::internal::CaptureStdout();
    ASSERT_EQ(Start(R"({"token":"do-not-print-me","bind":"127.0.0.1"})"), 0);
    WebHookVAPP_Stop(vapp_);
    ASSERT_EQ(Start("{}"), 0);
    WebHookVAPP_Stop(vapp_);
    // An octet of 300 is not possible in IPv4. The start still answers 0 and keeps its default
    // address, so a mistyped bind shows only in the log.
    EXPECT_EQ(Start(R"({"bind":"300.1.1.1","token":"t"})"), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("do-not-print-me"), std::string::npos);
    EXPECT_NE(out.find("WebHookVAPP: No token set, listening on 127.0.0.1 only"), std::string::npos);
    EXPECT_NE(out.find("WebHookVAPP: bind 300.1.1.1 is not an IPv4 address, keeping 0.0.0.0"), std::string::npos);
    EXPECT_NE(out.find("WebHookVAPP: Started on port "), std::string::npos);
    EXPECT_NE(out.find("WebHookVAPP: Stopped"), std::string::npos);
}

TEST_F(WebHookVAPPTest, SettingsAndTheirDefaults) {
    WebHookVAPP_Stop(vapp_);
    // Read without listening: the default port may be taken on this machine.
    json_object_set_new(vapp_->app->config, "app", json_loads(R"({"tls":"yes","port":70000,"token":7})", 0, nullptr));
    // Each member is wrong in its own way: tls is a string and not a boolean, port is above 65535
    // and token is a number. None of them is converted or cut to fit.
    WebHookVAPP_ReadSettings(vapp_);
    EXPECT_EQ(vapp_->port, WebHookVAPP_DefaultPort);  // out of range keeps the default
    EXPECT_EQ(vapp_->tls, 0);
    EXPECT_STREQ(vapp_->token, "");
    const std::string longToken(300, 't');
    // The certificate files do not exist here. The start answers -3 and leaves no server behind,
    // while tls itself was read as 1.
    EXPECT_EQ(Start(R"({"tls":true,"cert_path":"missing.pem","key_path":"missing.key","token":")" + longToken + "\"}"),
              -3);
    EXPECT_EQ(vapp_->server, nullptr);
    EXPECT_EQ(vapp_->tls, 1);
    EXPECT_STREQ(vapp_->token, "");
}

TEST_F(WebHookVAPPTest, StopAndStartKeepTheModelAndItsDevices) {
    VirtualModel* model = VirtualManager_GetModel("webhook");
    VirtualDevice* d = Device("Heater", kHeater);
    ASSERT_EQ(WebHookVAPP_Stop(vapp_), 0);
    EXPECT_EQ(vapp_->server, nullptr);
    ASSERT_EQ(Start(), 0);
    EXPECT_EQ(VirtualManager_GetModel("webhook"), model);
    int models = 0;
    // GetModel returns one model per call, so a second one registered under the same code would
    // not show there. Walking the list counts them.
    for (LinkedListNode* n = g_VirtualManager->models.head; n != nullptr; n = n->next)
        models += strcmp(static_cast<VirtualModel*>(n->item)->code, "webhook") == 0 ? 1 : 0;
    EXPECT_EQ(models, 1);
    EXPECT_NE(d->modelContext, nullptr);
    EXPECT_EQ(Ask("PUT /api/webhook/Heater/temp", "{\"value\":\"FLOAT(22)\"}"),
              "200 OK {\"value\":\"FLOAT(22.00)\",\"result\":0}");
}

TEST_F(WebHookVAPPTest, CreateTakesDefaultsAndReusesPointsOfTheSameName) {
    VirtualDevice* d = Device("Bare", R"({"points":[{},{"name":"x","webhook":{"url":"http://h/"}},5]})");
    auto* wd = static_cast<WebHookDevice*>(d->modelContext);
    ASSERT_NE(wd, nullptr);
    EXPECT_STREQ(wd->mode, "server");
    // count follows the elements of the array, including the number 5, which makes no point; the
    // device itself gets two points, as checked further down.
    EXPECT_EQ(wd->count, 3);
    EXPECT_EQ(wd->hooks, nullptr);  // server mode has none
    EXPECT_EQ(Ask("GET /api/webhook/Bare/unnamed"),
              "200 OK {\"name\":\"unnamed\",\"direction\":1,\"type\":10,\"value\":\"FLOAT(0.00)\",\"unit\":\"\"}");
    EXPECT_EQ(d->points.count, 2);

    // A commit runs destroy and create again on the same device: no point twice.
    VirtualModel* model = d->model;
    // Two of these names, x and unnamed, are on the device already and only y is new, so 2 + 1
    // gives the 3 points expected below, where adding all would give 5.
    json_t* data = json_loads(R"({"mode":"client","points":[{"name":"x"},{"name":"unnamed"},{"name":"y"}]})", 0, nullptr);
    // destroy takes the model's data off the device but leaves the device and its points, which is
    // why create has points to find again.
    ASSERT_EQ(model->destroy(model->owner, d->id.text), 0);
    EXPECT_EQ(d->modelContext, nullptr);
    ASSERT_EQ(model->create(model, model->owner, data, d), 0);
    json_decref(data);
    EXPECT_EQ(d->points.count, 3);
    // The pointer has to be fetched again, as destroy cleared modelContext and create set a new
    // record. The JSON document is released by now, so the hook's strings must not point into it.
    wd = static_cast<WebHookDevice*>(d->modelContext);
    ASSERT_NE(wd->hooks, nullptr);
    // x has no webhook member this time, so the record shows the defaults. A missing method counts
    // as not GET, and lastValue and lastFire are untouched because no pass has run since create.
    const WebHookClientHook& h = wd->hooks[0];
    EXPECT_STREQ(h.pointName, "x");
    EXPECT_EQ(h.url, nullptr);
    EXPECT_EQ(h.nonGet, 1);
    EXPECT_EQ(h.trigger, WebHookTrigger_Change);
    EXPECT_EQ(h.pollInterval, 60);
    EXPECT_EQ(h.lastValue.type, ComValue_Type_NONE);
    EXPECT_EQ(h.lastFire, 0u);

    std::string many = R"({"points":[)";
    // The names all differ, so reuse by name cannot explain a lower count: 300 are asked for, and
    // those past WebHook_MaxPoints are left out without failing the creation.
    for (int i = 0; i < 300; ++i) many += std::string(i ? "," : "") + "{\"name\":\"p" + std::to_string(i) + "\"}";
    VirtualDevice* big = Device("Big", many + "]}");
    EXPECT_EQ(big->points.count, WebHook_MaxPoints);
}

TEST(WebHookAddress, QueryValuesArePercentEncodedAndTheLengthBounded) {
    char out[WebHook_MaxAddress + 1];
    const struct {
        const char* url;
        const char* value;
        const char* name;
        const char* unit;
        const char* expected;  // null: refused
    } cases[] = {
        {"http://h/x", "STRING(a&b c+d%e)", "n", "u", "http://h/x?value=STRING%28a%26b%20c%2Bd%25e%29&name=n&unit=u"},
        {"https://h:1/x", "FLOAT(21.50)", "temp-1_a.b~", "°C", "https://h:1/x?value=FLOAT%2821.50%29&name=temp-1_a.b~&unit=%C2%B0C"},
        {"http://h/x?key=1", "BOOL(1)", "", "", "http://h/x?key=1&value=BOOL%281%29&name=&unit="},
        {"ftp://h/x", "BOOL(1)", "n", "u", nullptr},
        {"file:///etc/passwd", "BOOL(1)", "n", "u", nullptr},
        {"h/x", "BOOL(1)", "n", "u", nullptr},
    };
    // A space becomes %20 and not a plus sign, and each byte of a UTF-8 character is escaped on
    // its own: the degree sign gives %C2%B0. The marks - _ . ~ stay as they are. An address that
    // already has a question mark is continued with &. The schemes ftp and file and an address
    // without a scheme are refused with a negative number.
    for (const auto& c : cases) {
        const int n = WebHook_BuildAddress(c.url, c.value, c.name, c.unit, out, sizeof(out));
        if (c.expected == nullptr) {
            EXPECT_LT(n, 0) << c.url;
        } else {
            EXPECT_STREQ(out, c.expected);
            EXPECT_EQ(n, static_cast<int>(strlen(c.expected)));
        }
    }
    // The whole address: 1023 characters go, 1024 do not.
    const std::string fixed = "?value=BOOL%281%29&name=&unit=";
    // 9 is the length of the scheme, host and slash, and fixed has 30 characters, so 984 letters
    // bring the finished address to 1023. One more letter makes 1024, which is refused rather than
    // cut.
    const std::string fits = "http://h/" + std::string(1023 - 9 - fixed.size(), 'a');
    EXPECT_EQ(WebHook_BuildAddress(fits.c_str(), "BOOL(1)", "", "", out, sizeof(out)), 1023);
    EXPECT_LT(WebHook_BuildAddress((fits + "a").c_str(), "BOOL(1)", "", "", out, sizeof(out)), 0);
}

TEST_F(WebHookVAPPTest, ANonGetHookAndAnOverlongAddressSendNothing) {
    const std::string longUrl = "http://127.0.0.1:9/" + std::string(1100, 'a');
    VirtualDevice* d = Device("C", R"({"mode":"client","points":[)"
                                   R"({"name":"a","webhook":{"url":"http://127.0.0.1:9/a"}},)"
                                   R"({"name":"b","webhook":{"url":"http://127.0.0.1:9/b","method":"POST"}},)"
                                   R"({"name":"c","webhook":{"url":")" + longUrl + R"(","method":"GET"}}]})");
    testing::internal::CaptureStdout();
    Turn(3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Hook(d, i)->inFlight, 0) << i;
        EXPECT_EQ(Hook(d, i)->lastValue.type, ComValue_Type_FLOAT) << i;  // fired once, nothing sent
    }
    // The new value is a change and so a second reason for hook c to fire; the message about its
    // address must still appear once in all.
    Ask("PUT /api/webhook/C/c", "{\"value\":\"FLOAT(5)\"}");
    Turn(3);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("SimpleHTTPClient_GET"), std::string::npos);
    const std::string line = "WebHookVAPP: not sent to http://127.0.0.1:9/aaaa";
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find(line), out.rfind(line));  // once
}

// A listener that never accepts: requests to it stay in flight until their time-out.
class SilentPeer {
public:
    // Nothing here calls accept. The system completes TCP connections to a listening socket by
    // itself, so a client gets connected and then waits for an answer that does not come.
    SilentPeer() { fd_ = ListenLoopback(16, &port_); }
    ~SilentPeer() { close(fd_); }
    std::string Url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    int fd_ = -1;
    u16 port_ = 0;
};

TEST_F(WebHookVAPPTest, DeletingAndCommittingWithARequestInFlightCancelItsTicket) {
    SilentPeer peer;
    const std::string data = R"({"mode":"client","points":[{"name":"a","webhook":{"url":")" + peer.Url("/a") +
                             R"(","method":"GET","trigger":"both","poll_interval_s":1}}]})";
    VirtualDevice* d = Device("C", data);
    testing::internal::CaptureStdout();
    Turn(2);
    WebHookClientHook* hook = Hook(d, 0);
    ASSERT_NE(hook, nullptr);
    ASSERT_EQ(hook->inFlight, 1);
    // The ticket is kept apart from the hook, because the hook goes with destroy while the request
    // and its ticket live on. That is why ticket->cancelled can still be read after destroy below.
    WebHookTicket* ticket = hook->ticket;
    ASSERT_NE(ticket, nullptr);
    // Commit: destroy and create on the same device while the request runs.
    VirtualModel* model = d->model;
    json_t* doc = json_loads(data.c_str(), 0, nullptr);
    model->destroy(model->owner, d->id.text);
    EXPECT_EQ(ticket->cancelled, 1);
    model->create(model, model->owner, doc, d);
    json_decref(doc);
    Turn(2);
    EXPECT_EQ(Hook(d, 0)->inFlight, 1);  // the new record fires on its own
    // Delete the device as the session does, with the second request in flight.
    model->destroy(model->owner, d->id.text);
    ASSERT_EQ(VirtualManager_DestroyDevice(&d, 1), 0);
    // Both requests time out on the manual clock and call back into tickets only.
    Turn(12, 1000);
    // Nothing is compared after the 12 seconds, which go past the 10 second time-out. The test is
    // that the late callbacks return without reaching for the device or the hooks that are gone.
    testing::internal::GetCapturedStdout();
}

// A skipped element leaves the points one short of the hooks: each hook still finds its own point.
TEST_F(WebHookVAPPTest, HooksPairWithTheirPointsByName) {
    SilentPeer peer;
    // The number 7 takes place 0 among the hooks but makes no point, so the named one stands at
    // place 1 in the hooks and place 0 in the points. Pairing by position would look for a second
    // point that the device lacks.
    VirtualDevice* d = Device("C", R"({"mode":"client","points":[7,{"name":"a","webhook":{"url":")" + peer.Url("/a") +
                                       R"(","method":"GET"}}]})");
    ASSERT_EQ(d->points.count, 1);
    testing::internal::CaptureStdout();
    Turn(2);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Hook(d, 0)->pointName, nullptr);
    EXPECT_EQ(Hook(d, 1)->inFlight, 1);
}

TEST_F(WebHookVAPPTest, OneRequestInFlightUntilItsFinalCallbackThenTheTimeOut) {
    SilentPeer peer;
    VirtualDevice* d = Device("C", R"({"mode":"client","points":[{"name":"a","webhook":{"url":")" + peer.Url("/a") +
                                       R"(","method":"GET","trigger":"both","poll_interval_s":1}}]})");
    testing::internal::CaptureStdout();
    Turn(1);
    WebHookClientHook* hook = Hook(d, 0);
    ASSERT_EQ(hook->inFlight, 1);
    // A progress event is not the end of the request.
    WebHook_ClientCallback(hook->ticket, SimpleHTTPClient_Event_Progress, nullptr);
    EXPECT_EQ(hook->inFlight, 1);
    const u64 fired = hook->lastFire;
    Ask("PUT /api/webhook/C/a", "{\"value\":\"FLOAT(3)\"}");
    // Nine steps of one second stay under the 10 second time-out. The poll interval of 1 s has run
    // out several times and the PUT has changed the value, yet lastFire stays put, so neither
    // started a second request.
    Turn(9, 1000);  // polls due and a change: still the one request
    EXPECT_EQ(hook->inFlight, 1);
    EXPECT_EQ(hook->lastFire, fired);
    Turn(6, 1000);  // the 10 s time-out ends it; the next pass fires again
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("WebHookVAPP: Webhook error for " + peer.Url("/a")), std::string::npos) << out;
    // lastFire is in milliseconds. The next firing carries the 3 that was written while the first
    // request was still waiting, so that change is not lost.
    EXPECT_GE(hook->lastFire, fired + 10000);
    EXPECT_EQ(hook->lastValue.value.f32, 3.0f);
}

}  // namespace
