#include <gtest/gtest.h>
#include <jansson.h>

#include <chrono>
#include <string>
#include <vector>

#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/net/OTA.h"
#include "VanuCore/net/TLSClient.h"
#include "tests/net/HTTPTestPeer.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr char kHash132000[] = "c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0";
constexpr char kHash132300[] = "3003003003003003003003003003aaaa";
constexpr char kHash132312[] = "12312312312312312312312312312312";
constexpr char kHash132350[] = "35035035035035035035035035035035";
constexpr char kHash132400[] = "4004004004004004004004004004abcd";

struct Started {
    std::vector<std::string> urls;
    std::vector<std::string> md5s;
} g_started;

int RecordStart(const char* url, const u8 md5[16]) {
    g_started.urls.push_back(url);
    g_started.md5s.push_back(ToHex(md5, 16));
    return 0;
}

std::string Entry(const std::string& name, const char* hash) {
    std::string e = "{\"name\": \"" + name + "\", \"size\": 1024";
    if (hash != nullptr) e += std::string(", \"hash\": \"") + hash + "\"";
    return e + "}";
}

std::string List(const std::vector<std::string>& entries) {
    std::string s = "{\"device\": \"controller\", \"list\": [";
    for (size_t i = 0; i < entries.size(); i++) s += (i ? ", " : "") + entries[i];
    return s + "]}";
}

// The firmware service: nginx over TLS with a test CA, its version lists as files.
class OTAHostTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        ASSERT_TRUE(MakeTestCA(folder_));
        ASSERT_TRUE(nginx_.Start(folder_));
        TLSClient_SetDefaultCABundle((folder_ + "/ca.pem").c_str());
        ASSERT_EQ(OTA_SetBaseURL(("https://localhost:" + std::to_string(nginx_.tlsPort())).c_str()), 0);
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        g_started = Started{};
        json_decref(g_VanuCore.config);
        g_VanuCore.config = nullptr;
        ASSERT_TRUE(WriteWholeFile("config.json", "{\"firmware\": {\"channel\": \"beta\", \"version\": 0}}"));
        ASSERT_EQ(OTA_Initialize(), 0);
        g_OTA->start = RecordStart;
    }
    void TearDown() override {
        OTA_Dispose();
        json_decref(g_VanuCore.config);
        g_VanuCore.config = nullptr;
        StateMachineWorker_Dispose();
        OTA_SetBaseURL(OTA_DefaultBaseURL);
        TLSClient_SetDefaultCABundle(nullptr);
        TempFolderTest::TearDown();
    }
    void Target(int version) {
        json_t* config = nullptr;
        VanuCore_ReadConfig(&config);
        json_object_set_new(json_object_get(config, "firmware"), "version", json_integer(version));
        json_decref(config);
    }
    void Publish(const std::string& reply) {
        const std::string dir = folder_ + "/www/devices/" + VanuCore_HardwareType + "/hw0/beta";
        RunCommand("mkdir -p '" + dir + "'");
        ASSERT_TRUE(WriteWholeFile(dir + "/index.html", reply));
    }
    // One check now: runs the worker until the list request has ended (bounded); the log.
    std::string Check() {
        OTA_DownloadFinished(1);  // a start of an earlier case must not keep the module busy
        g_OTA->nextCheck = 0;
        StateMachineWorker_ResumeTask(g_OTA->task);
        testing::internal::CaptureStdout();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool began = false;
        while (std::chrono::steady_clock::now() < end) {
            StateMachineWorker_Work();
            if (g_OTA->listRequest) began = true;
            if (began && !g_OTA->listRequest) break;
        }
        for (int i = 0; i < 4; i++) StateMachineWorker_Work();
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(began);
        EXPECT_EQ(g_OTA->listRequest, 0) << "the request ended in time";
        return log;
    }
    std::string ImageURL(int version) const {
        return "https://localhost:" + std::to_string(nginx_.tlsPort()) + "/devices/" + VanuCore_HardwareType +
               "/hw0/beta/" + std::to_string(version) + ".bin";
    }
    NginxPeer nginx_;
};

TEST_F(OTAHostTest, ChoosesTheVersionFromTheListOverHttps) {
    const std::string shortHash(31, 'a');
    struct Case {
        const char* what;
        int target;
        std::string reply;
        int started;          // version handed to the start slot, 0 none
        const char* md5;
        std::vector<const char*> logs;
    } cases[] = {
        {"newest with a valid hash", 0,
         List({Entry("132300.bin", kHash132300), Entry("132400.bin", kHash132400),
               Entry("132500.bin", shortHash.c_str())}),
         132400, kHash132400,
         {"OTA_CheckLatestCallback: Invalid hash for version 132500",
          "OTA_CheckLatestCallback: latest: 132400, target: 0 (found: false)",
          "OTA_CheckLatestCallback: New firmware version available: 132400"}},
        {"nothing newer than the running build", 0,
         List({Entry("132300.bin", kHash132300), Entry("132312.bin", kHash132312)}), 0, nullptr,
         {"OTA_CheckLatestCallback: No new firmware available."}},
        {"an exact target that is not the newest", 132350,
         List({Entry("132400.bin", kHash132400), Entry("132350.bin", kHash132350)}), 132350, kHash132350,
         {"OTA_CheckLatestCallback: latest: 132400, target: 132350 (found: true)",
          "OTA_CheckLatestCallback: Target firmware version 132350 available for update."}},
        {"a downgrade", 132000, List({Entry("132000.bin", kHash132000), Entry("132400.bin", kHash132400)}), 132000,
         kHash132000, {"OTA_CheckLatestCallback: Target firmware version 132000 available for downgrade."}},
        {"the target without a hash", 132350, List({Entry("132350.bin", nullptr)}), 0, nullptr,
         {"OTA_CheckLatestCallback: Target firmware version 132350 not found on server."}},
        {"the target with a hash that is no hex", 132350,
         List({Entry("132350.bin", "g5035035035035035035035035035035")}), 0, nullptr,
         {"OTA_CheckLatestCallback: Invalid hash for version 132350",
          "OTA_CheckLatestCallback: Target firmware version 132350 not found on server."}},
        {"names that carry no version", 0,
         List({Entry("latest.bin", kHash132350), Entry("-140000.bin", kHash132350),
               Entry("99999999999.bin", kHash132350), Entry(" 132400.bin", kHash132400)}),
         132400, kHash132400, {"OTA_CheckLatestCallback: Invalid version in name \"99999999999.bin\""}},
        {"a reply that is no JSON", 0, "<html>maintenance</html>", 0, nullptr,
         {"OTA_CheckLatestCallback: Failed to parse JSON"}},
    };
    for (const Case& c : cases) {
        Target(c.target);
        Publish(c.reply);
        g_started = Started{};
        const std::string log = Check();
        EXPECT_NE(log.find("OTA_TaskFunc: Checking for firmware at https://localhost:" +
                           std::to_string(nginx_.tlsPort()) + "/devices/" + VanuCore_HardwareType +
                           "/hw0/beta/?json=true"),
                  std::string::npos)
            << c.what;
        for (const char* line : c.logs) EXPECT_NE(log.find(line), std::string::npos) << c.what << ": " << line;
        if (c.started == 0) {
            EXPECT_TRUE(g_started.urls.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(g_started.urls.size(), 1u) << c.what;
        EXPECT_EQ(g_started.urls[0], ImageURL(c.started)) << c.what;
        EXPECT_EQ(g_started.md5s[0], c.md5) << c.what;
        EXPECT_EQ(g_OTA->busy, 1) << c.what;
    }
}

TEST_F(OTAHostTest, MissingListAndUntrustedServerOnlyLog) {
    std::string log = Check();  // nothing published: 404
    EXPECT_NE(log.find("OTA_CheckLatestCallback: HTTP error"), std::string::npos);
    Publish(List({Entry("132400.bin", kHash132400)}));
    TLSClient_SetDefaultCABundle(nullptr);  // the system bundle does not know the test CA
    log = Check();
    EXPECT_NE(log.find("OTA_CheckLatestCallback: HTTP error"), std::string::npos);
    EXPECT_TRUE(g_started.urls.empty());
    EXPECT_EQ(g_OTA->busy, 0);
}

}  // namespace
