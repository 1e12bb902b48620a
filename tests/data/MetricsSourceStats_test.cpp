// The statistics walk over a source's slots: only slots starting inside the
// interval count (a straddling source slot once), the walk stays inside the stored
// slots, sums are kept in double, and the delta rule with its limits. Slots come
// from a table through the read seam, and once from a real series file.
#include "VanuCore/data/MetricsSourceStats.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "VanuCore/core/SystemTime.h"
#include "VanuCore/data/TimeSeries.h"
#include "VanuCore/data/TimeSeriesRegistry.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr u64 kMinute = 60000;
constexpr u64 k10h = 1767261600000ull;  // 2026-01-01 10:00:00 UTC
constexpr u64 kFar = ~0ull;

u64 At(int hour, int minute) { return k10h + (u64)(hour - 10) * 60 * kMinute + (u64)minute * kMinute; }

u32 Bits(float f) {
    u32 u;
    memcpy(&u, &f, sizeof u);
    return u;
}

// A source whose stored values are a table; every read is recorded.
struct TableSource {
    std::map<u64, float> values;
    std::vector<u64> reads;
    MetricsSourceSlots slots{};

    TableSource(u64 start, u64 interval, u64 end) {
        slots.startMS = start;
        slots.intervalMS = interval;
        slots.endMS = end;
        slots.context = this;
        slots.read = [](void* context, u64 t, ComValue* out) {
            auto* self = static_cast<TableSource*>(context);
            self->reads.push_back(t);
            auto it = self->values.find(t);
            if (it == self->values.end()) return -3;
            ComValue_Clear(out);
            out->type = ComValue_Type_FLOAT;
            out->value.f32 = it->second;
            return 0;
        };
    }
    MetricsSourceStats Compute(u64 start, u64 end, u64 now = 0, u64 next = 0) {
        MetricsSourceStats st;
        EXPECT_EQ(MetricsSourceStats_Compute(&st, &slots, start, end, now, next), 0);
        return st;
    }
};

TEST(MetricsSourceStats, ValuesOfTheSlotsInTheInterval) {
    TableSource src(k10h, 5 * kMinute, kFar);
    src.values = {{At(10, 0), 1.0f}, {At(10, 5), 4.0f}, {At(10, 10), 2.0f}, {At(10, 15), 100.0f}};
    const MetricsSourceStats st = src.Compute(At(10, 0), At(10, 15));
    EXPECT_EQ(st.valuesValid, 1);
    EXPECT_EQ(st.count, 3);
    EXPECT_EQ(st.first, 1.0f);
    EXPECT_EQ(st.last, 2.0f);
    EXPECT_EQ(st.min, 1.0f);
    EXPECT_EQ(st.max, 4.0f);
    EXPECT_EQ(st.sum, 7.0f);
    EXPECT_EQ(Bits(st.avg), 0x40155555u);  // 7/3 rounded to float
    EXPECT_EQ(st.deltaValid, 0);             // now before end
    EXPECT_EQ(src.reads, (std::vector<u64>{At(10, 0), At(10, 5), At(10, 10)}));
}

TEST(MetricsSourceStats, EmptyIntervalLeavesTheRecordZero) {
    TableSource src(k10h, 5 * kMinute, kFar);
    src.values = {{At(10, 30), 3.0f}};
    MetricsSourceStats st;
    memset(&st, 0x5a, sizeof st);
    ASSERT_EQ(MetricsSourceStats_Compute(&st, &src.slots, At(10, 0), At(10, 15), At(11, 0), At(10, 30)), 0);
    const MetricsSourceStats zero{};
    EXPECT_EQ(memcmp(&st, &zero, sizeof st), 0);
    EXPECT_EQ(MetricsSourceStats_Compute(&st, nullptr, 0, 1, 0, 0), -1);
    EXPECT_EQ(MetricsSourceStats_Compute(nullptr, &src.slots, 0, 1, 0, 0), -1);
}

TEST(MetricsSourceStats, AStraddlingSourceSlotCountsOnce) {
    // A 10-minute source under 15-minute intervals: slots 10:00 and 10:10, then
    // 10:20, then 10:30 and 10:40, then 10:50.
    TableSource src(k10h, 10 * kMinute, kFar);
    for (int m = 0; m < 60; m += 10) src.values[At(10, m)] = 1.0f;
    const int expected[] = {2, 1, 2, 1};
    int total = 0;
    for (int k = 0; k < 4; k++) {
        const MetricsSourceStats st = src.Compute(At(10, 15 * k), At(10, 15 * (k + 1)));
        EXPECT_EQ(st.count, expected[k]) << k;
        total += st.count;
    }
    EXPECT_EQ(total, 6);  // every stored value exactly once
}

TEST(MetricsSourceStats, WalkStartsOnTheSeriesGridAndStopsAtTheStoredEnd) {
    // Series from 10:10, stored up to 10:40 (exclusive); interval from 09:00 to 12:00.
    TableSource src(At(10, 10), 10 * kMinute, At(10, 40));
    src.values = {{At(10, 10), 1.0f}, {At(10, 20), 2.0f}, {At(10, 30), 3.0f}};
    const MetricsSourceStats st = src.Compute(At(9, 0), At(12, 0));
    EXPECT_EQ(st.count, 3);
    EXPECT_EQ(src.reads, (std::vector<u64>{At(10, 10), At(10, 20), At(10, 30)}));

    // An interval starting between two grid points begins at the next one.
    src.reads.clear();
    const MetricsSourceStats mid = src.Compute(At(10, 15), At(10, 35));
    EXPECT_EQ(mid.count, 2);
    EXPECT_EQ(mid.first, 2.0f);
    EXPECT_EQ(src.reads, (std::vector<u64>{At(10, 20), At(10, 30)}));

    // A source without an interval reads nothing.
    TableSource none(k10h, 0, kFar);
    EXPECT_EQ(none.Compute(At(10, 0), At(11, 0)).count, 0);
    EXPECT_TRUE(none.reads.empty());
}

TEST(MetricsSourceStats, SumIsKeptInDoubleAndRoundedOnce) {
    // 100 000 one-second slots of 0.1f: summed in float they drift to 9998.557;
    // in double they give 10000.000149, which rounds to 10000 (Python's struct).
    TableSource src(k10h, 1000, kFar);
    for (u64 i = 0; i < 100000; i++) src.values[k10h + i * 1000] = 0.1f;
    const MetricsSourceStats st = src.Compute(k10h, k10h + 100000 * 1000);
    EXPECT_EQ(st.count, 100000);
    EXPECT_EQ(Bits(st.sum), 0x461c4000u);  // 10000
    EXPECT_EQ(Bits(st.avg), 0x3dcccccdu);  // 0.1f
}

TEST(MetricsSourceStats, DeltaIsTheFirstValueOfTheNextIntervalLessTheFirstOfThis) {
    struct Case {
        const char* what;
        std::map<u64, float> values;
        u64 now, next;
        u8 valid;
        float delta;
    };
    const std::vector<Case> cases = {
        {"next value at end", {{At(10, 0), 10.0f}, {At(10, 5), 11.0f}, {At(10, 15), 12.5f}}, At(10, 16), At(10, 30), 1, 2.5f},
        {"next value later in the next interval", {{At(10, 5), 10.0f}, {At(10, 25), 13.0f}}, At(10, 30), At(10, 30), 1, 3.0f},
        {"now before end", {{At(10, 0), 10.0f}, {At(10, 15), 12.0f}}, At(10, 14), At(10, 30), 0, 0.0f},
        {"next value not yet reached by now", {{At(10, 0), 10.0f}, {At(10, 20), 12.0f}}, At(10, 20), At(10, 30), 0, 0.0f},
        {"next value past the next boundary", {{At(10, 0), 10.0f}, {At(10, 30), 12.0f}}, At(11, 0), At(10, 30), 0, 0.0f},
        {"no first value", {{At(10, 15), 12.0f}}, At(11, 0), At(10, 30), 0, 0.0f},
        {"a falling counter", {{At(10, 0), 5.0f}, {At(10, 15), 2.0f}}, At(11, 0), At(10, 30), 1, -3.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TableSource src(k10h, 5 * kMinute, kFar);
        src.values = c.values;
        const MetricsSourceStats st = src.Compute(At(10, 0), At(10, 15), c.now, c.next);
        EXPECT_EQ(st.deltaValid, c.valid);
        EXPECT_EQ(st.delta, c.delta);
    }
}

class MetricsSourceStatsSeries : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        clock_.realtimeMS = At(11, 0);
        clock_.monotonicMS = 5000;
        SystemClock_UseManual(&clock_);
    }
    void TearDown() override {
        TimeSeriesRegistry_Dispose();
        SystemClock_SetSource(nullptr);
        TempFolderTest::TearDown();
    }
    SystemClockManual clock_{};
};

TEST_F(MetricsSourceStatsSeries, ReadsAStoredSeries) {
    TimeSeries* s = nullptr;
    ASSERT_EQ(TimeSeriesRegistry_Acquire("0123abcd-4567-89ef-0123-456789abcdef", 1, &s), 1);
    ASSERT_EQ(TimeSeries_Create(s, k10h, 5 * kMinute, ComValue_Type_FLOAT), 0);
    // 10:00, 10:05 and 10:15 stored; 10:10 left empty.
    const std::pair<int, float> stored[] = {{0, 100.0f}, {5, 100.25f}, {15, 100.75f}};
    for (const auto& [minute, value] : stored) {
        ComValue v;
        ComValue_Clear(&v);
        v.type = ComValue_Type_FLOAT;
        v.value.f32 = value;
        u64 t = At(10, minute);
        ASSERT_EQ(TimeSeries_SetValue(s, &t, &v, 1), 0);
    }
    MetricsSourceSlots slots;
    MetricsSourceSlots_FromSeries(&slots, s);
    MetricsSourceStats st;
    ASSERT_EQ(MetricsSourceStats_Compute(&st, &slots, At(10, 0), At(10, 15), At(11, 0), At(10, 30)), 0);
    EXPECT_EQ(st.count, 2);
    EXPECT_EQ(st.sum, 200.25f);
    EXPECT_EQ(st.avg, 100.125f);
    EXPECT_EQ(st.deltaValid, 1);
    EXPECT_EQ(st.delta, 0.75f);
    // Past the stored slots the walk reads nothing.
    ASSERT_EQ(MetricsSourceStats_Compute(&st, &slots, At(10, 20), At(11, 0), At(11, 0), At(12, 0)), 0);
    EXPECT_EQ(st.count, 0);
    EXPECT_EQ(st.valuesValid, 0);
    TimeSeriesRegistry_Release("0123abcd-4567-89ef-0123-456789abcdef", 1);
}

}  // namespace
