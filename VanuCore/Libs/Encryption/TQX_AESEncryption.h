// TQX_AESEncryption: AES-256-CBC with PKCS#7 padding, streaming and one-shot,
// and the PBKDF2-HMAC-MD5 key derivation that fills a TQX_AESKey.
#pragma once
#include <tomcrypt.h>

#include "VanuCore/Libs/Types.h"

#define TQX_AES_BLOCK 16
#define TQX_AES_KEY_BYTES 32

struct TQX_AESKey {
    u8 key[TQX_AES_KEY_BYTES];
    u32 keyLength;            // 32 everywhere (AES-256)
    u8 IV[TQX_AES_BLOCK];     // copied in by the caller
};

// Zeroes all three fields (a wipe the compiler keeps).
void TQX_AESKey_Clear(TQX_AESKey* key);

// Streaming state; wiped before it is freed.
struct TQX_AESEncrypt {
    symmetric_CBC cbc;          // key schedule and chaining block
    int cipherIndex;
    u8 staging[TQX_AES_BLOCK];  // input not yet processed
    u8 output[TQX_AES_BLOCK];   // last processed block
    int fill;                   // bytes in staging, 0..16
};

// *outLength is the capacity on entry and the bytes written on return.
// 0, or 1 when the state cannot be allocated or CBC cannot start (*state is then null).
int TQX_AESEncrypt_Initialize(TQX_AESEncrypt** state, const TQX_AESKey* key);
// 0, 1 cipher failure or bad arguments, 3 no room for a block.
int TQX_AESEncrypt_EncryptBytes(TQX_AESEncrypt** state, const u8* in, int length, u8* out, int* outLength);
// Writes the PKCS#7-padded last block (16 bytes). 0, 1 padding failure, 2 cipher failure, 3 no room.
int TQX_AESEncrypt_FinishEncryption(TQX_AESEncrypt** state, u8* out, int* outLength);
// Keeps the last full block back for the finish step. 0, 1 nothing to decrypt
// or cipher failure, 3 no room.
int TQX_AESEncrypt_DecryptBytes(TQX_AESEncrypt** state, const u8* in, int length, u8* out, int* outLength);
// 0, 1 kept bytes are not one block, 2 invalid padding, 3 no room.
int TQX_AESEncrypt_FinishDecryption(TQX_AESEncrypt** state, u8* out, int* outLength);
// 0, 1 when *state is null. Wipes and frees the state and clears *state.
int TQX_AESEncrypt_Dispose(TQX_AESEncrypt** state);

// One-shot forms; in and out may be the same buffer.
// Encrypt: 0 with *outLength = 16 * (length / 16 + 1); -1 set-up, -2 encrypt, -3 finish, -4 dispose.
int TQX_AESEncryption_QuickEncrypt(const TQX_AESKey* key, const u8* in, int length, u8* out, int* outLength);
// Decrypt: 0 with *outLength the plaintext length; -1 set-up, -2 decrypt (empty input),
// -3 finish (length not a multiple of 16, invalid padding, no room), -4 dispose.
int TQX_AESEncryption_QuickDecrypt(const TQX_AESKey* key, const u8* in, int length, u8* out, int* outLength);

// PBKDF2-HMAC-MD5 over the 32 bytes of secret, 32 bytes out into key->key,
// keyLength 32, IV untouched. 0, 1 null key or argument, MD5 unavailable, derivation failed.
int TQX_AESKeyGenerateKey(const u8* secret, const u8* salt, int saltLength, int rounds, TQX_AESKey* key);
// The same with a text password of strlen(passphrase) bytes.
int TQX_AESKeyGenerateKeyFromPassphrase(const char* passphrase, const u8* salt, int saltLength, int rounds,
                                        TQX_AESKey* key);
