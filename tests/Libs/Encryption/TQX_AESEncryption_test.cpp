/*
 * Checks AES-256-CBC with PKCS#7 padding and PBKDF2-HMAC-MD5 key derivation against fixed
 * reference values, and pins the result codes for bad input. The one-shot calls take a whole
 * message. The streaming calls share a state pointer: Initialize sets it, the Bytes calls feed it,
 * a Finish call handles the last block and Dispose sets it back to null. In both forms the length
 * argument holds the room in the output on entry and the bytes written on return, so it has to be
 * set again before a further call.
 */
#include "VanuCore/Libs/Encryption/TQX_AESEncryption.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

// NIST SP 800-38A, F.2.5 / F.2.6 (CBC-AES256).
const char kNistKey[] = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char kNistIV[] = "000102030405060708090a0b0c0d0e0f";
// Adjacent literals join into one string of 128 hex digits: four blocks of 16 bytes, 64 bytes in
// all.
const char kNistPlain[] =
    "6bc1bee22e409f96e93d7e117393172a" "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef" "f69f2445df4f9b17ad2b417be66c3710";
const char kNistCipher[] =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd6" "9cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461" "b2eb05e2c39be9fcda6c19078c6a9d1b";
// The PKCS#7 block (sixteen 0x10) after the four NIST blocks (openssl enc -aes-256-cbc).
const char kNistPadBlock[] = "3f461796d6b0d6b2e0c2a72b4d80e644";

// Returns a fresh key by value, so a test can change or clear its copy without touching another
// test. The fixed copy sizes rely on the constants decoding to 32 and 16 bytes (64 and 32 hex
// digits).
TQX_AESKey NistKey() {
    TQX_AESKey key{};
    std::vector<u8> k = FromHex(kNistKey), iv = FromHex(kNistIV);
    memcpy(key.key, k.data(), 32);
    key.keyLength = 32;
    memcpy(key.IV, iv.data(), 16);
    return key;
}

// Gives 3, 10, 17 and so on modulo 256. The sequence repeats only after 256 bytes, so 16 blocks in
// a row all differ and a swapped or repeated neighbour shows up in a comparison.
std::vector<u8> Bytes(size_t n) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (u8)(i * 7 + 3);
    return v;
}

}  // namespace

TEST(TQX_AESEncryption, EncryptsNistCbcAes256Vectors) {
    TQX_AESKey key = NistKey();
    std::vector<u8> plain = FromHex(kNistPlain);
    // Larger than the result, so n has to be brought down from 96 to 80 by the call.
    std::vector<u8> out(96);
    int n = (int)out.size();
    ASSERT_EQ(TQX_AESEncryption_QuickEncrypt(&key, plain.data(), (int)plain.size(), out.data(), &n), 0);
    // The 64 input bytes are already whole blocks, so the padding is a block of its own: 64 + 16 =
    // 80.
    ASSERT_EQ(n, 80);
    EXPECT_EQ(ToHex(out.data(), 80), std::string(kNistCipher) + kNistPadBlock);
}

TEST(TQX_AESEncryption, DecryptsNistCbcAes256Vectors) {
    TQX_AESKey key = NistKey();
    std::vector<u8> cipher = FromHex(std::string(kNistCipher) + kNistPadBlock);
    std::vector<u8> out(80);
    int n = (int)out.size();
    ASSERT_EQ(TQX_AESEncryption_QuickDecrypt(&key, cipher.data(), (int)cipher.size(), out.data(), &n), 0);
    EXPECT_EQ(ToHex(out.data(), (size_t)n), kNistPlain);

    // Streaming: the last full block is held back until the finish step.
    TQX_AESEncrypt* s = nullptr;
    ASSERT_EQ(TQX_AESEncrypt_Initialize(&s, &key), 0);
    n = (int)out.size();
    ASSERT_EQ(TQX_AESEncrypt_DecryptBytes(&s, cipher.data(), 64, out.data(), &n), 0);
    // Four blocks went in and three came out (48 bytes). Until more input or the finish arrives,
    // the decryptor can't tell whether the newest block carries the padding.
    ASSERT_EQ(n, 48);
    // 96 hex digits are the first 48 bytes.
    EXPECT_EQ(ToHex(out.data(), 48), std::string(kNistPlain, 96));
    // The fourth NIST block is not padding (it ends in 0x10 but is not sixteen of them).
    n = (int)out.size();
    // The kept block ends in 0x37 0x10: the last byte claims sixteen pad bytes, but the one before
    // it is not 0x10. The streaming finish reports this as 2, whereas the one-shot call below
    // reports bad padding as -3.
    EXPECT_EQ(TQX_AESEncrypt_FinishDecryption(&s, out.data(), &n), 2);
    // A failed finish leaves the state in place, so the caller still has to dispose of it.
    EXPECT_EQ(TQX_AESEncrypt_Dispose(&s), 0);
    EXPECT_EQ(s, nullptr);
}

TEST(TQX_AESEncryption, CiphertextLengthIsNextWholeBlock) {
    TQX_AESKey key = NistKey();
    // 1200 is exactly 75 blocks, so the padding makes a 76th: 76 * 16 = 1216. In the same way 16
    // grows to 32, while 15 still fits in 16.
    struct Case { int length; int expected; } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {1200, 1216}};
    for (const Case& c : cases) {
        std::vector<u8> plain = Bytes((size_t)c.length), out(1300), back(1300);
        int n = (int)out.size();
        ASSERT_EQ(TQX_AESEncryption_QuickEncrypt(&key, plain.data(), c.length, out.data(), &n), 0) << c.length;
        EXPECT_EQ(n, c.expected) << c.length;
        int m = (int)back.size();
        ASSERT_EQ(TQX_AESEncryption_QuickDecrypt(&key, out.data(), n, back.data(), &m), 0) << c.length;
        ASSERT_EQ(m, c.length);
        // For length 0 plain is an empty vector whose data() may be null, and memcmp needs valid
        // pointers even for zero bytes.
        if (m > 0) {
            EXPECT_EQ(0, memcmp(back.data(), plain.data(), (size_t)m)) << c.length;
        }
    }
}

TEST(TQX_AESEncryption, RefusesTooSmallOutput) {
    TQX_AESKey key = NistKey();
    std::vector<u8> plain = Bytes(40), out(64);
    // The code tells which step ran out of room: -2 for the whole blocks, -3 for the final padded
    // one. 40 bytes make two whole blocks (32) and end at 48, so 31 fails in the first step and 47
    // in the last. 15 bytes have no whole block, so only the last step can fail.
    struct Case { int length; int capacity; int expected; } cases[] = {
        {40, 47, -3},  // two blocks fit, the padded third does not
        {40, 31, -2},  // the second whole block does not fit
        {15, 15, -3},
        {16, 16, -3},
    };
    for (const Case& c : cases) {
        // Only the stated capacity is small; the real buffer has 64 bytes.
        int n = c.capacity;
        EXPECT_EQ(TQX_AESEncryption_QuickEncrypt(&key, plain.data(), c.length, out.data(), &n), c.expected)
            << c.length << "/" << c.capacity;
    }
    // Decryption: 32 bytes of ciphertext of 20 bytes need 20 bytes of room.
    int n = (int)out.size();
    ASSERT_EQ(TQX_AESEncryption_QuickEncrypt(&key, plain.data(), 20, out.data(), &n), 0);
    std::vector<u8> back(32);
    // The first block yields 16 bytes and the finish 4 more. 19 leaves 3 after the first block, so
    // the finish fails; 15 can't even take the first block, which gives the other code.
    int m = 19;
    EXPECT_EQ(TQX_AESEncryption_QuickDecrypt(&key, out.data(), n, back.data(), &m), -3);
    m = 15;
    EXPECT_EQ(TQX_AESEncryption_QuickDecrypt(&key, out.data(), n, back.data(), &m), -2);
}

TEST(TQX_AESEncryption, RefusesBadCiphertext) {
    TQX_AESKey key = NistKey();
    // Single blocks encrypted without padding (openssl enc -nopad) under the NIST key and IV:
    // their plaintexts end in 0x00, 0x11, "01 02" and "03 03" (two of three pad bytes).
    const char* badPadding[] = {
        "bfdfa7709566052abe762b22b901a95f",
        "23aa1010f24caf2533876cff84549d88",
        "5903489847557e9bc17125fa1ec4402d",
        "c1311e31f570bfe8579e5080507b7f4f",
    };
    std::vector<u8> out(64);
    for (const char* hex : badPadding) {
        std::vector<u8> c = FromHex(hex);
        int n = (int)out.size();
        // Each ending breaks a padding rule: 0x00 is below the smallest count, 0x11 (17) is more
        // than a block, 0x02 has 0x01 before it instead of a second 0x02, and 0x03 has only one
        // matching byte before it. All four give the same code.
        EXPECT_EQ(TQX_AESEncryption_QuickDecrypt(&key, c.data(), 16, out.data(), &n), -3) << hex;
    }
    // Sixteen 0x10 bytes: a valid empty message.
    std::vector<u8> empty = FromHex("7e9248e5d829ca7593f0c549db2f5b8c");
    int n = (int)out.size();
    EXPECT_EQ(TQX_AESEncryption_QuickDecrypt(&key, empty.data(), 16, out.data(), &n), 0);
    // The message is only padding, so success with zero bytes is the right answer and must not be
    // confused with a refusal.
    EXPECT_EQ(n, 0);

    std::vector<u8> cipher = FromHex(std::string(kNistCipher) + kNistPadBlock);
    // No input at all is refused with -2. The other lengths are not multiples of 16 and give -3,
    // even 17 and 79, which do contain whole blocks (79 = 4 * 16 + 15).
    struct Case { int length; int expected; } cases[] = {{0, -2}, {1, -3}, {15, -3}, {17, -3}, {79, -3}};
    for (const Case& c : cases) {
        n = (int)out.size();
        // A non-zero fill, so zeros found in the final check must have been written by the decrypt
        // calls.
        out.assign(out.size(), 0xEE);
        EXPECT_EQ(TQX_AESEncryption_QuickDecrypt(&key, cipher.data(), c.length, out.data(), &n), c.expected)
            << c.length;
    }
    // A refused message leaves none of its plaintext behind.
    n = (int)out.size();
    // Without the pad block the fourth NIST block is tested as padding and fails. By then three
    // blocks of plaintext have been produced, and these 48 bytes must come back as zeros.
    EXPECT_EQ(TQX_AESEncryption_QuickDecrypt(&key, cipher.data(), 64, out.data(), &n), -3);
    EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + 48), std::vector<u8>(48, 0));
}

TEST(TQX_AESEncryption, StreamingInChunksMatchesOneShot) {
    TQX_AESKey key = NistKey();
    std::vector<u8> plain = Bytes(1200), expected(1216);
    int en = (int)expected.size();
    ASSERT_EQ(TQX_AESEncryption_QuickEncrypt(&key, plain.data(), 1200, expected.data(), &en), 0);

    // 1, 5 and 15 stay below a block, 16 matches it, 17 and 33 leave a remainder to carry over,
    // and 1199 leaves a last chunk of one byte.
    const int chunkings[] = {1, 5, 15, 16, 17, 33, 1199};
    for (int chunk : chunkings) {
        std::vector<u8> cipher(1216);
        TQX_AESEncrypt* s = nullptr;
        ASSERT_EQ(TQX_AESEncrypt_Initialize(&s, &key), 0);
        int total = 0;
        for (int off = 0; off < 1200; off += chunk) {
            int len = std::min(chunk, 1200 - off);
            // The room shrinks as total grows, since each call writes behind the previous output.
            int n = (int)cipher.size() - total;
            ASSERT_EQ(TQX_AESEncrypt_EncryptBytes(&s, plain.data() + off, len, cipher.data() + total, &n), 0);
            // Encryption releases whole blocks and carries the rest over. With chunks of 5 the
            // first three calls (15 bytes) yield nothing and the fourth yields 16.
            EXPECT_EQ(n % 16, 0);
            total += n;
        }
        int n = (int)cipher.size() - total;
        ASSERT_EQ(TQX_AESEncrypt_FinishEncryption(&s, cipher.data() + total, &n), 0);
        // 1200 is a multiple of 16, so nothing is left over and the finish writes a full block of
        // padding.
        EXPECT_EQ(n, 16);
        total += n;
        EXPECT_EQ(TQX_AESEncrypt_Dispose(&s), 0);
        ASSERT_EQ(total, 1216) << chunk;
        EXPECT_EQ(cipher, expected) << chunk;

        std::vector<u8> back(1216);
        // Decryption needs a state of its own: CBC chaining has to start from the IV again, not
        // from the last ciphertext block.
        ASSERT_EQ(TQX_AESEncrypt_Initialize(&s, &key), 0);
        total = 0;
        for (int off = 0; off < 1216; off += chunk) {
            int len = std::min(chunk, 1216 - off);
            n = (int)back.size() - total;
            ASSERT_EQ(TQX_AESEncrypt_DecryptBytes(&s, cipher.data() + off, len, back.data() + total, &n), 0);
            total += n;
        }
        n = (int)back.size() - total;
        ASSERT_EQ(TQX_AESEncrypt_FinishDecryption(&s, back.data() + total, &n), 0);
        total += n;
        EXPECT_EQ(TQX_AESEncrypt_Dispose(&s), 0);
        ASSERT_EQ(total, 1200) << chunk;
        EXPECT_EQ(0, memcmp(back.data(), plain.data(), 1200)) << chunk;
    }
}

TEST(TQX_AESEncryption, WorksInPlace) {
    TQX_AESKey key = NistKey();
    // 100 bytes are padded to 112, so the shared buffer needs the extra 12 bytes from the start.
    std::vector<u8> plain = Bytes(100), buf(112), separate(112);
    memcpy(buf.data(), plain.data(), 100);
    int n = 112, k = 112;
    ASSERT_EQ(TQX_AESEncryption_QuickEncrypt(&key, buf.data(), 100, buf.data(), &n), 0);
    ASSERT_EQ(TQX_AESEncryption_QuickEncrypt(&key, plain.data(), 100, separate.data(), &k), 0);
    EXPECT_EQ(buf, separate);
    n = 112;
    // CBC needs the previous ciphertext block to decrypt the next one, and in place that block has
    // already been overwritten. This passes only if the code keeps a copy of it.
    ASSERT_EQ(TQX_AESEncryption_QuickDecrypt(&key, buf.data(), 112, buf.data(), &n), 0);
    ASSERT_EQ(n, 100);
    EXPECT_EQ(0, memcmp(buf.data(), plain.data(), 100));
}

TEST(TQX_AESEncryption, StateOperationsCheckTheirArguments) {
    TQX_AESKey key = NistKey();
    TQX_AESEncrypt* s = nullptr;
    // A pointer to a null state and a null pointer are both reported as 1, not treated as success.
    EXPECT_EQ(TQX_AESEncrypt_Dispose(&s), 1);
    EXPECT_EQ(TQX_AESEncrypt_Dispose(nullptr), 1);
    EXPECT_EQ(TQX_AESEncrypt_Initialize(&s, nullptr), 1);
    EXPECT_EQ(s, nullptr);
    // Changes a copy, because the valid key is needed again further down.
    TQX_AESKey badLength = key;
    badLength.keyLength = 33;
    EXPECT_EQ(TQX_AESEncrypt_Initialize(&s, &badLength), 1);
    EXPECT_EQ(s, nullptr);
    u8 out[32];
    int n = 32;
    // Both Initialize calls failed and left s null, so this is a call without a state.
    EXPECT_EQ(TQX_AESEncrypt_EncryptBytes(&s, out, 16, out, &n), 1);
    // The one-shot form reports a missing key as -1, apart from the -2 and -3 of its later steps.
    EXPECT_EQ(TQX_AESEncryption_QuickEncrypt(nullptr, out, 16, out, &n), -1);

    // Decrypting nothing is an error; a finish without a kept block too.
    ASSERT_EQ(TQX_AESEncrypt_Initialize(&s, &key), 0);
    n = 32;
    EXPECT_EQ(TQX_AESEncrypt_DecryptBytes(&s, out, 0, out, &n), 1);
    n = 32;
    EXPECT_EQ(TQX_AESEncrypt_FinishDecryption(&s, out, &n), 1);
    n = 32;
    EXPECT_EQ(TQX_AESEncrypt_EncryptBytes(&s, out, -1, out, &n), 1);
    EXPECT_EQ(TQX_AESEncrypt_Dispose(&s), 0);
}

TEST(TQX_AESEncryption, KeyClearZeroesEveryField) {
    TQX_AESKey key = NistKey();
    TQX_AESKey_Clear(&key);
    TQX_AESKey zero{};
    // Compares the raw bytes of the whole struct, so a field added later is covered without
    // changing the test.
    EXPECT_EQ(0, memcmp(&key, &zero, sizeof(key)));
    TQX_AESKey_Clear(nullptr);
}

// Expected values from Python: hashlib.pbkdf2_hmac('md5', password, salt, rounds, 32).
TEST(TQX_AESEncryption, DerivesPbkdf2HmacMd5Keys) {
    // HMAC-MD5 yields 16 bytes, so a 32-byte key takes two PBKDF2 blocks and each case also checks
    // the block counter. Going from 1 to 2 rounds checks that the rounds are chained.
    struct Case { const char* password; const char* salt; int rounds; const char* expected; } cases[] = {
        {"password", "salt", 1, "f310b561dae603805d56f33f5d6a367bbc1bf27df89ca16e68f3ce08b97ae7ce"},
        {"password", "salt", 2, "042910a7b05b23aa6f618450894a0693da8df6f053812a0b5f384848e217aa84"},
        {"password", "salt", 4096, "15095fb258fcf79afa9a22c2fd5430f4b77806b9a9a9d2a9bf16df3bb7819a27"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "8d5d0aad94d14420429fbc7e5b087d7a5527e65dfd0d486a310e8a7b6ff5a21b"},
    };
    for (const Case& c : cases) {
        TQX_AESKey key{};
        // A recognisable fill, so that any write to the IV by the derivation shows.
        memset(key.IV, 0x5A, sizeof(key.IV));
        ASSERT_EQ(TQX_AESKeyGenerateKeyFromPassphrase(c.password, (const u8*)c.salt, (int)strlen(c.salt), c.rounds,
                                                      &key),
                  0);
        EXPECT_EQ(ToHex(key.key, 32), c.expected) << c.password << " " << c.rounds;
        EXPECT_EQ(key.keyLength, 32u);
        EXPECT_EQ(ToHex(key.IV, 16), "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a");  // IV untouched
    }
}

// As the key records call it: a 32-byte secret, a 64-byte salt, 1024 rounds.
TEST(TQX_AESEncryption, DerivesKeyFromRawSecret) {
    u8 secret[32], salt[64];
    for (int i = 0; i < 32; i++) secret[i] = (u8)i;
    for (int i = 0; i < 64; i++) salt[i] = (u8)(64 + i);
    TQX_AESKey a{}, b{};
    ASSERT_EQ(TQX_AESKeyGenerateKey(secret, salt, 64, 1024, &a), 0);
    EXPECT_EQ(ToHex(a.key, 32), "fabc708ac6d5c616052395baaa5466ff1709d35590abb8b5278183345e03e849");
    ASSERT_EQ(TQX_AESKeyGenerateKey(secret, salt, 64, 1024, &b), 0);
    // The same input gives the same key again, so nothing is carried over from the call before.
    EXPECT_EQ(0, memcmp(a.key, b.key, 32));
    // One flipped bit in the last byte has to change the key, which shows that the salt is used to
    // its end.
    salt[63] ^= 1;
    ASSERT_EQ(TQX_AESKeyGenerateKey(secret, salt, 64, 1024, &b), 0);
    EXPECT_NE(0, memcmp(a.key, b.key, 32));
    // An empty salt is allowed by PBKDF2.
    ASSERT_EQ(TQX_AESKeyGenerateKey(secret, nullptr, 0, 1024, &b), 0);
    EXPECT_EQ(ToHex(b.key, 32), "1cfd2fa3ebbafcab0eba1fd81c09bcff1e9bcb87f40d1c4c1a4de7acd822a8bc");

    // Each call has one bad argument. Zero rounds and a negative salt length are refused, unlike
    // the empty salt above.
    EXPECT_EQ(TQX_AESKeyGenerateKey(secret, salt, 64, 1024, nullptr), 1);
    EXPECT_EQ(TQX_AESKeyGenerateKey(nullptr, salt, 64, 1024, &b), 1);
    EXPECT_EQ(TQX_AESKeyGenerateKey(secret, salt, 64, 0, &b), 1);
    EXPECT_EQ(TQX_AESKeyGenerateKey(secret, salt, -1, 1024, &b), 1);
}
