// Against Python: its json module reads what an item writes, and zoneinfo's
// Europe/Stockholm gives the instants of the daylight-saving days 1996-2100.
#include <gtest/gtest.h>
#include <json.h>

#include <fstream>
#include <sstream>
#include <string>

#include "VanuCore/data/DateTime.h"
#include "VanuCore/data/wScheduleV2Item.h"
#include "tests/support/TestSupport.h"

namespace {

class ItemHostTest : public TempFolderTest {
protected:
    // The zone is a member, so it is in force before a test body starts and lasts as long as the
    // fixture.
    ScopedTimeZone zone_{kCentralEuropeTZ};
};

TEST_F(ItemHostTest, PythonReadsTheWrittenForm) {
    const char* items[] = {
        R"({"title":"q\"b\\s\u0001\t\u00e5\u20ac","description":"a\nb","startDate":"2024-05-06","external":true,)"
        R"("outputs":["x\"y"],"value":{"enabled":true,"value":-1.5},"excludes":{"range":[{"start":"2024-05-10","end":"2024-05-12"}],)"
        R"("event":[{"start":"2024-05-07 08:00:00"},{"start":"2024-05-08 08:00:00","move":"2024-05-08 09:00:00","end":"2024-05-08 10:00:00"}]},)"
        R"("repeat":{"type":"week","every":2,"days":["all"],"time":[{"start":"08:00:00","end":"24:00:00"}],"range":[{"start":"okt,1","end":"dec,24"}]}})",
        R"({"startDate":"2024-05-06","repeat":{"type":"once","time":{"start":"08:00:00","end":"17:00:00"}}})",
        R"({"startDate":"2024-05-06","repeat":{"type":"monthly"}})",
        R"({"startDate":"2024-05-06","repeat":{"type":"week"}})",
    };
    int n = 0;
    for (const char* text : items) {
        json_value* json = json_parse(text, strlen(text));
        ASSERT_NE(json, nullptr) << text;
        wScheduleV2Item* item = nullptr;
        // 0 and 1 both pass: the shorter items leave members out, so they are read with defaults
        // and answer 1.
        ASSERT_GE(wScheduleV2Item_Initialize(nullptr, json, &item), 0);
        json_value_free(json);
        wString s;
        wString_Initialize(&s, 64);
        ASSERT_EQ(wScheduleV2Item_Write(item, &s), 0);
        const std::string path = "item" + std::to_string(n++) + ".json";
        ASSERT_TRUE(WriteWholeFile(path, s.text));
        wString_Dispose(&s);
        int status = -1;
        // Python looks up title, so a file that parses but lacks it fails as well. 2>&1 brings its
        // error text into out, where the failure message shows it.
        const std::string out = RunCommand(
            "python3 -c 'import json,sys; d=json.load(open(sys.argv[1], encoding=\"utf-8\")); print(d[\"title\"])' " +
                path + " 2>&1",
            &status);
        EXPECT_EQ(status, 0) << out;
        wScheduleV2Item_Dispose(item);
    }
}

TEST_F(ItemHostTest, DaylightSavingDaysAgreeWithZoneinfo) {
    // For each year: the last Sundays of March and October, 02:30 on the first
    // (inside the gap) and 02:30 on the second (its first occurrence, fold 0).
    const std::string script =
        "import datetime as d\n"
        "from zoneinfo import ZoneInfo\n"
        "z = ZoneInfo('Europe/Stockholm')\n"
        "def last_sunday(y, m):\n"
        "    t = d.date(y, m, 31)\n"
        "    return t - d.timedelta(days=(t.weekday() + 1) % 7)\n"
        "for y in range(1996, 2101):\n"
        "    for m in (3, 10):\n"
        "        s = last_sunday(y, m)\n"
        "        for h, mi in ((2, 30), (12, 0)):\n"
        "            t = d.datetime(s.year, s.month, s.day, h, mi, tzinfo=z)\n"
        "            print(s.isoformat(), '%02d:%02d:00' % (h, mi), int(t.timestamp()))\n";
    // weekday() counts from Monday as 0, so (weekday + 1) % 7 is the number of days back to
    // Sunday: 31 October 2024 is a Thursday, 3, and goes back 4 days to the 27th. Both months have
    // 31 days, which is why the search can start there.
    ASSERT_TRUE(WriteWholeFile("zones.py", script));
    int status = -1;
    const std::string out = RunCommand("python3 zones.py", &status);
    ASSERT_EQ(status, 0) << out;
    std::istringstream lines(out);
    std::string date, time;
    unsigned long long expected = 0;
    int checked = 0;
    while (lines >> date >> time >> expected) {
        const std::string text = date + " " + time;
        SCOPED_TRACE(text);
        DateTime dt;
        ASSERT_EQ(DateTime_Parse(&dt, text.c_str()), 0);
        // For 02:30 in the March gap both sides reckon with the offset from before the change:
        // 02:30 at UTC+1 is 01:30 UTC, which the clock shows as 03:30.
        EXPECT_EQ(dt.epoch, expected);
        DateTime next = dt;  // the calendar's next day keeps the clock time
        ASSERT_EQ(DateTime_AddDays(&next, 1), 0);
        // The March row expects 03:30:00 on the next day, though 02:30 exists then, because dt
        // already stood at 03:30 once it was parsed.
        EXPECT_EQ(std::string(next.localTime), time == "02:30:00" && date.substr(5, 2) == "03" ? "03:30:00" : time);
        checked++;
    }
    // 105 years, 2 days and 2 times make 420 rows. Without this count a script that printed
    // nothing would pass.
    EXPECT_EQ(checked, (2101 - 1996) * 4);
}

}  // namespace
