// ComPublicKey: a device's public key record (ID, mail, expiry, key, optional
// signature) and its CRC-protected byte form, which is both the file
// certs/<id>.public and the key payload of the key synchronisation.
#pragma once
#include "VanuCore/Libs/Buffer.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/uuid.h"

struct ComKey;

#define COMPUBLICKEY_VERSION 2
#define COMPUBLICKEY_CRC_SEED 0xAFAF
#define COMKEYRECORD_MAIL_MAX 64
#define COMKEYRECORD_FOLDER "certs"

struct ComPublicKey {
    u8 heap;                 // 1 when made by ComPublicKey_InitializePtr
    uuid ID;
    char mail[COMKEYRECORD_MAIL_MAX + 1];
    u64 expires;             // ms since 1970; covered by the signature
    int keySize;             // key size index (0 none, 1 = 1024, 2 = 2048 bits)
    u16 keyLength;           // public DER length as last written or read
    ComKey* key;             // null until a key was imported or exported into it
    uuid signerID;
    int signatureSize;       // key size index of the signer, 0 unsigned
    u8 signature[256];
    u8 isSigned;
    u8 isVerified;
    u8 isSelfSigned;
};

// 0 without an ID; with one 1 when certs/<id>.public was loaded, 0 when not;
// -1 library set-up failed, -2 ID does not parse.
int ComPublicKey_Initialize(ComPublicKey* key, const char* id);
// 0 or 1 as the initializer; -1 out of memory, -2 initializer failed.
int ComPublicKey_InitializePtr(const char* id, ComPublicKey** out);

int ComPublicKey_IsValid(const ComPublicKey* key);  // 1 when a ComKey is attached
ComKey* ComPublicKey_GetKey(ComPublicKey* key);
int ComPublicKey_SetMail(ComPublicKey* key, const char* mail);  // 0, -1 longer than 64
int ComPublicKey_GetBytesSize(const ComPublicKey* key);        // N, the body length; -1 bad record

// *length: capacity in. The total length (also in *length), or -1 no key, -2 size,
// -3 capacity, -4 key export failed, -5 written length differs.
int ComPublicKey_ToBytes(ComPublicKey* key, u8* out, int* length);
// *length: available bytes in. The consumed length N + 5 (also in *length), or
// -1 short, -2 version, -3 N past the data, -4 CRC, -5 key size, -6 no memory,
// -7 key import, -8 signer key size, -9 a field runs past the body.
int ComPublicKey_FromBytes(ComPublicKey* key, const u8* in, int* length);
// 0; -1 no key, -2 size, -3 no room, -4 growing failed, -5 serialisation, -6 advance.
int ComPublicKey_ToBuffer(ComPublicKey* key, Buffer* buffer, int* size);
// 0; -1 parse failure, -2 advance failure.
int ComPublicKey_FromBuffer(ComPublicKey* key, Buffer* buffer);
int ComPublicKey_Copy(ComPublicKey* dst, ComPublicKey* src);  // 0, or the failing step's code

// Signs ID, expires and public DER with signingKey. 0; -1 no key, -2 export,
// -3 signing failed, -4 signature length.
int ComPublicKey_Sign(ComPublicKey* key, u64 expires, const u8 signerID[16], ComKey* signingKey);
// 0; -1 no key, -2 export, -5 unsigned, -6 signature does not match.
int ComPublicKey_Verify(ComPublicKey* key, ComKey* verifyKey);

// path null: certs/<id>.public. 0; -1 cannot open, -2 empty (moved aside),
// -4 short read, -5 does not parse (moved aside).
int ComPublicKey_LoadFromFile(ComPublicKey* key, const char* path);
int ComPublicKey_Load(ComPublicKey* key);
// Atomic replace, mode 0600 (the default path also secures certs/ as 0700).
// 0; -1 cannot create, -2 serialisation failed, -3 write failed.
int ComPublicKey_SaveToFile(ComPublicKey* key, const char* path);
int ComPublicKey_Save(ComPublicKey* key);

int ComPublicKey_GetHash(ComPublicKey* key, u8 hash[16]);                 // MD5 of the byte form: 0, -1
int ComPublicKey_GetHashFromFile(const char* id, u8 hash[16]);            // File_Hash's code
int ComPublicKey_ValidateHashFromFile(const char* id, const u8 hash[16]);  // 0 equal, -1
int ComPublicKey_MailToID(const char* mail, uuid* id);                    // 0 found, 1 none, -1
void ComPublicKey_Printf(const char* title, ComPublicKey* key);

// Path texts of both key records (ComPublicKey_GetPath, ComPrivateKey_GetPath).
extern char g_ComKeyRecordPath[1024];
// "certs/<id>.public" normalised, in g_ComKeyRecordPath.
const char* ComPublicKey_GetPath(const char* id);
// Creates certs/ with mode 0700, or narrows an existing one to 0700: 0, -1.
int ComPublicKey_SecureFolder();

void ComPublicKey_Dispose(ComPublicKey* key);
void ComPublicKey_DisposePtr(ComPublicKey** key);
