#include "VanuCore/data/DateTime.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/TestSupport.h"

// Expected instants come from GNU date under
// TZ='CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00'.

namespace {

class DateTimeTest : public ::testing::Test {
protected:
    ScopedTimeZone zone_{kCentralEuropeTZ};
};

struct ParseCase {
    const char* text;
    int rc;
    u64 epoch;
    const char* localText;  // the parsed text itself
    const char* utcText;
};

TEST_F(DateTimeTest, ParsesByLength) {
    const ParseCase cases[] = {
        {"2024-05-01 08:00:00", 0, 1714543200, "2024-05-01 08:00:00", "2024-05-01 06:00:00"},
        {"2024-05-01 08:00", 0, 1714543200, "2024-05-01 08:00", "2024-05-01 06:00:00"},
        {"2024-03-01", 0, 1709247600, "2024-03-01 00:00:00", "2024-02-29 23:00:00"},
        {"08:00:00", 0, 25200, "1970-01-01 08:00:00", "1970-01-01 07:00:00"},
        // The spring gap moves forward by the gap; an autumn hour is its first occurrence.
        {"2024-03-31 02:30:00", 0, 1711848600, "2024-03-31 02:30:00", "2024-03-31 01:30:00"},
        {"2024-10-27 02:15:00", 0, 1729988100, "2024-10-27 02:15:00", "2024-10-27 00:15:00"},
        // Out-of-range fields roll over through the calendar.
        {"2023-02-30", 0, 1677711600, "2023-02-30 00:00:00", "2023-03-01 23:00:00"},
        // Texts are kept in the fixed layout, so they read back as written.
        {"2024-5-1 08:00:0000", 0, 1714543200, "2024-05-01 08:00:00", "2024-05-01 06:00:00"},
        {"8:00:001", 0, 25201, "1970-01-01 08:00:01", "1970-01-01 07:00:01"},
        // 1970-01-01 written out reads as its time alone does: before the epoch here, 0.
        {"1970-01-01 00:20:00", 0, 0, "1970-01-01 00:20:00", "1970-01-01 00:00:00"},
        {"1970-01-01 00:20", 0, 0, "1970-01-01 00:20", "1970-01-01 00:00:00"},
        {"1970-01-01", 0, 0, "1970-01-01 00:00:00", "1970-01-01 00:00:00"},
        {"1970-01-01 02:00:00", 0, 3600, "1970-01-01 02:00:00", "1970-01-01 01:00:00"},
        {"2024-05-0 0:9800:00", -2, 0, "", ""},
        {"2024-05-01x08:00:00", -2, 0, "", ""},
        {"2024-05-01 xx:00", -2, 0, "", ""},
        {"2024-0x-01", -3, 0, "", ""},
        {"08:xx:00", -4, 0, "", ""},
        {"2024-05-1", -1, 0, "", ""},
        {"", -1, 0, "", ""},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        DateTime dt;
        ASSERT_EQ(DateTime_Parse(&dt, c.text), c.rc);
        if (c.rc != 0) continue;
        EXPECT_EQ(dt.epoch, c.epoch);
        EXPECT_STREQ(dt.localText, c.localText);
        EXPECT_STREQ(dt.utcText, c.utcText);
        EXPECT_EQ(std::string(dt.utcDate) + " " + dt.utcTime, c.utcText);
    }
}

TEST_F(DateTimeTest, TimeOfDayBeforeTheEpochStillParses) {
    // 00:30 on 1970-01-01 in this zone is 23:30 UTC the day before.
    DateTime dt;
    ASSERT_EQ(DateTime_Parse(&dt, "00:30:00"), 0);
    EXPECT_STREQ(dt.localTime, "00:30:00");
    EXPECT_EQ(dt.localTm.tm_hour, 0);
    EXPECT_EQ(dt.localTm.tm_min, 30);
}

TEST_F(DateTimeTest, SetEpochFormatsBothViews) {
    DateTime dt;
    ASSERT_EQ(DateTime_SetEpoch(&dt, 1729988100), 0);
    EXPECT_STREQ(dt.localText, "2024-10-27 02:15:00");
    EXPECT_STREQ(dt.localDate, "2024-10-27");
    EXPECT_STREQ(dt.localTime, "02:15:00");
    EXPECT_STREQ(dt.utcText, "2024-10-27 00:15:00");
    EXPECT_EQ(dt.localTm.tm_isdst, 1);
    if (sizeof(time_t) < 8) {
        // The field's C library has a 64-bit time_t; a 32-bit one refuses what it cannot show.
        EXPECT_EQ(DateTime_SetEpoch(&dt, 4294967295ull), -3);
        return;
    }
    ASSERT_EQ(DateTime_SetEpoch(&dt, 4294967295ull), 0);
    EXPECT_STREQ(dt.utcText, "2106-02-07 06:28:15");
}

TEST_F(DateTimeTest, AddDaysKeepsTheLocalTimeOverDaylightSavingChanges) {
    struct {
        u64 from, to;
        int days;
    } cases[] = {
        {1711796400, 1711879200, 1},   // 2024-03-30 12:00 -> 03-31 12:00 (23 h)
        {1729936800, 1730026800, 1},   // 2024-10-26 12:00 -> 10-27 12:00 (25 h)
        {1730026800, 1729936800, -1},
    };
    for (const auto& c : cases) {
        DateTime dt;
        ASSERT_EQ(DateTime_SetEpoch(&dt, c.from), 0);
        ASSERT_EQ(DateTime_AddDays(&dt, c.days), 0);
        EXPECT_EQ(dt.epoch, c.to);
        EXPECT_STREQ(dt.localTime, "12:00:00");
    }
}

TEST_F(DateTimeTest, SetKeepsNegativeFieldsAndNormalises) {
    DateTime dt;
    ASSERT_EQ(DateTime_New(&dt, 2023, 2, 30, 0, 0, 0), 0);
    EXPECT_STREQ(dt.localText, "2023-03-02 00:00:00");
    ASSERT_EQ(DateTime_Set(&dt, -1, -1, -1, 8, -1, -1), 0);
    EXPECT_STREQ(dt.localText, "2023-03-02 08:00:00");
    ASSERT_EQ(DateTime_Set(&dt, 1899, -1, -1, -1, -1, -1), 0);  // years before 1900 are ignored
    EXPECT_STREQ(dt.localText, "2023-03-02 08:00:00");
    ASSERT_EQ(DateTime_New(&dt, 2024, 3, 31, 2, 30, 0), 0);
    EXPECT_EQ(dt.epoch, 1711848600u);
}

}  // namespace
