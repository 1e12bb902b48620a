/*
 * Puts one schedule at a time through its whole life on disk: loading, evaluating, saving, event
 * logging and replacing its items. A typical test writes a file, opens it through the fixture,
 * moves the wall clock by hand and calls the work function, then compares the struct's fields with
 * what the files hold. The first work call after an open only arms the evaluation, so results are
 * read after a second call at least one second later. Reopening within a test replaces the open
 * schedule and so doubles as the check that a save can be read back.
 */
#include "VanuCore/data/wScheduleV2.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/data/ScheduleFixtures.h"

namespace schedule_test {
namespace {

class ScheduleFile_ : public ScheduleTest {
protected:
    // The schedule goes before the base fixture is torn down, while the environment it was opened
    // in still exists.
    void TearDown() override {
        wScheduleV2_Dispose(s_);
        ScheduleTest::TearDown();
    }
    // Closes whatever is open before loading, so a second call reads back what the first schedule
    // left on disk. The pointer is nulled in between, so a failed load cannot leave TearDown with
    // a schedule that is already disposed. Output order matters: "heat" is bit 0 (mask 1) and
    // "fan" bit 1 (mask 2), and the six unnamed rows are zero-filled.
    int Open(const char* id = kSchedule, const char* name = "Plan") {
        char names[8][33] = {"heat", "fan"};
        wScheduleV2_Dispose(s_);
        s_ = nullptr;
        return wScheduleV2_Initialize(nullptr, id, name, names, &s_);
    }
    // One evaluation a second later.
    void Second() {
        Advance(1000);
        wScheduleV2_Work(s_, clock_.monotonicMS);
    }
    // Returns the event lines without their CRLF. Text after the last CRLF is dropped, so a
    // half-written line shows up as a missing entry in the comparison.
    std::vector<std::string> EventLines() {
        std::vector<std::string> lines;
        const std::string text = ReadWholeFile(Path(kSchedule, ".events"));
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find("\r\n", at);
            if (end == std::string::npos) break;
            lines.push_back(text.substr(at, end - at));
            at = end + 2;
        }
        return lines;
    }
    // The time is in whole seconds, while the clock fixture counts milliseconds.
    std::string Line(u64 t, const char* word, const char* id) {
        return "1," + std::to_string(t) + "," + word + "," + id;
    }
    wScheduleV2* s_ = nullptr;
};

// Week item A (08:00-12:00, "heat") and once item B today 07:30-09:00 ("fan"):
// the earlier start is current, each switches its output, B's end leaves the file.
TEST_F(ScheduleFile_, EvaluationFollowsTheEarliestOccurrenceAndDropsEndedItems) {
    ASSERT_TRUE(WriteWholeFile(Path(kSchedule),
                               ScheduleFile(kSchedule, WeekItem(kItemA, kWeekdays, kMorning, R"(["heat"])") + "," +
                                                           OnceItem(kItemB, "2024-05-06", "07:30:00", "09:00:00",
                                                                    R"(["fan"])"))));
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(s_->items.count, 2);
    wScheduleV2_Work(s_, clock_.monotonicMS);  // arms only
    EXPECT_EQ(s_->hasCurrent, 0);

    // The times are seconds from the row's clock: at 07:00:01, B's 07:30 start is 1799 away and
    // its 09:00 end 7199. At 08:30 both items are active, so the mask is 1 + 2 = 3, yet B stays
    // current because 07:30 is before 08:00. A null current with -1 means none may be chosen; a
    // null current with 0 means the row leaves the choice to the checks after the loop.
    struct Step {
        int h, mi, s;
        u8 active, mask;
        i64 toStart, toEnd;
        const char* current;
        int items;
    } steps[] = {
        {7, 0, 1, 0, 0, 1799, 7199, kItemB, 2},
        {7, 45, 0, 1, 2, 0, 4500, kItemB, 2},
        {8, 30, 0, 1, 3, 0, 1800, kItemB, 2},
        {9, 0, 0, 0, 1, -1, -1, nullptr, 1},  // B ended: no choice in that evaluation
        {9, 0, 1, 1, 1, 0, 10799, kItemA, 1},
        {12, 0, 0, 0, 0, 0, 0, nullptr, 1},  // A's next occurrence is tomorrow
    };
    for (const Step& st : steps) {
        SetLocal(2024, 5, 6, st.h, st.mi, st.s);
        // Second() adds this second back, so the evaluation happens exactly at the row's time and
        // boundaries such as 09:00:00 are hit precisely.
        clock_.realtimeMS -= 1000;
        Second();
        SCOPED_TRACE(std::to_string(st.h) + ":" + std::to_string(st.mi) + ":" + std::to_string(st.s));
        EXPECT_EQ(s_->items.count, st.items);
        EXPECT_EQ(s_->outputsMask, st.mask);
        if (st.current == nullptr && st.toStart == -1) {
            EXPECT_EQ(s_->hasCurrent, 0);
            EXPECT_EQ(s_->current, nullptr);
            EXPECT_EQ(s_->secondsToStart, -1);
            continue;
        }
        // Only the 12:00 row gets here; its item count and mask have been compared above.
        if (st.current == nullptr) continue;
        ASSERT_NE(s_->current, nullptr);
        EXPECT_STREQ(s_->current->id.text, st.current);
        EXPECT_EQ(s_->active, st.active);
        EXPECT_EQ(s_->secondsToStart, st.toStart);
        EXPECT_EQ(s_->secondsToEnd, st.toEnd);
    }
    // At 12:00 A waits for tomorrow 08:00.
    ASSERT_NE(s_->current, nullptr);
    // From 12:00 to 08:00 the next day is 20 hours, or 72000 s.
    EXPECT_EQ(s_->secondsToStart, 20 * 3600);

    const std::vector<std::string> lines = EventLines();
    // Events carry the time of the evaluation that noticed the change, not the planned time: B
    // starts at 07:30 but is logged at 07:45, the first pass after it. The once item finishes with
    // "itemEnded" alone, while the week item, which will run again, gets "itemUnactivated".
    const std::vector<std::string> expected = {
        Line(Local(2024, 5, 6, 7, 45, 0), "itemActivated", kItemB),
        Line(Local(2024, 5, 6, 8, 30, 0), "itemActivated", kItemA),
        Line(Local(2024, 5, 6, 9, 0, 0), "itemEnded", kItemB),
        Line(Local(2024, 5, 6, 12, 0, 0), "itemUnactivated", kItemA),
    };
    EXPECT_EQ(lines, expected);
    // The file no longer holds B.
    const std::string file = ReadWholeFile(Path(kSchedule));
    EXPECT_NE(file.find(kItemA), std::string::npos);
    EXPECT_EQ(file.find(kItemB), std::string::npos);
}

// Disabling clears the choice and both countdowns but leaves the outputs as they were, so the mask
// stays 1. Clearing the flag is enough to get the item back on the next evaluation, without a
// reload.
TEST_F(ScheduleFile_, DisabledReportsNoCurrentAndKeepsTheMask) {
    ASSERT_TRUE(WriteWholeFile(Path(kSchedule), ScheduleFile(kSchedule, WeekItem(kItemA, kWeekdays, kMorning,
                                                                                   R"(["heat"])"))));
    ASSERT_EQ(Open(), 0);
    SetLocal(2024, 5, 6, 9, 0, 0);
    wScheduleV2_Work(s_, clock_.monotonicMS);
    Second();
    ASSERT_EQ(s_->outputsMask, 1);
    s_->disabled = 1;
    Second();
    EXPECT_EQ(s_->hasCurrent, 0);
    EXPECT_EQ(s_->secondsToStart, -1);
    EXPECT_EQ(s_->secondsToEnd, -1);
    EXPECT_EQ(s_->outputsMask, 1);
    s_->disabled = 0;
    Second();
    EXPECT_EQ(s_->hasCurrent, 1);
    EXPECT_EQ(s_->active, 1);
}

// A Calculating first item (no repeat data) never blocks the choice.
TEST_F(ScheduleFile_, OnlyItemsWithAnOccurrenceBecomeCurrent) {
    // Placed first in the file, so a choice made by position would pick it instead of A.
    const std::string plain = R"({"uuid":"0a1b2c3d-0000-4000-8000-00000000000c","title":"x","startDate":"2024-01-01"})";
    ASSERT_TRUE(WriteWholeFile(Path(kSchedule), ScheduleFile(kSchedule, plain + "," +
                                                                            WeekItem(kItemA, kWeekdays, kMorning))));
    ASSERT_EQ(Open(), 0);
    wScheduleV2_Work(s_, clock_.monotonicMS);
    Second();
    ASSERT_NE(s_->current, nullptr);
    EXPECT_STREQ(s_->current->id.text, kItemA);
    // One second past 07:00 leaves 3599 s until A starts at 08:00.
    EXPECT_EQ(s_->secondsToStart, 3599);
}

struct LoadCase {
    const char* name;
    std::string content;  // "-" for no file
    int rc;               // of wScheduleV2_Initialize
    bool asideBad;        // the old content moved to ".bad"
    bool untouched;       // the file is as it was
};

// Content that cannot be parsed is set aside and a fresh schedule takes its place, so opening
// succeeds. A newer version or an oversized file makes opening fail with -2 and stays untouched,
// because replacing it would lose data.
TEST_F(ScheduleFile_, LoadOutcomes) {
    const std::string good = ScheduleFile(kSchedule, WeekItem(kItemA, kWeekdays, kMorning));
    // The oversized case is valid JSON followed by spaces, so size alone is the reason for
    // refusing it.
    const LoadCase cases[] = {
        {"missing", "-", 0, false, false},
        {"empty", "", 0, true, false},
        {"truncated", good.substr(0, good.size() / 2), 0, true, false},
        {"newer version", ScheduleFile(kSchedule, "", 3), -2, false, true},
        {"too large", good + std::string(wScheduleV2_MaxFileBytes, ' '), -2, false, true},
        {"good", good, 0, false, true},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Leftovers of the previous case must go first, or an old ".bad" file could satisfy this
        // case's check.
        unlink(Path(kSchedule).c_str());
        unlink((Path(kSchedule) + ".bad").c_str());
        if (c.content != "-") {
            ASSERT_TRUE(WriteWholeFile(Path(kSchedule), c.content));
        }
        EXPECT_EQ(Open(), c.rc);
        if (c.asideBad) {
            EXPECT_EQ(ReadWholeFile(Path(kSchedule) + ".bad"), c.content);
        }
        if (c.untouched) {
            EXPECT_EQ(ReadWholeFile(Path(kSchedule)), c.content);
        }
        if (c.rc == 0 && !c.untouched) {
            // A fresh file that reads back, never an empty one.
            EXPECT_EQ(Open(), 0);
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test.
            EXPECT_EQ(ReadWholeFile(Path(kSchedule)).rfind("{\"version\":2,", 0), 0u);
        }
    }
}

// When the uuid inside the file differs from the one it is opened with, the opener's wins and is
// written back at once, while the items are kept.
TEST_F(ScheduleFile_, TheOpenersUuidNamesTheFile) {
    const char other[] = "99999999-0000-4000-8000-000000000000";
    ASSERT_TRUE(WriteWholeFile(Path(kSchedule), ScheduleFile(other, WeekItem(kItemA, kWeekdays, kMorning))));
    ASSERT_EQ(Open(), 0);
    EXPECT_STREQ(s_->id.text, kSchedule);
    const std::string file = ReadWholeFile(Path(kSchedule));
    EXPECT_NE(file.find(kSchedule), std::string::npos);
    EXPECT_EQ(file.find(other), std::string::npos);
    EXPECT_EQ(s_->items.count, 1);
}

TEST_F(ScheduleFile_, WrittenFileHoldsEscapedTextsAndReadsBack) {
    std::string item = WeekItem(kItemA, kWeekdays, kMorning);
    // The needle is 10 characters long and must be present: if it were not found, replace would
    // throw.
    item.replace(item.find("\"value\":0}"), 10, "\"value\":1e30}");
    ASSERT_TRUE(WriteWholeFile(Path(kSchedule), ScheduleFile(kSchedule, item)));
    ASSERT_EQ(Open(kSchedule, "Quote \" back \\ tab\t \xc3\xa5\xc3\xa4\xc3\xb6"), 0);
    wString_Set(&s_->name, "Quote \" back \\ tab\t \xc3\xa5\xc3\xa4\xc3\xb6");
    wString_Set(&s_->unit, "\x01\x1f");
    // JSON has no infinity, so this limit is expected back as 0, whereas the huge but finite
    // minimum must survive unchanged.
    s_->max = 1.0 / 0.0;
    s_->min = -1.1e49;  // more digits than an integer part reads
    ASSERT_EQ(wScheduleV2_Save(s_), 0);
    // Copied out because the next Open disposes the schedule that owns the text.
    const std::string name = s_->name.text;
    // The name given here must lose to the one stored in the file.
    ASSERT_EQ(Open(kSchedule, "other"), 0);
    EXPECT_EQ(std::string(s_->name.text), name);
    EXPECT_STREQ(s_->unit.text, "\x01\x1f");
    EXPECT_EQ(s_->max, 0.0);
    EXPECT_EQ(s_->min, -1.1e49);
    EXPECT_STREQ(s_->outputs[0].name, "heat");
    ASSERT_EQ(s_->items.count, 1);
    EXPECT_EQ(static_cast<wScheduleV2Item*>(s_->items.head->item)->value, 1e30);
}

TEST_F(ScheduleFile_, FailedSaveIsRetriedAfterAMinute) {
    ASSERT_EQ(Open(), 0);
    // A folder where the file should be: every save fails.
    ASSERT_EQ(unlink(Path(kSchedule).c_str()), 0);
    ASSERT_EQ(mkdir(Path(kSchedule).c_str(), 0755), 0);
    int saves = 0;
    const std::string log = CapturedOutput([&] {
        s_->needSave = 1;
        wScheduleV2_Work(s_, clock_.monotonicMS);
        // Tries come 60 s apart, so 125 s covers the third at 121 s and stops well before a fourth
        // at 181 s.
        for (int i = 0; i < 125; i++) Second();
    });
    for (size_t at = log.find("wScheduleV2_Save(" + std::string(kSchedule) + "): \r\n"); at != std::string::npos;
         at = log.find("wScheduleV2_Save(" + std::string(kSchedule) + "): \r\n", at + 1))
        saves++;
    EXPECT_EQ(saves, 3);  // at 1 s, 61 s and 121 s
    EXPECT_EQ(s_->needSave, 1);
}

TEST_F(ScheduleFile_, EventsFileRotatesAndKeepsWholeLines) {
    ASSERT_EQ(Open(), 0);
    // With a ten-digit time each line is 33 bytes, so 2500 of them make 82500 bytes, enough to
    // pass the size limit. The clock stands still, which makes all lines identical.
    for (int i = 0; i < 2500; i++) ASSERT_EQ(wScheduleV2_WriteEvent(s_, nullptr, 3), 0);
    struct stat older, current;
    ASSERT_EQ(stat(Path(kSchedule, ".events.1").c_str(), &older), 0);
    ASSERT_EQ(stat(Path(kSchedule, ".events").c_str(), &current), 0);
    // The file is moved aside only after it has grown past the limit, so the older one is larger
    // than the limit.
    EXPECT_GT(older.st_size, (off_t)wScheduleV2_MaxEventsBytes);
    EXPECT_LT(current.st_size, (off_t)wScheduleV2_MaxEventsBytes);
    const std::string line = Line(clock_.realtimeMS / 1000, "itemActivated", "NULL") + "\r\n";
    const std::string rotated = ReadWholeFile(Path(kSchedule, ".events.1"));
    // With equal lines, a size that divides evenly means that rotation cut none of them in two.
    EXPECT_EQ(rotated.size() % line.size(), 0u);
    EXPECT_EQ(rotated.substr(0, line.size()), line);
}

// Started at 1970 (the clock not yet set), then set to 2026, then a year on: no
// item is lost to the jumps.
TEST_F(ScheduleFile_, ClockJumpsDeleteNothing) {
    ASSERT_TRUE(WriteWholeFile(Path(kSchedule),
                               ScheduleFile(kSchedule, WeekItem(kItemA, kWeekdays, kMorning) + "," +
                                                           OnceItem(kItemB, "2026-06-01", "08:00:00", "09:00:00"))));
    g_SystemTimeMS_IsSet = 0;
    clock_.realtimeMS = 5000;
    ASSERT_EQ(Open(), 0);
    wScheduleV2_Work(s_, clock_.monotonicMS);
    // Removal takes two passes, as the end of this test shows, so three would be enough to lose an
    // item wrongly taken as ended.
    for (int i = 0; i < 3; i++) Second();
    EXPECT_EQ(s_->items.count, 2);
    g_SystemTimeMS_IsSet = 1;
    SetLocal(2026, 1, 10, 12, 0, 0);
    for (int i = 0; i < 3; i++) Second();
    EXPECT_EQ(s_->items.count, 2);
    ASSERT_NE(s_->current, nullptr);
    SetLocal(2027, 1, 10, 12, 0, 0);
    Second();
    // Found Ended right after the jump: kept until the next pass confirms it.
    EXPECT_EQ(s_->items.count, 2);
    // The second pass confirms that B's single date in June 2026 is over. A repeats every week and
    // therefore stays.
    Second();
    EXPECT_EQ(s_->items.count, 1);
    EXPECT_STREQ(static_cast<wScheduleV2Item*>(s_->items.head->item)->id.text, kItemA);
}

// The cases run in order on one schedule, each starting from the state the last one left. A
// refused request changes nothing, even when some of its items are good. A request without an
// items member keeps the items, while an empty array removes them all.
TEST_F(ScheduleFile_, WriteBuildsTheNewItemsFirst) {
    ASSERT_TRUE(WriteWholeFile(Path(kSchedule), ScheduleFile(kSchedule, WeekItem(kItemA, kWeekdays, kMorning))));
    ASSERT_EQ(Open(), 0);
    wScheduleV2_Work(s_, clock_.monotonicMS);
    Second();
    // A must be current before the writes, so that replacing the items removes the very item the
    // schedule points to.
    ASSERT_NE(s_->current, nullptr);
    wString failed;
    ASSERT_EQ(wString_Initialize(&failed, 8), 0);
    const std::string bad = R"({"uuid":"0a1b2c3d-0000-4000-8000-0000000000ff","title":"no start"})";
    struct Case {
        const char* name;
        std::string request;
        int rc;
        const char* failed;
        int items;
        const char* first;
    } cases[] = {
        {"version 1", R"({"version":1,"items":[]})", -3, "", 1, kItemA},
        {"one bad item", "{\"version\":2,\"items\":[" + OnceItem(kItemB, "2024-05-07", "08:00:00", "09:00:00") + "," +
                             bad + "]}",
         -3, "1", 1, kItemA},
        {"replaced", "{\"version\":2,\"items\":[" + OnceItem(kItemB, "2024-05-07", "08:00:00", "09:00:00") + "]}", 0,
         "", 1, kItemB},
        {"no items member", R"({"version":2,"name":"Renamed"})", 0, "", 1, kItemB},
        {"all removed", R"({"version":2,"items":[]})", 0, "", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wString_Clear(&failed);
        EXPECT_EQ(wScheduleV2_ApplyWrite(s_, c.request.c_str(), &failed), c.rc);
        EXPECT_STREQ(failed.text, c.failed);
        ASSERT_EQ(s_->items.count, c.items);
        if (c.first != nullptr) {
            EXPECT_STREQ(static_cast<wScheduleV2Item*>(s_->items.head->item)->id.text, c.first);
        }
        Second();  // a stale current item would be read here
    }
    EXPECT_STREQ(s_->name.text, "Renamed");
    wString_Dispose(&failed);
    // The reload shows that the accepted writes reached the file, and that the default name "Plan"
    // does not override the stored one.
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(s_->items.count, 0);
    EXPECT_STREQ(s_->name.text, "Renamed");
}

}  // namespace
}  // namespace schedule_test
