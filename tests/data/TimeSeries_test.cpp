// Series files against byte images written by hand from the file layout: the
// header, a FLOAT group, a BOOL group and STRING slots, read and written on any
// byte order; the slot rules, search back and damaged headers.
#include "VanuCore/data/TimeSeries.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "VanuCore/Libs/Buffer.h"
#include "VanuCore/Libs/CRC.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/data/TimeSeriesRegistry.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr char kId[] = "0123abcd-4567-89ef-0123-456789abcdef";
// Place writes to this path and File reads from it, so it must name the same file the registry
// opens for kId.
constexpr char kPath[] = "TS/0123abcd-4567-89ef-0123-456789abcdef.ts";
// The digits of kId in text order with the dashes dropped. No field is byte-swapped, so the
// leading 0123abcd is stored as 01 23 ab cd.
constexpr u8 kIdBytes[16] = {0x01, 0x23, 0xab, 0xcd, 0x45, 0x67, 0x89, 0xef,
                             0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
constexpr u64 kStart = 1767261600000ull;  // 2026-01-01 10:00:00 UTC
constexpr u64 kMinute = 60000;

// Stores v most significant byte first whatever the host's byte order: i = 0 shifts by 56, i = 7
// by 0. It overwrites in place, so out must already hold at + 8 bytes.
void PutU64(std::vector<u8>& out, size_t at, u64 v) {
    for (int i = 0; i < 8; i++) out[at + i] = (u8)(v >> (56 - 8 * i));
}

// The header as the layout table gives it, its CRC over bytes 1..49.
std::vector<u8> Header(u64 start, u64 end, u64 interval, u8 type, const char* unit) {
    // Starting from zeros pads a unit shorter than eight characters: "kWh" fills 42..44 and leaves
    // 45..49 zero.
    std::vector<u8> h(52, 0);
    h[0] = 2;
    memcpy(&h[1], kIdBytes, 16);
    PutU64(h, 17, start);
    PutU64(h, 25, end);
    PutU64(h, 33, interval);
    h[41] = type;
    // At most eight bytes are copied, so a longer unit cannot run into the CRC at 50. A unit of
    // exactly eight characters has no terminator in the file.
    memcpy(&h[42], unit, strnlen(unit, 8));
    const u16 crc = crc16(0xFFFF, &h[1], 49);
    h[50] = (u8)(crc >> 8);
    h[51] = (u8)crc;
    return h;
}

std::vector<u8> Bytes(const std::string& s) { return std::vector<u8>(s.begin(), s.end()); }
std::string Text(const std::vector<u8>& v) { return std::string(v.begin(), v.end()); }

// FLOAT, interval 60 s, unit "kWh", slot 9 = 21.5: group 1 at 86, the value at
// 90..93, stored mask 118 (bit 1), sync mask 119.
std::vector<u8> FloatGolden() {
    // Files grow by whole groups of eight slots. Slot 9 lies in group 1, so two groups exist and
    // the end is 2 * 8 = 16 intervals after the start.
    std::vector<u8> f = Header(kStart, kStart + 16 * kMinute, kMinute, ComValue_Type_FLOAT, "kWh");
    // A FLOAT group takes 8 * 4 value bytes plus two mask bytes, 34 in all, so two groups after
    // the header end at 52 + 2 * 34 = 120.
    f.resize(120, 0);
    // 21.5 is 1.34375 * 2^4: the biased exponent is 131 and the fraction bits begin 01011, which
    // gives 41 AC 00 00.
    const u8 value[4] = {0x41, 0xAC, 0x00, 0x00};  // 21.5f, IEEE-754 big-endian
    memcpy(&f[90], value, 4);
    f[118] = 0x02;
    f[119] = 0x00;
    return f;
}

ComValue Float(float f) {
    ComValue v;
    ComValue_Clear(&v);
    ComValue_SetFloat(&v, f, 1);
    return v;
}

ComValue Bool(bool b) {
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_BOOL;
    v.value.boolean = b ? 1 : 0;
    ComValue_GetSize(&v);
    return v;
}

ComValue Text128(const char* text) {
    ComValue v;
    ComValue_Clear(&v);
    ComValue_SetString(&v, text, 1);
    return v;
}

class TimeSeriesTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        // Twenty seconds into a slot, so that rounding down to the minute and the wait for the
        // next boundary both give results that differ from the clock itself.
        clock_.realtimeMS = kStart + 20000;  // 10:00:20
        clock_.monotonicMS = 5000;
        SystemClock_UseManual(&clock_);
    }
    // The registry goes first, while the manual clock and the temporary folder are still in place.
    // The clock source is reset before the fixture is destroyed, because the system clock would
    // otherwise keep pointing at clock_.
    void TearDown() override {
        TimeSeriesRegistry_Dispose();
        SystemClock_SetSource(nullptr);
        TempFolderTest::TearDown();
    }
    // A new series of this type, formatted through the registry as a point's writer does.
    TimeSeries* NewSeries(u8 type, u64 interval = kMinute, const char* unit = nullptr) {
        TimeSeries* s = nullptr;
        // Acquire answers 1 when there is no file yet, and the series then needs Create before
        // use. EXPECT is used because ASSERT cannot return from a function that has a result. The
        // reference is left for the registry's disposal in TearDown.
        EXPECT_EQ(TimeSeriesRegistry_Acquire(kId, 1, &s), 1);
        EXPECT_EQ(TimeSeries_Create(s, kStart, interval, type), 0);
        if (unit != nullptr) {
            EXPECT_EQ(TimeSeries_SetUnit(s, unit), 0);
        }
        return s;
    }
    // Reads the file from disk on each call, so comparisons see what was really written and not
    // the state held in memory.
    std::vector<u8> File() { return Bytes(ReadWholeFile(kPath)); }
    // Has to run before Acquire, which is what reads the header. The directory may already exist,
    // so a test can place several files in turn.
    void Place(const std::vector<u8>& bytes) {
        std::filesystem::create_directory("TS");
        ASSERT_TRUE(WriteWholeFile(kPath, Text(bytes)));
    }
    // Tests move time by changing these fields directly; the system clock reads them through the
    // pointer given in SetUp.
    SystemClockManual clock_{};
};

TEST_F(TimeSeriesTest, WritesFloatSlotNineAtTheLayoutOffsets) {
    TimeSeries* s = NewSeries(ComValue_Type_FLOAT, kMinute, "kWh");
    // Five seconds inside slot 9, so the check on t below shows that SetValue writes the rounded
    // time back to the caller.
    u64 t = kStart + 9 * kMinute + 5000;
    const ComValue v = Float(21.5f);
    EXPECT_EQ(TimeSeries_SetValue(s, &t, &v, 1), 0);
    EXPECT_EQ(t, kStart + 9 * kMinute);  // the slot's start
    // The comparison covers the header too, including its end time of 16 minutes, so the header is
    // written out first.
    ASSERT_EQ(TimeSeries_WriteHeader(s), 0);
    EXPECT_EQ(ToHex(File().data(), File().size()), ToHex(FloatGolden().data(), 120));
}

TEST_F(TimeSeriesTest, ReadsAHandWrittenFloatFile) {
    Place(FloatGolden());
    TimeSeries* s = nullptr;
    ASSERT_EQ(TimeSeriesRegistry_Acquire(kId, 0, &s), 0);
    EXPECT_EQ(s->header.start, kStart);
    EXPECT_EQ(s->header.interval, kMinute);
    EXPECT_EQ(s->header.type, ComValue_Type_FLOAT);
    EXPECT_STREQ(s->header.unit, "kWh");
    EXPECT_EQ(TimeSeries_GetEndTime(s), kStart + 16 * kMinute);

    ComValue v;
    // The last millisecond of slot 9: a time anywhere in the interval reads that slot, and t comes
    // back as its start.
    u64 t = kStart + 9 * kMinute + 59999;
    ASSERT_EQ(TimeSeries_GetValue(s, &t, &v, 0), 0);
    EXPECT_EQ(v.type, ComValue_Type_FLOAT);
    EXPECT_FLOAT_EQ(v.value.f32, 21.5f);
    EXPECT_EQ(t, kStart + 9 * kMinute);
    t = kStart + 8 * kMinute;
    // Slot 8 shares group 1 with slot 9 but its stored bit is clear, so the zero bytes there are
    // not taken for a value of 0.
    EXPECT_EQ(TimeSeries_GetValue(s, &t, &v, 0), -3);
    t = kStart - 1;
    // A time before the series start has its own result, even with search back on.
    EXPECT_EQ(TimeSeries_GetValue(s, &t, &v, 1), -4);
}

TEST_F(TimeSeriesTest, BoolSlotKeepsTheOtherBitsOfItsGroup) {
    TimeSeries* s = NewSeries(ComValue_Type_BOOL);
    const ComValue yes = Bool(true), no = Bool(false);
    u64 t0 = kStart, t1 = kStart + kMinute, t3 = kStart + 3 * kMinute;
    ASSERT_EQ(TimeSeries_SetValue(s, &t0, &yes, 1), 0);
    ASSERT_EQ(TimeSeries_SetValue(s, &t1, &no, 1), 0);
    ASSERT_EQ(TimeSeries_SetValue(s, &t3, &yes, 1), 0);
    std::vector<u8> want = Header(kStart, kStart + 8 * kMinute, kMinute, ComValue_Type_BOOL, "");
    // All eight slots of a BOOL group share one value byte, one bit each: 1 << 0 plus 1 << 3 is
    // 0x09. A write must change its own bit and keep the others.
    want.push_back(0x09);  // slots 0 and 3 true
    // Slot 1 was stored as false, so its bit is set here (1 + 2 + 8 = 0x0B) but not in the value
    // byte. This is how false differs from an empty slot.
    want.push_back(0x0B);  // slots 0, 1 and 3 stored
    want.push_back(0x00);
    TimeSeries_WriteHeader(s);
    EXPECT_EQ(ToHex(File().data(), File().size()), ToHex(want.data(), want.size()));

    const struct {
        u64 slot;
        int rc;
        bool value;
    } reads[] = {{0, 0, true}, {1, 0, false}, {2, -3, false}, {3, 0, true}};
    for (const auto& r : reads) {
        u64 t = kStart + r.slot * kMinute;
        ComValue v;
        ASSERT_EQ(TimeSeries_GetValue(s, &t, &v, 0), r.rc) << r.slot;
        if (r.rc == 0) {
            EXPECT_EQ(v.value.boolean, r.value ? 1 : 0) << r.slot;
        }
    }
}

TEST_F(TimeSeriesTest, StringSlotsHold128BytesWithoutTerminator) {
    std::vector<u8> golden = Header(kStart, kStart, kMinute, ComValue_Type_STRING, "");
    // One STRING group: 8 * 128 value bytes and the two masks.
    golden.resize(52 + 1026, 0);
    memcpy(&golden[52], "hello", 5);
    // Fills slot 1 completely, leaving no zero byte within the slot. The reader has to supply the
    // terminator, or the std::string built below would run on past the 128 characters.
    memset(&golden[52 + 128], 'x', 128);
    golden[52 + 1024] = 0x03;
    Place(golden);

    TimeSeries* s = nullptr;
    // With an existing file Acquire answers 0 even for a writer, so Create must not follow.
    ASSERT_EQ(TimeSeriesRegistry_Acquire(kId, 1, &s), 0);
    ComValue v;
    u64 t = kStart;
    ASSERT_EQ(TimeSeries_GetValue(s, &t, &v, 0), 0);
    EXPECT_STREQ(v.value.string, "hello");
    t = kStart + kMinute;
    ASSERT_EQ(TimeSeries_GetValue(s, &t, &v, 0), 0);
    EXPECT_EQ(std::string(v.value.string), std::string(128, 'x'));

    // Slot 2 written through the module lands at 52 + 2 * 128 with bit 2 in the masks.
    const ComValue w = Text128("slot two");
    t = kStart + 2 * kMinute;
    ASSERT_EQ(TimeSeries_SetValue(s, &t, &w, 1), 0);
    memcpy(&golden[52 + 256], "slot two", 8);
    golden[52 + 1024] = 0x07;
    // Only the group is compared. The golden header still has its end equal to its start, which
    // need not match the file after a write.
    EXPECT_EQ(ToHex(File().data() + 52, 1026), ToHex(golden.data() + 52, 1026));
}

TEST_F(TimeSeriesTest, CreateRoundsStartAndTheNextBoundaryFollows) {
    TimeSeries* s = nullptr;
    ASSERT_EQ(TimeSeriesRegistry_Acquire(kId, 1, &s), 1);
    // Start 0 means the current wall time, rounded down to a multiple of the interval: 10:00:20
    // becomes 10:00:00.
    ASSERT_EQ(TimeSeries_Create(s, 0, kMinute, ComValue_Type_FLOAT), 0);  // now: 10:00:20
    EXPECT_EQ(s->header.start, kStart);
    // Monotonic 5000 corresponds to 10:00:20, and the next minute is 40 s away, so the answer is
    // 45000 on the monotonic clock.
    EXPECT_EQ(TimeSeries_GetNextMonTime(s, 5000), 5000 + 40000u);  // 10:01:00
    EXPECT_EQ(TimeSeries_Create(s, kStart, 0, ComValue_Type_FLOAT), -2);
    EXPECT_EQ(TimeSeries_Create(s, kStart, kMinute, 18), -2);
}

TEST_F(TimeSeriesTest, CreateWaitsForAValidWallClock) {
    clock_.realtimeMS = 20000;  // shortly after 1970: the clock was never set
    TimeSeries* s = nullptr;
    ASSERT_EQ(TimeSeriesRegistry_Acquire(kId, 1, &s), 1);
    // Start 0 depends on the wall clock, so it is refused while that is unset. The explicit start
    // below works on the same series, so a refused Create can be tried again.
    EXPECT_EQ(TimeSeries_Create(s, 0, kMinute, ComValue_Type_FLOAT), -2);
    EXPECT_EQ(TimeSeries_Create(s, kStart, kMinute, ComValue_Type_FLOAT), 0);
}

TEST_F(TimeSeriesTest, SlotWriteResults) {
    TimeSeries* s = NewSeries(ComValue_Type_FLOAT);
    const ComValue a = Float(1.25f);
    u64 t = kStart + 2 * kMinute;
    ASSERT_EQ(TimeSeries_SetValue(s, &t, &a, 1), 0);
    // Nothing in the system sets sync bits: mark them all to see which write clears one.
    const u8 allSet = 0xFF;
    // Writes past the module straight into the storage: group 0 begins at 52 and its sync mask
    // follows 32 value bytes and the stored mask, at offset 33.
    ASSERT_EQ(FileEEPROM_Write(&s->storage, 52 + 33, &allSet, 1), 1);
    const std::vector<u8> before = File();
    EXPECT_EQ(TimeSeries_SetValue(s, &t, &a, 1), 1);
    EXPECT_EQ(File(), before);  // an equal value leaves the file as it was
    const ComValue b = Float(2.5f);
    // With a last argument of 0 a slot that already holds a different value is kept, and the
    // result 2 tells this apart from the equal value above.
    EXPECT_EQ(TimeSeries_SetValue(s, &t, &b, 0), 2);
    EXPECT_EQ(File(), before);
    EXPECT_EQ(TimeSeries_SetValue(s, &t, &b, 1), 0);
    // Slot 2 is bit 2, so 0xFF without 0x04 leaves 0xFB; the neighbours keep their sync bits.
    EXPECT_EQ(File()[52 + 33], 0xFB);  // bit 2 cleared

    ComValue d;
    ComValue_Clear(&d);
    ComValue_SetDouble(&d, 3.75, 1);
    // A double is accepted by a FLOAT series and stored as a float. 3.75 is exact in both, so the
    // check below loses nothing to rounding.
    EXPECT_EQ(TimeSeries_SetValue(s, &t, &d, 1), 0);
    ComValue v;
    ASSERT_EQ(TimeSeries_GetValue(s, &t, &v, 0), 0);
    EXPECT_EQ(v.type, ComValue_Type_FLOAT);
    EXPECT_FLOAT_EQ(v.value.f32, 3.75f);

    ComValue u;
    ComValue_Clear(&u);
    ComValue_SetUInt8(&u, 7);
    EXPECT_EQ(TimeSeries_SetValue(s, &t, &u, 1), -1);
    u64 early = kStart - 1;
    // Before the start SetValue answers -3, where GetValue answers -4 for the same case; the codes
    // of the two are not interchangeable.
    EXPECT_EQ(TimeSeries_SetValue(s, &early, &a, 1), -3);
}

TEST_F(TimeSeriesTest, WriteWithoutTimeUsesTheWallClock) {
    TimeSeries* s = NewSeries(ComValue_Type_FLOAT);
    clock_.realtimeMS = kStart + 3 * kMinute + 10;
    const ComValue a = Float(4.0f);
    ASSERT_EQ(TimeSeries_SetValue(s, nullptr, &a, 1), 0);
    u64 t = kStart + 3 * kMinute;
    // A null value pointer only asks whether the slot is stored.
    EXPECT_EQ(TimeSeries_GetValue(s, &t, nullptr, 0), 0);
}

// The latest value at or before a time while the last group is still being filled.
TEST_F(TimeSeriesTest, SearchBackPassesEmptySlotsAndTheEndOfTheFile) {
    TimeSeries* s = NewSeries(ComValue_Type_FLOAT);
    const ComValue a = Float(7.0f);
    // Slot 9 is in group 1, so the file covers slots 0 to 15: slot 12 below is inside it and slot
    // 40 beyond it.
    u64 t = kStart + 9 * kMinute;
    ASSERT_EQ(TimeSeries_SetValue(s, &t, &a, 1), 0);

    const struct {
        u64 slot;
        u8 searchBack;
        int rc;
    } cases[] = {
        {9, 0, 0},    {12, 0, -3},  // empty slot inside the file
        {12, 1, 0},                 // ... passed over back to slot 9
        {40, 0, -3},                // past the end of the file
        {40, 1, 0},                 // ... the file's slots are searched next
        {5, 1, -3},                 // nothing stored at or before slot 5
    };
    for (const auto& c : cases) {
        u64 at = kStart + c.slot * kMinute;
        ComValue v;
        ASSERT_EQ(TimeSeries_GetValue(s, &at, &v, c.searchBack), c.rc) << c.slot << "/" << (int)c.searchBack;
        if (c.rc == 0) {
            // On success the time is moved to the slot that was found, so a caller can tell how
            // old the value is.
            EXPECT_EQ(at, kStart + 9 * kMinute);
            EXPECT_FLOAT_EQ(v.value.f32, 7.0f);
        }
    }
}

TEST_F(TimeSeriesTest, SearchBackReachesEightGroups) {
    TimeSeries* s = NewSeries(ComValue_Type_FLOAT);
    const ComValue a = Float(1.0f);
    u64 first = kStart + 7 * kMinute;      // group 0, slot 7
    // Extends the file to group 20, so both searches below start inside it and only the limit on
    // groups decides the result.
    u64 far = kStart + 8 * 20 * kMinute;   // group 20
    ASSERT_EQ(TimeSeries_SetValue(s, &first, &a, 1), 0);
    ASSERT_EQ(TimeSeries_SetValue(s, &far, &a, 1), 0);
    u64 t = kStart + (8 * 8 + 3) * kMinute;  // group 8: groups 8..1 are empty
    // The group the search starts in counts as the first of the eight, so from group 8 it ends at
    // group 1 and misses the value in group 0.
    EXPECT_EQ(TimeSeries_GetValue(s, &t, nullptr, 1), -3);
    t = kStart + (8 * 7 + 3) * kMinute;  // group 7: group 0 is the eighth
    ASSERT_EQ(TimeSeries_GetValue(s, &t, nullptr, 1), 0);
    EXPECT_EQ(t, first);
}

TEST_F(TimeSeriesTest, DamagedHeadersAreKeptAsideAndAFreshFileFollows) {
    std::vector<u8> bumpedVersion = FloatGolden();
    bumpedVersion[0] = 3;  // a newer program's file: version is outside the CRC
    std::vector<u8> crc = FloatGolden();
    // Byte 30 belongs to the end time at 25..32, so the stored CRC no longer fits the header.
    crc[30] ^= 0x01;
    // Header computes a matching CRC for this image and the next, so they can only be refused for
    // the interval and the type themselves.
    std::vector<u8> zeroInterval = Header(kStart, kStart, 0, ComValue_Type_FLOAT, "");
    std::vector<u8> badType = Header(kStart, kStart, kMinute, 18, "");
    std::vector<u8> shortHeader = FloatGolden();
    shortHeader.resize(30);
    for (const auto* bad : {&bumpedVersion, &crc, &zeroInterval, &badType, &shortHeader}) {
        Place(*bad);
        // Removes the copy from the previous round, so the comparison below can only see the file
        // set aside in this one.
        std::filesystem::remove(std::string(kPath) + ".bad");
        TimeSeries* s = nullptr;
        EXPECT_EQ(TimeSeriesRegistry_Acquire(kId, 1, &s), -2);
        EXPECT_FALSE(std::filesystem::exists(kPath));
        EXPECT_EQ(Bytes(ReadWholeFile(std::string(kPath) + ".bad")), *bad);
        ASSERT_EQ(TimeSeriesRegistry_Acquire(kId, 1, &s), 1);  // a later writer starts afresh
        // Gives the series back in each round, so that the next Acquire starts from the newly
        // placed file.
        ASSERT_EQ(TimeSeriesRegistry_Release(kId, 1), 0);
    }
}

TEST_F(TimeSeriesTest, ExportResamplesIntoANewSeries) {
    TimeSeries* s = NewSeries(ComValue_Type_FLOAT, kMinute, "kWh");
    for (u64 n : {0, 1, 4}) {
        const ComValue v = Float((float)n);
        u64 t = kStart + n * kMinute;
        ASSERT_EQ(TimeSeries_SetValue(s, &t, &v, 1), 0);
    }
    constexpr char kTarget[] = "11111111-2222-3333-4444-555555555555";
    TimeSeries* target = nullptr;
    ASSERT_EQ(TimeSeriesRegistry_Acquire(kTarget, 1, &target), 1);
    // The target is acquired but not created: Export sets it up, taking the unit from the source
    // and the interval from its argument. The range 0 to ~0 covers the whole source.
    ASSERT_EQ(TimeSeries_Export(s, 0, ~0ull, 2 * kMinute, target), 0);
    EXPECT_EQ(target->header.start, kStart);
    EXPECT_EQ(target->header.interval, 2 * kMinute);
    EXPECT_STREQ(target->header.unit, "kWh");
    // Each new slot takes the latest value at or before its start.
    const float want[] = {0, 1, 4, 4};
    for (int i = 0; i < 4; i++) {
        u64 t = kStart + (u64)i * 2 * kMinute;
        ComValue v;
        ASSERT_EQ(TimeSeries_GetValue(target, &t, &v, 0), 0) << i;
        EXPECT_FLOAT_EQ(v.value.f32, want[i]) << i;
    }
    // The source holds one group and ends at minute 8, so a range beginning at minute 100 contains
    // none of its slots.
    EXPECT_EQ(TimeSeries_Export(s, kStart + 100 * kMinute, ~0ull, kMinute, target), -1);
}

TEST_F(TimeSeriesTest, HeaderExportMatchesTheFile) {
    Place(FloatGolden());
    TimeSeries* s = nullptr;
    ASSERT_EQ(TimeSeriesRegistry_Acquire(kId, 0, &s), 0);
    Buffer b;
    ASSERT_EQ(Buffer_Allocate(&b, 64, 1), 0);
    ASSERT_EQ(TimeSeries_ExportHeaderToBuffer(s, &b), 0);
    // The exported header is just the 52 bytes before the first group, CRC included, in the file's
    // byte order.
    EXPECT_EQ(ToHex(b.storage, b.length), ToHex(FloatGolden().data(), 52));
    Buffer_Free(&b);
}

TEST_F(TimeSeriesTest, PrintShowsGrowthPerPeriod) {
    TimeSeries* s = NewSeries(ComValue_Type_FLOAT, 1000, "W");
    testing::internal::CaptureStdout();
    TimeSeries_Print(s);
    const std::string out = testing::internal::GetCapturedStdout();
    // A FLOAT group spends 34 bytes on eight slots, 4.25 per slot, and at an interval of 1000 ms
    // that is the growth per second.
    EXPECT_NE(out.find("Accumulates 4.25 bytes/second"), std::string::npos) << out;
    EXPECT_NE(out.find("type: FLOAT (32 bits)"), std::string::npos);
    EXPECT_NE(out.find("startTime (UTC): 2026-01-01 10:00:00.0 (1767261600000)"), std::string::npos);
    EXPECT_NE(out.find("unit: W"), std::string::npos);
}

TEST_F(TimeSeriesTest, DeleteRemovesTheFileOfAnOpenSeries) {
    TimeSeries* s = NewSeries(ComValue_Type_FLOAT);
    EXPECT_EQ(TimeSeries_Delete(s), 0);
    EXPECT_FALSE(std::filesystem::exists(kPath));
    EXPECT_EQ(TimeSeries_Delete(s), -1);
    // Delete removes the file but not the registry's reference, so s stays usable for the second
    // Delete and still has to be released.
    EXPECT_EQ(TimeSeriesRegistry_Release(kId, 1), 0);
}

}  // namespace
