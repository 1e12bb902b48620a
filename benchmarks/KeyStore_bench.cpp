// Cost of one key-store lookup of the device's private key: the entry's two files
// are reread; the key unlocked at the first lookup stays in use while the record's
// bytes do not change. And the unlock itself: the wrap key read, PBKDF2-HMAC-MD5
// (1024 rounds) run, the key bytes decrypted and the RSA key imported. The log
// goes to /dev/null, as it does in daemon mode.
#include <benchmark/benchmark.h>

#include "VanuCore/cloud/Auth_Client.h"
#include "VanuCore/com/ComPrivateKey.h"
#include "benchmarks/IdentityScene.h"

namespace {

constexpr char kID[] = "2b7e1516-28ae-4d2a-abf7-158809cf4f3c";

// One Auth_Client_AddAndUnlockKey, as a session's RSA decryption or a "Sign" request makes it.
void BM_KeyStoreLookupAndUnlock(benchmark::State& state) {
    IdentityScene scene(kID, static_cast<unsigned>(state.range(0)));
    if (!scene.ok()) {
        state.SkipWithError("could not make the identity");
        return;
    }
    for (auto _ : state) {
        ComKey* key = Auth_Client_AddAndUnlockKey(kID, 0);
        if (key == nullptr) {
            state.SkipWithError("unlock failed");
            break;
        }
        benchmark::DoNotOptimize(key);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetLabel(state.range(0) == 1 ? "1024-bit" : "2048-bit");
}

// The unlock alone on an entry already loaded (no file reads), as the first lookup
// after start or after the record changed pays it.
void BM_KeyStoreUnlockOnly(benchmark::State& state) {
    IdentityScene scene(kID, static_cast<unsigned>(state.range(0)));
    Auth_ClientKey* entry = nullptr;
    if (!scene.ok() || Auth_Client_AddKey(kID, 0, &entry) != 0) {
        state.SkipWithError("could not make the identity");
        return;
    }
    for (auto _ : state) {
        ComPrivateKey_SoftLock(entry->privateKey);
        benchmark::DoNotOptimize(ComPrivateKey_SoftUnlock(entry->privateKey));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetLabel(state.range(0) == 1 ? "1024-bit" : "2048-bit");
}

BENCHMARK(BM_KeyStoreLookupAndUnlock)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyStoreUnlockOnly)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
