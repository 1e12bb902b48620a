// Metrics over real series files on the manual clock: source points on a device of
// the test model, each with a logged series whose file the test writes from the
// layout before the point opens it; metrics built from definition texts and polled
// at chosen wall times.
#pragma once
#include <sys/stat.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "VanuCore/core/SystemTime.h"
#include "VanuCore/data/MetricsDefinition.h"
#include "VanuCore/data/TimeSeries.h"
#include "VanuCore/data/TimeSeriesRegistry.h"
#include "tests/data/SeriesLayout.h"
#include "tests/virtual/VirtualFixtures.h"

inline constexpr char kSourceDevice[] = "5a0c3e1e-7d2b-4c1a-9e6f-0123456789ab";
inline constexpr u64 kMin = 60000;

inline u64 UTC(int y, int mo, int d, int h = 0, int mi = 0) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    return static_cast<u64>(my_timegm(&tm)) * 1000u;
}

inline u64 Local(int y, int mo, int d, int h = 0, int mi = 0) {
    return static_cast<u64>(LocalEpochSeconds(y, mo, d, h, mi, 0)) * 1000u;
}

inline size_t Count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) n++;
    return n;
}

struct SourceSpec {
    const char* name;
    u64 start;
    u64 interval;
    std::map<u64, float> values;
};

class MetricsTest : public VirtualTest {
protected:
    void SetUp() override {
        VirtualTest::SetUp();
        g_VirtualPoint_Log = realLog_;  // points log into real series files
        wasSet_ = g_SystemTimeMS_IsSet;
        g_SystemTimeMS_IsSet = 1;       // the scenarios' dates lie before the build date
        ASSERT_EQ(mkdir("TS", 0755), 0);
        TimeSeriesRegistry_Initialize();
    }
    void TearDown() override {
        for (MetricsDefinition*& d : metrics_) MetricsDefinition_DisposePtr(&d);
        VirtualTest::TearDown();
        TimeSeriesRegistry_Dispose();
        g_SystemTimeMS_IsSet = wasSet_;
    }
    static std::string LogUUID(const char* point) {
        uuid u;
        uuid_GenerateHash(&u, (std::string("cdb-") + kSourceDevice + "-" + point).c_str());
        return u.text;
    }
    static std::string OutputUUID(const MetricsDefinition* d) { return d->outputId.text; }
    static std::string Dest(const char* point) { return std::string(kSourceDevice) + "." + point; }
    // One device holding a logged point per spec, each over its series file.
    void Sources(const std::vector<SourceSpec>& specs) {
        std::string points = "[";
        for (const SourceSpec& s : specs) {
            ASSERT_TRUE(layout::WriteFloatSeries(LogUUID(s.name), s.start, s.interval, s.values));
            if (points.size() > 1) points += ",";
            points += std::string(R"({"name":")") + s.name + R"(","type":10,"logInterval":)" + std::to_string(s.interval) + "}";
        }
        points += "]";
        device_ = MakeDevice("src", points.c_str(), kSourceDevice);
        ASSERT_NE(device_, nullptr);
        for (const SourceSpec& s : specs) ASSERT_NE(Point(device_, s.name)->log, nullptr) << s.name;
    }
    // More values through the point's own log, as the point model writes them.
    void Log(const char* point, u64 slot, float v) {
        ComValue value;
        ComValue_Clear(&value);
        value.type = ComValue_Type_FLOAT;
        value.value.f32 = v;
        u64 t = slot;
        ASSERT_EQ(TimeSeries_SetValue(Point(device_, point)->log, &t, &value, 1), 0);
    }
    MetricsDefinition* Metric(const std::string& text) {
        json_t* o = json_loads(text.c_str(), 0, nullptr);
        EXPECT_NE(o, nullptr) << text;
        MetricsDefinition* d = nullptr;
        EXPECT_EQ(MetricsDefinition_InitializePtr(o, &d), 0) << text;
        if (d == nullptr) {
            json_decref(o);
            return nullptr;
        }
        metrics_.push_back(d);
        return d;
    }
    void Drop(MetricsDefinition* d) {
        for (MetricsDefinition*& m : metrics_)
            if (m == d) MetricsDefinition_DisposePtr(&m);
    }
    // One poll of each metric at this wall time (the monotonic clock moves past every next poll).
    void Poll(u64 wall, std::vector<MetricsDefinition*> ds) {
        clock_.realtimeMS = wall;
        clock_.monotonicMS += 86400000;
        for (MetricsDefinition* d : ds) MetricsDefinition_Work(d, clock_.monotonicMS);
    }
    // Polls every step from one wall time to another, both included.
    void PollEvery(u64 from, u64 to, u64 step, std::vector<MetricsDefinition*> ds) {
        for (u64 t = from; t <= to; t += step) Poll(t, ds);
    }
    layout::Series Out(const MetricsDefinition* d) { return layout::Read(OutputUUID(d)); }

    std::vector<MetricsDefinition*> metrics_;
    VirtualDevice* device_ = nullptr;
    u8 wasSet_ = 0;
};

// A definition text over the source points given as "id:point" pairs.
inline std::string MetricText(const char* id, const std::string& interval, const char* expression,
                              std::vector<std::pair<const char*, const char*>> sources, const std::string& extra = "") {
    std::string s = std::string(R"({"id":")") + id + R"(","name":"m)" + std::string(id).substr(32) + R"(","interval":)" + interval +
                    R"(,"expression":")" + expression + R"(","sources":[)";
    for (size_t i = 0; i < sources.size(); i++) {
        if (i > 0) s += ",";
        s += std::string(R"({"id":")") + sources[i].first + R"(","source":")" + kSourceDevice + "." + sources[i].second + R"("})";
    }
    return s + "]" + extra + "}";
}
