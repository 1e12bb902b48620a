/*
 * Pins down what ComValue does, a tagged value with 18 type codes: type table, text form,
 * comparison, conversions, setters, arithmetic, byte image and random values. Many tests are
 * tables whose values come from V, which parses a text such as UI8(5), and whose results are
 * checked by printing them back. The parse and print tables therefore carry the others; look at
 * them first when many tests fail at once. Values that no text can give, such as a BOOL byte of 2
 * or type 18, come from Raw and Bool. Printing uses one shared buffer, so the helpers copy its
 * text.
 */
#include "VanuCore/values/ComValue.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "VanuCore/Libs/StringBuffer.h"
#include "VanuCore/Libs/uuid.h"
#include "tests/support/TestSupport.h"

namespace {

// Lower case, as printing gives it, so it can be compared with output directly.
const char* const kUuidText = "b3c99a29-8a48-4cd1-8236-475447509b44";

// A value from its text form; the parse itself is pinned down by the tables below.
ComValue V(const std::string& text) {
    ComValue v;
    ComValue_Clear(&v);
    int rc = ComValue_Parse(text.c_str(), &v);
    // EXPECT is used because a fatal ASSERT does not compile in a function that returns a value.
    // After a failed parse the caller gets the cleared NONE value and its table goes on.
    EXPECT_GT(rc, 0) << text;
    return v;
}

// Field by field: the padding between the size and the value area is no part of a value.
bool Same(const ComValue& a, const ComValue& b) {
    // The whole area is compared, so leftover bytes behind the value make two values differ here
    // even where ComValue_Compare calls them equal.
    return a.type == b.type && a.size == b.size && memcmp(a.value.raw, b.value.raw, sizeof(a.value.raw)) == 0;
}

// Copies the characters out of g_StringBuffer, so that two texts can be held at the same time, as
// CompareTable does for both sides of a row.
std::string Text(const ComValue& v) { return ComValue_ToString(&v); }
std::string TextEx(const ComValue& v) { return ComValue_ToString_ex(&v); }

// The type is not checked and size stays 0, which is how invalid codes such as 18 or 30 get into
// the tests.
ComValue Raw(u8 type) {
    ComValue v;
    ComValue_Clear(&v);
    v.type = type;
    return v;
}

// Stores the byte unchanged. Printing, the conversions and the byte image take 2 as false, so a
// test for "not zero" in their place would be wrong.
ComValue Bool(u8 byte) {
    ComValue v = Raw(ComValue_Type_BOOL);
    v.value.boolean = byte;
    return v;
}

}  // namespace

// ---- type table -------------------------------------------------------------

TEST(ComValue, TypeTableNamesAndBitSizes) {
    struct Row {
        int code;
        const char* name;
        int bits;
    };
    // The bit sizes match the byte images further down: 1024 bits are the 128 bytes of a STRING,
    // 136 bits the 17 bytes of a BUFFER. BOOL is the exception, with 1 bit here and a whole byte
    // in its image.
    const Row rows[] = {
        {0, "NONE", 0},     {1, "UI8", 8},      {2, "UI16", 16},     {3, "UI32", 32},   {4, "UI64", 64},
        {5, "I8", 8},       {6, "I16", 16},     {7, "I32", 32},      {8, "I64", 64},    {9, "BOOL", 1},
        {10, "FLOAT", 32},  {11, "DOUBLE", 64}, {12, "STRING", 1024}, {13, "BUFFER", 136}, {14, "UUID", 128},
        {15, "E48ID", 48},  {16, "MAC", 48},    {17, "IP", 32},
    };
    for (const Row& r : rows) {
        EXPECT_STREQ(ComValue_Type_ToString(r.code), r.name);
        EXPECT_EQ(ComValue_GetBitSize(r.code), r.bits) << r.name;
        EXPECT_EQ(ComValue_Type_Parse(r.name), r.code);
    }
    // 18 is the first code past the table and serves later tests as the invalid type.
    EXPECT_STREQ(ComValue_Type_ToString(18), "UNKNOWN");
    EXPECT_STREQ(ComValue_Type_ToString(255), "UNKNOWN");
    EXPECT_EQ(ComValue_GetBitSize(18), -1);
    // Names must match in case and length. An unknown name gives NONE, which is also a valid type,
    // so the result alone does not tell "NONE" from a misspelt name.
    EXPECT_EQ(ComValue_Type_Parse("ui8"), ComValue_Type_NONE);
    EXPECT_EQ(ComValue_Type_Parse("UI8 "), ComValue_Type_NONE);
    EXPECT_EQ(ComValue_Type_Parse(nullptr), ComValue_Type_NONE);
}

TEST(ComValue, IsNumberCoversIntegersAndFloatsOnly) {
    for (int t = 0; t < 20; ++t) {
        ComValue v = Raw(static_cast<u8>(t));
        // 1 to 8 are the integers, 10 and 11 are FLOAT and DOUBLE. BOOL, 9, lies between them and
        // is no number; 18 and 19 are past the table.
        int expected = (t >= 1 && t <= 8) || t == 10 || t == 11 ? 1 : 0;
        EXPECT_EQ(ComValue_IsNumber(&v), expected) << t;
    }
    EXPECT_EQ(ComValue_IsNumber(nullptr), 0);
}

TEST(ComValue, ClearZeroesEveryByte) {
    ComValue v;
    // A pattern without a zero byte, so that any byte missed by the clearing shows, padding
    // included.
    memset(&v, 0xA5, sizeof(v));
    ComValue_Clear(&v);
    const u8* p = reinterpret_cast<const u8*>(&v);
    for (size_t i = 0; i < sizeof(v); ++i) ASSERT_EQ(p[i], 0) << i;
    EXPECT_EQ(v.type, ComValue_Type_NONE);
}

TEST(ComValue, GetSizePerType) {
    struct Row {
        const char* text;
        int size;
        int sizeField;  // -1: not looked at
    };
    const Row rows[] = {
        {"NONE()", 0, -1},     {"UI8(1)", 1, 1},       {"UI16(1)", 2, 2},     {"UI64(1)", 8, 8},
        {"I32(1)", 4, 4},      {"BOOL(True)", 1, -1},  {"FLOAT(1)", 4, 4},    {"DOUBLE(1)", 8, 8},
        {"STRING(Core)", 5, -1}, {"BUFFER(0a0b0c)", 3, 3}, {"MAC(001122334455)", 6, 6},
        {"IP(1.2.3.4)", 4, 4},
    };
    for (const Row& r : rows) {
        ComValue v = V(r.text);
        // A wrong size on purpose: for the types with a sizeField GetSize must correct it. A
        // BUFFER is different, because there size is the input that says how many bytes count, so
        // the next line sets it to the true 3.
        v.size = 99;
        if (v.type == ComValue_Type_BUFFER) v.size = 3;
        EXPECT_EQ(ComValue_GetSize(&v), r.size) << r.text;
        if (r.sizeField >= 0) {
            EXPECT_EQ(v.size, r.sizeField) << r.text;
        }
    }
    ComValue uuidValue = V(std::string("UUID(") + kUuidText + ")");
    EXPECT_EQ(ComValue_GetSize(&uuidValue), 16);

    // A STRING area without a NUL is cut at its 128th character.
    ComValue s = Raw(ComValue_Type_STRING);
    memset(s.value.raw, 'x', sizeof(s.value.raw));
    // GetSize changes its argument here: it writes the missing NUL at index 128, and 128
    // characters plus that NUL make 129.
    EXPECT_EQ(ComValue_GetSize(&s), 129);
    EXPECT_EQ(s.value.string[128], '\0');

    ComValue bad = Raw(18);
    EXPECT_EQ(ComValue_GetSize(&bad), 0);
    EXPECT_EQ(ComValue_GetSize(nullptr), 0);
}

// ---- text form: parsing -----------------------------------------------------

struct ParseCase {
    const char* text;
    // Counts up to and including the first ")": "UI8(5)trailing" gives 6 and "STRING(a)b)" gives
    // 9, so text behind the value is left to the caller.
    int result;            // characters consumed, or the negative code
    // May differ from the input: UI8(256) wraps to UI8(0), I8(010) is read as octal and prints
    // I8(8), and FLOAT(3.14159) is rounded to FLOAT(3.14).
    const char* printed;   // ComValue_ToString of the parsed value (success only)
};

// The negative codes tell which step failed, so they are part of what callers see. -2 to -5 belong
// to the frame: no "(", a name that is empty or too long, an unknown name, no ")". From -6 on the
// codes belong to single types, for numbers one when no number starts and one when text is left
// behind it: UI8(abc) is -6, UI8(7 ) is -7. Unsigned types read decimal digits alone, so UI32(010)
// is 10 while I8(010) is 8.
const ParseCase kParseCases[] = {
    // unsigned integers: decimal only, wrapped to the width, white space before the number
    {"UI8(255)", 8, "UI8(255)"},
    {"UI8(256)", 8, "UI8(0)"},
    {"UI8(-1)", 7, "UI8(255)"},
    {"UI8( 7)", 7, "UI8(7)"},
    {"UI8(+7)", 7, "UI8(7)"},
    {"UI8(7 )", -7, nullptr},
    {"UI8()", -6, nullptr},
    {"UI8(abc)", -6, nullptr},
    {"UI8(5)trailing", 6, "UI8(5)"},
    {"UI16(65535)", 11, "UI16(65535)"},
    {"UI16(65536)", 11, "UI16(0)"},
    {"UI16(x)", -8, nullptr},
    {"UI16(1x)", -9, nullptr},
    {"UI32(4294967295)", 16, "UI32(4294967295)"},
    {"UI32(4294967296)", 16, "UI32(0)"},
    {"UI32(0x10)", -11, nullptr},
    {"UI32(010)", 9, "UI32(10)"},
    {"UI32()", -10, nullptr},
    {"UI64(18446744073709551615)", 26, "UI64(18446744073709551615)"},
    {"UI64(q)", -12, nullptr},
    {"UI64(1 )", -13, nullptr},
    // signed integers: also hexadecimal and octal
    {"I8(-128)", 8, "I8(-128)"},
    {"I8(128)", 7, "I8(-128)"},
    {"I8(0x7f)", 8, "I8(127)"},
    {"I8(010)", 7, "I8(8)"},
    {"I8(q)", -14, nullptr},
    {"I8(1q)", -15, nullptr},
    {"I16(-5)", 7, "I16(-5)"},
    {"I16(0x8000)", 11, "I16(-32768)"},
    {"I16()", -16, nullptr},
    {"I16(08)", -17, nullptr},
    {"I32(0x10)", 9, "I32(16)"},
    {"I32(-2147483648)", 16, "I32(-2147483648)"},
    {"I32(2147483648)", 15, "I32(-2147483648)"},
    {"I32(-)", -18, nullptr},
    {"I32(1.5)", -19, nullptr},
    {"I64(-9223372036854775808)", 25, "I64(-9223372036854775808)"},
    {"I64(0x7fffffffffffffff)", 23, "I64(9223372036854775807)"},
    {"I64(z)", -20, nullptr},
    {"I64(12z)", -21, nullptr},
    // BOOL: two spellings each, by length
    {"BOOL(True)", 10, "BOOL(True)"},
    {"BOOL(true)", 10, "BOOL(True)"},
    {"BOOL(False)", 11, "BOOL(False)"},
    {"BOOL(false)", 11, "BOOL(False)"},
    {"BOOL(TRUE)", -22, nullptr},
    {"BOOL(FALSE)", -23, nullptr},
    {"BOOL(yes)", -24, nullptr},
    {"BOOL(1)", -24, nullptr},
    {"BOOL()", -24, nullptr},
    // floating point: any form of the standard conversion
    {"FLOAT(21.5)", 11, "FLOAT(21.50)"},
    {"FLOAT(3.14159)", 14, "FLOAT(3.14)"},
    {"FLOAT(1e2)", 10, "FLOAT(100.00)"},
    {"FLOAT( 2)", 9, "FLOAT(2.00)"},
    {"FLOAT(inf)", 10, "FLOAT(inf)"},
    {"FLOAT(-nan)", 11, "FLOAT(-nan)"},
    {"FLOAT()", -25, nullptr},
    {"FLOAT(1.5x)", -26, nullptr},
    {"DOUBLE(0.1)", 11, "DOUBLE(0.1000)"},
    {"DOUBLE(-1e-3)", 13, "DOUBLE(-0.0010)"},
    {"DOUBLE(3.14159)", 15, "DOUBLE(3.1416)"},
    {"DOUBLE(x)", -27, nullptr},
    {"DOUBLE(1.0.0)", -28, nullptr},
    // STRING: raw characters up to the first ")"
    {"STRING(Core)", 12, "STRING(Core)"},
    {"STRING(a(b)", 11, "STRING(a(b)"},
    {"STRING(a)b)", 9, "STRING(a)"},
    {"STRING()", 8, "STRING()"},
    {"STRING( spaced )", 16, "STRING( spaced )"},
    // BUFFER: hex pairs, ':' allowed between them
    {"BUFFER(0a0b)", 12, "BUFFER(0a0b)"},
    {"BUFFER(0A:FF)", 13, "BUFFER(0aff)"},
    {"BUFFER()", 8, "BUFFER()"},
    {"BUFFER(0a0)", -29, nullptr},
    {"BUFFER(zz)", -29, nullptr},
    // UUID: a 36-character UUID text, anything after it ignored
    {"UUID(b3c99a29-8a48-4cd1-8236-475447509b44)", 42, "UUID(b3c99a29-8a48-4cd1-8236-475447509b44)"},
    {"UUID(B3C99A29-8A48-4CD1-8236-475447509B44)", 42, "UUID(b3c99a29-8a48-4cd1-8236-475447509b44)"},
    {"UUID(b3c99a29-8a48-4cd1-8236-475447509b44xyz)", 45, "UUID(b3c99a29-8a48-4cd1-8236-475447509b44)"},
    {"UUID(b3c99a298a484cd18236475447509b44)", -30, nullptr},
    {"UUID(b3c99a29-8a48-4cd1-8236-47544750)", -30, nullptr},
    {"UUID()", -30, nullptr},
    // E48ID and MAC: exactly six bytes, all of the text used
    {"E48ID(0a0b0c0d0e0f)", 19, "E48ID(0a0b0c0d0e0f)"},
    {"E48ID(00112233)", -31, nullptr},
    {"E48ID(zz1122334455)", -31, nullptr},
    {"E48ID(00112233445566)", -32, nullptr},
    {"MAC(00:11:22:33:44:55)", 22, "MAC(001122334455)"},
    {"MAC(001122334455)", 17, "MAC(001122334455)"},
    {"MAC(AABBCCDDEEFF)", 17, "MAC(aabbccddeeff)"},
    {"MAC(0011223344)", -33, nullptr},
    {"MAC(00112233445566)", -34, nullptr},
    // IP: four numbers with dots, each cut to 8 bits
    {"IP(192.168.1.10)", 16, "IP(192.168.1.10)"},
    {"IP(192.168.1.300)", 17, "IP(192.168.1.44)"},
    {"IP(192.168.1)", -35, nullptr},
    {"IP(a.b.c.d)", -35, nullptr},
    {"IP(1.2.3.4.5)", -36, nullptr},
    {"IP(1.2.3.4 )", -36, nullptr},
    // NONE accepts any text
    {"NONE()", 6, "NONE()"},
    {"NONE(anything)", 14, "NONE()"},
    // the name
    {"XYZ(1)", -4, nullptr},
    {"ui8(1)", -4, nullptr},
    {"UI8 (1)", -4, nullptr},
    {"UNKNOWN()", -4, nullptr},
    {"UI8", -2, nullptr},
    {"", -2, nullptr},
    {"UI8(1", -5, nullptr},
    {"(1)", -3, nullptr},
    {"ABCDEFGHIJKLMNOP(1)", -3, nullptr},
};

TEST(ComValue, ParseTable) {
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(c.text);
        ComValue out;
        ComValue_Clear(&out);
        int rc = ComValue_Parse(c.text, &out);
        EXPECT_EQ(rc, c.result);
        // A row whose parse failed has been reported above; printing its cleared value would just
        // add a second message.
        if (c.printed != nullptr && rc > 0) {
            EXPECT_EQ(Text(out), c.printed);
        }
        // Without an output only the check is made, with the same result.
        EXPECT_EQ(ComValue_Parse(c.text, nullptr), c.result);
    }
    EXPECT_EQ(ComValue_Parse(nullptr, nullptr), -1);
}

TEST(ComValue, ParseFailureLeavesOutputUntouched) {
    ComValue fallback;
    ComValue_Clear(&fallback);
    // A starting value with type, size and text set, so that a parser which clears or partly fills
    // its output before failing is caught. Callers can rely on this to put a default into the
    // output before they parse.
    ComValue_SetString(&fallback, "default", 0);
    for (const ParseCase& c : kParseCases) {
        if (c.result > 0) continue;
        ComValue out = fallback;
        EXPECT_EQ(ComValue_Parse(c.text, &out), c.result);
        EXPECT_TRUE(Same(out, fallback)) << c.text;
    }
}

TEST(ComValue, ParseSetsSizeFromBitSize) {
    // The size is the bit size divided by 8: 32 bits give 4, and the single bit of BOOL gives 0. A
    // STRING gets 128 whatever its length, unlike ComValue_SetString, which stores the length plus
    // one.
    EXPECT_EQ(V("UI32(5)").size, 4);
    EXPECT_EQ(V("STRING(Core)").size, 128);
    EXPECT_EQ(V("BOOL(True)").size, 0);
    EXPECT_EQ(V("UUID(b3c99a29-8a48-4cd1-8236-475447509b44)").size, 16);
    EXPECT_EQ(V("BUFFER(0a0b0c)").size, 3);  // the byte count, not 17
}

TEST(ComValue, ParseLongStringKeepsFirst128Characters) {
    std::string body(200, 'a');
    // A running alphabet instead of one letter, so that a copy from the wrong offset would not
    // pass.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    std::string text = "STRING(" + body + ")";
    ComValue v;
    // The result still counts the whole text, 7 + 200 + 1 = 208, though 128 characters are kept. A
    // long STRING is cut and not refused.
    EXPECT_EQ(ComValue_Parse(text.c_str(), &v), static_cast<int>(text.size()));
    EXPECT_EQ(std::string(v.value.string), body.substr(0, 128));
}

TEST(ComValue, ParseBufferUpTo129Bytes) {
    std::string hex129;
    // 129 bytes are the most a BUFFER takes from text. With 130 the parse fails with -29, the code
    // that bad hex digits give too, instead of cutting as for a STRING.
    for (int i = 0; i < 129; ++i) hex129 += "5a";
    ComValue v;
    ASSERT_GT(ComValue_Parse(("BUFFER(" + hex129 + ")").c_str(), &v), 0);
    EXPECT_EQ(v.size, 129);
    EXPECT_EQ(ToHex(v.value.buffer, 129), hex129);
    EXPECT_EQ(ComValue_Parse(("BUFFER(" + hex129 + "5a)").c_str(), &v), -29);
}

TEST(ComValue, ParseJsonMember) {
    // Three members for three outcomes: a good text, a member that is no string, and a string that
    // the parser refuses.
    json_t* object = json_pack("{s:s, s:i, s:s}", "channel", "STRING(Core)", "number", 5, "bad", "UI8(x)");
    ASSERT_NE(object, nullptr);
    ComValue v;
    EXPECT_EQ(ComValue_ParseJSON(object, "channel", &v), 12);
    EXPECT_EQ(Text(v), "STRING(Core)");

    // Filled first, so that the NONE below proves the clearing. This differs from ComValue_Parse,
    // which leaves its output alone on failure: a default stored in v is lost here.
    v = V("UI8(9)");
    EXPECT_EQ(ComValue_ParseJSON(object, "missing", &v), -1);
    EXPECT_EQ(v.type, ComValue_Type_NONE);  // cleared first
    EXPECT_EQ(ComValue_ParseJSON(object, "number", &v), -1);
    // The parser's own code comes through, -6 for a UI8 without a number. A missing member, one of
    // another JSON type and a null object share -1.
    EXPECT_EQ(ComValue_ParseJSON(object, "bad", &v), -6);
    EXPECT_EQ(v.type, ComValue_Type_NONE);
    EXPECT_EQ(ComValue_ParseJSON(nullptr, "channel", &v), -1);
    json_decref(object);
}

// ---- text form: writing -----------------------------------------------------

TEST(ComValue, ToStringTable) {
    ComValue stringNoNul = Raw(ComValue_Type_STRING);
    // Fills the area without any NUL, so printing has to stop after 128 characters by its own
    // count.
    memset(stringNoNul.value.raw, 'q', sizeof(stringNoNul.value.raw));
    ComValue buffer = Raw(ComValue_Type_BUFFER);
    // Raw leaves size at 0, which for a BUFFER means no bytes at all.
    buffer.size = 2;
    buffer.value.buffer[0] = 0x0a;
    buffer.value.buffer[1] = 0x0b;
    ComValue floatValue = Raw(ComValue_Type_FLOAT);
    floatValue.value.f32 = 21.5f;
    ComValue doubleValue = Raw(ComValue_Type_DOUBLE);
    doubleValue.value.f64 = 0.1;
    ComValue i64Min = Raw(ComValue_Type_I64);
    i64Min.value.int64 = std::numeric_limits<i64>::min();
    ComValue u64Max = Raw(ComValue_Type_UI64);
    u64Max.value.ui64 = std::numeric_limits<u64>::max();
    ComValue mac = Raw(ComValue_Type_MAC);
    const u8 macBytes[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    memcpy(mac.value.mac, macBytes, 6);
    ComValue ip = Raw(ComValue_Type_IP);
    const u8 ipBytes[4] = {192, 168, 1, 10};
    memcpy(ip.value.ip, ipBytes, 4);
    ComValue i16 = Raw(ComValue_Type_I16);
    i16.value.int16 = -5;

    struct Row {
        ComValue value;
        std::string full;
        // The form of ComValue_ToString_ex, without type name and brackets. BOOL also changes its
        // spelling: True in the full text, true here.
        std::string bare;
    };
    const Row rows[] = {
        {Raw(ComValue_Type_NONE), "NONE()", ""},
        {Raw(18), "UNKNOWN()", ""},
        {Raw(ComValue_Type_UI8), "UI8(0)", "0"},
        {i16, "I16(-5)", "-5"},
        {i64Min, "I64(-9223372036854775808)", "-9223372036854775808"},
        {u64Max, "UI64(18446744073709551615)", "18446744073709551615"},
        {Bool(1), "BOOL(True)", "true"},
        {Bool(0), "BOOL(False)", "false"},
        {Bool(2), "BOOL(False)", "false"},
        {floatValue, "FLOAT(21.50)", "21.50"},
        {doubleValue, "DOUBLE(0.1000)", "0.1000"},
        {stringNoNul, "STRING(" + std::string(128, 'q') + ")", std::string(128, 'q')},
        {buffer, "BUFFER(0a0b)", "0a0b"},
        {mac, "MAC(001122334455)", "001122334455"},
        {ip, "IP(192.168.1.10)", "192.168.1.10"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(Text(r.value), r.full);
        EXPECT_EQ(TextEx(r.value), r.bare) << r.full;
    }
    EXPECT_STREQ(ComValue_ToString(nullptr), "NULL()");
    // The result is the shared buffer itself, so the pointer shows this text just until the buffer
    // is written again.
    EXPECT_EQ(ComValue_ToString(&floatValue), g_StringBuffer);
    // Printing never changes the value (the unterminated STRING area stays as it was).
    EXPECT_EQ(stringNoNul.value.raw[128], 'q');
}

TEST(ComValue, TextRoundTripForEveryType) {
    const char* const texts[] = {
        "NONE()", "UI8(200)", "UI16(65000)", "UI32(4000000000)", "UI64(18446744073709551615)",
        "I8(-100)", "I16(-32000)", "I32(-2000000000)", "I64(-9000000000000000000)", "BOOL(True)",
        "BOOL(False)", "FLOAT(-273.15)", "FLOAT(123456.78)", "DOUBLE(2.718281828)", "DOUBLE(-1e-7)",
        "STRING(hello (world)", "BUFFER(00ff10)", "UUID(b3c99a29-8a48-4cd1-8236-475447509b44)",
        "E48ID(0123456789ab)", "MAC(fedcba987654)", "IP(10.0.0.255)",
    };
    for (const char* text : texts) {
        ComValue original = V(text);
        std::string printed = Text(original);
        ComValue back;
        // The result must equal the printed length, which shows that the parser uses the printed
        // text to its end.
        ASSERT_EQ(ComValue_Parse(printed.c_str(), &back), static_cast<int>(printed.size())) << printed;
        // Equal within the tolerance of Compare, not bit for bit: DOUBLE(2.718281828) prints as
        // 2.7183, and the difference of about 0.00002 is below 0.0001.
        EXPECT_EQ(ComValue_Compare(&original, &back), 0u) << text << " -> " << printed;
    }
    // Random values of the exact types come back bit for bit.
    for (int type : {1, 2, 3, 4, 5, 6, 7, 8, 9, 14, 15, 16, 17}) {
        ComValue original;
        ComValue_Clear(&original);
        // Types 10 to 13 are left out of the list: FLOAT and DOUBLE lose digits when printed, and
        // Randomize writes no content for STRING and BUFFER.
        ComValue_Randomize(&original, type);
        std::string printed = Text(original);
        ComValue back;
        ASSERT_GT(ComValue_Parse(printed.c_str(), &back), 0) << printed;
        EXPECT_EQ(ComValue_Compare(&original, &back), 0u) << printed;
    }
}

// ---- comparison -------------------------------------------------------------

TEST(ComValue, CompareTable) {
    struct Row {
        ComValue a;
        ComValue b;
        // 0 means equal and 1 different, the reverse of ComID_Compare.
        unsigned expected;
    };
    const std::string u = std::string("UUID(") + kUuidText + ")";
    // With mixed FLOAT and DOUBLE the left side picks the tolerance, so the order of the arguments
    // matters: DOUBLE(0.00011) differs from FLOAT(0.0), but FLOAT(0.0) equals DOUBLE(0.01).
    // Between two FLOATs the limit itself already differs: 0.01 - 0.0 is exactly the
    // single-precision 0.01, while 1.01 - 1.0 comes out a little below it. Integers of different
    // types differ even when their numbers agree, and a NaN does not equal itself.
    const Row rows[] = {
        {V("UI8(1)"), V("UI8(1)"), 0},
        {V("UI8(1)"), V("UI8(2)"), 1},
        {V("UI8(1)"), V("UI16(1)"), 1},
        {V("I8(-1)"), V("UI8(255)"), 1},
        {V("I16(-1)"), V("I16(-1)"), 0},
        {V("UI32(7)"), V("I32(7)"), 1},
        {V("I64(-5)"), V("I64(-5)"), 0},
        {V("UI64(5)"), V("UI64(6)"), 1},
        {V("BOOL(True)"), V("BOOL(True)"), 0},
        {V("BOOL(True)"), V("BOOL(False)"), 1},
        {Bool(2), V("BOOL(False)"), 0},
        // FLOAT: below 0.01 in single precision
        {V("FLOAT(1.0)"), V("FLOAT(1.01)"), 0},
        {V("FLOAT(1.0)"), V("FLOAT(1.011)"), 1},
        {V("FLOAT(0.0)"), V("FLOAT(0.01)"), 1},
        {V("FLOAT(-5.0)"), V("FLOAT(-5.005)"), 0},
        {V("FLOAT(nan)"), V("FLOAT(nan)"), 1},
        // DOUBLE: below 0.0001
        {V("DOUBLE(0.0001)"), V("DOUBLE(0.0)"), 1},
        {V("DOUBLE(0.00005)"), V("DOUBLE(0.0)"), 0},
        // mixed: at most the tolerance
        {V("DOUBLE(0.0001)"), V("FLOAT(0.0)"), 0},
        {V("DOUBLE(0.00011)"), V("FLOAT(0.0)"), 1},
        {V("FLOAT(0.0)"), V("DOUBLE(0.01)"), 0},
        {V("FLOAT(0.0)"), V("DOUBLE(0.0101)"), 1},
        {V("FLOAT(1e30)"), V("DOUBLE(1e300)"), 1},
        {V("FLOAT(1)"), V("UI8(1)"), 1},
        {V("STRING(Core)"), V("STRING(Core)"), 0},
        {V("STRING(Core)"), V("STRING(core)"), 1},
        {V("STRING(Core)"), V("STRING(Core2)"), 1},
        {V("BUFFER(0a0b)"), V("BUFFER(0a0b)"), 0},
        {V("BUFFER(0a0b)"), V("BUFFER(0a0b00)"), 1},
        {V("BUFFER(0a0b)"), V("BUFFER(0a0c)"), 1},
        {V(u), V(u), 0},
        {V(u), V("UUID(b3c99a29-8a48-4cd1-8236-475447509b45)"), 1},
        {V("MAC(001122334455)"), V("MAC(001122334455)"), 0},
        {V("MAC(001122334455)"), V("E48ID(001122334455)"), 1},
        {V("E48ID(001122334455)"), V("E48ID(001122334456)"), 1},
        {V("IP(1.2.3.4)"), V("IP(1.2.3.4)"), 0},
        {V("IP(1.2.3.4)"), V("IP(1.2.3.5)"), 1},
        {V("NONE()"), V("NONE()"), 0},
        {Raw(20), Raw(20), 0},
    };
    for (const Row& r : rows) {
        std::string a = Text(r.a);
        std::string b = Text(r.b);
        EXPECT_EQ(ComValue_Compare(&r.a, &r.b), r.expected) << a << " vs " << b;
    }
    ComValue one = V("UI8(1)");
    // Null is allowed on either side: one null differs from a value, two are equal.
    EXPECT_EQ(ComValue_Compare(&one, nullptr), 1u);
    EXPECT_EQ(ComValue_Compare(nullptr, nullptr), 0u);
}

TEST(ComValue, CompareIgnoresBytesPastTheValue) {
    ComValue a = V("UI8(3)");
    ComValue b = V("UI8(3)");
    // A UI8 uses raw[0] alone, so neither raw[1] nor size may influence the result.
    b.value.raw[1] = 0xEE;
    b.size = 77;
    EXPECT_EQ(ComValue_Compare(&a, &b), 0u);
    ComValue s1 = V("STRING(ab)");
    ComValue s2 = V("STRING(ab)");
    s2.value.raw[5] = 'z';  // after the NUL
    EXPECT_EQ(ComValue_Compare(&s1, &s2), 0u);
}

TEST(ComValue, GetDeltaTable) {
    struct Row {
        const char* a;
        const char* b;
        const char* delta;  // printed with a's type
    };
    // The delta is a - b in a's own width and wraps there: 5 - 7 = -2 becomes 254 in UI8, and -128
    // - 1 = -129 becomes 127 in I8. For BOOL it is True when the two differ and False when they
    // are equal.
    const Row rows[] = {
        {"UI8(5)", "UI8(7)", "UI8(254)"},
        {"UI16(1)", "UI16(2)", "UI16(65535)"},
        {"UI32(10)", "UI32(3)", "UI32(7)"},
        {"UI64(0)", "UI64(1)", "UI64(18446744073709551615)"},
        {"I8(-128)", "I8(1)", "I8(127)"},
        {"I16(-32768)", "I16(1)", "I16(32767)"},
        {"I32(-2147483648)", "I32(1)", "I32(2147483647)"},
        {"I64(-9223372036854775808)", "I64(1)", "I64(9223372036854775807)"},
        {"BOOL(True)", "BOOL(False)", "BOOL(True)"},
        {"BOOL(True)", "BOOL(True)", "BOOL(False)"},
        {"FLOAT(1.5)", "FLOAT(0.25)", "FLOAT(1.25)"},
        {"DOUBLE(1.0)", "DOUBLE(0.0625)", "DOUBLE(0.9375)"},
    };
    for (const Row& r : rows) {
        ComValue a = V(r.a);
        ComValue b = V(r.b);
        ComValue out;
        ComValue_Clear(&out);
        EXPECT_EQ(ComValue_GetDelta(&a, &b, &out), 0) << r.a;
        EXPECT_EQ(out.type, ComValue_Type_NONE) << r.a;  // type and size are the caller's
        EXPECT_EQ(out.size, 0) << r.a;
        // GetDelta filled the value area alone; without a type the result would print as NONE().
        out.type = a.type;
        EXPECT_EQ(Text(out), r.delta) << r.a << " - " << r.b;
    }
    ComValue a = V("UI8(5)");
    ComValue b = V("UI16(5)");
    ComValue out = V("STRING(keep)");
    ComValue before = out;
    // Types must match exactly. UI8 against UI16 gives 1 and out is not touched, although both
    // hold 5.
    EXPECT_EQ(ComValue_GetDelta(&a, &b, &out), 1);
    EXPECT_TRUE(Same(out, before));
    ComValue s = V("STRING(x)");
    // There is no difference of texts, yet the result is 0 and out keeps its old content. A 0 does
    // not by itself mean that a delta was written.
    EXPECT_EQ(ComValue_GetDelta(&s, &s, &out), 0);
    EXPECT_TRUE(Same(out, before));
    EXPECT_EQ(ComValue_GetDelta(&a, nullptr, &out), -1);
}

// ---- conversions ------------------------------------------------------------

TEST(ComValue, ConversionTable) {
    const float fInf = std::numeric_limits<float>::infinity();
    const i32 i32Max = std::numeric_limits<i32>::max();
    const i32 i32Min = std::numeric_limits<i32>::min();
    const i64 i64Max = std::numeric_limits<i64>::max();
    const i64 i64Min = std::numeric_limits<i64>::min();
    const u64 u64Max = std::numeric_limits<u64>::max();
    struct Row {
        ComValue v;
        // A float has 24 significant bits, so 4294967295 rounds to 4294967296 in this column,
        // while the double column keeps it exactly.
        float f;
        double d;
        i32 i;
        // Negative integers keep their bits here, -300 giving 2^32 - 300 = 4294966996, but
        // negative floating values give 0.
        u32 u;
        i64 i64v;
        u64 u64v;
        // True needs at least 1, so 0.99 and all the negative numbers here give 0. A STRING is
        // true when it reads True or true; TRUE, yes and 12 are not.
        int b;
    };
    // Two rules meet in this table. Integers are cut to the target's width: UI64 4294967297 is
    // 2^32 + 1 and becomes 1 in 32 bits. Floating values stop at the target's limits instead: 5e9
    // gives 2147483647 as a signed 32-bit number. Fractions are cut towards zero, -2.75 to -2.
    // Types without a number, and STRING in the number columns, give 0.
    const Row rows[] = {
        {V("UI8(200)"), 200.0f, 200.0, 200, 200u, 200, 200u, 1},
        {V("UI8(0)"), 0.0f, 0.0, 0, 0u, 0, 0u, 0},
        {V("UI16(65535)"), 65535.0f, 65535.0, 65535, 65535u, 65535, 65535u, 1},
        {V("UI32(4294967295)"), 4294967296.0f, 4294967295.0, -1, 4294967295u, 4294967295ll, 4294967295ull, 1},
        {V("UI64(18446744073709551615)"), 18446744073709551616.0f, 18446744073709551616.0, -1, 4294967295u, -1,
         u64Max, 1},
        {V("UI64(4294967297)"), 4294967296.0f, 4294967297.0, 1, 1u, 4294967297ll, 4294967297ull, 1},
        {V("I8(-1)"), -1.0f, -1.0, -1, 4294967295u, -1, u64Max, 0},
        {V("I16(-300)"), -300.0f, -300.0, -300, 4294966996u, -300, 18446744073709551316ull, 0},
        {V("I32(5)"), 5.0f, 5.0, 5, 5u, 5, 5u, 1},
        {V("I64(-4294967297)"), -4294967296.0f, -4294967297.0, -1, 4294967295u, -4294967297ll,
         18446744069414584319ull, 0},
        {V("BOOL(True)"), 1.0f, 1.0, 1, 1u, 1, 1u, 1},
        {V("BOOL(False)"), 0.0f, 0.0, 0, 0u, 0, 0u, 0},
        {Bool(2), 0.0f, 0.0, 0, 0u, 0, 0u, 0},
        {V("FLOAT(0.99)"), 0.99f, static_cast<double>(0.99f), 0, 0u, 0, 0u, 0},
        {V("FLOAT(1.0)"), 1.0f, 1.0, 1, 1u, 1, 1u, 1},
        {V("FLOAT(-2.75)"), -2.75f, -2.75, -2, 0u, -2, 0u, 0},
        {V("FLOAT(inf)"), fInf, static_cast<double>(fInf), i32Max, 4294967295u, i64Max, u64Max, 1},
        {V("FLOAT(-inf)"), -fInf, -static_cast<double>(fInf), i32Min, 0u, i64Min, 0u, 0},
        {V("DOUBLE(0.5)"), 0.5f, 0.5, 0, 0u, 0, 0u, 0},
        {V("DOUBLE(1e300)"), fInf, 1e300, i32Max, 4294967295u, i64Max, u64Max, 1},
        {V("DOUBLE(-3e9)"), -3e9f, -3e9, i32Min, 0u, -3000000000ll, 0u, 0},
        {V("DOUBLE(5e9)"), 5e9f, 5e9, i32Max, 4294967295u, 5000000000ll, 5000000000ull, 1},
        {V("STRING(True)"), 0.0f, 0.0, 0, 0u, 0, 0u, 1},
        {V("STRING(true)"), 0.0f, 0.0, 0, 0u, 0, 0u, 1},
        {V("STRING(TRUE)"), 0.0f, 0.0, 0, 0u, 0, 0u, 0},
        {V("STRING(yes)"), 0.0f, 0.0, 0, 0u, 0, 0u, 0},
        {V("STRING(True )"), 0.0f, 0.0, 0, 0u, 0, 0u, 0},
        {V("STRING(12)"), 0.0f, 0.0, 0, 0u, 0, 0u, 0},
        {V("NONE()"), 0.0f, 0.0, 0, 0u, 0, 0u, 0},
        {V("BUFFER(ff)"), 0.0f, 0.0, 0, 0u, 0, 0u, 0},
        {V(std::string("UUID(") + kUuidText + ")"), 0.0f, 0.0, 0, 0u, 0, 0u, 0},
        {V("E48ID(ffffffffffff)"), 0.0f, 0.0, 0, 0u, 0, 0u, 0},
        {V("MAC(ffffffffffff)"), 0.0f, 0.0, 0, 0u, 0, 0u, 0},
        {V("IP(255.255.255.255)"), 0.0f, 0.0, 0, 0u, 0, 0u, 0},
        {Raw(30), 0.0f, 0.0, 0, 0u, 0, 0u, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(Text(r.v));
        EXPECT_EQ(ComValue_ToFloat(&r.v), r.f);
        EXPECT_EQ(ComValue_ToDouble(&r.v), r.d);
        EXPECT_EQ(ComValue_ToInt32(&r.v), r.i);
        EXPECT_EQ(ComValue_ToUInt32(&r.v), r.u);
        EXPECT_EQ(ComValue_ToInt64(&r.v), r.i64v);
        EXPECT_EQ(ComValue_ToUInt64(&r.v), r.u64v);
        EXPECT_EQ(ComValue_ToBool(&r.v), r.b);
    }
    // Checked apart from the table because a NaN is unequal to itself, so EXPECT_EQ could not
    // match it. As an integer it gives 0 and not one of the limits.
    ComValue nan = V("DOUBLE(nan)");
    EXPECT_TRUE(std::isnan(ComValue_ToFloat(&nan)));
    EXPECT_EQ(ComValue_ToInt32(&nan), 0);
    EXPECT_EQ(ComValue_ToUInt64(&nan), 0u);
    EXPECT_EQ(ComValue_ToBool(&nan), 0);
    EXPECT_EQ(ComValue_ToDouble(nullptr), 0.0);
}

TEST(ComValue, ToUuid) {
    ComValue v = V(std::string("UUID(") + kUuidText + ")");
    uuid id;
    EXPECT_EQ(ComValue_ToUUID(&v, &id), 0);
    EXPECT_STREQ(id.text, kUuidText);
    EXPECT_EQ(memcmp(id.bytes, v.value.uuid, 16), 0);
    // Six address bytes are not widened to a UUID: any type mismatch like this gives -2, a null
    // output -1.
    ComValue other = V("MAC(001122334455)");
    EXPECT_EQ(ComValue_ToUUID(&other, &id), -2);
    EXPECT_EQ(ComValue_ToUUID(&v, nullptr), -1);
}

// ---- setters ----------------------------------------------------------------

TEST(ComValue, SetUInt8ClearsTheRest) {
    ComValue v;
    // Leaves no zero byte behind, so the loop at the end proves that the setter cleared the area
    // and did not just write its one byte.
    memset(&v, 0xEE, sizeof(v));
    ComValue_SetUInt8(&v, 42);
    EXPECT_EQ(v.type, ComValue_Type_UI8);
    EXPECT_EQ(v.size, 1);
    EXPECT_EQ(v.value.ui8, 42);
    for (int i = 1; i < ComValue_AreaSize; ++i) ASSERT_EQ(v.value.raw[i], 0) << i;
}

TEST(ComValue, SetStringLimits) {
    ComValue v;
    std::string t128(128, 'x');
    EXPECT_EQ(ComValue_SetString(&v, t128.c_str(), 0), 0);
    EXPECT_EQ(v.type, ComValue_Type_STRING);
    // size includes the NUL, so the longest text of 128 characters gives 129.
    EXPECT_EQ(v.size, 129);
    EXPECT_EQ(std::string(v.value.string), t128);

    ComValue kept = V("UI8(5)");
    ComValue before = kept;
    std::string t129(129, 'y');
    // The last argument allows cutting. With 0 a text of 129 characters is refused and the old
    // value stays as it was; with 1 its first 128 characters are stored.
    EXPECT_EQ(ComValue_SetString(&kept, t129.c_str(), 0), -1);
    EXPECT_TRUE(Same(kept, before));
    EXPECT_EQ(ComValue_SetString(&kept, t129.c_str(), 1), 0);
    EXPECT_EQ(std::string(kept.value.string), std::string(128, 'y'));
    EXPECT_EQ(kept.size, 129);

    // An empty text is a valid STRING whose size of 1 is the NUL. A null text is refused, even
    // when cutting is allowed.
    EXPECT_EQ(ComValue_SetString(&v, "", 0), 0);
    EXPECT_EQ(v.size, 1);
    EXPECT_EQ(Text(v), "STRING()");
    EXPECT_EQ(ComValue_SetString(&v, nullptr, 1), -1);

    // The text may come from the value itself.
    ComValue_SetString(&v, "abcdef", 0);
    // Source and target overlap. A setter that cleared the area before it had read the text would
    // leave an empty STRING instead of cdef.
    EXPECT_EQ(ComValue_SetString(&v, v.value.string + 2, 0), 0);
    EXPECT_EQ(Text(v), "STRING(cdef)");
    EXPECT_EQ(v.size, 5);
}

// One number stored into a value that keeps its type; after is the printed result.
struct SetNumberCase {
    const char* initial;
    double x;
    // The choice shows in STRING targets: 3.14159 becomes 3.14 through SetFloat and 3.1416 through
    // SetDouble.
    bool asDouble;     // ComValue_SetDouble, else ComValue_SetFloat
    const char* after;
};

TEST(ComValue, SetFloatAndSetDoubleIntoCurrentType) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // Types of 8 and 16 bits behave as if the number were first limited to 32 bits and then cut to
    // the width: for UI8, -1.0 is limited to 0, infinity to 4294967295, whose low byte is 255, and
    // 256.0 leaves 0. Types of 32 and 64 bits stop at their own limits. NaN becomes 0 in the
    // integers. NONE, BUFFER, MAC, IP and UUID stay unchanged, as there is no error result to
    // report it.
    const SetNumberCase cases[] = {
        {"UI8(9)", 256.0, false, "UI8(0)"},
        {"UI8(9)", -1.0, false, "UI8(0)"},
        {"UI8(9)", 255.9, true, "UI8(255)"},
        {"UI8(9)", nan, true, "UI8(0)"},
        {"UI8(9)", inf, true, "UI8(255)"},
        {"I8(0)", 128.0, false, "I8(-128)"},
        {"I8(0)", -129.0, true, "I8(127)"},
        {"I8(0)", -1.9, true, "I8(-1)"},
        {"UI16(0)", 65536.0, true, "UI16(0)"},
        {"UI16(0)", 65535.0, false, "UI16(65535)"},
        {"I16(0)", -1.5, false, "I16(-1)"},
        {"I16(0)", 40000.0, true, "I16(-25536)"},
        {"UI32(1)", -5.0, true, "UI32(0)"},
        {"UI32(1)", 5e9, true, "UI32(4294967295)"},
        {"I32(1)", 3e9, true, "I32(2147483647)"},
        {"I32(1)", -3e9, true, "I32(-2147483648)"},
        {"I32(1)", -inf, false, "I32(-2147483648)"},
        {"UI64(1)", -1.0, true, "UI64(0)"},
        {"UI64(1)", 1e20, true, "UI64(18446744073709551615)"},
        {"UI64(1)", 1e15, true, "UI64(1000000000000000)"},
        {"I64(1)", -1e19, true, "I64(-9223372036854775808)"},
        {"I64(1)", nan, true, "I64(0)"},
        {"BOOL(True)", 0.99, true, "BOOL(False)"},
        {"BOOL(False)", 1.0, false, "BOOL(True)"},
        {"BOOL(True)", nan, false, "BOOL(False)"},
        {"FLOAT(0)", 2.5, false, "FLOAT(2.50)"},
        {"FLOAT(0)", 1e300, true, "FLOAT(inf)"},
        {"DOUBLE(0)", 0.5, false, "DOUBLE(0.5000)"},
        {"DOUBLE(0)", 1e300, true, "DOUBLE(1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864043704443832883878176942523235360430575644792184786706982848387200926575803737830233794788090059368953234970799945081119038967640880074652742780142494579258788820056842838115669472196386865459400540160.0000)"},
        {"STRING(old)", 3.14159, false, "STRING(3.14)"},
        {"STRING(old)", 3.14159, true, "STRING(3.1416)"},
        {"NONE()", 5.0, false, "NONE()"},
        {"BUFFER(0a)", 5.0, true, "BUFFER(0a)"},
        {"MAC(001122334455)", 5.0, false, "MAC(001122334455)"},
        {"IP(1.2.3.4)", 5.0, true, "IP(1.2.3.4)"},
        {"UUID(b3c99a29-8a48-4cd1-8236-475447509b44)", 5.0, true, "UUID(b3c99a29-8a48-4cd1-8236-475447509b44)"},
    };
    for (const SetNumberCase& c : cases) {
        ComValue v = V(c.initial);
        // Kept for the check below: setting a number must not touch size. That holds for a STRING
        // too, whose size of 128 from the parse does not follow the new text.
        u8 size = v.size;
        if (c.asDouble) {
            ComValue_SetDouble(&v, c.x, 0);
        } else {
            ComValue_SetFloat(&v, static_cast<float>(c.x), 0);
        }
        EXPECT_EQ(Text(v), c.after) << c.initial << " <- " << c.x << (c.asDouble ? " (double)" : " (float)");
        EXPECT_EQ(v.size, size) << c.initial;
    }
}

TEST(ComValue, SetDoubleIntoStringCutsAt128Characters) {
    ComValue v = V("STRING(x)");
    // The nearest double lies a little below 1e200, so it prints with 200 digits before the point,
    // beginning with nines. The first 128 characters stay, without a decimal point to show that
    // digits are gone.
    ComValue_SetDouble(&v, 1e200, 0);
    EXPECT_EQ(std::string(v.value.string),
              "99999999999999996973312221251036165947450327545502362648241750950346848435554075534196338404706251868027512415973882408182135734");
}

TEST(ComValue, ForcedSetKeepsSizeAndRestOfArea) {
    ComValue v = V("UI8(5)");
    // Marks the bytes behind the UI8, so that a write past the new number shows.
    memset(v.value.raw + 1, 0xEE, ComValue_AreaSize - 1);
    // With the last argument set the value takes the setter's own type, but just the bytes of the
    // number are written, 4 here and 8 for the double below. size stays 1 from the UI8, so it does
    // not give the width after a forced set.
    ComValue_SetFloat(&v, 2.5f, 1);
    EXPECT_EQ(v.type, ComValue_Type_FLOAT);
    EXPECT_EQ(v.value.f32, 2.5f);
    EXPECT_EQ(v.size, 1);
    for (int i = 4; i < ComValue_AreaSize; ++i) ASSERT_EQ(v.value.raw[i], 0xEE) << i;

    ComValue_SetDouble(&v, -0.25, 1);
    EXPECT_EQ(v.type, ComValue_Type_DOUBLE);
    EXPECT_EQ(v.value.f64, -0.25);
    for (int i = 8; i < ComValue_AreaSize; ++i) ASSERT_EQ(v.value.raw[i], 0xEE) << i;
}

TEST(ComValue, SetSmartTable) {
    ComValue bool2 = Bool(2);
    struct Row {
        const char* target;
        ComValue source;
        const char* after;
    };
    // The source is converted to the target's type. Integers are cut to the width: 300 - 256 = 44.
    // Floating values lose their fraction, are limited to 32 bits and then cut for the narrow
    // types: 70000.9 gives 70000 - 65536 = 4464, and -1.0 gives 0 where the integer -1 gives 255.
    // A STRING target takes the bare text of the source, so True arrives as true.
    const Row rows[] = {
        {"UI8(0)", V("UI16(300)"), "UI8(44)"},
        {"UI8(0)", V("FLOAT(-1.0)"), "UI8(0)"},
        {"UI8(0)", V("I8(-1)"), "UI8(255)"},
        {"UI8(0)", V("STRING(12)"), "UI8(0)"},
        {"UI16(0)", V("DOUBLE(70000.9)"), "UI16(4464)"},
        {"UI32(0)", V("I32(-1)"), "UI32(4294967295)"},
        {"UI64(0)", V("I64(-1)"), "UI64(18446744073709551615)"},
        {"I8(0)", V("I32(200)"), "I8(-56)"},
        {"I16(0)", V("UI32(40000)"), "I16(-25536)"},
        {"I32(0)", V("UI64(4294967297)"), "I32(1)"},
        {"I64(0)", V("DOUBLE(-1e300)"), "I64(-9223372036854775808)"},
        {"BOOL(False)", V("UI8(7)"), "BOOL(True)"},
        {"BOOL(True)", V("I8(-3)"), "BOOL(False)"},
        {"BOOL(False)", V("STRING(True)"), "BOOL(True)"},
        {"BOOL(True)", bool2, "BOOL(False)"},
        {"FLOAT(0)", V("DOUBLE(1e300)"), "FLOAT(inf)"},
        {"FLOAT(0)", V("UI8(3)"), "FLOAT(3.00)"},
        {"DOUBLE(0)", V("BOOL(True)"), "DOUBLE(1.0000)"},
        {"STRING(old)", V("MAC(001122334455)"), "STRING(001122334455)"},
        {"STRING(old)", V("BOOL(True)"), "STRING(true)"},
        {"STRING(old)", V("NONE()"), "STRING()"},
        {"STRING(old)", V("FLOAT(21.5)"), "STRING(21.50)"},
    };
    for (const Row& r : rows) {
        ComValue v = V(r.target);
        std::string source = Text(r.source);
        EXPECT_EQ(ComValue_SetSmart(&v, &r.source), 0) << r.target << " <- " << source;
        EXPECT_EQ(Text(v), r.after) << r.target << " <- " << source;
    }
    // The stored BOOL byte is always 0 or 1.
    ComValue b = V("BOOL(True)");
    ComValue_SetSmart(&b, &bool2);
    EXPECT_EQ(b.value.boolean, 0);
    // Just the byte 1 is true in a BOOL source, so 7 gives 0, whereas the number 9 in a UI8 gives
    // 1 further down.
    ComValue seven = Bool(7);
    ComValue_SetSmart(&b, &seven);
    EXPECT_EQ(b.value.boolean, 0);
    ComValue one = V("UI8(9)");
    ComValue_SetSmart(&b, &one);
    EXPECT_EQ(b.value.boolean, 1);

    // A number cannot be stored in these types. The answer is -1 and the value stays as it was,
    // and an invalid type code gets the same answer below.
    for (const char* target : {"NONE()", "BUFFER(01)", "MAC(001122334455)", "E48ID(001122334455)", "IP(1.2.3.4)",
                               "UUID(b3c99a29-8a48-4cd1-8236-475447509b44)"}) {
        ComValue v = V(target);
        ComValue before = v;
        ComValue src = V("UI8(1)");
        EXPECT_EQ(ComValue_SetSmart(&v, &src), -1) << target;
        EXPECT_TRUE(Same(v, before)) << target;
    }
    ComValue invalid = Raw(18);
    ComValue src = V("UI8(1)");
    EXPECT_EQ(ComValue_SetSmart(&invalid, &src), -1);
}

TEST(ComValue, SetSmartLongTextIsCutAndLeavesSharedTextAlone) {
    ComValue v = V("STRING(x)");
    ComValue source;
    ComValue_Clear(&source);
    // Forced, because source is still NONE and an unforced set would leave it so.
    ComValue_SetDouble(&source, 1e200, 1);
    const char* held = ComValue_ToString(&source);
    // held points into the shared buffer, so the text is copied before SetSmart runs. SetSmart
    // needs the text of the number for its STRING target, and must not make it in that buffer, or
    // a caller still holding the pointer would suddenly read other text.
    std::string copy = held;
    ASSERT_EQ(ComValue_SetSmart(&v, &source), 0);
    EXPECT_EQ(strlen(v.value.string), 128u);
    EXPECT_EQ(copy, g_StringBuffer);
}

// ---- arithmetic -------------------------------------------------------------

TEST(ComValue, IncrementDecrementMultiplyTable) {
    enum Op { Inc, Dec, Mul };
    struct Row {
        const char* initial;
        Op op;
        double x;
        const char* after;
    };
    // The results are those of arithmetic in double, stored by the rules of SetDouble: UI8 255 + 1
    // = 256 is cut to 0, while UI32 stops at its maximum. In UI64, 9007199254740992 is 2^53, and
    // 2^53 + 1 has no double of its own, so adding 1 changes nothing. I64 -5 + 2.9 = -2.1 is cut
    // to -2. BOOL, STRING and IP are left alone.
    const Row rows[] = {
        {"UI16(65535)", Inc, 1, "UI16(0)"},
        {"UI8(0)", Inc, -1, "UI8(0)"},
        {"UI8(255)", Inc, 1, "UI8(0)"},
        {"I8(127)", Inc, 1, "I8(-128)"},
        {"UI32(4294967295)", Inc, 1, "UI32(4294967295)"},
        {"I32(2147483647)", Inc, 1, "I32(2147483647)"},
        {"UI64(9007199254740992)", Inc, 1, "UI64(9007199254740992)"},
        {"I64(-5)", Inc, 2.9, "I64(-2)"},
        {"DOUBLE(0.5)", Inc, 0.25, "DOUBLE(0.7500)"},
        {"FLOAT(1.5)", Inc, 1, "FLOAT(2.50)"},
        {"BOOL(True)", Inc, 1, "BOOL(True)"},
        {"STRING(7)", Inc, 1, "STRING(7)"},
        {"IP(1.2.3.4)", Inc, 1, "IP(1.2.3.4)"},
        {"UI8(5)", Dec, 2, "UI8(3)"},
        {"UI16(0)", Dec, 1, "UI16(0)"},
        {"I16(0)", Dec, 1, "I16(-1)"},
        {"I32(0)", Dec, std::numeric_limits<int>::min(), "I32(2147483647)"},
        {"UI8(100)", Mul, 3, "UI8(44)"},
        {"I16(100)", Mul, -1.5, "I16(-150)"},
        {"FLOAT(2)", Mul, 0.5, "FLOAT(1.00)"},
        {"UI8(100)", Mul, std::nan(""), "UI8(0)"},
        {"UI32(3)", Mul, 1e300, "UI32(4294967295)"},
        {"BOOL(False)", Mul, 5, "BOOL(False)"},
    };
    for (const Row& r : rows) {
        ComValue v = V(r.initial);
        switch (r.op) {
            case Inc: ComValue_Increment(&v, r.x); break;
            // Decrement gets an int, the other two the double as it stands. The row with the
            // smallest int needs a wider subtraction, because negating it does not fit an int: 0 +
            // 2147483648 is then limited to 2147483647.
            case Dec: ComValue_Decrement(&v, static_cast<int>(r.x)); break;
            case Mul: ComValue_Multiply(&v, r.x); break;
        }
        EXPECT_EQ(Text(v), r.after) << r.initial << " op " << r.op << " " << r.x;
    }
}

// ---- byte image -------------------------------------------------------------

struct ImageCase {
    std::string text;
    std::string image;  // hex, written out from the layout; floats from Python's struct.pack('>f'/'>d')
};

std::vector<ImageCase> ImageCases() {
    // Numbers are stored high byte first on any machine: 4660 is 0x1234 and gives 12 34. STRING
    // and BUFFER fill a slot of fixed length with zeros behind the content, 128 and 17 bytes, so
    // Core is 8 hex digits and 248 zeros. The image holds neither the type nor the length of a
    // BUFFER; a reader has to know both beforehand.
    return {
        {"NONE()", ""},
        {"UI8(171)", "ab"},
        {"I8(-2)", "fe"},
        {"UI16(4660)", "1234"},
        {"I16(-2)", "fffe"},
        {"UI32(305419896)", "12345678"},
        {"I32(-2)", "fffffffe"},
        {"UI64(72057594037927937)", "0100000000000001"},
        {"I64(-2)", "fffffffffffffffe"},
        {"BOOL(True)", "01"},
        {"BOOL(False)", "00"},
        {"FLOAT(1.0)", "3f800000"},
        {"FLOAT(-2.5)", "c0200000"},
        {"FLOAT(0.1)", "3dcccccd"},
        {"FLOAT(21.5)", "41ac0000"},
        {"FLOAT(-0.0)", "80000000"},
        {"DOUBLE(1.0)", "3ff0000000000000"},
        {"DOUBLE(0.1)", "3fb999999999999a"},
        {"DOUBLE(-2.5e-300)", "81bac9a7b3b7302f"},
        {"DOUBLE(1e300)", "7e37e43c8800759c"},
        {"DOUBLE(3.14159)", "400921f9f01b866e"},
        {"STRING(Core)", "436f7265" + std::string(248, '0')},
        {"BUFFER(0a0b)", "0a0b" + std::string(30, '0')},
        {"UUID(b3c99a29-8a48-4cd1-8236-475447509b44)", "b3c99a298a484cd18236475447509b44"},
        {"E48ID(0a0b0c0d0e0f)", "0a0b0c0d0e0f"},
        {"MAC(001122334455)", "001122334455"},
        {"IP(192.168.1.10)", "c0a8010a"},
    };
}

TEST(ComValue, ByteImageGoldenFixtures) {
    for (const ImageCase& c : ImageCases()) {
        SCOPED_TRACE(c.text);
        ComValue v = V(c.text);
        const size_t size = c.image.size() / 2;
        u8 bytes[200];
        // The pattern marks bytes that were not written, so that the byte behind the image reveals
        // a writer that goes too far.
        memset(bytes, 0xCC, sizeof(bytes));
        EXPECT_EQ(ComValue_WriteToBuffer(&v, bytes, size), static_cast<int>(size));
        EXPECT_EQ(ToHex(bytes, size), c.image);
        EXPECT_EQ(bytes[size], 0xCC);  // nothing past the image
        // NONE has an empty image, and size - 1 would wrap round to the largest size_t.
        if (size > 0) {
            EXPECT_EQ(ComValue_WriteToBuffer(&v, bytes, size - 1), -2);
        }

        // Back from the golden bytes into a cleared value of the same type.
        std::vector<u8> golden = FromHex(c.image);
        // One more byte keeps the vector from being empty for NONE, so data() points at something
        // in every row.
        golden.push_back(0x77);
        ComValue back;
        ComValue_Clear(&back);
        // The reader takes the type from the value and does not set size. Without the size a
        // BUFFER would come back with no bytes and differ from the original.
        back.type = v.type;
        back.size = v.size;
        EXPECT_EQ(ComValue_ReadFromBuffer(&back, golden.data(), size), static_cast<int>(size));
        EXPECT_EQ(ComValue_Compare(&v, &back), 0u);
        EXPECT_EQ(Text(back), Text(v));
        if (size > 0) {
            EXPECT_EQ(ComValue_ReadFromBuffer(&back, golden.data(), size - 1), -2);
        }
    }
}

TEST(ComValue, ByteImageOfFloatSpecialsKeepsTheBits) {
    ComValue v = V("FLOAT(inf)");
    u8 bytes[8];
    ASSERT_EQ(ComValue_WriteToBuffer(&v, bytes, 4), 4);
    EXPECT_EQ(ToHex(bytes, 4), "7f800000");
    // A quiet NaN with its lowest fraction bit set as well. That last 01 would be lost if the
    // value were swapped for a standard NaN on the way in or out.
    const u8 quietNaN[4] = {0x7f, 0xc0, 0x00, 0x01};
    ComValue back = Raw(ComValue_Type_FLOAT);
    ASSERT_EQ(ComValue_ReadFromBuffer(&back, quietNaN, 4), 4);
    EXPECT_TRUE(std::isnan(back.value.f32));
    ASSERT_EQ(ComValue_WriteToBuffer(&back, bytes, 4), 4);
    EXPECT_EQ(ToHex(bytes, 4), "7fc00001");
}

// The sign of a NaN is the one thing its text carries. Processors with the legacy MIPS
// NaN encoding drop it when a float is widened or narrowed, and not every C library's
// strtof keeps it, so each machine must still read and write the same text.
TEST(ComValue, NaNTextKeepsItsSignOnEveryMachine) {
    struct Row {
        const char* text;
        const char* printed;
        bool negative;
    };
    // A leading space, a plus sign and other letter case are accepted, but printing has just the
    // two forms nan and -nan.
    const Row rows[] = {
        {"FLOAT(nan)", "FLOAT(nan)", false},     {"FLOAT(-nan)", "FLOAT(-nan)", true},
        {"DOUBLE(nan)", "DOUBLE(nan)", false},   {"DOUBLE(-nan)", "DOUBLE(-nan)", true},
        {"FLOAT( -NAN)", "FLOAT(-nan)", true},   {"DOUBLE(+NaN)", "DOUBLE(nan)", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        ComValue v = V(r.text);
        const bool isFloat = v.type == ComValue_Type_FLOAT;
        EXPECT_TRUE(isFloat ? std::isnan(v.value.f32) : std::isnan(v.value.f64));
        // signbit is needed here, because comparing a NaN with 0 is false whatever its sign.
        EXPECT_EQ(isFloat ? std::signbit(v.value.f32) : std::signbit(v.value.f64), r.negative);
        EXPECT_EQ(Text(v), r.printed);
        EXPECT_EQ(TextEx(v), r.negative ? "-nan" : "nan");

        // The image: sign bit and an all-ones exponent are the same everywhere; which
        // fraction bit marks a quiet NaN is not.
        u8 image[8];
        const int size = ComValue_WriteToBuffer(&v, image, sizeof(image));
        ASSERT_EQ(size, isFloat ? 4 : 8);
        EXPECT_EQ((image[0] & 0x80) != 0, r.negative);
        EXPECT_EQ(image[0] & 0x7F, 0x7F);
        // A float has 8 exponent bits, 7 in the first byte and 1 at the top of the second, hence
        // the mask 0x80. A double has 11, 7 plus 4, hence 0xF0. The remaining bits belong to the
        // fraction and are not checked.
        EXPECT_EQ(image[1] & (isFloat ? 0x80 : 0xF0), isFloat ? 0x80 : 0xF0);
        ComValue back = Raw(v.type);
        ASSERT_EQ(ComValue_ReadFromBuffer(&back, image, size), size);
        EXPECT_EQ(Text(back), r.printed);
    }

    // Images built by hand, NaNs on every encoding.
    const struct {
        u8 type;
        // All exponent bits are set in these images and the fraction is not zero, which makes them
        // NaNs; with a zero fraction, ff 80 00 00 would be minus infinity. The rows ending in 1
        // set just the lowest fraction bit.
        std::vector<u8> image;
        const char* printed;
    } images[] = {
        {ComValue_Type_FLOAT, {0x7f, 0xc0, 0x00, 0x00}, "FLOAT(nan)"},
        {ComValue_Type_FLOAT, {0xff, 0xc0, 0x00, 0x00}, "FLOAT(-nan)"},
        {ComValue_Type_FLOAT, {0xff, 0x80, 0x00, 0x01}, "FLOAT(-nan)"},
        {ComValue_Type_DOUBLE, {0x7f, 0xf8, 0, 0, 0, 0, 0, 0}, "DOUBLE(nan)"},
        {ComValue_Type_DOUBLE, {0xff, 0xf0, 0, 0, 0, 0, 0, 1}, "DOUBLE(-nan)"},
    };
    for (const auto& c : images) {
        ComValue v = Raw(c.type);
        ASSERT_EQ(ComValue_ReadFromBuffer(&v, c.image.data(), c.image.size()), (int)c.image.size());
        EXPECT_EQ(Text(v), c.printed) << ToHex(c.image.data(), c.image.size());
    }
}

TEST(ComValue, NaNKeepsItsSignThroughConversions) {
    // copysign sets the sign bit directly, without arithmetic that could leave the sign of a NaN
    // open.
    const float negativeF = std::copysign(std::numeric_limits<float>::quiet_NaN(), -1.0f);
    const double negativeD = std::copysign(std::numeric_limits<double>::quiet_NaN(), -1.0);
    const ComValue floatNaN = V("FLOAT(-nan)");
    const ComValue doubleNaN = V("DOUBLE(-nan)");
    EXPECT_TRUE(std::signbit(ComValue_ToDouble(&floatNaN)));
    EXPECT_TRUE(std::signbit(ComValue_ToFloat(&doubleNaN)));

    // The operations name the source. The rows change the width or turn the number into text, the
    // steps where a sign can get lost; copies between equal widths have no row.
    enum Op { SmartFromFloat, SmartFromDouble, SetFloat, SetDouble };
    const struct {
        const char* target;
        Op op;
        const char* printed;
    } cases[] = {
        {"FLOAT(0)", SmartFromDouble, "FLOAT(-nan)"},  {"DOUBLE(0)", SmartFromFloat, "DOUBLE(-nan)"},
        {"STRING(x)", SmartFromFloat, "STRING(-nan)"}, {"FLOAT(0)", SetDouble, "FLOAT(-nan)"},
        {"DOUBLE(0)", SetFloat, "DOUBLE(-nan)"},       {"STRING(x)", SetFloat, "STRING(-nan)"},
        {"STRING(x)", SetDouble, "STRING(-nan)"},
    };
    for (const auto& c : cases) {
        ComValue v = V(c.target);
        switch (c.op) {
            case SmartFromFloat: ASSERT_EQ(ComValue_SetSmart(&v, &floatNaN), 0); break;
            case SmartFromDouble: ASSERT_EQ(ComValue_SetSmart(&v, &doubleNaN), 0); break;
            case SetFloat: ComValue_SetFloat(&v, negativeF, 0); break;
            case SetDouble: ComValue_SetDouble(&v, negativeD, 0); break;
        }
        EXPECT_EQ(Text(v), c.printed) << c.target << " " << c.op;
    }
}

TEST(ComValue, ByteImageBoolAndInvalidTypes) {
    ComValue two = Bool(2);
    // Starts as something other than 0, so the 0 expected below must have been written. The stored
    // 2 leaves as 0, just as an image byte of 2 is read as 0 further down.
    u8 byte = 0xAA;
    EXPECT_EQ(ComValue_WriteToBuffer(&two, &byte, 1), 1);
    EXPECT_EQ(byte, 0);

    ComValue b = Raw(ComValue_Type_BOOL);
    const u8 image2 = 2;
    const u8 image1 = 1;
    EXPECT_EQ(ComValue_ReadFromBuffer(&b, &image2, 1), 1);
    EXPECT_EQ(b.value.boolean, 0);
    EXPECT_EQ(ComValue_ReadFromBuffer(&b, &image1, 1), 1);
    EXPECT_EQ(b.value.boolean, 1);

    ComValue bad = Raw(18);
    u8 room[200];
    // An invalid type gives -1 even with plenty of room, which keeps it apart from the -2 for a
    // buffer that is too short.
    EXPECT_EQ(ComValue_WriteToBuffer(&bad, room, sizeof(room)), -1);
    EXPECT_EQ(ComValue_ReadFromBuffer(&bad, room, sizeof(room)), -1);
    ComValue none = Raw(ComValue_Type_NONE);
    // NONE needs no bytes, so a null buffer of length 0 is accepted. The result 0 is a length and
    // not an error.
    EXPECT_EQ(ComValue_WriteToBuffer(&none, nullptr, 0), 0);
}

TEST(ComValue, ByteImageReaderKeepsSizeAndBytesBeyond) {
    ComValue v = Raw(ComValue_Type_UI16);
    // size and area get marks, because the reader is to write the two bytes of the UI16 and
    // nothing else. Callers must therefore set size themselves when they need it.
    v.size = 77;
    memset(v.value.raw, 0xEE, ComValue_AreaSize);
    const u8 image[2] = {0x12, 0x34};
    ASSERT_EQ(ComValue_ReadFromBuffer(&v, image, 2), 2);
    EXPECT_EQ(v.value.ui16, 0x1234);
    EXPECT_EQ(v.size, 77);
    for (int i = 2; i < ComValue_AreaSize; ++i) ASSERT_EQ(v.value.raw[i], 0xEE) << i;
}

TEST(ComValue, ByteImageStringOf128CharactersEndsItsText) {
    ComValue v = Raw(ComValue_Type_STRING);
    // The x bytes leave no NUL at index 128, and a full slot of 128 characters brings none along.
    // The reader has to write the end itself, or the text would run on into the old bytes.
    memset(v.value.raw, 'x', ComValue_AreaSize);
    std::vector<u8> slot(128, 'a');
    ASSERT_EQ(ComValue_ReadFromBuffer(&v, slot.data(), slot.size()), 128);
    EXPECT_EQ(std::string(v.value.string), std::string(128, 'a'));
}

// ---- random values ----------------------------------------------------------

TEST(ComValue, RandomizeSetsTypeAndKeepsTheRest) {
    for (int type = 0; type < 18; ++type) {
        ComValue v;
        ComValue_Clear(&v);
        // Both marks must still be there afterwards: Randomize sets the type and the bytes of the
        // value, not size and not the rest of the area.
        v.size = 99;
        memset(v.value.raw, 0xEE, ComValue_AreaSize);
        ComValue_Randomize(&v, type);
        EXPECT_EQ(v.type, type);
        EXPECT_EQ(v.size, 99);
        // The number of bytes the type takes in the area. NONE, STRING and BUFFER fall to the
        // default of 0: they get their type but no random content.
        size_t used = 0;
        switch (type) {
            case 1: case 5: case 9: used = 1; break;
            case 2: case 6: used = 2; break;
            case 3: case 7: case 10: case 17: used = 4; break;
            case 4: case 8: case 11: used = 8; break;
            case 14: used = 16; break;
            case 15: case 16: used = 6; break;
            default: used = 0; break;
        }
        // Begins behind the value, because a random byte may be 0xEE by chance and proves nothing.
        for (size_t i = used; i < static_cast<size_t>(ComValue_AreaSize); ++i) ASSERT_EQ(v.value.raw[i], 0xEE) << type;
        if (type == ComValue_Type_BOOL) {
            // The general rule that a BOOL holds 0 or 1 must hold for random ones too, since any
            // other byte counts as false.
            EXPECT_LE(v.value.boolean, 1);
        }
    }
}

TEST(ComValue, RandomUuidsDifferAndCarryVersion4) {
    ComValue a;
    ComValue b;
    ComValue_Clear(&a);
    ComValue_Clear(&b);
    ComValue_Randomize(&a, ComValue_Type_UUID);
    ComValue_Randomize(&b, ComValue_Type_UUID);
    // A version 4 UUID has 122 random bits, so equal values here would mean that the generator
    // repeats itself, not bad luck.
    EXPECT_EQ(ComValue_Compare(&a, &b), 1u);
    std::string text = ComValue_RandomizeToString(ComValue_Type_UUID);
    // The fixed 4 that opens the third group is the version. The fourth group opens with 8, 9, a
    // or b, because its top two bits are 10: binary 1000 to 1011.
    EXPECT_TRUE(std::regex_match(text, std::regex("UUID\\([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\)")))
        << text;
    EXPECT_TRUE(std::regex_match(std::string(ComValue_RandomizeToString(ComValue_Type_MAC)),
                                 std::regex("MAC\\([0-9a-f]{12}\\)")));
    // Randomize gives a STRING no characters, so its text form comes out empty.
    EXPECT_STREQ(ComValue_RandomizeToString(ComValue_Type_STRING), "STRING()");
}
