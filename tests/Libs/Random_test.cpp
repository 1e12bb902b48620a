#include "VanuCore/Libs/Random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "VanuCore/core/SystemTime.h"

namespace {

// A manual clock; the generator's seed state is put back after each test.
class RandomTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock_ = {0, 0, 0};
        SystemClock_UseManual(&clock_);
        saved_ = g_LastRandomSeedNumber;
    }
    void TearDown() override {
        g_LastRandomSeedNumber = saved_;
        SystemClock_SetSource(nullptr);
    }
    SystemClockManual clock_;
    u64 saved_ = 0;
};

TEST_F(RandomTest, FirstIntegerDrawSeedsFromTheMonotonicClock) {
    srand(0x34567890u);  // the low 32 bits of the clock below
    const int first = rand();
    const int second = rand();

    g_LastRandomSeedNumber = 0;
    clock_.monotonicMS = 0x1234567890ull;
    EXPECT_EQ(getRandomUInt16(100, 1100), 100 + first % 1000);
    EXPECT_EQ(g_LastRandomSeedNumber, 0x1234567890ull);
    // Seeded once: a later clock reading does not seed again.
    clock_.monotonicMS = 99;
    EXPECT_EQ(getRandomUInt8(0, 200), second % 200);
    EXPECT_EQ(g_LastRandomSeedNumber, 0x1234567890ull);
}

TEST_F(RandomTest, ClockAtZeroStillSeedsOnlyOnce) {
    srand(0);
    rand();
    const int second = rand();

    g_LastRandomSeedNumber = 0;
    clock_.monotonicMS = 0;
    getRandomUInt16(0, 65535);
    EXPECT_NE(g_LastRandomSeedNumber, 0u);
    EXPECT_EQ(getRandomUInt16(0, 65535), second % 65535);
}

TEST_F(RandomTest, IntegerDrawsStayInRangeAndEqualBoundsGiveTheBound) {
    for (int i = 0; i < 5000; i++) {
        EXPECT_EQ(getRandomUInt8(0, 1), 0);
        EXPECT_LT(getRandomUInt16(0, 65535), 65535);
        const u8 r = getRandomUInt8(10, 20);
        EXPECT_GE(r, 10);
        EXPECT_LT(r, 20);
    }
    EXPECT_EQ(getRandomUInt8(7, 7), 7);
    EXPECT_EQ(getRandomUInt16(300, 300), 300);
    EXPECT_EQ(getRandomUInt8(9, 3), 9);  // reversed bounds: never a wrapped range
    EXPECT_EQ(getRandomUInt8(0, 0), 0);
}

TEST_F(RandomTest, FloatFollowsTheGeneratorInSinglePrecision) {
    EXPECT_EQ(getRandomFloat(2.0f, 2.0f), 2.0f);
    EXPECT_EQ(getRandomFloat(3.0f, 1.0f), 0.0f);
    srand(5);
    const float unit = static_cast<float>(rand()) * (1.0f / 2147483648.0f);
    srand(5);
    EXPECT_EQ(getRandomFloat(60.0f, 120.0f), 60.0f + unit * 60.0f);
    for (int i = 0; i < 5000; i++) {
        const float f = getRandomFloat(-1.5f, 2.5f);
        EXPECT_GE(f, -1.5f);
        EXPECT_LT(f, 2.5f);
    }
}

TEST_F(RandomTest, FloatNeverReachesTheUpperBound) {
    // Seeds whose first draw rounds up to max in single precision: 1052169 draws
    // 2147483548 (the product rounds), 22100322 draws 2147483636 (the unit rounds to 1).
    const unsigned seeds[] = {1052169u, 22100322u};
    for (unsigned seed : seeds) {
        srand(seed);
        EXPECT_EQ(getRandomFloat(60.0f, 120.0f), std::nextafter(120.0f, 60.0f)) << seed;
    }
    srand(22100322u);
    EXPECT_LT(getRandomFloat(0.0f, 1.0f), 1.0f);
}

TEST_F(RandomTest, BufferTakesTheLowByteOfEachDraw) {
    srand(7);
    u8 expected[33];
    for (u8& b : expected) b = static_cast<u8>(rand() & 0xFF);
    srand(7);
    u8 out[33];
    EXPECT_EQ(Random_Buffer(out, sizeof(out)), 0);
    EXPECT_EQ(memcmp(out, expected, sizeof(out)), 0);
}

TEST_F(RandomTest, UniqueIdMixesTimeAndTwoDraws) {
    g_LastRandomSeedNumber = 1;  // seeded: the draws follow srand below
    clock_.monotonicMS = 0x0000000512345678ull;
    srand(11);
    const u16 r1 = static_cast<u16>(rand() % 65535);
    const u16 r2 = static_cast<u16>(rand() % 65535);
    u8 b[8] = {0, 0, 0, 5, static_cast<u8>(r1 >> 8), static_cast<u8>(r1), static_cast<u8>(r2 >> 8),
               static_cast<u8>(r2)};
    for (int i = 0; i < 8; i++) b[i] = static_cast<u8>(b[i] * b[7 - i]);
    srand(11);
    u8 out[8];
    GenerateUniqueID(out);
    EXPECT_EQ(memcmp(out, b, 8), 0);

    // Below 2^32 ms the time bytes are 0 and the mixing zeroes everything.
    clock_.monotonicMS = 0xFFFFFFFFull;
    const u8 zero[8] = {0};
    GenerateUniqueID(out);
    EXPECT_EQ(memcmp(out, zero, 8), 0);
}

TEST_F(RandomTest, FillFromUuidsUsesFifteenBytesOfEach) {
    u8 out[47];
    memset(out, 0, sizeof(out));
    generateRandom(out, sizeof(out));
    // Each UUID's version byte (6) and variant byte (8) land 15 bytes apart.
    for (size_t base = 0; base + 8 < sizeof(out); base += 15) {
        EXPECT_EQ(out[base + 6] >> 4, 4) << base;
        EXPECT_EQ(out[base + 8] & 0xC0, 0x80) << base;
    }
    u8 guard[20];
    memset(guard, 0xEE, sizeof(guard));
    generateRandom(guard, 3);
    for (size_t i = 3; i < sizeof(guard); i++) EXPECT_EQ(guard[i], 0xEE);
}

}  // namespace
