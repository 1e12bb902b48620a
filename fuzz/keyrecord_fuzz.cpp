// The byte forms of the public and private key records (the key files and the
// key payloads of the key synchronisation). The first input byte says how the
// rest is taken:
//   bit 0   public (0) or private (1) record;
//   bit 1   frame it here: the length field and the CRC are set to fit, so that
//           the fuzzer's changes reach the fields inside;
//   bit 2   (with bit 1) the record's ID becomes the one with a wrap key on disk,
//           and a private record read is unlocked with it.
// What reads is written again and must read back to the same bytes.
#include <cstdint>

#include "VanuCore/Libs/CRC.h"
#include "VanuCore/com/ComPrivateKey.h"
#include "VanuCore/com/ComPublicKey.h"
#include "VanuCore/com/wrap_key.h"
#include "fuzz/FuzzKit.h"
#include "tests/com/KeyFixtures.h"

namespace {

void Frame(Bytes* record, u16 seed, bool ownID) {
    if (record->size() < 5) return;
    if (ownID && record->size() >= 3 + 16 + 2) memcpy(record->data() + 3, kTestID, 16);
    const size_t n = record->size() - 5;
    (*record)[1] = static_cast<u8>(n >> 8);
    (*record)[2] = static_cast<u8>(n);
    const u16 crc = crc16(seed, record->data() + 3, n);
    (*record)[3 + n] = static_cast<u8>(crc >> 8);
    (*record)[4 + n] = static_cast<u8>(crc);
}

// What a record type's byte form offers, for one round trip over both kinds.
template <typename Record>
struct Form {
    const char* kind;
    int (*initialize)(Record*, const char*);
    int (*fromBytes)(Record*, const u8*, int*);
    int (*toBytes)(Record*, u8*, int*);
    void (*dispose)(Record*);
};

// Reads the record into key; when it reads, its written form must read back to itself.
template <typename Record>
bool ReadsBack(const Form<Record>& form, Record* key, const Bytes& record) {
    int n = static_cast<int>(record.size());
    if (form.fromBytes(key, record.data(), &n) <= 0) return false;
    std::vector<u8> once(4096);
    int length = static_cast<int>(once.size());
    const int written = form.toBytes(key, once.data(), &length);
    if (written <= 0) return true;
    once.resize(static_cast<size_t>(written));
    Record back;
    form.initialize(&back, nullptr);
    int m = written;
    if (form.fromBytes(&back, once.data(), &m) != written) {
        fprintf(stderr, "keyrecord: a written %s record does not read\n", form.kind);
        abort();
    }
    std::vector<u8> twice(4096);
    int length2 = static_cast<int>(twice.size());
    const int again = form.toBytes(&back, twice.data(), &length2);
    twice.resize(again > 0 ? static_cast<size_t>(again) : 0);
    if (twice != once) {
        fprintf(stderr, "keyrecord: a %s record does not read back to its bytes\n", form.kind);
        abort();
    }
    form.dispose(&back);
    return true;
}

const Form<ComPublicKey> kPublic = {"public", ComPublicKey_Initialize, ComPublicKey_FromBytes, ComPublicKey_ToBytes,
                                    ComPublicKey_Dispose};
const Form<ComPrivateKey> kPrivate = {"private", ComPrivateKey_Initialize, ComPrivateKey_FromBytes,
                                      ComPrivateKey_ToBytes, ComPrivateKey_Dispose};

void Public(const Bytes& record) {
    ComPublicKey key;
    ComPublicKey_Initialize(&key, nullptr);
    if (ReadsBack(kPublic, &key, record)) {
        u8 hash[16];
        ComPublicKey_GetHash(&key, hash);
    }
    ComPublicKey_Dispose(&key);
}

void Private(const Bytes& record, bool unlock) {
    ComPrivateKey key;
    ComPrivateKey_Initialize(&key, nullptr);
    if (ReadsBack(kPrivate, &key, record) && unlock && ComPrivateKey_SoftUnlock(&key) != nullptr) {
        ComPublicKey pub;
        ComPublicKey_Initialize(&pub, nullptr);
        ComPrivateKey_ExportPublicKey(&key, &pub);
        ComPublicKey_Dispose(&pub);
    }
    ComPrivateKey_Dispose(&key);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Quiet();
    FuzzKit_WorkFolder();
    u8 wrap[WRAP_KEY_BYTES];
    memset(wrap, 0x5a, sizeof wrap);
    if (wrap_key_write(kTestIDText, wrap) != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return -1;
    const u8 how = data[0];
    Bytes record(data + 1, data + size);
    const bool priv = (how & 1) != 0;
    const bool framed = (how & 2) != 0;
    const bool ownID = framed && (how & 4) != 0;
    if (framed) Frame(&record, priv ? COMPRIVATEKEY_CRC_SEED : COMPUBLICKEY_CRC_SEED, ownID);
    if (priv) {
        Private(record, ownID);
    } else {
        Public(record);
    }
    return 0;
}
