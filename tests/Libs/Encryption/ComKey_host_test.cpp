// RSA keys, signatures and encryption checked against the openssl command line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "VanuCore/Libs/Encryption/ComKey.h"
#include "tests/support/TestSupport.h"

namespace {

// Str and Vec copy by iterator range, so zero bytes inside DER, signatures and ciphertext survive;
// going through a C string would stop at the first of them.
std::string Str(const std::vector<u8>& v) { return std::string(v.begin(), v.end()); }
std::vector<u8> Vec(const std::string& s) { return std::vector<u8>(s.begin(), s.end()); }

// Standard error is merged into the returned text, so a failed check can print openssl's own
// message and a success line is found on whichever stream it appears. The command's outcome goes
// to status, where 0 means success.
std::string Openssl(const std::string& args, int* status) {
    return RunCommand("openssl " + args + " 2>&1", status);
}

// Counts occurrences rather than lines, resuming one character after each hit, so overlapping
// matches count too: "aa" is found twice in "aaa". It equals a line count for asn1parse output,
// which names one tag per line.
size_t CountLines(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) count++;
    return count;
}

// The buffer has room for the largest private key and is then cut to the length ToBytes reports.
// With n starting at 0, a refused export gives an empty vector, and the caller's comparison fails
// as well. EXPECT is needed here because ASSERT cannot be used in a function that returns a value.
std::vector<u8> Export(ComKey* key, unsigned form) {
    std::vector<u8> der(COMKEY_MAX_PRIVATE_DER);
    int n = 0;
    EXPECT_EQ(ComKey_ToBytes(key, form, der.data(), (unsigned)der.size(), &n), 0);
    der.resize((size_t)n);
    return der;
}

// The length argument works both ways: it goes in as the room in the buffer and comes back as the
// signature's length, to which the vector is cut.
std::vector<u8> Sign(ComKey* key, const std::string& data) {
    std::vector<u8> sig(COMKEY_MAX_MODULUS_BYTES);
    int n = (int)sig.size();
    EXPECT_EQ(ComKey_CreateSignature(key, (const u8*)data.data(), (int)data.size(), sig.data(), &n), 0);
    sig.resize((size_t)n);
    return sig;
}

// The helpers read key.pem and pub.pem from the test's folder, so a test must write both, for the
// same key pair, before calling them. They overwrite shared names such as data, digest and message
// on each call. An ASSERT that fails inside a helper leaves that helper but not the test that
// called it.
class ComKeyOpenssl : public TempFolderTest {
protected:
    // Signs "data" here and has openssl verify it over the SHA-256 digest,
    // PKCS#1 padding and no digest name (no DigestInfo). pub.pem is an SPKI file.
    void ExpectOpensslVerifies(ComKey* priv, size_t modulusBytes) {
        const std::string data = "payload signed on the device";
        ASSERT_TRUE(WriteWholeFile("data", data));
        std::vector<u8> sig = Sign(priv, data);
        // An RSA signature fills the whole modulus length, leading zeros included: 128 bytes for
        // 1024 bits, 256 for 2048.
        ASSERT_EQ(sig.size(), modulusBytes);
        ASSERT_TRUE(WriteWholeFile("sig", Str(sig)));
        int status = -1;
        // pkeyutl works on the digest and not on the message, so the hash is a separate step.
        // Signing through dgst itself would add a DigestInfo.
        Openssl("dgst -sha256 -binary -out digest data", &status);
        ASSERT_EQ(status, 0);
        std::string out = Openssl(
            "pkeyutl -verify -pubin -inkey pub.pem -in digest -sigfile sig -pkeyopt rsa_padding_mode:pkcs1", &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;
        // One byte changed in the data: openssl refuses it too.
        ASSERT_TRUE(WriteWholeFile("data", "Payload signed on the device"));
        // The digest has to be rebuilt, because pkeyutl reads digest and never looks at data; with
        // the old digest the signature would still verify.
        Openssl("dgst -sha256 -binary -out digest data", &status);
        Openssl("pkeyutl -verify -pubin -inkey pub.pem -in digest -sigfile sig -pkeyopt rsa_padding_mode:pkcs1",
                &status);
        EXPECT_NE(status, 0);
    }
    // openssl signs the digest with key.pem; it verifies here under pub.
    void ExpectOpensslSignatureVerifies(ComKey* pub) {
        const std::string data = "payload signed by openssl";
        ASSERT_TRUE(WriteWholeFile("data", data));
        int status = -1;
        Openssl("dgst -sha256 -binary -out digest data", &status);
        ASSERT_EQ(status, 0);
        Openssl("pkeyutl -sign -inkey key.pem -in digest -out osig -pkeyopt rsa_padding_mode:pkcs1", &status);
        ASSERT_EQ(status, 0);
        std::vector<u8> sig = Vec(ReadWholeFile("osig"));
        // The raw message is passed here, not the digest file: ComKey_VerifySignature does the
        // hashing itself.
        EXPECT_EQ(ComKey_VerifySignature(pub, (const u8*)data.data(), (int)data.size(), sig.data(), (int)sig.size()),
                  0);
        // One byte less of the message gives another digest. The signature keeps its proper
        // length, so the result is -6 (no match) and not -5 (wrong length).
        EXPECT_EQ(ComKey_VerifySignature(pub, (const u8*)data.data(), (int)data.size() - 1, sig.data(),
                                         (int)sig.size()),
                  -6);
    }
    // Both directions of RSAES-PKCS1-v1_5, and the largest message that fits.
    void ExpectEncryptionBothWays(ComKey* priv, ComKey* pub, size_t modulusBytes) {
        // The padding takes at least 11 bytes: 00 02, eight random nonzero bytes and a closing 00.
        // That leaves 117 bytes for a 1024-bit key and 245 for a 2048-bit one.
        const size_t fits = modulusBytes - 11;
        std::string message(fits, 'm');
        // A running alphabet replaces the fill, so bytes that are lost, shifted or swapped change
        // the text; a message of one repeated letter would hide a shift.
        for (size_t i = 0; i < fits; i++) message[i] = (char)('a' + i % 26);
        std::vector<u8> cipher(modulusBytes);
        int c = (int)cipher.size();
        ASSERT_EQ(ComKey_Encrypt(pub, (const u8*)message.data(), (int)fits, cipher.data(), &c), 0);
        ASSERT_EQ((size_t)c, modulusBytes);
        ASSERT_TRUE(WriteWholeFile("cipher", Str(cipher)));
        int status = -1;
        // With no -out option the plaintext goes to standard output, so the returned text is the
        // message itself.
        std::string plain =
            Openssl("pkeyutl -decrypt -inkey key.pem -in cipher -pkeyopt rsa_padding_mode:pkcs1", &status);
        ASSERT_EQ(status, 0) << plain;
        EXPECT_EQ(plain, message);

        ASSERT_TRUE(WriteWholeFile("message", message));
        Openssl("pkeyutl -encrypt -pubin -inkey pub.pem -in message -out ocipher -pkeyopt rsa_padding_mode:pkcs1",
                &status);
        ASSERT_EQ(status, 0);
        std::vector<u8> ocipher = Vec(ReadWholeFile("ocipher"));
        // The buffer has the size of the modulus although the plaintext is shorter; b comes back
        // as the real length, 117 for a 1024-bit key.
        std::vector<u8> back(modulusBytes);
        int b = (int)back.size();
        ASSERT_EQ(ComKey_Decrypt(priv, ocipher.data(), (int)ocipher.size(), back.data(), &b), 0);
        EXPECT_EQ(std::string((const char*)back.data(), (size_t)b), message);

        // One byte more fits neither here nor in openssl.
        std::string tooLong = message + "x";
        c = (int)cipher.size();
        EXPECT_EQ(ComKey_Encrypt(pub, (const u8*)tooLong.data(), (int)tooLong.size(), cipher.data(), &c), -2);
        ASSERT_TRUE(WriteWholeFile("message", tooLong));
        Openssl("pkeyutl -encrypt -pubin -inkey pub.pem -in message -out ocipher -pkeyopt rsa_padding_mode:pkcs1",
                &status);
        EXPECT_NE(status, 0);
    }
};

}  // namespace

TEST_F(ComKeyOpenssl, GeneratedKeysPassOpensslChecks) {
    // index is the position in the ComKey size table. The public DER for 1024 bits is a 3-byte
    // SEQUENCE header, 3 + 129 bytes of modulus with its sign byte, and 5 of exponent: 140. For
    // 2048 bits both long headers take 4 bytes: 4 + 4 + 257 + 5 = 270.
    struct Case { unsigned index; int bits; size_t publicDer; } cases[] = {{1, 1024, 140}, {2, 2048, 270}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.bits);
        ComKey key;
        ASSERT_EQ(ComKey_Initialize(&key), 0);
        ASSERT_EQ(ComKey_Generate(&key, k.index), 0);
        std::vector<u8> priv = Export(&key, COMKEY_FORM_PRIVATE), pub = Export(&key, COMKEY_FORM_PUBLIC);
        EXPECT_EQ(pub.size(), k.publicDer);
        ASSERT_TRUE(WriteWholeFile("priv.der", Str(priv)));
        ASSERT_TRUE(WriteWholeFile("pub.der", Str(pub)));

        // PKCS#1: a SEQUENCE of INTEGERs (version and eight numbers; modulus and exponent).
        int status = -1;
        std::string out = Openssl("asn1parse -inform DER -in priv.der", &status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_EQ(CountLines(out, "SEQUENCE"), 1u) << out;
        EXPECT_EQ(CountLines(out, "INTEGER"), 9u) << out;
        out = Openssl("asn1parse -inform DER -in pub.der", &status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_EQ(CountLines(out, "SEQUENCE"), 1u) << out;
        EXPECT_EQ(CountLines(out, "INTEGER"), 2u) << out;
        // asn1parse prints integers in hex, so this is the exponent 65537.
        EXPECT_NE(out.find(":010001"), std::string::npos) << out;

        // The -check option tests the numbers against one another, the primes included, which the
        // count of INTEGERs above cannot do.
        out = Openssl("rsa -inform DER -in priv.der -check -noout -text", &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("RSA key ok"), std::string::npos) << out;
        EXPECT_NE(out.find("Private-Key: (" + std::to_string(k.bits) + " bit, 2 primes)"), std::string::npos) << out;
        EXPECT_NE(out.find("publicExponent: 65537"), std::string::npos) << out;
        out = Openssl("rsa -pubin -inform DER -RSAPublicKey_in -in pub.der -noout -text", &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("Public-Key: (" + std::to_string(k.bits) + " bit)"), std::string::npos) << out;
        // The same modulus in both.
        std::string m1 = Openssl("rsa -inform DER -in priv.der -noout -modulus", &status);
        std::string m2 = Openssl("rsa -pubin -inform DER -RSAPublicKey_in -in pub.der -noout -modulus", &status);
        EXPECT_EQ(m1, m2);

        // Writes the two PEM files the fixture's helpers read, so it must come before them.
        // Without -RSAPublicKey_out, -pubout writes the SPKI form.
        Openssl("rsa -pubin -inform DER -RSAPublicKey_in -in pub.der -pubout -out pub.pem", &status);
        ASSERT_EQ(status, 0);
        Openssl("rsa -inform DER -in priv.der -out key.pem", &status);
        ASSERT_EQ(status, 0);
        ExpectOpensslVerifies(&key, (size_t)k.bits / 8);
        // Verification refuses a private record, so the public half needs a record of its own,
        // filled from the exported bytes.
        ComKey pubKey;
        ASSERT_EQ(ComKey_Initialize(&pubKey), 0);
        ASSERT_EQ(ComKey_FromBytes(&pubKey, pub.data(), (int)pub.size()), 0);
        ExpectOpensslSignatureVerifies(&pubKey);
        ExpectEncryptionBothWays(&key, &pubKey, (size_t)k.bits / 8);
        ComKey_Dispose(&pubKey);
        ComKey_Dispose(&key);
    }
}

TEST_F(ComKeyOpenssl, ImportsOpensslKeys) {
    for (int bits : {1024, 2048}) {
        SCOPED_TRACE(bits);
        int status = -1;
        // -traditional asks for PKCS#1 instead of the PKCS#8 wrapping; the byte comparison with
        // our export further down depends on it.
        Openssl("genrsa -traditional -out key.pem " + std::to_string(bits), &status);
        ASSERT_EQ(status, 0);
        Openssl("rsa -in key.pem -outform DER -traditional -out priv.der", &status);
        ASSERT_EQ(status, 0);
        Openssl("rsa -in key.pem -RSAPublicKey_out -outform DER -out pub.der", &status);
        ASSERT_EQ(status, 0);
        // SPKI wraps the same PKCS#1 public key in an outer SEQUENCE with an algorithm identifier.
        // The import has to recognise both forms without being told which it gets.
        Openssl("rsa -in key.pem -pubout -outform DER -out spki.der", &status);
        ASSERT_EQ(status, 0);
        Openssl("rsa -in key.pem -pubout -out pub.pem", &status);
        ASSERT_EQ(status, 0);
        std::vector<u8> privDer = Vec(ReadWholeFile("priv.der")), pubDer = Vec(ReadWholeFile("pub.der")),
                        spkiDer = Vec(ReadWholeFile("spki.der"));

        ComKey priv, pub, spki;
        ASSERT_EQ(ComKey_Initialize(&priv), 0);
        ASSERT_EQ(ComKey_Initialize(&pub), 0);
        ASSERT_EQ(ComKey_Initialize(&spki), 0);
        ASSERT_EQ(ComKey_FromBytes(&priv, privDer.data(), (int)privDer.size()), 0);
        EXPECT_EQ(priv.key.type, COMKEY_TYPE_PRIVATE);
        ASSERT_EQ(ComKey_FromBytes(&pub, pubDer.data(), (int)pubDer.size()), 0);
        EXPECT_EQ(pub.key.type, COMKEY_TYPE_PUBLIC);
        ASSERT_EQ(ComKey_FromBytes(&spki, spkiDer.data(), (int)spkiDer.size()), 0);
        EXPECT_EQ(spki.key.type, COMKEY_TYPE_PUBLIC);
        // Exports give back openssl's bytes; an SPKI key exports in the PKCS#1 form.
        EXPECT_EQ(Export(&priv, COMKEY_FORM_PRIVATE), privDer);
        EXPECT_EQ(Export(&pub, COMKEY_FORM_PUBLIC), pubDer);
        EXPECT_EQ(Export(&spki, COMKEY_FORM_PUBLIC), pubDer);

        ExpectOpensslVerifies(&priv, (size_t)bits / 8);
        ExpectOpensslSignatureVerifies(&pub);
        ExpectOpensslSignatureVerifies(&spki);
        ExpectEncryptionBothWays(&priv, &pub, (size_t)bits / 8);
        ComKey_Dispose(&spki);
        ComKey_Dispose(&pub);
        ComKey_Dispose(&priv);
    }
}
