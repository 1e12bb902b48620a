/*
 * Keeps a device's public key record and moves it between memory, a CRC-framed byte form, growing
 * buffers and files in the certs folder. Files and buffers both go through ComPublicKey_ToBytes
 * and ComPublicKey_FromBytes, so the format is defined in that pair and the size sum of
 * ComPublicKey_GetBytesSize must agree with it. Signing and verifying share one routine that
 * rebuilds the signed bytes from the record's current fields. A record has to be initialised
 * before it is loaded or parsed into, because parsing reuses a key object that is already
 * attached. Loading can rename an unusable file as a side effect.
 */
#include "VanuCore/com/ComPublicKey.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/Encryption/ComKey.h"
#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/Folder.h"
#include "VanuCore/Libs/Hex.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/com/KeyRecord.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"

// One shared buffer for key record paths: a path held here lasts until the next one is built, so
// callers below copy a path they need for longer.
char g_ComKeyRecordPath[1024];

namespace {

// Upper limit for a record in a file. The length field could describe up to 65535 body bytes, but
// saving or hashing a record above 4096 bytes fails with -3 inside ComPublicKey_ToBytes.
constexpr int kFileMax = 4096;

// Gives 0 both for an unsigned record and for a size index outside the table, so callers can use 0
// as "no usable signature" before they index ComKey_Sign_Size_Value or copy signature bytes.
int SignatureBytes(const ComPublicKey* key) {
    if (!key->isSigned || key->signatureSize < 1 || key->signatureSize >= COMKEY_SIZE_COUNT) return 0;
    return ComKey_Sign_Size_Value[key->signatureSize];
}

// ID, expires and the attached key's public DER: the bytes a signature covers.
int SignedData(ComPublicKey* key, u8* data, int capacity, int* length) {
    // Layout: 16 bytes of ID, 8 of expires, then the DER, so a 270-byte key gives 294 bytes.
    // Changing the order or the fields makes existing signatures fail. Mail and signer ID are not
    // part of it.
    uuid_Export(data, &key->ID);
    KeyRecord_PutU64(data + 16, key->expires);
    int derLength = 0;
    const int rc = ComKey_ToBytes(key->key, COMKEY_FORM_PUBLIC, data + 24, static_cast<unsigned>(capacity - 24), &derLength);
    if (rc != 0) {
        wrintf("ComKey_ToBytes(%i): %i\r\n", COMKEY_FORM_PUBLIC, rc);
        return -2;
    }
    *length = 24 + derLength;
    return 0;
}

// Common path for both directions, so that signer and verifier build the same bytes. With sign
// true, other is the signer's private key; otherwise it is the key to check against. Results run
// from -1 to -6, and 0 means success.
int SignOrVerify(ComPublicKey* key, ComKey* other, bool sign) {
    if (key == nullptr || key->key == nullptr) return -1;
    u8 data[2048];
    int length = 0;
    if (SignedData(key, data, sizeof data, &length) != 0) return -2;
    if (sign) {
        if (other == nullptr) return -3;
        int sigLength = sizeof key->signature;
        const int rc = ComKey_CreateSignature(other, data, length, key->signature, &sigLength);
        if (rc != 0) {
            wrintf("ComKey_CreateSignature(%i): %i\r\n", length, rc);
            return -3;
        }
        // The record stores a size index, not a byte count, so the length is mapped back: 128
        // bytes means 1024 bits and 256 bytes means 2048. Another length gives -4 before isSigned
        // is set.
        if (sigLength == ComKey_Sign_Size_Value[COMKEY_SIZE_1024]) key->signatureSize = COMKEY_SIZE_1024;
        else if (sigLength == ComKey_Sign_Size_Value[COMKEY_SIZE_2048]) key->signatureSize = COMKEY_SIZE_2048;
        else return -4;
        key->isSigned = 1;
        // A new signature replaces the old one, so an earlier verification result no longer
        // applies.
        key->isVerified = 0;
    } else {
        if (!key->isSigned || SignatureBytes(key) == 0) return -5;
        const int rc = other == nullptr ? -1
                                        : ComKey_VerifySignature(other, data, length, key->signature, SignatureBytes(key));
        if (rc != 0) {
            wrintf("ComKey_VerifySignature: %i\r\n", rc);
            return -6;
        }
        key->isVerified = 1;
    }
    // Compares with the signer ID held at this moment. ComPublicKey_Sign stores a new signer ID
    // afterwards and therefore has to work this flag out again.
    key->isSelfSigned = uuid_Compare(&key->signerID, &key->ID) == 0 ? 1 : 0;
    return 0;
}

// Moves a key file that cannot be used out of the way, so that the key
// synchronisation fetches it again; the bytes stay beside it for inspection.
void SetAside(const char* path) {
    char copy[1024];
    snprintf(copy, sizeof copy, "%s", path);
    if (File_RenameAside(copy) == 0) wrintf("File removed: %s\r\n", copy);
    else wrintf("Failed to remove file: %s\r\n", copy);
}

const char* TrueFalse(u8 v) { return v ? "True" : "False"; }

}  // namespace

const char* ComPublicKey_GetPath(const char* id) {
    return KeyRecord_GetPath(id, ".public");
}

// Makes sure the certs folder exists and is open to its owner alone. Returns 0, or -1 when it
// cannot be created, is not a folder or keeps another mode.
int ComPublicKey_SecureFolder() {
    char path[1024];
    snprintf(path, sizeof path, "%s", Folder_GetFullPath(COMKEYRECORD_FOLDER));
    // An existing entry is accepted here, but EEXIST also comes back for a plain file, which is
    // why the stat below checks the type.
    if (mkdir(path, 0700) != 0 && errno != EEXIST) {
        wrintf("ComPublicKey_SecureFolder: mkdir(%s): %i\r\n", path, errno);
        return -1;
    }
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
        wrintf("ComPublicKey_SecureFolder: %s is not a folder\r\n", path);
        return -1;
    }
    // Tightens a folder that was already there: mode 0755, for example, differs from 0700 and is
    // changed. It also corrects a mode that the umask reduced in mkdir.
    if ((st.st_mode & 0777) != 0700 && chmod(path, 0700) != 0) {
        wrintf("ComPublicKey_SecureFolder: chmod(%s): %i\r\n", path, errno);
        return -1;
    }
    return 0;
}

int ComPublicKey_Initialize(ComPublicKey* key, const char* id) {
    if (key == nullptr) return -1;
    if (KeyRecord_InitializeLib() != 0) return -1;
    // Overwrites the whole record, including the key pointer and the heap flag. A record that
    // already holds a key must be disposed first, or that key is lost.
    memset(key, 0, sizeof *key);
    uuid_Update(&key->ID);
    uuid_Update(&key->signerID);
    if (id == nullptr) return 0;
    if (uuid_Parse(&key->ID, id) != 0) {
        wrintf("uuid_Parse failed for id: \"%s\"\r\n", id);
        uuid_Clear(&key->ID);
        return -2;
    }
    // A missing or unreadable file is not an error: the result is 0 and the parsed ID stays, so
    // the record can still be filled and saved under it.
    return ComPublicKey_LoadFromFile(key, nullptr) == 0 ? 1 : 0;
}

int ComPublicKey_InitializePtr(const char* id, ComPublicKey** out) {
    if (out == nullptr) return -1;
    auto* key = static_cast<ComPublicKey*>(WAllocator_Calloc(sizeof(ComPublicKey)));
    if (key == nullptr) return -1;
    const int rc = ComPublicKey_Initialize(key, id);
    if (rc < 0) {
        wrintf("ComPublicKey_Initialize: %i\r\n", rc);
        // heap is still 0 here, so this releases the attached key alone and the next line frees
        // the record once. Setting heap earlier would free it twice.
        ComPublicKey_Dispose(key);
        WAllocator_Free(key);
        return -2;
    }
    key->heap = 1;
    *out = key;
    return rc;
}

int ComPublicKey_IsValid(const ComPublicKey* key) { return key != nullptr && key->key != nullptr ? 1 : 0; }

ComKey* ComPublicKey_GetKey(ComPublicKey* key) { return key != nullptr ? key->key : nullptr; }

int ComPublicKey_SetMail(ComPublicKey* key, const char* mail) {
    if (key == nullptr) return -1;
    return KeyRecord_SetMail(key->mail, mail);
}

int ComPublicKey_GetBytesSize(const ComPublicKey* key) {
    if (key == nullptr) return -1;
    // The fixed 31 bytes include the ID (16), expires (8), key bits, key length and signer bits (2
    // each). A 10-character mail, a 270-byte key and a 2048-bit signature give 31 + 10 + 270 + 16
    // + 256 = 583.
    int n = 31 + static_cast<int>(strnlen(key->mail, COMKEYRECORD_MAIL_MAX)) + key->keyLength;
    if (key->isSigned) {
        if (SignatureBytes(key) == 0) return -1;
        n += 16 + SignatureBytes(key);
    }
    // The body length must fit the 16-bit field of the frame.
    return n <= 0xFFFF ? n : -1;
}

// Writes head, expires, key bits, key length, DER, signer bits, optional signer ID and signature,
// then the CRC. The key is exported afresh, so keyLength must already match its DER size when the
// total is computed. Returns the total length or a negative code.
int ComPublicKey_ToBytes(ComPublicKey* key, u8* out, int* length) {
    if (key == nullptr || key->key == nullptr) return -1;
    const int n = ComPublicKey_GetBytesSize(key);
    if (n < 0 || key->keySize < 1 || key->keySize >= COMKEY_SIZE_COUNT) return -2;
    // The frame adds 5 bytes to the body, so a body of 583 bytes needs 588 in the output.
    const int total = n + 5;
    if (out == nullptr || length == nullptr || *length < total) return -3;
    int at = KeyRecord_WriteHead(out, COMPUBLICKEY_VERSION, n, &key->ID, key->mail);
    KeyRecord_PutU64(out + at, key->expires);
    at += 8;
    KeyRecord_PutU16(out + at, ComKey_Size_Value[key->keySize]);
    at += 2;
    // Space that must stay free behind the DER: signer bits, the signer ID with its signature if
    // signed, and the CRC. What remains for the export is exactly keyLength bytes.
    const int trailer = 2 + (key->isSigned ? 16 + SignatureBytes(key) : 0) + 2;
    int derLength = 0;
    const int room = total - (at + 2) - trailer;
    const int rc = room < 0 ? -3 : ComKey_ToBytes(key->key, COMKEY_FORM_PUBLIC, out + at + 2, static_cast<unsigned>(room), &derLength);
    if (rc != 0) {
        wrintf("ComKey_ToBytes(%i): %i\r\n", COMKEY_FORM_PUBLIC, rc);
        return -4;
    }
    key->keyLength = static_cast<u16>(derLength);
    KeyRecord_PutU16(out + at, key->keyLength);
    at += 2 + derLength;
    KeyRecord_PutU16(out + at, key->isSigned ? ComKey_Size_Value[key->signatureSize] : 0);
    at += 2;
    if (key->isSigned) {
        uuid_Export(out + at, &key->signerID);
        at += 16;
        memcpy(out + at, key->signature, static_cast<size_t>(SignatureBytes(key)));
        at += SignatureBytes(key);
    }
    at = KeyRecord_WriteCRC(out, at, COMPUBLICKEY_CRC_SEED);
    // Catches a difference between the size sum and what was written, such as a DER shorter than
    // the keyLength used for the sum.
    if (at != total) {
        wrintf("resultSize: %i, totalSize: %i\r\n", at, total);
        return -5;
    }
    *length = total;
    return total;
}

// Parses one record from the start of in and returns the bytes consumed. The frame is checked
// before key is touched, but a later failure leaves the fields read so far overwritten, so a
// record must not be used after a negative result.
int ComPublicKey_FromBytes(ComPublicKey* key, const u8* in, int* length) {
    if (key == nullptr || in == nullptr || length == nullptr || *length < 5) return -1;
    const int available = *length;
    const u8 version = in[0];
    if (version != 1 && version != 2) return -2;
    int n = 0;
    const int framed = KeyRecord_CheckFrame(in, available, COMPUBLICKEY_CRC_SEED, &n);
    if (framed != 0) return framed;

    // The reader is bounded by the body length n, not by the bytes available, so a field cannot
    // run on into a following record.
    KeyRecordReader r{in + KeyRecord_HeadBytes, n};
    if (!KeyRecord_ReadHead(&r, version, &key->ID, key->mail)) return -9;
    u16 bits = 0, keyLength = 0;
    if (!r.U64(&key->expires) || !r.U16(&bits)) return -9;
    const int sizeIndex = KeyRecord_BitsToIndex(bits);
    if (sizeIndex < 0) return -5;
    key->keySize = sizeIndex;
    // The import below takes the raw pointer and bypasses the reader's own bounds check, so the
    // length has to be tested against the remaining bytes first.
    if (!r.U16(&keyLength) || keyLength > r.left) return -9;
    // A record that is loaded repeatedly keeps its key object and imports into it; a new one is
    // made just for a record without one.
    if (key->key == nullptr) {
        const int rc = ComKey_InitializePtr(&key->key);
        if (rc != 0) {
            wrintf("ComKey_InitializePtr: %i\r\n", rc);
            return -6;
        }
    }
    key->keyLength = keyLength;
    const int imported = ComKey_FromBytes(key->key, r.p, keyLength);
    if (imported != 0) {
        wrintf("ComKey_FromBytes(%u): %i\r\n", static_cast<unsigned>(keyLength), imported);
        return -7;
    }
    // Moves the reader past the DER, which was imported in place.
    r.Take(nullptr, keyLength);

    // The record may have held another key before, so its signature state is cleared; otherwise an
    // unsigned record would inherit the old one.
    key->isSigned = key->isVerified = key->isSelfSigned = 0;
    key->signatureSize = 0;
    uuid_Clear(&key->signerID);
    memset(key->signature, 0, sizeof key->signature);
    u16 signerBits = 0;
    if (!r.U16(&signerBits)) return -9;
    int signIndex = 0;
    if (signerBits != 0) {
        signIndex = KeyRecord_BitsToIndex(signerBits);
        if (signIndex < 0) return -8;
    }
    if (signIndex != 0) {
        u8 signer[16];
        if (!r.Take(signer, 16)) return -9;
        if (!r.Take(key->signature, ComKey_Sign_Size_Value[signIndex])) return -9;
        // The signer ID and isSigned are set after both reads succeeded, so a cut-off signature
        // does not leave the record marked as signed.
        uuid_Set(&key->signerID, signer);
        key->signatureSize = signIndex;
        key->isSigned = 1;
        // A record that names itself as signer can be checked at once with its own key, which
        // needs ID, expires and key to be in place by now. A failed check does not fail the parse.
        // For another signer, isVerified stays 0 until the caller verifies with that signer's key.
        if (uuid_Compare(&key->signerID, &key->ID) == 0 && ComPublicKey_Verify(key, key->key) == 0)
            key->isSelfSigned = 1;
    }
    // Records follow one another in a buffer: the next one starts behind this CRC.
    *length = n + 5;
    return n + 5;
}

int ComPublicKey_ToBuffer(ComPublicKey* key, Buffer* buffer, int* size) {
    if (key == nullptr || key->key == nullptr) return -1;
    const int n = ComPublicKey_GetBytesSize(key);
    if (n < 0 || buffer == nullptr) return -2;
    const u32 total = static_cast<u32>(n + 5);
    if (size != nullptr) *size = static_cast<int>(total);
    const int reserved = KeyRecord_Reserve(buffer, total);
    if (reserved != 0) return reserved == 1 ? -3 : -4;
    // Capacity and write position are read after the reservation, because growing a buffer can
    // move its storage.
    int length = static_cast<int>(buffer->capacity - buffer->length);
    const int rc = ComPublicKey_ToBytes(key, buffer->writePtr, &length);
    if (rc < 0) {
        wrintf("1. ComPublicKey_ToBytes: %i\r\n", rc);
        return -5;
    }
    // The write position advances after a successful serialisation, so a failed record is not
    // counted as buffer content.
    return KeyRecord_CommitWrite(buffer, rc);
}

int ComPublicKey_FromBuffer(ComPublicKey* key, Buffer* buffer) {
    if (buffer == nullptr) return -1;
    // Offers all unread bytes but commits just the consumed length, so several records in one
    // buffer can be read by repeated calls.
    int length = static_cast<int>(buffer->unread);
    const int rc = ComPublicKey_FromBytes(key, buffer->readPtr, &length);
    if (rc < 0) {
        wrintf("ComPublicKey_FromBytes: %i\r\n", rc);
        return -1;
    }
    return KeyRecord_CommitRead(buffer, rc);
}

// Copies by serialising and parsing, which gives dst its own key object instead of a shared
// pointer. isVerified is not part of the bytes, so a copy signed by another key has to be verified
// again. dst must be initialised.
int ComPublicKey_Copy(ComPublicKey* dst, ComPublicKey* src) {
    Buffer b;
    if (Buffer_Allocate(&b, 1024, 1) != 0) return -1;
    int rc = ComPublicKey_ToBuffer(src, &b, nullptr);
    if (rc == 0) rc = ComPublicKey_FromBuffer(dst, &b);
    Buffer_Free(&b);
    return rc;
}

int ComPublicKey_Sign(ComPublicKey* key, u64 expires, const u8 signerID[16], ComKey* signingKey) {
    if (key == nullptr || key->key == nullptr) return -1;
    // The expiry is covered by the signature and must be stored before signing. It stays changed
    // even if signing fails.
    key->expires = expires;
    const int rc = SignOrVerify(key, signingKey, true);
    // The signer ID lies outside the signed bytes, so it can be set after signing. A null signerID
    // keeps the one in the record.
    if (rc == 0 && signerID != nullptr) {
        uuid_Set(&key->signerID, signerID);
        key->isSelfSigned = uuid_Compare(&key->signerID, &key->ID) == 0 ? 1 : 0;
    }
    return rc;
}

// Returns 0 when the signature matches the current ID, expires and key. The expiry is not compared
// with the clock here.
int ComPublicKey_Verify(ComPublicKey* key, ComKey* verifyKey) { return SignOrVerify(key, verifyKey, false); }

// A null path means the default file for the record's ID. An empty file or one that does not parse
// is moved aside; after a failed open or a short read it stays where it is.
int ComPublicKey_LoadFromFile(ComPublicKey* key, const char* path) {
    if (key == nullptr) return -1;
    char file[1024];
    snprintf(file, sizeof file, "%s", path != nullptr ? Folder_GetFullPath(path) : ComPublicKey_GetPath(key->ID.text));
    FILE* f = nullptr;
    if (File_Open(&f, file, "rb") != 0) return -1;
    const int size = File_GetSize(f);
    if (size <= 0) {
        wrintf("File size is %i, deleting file!\r\n", size);
        File_Close(f);
        SetAside(file);
        return -2;
    }
    u8 bytes[kFileMax];
    // A larger file is not refused: its first 4096 bytes are read, and the load succeeds if a
    // complete record lies within them. Bytes behind that record are ignored.
    const int want = size < kFileMax ? size : kFileMax;
    const int got = File_ReadAll(f, bytes, want);
    File_Close(f);
    if (got != want) {
        wrintf("File_ReadAll: %i\r\n", got);
        return -4;
    }
    int length = got;
    const int rc = ComPublicKey_FromBytes(key, bytes, &length);
    if (rc < 0) {
        wrintf("ComPublicKey_FromBytes: %i\r\n", rc);
        SetAside(file);
        return -5;
    }
    return 0;
}

int ComPublicKey_Load(ComPublicKey* key) { return ComPublicKey_LoadFromFile(key, nullptr); }

// Writes the record to path, or to the default file when path is null. Returns -1 if the certs
// folder cannot be secured, -2 if serialisation fails, otherwise the result of the file write.
int ComPublicKey_SaveToFile(ComPublicKey* key, const char* path) {
    if (key == nullptr) return -2;
    char file[1024];
    snprintf(file, sizeof file, "%s", path != nullptr ? Folder_GetFullPath(path) : ComPublicKey_GetPath(key->ID.text));
    wrintf("Writing public key to: \"%s\"", file);
    // Only the default location has its folder created and restricted; for an explicit path the
    // folder is left as it is.
    if (path == nullptr && ComPublicKey_SecureFolder() != 0) return -1;
    u8 bytes[kFileMax];
    int length = sizeof bytes;
    const int rc = ComPublicKey_ToBytes(key, bytes, &length);
    if (rc < 0) {
        wrintf("2. ComPublicKey_ToBytes: %i\r\n", rc);
        return -2;
    }
    return KeyRecord_WriteFile(file, bytes, rc);
}

int ComPublicKey_Save(ComPublicKey* key) { return ComPublicKey_SaveToFile(key, nullptr); }

// Hashes the serialised record, so mail, expiry and signature count as well as the key. The hash
// is cleared first and stays all zero on failure.
int ComPublicKey_GetHash(ComPublicKey* key, u8 hash[16]) {
    if (hash == nullptr) return -1;
    memset(hash, 0, 16);
    u8 bytes[kFileMax];
    int length = sizeof bytes;
    const int rc = ComPublicKey_ToBytes(key, bytes, &length);
    if (rc < 0) {
        wrintf("3. ComPublicKey_ToBytes: %i\r\n", rc);
        return -1;
    }
    KeyRecord_Hash(bytes, rc, hash);
    return 0;
}

int ComPublicKey_GetHashFromFile(const char* id, u8 hash[16]) {
    return KeyRecord_HashFile(ComPublicKey_GetPath(id), hash);
}

int ComPublicKey_ValidateHashFromFile(const char* id, const u8 hash[16]) {
    return KeyRecord_ValidateHashFile(ComPublicKey_GetPath(id), hash);
}

// Finds the ID for a mail address by loading the public key files one after another until one
// matches. Returns 0 when found, 1 when not, -1 for bad arguments or failed set-up. An unusable
// file met on the way is moved aside by the load.
int ComPublicKey_MailToID(const char* mail, uuid* id) {
    if (mail == nullptr || id == nullptr) return -1;
    auto* scratch = static_cast<ComPublicKey*>(WAllocator_Calloc(sizeof(ComPublicKey)));
    if (scratch == nullptr) return -1;
    const int init = ComPublicKey_Initialize(scratch, nullptr);
    if (init != 0) {
        wrintf("ComPublicKey_Initialize: %i", init);
        WAllocator_Free(scratch);
        return -1;
    }
    auto* item = static_cast<FolderItem*>(WAllocator_Alloc(sizeof(FolderItem)));
    Folder folder;
    int result = 1;
    if (item != nullptr && Folder_Open(&folder, COMKEYRECORD_FOLDER) == 0) {
        for (; Folder_HasNext(&folder) && result == 1; Folder_Next(&folder)) {
            if (Folder_ReadItem(&folder, item) != 0 || item->isDir) continue;
            const size_t len = strlen(item->name);
            // The suffix has 7 characters, so a minimum of 8 demands at least one character before
            // it: "a.public" passes, ".public" does not.
            if (len < 8 || strcmp(item->name + len - 7, ".public") != 0) continue;
            wrintf("File name found: %s\r\n", item->name);
            char file[4096 + 256 + 2];
            snprintf(file, sizeof file, "%s/%s", COMKEYRECORD_FOLDER, item->name);
            const int rc = ComPublicKey_LoadFromFile(scratch, file);
            if (rc != 0) {
                wrintf("ComPublicKey_LoadFromFile: %i\r\n", rc);
                // One bad file does not end the search. The same scratch record serves for the
                // next file, since parsing replaces its contents.
                continue;
            }
            wrintf("\"%s\" > \"%s\"\r\n", scratch->mail, mail);
            // The comparison is exact, including case. The first match in folder order wins,
            // because result ends the loop.
            if (strcmp(scratch->mail, mail) == 0) {
                wrintf("ComPublicKey_LoadFromFile(%s): %i\r\n", file, 0);
                uuid_Set(id, &scratch->ID);
                result = 0;
            }
        }
        Folder_Close(&folder);
    }
    WAllocator_Free(item);
    // The scratch record was initialised directly, so its heap flag is 0: this releases its key,
    // and the record itself is freed separately below.
    ComPublicKey_Dispose(scratch);
    WAllocator_Free(scratch);
    return result;
}

void ComPublicKey_Printf(const char* title, ComPublicKey* key) {
    if (key == nullptr) return;
    wrintf("--------------%s--------------\r\n", title != nullptr ? title : "ComPublicKey");
    wrintf("id: %s\r\n", key->ID.text);
    wrintf("mail: %s\r\n", key->mail);
    char date[64];
    wrintf("expires: %s\r\n", ms_time_to_string("%Y-%m-%d", key->expires, 1, date, sizeof date));
    if (key->keySize == 0) wrintf("keySize: NONE\r\n");
    else wrintf("keySize: %sbits\r\n", key->keySize < COMKEY_SIZE_COUNT ? ComKey_Size_Pri[key->keySize] : "Unknown");
    wrintf("isSigned: %s\r\n", TrueFalse(key->isSigned));
    wrintf("isVerified: %s\r\n", TrueFalse(key->isVerified));
    wrintf("isSelfSigned: %s\r\n", TrueFalse(key->isSelfSigned));
    if (key->isSigned) {
        wrintf("signID: %s\r\n", key->signerID.text);
        // The index is checked before it is used in the size table; an unknown one is reported
        // instead of printed.
        if (key->signatureSize >= 0 && key->signatureSize < COMKEY_SIZE_COUNT) {
            wrintf("signSize: %sbits\r\n", ComKey_Size_Pri[key->signatureSize]);
            const char* hex = hex_toString(key->signature, static_cast<size_t>(SignatureBytes(key)));
            wrintf("signature: %s\r\n", hex != nullptr ? hex : "");
        } else {
            wrintf("signSize: Unknown!\r\n");
        }
    }
    if (key->key != nullptr) {
        u8 der[kFileMax];
        int derLength = 0;
        // Exports the public form, so private parts are not printed even if the attached key
        // object holds them.
        const int rc = ComKey_ToBytes(key->key, COMKEY_FORM_PUBLIC, der, sizeof der, &derLength);
        if (rc != 0) {
            wrintf("ComKey_Export: %i\r\n", rc);
            return;
        }
        const char* hex = hex_toString(der, static_cast<size_t>(derLength));
        wrintf("\r\nKey: %s\r\n", hex != nullptr ? hex : "");
    } else {
        wrintf("Key: NULL\r\n");
    }
    wrintf("----------------------------------------\r\n");
}

void ComPublicKey_Dispose(ComPublicKey* key) {
    if (key == nullptr) return;
    ComKey_DisposePtr(&key->key);
    // A record made by ComPublicKey_InitializePtr is freed here too, and the caller's pointer is
    // then invalid. ComPublicKey_DisposePtr also clears that pointer, so calling it twice is
    // harmless.
    if (key->heap) WAllocator_Free(key);
}

void ComPublicKey_DisposePtr(ComPublicKey** key) {
    if (key == nullptr || *key == nullptr) return;
    ComPublicKey_Dispose(*key);
    *key = nullptr;
}
