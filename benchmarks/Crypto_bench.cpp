// RSA key generation, signing, verification and decryption at both key sizes,
// AES-256-CBC throughput and the PBKDF2 derivation that unlocks a key record.
#include <benchmark/benchmark.h>

#include <vector>

#include "VanuCore/Libs/Encryption/ComKey.h"
#include "VanuCore/Libs/Encryption/TQX_AESEncryption.h"

namespace {

// One key per size, made once: generation has its own benchmark.
ComKey* Key(unsigned sizeIndex) {
    // The slot is the size index that the benchmarks receive through Arg, so an index must stay
    // below COMKEY_SIZE_COUNT. A key is made on the first request for its size and kept until the
    // process ends; callers borrow the pointer and must not dispose it.
    static ComKey* keys[COMKEY_SIZE_COUNT] = {nullptr, nullptr, nullptr};
    if (keys[sizeIndex] == nullptr) {
        ComKey_InitializePtr(&keys[sizeIndex]);
        ComKey_Generate(keys[sizeIndex], sizeIndex);
    }
    return keys[sizeIndex];
}

ComKey* PublicKey(unsigned sizeIndex) {
    static ComKey* keys[COMKEY_SIZE_COUNT] = {nullptr, nullptr, nullptr};
    if (keys[sizeIndex] == nullptr) {
        u8 der[COMKEY_MAX_PUBLIC_DER];
        int n = 0;
        // Exporting the public form of the cached private key and reading it back gives a matching
        // pair. Without that match, BM_RSA_Verify and BM_RSA_Decrypt would fail on their own
        // signatures and ciphertexts.
        ComKey_ToBytes(Key(sizeIndex), COMKEY_FORM_PUBLIC, der, sizeof(der), &n);
        ComKey_InitializePtr(&keys[sizeIndex]);
        ComKey_FromBytes(keys[sizeIndex], der, n);
    }
    return keys[sizeIndex];
}

const u8 kMessage[200] = {1, 2, 3};

void BM_RSA_Generate(benchmark::State& state) {
    ComKey key;
    ComKey_Initialize(&key);
    for (auto _ : state) {
        if (ComKey_Generate(&key, (unsigned)state.range(0)) != 0) state.SkipWithError("generate failed");
    }
    ComKey_Dispose(&key);
}

void BM_RSA_Sign(benchmark::State& state) {
    ComKey* key = Key((unsigned)state.range(0));
    u8 sig[COMKEY_MAX_MODULUS_BYTES];
    for (auto _ : state) {
        // The length goes in as the buffer's capacity and comes back as the signature's length, so
        // it is set again before every call.
        int n = sizeof(sig);
        if (ComKey_CreateSignature(key, kMessage, sizeof(kMessage), sig, &n) != 0) state.SkipWithError("sign failed");
    }
}

void BM_RSA_Verify(benchmark::State& state) {
    unsigned index = (unsigned)state.range(0);
    u8 sig[COMKEY_MAX_MODULUS_BYTES];
    int n = sizeof(sig);
    // Signing once ahead of the loop keeps the private-key work out of the verification figure; n
    // then holds the length that the verifier is given.
    ComKey_CreateSignature(Key(index), kMessage, sizeof(kMessage), sig, &n);
    for (auto _ : state) {
        if (ComKey_VerifySignature(PublicKey(index), kMessage, sizeof(kMessage), sig, n) != 0)
            state.SkipWithError("verify failed");
    }
}

void BM_RSA_Decrypt(benchmark::State& state) {
    unsigned index = (unsigned)state.range(0);
    u8 cipher[COMKEY_MAX_MODULUS_BYTES], plain[COMKEY_MAX_MODULUS_BYTES];
    int c = sizeof(cipher);
    // Encrypting here also makes sure that Key(index) exists before timing starts, because
    // PublicKey is built from it.
    ComKey_Encrypt(PublicKey(index), kMessage, 48, cipher, &c);  // an AES key, IV and tag
    for (auto _ : state) {
        int p = sizeof(plain);
        if (ComKey_Decrypt(Key(index), cipher, c, plain, &p) != 0) state.SkipWithError("decrypt failed");
    }
}

// A fixed key of bytes 0 to 31, with the other fields zeroed, so that encryption and decryption
// use the same key in every run.
TQX_AESKey BenchKey() {
    TQX_AESKey key{};
    for (int i = 0; i < 32; i++) key.key[i] = (u8)i;
    key.keyLength = 32;
    return key;
}

void BM_AES_QuickEncrypt(benchmark::State& state) {
    TQX_AESKey key = BenchKey();
    // Padding can lengthen a CBC message by up to one 16-byte block, so the output has that much
    // more room: 64 bytes of input get an 80-byte buffer.
    std::vector<u8> in((size_t)state.range(0), 0x5A), out(in.size() + 16);
    for (auto _ : state) {
        int n = (int)out.size();
        TQX_AESEncryption_QuickEncrypt(&key, in.data(), (int)in.size(), out.data(), &n);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_AES_QuickDecrypt(benchmark::State& state) {
    TQX_AESKey key = BenchKey();
    std::vector<u8> in((size_t)state.range(0), 0x5A), cipher(in.size() + 16), out(in.size() + 16);
    int c = (int)cipher.size();
    // c shrinks from the buffer's size to the real ciphertext length, and the loop must pass c,
    // not cipher.size(), to decrypt just what was written.
    TQX_AESEncryption_QuickEncrypt(&key, in.data(), (int)in.size(), cipher.data(), &c);
    for (auto _ : state) {
        int n = (int)out.size();
        TQX_AESEncryption_QuickDecrypt(&key, cipher.data(), c, out.data(), &n);
        benchmark::DoNotOptimize(out.data());
    }
    // The rate is counted in plaintext bytes, without padding, so it compares directly with
    // BM_AES_QuickEncrypt.
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

// As the key records unlock a private key: 32-byte secret, 64-byte salt, 1024 rounds.
void BM_PBKDF2_HMAC_MD5_1024(benchmark::State& state) {
    u8 secret[32] = {1}, salt[64] = {2};
    TQX_AESKey key{};
    for (auto _ : state) {
        TQX_AESKeyGenerateKey(secret, salt, sizeof(salt), 1024, &key);
        benchmark::DoNotOptimize(key.key);
    }
}

}  // namespace

// The arguments are size indexes, not bit counts; they go straight to ComKey_Generate and, in the
// other RSA benchmarks, to the key caches.
BENCHMARK(BM_RSA_Generate)->Arg(COMKEY_SIZE_1024)->Arg(COMKEY_SIZE_2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RSA_Sign)->Arg(COMKEY_SIZE_1024)->Arg(COMKEY_SIZE_2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RSA_Verify)->Arg(COMKEY_SIZE_1024)->Arg(COMKEY_SIZE_2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RSA_Decrypt)->Arg(COMKEY_SIZE_1024)->Arg(COMKEY_SIZE_2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AES_QuickEncrypt)->Arg(64)->Arg(1024)->Arg(65536);
BENCHMARK(BM_AES_QuickDecrypt)->Arg(64)->Arg(1024)->Arg(65536);
BENCHMARK(BM_PBKDF2_HMAC_MD5_1024)->Unit(benchmark::kMicrosecond);
