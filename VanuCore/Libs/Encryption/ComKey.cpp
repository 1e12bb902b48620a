/*
 * Wraps one LibTomCrypt RSA key: making or importing it, exporting it, encrypting, decrypting,
 * signing and verifying. A ComKey must pass through ComKey_Initialize, which also readies the
 * library, before it is filled by ComKey_Generate or ComKey_FromBytes; both release the key held
 * before. The operations draw their random generator and hash index from the shared
 * g_TQX_Internal. Signing and verifying both hash the data with Sha256 first and then work on the
 * 32-byte digest.
 */
#include "VanuCore/Libs/Encryption/ComKey.h"

#include <string.h>
#include <tommath.h>

#include <initializer_list>

#include "VanuCore/Libs/Encryption/TQX_RSA.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"

// Modulus sizes in bits, indexed by the COMKEY_SIZE values; entry 0 stands for no key.
const u16 ComKey_Size_Value[COMKEY_SIZE_COUNT] = {0, 1024, 2048};
// An RSA signature is as long as the modulus, so these are the sizes above divided by 8: 2048 bits
// give 256 bytes.
const u16 ComKey_Sign_Size_Value[COMKEY_SIZE_COUNT] = {0, 128, 256};
const char* const ComKey_Size_Pri[COMKEY_SIZE_COUNT] = {"None", "1024", "2048"};

namespace {

// Keys from peers and files are bounded: a huge modulus or exponent would make
// one verification outlast the watchdog.
constexpr int kMaxDerLength = 4096;
// ComKey_Decrypt also sizes its stack buffer from this limit, 4096 / 8 = 512 bytes, so raising it
// raises the stack use there.
constexpr int kMaxModulusBits = 4096;

bool HasKey(const ComKey* key) { return key != nullptr && key->key.type != COMKEY_TYPE_NONE; }

// The private numbers are cleared before the library frees them: a key kept
// unlocked for the life of the process must not linger in freed blocks.
void WipeNumber(void* n) {
    // The library passes its numbers as void pointers. The cast holds only while LibTomMath is its
    // math provider, as its numbers are mp_int.
    if (n != nullptr) mp_zero(static_cast<mp_int*>(n));
}

// Leaves the key empty and can be called again without harm: once the type is COMKEY_TYPE_NONE
// there is nothing to free. The heap flag lies outside the cleared part and survives.
void FreeKey(ComKey* key) {
    if (key->key.type != COMKEY_TYPE_NONE && key->key.N != nullptr) {
        for (void* n : {key->key.d, key->key.p, key->key.q, key->key.dP, key->key.dQ, key->key.qP}) WipeNumber(n);
        rsa_free(&key->key);
    }
    memset(&key->key, 0, sizeof(key->key));
    // Zeroing alone is not enough, because the library's value for a public key is 0 and an empty
    // key would look like one.
    key->key.type = COMKEY_TYPE_NONE;
}

// Length of the outer DER element (tag, length, contents), or length when the
// header cannot be read, so the library reports the fault.
unsigned long OuterDerLength(const u8* der, int length) {
    unsigned long n = (unsigned long)length;
    if (length < 2 || der[0] != 0x30) return n;
    unsigned long header = 2;
    unsigned long body = der[1];
    if (der[1] & 0x80) {
        unsigned count = der[1] & 0x7F;
        // Count 0 is the indefinite form, which has no length to read. Three length bytes already
        // reach far past kMaxDerLength, and the bytes must be present before they are read.
        if (count == 0 || count > 3 || (unsigned long)length < 2 + count) return n;
        body = 0;
        // The length is big-endian: 30 82 01 22 has count 2 and body 0x0122 = 290, so with the 4
        // header bytes the element is 294 bytes long. Anything after that is left out of the
        // import.
        for (unsigned i = 0; i < count; i++) body = (body << 8) | der[2 + i];
        header += count;
    }
    if (header + body > n) return n;
    return header + body;
}

// Callers check that length is not negative before the cast to unsigned. The codes -2 to -4 are
// passed on unchanged by the signature functions.
int Sha256(const u8* data, int length, u8 digest[32]) {
    hash_state md;
    int err = sha256_init(&md);
    if (err != CRYPT_OK) {
        wrintf("sha256_init: %i\r\n", err);
        return -2;
    }
    static const u8 kEmpty = 0;  // the library wants a pointer even for no data
    err = sha256_process(&md, length > 0 ? data : &kEmpty, (unsigned long)length);
    if (err != CRYPT_OK) {
        wrintf("sha256_process: %i\r\n", err);
        return -3;
    }
    err = sha256_done(&md, digest);
    if (err != CRYPT_OK) {
        wrintf("sha256_done: %i\r\n", err);
        return -4;
    }
    return 0;
}

}  // namespace

int ComKey_Initialize(ComKey* key) {
    if (key == nullptr) return -1;
    int rc = TQX_RSA_InitializeLib();
    if (rc != 0) {
        wrintf("TQX_RSA_InitializeLib: %i\r\n", rc);
        return -1;
    }
    // Existing contents are overwritten and not freed, so a key that already holds numbers must go
    // through ComKey_Dispose first.
    memset(key, 0, sizeof(*key));
    key->key.type = COMKEY_TYPE_NONE;
    return 0;
}

int ComKey_InitializePtr(ComKey** out) {
    if (out == nullptr) return -1;
    auto* key = static_cast<ComKey*>(WAllocator_Alloc(sizeof(ComKey)));
    if (key == nullptr) return -1;
    int rc = ComKey_Initialize(key);
    if (rc != 0) {
        wrintf("ComKey_Initialize: %i\r\n", rc);
        WAllocator_Free(key);
        return -2;
    }
    // Set after ComKey_Initialize, whose memset would clear it. The flag tells ComKey_Dispose to
    // give the block back to WAllocator.
    key->heap = 1;
    *out = key;
    return 0;
}

int ComKey_Generate(ComKey* key, unsigned sizeIndex) {
    if (key == nullptr || sizeIndex >= COMKEY_SIZE_COUNT) return -1;
    if (sizeIndex == COMKEY_SIZE_NONE) return -2;
    // The arguments are checked before this, so a bad size keeps the old key; a failed generation
    // leaves the key empty.
    FreeKey(key);
    // The library takes the modulus size in bytes, hence 2048 / 8 = 256.
    int err = rsa_make_key(&g_TQX_Internal.prng, g_TQX_Internal.prngIndex, ComKey_Size_Value[sizeIndex] / 8, 65537,
                           &key->key);
    if (err != CRYPT_OK) {
        wrintf("rsa_make_key: %i\r\n", err);
        memset(&key->key, 0, sizeof(key->key));
        key->key.type = COMKEY_TYPE_NONE;
        return -1;
    }
    return 0;
}

// Replaces the held key by one read from DER. The old key is released first, so refused input
// leaves the key empty and not at its former value.
int ComKey_FromBytes(ComKey* key, const u8* der, int length) {
    if (key == nullptr) return -1;
    FreeKey(key);
    // Every accepted form is a SEQUENCE; the library would also take a SET.
    if (der == nullptr || length <= 0 || length > kMaxDerLength || der[0] != 0x30) {
        wrintf("rsa_import: %i\r\n", CRYPT_INVALID_PACKET);
        return -1;
    }
    int err = rsa_import(der, OuterDerLength(der, length), &key->key);
    if (err != CRYPT_OK) {
        wrintf("rsa_import: %i\r\n", err);
        memset(&key->key, 0, sizeof(key->key));
        key->key.type = COMKEY_TYPE_NONE;
        return -1;
    }
    int bits = ltc_mp.count_bits(key->key.N);
    if (bits > kMaxModulusBits || ltc_mp.count_bits(key->key.e) > bits) {
        wrintf("rsa_import: key of %i bits refused\r\n", bits);
        // The import succeeded, so the key owns its numbers and needs a real release, unlike the
        // failed import above, which only resets the fields.
        FreeKey(key);
        return -1;
    }
    return 0;
}

int ComKey_ToBytes(ComKey* key, unsigned form, u8* out, unsigned capacity, int* length) {
    if (form != COMKEY_FORM_PUBLIC && form != COMKEY_FORM_PRIVATE) return -1;
    if (!HasKey(key)) return -2;
    if (out == nullptr || length == nullptr) return -3;
    // The capacity goes in and the written size comes back in the same variable; *length is set
    // only on success.
    unsigned long n = capacity;
    int err = rsa_export(out, &n, form == COMKEY_FORM_PUBLIC ? PK_PUBLIC : PK_PRIVATE, &key->key);
    if (err != CRYPT_OK) {
        wrintf("rsa_export: %i\r\n", err);
        return -3;
    }
    *length = (int)n;
    return 0;
}

// On entry *outLength is the room in out, on success the bytes written, which equal the modulus
// length. The padding takes at least 11 bytes, so a 1024-bit key accepts at most 117 bytes of
// input.
int ComKey_Encrypt(ComKey* key, const u8* in, int inLength, u8* out, int* outLength) {
    if (!HasKey(key)) return -1;
    if (in == nullptr || inLength < 0 || out == nullptr || outLength == nullptr || *outLength < 0) {
        wrintf("rsa_encrypt_key_ex: %i\r\n", CRYPT_INVALID_ARG);
        return -2;
    }
    unsigned long n = (unsigned long)*outLength;
    int err = rsa_encrypt_key_ex(in, (unsigned long)inLength, out, &n, nullptr, 0, &g_TQX_Internal.prng,
                                 g_TQX_Internal.prngIndex, g_TQX_Internal.sha1Index, LTC_PKCS_1_V1_5, &key->key);
    if (err != CRYPT_OK) {
        wrintf("rsa_encrypt_key_ex: %i\r\n", err);
        return -2;
    }
    *outLength = (int)n;
    return 0;
}

// Returns -3 when the block does not open to valid padding and -2 for unusable arguments, a wrong
// input length or too little room. out and *outLength change only on success.
int ComKey_Decrypt(ComKey* key, const u8* in, int inLength, u8* out, int* outLength) {
    if (!HasKey(key)) return -1;
    if (in == nullptr || inLength <= 0 || out == nullptr || outLength == nullptr || *outLength < 0) {
        wrintf("rsa_decrypt_key_ex: %i\r\n", CRYPT_INVALID_ARG);
        return -2;
    }
    if ((unsigned long)inLength != ltc_mp.unsigned_size(key->key.N)) {
        wrintf("rsa_decrypt_key_ex: %i\r\n", CRYPT_INVALID_PACKET);
        return -2;
    }
    // Opened into a block of its own, so that too little room is told apart from
    // broken padding (the library reports both as a bad packet).
    u8 plain[kMaxModulusBits / 8];
    unsigned long n = sizeof(plain);
    int stat = 0;
    int err = rsa_decrypt_key_ex(in, (unsigned long)inLength, plain, &n, nullptr, 0, g_TQX_Internal.sha1Index,
                                 LTC_PKCS_1_V1_5, &stat, &key->key);
    int rc = 0;
    if (err == CRYPT_INVALID_PACKET && key->key.type == COMKEY_TYPE_PRIVATE) {
        rc = -3;
    } else if (err != CRYPT_OK) {
        wrintf("rsa_decrypt_key_ex: %i\r\n", err);
        rc = -2;
    } else if (stat != 1) {
        rc = -3;
    } else if (n > (unsigned long)*outLength) {
        wrintf("rsa_decrypt_key_ex: %i\r\n", CRYPT_BUFFER_OVERFLOW);
        rc = -2;
    } else {
        memcpy(out, plain, n);
        *outLength = (int)n;
    }
    // Reached from each outcome of the decryption, so the plain text does not stay on the stack;
    // explicit_bzero is not optimised away as a last memset could be.
    explicit_bzero(plain, sizeof(plain));
    return rc;
}

int ComKey_CreateSignature(ComKey* key, const u8* data, int length, u8* signature, int* sigLength) {
    if (key == nullptr || key->key.type != COMKEY_TYPE_PRIVATE) return -1;
    if ((data == nullptr && length != 0) || length < 0) return -3;
    u8 digest[32];
    int rc = Sha256(data, length, digest);
    if (rc != 0) return rc;
    if (signature == nullptr || sigLength == nullptr || *sigLength < 0) {
        wrintf("rsa_sign_hash_ex: %i\r\n", CRYPT_INVALID_ARG);
        return -5;
    }
    unsigned long n = (unsigned long)*sigLength;
    // The NA1 padding signs the bare digest without a hash identifier, so the SHA-1 index passed
    // here does not label the SHA-256 digest. The verifying side must use the same padding.
    int err = rsa_sign_hash_ex(digest, sizeof(digest), signature, &n, LTC_PKCS_1_V1_5_NA1, &g_TQX_Internal.prng,
                               g_TQX_Internal.prngIndex, g_TQX_Internal.sha1Index, 0, &key->key);
    if (err != CRYPT_OK) {
        wrintf("rsa_sign_hash_ex: %i\r\n", err);
        return -5;
    }
    *sigLength = (int)n;
    return 0;
}

// Accepts a public key only; a private key gives -1 even though it contains the public numbers. A
// wrong signature gives -6, while the other negative codes mean that the check could not be
// carried out.
int ComKey_VerifySignature(ComKey* key, const u8* data, int length, const u8* signature, int sigLength) {
    if (key == nullptr || key->key.type != COMKEY_TYPE_PUBLIC) return -1;
    if ((data == nullptr && length != 0) || length < 0) return -3;
    u8 digest[32];
    int rc = Sha256(data, length, digest);
    if (rc != 0) return rc;
    // A length other than the modulus length is a fault of the caller; once the
    // length is right, a block that opens to broken padding is simply a wrong signature.
    if (signature == nullptr || sigLength <= 0 ||
        (unsigned long)sigLength != ltc_mp.unsigned_size(key->key.N)) {
        wrintf("rsa_verify_hash_ex: %i\r\n", CRYPT_INVALID_PACKET);
        return -5;
    }
    int stat = 0;
    int err = rsa_verify_hash_ex(signature, (unsigned long)sigLength, digest, sizeof(digest), LTC_PKCS_1_V1_5_NA1,
                                 g_TQX_Internal.sha1Index, 0, &stat, &key->key);
    if (err == CRYPT_INVALID_PACKET || err == CRYPT_PK_INVALID_SIZE) return -6;
    if (err != CRYPT_OK) {
        wrintf("rsa_verify_hash_ex: %i\r\n", err);
        return -5;
    }
    // The call can succeed and still find a mismatch, so stat decides and not err alone.
    return stat == 1 ? 0 : -6;
}

// For a key from ComKey_InitializePtr this also frees the block, after which the caller's pointer
// is dead; ComKey_DisposePtr clears that pointer as well. A key in the caller's own storage is
// only emptied and may be filled again.
void ComKey_Dispose(ComKey* key) {
    if (key == nullptr) return;
    FreeKey(key);
    if (key->heap == 1) WAllocator_Free(key);
}

void ComKey_DisposePtr(ComKey** key) {
    if (key == nullptr || *key == nullptr) return;
    ComKey_Dispose(*key);
    *key = nullptr;
}
