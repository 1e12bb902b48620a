// Schedule files as another JSON reader sees them: python3's json module reads what
// a schedule writes, texts with quotes, backslashes, control characters and
// non-ASCII letters included, and finds the same names.
#include <gtest/gtest.h>

#include <string>

#include "VanuCore/data/wScheduleV2.h"
#include "tests/data/ScheduleFixtures.h"

namespace schedule_test {
namespace {

class ScheduleHostTest : public ScheduleTest {};

TEST_F(ScheduleHostTest, PythonReadsTheWrittenFile) {
    const std::string title = "q \\\" b \\\\ t \\t c \\u0001 \\u00e5\\u00e4\\u00f6";
    std::string item = WeekItem(kItemA, kWeekdays, kMorning, R"(["h\"eat","\u00e5"])", "2024-01-01", "", title);
    ASSERT_TRUE(WriteWholeFile(Path(kSchedule), ScheduleFile(kSchedule, item, 2, "N \\\"\\\\\\u001f\\u00e5")));
    char names[8][33] = {"a\"b", "c\\d", "\x01", "\xc3\xa5"};
    wScheduleV2* s = nullptr;
    ASSERT_EQ(wScheduleV2_Initialize(nullptr, kSchedule, "x", names, &s), 0);
    s->max = 0.0 / 0.0;
    s->needSave = 1;
    ASSERT_EQ(wScheduleV2_Save(s), 0);
    wScheduleV2_Dispose(s);
    const std::string out = RunCommand(
        "python3 -c \"import json,sys; d=json.load(open(sys.argv[1],encoding='utf-8')); "
        "print(repr(d['name'])); print(repr(d['items'][0]['title'])); print(repr(d['items'][0]['outputs'])); "
        "print(d['value']['max'])\" " + Path(kSchedule));
    EXPECT_EQ(out, "'N \"\\\\\\x1få'\n'q \" b \\\\ t \\t c \\x01 åäö'\n['h\"eat', 'å']\n0.0\n");
}

}  // namespace
}  // namespace schedule_test
