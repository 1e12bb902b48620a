/*
 * Checks how numbers are turned into bytes and back, plus a few helpers that copy, fill and search
 * byte ranges. Tables pair a value with its exact byte image. Two templates run them: one writes,
 * compares and parses back, the other just parses, for the little-endian readers. The number
 * functions return the bytes they used, so a caller can advance its position by the result.
 */
#include "VanuCore/Libs/Memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

namespace {

using Bytes = std::vector<u8>;

// One table row: a value and the bytes that stand for it, in buffer order. The length of bytes is
// also the width the functions must report.
template <typename T>
struct Case {
    T value;
    Bytes bytes;
};

// Writes each value, checks the exact bytes and count, then parses them back.
template <typename T>
void CheckBigEndian(int (*write)(const T*, void*), int (*parse)(const void*, T*), const std::vector<Case<T>>& cases) {
    for (const auto& c : cases) {
        // Wider than the largest value, 8 bytes, so out[n] below is still inside the array.
        u8 out[16];
        std::memset(out, 0xEE, sizeof out);
        int n = write(&c.value, out);
        // Fatal, because n is used as a range and an index in the next lines.
        ASSERT_EQ(n, static_cast<int>(c.bytes.size()));
        // The unary plus promotes 8-bit types to int, so a failure prints a number and not a
        // character.
        EXPECT_EQ(Bytes(out, out + n), c.bytes) << "value " << +c.value;
        // Still holds the fill byte if the writer kept to its width.
        EXPECT_EQ(out[n], 0xEE) << "wrote past its width";
        T back{};
        // Parses the table's bytes and not those just written, so matching mistakes in writer and
        // parser cannot cancel out.
        EXPECT_EQ(parse(c.bytes.data(), &back), n);
        EXPECT_EQ(back, c.value);
    }
}

template <typename T>
void CheckParse(int (*parse)(const void*, T*), const std::vector<Case<T>>& cases) {
    for (const auto& c : cases) {
        T v{};
        EXPECT_EQ(parse(c.bytes.data(), &v), static_cast<int>(c.bytes.size()));
        EXPECT_EQ(v, c.value);
    }
}

}  // namespace

TEST(Memory, EightBitValues) {
    CheckBigEndian<u8>(Memory_UInt8ToBuffer, Memory_ParseUInt8, {{0, {0x00}}, {0x80, {0x80}}, {255, {0xff}}});
    // Two's complement: -1 is 0xff and -128 is 0x80, so the sign must survive the trip through a
    // raw byte.
    CheckBigEndian<i8>(Memory_Int8ToBuffer, Memory_ParseInt8, {{-1, {0xff}}, {-128, {0x80}}, {127, {0x7f}}});
}

TEST(Memory, SixteenBitValuesMostSignificantByteFirst) {
    // 4660 is 0x1234, so 0x12 comes first. 0x00FF shows that a leading zero byte is written and
    // not dropped.
    CheckBigEndian<u16>(Memory_UInt16ToBuffer, Memory_ParseUInt16,
                        {{4660, {0x12, 0x34}}, {0, {0x00, 0x00}}, {0xFFFF, {0xff, 0xff}}, {0x00FF, {0x00, 0xff}}});
    CheckBigEndian<i16>(Memory_Int16ToBuffer, Memory_ParseInt16,
                        {{-2, {0xff, 0xfe}}, {-32768, {0x80, 0x00}}, {32767, {0x7f, 0xff}}, {1, {0x00, 0x01}}});
}

TEST(Memory, ThirtyTwoBitValuesMostSignificantByteFirst) {
    CheckBigEndian<u32>(Memory_UInt32ToBuffer, Memory_ParseUInt32,
                        {{0x12345678u, {0x12, 0x34, 0x56, 0x78}}, {0xFFFFFFFFu, {0xff, 0xff, 0xff, 0xff}}, {1, {0, 0, 0, 1}}});
    CheckBigEndian<i32>(Memory_Int32ToBuffer, Memory_ParseInt32,
                        {{-2, {0xff, 0xff, 0xff, 0xfe}},
                         {std::numeric_limits<i32>::min(), {0x80, 0x00, 0x00, 0x00}},
                         {305419896, {0x12, 0x34, 0x56, 0x78}}});
}

TEST(Memory, SixtyFourBitValuesAreOneQuantity) {
    // 2^56 + 1 sets the first and the last byte. Writing the two 32-bit halves in the wrong order
    // would give 0 0 0 1 1 0 0 0 instead.
    CheckBigEndian<u64>(Memory_UInt64ToBuffer, Memory_ParseUInt64,
                        {{(u64{1} << 56) + 1, {0x01, 0, 0, 0, 0, 0, 0, 0x01}},
                         {0x0102030405060708ull, {1, 2, 3, 4, 5, 6, 7, 8}},
                         {0xFFFFFFFF00000000ull, {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}}});
    CheckBigEndian<i64>(Memory_Int64ToBuffer, Memory_ParseInt64,
                        {{-2, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}},
                         {std::numeric_limits<i64>::min(), {0x80, 0, 0, 0, 0, 0, 0, 0}},
                         {0x00000001FFFFFFFFll, {0, 0, 0, 0x01, 0xff, 0xff, 0xff, 0xff}}});
}

TEST(Memory, UInt24WritesTheLowThreeBytes) {
    // The top byte 0xAA does not fit in three bytes and is dropped without an error. The fourth
    // output byte must stay 0xEE.
    u32 v = 0xAABBCCDDu;
    u8 out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(Memory_UInt24ToBuffer(&v, out), 3);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0xbb, 0xcc, 0xdd, 0xEE}));
}

TEST(Memory, LittleEndianReaders) {
    // The bytes 12 34 read as 0x3412, the reverse of what the big-endian parser makes of them.
    CheckParse<u16>(Memory_ParseUInt16LE, {{0x3412, {0x12, 0x34}}, {0x00FF, {0xff, 0x00}}});
    CheckParse<i16>(Memory_ParseInt16LE, {{-2, {0xfe, 0xff}}, {-32768, {0x00, 0x80}}});
    CheckParse<u32>(Memory_ParseUInt32LE, {{0x12345678u, {0x78, 0x56, 0x34, 0x12}}});
    CheckParse<i32>(Memory_ParseInt32LE, {{-2, {0xfe, 0xff, 0xff, 0xff}}});
    CheckParse<u64>(Memory_ParseUInt64LE, {{0x0102030405060708ull, {8, 7, 6, 5, 4, 3, 2, 1}}});
    CheckParse<i64>(Memory_ParseInt64LE, {{std::numeric_limits<i64>::min(), {0, 0, 0, 0, 0, 0, 0, 0x80}}});
}

// Images from python3 struct.pack('>f') / ('>d').
TEST(Memory, FloatImagesAreIeee754MostSignificantByteFirst) {
    // For -2.5 = -1.25 * 2^1 the sign bit is 1, the exponent 127 + 1 = 128 and the fraction 0.25,
    // which gives c0 20 00 00.
    const std::vector<Case<float>> floats = {
        {1.0f, {0x3f, 0x80, 0x00, 0x00}},
        {-2.5f, {0xc0, 0x20, 0x00, 0x00}},
        {0.1f, {0x3d, 0xcc, 0xcc, 0xcd}},
        {std::numeric_limits<float>::max(), {0x7f, 0x7f, 0xff, 0xff}},
        {std::numeric_limits<float>::denorm_min(), {0x00, 0x00, 0x00, 0x01}},
        {std::numeric_limits<float>::infinity(), {0x7f, 0x80, 0x00, 0x00}},
        {-0.0f, {0x80, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : floats) {
        u8 out[4];
        ASSERT_EQ(Memory_Float32ToBuffer(&c.value, out), 4);
        EXPECT_EQ(Bytes(out, out + 4), c.bytes) << c.value;
        float back = 0;
        EXPECT_EQ(Memory_ParseFloat32(c.bytes.data(), &back), 4);
        // Compares bits, because -0.0f == 0.0f holds and would hide a lost sign.
        EXPECT_EQ(std::memcmp(&back, &c.value, 4), 0) << c.value;
    }
}

TEST(Memory, DoubleImagesAreIeee754MostSignificantByteFirst) {
    // The same rule with an exponent bias of 1023: -2.5 has exponent 1024, hence c0 04 in front.
    const std::vector<Case<double>> doubles = {
        {1.0, {0x3f, 0xf0, 0, 0, 0, 0, 0, 0}},
        {-2.5, {0xc0, 0x04, 0, 0, 0, 0, 0, 0}},
        {0.1, {0x3f, 0xb9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9a}},
        {1e300, {0x7e, 0x37, 0xe4, 0x3c, 0x88, 0x00, 0x75, 0x9c}},
        {std::numeric_limits<double>::denorm_min(), {0, 0, 0, 0, 0, 0, 0, 0x01}},
        {-std::numeric_limits<double>::infinity(), {0xff, 0xf0, 0, 0, 0, 0, 0, 0}},
        {3.141592653589793, {0x40, 0x09, 0x21, 0xfb, 0x54, 0x44, 0x2d, 0x18}},
    };
    for (const auto& c : doubles) {
        u8 out[8];
        ASSERT_EQ(Memory_Double64ToBuffer(&c.value, out), 8);
        EXPECT_EQ(Bytes(out, out + 8), c.bytes) << c.value;
        double back = 0;
        EXPECT_EQ(Memory_ParseDouble64(c.bytes.data(), &back), 8);
        EXPECT_EQ(std::memcmp(&back, &c.value, 8), 0) << c.value;
    }
}

TEST(Memory, RealFloat32LEReadsMostSignificantByteFirst) {
    // These bytes are 1.0 with the high byte first. The LE in the function's name does not
    // describe the order it reads.
    const u8 one[4] = {0x3f, 0x80, 0x00, 0x00};
    float v = 0;
    EXPECT_EQ(Memory_ParseRealFloat32LE(one, &v), 4);
    EXPECT_EQ(v, 1.0f);
}

TEST(Memory, NanPayloadsPassThroughUnchanged) {
    // A quiet NaN with extra fraction bits. NaN is unequal even to itself, so the test compares
    // bytes after the round trip.
    const u8 f[4] = {0x7f, 0xc1, 0x23, 0x45};
    float fv;
    Memory_ParseFloat32(f, &fv);
    u8 fout[4];
    Memory_Float32ToBuffer(&fv, fout);
    EXPECT_EQ(Bytes(fout, fout + 4), Bytes(f, f + 4));

    const u8 d[8] = {0xff, 0xf8, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78};
    double dv;
    Memory_ParseDouble64(d, &dv);
    u8 dout[8];
    Memory_Double64ToBuffer(&dv, dout);
    EXPECT_EQ(Bytes(dout, dout + 8), Bytes(d, d + 8));
}

TEST(Memory, ByteRangeHelpers) {
    u8 buf[6] = {1, 2, 3, 4, 5, 6};
    const u8 src[3] = {9, 8, 7};
    // Like the fill helpers below, it returns the number of bytes handled, and 0 for an empty
    // range.
    EXPECT_EQ(Memory_Copy(buf + 1, src, 3), 3);
    EXPECT_EQ(Bytes(buf, buf + 6), (Bytes{1, 9, 8, 7, 5, 6}));
    EXPECT_EQ(Memory_Set(buf, 0xAB, 2), 2);
    EXPECT_EQ(Bytes(buf, buf + 6), (Bytes{0xAB, 0xAB, 8, 7, 5, 6}));
    EXPECT_EQ(Memory_SetZero(buf + 4, 2), 2);
    EXPECT_EQ(Bytes(buf, buf + 6), (Bytes{0xAB, 0xAB, 8, 7, 0, 0}));
    EXPECT_EQ(Memory_Copy(buf, src, 0), 0);
}

TEST(Memory, CopySGoesForwardOneByteAtATime) {
    u8 dst[5] = {0, 0, 0, 0, 0};
    const u8 src[4] = {1, 2, 3, 4};
    // The arguments are destination, its offset, source, its offset and count, so src[1..3] lands
    // in dst[2..4].
    Memory_CopyS(dst, 2, src, 1, 3);
    EXPECT_EQ(Bytes(dst, dst + 5), (Bytes{0, 0, 2, 3, 4}));

    // Overlapping towards higher addresses repeats the first byte.
    u8 same[4] = {'a', 'b', 'c', 'd'};
    // Each byte written is read again for the next position, so 'a' spreads. Replacing the loop
    // with memmove would give a a b c and break this.
    Memory_CopyS(same, 1, same, 0, 3);
    EXPECT_EQ(Bytes(same, same + 4), (Bytes{'a', 'a', 'a', 'a'}));
}

TEST(Memory, FindGivesFirstIndexOrMinusOne) {
    const u8 data[5] = {7, 3, 9, 3, 1};
    // 3 occurs at 1 and 3, and the lower index wins. The byte 1 sits at index 4, so it is found
    // among 5 bytes but not among 4. A length of 0 finds nothing.
    struct {
        u8 byte;
        size_t n;
        int expected;
    } cases[] = {{7, 5, 0}, {3, 5, 1}, {1, 5, 4}, {42, 5, -1}, {1, 4, -1}, {7, 0, -1}};
    for (const auto& c : cases) EXPECT_EQ(Memory_Find(data, c.byte, c.n), c.expected) << +c.byte << " in " << c.n;
}
