// RSA keys in PKCS#1 DER as the key records carry them. A key that imports is
// exported in its own form, which imports and exports again to the same bytes;
// keys of the sizes the system uses are then put to work: a public one verifies
// and encrypts, a private one signs (the first input byte says which of those run).
#include <cstdint>

#include "VanuCore/Libs/Encryption/ComKey.h"
#include "fuzz/FuzzKit.h"

namespace {

Bytes Export(ComKey* key) {
    const unsigned form = key->key.type == COMKEY_TYPE_PRIVATE ? COMKEY_FORM_PRIVATE : COMKEY_FORM_PUBLIC;
    Bytes out(8192);
    int length = 0;
    if (ComKey_ToBytes(key, form, out.data(), static_cast<unsigned>(out.size()), &length) != 0) return {};
    out.resize(static_cast<size_t>(length));
    return out;
}

[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "der: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4200) return -1;
    const u8 work = data[0];
    const u8* der = data + 1;
    const int n = static_cast<int>(size - 1);
    ComKey key;
    ComKey_Initialize(&key);
    if (ComKey_FromBytes(&key, der, n) == 0) {
        const Bytes once = Export(&key);
        if (once.empty()) Fail("an imported key does not export");
        ComKey back;
        ComKey_Initialize(&back);
        if (ComKey_FromBytes(&back, once.data(), static_cast<int>(once.size())) != 0) Fail("an exported key does not import");
        if (Export(&back) != once) Fail("an exported key does not export to the same bytes");
        ComKey_Dispose(&back);

        const int bits = ltc_mp.count_bits(key.key.N);
        const bool usual = (bits == 1024 || bits == 2048) && ltc_mp.count_bits(key.key.e) <= 17;
        if (usual && (work & 1) != 0) {
            const u8 text[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
            u8 signature[COMKEY_MAX_MODULUS_BYTES];
            int length = sizeof signature;
            if (key.key.type == COMKEY_TYPE_PRIVATE) {
                ComKey_CreateSignature(&key, text, sizeof text, signature, &length);
                u8 plain[COMKEY_MAX_MODULUS_BYTES];
                int plainLength = sizeof plain;
                ComKey_Decrypt(&key, signature, length, plain, &plainLength);
            } else {
                memset(signature, work, sizeof signature);
                ComKey_VerifySignature(&key, text, sizeof text, signature, bits / 8);
                length = sizeof signature;
                ComKey_Encrypt(&key, text, sizeof text, signature, &length);
            }
        }
    }
    ComKey_Dispose(&key);
    return 0;
}
