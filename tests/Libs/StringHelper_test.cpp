/*
 * Checks helpers that copy, compare, trim, split and change the case of C strings. Many of them
 * edit the text where it stands, so the tables' constant texts are first copied into a std::string
 * and its buffer is passed on. Splitting fills a LinkedList that the test initialises and disposes
 * around each call. Two families of case mapping are covered: one for ASCII, and one that also
 * maps the UTF-8 forms of å, ä and ö.
 */
#include "VanuCore/Libs/StringHelper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VanuCore/Libs/WAllocator.h"

namespace {

TEST(StringHelper, DuplicatesAndReplacesOwnedTexts) {
    char* a = strdup_("abc");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "abc");
    EXPECT_EQ(strdup_(nullptr), nullptr);
    char* held = a;
    // strset releases the old text and stores a new copy in held, so a must not be used or freed
    // after this line.
    EXPECT_EQ(strset(&held, "longer text"), 0);
    EXPECT_STREQ(held, "longer text");
    EXPECT_EQ(strset(&held, held), 0);  // its own text: copied before the old one goes
    EXPECT_STREQ(held, "longer text");
    char* before = held;
    // A null text is refused and the old one kept, so strset cannot be used to clear a text.
    EXPECT_EQ(strset(&held, nullptr), -1);
    EXPECT_EQ(held, before);
    EXPECT_EQ(strset(nullptr, "x"), -1);
    // A null holder is a valid start: there is no old text to release.
    char* empty = nullptr;
    EXPECT_EQ(strset(&empty, "x"), 0);
    EXPECT_STREQ(empty, "x");
    // The copies come from the library's allocator and go back to it. Those that strset replaced
    // are already released.
    WAllocator_Free(held);
    WAllocator_Free(empty);
}

TEST(StringHelper, ComparesWithoutAsciiCase) {
    EXPECT_EQ(strcmpi("Hello", "hELLO"), 0);
    // The result is the difference of the first unequal bytes after lowering, here -1, and not
    // just a sign.
    EXPECT_EQ(strcmpi("abc", "abd"), 'c' - 'd');
    EXPECT_EQ(strcmpi("ABD", "abc"), 'd' - 'c');
    EXPECT_GT(strcmpi("abc", "ab"), 0);
    EXPECT_LT(strcmpi("ab", "abc"), 0);
    // Bytes above 0x7F compare as unsigned on every platform.
    EXPECT_GT(strcmpi("\xc3", "a"), 0);
    char text[] = "MiXeD \xc3\x85";
    // The last two bytes are Å, which this function leaves alone. toLowerCase further down would
    // map it.
    EXPECT_STREQ(strToLower(text), "mixed \xc3\x85");
}

TEST(StringHelper, EndsWith) {
    EXPECT_EQ(strEndsWith("config.json", ".json"), 1);
    EXPECT_EQ(strEndsWith("config.json", "config.json"), 1);
    // The ending is longer than the text, so the comparison must not start before the text's first
    // byte.
    EXPECT_EQ(strEndsWith("json", ".json"), 0);
    EXPECT_EQ(strEndsWith("abc", ""), 1);
    EXPECT_EQ(strEndsWith(nullptr, "a"), 0);
}

struct TrimCase {
    const char* text;
    const char* piece;
    const char* trimmed;     // strtrim
    const char* trimmedAll;  // strtrim_all
};

TEST(StringHelper, PlainNamesForPathsAndURLs) {
    struct Case {
        const char* text;
        int plain;
    } cases[] = {
        {"stable", 1}, {"beta-2_x.1", 1}, {"a.", 1}, {"", 0}, {".hidden", 0}, {"..", 0},
        {"a/b", 0},    {"a b", 0},        {"a\tb", 0}, {"a%2f", 0}, {"\xc3\xa5", 0}, {nullptr, 0},
    };
    // The second argument is the greatest length allowed, counted inclusively: with 4, "abcd"
    // passes and "abcde" does not. A leading dot is refused, which also rules out "..", while a
    // dot elsewhere is fine.
    for (const Case& c : cases) EXPECT_EQ(strIsPlainName(c.text, 16), c.plain) << (c.text ? c.text : "null");
    EXPECT_EQ(strIsPlainName("abcd", 4), 1);
    EXPECT_EQ(strIsPlainName("abcde", 4), 0);
}

TEST(StringHelper, TrimsPieces) {
    // strtrim takes whole pieces off both ends: xyxyAxyBxy loses xy twice on the left and once on
    // the right, leaving AxyB. strtrim_all also removes the inner one. In "aaa" one "aa" goes, and
    // the single a left is too short to match.
    const TrimCase cases[] = {
        {"  a b  ", " ", "a b", "ab"},
        {"xyxyAxyBxy", "xy", "AxyB", "AB"},
        {"aaa", "aa", "a", "a"},
        {"abc", "", "abc", "abc"},
        {"", "x", "", ""},
        {"xxxx", "x", "", ""},
        {"aabb", "ab", "aabb", "ab"},  // one pass from the left
        {"--a--b--", "--", "a--b", "ab"},
    };
    for (const auto& c : cases) {
        std::string one = c.text;
        std::string all = c.text;
        // The return value is the new length, not the number of bytes removed.
        EXPECT_EQ(strtrim(one.data(), c.piece), (int)strlen(c.trimmed)) << c.text;
        EXPECT_STREQ(one.c_str(), c.trimmed) << c.text;
        EXPECT_EQ(strtrim_all(all.data(), c.piece), (int)strlen(c.trimmedAll)) << c.text;
        EXPECT_STREQ(all.c_str(), c.trimmedAll) << c.text;
    }
}

struct SplitCase {
    const char* text;
    const char* separator;
    std::vector<std::string> pieces;
};

TEST(StringHelper, SplitsInPlace) {
    // Pieces are one more than separators, so a separator at the end yields an empty last piece
    // and an empty text yields one empty piece. An empty separator splits nothing.
    const SplitCase cases[] = {
        {"a,b,c", ",", {"a", "b", "c"}},
        {"a,,b", ",", {"a", "", "b"}},
        {"a,b,", ",", {"a", "b", ""}},
        {"abc", ",", {"abc"}},
        {"", ",", {""}},
        {"k::v::", "::", {"k", "v", ""}},
        {"abc", "", {"abc"}},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        LinkedList list;
        LinkedList_Initialize(&list);
        EXPECT_EQ(strspl(text.data(), c.separator, &list), (int)c.pieces.size()) << c.text;
        std::vector<std::string> got;
        // Copied into strings while both the list and the text buffer are alive, since both end
        // with this round of the loop.
        for (LinkedListNode* n = list.head; n != nullptr; n = n->next) got.emplace_back(static_cast<char*>(n->item));
        EXPECT_EQ(got, c.pieces) << c.text;
        LinkedList_Dispose(&list);
    }
}

// The changed counts are letters and not bytes: åäö takes six bytes but counts as 3.
struct CaseCase {
    const char* text;
    const char* lower;
    int lowerChanged;
    const char* upper;
    int upperChanged;
};

TEST(StringHelper, MapsCaseWithSwedishLetters) {
    const CaseCase cases[] = {
        {"\xc3\xa5\xc3\xa4\xc3\xb6", "\xc3\xa5\xc3\xa4\xc3\xb6", 0, "\xc3\x85\xc3\x84\xc3\x96", 3},  // åäö
        {"\xc3\x85\xc3\x84\xc3\x96", "\xc3\xa5\xc3\xa4\xc3\xb6", 3, "\xc3\x85\xc3\x84\xc3\x96", 0},  // ÅÄÖ
        {"Abc D", "abc d", 2, "ABC D", 2},
        {"\xc3\xa9X", "\xc3\xa9x", 1, "\xc3\xa9X", 0},  // é is not mapped and stays whole
        {"", "", 0, "", 0},
    };
    for (const auto& c : cases) {
        std::string lower = c.text;
        std::string upper = c.text;
        // Each mapped letter keeps its byte length, so the text can be changed in place without
        // moving what follows.
        EXPECT_EQ(toLowerCase(lower.data()), c.lowerChanged) << c.text;
        EXPECT_EQ(lower, c.lower);
        EXPECT_EQ(toUpperCase(upper.data()), c.upperChanged) << c.text;
        EXPECT_EQ(upper, c.upper);
    }
}

TEST(StringHelper, LookupCharReportsBytesConsumed) {
    char text[] = "\xc3\x96x";
    int counter = 0;
    // Returns the bytes to step over, 2 for Ö, while the counter rises by one for the letter
    // changed.
    EXPECT_EQ(caseLowerLookupChar(text, &counter), 2);
    EXPECT_EQ(counter, 1);
    // The counter is optional. Here x sits after the two bytes of Ö and becomes X.
    EXPECT_EQ(caseUpperLookupChar(text + 2, nullptr), 1);
    EXPECT_STREQ(text, "\xc3\xb6X");
    // A step of 0 at the terminator is what lets a caller's loop stop, and the counter stays as it
    // was.
    EXPECT_EQ(caseLowerLookupChar(text + 3, &counter), 0);  // the terminator
    EXPECT_EQ(counter, 1);
}

}  // namespace
