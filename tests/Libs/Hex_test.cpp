/*
 * Checks the hex helpers in both directions: text parsed into a caller's byte array, and bytes
 * turned into text or printed. Several parsing tests prefill the output with a marker byte so that
 * stray writes show up. Printed output is captured from stdout and compared as a whole. The text
 * conversion returns a shared global buffer, so its result has to be read before the next
 * conversion.
 */
#include "VanuCore/Libs/Hex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "VanuCore/Libs/StringBuffer.h"

namespace {

using Bytes = std::vector<u8>;

// Takes a plain function pointer, so only lambdas without captures convert to it. That is why the
// larger inputs below are static: such a lambda may still name them.
std::string Captured(void (*print)()) {
    testing::internal::CaptureStdout();
    print();
    return testing::internal::GetCapturedStdout();
}

std::string Repeat(const std::string& piece, size_t times) {
    std::string s;
    for (size_t i = 0; i < times; i++) s += piece;
    return s;
}

}  // namespace

// The result is the number of bytes read, or -1 for malformed text. A trailing single digit or
// colon is ignored and not counted as consumed: "0a1" and "0a:" both give one byte and consume 2.
TEST(Hex, ParseStringCases) {
    struct {
        const char* text;
        int max;
        int result;
        Bytes bytes;
        int consumed;  // -7: left untouched
    } cases[] = {
        {"0a:0B:ff", 8, 3, {0x0a, 0x0b, 0xff}, 8},
        {"0a1", 8, 1, {0x0a}, 2},
        {"zz", 8, -1, {}, -7},
        {"001122334455", 6, 6, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 12},
        {"00112233445566", 6, 6, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 12},
        {"00:11:22:33:44:55", 6, 6, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 17},
        {"", 8, 0, {}, 0},
        {"a", 8, 0, {}, 0},
        {"0a:", 8, 1, {0x0a}, 2},
        {"AbCd", 8, 2, {0xab, 0xcd}, 4},
        {"0a:zz", 8, -1, {}, -7},
        {"0g", 8, -1, {}, -7},
        // Only two hex digits make a pair: no sign, prefix or leading blank.
        {"-1", 8, -1, {}, -7},
        {"+f", 8, -1, {}, -7},
        {" 0a", 8, -1, {}, -7},
        {"0x12", 8, -1, {}, -7},
        {"12-34", 8, -1, {}, -7},
        {"0a0b", 0, 0, {}, 0},
    };
    for (const auto& c : cases) {
        u8 out[16];
        // The longest case reads 6 bytes, so out[rc] stays inside the 16 and must still hold the
        // marker after a successful parse.
        std::memset(out, 0xEE, sizeof out);
        int consumed = -7;
        int rc = hex_parse_string(c.text, out, c.max, &consumed);
        EXPECT_EQ(rc, c.result) << '"' << c.text << '"';
        EXPECT_EQ(consumed, c.consumed) << '"' << c.text << '"';
        if (rc >= 0) {
            EXPECT_EQ(Bytes(out, out + rc), c.bytes) << '"' << c.text << '"';
            EXPECT_EQ(out[rc], 0xEE) << "wrote past the bytes read";
        }
    }
}

// Five pairs are offered but max is 2, so the last two marker bytes must survive. The consumed
// pointer is optional.
TEST(Hex, ParseStringNeverWritesMoreThanMax) {
    u8 out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(hex_parse_string("0102030405", out, 2, nullptr), 2);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x01, 0x02, 0xEE, 0xEE}));
}

// An odd length drops the half pair, so 5 characters give 2 bytes. Lengths 0 and 1 are expected to
// read the whole text, giving 3.
TEST(Hex, ParseHonoursTextLength) {
    struct {
        const char* text;
        size_t len;
        int result;
    } cases[] = {
        {"001122", 4, 2}, {"001122", 5, 2}, {"001122", 6, 3}, {"001122", 0, 3}, {"001122", 1, 3}, {"001122", 2, 1},
    };
    for (const auto& c : cases) {
        u8 out[8];
        EXPECT_EQ(hex_parse(c.text, c.len, out, 8), c.result) << c.text << " len " << c.len;
    }
}

TEST(Hex, ParseDoesNotReadPastAnUnterminatedText) {
    // After the ':' the position is odd; a pair starting at the last character would
    // read one beyond the text (caught by the address sanitizer).
    const char text[4] = {'0', 'a', ':', '0'};
    u8 out[4];
    EXPECT_EQ(hex_parse(text, sizeof text, out, 4), 1);
    EXPECT_EQ(out[0], 0x0a);
}

TEST(Hex, ParseExSkipsDashes) {
    const char* uuid = "12345678-9abc-def0-1234-56789abcdef0";
    u8 out[16];
    // The 36 characters hold 4 dashes and 32 digits, hence 16 bytes.
    ASSERT_EQ(hex_parse_ex(uuid, std::strlen(uuid), out, 16), 16);
    EXPECT_EQ(Bytes(out, out + 16), (Bytes{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78,
                                           0x9a, 0xbc, 0xde, 0xf0}));
    // The plain parser rejects the same text, because a dash is not a separator to it.
    EXPECT_EQ(hex_parse(uuid, std::strlen(uuid), out, 16), -1);
}

TEST(Hex, ToStringWritesLowerCaseDigitsIntoTheSharedBuffer) {
    const u8 bytes[] = {0x00, 0xab, 0xFF, 0x10};
    char* s = hex_toString(bytes, sizeof bytes);
    EXPECT_EQ(s, g_StringBuffer);
    EXPECT_STREQ(s, "00abff10");
    EXPECT_STREQ(hex_toString(bytes, 0), "");
}

// 2047 bytes become 4094 digits plus a terminator and are accepted. One byte more would take 4096
// digits plus a terminator, and the answer is a null pointer rather than shortened text.
TEST(Hex, ToStringRefusesWhatDoesNotFitTheBuffer) {
    std::vector<u8> big(4096, 0x5a);
    char* s = hex_toString(big.data(), 2047);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::strlen(s), 4094u);
    EXPECT_EQ(std::string(s), Repeat("5a", 2047));
    EXPECT_EQ(hex_toString(big.data(), 2048), nullptr);
    EXPECT_EQ(hex_toString(big.data(), 4096), nullptr);
}

TEST(Hex, PrintfJoinsPairsWithColons) {
    EXPECT_EQ(Captured([] {
                  const u8 b[] = {0x0a, 0xbc, 0x01};
                  hex_printf(b, 3);
              }),
              "0a:bc:01");
    EXPECT_EQ(Captured([] { hex_printf(nullptr, 0); }), "");
}

TEST(Hex, PrintfEndsWithDotsOnceTheLimitIsReached) {
    static std::vector<u8> data(2000, 0x11);
    // 1363 pairs make 4088 characters, one below the limit: no dots.
    EXPECT_EQ(Captured([] { hex_printf(data.data(), 1363); }), "11" + Repeat(":11", 1362));
    // 1364 pairs reach it: dots even though no byte is left.
    EXPECT_EQ(Captured([] { hex_printf(data.data(), 1364); }), "11" + Repeat(":11", 1363) + "...");
    // Output stops after the same 1364 pairs, however many bytes remain.
    EXPECT_EQ(Captured([] { hex_printf(data.data(), 2000); }), "11" + Repeat(":11", 1363) + "...");
}

// The count in parentheses is the length passed in, not the number of pairs shown: the cut output
// still says 2000.
TEST(Hex, Printf2PrintsLabelCountAndPairs) {
    EXPECT_EQ(Captured([] {
                  const u8 b[] = {1, 2, 3};
                  hex_printf2("lbl", b, 3);
              }),
              "lbl(3): 01:02:03\r\n");
    static std::vector<u8> data(2000, 0xf0);
    // 340 pairs make 1019 characters, the first length at or past 1017.
    EXPECT_EQ(Captured([] { hex_printf2("big", data.data(), 2000); }),
              "big(2000): f0" + Repeat(":f0", 339) + "...\r\n");
}

TEST(Hex, PrintfExHasNoSeparators) {
    EXPECT_EQ(Captured([] {
                  const u8 b[] = {0xde, 0xad};
                  hex_printf_ex(b, 2);
              }),
              "dead");
    static std::vector<u8> data(600, 0x77);
    // 508 pairs are 1016 digits and print whole. With 600 bytes the dots follow pair 509, at 1018
    // digits.
    EXPECT_EQ(Captured([] { hex_printf_ex(data.data(), 508); }), Repeat("77", 508));
    EXPECT_EQ(Captured([] { hex_printf_ex(data.data(), 600); }), Repeat("77", 509) + "...");
}
