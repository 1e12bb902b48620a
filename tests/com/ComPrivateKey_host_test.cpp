// A locked private record taken apart with dd and opened with the openssl command
// line: PBKDF2-HMAC-MD5 over the wrap key (64-byte salt, 1024 rounds), then
// AES-256-CBC, must give a key that openssl accepts.
#include <gtest/gtest.h>

#include <string>

#include "VanuCore/com/ComPrivateKey.h"
#include "VanuCore/com/ComPublicKey.h"
#include "VanuCore/com/wrap_key.h"
#include "tests/support/TestSupport.h"

namespace {

class ComPrivateKeyOpenSSLTest : public TempFolderTest {};

TEST_F(ComPrivateKeyOpenSSLTest, LockedRecordOpensWithOpenSSL) {
    const char* ids[] = {"6b1f3c2e-8d4a-4e5b-9c7d-0a1b2c3d4e5f", "0f0e0d0c-0b0a-4908-8706-050403020100"};
    for (unsigned sizeIndex : {1u, 2u}) {
        const char* id = ids[sizeIndex - 1];
        ComPrivateKey priv;
        ComPrivateKey_Initialize(&priv, nullptr);
        ASSERT_EQ(ComPrivateKey_SetMail(&priv, "gw@example.org"), 0);
        ASSERT_EQ(ComPrivateKey_Generate(&priv, sizeIndex, id), 0);
        ComPublicKey pub;
        ComPublicKey_Initialize(&pub, nullptr);
        ASSERT_EQ(ComPrivateKey_ExportPublicKey(&priv, &pub), 0);
        ASSERT_EQ(ComPublicKey_Save(&pub), 0);
        u8 wrap[32];
        ASSERT_EQ(wrap_key_generate(id, wrap), 1);
        ASSERT_EQ(wrap_key_write(id, wrap), 0);
        ASSERT_EQ(ComPrivateKey_Lock(&priv), 0);
        ASSERT_EQ(ComPrivateKey_Save(&priv), 0);

        // Offsets from the version-2 layout with a 14-character mail: K at 23 + L,
        // the ciphertext at 25 + L, the IV behind it, then the salt.
        const std::string script =
            "set -e; f=certs/" + std::string(id) + ".private; L=14\n"
            "K=$(dd if=$f bs=1 skip=$((23+L)) count=2 2>/dev/null | od -An -tu1 | awk '{print $1*256+$2}')\n"
            "dd if=$f of=ct.bin bs=1 skip=$((25+L)) count=$K 2>/dev/null\n"
            "IV=$(dd if=$f bs=1 skip=$((25+L+K)) count=16 2>/dev/null | od -An -tx1 | tr -d ' \\n')\n"
            "SALT=$(dd if=$f bs=1 skip=$((41+L+K)) count=64 2>/dev/null | od -An -tx1 | tr -d ' \\n')\n"
            "WRAP=$(od -An -tx1 " + std::string(id) + ".key | tr -d ' \\n')\n"
            "KEY=$(openssl kdf -keylen 32 -kdfopt digest:MD5 -kdfopt hexpass:$WRAP -kdfopt hexsalt:$SALT "
            "-kdfopt iter:1024 PBKDF2 | tr -d ':')\n"
            "openssl enc -d -aes-256-cbc -K $KEY -iv $IV -in ct.bin -out key.der\n"
            "openssl rsa -inform DER -in key.der -check -noout 2>&1\n"
            "openssl rsa -inform DER -in key.der -noout -modulus > priv.mod 2>/dev/null\n"
            // The public record (no mail: K at 30, the key at 32) has the same modulus.
            "p=certs/" + std::string(id) + ".public\n"
            "PK=$(dd if=$p bs=1 skip=30 count=2 2>/dev/null | od -An -tu1 | awk '{print $1*256+$2}')\n"
            "dd if=$p of=pub.der bs=1 skip=32 count=$PK 2>/dev/null\n"
            "openssl rsa -RSAPublicKey_in -inform DER -in pub.der -noout -modulus > pub.mod 2>/dev/null\n"
            "cmp -s priv.mod pub.mod && echo same-modulus\n";
        ASSERT_TRUE(WriteWholeFile("open.sh", script));
        int status = -1;
        const std::string out = RunCommand("sh open.sh", &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("RSA key ok"), std::string::npos) << out;
        EXPECT_NE(out.find("same-modulus"), std::string::npos) << out;
        ComPublicKey_Dispose(&pub);
        ComPrivateKey_Dispose(&priv);
    }
}

}  // namespace
