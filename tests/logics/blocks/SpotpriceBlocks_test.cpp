// Spot-price block types on pulse passes, over the service holding the three 2026
// reference days: the Spotprice figures by Type and over a span, the displacement,
// and the selector's picks, maps and next changes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "VanuCore/logics/blocks/SpotpriceBlocks.h"
#include "tests/data/SpotpriceFixtures.h"
#include "tests/logics/LogicsFixtures.h"

namespace logics_test {
namespace {

using spotprice_expected::kDays;
using spotprice_expected::kMoments;
using spotprice_expected::kSelections;

// Tests build each block in a small app of its own, tie input pins to local doubles where needed,
// run a pulse pass and compare the output pins. All blocks read one shared service, g_Spotprice,
// which the fixture fills before each test. Moving the moment takes two steps in order: At sets
// the clock and updates the service, then a pulse lets the block pick up the new figures. The
// displacement test writes the service's figures itself, and the selector tests give the moment
// through the Time pin.
constexpr u32 kSpotprice = 1401, kDisplacement = 1402, kSelector = 1403;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

class SpotpriceBlocksTest : public spotprice_test::SpotpriceTest {
protected:
    void SetUp() override {
        SpotpriceTest::SetUp();
        // A failed open ends SetUp here; googletest then skips the test body but still runs
        // TearDown.
        ASSERT_EQ(OpenTestModule(&module_), 0);
        Attach();
        ReceiveAllDays();
    }
    void TearDown() override {
        // Apps go first: each was initialized with a pointer to module_, and their blocks count as
        // users of the service, so both must still exist while the apps are disposed.
        for (LogicsApp* app : apps_) LogicsApp_Dispose(app);
        CloseTestModule(&module_);
        SpotpriceTest::TearDown();
    }
    // Builds a one-block app and returns its block, or nullptr when the app can't be made. The app
    // stays in apps_ until TearDown, so the block can be used for the whole test. The checks are
    // EXPECT because googletest's ASSERT macros need a function returning void.
    LogicsBlock* Make(u32 type, const std::string& constants = "{}") {
        const int id = next_++;
        // The constants are pasted in as raw JSON text, so they must form a valid object such as
        // {"Type":5}.
        json_t* doc = json_loads(LogicsRuntimeDoc("[" + Block(id, type, ",\"constant\":" + constants) + "]").c_str(), 0,
                                 nullptr);
        LogicsApp* app = nullptr;
        EXPECT_EQ(LogicsApp_Initialize(&module_, nullptr, doc, nullptr, nullptr, &app), 0);
        // Released before the null check, so the early return doesn't leak the document.
        json_decref(doc);
        if (app == nullptr) return nullptr;
        apps_.push_back(app);
        return LogicsApp_GetBlock(app, id);
    }
    // `blocks` must be a complete JSON array, brackets included, since it is inserted as it
    // stands.
    static std::string LogicsRuntimeDoc(const std::string& blocks) {
        return "{\"version\":3,\"file\":{\"uuid\":\"11111111-2222-4333-8444-555555555555\",\"name\":\"Main\",\"block\":" +
               blocks + "}}";
    }
    // Ties the pin to the address of `var`. Tests later change the variable and pulse again
    // without reconnecting, so it must stay at that address while passes run.
    static void Connect(LogicsBlock* b, const char* kind, const char* name, void* var) {
        ConnectInput(b, kind, name, var);
    }
    // T has to fit the pin kind: double for DEC, u8 for BOOL.
    template <typename T>
    static T Out(LogicsBlock* b, const char* kind, const char* name) { return OutputOf<T>(b, kind, name); }
    static double Dec(LogicsBlock* b, const char* name) { return Out<double>(b, "DEC", name); }
    static u8 Bool(LogicsBlock* b, const char* name) { return Out<u8>(b, "BOOL", name); }
    // A null string or null text reads as "", so a missing map shows up as a failed comparison
    // rather than a crash.
    static std::string Map(LogicsBlock* b, const char* name) {
        void* p = nullptr;
        EXPECT_EQ(LogicsBlock_GetOutput(b, "STRING", name, &p), 1);
        return p != nullptr && static_cast<wString*>(p)->text != nullptr ? static_cast<wString*>(p)->text : "";
    }
    // A pulse pass (the types run on pulses only).
    static void Pulse(LogicsBlock* b) { LogicsBlock_Work(b, 100, 0); }
    // The clock is set before the update so that the service works out its figures for the new
    // moment.
    void At(u64 wallMS) {
        clock_.realtimeMS = wallMS;
        Spotprice_Update(g_Spotprice);
    }

    Logics module_{};
    std::vector<LogicsApp*> apps_;
    int next_ = 1;
};

TEST_F(SpotpriceBlocksTest, TypesRunOnPulsesAndAttachForTheirLife) {
    for (u32 code : {kSpotprice, kDisplacement, kSelector}) {
        const LogicsBlockType* t = LogicsBlockType_Get(code);
        ASSERT_NE(t, nullptr);
        EXPECT_NE(t->initialize, nullptr);
        EXPECT_EQ(t->cycleDivider, 1) << code;
    }
    // Counted before the blocks are made, so the check holds whatever number of users is already
    // attached.
    const int users = g_Spotprice->users.count;
    LogicsBlock* b = Make(kSpotprice);
    Make(kDisplacement);
    Make(kSelector);
    EXPECT_EQ(g_Spotprice->users.count, users + 3);
    At(kMoments[0].nowMS);
    // The service already has a price for this moment, so a Price still at 0 shows that the pass
    // itself was skipped.
    LogicsBlock_Work(b, 100, -1);  // not a pulse
    EXPECT_EQ(Dec(b, "Price"), 0);
    Pulse(b);
    EXPECT_FLOAT_EQ(Dec(b, "Price"), kMoments[0].now);
}

TEST_F(SpotpriceBlocksTest, SpotpriceFiguresByType) {
    const auto& m = kMoments[0];  // 2026-01-15 12:07
    At(m.nowMS);
    const double nowS = static_cast<double>(m.nowMS) / 1000.0;
    // Types 1 to 4 are min, mid, average and max of the period ahead, 5 to 8 the same for today
    // and 13 to 16 for the month; 9 and 12 give the same as 1 and 4. Only a min or max has a
    // moment, so the others expect a time of 0.
    struct Case {
        int type;
        double price;
        u64 timeMS;  // 0: none
        u8 error;
    } cases[] = {
        {0, m.now, 0, 0},
        {1, m.forward.min, m.forward.minMS, 0},
        {2, m.forward.mid, 0, 0},
        {3, m.forward.avg, 0, 0},
        {4, m.forward.max, m.forward.maxMS, 0},
        {5, m.today.min, m.today.minMS, 0},
        {6, m.today.mid, 0, 0},
        {7, m.today.avg, 0, 0},
        {8, m.today.max, m.today.maxMS, 0},
        {9, m.forward.min, m.forward.minMS, 0},
        {12, m.forward.max, m.forward.maxMS, 0},
        {13, m.month.min, m.month.minMS, 0},
        {14, m.month.mid, 0, 0},
        {15, m.month.avg, 0, 0},
        {16, m.month.max, m.month.maxMS, 0},
        {17, 0, 0, 1},
        {20, 0, 0, 1},
    };
    for (const Case& c : cases) {
        LogicsBlock* b = Make(kSpotprice, "{\"Type\":" + std::to_string(c.type) + "}");
        Pulse(b);
        SCOPED_TRACE(c.type);
        EXPECT_NEAR(Dec(b, "Price"), c.price, 1e-4);
        EXPECT_EQ(Bool(b, "Error"), c.error);
        EXPECT_DOUBLE_EQ(Dec(b, "Time"), static_cast<double>(c.timeMS) / 1000.0);
        // Without a moment the time to it is 0, not 0 minus now, which would be a huge negative
        // number.
        EXPECT_DOUBLE_EQ(Dec(b, "TimeToPrice"), c.timeMS != 0 ? static_cast<double>(c.timeMS) / 1000.0 - nowS : 0.0);
    }
    // Today's minimum lies in the past (00:00): a negative time to it.
    LogicsBlock* b = Make(kSpotprice, "{\"Type\":5}");
    Pulse(b);
    // From 12:07 back to 00:00 is about -43620 s.
    EXPECT_LT(Dec(b, "TimeToPrice"), 0);
    // A Type input out of range, or NaN, is Type 0.
    double input = 0;
    Connect(b, "DEC", "Type", &input);
    // 20 is an error as a constant in the table above, but as an input it falls back without
    // Error. The closing 8 shows that a valid input works again after the bad ones.
    for (double type : {20.0, -1.0, kNaN, 8.0}) {
        input = type;
        Pulse(b);
        EXPECT_FLOAT_EQ(Dec(b, "Price"), type == 8.0 ? m.today.max : m.now) << type;
        EXPECT_EQ(Bool(b, "Error"), 0);
    }
    // The figures follow the service's updates.
    At(kMoments[2].nowMS);
    // The Type input still holds 8, so the same block now gives the maximum of another day.
    Pulse(b);
    EXPECT_FLOAT_EQ(Dec(b, "Price"), kMoments[2].today.max);
}

TEST_F(SpotpriceBlocksTest, SpotpriceOverASpanOfItsInputs) {
    At(kMoments[0].nowMS);
    const double jan15 = static_cast<double>(kDays[0].midnightMS) / 1000.0;
    // Times are in seconds, while the fixture's days are in milliseconds. A span of 86400 s from
    // midnight covers exactly today, so Types 1 to 4 must match today's figures; Type 5 has no
    // meaning over a span and is an error.
    struct Case {
        double start, end;
        int type;
        double price;
        u8 error;
    } cases[] = {
        {jan15, jan15 + 86400, 1, kMoments[0].today.min, 0},
        {jan15, jan15 + 86400, 2, kMoments[0].today.mid, 0},
        {jan15, jan15 + 86400, 3, kMoments[0].today.avg, 0},
        {jan15, jan15 + 86400, 4, kMoments[0].today.max, 0},
        {jan15, jan15 + 86400, 5, 0, 1},
        // A whole year: clamped to 31 days from the start, so October's -5 is not in it.
        {jan15 - 14 * 86400, jan15 + 365 * 86400.0, 1, 5.0, 0},
        {jan15 + 30 * 86400, jan15 + 31 * 86400, 3, 0, 1},  // no prices
        {kNaN, jan15, 1, 0, 1},
        {jan15, std::numeric_limits<double>::infinity(), 1, 0, 1},
    };
    // Sized once for two inputs per case, 18 for the nine cases. Growing the vector later could
    // move the doubles away from the addresses already connected.
    std::vector<double> inputs(2 * (sizeof(cases) / sizeof(cases[0])));
    size_t k = 0;
    for (const Case& c : cases) {
        LogicsBlock* b = Make(kSpotprice, "{\"Type\":" + std::to_string(c.type) + "}");
        double& start = inputs[k++];
        double& end = inputs[k++];
        start = c.start;
        end = c.end;
        Connect(b, "DEC", "StartTime", &start);
        Connect(b, "DEC", "EndTime", &end);
        Pulse(b);
        SCOPED_TRACE(std::to_string(c.start) + " " + std::to_string(c.type));
        EXPECT_EQ(Bool(b, "Error"), c.error);
        EXPECT_NEAR(Dec(b, "Price"), c.price, 1e-4);
    }
    // The first quarter's price of the 10:00 span.
    float p = 0;
    // The expected price is read straight from the service at 10:00, independently of the block.
    ASSERT_EQ(SpotpriceServer_GetValue(g_Spotprice, kDays[0].midnightMS + 10 * 3600000ull, &p), 0);
    LogicsBlock* b = Make(kSpotprice, "{\"Type\":0}");
    // Starts at 10:20 (36000 + 1200 s) and ends at 11:00; the price expected is still the one read
    // for 10:00.
    double start = jan15 + 36000 + 1200, end = jan15 + 39600;
    Connect(b, "DEC", "StartTime", &start);
    Connect(b, "DEC", "EndTime", &end);
    Pulse(b);
    EXPECT_FLOAT_EQ(Dec(b, "Price"), p);
    // A span without prices is tried again on the next pulse.
    start = jan15 + 40 * 86400;
    end = start + 3600;
    Pulse(b);
    EXPECT_EQ(Bool(b, "Error"), 1);
    // Error isn't latched: moving the same inputs back to a priced span clears it and restores the
    // price.
    start = jan15 + 36000;
    end = jan15 + 39600;
    Pulse(b);
    EXPECT_EQ(Bool(b, "Error"), 0);
    EXPECT_FLOAT_EQ(Dec(b, "Price"), p);
}

TEST_F(SpotpriceBlocksTest, DisplacementBetweenTheCheapestAndTheDearestPrice) {
    LogicsBlock* b = Make(kDisplacement);
    // The range runs from the lower of the two minimums to the higher of the two maximums, and
    // Value is 100 * (1 - 2 * (now - min) / (max - min)). With now 15 and a range of 5 to 40 that
    // is 100 * (1 - 20 / 35), about 42.9. A positive Value is repeated in Higher, a negative one
    // appears in Lower with its sign turned. A period with count 0 is left out, so its placeholder
    // limits don't count; Error needs both to be empty.
    struct Case {
        float now, todayMin, todayMax, forwardMin, forwardMax;
        u32 todayCount, forwardCount;
        double value, lower, higher;
        u8 error;
    } cases[] = {
        {10, 10, 30, 12, 28, 96, 48, 100, 0, 100, 0},   // at the cheapest
        {30, 10, 30, 12, 28, 96, 48, -100, 100, 0, 0},  // at the dearest
        {20, 10, 30, 12, 28, 96, 48, 0, 0, 0, 0},
        {15, 10, 30, 5, 40, 96, 48, 100.0f * (1.0f - 2.0f * 10.0f / 35.0f), 0, 100.0f * (1.0f - 2.0f * 10.0f / 35.0f), 0},
        {35, 10, 30, 5, 40, 96, 48, 100.0f * (1.0f - 2.0f * 30.0f / 35.0f), -100.0f * (1.0f - 2.0f * 30.0f / 35.0f), 0, 0},
        {20, 20, 20, 20, 20, 96, 48, 0, 0, 0, 0},       // all equal
        {20, 9999999.0f, -9999999.0f, 20, 20, 0, 4, 0, 0, 0, 0},  // only the period ahead, all equal: never inf
        {20, 9999999.0f, -9999999.0f, 10, 30, 0, 4, 0, 0, 0, 0},
        {0, 9999999.0f, -9999999.0f, 9999999.0f, -9999999.0f, 0, 0, 0, 0, 0, 1},  // no prices
    };
    for (const Case& c : cases) {
        // The figures are written directly and no At follows, since an update would work them out
        // anew. One block serves all cases, so Lower, Higher and Error must also return to 0 after
        // a case that set them.
        g_Spotprice->now = c.now;
        g_Spotprice->today.min = c.todayMin;
        g_Spotprice->today.max = c.todayMax;
        g_Spotprice->today.count = c.todayCount;
        g_Spotprice->forward.min = c.forwardMin;
        g_Spotprice->forward.max = c.forwardMax;
        g_Spotprice->forward.count = c.forwardCount;
        Pulse(b);
        SCOPED_TRACE(c.now);
        EXPECT_FLOAT_EQ(Dec(b, "Value"), c.value);
        EXPECT_FLOAT_EQ(Dec(b, "Lower"), c.lower);
        EXPECT_FLOAT_EQ(Dec(b, "Higher"), c.higher);
        EXPECT_EQ(Bool(b, "Error"), c.error);
        // With max equal to min the formula would divide by zero; the expected result is 0.
        EXPECT_TRUE(std::isfinite(Dec(b, "Value")));
    }
}

TEST_F(SpotpriceBlocksTest, SelectorPicksTheCheapestQuartersOfEachDay) {
    // Full size from the start, because each block keeps using the address of its own element.
    std::vector<double> times(sizeof(kSelections) / sizeof(kSelections[0]));
    size_t k = 0;
    for (const auto& s : kSelections) {
        LogicsBlock* b = Make(kSelector);
        double& time = times[k++];
        time = static_cast<double>(s.nowMS) / 1000.0;
        // The clock is never moved in this test: the Time input alone decides which day and
        // quarter the block looks at.
        Connect(b, "DEC", "Time", &time);
        Pulse(b);
        SCOPED_TRACE(s.name);
        EXPECT_EQ(Bool(b, "Error"), 0);
        EXPECT_EQ(Bool(b, "Output"), s.output);
        EXPECT_DOUBLE_EQ(Dec(b, "NextOn"), s.nextOn);
        EXPECT_DOUBLE_EQ(Dec(b, "NextOff"), s.nextOff);
        // -1 means no such change is known and is passed on as it is; otherwise the wait is the
        // difference in seconds, never below 0.
        EXPECT_DOUBLE_EQ(Dec(b, "TimeToNextOn"), s.nextOn < 0 ? -1.0 : std::max(0.0, s.nextOn - time));
        EXPECT_DOUBLE_EQ(Dec(b, "TimeToNextOff"), s.nextOff < 0 ? -1.0 : std::max(0.0, s.nextOff - time));
        EXPECT_EQ(Map(b, "MapToday"), s.today);
        EXPECT_EQ(Map(b, "MapTomorrow"), s.tomorrow);
    }
}

TEST_F(SpotpriceBlocksTest, SelectorQuartersInputsAndClamps) {
    LogicsBlock* b = Make(kSelector, "{\"Quarters\":0}");
    double time = static_cast<double>(kDays[0].midnightMS) / 1000.0 + 3 * 3600;
    Connect(b, "DEC", "Time", &time);
    Pulse(b);
    // A 24-hour day has 96 quarters, one character each: '0' is priced but not picked, '1' is
    // picked.
    EXPECT_EQ(Map(b, "MapToday"), std::string(96, '0'));
    EXPECT_EQ(Bool(b, "Output"), 0);
    EXPECT_EQ(Dec(b, "NextOn"), -1);
    EXPECT_EQ(Dec(b, "TimeToNextOn"), -1);
    // Every quarter of the 100-quarter day, from an input larger than the day.
    double quarters = 500;
    // The input takes over from the constant 0.
    Connect(b, "DEC", "Quarters", &quarters);
    time = static_cast<double>(kDays[2].midnightMS) / 1000.0 + 3600;
    Pulse(b);
    // 500 is cut to the length of the day, here 25 hours or 100 quarters.
    EXPECT_EQ(Map(b, "MapToday"), std::string(100, '1'));
    EXPECT_EQ(Bool(b, "Output"), 1);
    EXPECT_EQ(Dec(b, "NextOff"), static_cast<double>(kDays[2].nextMS) / 1000.0);  // tomorrow is unpriced
    // A NaN input takes the default 5; 30 minutes before a picked quarter.
    quarters = kNaN;
    // 23 * 900 - 1800 puts the time 18900 s after the selection's moment, half an hour before
    // quarter 23 begins at 20700 s.
    time = static_cast<double>(kSelections[0].nowMS) / 1000.0 + 23 * 900 - 1800;  // quarter 23 is picked
    Pulse(b);
    EXPECT_EQ(Map(b, "MapToday"), kSelections[0].today);
    EXPECT_EQ(Bool(b, "Output"), 0);
    EXPECT_DOUBLE_EQ(Dec(b, "TimeToNextOn"), 1800);
    // A day without prices: only "?" and no picks.
    time = static_cast<double>(kDays[0].midnightMS) / 1000.0 + 20 * 86400;
    Pulse(b);
    // '?' keeps an unpriced quarter apart from a priced one that wasn't picked.
    EXPECT_EQ(Map(b, "MapToday"), std::string(96, '?'));
    EXPECT_EQ(Dec(b, "NextOn"), -1);
    EXPECT_EQ(Bool(b, "Output"), 0);
}

}  // namespace
}  // namespace logics_test
