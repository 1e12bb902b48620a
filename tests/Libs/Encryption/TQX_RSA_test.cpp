/*
 * Checks that library setup can be called again without a second registration, and that the random
 * source fills exactly the bytes asked for. Setup leaves its results in globals that last for the
 * whole process.
 */
#include "VanuCore/Libs/Encryption/TQX_RSA.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

TEST(TQX_RSA, SetUpRunsOnceAndRegistersTheGenerator) {
    ASSERT_EQ(TQX_RSA_InitializeLib(), 0);
    EXPECT_EQ(g_TQX_RSALib_Initialized, 1);
    int prng = g_TQX_Internal.prngIndex;
    EXPECT_EQ(TQX_RSA_InitializeLib(), 0);
    // An unchanged index shows that the second call kept the first registration.
    EXPECT_EQ(g_TQX_Internal.prngIndex, prng);
    EXPECT_EQ(find_hash("sha1"), g_TQX_Internal.sha1Index);
    // Compares the pointers, not the text: the active math descriptor must be the LibTomMath one.
    EXPECT_EQ(ltc_mp.name, ltm_desc.name);

    // The registered generator hands out fresh bytes.
    u8 a[32] = {0}, b[32] = {0};
    EXPECT_EQ(prng_descriptor[prng].read(a, sizeof(a), &g_TQX_Internal.prng), sizeof(a));
    EXPECT_EQ(prng_descriptor[prng].read(b, sizeof(b), &g_TQX_Internal.prng), sizeof(b));
    EXPECT_NE(0, memcmp(a, b, sizeof(a)));
}

TEST(TQX_RSA, RandomSourceFillsTheWholeBuffer) {
    // 64 bytes all zero, or equal in two draws, by chance: 2^-512.
    std::vector<u8> a(64 + 1, 0), b(64 + 1, 0);
    EXPECT_EQ(s_read_TQX_ChosenRandomFunc(a.data(), 64), 0);
    EXPECT_EQ(s_read_TQX_ChosenRandomFunc(b.data(), 64), 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(a[64], 0);  // nothing past the length
    EXPECT_NE(std::vector<u8>(a.begin(), a.begin() + 64), std::vector<u8>(64, 0));
    EXPECT_EQ(s_read_TQX_ChosenRandomFunc(a.data(), 0), 0);
    // A null buffer also returns 0.
    EXPECT_EQ(s_read_TQX_ChosenRandomFunc(nullptr, 16), 0);
}
