// Digests of files checked against coreutils md5sum.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "VanuCore/Libs/MD5.h"
#include "tests/support/TestSupport.h"

class MD5HostFiles : public TempFolderTest {};

TEST_F(MD5HostFiles, FileDigestsMatchMd5sum) {
    // A fixed seed makes the file contents the same in each run, so a failure can be repeated.
    std::mt19937 gen(42);
    // Around the 8192-byte read piece and the 64-byte block.
    for (size_t n : {0, 1, 63, 64, 65, 8191, 8192, 8193, 100000}) {
        std::string data(n, '\0');
        for (auto& c : data) c = static_cast<char>(gen());
        const std::string name = "data_" + std::to_string(n);
        ASSERT_TRUE(WriteWholeFile(name, data));
        // Starts as a failure, so a status that was not filled in cannot pass for success.
        int status = -1;
        std::string out = RunCommand("md5sum " + name, &status);
        ASSERT_EQ(status, 0);
        ASSERT_GE(out.size(), 32u);
        // md5sum prints 32 hex digits before the file name, and just those are compared.
        const std::string expected = out.substr(0, 32);
        EXPECT_EQ(MD5_HashFileToString(name.c_str()), expected) << n;
        EXPECT_EQ(MD5_HashToString(data.data(), data.size()), expected) << n;
    }
}
