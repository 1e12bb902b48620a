// The spot-price service in a fresh working folder on the manual clock, in Central
// European time, with the price files of tests/fixtures/spotprice and a stand-in for
// the HTTP client that records the requests instead of sending them.
#pragma once
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "VanuCore/Libs/DateTimeMS.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/data/Spotprice.h"
#include "VanuCore/data/TimeSeries.h"
#include "VanuCore/data/TimeSeriesRegistry.h"
#include "VanuCore/net/SimpleHTTPClient.h"
#include "tests/data/SpotpriceExpected.h"
#include "tests/support/TestSupport.h"

namespace spotprice_test {

inline std::string FixturePath(const std::string& name) {
    return std::string(VANU_SOURCE_DIR) + "/tests/fixtures/spotprice/" + name;
}
inline std::string Fixture(const std::string& name) { return ReadWholeFile(FixturePath(name)); }

struct Fetch {
    std::string url;
    void* user;
};
inline std::vector<Fetch>& Fetches() {
    static std::vector<Fetch> fetches;
    return fetches;
}
inline int RecordFetch(const SimpleHTTPClient_Config* config) {
    Fetches().push_back({config->url, config->user});
    return 0;
}

inline long FileSize(const char* path) {
    struct stat st{};
    return stat(path, &st) == 0 ? static_cast<long>(st.st_size) : -1;
}
// Bytes this process caused to reach storage (write_bytes of /proc/self/io); -1 when unknown.
inline long long StorageWriteBytes() {
    const std::string io = ReadWholeFile("/proc/self/io");
    const size_t at = io.find("write_bytes: ");
    return at == std::string::npos ? -1 : std::stoll(io.substr(at + 13));
}
inline std::string SeriesPath() { return std::string("TS/") + Spotprice_SeriesUUID + ".ts"; }

class SpotpriceTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        tz_ = new ScopedTimeZone(kCentralEuropeTZ);
        tzset();
        DateTimeMS_SetTimezoneSet(1);
        clock_.realtimeMS = spotprice_expected::kDays[0].midnightMS + 10 * 3600000ull;  // 2026-01-15 10:00
        clock_.monotonicMS = 1000000;
        SystemClock_UseManual(&clock_);
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(TimeSeriesRegistry_Initialize(), 0);
        json_decref(g_VanuCore.config);
        g_VanuCore.config = json_pack("{s:i}", "area", 3);
        Fetches().clear();
        g_Spotprice_Fetch = RecordFetch;
        Spotprice_SetBaseURL(Spotprice_DefaultURL);
    }
    void TearDown() override {
        while (g_Spotprice != nullptr && g_Spotprice->users.count > 0)
            Spotprice_DisposeGlobal(g_Spotprice->users.head->item);
        FailPending();
        g_Spotprice_Fetch = SimpleHTTPClient_GET;
        Spotprice_SetBaseURL(Spotprice_DefaultURL);
        TimeSeriesRegistry_Dispose();
        StateMachineWorker_Dispose();
        json_decref(g_VanuCore.config);
        g_VanuCore.config = nullptr;
        SystemClock_SetSource(nullptr);
        DateTimeMS_SetTimezoneSet(0);
        delete tz_;
        tzset();
        TempFolderTest::TearDown();
    }
    // Ends every recorded request with an error, as a failed transfer would.
    void FailPending() {
        SimpleHTTPClient client{};
        client.code = SimpleHTTPClient_Error_Timeout;
        for (const Fetch& f : Fetches()) Spotprice_Callback(f.user, SimpleHTTPClient_Event_Error, &client);
        Fetches().clear();
    }
    Spotprice* Attach() {
        EXPECT_EQ(Spotprice_InitializeGlobal(this), 0);
        return g_Spotprice;
    }
    // Stores a fixture file as the reply for the local day holding dayMS.
    int Receive(const std::string& name, u64 dayMS) {
        const std::string body = Fixture(name);
        u64 start = 0, end = 0;
        EXPECT_EQ(Spotprice_LocalMidnight(dayMS, 0, &start), 0);
        EXPECT_EQ(Spotprice_LocalMidnight(dayMS, 1, &end), 0);
        return Spotprice_ReceiveFile(g_Spotprice, 200, body.data(), body.size(), start, end);
    }
    void ReceiveAllDays() {
        for (const auto& d : spotprice_expected::kDays) ASSERT_EQ(Receive(d.file, d.midnightMS), d.slots) << d.file;
    }
    // Runs the worker at the current manual time.
    void Pass(int n = 3) {
        for (int i = 0; i < n; i++) {
            u64 now = clock_.monotonicMS;
            StateMachineWorker_Work(&now);
        }
    }
    void Advance(u64 ms) {
        clock_.realtimeMS += ms;
        clock_.monotonicMS += ms;
    }

    SystemClockManual clock_{};
    ScopedTimeZone* tz_ = nullptr;
};

}  // namespace spotprice_test
