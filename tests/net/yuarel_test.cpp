/*
 * Checks how a URL is split into its parts, which malformed texts are refused, and how a path and
 * a query are cut into pieces. yuarel_init fills a yuarel that is read before yuarel_dispose,
 * while the two splitting functions work on character arrays of the caller. The valid URLs run as
 * a parameterized suite with one test per row, and the refused ones share a loop.
 */
#include "VanuCore/net/yuarel.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Keeps null and empty apart in a comparison, and avoids building a std::string from a null
// pointer, which is undefined.
std::string S(const char* p) { return p != nullptr ? p : "(null)"; }

struct UrlCase {
    const char* text;
    const char* scheme;
    const char* username;
    const char* password;
    const char* host;
    int port;
    const char* path;
    const char* query;
    const char* fragment;
};

class YuarelSplits : public ::testing::TestWithParam<UrlCase> {};

TEST_P(YuarelSplits, IntoItsParts) {
    const UrlCase& c = GetParam();
    yuarel url;
    ASSERT_EQ(yuarel_init(&url, c.text), 0) << c.text;
    EXPECT_EQ(S(url.scheme), S(c.scheme));
    EXPECT_EQ(S(url.username), S(c.username));
    EXPECT_EQ(S(url.password), S(c.password));
    EXPECT_EQ(S(url.host), S(c.host));
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(S(url.path), S(c.path));
    EXPECT_EQ(S(url.query), S(c.query));
    EXPECT_EQ(S(url.fragment), S(c.fragment));
    yuarel_dispose(&url);
    EXPECT_EQ(url.copy, nullptr);
}

// The scheme keeps its case yet "HTTPS" still gives 443, the path loses its leading slash, and a
// '?' behind the '#' belongs to the fragment.
INSTANTIATE_TEST_SUITE_P(
    Urls, YuarelSplits,
    ::testing::Values(
        UrlCase{"https://example.com/a/b?x=1", "https", nullptr, nullptr, "example.com", 443, "a/b", "x=1", nullptr},
        UrlCase{"http://example.com:8080/p", "http", nullptr, nullptr, "example.com", 8080, "p", nullptr, nullptr},
        UrlCase{"http://example.com", "http", nullptr, nullptr, "example.com", 80, nullptr, nullptr, nullptr},
        UrlCase{"HTTPS://Example.com/", "HTTPS", nullptr, nullptr, "Example.com", 443, "", nullptr, nullptr},
        UrlCase{"ftp://u:pw@host.example:21/f#top", "ftp", "u", "pw", "host.example", 21, "f", nullptr, "top"},
        UrlCase{"http://h.example/p?q=1#frag?x", "http", nullptr, nullptr, "h.example", 80, "p", "q=1", "frag?x"},
        UrlCase{"/relative/path?k=v", nullptr, nullptr, nullptr, nullptr, 80, "relative/path", "k=v", nullptr}),
    [](const ::testing::TestParamInfo<UrlCase>& info) { return "Case" + std::to_string(info.index); });

TEST(Yuarel, RefusesMalformedText) {
    struct Bad {
        const char* text;
        int rc;
    } cases[] = {
        {"http://a", -2},                      // shorter than 9
        {"example.com/path", -4},              // no scheme
        {"http:/example.com", -4},             // no "//"
        {"://example.com/x", -4},              // empty scheme
        {"http:///path/only", -4},             // empty host
        {"http://user@host.example/", -4},     // credentials without ":"
        {"http://u:pw@evil@host.example/", -4}, // an '@' left in the host
        {"http://:pw@a@b.example:443/", -4},
        {"http://host.example:/x", -4},        // empty port
        {"http://host.example:80a/x", -4},     // port not decimal
        {"http://host.example:70000/", -4},    // port out of range
        {"http://host.example/a b", -4},       // space
        {"http://host.example/a\r\nX: y", -4}, // header injection
        {"http://host.example/\x7f", -4},
    };
    for (const Bad& b : cases) {
        // url starts uninitialized, so a null copy afterwards was set by yuarel_init itself, and a
        // refused text leaves nothing to dispose of.
        yuarel url;
        EXPECT_EQ(yuarel_init(&url, b.text), b.rc) << b.text;
        EXPECT_EQ(url.copy, nullptr) << b.text;
    }
    yuarel url;
    EXPECT_EQ(yuarel_init(&url, nullptr), -1);
}

TEST(Yuarel, SplitsPathIntoSegments) {
    char path[] = "a//b/c/";
    char* parts[2];
    // The empty segment between the two slashes is skipped, and both slots are full before "c" is
    // reached, so the count is 2.
    ASSERT_EQ(yuarel_split_path(path, parts, 2), 2);
    EXPECT_STREQ(parts[0], "a");
    EXPECT_STREQ(parts[1], "b");
    char empty[] = "";
    EXPECT_EQ(yuarel_split_path(empty, parts, 2), -1);
    EXPECT_EQ(yuarel_split_path(nullptr, parts, 2), -1);
}

TEST(Yuarel, ParsesQueryPairs) {
    char query[] = "a=1&flag&b=x=y";
    yuarel_param params[4];
    // A pair is cut at its first '=', so b keeps "x=y" as its value. "flag" has no '=' and gets a
    // null value, not an empty one.
    ASSERT_EQ(yuarel_parse_query(query, '&', params, 4), 3);
    EXPECT_STREQ(params[0].key, "a");
    EXPECT_STREQ(params[0].val, "1");
    EXPECT_STREQ(params[1].key, "flag");
    EXPECT_EQ(params[1].val, nullptr);
    EXPECT_STREQ(params[2].key, "b");
    EXPECT_STREQ(params[2].val, "x=y");
    char q2[] = "a=1&b=2&c=3";
    // Three pairs meet two slots: the result is the number stored, and "c=3" is left out without
    // an error.
    EXPECT_EQ(yuarel_parse_query(q2, '&', params, 2), 2);
    EXPECT_EQ(yuarel_parse_query(nullptr, '&', params, 2), -1);
}

}  // namespace
