// Key records as the authentication service would send them, built from the fixed
// test keys: a private record in the clear or locked under a wrap key, a public
// record unsigned or signed by its own key. Wrap keys live in the working folder.
#pragma once
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "VanuCore/Libs/Encryption/ComKey.h"
#include "VanuCore/com/ComPrivateKey.h"
#include "VanuCore/com/ComPublicKey.h"
#include "VanuCore/com/wrap_key.h"
#include "tests/com/KeyFixtures.h"

struct RecordPair {
    std::vector<u8> privateRecord;
    std::vector<u8> publicRecord;
};

struct RecordOptions {
    bool lockPrivate = true;
    bool selfSign = false;
    u64 expires = 0;
    const char* mail = "";
    u8 wrapByte = 0x5a;         // the wrap key bytes for locking (written as <id>.key)
    bool keepWrapKey = true;    // false: the wrap key file is removed afterwards
};

// Records of id with the private key der. Empty vectors when a step failed.
inline RecordPair MakeRecords(const char* id, const unsigned char* der, size_t derLength,
                              const RecordOptions& o = RecordOptions()) {
    RecordPair out;
    uuid u;
    if (uuid_Parse(&u, id) != 0) return out;
    ComPrivateKey priv;
    ComPrivateKey_Initialize(&priv, nullptr);
    ByteBuilder body;
    body.Raw(u.bytes, 16).U8(0).U8(255).U16(derLength > 700 ? 2048 : 1024).U16(static_cast<unsigned>(derLength));
    body.Raw(der, derLength);
    const std::vector<u8> bytes = WrapRecord(2, body.b, 0xFAFA);
    int n = static_cast<int>(bytes.size());
    ComPublicKey pub;
    ComPublicKey_Initialize(&pub, nullptr);
    bool ok = ComPrivateKey_FromBytes(&priv, bytes.data(), &n) > 0 && ComPrivateKey_ExportPublicKey(&priv, &pub) == 0;
    if (ok) ok = ComPublicKey_SetMail(&pub, o.mail) == 0 && ComPrivateKey_SetMail(&priv, o.mail) == 0;
    if (ok) pub.expires = o.expires;
    if (ok && o.selfSign) ok = ComPublicKey_Sign(&pub, o.expires, u.bytes, ComPrivateKey_SoftUnlock(&priv)) == 0;
    if (ok && o.lockPrivate) {
        u8 wrap[32];
        memset(wrap, o.wrapByte, sizeof wrap);
        ok = wrap_key_write(id, wrap) == 0 && ComPrivateKey_Lock(&priv) == 0;
        if (!o.keepWrapKey) unlink((std::string(id) + ".key").c_str());
    }
    u8 buffer[4096];
    int length = sizeof buffer;
    if (ok && ComPrivateKey_ToBytes(&priv, buffer, &length) > 0) out.privateRecord.assign(buffer, buffer + length);
    length = sizeof buffer;
    if (ok && ComPublicKey_ToBytes(&pub, buffer, &length) > 0) out.publicRecord.assign(buffer, buffer + length);
    ComPublicKey_Dispose(&pub);
    ComPrivateKey_Dispose(&priv);
    return out;
}

inline bool WriteBytes(const std::string& path, const std::vector<u8>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

inline std::vector<u8> ReadBytes(const std::string& path) {
    std::vector<u8> out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    u8 b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) out.insert(out.end(), b, b + n);
    fclose(f);
    return out;
}

inline std::string CertFile(const char* id, const char* kind) { return std::string("certs/") + id + "." + kind; }

inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The authentication server's public key in certs/, so that no download of it is
// wanted: for tests that run the task worker with the key store in use.
inline bool WriteServerKey() {
    RecordOptions o;
    o.selfSign = true;
    o.keepWrapKey = false;
    const RecordPair r = MakeRecords("53455256-0000-0000-0000-ff2a05746b16", kKeyB2048Private, sizeof kKeyB2048Private, o);
    return ComPublicKey_SecureFolder() == 0 && !r.publicRecord.empty() &&
           WriteBytes(CertFile("53455256-0000-0000-0000-ff2a05746b16", "public"), r.publicRecord);
}
