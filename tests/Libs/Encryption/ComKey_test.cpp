/*
 * Checks RSA key import, export, generation, signing and encryption against a fixed 1024-bit key
 * and results that openssl computed beforehand, so no openssl program is needed at run time. Most
 * tests use a fixture that loads the private and the public half of that key into two records; the
 * others start from empty records. A record is initialized first, then filled by import or
 * generation, used, and disposed. Length arguments carry the room in and the result's length out,
 * so they are set again before a buffer is reused. The exact negative result codes are part of
 * what is checked.
 */
#include "VanuCore/Libs/Encryption/ComKey.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

// A 1024-bit key made once with `openssl genrsa -traditional 1024`, in PKCS#1 DER
// (`openssl rsa -outform DER -traditional` and `-RSAPublicKey_out`).
std::vector<u8> Fixture(const char* name) {
    std::string bytes = ReadWholeFile(std::string(VANU_SOURCE_DIR) + "/tests/fixtures/" + name);
    return std::vector<u8>(bytes.begin(), bytes.end());
}

// SHA-256("abc"), FIPS 180-4.
const char kSha256Abc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// The fixture key's signature of SHA-256("abc"):
// openssl pkeyutl -sign -pkeyopt rsa_padding_mode:pkcs1 (no digest name: no DigestInfo).
const char kSignatureAbc[] =
    "3d6b2f25956e7758bcb436489653238be46a3ab2995066df0683a14f3c70ae30c64d2a94777a84b4e315898fb4cda047"
    "704990fc9460612b35d5e9271983de03ecea8e7f9bee55cf2d3520648387ba14b9c9b474847e1ae2980bb5427cc4d7c9"
    "e8d01d2f2e45e3fe686b6bab41395e7af446d8e482cfd73715bea3f56d4f58b7";
// The same with -pkeyopt digest:sha256, i.e. with a DigestInfo: must not verify here.
const char kSignatureAbcDigestInfo[] =
    "454121241d522d5e240d73bfbe3e484f80ea689b4654f26ba266d8c8c07daf301ce6db4210e0cda16b305f0faa0d030e"
    "8cba82e025a0011f1fa54b79b610708c7c85d9f1b8901bcac59b155e0ed4e44e453546955f88f3030570592588dd6949"
    "5bf6cc1a4b19263d4b7b7cf45e49349c3a711ef0e0f9c4eeef4d745ea158d8d4";
// "The quick brown fox jumps over the lazy dog" encrypted to the fixture key by
// openssl pkeyutl -encrypt -pkeyopt rsa_padding_mode:pkcs1.
const char kFoxCipher[] =
    "6f2f15a4e27db94ac80bb5ff11d764a30d200713a520d88373e962bd71cd6fd110c9c57488f9893da08a6773e3eaf04d"
    "db889e0b69d7873b60bdac670e98bde5550e0be8826237faf460a76e5dfc4a60dfe2d945ea5de2dd1c149f1951c8e6fc"
    "3aeb9a936d57a73ecc658349e2220c6bfcc3321b8867a3374d93b5708d02b52b";
const char kFox[] = "The quick brown fox jumps over the lazy dog";

// DER of a PKCS#1 RSAPublicKey from big-endian modulus and exponent bytes.
std::vector<u8> DerLength(size_t n) {
    // Lengths below 128 take one byte; longer ones take a byte that gives the number of length
    // bytes, then the value with its high byte first. So 5 gives 05, 129 gives 81 81 and 514 gives
    // 82 02 02. Two length bytes are the most written here, so n must stay below 65536.
    if (n < 0x80) return {(u8)n};
    if (n < 0x100) return {0x81, (u8)n};
    return {0x82, (u8)(n >> 8), (u8)n};
}
// DER integers are signed, so a value whose top bit is set needs a 00 in front or it would read as
// negative: 128 bytes of C5 become 129, while bytes starting with 03 stay as they are. v must not
// be empty, since its first byte is read.
std::vector<u8> DerInteger(std::vector<u8> v) {
    if (v[0] & 0x80) v.insert(v.begin(), 0x00);
    std::vector<u8> out = {0x02};
    std::vector<u8> len = DerLength(v.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), v.begin(), v.end());
    return out;
}
// The body is built first because its length goes before it. With a 128-byte modulus of C5 and a
// 129-byte exponent of 03, each INTEGER takes 132 bytes, so the SEQUENCE starts 30 82 01 08 for
// 264.
std::vector<u8> PublicKeyDer(const std::vector<u8>& modulus, const std::vector<u8>& exponent) {
    std::vector<u8> body = DerInteger(modulus), e = DerInteger(exponent);
    body.insert(body.end(), e.begin(), e.end());
    std::vector<u8> out = {0x30};
    std::vector<u8> len = DerLength(body.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// priv_ and pub_ hold the two halves of one key, so what one signs or decrypts can be checked with
// the other. They are imported anew for each test.
class ComKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        privDer_ = Fixture("rsa1024_private.der");
        pubDer_ = Fixture("rsa1024_public.der");
        // The exact sizes matter later: ToBytesResults offers buffers of 608 and 139 bytes, one
        // less than each form needs.
        ASSERT_EQ(privDer_.size(), 609u);
        ASSERT_EQ(pubDer_.size(), 140u);
        ASSERT_EQ(ComKey_Initialize(&priv_), 0);
        ASSERT_EQ(ComKey_Initialize(&pub_), 0);
        ASSERT_EQ(ComKey_FromBytes(&priv_, privDer_.data(), (int)privDer_.size()), 0);
        ASSERT_EQ(ComKey_FromBytes(&pub_, pubDer_.data(), (int)pubDer_.size()), 0);
    }
    void TearDown() override {
        ComKey_Dispose(&priv_);
        ComKey_Dispose(&pub_);
    }
    std::vector<u8> privDer_, pubDer_;
    ComKey priv_, pub_;
};

}  // namespace

TEST(ComKey, SizeTables) {
    // Index 0 is the entry for no key. The signature sizes below are the bit sizes divided by 8:
    // 1024 gives 128.
    EXPECT_EQ(ComKey_Size_Value[0], 0);
    EXPECT_EQ(ComKey_Size_Value[1], 1024);
    EXPECT_EQ(ComKey_Size_Value[2], 2048);
    EXPECT_EQ(ComKey_Sign_Size_Value[1], 128);
    EXPECT_EQ(ComKey_Sign_Size_Value[2], 256);
    EXPECT_STREQ(ComKey_Size_Pri[0], "None");
    EXPECT_STREQ(ComKey_Size_Pri[1], "1024");
    EXPECT_STREQ(ComKey_Size_Pri[2], "2048");
}

TEST(ComKey, HeapRecordIsFreedAndCleared) {
    ComKey* key = nullptr;
    ASSERT_EQ(ComKey_InitializePtr(&key), 0);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->heap, 1);
    EXPECT_EQ(key->key.type, COMKEY_TYPE_NONE);
    ComKey_DisposePtr(&key);
    EXPECT_EQ(key, nullptr);
    // The first call set the pointer to null, so this one checks that disposing again does no
    // harm.
    ComKey_DisposePtr(&key);
    EXPECT_EQ(ComKey_InitializePtr(nullptr), -1);
}

TEST(ComKey, GenerateRefusesSizeIndexesOutsideTheTable) {
    ComKey key;
    ASSERT_EQ(ComKey_Initialize(&key), 0);
    // Index 0 lies inside the table but has no key size, hence -2; an index past the end gives -1.
    // The record must still hold no key after all three refusals.
    EXPECT_EQ(ComKey_Generate(&key, 0), -2);
    EXPECT_EQ(ComKey_Generate(&key, 3), -1);
    EXPECT_EQ(ComKey_Generate(&key, 100), -1);
    EXPECT_EQ(key.key.type, COMKEY_TYPE_NONE);
    ComKey_Dispose(&key);
}

// One generation only: it is slow under emulation.
TEST(ComKey, Generated1024BitKeySignsEncryptsAndExports) {
    ComKey key, pub;
    ASSERT_EQ(ComKey_Initialize(&key), 0);
    ASSERT_EQ(ComKey_Initialize(&pub), 0);
    ASSERT_EQ(ComKey_Generate(&key, COMKEY_SIZE_1024), 0);
    EXPECT_EQ(key.key.type, COMKEY_TYPE_PRIVATE);

    u8 der[COMKEY_MAX_PRIVATE_DER];
    int n = 0;
    // The public form can be taken from a private record; this is how pub gets its key.
    ASSERT_EQ(ComKey_ToBytes(&key, COMKEY_FORM_PUBLIC, der, sizeof(der), &n), 0);
    ASSERT_EQ(n, 140);
    // SEQUENCE { INTEGER modulus (129 bytes with the sign byte), INTEGER 65537 }
    EXPECT_EQ(ToHex(der, 7), "30818902818100");
    // The exponent is the last INTEGER, 5 bytes long, so it starts at 140 - 5 = 135.
    EXPECT_EQ(ToHex(der + 135, 5), "0203010001");
    ASSERT_EQ(ComKey_FromBytes(&pub, der, n), 0);
    EXPECT_EQ(pub.key.type, COMKEY_TYPE_PUBLIC);

    // sizeof counts the closing zero, so 16 bytes are signed and encrypted, and the same 16 are
    // expected back.
    const u8 data[] = "message to sign";
    u8 sig[256];
    int sigLength = sizeof(sig);
    ASSERT_EQ(ComKey_CreateSignature(&key, data, sizeof(data), sig, &sigLength), 0);
    EXPECT_EQ(sigLength, 128);
    EXPECT_EQ(ComKey_VerifySignature(&pub, data, sizeof(data), sig, sigLength), 0);

    u8 cipher[128], plain[128];
    int c = sizeof(cipher), p = sizeof(plain);
    ASSERT_EQ(ComKey_Encrypt(&pub, data, sizeof(data), cipher, &c), 0);
    EXPECT_EQ(c, 128);
    ASSERT_EQ(ComKey_Decrypt(&key, cipher, c, plain, &p), 0);
    ASSERT_EQ(p, (int)sizeof(data));
    EXPECT_EQ(0, memcmp(plain, data, sizeof(data)));

    // A block for this key does not open under another one, and gives no length.
    std::vector<u8> otherDer = Fixture("rsa1024_private.der");
    ComKey other;
    ASSERT_EQ(ComKey_Initialize(&other), 0);
    ASSERT_EQ(ComKey_FromBytes(&other, otherDer.data(), (int)otherDer.size()), 0);
    p = sizeof(plain);
    EXPECT_EQ(ComKey_Decrypt(&other, cipher, c, plain, &p), -3);
    EXPECT_EQ(p, (int)sizeof(plain));
    ComKey_Dispose(&other);

    // The private form re-imports to the same key.
    ASSERT_EQ(ComKey_ToBytes(&key, COMKEY_FORM_PRIVATE, der, sizeof(der), &n), 0);
    ComKey again;
    ASSERT_EQ(ComKey_Initialize(&again), 0);
    ASSERT_EQ(ComKey_FromBytes(&again, der, n), 0);
    EXPECT_EQ(again.key.type, COMKEY_TYPE_PRIVATE);
    // The first signing left 128 here; this gives the full room of the buffer again.
    sigLength = sizeof(sig);
    ASSERT_EQ(ComKey_CreateSignature(&again, data, sizeof(data), sig, &sigLength), 0);
    // pub came from the first record, so this passes only if the re-imported private key belongs
    // to the same pair.
    EXPECT_EQ(ComKey_VerifySignature(&pub, data, sizeof(data), sig, sigLength), 0);

    // Generating again replaces the key.
    ASSERT_EQ(ComKey_Generate(&again, COMKEY_SIZE_1024), 0);
    sigLength = sizeof(sig);
    ASSERT_EQ(ComKey_CreateSignature(&again, data, sizeof(data), sig, &sigLength), 0);
    // The signature is well formed and of the right length, but comes from the new key, so the old
    // public key answers -6.
    EXPECT_EQ(ComKey_VerifySignature(&pub, data, sizeof(data), sig, sigLength), -6);

    ComKey_Dispose(&again);
    ComKey_Dispose(&pub);
    ComKey_Dispose(&key);
}

TEST_F(ComKeyTest, ExportsTheSamePkcs1DerAsOpenssl) {
    u8 der[COMKEY_MAX_PRIVATE_DER];
    int n = 0;
    ASSERT_EQ(ComKey_ToBytes(&priv_, COMKEY_FORM_PRIVATE, der, sizeof(der), &n), 0);
    // DER allows one encoding for given numbers, so a correct export can be compared byte for byte
    // with openssl's.
    EXPECT_EQ(std::vector<u8>(der, der + n), privDer_);
    ASSERT_EQ(ComKey_ToBytes(&priv_, COMKEY_FORM_PUBLIC, der, sizeof(der), &n), 0);
    EXPECT_EQ(std::vector<u8>(der, der + n), pubDer_);
    ASSERT_EQ(ComKey_ToBytes(&pub_, COMKEY_FORM_PUBLIC, der, sizeof(der), &n), 0);
    EXPECT_EQ(std::vector<u8>(der, der + n), pubDer_);
}

TEST_F(ComKeyTest, ToBytesResults) {
    u8 der[COMKEY_MAX_PRIVATE_DER];
    // An unlikely start value, so that the check below shows that none of the refused calls wrote
    // a length.
    int n = -7;
    // The codes differ by cause: -1 for an unknown form, -3 when the form cannot be written
    // because the private part is absent or the buffer is too small, and -2 for a record without a
    // key.
    EXPECT_EQ(ComKey_ToBytes(&priv_, 0, der, sizeof(der), &n), -1);
    EXPECT_EQ(ComKey_ToBytes(&priv_, 3, der, sizeof(der), &n), -1);
    EXPECT_EQ(ComKey_ToBytes(&pub_, COMKEY_FORM_PRIVATE, der, sizeof(der), &n), -3);
    EXPECT_EQ(ComKey_ToBytes(&priv_, COMKEY_FORM_PUBLIC, der, 139, &n), -3);
    EXPECT_EQ(ComKey_ToBytes(&priv_, COMKEY_FORM_PRIVATE, der, 608, &n), -3);
    EXPECT_EQ(n, -7);
    ComKey empty;
    ASSERT_EQ(ComKey_Initialize(&empty), 0);
    EXPECT_EQ(ComKey_ToBytes(&empty, COMKEY_FORM_PUBLIC, der, sizeof(der), &n), -2);
    ComKey_Dispose(&empty);
}

TEST_F(ComKeyTest, ImportIgnoresBytesAfterTheSequence) {
    std::vector<u8> padded = pubDer_;
    // The import must stop where the outer length says, after 140 of the 144 bytes. The last two
    // added bytes look like the start of another SEQUENCE.
    padded.insert(padded.end(), {0x00, 0xFF, 0x30, 0x03});
    ComKey key;
    ASSERT_EQ(ComKey_Initialize(&key), 0);
    ASSERT_EQ(ComKey_FromBytes(&key, padded.data(), (int)padded.size()), 0);
    EXPECT_EQ(key.key.type, COMKEY_TYPE_PUBLIC);
    u8 der[200];
    int n = 0;
    ASSERT_EQ(ComKey_ToBytes(&key, COMKEY_FORM_PUBLIC, der, sizeof(der), &n), 0);
    EXPECT_EQ(std::vector<u8>(der, der + n), pubDer_);
    ComKey_Dispose(&key);
}

TEST_F(ComKeyTest, RefusesBadDerAndThenHoldsNoKey) {
    // The header announces 137 bytes of content, but only 97 follow it.
    std::vector<u8> truncated(pubDer_.begin(), pubDer_.begin() + 100);
    std::vector<u8> badTag = pubDer_;
    // 0x31 is the tag of a SET; the rest of the key is unchanged.
    badTag[0] = 0x31;
    std::vector<u8> garbage(140, 0xA5);
    // 84 announces four length bytes, giving 4294967295 with three bytes of content behind it.
    // Added to an offset in 32 bits, such a length would wrap round and seem to fit.
    std::vector<u8> hugeLength = {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x01, 0x01};
    // Keys that would make one operation outlast the watchdog: a 4104-bit modulus,
    // and an exponent larger than the modulus.
    std::vector<u8> odd(513, 0xFF), modulus(128, 0xC5);
    // Both oversized keys are well-formed DER, so they have to be refused for their size and not
    // for their syntax.
    std::vector<u8> hugeModulus = PublicKeyDer(odd, {0x01, 0x00, 0x01});
    std::vector<u8> hugeExponent = PublicKeyDer(modulus, std::vector<u8>(129, 0x03));
    const std::vector<u8>* cases[] = {&truncated, &badTag, &garbage, &hugeLength, &hugeModulus, &hugeExponent};
    for (const auto* der : cases) {
        ComKey key;
        ASSERT_EQ(ComKey_Initialize(&key), 0);
        // A good key is loaded first, to show that a failed import drops the earlier key instead
        // of leaving it in use.
        ASSERT_EQ(ComKey_FromBytes(&key, privDer_.data(), (int)privDer_.size()), 0);
        EXPECT_EQ(ComKey_FromBytes(&key, der->data(), (int)der->size()), -1);
        EXPECT_EQ(key.key.type, COMKEY_TYPE_NONE);
        u8 out[256];
        int n = sizeof(out);
        // The contents of out do not matter, since the missing key alone must stop each call. Four
        // operations report that as -1, while ToBytes uses -2.
        EXPECT_EQ(ComKey_Encrypt(&key, out, 10, out, &n), -1);
        EXPECT_EQ(ComKey_Decrypt(&key, out, 128, out, &n), -1);
        EXPECT_EQ(ComKey_CreateSignature(&key, out, 10, out, &n), -1);
        EXPECT_EQ(ComKey_VerifySignature(&key, out, 10, out, 128), -1);
        EXPECT_EQ(ComKey_ToBytes(&key, COMKEY_FORM_PUBLIC, out, sizeof(out), &n), -2);
        ComKey_Dispose(&key);
    }
    ComKey key;
    ASSERT_EQ(ComKey_Initialize(&key), 0);
    EXPECT_EQ(ComKey_FromBytes(&key, pubDer_.data(), 0), -1);
    EXPECT_EQ(ComKey_FromBytes(&key, pubDer_.data(), -5), -1);
    EXPECT_EQ(ComKey_FromBytes(&key, nullptr, 140), -1);
    ComKey_Dispose(&key);
}

TEST_F(ComKeyTest, SignatureMatchesOpensslWithoutDigestInfo) {
    const u8 abc[] = {'a', 'b', 'c'};
    u8 sig[256];
    int n = sizeof(sig);
    ASSERT_EQ(ComKey_CreateSignature(&priv_, abc, 3, sig, &n), 0);
    ASSERT_EQ(n, 128);
    // This signature padding has no random part, so the same key and message give the same bytes,
    // and a stored openssl result can be compared directly.
    EXPECT_EQ(ToHex(sig, 128), kSignatureAbc);

    // Opened with the public exponent, the block is 00 01 FF.. 00 followed by the bare digest.
    u8 block[128];
    unsigned long blockLength = sizeof(block);
    // rsa_exptmod is the bare RSA operation of LibTomCrypt. It neither checks nor strips padding,
    // so the whole block can be looked at.
    ASSERT_EQ(rsa_exptmod(sig, 128, block, &blockLength, PK_PUBLIC, &pub_.key), CRYPT_OK);
    ASSERT_EQ(blockLength, 128u);
    // Of 128 bytes, 3 are the fixed 00, 01 and 00 and 32 the digest, which leaves 93 bytes of FF,
    // or 186 hex digits.
    std::string expected = "0001" + std::string(2 * (128 - 3 - 32), 'f') + "00" + kSha256Abc;
    EXPECT_EQ(ToHex(block, 128), expected);

    std::vector<u8> openssl = FromHex(kSignatureAbc);
    EXPECT_EQ(ComKey_VerifySignature(&pub_, abc, 3, openssl.data(), 128), 0);
    std::vector<u8> digestInfo = FromHex(kSignatureAbcDigestInfo);
    // The signature is genuine and made with the same key over the same digest, but its block
    // holds a DigestInfo before the digest, so the comparison fails with -6.
    EXPECT_EQ(ComKey_VerifySignature(&pub_, abc, 3, digestInfo.data(), 128), -6);
}

TEST_F(ComKeyTest, VerificationResults) {
    // 300 bytes are longer than the modulus and span several 64-byte SHA-256 blocks, so the
    // message has to be hashed in full. The values start again from 0 at index 256.
    std::vector<u8> data(300);
    for (size_t i = 0; i < data.size(); i++) data[i] = (u8)i;
    u8 sig[256];
    int n = sizeof(sig);
    ASSERT_EQ(ComKey_CreateSignature(&priv_, data.data(), (int)data.size(), sig, &n), 0);
    EXPECT_EQ(ComKey_VerifySignature(&pub_, data.data(), (int)data.size(), sig, n), 0);

    std::vector<u8> changed = data;
    changed[150] ^= 0x01;
    EXPECT_EQ(ComKey_VerifySignature(&pub_, changed.data(), (int)changed.size(), sig, n), -6);
    EXPECT_EQ(ComKey_VerifySignature(&pub_, data.data(), (int)data.size() - 1, sig, n), -6);
    u8 flipped[256];
    memcpy(flipped, sig, 128);
    flipped[127] ^= 0x80;
    EXPECT_EQ(ComKey_VerifySignature(&pub_, data.data(), (int)data.size(), flipped, n), -6);
    // A length other than that of the modulus gives -5, whatever the bytes are; -6 is for
    // signatures of the right length that do not match.
    EXPECT_EQ(ComKey_VerifySignature(&pub_, data.data(), (int)data.size(), sig, 127), -5);
    EXPECT_EQ(ComKey_VerifySignature(&pub_, data.data(), (int)data.size(), sig, 0), -5);
    // A value not below the modulus is no signature at all.
    std::vector<u8> ones(128, 0xFF);
    EXPECT_EQ(ComKey_VerifySignature(&pub_, data.data(), (int)data.size(), ones.data(), 128), -6);

    // Each operation wants its own kind of key.
    EXPECT_EQ(ComKey_VerifySignature(&priv_, data.data(), (int)data.size(), sig, n), -1);
    n = sizeof(sig);
    EXPECT_EQ(ComKey_CreateSignature(&pub_, data.data(), (int)data.size(), sig, &n), -1);
    // No room for the signature.
    n = 127;
    // One byte short of the 128 needed. Signing uses -5 for this too, while a key of the wrong
    // kind gives -1.
    EXPECT_EQ(ComKey_CreateSignature(&priv_, data.data(), (int)data.size(), sig, &n), -5);
    // An empty message has a signature too.
    n = sizeof(sig);
    // A null pointer is accepted together with length 0; both sides then use the digest of no
    // bytes.
    ASSERT_EQ(ComKey_CreateSignature(&priv_, nullptr, 0, sig, &n), 0);
    EXPECT_EQ(ComKey_VerifySignature(&pub_, nullptr, 0, sig, n), 0);
}

TEST_F(ComKeyTest, DecryptsOpensslCiphertext) {
    std::vector<u8> cipher = FromHex(kFoxCipher);
    u8 plain[128];
    int n = sizeof(plain);
    ASSERT_EQ(ComKey_Decrypt(&priv_, cipher.data(), (int)cipher.size(), plain, &n), 0);
    EXPECT_EQ(std::string((const char*)plain, (size_t)n), kFox);
    // Without the private part nothing decrypts.
    n = sizeof(plain);
    EXPECT_EQ(ComKey_Decrypt(&pub_, cipher.data(), (int)cipher.size(), plain, &n), -2);
    // Too little room for the plaintext.
    n = 42;
    // The sentence has 43 characters, so 42 is one too few. The length stays at 42, so it does not
    // tell the caller how much room was needed.
    EXPECT_EQ(ComKey_Decrypt(&priv_, cipher.data(), (int)cipher.size(), plain, &n), -2);
    EXPECT_EQ(n, 42);
    // A length other than the modulus length.
    n = sizeof(plain);
    EXPECT_EQ(ComKey_Decrypt(&priv_, cipher.data(), 127, plain, &n), -2);
}

TEST_F(ComKeyTest, EncryptionFitsModulusLessEleven) {
    std::vector<u8> data(118, 0x42);
    u8 cipher[256], plain[256];
    int c = sizeof(cipher);
    // 128 - 11 = 117 bytes is the most that fits, so 118 is refused even though the output buffer
    // is large enough.
    EXPECT_EQ(ComKey_Encrypt(&pub_, data.data(), 118, cipher, &c), -2);
    c = sizeof(cipher);
    ASSERT_EQ(ComKey_Encrypt(&pub_, data.data(), 117, cipher, &c), 0);
    ASSERT_EQ(c, 128);
    int p = sizeof(plain);
    ASSERT_EQ(ComKey_Decrypt(&priv_, cipher, c, plain, &p), 0);
    ASSERT_EQ(p, 117);
    EXPECT_EQ(0, memcmp(plain, data.data(), 117));
    // Random padding: the same message encrypts differently each time.
    u8 second[256];
    int c2 = sizeof(second);
    ASSERT_EQ(ComKey_Encrypt(&pub_, data.data(), 117, second, &c2), 0);
    EXPECT_NE(0, memcmp(cipher, second, 128));
    // No room for the ciphertext.
    c = 127;
    // Ten bytes fit the key easily, so this -2 comes from the output room: the ciphertext takes
    // 128 bytes however short the message.
    EXPECT_EQ(ComKey_Encrypt(&pub_, data.data(), 10, cipher, &c), -2);
}

TEST_F(ComKeyTest, DecryptOfAlteredCiphertextFailsWithoutALength) {
    std::vector<u8> cipher = FromHex(kFoxCipher);
    // The first byte stays 6f, so the number remains below the 1024-bit modulus, whose top bit is
    // set. The block can therefore be decrypted, and it is the padding that turns out wrong.
    cipher[1] ^= 0x55;
    u8 plain[128];
    int n = sizeof(plain);
    EXPECT_EQ(ComKey_Decrypt(&priv_, cipher.data(), (int)cipher.size(), plain, &n), -3);
    // The length still holds the room given, so it must not be taken for a plaintext length after
    // a failure.
    EXPECT_EQ(n, (int)sizeof(plain));
}
