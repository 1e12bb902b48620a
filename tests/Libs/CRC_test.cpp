/*
 * Checks three checksum routines against known check values, a table-free model of the 16-bit
 * register and, for crc32, its own chaining. Two static_asserts sample the lookup tables during
 * compilation. The tests share one check string and seeded random bytes, so a failure repeats. The
 * result of crc16 is seed & ~register, which is why its tests treat the seed as a mask.
 */
#include "VanuCore/Libs/CRC.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

const char kCheck[] = "123456789";

// Entries of the reflected tables as listed in CRC catalogues.
static_assert(crc16_table[0] == 0x0000 && crc16_table[1] == 0x1189 && crc16_table[128] == 0x8408 &&
              crc16_table[255] == 0x0F78);
// For index 128, seven shifts bring the single set bit to the bottom and the eighth replaces it
// with the polynomial, so entry 128 is the reflected polynomial itself.
static_assert(crc32_table[0] == 0 && crc32_table[1] == 0x77073096u && crc32_table[128] == 0xEDB88320u &&
              crc32_table[255] == 0x2D02EF8Du);

// The C++ standard fixes the output of mt19937, so one seed gives the same bytes on each platform.
std::vector<u8> RandomBytes(size_t n, u32 seed) {
    std::mt19937 gen(seed);
    std::vector<u8> v(n);
    for (auto& b : v) b = static_cast<u8>(gen());
    return v;
}

}  // namespace

TEST(CRC, Crc16SeedTableCheckValues) {
    struct {
        u16 seed;
        const char* data;
        u16 expected;
    } cases[] = {
        {0xFFFF, kCheck, 0x906E},  // CRC-16/X.25
        {0xAFAF, kCheck, 0xA700},  {0xFAFA, kCheck, 0x7012}, {0x0539, kCheck, 0x0109},
        {0xAFAF, "abc", 0x8E21},   {0xFAFA, "abc", 0xD820},  {0xFFFF, "abc", 0x9E25},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(crc16(c.seed, c.data, std::strlen(c.data)), c.expected) << std::hex << c.seed << " " << c.data;
    }
}

TEST(CRC, Crc16EmptyRangeAndZeroSeedGiveZero) {
    for (u16 seed : {0xFFFF, 0xAFAF, 0xFAFA, 0x0539, 0x0001}) EXPECT_EQ(crc16(seed, kCheck, 0), 0) << seed;
    auto data = RandomBytes(300, 1);
    EXPECT_EQ(crc16(0, data.data(), data.size()), 0);
}

TEST(CRC, Crc16KeepsOnlyTheSeedsBits) {
    for (u32 round = 0; round < 50; round++) {
        auto data = RandomBytes(1 + round * 7, round);
        for (u16 seed : {0xAFAF, 0xFAFA, 0x0539}) {
            EXPECT_EQ(crc16(seed, data.data(), data.size()) & ~seed & 0xFFFF, 0);
        }
    }
}

// The register of the reflected polynomial 0x8408 shifted bit by bit: no table at all.
u16 Crc16BitByBit(u16 seed, const u8* data, size_t n) {
    u16 r = seed;
    for (size_t i = 0; i < n; i++) {
        r ^= data[i];
        for (int k = 0; k < 8; k++) r = (r & 1) ? static_cast<u16>((r >> 1) ^ 0x8408) : static_cast<u16>(r >> 1);
    }
    // With seed 0xFFFF this is the plain complement. With n = 0 the register still equals the
    // seed, and seed & ~seed is 0.
    return static_cast<u16>(seed & ~r);
}

TEST(CRC, Crc16MatchesTheBitwiseRegisterAtEveryLengthAndOffset) {
    const auto data = RandomBytes(4096 + 16, 11);
    for (u16 seed : {0xFFFF, 0xAFAF, 0xFAFA, 0x0539, 0x8001}) {
        // Offsets 0 to 8 cover each start within an 8-byte word, and the short lengths cover
        // partial heads and tails.
        for (size_t offset = 0; offset < 9; offset++) {
            for (size_t n = 0; n <= 70; n++) {
                ASSERT_EQ(crc16(seed, data.data() + offset, n), Crc16BitByBit(seed, data.data() + offset, n))
                    << std::hex << seed << std::dec << " offset " << offset << " length " << n;
            }
        }
        for (size_t n : {500, 507, 4096}) {
            EXPECT_EQ(crc16(seed, data.data() + 3, n), Crc16BitByBit(seed, data.data() + 3, n)) << n;
        }
    }
}

TEST(CRC, Crc32CheckValueAndChaining) {
    EXPECT_EQ(crc32(0, kCheck, 9), 0xCBF43926u);
    EXPECT_EQ(crc32(0, "1234", 4), 0x9BE3E0A3u);  // python3 binascii.crc32
    EXPECT_EQ(crc32(crc32(0, "1234", 4), "56789", 5), 0xCBF43926u);
    EXPECT_EQ(crc32(0, kCheck, 0), 0u);

    auto data = RandomBytes(1000, 7);
    u32 whole = crc32(0, data.data(), data.size());
    // Splits 0 and 1000 leave one side empty, so a call on no bytes must hand its first argument
    // back unchanged.
    for (size_t split : {0, 1, 63, 500, 999, 1000}) {
        u32 part = crc32(0, data.data(), split);
        EXPECT_EQ(crc32(part, data.data() + split, data.size() - split), whole) << split;
    }
}

TEST(CRC, Crc16NoTableCheckValues) {
    EXPECT_EQ(crc16_no_table(0xFFFF, kCheck, 9), 0x29B1);  // CRC-16/CCITT-FALSE
    EXPECT_EQ(crc16_no_table(0x0000, kCheck, 9), 0x31C3);  // CRC-16/XMODEM
    // An empty range returns the seed here, whereas crc16 gives 0.
    EXPECT_EQ(crc16_no_table(0x1234, kCheck, 0), 0x1234);
}
