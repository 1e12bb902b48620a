// KeyRecord: what the public and the private key records share: the big-endian
// field packers, a bounded body reader, the record's head (version, N, ID, mail)
// and CRC trailer, the path in the key folder, the hash of a record, the atomic
// write of its file and the buffer steps around ToBytes/FromBytes. Each record
// keeps its own fields, CRC seed and result codes.
#pragma once
#include "VanuCore/Libs/Buffer.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/uuid.h"
#include "VanuCore/com/ComPublicKey.h"

constexpr int KeyRecord_HeadBytes = 3;  // version and N (the body length)

// The RSA library's set-up, before a record is made: 0, -1 (logged).
int KeyRecord_InitializeLib();

void KeyRecord_PutU16(u8* p, u16 v);
void KeyRecord_PutU64(u8* p, u64 v);

// Reads fields from a record's body; every read stays inside it.
struct KeyRecordReader {
    const u8* p;
    int left;
    bool Take(void* dst, int n);  // dst null skips n bytes
    bool U8(u8* v);
    bool U16(u16* v);
    bool U64(u64* v);
};

// The key size index whose bit count is bits, or -1.
int KeyRecord_BitsToIndex(u16 bits);

// Writes version, N, the ID, the mail length and the mail; the offset behind them.
int KeyRecord_WriteHead(u8* out, u8 version, int n, const uuid* id, const char* mail);
// Writes the CRC over the body (from the head bytes up to at); the offset behind it.
int KeyRecord_WriteCRC(u8* out, int at, u16 seed);
// Checks N against what is there and the CRC behind the body: 0 with *n set,
// -3 N larger than the bytes there, -4 CRC mismatch. available is at least 5.
int KeyRecord_CheckFrame(const u8* in, int available, u16 seed, int* n);
// Reads the ID and, from version 2 on, the mail (one too long is skipped, mail left
// empty). false when the body ends early.
bool KeyRecord_ReadHead(KeyRecordReader* r, u8 version, uuid* id, char mail[COMKEYRECORD_MAIL_MAX + 1]);

// 0, -1 when the text is longer than a mail may be.
int KeyRecord_SetMail(char mail[COMKEYRECORD_MAIL_MAX + 1], const char* text);
// "certs/<id><extension>" normalised, in g_ComKeyRecordPath.
const char* KeyRecord_GetPath(const char* id, const char* extension);
void KeyRecord_Hash(const u8* bytes, int n, u8 hash[16]);  // MD5 of a record's bytes
int  KeyRecord_HashFile(const char* path, u8 hash[16]);     // as File_Hash
int  KeyRecord_ValidateHashFile(const char* path, const u8 hash[16]);  // 0 equal, -1 not
// Writes a record's file atomically, mode 0600: 0 (a failed folder sync included),
// -1 it cannot be created or written, -3 the rest (logged).
int  KeyRecord_WriteFile(const char* path, const u8* bytes, int n);

// Makes room for total bytes in buffer: 0; 1 it cannot grow; 2 growing failed.
int KeyRecord_Reserve(Buffer* buffer, u32 total);
int KeyRecord_CommitWrite(Buffer* buffer, int n);  // 0, -6 (logged)
int KeyRecord_CommitRead(Buffer* buffer, int n);   // 0, -2 (logged)
