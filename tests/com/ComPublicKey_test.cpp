/*
 * Tests the binary form of a public key record and what is built on it: signing, verifying,
 * chaining in a Buffer, saving and looking up by mail. Expected records are put together by hand
 * with UnsignedBody and WrapRecord, so a mistake shared by the writer and the reader still shows.
 * Many tests fill rec_ from such bytes, act on it and read the result into back_. Some read into
 * back_ more than once, because a read has to replace whatever the record held before.
 */
#include "VanuCore/com/ComPublicKey.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "VanuCore/Libs/CRC.h"
#include "VanuCore/Libs/Encryption/ComKey.h"
#include "tests/com/KeyFixtures.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr u64 kExpires = 0x0000018c2f6a1b00ull;

std::vector<u8> Der(const unsigned char* p, size_t n) { return std::vector<u8>(p, p + n); }

// An unsigned version-2 body as the layout table gives it.
ByteBuilder UnsignedBody(const std::string& mail, const std::vector<u8>& der, unsigned bits) {
    // The body stops before the signer key size, so the caller ends it: U16(0) for an unsigned
    // record, or size, signer ID and signature for a signed one. Key A without mail gives 16 + 1 +
    // 8 + 2 + 2 + 140 = 169 bytes, and 171 with the closing zero.
    ByteBuilder b;
    b.Raw(kTestID, 16).U8(static_cast<unsigned>(mail.size())).Text(mail).U64(kExpires).U16(bits);
    b.U16(static_cast<unsigned>(der.size())).Raw(der.data(), der.size());
    return b;
}

// Gives each test two records without a key: rec_ is mostly the one written or signed, back_ the
// one read into. A null ID makes Initialize return 0 with nothing loaded.
class ComPublicKeyTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        ASSERT_EQ(ComPublicKey_Initialize(&rec_, nullptr), 0);
        ASSERT_EQ(ComPublicKey_Initialize(&back_, nullptr), 0);
    }
    void TearDown() override {
        ComPublicKey_Dispose(&rec_);
        ComPublicKey_Dispose(&back_);
        TempFolderTest::TearDown();
    }
    // rec_ holds key A with the test ID, as a read record would.
    void FillRecord(const char* mail = "") {
        // Going through FromBytes instead of setting fields also imports the key, without which
        // ToBytes refuses the record.
        std::vector<u8> golden = WrapRecord(2, UnsignedBody(mail, Der(kKeyA1024Public, 140), 1024).U16(0).b, 0xAFAF);
        int n = static_cast<int>(golden.size());
        ASSERT_EQ(ComPublicKey_FromBytes(&rec_, golden.data(), &n), static_cast<int>(golden.size()));
    }
    std::vector<u8> Serialise(ComPublicKey* k) {
        std::vector<u8> out(4096);
        int n = static_cast<int>(out.size());
        const int rc = ComPublicKey_ToBytes(k, out.data(), &n);
        out.resize(rc > 0 ? static_cast<size_t>(rc) : 0);
        return out;
    }
    ComPublicKey rec_;
    ComPublicKey back_;
};

TEST(ComKeyRecordCrc, SeedsGiveTheirCheckValues) {
    struct Case {
        u16 seed;
        const char* text;
        u16 expected;
    };
    const Case cases[] = {
        {0xAFAF, "123456789", 0xA700}, {0xFAFA, "123456789", 0x7012},
        {0xAFAF, "abc", 0x8E21},       {0xFAFA, "abc", 0xD820},
    };
    for (const Case& c : cases) {
        // The library routine and the test helper are held to the same fixed values, because a
        // later test rebuilds a record's checksum with the helper.
        EXPECT_EQ(crc16(c.seed, c.text, strlen(c.text)), c.expected) << c.text;
        EXPECT_EQ(TestCrc16(c.seed, reinterpret_cast<const u8*>(c.text), strlen(c.text)), c.expected);
    }
}

TEST_F(ComPublicKeyTest, UnsignedRecordMatchesLayoutAndReadsBack) {
    // back_ is not reset between rounds, so the second read also has to replace the mail and key
    // of the first.
    for (const std::string mail : {"", "ops@example.org"}) {
        const std::vector<u8> der = Der(kKeyA1024Public, 140);
        const std::vector<u8> golden = WrapRecord(2, UnsignedBody(mail, der, 1024).U16(0).b, 0xAFAF);
        ASSERT_EQ(golden.size(), 176u + mail.size());
        FillRecord(mail.c_str());
        EXPECT_EQ(ComPublicKey_GetBytesSize(&rec_), static_cast<int>(171 + mail.size()));
        EXPECT_EQ(ToHex(Serialise(&rec_).data(), golden.size()), ToHex(golden.data(), golden.size()));

        // n holds the bytes available going in and the bytes used coming out. With empty mail it
        // goes from 183 to 176, which lets a caller find the next record.
        int n = static_cast<int>(golden.size()) + 7;  // trailing bytes are not consumed
        std::vector<u8> more = golden;
        more.resize(golden.size() + 7, 0xEE);
        ASSERT_EQ(ComPublicKey_FromBytes(&back_, more.data(), &n), static_cast<int>(golden.size()));
        EXPECT_EQ(n, static_cast<int>(golden.size()));
        EXPECT_STREQ(back_.ID.text, kTestIDText);
        EXPECT_EQ(back_.mail, mail);
        EXPECT_EQ(back_.expires, kExpires);
        // keySize counts units of 1024 bits, while keyLength is the length of the DER form in
        // bytes.
        EXPECT_EQ(back_.keySize, 1);
        EXPECT_EQ(back_.keyLength, 140);
        EXPECT_EQ(back_.isSigned + back_.isVerified + back_.isSelfSigned, 0);
        EXPECT_EQ(ComPublicKey_IsValid(&back_), 1);
        u8 exported[300];
        int len = 0;
        ASSERT_EQ(ComKey_ToBytes(back_.key, COMKEY_FORM_PUBLIC, exported, sizeof exported, &len), 0);
        EXPECT_EQ(std::vector<u8>(exported, exported + len), der);
    }
}

TEST_F(ComPublicKeyTest, SignedRecordMatchesLayout) {
    FillRecord();
    const u8 signer[16] = {0xa0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // Setting the signature fields by hand lets the layout be compared without a real signature.
    // signatureSize 2 means 2 * 128 = 256 bytes and is written as 2048 bits.
    uuid_Set(&rec_.signerID, signer);
    rec_.isSigned = 1;
    rec_.signatureSize = 2;
    for (int i = 0; i < 256; i++) rec_.signature[i] = static_cast<u8>(255 - i);
    ByteBuilder body = UnsignedBody("", Der(kKeyA1024Public, 140), 1024);
    body.U16(2048).Raw(signer, 16).Raw(rec_.signature, 256);
    const std::vector<u8> golden = WrapRecord(2, body.b, 0xAFAF);
    EXPECT_EQ(ComPublicKey_GetBytesSize(&rec_), 171 + 16 + 256);
    EXPECT_EQ(ToHex(Serialise(&rec_).data(), golden.size()), ToHex(golden.data(), golden.size()));

    int n = static_cast<int>(golden.size());
    ASSERT_EQ(ComPublicKey_FromBytes(&back_, golden.data(), &n), static_cast<int>(golden.size()));
    EXPECT_EQ(back_.isSigned, 1);
    EXPECT_EQ(back_.isVerified, 0);  // another signer: not checked while reading
    EXPECT_EQ(back_.signatureSize, 2);
    EXPECT_EQ(memcmp(back_.signature, rec_.signature, 256), 0);
    EXPECT_EQ(uuid_Compare(&back_.signerID, signer), 0);

    // The same record read again without its signature is unsigned.
    const std::vector<u8> unsignedRecord = WrapRecord(2, UnsignedBody("", Der(kKeyA1024Public, 140), 1024).U16(0).b, 0xAFAF);
    // back_ still holds the signature read above. Unless this read clears it, GetBytesSize would
    // go on answering 443.
    n = static_cast<int>(unsignedRecord.size());
    ASSERT_GT(ComPublicKey_FromBytes(&back_, unsignedRecord.data(), &n), 0);
    EXPECT_EQ(back_.isSigned, 0);
    EXPECT_EQ(back_.signatureSize, 0);
    EXPECT_EQ(ComPublicKey_GetBytesSize(&back_), 171);
}

TEST_F(ComPublicKeyTest, ReadsVersionOneWithoutMail) {
    const std::vector<u8> der = Der(kKeyA1024Public, 140);
    ByteBuilder body;
    // Version 1 has no mail length byte, so the expiry follows the ID directly and the body is 170
    // bytes instead of 171.
    body.Raw(kTestID, 16).U64(kExpires).U16(1024).U16(140).Raw(der.data(), der.size()).U16(0);
    const std::vector<u8> v1 = WrapRecord(1, body.b, 0xAFAF);
    int n = static_cast<int>(v1.size());
    ASSERT_EQ(ComPublicKey_FromBytes(&back_, v1.data(), &n), static_cast<int>(v1.size()));
    EXPECT_STREQ(back_.ID.text, kTestIDText);
    EXPECT_EQ(back_.expires, kExpires);
    // Written back it is version 2 with an empty mail.
    const std::vector<u8> v2 = WrapRecord(2, UnsignedBody("", der, 1024).U16(0).b, 0xAFAF);
    EXPECT_EQ(Serialise(&back_), v2);
}

TEST_F(ComPublicKeyTest, RefusesMalformedBytes) {
    const std::vector<u8> der = Der(kKeyA1024Public, 140);
    auto good = [&] { return WrapRecord(2, UnsignedBody("", der, 1024).U16(0).b, 0xAFAF); };
    struct Case {
        const char* name;
        std::vector<u8> bytes;
        // Zero stands for any negative code: where a length runs past the body, the refusal
        // matters and not which check makes it.
        int expected;
    };
    std::vector<Case> cases;
    cases.push_back({"short", {2, 0, 0, 0}, -1});
    std::vector<u8> v0 = good();
    v0[0] = 0;
    cases.push_back({"version 0", v0, -2});
    std::vector<u8> v3 = good();
    v3[0] = 3;
    cases.push_back({"version 3", v3, -2});
    std::vector<u8> cut = good();
    // The length field still claims 171 body bytes, so 176 bytes are needed and only 175 are
    // there.
    cut.pop_back();
    cases.push_back({"N past the data", cut, -3});
    std::vector<u8> crc = good();
    crc[40] ^= 0x01;
    cases.push_back({"CRC", crc, -4});
    // From here on the checksum is made over the altered body, so the record passes that test and
    // reaches the check the case is about.
    cases.push_back({"key size 512", WrapRecord(2, UnsignedBody("", der, 512).U16(0).b, 0xAFAF), -5});
    std::vector<u8> badDer = der;
    badDer[0] = 0x31;
    cases.push_back({"key import", WrapRecord(2, UnsignedBody("", badDer, 1024).U16(0).b, 0xAFAF), -7});
    cases.push_back({"signer size 4096", WrapRecord(2, UnsignedBody("", der, 1024).U16(4096).b, 0xAFAF), -8});
    // Lengths that would carry a field past the body.
    ByteBuilder longKey;
    // Claims 400 key bytes where 142 are left in the body.
    longKey.Raw(kTestID, 16).U8(0).U64(kExpires).U16(1024).U16(400).Raw(der.data(), der.size()).U16(0);
    cases.push_back({"key length past body", WrapRecord(2, longKey.b, 0xAFAF), 0});
    ByteBuilder longMail;
    longMail.Raw(kTestID, 16).U8(60).Text("abc");
    cases.push_back({"mail past body", WrapRecord(2, longMail.b, 0xAFAF), 0});
    // A 1024-bit signer needs 16 ID bytes and 128 signature bytes, but only 20 follow.
    cases.push_back({"signature past body",
                     WrapRecord(2, UnsignedBody("", der, 1024).U16(1024).Fill(20, 0).b, 0xAFAF), 0});
    for (const Case& c : cases) {
        ComPublicKey k;
        ComPublicKey_Initialize(&k, nullptr);
        int n = static_cast<int>(c.bytes.size());
        const int rc = ComPublicKey_FromBytes(&k, c.bytes.data(), &n);
        if (c.expected != 0) EXPECT_EQ(rc, c.expected) << c.name;
        else EXPECT_LT(rc, 0) << c.name;
        ComPublicKey_Dispose(&k);
    }
}

TEST_F(ComPublicKeyTest, OverlongMailIsSkippedAndLeftEmpty) {
    const std::vector<u8> der = Der(kKeyA1024Public, 140);
    ByteBuilder body;
    // Mail holds at most 64 characters. The 70 bytes must still be stepped over in full, or the
    // expiry would be read from the letters.
    body.Raw(kTestID, 16).U8(70).Fill(70, 'a').U64(kExpires).U16(1024).U16(140).Raw(der.data(), der.size()).U16(0);
    const std::vector<u8> bytes = WrapRecord(2, body.b, 0xAFAF);
    // Starting with an old mail shows that the read clears the field and does not just leave it
    // alone.
    ComPublicKey_SetMail(&back_, "old@example.org");
    int n = static_cast<int>(bytes.size());
    ASSERT_EQ(ComPublicKey_FromBytes(&back_, bytes.data(), &n), static_cast<int>(bytes.size()));
    EXPECT_STREQ(back_.mail, "");
    EXPECT_EQ(back_.expires, kExpires);
    EXPECT_EQ(ComPublicKey_SetMail(&back_, std::string(65, 'm').c_str()), -1);
    EXPECT_EQ(ComPublicKey_SetMail(&back_, std::string(64, 'm').c_str()), 0);
}

TEST_F(ComPublicKeyTest, ToBytesChecksKeyAndCapacity) {
    EXPECT_EQ(ComPublicKey_ToBytes(&rec_, nullptr, nullptr), -1);  // no key yet
    FillRecord();
    u8 small[175];
    int n = sizeof small;
    EXPECT_EQ(ComPublicKey_ToBytes(&rec_, small, &n), -3);
}

TEST_F(ComPublicKeyTest, SignAndVerifyWithRealKeys) {
    FillRecord();
    ComKey* signer = nullptr;
    ComKey* signerPublic = nullptr;
    ASSERT_EQ(ComKey_InitializePtr(&signer), 0);
    ASSERT_EQ(ComKey_InitializePtr(&signerPublic), 0);
    ASSERT_EQ(ComKey_FromBytes(signer, kKeyB2048Private, sizeof kKeyB2048Private), 0);
    ASSERT_EQ(ComKey_FromBytes(signerPublic, kKeyB2048Public, sizeof kKeyB2048Public), 0);
    const u8 signerID[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    ASSERT_EQ(ComPublicKey_Sign(&rec_, kExpires + 1, signerID, signer), 0);
    EXPECT_EQ(rec_.signatureSize, 2);
    EXPECT_EQ(rec_.isSelfSigned, 0);
    const std::vector<u8> bytes = Serialise(&rec_);
    ASSERT_EQ(bytes.size(), 176u + 16 + 256);
    // Offset 172 is 3 envelope bytes plus the 169 body bytes before the signer size, which is
    // stored high byte first.
    EXPECT_EQ((bytes[172] << 8) | bytes[173], 2048);  // signer key size after the key
    EXPECT_EQ(memcmp(&bytes[174], signerID, 16), 0);

    EXPECT_EQ(ComPublicKey_Verify(&rec_, signerPublic), 0);
    EXPECT_EQ(rec_.isVerified, 1);
    rec_.expires++;  // covered by the signature
    EXPECT_EQ(ComPublicKey_Verify(&rec_, signerPublic), -6);
    ComPublicKey_Dispose(&back_);
    ComPublicKey_Initialize(&back_, nullptr);
    EXPECT_EQ(ComPublicKey_Verify(&back_, signerPublic), -1);
    ComKey_DisposePtr(&signer);
    ComKey_DisposePtr(&signerPublic);
}

TEST_F(ComPublicKeyTest, SelfSignedRecordReadsBackVerified) {
    FillRecord();
    ComKey* own = nullptr;
    ASSERT_EQ(ComKey_InitializePtr(&own), 0);
    ASSERT_EQ(ComKey_FromBytes(own, kKeyA1024Private, sizeof kKeyA1024Private), 0);
    // Signing with the record's own ID and private key makes it self-signed. Such a record carries
    // the key that checks it, so a read can verify it without any other key.
    ASSERT_EQ(ComPublicKey_Sign(&rec_, kExpires, kTestID, own), 0);
    EXPECT_EQ(rec_.signatureSize, 1);
    EXPECT_EQ(rec_.isSelfSigned, 1);
    const std::vector<u8> bytes = Serialise(&rec_);
    ASSERT_EQ(bytes.size(), 176u + 16 + 128);
    int n = static_cast<int>(bytes.size());
    ASSERT_EQ(ComPublicKey_FromBytes(&back_, bytes.data(), &n), static_cast<int>(bytes.size()));
    EXPECT_EQ(back_.isSigned, 1);
    EXPECT_EQ(back_.isVerified, 1);
    EXPECT_EQ(back_.isSelfSigned, 1);

    // A self-signed record whose signature does not match is read but not trusted.
    std::vector<u8> forged = bytes;
    // The last two bytes are the checksum, so this is the last byte of the signature.
    forged[bytes.size() - 3] ^= 0x80;
    // The checksum is renewed over the body, leaving out 3 bytes in front and 2 behind, so the
    // record passes it and only the signature is wrong. back_ was verified by the read before, so
    // its flags have to be cleared as well.
    const u16 crc = TestCrc16(0xAFAF, &forged[3], forged.size() - 5);
    forged[forged.size() - 2] = static_cast<u8>(crc >> 8);
    forged[forged.size() - 1] = static_cast<u8>(crc);
    n = static_cast<int>(forged.size());
    ASSERT_GT(ComPublicKey_FromBytes(&back_, forged.data(), &n), 0);
    EXPECT_EQ(back_.isSigned, 1);
    EXPECT_EQ(back_.isVerified, 0);
    EXPECT_EQ(back_.isSelfSigned, 0);
    ComKey_DisposePtr(&own);
}

TEST_F(ComPublicKeyTest, BufferFormsChainRecords) {
    FillRecord("a@b");
    Buffer b;
    // A record with this mail takes 176 + 3 = 179 bytes, so ToBuffer has to grow the 16-byte
    // buffer.
    ASSERT_EQ(Buffer_Allocate(&b, 16, 1), 0);
    int size = 0;
    ASSERT_EQ(ComPublicKey_ToBuffer(&rec_, &b, &size), 0);
    EXPECT_EQ(size, 179);
    ASSERT_EQ(ComPublicKey_ToBuffer(&rec_, &b, nullptr), 0);
    EXPECT_EQ(b.length, 2u * 179);
    // Each read takes one record from the front, so the two calls use up 358 bytes and a third
    // finds nothing.
    ASSERT_EQ(ComPublicKey_FromBuffer(&back_, &b), 0);
    ASSERT_EQ(ComPublicKey_FromBuffer(&back_, &b), 0);
    EXPECT_EQ(b.unread, 0u);
    EXPECT_EQ(ComPublicKey_FromBuffer(&back_, &b), -1);
    Buffer_Free(&b);

    u8 storage[100];
    Buffer fixed;
    Buffer_Set(&fixed, storage, sizeof storage);
    // This storage cannot grow, and a record that does not fit must leave no part of itself
    // behind.
    EXPECT_EQ(ComPublicKey_ToBuffer(&rec_, &fixed, nullptr), -3);
    EXPECT_EQ(fixed.length, 0u);
}

TEST_F(ComPublicKeyTest, SaveIsAtomicPrivateAndSecuresFolder) {
    // The folder starts out readable by others, to show that Save narrows one that already exists.
    ASSERT_EQ(mkdir("certs", 0755), 0);
    FillRecord();
    ASSERT_EQ(ComPublicKey_Save(&rec_), 0);
    struct stat st;
    ASSERT_EQ(stat("certs", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string path = std::string("certs/") + kTestIDText + ".public";
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::vector<u8> expected = Serialise(&rec_);
    EXPECT_EQ(ReadWholeFile(path), std::string(expected.begin(), expected.end()));
    EXPECT_EQ(RunCommand("ls certs | wc -l"), "1\n");  // no temporary file left behind

    ComPublicKey loaded;
    // 1 means a record was loaded, 0 that the ID is valid but has no file, and -2 that the text is
    // not a UUID.
    EXPECT_EQ(ComPublicKey_Initialize(&loaded, kTestIDText), 1);
    EXPECT_EQ(loaded.expires, kExpires);
    ComPublicKey_Dispose(&loaded);
    EXPECT_EQ(ComPublicKey_Initialize(&loaded, "0c6f8a7e-0000-4000-8000-000000000001"), 0);
    ComPublicKey_Dispose(&loaded);
    EXPECT_EQ(ComPublicKey_Initialize(&loaded, "not-a-uuid"), -2);
    ComPublicKey_Dispose(&loaded);

    // The hash of the record in memory has to equal that of its saved file, and one flipped bit is
    // enough for a mismatch.
    u8 fromRecord[16], fromFile[16];
    ASSERT_EQ(ComPublicKey_GetHash(&rec_, fromRecord), 0);
    ASSERT_EQ(ComPublicKey_GetHashFromFile(kTestIDText, fromFile), 0);
    EXPECT_EQ(memcmp(fromRecord, fromFile, 16), 0);
    EXPECT_EQ(ComPublicKey_ValidateHashFromFile(kTestIDText, fromRecord), 0);
    fromRecord[0] ^= 1;
    EXPECT_EQ(ComPublicKey_ValidateHashFromFile(kTestIDText, fromRecord), -1);
}

TEST_F(ComPublicKeyTest, UnusableFilesAreMovedAside) {
    ASSERT_EQ(mkdir("certs", 0700), 0);
    const std::string path = std::string("certs/") + kTestIDText + ".public";
    struct Case {
        std::string content;
        int expected;
    };
    const Case cases[] = {{"", -2}, {"\x02\x00\x03garbage", -5}};
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteWholeFile(path, c.content));
        // An unusable file counts as no file, so the result is 0 and not an error. Its content is
        // kept under the .bad name, where the second round has to replace the file of the first.
        EXPECT_EQ(ComPublicKey_Initialize(&back_, kTestIDText), 0);
        EXPECT_EQ(ComPublicKey_LoadFromFile(&back_, nullptr), -1);  // gone from its path
        EXPECT_EQ(ReadWholeFile(path + ".bad"), c.content);
    }
}

TEST_F(ComPublicKeyTest, MailFindsTheRecordsID) {
    FillRecord("first@example.org");
    ASSERT_EQ(ComPublicKey_Save(&rec_), 0);
    // A junk file must not stop the search. The lookup of the unknown address has to get past it
    // whatever the folder order, and gives 1 for not found.
    ASSERT_TRUE(WriteWholeFile("certs/ffffffff-0000-4000-8000-000000000000.public", "junk"));
    uuid found;
    EXPECT_EQ(ComPublicKey_MailToID("first@example.org", &found), 0);
    EXPECT_STREQ(found.text, kTestIDText);
    EXPECT_EQ(ComPublicKey_MailToID("nobody@example.org", &found), 1);
}

}  // namespace
