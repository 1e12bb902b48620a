/*
 * Holds private keys as records that can be written to disk, with the key bytes either clear or
 * AES encrypted, and turns them into usable ComKey objects on demand. Loading parses a framed,
 * CRC-checked record; saving builds the same layout again. The record's stored bytes and its
 * cachedKey are separate states: a soft unlock fills only the cache, while a hard unlock also
 * replaces the stored bytes with clear ones. Lock needs a cached key and clear stored bytes,
 * encrypts the latter and drops the cache. Callers initialize a record before other calls and
 * dispose of it last, which also releases the cached key.
 */
#include "VanuCore/com/ComPrivateKey.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/Encryption/ComKey.h"
#include "VanuCore/Libs/Encryption/TQX_AESEncryption.h"
#include "VanuCore/Libs/Encryption/TQX_RSA.h"
#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/Folder.h"
#include "VanuCore/Libs/Hex.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/com/KeyRecord.h"
#include "VanuCore/com/wrap_key.h"
#include "VanuCore/core/wrintf.h"

const char ComPrivateKey_CharacterSet[] =
    "!#$&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_abcdefghijklmnopqrstuvwxyz{|}";

namespace {

// Limits the file size accepted on load and also sizes the stack buffers that records are
// serialized into for saving and hashing.
constexpr int kFileMax = 4096;
constexpr int kPassphraseMax = 4096;  // a legacy pass-phrase file is a short text
constexpr int kClearMax = 2048;

// Writing through a volatile pointer keeps the compiler from dropping the stores as dead when the
// buffer is freed or leaves scope right after. A plain memset could vanish there.
void Wipe(void* p, size_t n) {
    volatile u8* b = static_cast<volatile u8*>(p);
    while (n-- > 0) *b++ = 0;
}

bool Exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// The legacy pass phrase: the whole file as text, nothing trimmed. 0, or -1
// when it cannot be read, -2 when it is too large to be a pass phrase.
int ReadPassphrase(const char* path, char** out) {
    FILE* f = nullptr;
    if (File_Open(&f, path, "r") != 0) return -1;
    const int size = File_GetSize(f);
    // A file of exactly 4096 bytes is still accepted, while 4097 gives -2. DeriveUnlockKey turns
    // -2 into Rejected and -1 into Failed, so the two must stay distinct.
    if (size < 0 || size > kPassphraseMax) {
        File_Close(f);
        return size < 0 ? -1 : -2;
    }
    // One byte more than the file holds, for the terminator that the key derivation and
    // FreePassphrase depend on.
    auto* text = static_cast<char*>(WAllocator_Alloc(static_cast<size_t>(size) + 1));
    if (text == nullptr) {
        File_Close(f);
        return -1;
    }
    // An empty file is not an error: the read is skipped, got stays 0 and the caller receives an
    // empty string that it must still free.
    const int got = size > 0 ? File_ReadAll(f, text, size) : 0;
    File_Close(f);
    if (got != size) {
        // After a short read the text has no terminator yet, so the wipe uses the allocated size
        // instead of going through FreePassphrase.
        Wipe(text, static_cast<size_t>(size) + 1);
        WAllocator_Free(text);
        return -1;
    }
    text[got] = '\0';
    *out = text;
    return 0;
}

// Accepts null. The length comes from strlen, so the text must be terminated, and the wipe has to
// come before the memory is handed back.
void FreePassphrase(char* text) {
    if (text == nullptr) return;
    Wipe(text, strlen(text));
    WAllocator_Free(text);
}

// The AES key of a locked record, from the wrap key or else the legacy pass phrase.
int DeriveUnlockKey(ComPrivateKey* key, TQX_AESKey* aes) {
    // Holds the wrapping secret in the clear, so each path out of this function wipes it first.
    u8 wrap[WRAP_KEY_BYTES];
    int derived = 0;
    const int wrc = wrap_key_read(key->ID.text, wrap);
    // The wrap key is preferred, and the phrase file is tried after any failure to read it, not
    // just when it is absent. Both ways use the record's salt and the same number of rounds, so
    // changing either constant would make existing locked records impossible to open.
    if (wrc == 0) {
        derived = TQX_AESKeyGenerateKey(wrap, key->salt, COMPRIVATEKEY_SALT_BYTES, COMPRIVATEKEY_ROUNDS, aes);
    } else {
        wrintf("Failed to get wrap key: %i\r\n", wrc);
        char name[512];
        snprintf(name, sizeof name, "%s.pwd", key->ID.text);
        char path[1024];
        snprintf(path, sizeof path, "%s", Folder_GetFullPath(name));
        wrintf("Attempting legacy passphrase method with file: %s\r\n", path);
        if (!Exists(path)) {
            Wipe(wrap, sizeof wrap);
            if (wrc == 1) return ComPrivateKey_Unlock_NoSecret;
            return wrc == -2 ? ComPrivateKey_Unlock_Rejected : ComPrivateKey_Unlock_Failed;
        }
        wrintf("No wrap key found for private key %s! Using legacy passphrase from file: %s\r\n", key->ID.text, path);
        char* passphrase = nullptr;
        const int prc = ReadPassphrase(path, &passphrase);
        if (prc != 0) {
            wrintf("Failed to read passphrase from file: %s\r\n", path);
            Wipe(wrap, sizeof wrap);
            return prc == -2 ? ComPrivateKey_Unlock_Rejected : ComPrivateKey_Unlock_Failed;
        }
        derived = TQX_AESKeyGenerateKeyFromPassphrase(passphrase, key->salt, COMPRIVATEKEY_SALT_BYTES,
                                                      COMPRIVATEKEY_ROUNDS, aes);
        FreePassphrase(passphrase);
    }
    Wipe(wrap, sizeof wrap);
    if (derived != 0) {
        wrintf("TQX_AESKeyGenerateKey: %i\r\n", derived);
        // A failed derivation may have left part of a key in aes, and the caller returns at once
        // without clearing it.
        TQX_AESKey_Clear(aes);
        return ComPrivateKey_Unlock_Failed;
    }
    return ComPrivateKey_Unlock_OK;
}

// Lets an error path set the code and return null in one statement. The result pointer may be
// null, as the unlock variants without Ex pass none.
ComKey* Fail(int* result, int code) {
    if (result != nullptr) *result = code;
    return nullptr;
}

// Shared body of the four unlock calls. The returned ComKey belongs to the record: callers must
// not free it, and it becomes invalid once the record is soft locked, locked, disposed of or
// reloaded with different locked contents. With hard set, a successful unlock of a locked record
// also makes its stored bytes clear in memory.
ComKey* UnlockRoutine(ComPrivateKey* key, bool hard, int* result) {
    if (result != nullptr) *result = ComPrivateKey_Unlock_OK;
    if (key == nullptr) return Fail(result, ComPrivateKey_Unlock_NoKey);
    wrintf("Unlocking private key %s...\r\n", key->ID.text);
    if (key->cachedKey != nullptr) {
        // A soft unlock is satisfied by any cached key. A hard one accepts it only when the stored
        // bytes are already clear; for a record that was just soft unlocked, the cache is dropped
        // and the stored bytes are decrypted again, since they still have to be replaced.
        if (!hard || key->lock_type == COMPRIVATEKEY_LOCK_UNLOCKED) return key->cachedKey;
        ComKey_DisposePtr(&key->cachedKey);
    }
    if (key->lock_type == COMPRIVATEKEY_LOCK_NONE) {
        wrintf("Private key %s lock_type is none!\r\n", key->ID.text);
        return Fail(result, ComPrivateKey_Unlock_NoKey);
    }
    printf("Private key %s is locked with lock type: %i\r\n", key->ID.text, key->lock_type);
    // The stored bytes are already clear here, for instance after a hard unlock followed by a soft
    // lock, so the key is rebuilt from them and no secret is needed.
    if (key->lock_type == COMPRIVATEKEY_LOCK_UNLOCKED) {
        wrintf("Private key %s is not locked!\r\n", key->ID.text);
        const int rc = ComKey_InitializePtr(&key->cachedKey);
        if (rc != 0) {
            wrintf("ComKey_InitializePtr: %i\r\n", rc);
            key->cachedKey = nullptr;
            return Fail(result, ComPrivateKey_Unlock_Failed);
        }
        if (ComKey_FromBytes(key->cachedKey, key->keyBytes, key->keyLength) != 0) {
            // The new key object must not stay in the cache after a refused import, because a
            // non-null cachedKey is what IsUnlocked and later unlocks take as a usable key.
            ComKey_DisposePtr(&key->cachedKey);
            return Fail(result, ComPrivateKey_Unlock_Rejected);
        }
        return key->cachedKey;
    }

    TQX_AESKey aes;
    memset(&aes, 0, sizeof aes);
    const int derived = DeriveUnlockKey(key, &aes);
    if (derived != ComPrivateKey_Unlock_OK) return Fail(result, derived);

    // The IV is stored in the record and must be the one Lock encrypted with. It is copied after
    // the derivation, so nothing the derivation leaves in aes.IV can take its place.
    memcpy(aes.IV, key->IV, sizeof aes.IV);
    auto* clear = static_cast<u8*>(WAllocator_Alloc(kClearMax));
    if (clear == nullptr) {
        TQX_AESKey_Clear(&aes);
        wrintf("Failed to unlock private key %s!\r\n", key->ID.text);
        return Fail(result, ComPrivateKey_Unlock_Failed);
    }
    // Goes in as the buffer's capacity and comes back as the clear length. The wipes below cover
    // the full capacity, because a failed decryption may leave clear bytes without a useful
    // length.
    int clearLength = kClearMax;
    const int drc = TQX_AESEncryption_QuickDecrypt(&aes, key->keyBytes, key->keyLength, clear, &clearLength);
    // The AES key is cleared before the result is checked, so success and failure both leave none
    // on the stack.
    TQX_AESKey_Clear(&aes);
    if (drc != 0) {
        Wipe(clear, kClearMax);
        WAllocator_Free(clear);
        wrintf("TQX_AESEncryption_QuickDecrypt(%i): %i\r\n", static_cast<int>(key->keyLength), drc);
        wrintf("Failed to unlock private key %s!\r\n", key->ID.text);
        // -2 and -3 are the ciphertext itself (length, padding): the wrong key or a corrupt record.
        return Fail(result, drc == -2 || drc == -3 ? ComPrivateKey_Unlock_Rejected : ComPrivateKey_Unlock_Failed);
    }
    const int irc = ComKey_InitializePtr(&key->cachedKey);
    if (irc != 0) {
        key->cachedKey = nullptr;
        Wipe(clear, kClearMax);
        WAllocator_Free(clear);
        wrintf("ComKey_InitializePtr: %i\r\n", irc);
        return Fail(result, ComPrivateKey_Unlock_Failed);
    }
    const int frc = ComKey_FromBytes(key->cachedKey, clear, clearLength);
    if (frc != 0) {
        ComKey_DisposePtr(&key->cachedKey);
        Wipe(clear, kClearMax);
        WAllocator_Free(clear);
        wrintf("ComKey_FromBytes: %i\r\n", frc);
        // A wrong key passes the padding check now and then: it still is a failed unlock.
        wrintf("Failed to unlock private key %s!\r\n", key->ID.text);
        return Fail(result, ComPrivateKey_Unlock_Rejected);
    }
    // The stored bytes change only once the clear key is known to import.
    if (hard && clearLength <= COMPRIVATEKEY_KEY_MAX) {
        // Replacing the bytes, length, lock type, IV and salt together keeps the record
        // consistent, since serialization writes an IV and salt only for the AES lock type. A
        // clear key longer than the stored array skips this step: the caller still gets the key,
        // but the record stays locked. The file is unchanged until the record is saved.
        Wipe(key->keyBytes, sizeof key->keyBytes);
        memcpy(key->keyBytes, clear, static_cast<size_t>(clearLength));
        key->keyLength = static_cast<u16>(clearLength);
        key->lock_type = COMPRIVATEKEY_LOCK_UNLOCKED;
        memset(key->IV, 0, sizeof key->IV);
        memset(key->salt, 0, sizeof key->salt);
    }
    Wipe(clear, kClearMax);
    WAllocator_Free(clear);
    wrintf("Private key %s unlocked!\r\n", key->ID.text);
    return key->cachedKey;
}

}  // namespace

const char* ComPrivateKey_GetPath(const char* id) {
    return KeyRecord_GetPath(id, ".private");
}

// Returns 1 when a record with this id was loaded, 0 when the record is merely set up, which
// includes a load that failed, -1 for a null key or failed library setup and -2 for an id that
// does not parse.
int ComPrivateKey_Initialize(ComPrivateKey* key, const char* id) {
    if (key == nullptr) return -1;
    if (KeyRecord_InitializeLib() != 0) return -1;
    // Treats the record as raw memory, so a cachedKey it already held would be lost without being
    // released. Use it on a fresh or disposed record.
    memset(key, 0, sizeof *key);
    uuid_Update(&key->ID);
    key->lock_type = COMPRIVATEKEY_LOCK_NONE;
    if (id == nullptr) return 0;
    if (uuid_Parse(&key->ID, id) != 0) {
        uuid_Clear(&key->ID);
        return -2;
    }
    return ComPrivateKey_LoadFromFile(key, nullptr) == 0 ? 1 : 0;
}

int ComPrivateKey_InitializePtr(const char* id, ComPrivateKey** out) {
    if (out == nullptr) return -1;
    // Zeroed memory matters here: Initialize can fail before its own memset, and Dispose then
    // reads cachedKey and heap.
    auto* key = static_cast<ComPrivateKey*>(WAllocator_Calloc(sizeof(ComPrivateKey)));
    if (key == nullptr) return -1;
    const int rc = ComPrivateKey_Initialize(key, id);
    if (rc < 0) {
        wrintf("ComPrivateKey_Initialize: %i\r\n", rc);
        ComPrivateKey_Dispose(key);
        WAllocator_Free(key);
        return -2;
    }
    // Set only after success. While heap is 0, Dispose leaves the record's memory alone, so the
    // error path above can free it itself without a double free.
    key->heap = 1;
    *out = key;
    return rc;
}

// keySize is an index into the size table, not a number of bits. ToBytes refuses a record that
// fails this test, so such a record can be neither saved nor hashed.
int ComPrivateKey_IsValid(const ComPrivateKey* key) {
    return key != nullptr && (key->keySize == COMKEY_SIZE_1024 || key->keySize == COMKEY_SIZE_2048) ? 1 : 0;
}

// Looks at the cache, not at lock_type. A soft unlocked record answers 1 while still marked AES
// locked, and a hard unlocked one answers 0 after a soft lock.
int ComPrivateKey_IsUnlocked(const ComPrivateKey* key) { return key != nullptr && key->cachedKey != nullptr ? 1 : 0; }

int ComPrivateKey_SetMail(ComPrivateKey* key, const char* mail) {
    if (key == nullptr) return -1;
    return KeyRecord_SetMail(key->mail, mail);
}

// Gives the size without the 5 bytes of framing that ToBytes adds. An unlocked record with a
// 10-character mail and a 600-byte key gives 22 + 10 + 600 = 632, so 637 bytes are written; an AES
// lock adds 16 for the IV plus the salt.
int ComPrivateKey_GetBytesSize(const ComPrivateKey* key) {
    if (key == nullptr || key->keyLength > COMPRIVATEKEY_KEY_MAX) return -1;
    int n = 22 + static_cast<int>(strnlen(key->mail, COMKEYRECORD_MAIL_MAX)) + key->keyLength;
    if (key->lock_type == COMPRIVATEKEY_LOCK_AES_256_CBC) n += 16 + COMPRIVATEKEY_SALT_BYTES;
    return n;
}

int ComPrivateKey_ToBytes(ComPrivateKey* key, u8* out, int* length) {
    if (!ComPrivateKey_IsValid(key)) return -1;
    const int n = ComPrivateKey_GetBytesSize(key);
    if (n < 0) return -2;
    const int total = n + 5;
    // On input *length is the capacity of out, and on success it becomes the bytes written. It is
    // checked before the first write, as the steps below do no bounds checks of their own.
    if (out == nullptr || length == nullptr || *length < total) return -3;
    int at = KeyRecord_WriteHead(out, COMPRIVATEKEY_VERSION, n, &key->ID, key->mail);
    out[at++] = static_cast<u8>(key->lock_type);
    // The file carries the size in bits while memory holds the index; FromBytes maps it back with
    // KeyRecord_BitsToIndex.
    KeyRecord_PutU16(out + at, ComKey_Size_Value[key->keySize]);
    at += 2;
    KeyRecord_PutU16(out + at, key->keyLength);
    at += 2;
    memcpy(out + at, key->keyBytes, key->keyLength);
    at += key->keyLength;
    if (key->lock_type == COMPRIVATEKEY_LOCK_AES_256_CBC) {
        memcpy(out + at, key->IV, 16);
        at += 16;
        memcpy(out + at, key->salt, COMPRIVATEKEY_SALT_BYTES);
        at += COMPRIVATEKEY_SALT_BYTES;
    }
    at = KeyRecord_WriteCRC(out, at, COMPRIVATEKEY_CRC_SEED);
    // Compares the bytes really written with the computed size, which catches a field added to one
    // of the two functions and not to the other.
    if (at != total) {
        wrintf("resultSize: %i, dataSize: %i\r\n", at, total);
        return -4;
    }
    *length = total;
    return total;
}

// On input *length is the number of bytes available, on success the number the record used, so
// data may follow the record. Both version 1 and version 2 are accepted, and the version is passed
// on to the head reader.
int ComPrivateKey_FromBytes(ComPrivateKey* key, const u8* in, int* length) {
    if (key == nullptr || in == nullptr || length == nullptr || *length < 5) return -1;
    const int available = *length;
    const u8 version = in[0];
    if (version != 1 && version != 2) {
        wrintf("ComPrivateKey_FromBytes: version read = %u current = %u\r\n", static_cast<unsigned>(version),
               static_cast<unsigned>(COMPRIVATEKEY_VERSION));
        return -2;
    }
    int n = 0;
    const int framed = KeyRecord_CheckFrame(in, available, COMPRIVATEKEY_CRC_SEED, &n);
    if (framed != 0) return framed;

    // The key store rereads the file at every look-up: the same locked bytes read
    // again keep the key unlocked from them, so that it is not unlocked again.
    bool sameLocked = key->cachedKey != nullptr && key->lock_type == COMPRIVATEKEY_LOCK_AES_256_CBC;
    // Saved before ReadHead overwrites the ID; the size is saved for the same reason. The old key
    // bytes, IV and salt need no copy because they are compared before they are replaced.
    const uuid previousID = key->ID;
    const int previousSize = key->keySize;

    KeyRecordReader r{in + KeyRecord_HeadBytes, n};
    if (!KeyRecord_ReadHead(&r, version, &key->ID, key->mail)) return -8;
    sameLocked = sameLocked && memcmp(previousID.bytes, key->ID.bytes, sizeof previousID.bytes) == 0;
    u8 lock = 0;
    u16 bits = 0, keyLength = 0;
    if (!r.U8(&lock) || !r.U16(&bits)) return -8;
    key->lock_type = lock;
    const int sizeIndex = KeyRecord_BitsToIndex(bits);
    if (sizeIndex < 0) return -5;
    key->keySize = sizeIndex;
    if (!r.U16(&keyLength)) return -8;
    // Both limits come before the comparison and the copy: the first protects the fixed keyBytes
    // array, the second keeps reads inside the frame.
    if (keyLength > COMPRIVATEKEY_KEY_MAX) return -6;
    if (keyLength > r.left) return -8;
    // Compares with the old bytes and length, so it has to stay ahead of the wipe and the copy
    // below. Equal lengths are checked first, which keeps memcmp within valid stored data.
    sameLocked = sameLocked && lock == COMPRIVATEKEY_LOCK_AES_256_CBC && sizeIndex == previousSize &&
                 keyLength == key->keyLength && memcmp(key->keyBytes, r.p, keyLength) == 0;
    Wipe(key->keyBytes, sizeof key->keyBytes);
    r.Take(key->keyBytes, keyLength);
    key->keyLength = keyLength;
    if (key->lock_type == COMPRIVATEKEY_LOCK_AES_256_CBC) {
        constexpr int kTrailer = 16 + COMPRIVATEKEY_SALT_BYTES;
        // The check on r.left must come first, as memcmp reads up to kTrailer bytes ahead of the
        // reader. The same ciphertext with another IV or salt counts as changed.
        sameLocked = sameLocked && r.left >= kTrailer && memcmp(key->IV, r.p, 16) == 0 &&
                     memcmp(key->salt, r.p + 16, COMPRIVATEKEY_SALT_BYTES) == 0;
        // A changed record must not keep a key from its previous contents. This also covers a hard
        // unlocked record that is reloaded from its locked file: its lock type no longer matches,
        // so it returns to the locked state.
        if (!sameLocked) ComKey_DisposePtr(&key->cachedKey);
        if (!r.Take(key->IV, 16) || !r.Take(key->salt, COMPRIVATEKEY_SALT_BYTES)) return -8;
    } else {
        memset(key->IV, 0, sizeof key->IV);
        memset(key->salt, 0, sizeof key->salt);
        if (key->cachedKey == nullptr) {
            const int rc = ComKey_InitializePtr(&key->cachedKey);
            if (rc != 0) {
                key->cachedKey = nullptr;
                wrintf("ComKey_InitializePtr: %i\r\n", rc);
                return -7;
            }
        }
        // Any lock type other than AES means clear key bytes, which are imported at once. Such a
        // record is unlocked as soon as it is loaded, and SoftUnlock simply returns the cached
        // key.
        const int rc = ComKey_FromBytes(key->cachedKey, key->keyBytes, key->keyLength);
        if (rc != 0) {
            wrintf("ComKey_FromBytes: %i\r\n", rc);
            return -7;
        }
    }
    *length = n + 5;
    return n + 5;
}

int ComPrivateKey_ToBuffer(ComPrivateKey* key, Buffer* buffer, int* size) {
    const int n = ComPrivateKey_GetBytesSize(key);
    if (n < 0) return -1;
    const u32 total = static_cast<u32>(n + 5);
    // Set before the buffer is checked, so a call with a null buffer still reports the needed size
    // although it returns -4.
    if (size != nullptr) *size = static_cast<int>(total);
    if (buffer == nullptr) return -4;
    const int reserved = KeyRecord_Reserve(buffer, total);
    if (reserved != 0) return reserved == 1 ? -2 : -3;
    if (buffer->writePtr == nullptr) return -4;
    int length = static_cast<int>(buffer->capacity - buffer->length);
    const int rc = ComPrivateKey_ToBytes(key, buffer->writePtr, &length);
    if (rc < 0) {
        wrintf("ComPrivateKey_ToBytes: %i\r\n", rc);
        return -5;
    }
    return KeyRecord_CommitWrite(buffer, rc);
}

int ComPrivateKey_FromBuffer(ComPrivateKey* key, Buffer* buffer) {
    if (buffer == nullptr) return -1;
    // Offers all unread bytes to the parser but consumes only the length of the record, leaving
    // what follows for the next read.
    int length = static_cast<int>(buffer->unread);
    const int rc = ComPrivateKey_FromBytes(key, buffer->readPtr, &length);
    if (rc < 0) {
        wrintf("ComPrivateKey_FromBytes: %i\r\n", rc);
        return -1;
    }
    return KeyRecord_CommitRead(buffer, rc);
}

// A null path means the record's own file, found by its ID, so the ID must be set by then. Parse
// errors all come back as -5, with the detailed code only in the log.
int ComPrivateKey_LoadFromFile(ComPrivateKey* key, const char* path) {
    if (key == nullptr) return -1;
    char file[1024];
    snprintf(file, sizeof file, "%s", path != nullptr ? Folder_GetFullPath(path) : ComPrivateKey_GetPath(key->ID.text));
    FILE* f = nullptr;
    if (File_Open(&f, file, "rb") != 0) return -1;
    const int size = File_GetSize(f);
    // The largest record is well below kFileMax; a larger file is not one of ours
    // and is not read into memory whole.
    if (size <= 0 || size > kFileMax) {
        wrintf("File_GetSize: %i\r\n", size);
        File_Close(f);
        return -2;
    }
    auto* bytes = static_cast<u8*>(WAllocator_Alloc(static_cast<size_t>(size)));
    if (bytes == nullptr) {
        File_Close(f);
        return -3;
    }
    const int got = File_ReadAll(f, bytes, size);
    File_Close(f);
    int rc = 0;
    if (got != size) {
        wrintf("File_ReadAll: %i\r\n", got);
        rc = -4;
    } else {
        int length = got;
        const int parsed = ComPrivateKey_FromBytes(key, bytes, &length);
        if (parsed < 0) {
            wrintf("ComPrivateKey_FromBytes: %i\r\n", parsed);
            rc = -5;
        }
    }
    // The file may hold a clear key, so the copy is wiped after a failure as well as after a
    // success.
    Wipe(bytes, static_cast<size_t>(size));
    WAllocator_Free(bytes);
    return rc;
}

int ComPrivateKey_Load(ComPrivateKey* key) { return ComPrivateKey_LoadFromFile(key, nullptr); }

int ComPrivateKey_SaveToFile(ComPrivateKey* key, const char* path) {
    if (key == nullptr) return -2;
    char file[1024];
    snprintf(file, sizeof file, "%s", path != nullptr ? Folder_GetFullPath(path) : ComPrivateKey_GetPath(key->ID.text));
    wrintf("Writing private key to: \"%s\"", file);
    // The key folder is prepared only for the default location; with an explicit path the caller
    // is responsible for the folder.
    if (path == nullptr && ComPublicKey_SecureFolder() != 0) return -1;
    u8 bytes[kFileMax];
    int length = sizeof bytes;
    // Serializing comes before any write, so a record that cannot be serialized leaves the
    // existing file as it was.
    const int rc = ComPrivateKey_ToBytes(key, bytes, &length);
    if (rc < 0) {
        wrintf("ComPrivateKey_ToBytes: %i\r\n", rc);
        return -2;
    }
    // Beside the old file, then renamed over it: a power cut must not lose the identity.
    const int w = KeyRecord_WriteFile(file, bytes, rc);
    Wipe(bytes, static_cast<size_t>(rc));
    return w;
}

int ComPrivateKey_Save(ComPrivateKey* key) { return ComPrivateKey_SaveToFile(key, nullptr); }

// Hashes the whole serialized record, not just the key. Changing the mail or locking the record
// therefore changes the hash, and locking the same key twice gives different hashes because the
// salt and IV are drawn anew. On failure a non-null hash is left all zero.
int ComPrivateKey_GetHash(ComPrivateKey* key, u8 hash[16]) {
    if (hash == nullptr) return -1;
    memset(hash, 0, 16);
    u8 bytes[kFileMax];
    int length = sizeof bytes;
    const int rc = ComPrivateKey_ToBytes(key, bytes, &length);
    if (rc < 0) {
        wrintf("ComPrivateKey_ToBytes: %i\r\n", rc);
        return -1;
    }
    KeyRecord_Hash(bytes, rc, hash);
    Wipe(bytes, static_cast<size_t>(rc));
    return 0;
}

int ComPrivateKey_GetHashFromFile(const char* id, u8 hash[16]) {
    return KeyRecord_HashFile(ComPrivateKey_GetPath(id), hash);
}

int ComPrivateKey_ValidateHashFromFile(const char* id, const u8 hash[16]) {
    return KeyRecord_ValidateHashFile(ComPrivateKey_GetPath(id), hash);
}

// Creates a new key pair in the record and leaves its bytes clear, so Lock has to come before Save
// if the file is to be encrypted. Without an id the present ID is kept, and a new one is made only
// when it is empty.
int ComPrivateKey_Generate(ComPrivateKey* key, unsigned sizeIndex, const char* id) {
    if (key == nullptr || sizeIndex > 2) return -1;
    if (id != nullptr) {
        // Parsed into a local first, so an invalid id leaves the record's ID unchanged.
        uuid parsed;
        if (uuid_Parse(&parsed, id) != 0) return -1;
        key->ID = parsed;
    } else if (uuid_IsEmpty(&key->ID)) {
        uuid_Generate(&key->ID);
    }
    if (key->cachedKey == nullptr) {
        const int rc = ComKey_InitializePtr(&key->cachedKey);
        if (rc != 0) {
            key->cachedKey = nullptr;
            wrintf("ComKey_InitializePtr: %i\r\n", rc);
            return -2;
        }
    }
    const int g = ComKey_Generate(key->cachedKey, sizeIndex);
    if (g != 0) {
        wrintf("ComKey_Generate: %i\r\n", g);
        return -3;
    }
    int derLength = 0;
    u8 der[COMPRIVATEKEY_KEY_MAX];
    // The generated key exists only in cachedKey until it is exported here as DER into the stored
    // bytes, which are what Save writes and Lock encrypts.
    const int e = ComKey_ToBytes(key->cachedKey, COMKEY_FORM_PRIVATE, der, sizeof der, &derLength);
    if (e != 0) {
        Wipe(der, sizeof der);
        wrintf("ComKey_ToBytes(%i): %i\r\n", COMKEY_FORM_PRIVATE, e);
        return -4;
    }
    Wipe(key->keyBytes, sizeof key->keyBytes);
    memcpy(key->keyBytes, der, static_cast<size_t>(derLength));
    Wipe(der, sizeof der);
    key->keyLength = static_cast<u16>(derLength);
    key->keySize = static_cast<int>(sizeIndex);
    // The bytes are clear DER now: a record still marked locked would never open.
    if (key->lock_type == COMPRIVATEKEY_LOCK_AES_256_CBC) {
        key->lock_type = COMPRIVATEKEY_LOCK_NONE;
        memset(key->IV, 0, sizeof key->IV);
        memset(key->salt, 0, sizeof key->salt);
    }
    return 0;
}

int ComPrivateKey_ExportPublicKey(ComPrivateKey* key, ComPublicKey* pub) {
    if (key == nullptr || pub == nullptr) return -1;
    // A soft unlock is enough, and it leaves the stored bytes locked. The key stays cached
    // afterwards, so a caller that wants it gone must call SoftLock.
    ComKey* usable = ComPrivateKey_SoftUnlock(key);
    wrintf("ComPrivateKey_SoftUnlock: %p\r\n", static_cast<void*>(usable));
    if (usable == nullptr) return -1;
    u8 der[kFileMax];
    int derLength = 0;
    // Passing through the public DER form means pub receives only the public part and shares no
    // key object with this record.
    const int e = ComKey_ToBytes(usable, COMKEY_FORM_PUBLIC, der, sizeof der, &derLength);
    if (e != 0) {
        wrintf("ComKey_Export: %i\r\n", e);
        return -2;
    }
    uuid_Set(&pub->ID, &key->ID);
    pub->keySize = key->keySize;
    if (pub->key == nullptr) {
        const int rc = ComKey_InitializePtr(&pub->key);
        if (rc != 0) {
            pub->key = nullptr;
            wrintf("ComKey_InitializePtr: %i\r\n", rc);
            return -3;
        }
    }
    const int rc = ComKey_FromBytes(pub->key, der, derLength);
    if (rc != 0) {
        wrintf("ComKey_FromBytes: %i\r\n", rc);
        return -4;
    }
    pub->keyLength = static_cast<u16>(derLength);
    return 0;
}

// Encrypts the stored bytes, not the cached key, but requires the cache as a sign that the record
// holds a usable key. Returns -1 when already locked. There is no fallback to a phrase file here:
// without a wrap key the call fails with -3.
int ComPrivateKey_Lock(ComPrivateKey* key) {
    if (key == nullptr) return -2;
    if (key->lock_type == COMPRIVATEKEY_LOCK_AES_256_CBC) return -1;
    if (key->cachedKey == nullptr) return -2;
    // A fresh salt for each lock gives a different AES key even though the wrap key is the same.
    // Unlocking needs this exact salt, so it is stored with the record.
    s_read_TQX_ChosenRandomFunc(key->salt, COMPRIVATEKEY_SALT_BYTES);
    u8 wrap[WRAP_KEY_BYTES];
    const int wrc = wrap_key_read(key->ID.text, wrap);
    if (wrc != 0) {
        Wipe(wrap, sizeof wrap);
        wrintf("Failed to get wrap key: %i\r\n", wrc);
        return -3;
    }
    TQX_AESKey aes;
    memset(&aes, 0, sizeof aes);
    const int d = TQX_AESKeyGenerateKey(wrap, key->salt, COMPRIVATEKEY_SALT_BYTES, COMPRIVATEKEY_ROUNDS, &aes);
    Wipe(wrap, sizeof wrap);
    if (d != 0) {
        TQX_AESKey_Clear(&aes);
        wrintf("TQX_AESKeyGenerateKey: %i\r\n", d);
        return -4;
    }
    s_read_TQX_ChosenRandomFunc(key->IV, 16);
    memcpy(aes.IV, key->IV, sizeof aes.IV);
    // Encrypting into a separate buffer means a failure leaves the clear bytes and lock type as
    // they were. Padding makes the ciphertext longer than the key, and the result must still fit
    // the stored array.
    u8 cipher[COMPRIVATEKEY_KEY_MAX];
    int cipherLength = sizeof cipher;
    const int erc = TQX_AESEncryption_QuickEncrypt(&aes, key->keyBytes, key->keyLength, cipher, &cipherLength);
    TQX_AESKey_Clear(&aes);
    if (erc != 0) {
        Wipe(cipher, sizeof cipher);
        wrintf("TQX_AESEncryption_QuickEncrypt(%i): %i\r\n", static_cast<int>(key->keyLength), erc);
        return -5;
    }
    Wipe(key->keyBytes, sizeof key->keyBytes);
    memcpy(key->keyBytes, cipher, static_cast<size_t>(cipherLength));
    Wipe(cipher, sizeof cipher);
    key->keyLength = static_cast<u16>(cipherLength);
    key->lock_type = COMPRIVATEKEY_LOCK_AES_256_CBC;
    // Comes last, once the encrypted bytes are in place. Pointers obtained from earlier unlocks
    // are invalid from here on.
    ComKey_DisposePtr(&key->cachedKey);
    return 0;
}

ComKey* ComPrivateKey_Unlock(ComPrivateKey* key) { return UnlockRoutine(key, true, nullptr); }

ComKey* ComPrivateKey_SoftUnlock(ComPrivateKey* key) { return UnlockRoutine(key, false, nullptr); }

ComKey* ComPrivateKey_UnlockEx(ComPrivateKey* key, int* result) { return UnlockRoutine(key, true, result); }

ComKey* ComPrivateKey_SoftUnlockEx(ComPrivateKey* key, int* result) { return UnlockRoutine(key, false, result); }

// Drops only the cached key. An AES locked record then needs its secret again at the next unlock,
// while one marked unlocked is rebuilt from its stored bytes.
void ComPrivateKey_SoftLock(ComPrivateKey* key) {
    if (key != nullptr) ComKey_DisposePtr(&key->cachedKey);
}

// Fills exactly length characters and adds no terminator, so a caller that wants a C string needs
// room for one more and must set it.
void ComPrivateKey_GeneratePassphrase(char* out, int length) {
    if (out == nullptr || length <= 0) return;
    s_read_TQX_ChosenRandomFunc(reinterpret_cast<u8*>(out), length);
    const u32 span = static_cast<u32>(sizeof ComPrivateKey_CharacterSet - 1) - 1;  // '}' is never drawn
    for (int i = 0; i < length; i++) {
        // The byte is sign-extended and then taken as unsigned, so the remainder is never
        // negative. With a span of 88, byte 0x41 gives index 65, an 'f', and byte 0xFF becomes
        // 4294967295, index 47, an 'R'.
        const u32 index = static_cast<u32>(static_cast<i32>(static_cast<i8>(out[i])));
        out[i] = ComPrivateKey_CharacterSet[index % span];
    }
}

void ComPrivateKey_Printf(const char* title, ComPrivateKey* key) {
    if (key == nullptr) return;
    wrintf("--------------%s--------------\r\n", title != nullptr ? title : "ComPrivateKey");
    wrintf("id: %s\r\n", key->ID.text);
    wrintf("mail: %s\r\n", key->mail);
    if (!ComPrivateKey_IsValid(key)) {
        wrintf("key: NO KEY!\r\n");
    } else if (key->lock_type == COMPRIVATEKEY_LOCK_NONE) {
        wrintf("lock_type: None\r\n");
    } else if (key->lock_type == COMPRIVATEKEY_LOCK_AES_256_CBC) {
        wrintf("lock_type: AES_256_CBC\r\n");
        wrintf("\r\nIV: %s", hex_toString(key->IV, sizeof key->IV));
        wrintf("\r\nSalt: %s", hex_toString(key->salt, sizeof key->salt));
        const char* hex = hex_toString(key->keyBytes, key->keyLength);
        wrintf("\r\n\r\nKey (encrypted): %s", hex != nullptr ? hex : "");
        wrintf("\r\n\r\n");
    } else if (key->lock_type == COMPRIVATEKEY_LOCK_UNLOCKED) {
        wrintf("lock_type: Unlocked\r\n");  // the clear key itself is never printed
    } else {
        wrintf("lock_type: Unknown!\r\n");
    }
    wrintf("----------------------------------------\r\n");
}

// Frees the record itself when InitializePtr allocated it, so the pointer must not be used
// afterwards; DisposePtr also sets it to null. Records on the stack or inside other objects have
// heap 0 and are only emptied.
void ComPrivateKey_Dispose(ComPrivateKey* key) {
    if (key == nullptr) return;
    ComKey_DisposePtr(&key->cachedKey);
    Wipe(key->keyBytes, sizeof key->keyBytes);
    if (key->heap) WAllocator_Free(key);
}

void ComPrivateKey_DisposePtr(ComPrivateKey** key) {
    if (key == nullptr || *key == nullptr) return;
    ComPrivateKey_Dispose(*key);
    *key = nullptr;
}
