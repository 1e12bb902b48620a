// The spot-price service: price files and their times, the series, the figures, the
// polls on the manual clock, the slot helpers for the blocks, and the app's points.
#include "VanuCore/data/Spotprice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "VanuCore/data/SpotpriceVAPP.h"
#include "VanuCore/virtual/VirtualDevice.h"
#include "VanuCore/virtual/VirtualManager.h"
#include "VanuCore/virtual/VirtualPoint.h"
#include "tests/data/SpotpriceFixtures.h"

namespace {

using namespace spotprice_test;
using spotprice_expected::kDays;
using spotprice_expected::kMoments;

// The two local midnights most tests count from; they equal the midnightMS of kDays[0] and
// kDays[2]. Slot i of a day starts at its midnight plus i * 900000 ms, also across a clock change,
// because the count runs in epoch time.
constexpr u64 kJan15 = 1768431600000ull;  // 2026-01-15 00:00 local
constexpr u64 kOct25 = 1792879200000ull;  // 2026-10-25 00:00 local (+02:00)

// Spotprice_ParseTime returns 0 for a time with one meaning, 1 for a local time that occurs twice
// and -1 for one it refuses. An offset in the text settles the repeated hour, so those rows give
// 0.
TEST_F(SpotpriceTest, TimesWithAndWithoutAnOffset) {
    struct Case {
        const char* text;
        // Picks the second pass of a repeated hour: 02:15 on 25 October is 2 h 15 min after
        // midnight with 0 and 3 h 15 min with 1.
        u8 later;
        int rc;
        u64 epochMS;
    } cases[] = {
        {"2026-01-15T00:00:00+01:00", 0, 0, kJan15},
        {"2026-01-14T23:00:00Z", 0, 0, kJan15},
        {"2026-01-14T23:00:00.000Z", 0, 0, kJan15},
        {"2026-01-15T00:00:00+0100", 0, 0, kJan15},
        {"2026-01-15T00:00:00", 0, 0, kJan15},
        {"2026-01-15T00:00:00 and more", 0, 0, kJan15},  // read as local
        {"2026-10-25T02:15:00+02:00", 0, 0, 1792887300000ull},
        {"2026-10-25T02:15:00+01:00", 0, 0, 1792890900000ull},
        {"2026-10-25T02:15:00", 0, 1, 1792887300000ull},  // the repeated hour: first the earlier
        {"2026-10-25T02:15:00", 1, 1, 1792890900000ull},
        {"2026-03-29T02:15:00", 0, -1, 0},  // that hour is skipped
        {"2026-03-29T03:00:00", 0, 0, 1774746000000ull},
        {"2026-01-15T24:00:00", 0, -1, 0},
        {"2026-13-01T00:00:00", 0, -1, 0},
        {"2026-01-15 00:00:00", 0, -1, 0},
        {"2026-01-15T00:00:00+25:00", 0, -1, 0},
        {"2026-01-15T00:00:00+01", 0, -1, 0},
        {"", 0, -1, 0},
    };
    for (const Case& c : cases) {
        u64 t = 0;
        EXPECT_EQ(Spotprice_ParseTime(c.text, c.later, &t, nullptr, nullptr), c.rc) << c.text;
        // A refused text has no time to compare, so its epochMS of 0 is only a filler.
        if (c.rc >= 0) {
            EXPECT_EQ(t, c.epochMS) << c.text;
        }
    }
}

TEST_F(SpotpriceTest, EveryDayFileFillsEachSlotOfItsDayOnce) {
    for (const auto& d : kDays) {
        Spotprice_FileSlot slots[Spotprice_MaxDaySlots];
        int accepted = 0;
        const std::string body = Fixture(d.file);
        ASSERT_EQ(Spotprice_ParseFile(body.data(), body.size(), d.midnightMS, d.nextMS, Spotprice_FirstSlotMS, slots,
                                      &accepted),
                  0)
            << d.file;
        EXPECT_EQ(accepted, d.slots) << d.file;
        // Slots past the end of the day must be empty too: the March file fills 0 to 91 and leaves
        // the rest of the array unmarked.
        for (int i = 0; i < Spotprice_MaxDaySlots; i++) EXPECT_EQ(slots[i].present, i < d.slots ? 1 : 0) << d.file << i;
    }
    // The 25-hour day without offsets: the second 02:xx hour goes after the first.
    Spotprice_FileSlot withOffsets[Spotprice_MaxDaySlots], local[Spotprice_MaxDaySlots];
    int a = 0, b = 0;
    const std::string x = Fixture("2026-10-25.json"), y = Fixture("2026-10-25-local.json");
    // A first slot of 0 sets no lower limit, so only the bounds of the day decide which entries
    // are taken.
    ASSERT_EQ(Spotprice_ParseFile(x.data(), x.size(), kOct25, kDays[2].nextMS, 0, withOffsets, &a), 0);
    ASSERT_EQ(Spotprice_ParseFile(y.data(), y.size(), kOct25, kDays[2].nextMS, 0, local, &b), 0);
    EXPECT_EQ(b, 100);
    // The local file names 02:00 to 02:45 twice with the same texts. Equal values in all 100 slots
    // show that the second group landed an hour later instead of overwriting the first.
    for (int i = 0; i < 100; i++) EXPECT_EQ(local[i].value, withOffsets[i].value) << i;
    // Slot 7 is 01:45. The file gives prices per kWh in whole units and the slot holds hundredths,
    // so -0.05 becomes -5; negative prices are valid.
    EXPECT_FLOAT_EQ(withOffsets[7].value, -5.0f);  // -0.05 per kWh
}

// Refusing entries is not an error of the file: the result is still 0 and accepted tells how many
// got through. Negative results mean the body as a whole was unusable: -1 too long, -2 not valid
// JSON, -3 not an array.
TEST_F(SpotpriceTest, FilesThatMustChangeNothingAreRefusedAndLogged) {
    struct Case {
        const char* file;
        int rc;
        int accepted;
        const char* log;
    } cases[] = {
        {"day-before.json", 0, 0, "refused \"2026-01-14T00:00:00+01:00\": outside the requested day"},
        {"far-future.json", 0, 0, "2099-01-15T00:00:00+01:00\": outside the requested day"},
        {"huge.json", 0, 1, "refused the price 1e+300 at \"2026-01-15T00:00:00+01:00\""},
        {"object.json", -3, 0, ""},
        {"truncated.json", -2, 0, ""},
    };
    for (const Case& c : cases) {
        Spotprice_FileSlot slots[Spotprice_MaxDaySlots];
        // Starts at -1 so that a path which never sets the count is noticed; the failing rows
        // expect 0.
        int accepted = -1;
        const std::string body = Fixture(c.file);
        testing::internal::CaptureStdout();
        EXPECT_EQ(Spotprice_ParseFile(body.data(), body.size(), kJan15, kDays[0].nextMS, Spotprice_FirstSlotMS, slots,
                                      &accepted),
                  c.rc)
            << c.file;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(accepted, c.accepted) << c.file;
        EXPECT_NE(out.find(c.log), std::string::npos) << c.file << "\n" << out;
    }
    Spotprice_FileSlot slots[Spotprice_MaxDaySlots];
    const std::string huge = Fixture("huge.json");
    // The count is optional and may be null.
    Spotprice_ParseFile(huge.data(), huge.size(), kJan15, kDays[0].nextMS, 0, slots, nullptr);
    // Slot 4 is 01:00, and 0.4567 becomes 45.67.
    EXPECT_FLOAT_EQ(slots[4].value, 45.67f);  // 0.4567 per kWh
    // A refused price leaves its slot empty; it is not clamped to a limit.
    EXPECT_EQ(slots[1].present + slots[2].present + slots[3].present, 0);
    // Bodies past 64 KiB, and a day before the series' first slot.
    std::string big(Spotprice_MaxBody + 1, ' ');
    // One byte over the limit. The result -1 instead of -2 shows that the length is refused before
    // the JSON is looked at.
    EXPECT_EQ(Spotprice_ParseFile(big.data(), big.size(), kJan15, kDays[0].nextMS, 0, slots, nullptr), -1);
    const std::string jan = Fixture("2026-01-15.json");
    int accepted = -1;
    // The series is said to begin an hour into the day, so the four slots before it are dropped:
    // 96 - 4 = 92.
    EXPECT_EQ(Spotprice_ParseFile(jan.data(), jan.size(), kJan15, kDays[0].nextMS, kJan15 + 3600000, slots, &accepted), 0);
    EXPECT_EQ(accepted, 92);
}

// Each row hands over the same valid file, so the status or the length alone causes the refusal. A
// 204 is refused as well, though it is a success status in HTTP.
TEST_F(SpotpriceTest, RepliesThatAreNotAFileAreRefusedBeforeParsing) {
    Attach();
    const std::string jan = Fixture("2026-01-15.json");
    struct Case {
        int status;
        size_t length;
        const char* log;
    } cases[] = {
        {500, jan.size(), "Spotprice_Callback: Refused the reply: status 500"},
        {204, jan.size(), "Spotprice_Callback: Refused the reply: status 204"},
        {200, 0, "Spotprice_Callback: No data received."},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(Spotprice_ReceiveFile(g_Spotprice, c.status, jan.data(), c.length, kJan15, kDays[0].nextMS), -1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.log), std::string::npos) << out;
    }
    // Checked once after the rows, as the counter adds up over all of them.
    EXPECT_EQ(g_Spotprice->slotsWritten, 0u);
}

TEST_F(SpotpriceTest, StoredSlotsReadBackAndAnUnchangedOrForeignFileWritesNothing) {
    Attach();
    ASSERT_NE(g_Spotprice->series, nullptr);
    ReceiveAllDays();
    float price = 0;
    // One minute into slot 7: a price holds for the whole quarter, not just at its start.
    EXPECT_EQ(SpotpriceServer_GetValue(g_Spotprice, kOct25 + 7 * 900000 + 60000, &price), 0);
    EXPECT_FLOAT_EQ(price, -5.0f);
    // The end of a day is exclusive; nextMS belongs to the following day, which has no prices.
    EXPECT_EQ(SpotpriceServer_GetValue(g_Spotprice, kDays[2].nextMS, &price), -1);
    const long size = FileSize(SeriesPath().c_str());
    ASSERT_GT(size, 0);
    // The file size cannot show a rewrite of the same bytes, so the kernel's count of written
    // bytes is compared too. It is -1 where the system does not offer it, and the check is then
    // skipped.
    const long long before = StorageWriteBytes();
    // The result counts changed slots, not accepted ones: all 100 prices are accepted here and
    // none differs, so it is 0.
    EXPECT_EQ(Receive("2026-10-25-local.json", kOct25), 0);  // the same prices
    EXPECT_EQ(Receive("far-future.json", kJan15), 0);
    EXPECT_EQ(Receive("day-before.json", kJan15), 0);
    if (before >= 0) {
        EXPECT_EQ(StorageWriteBytes(), before);  // not a byte written
    }
    EXPECT_EQ(FileSize(SeriesPath().c_str()), size);
}

TEST_F(SpotpriceTest, FiguresOfTodayTheDaysAheadAndTheMonth) {
    Attach();
    ReceiveAllDays();
    // The moments are not in order of time. The second 02:15 follows 23:50 of the same day, so the
    // clock steps back and the month must shrink from 100 slots to 13.
    for (const auto& m : kMoments) {
        clock_.realtimeMS = m.nowMS;
        Spotprice_Update(g_Spotprice);
        // got is a reference into the service, so it shows the figures of the update just made.
        struct {
            const char* name;
            const SpotpriceServer_SpanStats& got;
            const spotprice_expected::Figures& want;
        } spans[] = {{"today", g_Spotprice->today, m.today},
                     {"forward", g_Spotprice->forward, m.forward},
                     {"month", g_Spotprice->month, m.month}};
        for (const auto& s : spans) {
            SCOPED_TRACE(std::string(m.name) + " " + s.name);
            EXPECT_EQ(s.got.count, static_cast<u32>(s.want.count));
            EXPECT_FLOAT_EQ(s.got.min, s.want.min);
            EXPECT_FLOAT_EQ(s.got.max, s.want.max);
            EXPECT_FLOAT_EQ(s.got.mid, s.want.mid);
            if (s.want.priced) {
                // The average comes from a long sum, so it gets a tolerance; min, max and mid come
                // straight from stored prices.
                EXPECT_NEAR(s.got.avg, s.want.avg, 1e-4);
                EXPECT_EQ(s.got.minTime.epoch, s.want.minMS);  // ties: the first slot
                EXPECT_EQ(s.got.maxTime.epoch, s.want.maxMS);
            } else {
                // NaN is unequal to everything, itself included, so it needs its own test. The
                // start values of min and max are still compared above.
                EXPECT_TRUE(std::isnan(s.got.avg));
            }
        }
        // The expected price of an unpriced moment is a filler and is not compared.
        if (m.today.priced) {
            EXPECT_FLOAT_EQ(g_Spotprice->now, m.now) << m.name;
        }
    }
}

// The month so far grows minute by minute and starts again when a file changes the series.
TEST_F(SpotpriceTest, MonthFiguresFollowTheClockAndNewPrices) {
    Attach();
    ReceiveAllDays();
    // The service carries the month figures on from one update to the next. This compares them
    // with a fresh scan from the first of the month to the current time, so a slot skipped or
    // counted twice shows.
    auto expectFullScan = [&](const char* what) {
        u64 monthStart = 0;
        // The second argument is a number of days: 1 - 15 goes from the 15th back to the 1st. This
        // holds because the clock stays on 15 January throughout the test.
        ASSERT_EQ(Spotprice_LocalMidnight(clock_.realtimeMS, 1 - 15, &monthStart), 0);
        SpotpriceServer_SpanStats full;
        SpotpriceServer_Scan(g_Spotprice, monthStart, clock_.realtimeMS, &full);
        EXPECT_EQ(g_Spotprice->month.count, full.count) << what;
        // Exact equality is intended: carrying the figures on must give the same result as the
        // scan.
        EXPECT_EQ(g_Spotprice->month.min, full.min) << what;
        EXPECT_EQ(g_Spotprice->month.max, full.max) << what;
        if (full.count > 0) {
            EXPECT_EQ(g_Spotprice->month.avg, full.avg) << what;
        } else {
            EXPECT_TRUE(std::isnan(g_Spotprice->month.avg)) << what;
        }
        EXPECT_EQ(g_Spotprice->month.maxTime.epoch, full.maxTime.epoch) << what;
    };
    // A slot counts once its start lies before the current time: minute 0 gives none, 1 to 15 give
    // one, 16 gives two. From 300 to 299 the clock steps back, and 1439 is the last minute of the
    // day, with all 96.
    for (u64 minute : {0, 1, 14, 15, 16, 300, 299, 1439}) {
        clock_.realtimeMS = kJan15 + minute * 60000ull;
        Spotprice_Update(g_Spotprice);
        expectFullScan(std::to_string(minute).c_str());
    }
    // Dearer prices for the whole day: the month takes them at the next update.
    const std::string body = "[{\"SEK_per_kWh\": 9.5, \"time_start\": \"2026-01-15T00:00:00+01:00\"}]";
    // The body has one entry and changes one slot, hence the 1. Its 9.5 becomes 950, far above the
    // earlier maximum of 27, so a month figure that was not started again would stand out.
    ASSERT_EQ(Spotprice_ReceiveFile(g_Spotprice, 200, body.data(), body.size(), kJan15, kDays[0].nextMS), 1);
    Spotprice_Update(g_Spotprice);
    EXPECT_EQ(g_Spotprice->month.max, 950.0f);
    expectFullScan("after a new price");
}

TEST_F(SpotpriceTest, PollsAtStartAt1615AndOnAnAreaChange) {
    Attach();
    // Attaching sends nothing by itself; the first poll comes from the worker.
    EXPECT_TRUE(Fetches().empty());
    Advance(10000);
    Pass();
    ASSERT_EQ(Fetches().size(), 1u);
    EXPECT_EQ(Fetches()[0].url, "https://spotprice.vanu.io/spotprice/2026/01_15_SE3.json");
    // 16 * 60 + 15 is 975 minutes after midnight. At 10:00 that time is still ahead, so the next
    // poll is due the same day.
    EXPECT_EQ(g_Spotprice->nextPollMS, kJan15 + (16 * 60 + 15) * 60000ull);
    // Ends the open request and empties the list, so the counts below start from zero.
    FailPending();

    // 16:14: nothing yet; 16:15: today and tomorrow, then 16:15 the next day.
    const u64 at1614 = kJan15 + (16 * 60 + 14) * 60000ull;
    // Moves both clocks from 10:00:10 to exactly 16:14.
    Advance(at1614 - clock_.realtimeMS);
    Pass();
    EXPECT_TRUE(Fetches().empty());
    Advance(60001);  // a task waiting for a wall time runs once the clock is past it
    Pass();
    ASSERT_EQ(Fetches().size(), 2u);
    EXPECT_EQ(Fetches()[0].url, "https://spotprice.vanu.io/spotprice/2026/01_15_SE3.json");
    EXPECT_EQ(Fetches()[1].url, "https://spotprice.vanu.io/spotprice/2026/01_16_SE3.json");
    // The time of today's poll has passed, so the next one moves on by a day.
    EXPECT_EQ(g_Spotprice->nextPollMS, kJan15 + 86400000ull + (16 * 60 + 15) * 60000ull);
    FailPending();

    // An area change forces a poll within a minute; 0 and 5 are refused.
    json_object_set_new(g_VanuCore.config, "area", json_integer(2));
    // 61 seconds are enough for one check of the configured area, which comes round within a
    // minute.
    Advance(61000);
    Pass();
    ASSERT_EQ(Fetches().size(), 2u);  // after 16:15: today and tomorrow
    EXPECT_EQ(Fetches()[0].url, "https://spotprice.vanu.io/spotprice/2026/01_15_SE2.json");
    FailPending();
    // The values just outside the valid range 1 to 4: each is logged and no request goes out.
    for (int area : {0, 5}) {
        json_object_set_new(g_VanuCore.config, "area", json_integer(area));
        testing::internal::CaptureStdout();
        Advance(61000);
        Pass();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Spotprice: Invalid area (" + std::to_string(area) + ")"), std::string::npos) << out;
        EXPECT_TRUE(Fetches().empty());
    }
}

// An hourly series with one price is left under the service's identifier before the service
// starts. The service must not write quarter-hour slots into it, nor lose it.
TEST_F(SpotpriceTest, ASeriesWithAnotherIntervalIsKeptAsideAndANewOneMade) {
    TimeSeries* old = nullptr;
    ASSERT_EQ(TimeSeriesRegistry_Acquire(Spotprice_SeriesUUID, 1, &old), 1);
    ASSERT_EQ(TimeSeries_Create(old, Spotprice_FirstSlotMS, 3600000, ComValue_Type_FLOAT), 0);
    ComValue v{};
    ComValue_SetFloat(&v, 42.0f, 1);
    u64 t = kJan15;
    ASSERT_EQ(TimeSeries_SetValue(old, &t, &v, 1), 0);
    // Written out and released before Attach, so the service meets the old series as a file in the
    // folder.
    TimeSeries_Sync(old);
    ASSERT_EQ(TimeSeriesRegistry_Release(Spotprice_SeriesUUID, 1), 0);
    const long oldSize = FileSize(SeriesPath().c_str());

    testing::internal::CaptureStdout();
    Attach();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("CDB interval mismatch. Expected 900000, got 3600000! Resetting database!"), std::string::npos);
    ASSERT_NE(g_Spotprice->series, nullptr);
    EXPECT_EQ(g_Spotprice->series->header.interval, Spotprice_IntervalMS);
    EXPECT_EQ(g_Spotprice->series->header.start, Spotprice_FirstSlotMS);
    // The same size as before: the old file was set aside whole, with its stored price.
    EXPECT_EQ(FileSize((SeriesPath() + ".bad").c_str()), oldSize);
    // In UTF-8 the first letter takes two bytes, so the unit is eight bytes long and fills its
    // field in the file header completely.
    EXPECT_STREQ(g_Spotprice->series->header.unit, "öre/kWh");
}

// Users are told apart by address alone; the two integers serve only as distinct addresses and
// their values are not used.
TEST_F(SpotpriceTest, TheLastUserToLeaveDisposesTheService) {
    int a = 0, b = 0;
    EXPECT_EQ(Spotprice_InitializeGlobal(nullptr), -1);
    ASSERT_EQ(Spotprice_InitializeGlobal(&a), 0);
    Spotprice* first = g_Spotprice;
    ASSERT_EQ(Spotprice_InitializeGlobal(&b), 0);
    // A second user joins the running service; no second one is made.
    EXPECT_EQ(g_Spotprice, first);
    testing::internal::CaptureStdout();
    Spotprice_DisposeGlobal(&a);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Spotprice_DisposeGlobal: Still 1 instances attached."),
              std::string::npos);
    EXPECT_EQ(g_Spotprice, first);
    Spotprice_DisposeGlobal(&b);
    EXPECT_EQ(g_Spotprice, nullptr);
    Spotprice_DisposeGlobal(&b);  // nothing left: ignored
}

TEST_F(SpotpriceTest, AReplyAfterTheServiceIsGoneIsDropped) {
    Attach();
    Advance(10000);
    Pass();
    ASSERT_EQ(Fetches().size(), 1u);
    // The last user leaves while the request is still open, so its user pointer now outlives the
    // service.
    Spotprice_DisposeGlobal(this);
    ASSERT_EQ(g_Spotprice, nullptr);
    SimpleHTTPClient client{};
    client.code = 200;
    Spotprice_Callback(Fetches()[0].user, SimpleHTTPClient_Event_Success, &client);  // freed, nothing touched
    // The request has been answered. Left in the list, it would be answered a second time by
    // FailPending in TearDown, with a pointer already freed.
    Fetches().clear();
}

TEST_F(SpotpriceTest, SlotsForTheBlocksSortWithUnpricedSlotsLast) {
    Attach();
    ASSERT_EQ(Receive("2026-01-15.json", kJan15), 96);
    SpotpriceServer_Value slots[100];
    // From the start of the hour holding the time: 96 of today, 4 of an unpriced tomorrow.
    ASSERT_EQ(SpotpriceServer_Getvalues(g_Spotprice, kJan15 + 7 * 60000, slots, 100), 0);
    EXPECT_EQ(slots[0].time.epoch, kJan15);
    EXPECT_EQ(slots[99].time.epoch, kJan15 + 99 * 900000ull);
    EXPECT_EQ(slots[95].flags, SpotpriceServer_Value_Priced);
    EXPECT_EQ(slots[96].flags, 0);
    // An unpriced slot carries the price 0, which is also a possible real price, so callers must
    // look at flags.
    EXPECT_EQ(slots[96].price, 0.0f);
    // Compared by price alone, the four zeros would come first in ascending order. They must stay
    // last in both directions.
    for (u8 descending : {0, 1}) {
        SpotpriceServer_Sortvalues(slots, 100, 0, descending);
        for (int i = 0; i < 96; i++) ASSERT_EQ(slots[i].flags, SpotpriceServer_Value_Priced) << i;
        for (int i = 1; i < 96; i++) ASSERT_TRUE(descending ? slots[i - 1].price >= slots[i].price
                                                            : slots[i - 1].price <= slots[i].price);
        for (int i = 96; i < 100; i++) ASSERT_EQ(slots[i].flags, 0) << i;
    }
    // With the third argument set the order is by time, which undoes the sorting by price.
    SpotpriceServer_Sortvalues(slots, 100, 1, 0);
    for (int i = 0; i < 100; i++) ASSERT_EQ(slots[i].time.epoch, kJan15 + i * 900000ull);

    SpotpriceServer_SpanStats stats;
    DateTimeMS from{}, to{};
    from.epoch = kJan15 + 10 * 3600000ull;
    to.epoch = from.epoch + 3600000ull;
    EXPECT_EQ(SpotpriceServer_GetSpanStats(g_Spotprice, &from, &to, &stats), 0);
    EXPECT_EQ(stats.count, 4u);
    // A missing end is refused, and the count of 4 from the call before is cleared.
    EXPECT_EQ(SpotpriceServer_GetSpanStats(g_Spotprice, &from, nullptr, &stats), -1);
    EXPECT_EQ(stats.count, 0u);
}

// The rows build on each other: a refused URL must leave the one taken before in force, so the
// four refusals still show the first row's. An accepted URL loses its trailing slash, since the
// request path brings its own.
TEST_F(SpotpriceTest, BaseURLSettingTakesOnlyHttps) {
    struct Case {
        const char* url;
        int rc;
        const char* held;
    } cases[] = {
        {"https://localhost:8443/", 0, "https://localhost:8443"},
        {"http://prices.example", -1, "https://localhost:8443"},
        {"https://user@prices.example", -1, "https://localhost:8443"},
        {"https://prices.example?x=1", -1, "https://localhost:8443"},
        {"", -1, "https://localhost:8443"},
        {"https://prices.example/base", 0, "https://prices.example/base"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Spotprice_SetBaseURL(c.url), c.rc) << c.url;
        EXPECT_STREQ(Spotprice_GetBaseURL(), c.held) << c.url;
    }
    json_object_set_new(g_VanuCore.config, "services", json_pack("{s:s}", "spotpriceURL", "https://10.0.0.9:9443"));
    // The address in the configuration is in place before the service starts and must win over the
    // last one set by the table.
    Attach();
    Advance(10000);
    Pass();
    ASSERT_EQ(Fetches().size(), 1u);
    EXPECT_EQ(Fetches()[0].url, "https://10.0.0.9:9443/spotprice/2026/01_15_SE3.json");
}

// The app's device and its eleven points, with the figures that may reach them.
class SpotpriceAppTest : public SpotpriceTest {
protected:
    void SetUp() override {
        SpotpriceTest::SetUp();
        ASSERT_EQ(VirtualManager_Initialize(), 0);
    }
    void TearDown() override {
        // The app stops before the manager of its device is disposed, and the service goes last,
        // in reverse order of the setup.
        SpotpriceVAPP_Stop(&app_);
        VirtualManager_Dispose();
        SpotpriceTest::TearDown();
    }
    // The point's value as text with its type, or an empty text when the device or the point does
    // not exist, so a missing point fails the comparison without a crash.
    std::string Value(const char* name) {
        VirtualPoint* p = nullptr;
        if (app_.device == nullptr || VirtualDevice_GetPoint(app_.device, name, &p) != 0) return "";
        return ComValue_ToString(&p->current);
    }
    SpotpriceVAPP app_{};
};

TEST_F(SpotpriceAppTest, PublishesFiniteFiguresAndKeepsThemOverAnEmptyDay) {
    // Starting the app also attaches it to the service, which is why the test never calls Attach.
    ASSERT_EQ(SpotpriceVAPP_Start(&app_), 0);
    ASSERT_NE(app_.device, nullptr);
    // 36 characters of the identifier and the terminating zero.
    char id[37];
    SpotpriceVAPP_DeviceID(id);
    EXPECT_STREQ(app_.device->id.text, id);
    for (int i = 0; i < SpotpriceVAPP_PointCount; i++) EXPECT_NE(app_.points[i], nullptr) << i;
    // Only the current price is logged on the slot interval; the next point has an interval of 0.
    EXPECT_EQ(app_.points[0]->logInterval, Spotprice_IntervalMS);
    EXPECT_EQ(app_.points[1]->logInterval, 0u);

    ReceiveAllDays();
    clock_.realtimeMS = kMoments[0].nowMS;
    // The order matters: Update works out the figures and Work then copies them to the points.
    Spotprice_Update(g_Spotprice);
    SpotpriceVAPP_Work(&app_, clock_.monotonicMS);
    EXPECT_EQ(Value("now"), "FLOAT(10.00)");
    EXPECT_EQ(Value("today_min"), "FLOAT(5.00)");
    EXPECT_EQ(Value("today_max"), "FLOAT(27.00)");
    EXPECT_EQ(Value("area"), "UI8(3)");

    // An empty day: the start values and NaN never reach the points.
    clock_.realtimeMS = kMoments[4].nowMS;
    Spotprice_Update(g_Spotprice);
    SpotpriceVAPP_Work(&app_, clock_.monotonicMS + 1000);
    EXPECT_EQ(Value("today_min"), "FLOAT(5.00)");  // 30 s have not passed
    // Now the interval has passed and Work does run, but the day has no prices. The points keep 15
    // January's figures; 15.9375 shows as 15.94.
    SpotpriceVAPP_Work(&app_, clock_.monotonicMS + SpotpriceVAPP_WorkMS);
    EXPECT_EQ(Value("today_min"), "FLOAT(5.00)");
    EXPECT_EQ(Value("today_avg"), "FLOAT(15.94)");

    // A restart of the app finds its model and device again.
    ASSERT_EQ(SpotpriceVAPP_Stop(&app_), 0);
    EXPECT_EQ(app_.device, nullptr);
    ASSERT_EQ(SpotpriceVAPP_Start(&app_), 0);
    EXPECT_STREQ(app_.device->id.text, id);
    // Read before any Work after the restart, so the value was kept and not published anew.
    EXPECT_EQ(Value("today_min"), "FLOAT(5.00)");
}

}  // namespace
