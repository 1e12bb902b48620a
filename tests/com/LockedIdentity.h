// Identity files as the key set-up leaves them: a wrap key, the locked private
// record and its public record, all in the current working folder. Without a
// test framework, so that the fuzz targets write the same files.
#pragma once
#include <cstring>
#include <vector>

#include "VanuCore/com/ComPrivateKey.h"
#include "VanuCore/com/ComPublicKey.h"
#include "VanuCore/com/wrap_key.h"
#include "tests/com/KeyFixtures.h"

// 0, or the failing step: -1 wrap key, -2 ID, -3 record, -4 public export,
// -5 public save, -6 lock, -7 private save.
inline int WriteLockedIdentityFiles(const char* id, const unsigned char* der, size_t derLength, u8 wrapByte) {
    u8 wrap[32];
    memset(wrap, wrapByte, sizeof wrap);
    if (wrap_key_write(id, wrap) != 0) return -1;
    uuid u;
    if (uuid_Parse(&u, id) != 0) return -2;
    ByteBuilder body;
    body.Raw(u.bytes, 16).U8(0).U8(255).U16(derLength > 700 ? 2048 : 1024).U16(static_cast<unsigned>(derLength));
    body.Raw(der, derLength);
    const std::vector<u8> bytes = WrapRecord(2, body.b, 0xFAFA);
    ComPrivateKey priv;
    ComPrivateKey_Initialize(&priv, nullptr);
    ComPublicKey pub;
    ComPublicKey_Initialize(&pub, nullptr);
    int n = static_cast<int>(bytes.size());
    int rc = 0;
    if (ComPrivateKey_FromBytes(&priv, bytes.data(), &n) <= 0) rc = -3;
    else if (ComPrivateKey_ExportPublicKey(&priv, &pub) != 0) rc = -4;
    else if (ComPublicKey_Save(&pub) != 0) rc = -5;
    else if (ComPrivateKey_Lock(&priv) != 0) rc = -6;
    else if (ComPrivateKey_Save(&priv) != 0) rc = -7;
    ComPublicKey_Dispose(&pub);
    ComPrivateKey_Dispose(&priv);
    return rc;
}
