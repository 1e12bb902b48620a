// Metric slots over small source series on the manual clock, checked slot by slot
// in the output file as its layout gives it; loading with its codes and lines; the
// output conversions.
#include "VanuCore/data/MetricsDefinition.h"

#include <gtest/gtest.h>

#include <cmath>

#include "VanuCore/com/ComMessage.h"

#include "tests/data/MetricsFixtures.h"

namespace {

// Metrics built with these ids appear in the log under the last four digits, 'm000a' for this one,
// so the lines of two metrics in one capture can be told apart.
constexpr char kA[] = "00000000-0000-4000-8000-00000000000a";
constexpr char kB[] = "00000000-0000-4000-8000-00000000000b";
constexpr char kC[] = "00000000-0000-4000-8000-00000000000c";

// 2024-03-04, a Monday without a clock change.
u64 T(int h, int mi) { return UTC(2024, 3, 4, h, mi); }

// Gives readings over the half-open range from .. to: the first lies on from, none lies on to.
// Each step adds rise, so Every(T(8, 0), T(13, 0), kMin) holds 300 readings valued 1 to 300, and
// the one at 09:59, 119 steps in, is 120. The step must not be 0, or the loop never ends.
std::map<u64, float> Every(u64 from, u64 to, u64 step, float first = 1.0f, float rise = 1.0f) {
    std::map<u64, float> m;
    float v = first;
    for (u64 t = from; t < to; t += step, v += rise) m[t] = v;
    return m;
}

// The first poll, at 10:07, falls inside the slot 10:00 .. 10:15, and that slot becomes the start
// of the output although the source begins at 09:00. From then on the series exists without
// values, and the slot is written by the poll that reaches its end.
TEST_F(MetricsTest, NewMetricStartsAtItsSlotAndWritesItAfterItsEnd) {
    ScopedTimeZone zone("UTC0");
    Sources({{"x", T(9, 0), 5 * kMin, {{T(10, 0), 1}, {T(10, 5), 2}, {T(10, 10), 3}, {T(10, 15), 4}}}});
    MetricsDefinition* d = Metric(MetricText(kA, "900000", "avg(x)", {{"x", "x"}}));
    Poll(T(10, 7), {d});
    ASSERT_TRUE(d->ready);
    layout::Series out = Out(d);
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.start, T(10, 0));
    EXPECT_EQ(out.interval, 900000u);
    EXPECT_TRUE(out.values.empty());
    PollEvery(T(10, 8), T(10, 14), kMin, {d});
    EXPECT_TRUE(Out(d).values.empty());
    Poll(T(10, 15), {d});
    out = Out(d);
    // A slot includes its start but not its end: (1 + 2 + 3) / 3 = 2. With the 4 read at 10:15
    // counted in, the result would be 2.5.
    ASSERT_EQ(out.values.size(), 1u);
    EXPECT_EQ(out.values[T(10, 0)], 2.0);
}

// Slot 10:00 lacks its 10:10 reading. The average makes do with what is there, (10 + 11) / 2 =
// 10.5, while delta also needs a reading from the slot's end on and waits for it. The wait lasts
// one interval past that end, to 10:30; then the slot is given up so that later ones can follow.
TEST_F(MetricsTest, AMissingSampleHoldsOnlyADeltaAndOnlyUntilTheNextBoundary) {
    ScopedTimeZone zone("UTC0");
    Sources({{"x", T(10, 0), 5 * kMin, {{T(10, 0), 10}, {T(10, 5), 11}}}});
    MetricsDefinition* avg = Metric(MetricText(kA, "900000", "avg(x)", {{"x", "x"}}));
    MetricsDefinition* delta = Metric(MetricText(kB, "900000", "delta(x)", {{"x", "x"}}));
    Poll(T(10, 1), {avg, delta});
    testing::internal::CaptureStdout();
    PollEvery(T(10, 15), T(10, 29), kMin, {avg, delta});
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Out(avg).values, (std::map<u64, double>{{T(10, 0), 10.5}}));
    EXPECT_TRUE(Out(delta).values.empty());
    // The held slot is still the next one, so waiting has neither skipped it nor stored a partial
    // difference of 11 - 10.
    EXPECT_EQ(delta->nextSlot, T(10, 0));
    testing::internal::CaptureStdout();
    Poll(T(10, 30), {avg, delta});
    Poll(T(10, 31), {avg, delta});
    log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Out(delta).values.empty());
    // Two polls pass the boundary, at 10:30 and 10:31, but the slot is given up once and reported
    // once.
    EXPECT_EQ(Count(log, "MetricsDefinition 'm000b': Slot starting at " + std::to_string(T(10, 0)) +
                             " cannot be evaluated (missing data); left empty\r\n"),
              1u);
    // Slot 10:15 has ended too and has no readings at all, so it is now the one being held, until
    // 10:45.
    EXPECT_EQ(delta->nextSlot, T(10, 15));
    // Past that, empty slots are passed and a later reading serves the slot it follows.
    Log("x", T(10, 50), 14);
    Log("x", T(11, 0), 15);
    // Slots 10:15 and 10:30 stay empty. Slot 10:45 opens with the 14 read at 10:50, and the 15
    // read exactly on its end closes it, so the poll at 11:00 can store 15 - 14 = 1.
    PollEvery(T(10, 45), T(11, 1), kMin, {delta});
    EXPECT_EQ(Out(delta).values, (std::map<u64, double>{{T(10, 45), 1.0}}));
}

// No reading falls into 10:15 .. 10:30. An average has no value there and holds the slot until
// 10:45, while a count does have one, 0, and stores it without waiting. Slot 10:30 shows that the
// hold costs the average nothing afterwards: (5 + 7) / 2 = 6.
TEST_F(MetricsTest, AnEmptySlotIsLeftEmptyPastTheNextBoundaryAndCountWritesZero) {
    ScopedTimeZone zone("UTC0");
    Sources({{"x", T(10, 0), 5 * kMin, {{T(10, 0), 1}, {T(10, 5), 3}, {T(10, 30), 5}, {T(10, 40), 7}}}});
    MetricsDefinition* avg = Metric(MetricText(kA, "900000", "avg(x)", {{"x", "x"}}));
    MetricsDefinition* count = Metric(MetricText(kB, "900000", "count(x)", {{"x", "x"}}));
    Poll(T(10, 1), {avg, count});
    testing::internal::CaptureStdout();
    PollEvery(T(10, 15), T(10, 44), kMin, {avg, count});
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Out(avg).values, (std::map<u64, double>{{T(10, 0), 2.0}}));
    EXPECT_EQ(Out(count).values, (std::map<u64, double>{{T(10, 0), 2.0}, {T(10, 15), 0.0}}));
    // The polls from 10:30 to 10:44 keep finding the average's slot without data, yet the waiting
    // line is printed once, not once per poll.
    EXPECT_EQ(Count(log, "cannot be evaluated yet"), 1u);
    testing::internal::CaptureStdout();
    PollEvery(T(10, 45), T(10, 50), kMin, {avg, count});
    log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Count(log, "MetricsDefinition 'm000a': Slot starting at " + std::to_string(T(10, 15)) +
                             " cannot be evaluated (missing data); left empty\r\n"),
              1u);
    EXPECT_EQ(Out(avg).values, (std::map<u64, double>{{T(10, 0), 2.0}, {T(10, 30), 6.0}}));
    EXPECT_EQ(Out(count).values, (std::map<u64, double>{{T(10, 0), 2.0}, {T(10, 15), 0.0}, {T(10, 30), 2.0}}));
}

// Each one-minute slot holds a single reading, worth the minutes since 08:00 plus one, so a slot
// filled from the wrong minute would show in its value.
TEST_F(MetricsTest, ARestartComputesEveryMissedSlotOnceInOrder64PerPoll) {
    ScopedTimeZone zone("UTC0");
    Sources({{"x", T(8, 0), kMin, Every(T(8, 0), T(13, 0), kMin)}});
    const std::string text = MetricText(kA, "60000", "max(x)", {{"x", "x"}});
    MetricsDefinition* d = Metric(text);
    // PollEvery includes its end time: the poll at 09:59 fixes the first slot and the one at 10:00
    // completes it.
    PollEvery(T(9, 59), T(10, 0), kMin, {d});
    EXPECT_EQ(Out(d).values, (std::map<u64, double>{{T(9, 59), 120.0}}));
    Drop(d);

    // The output id is derived from the metric id alone, so the new definition finds the series
    // its predecessor wrote and goes on after the newest slot in it.
    d = Metric(text);  // two hours later
    testing::internal::CaptureStdout();
    Poll(T(12, 0), {d});
    std::string log = testing::internal::GetCapturedStdout();
    // The slots from 10:00 to 11:59 are missing, 120 in all. One poll writes no more than 64 of
    // them, oldest first, which is why 10:00 must be among them and 09:59, already stored, must
    // not.
    EXPECT_EQ(Count(log, "Wrote slot"), 64u);
    EXPECT_EQ(log.find("Wrote slot starting at " + std::to_string(T(9, 59))), std::string::npos);
    EXPECT_NE(log.find("Wrote slot starting at " + std::to_string(T(10, 0)) + ": 121.0"), std::string::npos);
    testing::internal::CaptureStdout();
    Poll(T(12, 0), {d});
    Poll(T(12, 0), {d});
    log = testing::internal::GetCapturedStdout();
    // 120 - 64 = 56 slots are left, and the two further polls together write exactly those, none
    // twice. The wall clock stands still meanwhile, so no new slot comes due.
    EXPECT_EQ(Count(log, "Wrote slot"), 56u);
    layout::Series out = Out(d);
    ASSERT_EQ(out.values.size(), 121u);
    // Moving t along with the sorted map finds gaps as well as wrong values: 121 slots a minute
    // apart, from 120 at 09:59 to 240 at 11:59.
    u64 t = T(9, 59);
    for (const auto& [slot, v] : out.values) {
        EXPECT_EQ(slot, t);
        EXPECT_EQ(v, 120.0 + static_cast<double>((slot - T(9, 59)) / kMin));
        t += kMin;
    }
}

// The source has 96 readings a day from 1 March on, but the first poll comes on the 3rd, so the
// 1st and 2nd are not computed. After the restart, the poll on the 6th at 00:30 makes up the 4th
// and the 5th, the two whole days that have ended since.
TEST_F(MetricsTest, ADailyMetricResumesAfterItsLastStoredDay) {
    ScopedTimeZone zone("UTC0");
    Sources({{"x", UTC(2024, 3, 1), 15 * kMin, Every(UTC(2024, 3, 1), UTC(2024, 3, 8), 15 * kMin)}});
    const std::string text = MetricText(kA, R"("daily")", "count(x)", {{"x", "x"}});
    MetricsDefinition* d = Metric(text);
    Poll(UTC(2024, 3, 3, 12), {d});
    Poll(UTC(2024, 3, 4, 0, 30), {d});
    EXPECT_EQ(Out(d).values, (std::map<u64, double>{{UTC(2024, 3, 3), 96.0}}));
    Drop(d);
    d = Metric(text);
    testing::internal::CaptureStdout();
    Poll(UTC(2024, 3, 6, 0, 30), {d});
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Count(log, "Wrote slot"), 2u);
    EXPECT_EQ(Out(d).values,
              (std::map<u64, double>{{UTC(2024, 3, 3), 96.0}, {UTC(2024, 3, 4), 96.0}, {UTC(2024, 3, 5), 96.0}}));
}

struct DstCase {
    const char* zone;
};

class MetricsDst : public MetricsTest, public testing::WithParamInterface<DstCase> {};

// Each local day in its own stored slot, keyed by its date, across both changes.
TEST_P(MetricsDst, DailyCountsFollowTheLocalDay) {
    // The zone has to be in force before the Local calls below, as they turn local dates into UTC
    // times by it.
    ScopedTimeZone zone(GetParam().zone);
    Sources({{"s", Local(2024, 3, 29), 15 * kMin, Every(Local(2024, 3, 29), Local(2024, 4, 3), 15 * kMin)},
             {"a", Local(2024, 10, 25), 15 * kMin, Every(Local(2024, 10, 25), Local(2024, 10, 30), 15 * kMin)}});
    // Polling once an hour matches the step of the PollEvery calls and keeps the walk over several
    // days short.
    MetricsDefinition* spring = Metric(MetricText(kA, R"("daily")", "count(x)", {{"x", "s"}}, R"(,"pollInterval":3600000)"));
    MetricsDefinition* autumn = Metric(MetricText(kB, R"("daily")", "count(x)", {{"x", "a"}}, R"(,"pollInterval":3600000)"));
    PollEvery(Local(2024, 3, 29, 0, 5), Local(2024, 4, 2, 1, 0), 3600000, {spring});
    PollEvery(Local(2024, 10, 26, 0, 5), Local(2024, 10, 29, 1, 0), 3600000, {autumn});
    // The key is midnight UTC of the local date, not the moment the day began. In the CET zone 31
    // March begins at 23:00 UTC on the 30th and lasts 23 hours, which gives 23 * 4 = 92 readings,
    // yet it is stored under 31 March 00:00 UTC. So the keys stay 24 hours apart whatever the
    // length of the day.
    EXPECT_EQ(Out(spring).values, (std::map<u64, double>{{UTC(2024, 3, 29), 96.0},
                                                         {UTC(2024, 3, 30), 96.0},
                                                         {UTC(2024, 3, 31), 92.0},
                                                         {UTC(2024, 4, 1), 96.0}}));
    // 27 October has 25 hours, hence 25 * 4 = 100 readings.
    EXPECT_EQ(Out(autumn).values,
              (std::map<u64, double>{{UTC(2024, 10, 26), 96.0}, {UTC(2024, 10, 27), 100.0}, {UTC(2024, 10, 28), 96.0}}));
    // The views name each slot by its local start.
    json_t* details = MetricsDefinition_ToDetailsJSON(spring, 10);
    json_t* history = json_object_get(details, "history");
    // The history runs from the newest slot back, so entry 0 is 1 April and entry 1 the short day.
    // The limit of 10 is above the four stored slots and cuts nothing.
    ASSERT_EQ(json_array_size(history), 4u);
    // In the CET zone 1 April starts at 22:00 UTC on 31 March, two hours before the key the slot
    // is stored under; a view that passed the key on unchanged would fail here.
    EXPECT_EQ(json_integer_value(json_object_get(json_array_get(history, 0), "time")), static_cast<json_int_t>(Local(2024, 4, 1)));
    EXPECT_EQ(json_integer_value(json_object_get(json_array_get(history, 1), "time")), static_cast<json_int_t>(Local(2024, 3, 31)));
    EXPECT_EQ(json_real_value(json_object_get(json_array_get(history, 1), "value")), 92.0);
    json_decref(details);
}

// In these POSIX zone strings M3.5.0 and M10.5.0 are the last Sundays of March and October, and a
// number after the slash replaces the default hour of 02:00. Both zones change at 01:00 UTC. They
// differ in winter, when local midnight is the UTC key itself in the second zone but an hour
// before it in the first.
INSTANTIATE_TEST_SUITE_P(Zones, MetricsDst,
                         testing::Values(DstCase{"CET-1CEST,M3.5.0,M10.5.0/3"}, DstCase{"GMT0BST,M3.5.0/1,M10.5.0"}));

// A source slot is not split over two output slots. Ten-minute readings at 10:00 and 10:10 both
// count in slot 10:00, though the second lasts until 10:20, which leaves only the 10:20 one for
// slot 10:15; hence the pattern 2, 1, 2, 1.
TEST_F(MetricsTest, AStraddlingSourceSlotCountsInTheSlotItStartsIn) {
    ScopedTimeZone zone("UTC0");
    const u64 seven = 7 * kMin;
    // Rounds midnight of 1 March down to a multiple of seven minutes, which is 23:55 on 29
    // February. The first source slot therefore straddles midnight and must not count in 1 March.
    // As 1440 is no multiple of 7, the grid also shifts against midnight from day to day, and a
    // day holds 205 or 206 starts.
    const u64 from = UTC(2024, 3, 1) - UTC(2024, 3, 1) % seven;
    Sources({{"ten", T(10, 0), 10 * kMin, Every(T(10, 0), T(11, 30), 10 * kMin)},
             {"seven", from, seven, Every(from, UTC(2024, 3, 5), seven)}});
    MetricsDefinition* q = Metric(MetricText(kA, "900000", "count(x)", {{"x", "ten"}}));
    MetricsDefinition* day = Metric(MetricText(kB, R"("daily")", "count(x)", {{"x", "seven"}}));
    Poll(T(10, 1), {q});
    Poll(T(11, 0), {q});
    EXPECT_EQ(Out(q).values,
              (std::map<u64, double>{{T(10, 0), 2.0}, {T(10, 15), 1.0}, {T(10, 30), 2.0}, {T(10, 45), 1.0}}));
    Poll(UTC(2024, 3, 1, 12), {day});
    Poll(UTC(2024, 3, 4, 0, 30), {day});
    layout::Series out = Out(day);
    ASSERT_EQ(out.values.size(), 3u);
    double total = 0;
    for (const auto& [slot, v] : out.values) {
        u64 expected = 0;  // source slot starts inside the day
        for (u64 t = from; t < UTC(2024, 3, 5); t += seven)
            if (t >= slot && t < slot + 86400000) expected++;
        EXPECT_EQ(v, static_cast<double>(expected)) << slot;
        total += v;
    }
    // The sum over the three days is compared with a separate count of the starts from 1 to 3
    // March, so a reading lost or counted twice at a midnight shows even if the days look right
    // one by one.
    u64 all = 0;
    for (u64 t = from; t < UTC(2024, 3, 4); t += seven)
        if (t >= UTC(2024, 3, 1)) all++;
    EXPECT_EQ(total, static_cast<double>(all));
}

// The second half moves the clock a year ahead in one step. 365 days are then due, 2 May 2024 to 1
// May 2025, but only the newest 31 are computed: 1 April to 1 May 2025. With the slot stored
// before, the series holds 32 values.
TEST_F(MetricsTest, NothingRunsBeforeTheClockIsValidAndAJumpComputes31Days) {
    ScopedTimeZone zone("UTC0");
    Sources({{"x", UTC(2024, 5, 1), 15 * kMin, {{UTC(2024, 5, 1), 1}}}});
    MetricsDefinition* d = Metric(MetricText(kA, R"("daily")", "count(x)", {{"x", "x"}}));
    // The flag is global, so it is set again below before the polls that have to compute. Had the
    // metric started under this clock, its series would begin in June 2025 and the slot of 1 May
    // 2024 could not be stored.
    g_SystemTimeMS_IsSet = 0;
    Poll(UTC(2025, 6, 1), {d});  // neither set nor past the build date
    EXPECT_FALSE(d->ready);
    struct stat st;
    EXPECT_NE(stat(("TS/" + OutputUUID(d) + ".ts").c_str(), &st), 0);
    g_SystemTimeMS_IsSet = 1;
    Poll(UTC(2024, 5, 1, 12), {d});
    Poll(UTC(2024, 5, 2, 0, 30), {d});
    EXPECT_EQ(Out(d).values, (std::map<u64, double>{{UTC(2024, 5, 1), 1.0}}));
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; i++) Poll(UTC(2025, 5, 2, 0, 30), {d});
    const std::string log = testing::internal::GetCapturedStdout();
    // Three polls see the same jump, but the cut is made and logged by one of them; the others
    // find nothing left to do.
    EXPECT_EQ(Count(log, "cut to 31 days"), 1u);
    EXPECT_EQ(Count(log, "Wrote slot"), 31u);
    layout::Series out = Out(d);
    EXPECT_EQ(out.values.size(), 32u);
    EXPECT_EQ(out.values.rbegin()->first, UTC(2025, 5, 1));
    EXPECT_EQ(out.values.count(UTC(2025, 4, 1)), 1u);
    EXPECT_EQ(out.values.count(UTC(2025, 3, 31)), 0u);
}

TEST_F(MetricsTest, ANonFiniteResultIsNotStored) {
    ScopedTimeZone zone("UTC0");
    Sources({{"x", T(10, 0), 5 * kMin, Every(T(10, 0), T(10, 45), 5 * kMin)}});
    const std::string big = "1000000000000000000000000000000000000000";  // past the float range
    // Two ways out of the finite range: the average times infinity is infinite, and 0 times
    // infinity is NaN.
    MetricsDefinition* d = Metric(MetricText(kA, "900000", ("avg(x)*" + big).c_str(), {{"x", "x"}}));
    MetricsDefinition* n = Metric(MetricText(kB, "900000", ("(avg(x)-avg(x))*" + big).c_str(), {{"x", "x"}}));
    Poll(T(10, 1), {d, n});
    testing::internal::CaptureStdout();
    Poll(T(10, 31), {d, n});
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Out(d).values.empty());
    EXPECT_TRUE(Out(n).values.empty());
    // Two metrics with two ended slots each give 4 lines. Unlike missing data, such a result is
    // not waited for: slot 10:15 would otherwise be held until 10:45, but at 10:31 nextSlot is
    // already 10:30.
    EXPECT_EQ(Count(log, "; left empty\r\n"), 4u);
    EXPECT_EQ(d->nextSlot, T(10, 30));
}

TEST_F(MetricsTest, AnOutputSeriesOfAnotherIntervalOrTypeIsNotWritten) {
    ScopedTimeZone zone("UTC0");
    Sources({{"x", T(10, 0), 5 * kMin, Every(T(10, 0), T(11, 0), 5 * kMin)}});
    MetricsDefinition* d = Metric(MetricText(kA, "600000", "count(x)", {{"x", "x"}}));
    // An older series with 15-minute slots lies under the very id this 10-minute metric writes to.
    // It is in place before the first poll, which is when the metric would open its output.
    const std::string old = layout::FloatSeries(OutputUUID(d), T(9, 0), 900000, {{T(9, 0), 5}});
    ASSERT_TRUE(WriteWholeFile("TS/" + OutputUUID(d) + ".ts", old));
    testing::internal::CaptureStdout();
    PollEvery(T(10, 0), T(10, 30), kMin, {d});
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(d->ready);
    EXPECT_EQ(Count(log, "Output series has interval 900000 ms and type FLOAT, not 600000 ms and FLOAT"), 1u);
    // The old file has to stay the same byte for byte and no writer may be registered for it,
    // since slots of 600000 ms put into it would be read back at the wrong times.
    EXPECT_EQ(ReadWholeFile("TS/" + OutputUUID(d) + ".ts"), old);
    EXPECT_FALSE(TimeSeriesRegistry_HasWriter(OutputUUID(d).c_str()));
}

// The slots sum to 300.5 and -1. Dropping the fraction and keeping eight bits turns 300 into 300 -
// 256 = 44 for both byte types, while -1 stays -1 in INT8 and reads as 255 in UINT8. As BOOL,
// 300.5 is true and -1 false.
TEST_F(MetricsTest, OutputTypesConvertTheResult) {
    ScopedTimeZone zone("UTC0");
    Sources({{"x", T(10, 0), 5 * kMin, {{T(10, 0), 300.5f}, {T(10, 15), -1.0f}}}});
    MetricsDefinition* i8 = Metric(MetricText(kA, "900000", "sum(x)", {{"x", "x"}}, R"(,"output":{"type":"INT8"})"));
    MetricsDefinition* u8t = Metric(MetricText(kB, "900000", "sum(x)", {{"x", "x"}}, R"(,"output":{"type":"UINT8"})"));
    MetricsDefinition* b = Metric(MetricText(kC, "900000", "sum(x)", {{"x", "x"}}, R"(,"output":{"type":"BOOL","unit":"on"})"));
    Poll(T(10, 1), {i8, u8t, b});
    Poll(T(10, 31), {i8, u8t, b});
    EXPECT_EQ(Out(i8).values, (std::map<u64, double>{{T(10, 0), 44.0}, {T(10, 15), -1.0}}));
    EXPECT_EQ(Out(u8t).values, (std::map<u64, double>{{T(10, 0), 44.0}, {T(10, 15), 255.0}}));
    EXPECT_EQ(Out(b).values, (std::map<u64, double>{{T(10, 0), 1.0}, {T(10, 15), 0.0}}));
    EXPECT_EQ(Out(b).unit, "on");
}

// A plain C++ cast of a float outside the target's range is undefined, so the conversion fixes a
// result for such input. -129 keeps its low eight bits, 0x7F, and becomes 127; 65537.9 loses its
// fraction and then 65536, which leaves 1. -1 gives all ones in the 32-bit unsigned type but stops
// at 0 in the 64-bit one. NaN becomes 0, and a STRING type leaves the value a float.
TEST(MetricsDefinitionConvert, SaturatesThenKeepsTheWidthsLowBits) {
    struct Case {
        float v;
        u8 type;
        const char* text;
    } cases[] = {
        {300.5f, ComValue_Type_I8, "I8(44)"},           {-1.0f, ComValue_Type_UI8, "UI8(255)"},
        {-1.0f, ComValue_Type_UI32, "UI32(4294967295)"}, {-1.0f, ComValue_Type_UI64, "UI64(0)"},
        {NAN, ComValue_Type_I32, "I32(0)"},              {INFINITY, ComValue_Type_I64, "I64(9223372036854775807)"},
        {65537.9f, ComValue_Type_UI16, "UI16(1)"},       {-129.0f, ComValue_Type_I8, "I8(127)"},
        {0.99f, ComValue_Type_BOOL, "BOOL(False)"},          {1.0f, ComValue_Type_BOOL, "BOOL(True)"},
        {2.5f, ComValue_Type_DOUBLE, "DOUBLE(2.5000)"},  {2.5f, ComValue_Type_STRING, "FLOAT(2.50)"},
    };
    for (const Case& c : cases) {
        ComValue out;
        MetricsDefinition_Convert(c.v, c.type, &out);
        EXPECT_EQ(std::string(ComValue_ToString(&out)), c.text) << c.v;
    }
}

// Each text passes the checks before the one it is meant to fail, so the codes also show their
// order: id, interval, sources, expression. A null interval is an error, unlike an absent one,
// which gets the default. 420000 ms is inside the printed range and still refused; seven minutes
// do not divide a day. The 17 sources are bare numbers, yet their count is reported, so it is
// checked before the entries.
TEST(MetricsDefinitionLoad, CodesAndLines) {
    const std::string src = R"("sources":[{"id":"x","source":"a.b"}])";
    const std::string ok = R"("id":"00000000-0000-4000-8000-000000000001","name":"n",)";
    struct Case {
        std::string text;
        int rc;
        const char* line;
    } cases[] = {
        {R"({"name":"n"})", -2, "MetricsDefinition: Missing 'id' field"},
        {R"({"id":"zz"})", -3, "MetricsDefinition: Invalid id 'zz'"},
        {"{" + ok + R"("interval":"hourly",)" + src + R"(,"expression":"1"})", -4, "'n': Failed to parse interval"},
        {"{" + ok + R"("interval":null,)" + src + R"(,"expression":"1"})", -4, "'n': Failed to parse interval"},
        {"{" + ok + R"("interval":0,)" + src + R"(,"expression":"1"})", -4, "MetricsDefinition: interval must be > 0"},
        {"{" + ok + R"("interval":30000,)" + src + R"(,"expression":"1"})", -4, "must lie in 60000 ms .. 366 days"},
        {"{" + ok + R"("interval":420000,)" + src + R"(,"expression":"1"})", -4, "must lie in 60000 ms .. 366 days"},
        {"{" + ok + R"("interval":31708800000,)" + src + R"(,"expression":"1"})", -4, "must lie in 60000 ms .. 366 days"},
        {"{" + ok + R"("sources":{},"expression":"1"})", -5, "'n': Missing or invalid 'sources' array"},
        {"{" + ok + R"("sources":[],"expression":"1"})", -6, "'n': sources array is empty"},
        {"{" + ok + R"("sources":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17],"expression":"1"})", -5, "17 sources, at most 16"},
        {"{" + ok + src + "}", -8, "'n': Missing 'expression'"},
        {"{" + ok + src + R"J(,"expression":"avg(y)"})J", -9, "'n': Failed to parse expression \"avg(y)\""},
    };
    for (const Case& c : cases) {
        json_t* o = json_loads(c.text.c_str(), 0, nullptr);
        ASSERT_NE(o, nullptr) << c.text;
        MetricsDefinition d;
        testing::internal::CaptureStdout();
        EXPECT_EQ(MetricsDefinition_Initialize(&d, o), c.rc) << c.text;
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find(c.line), std::string::npos) << c.text << "\n" << log;
        json_decref(o);
    }
    EXPECT_EQ(MetricsDefinition_Initialize(nullptr, nullptr), -1);
}

// A pollInterval of 0 or less counts as not given and becomes 60000; a positive one is cut to
// whole milliseconds and held within 1000 .. 86400000. The unit has room for 8 bytes and is cut
// between characters: "abcdefg" plus a two-byte sign would need 9, so the sign goes, and of five
// such signs four remain. Without a "point", the metric's name is the point name.
TEST(MetricsDefinitionLoad, DefaultsAndClamps) {
    struct Case {
        std::string extra;
        u64 poll;
        u32 kind;
        u64 fixed;
        const char* unit;
        const char* point;
    } cases[] = {
        {"", 60000, 0, 900000, "", "n"},
        {R"(,"pollInterval":0)", 60000, 0, 900000, "", "n"},
        {R"(,"pollInterval":-5)", 60000, 0, 900000, "", "n"},
        {R"(,"pollInterval":10)", 1000, 0, 900000, "", "n"},
        {R"(,"pollInterval":99999999999)", 86400000, 0, 900000, "", "n"},
        {R"(,"pollInterval":1500.7)", 1500, 0, 900000, "", "n"},
        {R"(,"interval":"monthly","point":"p")", 60000, 3, 900000, "", "p"},
        {R"(,"interval":172800000)", 60000, 0, 172800000, "", "n"},
        {R"(,"output":{"unit":"abcdefg\u00b5"})", 60000, 0, 900000, "abcdefg", "n"},
        {R"(,"output":{"unit":"\u00b5\u00b5\u00b5\u00b5\u00b5"})", 60000, 0, 900000, "\xc2\xb5\xc2\xb5\xc2\xb5\xc2\xb5", "n"},
    };
    for (const Case& c : cases) {
        const std::string text = R"({"id":"00000000-0000-4000-8000-000000000001","name":"n","sources":[{"id":"x"}],"expression":"1")" +
                                 c.extra + "}";
        json_t* o = json_loads(text.c_str(), 0, nullptr);
        ASSERT_NE(o, nullptr) << text;
        MetricsDefinition* d = nullptr;
        ASSERT_EQ(MetricsDefinition_InitializePtr(o, &d), 0) << text;
        EXPECT_EQ(d->pollMS, c.poll) << text;
        EXPECT_EQ(d->intervalKind, c.kind) << text;
        EXPECT_EQ(d->fixedMS, c.fixed) << text;
        EXPECT_STREQ(d->unit, c.unit) << text;
        EXPECT_STREQ(d->pointName, c.point) << text;
        uuid expected;
        // The id is a hash of the metric id with a fixed prefix, so it can be worked out again at
        // any time without being stored.
        uuid_GenerateHash(&expected, "metric:00000000-0000-4000-8000-000000000001");
        EXPECT_STREQ(d->outputId.text, expected.text);
        MetricsDefinition_DisposePtr(&d);
    }
}

// The slot needs 8 * 1440 = 11520 reads, more than two turns of 5000 allow, so the work done so
// far must survive between calls: 5000, 5000 and 1520.
TEST_F(MetricsTest, ASlotOverTheReadBudgetIsCarriedAcrossTurns) {
    ScopedTimeZone zone("UTC0");
    std::vector<SourceSpec> specs;
    const char* names[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
    std::vector<std::pair<const char*, const char*>> ids;
    for (const char* n : names) {
        specs.push_back({n, UTC(2024, 3, 1), kMin, Every(UTC(2024, 3, 1), UTC(2024, 3, 3), kMin)});
        ids.push_back({n, n});
    }
    Sources(specs);
    MetricsDefinition* d = Metric(MetricText("00000000-0000-4000-8000-00000000000d", R"("daily")",
                                             "sum(a)+sum(b)+sum(c)+sum(d)+sum(e)+sum(f)+sum(g)+count(h)", ids));
    Poll(UTC(2024, 3, 1, 12), {d});
    clock_.realtimeMS = UTC(2024, 3, 2, 0, 30);
    clock_.monotonicMS += 60000;  // the next poll is due
    int turns = 0;
    testing::internal::CaptureStdout();
    // The limit of 20 turns ends the loop if the slot is never written. The clock moves only 20 ms
    // a turn, far less than the poll interval, so a slot once begun must go on without waiting for
    // the next poll.
    while (Out(d).values.empty() && turns < 20) {
        i64 budget = 5000;
        clock_.monotonicMS += 20;
        MetricsDefinition_Work(d, clock_.monotonicMS, &budget);
        EXPECT_LE(budget, 5000);
        EXPECT_GE(budget, -MetricsDefinition_WriteCost - 8);  // a walk never reads past its budget
        turns++;
    }
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(turns, 3);  // 8 × 1 440 reads at 5 000 a turn
    EXPECT_EQ(Count(log, "Wrote slot"), 1u);
    // Each source sums to 1037520; seven of them and the count of 1440 make 7264080. That is below
    // 2^24, so a float holds it exactly and the comparison needs no tolerance.
    const double sum = 1440.0 * 1441.0 / 2.0;  // 1 .. 1440 in each source
    EXPECT_EQ(Out(d).values, (std::map<u64, double>{{UTC(2024, 3, 1), static_cast<double>(static_cast<float>(7 * sum + 1440))}}));
}

TEST_F(MetricsTest, HistoryIsCutToWholeEntriesThatFitTheLargestBody) {
    ScopedTimeZone zone("UTC0");
    Sources({{"x", T(0, 0), 15 * kMin, {{T(0, 0), 1}}}});
    // A million characters inside the definition leave the reply too little room for all 2000
    // stored slots, so the size limit and not the requested 10000 decides how many entries are
    // returned.
    const std::string pad(1000000, 'p');
    MetricsDefinition* d = Metric(MetricText(kA, "900000", "count(x)", {{"x", "x"}}, R"(,"pad":")" + pad + "\""));
    std::map<u64, float> stored;
    // 2000 slots of 15 minutes end exactly at midnight, so the slot at 00:00 is the first one
    // missing. At 00:01 it has not ended, and the poll adds no value of its own.
    for (u64 t = T(0, 0) - 2000 * 15 * kMin; t < T(0, 0); t += 15 * kMin) stored[t] = 1;
    ASSERT_TRUE(layout::WriteFloatSeries(OutputUUID(d), T(0, 0) - 2000 * 15 * kMin, 15 * kMin, stored));
    Poll(T(0, 1), {d});
    ASSERT_TRUE(d->ready);
    EXPECT_EQ(d->nextSlot, T(0, 0));  // after the newest stored slot
    json_t* details = MetricsDefinition_ToDetailsJSON(d, 10000);
    const size_t entries = json_array_size(json_object_get(details, "history"));
    char* text = json_dumps(details, JSON_COMPACT);
    EXPECT_LE(strlen(text), static_cast<size_t>(ComMessage_JSONMaxDecompressed));
    EXPECT_GT(entries, 100u);
    EXPECT_LT(entries, 2000u);
    free(text);
    json_decref(details);
    // A limit of 0 leaves the member out altogether instead of giving an empty array.
    details = MetricsDefinition_ToDetailsJSON(d, 0);
    EXPECT_EQ(json_object_get(details, "history"), nullptr);
    json_decref(details);
}

}  // namespace
