// Cost of one key-store lookup that unlocks the device's private key: the entry's
// two files are reread, the wrap key read, PBKDF2-HMAC-MD5 (1024 rounds) run,
// the key bytes decrypted and the RSA key imported. The log goes to /dev/null,
// as it does in daemon mode.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "VanuCore/Libs/Folder.h"
#include "VanuCore/cloud/Auth_Client.h"
#include "VanuCore/com/ComPrivateKey.h"
#include "VanuCore/com/ComPublicKey.h"
#include "VanuCore/com/wrap_key.h"

namespace {

constexpr char kID[] = "2b7e1516-28ae-4d2a-abf7-158809cf4f3c";

// A fresh working folder with one locked identity, the log silenced; undone on exit.
class Scene {
public:
    explicit Scene(unsigned sizeIndex) {
        fflush(stdout);
        savedStdout_ = dup(1);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, 1);
        close(null);
        char tmpl[] = "/tmp/vanu-keystore-bench-XXXXXX";
        folder_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
        char cwd[4096];
        previous_ = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
        ok_ = !folder_.empty() && chdir(folder_.c_str()) == 0 && MakeIdentity(sizeIndex);
    }
    ~Scene() {
        Auth_Client_DisposeGlobal();
        if (chdir(previous_.c_str()) != 0) perror("chdir");
        if (!folder_.empty()) {
            Folder_RemoveAll(folder_.c_str());
            rmdir(folder_.c_str());
        }
        fflush(stdout);
        dup2(savedStdout_, 1);
        close(savedStdout_);
    }
    bool ok() const { return ok_; }

private:
    static bool MakeIdentity(unsigned sizeIndex) {
        ComPrivateKey priv;
        ComPublicKey pub;
        ComPrivateKey_Initialize(&priv, nullptr);
        ComPublicKey_Initialize(&pub, nullptr);
        u8 wrap[32];
        bool ok = ComPrivateKey_Generate(&priv, sizeIndex, kID) == 0 && ComPrivateKey_ExportPublicKey(&priv, &pub) == 0 &&
                  ComPublicKey_Save(&pub) == 0 && wrap_key_generate(kID, wrap) >= 0 && wrap_key_write(kID, wrap) == 0 &&
                  ComPrivateKey_Lock(&priv) == 0 && ComPrivateKey_Save(&priv) == 0;
        ComPublicKey_Dispose(&pub);
        ComPrivateKey_Dispose(&priv);
        return ok;
    }
    int savedStdout_ = -1;
    std::string folder_;
    std::string previous_;
    bool ok_ = false;
};

// One Auth_Client_AddAndUnlockKey, as a session's RSA decryption or a "Sign" request makes it.
void BM_KeyStoreLookupAndUnlock(benchmark::State& state) {
    Scene scene(static_cast<unsigned>(state.range(0)));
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

// The unlock alone on an entry already loaded (no file reads): the share of the
// key derivation, decryption and import in the lookup above.
void BM_KeyStoreUnlockOnly(benchmark::State& state) {
    Scene scene(static_cast<unsigned>(state.range(0)));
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
