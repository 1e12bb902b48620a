/*
 * Exercises wString, a growable byte buffer with a length, first in memory and then against real
 * files. The in-memory tests mostly share a 64-byte record that is made and disposed around each
 * test, and they follow edits with ExpectSound, which checks the rules that tie the record's
 * fields together. The file tests run in a fresh folder. Two of them replace the system clock with
 * one that moves at each reading, so time limits run out without waiting and open descriptors can
 * be inspected while a call is still at work.
 */
#include "VanuCore/Libs/wString.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <string>
#include <vector>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/SystemTime.h"
#include "tests/support/TestSupport.h"

namespace {

// Built from the length rather than up to the first NUL, so bytes after an embedded NUL are
// compared too.
std::string Text(const wString& s) { return std::string(s.text, s.length); }

// Every view agrees, and nothing is left past the length.
void ExpectSound(const wString& s) {
    // text, data and buffer are three names for one block, and size repeats length. Code that
    // moves the block or changes the length has to update every one of them.
    EXPECT_EQ(s.data, static_cast<void*>(s.text));
    EXPECT_EQ(s.buffer, s.text);
    EXPECT_EQ(s.size, s.length);
    ASSERT_LE(s.length, s.capacity);
    // The loop includes index capacity, so the block must be at least one byte larger than its
    // capacity. That last zero keeps the text terminated even when it is full.
    for (u32 i = s.length; i <= s.capacity; i++) ASSERT_EQ(s.text[i], 0) << "byte " << i;
}

class wStringTest : public ::testing::Test {
protected:
    // The 64 becomes both the first capacity and the step by which the buffer grows.
    void SetUp() override { ASSERT_EQ(wString_Initialize(&s_, 64), 0); }
    void TearDown() override { wString_Dispose(&s_); }
    void SetText(const std::string& t) { ASSERT_EQ(wString_SetBuffer(&s_, t.data(), (u32)t.size()), 0); }
    wString s_;
};

TEST(wStringLayout, FieldsInRecordOrder) {
    // Checked at compile time, and for order alone: padding and exact offsets may differ, but
    // swapping two fields stops the build.
    static_assert(offsetof(wString, text) < offsetof(wString, data));
    static_assert(offsetof(wString, data) < offsetof(wString, buffer));
    static_assert(offsetof(wString, buffer) < offsetof(wString, capacity));
    static_assert(offsetof(wString, capacity) < offsetof(wString, step));
    static_assert(offsetof(wString, step) < offsetof(wString, length));
    static_assert(offsetof(wString, length) < offsetof(wString, size));
    static_assert(offsetof(wString, size) < offsetof(wString, file));
    static_assert(offsetof(wString, file) < offsetof(wString, encoding));
}

TEST_F(wStringTest, StartsEmptyAndZeroed) {
    EXPECT_EQ(s_.capacity, 64u);
    EXPECT_EQ(s_.step, 64u);
    EXPECT_EQ(s_.length, 0u);
    EXPECT_EQ(s_.file, nullptr);
    EXPECT_EQ(s_.encoding, 0u);
    ExpectSound(s_);
}

TEST_F(wStringTest, GrowsByTheStepRule) {
    const std::string sixtyFour(64, 'a');
    ASSERT_EQ(wString_Append(&s_, sixtyFour.data(), 64), 0);
    EXPECT_EQ(s_.capacity, 64u + 128u);  // 64 x (64 / 64 + 1)
    ExpectSound(s_);
    // Appending always keeps 2 spare bytes, so 10 more into 190 of 192 is too many.
    ASSERT_EQ(wString_Append(&s_, std::string(126, 'b').data(), 126), 0);
    // 64 + 126 = 190, and the 2 spare bytes bring it to exactly 192, so this append still fits.
    EXPECT_EQ(s_.capacity, 192u);
    ASSERT_EQ(wString_Append(&s_, "0123456789", 10), 0);
    // Growth is worked out from the bytes being added, not from the new total: 64 x (10 / 64 + 1)
    // = 64 in integer division.
    EXPECT_EQ(s_.capacity, 192u + 64u);
    EXPECT_EQ(Text(s_), sixtyFour + std::string(126, 'b') + "0123456789");
    ExpectSound(s_);
}

TEST_F(wStringTest, AppendsSetsAndTrims) {
    // A null source is a successful no-op, even with a length of 5.
    EXPECT_EQ(wString_Append(&s_, nullptr, 5), 0);
    EXPECT_EQ(wString_Append(&s_, "hello", 0), 0);  // 0: the text's own length
    EXPECT_EQ(wString_Append(&s_, "\0x", 2), 0);    // bytes, NULs included
    EXPECT_EQ(Text(s_), std::string("hello\0x", 7));
    // Null does not mean empty here: the 7 bytes stay as they were.
    EXPECT_EQ(wString_Set(&s_, nullptr), 0);
    EXPECT_EQ(s_.length, 7u);
    EXPECT_EQ(wString_Set(&s_, "abc"), 0);
    wString other;
    ASSERT_EQ(wString_Initialize(&other, 4), 0);
    wString_Put(&other, "def");
    EXPECT_EQ(wString_Concat(&s_, &other), 0);
    // Source and target are the same record, so the source length has to be fixed before the
    // target changes. "abcdef" must double once, to 12 characters.
    EXPECT_EQ(wString_Concat(&s_, &s_), 0);
    EXPECT_EQ(Text(s_), "abcdefabcdef");
    wString_Dispose(&other);
    EXPECT_EQ(other.text, nullptr);
    ExpectSound(s_);
    wString_Clear(&s_);
    EXPECT_EQ(s_.capacity, 64u);
    ExpectSound(s_);
}

TEST_F(wStringTest, AppendsAPieceOfItselfWhileGrowing) {
    SetText(std::string(60, 'x') + "tail");
    // The source points into the record's own block. If an append moves that block, the pointer
    // goes stale, so the piece has to be saved or found again by its offset.
    ASSERT_EQ(wString_Append(&s_, s_.text + 60, 4), 0);
    EXPECT_EQ(Text(s_), std::string(60, 'x') + "tailtail");
    // The source starts at offset 60 and the result goes to offset 0. Clearing the block before
    // copying would wipe the 8 bytes still to be read.
    ASSERT_EQ(wString_Set(&s_, s_.text + 60), 0);
    EXPECT_EQ(Text(s_), "tailtail");
    ExpectSound(s_);
}

struct TrimCase {
    const char* text;
    u32 n;
    const char* start;  // after TrimStart
    const char* end;    // after TrimEnd
};

TEST_F(wStringTest, TrimsEitherEnd) {
    // Lengths are unsigned, so taking 100 from 6 would wrap to a huge number. A trim longer than
    // the text must therefore end at empty.
    const TrimCase cases[] = {
        {"abcdef", 2, "cdef", "abcd"},
        {"abcdef", 0, "abcdef", "abcdef"},
        {"abcdef", 6, "", ""},
        {"abcdef", 100, "", ""},
        {"", 1, "", ""},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(wString_Set(&s_, c.text), 0);
        wString_TrimStart(&s_, c.n);
        EXPECT_EQ(Text(s_), c.start) << c.text << " " << c.n;
        ExpectSound(s_);
        // The text is loaded again because TrimStart has already shortened it.
        ASSERT_EQ(wString_Set(&s_, c.text), 0);
        wString_TrimEnd(&s_, c.n);
        EXPECT_EQ(Text(s_), c.end) << c.text << " " << c.n;
        ExpectSound(s_);
    }
}

TEST_F(wStringTest, FormatsAndGrowsForLongResults) {
    EXPECT_EQ(wString_sprintf(&s_, "%s=%d", "a", 42), 0);
    EXPECT_EQ(Text(s_), "a=42");
    const std::string longer(300, 'z');
    // Formatting adds to what is there: "a=42" stays in front, and the 302 new characters go well
    // past the first capacity of 64.
    EXPECT_EQ(wString_sprintf(&s_, "[%s]", longer.c_str()), 0);
    EXPECT_EQ(Text(s_), "a=42[" + longer + "]");
    ExpectSound(s_);
    // Exactly the room left: formatted, not cut.
    wString small;
    ASSERT_EQ(wString_Initialize(&small, 4), 0);
    // A formatter of the vsnprintf kind counts the closing NUL in its size, so a size of 4 would
    // give "abc". The extra byte behind the capacity makes room for the fourth letter.
    EXPECT_EQ(wString_sprintf(&small, "%s", "abcd"), 0);
    EXPECT_EQ(Text(small), "abcd");
    ExpectSound(small);
    wString_Dispose(&small);
}

TEST_F(wStringTest, ComparesAndSearches) {
    ASSERT_EQ(wString_Set(&s_, "Hello World"), 0);
    EXPECT_EQ(wString_Compare(&s_, "Hello World"), 0);
    EXPECT_LT(wString_Compare(&s_, "Hello Xorld"), 0);
    // Only as many characters as the argument has are compared, so a matching prefix gives 0.
    // Otherwise the result is the position of the first mismatch, counted from 1: "HELP" differs
    // from "Hello" at the 4th character.
    EXPECT_EQ(wString_CaseCompare(&s_, "hello"), 0);
    EXPECT_EQ(wString_CaseCompare(&s_, "HELP"), 4);
    EXPECT_EQ(wString_CaseCompare(&s_, "hello world and more"), 12);  // past its end
    EXPECT_EQ(wString_Contains(&s_, "o W"), 1);
    EXPECT_EQ(wString_Contains(&s_, "ow"), 0);
    EXPECT_EQ(wString_StartsWith(&s_, "Hell"), 1);
    EXPECT_EQ(wString_StartsWith(&s_, "ell"), 0);
    EXPECT_EQ(wString_EndsWith(&s_, "World"), 1);
    // The suffix is 12 characters and the text 11, so the lengths must be compared before one is
    // taken from the other.
    EXPECT_EQ(wString_EndsWith(&s_, "Hello World!"), 0);
    EXPECT_EQ(wString_FindChar(&s_, 'o'), 4);
    EXPECT_EQ(wString_FindChar(&s_, 'q'), -1);
}

struct ReplaceCharCase {
    const char* text;
    char from;
    char to;
    // -1 picks the last match, 0 every match, and a positive number that match counted from 1 at
    // the left.
    int which;
    // For a single match this is its index, or -1 if there is none; with which at 0 it is the
    // number of replacements. A result of 0 can therefore mean "replaced at index 0" or "nothing
    // replaced", depending on which.
    int result;
    const char* after;
};

TEST_F(wStringTest, ReplacesCharacters) {
    const ReplaceCharCase cases[] = {
        {"a.b.c", '.', '/', -1, 3, "a.b/c"},
        {"a.b.c", '.', '/', 0, 2, "a/b/c"},
        {"a.b.c", '.', '/', 1, 1, "a/b.c"},
        {"a.b.c", '.', '/', 2, 3, "a.b/c"},
        {"a.b.c", '.', '/', 3, -1, "a.b.c"},
        {"abc", '.', '/', -1, -1, "abc"},
        {"abc", '.', '/', 0, 0, "abc"},
        {".", '.', '/', -1, 0, "/"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(wString_Set(&s_, c.text), 0);
        EXPECT_EQ(wString_ReplaceChar(&s_, c.from, c.to, c.which), c.result) << c.text << " " << c.which;
        EXPECT_EQ(Text(s_), c.after) << c.text << " " << c.which;
    }
}

struct ReplaceAllCase {
    const char* text;
    const char* from;
    const char* to;
    const char* after;
};

TEST_F(wStringTest, ReplacesEveryOccurrenceFromTheLeft) {
    // The search goes on behind the inserted text. If it looked there again, turning "-" into "--"
    // would never end. Matches do not overlap, so "aaa" loses its first two letters and keeps the
    // third, and an empty search text matches nothing.
    const ReplaceAllCase cases[] = {
        {"a-b-c", "-", "--", "a--b--c"},
        {"aaaa", "aa", "b", "bb"},
        {"aaa", "aa", "b", "ba"},
        {"abc", "x", "y", "abc"},
        {"abcabc", "abc", "", ""},
        {"abc", "", "y", "abc"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(wString_Set(&s_, c.text), 0);
        EXPECT_GE(wString_ReplaceAll(&s_, c.from, c.to), 0) << c.text;
        EXPECT_EQ(Text(s_), c.after) << c.text;
        ExpectSound(s_);
    }
    const std::string big(100, 'x');
    ASSERT_EQ(wString_Set(&s_, "x.x"), 0);
    // Here the result outgrows the source: 3 characters become 100 + 1 + 100 = 201, more than the
    // first 64 bytes hold.
    EXPECT_GE(wString_ReplaceAll(&s_, "x", big.c_str()), 0);
    EXPECT_EQ(Text(s_), big + "." + big);
    ExpectSound(s_);
}

struct SplitCase {
    const char* text;
    const char* separator;
    int count;  // wString_SplitCount
    std::vector<std::string> pieces;
};

TEST_F(wStringTest, Splits) {
    // The count and the number of pieces are not the same thing. For "aaa" split by "aa", matches
    // at 0 and 1 give a count of 3, while the split makes 2 pieces. For empty text the count is 1
    // and there are no pieces. Loop over what wString_Split returns, not over the count.
    const SplitCase cases[] = {
        {"a,b", ",", 2, {"a", "b"}},
        {"a,,b", ",", 3, {"a", "", "b"}},
        {"a,b,", ",", 3, {"a", "b,"}},  // the last character always closes the last piece
        {"", ",", 1, {}},
        {"abc", ",", 1, {"abc"}},
        {",a", ",", 2, {"", "a"}},
        {"k::v::w", "::", 3, {"k", "v", "w"}},
        {"aaa", "aa", 3, {"", "a"}},  // overlapping matches counted, pieces do not overlap
        {"x", "", 1, {"x"}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(wString_Set(&s_, c.text), 0);
        EXPECT_EQ(wString_SplitCount(&s_, c.separator), c.count) << c.text;
        wString* pieces = nullptr;
        const int n = wString_Split(&s_, c.separator, &pieces);
        ASSERT_EQ(n, (int)c.pieces.size()) << c.text;
        // An array comes back even when there are no pieces, as for the empty text, and the caller
        // has to free it then too.
        ASSERT_NE(pieces, nullptr);
        std::vector<std::string> got;
        for (int i = 0; i < n; i++) {
            got.push_back(Text(pieces[i]));
            EXPECT_EQ(pieces[i].step, 64u);
            // The caller owns both levels: each piece has its own block, and the array is a
            // separate one. The pieces go first, because they live inside the array.
            wString_Dispose(&pieces[i]);
        }
        WAllocator_Free(pieces);
        EXPECT_EQ(got, c.pieces) << c.text;
    }
}

TEST_F(wStringTest, EscapesForJson) {
    SetText(std::string("a\"b\\c/d\b\f\n\r\te\x01\x1f\x7f", 16) + std::string(1, '\0') + "\xc3\xa5");
    ASSERT_EQ(wString_ToJSONSafe(&s_), 0);
    EXPECT_EQ(Text(s_), "a\\\"b\\\\c\\/d\\b\\f\\n\\r\\te\\u0001\\u001f\x7f\\u0000\xc3\xa5");
    ExpectSound(s_);
}

TEST_F(wStringTest, EscapesAWholeTextOfControlBytes) {
    // Six characters out for every byte in: the worst case the scratch block holds.
    SetText(std::string(1000, '\x02'));
    ASSERT_EQ(wString_ToJSONSafe(&s_), 0);
    ASSERT_EQ(s_.length, 6000u);
    std::string expected;
    for (int i = 0; i < 1000; i++) expected += "\\u0002";
    EXPECT_EQ(Text(s_), expected);
    ExpectSound(s_);
}

TEST_F(wStringTest, RemovesJsonUnsafeBytesAndWholeSequences) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Dropped from ASCII are the quote, backslash, caret, backtick, tab and 0x7f. Above ASCII, the
    // degree sign and the six letters in the third case stay, while the other sequences go as a
    // whole, so that no half character is left. Some literals are split in two because a hex
    // escape would otherwise swallow a following letter such as C.
    const Case cases[] = {
        {"Temp: 21\xc2\xb0" "C", "Temp: 21\xc2\xb0" "C"},
        {"a\"b\\c^d`e\tf\x7f", "abcdef"},
        {"\xc3\x85\xc3\x84\xc3\x96\xc3\xa5\xc3\xa4\xc3\xb6", "\xc3\x85\xc3\x84\xc3\x96\xc3\xa5\xc3\xa4\xc3\xb6"},
        {"caf\xc3\xa9!", "caf!"},                 // é shares the lead byte of å
        {"x\xe2\x82\xacy", "xy"},                 // euro sign
        {"x\xf0\x9f\x98\x80y", "xy"},             // four-byte sequence
        {"x\xc3", "x"},                           // cut at the end
        {"x\xc3y\xa5z", "xyz"},                   // lead without its continuation, stray continuation
        {"\xe2\x82\xc3\xa5", "\xc3\xa5"},         // a short sequence ends before the next lead
        {"{[(#$%&'*+,-./:;<=>?@_|}~)]}", "{[(#$%&'*+,-./:;<=>?@_|}~)]}"},
    };
    for (const auto& c : cases) {
        SetText(c.in);
        wString_RemoveJSONUnsafe(&s_);
        EXPECT_EQ(Text(s_), c.out) << c.in;
        ExpectSound(s_);
    }
}

TEST_F(wStringTest, Base64BothWays) {
    // RFC 4648 section 10.
    const char* plain[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
    const char* coded[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
    // Lengths 0 to 6 cover each remainder of division by 3, and so no padding, one "=" and two.
    // Both calls add to the record, hence the clearing before each.
    for (int i = 0; i < 7; i++) {
        wString_Clear(&s_);
        ASSERT_EQ(wString_AppendAsBase64(&s_, plain[i], (u32)strlen(plain[i])), 0);
        EXPECT_EQ(Text(s_), coded[i]);
        wString_Clear(&s_);
        ASSERT_EQ(wString_AppendBase64(&s_, coded[i], (u32)strlen(coded[i])), 0);
        EXPECT_EQ(Text(s_), plain[i]);
        ExpectSound(s_);
    }
    const std::string bytes(200, '\xff');
    wString_Set(&s_, "k=");
    ASSERT_EQ(wString_AppendAsBase64(&s_, bytes.data(), (u32)bytes.size()), 0);
    // 200 bytes make 67 groups of three, the last one padded, and 67 x 4 = 268 characters follow
    // the 2 already there.
    EXPECT_EQ(s_.length, 2u + 268u);
    ExpectSound(s_);
}

TEST_F(wStringTest, ReadsScriptVariables) {
    ASSERT_EQ(wString_Set(&s_, "<script>\n var name = \"Unit 7\";\tvar count = -42; var big = 99999999999;</script>"), 0);
    wString out;
    ASSERT_EQ(wString_Initialize(&out, 8), 0);
    EXPECT_EQ(wString_GetJSStringValue(&s_, "name", &out), 0);
    EXPECT_EQ(Text(out), "Unit 7");
    int value = 0;
    EXPECT_EQ(wString_GetJSIntValue(&s_, "count", &value), 0);
    EXPECT_EQ(value, -42);
    EXPECT_EQ(wString_GetJSIntValue(&s_, "big", &value), 0);
    // A number too large for an int stops at the limit instead of wrapping round.
    EXPECT_EQ(value, INT_MAX);
    EXPECT_EQ(wString_GetJSStringValue(&s_, "missing", &out), 1);
    // "nam" is the start of "name"; a name has to match in full.
    EXPECT_EQ(wString_GetJSIntValue(&s_, "nam", &value), 1);
    EXPECT_EQ(wString_GetJSStringValue(&s_, "count", &out), 1);  // not quoted
    // The failed lookups since then have left the earlier value in place.
    EXPECT_EQ(Text(out), "Unit 7");
    // No whitespace before "var": not a match.
    ASSERT_EQ(wString_Set(&s_, "var a = \"x\";;;;;;;;;"), 0);
    EXPECT_EQ(wString_GetJSStringValue(&s_, "a", &out), 1);
    // Shortest text that can hold a match: the scan reaches it.
    ASSERT_EQ(wString_Set(&s_, " var x = \"\";"), 0);
    // With a one-letter name this text has 12 characters, just the 11 + 1 that the scan needs.
    EXPECT_EQ(wString_GetJSStringValue(&s_, "x", &out), 0);
    // out held "Unit 7" until now, so a value that is found replaces the old content, even when
    // the value is empty.
    EXPECT_EQ(Text(out), "");
    // No closing quote and semicolon.
    ASSERT_EQ(wString_Set(&s_, " var x = \"open ended"), 0);
    EXPECT_EQ(wString_GetJSStringValue(&s_, "x", &out), 1);
    wString_Dispose(&out);
}

TEST(wStringScript, CutTextsAreNotFound) {
    const std::string quoted = " var longname = \"abc\";";
    // The scan keeps 11 + strlen(name) characters from the end for both forms.
    const std::string plain = " var longname = 5;\n";
    // The name has 8 letters, so 11 + 8 = 19 characters are needed. The plain statement has 18 and
    // reaches 19 through its newline, while the quoted one has 22.
    for (const std::string* full : {&quoted, &plain}) {
        // Every cut from nothing to the full text is tried, and just the full one may be found. At
        // one character less, the quoted form has lost its semicolon.
        for (size_t len = 0; len <= full->size(); len++) {
            wString s;
            ASSERT_EQ(wString_Initialize(&s, 1), 0);
            wString_SetBuffer(&s, full->data(), (u32)len);
            // wString_Append takes a length of 0 as a request to measure the text itself. Clearing
            // makes sure that this round really starts from an empty record.
            if (len == 0) wString_Clear(&s);
            wString out;
            ASSERT_EQ(wString_Initialize(&out, 4), 0);
            // A value that no text contains, so it shows whether a failed lookup wrote to it.
            int value = 7;
            const int expected = len == full->size() ? 0 : 1;
            if (full == &quoted) {
                EXPECT_EQ(wString_GetJSStringValue(&s, "longname", &out), expected) << len;
            } else {
                EXPECT_EQ(wString_GetJSIntValue(&s, "longname", &value), expected) << len;
                EXPECT_EQ(value, expected == 0 ? 5 : 7) << len;
            }
            wString_Dispose(&out);
            wString_Dispose(&s);
        }
    }
    wString s;
    ASSERT_EQ(wString_Initialize(&s, 1), 0);
    wString out;
    ASSERT_EQ(wString_Initialize(&out, 1), 0);
    int value = 0;
    // The record is shorter than the scan's margin. Taking 11 from an unsigned length of 0 would
    // wrap and send the scan far past the block.
    EXPECT_EQ(wString_GetJSStringValue(&s, "", &out), 1);
    EXPECT_EQ(wString_GetJSIntValue(&s, "x", &value), 1);
    wString_Dispose(&out);
    wString_Dispose(&s);
}

TEST_F(wStringTest, MapsCaseInPlace) {
    ASSERT_EQ(wString_Set(&s_, "\xc3\xa5\xc3\xa4\xc3\xb6 ok"), 0);
    // Letters are counted, not bytes: three two-byte letters and "ok" make 5. Only the second byte
    // of a pair changes, as in c3 a5 to c3 85, so the length stays the same and the work can be
    // done in place.
    EXPECT_EQ(wString_toUpper(&s_), 5);
    EXPECT_EQ(Text(s_), "\xc3\x85\xc3\x84\xc3\x96 OK");
    EXPECT_EQ(wString_toLower(&s_), 5);
    EXPECT_EQ(Text(s_), "\xc3\xa5\xc3\xa4\xc3\xb6 ok");
}

TEST(wStringEncoding, ConvertsLatin1ToUtf8Once) {
    wString s;
    ASSERT_EQ(wString_Initialize(&s, 4), 0);
    EXPECT_EQ(wString_Set(&s, "caf\xe9"), 0);
    EXPECT_EQ(wString_ConvertEncoding(&s, 0), 1);  // plain: nothing to do
    // Nothing in the bytes says that they are Latin-1. The field is what tells the converter, so
    // it has to be set by hand.
    s.encoding = 1;
    EXPECT_EQ(wString_ConvertEncoding(&s, 1), 1);
    ASSERT_EQ(wString_ConvertEncoding(&s, 0), 0);
    EXPECT_EQ(Text(s), "caf\xc3\xa9");
    EXPECT_EQ(s.encoding, 0u);
    // The field went back to 0, and that blocks a second pass, which would turn c3 a9 into c3 83
    // c2 a9.
    EXPECT_EQ(wString_ConvertEncoding(&s, 0), 1);  // already converted
    EXPECT_EQ(Text(s), "caf\xc3\xa9");
    ExpectSound(s);
    ASSERT_EQ(wString_Set(&s, "\x80\xff" "a"), 0);
    s.encoding = 1;
    ASSERT_EQ(wString_ConvertEncoding(&s, 0), 0);
    // Both ends of the range that takes two bytes: 0x80 becomes c2 80 and 0xff becomes c3 bf,
    // while the plain "a" stays one byte.
    EXPECT_EQ(Text(s), "\xc2\x80\xc3\xbf" "a");
    // 7 bytes fill 12 of room; their 14 in UTF-8 do not fit: grown.
    wString_Dispose(&s);
    ASSERT_EQ(wString_Initialize(&s, 4), 0);
    ASSERT_EQ(wString_Set(&s, "\xe9\xe9\xe9\xe9\xe9\xe9\xe9"), 0);
    // 7 bytes do not fit in 4, so the step rule adds 4 x (7 / 4 + 1) = 8.
    ASSERT_EQ(s.capacity, 12u);
    s.encoding = 1;
    ASSERT_EQ(wString_ConvertEncoding(&s, 0), 0);
    EXPECT_GE(s.capacity, 14u);
    std::string expected;
    for (int i = 0; i < 7; i++) expected += "\xc3\xa9";
    EXPECT_EQ(Text(s), expected);
    ExpectSound(s);
    wString_Dispose(&s);
}

TEST(wStringPrint, LogsTextAndDump) {
    wString s;
    ASSERT_EQ(wString_Initialize(&s, 8), 0);
    wString_Put(&s, "hi");
    testing::internal::CaptureStdout();
    wString_Print(&s, "greeting", 1);
    wString_Print(&s, nullptr, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("greeting = \"hi\"\r\n"), std::string::npos) << out;
    // The heading shows length and capacity, 2 of 8; 68 and 69 below are the hex codes of "h" and
    // "i".
    EXPECT_NE(out.find("---------------wString data(2/8)---------------\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("68:69:"), std::string::npos) << out;
    EXPECT_NE(out.find(": hi\r\n"), std::string::npos) << out;
    wString_Dispose(&s);
}

// Files: each test in a fresh folder.
class wStringFileTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        ASSERT_EQ(wString_Initialize(&s_, 16), 0);
    }
    void TearDown() override {
        wString_Dispose(&s_);
        // The stepping clock is a local of the test body and is gone by now, so the clock must not
        // keep pointing to it.
        SystemClock_SetSource(nullptr);
        TempFolderTest::TearDown();
    }
    wString s_;
};

TEST_F(wStringFileTest, SavesAppendsAndReadsBack) {
    // The literal has 10 bytes, and the length of 11 takes in its closing NUL. The round trip thus
    // covers a NUL in the middle and one at the end, as well as a line end that must not be
    // translated.
    const std::string bytes("bin\0ary\r\n\xff", 11);
    ASSERT_EQ(wString_SetBuffer(&s_, bytes.data(), (u32)bytes.size()), 0);
    ASSERT_EQ(wString_SaveToFile(&s_, "out.bin", 0), 0);
    EXPECT_EQ(ReadWholeFile("out.bin"), bytes);
    ASSERT_EQ(wString_AppendToFile(&s_, "out.bin", 0), 0);
    EXPECT_EQ(ReadWholeFile("out.bin"), bytes + bytes);
    ASSERT_EQ(wString_Set(&s_, "new"), 0);
    ASSERT_EQ(wString_SaveToFile(&s_, "out.bin", 0), 0);  // truncates
    EXPECT_EQ(ReadWholeFile("out.bin"), "new");

    ASSERT_EQ(mkdir("sub", 0755), 0);
    ASSERT_EQ(wString_SaveToFilename(&s_, "sub/", "f.txt", 0), 0);  // "sub//f.txt" normalised
    EXPECT_EQ(ReadWholeFile("sub/f.txt"), "new");

    WriteWholeFile("in.bin", bytes);
    wString in;
    ASSERT_EQ(wString_Initialize(&in, 4), 0);
    wString_Put(&in, "old content that goes");
    ASSERT_EQ(wString_ReadFromFile(&in, "in.bin", 0), 0);
    EXPECT_EQ(Text(in), bytes);
    ExpectSound(in);
    wString_Clear(&in);
    ASSERT_EQ(wString_ReadFromFilename(&in, "sub", "f.txt", 0), 0);
    EXPECT_EQ(Text(in), "new");
    wString_Dispose(&in);
}

TEST_F(wStringFileTest, ReportsOpenAndSizeFailures) {
    EXPECT_EQ(wString_ReadFromFile(&s_, "missing", 0), -1);
    WriteWholeFile("empty", "");
    EXPECT_EQ(wString_ReadFromFile(&s_, "empty", 0), -2);
    ASSERT_EQ(mkdir("dir", 0755), 0);
    // On Linux a directory can be opened for reading, so a successful open is not enough to accept
    // the path.
    EXPECT_EQ(wString_ReadFromFile(&s_, "dir", 0), -1);
    // The codes differ by direction: a failed open is -2 when saving and -1 when reading, where -2
    // stands for an empty file. Paths that are too long share the code of a failed open.
    EXPECT_EQ(wString_SaveToFile(&s_, "no/such/folder/file", 0), -2);
    const std::string longName(2048, 'n');
    EXPECT_EQ(wString_SaveToFilename(&s_, "x", longName.c_str(), 0), -2);
    EXPECT_EQ(wString_ReadFromFilename(&s_, "x", longName.c_str(), 0), -1);
    const std::string longPath(1100, 'p');
    EXPECT_EQ(wString_SaveToFile(&s_, longPath.c_str(), 0), -2);
}

TEST_F(wStringFileTest, ReportsBytesThatNeverReachTheFile) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    wString_Put(&s_, "data");
    // This device accepts an open but fails writes for lack of space. With buffered output, 4
    // bytes would fail no earlier than the flush or close, so those results count too.
    EXPECT_EQ(wString_SaveToFile(&s_, "/dev/full", 0), -3);
}

TEST_F(wStringFileTest, ReadsAFileOpenForExecution) {
    // The running program cannot be opened for writing, only for reading.
    char self[1024] = {};
    // readlink does not terminate what it writes. The zeroed array and the byte held back do that.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) GTEST_SKIP() << "no /proc/self/exe";
    ASSERT_EQ(wString_ReadFromFile(&s_, self, 0), 0);
    EXPECT_EQ(Text(s_).substr(0, 4), "\x7f" "ELF");
    EXPECT_EQ(Text(s_).size(), ReadWholeFile(self).size());
}

// A clock that moves on at every reading, and notes how the file under way is open.
struct SteppingClock {
    u64 nowMS = 1000000;
    u64 stepMS = 0;
    // The end of the path to look for among the open descriptors; while it is empty, no search is
    // made.
    std::string watched;
    std::vector<int> fdFlags;
    std::vector<int> statusFlags;
};

// Wall time stands still, so the time-outs below can only come from the monotonic clock.
u64 SteppingRealtime(void*) { return 1700000000000ull; }

// Runs inside the call under test. It first lists the process's open descriptors and records the
// flags of those that lead to the watched file, then moves the time on and returns it.
u64 SteppingMonotonic(void* context) {
    auto* c = static_cast<SteppingClock*>(context);
    if (!c->watched.empty()) {
        DIR* d = opendir("/proc/self/fd");
        if (d != nullptr) {
            while (dirent* e = readdir(d)) {
                char target[1024] = {};
                const std::string link = std::string("/proc/self/fd/") + e->d_name;
                const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
                // "." and ".." are not links, so readlink fails on them and they are skipped.
                if (n <= 0) continue;
                const std::string t(target, (size_t)n);
                // The links give absolute paths while the tests open relative ones, so the ends
                // are compared. The size check comes first, because the subtraction would wrap for
                // a shorter path.
                if (t.size() >= c->watched.size() && t.compare(t.size() - c->watched.size(), c->watched.size(), c->watched) == 0) {
                    const int fd = atoi(e->d_name);
                    c->fdFlags.push_back(fcntl(fd, F_GETFD));
                    c->statusFlags.push_back(fcntl(fd, F_GETFL));
                }
            }
            closedir(d);
        }
    }
    c->nowMS += c->stepMS;
    return c->nowMS;
}

int SteppingSet(void*, u64) { return 1; }

TEST_F(wStringFileTest, TimeLimitZeroMeansFiveSeconds) {
    SteppingClock clock;
    const SystemClockSource source = {SteppingRealtime, SteppingMonotonic, SteppingSet, &clock};
    SystemClock_SetSource(&source);
    wString_Put(&s_, "payload");
    clock.stepMS = 4000;  // 4 s per reading: inside 5 s
    EXPECT_EQ(wString_SaveToFile(&s_, "a.txt", 0), 0);
    clock.stepMS = 6000;  // past 5 s at the first check
    EXPECT_EQ(wString_SaveToFile(&s_, "b.txt", 0), -4);
    // The limit is in seconds: the same 6 s step fits into 10, and into the 7 used for the read
    // below.
    EXPECT_EQ(wString_SaveToFile(&s_, "c.txt", 10), 0);
    EXPECT_EQ(wString_AppendToFile(&s_, "c.txt", 0), -4);
    WriteWholeFile("d.txt", "content");
    wString in;
    ASSERT_EQ(wString_Initialize(&in, 4), 0);
    EXPECT_EQ(wString_ReadFromFile(&in, "d.txt", 0), -4);
    EXPECT_EQ(wString_ReadFromFile(&in, "d.txt", 7), 0);
    // The read that ran out of time has left nothing behind that shows up in front of this result.
    EXPECT_EQ(Text(in), "content");
    wString_Dispose(&in);
}

TEST_F(wStringFileTest, OpensFilesCloseOnExec) {
    SteppingClock clock;
    const SystemClockSource source = {SteppingRealtime, SteppingMonotonic, SteppingSet, &clock};
    SystemClock_SetSource(&source);
    wString_Put(&s_, "payload");
    // The slash ties the match to the whole file name. The step stays at 0 here, so no time limit
    // can run out.
    clock.watched = "/watched.txt";
    // The clock is read while each file is open: every reading sees the descriptor.
    auto expectCloseOnExec = [&](const char* what) {
        // Without this, a call that never read the clock with its file open would pass, as the
        // loop would have nothing to check.
        EXPECT_FALSE(clock.fdFlags.empty()) << what;
        for (int flags : clock.fdFlags) EXPECT_TRUE(flags & FD_CLOEXEC) << what;
    };
    ASSERT_EQ(wString_SaveToFile(&s_, "watched.txt", 0), 0);
    expectCloseOnExec("save");
    clock.fdFlags.clear();
    ASSERT_EQ(wString_AppendToFile(&s_, "watched.txt", 0), 0);
    expectCloseOnExec("append");
    clock.fdFlags.clear();
    // Saving and appending open the file for writing, so their modes must go before the read is
    // judged.
    clock.statusFlags.clear();
    wString in;
    ASSERT_EQ(wString_Initialize(&in, 4), 0);
    ASSERT_EQ(wString_ReadFromFile(&in, "watched.txt", 0), 0);
    wString_Dispose(&in);
    expectCloseOnExec("read");
    // O_RDONLY is 0 on Linux and cannot be tested as a bit; the access mode has to be masked out
    // and compared.
    for (int flags : clock.statusFlags) EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
    clock.watched.clear();

    ASSERT_EQ(wString_OpenFile(&s_, "watched.txt"), 0);
    const int fd = fileno(s_.file);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(wString_CloseFile(&s_), 0);
}

TEST_F(wStringFileTest, ReadsLinesWithEveryLineEnd) {
    WriteWholeFile("lines.txt", "x\r\ny\nz");
    EXPECT_EQ(wString_ReadLine(&s_), -3);  // nothing open
    ASSERT_EQ(wString_OpenFile(&s_, "lines.txt"), 0);
    // A file is already open, so the call is turned down with 1 and reading goes on in the first
    // one.
    EXPECT_EQ(wString_OpenFile(&s_, "lines.txt"), 1);
    EXPECT_EQ(wString_ReadLine(&s_), 1);
    EXPECT_EQ(Text(s_), "x");
    EXPECT_EQ(wString_ReadLine(&s_), 1);
    // Each line is added to the record, with no line end between them. Clear the record first to
    // get a line by itself.
    EXPECT_EQ(Text(s_), "xy");
    testing::internal::CaptureStdout();
    EXPECT_EQ(wString_ReadLine(&s_), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    // The last line has no line end: the call returns -1 but has still added "z". A caller that
    // stops at -1 without looking at the text loses it.
    EXPECT_EQ(Text(s_), "xyz");
    EXPECT_NE(out.find("FOUND EOF!\r\n"), std::string::npos) << out;
    EXPECT_EQ(wString_CloseFile(&s_), 0);
    EXPECT_EQ(wString_CloseFile(&s_), 1);

    WriteWholeFile("mixed.txt", "ab\n\rc\r\rd\n");
    ASSERT_EQ(wString_OpenFile(&s_, "mixed.txt"), 0);
    wString_Clear(&s_);
    EXPECT_EQ(wString_ReadLine(&s_), 2);  // LF CR is one line end
    EXPECT_EQ(wString_ReadLine(&s_), 1);  // c, then CR alone
    // An empty line gives 0, so a reading loop must stop on a negative result, not on 0. The
    // second CR does not pair with the first, and "d" after it must be kept for the next call.
    EXPECT_EQ(wString_ReadLine(&s_), 0);  // the empty line before d
    EXPECT_EQ(wString_ReadLine(&s_), 1);
    EXPECT_EQ(Text(s_), "abcd");
    testing::internal::CaptureStdout();
    EXPECT_EQ(wString_ReadLine(&s_), -1);
    testing::internal::GetCapturedStdout();
    // The check for an open file comes before the name is tried; once closed, the same name gives
    // -1.
    EXPECT_EQ(wString_OpenFile(&s_, "missing.txt"), 1);  // still open
    wString_CloseFile(&s_);
    EXPECT_EQ(wString_OpenFile(&s_, "missing.txt"), -1);
}

}  // namespace
