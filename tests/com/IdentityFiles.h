// Identity files as the key set-up leaves them: a wrap key, the locked private
// record and its public record, all in the current working folder.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "VanuCore/com/ComPrivateKey.h"
#include "VanuCore/com/ComPublicKey.h"
#include "VanuCore/com/wrap_key.h"
#include "tests/com/KeyFixtures.h"

// Writes a locked private record and its public record for id, as the key set-up does.
inline void WriteLockedIdentity(const char* id, const unsigned char* der, size_t derLength, u8 wrapByte) {
    u8 wrap[32];
    memset(wrap, wrapByte, sizeof wrap);
    ASSERT_EQ(wrap_key_write(id, wrap), 0);
    ComPrivateKey priv;
    ComPrivateKey_Initialize(&priv, nullptr);
    ByteBuilder body;
    uuid u;
    ASSERT_EQ(uuid_Parse(&u, id), 0);
    body.Raw(u.bytes, 16).U8(0).U8(255).U16(derLength > 700 ? 2048 : 1024).U16(static_cast<unsigned>(derLength));
    body.Raw(der, derLength);
    const std::vector<u8> bytes = WrapRecord(2, body.b, 0xFAFA);
    int n = static_cast<int>(bytes.size());
    ASSERT_GT(ComPrivateKey_FromBytes(&priv, bytes.data(), &n), 0);
    ComPublicKey pub;
    ComPublicKey_Initialize(&pub, nullptr);
    ASSERT_EQ(ComPrivateKey_ExportPublicKey(&priv, &pub), 0);
    ASSERT_EQ(ComPublicKey_Save(&pub), 0);
    ASSERT_EQ(ComPrivateKey_Lock(&priv), 0);
    ASSERT_EQ(ComPrivateKey_Save(&priv), 0);
    ComPublicKey_Dispose(&pub);
    ComPrivateKey_Dispose(&priv);
}
