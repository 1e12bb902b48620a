/*
 * Checks MD5 digests of memory and files against known values. The helpers drive the context by
 * hand in the order init, update, final, once with the whole input and once in pieces, so
 * buffering between updates is compared with a single pass. Further tests cover the calls that
 * return hex text, which share one global buffer, and the file calls, including their answers for
 * a file that does not exist.
 */
#include "VanuCore/Libs/MD5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "VanuCore/Libs/Hex.h"
#include "VanuCore/Libs/StringBuffer.h"
#include "tests/support/TestSupport.h"

namespace {

std::string Digest(const std::string& data) {
    MD5Context ctx;
    MD5_Init(&ctx);
    // The length parameter is 32 bits wide here, so this helper suits inputs below 4 GiB.
    MD5_Update(&ctx, data.data(), static_cast<u32>(data.size()));
    u8 d[16];
    MD5_Final(d, &ctx);
    return ToHex(d, 16);
}

// Each piece in turn; the pieces wrap around until the data is fed.
std::string DigestInPieces(const std::string& data, const std::vector<size_t>& pieces) {
    MD5Context ctx;
    MD5_Init(&ctx);
    size_t pos = 0;
    for (size_t i = 0; pos < data.size(); i++) {
        // The last piece is cut to what remains: with {1000} the 1024 bytes go in as 1000 and then
        // 24. A zero piece is allowed as long as another one in the list is positive, otherwise
        // pos would not advance and the loop would not end.
        size_t n = std::min(pieces[i % pieces.size()], data.size() - pos);
        MD5_Update(&ctx, data.data() + pos, static_cast<u32>(n));
        pos += n;
    }
    u8 d[16];
    MD5_Final(d, &ctx);
    return ToHex(d, 16);
}

// 1024 bytes: 0..255 four times; digest from python3 hashlib.
std::string Ramp() {
    // Covers all byte values, including zero bytes, so a length taken by looking for a terminator
    // would give a wrong digest.
    std::string s;
    for (int r = 0; r < 4; r++)
        for (int i = 0; i < 256; i++) s += static_cast<char>(i);
    return s;
}
const char kRampDigest[] = "b2ea9f7fcea831a4a63b213f41a8855b";

// The digest of "abc" as raw bytes, the form MD5_ValidateFile takes. It is the same value as the
// hex text 900150983c... used elsewhere.
const u8 kAbcDigest[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                           0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};

}  // namespace

TEST(MD5, Rfc1321TestSuite) {
    const struct {
        const char* text;
        const char* digest;
    } suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : suite) {
        EXPECT_EQ(Digest(c.text), c.digest) << '"' << c.text << '"';
        // The same inputs through the one-call form, which must agree with the step-by-step
        // context.
        EXPECT_STREQ(MD5_HashToString(c.text, std::strlen(c.text)), c.digest);
    }
}

TEST(MD5, PaddingBoundaries) {
    // "a" repeated n times; digests from python3 hashlib.
    const struct {
        // Padding adds one marker byte and an 8-byte length. 55 + 1 + 8 = 64 still fits in one
        // block, while 56 spills into a second. 63, 64 and 65 surround a full block.
        size_t n;
        const char* digest;
    } cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"}, {56, "3b0c8ac703f828b04c6c197006d17218"},
        {63, "b06521f39153d618550606be297466d5"}, {64, "014842d480b571495a4a0363793f7367"},
        {65, "c743a45e0d2e6a95cb859adae0248435"},
    };
    for (const auto& c : cases) EXPECT_EQ(Digest(std::string(c.n, 'a')), c.digest) << c.n;
}

TEST(MD5, PiecewiseUpdatesEqualOneUpdate) {
    EXPECT_EQ(DigestInPieces("abc", {1}), "900150983cd24fb0d6963f7d28e17f72");
    const std::string ramp = Ramp();
    EXPECT_EQ(Digest(ramp), kRampDigest);
    // In the mixed list 3 + 61 fills a block exactly, 128 is two whole blocks, 0 is an empty
    // update, and 1 leaves a partial block for the next round.
    const std::vector<std::vector<size_t>> splits = {{1}, {7}, {63}, {64}, {65}, {3, 61, 128, 0, 1}, {1000}};
    for (const auto& s : splits) EXPECT_EQ(DigestInPieces(ramp, s), kRampDigest) << "first piece " << s[0];
}

TEST(MD5, FinalZeroesTheContext) {
    MD5Context ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, "abcdefghij", 10);
    u8 d[16];
    MD5_Final(d, &ctx);
    const MD5Context zero{};
    // Compares the raw bytes of the whole context, so no part of the state or of the input may be
    // left behind after MD5_Final.
    EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
}

TEST(MD5, HashTextLivesInTheSharedBufferUntilItsNextUser) {
    char* s = MD5_HashToString("abc", 3);
    // The returned pointer is the global buffer itself: nothing to free, but a caller that keeps
    // the digest must copy it before another call uses that buffer.
    EXPECT_EQ(s, g_StringBuffer);
    EXPECT_STREQ(s, "900150983cd24fb0d6963f7d28e17f72");
    const u8 other[2] = {0xab, 0xcd};
    hex_toString(other, 2);
    // Two bytes give four digits and a terminator, so the text seen through the old pointer is now
    // "abcd".
    EXPECT_STREQ(s, "abcd");
}

class MD5Files : public TempFolderTest {};

TEST_F(MD5Files, HashFileToString) {
    ASSERT_TRUE(WriteWholeFile("abc.txt", "abc"));
    ASSERT_TRUE(WriteWholeFile("ramp.bin", Ramp()));
    ASSERT_TRUE(WriteWholeFile("empty", ""));
    EXPECT_STREQ(MD5_HashFileToString("abc.txt"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_STREQ(MD5_HashFileToString("ramp.bin"), kRampDigest);
    EXPECT_STREQ(MD5_HashFileToString("empty"), "d41d8cd98f00b204e9800998ecf8427e");
    // A file that cannot be found gives 32 zeros and not null, so the result can be printed
    // without a check, but has to be compared to detect the failure.
    EXPECT_STREQ(MD5_HashFileToString("missing"), "00000000000000000000000000000000");
}

TEST_F(MD5Files, ValidateFile) {
    ASSERT_TRUE(WriteWholeFile("abc.txt", "abc"));
    EXPECT_EQ(MD5_ValidateFile("abc.txt", kAbcDigest), 1);
    u8 other[16];
    std::memcpy(other, kAbcDigest, 16);
    // Flips the lowest bit of the last byte, 0x72 to 0x73, so a comparison that stops early would
    // wrongly report a match.
    other[15] ^= 1;
    EXPECT_EQ(MD5_ValidateFile("abc.txt", other), 0);
    EXPECT_EQ(MD5_ValidateFile("missing", kAbcDigest), 255);
    const u8 zeros[16] = {};
    // Zeros are also what the text form gives for a missing file. The answer must still be 255,
    // not a match with those zeros.
    EXPECT_EQ(MD5_ValidateFile("missing", zeros), 255);
}

TEST_F(MD5Files, CompareFiles) {
    ASSERT_TRUE(WriteWholeFile("a1", "abc"));
    ASSERT_TRUE(WriteWholeFile("a2", "abc"));
    ASSERT_TRUE(WriteWholeFile("b", "abd"));
    ASSERT_TRUE(WriteWholeFile("empty", ""));
    EXPECT_EQ(MD5_CompareFiles("a1", "a2"), 0);
    EXPECT_NE(MD5_CompareFiles("a1", "b"), 0);
    // 0 means equal digests, and two missing files count as equal. An empty file has a real
    // digest, so it differs from a missing one.
    EXPECT_EQ(MD5_CompareFiles("missing1", "missing2"), 0);
    EXPECT_NE(MD5_CompareFiles("empty", "missing1"), 0);
}
