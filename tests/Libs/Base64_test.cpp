#include "VanuCore/Libs/Base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<u8>;

// RFC 4648 section 10.
const struct {
    const char* plain;
    const char* encoded;
} kRfcVectors[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

std::string Decoded(const char* text, size_t len, int out_size, int* rc) {
    char out[64];
    std::memset(out, 0, sizeof out);
    *rc = base64_decode_s(text, len, out, out_size);
    return std::string(out, *rc > 0 ? static_cast<size_t>(*rc) : 0);
}

}  // namespace

TEST(Base64, EncodesRfc4648Vectors) {
    for (const auto& v : kRfcVectors) {
        char out[32];
        size_t n = std::strlen(v.plain);
        EXPECT_EQ(base64_encode_s(v.plain, n, out, sizeof out), static_cast<int>(std::strlen(v.encoded)));
        EXPECT_STREQ(out, v.encoded);
        EXPECT_EQ(base64_length(n), static_cast<int>(std::strlen(v.encoded)));
        char w[32];
        EXPECT_EQ(base64_encode_w(v.plain, n, w), static_cast<int>(std::strlen(v.encoded)));
        EXPECT_STREQ(w, v.encoded);
    }
}

TEST(Base64, DecodesRfc4648Vectors) {
    for (const auto& v : kRfcVectors) {
        int rc = 0;
        EXPECT_EQ(Decoded(v.encoded, std::strlen(v.encoded), 64, &rc), v.plain);
        EXPECT_EQ(rc, static_cast<int>(std::strlen(v.plain)));
        char w[16];
        EXPECT_EQ(base64_decode_w(v.encoded, std::strlen(v.encoded), w), static_cast<int>(std::strlen(v.plain)));
    }
}

TEST(Base64, LengthIsFourPerStartedGroup) {
    struct {
        size_t n;
        int len;
    } cases[] = {{0, 0}, {1, 4}, {2, 4}, {3, 4}, {4, 8}, {5, 8}, {6, 8}, {7, 12}, {300, 400}};
    for (const auto& c : cases) EXPECT_EQ(base64_length(c.n), c.len) << c.n;
}

TEST(Base64, BoundedEncodeNeedsRoomForTheNul) {
    const u8 three[3] = {'f', 'o', 'o'};
    char out[8];
    std::memset(out, 'X', sizeof out);
    EXPECT_EQ(base64_encode_s(three, 3, out, 4), -1);
    EXPECT_EQ(out[0], 'X') << "nothing written when refused";
    EXPECT_EQ(base64_encode_s(three, 3, out, 5), 4);
    EXPECT_STREQ(out, "Zm9v");
}

TEST(Base64, DecodeStopsAtPaddingOrForeignCharacter) {
    struct {
        const char* text;
        const char* plain;
    } cases[] = {
        {"Zg==Zm8=", "f"},       // the first '=' ends it
        {"Zm9v Zm9v", "foo"},    // a space ends it
        {"Zm9v\nZm9v", "foo"},
        {"Zm9vY", "foo"},        // a lone last character gives nothing
        {"Zm9vYg", "foob"},      // two or three characters complete with zeros
        {"Zm9vYmE", "fooba"},
        {"!Zm9v", ""},
    };
    for (const auto& c : cases) {
        int rc = 0;
        EXPECT_EQ(Decoded(c.text, std::strlen(c.text), 64, &rc), c.plain) << c.text;
    }
}

TEST(Base64, DecodeHonoursTextLength) {
    int rc = 0;
    EXPECT_EQ(Decoded("Zm9vYmFy", 4, 64, &rc), "foo");
    EXPECT_EQ(Decoded("Zm9vYmFy", 6, 64, &rc), "foob");
    // A length beyond the text stops at its NUL.
    EXPECT_EQ(Decoded("Zm9v", 1000, 64, &rc), "foo");
}

TEST(Base64, BoundedDecodeStopsAtTheLimit) {
    u8 out[8];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(base64_decode_s("Zm9vYmFy", 8, out, 4), -1);
    EXPECT_EQ(Bytes(out, out + 5), (Bytes{'f', 'o', 'o', 'b', 0xEE}));
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(base64_decode_s("Zm9vYmFy", 8, out, 6), 6);
    EXPECT_EQ(out[6], 0xEE);
    // A partial final group is bounded too.
    EXPECT_EQ(base64_decode_s("Zm9vYg", 6, out, 3), -1);
}

TEST(Base64, EveryByteValueRoundTrips) {
    Bytes all(256);
    for (int i = 0; i < 256; i++) all[i] = static_cast<u8>(i);
    for (size_t n : {0, 1, 2, 3, 4, 100, 254, 255, 256}) {
        std::string text(static_cast<size_t>(base64_length(n)) + 1, '\0');
        int len = base64_encode_s(all.data(), n, text.data(), static_cast<int>(text.size()));
        ASSERT_EQ(len, base64_length(n));
        Bytes back(n + 1, 0xEE);
        EXPECT_EQ(base64_decode_s(text.c_str(), static_cast<size_t>(len), back.data(), static_cast<int>(n + 1)),
                  static_cast<int>(n));
        EXPECT_EQ(Bytes(back.begin(), back.begin() + static_cast<long>(n)), Bytes(all.begin(), all.begin() + static_cast<long>(n)));
    }
}

TEST(Base64, AlphabetClassification) {
    EXPECT_STREQ(global_base64_chars, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(base64_is_base64(global_base64_chars[i]), 1);
        EXPECT_EQ(base64_findChar(global_base64_chars[i]), i);
    }
    for (char c : {'=', '-', '.', '_', ' ', '\0', '\n', static_cast<char>(0xE9)}) {
        EXPECT_EQ(base64_is_base64(c), 0) << int(c);
        EXPECT_EQ(base64_findChar(c), 0) << int(c);
    }
}

TEST(Base64, UrlEscapingRoundTrips) {
    char out[32];
    EXPECT_EQ(base64_escape_url(out, "a+b/c=="), out);
    EXPECT_STREQ(out, "a-b.c__");
    EXPECT_EQ(base64_unescape_url(out, out), out);  // in place
    EXPECT_STREQ(out, "a+b/c==");
}
