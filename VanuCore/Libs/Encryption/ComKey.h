// ComKey: one RSA key (generation, PKCS#1 DER import and export, PKCS#1 v1.5
// encryption, SHA-256 signatures in the v1.5 form without DigestInfo).
#pragma once
#include <tomcrypt.h>

#include "VanuCore/Libs/Types.h"

// Values of key.type.
#define COMKEY_TYPE_PUBLIC 0      // PK_PUBLIC
#define COMKEY_TYPE_PRIVATE 1     // PK_PRIVATE
#define COMKEY_TYPE_NONE 0xFFFF   // holds no key

// Forms of ComKey_ToBytes.
#define COMKEY_FORM_PUBLIC 1      // PKCS#1 RSAPublicKey DER
#define COMKEY_FORM_PRIVATE 2     // PKCS#1 RSAPrivateKey DER

// Key size indexes stored by the key records and carried on the wire as bits.
#define COMKEY_SIZE_NONE 0
#define COMKEY_SIZE_1024 1
#define COMKEY_SIZE_2048 2
#define COMKEY_SIZE_COUNT 3

// Largest DER forms of a 2048-bit key, for callers' buffers.
#define COMKEY_MAX_PUBLIC_DER 300
#define COMKEY_MAX_PRIVATE_DER 1300
#define COMKEY_MAX_MODULUS_BYTES 256

extern const u16 ComKey_Size_Value[COMKEY_SIZE_COUNT];       // bits: 0, 1024, 2048
extern const u16 ComKey_Sign_Size_Value[COMKEY_SIZE_COUNT];  // signature bytes: 0, 128, 256
extern const char* const ComKey_Size_Pri[COMKEY_SIZE_COUNT]; // "None", "1024", "2048"

struct ComKey {
    u8 heap;      // 1 when made by ComKey_InitializePtr: ComKey_Dispose frees the record
    rsa_key key;  // key.type is one of COMKEY_TYPE_*
};

// 0, -1 library set-up failed. The key holds no key.
int ComKey_Initialize(ComKey* key);
// 0, -1 out of memory, -2 set-up failed.
int ComKey_InitializePtr(ComKey** out);

// e = 65537. 0, -1 index >= 3 or generation failed, -2 index 0.
int ComKey_Generate(ComKey* key, unsigned sizeIndex);
// PKCS#1 public or private key, or X.509 SubjectPublicKeyInfo, in DER; bytes after
// the outer SEQUENCE are ignored. 0, -1 (the key then holds no key).
int ComKey_FromBytes(ComKey* key, const u8* der, int length);
// 0 with *length the bytes written; -1 unknown form, -2 no key, -3 export failed
// (buffer too small, private form of a public key).
int ComKey_ToBytes(ComKey* key, unsigned form, u8* out, unsigned capacity, int* length);

// RSAES-PKCS1-v1_5. *outLength: capacity in, bytes written out (only on success).
// Encrypt: 0, -1 no key, -2 failed (input longer than modulus - 11, no room).
int ComKey_Encrypt(ComKey* key, const u8* in, int inLength, u8* out, int* outLength);
// Decrypt: 0, -1 no key, -2 failed (not a private key, bad length, no room), -3 invalid padding.
int ComKey_Decrypt(ComKey* key, const u8* in, int inLength, u8* out, int* outLength);

// SHA-256 of data signed as 00 01 FF..FF 00 digest. *sigLength: capacity in,
// modulus length out. 0, -1 not a private key, -2/-3/-4 SHA-256 steps, -5 signing failed.
int ComKey_CreateSignature(ComKey* key, const u8* data, int length, u8* signature, int* sigLength);
// 0 valid; -1 not a public key (a private key is refused), -2/-3/-4 SHA-256 steps,
// -5 library failure (length is not the modulus length), -6 does not match.
int ComKey_VerifySignature(ComKey* key, const u8* data, int length, const u8* signature, int sigLength);

// Frees the RSA key (the key then holds no key); frees the record when heap is 1.
void ComKey_Dispose(ComKey* key);
void ComKey_DisposePtr(ComKey** key);
