/*
 * Encrypts and decrypts byte streams with AES in CBC mode and derives keys from a secret or a
 * passphrase. Input pieces are gathered in a 16-byte staging block; once full, it goes through the
 * chain and is appended to the caller's buffer, and the state carries the chaining value and the
 * fill count between calls. A state is used in a fixed order: initialize, feed bytes, finish once,
 * dispose. The one-shot functions run that whole order and dispose of the state on failure too.
 */
#include "VanuCore/Libs/Encryption/TQX_AESEncryption.h"

#include <string.h>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"

namespace {

bool ValidState(TQX_AESEncrypt** state) { return state != nullptr && *state != nullptr; }

int Capacity(const int* outLength) { return (outLength == nullptr || *outLength < 0) ? 0 : *outLength; }

// Moves as much of the input as the staging block has room for.
void Stage(TQX_AESEncrypt* s, const u8** in, int* length) {
    // With 10 bytes staged and 20 offered, 6 are taken and 14 stay for the next pass. When the
    // block is full or nothing is offered, take is 0 and the memcpy is skipped, so a null input is
    // not touched.
    int take = TQX_AES_BLOCK - s->fill;
    if (take > *length) take = *length;
    if (take > 0) memcpy(s->staging + s->fill, *in, (size_t)take);
    s->fill += take;
    *in += take;
    *length -= take;
}

// Runs the full staged block through the chain and appends it to out at *written:
// 0; 3 no room (checked before the chain advances, so the block stays staged);
// 1 the cipher failed.
int EmitBlock(TQX_AESEncrypt* s, bool encrypt, u8* out, int capacity, int* written) {
    if (out == nullptr || capacity - *written < TQX_AES_BLOCK) return 3;
    // The result lands in s->output and the input was copied to staging before, so writing to out
    // cannot disturb the block being processed. The one-shot forms rely on this when in and out
    // are the same buffer.
    const int err = encrypt ? cbc_encrypt(s->staging, s->output, TQX_AES_BLOCK, &s->cbc)
                            : cbc_decrypt(s->staging, s->output, TQX_AES_BLOCK, &s->cbc);
    if (err != CRYPT_OK) {
        if (!encrypt) wrintf("cbc_decrypt: %i\r\n", err);
        return 1;
    }
    memcpy(out + *written, s->output, TQX_AES_BLOCK);
    *written += TQX_AES_BLOCK;
    s->fill = 0;
    return 0;
}

int Derive(const u8* password, unsigned long passwordLength, const u8* salt, int saltLength, int rounds,
           TQX_AESKey* key) {
    if (key == nullptr || password == nullptr || saltLength < 0 || (salt == nullptr && saltLength > 0) ||
        rounds < 1)
        return 1;
    int md5 = register_hash(&md5_desc);
    if (md5 == -1) {
        wrintf("Could not register MD5 hash!\r\n");
        return 1;
    }
    static const u8 kNoSalt = 0;  // the library wants a pointer even for an empty salt
    // The bytes are derived into a local array first, so a failure leaves the caller's key as it
    // was.
    u8 derived[TQX_AES_KEY_BYTES];
    unsigned long n = sizeof(derived);
    int err = pkcs_5_alg2(password, passwordLength, saltLength > 0 ? salt : &kNoSalt, (unsigned long)saltLength,
                          rounds, md5, derived, &n);
    if (err != CRYPT_OK || n != sizeof(derived)) {
        explicit_bzero(derived, sizeof(derived));
        wrintf("Could not derive key/iv from key!\r\n");
        return 1;
    }
    memcpy(key->key, derived, sizeof(derived));
    key->keyLength = TQX_AES_KEY_BYTES;
    explicit_bzero(derived, sizeof(derived));
    return 0;
}

}  // namespace

void TQX_AESKey_Clear(TQX_AESKey* key) {
    if (key != nullptr) explicit_bzero(key, sizeof(*key));
}

int TQX_AESEncrypt_Initialize(TQX_AESEncrypt** state, const TQX_AESKey* key) {
    if (state == nullptr) return 1;
    *state = nullptr;
    // A key wiped by TQX_AESKey_Clear has keyLength 0 and is refused here; the upper bound keeps
    // cbc_start from reading past key->key.
    if (key == nullptr || key->keyLength == 0 || key->keyLength > TQX_AES_KEY_BYTES) return 1;
    auto* s = static_cast<TQX_AESEncrypt*>(WAllocator_Calloc(sizeof(TQX_AESEncrypt)));
    if (s == nullptr) return 1;
    s->cipherIndex = register_cipher(&aes_desc);
    // The 0 before the chain argument asks the library for the cipher's default round count.
    if (s->cipherIndex == -1 ||
        cbc_start(s->cipherIndex, key->IV, key->key, (int)key->keyLength, 0, &s->cbc) != CRYPT_OK) {
        explicit_bzero(s, sizeof(*s));
        WAllocator_Free(s);
        return 1;
    }
    *state = s;
    return 0;
}

int TQX_AESEncrypt_EncryptBytes(TQX_AESEncrypt** state, const u8* in, int length, u8* out, int* outLength) {
    if (!ValidState(state) || outLength == nullptr || length < 0 || (in == nullptr && length > 0)) return 1;
    TQX_AESEncrypt* s = *state;
    int capacity = Capacity(outLength);
    int written = 0;
    for (;;) {
        // Feeding 40 bytes to a fresh state writes two blocks and leaves 8 bytes staged for the
        // next call or the finish. A full block can go out at once, since the finish step adds
        // padding of its own.
        Stage(s, &in, &length);
        if (s->fill < TQX_AES_BLOCK) break;  // also nothing at all: no bytes written
        const int rc = EmitBlock(s, true, out, capacity, &written);
        if (rc != 0) {
            *outLength = written;
            return rc;
        }
        if (length == 0) break;
    }
    *outLength = written;
    return 0;
}

int TQX_AESEncrypt_FinishEncryption(TQX_AESEncrypt** state, u8* out, int* outLength) {
    if (!ValidState(state) || outLength == nullptr) return 1;
    TQX_AESEncrypt* s = *state;
    // A full staged block means an earlier call ran out of room: the stream is incomplete.
    if (s->fill < 0 || s->fill >= TQX_AES_BLOCK) return 1;
    if (out == nullptr || Capacity(outLength) < TQX_AES_BLOCK) return 3;
    // Padding is added even when nothing is staged: 4 staged bytes get 12 bytes of value 12, an
    // empty block becomes 16 bytes of value 16. The last byte therefore tells the decrypting side
    // how much to strip.
    u8 pad = (u8)(TQX_AES_BLOCK - s->fill);
    memset(s->staging + s->fill, pad, pad);
    if (cbc_encrypt(s->staging, s->output, TQX_AES_BLOCK, &s->cbc) != CRYPT_OK) return 2;
    memcpy(out, s->output, TQX_AES_BLOCK);
    s->fill = 0;
    *outLength = TQX_AES_BLOCK;
    return 0;
}

int TQX_AESEncrypt_DecryptBytes(TQX_AESEncrypt** state, const u8* in, int length, u8* out, int* outLength) {
    if (!ValidState(state) || outLength == nullptr || length < 0 || (in == nullptr && length > 0)) return 1;
    TQX_AESEncrypt* s = *state;
    int capacity = Capacity(outLength);
    int written = 0;
    for (;;) {
        Stage(s, &in, &length);
        // Reached only on the first pass, with no input and nothing staged: later passes start
        // with length above 0, so Stage takes at least one byte.
        if (s->fill == 0) {
            wrintf("aesEncryptState->m_I->bufIndex: %i\r\n", 0);
            *outLength = written;
            return 1;
        }
        // Of 48 bytes the first two blocks are emitted and the third stays staged, because it may
        // hold the padding. If a later call brings more input, the held block is emitted before
        // the new bytes are staged.
        if (s->fill < TQX_AES_BLOCK || length == 0) break;  // the last full block waits for the finish
        const int rc = EmitBlock(s, false, out, capacity, &written);
        if (rc != 0) {
            *outLength = written;
            return rc;
        }
    }
    *outLength = written;
    return 0;
}

int TQX_AESEncrypt_FinishDecryption(TQX_AESEncrypt** state, u8* out, int* outLength) {
    if (!ValidState(state) || outLength == nullptr) return 1;
    TQX_AESEncrypt* s = *state;
    if (s->fill != TQX_AES_BLOCK) return 1;
    if (cbc_decrypt(s->staging, s->output, TQX_AES_BLOCK, &s->cbc) != CRYPT_OK) return 1;
    s->fill = 0;
    // Checked without an early exit, so timing says little about where the padding broke.
    u8 pad = s->output[TQX_AES_BLOCK - 1];
    // A valid pad is 1 to 16. With pad 4 the loop compares bytes 12 to 15 with 4; with a pad above
    // 16 it compares all the bytes, but bad is already set.
    unsigned bad = (pad == 0) | (pad > TQX_AES_BLOCK);
    for (int i = 0; i < TQX_AES_BLOCK; i++) {
        unsigned inPad = (unsigned)(i >= TQX_AES_BLOCK - pad);
        bad |= inPad & (unsigned)(s->output[i] != pad);
    }
    if (bad) {
        wrintf("padding_depad: %i\r\n", CRYPT_INVALID_PACKET);
        return 2;
    }
    int n = TQX_AES_BLOCK - pad;
    // The held block is used up by now, so after a no-room result the call cannot be repeated with
    // a larger buffer. A pad of 16 gives n = 0 and needs no buffer.
    if (n > 0 && (out == nullptr || Capacity(outLength) < n)) return 3;
    if (n > 0) memcpy(out, s->output, (size_t)n);
    *outLength = n;
    return 0;
}

int TQX_AESEncrypt_Dispose(TQX_AESEncrypt** state) {
    if (!ValidState(state)) return 1;
    TQX_AESEncrypt* s = *state;
    // cbc_done works from the chain's own fields, so it has to run before the wipe.
    cbc_done(&s->cbc);
    // The key schedule and the last plaintext block must not linger in freed memory.
    explicit_bzero(s, sizeof(*s));
    WAllocator_Free(s);
    *state = nullptr;
    return 0;
}

int TQX_AESEncryption_QuickEncrypt(const TQX_AESKey* key, const u8* in, int length, u8* out, int* outLength) {
    if (outLength == nullptr) return -1;
    TQX_AESEncrypt* s = nullptr;
    if (TQX_AESEncrypt_Initialize(&s, key) != 0) return -1;
    int capacity = Capacity(outLength);
    // n goes in as the room and comes back as the bytes written; what is left, m, is offered to
    // the finish step. For 20 bytes and a capacity of 32, n becomes 16, m is 16 and the result is
    // 32.
    int n = capacity;
    if (TQX_AESEncrypt_EncryptBytes(&s, in, length, out, &n) != 0) {
        TQX_AESEncrypt_Dispose(&s);
        return -2;
    }
    int m = capacity - n;
    int rc = TQX_AESEncrypt_FinishEncryption(&s, out == nullptr ? nullptr : out + n, &m);
    if (rc != 0) {
        wrintf("TQX_AESEncrypt_FinishEncryption: %i", rc);
        TQX_AESEncrypt_Dispose(&s);
        return -3;
    }
    if (TQX_AESEncrypt_Dispose(&s) != 0) return -4;
    *outLength = n + m;
    return 0;
}

int TQX_AESEncryption_QuickDecrypt(const TQX_AESKey* key, const u8* in, int length, u8* out, int* outLength) {
    if (outLength == nullptr) return -1;
    TQX_AESEncrypt* s = nullptr;
    int rc = TQX_AESEncrypt_Initialize(&s, key);
    if (rc != 0) {
        wrintf("TQX_AESEncrypt_Initialize: %i\r\n", rc);
        return -1;
    }
    int capacity = Capacity(outLength);
    int n = capacity;
    rc = TQX_AESEncrypt_DecryptBytes(&s, in, length, out, &n);
    if (rc != 0) {
        wrintf("TQX_AESEncrypt_DecryptBytes: %i\r\n", rc);
        // Clears the blocks already decrypted. If the arguments were refused, n is still the full
        // capacity and the whole of out is cleared.
        if (out != nullptr && n > 0) explicit_bzero(out, (size_t)n);
        TQX_AESEncrypt_Dispose(&s);
        return -2;
    }
    int m = capacity - n;
    rc = TQX_AESEncrypt_FinishDecryption(&s, out == nullptr ? nullptr : out + n, &m);
    if (rc != 0) {
        wrintf("TQX_AESEncrypt_FinishDecryption: %i\r\n", rc);
        // A refused message leaves no half of its plaintext behind.
        if (out != nullptr && n > 0) explicit_bzero(out, (size_t)n);
        TQX_AESEncrypt_Dispose(&s);
        return -3;
    }
    if (TQX_AESEncrypt_Dispose(&s) != 0) return -4;
    *outLength = n + m;
    return 0;
}

int TQX_AESKeyGenerateKey(const u8* secret, const u8* salt, int saltLength, int rounds, TQX_AESKey* key) {
    return Derive(secret, TQX_AES_KEY_BYTES, salt, saltLength, rounds, key);
}

int TQX_AESKeyGenerateKeyFromPassphrase(const char* passphrase, const u8* salt, int saltLength, int rounds,
                                        TQX_AESKey* key) {
    if (passphrase == nullptr) return 1;
    return Derive(reinterpret_cast<const u8*>(passphrase), strlen(passphrase), salt, saltLength, rounds, key);
}
