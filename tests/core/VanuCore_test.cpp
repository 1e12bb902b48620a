/*
 * Drives the core from start to disposal in a temporary folder, with a manual clock, captured log
 * output and a worker sleep that returns at once. SetUp prepares these but does not start the
 * core, so a test can write config.json first and then call Start, which reads it. Timed duties
 * run when the test moves the clock and calls VanuCore_Work by hand. The state under test is the
 * global g_VanuCore, the files in the folder and process-wide settings such as TZ, which TearDown
 * puts back. The later tests send request messages through Call and follow the key files through
 * failed unlocks.
 */
#include "VanuCore/core/VanuCore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "VanuCore/Libs/DateTimeMS.h"
#include "VanuCore/Libs/Folder.h"
#include "VanuCore/cloud/CloudClient.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "tests/cloud/KeySyncFixtures.h"
#include "tests/core/RequestKit.h"
#include "tests/support/TestSupport.h"

namespace {

// 2023-11-14 22:13:20 UTC (python: datetime.fromtimestamp(1700000000, timezone.utc)).
constexpr u64 kWallMS = 1700000000000ull;
// The monotonic clock starts above zero, so a deadline counted from zero instead of from the start
// would fail the timing tests.
constexpr u64 kMonoMS = 5000;
const u8 kMac[6] = {0x02, 0xfc, 0x00, 0x00, 0x00, 0x01};
// The last group is kMac written in hex: 02 fc 00 00 00 01 becomes 02fc00000001.
const char kIdentity[] = "a3d1e733-0000-0000-0000-02fc00000001";

// Stands in for the worker's sleep so that no test waits in real time.
void NoSleep(u32) {}

class CoreTest : public TempFolderTest {
protected:
    void SetUp() override {
        // The base set-up comes first and its TearDown last, so the steps in between run while the
        // folder exists.
        TempFolderTest::SetUp();
        // Nothing reaches out: the cloud is a closed port on loopback, and the key
        // store has the server's key, so it fetches nothing.
        CloudClient_SetEndpoint("127.0.0.1", 9);
        ASSERT_TRUE(WriteServerKey());
        const char* tz = getenv("TZ");
        hadTz_ = tz != nullptr;
        // The text is copied because a later setenv may invalidate the pointer from getenv. hadTz_
        // keeps an unset TZ apart from an empty one.
        if (hadTz_) savedTz_ = tz;
        clock_ = {kWallMS, kMonoMS, 0};
        // A later time left by another test would make the first read log a "reversed" warning
        // into the captured output.
        g_SystemTimeMS_LastTime = 0;
        g_SystemTimeMS_IsSet = 0;
        SystemClock_UseManual(&clock_);
        savedSleep_ = g_StateMachineWorker_Sleep;
        g_StateMachineWorker_Sleep = NoSleep;
        testing::internal::CaptureStdout();
        // Tells TearDown that a capture is open; a failed ASSERT_TRUE above leaves SetUp before
        // this point.
        capturing_ = true;
    }
    void TearDown() override {
        // The core is disposed of first, while the manual clock, the sleep replacement and the
        // folder are still in place.
        Stop();
        CloudClient_SetEndpoint(CloudClient_DefaultHost, CloudClient_DefaultPort);
        if (capturing_) testing::internal::GetCapturedStdout();
        capturing_ = false;
        g_StateMachineWorker_Sleep = savedSleep_;
        SystemClock_SetSource(nullptr);
        g_SystemTimeMS_LastTime = 0;
        if (hadTz_) setenv("TZ", savedTz_.c_str(), 1); else unsetenv("TZ");
        // Makes the C library take up the restored TZ.
        tzset();
        DateTimeMS_SetTimezoneSet(0);
        TempFolderTest::TearDown();
    }
    // A running core is disposed of first, so a second call acts as a restart on the files the
    // first one left. A null mac is passed on as "no address known".
    void Start(const u8* mac = kMac) {
        Stop();
        VanuCore_Init(mac);
        started_ = true;
    }
    // Does nothing when the core is not running, so Start and TearDown can both call it without a
    // check.
    void Stop() {
        if (started_) VanuCore_Dispose();
        started_ = false;
    }
    // Everything logged since the last call.
    std::string Output() {
        if (!capturing_) return "";
        // Reading ends the capture, and a new one is opened at once so that later log lines are
        // caught too. Calling Output() and ignoring the result therefore discards what was logged
        // so far.
        std::string text = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        return text;
    }
    // Returns a new reference that the caller releases with json_decref, or null when the file is
    // missing or is not valid JSON.
    json_t* LoadConfigFile() {
        json_error_t error;
        return json_load_file("config.json", 0, &error);
    }

    SystemClockManual clock_;
    void (*savedSleep_)(u32) = nullptr;
    // Pairs each VanuCore_Init with one VanuCore_Dispose.
    bool started_ = false;
    bool capturing_ = false;
    bool hadTz_ = false;
    std::string savedTz_;
};

TEST_F(CoreTest, FirstStartWritesTheDefaultDocumentAndSecondStartKeepsIt) {
    Start();
    EXPECT_STREQ(ComID_ToString(&g_VanuCore.identity), kIdentity);
    json_t* doc = LoadConfigFile();
    ASSERT_NE(doc, nullptr);
    // The order counts as well: the loop compares the n-th member of the file with the n-th name
    // here.
    const char* keys[] = {"version", "id", "network", "name", "location", "area", "rights"};
    size_t i = 0;
    const char* key;
    json_t* value;
    json_object_foreach(doc, key, value) {
        // Stops before keys[] is read past its end if the document has an extra member; the check
        // after the loop catches a missing one.
        ASSERT_LT(i, 7u);
        EXPECT_STREQ(key, keys[i++]);
    }
    EXPECT_EQ(i, 7u);
    EXPECT_EQ(json_integer_value(json_object_get(doc, "version")), 1);
    EXPECT_STREQ(json_string_value(json_object_get(doc, "id")), kIdentity);
    const std::string network = json_string_value(json_object_get(doc, "network"));
    // The 4 that opens the third group marks a random (version 4) UUID, so the network text
    // differs from run to run and only its shape can be checked here.
    EXPECT_TRUE(std::regex_match(network, std::regex("UUID\\([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}\\)")))
        << network;
    EXPECT_STREQ(json_string_value(json_object_get(doc, "name")), "KRT01");
    EXPECT_TRUE(json_is_null(json_object_get(doc, "location")));
    EXPECT_EQ(json_integer_value(json_object_get(doc, "area")), 4);
    EXPECT_STREQ(json_string_value(json_object_get(doc, "rights")), "00000000-0000-0000-0000-000000000000#LRWCD;");
    json_decref(doc);
    EXPECT_EQ(g_VanuCore.networkId.type, ComValue_Type_UUID);
    // ComValue_ToString_ex gives the bare value, so the type wrapper is added by hand to match the
    // text in the file.
    EXPECT_EQ(std::string("UUID(") + ComValue_ToString_ex(&g_VanuCore.networkId) + ")", network);
    EXPECT_TRUE(Folder_Exists("tmp"));
    EXPECT_TRUE(Folder_Exists("certs"));

    const std::string first = ReadWholeFile("config.json");
    // Discards the log of the first start, which wrote the file, so that the search below sees the
    // second start alone.
    Output();
    Start();
    // Byte equality also proves that the random network id was read back and not drawn again.
    EXPECT_EQ(ReadWholeFile("config.json"), first);
    EXPECT_EQ(Output().find("Writing config to file..."), std::string::npos);
    EXPECT_EQ(std::string("UUID(") + ComValue_ToString_ex(&g_VanuCore.networkId) + ")", network);
}

TEST_F(CoreTest, IdentityWithoutMacTakesTheHardwareTypeTail) {
    // Without an address the last group is 15393e262402, the same tail as in the hardware type
    // that the Hardware request reports.
    Start(nullptr);
    EXPECT_STREQ(ComID_ToString(&g_VanuCore.identity), "a3d1e733-0000-0000-0000-15393e262402");
}

TEST_F(CoreTest, ChangedIndexRewritesTheIdWithAWarning) {
    // The index goes into the second group of the id: 2 gives 0002. The stored id still has 0000
    // there, so it no longer matches and is rewritten, while network, name and rights stay as they
    // are.
    ASSERT_TRUE(WriteWholeFile("config.json",
                               "{\"version\": 1, \"id\": \"a3d1e733-0000-0000-0000-02fc00000001\", \"index\": 2,"
                               " \"network\": \"UUID(6f1c2a7e-3b1d-4c2e-9f00-112233445566)\", \"name\": \"Hall\","
                               " \"rights\": \"r\"}"));
    Start();
    EXPECT_STREQ(ComID_ToString(&g_VanuCore.identity), "a3d1e733-0002-0000-0000-02fc00000001");
    const std::string out = Output();
    EXPECT_NE(out.find("Warning! Device ID in config.json does not match the current device ID!\r\n"),
              std::string::npos);
    EXPECT_NE(out.find("Network: \"UUID(6f1c2a7e-3b1d-4c2e-9f00-112233445566)\"\r\n"), std::string::npos);
    json_t* doc = LoadConfigFile();
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(doc, "id")), "a3d1e733-0002-0000-0000-02fc00000001");
    EXPECT_STREQ(json_string_value(json_object_get(doc, "name")), "Hall");
    EXPECT_STREQ(json_string_value(json_object_get(doc, "rights")), "r");
    json_decref(doc);
    // Unlike ComValue_ToString_ex, this form includes the type wrapper.
    EXPECT_STREQ(ComValue_ToString(&g_VanuCore.networkId), "UUID(6f1c2a7e-3b1d-4c2e-9f00-112233445566)");
}

TEST_F(CoreTest, InvalidNetworkIsReportedAndLeftInPlace) {
    struct Case {
        const char* network;  // JSON text of the member, or null for none
        const char* warning;
    };
    // The first text lacks its closing parenthesis, the second case has no member at all, and the
    // third is a well-formed value of the wrong type. The return code in the warning is pinned
    // down fully for the missing member alone.
    const Case cases[] = {
        {"\"UUID(6f1c2a7e-3b1d-4c2e-9f00-112233445566\"", "Warning! Not a valid network id! (-"},
        {nullptr, "Warning! Not a valid network id! (-1)\r\n"},
        {"\"UI8(3)\"", "Warning! Not a valid network id! ("},
    };
    for (const Case& c : cases) {
        std::string text = std::string("{\"id\": \"") + kIdentity + "\", \"rights\": \"r\"";
        if (c.network != nullptr) text += std::string(", \"network\": ") + c.network;
        text += "}";
        ASSERT_TRUE(WriteWholeFile("config.json", text));
        // Drops the output of the previous case, whose warning could otherwise satisfy this one.
        Output();
        Start();
        EXPECT_NE(Output().find(c.warning), std::string::npos) << text;
        // The core then runs without a network id. It does not generate one, since that would put
        // the device into a new network and overwrite what the user may still correct.
        EXPECT_EQ(g_VanuCore.networkId.type, ComValue_Type_NONE) << text;
        json_t* doc = LoadConfigFile();
        ASSERT_NE(doc, nullptr);
        json_t* member = json_object_get(doc, "network");
        if (c.network == nullptr) {
            EXPECT_EQ(member, nullptr);
        } else {
            // json_string_value returns the text without quotes, while the case holds JSON text
            // with them.
            EXPECT_EQ(std::string("\"") + json_string_value(member) + "\"", c.network);
        }
        json_decref(doc);
    }
}

TEST_F(CoreTest, UnreadableConfigIsKeptAsideBeforeTheDefaultReplacesIt) {
    // A truncated object, valid JSON that is not an object, and an empty file are treated alike.
    const char* bodies[] = {"{\"network\": \"UUID(6f1c2a7e-3b1d-4c2e-9f00-112233445566)\", ", "[1, 2]", ""};
    for (const char* body : bodies) {
        // Removes the copy from the previous pass, so the check below can find only one made by
        // this start.
        unlink("config.json.bad");
        ASSERT_TRUE(WriteWholeFile("config.json", body));
        Start();
        // The copy holds the original bytes, so a damaged network id can still be recovered by
        // hand.
        EXPECT_EQ(ReadWholeFile("config.json.bad"), body);
        json_t* doc = LoadConfigFile();
        ASSERT_NE(doc, nullptr) << body;
        EXPECT_STREQ(json_string_value(json_object_get(doc, "id")), kIdentity);
        json_decref(doc);
    }
    // A missing file leaves nothing aside.
    unlink("config.json.bad");
    // With both files gone, a ".bad" file found afterwards could come only from this start.
    unlink("config.json");
    Start();
    struct stat st;
    EXPECT_NE(stat("config.json.bad", &st), 0);
}

TEST_F(CoreTest, EmptyRightsAreRepaired) {
    ASSERT_TRUE(WriteWholeFile("config.json", std::string("{\"id\": \"") + kIdentity +
                                                  "\", \"network\": \"UUID(6f1c2a7e-3b1d-4c2e-9f00-112233445566)\","
                                                  " \"rights\": \"\"}"));
    // An empty rights text is replaced by the same default that a first start writes, and the
    // repair reaches the file.
    Start();
    json_t* doc = LoadConfigFile();
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(doc, "rights")), "00000000-0000-0000-0000-000000000000#LRWCD;");
    json_decref(doc);
}

TEST_F(CoreTest, UpdateMergesNestedObjectsAndWrites) {
    ASSERT_TRUE(WriteWholeFile("config.json", std::string("{\"id\": \"") + kIdentity +
                                                  "\", \"network\": \"UUID(6f1c2a7e-3b1d-4c2e-9f00-112233445566)\","
                                                  " \"name\": \"Hall\", \"rights\": \"r\","
                                                  " \"timezone\": {\"TZ\": \"EST5\", \"label\": \"east\"}}"));
    Start();
    // Builds {"timezone": {"TZ": "UTC0"}}, a change that names one member of the nested object.
    json_t* changes = json_pack("{s{ss}}", "timezone", "TZ", "UTC0");
    EXPECT_EQ(VanuCore_UpdateConfig(changes), 0);
    // The call neither takes over nor keeps the caller's reference, so the caller still has to
    // release it.
    EXPECT_EQ(changes->refcount, 1u);
    json_decref(changes);
    json_t* doc = LoadConfigFile();
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(doc, "name")), "Hall");
    json_t* tz = json_object_get(doc, "timezone");
    EXPECT_STREQ(json_string_value(json_object_get(tz, "TZ")), "UTC0");
    // The label survives because the merge goes into the nested object; replacing "timezone" as a
    // whole would lose it.
    EXPECT_STREQ(json_string_value(json_object_get(tz, "label")), "east");
    json_decref(doc);
    const std::string out = Output();
    EXPECT_NE(out.find("Original: {"), std::string::npos);
    EXPECT_NE(out.find("Update: {\"timezone\": {\"TZ\": \"UTC0\"}}\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("New: {"), std::string::npos);

    EXPECT_EQ(VanuCore_UpdateConfig(nullptr), -1);
    EXPECT_NE(Output().find("VanuCore_UpdateConfig: _Config is NULL\r\n"), std::string::npos);
}

TEST_F(CoreTest, ReadGivesANewReferenceAndWriteFailureIsReported) {
    Start();
    json_t* config = nullptr;
    EXPECT_EQ(VanuCore_ReadConfig(&config), 0);
    // The caller gets the live object, not a copy, so changing it would change the running
    // configuration. The count of 2 is the core's reference plus the caller's, which the caller
    // must give back.
    ASSERT_EQ(config, g_VanuCore.config);
    EXPECT_EQ(config->refcount, 2u);
    json_decref(config);

    // A folder in the file's place cannot be replaced: the configuration stays in memory.
    ASSERT_EQ(unlink("config.json"), 0);
    ASSERT_EQ(mkdir("config.json", 0755), 0);
    ASSERT_TRUE(WriteWholeFile("config.json/keep", "x"));
    Output();
    // The null argument is not what fails here: the jansson_dump_file line in the log shows that
    // the write was attempted.
    EXPECT_EQ(VanuCore_WriteConfig(nullptr), -2);
    EXPECT_NE(Output().find("jansson_dump_file: "), std::string::npos);
    EXPECT_NE(g_VanuCore.config, nullptr);
}

TEST_F(CoreTest, RestartCountdownLogsOncePerSecondThenSetsTheFlag) {
    Start();
    // The delay is added to the monotonic clock: 5000 + 4000 gives a deadline of 9000. The reason,
    // 3, shows up in the log text.
    VanuCore_Reboot(4000, 3);
    const u64 deadline = kMonoMS + 4000;
    EXPECT_EQ(g_VanuCore.restartDeadline, deadline);
    Output();
    u64 flaggedAt = 0;
    // The limit of 100 passes covers 7000 ms, well past the deadline, so the loop ends even if the
    // flag is not raised.
    for (int pass = 0; pass < 100 && flaggedAt == 0; pass++) {
        VanuCore_Work();
        if (g_VanuCore.restartFlag == 1) flaggedAt = clock_.monotonicMS;
        // The clock moves after the call, so flaggedAt is the time that VanuCore_Work saw. In
        // steps of 70 ms the first such time at or past 9000 is 5000 + 58 * 70 = 9060, inside the
        // window checked below.
        clock_.monotonicMS += 70;
    }
    EXPECT_GE(flaggedAt, deadline);
    EXPECT_LT(flaggedAt, deadline + 70);
    const std::string out = Output();
    int lines = 0;
    for (size_t at = out.find("Rebooting in "); at != std::string::npos; at = out.find("Rebooting in ", at + 1)) lines++;
    // Nearly sixty passes share four lines, one for each second of the 4000 ms.
    EXPECT_EQ(lines, 4) << out;
    EXPECT_NE(out.find("Rebooting in 4000 ms (reason: 3)...\r\n"), std::string::npos) << out;
}

TEST_F(CoreTest, UpdateDutyRunsOnceThirtySecondsAfterStart) {
    Start();
    Output();
    // One millisecond before the duty is due; the 30 seconds count from the start at kMonoMS.
    clock_.monotonicMS = kMonoMS + 29999;
    VanuCore_Work();
    EXPECT_EQ(Output().find("Checking for OTA updates..."), std::string::npos);
    EXPECT_EQ(g_VanuCore.updateCheckDone, 0);
    clock_.monotonicMS = kMonoMS + 30000;
    VanuCore_Work();
    const std::string out = Output();
    EXPECT_NE(out.find("Checking for OTA updates...\r\n"), std::string::npos);
    EXPECT_NE(out.find("Updated central data: "), std::string::npos);
    EXPECT_EQ(g_VanuCore.updateCheckDone, 1);
    // Another minute later the done flag still holds the duty back.
    clock_.monotonicMS = kMonoMS + 90000;
    VanuCore_Work();
    EXPECT_EQ(Output().find("Checking for OTA updates..."), std::string::npos);
}

TEST_F(CoreTest, TimeZoneIsSetOnceFromTheConfigurationAndOpensTheDateGate) {
    struct Case {
        const char* timezone;  // member text, or null for none
        const char* expected;
    };
    // Without a member the built-in rule applies; with one, its TZ text is used unchanged.
    const Case cases[] = {
        {nullptr, "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00"},
        {"{\"TZ\": \"UTC0\"}", "UTC0"},
    };
    for (const Case& c : cases) {
        std::string text = std::string("{\"id\": \"") + kIdentity +
                           "\", \"network\": \"UUID(6f1c2a7e-3b1d-4c2e-9f00-112233445566)\", \"rights\": \"r\"";
        if (c.timezone != nullptr) text += std::string(", \"timezone\": ") + c.timezone;
        text += "}";
        ASSERT_TRUE(WriteWholeFile("config.json", text));
        Start();
        // This flag is global and stays set from the previous case, so it is closed by hand to
        // show that VanuCore_Work opens it.
        DateTimeMS_SetTimezoneSet(0);
        // A zone that neither case expects, so a match below can come only from VanuCore_Work.
        setenv("TZ", "EST5", 1);
        // A start clears this flag and leaves the zone alone, which is why the second case can set
        // it again.
        EXPECT_EQ(g_VanuCore.timezoneSet, 0);
        Output();
        VanuCore_Work();
        EXPECT_EQ(g_VanuCore.timezoneSet, 1);
        EXPECT_EQ(g_DateTimeMS_TimezoneSet, 1);
        EXPECT_STREQ(getenv("TZ"), c.expected);
        EXPECT_NE(Output().find(std::string("Setting timezone to ") + c.expected + "\r\n\r\n"), std::string::npos);
        // Overwriting TZ once more reveals whether the next pass would set it a second time.
        setenv("TZ", "EST5", 1);
        VanuCore_Work();
        EXPECT_STREQ(getenv("TZ"), "EST5") << "set once per process";
    }
}

TEST_F(CoreTest, StartLineGoesToVanuLog) {
    Start();
    // Comparing the whole file shows that the start adds exactly one line, stamped with the manual
    // clock.
    EXPECT_EQ(ReadWholeFile("vanu.log"), "2023-11-14 22:13:20 - Initializing VanuCore v2.4.216 (132312)\r\n");
    unlink("vanu.log");
    // The message is cut to 3999 characters. The 22 characters of date and separator and the line
    // end come on top, so the line has 22 + 3999 + 2 = 4023.
    VanuCore_Log("%s", std::string(5000, 'y').c_str());
    EXPECT_EQ(ReadWholeFile("vanu.log"), "2023-11-14 22:13:20 - " + std::string(3999, 'y') + "\r\n");
    EXPECT_NE(Output().find("Initializing VanuCore v2.4.216 (132312)\r\n"), std::string::npos);
}

// The registry test uses only the addresses of these two functions.
void ButtonA(int) {}
void ButtonB(int) {}

TEST_F(CoreTest, ButtonRegistryHoldsOneHandler) {
    Start();
    EXPECT_EQ(VanuCore_RegisterButton(nullptr), -1);
    EXPECT_EQ(VanuCore_RegisterButton(ButtonA), 0);
    // The slot is taken, and a second handler is refused instead of replacing the first: ButtonA
    // can still be unregistered below.
    EXPECT_EQ(VanuCore_RegisterButton(ButtonB), -2);
    EXPECT_EQ(VanuCore_UnregisterButton(nullptr), -1);
    // Removing a handler that is not the registered one fails, so one user cannot free another's
    // slot.
    EXPECT_EQ(VanuCore_UnregisterButton(ButtonB), -2);
    EXPECT_EQ(VanuCore_UnregisterButton(ButtonA), 0);
    EXPECT_EQ(g_VanuCore.registeredButton, nullptr);
    EXPECT_EQ(VanuCore_RegisterButton(ButtonB), 0);
}

TEST_F(CoreTest, FactoryResetReportsThatItDidNothing) {
    Start();
    // The return value 1 tells the caller that nothing was reset, and config.json keeps its
    // content.
    EXPECT_EQ(VanuCore_FactoryReset(), 1);
    EXPECT_NE(ReadWholeFile("config.json"), "");
    // The call raises a flag and returns; the process goes on running.
    VanuCore_Shutdown();
    EXPECT_EQ(g_VanuCore.shutdownFlag, 1);
    EXPECT_EQ(g_VC_PlaceHolder_Function_INT(), 0);
    EXPECT_EQ(g_VC_PlaceHolder_Function_CHAR(), 0);
    g_VC_PlaceHolder_Function_VOID();
}

TEST_F(CoreTest, DefaultRouteInterfaceComesFromTheFirstZeroDestination) {
    const char* head = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct Case {
        std::string table;
        int rc;
        const char* name;
    };
    // An all-zero destination marks the default route. With two of them the first line wins, so
    // wlan0 is taken before eth1. In the third table a line without fields, an interface name of
    // 21 characters and a line of 400 characters are skipped, and the search still reaches d0.
    const Case cases[] = {
        {std::string(head) + "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", -1, ""},
        {std::string(head) + "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                             "wlan0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                             "eth1\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         0, "wlan0"},
        {std::string(head) + "garbage\n" + "toolonginterfacename0\t00000000\n" + std::string(400, 'z') + "\n" +
             "d0\t00000000\t00000000\t0001\n",
         0, "d0"},
        {"eth0\t00000000\t010200C0\t0003\n", -1, ""},  // the only line is taken as the heads
        {"", -1, ""},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteWholeFile("route", c.table));
        // Sixteen characters and the terminator. The content is checked after success only, so
        // callers should not rely on it after a failure.
        char name[17] = "unchanged";
        EXPECT_EQ(VanuCore_GetDefaultRouteInterface("route", name), c.rc) << c.table;
        if (c.rc == 0) {
            EXPECT_STREQ(name, c.name);
        }
    }
    char name[17];
    // A missing table gives the same -1 as a table without a default route, and the address
    // look-up below passes that failure on.
    EXPECT_EQ(VanuCore_GetDefaultRouteInterface("missing-route", name), -1);
    u8 mac[6];
    EXPECT_EQ(VanuCore_GetMacDefaultRoute("missing-route", mac), -1);
    EXPECT_EQ(VanuCore_GetMacAddress("no-such-if0", mac), -1);
}

}  // namespace

namespace {

// Hands the message to the core the way a session would; the result is returned and the answer
// stays in the request for Reply().
int Call(Request& r) { return VanuCore_JSONMessageReceived(&g_VanuCore, &r.m, r.body, &r.reply, 0); }

TEST_F(CoreTest, CoreSessionAnswersDiscoverHardwareAndUnknownMethods) {
    Start();
    // Trust::Plain is the weakest level used here, and it is enough for Discover, Hardware and
    // Read.
    Request discover("Discover", "{}", Trust::Plain);
    EXPECT_EQ(Call(discover), 0);
    // A null location in the configuration is answered as an empty text here, whereas Write
    // returns it as null.
    EXPECT_EQ(discover.Reply(), "{\"name\":\"KRT01\",\"location\":\"\"}");
    Request hardware("Hardware", "{}", Trust::Plain);
    EXPECT_EQ(Call(hardware), 0);
    EXPECT_EQ(hardware.Reply(),
              "{\"name\":\"KRT01\",\"hardware\":{\"type\":\"a3d1e733-06cb-4741-8570-15393e262402\",\"revision\":0,"
              "\"pro\":false},\"firmware\":{\"version\":132312,\"ota\":true,\"channel\":\"stable\"},"
              "\"connection\":{\"cloud\":false,\"wifi\":false}}");
    // Method names are case sensitive, and rebooting is not offered as a message although the core
    // has a function for it.
    for (const char* method : {"discover", "Reboot"}) {
        Request other(method);
        EXPECT_EQ(Call(other), -1) << method;
        EXPECT_EQ(other.Reply(), "\"Unknown method\"") << method;
    }
    Request read("Read", "{}", Trust::Plain);
    EXPECT_EQ(Call(read), 0);
    EXPECT_NE(read.Reply().find("\"name\":\"KRT01\""), std::string::npos);
}

// Only a validated peer changes the configuration; a decrypted message is not enough.
TEST_F(CoreTest, WriteStoresAndAnswersTheWholeConfigurationOnlyForValidatedPeers) {
    Start();
    // Taken before the refused writes, so that any trace of them in the file would show up.
    const std::string before = ReadWholeFile("config.json");
    for (Trust t : {Trust::Plain, Trust::Decrypted}) {
        Request refused("Write", "{\"name\": \"Hall\"}", t);
        Output();
        EXPECT_EQ(Call(refused), -1);
        EXPECT_EQ(Output().find("Hall"), std::string::npos) << "the refused body is not logged";
    }
    EXPECT_EQ(ReadWholeFile("config.json"), before);

    Request write("Write", "{\"name\": \"Hall\"}");
    EXPECT_EQ(Call(write), 0);
    EXPECT_NE(write.Reply().find("\"name\":\"Hall\",\"location\":null,\"area\":4"), std::string::npos) << write.Reply();
    EXPECT_NE(ReadWholeFile("config.json").find("\"name\": \"Hall\""), std::string::npos);
    Request discover("Discover");
    EXPECT_EQ(Call(discover), 0);
    // Discover already answers with the new name, so the write changed the configuration in memory
    // as well as the file.
    EXPECT_EQ(discover.Reply(), "{\"name\":\"Hall\",\"location\":\"\"}");
}

TEST_F(CoreTest, OnlyRulesAndPlainZoneNamesBecomeTheTimeZone) {
    struct Case {
        const char* tz;
        int ok;
    };
    // Accepted are POSIX rules, including the quoted <+03> form, and zone names with slashes
    // inside. Refused are absolute paths, a leading colon, "..", an empty text and characters such
    // as ";" that belong to neither form.
    const Case cases[] = {
        {"CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", 1},
        {"UTC0", 1},
        {"<+03>-3", 1},
        {"Europe/Helsinki", 1},
        {"America/Argentina/Buenos_Aires", 1},
        {"/etc/passwd", 0},
        {":/etc/localtime", 0},
        {"Europe/../../etc/passwd", 0},
        {"", 0},
        {"UTC0; rm -rf /", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(VanuCore_IsAcceptableTimezone(c.tz), c.ok) << c.tz;

    Start();
    // Gives TZ a known value that the refused write must leave untouched.
    ScopedTimeZone keep("UTC0");
    Request write("Write", "{\"timezone\": {\"TZ\": \"/etc/passwd\"}}");
    EXPECT_NE(Call(write), 0);
    EXPECT_STREQ(getenv("TZ"), "UTC0");
    // The refused zone is not stored either, so it cannot come into force at the next start.
    EXPECT_EQ(ReadWholeFile("config.json").find("passwd"), std::string::npos);
    Request good("Write", "{\"timezone\": {\"TZ\": \"EST5EDT\"}}");
    EXPECT_EQ(Call(good), 0);
    // An accepted zone takes effect within the request itself, without a call to VanuCore_Work.
    EXPECT_STREQ(getenv("TZ"), "EST5EDT");
}

// A wrap key that does not open the stored key: the key files are set aside as
// ".bad" (never deleted), and the next set-up makes a new pair.
TEST_F(CoreTest, KeyThatDoesNotUnlockIsSetAsideAndANewPairFollows) {
    Start();
    const std::string priv = std::string("certs/") + kIdentity + ".private";
    const std::string pub = std::string("certs/") + kIdentity + ".public";
    // Start has already made the pair; its bytes are kept to recognise the file after it is moved.
    const std::string oldPrivate = ReadWholeFile(priv);
    ASSERT_FALSE(oldPrivate.empty());
    Output();
    // With matching files in place, the repeated set-up unlocks the stored key and generates
    // nothing.
    EXPECT_EQ(VanuCore_InitializeKey(), 0);
    EXPECT_NE(Output().find("Successfully unlocked private key"), std::string::npos);

    // Replaces the wrap key, so the stored private key can no longer be opened with it.
    ASSERT_TRUE(WriteWholeFile(std::string(kIdentity) + ".key", std::string(32, 'x')));
    // This call reports the failure and moves both files aside, but makes no new pair. That is
    // left to the next call, so the caller learns that the old key is out of use.
    EXPECT_EQ(VanuCore_InitializeKey(), -1);
    EXPECT_EQ(ReadWholeFile(priv + ".bad"), oldPrivate);
    EXPECT_FALSE(ReadWholeFile(pub + ".bad").empty());
    EXPECT_TRUE(ReadWholeFile(priv).empty());

    Output();
    EXPECT_EQ(VanuCore_InitializeKey(), 0);
    EXPECT_NE(Output().find("Generating new key pair"), std::string::npos);
    EXPECT_FALSE(ReadWholeFile(priv).empty());
    EXPECT_NE(ReadWholeFile(priv), oldPrivate);
    EXPECT_EQ(ReadWholeFile(std::string(kIdentity) + ".key"), std::string(32, 'x')) << "the wrap key is kept";
    // The new pair was wrapped with the replaced key, so it opens again on the following set-up.
    EXPECT_EQ(VanuCore_InitializeKey(), 0);
}

// A key file that cannot be read is no wrong key: it stays and no pair replaces it;
// one that holds no key record is set aside before a new pair is made.
TEST_F(CoreTest, UnreadableKeyFileIsKeptAndACorruptOneSetAside) {
    Start();
    const std::string priv = std::string("certs/") + kIdentity + ".private";
    // Moves the good key out of the way so that its path can be taken by a folder.
    ASSERT_EQ(rename(priv.c_str(), (priv + ".good").c_str()), 0);
    ASSERT_EQ(mkdir(priv.c_str(), 0700), 0);  // opens, but every read fails
    EXPECT_EQ(VanuCore_InitializeKey(), -1);
    EXPECT_TRUE(Folder_Exists(priv.c_str()));
    EXPECT_TRUE(ReadWholeFile(priv + ".bad").empty());
    // rmdir fails on a folder with content, so this also shows that nothing was put inside; the
    // path is then free for a file.
    ASSERT_EQ(rmdir(priv.c_str()), 0);

    ASSERT_TRUE(WriteWholeFile(priv, "not a key record"));
    Output();
    // A file without a key record is moved aside and replaced within the same call, whereas a key
    // that does not unlock needs a second one.
    EXPECT_EQ(VanuCore_InitializeKey(), 0);
    EXPECT_NE(Output().find("Generating new key pair"), std::string::npos);
    EXPECT_EQ(ReadWholeFile(priv + ".bad"), "not a key record");
}

}  // namespace
