// Schedule documents and a manual wall clock in Central European time for the
// schedule tests. Local instants come from the platform's calendar (mktime), not
// from the code under test.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "VanuCore/core/SystemTime.h"
#include "VanuCore/data/wScheduleV2.h"
#include "tests/support/TestSupport.h"

namespace schedule_test {

inline std::string CapturedOutput(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

inline constexpr char kZone[] = "CET-1CEST,M3.5.0,M10.5.0/3";

inline u64 Local(int y, int mo, int d, int h, int mi, int s) { return (u64)LocalEpochSeconds(y, mo, d, h, mi, s); }

// A week item on the days (a JSON array text) in the windows (a JSON array text).
inline std::string WeekItem(const std::string& id, const std::string& days, const std::string& times,
                            const std::string& outputs = "[]", const std::string& start = "2024-01-01",
                            const std::string& end = "", const std::string& title = "week") {
    return R"({"uuid":")" + id + R"(","title":")" + title + R"(","description":"","holidays":"ignore","outputs":)" +
           outputs + R"(,"priority":0,"value":{"enabled":false,"value":0},"startDate":")" + start + "\"" +
           (end.empty() ? "" : R"(,"endDate":")" + end + "\"") +
           R"(,"excludes":{"range":[],"event":[]},"repeat":{"type":"week","every":1,"days":)" + days +
           R"(,"time":)" + times + R"(,"range":[]}})";
}

inline std::string OnceItem(const std::string& id, const std::string& day, const std::string& from,
                            const std::string& to, const std::string& outputs = "[]") {
    return R"({"uuid":")" + id + R"(","title":"once","description":"","holidays":"ignore","outputs":)" + outputs +
           R"(,"priority":0,"value":{"enabled":false,"value":0},"startDate":")" + day + R"(","endDate":")" + day +
           R"(","excludes":{"range":[],"event":[]},"repeat":{"type":"once","time":{"start":")" + from +
           R"(","end":")" + to + R"("}}})";
}

// A whole schedule file with the items (comma-joined JSON texts).
inline std::string ScheduleFile(const std::string& id, const std::string& items, int version = 2,
                                const std::string& name = "Plan") {
    return "{\"version\":" + std::to_string(version) + ",\"uuid\":\"" + id + "\",\"name\":\"" + name +
           "\",\"value\":{\"enabled\":false,\"unit\":\"\",\"max\":0,\"min\":0},"
           "\"outputs\":[\"heat\",\"fan\",\"\",\"\",\"\",\"\",\"\",\"\"],\"items\":[" + items + "]}";
}

inline const char kSchedule[] = "5c1e0d2a-7b3f-4e61-9a0c-1d2e3f405060";
inline const char kItemA[] = "0a1b2c3d-0000-4000-8000-00000000000a";
inline const char kItemB[] = "0a1b2c3d-0000-4000-8000-00000000000b";
inline const char kWeekdays[] = R"(["mon","tue","wed","thu","fri"])";
inline const char kMorning[] = R"([{"start":"08:00:00","end":"12:00:00"}])";

// A fresh folder with "Schedules/", the zone and a manual clock at a local time.
class ScheduleTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        ASSERT_EQ(mkdir("Schedules", 0755), 0);
        clock_ = {Local(2024, 5, 6, 7, 0, 0) * 1000u, 1000, 0};
        SystemClock_UseManual(&clock_);
        wasSet_ = g_SystemTimeMS_IsSet;
        g_SystemTimeMS_IsSet = 1;
    }
    void TearDown() override {
        g_SystemTimeMS_IsSet = wasSet_;
        SystemClock_SetSource(nullptr);
        TempFolderTest::TearDown();
    }
    // Both clocks forward.
    void Advance(u64 ms) {
        clock_.realtimeMS += ms;
        clock_.monotonicMS += ms;
    }
    void SetLocal(int y, int mo, int d, int h, int mi, int s) { clock_.realtimeMS = Local(y, mo, d, h, mi, s) * 1000u; }
    static std::string Path(const char* id, const char* ext = ".json") { return std::string("Schedules/") + id + ext; }

    ScopedTimeZone zone_{kZone};
    SystemClockManual clock_;
    u8 wasSet_ = 0;
};

}  // namespace schedule_test
