#include "VanuCore/data/DateTime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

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

// The zone cache against libc itself, around the offset changes of zones with
// a rule text, summer time, half-hour summer time, winter as the saving time,
// and none. (Not a skipped day: there glibc's mktime answers by its history.)
namespace {

struct Converted {
    DateTime view;
    int rc;
};

std::string Differs(const Converted& a, const Converted& b) {
    const DateTime& x = a.view;
    const DateTime& y = b.view;
    auto tmText = [](const struct tm& t) {
        char s[160];
        snprintf(s, sizeof(s), "%d-%d-%d %d:%d:%d w%d y%d dst%d off%ld %s", t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour,
                 t.tm_min, t.tm_sec, t.tm_wday, t.tm_yday, t.tm_isdst, (long)t.tm_gmtoff,
                 t.tm_zone != nullptr ? t.tm_zone : "-");
        return std::string(s);
    };
    const std::string l = std::to_string(a.rc) + " " + std::to_string(x.epoch) + " " + x.localText + "|" +
                          x.localDate + "|" + x.localTime + " " + x.utcText + "|" + x.utcDate + "|" + x.utcTime +
                          " " + tmText(x.localTm) + " " + tmText(x.utcTm);
    const std::string r = std::to_string(b.rc) + " " + std::to_string(y.epoch) + " " + y.localText + "|" +
                          y.localDate + "|" + y.localTime + " " + y.utcText + "|" + y.utcDate + "|" + y.utcTime +
                          " " + tmText(y.localTm) + " " + tmText(y.utcTm);
    return l == r ? std::string() : l + "\n  vs libc " + r;
}

// Instants from epoch and from local fields, each way.
struct Sample {
    std::vector<Converted> set;
    std::vector<i64> local;
};

Sample Convert(const std::vector<i64>& instants, const std::vector<struct tm>& fields) {
    Sample out;
    for (i64 s : instants) {
        Converted c{};
        c.rc = DateTime_SetEpoch(&c.view, (u64)s);
        out.set.push_back(c);
    }
    for (const struct tm& f : fields) out.local.push_back(DateTime_LocalSeconds(&f));
    return out;
}

bool ZoneKnown(const char* zone) {
    if (zone[0] != ':' && strchr(zone, '/') == nullptr) return true;
    const std::string path = std::string("/usr/share/zoneinfo/") + (zone[0] == ':' ? zone + 1 : zone);
    FILE* f = fopen(path.c_str(), "rb");
    if (f != nullptr) fclose(f);
    return f != nullptr;
}

TEST(DateTimeZoneCache, GivesLibcResultsAroundOffsetChanges) {
    const char* zones[] = {"CET-1CEST,M3.5.0,M10.5.0/3", "America/New_York", "Australia/Lord_Howe",
                           "Europe/Dublin", "UTC", "<+0530>-5:30"};
    for (const char* zone : zones) {
        if (!ZoneKnown(zone)) continue;
        ScopedTimeZone tz(zone);
        // Offset changes from 2020 to 2026, found hour by hour through libc.
        std::vector<i64> changes;
        long last = 0;
        for (i64 s = 1577836800; s < 1767225600; s += 3600) {
            const time_t t = (time_t)s;
            struct tm tm;
            ASSERT_NE(localtime_r(&t, &tm), nullptr);
            if (s > 1577836800 && tm.tm_gmtoff != last) changes.push_back(s);
            last = tm.tm_gmtoff;
        }
        std::vector<i64> instants;
        std::vector<struct tm> fields;
        for (i64 change : changes) {
            for (i64 s = change - 2 * 86400; s < change + 2 * 86400; s += 17 * 60 + 13) instants.push_back(s);
            for (i64 s = change - 3600 - 2; s < change + 3600 + 2; s++)
                if ((s - change) % 900 <= 1 || (change - s) % 900 <= 1) instants.push_back(s);
        }
        for (i64 s = 0; s < 4102444800; s += 86400 * 37 + 3607) instants.push_back(s);  // 1970-2100, sparse
        for (i64 s : instants) {
            if (s % 5 != 0) continue;
            // The local fields of an instant and of the same wall clock an hour on: gaps and folds included.
            const time_t t = (time_t)s;
            struct tm tm;
            if (gmtime_r(&t, &tm) == nullptr) continue;
            fields.push_back(tm);
            tm.tm_min += 61;
            fields.push_back(tm);
            tm.tm_mday += 40;  // out of range, as days are added
            fields.push_back(tm);
        }
        const Sample fast = Convert(instants, fields);
        DateTime_UseZoneCache(false);
        const Sample plain = Convert(instants, fields);
        DateTime_UseZoneCache(true);
        int failures = 0;
        for (size_t i = 0; i < instants.size() && failures < 5; i++) {
            const std::string d = Differs(fast.set[i], plain.set[i]);
            if (!d.empty()) failures++;
            EXPECT_EQ(d, "") << zone << " at " << instants[i];
        }
        for (size_t i = 0; i < fields.size() && failures < 5; i++) {
            if (fast.local[i] != plain.local[i]) failures++;
            EXPECT_EQ(fast.local[i], plain.local[i])
                << zone << " fields " << fields[i].tm_year << "-" << fields[i].tm_mon << "-" << fields[i].tm_mday
                << " " << fields[i].tm_hour << ":" << fields[i].tm_min << ":" << fields[i].tm_sec;
        }
    }
}

TEST(DateTimeZoneCache, FollowsAChangeOfTimeZone) {
    const u64 instants[] = {1711846800, 1719792000, 1729990800};  // 2024: a March change, July, October
    const char* zones[] = {"CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0", "UTC0", "CET-1CEST,M3.5.0,M10.5.0/3"};
    for (const char* zone : zones) {
        ScopedTimeZone tz(zone);
        for (u64 s : instants) {
            Converted fast{};
            fast.rc = DateTime_SetEpoch(&fast.view, s);
            DateTime_UseZoneCache(false);
            Converted plain{};
            plain.rc = DateTime_SetEpoch(&plain.view, s);
            DateTime_UseZoneCache(true);
            EXPECT_EQ(Differs(fast, plain), "") << zone << " at " << s;
        }
    }
    // A new TZ text alone, without tzset, is read in as mktime would.
    ScopedTimeZone tz("UTC0");
    DateTime utc{};
    ASSERT_EQ(DateTime_SetEpoch(&utc, 1719792000), 0);
    EXPECT_STREQ(utc.localText, "2024-07-01 00:00:00");
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ASSERT_EQ(DateTime_SetEpoch(&utc, 1719792000), 0);
    EXPECT_STREQ(utc.localText, "2024-07-01 02:00:00");
}

}  // namespace
