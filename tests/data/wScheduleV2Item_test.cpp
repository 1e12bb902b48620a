/*
 * Checks a schedule item through its whole life: read from JSON, asked for its current or next
 * window, worked by clock steps, listed over a span and written back as text. The Week and Once
 * builders make the JSON, Make parses it into an item that the fixture disposes, and the tests
 * then call the item's functions directly. Results depend on shared state: the time zone, the
 * manual system clock and the flag that says the clock is set. Calendar times are passed as epoch
 * seconds, while the system clock runs in milliseconds.
 */
#include "VanuCore/data/wScheduleV2Item.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "VanuCore/core/SystemTime.h"
#include "tests/support/JsonParserDoc.h"
#include "tests/support/TestSupport.h"

// Local instants come from the platform's own calendar (mktime) under
// TZ='CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00'; weekdays were checked with
// Python's datetime (2024-05-06 is a Monday, 2024-03-31 and 2024-10-27 Sundays).

namespace {

u64 Local(int y, int mo, int d, int h, int mi, int s) { return (u64)LocalEpochSeconds(y, mo, d, h, mi, s); }

// days, times and range are pieces of JSON and go in as they are. more takes the place of both the
// start date and the excludes, so a caller who gives it has to supply startDate there. Without it
// the item starts on 2024-01-01 with nothing excluded. The other members are filled in, so that
// reading the default form replaces nothing and answers 0.
std::string Week(const std::string& days, const std::string& times, const std::string& more = "",
                 const std::string& range = "[]") {
    return R"({"uuid":"0a1b2c3d-0000-4000-8000-000000000001","title":"t","description":"","holidays":"ignore",)"
           R"("outputs":["out1"],"priority":0,"value":{"enabled":false,"value":0},)" +
           (more.empty() ? std::string(R"("startDate":"2024-01-01","excludes":{"range":[],"event":[]})") : more) +
           R"(,"repeat":{"type":"week","every":1,"days":)" + days + R"(,"time":)" + times + R"(,"range":)" + range +
           "}}";
}

// dates holds whole members without a comma at the end. Leaving endDate out of it gives an item
// that ends on its start day, or on the day after when end is earlier than start.
std::string Once(const std::string& start, const std::string& end, const std::string& dates,
                 const std::string& ranges = "[]") {
    return R"({"uuid":"0a1b2c3d-0000-4000-8000-000000000002","title":"o","description":"","holidays":"ignore",)"
           R"("outputs":[],"priority":0,"value":{"enabled":false,"value":0},)" +
           dates + R"(,"excludes":{"range":)" + ranges + R"(,"event":[]},)" +
           R"("repeat":{"type":"once","time":{"start":")" + start + R"(","end":")" + end + R"("}}})";
}

const char kWeekdays[] = R"(["mon","tue","wed","thu","fri"])";
const char kMorning[] = R"([{"start":"08:00:00","end":"12:00:00"}])";

// Fixes the time for each test at Monday 2024-05-06 07:00 local, one hour before the first window
// of kMorning. Items are collected in items_ and disposed in TearDown, so a test must not dispose
// one itself.
class ItemTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock_ = {Local(2024, 5, 6, 7, 0, 0) * 1000u, 1000, 0};
        SystemClock_UseManual(&clock_);
        // The flag is global to the process, so its old value is kept and put back for later
        // tests. It has to be 1 here, as wScheduleV2Item_Work does nothing while it is 0.
        wasSet_ = g_SystemTimeMS_IsSet;
        g_SystemTimeMS_IsSet = 1;
    }
    void TearDown() override {
        for (wScheduleV2Item* item : items_) wScheduleV2Item_Dispose(item);
        g_SystemTimeMS_IsSet = wasSet_;
        SystemClock_SetSource(nullptr);
    }
    // Returns null when the item is rejected. rc receives 0 for an item read as given, 1 for one
    // where something was defaulted or dropped, and a negative number for a rejection. The parsed
    // JSON is freed before the item is used, so the item must hold its own copies.
    wScheduleV2Item* Make(const std::string& text, int* rc = nullptr) {
        json_value* json = JsonParser_Parse(text);
        EXPECT_NE(json, nullptr) << text;
        wScheduleV2Item* item = nullptr;
        const int r = wScheduleV2Item_Initialize(nullptr, json, &item);
        JsonParser_Free(json);
        if (rc != nullptr) *rc = r;
        if (item != nullptr) items_.push_back(item);
        return item;
    }
    std::string Written(const wScheduleV2Item* item) {
        wString s;
        wString_Initialize(&s, 64);
        EXPECT_EQ(wScheduleV2Item_Write(item, &s), 0);
        std::string text = s.text;
        wString_Dispose(&s);
        return text;
    }
    ScopedTimeZone zone_{kCentralEuropeTZ};
    SystemClockManual clock_;
    u8 wasSet_ = 0;
    std::vector<wScheduleV2Item*> items_;
};

// In state, 1 is a window still to come, 2 one that is running and 3 no further window. passes is
// an upper bound, as the loop stops at the first finished result.
struct ProcessCase {
    const char* name;
    std::string json;
    u64 T;
    int state;
    const char* start;  // local texts; null for none
    const char* end;
    int passes = 1;  // computations until the result (a scan that runs out of steps goes on)
};

// Windows, exclusion ranges and yearly ranges include their start and leave out their end: a range
// from 24 to 26 December lets the 26th run, and dec,1 to dec,31 leaves out the 31st. endDate
// differs, as its whole day still counts.
TEST_F(ItemTest, OccurrenceTable) {
    // Shared by the once rows: one span from 6 May 08:00 to 8 May 17:00. Exclusion ranges trim it
    // instead of dropping it. A range over the 6th moves the start to 7 May 00:00, and a range
    // that begins later cuts the end to its own start. A second range that joins the first pushes
    // the start on to 10 May, after the end, so nothing is left and the state is 3.
    const std::string dates = R"("startDate":"2024-05-06","endDate":"2024-05-08")";
    // Some rows turn on the calendar. A window of 02:00 to 03:00 on 31 March has no length,
    // because both times are the same instant when the clock jumps, so the next Sunday is found.
    // An overnight window belongs to the day it starts: at 01:00 on the 7th the one from 22:00 on
    // the 6th is still running. A moved event cancels its original start even once the moved one
    // is over: at 16:00 on the 6th the next window is on the 8th, not the 7th.
    const std::vector<ProcessCase> cases = {
        {"before the first window", Week(kWeekdays, kMorning), Local(2024, 5, 6, 7, 0, 0), 1, "2024-05-06 08:00:00",
         "2024-05-06 12:00:00"},
        {"running window keeps its start", Week(kWeekdays, kMorning), Local(2024, 5, 6, 9, 0, 0), 2,
         "2024-05-06 08:00:00", "2024-05-06 12:00:00"},
        {"ended window is not returned", Week(kWeekdays, kMorning), Local(2024, 5, 6, 13, 0, 0), 1,
         "2024-05-07 08:00:00", "2024-05-07 12:00:00"},
        {"friday to monday", Week(kWeekdays, kMorning), Local(2024, 5, 10, 13, 0, 0), 1, "2024-05-13 08:00:00",
         "2024-05-13 12:00:00"},
        {"exclusion range 24..26 December",
         Week(R"(["all"])", kMorning,
              R"("startDate":"2024-01-01","excludes":{"range":[{"start":"2024-12-24","end":"2024-12-26"}],"event":[]})"),
         Local(2024, 12, 23, 13, 0, 0), 1, "2024-12-26 08:00:00", "2024-12-26 12:00:00"},
        {"a range ending at midday is a whole-day range",
         Week(R"(["all"])", kMorning,
              R"("startDate":"2024-01-01","excludes":{"range":[{"start":"2024-12-24","end":"2024-12-25 12:00:00"}],"event":[]})"),
         Local(2024, 12, 23, 13, 0, 0), 1, "2024-12-25 08:00:00", "2024-12-25 12:00:00"},
        {"excluded exact second",
         Week(kWeekdays, kMorning,
              R"("startDate":"2024-01-01","excludes":{"range":[],"event":[{"start":"2024-05-06 08:00:00"}]})"),
         Local(2024, 5, 6, 7, 0, 0), 1, "2024-05-07 08:00:00", "2024-05-07 12:00:00"},
        {"an event one second off cancels nothing",
         Week(kWeekdays, kMorning,
              R"("startDate":"2024-01-01","excludes":{"range":[],"event":[{"start":"2024-05-06 08:00:01"}]})"),
         Local(2024, 5, 6, 7, 0, 0), 1, "2024-05-06 08:00:00", "2024-05-06 12:00:00"},
        {"moved event before the next regular one",
         Week(kWeekdays, kMorning,
              R"("startDate":"2024-01-01","excludes":{"range":[],"event":[{"start":"2024-05-07 08:00:00","move":"2024-05-06 14:00:00","end":"2024-05-06 15:00:00"}]})"),
         Local(2024, 5, 6, 13, 0, 0), 1, "2024-05-06 14:00:00", "2024-05-06 15:00:00"},
        {"moved event after its end is ignored",
         Week(kWeekdays, kMorning,
              R"("startDate":"2024-01-01","excludes":{"range":[],"event":[{"start":"2024-05-07 08:00:00","move":"2024-05-06 14:00:00","end":"2024-05-06 15:00:00"}]})"),
         Local(2024, 5, 6, 16, 0, 0), 1, "2024-05-08 08:00:00", "2024-05-08 12:00:00"},
        {"yearly item after its occurrence", Week(R"(["all"])", kMorning, "", R"([{"start":"dec,24","end":"dec,25"}])"),
         Local(2024, 12, 24, 13, 0, 0), 1, "2025-12-24 08:00:00", "2025-12-24 12:00:00", 2},
        {"leap day", Week(R"(["all"])", kMorning, "", R"([{"start":"feb,29","end":"mar,1"}])"),
         Local(2024, 3, 1, 0, 0, 0), 1, "2028-02-29 08:00:00", "2028-02-29 12:00:00", 5},
        {"range that wraps over the new year never matches",
         Week(R"(["all"])", kMorning, "", R"([{"start":"nov,1","end":"feb,28"}])"), Local(2024, 5, 6, 0, 0, 0), 3,
         nullptr, nullptr, 5},
        {"dec,1 to dec,31 leaves out 31 December",
         Week(R"(["all"])", kMorning, "", R"([{"start":"dec,1","end":"dec,31"}])"), Local(2024, 12, 31, 0, 0, 0), 1,
         "2025-12-01 08:00:00", "2025-12-01 12:00:00"},
        {"start date equal to end date runs that day",
         Week(R"(["all"])", kMorning,
              R"("startDate":"2024-05-06","endDate":"2024-05-06","excludes":{"range":[],"event":[]})"),
         Local(2024, 5, 6, 7, 0, 0), 1, "2024-05-06 08:00:00", "2024-05-06 12:00:00"},
        {"after the end date's day",
         Week(R"(["all"])", kMorning,
              R"("startDate":"2024-05-06","endDate":"2024-05-06","excludes":{"range":[],"event":[]})"),
         Local(2024, 5, 7, 0, 0, 0), 3, nullptr, nullptr},
        {"start date in the future",
         Week(kWeekdays, kMorning, R"("startDate":"2024-06-01","excludes":{"range":[],"event":[]})"),
         Local(2024, 5, 6, 7, 0, 0), 1, "2024-06-03 08:00:00", "2024-06-03 12:00:00"},
        {"overnight window in the evening", Week(R"(["all"])", R"([{"start":"22:00:00","end":"06:00:00"}])"),
         Local(2024, 5, 6, 23, 0, 0), 2, "2024-05-06 22:00:00", "2024-05-07 06:00:00"},
        {"overnight window after midnight", Week(R"(["all"])", R"([{"start":"22:00:00","end":"06:00:00"}])"),
         Local(2024, 5, 7, 1, 0, 0), 2, "2024-05-06 22:00:00", "2024-05-07 06:00:00"},
        {"an end of 24:00:00 is the next midnight", Week(R"(["all"])", R"([{"start":"20:00:00","end":"24:00:00"}])"),
         Local(2024, 5, 6, 21, 0, 0), 2, "2024-05-06 20:00:00", "2024-05-07 00:00:00"},
        {"window inside the spring gap has no occurrence",
         Week(R"(["sun"])", R"([{"start":"02:00:00","end":"03:00:00"}])"), Local(2024, 3, 30, 12, 0, 0), 1,
         "2024-04-07 02:00:00", "2024-04-07 03:00:00"},
        {"window in the repeated autumn hour", Week(R"(["sun"])", R"([{"start":"02:15:00","end":"02:45:00"}])"),
         Local(2024, 10, 26, 12, 0, 0), 1, "2024-10-27 02:15:00", "2024-10-27 02:45:00"},
        {"scan across the 25-hour day", Week(R"(["sun"])", R"([{"start":"08:00:00","end":"09:00:00"}])"),
         Local(2024, 10, 26, 12, 0, 0), 1, "2024-10-27 08:00:00", "2024-10-27 09:00:00"},
        {"end date in 2040",
         Week(R"(["all"])", kMorning,
              R"("startDate":"2040-01-02","endDate":"2040-12-31","excludes":{"range":[],"event":[]})"),
         Local(2040, 1, 1, 12, 0, 0), 1, "2040-01-02 08:00:00", "2040-01-02 12:00:00"},
        {"missing days end the item", Week("[]", kMorning), Local(2024, 5, 6, 7, 0, 0), 3, nullptr, nullptr},
        {"once before its span", Once("08:00:00", "17:00:00", dates), Local(2024, 5, 5, 12, 0, 0), 1,
         "2024-05-06 08:00:00", "2024-05-08 17:00:00"},
        {"once inside its span", Once("08:00:00", "17:00:00", dates), Local(2024, 5, 7, 3, 0, 0), 2,
         "2024-05-06 08:00:00", "2024-05-08 17:00:00"},
        {"once after its span", Once("08:00:00", "17:00:00", dates), Local(2024, 5, 8, 17, 0, 0), 3, nullptr,
         nullptr},
        {"once without end date ends on its start day", Once("08:00:00", "17:00:00", R"("startDate":"2024-05-06")"),
         Local(2024, 5, 6, 9, 0, 0), 2, "2024-05-06 08:00:00", "2024-05-06 17:00:00"},
        {"once over midnight without end date", Once("22:00:00", "02:00:00", R"("startDate":"2024-05-06")"),
         Local(2024, 5, 6, 9, 0, 0), 1, "2024-05-06 22:00:00", "2024-05-07 02:00:00"},
        {"once before its span with a range covering its start",
         Once("08:00:00", "17:00:00", dates, R"([{"start":"2024-05-06","end":"2024-05-07"}])"),
         Local(2024, 5, 5, 12, 0, 0), 1, "2024-05-07 00:00:00", "2024-05-08 17:00:00"},
        {"once with a chain of ranges past its end",
         Once("08:00:00", "17:00:00", dates,
              R"([{"start":"2024-05-06","end":"2024-05-07"},{"start":"2024-05-07","end":"2024-05-10"}])"),
         Local(2024, 5, 5, 12, 0, 0), 3, nullptr, nullptr},
        {"once inside a range", Once("08:00:00", "17:00:00", dates, R"([{"start":"2024-05-06","end":"2024-05-07"}])"),
         Local(2024, 5, 6, 9, 0, 0), 1, "2024-05-07 00:00:00", "2024-05-08 17:00:00"},
        {"once cut by a later range", Once("08:00:00", "17:00:00", dates, R"([{"start":"2024-05-07","end":"2024-05-08"}])"),
         Local(2024, 5, 6, 9, 0, 0), 2, "2024-05-06 08:00:00", "2024-05-07 00:00:00"},
        {"once after a range", Once("08:00:00", "17:00:00", dates, R"([{"start":"2024-05-06","end":"2024-05-07"}])"),
         Local(2024, 5, 7, 9, 0, 0), 2, "2024-05-07 00:00:00", "2024-05-08 17:00:00"},
    };
    for (const ProcessCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The field's C library has a 64-bit time_t; a 32-bit one has no local times after 2038.
        if (sizeof(time_t) < 8 && strstr(c.name, "2040") != nullptr) continue;
        wScheduleV2Item* item = Make(c.json);
        ASSERT_NE(item, nullptr);
        wScheduleV2Item_ProcessResult r{};
        // Calculating means that the search used up its steps for this call. The item remembers
        // how far it got, so the same T is passed again. The leap day row searches from March 2024
        // to February 2028 and may take up to five calls.
        for (int pass = 0; pass < c.passes; pass++) {
            wScheduleV2Item_Process(item, c.T, &r);
            if (r.m_State != wScheduleV2Item_State_Calculating) break;
        }
        EXPECT_EQ(r.m_State, c.state);
        if (c.start == nullptr) {
            EXPECT_EQ(r.m_Start.epoch, DateTime_None);
            EXPECT_EQ(r.m_End.epoch, DateTime_None);
        } else {
            EXPECT_STREQ(r.m_Start.localText, c.start);
            EXPECT_STREQ(r.m_End.localText, c.end);
        }
    }
}

TEST_F(ItemTest, SpentEventIsRemovedOnlyAfterBothEnded) {
    wScheduleV2Item* item = Make(Week(
        kWeekdays, kMorning,
        R"("startDate":"2024-01-01","excludes":{"range":[],"event":[{"start":"2024-05-06 08:00:00","move":"2024-05-06 14:00:00","end":"2024-05-06 15:00:00"}]})"));
    ASSERT_NE(item, nullptr);
    item->needSave = 0;
    wScheduleV2Item_ProcessResult r;
    // Removal goes by the system clock and not by T, which is the same 07:00 in both calls. The
    // original window runs 08:00 to 12:00 and the moved one 14:00 to 15:00. At 13:00 only the
    // first is over and the event stays; at 16:00 both are over, so it is removed and the item
    // marked for saving.
    clock_.realtimeMS = Local(2024, 5, 6, 13, 0, 0) * 1000u;  // the moved one has not ended
    wScheduleV2Item_Process(item, Local(2024, 5, 6, 7, 0, 0), &r);
    EXPECT_EQ(item->excludeEvents.count, 1);
    EXPECT_STREQ(r.m_Start.localText, "2024-05-06 14:00:00");
    clock_.realtimeMS = Local(2024, 5, 6, 16, 0, 0) * 1000u;
    wScheduleV2Item_Process(item, Local(2024, 5, 6, 7, 0, 0), &r);
    EXPECT_EQ(item->excludeEvents.count, 0);
    EXPECT_EQ(item->needSave, 1);
}

// The move is in October and the end in May, so the moved window would end before it begins. The
// whole entry goes, its cancelled start included, but the item itself is kept and answers 1.
TEST_F(ItemTest, MovedEventEndingBeforeItsMoveIsDropped) {
    testing::internal::CaptureStdout();
    int rc = 0;
    wScheduleV2Item* item = Make(Week(
        kWeekdays, kMorning,
        R"("startDate":"2024-01-01","excludes":{"range":[],"event":[{"start":"2024-05-07 08:00:00","move":"2024-10-08 09:00:00","end":"2024-05-08 10:00:00"}]})"),
                                 &rc);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(item->excludeEvents.count, 0);
    EXPECT_NE(log.find("wScheduleV2Item.needSave: 17\r\n"), std::string::npos) << log;
}

TEST_F(ItemTest, OutputNameCutToNothingIsSkipped) {
    // Cut at a character boundary, a name of stray continuation bytes keeps nothing:
    // written as "" it would not read back.
    const std::string name = "o" + std::string(40, '\x80');
    // The name has 41 bytes and an output keeps at most 32. Going back from there over
    // continuation bytes leads to the o at the front, so nothing is left to keep and only the
    // first output remains.
    wScheduleV2Item* item = Make(R"({"startDate":"2024-05-06","outputs":["a",")" + name + R"("]})");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->outputs.count, 1);
    const std::string again = Written(item);
    wScheduleV2Item* second = Make(again);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Written(second), again);
}

TEST_F(ItemTest, ReadDefaultsAndRejects) {
    int rc = 0;
    // Without a readable start date there is no item at all. The other faults, tried below, cost
    // only the member they are in.
    EXPECT_EQ(Make(R"({"title":"x"})", &rc), nullptr);
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(Make(R"({"startDate":"2024-13-45x"})", &rc), nullptr);
    EXPECT_EQ(rc, -2);

    testing::internal::CaptureStdout();
    // How the faults are settled: the time is cut off the start date, the output of 40 characters
    // is cut to 32, and every 300 becomes 1. 08:00 without seconds and the month oct are refused
    // together with the time or range they stand in. value has enabled but no number, so it is
    // switched off.
    wScheduleV2Item* item = Make(R"({"uuid":"nope","startDate":"2024-05-06 13:14:15","endDate":"bad",
        "holidays":"sometimes","value":{"enabled":true},"outputs":["a","","0123456789012345678901234567890123456789"],
        "repeat":{"type":"week","every":300,"days":["mon","xyz"],"time":[{"start":"08:00","end":"09:00:00"},
        {"start":"10:00:00","end":"11:00:00"}],"range":[{"start":"oct,1","end":"okt,31"},{"start":"okt,1","end":"okt,31"}]}})",
                                 &rc);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(item->needSave, 1);
    EXPECT_NE(log.find("wScheduleV2Item.needSave: 26\r\n"), std::string::npos) << log;
    EXPECT_EQ(uuid_Validate(item->id.text), 1);
    EXPECT_STREQ(item->title.text, "No title");
    EXPECT_STREQ(item->startDate.localText, "2024-05-06 00:00:00");
    EXPECT_EQ(item->endDate.epoch, 0u);
    EXPECT_EQ(item->holidays, 0);
    EXPECT_EQ(item->valueEnabled, 0);
    ASSERT_EQ(item->outputs.count, 2);
    EXPECT_STREQ(static_cast<wScheduleV2Item_Output*>(item->outputs.head->next->item)->name,
                 "01234567890123456789012345678901");
    ASSERT_NE(item->week, nullptr);
    EXPECT_EQ(item->week->every, 1);
    // Each day sets the bit of its number. Monday is 1, which gives 0x02, and the unknown xyz sets
    // none.
    EXPECT_EQ(item->week->days, 0x02);
    EXPECT_EQ(item->week->times.count, 1);
    ASSERT_EQ(item->week->ranges.count, 1);
    EXPECT_EQ(static_cast<wScheduleV2Item_MonthDayRange*>(item->week->ranges.head->item)->startMonth, 10);
}

// The log names one member however many were defaulted: the first row lacks title, value and more
// besides repeat, yet the expected line is the one for repeat. The numbers 31, 30 and 29 tell
// apart a missing repeat, a repeat without type and a type that is not known. A null line stands
// for an item read as given, with rc 0 and no message.
TEST_F(ItemTest, NeedSaveCodeIsTheLastDefaultedMember) {
    struct {
        std::string json;
        const char* line;
    } cases[] = {
        {R"({"startDate":"2024-05-06"})", "wScheduleV2Item.needSave: 31\r\n"},
        {R"({"startDate":"2024-05-06","repeat":{}})", "wScheduleV2Item.needSave: 30\r\n"},
        {R"({"startDate":"2024-05-06","repeat":{"type":"monthly"}})", "wScheduleV2Item.needSave: 29\r\n"},
        {Week(kWeekdays, kMorning), nullptr},
        {Once("08:00:00", "09:00:00", R"("startDate":"2024-05-06","endDate":"2024-05-06")"), nullptr},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        int rc = -9;
        wScheduleV2Item* item = Make(c.json, &rc);
        const std::string log = testing::internal::GetCapturedStdout();
        ASSERT_NE(item, nullptr);
        if (c.line == nullptr) {
            EXPECT_EQ(rc, 0) << log;
            EXPECT_EQ(log.find("needSave"), std::string::npos) << log;
        } else {
            EXPECT_EQ(rc, 1);
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
    }
}

// The whole text is compared, so line ends of CR LF, tabs and member order count. The input gives
// its days as fri, mon and they come out as mon, fri. value gets four decimals, 24:00:00 stays as
// it is and does not turn into 00:00:00, and the commas before move and end stand at the start of
// their lines.
TEST_F(ItemTest, WrittenFormByteForByte) {
    wScheduleV2Item* week = Make(
        R"({"uuid":"0a1b2c3d-0000-4000-8000-000000000001","title":"Heat \"A\"","description":"d\\1","external":true,)"
        R"("startDate":"2024-05-06","endDate":"2024-06-30","holidays":"only","outputs":["o1","o2"],"priority":-3,)"
        R"("value":{"enabled":true,"value":21.5},"excludes":{"range":[{"start":"2024-05-10","end":"2024-05-12"}],)"
        R"("event":[{"start":"2024-05-07 08:00:00"},{"start":"2024-05-08 08:00:00","move":"2024-05-08 09:00:00","end":"2024-05-08 10:00:00"}]},)"
        R"("repeat":{"type":"week","every":2,"days":["fri","mon"],"time":[{"start":"08:00:00","end":"24:00:00"}],)"
        R"("range":[{"start":"okt,1","end":"dec,24"}]}})");
    ASSERT_NE(week, nullptr);
    const std::string expected =
        "{\r\n"
        "\t\"uuid\": \"0a1b2c3d-0000-4000-8000-000000000001\",\r\n"
        "\t\"title\": \"Heat \\\"A\\\"\",\r\n"
        "\t\"description\": \"d\\\\1\",\r\n"
        "\t\"external\": true,\r\n"
        "\t\"startDate\": \"2024-05-06\",\r\n"
        "\t\"endDate\": \"2024-06-30\",\r\n"
        "\t\"holidays\": \"only\",\r\n"
        "\t\"priority\": -3,\r\n"
        "\t\"outputs\": [\r\n\t\t\"o1\",\r\n\t\t\"o2\"\r\n\t],\r\n"
        "\t\"value\": {\r\n\t\t\"enabled\": true,\r\n\t\t\"value\": 21.5000\r\n\t},\r\n"
        "\t\"excludes\": {\r\n"
        "\t\t\"range\": [\r\n\t\t\t{\r\n\t\t\t\t\"start\": \"2024-05-10\",\r\n\t\t\t\t\"end\": \"2024-05-12\"\r\n\t\t\t}\r\n\t\t],\r\n"
        "\t\t\"event\": [\r\n"
        "\t\t\t{\r\n\t\t\t\t\"start\": \"2024-05-07 08:00:00\"\r\n\t\t\t},\r\n"
        "\t\t\t{\r\n\t\t\t\t\"start\": \"2024-05-08 08:00:00\"\r\n\t\t\t\t,\"move\": \"2024-05-08 09:00:00\"\r\n"
        "\t\t\t\t,\"end\": \"2024-05-08 10:00:00\"\r\n\t\t\t}\r\n"
        "\t\t]\r\n"
        "\t},\r\n"
        "\t\"repeat\": {\r\n"
        "\t\t\"type\": \"week\",\r\n\t\t\"every\": 2,\r\n"
        "\t\t\"days\": [\r\n\t\t\t\"mon\",\r\n\t\t\t\"fri\"\r\n\t\t],\r\n"
        "\t\t\"time\": [\r\n\t\t\t{\r\n\t\t\t\t\"start\": \"08:00:00\",\r\n\t\t\t\t\"end\": \"24:00:00\"\r\n\t\t\t}\r\n\t\t],\r\n"
        "\t\t\"range\": [\r\n\t\t\t{\r\n\t\t\t\t\"start\": \"okt,1\",\r\n\t\t\t\t\"end\": \"dec,24\"\r\n\t\t\t}\r\n\t\t]\r\n"
        "\t}\r\n"
        "}";
    EXPECT_EQ(Written(week), expected);

    wScheduleV2Item* once = Make(Once("08:00:00", "17:30:00", R"("startDate":"2024-05-06")"));
    ASSERT_NE(once, nullptr);
    const std::string text = Written(once);
    // An item without an end date writes 1970-01-01 in its place; external, on the other hand, is
    // left out altogether when it is not set.
    EXPECT_NE(text.find("\t\"endDate\": \"1970-01-01\",\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\t\"repeat\": {\r\n\t\t\"type\": \"once\",\r\n"
                        "\t\t\"time\":{\"start\":\"08:00:00\",\"end\":\"17:30:00\"}\r\n\t}\r\n}"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("external"), std::string::npos);
}

TEST_F(ItemTest, WrittenItemReadsBackTheSame) {
    const std::string title = "q\"b\\s/\x01\t\xC3\xA5\xE2\x82\xAC end";
    json_t* doc = json_pack("{s:s,s:s,s:s,s:s,s:s,s:[s],s:i,s:{s:b,s:f}}", "uuid",
                            "0a1b2c3d-0000-4000-8000-000000000009", "title", title.c_str(), "description", "line\nnext",
                            "startDate", "2024-05-06", "holidays", "exclude", "outputs", "x\"y", "priority", 7, "value",
                            "enabled", 1, "value", 1.25);
    char* dumped = json_dumps(doc, JSON_COMPACT);
    std::string text = dumped;
    free(dumped);
    json_decref(doc);
    // Takes off the closing brace, so that excludes and repeat can be added to the same object;
    // the raw string puts a brace back at its end.
    text.pop_back();
    text += R"(,"excludes":{"range":[],"event":[]},"repeat":{"type":"week","every":1,"days":["all"],"time":[{"start":"08:00:00","end":"09:00:00"}],"range":[]}})";
    wScheduleV2Item* first = Make(text);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first->title.text), title);
    const std::string written = Written(first);
    wScheduleV2Item* second = Make(written);
    ASSERT_NE(second, nullptr) << written;
    // A written item must read back with nothing defaulted. Otherwise each load would mark it for
    // saving again.
    EXPECT_EQ(second->needSave, 0) << written;
    EXPECT_EQ(std::string(second->title.text), title);
    EXPECT_STREQ(second->description.text, "line\nnext");
    EXPECT_EQ(Written(second), written);

    // A value that is not a number is written as 0, so the file stays JSON.
    second->value = NAN;
    // JSON has no way to write NaN or infinity, so jansson is used here as a second parser to
    // check that the text is still accepted.
    const std::string nan = Written(second);
    EXPECT_NE(nan.find("\"value\": 0.0000\r\n"), std::string::npos);
    json_error_t error;
    json_t* parsed = json_loads(nan.c_str(), 0, &error);
    EXPECT_NE(parsed, nullptr) << error.text;
    json_decref(parsed);
    second->value = INFINITY;
    EXPECT_NE(Written(second).find("\"value\": 0.0000\r\n"), std::string::npos);
}

// An excluded occurrence given as a time of day is written with its day
// (1970-01-01, before the epoch in this zone) and must still be there once read back.
TEST_F(ItemTest, ExcludedTimeOfDaySurvivesASave) {
    // 00:20 on 1 January 1970 at UTC+1 is 2400 seconds before the epoch, so this event has no
    // positive epoch value. The second event is an ordinary one, and the count of 2 shows that
    // both are kept.
    const std::string text =
        R"({"uuid":"0a1b2c3d-0000-4000-8000-000000000010","title":"t","startDate":"2024-05-06",)"
        R"("excludes":{"range":[],"event":[{"start":"00:20:00"},{"start":"2024-05-08 08:00:00"}]},)"
        R"("repeat":{"type":"week","every":1,"days":["all"],"time":[{"start":"08:00:00","end":"09:00:00"}],"range":[]}})";
    wScheduleV2Item* first = Make(text);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->excludeEvents.count, 2);
    const std::string written = Written(first);
    EXPECT_NE(written.find("\"start\": \"1970-01-01 00:20:00\""), std::string::npos) << written;
    wScheduleV2Item* second = Make(written);
    ASSERT_NE(second, nullptr) << written;
    EXPECT_EQ(second->excludeEvents.count, 2) << written;
    EXPECT_EQ(Written(second), written);
}

TEST_F(ItemTest, WorkRecordsStateChanges) {
    // Static, so that the lambda below can reach it without a capture, and cleared because a
    // static keeps its content when the test is repeated in one process.
    static std::vector<int> events;
    events.clear();
    wScheduleV2Item* item = Make(Week(kWeekdays, kMorning));
    ASSERT_NE(item, nullptr);
    item->eventSink = [](wScheduleV2*, wScheduleV2Item*, int event) {
        events.push_back(event);
        return 0;
    };
    u64 now = 5000;
    // Work takes two times: T, the calendar time in seconds, and now, a running count in
    // milliseconds that decides whether the item is due. Each call here moves now on by 1000,
    // which is enough.
    auto work = [&](u64 T) {
        now += 1000;
        return wScheduleV2Item_Work(item, T, now);
    };
    EXPECT_EQ(work(Local(2024, 5, 6, 7, 0, 0)), 1);  // Calculating -> Unactive: no event
    EXPECT_EQ(item->state, wScheduleV2Item_State_Unactive);
    // T has reached the start of the window, but only 10 ms have gone by since the last pass, so
    // nothing is done yet.
    EXPECT_EQ(wScheduleV2Item_Work(item, Local(2024, 5, 6, 8, 0, 0), now + 10), 0);  // not yet due
    EXPECT_EQ(work(Local(2024, 5, 6, 8, 0, 0)), 1);
    EXPECT_EQ(item->state, wScheduleV2Item_State_Active);
    // 12:00 is the end and no longer part of the window. The same pass reports the end and already
    // holds the next window, 7 May 08:00.
    EXPECT_EQ(work(Local(2024, 5, 6, 12, 0, 0)), 1);
    EXPECT_EQ(item->state, wScheduleV2Item_State_Unactive);
    EXPECT_STREQ(item->currentStart.localText, "2024-05-07 08:00:00");
    EXPECT_EQ(events, (std::vector<int>{wScheduleV2Item_Event_Activated, wScheduleV2Item_Event_Unactivated}));
}

TEST_F(ItemTest, WorkWaitsForTheClockAndConfirmsAnEndAfterAJump) {
    static std::vector<int> events;
    events.clear();
    wScheduleV2Item* item = Make(Once("08:00:00", "17:00:00", R"("startDate":"2024-05-06","endDate":"2024-05-08")"));
    ASSERT_NE(item, nullptr);
    item->eventSink = [](wScheduleV2*, wScheduleV2Item*, int event) {
        events.push_back(event);
        return 0;
    };
    // With the clock not set, T cannot be relied on: the call answers 0 and the item stays in
    // Calculating, so a wrong time at start-up does not end a schedule.
    g_SystemTimeMS_IsSet = 0;
    EXPECT_EQ(wScheduleV2Item_Work(item, 100, 1000), 0);
    EXPECT_EQ(item->state, wScheduleV2Item_State_Calculating);
    g_SystemTimeMS_IsSet = 1;
    // Going from Calculating straight to Active raises no event, which the empty list further down
    // confirms. A sink thus hears nothing about a window that was already running when the item
    // was first worked.
    EXPECT_EQ(wScheduleV2Item_Work(item, Local(2024, 5, 6, 9, 0, 0), 2000), 1);
    EXPECT_EQ(item->state, wScheduleV2Item_State_Active);
    // A year later in one step: the end is taken only when the next pass sees it too.
    const u64 later = Local(2025, 5, 6, 9, 0, 0);
    EXPECT_EQ(wScheduleV2Item_Work(item, later, 3000), 1);
    EXPECT_EQ(item->state, wScheduleV2Item_State_Calculating);
    EXPECT_TRUE(events.empty());
    // One second later the item is still past its end, so the end is taken and reported. The list
    // holds only Ended, without an Unactivated before it.
    EXPECT_EQ(wScheduleV2Item_Work(item, later + 1, 4000), 1);
    EXPECT_EQ(item->state, wScheduleV2Item_State_Ended);
    EXPECT_EQ(events, (std::vector<int>{wScheduleV2Item_Event_Ended}));
}

std::vector<std::string> Listed(json_t* list) {
    std::vector<std::string> out;
    size_t i;
    json_t* e;
    json_array_foreach(list, i, e) {
        out.push_back(std::string(json_string_value(json_object_get(e, "start"))) + " > " +
                      json_string_value(json_object_get(e, "end")));
    }
    return out;
}

TEST_F(ItemTest, ListingTable) {
    // max 0 sets no limit of the caller's own. In the second row the span begins at 10:00, yet the
    // window from 08:00 is listed with its real start because it is still running, and max 2 ends
    // the list after the 7th. A once item gives one entry for its three days, not one per day.
    struct {
        std::string json;
        const char* from;
        const char* to;
        u32 max;
        std::vector<std::string> expected;
    } cases[] = {
        {Week(kWeekdays, kMorning), "2024-05-06 00:00:00", "2024-05-11", 0,
         {"2024-05-06 08:00:00 > 2024-05-06 12:00:00", "2024-05-07 08:00:00 > 2024-05-07 12:00:00",
          "2024-05-08 08:00:00 > 2024-05-08 12:00:00", "2024-05-09 08:00:00 > 2024-05-09 12:00:00",
          "2024-05-10 08:00:00 > 2024-05-10 12:00:00"}},
        {Week(kWeekdays, kMorning), "2024-05-06 10:00", "2024-05-11", 2,
         {"2024-05-06 08:00:00 > 2024-05-06 12:00:00", "2024-05-07 08:00:00 > 2024-05-07 12:00:00"}},
        {Week(kWeekdays, kMorning, R"("startDate":"2024-05-09","endDate":"2024-05-09","excludes":{})"), "2024-05-01",
         "2024-06-01", 0, {"2024-05-09 08:00:00 > 2024-05-09 12:00:00"}},
        {Once("08:00:00", "17:00:00", R"("startDate":"2024-05-06","endDate":"2024-05-08")"), "2024-05-01",
         "2024-06-01", 0, {"2024-05-06 08:00:00 > 2024-05-08 17:00:00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        wScheduleV2Item* item = Make(c.json);
        ASSERT_NE(item, nullptr);
        json_t* list = wScheduleV2Item_GetEvents(item, c.from, c.to, c.max);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(Listed(list), c.expected);
        json_decref(list);
    }
}

TEST_F(ItemTest, ListingOfAMaximumSpanStaysBounded) {
    wScheduleV2Item* item = Make(Week(R"(["all"])", R"([{"start":"08:00:00","end":"09:00:00"},{"start":"10:00:00","end":"11:00:00"}])"));
    ASSERT_NE(item, nullptr);
    // The span has 3653 days, so two windows a day would make 7306 entries. The list stops at 365
    // even though max is 0, so a caller with a longer span has to ask in parts.
    json_t* list = wScheduleV2Item_GetEvents(item, "2024-01-01", "2034-01-01", 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(json_array_size(list), 365u);  // one computation per occurrence, 365 at most
    json_decref(list);
}

TEST_F(ItemTest, ListingWithoutAList) {
    wScheduleV2Item* week = Make(Week(kWeekdays, kMorning));
    ASSERT_NE(week, nullptr);
    // Dates that cannot be read give null and not an empty list; 2024-05-1 fails for its day of
    // one digit.
    EXPECT_EQ(wScheduleV2Item_GetEvents(week, "yesterday", "2024-05-11", 0), nullptr);
    EXPECT_EQ(wScheduleV2Item_GetEvents(week, "2024-05-11", "2024-05-1", 0), nullptr);
    // 8:00 is not a full time, so the item is made without its once part and there is nothing to
    // list from.
    wScheduleV2Item* once = Make(Once("8:00", "17:00:00", R"("startDate":"2024-05-06")"));
    ASSERT_NE(once, nullptr);
    EXPECT_EQ(once->once, nullptr);
    EXPECT_EQ(wScheduleV2Item_GetEvents(once, "2024-05-01", "2024-05-11", 0), nullptr);
}

TEST_F(ItemTest, ExclusionHelpers) {
    // Neither list is in order of time. The move to 9 May stands before the one to 7 May, so the
    // first moved event has to be found by comparing times, not by taking the head of the list.
    wScheduleV2Item* item = Make(Week(
        kWeekdays, kMorning,
        R"("startDate":"2024-01-01","excludes":{"range":[{"start":"2024-05-10","end":"2024-05-12"},{"start":"2024-05-01","end":"2024-05-03"},{"start":"2024-05-20","end":"2024-05-21"}],)"
        R"("event":[{"start":"2024-05-08 08:00:00","move":"2024-05-09 14:00:00","end":"2024-05-09 15:00:00"},{"start":"2024-05-07 08:00:00","move":"2024-05-07 18:00:00","end":"2024-05-07 19:00:00"}]})"));
    ASSERT_NE(item, nullptr);
    const u64 t = Local(2024, 5, 4, 0, 0, 0);
    EXPECT_EQ(wScheduleV2Item_ProcessExcludeRange(item, t), nullptr);
    ASSERT_NE(wScheduleV2Item_ProcessExcludeRange(item, Local(2024, 5, 11, 23, 0, 0)), nullptr);
    EXPECT_EQ(wScheduleV2Item_ProcessExcludeRange(item, Local(2024, 5, 12, 0, 0, 0)), nullptr);
    EXPECT_STREQ(wScheduleV2Item_GetNextExcludeRange(item, t)->start.localDate, "2024-05-10");
    EXPECT_STREQ(wScheduleV2Item_GetLastExcludeRange(item, Local(2024, 5, 15, 0, 0, 0))->end.localDate, "2024-05-12");
    // On 2 May the range from the 1st to the 3rd is still running, so no range has ended yet.
    EXPECT_EQ(wScheduleV2Item_GetLastExcludeRange(item, Local(2024, 5, 2, 0, 0, 0)), nullptr);
    EXPECT_NE(wScheduleV2Item_ProcessExcludeEvent(item, Local(2024, 5, 8, 8, 0, 0)), nullptr);
    EXPECT_EQ(wScheduleV2Item_ProcessExcludeEvent(item, Local(2024, 5, 8, 8, 0, 1)), nullptr);
    EXPECT_STREQ(wScheduleV2Item_GetFirstMovedEvent(item, t)->move.localText, "2024-05-07 18:00:00");
    // At 19:00 the move of the 7th has just ended, so the one after it is given.
    EXPECT_STREQ(wScheduleV2Item_GetFirstMovedEvent(item, Local(2024, 5, 7, 19, 0, 0))->move.localText,
                 "2024-05-09 14:00:00");
    EXPECT_EQ(wScheduleV2Item_DaysGetIntFromStr("sat"), 6);
    // Day names are matched with their letter case. The month is spelt okt, and oct gives -1,
    // which is why a range with oct is dropped when an item is read.
    EXPECT_EQ(wScheduleV2Item_DaysGetIntFromStr("Sat"), -1);
    EXPECT_EQ(wScheduleV2Item_MonthGetIntFromStr("okt"), 10);
    EXPECT_EQ(wScheduleV2Item_MonthGetIntFromStr("oct"), -1);
}

}  // namespace
