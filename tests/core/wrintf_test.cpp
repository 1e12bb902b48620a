/*
 * Checks how wrintf builds a log line: a UTC time prefix, the formatted text, and a line end added
 * where the format lacks one. A manual clock fixes the prefix, and Log captures what one call
 * prints so that whole lines can be compared.
 */
#include "VanuCore/core/wrintf.h"

#include <gtest/gtest.h>

#include <string>

#include "VanuCore/core/SystemTime.h"

namespace {

class WrintfTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock_ = {1715349787250ull, 0, 0};  // 2024-05-10 14:03:07.250 UTC
        SystemClock_UseManual(&clock_);
    }
    void TearDown() override { SystemClock_SetSource(nullptr); }
    std::string Log(const char* format, const char* arg = nullptr) {
        testing::internal::CaptureStdout();
        // Without an argument a plain 0 is passed, which the formats used that way ignore.
        if (arg != nullptr) {
            wrintf(format, arg);
        } else {
            wrintf(format, 0);
        }
        return testing::internal::GetCapturedStdout();
    }
    SystemClockManual clock_;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
struct EndingCase {
    const char* format;
    const char* expected;
};

TEST_F(WrintfTest, PrefixesUtcTimeAndCompletesTheLineEnd) {
    // A format ending in "\r\n" is left alone, while a lone "\n" still gets the pair after it.
    // Formats of fewer than two characters get no line end.
    const EndingCase cases[] = {
        {"hello", "2024-05-10 14:03:07: hello\r\n"},
        {"hello\r\n", "2024-05-10 14:03:07: hello\r\n"},
        {"hello\n", "2024-05-10 14:03:07: hello\n\r\n"},
        {"x", "2024-05-10 14:03:07: x"},
        {"", "2024-05-10 14:03:07: "},
        {"ab", "2024-05-10 14:03:07: ab\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(Log(c.format), c.expected) << c.format;
}
#pragma GCC diagnostic pop

TEST_F(WrintfTest, CutsALongLineAt2046CharactersPrefixIncluded) {
    const std::string big(5000, 'z');
    const std::string out = Log("%s\r\n", big.c_str());
    // The "\r\n" of the format is cut with the text; nothing is added since the format ends in it.
    ASSERT_EQ(out.size(), 2046u);
    // The prefix takes 21 of the 2046 characters, which leaves 2025 for the text.
    EXPECT_EQ(out.substr(0, 21), "2024-05-10 14:03:07: ");
    EXPECT_EQ(out.find_first_not_of('z', 21), std::string::npos);
}

}  // namespace
