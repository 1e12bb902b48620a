// ComPrivateKey: a device's private key record, held in the clear or locked with
// AES-256-CBC under a key derived from the wrap key (or a legacy pass phrase),
// and its CRC-protected byte form, the file certs/<id>.private.
#pragma once
#include "VanuCore/Libs/Buffer.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/uuid.h"
#include "VanuCore/com/ComPublicKey.h"

struct ComKey;

#define COMPRIVATEKEY_VERSION 2
#define COMPRIVATEKEY_CRC_SEED 0xFAFA
#define COMPRIVATEKEY_KEY_MAX 1224
#define COMPRIVATEKEY_SALT_BYTES 64
#define COMPRIVATEKEY_ROUNDS 1024

// Values of lock_type.
#define COMPRIVATEKEY_LOCK_UNLOCKED 0
#define COMPRIVATEKEY_LOCK_AES_256_CBC 1
#define COMPRIVATEKEY_LOCK_NONE 255

// Why an unlock gave no key, for callers that must tell a key pair that can
// never open again from a fault that may pass.
enum ComPrivateKey_UnlockResult {
    ComPrivateKey_Unlock_OK = 0,
    ComPrivateKey_Unlock_NoKey = -1,     // the record holds no key (lock type None)
    ComPrivateKey_Unlock_Rejected = -2,  // wrong wrap key or pass phrase, or a corrupt record or wrap-key file
    ComPrivateKey_Unlock_NoSecret = -3,  // neither a wrap-key file nor a pass-phrase file exists
    ComPrivateKey_Unlock_Failed = -4,    // I/O, allocation or library failure: keep the files, try again
};

struct ComPrivateKey {
    u8 heap;                 // 1 when made by ComPrivateKey_InitializePtr
    uuid ID;
    char mail[COMKEYRECORD_MAIL_MAX + 1];
    int keySize;             // key size index; the record is valid for 1 and 2
    u16 keyLength;           // key bytes used
    u8 keyBytes[COMPRIVATEKEY_KEY_MAX];  // PKCS#1 DER, or its ciphertext when locked
    ComKey* cachedKey;       // the usable key while unlocked in memory
    int lock_type;           // COMPRIVATEKEY_LOCK_*
    u8 IV[16];
    u8 salt[COMPRIVATEKEY_SALT_BYTES];
};

// "!".."}" without '"', '%', '\' and '`': 89 characters.
extern const char ComPrivateKey_CharacterSet[];

// 0 without an ID; with one 1 when certs/<id>.private was loaded, 0 when not;
// -1 library set-up failed, -2 ID does not parse.
int ComPrivateKey_Initialize(ComPrivateKey* key, const char* id);
int ComPrivateKey_InitializePtr(const char* id, ComPrivateKey** out);  // 0/1; -1 memory, -2 initializer

int ComPrivateKey_IsValid(const ComPrivateKey* key);
int ComPrivateKey_IsUnlocked(const ComPrivateKey* key);
int ComPrivateKey_SetMail(ComPrivateKey* key, const char* mail);
int ComPrivateKey_GetBytesSize(const ComPrivateKey* key);  // N; -1 bad record

// The total length, or -1 key size index, -2 size, -3 capacity, -4 written length differs.
int ComPrivateKey_ToBytes(ComPrivateKey* key, u8* out, int* length);
// The consumed length N + 5, or -1 short, -2 version, -3 N past the data, -4 CRC,
// -5 key size, -6 key length above 1224, -7 key import, -8 a field runs past the body.
int ComPrivateKey_FromBytes(ComPrivateKey* key, const u8* in, int* length);
// 0; -1 size, -2 no room, -3 growing failed, -4 no write position, -5 serialisation, -6 advance.
int ComPrivateKey_ToBuffer(ComPrivateKey* key, Buffer* buffer, int* size);
int ComPrivateKey_FromBuffer(ComPrivateKey* key, Buffer* buffer);  // 0; -1 parse, -2 advance

// path null: certs/<id>.private. 0; -1 cannot open, -2 empty or too large,
// -3 no memory, -4 short read, -5 does not parse. Never removes the file.
int ComPrivateKey_LoadFromFile(ComPrivateKey* key, const char* path);
int ComPrivateKey_Load(ComPrivateKey* key);
// Atomic replace, mode 0600 (the default path also secures certs/ as 0700).
// 0; -1 cannot create, -2 serialisation failed, -3 write failed.
int ComPrivateKey_SaveToFile(ComPrivateKey* key, const char* path);
int ComPrivateKey_Save(ComPrivateKey* key);

int ComPrivateKey_GetHash(ComPrivateKey* key, u8 hash[16]);
int ComPrivateKey_GetHashFromFile(const char* id, u8 hash[16]);
int ComPrivateKey_ValidateHashFromFile(const char* id, const u8 hash[16]);

// sizeIndex 1 or 2; id null keeps the record's ID (a random one when empty).
// 0; -1 index or ID, -2 no memory, -3 generation, -4 export.
int ComPrivateKey_Generate(ComPrivateKey* key, unsigned sizeIndex, const char* id);
// 0; -1 no usable key, -2 export, -3 no memory, -4 import.
int ComPrivateKey_ExportPublicKey(ComPrivateKey* key, ComPublicKey* pub);
// Encrypts the key bytes under the ID's wrap key. 0; -1 already locked, -2 no
// cached key, -3 no wrap key, -4 derivation, -5 encryption.
int ComPrivateKey_Lock(ComPrivateKey* key);
// Hard unlock: the stored bytes become the clear DER. Null on failure.
ComKey* ComPrivateKey_Unlock(ComPrivateKey* key);
// Soft unlock: the usable key (owned by the record), the stored bytes stay locked.
ComKey* ComPrivateKey_SoftUnlock(ComPrivateKey* key);
// The same, with the reason of a null result in *result (ComPrivateKey_UnlockResult).
ComKey* ComPrivateKey_UnlockEx(ComPrivateKey* key, int* result);
ComKey* ComPrivateKey_SoftUnlockEx(ComPrivateKey* key, int* result);
void ComPrivateKey_SoftLock(ComPrivateKey* key);
void ComPrivateKey_GeneratePassphrase(char* out, int length);  // not terminated
void ComPrivateKey_Printf(const char* title, ComPrivateKey* key);

// "certs/<id>.private" normalised, in g_ComKeyRecordPath.
const char* ComPrivateKey_GetPath(const char* id);

void ComPrivateKey_Dispose(ComPrivateKey* key);
void ComPrivateKey_DisposePtr(ComPrivateKey** key);
