// AES-256-CBC with PKCS#7 checked against openssl enc.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "VanuCore/Libs/Encryption/TQX_AESEncryption.h"
#include "tests/support/TestSupport.h"

// The names plain, cipher and ours are relative, so the test and the openssl child process must
// run in the same working directory to see the same files.
class AESOpenssl : public TempFolderTest {};

TEST_F(AESOpenssl, MatchesOpensslEncBothWays) {
    // The fixed seed gives the same keys and plaintexts on each run, so a failure can be repeated.
    std::mt19937 gen(7);
    // The lengths sit around the block edge: 0, 16 and 1200 gain a whole block of padding, 15
    // gains a single byte and 17 spills into a second block.
    for (size_t n : {0, 1, 15, 16, 17, 1200}) {
        SCOPED_TRACE(n);
        TQX_AESKey key{};
        for (auto& b : key.key) b = (u8)gen();
        for (auto& b : key.IV) b = (u8)gen();
        key.keyLength = 32;
        std::string plain(n, '\0');
        for (auto& c : plain) c = (char)gen();
        ASSERT_TRUE(WriteWholeFile("plain", plain));
        const std::string args = " -K " + ToHex(key.key, 32) + " -iv " + ToHex(key.IV, 16);
        int status = -1;
        RunCommand("openssl enc -aes-256-cbc" + args + " -in plain -out cipher", &status);
        ASSERT_EQ(status, 0);
        std::string expected = ReadWholeFile("cipher");
        // PKCS#7 adds at least one byte, so 15 gives 16 * (0 + 1) = 16 but 16 gives 16 * (1 + 1) =
        // 32.
        ASSERT_EQ(expected.size(), 16 * (n / 16 + 1));

        std::vector<u8> out(n + 32);
        // Goes in as the room in out and comes back as the number of bytes written.
        int outLength = (int)out.size();
        ASSERT_EQ(TQX_AESEncryption_QuickEncrypt(&key, (const u8*)plain.data(), (int)n, out.data(), &outLength), 0);
        EXPECT_EQ(std::string((const char*)out.data(), (size_t)outLength), expected);

        // openssl's ciphertext decrypts here; ours decrypts in openssl.
        std::vector<u8> back(n + 16);
        int backLength = (int)back.size();
        ASSERT_EQ(TQX_AESEncryption_QuickDecrypt(&key, (const u8*)expected.data(), (int)expected.size(), back.data(),
                                                 &backLength),
                  0);
        EXPECT_EQ(std::string((const char*)back.data(), (size_t)backLength), plain);
        ASSERT_TRUE(WriteWholeFile("ours", std::string((const char*)out.data(), (size_t)outLength)));
        // Without -out the plaintext goes to standard output, which is compared with the original
        // below.
        std::string decrypted = RunCommand("openssl enc -d -aes-256-cbc" + args + " -in ours", &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(decrypted, plain);
    }
}
