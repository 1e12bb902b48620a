// Random data checked against coreutils base64 in both directions.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "VanuCore/Libs/Base64.h"
#include "tests/support/TestSupport.h"

class Base64Host : public TempFolderTest {};

TEST_F(Base64Host, MatchesCoreutilsBase64) {
    std::mt19937 gen(7);
    for (size_t n : {1, 2, 3, 4, 5, 57, 58, 59, 1000, 4097}) {
        std::string data(n, '\0');
        for (auto& c : data) c = static_cast<char>(gen());
        ASSERT_TRUE(WriteWholeFile("data.bin", data));
        int status = -1;
        std::string expected = RunCommand("base64 -w0 data.bin", &status);
        ASSERT_EQ(status, 0);

        std::string encoded(static_cast<size_t>(base64_length(n)) + 1, '\0');
        int len = base64_encode_s(data.data(), n, encoded.data(), static_cast<int>(encoded.size()));
        ASSERT_GT(len, 0);
        encoded.resize(static_cast<size_t>(len));
        EXPECT_EQ(encoded, expected) << n;

        // Our text decoded by coreutils gives the data back.
        ASSERT_TRUE(WriteWholeFile("text.b64", encoded));
        EXPECT_EQ(RunCommand("base64 -d text.b64", &status), data) << n;
        EXPECT_EQ(status, 0);

        // Coreutils' text decoded by us.
        std::string back(n, '\0');
        EXPECT_EQ(base64_decode_s(expected.c_str(), expected.size(), back.data(), static_cast<int>(n)),
                  static_cast<int>(n));
        EXPECT_EQ(back, data) << n;
    }
}
