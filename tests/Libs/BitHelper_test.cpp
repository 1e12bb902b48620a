#include "VanuCore/Libs/BitHelper.h"

#include <gtest/gtest.h>

#include <string>

TEST(BitHelper, GetBitOfAnInteger) {
    struct {
        int value;
        unsigned n;
        int bit;
    } cases[] = {{1, 0, 1}, {1, 1, 0}, {0x80, 7, 1}, {static_cast<int>(0x80000000u), 31, 1}, {-1, 31, 1},
                 {0x7FFFFFFF, 31, 0}, {2, 33, 1}};  // n taken mod 32
    for (const auto& c : cases) EXPECT_EQ(BitHelper_GetBit(c.value, c.n), c.bit) << c.value << " bit " << c.n;
}

TEST(BitHelper, SetBitSetsOnlyForExactlyOne) {
    struct {
        u8 start;
        unsigned n;
        int v;
        u8 result;
    } cases[] = {
        {0x00, 0, 1, 0x01}, {0x00, 7, 1, 0x80}, {0xFF, 3, 0, 0xF7}, {0xFF, 3, 2, 0xF7},
        {0xFF, 3, -1, 0xF7}, {0x10, 4, 1, 0x10}, {0x00, 8, 1, 0x00},  // bit 8 is not in a byte
    };
    for (const auto& c : cases) {
        u8 b = c.start;
        BitHelper_SetBit(&b, c.n, c.v);
        EXPECT_EQ(b, c.result) << "start " << +c.start << " bit " << c.n << " v " << c.v;
    }
}

TEST(BitHelper, SixteenBitWords) {
    u16 w = 0;
    BitHelper_SetBit16(&w, 15, 1);
    EXPECT_EQ(w, 32768);
    EXPECT_EQ(BitHelper_GetBit16(w, 15), 1);
    EXPECT_EQ(BitHelper_GetBit16(w, 14), 0);
    BitHelper_SetBit16(&w, 0, 1);
    EXPECT_EQ(w, 32769);
    BitHelper_SetBit16(&w, 15, 2);
    EXPECT_EQ(w, 1);
    BitHelper_SetBit16(&w, 16, 1);
    EXPECT_EQ(w, 1);
    EXPECT_EQ(BitHelper_GetBit16(0xFFFF, 16), 0);
}

TEST(BitHelper, StoredOrderIsBigEndian) { EXPECT_EQ(isLittleEndian(), 0); }

TEST(BitHelper, PrintfBitsLogsOneLinePerBitLowBitFirst) {
    const u8 b[2] = {0x01, 0x80};
    testing::internal::CaptureStdout();
    BitHelper_printfBits(b, 2);
    std::string out = testing::internal::GetCapturedStdout();
    std::string bits;
    size_t lines = 0;
    for (size_t pos = 0; (pos = out.find("\r\n", pos)) != std::string::npos; pos += 2) {
        lines++;
        bits += out[pos - 1];
    }
    EXPECT_EQ(lines, 16u);
    EXPECT_EQ(bits, "1000000000000001");
}
