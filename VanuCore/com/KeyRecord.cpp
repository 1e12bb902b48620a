/*
 * Packs and checks the framing that both key records are stored in: one version byte, N as two
 * bytes, a body of N bytes and a two-byte CRC over the body. A writer puts down the head, then its
 * own fields, then the CRC; a reader checks the frame first and then takes the body field by field
 * through KeyRecordReader. Paths are built in one shared global text, so a returned path lasts
 * only until the next request.
 */
#include "VanuCore/com/KeyRecord.h"

#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/CRC.h"
#include "VanuCore/Libs/Encryption/ComKey.h"
#include "VanuCore/Libs/Encryption/TQX_RSA.h"
#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/Folder.h"
#include "VanuCore/Libs/MD5.h"
#include "VanuCore/core/wrintf.h"

int KeyRecord_InitializeLib() {
    const int lib = TQX_RSA_InitializeLib();
    if (lib == 0) return 0;
    wrintf("TQX_RSA_InitializeLib: %i\r\n", lib);
    return -1;
}

void KeyRecord_PutU16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v >> 8);
    p[1] = static_cast<u8>(v);
}

void KeyRecord_PutU64(u8* p, u64 v) {
    for (int i = 0; i < 8; i++) p[i] = static_cast<u8>(v >> (56 - 8 * i));
}

// A refused read copies nothing and moves nothing, so p and left still agree; a length of 0
// succeeds.
bool KeyRecordReader::Take(void* dst, int n) {
    if (n < 0 || n > left) return false;
    if (dst != nullptr && n > 0) memcpy(dst, p, static_cast<size_t>(n));
    p += n;
    left -= n;
    return true;
}

bool KeyRecordReader::U8(u8* v) { return Take(v, 1); }

bool KeyRecordReader::U16(u16* v) {
    u8 b[2];
    if (!Take(b, 2)) return false;
    *v = static_cast<u16>((b[0] << 8) | b[1]);
    return true;
}

bool KeyRecordReader::U64(u64* v) {
    u8 b[8];
    if (!Take(b, 8)) return false;
    *v = 0;
    for (int i = 0; i < 8; i++) *v = (*v << 8) | b[i];
    return true;
}

int KeyRecord_BitsToIndex(u16 bits) {
    // Index 0 stands for no key and is passed over.
    for (int i = 1; i < COMKEY_SIZE_COUNT; i++)
        if (ComKey_Size_Value[i] == bits) return i;
    return -1;
}

// N is written as given, so the caller has to work it out beforehand, counting the same mail
// length. A mail of 20 characters returns 1 + 2 + 16 + 1 + 20 = 40.
int KeyRecord_WriteHead(u8* out, u8 version, int n, const uuid* id, const char* mail) {
    const int mailLength = static_cast<int>(strnlen(mail, COMKEYRECORD_MAIL_MAX));
    int at = 0;
    out[at++] = version;
    KeyRecord_PutU16(out + at, static_cast<u16>(n));
    at += 2;
    uuid_Export(out + at, id);
    at += 16;
    out[at++] = static_cast<u8>(mailLength);
    memcpy(out + at, mail, static_cast<size_t>(mailLength));
    return at + mailLength;
}

int KeyRecord_WriteCRC(u8* out, int at, u16 seed) {
    // The version and N lie outside the CRC. With at 38 it covers 35 bytes and 40 is returned.
    KeyRecord_PutU16(out + at,
                     crc16(seed, out + KeyRecord_HeadBytes, static_cast<size_t>(at - KeyRecord_HeadBytes)));
    return at + 2;
}

int KeyRecord_CheckFrame(const u8* in, int available, u16 seed, int* n) {
    const int body = (in[1] << 8) | in[2];
    // With 40 bytes available N may be at most 35, which puts the CRC at offsets 38 and 39.
    if (body > available - 5) return -3;
    const u16 stored =
        static_cast<u16>((in[KeyRecord_HeadBytes + body] << 8) | in[KeyRecord_HeadBytes + body + 1]);
    if (crc16(seed, in + KeyRecord_HeadBytes, static_cast<size_t>(body)) != stored) return -4;
    *n = body;
    return 0;
}

bool KeyRecord_ReadHead(KeyRecordReader* r, u8 version, uuid* id, char mail[COMKEYRECORD_MAIL_MAX + 1]) {
    u8 bytes[16];
    if (!r->Take(bytes, 16)) return false;
    uuid_Set(id, bytes);
    memset(mail, 0, COMKEYRECORD_MAIL_MAX + 1);
    // Only version 2 has a mail; for others the reader stays right behind the ID, with mail empty.
    if (version != 2) return true;
    u8 mailLength = 0;
    if (!r->U8(&mailLength)) return false;
    return r->Take(mailLength <= COMKEYRECORD_MAIL_MAX ? mail : nullptr, mailLength);
}

int KeyRecord_SetMail(char mail[COMKEYRECORD_MAIL_MAX + 1], const char* text) {
    if (text == nullptr) text = "";
    // A text that is too long leaves the stored mail as it was; null clears it.
    if (strlen(text) > COMKEYRECORD_MAIL_MAX) return -1;
    snprintf(mail, COMKEYRECORD_MAIL_MAX + 1, "%s", text);
    return 0;
}

const char* KeyRecord_GetPath(const char* id, const char* extension) {
    char name[512];
    snprintf(name, sizeof name, "%s/%s%s", COMKEYRECORD_FOLDER, id != nullptr ? id : "", extension);
    snprintf(g_ComKeyRecordPath, sizeof g_ComKeyRecordPath, "%s", Folder_GetFullPath(name));
    return g_ComKeyRecordPath;
}

void KeyRecord_Hash(const u8* bytes, int n, u8 hash[16]) {
    MD5Context c;
    MD5_Init(&c);
    MD5_Update(&c, bytes, static_cast<u32>(n));
    MD5_Final(hash, &c);
}

int KeyRecord_HashFile(const char* path, u8 hash[16]) {
    char file[1024];
    snprintf(file, sizeof file, "%s", path);
    return File_Hash(nullptr, file, hash);
}

int KeyRecord_ValidateHashFile(const char* path, const u8 hash[16]) {
    char file[1024];
    snprintf(file, sizeof file, "%s", path);
    return MD5_ValidateFile(file, hash) == 1 ? 0 : -1;
}

int KeyRecord_WriteFile(const char* path, const u8* bytes, int n) {
    // Written beside the old file and renamed over it: a power cut keeps one whole record.
    const int w = File_WriteAtomicMode(path, bytes, static_cast<size_t>(n), 0600);
    if (w == 0 || w == -7) return 0;
    wrintf("File_WriteAll: %i\r\n", w);
    return w == -1 || w == -2 ? -1 : -3;
}

int KeyRecord_Reserve(Buffer* buffer, u32 total) {
    const u32 room = buffer->capacity - buffer->length;
    if (room >= total) return 0;
    if (!buffer->owned || !buffer->growable) return 1;
    // Grows by the shortfall alone: capacity 100, length 80 and total 50 leave room 20, so 30 more
    // are requested.
    return Buffer_Expand(buffer, total - room) != 0 ? 2 : 0;
}

// Only moves the write position; the record's bytes must already be in place.
int KeyRecord_CommitWrite(Buffer* buffer, int n) {
    const int fw = Buffer_ForwardWrite(buffer, static_cast<u32>(n));
    if (fw == 0) return 0;
    wrintf("Buffer_ForwardWrite: %i\r\n", fw);
    return -6;
}

int KeyRecord_CommitRead(Buffer* buffer, int n) {
    const int fr = Buffer_ForwardRead(buffer, static_cast<u32>(n));
    if (fr == 0) return 0;
    wrintf("Buffer_ForwardRead: %i\r\n", fr);
    return -2;
}
