/*
 * Checks how an interval setting is read from JSON and how instants in milliseconds are mapped to
 * the start of their period and to the next boundary. Parsing yields a kind and a length: kind 0
 * uses the length, while kinds 1 to 4 follow the local calendar. The calendar tests therefore run
 * in a fixture that fixes the time zone, and their tables concentrate on daylight saving changes
 * and on month and year ends. One test chains both functions, feeding each boundary back in as the
 * next instant.
 */
#include "VanuCore/Libs/CalendarInterval.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "tests/support/TestSupport.h"

// Expected instants were computed with GNU date under
// TZ='CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00'.

namespace {

// Tests of calendar kinds must use this fixture: their expected instants are local midnights in
// this one zone and would be wrong under the zone of the host.
class CalendarIntervalTest : public ::testing::Test {
protected:
    // As a member it is built before the test body and destroyed after it, so the zone covers the
    // whole test.
    ScopedTimeZone zone_{kCentralEuropeTZ};
};

// Being u64, it makes products such as 1735686000 * S 64-bit; in 32 bits they would overflow.
constexpr u64 S = 1000;  // seconds to ms

TEST(CalendarInterval, ParseReadsIntegersAndKnownWords) {
    struct Case {
        json_t* value;  // owned here; null for a missing value
        int result;
        u32 kind;
        u64 length;
        const char* log;  // expected log line, null for none
    };
    // Each row creates its own JSON value, which the loop releases after use. Only the integer
    // form sets a length, and only the four words set a kind. Matching is case-sensitive, and the
    // name "fixed" is refused although it is the type name of kind 0.
    const Case cases[] = {
        {json_integer(900000), 0, 0, 900000, nullptr},
        {json_integer(0), 0, 0, 0, nullptr},
        {json_string("daily"), 0, 1, 0, nullptr},
        {json_string("weekly"), 0, 2, 0, nullptr},
        {json_string("monthly"), 0, 3, 0, nullptr},
        {json_string("yearly"), 0, 4, 0, nullptr},
        {nullptr, 0, 0, 0, nullptr},
        {json_string("hourly"), -3, 0, 0, "CalendarInterval_Parse: Unknown interval string 'hourly'\r\n"},
        {json_string("fixed"), -3, 0, 0, "CalendarInterval_Parse: Unknown interval string 'fixed'\r\n"},
        {json_string("Daily"), -3, 0, 0, "CalendarInterval_Parse: Unknown interval string 'Daily'\r\n"},
        {json_null(), -4, 0, 0, "CalendarInterval_Parse: Interval must be integer or string\r\n"},
        {json_true(), -4, 0, 0, "CalendarInterval_Parse: Interval must be integer or string\r\n"},
        {json_real(900000.0), -4, 0, 0, "CalendarInterval_Parse: Interval must be integer or string\r\n"},
        {json_object(), -4, 0, 0, "CalendarInterval_Parse: Interval must be integer or string\r\n"},
        {json_integer(-900000), -5, 0, 0, "CalendarInterval_Parse: Interval must not be negative"},
    };
    for (const auto& c : cases) {
        // 99 is a value no row expects, so the checks below prove that both outputs are written,
        // and reset to 0 when parsing fails.
        u32 kind = 99;
        u64 length = 99;
        testing::internal::CaptureStdout();
        EXPECT_EQ(CalendarInterval_Parse(c.value, &kind, &length), c.result);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(length, c.length);
        // The log is searched for the text rather than compared whole, so a prefix or a line end
        // around it does not matter.
        if (c.log != nullptr) {
            EXPECT_NE(out.find(c.log), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, "");
        }
        // Jansson ignores a null pointer here, so the row for a missing value needs no special
        // case.
        json_decref(c.value);
    }
    u32 kind = 0;
    u64 length = 0;
    // The value itself is valid, so -1 can come only from the null output pointer.
    json_t* v = json_integer(1);
    EXPECT_EQ(CalendarInterval_Parse(v, nullptr, &length), -1);
    EXPECT_EQ(CalendarInterval_Parse(v, &kind, nullptr), -1);
    json_decref(v);
}

TEST(CalendarInterval, TypeNames) {
    // The index is the kind. Entries 5 and 6 lie past the last known kind and must give a name,
    // not a null pointer.
    const char* const names[] = {"fixed", "daily", "weekly", "monthly", "yearly", "unknown", "unknown"};
    for (u32 k = 0; k < 7; k++) EXPECT_STREQ(CalendarInterval_TypeName(k), names[k]);
    EXPECT_STREQ(CalendarInterval_TypeName(0xFFFFFFFFu), "unknown");
}

TEST(CalendarInterval, FixedIntervalsCountFromTheEpochInAnyZone) {
    // 2024-05-10 14:03:07.250 UTC lies in the quarter hour from 14:00 UTC.
    EXPECT_EQ(CalendarInterval_AlignStart(0, 900000, 1715349787250ull), 1715349600000ull);
    // The input is itself a boundary, and the result is the following one, 900000 ms later, not
    // the same instant again.
    EXPECT_EQ(CalendarInterval_NextBoundary(0, 900000, 1715349600000ull), 1715350500000ull);
    // A length of 0 has no periods to count, so both functions return the instant unchanged
    // instead of dividing by zero.
    EXPECT_EQ(CalendarInterval_AlignStart(0, 0, 1715349787250ull), 1715349787250ull);
    EXPECT_EQ(CalendarInterval_NextBoundary(0, 0, 1715349787250ull), 1715349787250ull);
    // Kinds above the table behave as fixed for the next boundary, as identity for aligning.
    EXPECT_EQ(CalendarInterval_NextBoundary(7, 5000, 1715349787250ull), 1715349792250ull);
    // The two differ for kind 7: the next boundary is the instant plus 5000, with no rounding to a
    // multiple of 5000, while aligning ignores the length.
    EXPECT_EQ(CalendarInterval_AlignStart(7, 5000, 1715349787250ull), 1715349787250ull);
}

TEST_F(CalendarIntervalTest, AlignStartFindsTheLocalPeriodStart) {
    struct Case {
        u32 kind;
        u64 instant;
        u64 start;
        const char* what;
    };
    // Weeks start on Monday, so a Sunday belongs to the week begun six days before. Offsets are
    // taken at the period start, not at the instant: noon on 2024-03-31 lies only 39600 s, or 11
    // hours, after its midnight.
    const Case cases[] = {
        {1, 1715349787 * S + 250, 1715292000 * S, "2024-05-10 16:03:07.250 -> 2024-05-10 00:00"},
        {1, 1715292000 * S, 1715292000 * S, "local midnight stays"},
        {1, 1711879200 * S, 1711839600 * S, "2024-03-31 12:00 CEST -> 00:00 CET"},
        {2, 1715518800 * S, 1714946400 * S, "Sunday 2024-05-12 15:00 -> Monday 2024-05-06"},
        {2, 1714982400 * S, 1714946400 * S, "Monday 2024-05-06 10:00 -> 00:00"},
        {2, 1711879200 * S, 1711321200 * S, "Sunday 2024-03-31 CEST -> Monday 2024-03-25 CET"},
        {2, 1712037600 * S, 1711922400 * S, "Tuesday 2024-04-02 -> Monday 2024-04-01"},
        {2, 1735711200 * S, 1735513200 * S, "Wednesday 2025-01-01 -> Monday 2024-12-30"},
        {3, 1711872000 * S, 1709247600 * S, "2024-03-31 10:00 CEST -> 2024-03-01 CET"},
        {4, 1715349787 * S, 1704063600 * S, "2024-05-10 -> 2024-01-01"},
        {4, 1735685999 * S, 1704063600 * S, "2024-12-31 23:59:59 -> 2024-01-01"},
    };
    for (const auto& c : cases) EXPECT_EQ(CalendarInterval_AlignStart(c.kind, 0, c.instant), c.start) << c.what;
}

TEST_F(CalendarIntervalTest, NextBoundaryFindsTheFollowingLocalPeriod) {
    struct Case {
        u32 kind;
        u64 instant;
        u64 next;
        const char* what;
    };
    // The weekly step goes to midnight seven days after the instant's own day, so Wednesday leads
    // to Wednesday; a caller who wants Mondays must align first. Monthly and yearly steps go to
    // the first day of the next month or year, so 31 January cannot skip February.
    const Case cases[] = {
        {1, 1715292000 * S, 1715378400 * S, "midnight -> next midnight"},
        {1, 1715349787 * S + 250, 1715378400 * S, "afternoon -> next midnight"},
        {1, 1711839600 * S, 1711922400 * S, "2024-03-31 -> 2024-04-01: a 23-hour day"},
        {1, 1729980000 * S, 1730070000 * S, "2024-10-27 -> 2024-10-28: a 25-hour day"},
        {2, 1715155200 * S, 1715724000 * S, "Wednesday 2024-05-08 10:00 -> 2024-05-15 00:00"},
        {3, 1706691600 * S, 1706742000 * S, "31 January 10:00 -> 1 February"},
        {3, 1734253200 * S, 1735686000 * S, "15 December -> 1 January next year"},
        {4, 1715349787 * S, 1735686000 * S, "2024-05-10 -> 2025-01-01"},
        {4, 1704063600 * S, 1735686000 * S, "2024-01-01 -> 2025-01-01"},
    };
    for (const auto& c : cases) EXPECT_EQ(CalendarInterval_NextBoundary(c.kind, 0, c.instant), c.next) << c.what;
    EXPECT_EQ(1711922400 - 1711839600, 23 * 3600);
    EXPECT_EQ(1730070000 - 1729980000, 25 * 3600);
}

TEST_F(CalendarIntervalTest, SteppingDailyBoundariesCrossesBothDaylightSavingChanges) {
    // From 2024-03-30 00:00 CET every boundary is a local midnight; the one
    // after 31 March is 23 hours on, the one after 27 October 25 hours on.
    u64 t = CalendarInterval_AlignStart(1, 0, 1711796400 * S);
    int short_days = 0, long_days = 0, days = 0;
    while (t < 1730070000 * S) {
        const u64 next = CalendarInterval_NextBoundary(1, 0, t);
        // Must be an ASSERT: a boundary that failed to advance would keep this loop running for
        // ever.
        ASSERT_GT(next, t);
        const u64 hours = (next - t) / 3600000u;
        if (hours == 23) short_days++;
        if (hours == 25) long_days++;
        EXPECT_TRUE(hours >= 23 && hours <= 25) << t;
        // A boundary must already be the start of its own period, which ties the two functions
        // together.
        EXPECT_EQ(CalendarInterval_AlignStart(1, 0, next), next);
        t = next;
        days++;
    }
    EXPECT_EQ(t, 1730070000 * S);
    EXPECT_EQ(short_days, 1);
    EXPECT_EQ(long_days, 1);
    EXPECT_EQ(days, 212);  // 2024-03-30 .. 2024-10-28
}

TEST_F(CalendarIntervalTest, InstantsBeyondThePlatformClockGiveSafeResults) {
    // This is 2^64 - 16, printed in the log as 18446744073709551600.
    const u64 huge = 0xFFFFFFFFFFFFFFF0ull;
    testing::internal::CaptureStdout();
    const u64 next = CalendarInterval_NextBoundary(1, 0, huge);
    const u64 start = CalendarInterval_AlignStart(3, 0, huge);
    const std::string out = testing::internal::GetCapturedStdout();
    // The largest u64 stands for a boundary that is never reached, so a comparison with the
    // current time stays false.
    EXPECT_EQ(next, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_LE(start, huge);  // a month start where the platform reaches, else the instant
    EXPECT_NE(out.find("CalendarInterval_NextBoundary: Instant 18446744073709551600 out of range"), std::string::npos)
        << out;
}

}  // namespace
