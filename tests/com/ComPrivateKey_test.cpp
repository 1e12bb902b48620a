/*
 * Checks the private key record: its byte layout, locking and unlocking with a wrap key or an
 * older pass phrase file, generation, saving and loading. Most tests load key A into the shared
 * rec_ with FillRecord, put the wrap key on disk with WriteWrapKey and then call
 * ComPrivateKey_Lock, in that order. Expected records are built independently with PrivateBody and
 * WrapRecord and compared with what Serialise returns. Two things are followed throughout: the
 * stored bytes, and cachedKey, the usable key that may exist while the stored bytes stay
 * encrypted.
 */
#include "VanuCore/com/ComPrivateKey.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "VanuCore/Libs/Encryption/ComKey.h"
#include "VanuCore/Libs/Encryption/TQX_AESEncryption.h"
#include "VanuCore/com/wrap_key.h"
#include "tests/com/KeyFixtures.h"
#include "tests/support/TestSupport.h"

namespace {

// The clear private key bytes that exported and unlocked keys are compared with.
const std::vector<u8> kDerA(kKeyA1024Private, kKeyA1024Private + sizeof kKeyA1024Private);

// A private body as the layout table gives it (the IV and salt only when locked).
ByteBuilder PrivateBody(const std::string& mail, unsigned lock, unsigned bits, const std::vector<u8>& key) {
    // The fixed fields take 16 + 1 + 1 + 2 + 2 = 22 bytes. With a mail of L characters the lock
    // type is at 17 + L and the key at 22 + L. For a locked record the caller appends 16 bytes of
    // IV and 64 of salt.
    ByteBuilder b;
    b.Raw(kTestID, 16).U8(static_cast<unsigned>(mail.size())).Text(mail).U8(lock).U16(bits);
    b.U16(static_cast<unsigned>(key.size())).Raw(key.data(), key.size());
    return b;
}

// A failed export gives an empty vector, which then fails the comparison with the expected key in
// the calling test.
std::vector<u8> ExportPrivate(ComKey* k) {
    std::vector<u8> out(1300);
    int n = 0;
    if (ComKey_ToBytes(k, COMKEY_FORM_PRIVATE, out.data(), static_cast<unsigned>(out.size()), &n) != 0) return {};
    out.resize(static_cast<size_t>(n));
    return out;
}

// The base class is set up first and torn down last, because the record and the files the tests
// write by relative path depend on its folder.
class ComPrivateKeyTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        ASSERT_EQ(ComPrivateKey_Initialize(&rec_, nullptr), 0);
        // i * 7 reaches at most 217, so the 32 bytes all differ and a piece of the key found in a
        // log is no coincidence.
        for (int i = 0; i < 32; i++) wrap_[i] = static_cast<u8>(0x5A ^ (i * 7));
    }
    void TearDown() override {
        ComPrivateKey_Dispose(&rec_);
        TempFolderTest::TearDown();
    }
    // rec_ holds key A in the clear with lock type None, as the key set-up makes it.
    void FillRecord(const char* mail = "") {
        // 255 is the lock type None. Going through ComPrivateKey_FromBytes also fills cachedKey,
        // so tests that want a real unlock must drop it first.
        const std::vector<u8> golden = WrapRecord(2, PrivateBody(mail, 255, 1024, kDerA).b, 0xFAFA);
        int n = static_cast<int>(golden.size());
        ASSERT_EQ(ComPrivateKey_FromBytes(&rec_, golden.data(), &n), static_cast<int>(golden.size()));
    }
    void WriteWrapKey() { ASSERT_EQ(wrap_key_write(kTestIDText, wrap_), 0); }
    // n carries the room in, and the return value is the length written. A failure gives an empty
    // vector.
    std::vector<u8> Serialise(ComPrivateKey* k) {
        std::vector<u8> out(4096);
        int n = static_cast<int>(out.size());
        const int rc = ComPrivateKey_ToBytes(k, out.data(), &n);
        out.resize(rc > 0 ? static_cast<size_t>(rc) : 0);
        return out;
    }
    ComPrivateKey rec_;
    u8 wrap_[32];
};

TEST_F(ComPrivateKeyTest, ClearRecordsMatchLayoutAndCacheTheKey) {
    // Both 0 and 255 mean a clear key, and the value read is written back unchanged rather than
    // being unified.
    for (unsigned lock : {0u, 255u}) {
        const std::vector<u8> golden = WrapRecord(2, PrivateBody("me@example.org", lock, 1024, kDerA).b, 0xFAFA);
        // The frame adds five bytes, three ahead of the body and two CRC bytes behind it.
        ASSERT_EQ(golden.size(), 5u + 22 + 14 + kDerA.size());
        ComPrivateKey k;
        ComPrivateKey_Initialize(&k, nullptr);
        int n = static_cast<int>(golden.size());
        ASSERT_EQ(ComPrivateKey_FromBytes(&k, golden.data(), &n), static_cast<int>(golden.size()));
        EXPECT_EQ(k.lock_type, static_cast<int>(lock));
        EXPECT_EQ(ComPrivateKey_IsValid(&k), 1);
        EXPECT_EQ(ComPrivateKey_IsUnlocked(&k), 1);
        EXPECT_STREQ(k.mail, "me@example.org");
        EXPECT_EQ(ExportPrivate(k.cachedKey), kDerA);
        // This size covers the body alone, without the five frame bytes.
        EXPECT_EQ(ComPrivateKey_GetBytesSize(&k), static_cast<int>(22 + 14 + kDerA.size()));
        EXPECT_EQ(Serialise(&k), golden);
        ComPrivateKey_Dispose(&k);
    }
}

TEST_F(ComPrivateKeyTest, LockedRecordMatchesLayout) {
    ByteBuilder cipher;
    // Fill counts upwards from its start value, which makes a field read from a shifted position
    // visible. These bytes are no real ciphertext; that goes unnoticed because reading a locked
    // record does not decrypt it.
    cipher.Fill(624, 0x10);
    ByteBuilder body = PrivateBody("", 1, 2048, cipher.b);
    body.Fill(16, 0xC0).Fill(64, 0x40);
    const std::vector<u8> golden = WrapRecord(2, body.b, 0xFAFA);
    // 102 is the 22 fixed bytes with an empty mail plus 16 of IV and 64 of salt.
    ASSERT_EQ(golden.size(), 5u + 102 + 624);
    int n = static_cast<int>(golden.size());
    ASSERT_EQ(ComPrivateKey_FromBytes(&rec_, golden.data(), &n), static_cast<int>(golden.size()));
    EXPECT_EQ(rec_.lock_type, 1);
    EXPECT_EQ(rec_.keySize, 2);
    EXPECT_EQ(rec_.keyLength, 624);
    EXPECT_EQ(rec_.IV[0], 0xC0);
    // The last salt byte, 0x7F, shows that the salt was taken to its end.
    EXPECT_EQ(rec_.salt[63], 0x40 + 63);
    EXPECT_EQ(ComPrivateKey_IsUnlocked(&rec_), 0);  // nothing is decrypted while reading
    EXPECT_EQ(Serialise(&rec_), golden);
}

// Version 1 has no mail length byte, so its lock type follows the ID directly. Such a record is
// read with an empty mail and written back as version 2, one byte longer.
TEST_F(ComPrivateKeyTest, ReadsVersionOneWithoutMail) {
    ByteBuilder body;
    body.Raw(kTestID, 16).U8(255).U16(1024).U16(static_cast<unsigned>(kDerA.size())).Raw(kDerA.data(), kDerA.size());
    const std::vector<u8> v1 = WrapRecord(1, body.b, 0xFAFA);
    int n = static_cast<int>(v1.size());
    ASSERT_EQ(ComPrivateKey_FromBytes(&rec_, v1.data(), &n), static_cast<int>(v1.size()));
    EXPECT_STREQ(rec_.ID.text, kTestIDText);
    EXPECT_EQ(Serialise(&rec_), WrapRecord(2, PrivateBody("", 255, 1024, kDerA).b, 0xFAFA));
}

TEST_F(ComPrivateKeyTest, RefusesMalformedBytes) {
    // Builds a fresh record for each case, so a case has one defect and reaches the check it is
    // meant for.
    auto good = [] { return WrapRecord(2, PrivateBody("", 255, 1024, kDerA).b, 0xFAFA); };
    struct Case {
        const char* name;
        std::vector<u8> bytes;
        int expected;
    };
    std::vector<Case> cases;
    cases.push_back({"short", {2, 0, 0}, -1});
    std::vector<u8> v3 = good();
    v3[0] = 3;
    cases.push_back({"version 3", v3, -2});
    std::vector<u8> cut = good();
    // The length in the header now claims one byte more than there is.
    cut.resize(cut.size() - 1);
    cases.push_back({"N past the data", cut, -3});
    std::vector<u8> crc = good();
    // Byte 100 lies inside the key, which starts at 3 + 22 = 25. The result is -4 and not -7, so
    // the CRC is compared before the key is imported.
    crc[100] ^= 0x20;
    cases.push_back({"CRC", crc, -4});
    // WrapRecord computes a matching CRC, so this and the following cases get past that check and
    // fail on their contents.
    cases.push_back({"key size 4096", WrapRecord(2, PrivateBody("", 255, 4096, kDerA).b, 0xFAFA), -5});
    ByteBuilder big;
    big.Fill(1225, 0);
    // Lock type 1 with IV and salt present leaves the key length as the one thing to object to.
    cases.push_back({"key length 1225", WrapRecord(2, PrivateBody("", 1, 1024, big.b).Fill(80, 0).b, 0xFAFA), -6});
    ByteBuilder junk;
    junk.Fill(100, 1);
    cases.push_back({"clear key does not import", WrapRecord(2, PrivateBody("", 0, 1024, junk.b).b, 0xFAFA), -7});
    // The expected 0 stands for a refusal whose exact code is left open; the loop below then asks
    // for a negative result.
    cases.push_back({"locked without IV and salt", WrapRecord(2, PrivateBody("", 1, 1024, junk.b).b, 0xFAFA), 0});
    for (const Case& c : cases) {
        ComPrivateKey k;
        ComPrivateKey_Initialize(&k, nullptr);
        int n = static_cast<int>(c.bytes.size());
        const int rc = ComPrivateKey_FromBytes(&k, c.bytes.data(), &n);
        if (c.expected != 0) EXPECT_EQ(rc, c.expected) << c.name;
        else EXPECT_LT(rc, 0) << c.name;
        ComPrivateKey_Dispose(&k);
    }
    EXPECT_EQ(ComPrivateKey_ToBytes(&rec_, nullptr, nullptr), -1);  // no key yet
}

// Lock changes the stored record, SoftUnlock fills just the cached key, SoftLock drops that cached
// key, and Unlock turns the stored record back into a clear one.
TEST_F(ComPrivateKeyTest, LockEncryptsAndSoftUnlockKeepsStoredBytes) {
    FillRecord("x@y");
    WriteWrapKey();
    ASSERT_EQ(ComPrivateKey_Lock(&rec_), 0);
    EXPECT_EQ(rec_.lock_type, 1);
    // The padding adds 1 to 16 bytes, so a clear length that is already a multiple of 16 still
    // grows by a whole block: 608 becomes 624.
    EXPECT_EQ(rec_.keyLength, 16 * (kDerA.size() / 16 + 1));
    EXPECT_EQ(rec_.cachedKey, nullptr);
    const std::vector<u8> locked = Serialise(&rec_);
    ASSERT_EQ(locked.size(), 5u + 102 + 3 + rec_.keyLength);
    // The offset is the 3 header bytes, 16 of ID, 1 of mail length and 3 of mail, which makes 23.
    EXPECT_EQ(locked[3 + 16 + 1 + 3], 1);  // lock type byte after ID, mail length and mail
    // 32 consecutive bytes of the clear key must not turn up anywhere in the locked record.
    EXPECT_EQ(std::search(locked.begin(), locked.end(), kDerA.begin() + 8, kDerA.begin() + 40), locked.end());

    // Locking twice would encrypt the ciphertext again, so the second call is refused. It must not
    // draw a new salt either, since the stored key could then no longer be decrypted.
    EXPECT_EQ(ComPrivateKey_Lock(&rec_), -1);
    EXPECT_EQ(Serialise(&rec_), locked);  // unchanged, salt included

    // Preset to a value that is no expected result, to show that the call writes it.
    int result = 99;
    ComKey* k = ComPrivateKey_SoftUnlockEx(&rec_, &result);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(result, ComPrivateKey_Unlock_OK);
    EXPECT_EQ(ExportPrivate(k), kDerA);
    EXPECT_EQ(rec_.lock_type, 1);
    EXPECT_EQ(Serialise(&rec_), locked);
    EXPECT_EQ(ComPrivateKey_SoftUnlock(&rec_), k);  // cached

    // Drops the cached key so that Unlock has to decrypt the stored bytes.
    ComPrivateKey_SoftLock(&rec_);
    ASSERT_NE(ComPrivateKey_Unlock(&rec_), nullptr);
    EXPECT_EQ(rec_.lock_type, 0);
    EXPECT_EQ(std::vector<u8>(rec_.keyBytes, rec_.keyBytes + rec_.keyLength), kDerA);
}

// The key store rereads the file at every look-up: the same locked bytes keep the
// key unlocked from them; any other stored field drops it (the next use unlocks anew).
TEST_F(ComPrivateKeyTest, RereadingTheSameLockedBytesKeepsTheUnlockedKey) {
    FillRecord();
    WriteWrapKey();
    ASSERT_EQ(ComPrivateKey_Lock(&rec_), 0);
    const std::vector<u8> locked = Serialise(&rec_);
    // Body offsets: ID 0, mail length 16, lock 17, bits 18, K 20, key 22, IV 22 + K, salt 38 + K.
    const size_t k = rec_.keyLength;
    struct Case {
        const char* name;
        // The offsets count from the start of the body and hold for an empty mail.
        size_t bodyOffset;  // the byte changed; SIZE_MAX: none
        bool keeps;
    } cases[] = {
        {"same bytes", SIZE_MAX, true},
        {"key byte", 22 + 5, false},
        {"IV byte", 22 + k + 3, false},
        {"salt byte", 38 + k + 60, false},
        {"ID byte", 2, false},
    };
    for (const Case& c : cases) {
        // The case before may have left a key in the cache. Dropping it makes SoftUnlock decrypt
        // the original bytes for this case.
        ComPrivateKey_SoftLock(&rec_);
        int n = static_cast<int>(locked.size());
        ASSERT_GT(ComPrivateKey_FromBytes(&rec_, locked.data(), &n), 0);
        ComKey* unlocked = ComPrivateKey_SoftUnlock(&rec_);
        ASSERT_NE(unlocked, nullptr) << c.name;
        // Strips the frame so that WrapRecord can add one with a fresh CRC. With the old CRC a
        // changed byte would be refused while reading and the cache rule would not be reached.
        std::vector<u8> body(locked.begin() + 3, locked.end() - 2);
        if (c.bodyOffset != SIZE_MAX) body[c.bodyOffset] ^= 0x01;
        const std::vector<u8> reread = WrapRecord(2, body, 0xFAFA);
        n = static_cast<int>(reread.size());
        ASSERT_GT(ComPrivateKey_FromBytes(&rec_, reread.data(), &n), 0) << c.name;
        EXPECT_EQ(rec_.cachedKey != nullptr, c.keeps) << c.name;
        if (c.keeps) {
            // The same pointer shows that the key was kept and not unlocked a second time. After a
            // dropped key the old pointer is stale, so it is compared in this branch alone.
            EXPECT_EQ(rec_.cachedKey, unlocked) << c.name;
        }
    }
}

// The caller has to tell a secret that does not fit from one that is absent and from one that
// could not be read, because the same null key is returned for all three.
TEST_F(ComPrivateKeyTest, UnlockTellsWrongKeyFromMissingSecretAndIOFault) {
    FillRecord();
    WriteWrapKey();
    ASSERT_EQ(ComPrivateKey_Lock(&rec_), 0);
    const std::vector<u8> locked = Serialise(&rec_);
    const std::string keyPath = std::string(kTestIDText) + ".key";

    struct Case {
        const char* name;
        void (*prepare)(const std::string& keyPath);
        int expected;
    };
    const Case cases[] = {
        {"wrong wrap key",
         [](const std::string& p) {
             // The right size but other bytes, so the failure comes from decrypting and not from
             // the file.
             u8 other[32];
             memset(other, 0x33, sizeof other);
             ASSERT_EQ(wrap_key_write(kTestIDText, other), 0);
             (void)p;
         },
         ComPrivateKey_Unlock_Rejected},
        {"wrap key of the wrong size", [](const std::string& p) { ASSERT_TRUE(WriteWholeFile(p, "short")); },
         ComPrivateKey_Unlock_Rejected},
        {"no wrap key and no pass phrase", [](const std::string& p) { unlink(p.c_str()); },
         ComPrivateKey_Unlock_NoSecret},
        {"wrap key cannot be opened",
         [](const std::string& p) {
             unlink(p.c_str());
             // A link to itself makes opening fail with ELOOP rather than with a missing file, and
             // unlike permission bits this also works for root. The name has to be free first, or
             // symlink itself would fail.
             ASSERT_EQ(symlink(p.c_str(), p.c_str()), 0);
         },
         ComPrivateKey_Unlock_Failed},
    };
    for (const Case& c : cases) {
        // Removes what the previous case left under this name before a proper wrap key is written.
        unlink(keyPath.c_str());
        WriteWrapKey();
        c.prepare(keyPath);
        ComPrivateKey k;
        ComPrivateKey_Initialize(&k, nullptr);
        int n = static_cast<int>(locked.size());
        ASSERT_GT(ComPrivateKey_FromBytes(&k, locked.data(), &n), 0);
        int result = 0;
        EXPECT_EQ(ComPrivateKey_SoftUnlockEx(&k, &result), nullptr) << c.name;
        EXPECT_EQ(result, c.expected) << c.name;
        EXPECT_EQ(ComPrivateKey_SoftUnlock(&k), nullptr) << c.name;
        // A failed unlock must leave the stored record as it was, so that a later attempt with the
        // right secret can still work.
        EXPECT_EQ(Serialise(&k), locked) << c.name;
        ComPrivateKey_Dispose(&k);
    }
    // A record without a key has a result of its own, separate from a missing secret.
    ComPrivateKey fresh;
    ComPrivateKey_Initialize(&fresh, nullptr);
    int result = 0;
    EXPECT_EQ(ComPrivateKey_SoftUnlockEx(&fresh, &result), nullptr);
    EXPECT_EQ(result, ComPrivateKey_Unlock_NoKey);
    ComPrivateKey_Dispose(&fresh);
}

TEST_F(ComPrivateKeyTest, LegacyPassphraseFileUnlocksWithItsLineEnd) {
    FillRecord();
    // The line end is part of the secret: the key is derived from the text of the file exactly as
    // it stands.
    const char passphrase[] = "Tr0ub4dor&3\n";
    // Lock as an older device did: the key derived from the pass phrase text.
    for (int i = 0; i < 64; i++) rec_.salt[i] = static_cast<u8>(i * 3);
    for (int i = 0; i < 16; i++) rec_.IV[i] = static_cast<u8>(0xF0 - i);
    TQX_AESKey aes;
    // Salt length and round count go into the derived key, so unlocking must use the same 64 bytes
    // and 1024 rounds to get this key again.
    ASSERT_EQ(TQX_AESKeyGenerateKeyFromPassphrase(passphrase, rec_.salt, 64, 1024, &aes), 0);
    // Encryption has to run with the IV stored in the record, since unlocking takes it from there.
    memcpy(aes.IV, rec_.IV, 16);
    u8 cipher[1300];
    // Holds the room on entry and the padded ciphertext length afterwards.
    int cipherLength = sizeof cipher;
    ASSERT_EQ(TQX_AESEncryption_QuickEncrypt(&aes, kDerA.data(), static_cast<int>(kDerA.size()), cipher, &cipherLength), 0);
    memcpy(rec_.keyBytes, cipher, static_cast<size_t>(cipherLength));
    rec_.keyLength = static_cast<u16>(cipherLength);
    rec_.lock_type = COMPRIVATEKEY_LOCK_AES_256_CBC;
    // FillRecord left the clear key in the cache. Without this call SoftUnlockEx could return it
    // without looking at the pass phrase file.
    ComPrivateKey_SoftLock(&rec_);

    const std::string pwd = std::string(kTestIDText) + ".pwd";
    ASSERT_TRUE(WriteWholeFile(pwd, "Tr0ub4dor&3"));  // without the line end: another secret
    int result = 0;
    EXPECT_EQ(ComPrivateKey_SoftUnlockEx(&rec_, &result), nullptr);
    EXPECT_EQ(result, ComPrivateKey_Unlock_Rejected);
    // The record is the same as in the failed attempt; the one added character in the file makes
    // the difference.
    ASSERT_TRUE(WriteWholeFile(pwd, passphrase));
    ComKey* k = ComPrivateKey_SoftUnlockEx(&rec_, &result);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(ExportPrivate(k), kDerA);
}

// Takes the record through printing, locking, unlocking, a failed unlock and saving, and then
// looks for the secrets in everything that was written to stdout.
TEST_F(ComPrivateKeyTest, NoSecretReachesTheLog) {
    FillRecord();
    WriteWrapKey();
    const std::string pwdText = "legacy-secret-7731";
    ASSERT_TRUE(WriteWholeFile(std::string(kTestIDText) + ".pwd", pwdText));
    testing::internal::CaptureStdout();
    ComPrivateKey_Printf(nullptr, &rec_);
    ASSERT_EQ(ComPrivateKey_Lock(&rec_), 0);
    ComPrivateKey_Printf("locked", &rec_);
    ASSERT_NE(ComPrivateKey_SoftUnlock(&rec_), nullptr);
    ComPrivateKey_SoftLock(&rec_);
    // With the wrap key gone the pass phrase file is tried. The record was not locked with it, so
    // the unlock fails and writes its message.
    unlink((std::string(kTestIDText) + ".key").c_str());
    EXPECT_EQ(ComPrivateKey_SoftUnlock(&rec_), nullptr);  // tries the pass phrase
    ASSERT_EQ(ComPrivateKey_Save(&rec_), 0);
    const std::string log = testing::internal::GetCapturedStdout();
    // Shows that log output was really captured; with an empty log the absence checks below would
    // pass without proving anything.
    EXPECT_NE(log.find("Failed to unlock private key"), std::string::npos);
    EXPECT_EQ(log.find(ToHex(wrap_, 32)), std::string::npos);
    // A prefix of eight bytes also finds a log line that prints a shortened key.
    EXPECT_EQ(log.find(ToHex(wrap_, 8)), std::string::npos);
    EXPECT_EQ(log.find(std::string(reinterpret_cast<const char*>(wrap_), 8)), std::string::npos);
    EXPECT_EQ(log.find(pwdText), std::string::npos);
    EXPECT_EQ(log.find(ToHex(kDerA.data() + 20, 24)), std::string::npos);  // the clear key
}

TEST_F(ComPrivateKeyTest, GenerateExportAndSaveWithOwnerOnlyModes) {
    // The size index is 1 for 1024 bits or 2 for 2048. Too large and zero are refused with
    // different codes.
    ASSERT_EQ(ComPrivateKey_Generate(&rec_, 3, nullptr), -1);
    ASSERT_EQ(ComPrivateKey_Generate(&rec_, 0, nullptr), -3);
    ASSERT_EQ(ComPrivateKey_Generate(&rec_, 1, kTestIDText), 0);
    EXPECT_EQ(rec_.keySize, 1);
    EXPECT_EQ(rec_.lock_type, COMPRIVATEKEY_LOCK_NONE);
    EXPECT_STREQ(rec_.ID.text, kTestIDText);
    ComPublicKey pub;
    ComPublicKey_Initialize(&pub, nullptr);
    ASSERT_EQ(ComPrivateKey_ExportPublicKey(&rec_, &pub), 0);
    // For 1024 bits the public key takes 3 bytes of sequence header, 3 + 129 for the modulus with
    // its leading zero, and 5 for the exponent, 140 in all.
    EXPECT_EQ(pub.keyLength, 140);
    EXPECT_EQ(pub.keySize, 1);
    EXPECT_STREQ(pub.ID.text, kTestIDText);
    ComPublicKey_Dispose(&pub);

    // The wrap key has to be on disk before Lock, which encrypts with it.
    WriteWrapKey();
    ASSERT_EQ(ComPrivateKey_Lock(&rec_), 0);
    ASSERT_EQ(ComPrivateKey_Save(&rec_), 0);
    const std::string path = std::string("certs/") + kTestIDText + ".private";
    struct stat st;
    ASSERT_EQ(stat("certs", &st), 0);
    // The mask removes the file type bits. The folder and the file must give no rights to group or
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::vector<u8> bytes = Serialise(&rec_);
    EXPECT_EQ(ReadWholeFile(path), std::string(bytes.begin(), bytes.end()));

    ComPrivateKey loaded;
    // With an ID, Initialize also loads the saved file and returns 1. With null it returns 0 and
    // leaves the record without a key, and an ID that is not well formed gives -2.
    EXPECT_EQ(ComPrivateKey_Initialize(&loaded, kTestIDText), 1);
    EXPECT_EQ(Serialise(&loaded), bytes);
    EXPECT_NE(ComPrivateKey_SoftUnlock(&loaded), nullptr);
    ComPrivateKey_Dispose(&loaded);

    // A private file that does not parse stays where it is: the core decides.
    ASSERT_TRUE(WriteWholeFile(path, "broken"));
    // The null argument makes the record's own ID name the file. Contents that do not parse give
    // -5, while an empty or an oversized file gives -2.
    EXPECT_EQ(ComPrivateKey_LoadFromFile(&rec_, nullptr), -5);
    EXPECT_EQ(ReadWholeFile(path), "broken");
    ASSERT_TRUE(WriteWholeFile(path, ""));
    EXPECT_EQ(ComPrivateKey_LoadFromFile(&rec_, nullptr), -2);
    ASSERT_TRUE(WriteWholeFile(path, std::string(100000, 'z')));
    EXPECT_EQ(ComPrivateKey_LoadFromFile(&rec_, nullptr), -2);
    EXPECT_EQ(ComPrivateKey_Initialize(&loaded, "nope"), -2);
    ComPrivateKey_Dispose(&loaded);
}

TEST_F(ComPrivateKeyTest, BufferFormsChainRecords) {
    FillRecord();
    Buffer b;
    // Eight bytes are far too few for a record, so writing has to grow the buffer.
    ASSERT_EQ(Buffer_Allocate(&b, 8, 1), 0);
    int size = 0;
    ASSERT_EQ(ComPrivateKey_ToBuffer(&rec_, &b, &size), 0);
    // 27 is the five frame bytes plus the 22 fixed body bytes; the mail is empty.
    EXPECT_EQ(size, static_cast<int>(27 + kDerA.size()));
    ASSERT_EQ(ComPrivateKey_ToBuffer(&rec_, &b, nullptr), 0);
    ComPrivateKey back;
    ComPrivateKey_Initialize(&back, nullptr);
    // One call consumes exactly one record, so the second call finds the next one and replaces
    // what the first put into back.
    ASSERT_EQ(ComPrivateKey_FromBuffer(&back, &b), 0);
    ASSERT_EQ(ComPrivateKey_FromBuffer(&back, &b), 0);
    EXPECT_EQ(b.unread, 0u);
    // An exhausted buffer gives an error, which ends a loop over chained records.
    EXPECT_EQ(ComPrivateKey_FromBuffer(&back, &b), -1);
    ComPrivateKey_Dispose(&back);
    Buffer_Free(&b);
}

TEST(ComPrivateKeyPassphrase, UsesTheSetWithoutItsLastCharacter) {
    const std::string set = ComPrivateKey_CharacterSet;
    // 88 of the 89 characters are in use; the last one is not drawn.
    ASSERT_EQ(set.size(), 89u);
    for (char c : std::string("\"%\\`~ ")) EXPECT_EQ(set.find(c), std::string::npos);
    // With 8192 characters, a last character drawn as often as the others would turn up about 92
    // times, so leaving it out cannot pass by chance.
    char text[8192];
    ComPrivateKey_GeneratePassphrase(text, sizeof text);
    // The whole array is checked by its size. A terminating zero would fail the test, so the text
    // fills the given length completely and a caller that needs a C string has to terminate it
    // itself.
    std::string seen(text, sizeof text);
    for (char c : seen) EXPECT_NE(set.substr(0, 88).find(c), std::string::npos);
}

}  // namespace
