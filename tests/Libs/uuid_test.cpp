/*
 * Pins down the uuid record, which holds 16 bytes and their 36-character lowercase text side by
 * side. Text enters through the parse calls, which agree on what is valid but report it
 * differently, while bytes enter through the set, copy, generate and hash calls. After each kind
 * of change the tests compare both halves, since a caller may read either one. Parse tests start
 * from a record full of stale bytes, so a pass cannot come from leftovers.
 */
#include "VanuCore/Libs/uuid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// The same value in both forms: kSample is what kSampleBytes must print as, and kSampleBytes is
// what kSample must parse to.
const char kSample[] = "b3c99a29-8a48-4cd1-8236-475447509b44";
const u8 kSampleBytes[16] = {0xb3, 0xc9, 0x9a, 0x29, 0x8a, 0x48, 0x4c, 0xd1,
                             0x82, 0x36, 0x47, 0x54, 0x47, 0x50, 0x9b, 0x44};

// Stale bytes and text, so that a parse that leaves them is visible.
uuid Dirty() {
    uuid u;
    memset(&u, 0x5A, sizeof(u));
    return u;
}

TEST(uuid, ParsesStandardTextInEitherCase) {
    // The last two inputs go on after the 36th character. Parsing stops there and ignores the
    // rest, whereas uuid_Validate refuses such text. Upper case is accepted, but the stored text
    // comes out in lower case.
    const char* inputs[] = {kSample, "B3C99A29-8A48-4CD1-8236-475447509B44", "b3c99a29-8a48-4cd1-8236-475447509b44)",
                            "b3c99a29-8a48-4cd1-8236-475447509b44 and more"};
    for (const char* text : inputs) {
        uuid u = Dirty();
        EXPECT_EQ(uuid_Parse(&u, text), 0) << text;
        EXPECT_EQ(memcmp(u.bytes, kSampleBytes, 16), 0) << text;
        EXPECT_STREQ(u.text, kSample) << text;
        // Success looks different in each call: uuid_Parse gives 0, uuid_ParseL the 36 characters
        // read, uuid_tryParse 1. By now u already holds the value, so these two lines prove just
        // the return codes.
        EXPECT_EQ(uuid_ParseL(&u, text), 36) << text;
        EXPECT_EQ(uuid_tryParse(&u, text), 1) << text;
    }
}

struct BadText {
    const char* text;
    // A negative code that tells the kinds of failure apart. uuid_Parse turns each of them into 1
    // and uuid_tryParse into 0.
    int code;  // uuid_ParseL
};

TEST(uuid, RefusesMalformedText) {
    const BadText cases[] = {
        {"b3c99a298a484cd18236475447509b44", -1},      // 32 digits, no dashes
        {"b3c99a29-8a48-4cd1-8236-47544750", -1},      // too short
        {"", -1},
        {"b3c99a29x8a48x4cd1x8236x475447509b44", -2},  // no dash at 8, 13, 18 or 23
        {"b3c99a29-8a48-4cd1-8236-4754475g9b44", -3},  // non-hex pair
        {"b3c99a29-8a48-4cd1-8236-47544750+b44", -3},  // sign before a digit
        {"------------------------------------", -4},  // dashes only: no bytes at all
        {"b3c99a29-8a48-4cd1-8236--75447509b44", -4},  // an extra dash leaves 15.5 bytes
    };
    for (const auto& c : cases) {
        uuid u = Dirty();
        EXPECT_EQ(uuid_ParseL(&u, c.text), c.code) << c.text;
        EXPECT_EQ(uuid_Parse(&u, c.text), 1) << c.text;
        EXPECT_EQ(uuid_tryParse(&u, c.text), 0) << c.text;
    }
    uuid u = Dirty();
    EXPECT_EQ(uuid_Parse(&u, nullptr), 1);
    // A null record gets the same -1 as text that is too short.
    EXPECT_EQ(uuid_Parse_(nullptr, kSample, 36), -1);
}

TEST(uuid, ExplicitLengthBoundsTheScan) {
    uuid u = Dirty();
    // 35 of the 36 characters: too short, even though a NUL comes later.
    EXPECT_EQ(uuid_Parse_(&u, kSample, 35), -1);
    EXPECT_EQ(uuid_Parse_(&u, kSample, 36), 36);
    EXPECT_STREQ(u.text, kSample);
    // A NUL inside the given length stops the scan before 16 bytes.
    char cut[40];
    memcpy(cut, kSample, sizeof(kSample));
    // Index 30 lies in the last group: ten bytes come from the first four groups and three from
    // characters 24 to 29, so the scan ends with 13 of 16 bytes.
    cut[30] = '\0';
    EXPECT_EQ(uuid_Parse_(&u, cut, 36), -4);
}

TEST(uuid, ParseFailureLeavesBytesReadSoFar) {
    uuid u = Dirty();
    EXPECT_EQ(uuid_ParseL(&u, "b3c99a29-zz48-4cd1-8236-475447509b44"), -3);
    // Four pairs are stored before "zz" fails. The fifth byte is still the 0x5A from Dirty, so a
    // failed parse neither clears nor restores the record, and its contents must not be used.
    const u8 expected[5] = {0xb3, 0xc9, 0x9a, 0x29, 0x5A};
    EXPECT_EQ(memcmp(u.bytes, expected, 5), 0);
}

TEST(uuid, ValidateAcceptsOnlyTheExactForm) {
    EXPECT_EQ(uuid_Validate(kSample), 1);
    EXPECT_EQ(uuid_Validate("B3C99A29-8A48-4CD1-8236-475447509B44"), 1);
    // The third entry has 36 characters and four dashes, but they sit in the wrong places, so
    // counting alone would not catch it.
    const char* bad[] = {"b3c99a29-8a48-4cd1-8236-475447509b44)",  // 37 characters
                         "b3c99a29-8a48-4cd1-8236-475447509b4",
                         "b3c99a298a48-4cd1-8236-475447509b44-",
                         "b3c99a29-8a48-4cd1-8236-47544750 b44",
                         "+3c99a29-8a48-4cd1-8236-475447509b44",
                         "",
                         nullptr};
    for (const char* text : bad) EXPECT_EQ(uuid_Validate(text), 0) << (text ? text : "null");
}

TEST(uuid, TextFollowsEveryChangeOfTheBytes) {
    uuid u;
    uuid_Set(&u, kSampleBytes);
    EXPECT_STREQ(u.text, kSample);

    uuid_Clear(&u);
    EXPECT_STREQ(u.text, "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(uuid_IsEmpty(&u), 1);
    // uuid_ValidateData needs two things: a length of exactly 16 and bytes that are not all zero.
    // Here the length is right and the bytes fail; below, 15 and 17 fail with good bytes.
    EXPECT_EQ(uuid_ValidateData(&u, 16), 0);

    // The 13 bytes after a short input read as zero, so ff 01 02 fills the first three pairs of
    // the text.
    const u8 head[3] = {0xff, 0x01, 0x02};
    uuid_SetData(&u, head, 3);
    EXPECT_STREQ(u.text, "ff010200-0000-0000-0000-000000000000");
    EXPECT_EQ(uuid_IsEmpty(&u), 0);
    EXPECT_EQ(uuid_ValidateData(&u, 16), 1);
    EXPECT_EQ(uuid_ValidateData(&u, 15), 0);
    EXPECT_EQ(uuid_ValidateData(&u, 17), 0);

    // More than 16 bytes offered: only 16 are taken.
    u8 long_[20];
    memset(long_, 0xab, sizeof(long_));
    uuid_SetData(&u, long_, sizeof(long_));
    EXPECT_STREQ(u.text, "abababab-abab-abab-abab-abababababab");

    uuid other;
    uuid_Copy(&other, &u);  // a record passed where bytes are expected
    EXPECT_STREQ(other.text, u.text);
    EXPECT_EQ(uuid_Compare(&other, &u), 0);

    // Writing to the bytes directly leaves the old text standing until uuid_Update rebuilds it.
    memset(u.bytes, 0x11, 16);  // changed behind the record's back
    EXPECT_EQ(uuid_Update(&u), 0);
    EXPECT_STREQ(u.text, "11111111-1111-1111-1111-111111111111");
}

TEST(uuid, CompareOrdersByFirstDifferingByte) {
    u8 a[16] = {0};
    u8 b[16] = {0};
    EXPECT_EQ(uuid_Compare(a, b), 0);
    // A difference in the last byte alone must still count. Once b[0] is set below, the first byte
    // decides and a[15] no longer matters.
    a[15] = 1;
    EXPECT_GT(uuid_Compare(a, b), 0);
    b[0] = 0x80;  // unsigned: 0x80 is above 0x00
    EXPECT_LT(uuid_Compare(a, b), 0);
    EXPECT_GT(uuid_Compare(b, a), 0);
}

TEST(uuid, ExportAndTextForms) {
    uuid u;
    uuid_Set(&u, kSampleBytes);
    u8 out[16] = {0};
    uuid_Export(out, &u);
    EXPECT_EQ(memcmp(out, kSampleBytes, 16), 0);
    // The pointer leads into the record itself, not to a copy, so it is good for no longer than u
    // is.
    EXPECT_EQ(uuid_GetData(&u), u.bytes);

    // 32 digits, 4 dashes and the closing NUL make 37; the form without dashes needs 33.
    char text[37];
    EXPECT_EQ(uuid_ToString(kSampleBytes, text), 0);
    EXPECT_STREQ(text, kSample);
    char bare[33];
    EXPECT_EQ(uuid_ToStringEx(kSampleBytes, bare), 0);
    EXPECT_STREQ(bare, "b3c99a298a484cd18236475447509b44");
}

TEST(uuid, GeneratedUuidsAreVersion4WithTheVariantBits) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; i++) {
        uuid u;
        uuid_Generate(&u);
        // The high half of byte 6 is the version and the top two bits of byte 8 are the variant,
        // binary 10. Byte 6 opens the third group, which starts at text index 8 + 1 + 4 + 1 = 14.
        EXPECT_EQ(u.bytes[6] >> 4, 4);
        EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);
        EXPECT_EQ(u.text[14], '4');
        EXPECT_EQ(uuid_Validate(u.text), 1);
        uuid back;
        ASSERT_EQ(uuid_Parse(&back, u.text), 0);
        EXPECT_EQ(uuid_Compare(&back, &u), 0);
        seen.insert(u.text);
    }
    // The set drops repeats, so 200 entries mean that no two texts were equal.
    EXPECT_EQ(seen.size(), 200u);
}

struct HashCase {
    const char* name;
    const char* text;  // MD5 of the name (python hashlib), arranged 8-4-4-4-12
};

TEST(uuid, HashIsTheMd5DigestUnchanged) {
    // The variant bits are left alone as well: "metrics-device" has 0x22 in byte 8, where a
    // generated uuid would have 0x80 to 0xbf.
    const HashCase cases[] = {
        {"", "d41d8cd9-8f00-b204-e980-0998ecf8427e"},
        {"spotprice-device", "5811b2ea-5730-6b93-ece5-6b3380a3d05c"},
        {"metrics-device", "2ba3b4e2-0900-e33c-222c-78ff50708b33"},
        {"metric:b3c99a29-8a48-4cd1-8236-475447509b44", "26261582-229d-95a8-76fb-01c06123c7eb"},
        {"\xc3\x84-\xc3\xb6 \xe2\x82\xac", "2546a56e-7497-cb99-2383-288a9743f4bb"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         "36a92cc9-4a9e-0fa2-1f62-5f8bfb007adf"},
    };
    for (const auto& c : cases) {
        uuid u;
        uuid_GenerateHash(&u, c.name);
        EXPECT_STREQ(u.text, c.text) << c.name;
        uuid again;
        uuid_GenerateHash(&again, c.name);
        EXPECT_EQ(uuid_Compare(&again, &u), 0);
    }
    // The version digit is whatever the digest holds ("6" here, "b" above).
    uuid u;
    uuid_GenerateHash(&u, "spotprice-device");
    EXPECT_EQ(u.text[14], '6');
}

}  // namespace
