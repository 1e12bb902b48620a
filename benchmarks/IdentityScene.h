// A fresh working folder holding one locked device identity (wrap key, locked
// private record, public record), with the log silenced; undone on exit.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "VanuCore/Libs/Folder.h"
#include "VanuCore/cloud/Auth_Client.h"
#include "VanuCore/com/ComPrivateKey.h"
#include "VanuCore/com/ComPublicKey.h"
#include "VanuCore/com/wrap_key.h"

// Sets up a throwaway key identity in its constructor and takes it down in its destructor.
// Descriptor 1 and the working directory belong to the whole process, so their old values are kept
// as members, and copying is deleted because a copy would restore them twice. Set-up failures show
// only in ok(), which callers must check before using the identity.
class IdentityScene {
public:
    IdentityScene(const char* id, unsigned sizeIndex) {
        // Text still in the stdio buffer must reach the real output before descriptor 1 is
        // redirected.
        fflush(stdout);
        savedStdout_ = dup(1);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, 1);
        close(null);
        char tmpl[] = "/tmp/vanu-identity-bench-XXXXXX";
        folder_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
        char cwd[4096];
        previous_ = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
        // The short circuit keeps key generation out of the caller's directory when the folder
        // could not be entered.
        ok_ = !folder_.empty() && chdir(folder_.c_str()) == 0 && MakeIdentity(id, sizeIndex);
    }
    ~IdentityScene() {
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
    IdentityScene(const IdentityScene&) = delete;
    IdentityScene& operator=(const IdentityScene&) = delete;
    bool ok() const { return ok_; }

private:
    static bool MakeIdentity(const char* id, unsigned sizeIndex) {
        ComPrivateKey priv;
        ComPublicKey pub;
        ComPrivateKey_Initialize(&priv, nullptr);
        ComPublicKey_Initialize(&pub, nullptr);
        u8 wrap[32];
        // The private record is saved only after the lock, so the key on disk is the locked one.
        bool ok = ComPrivateKey_Generate(&priv, sizeIndex, id) == 0 && ComPrivateKey_ExportPublicKey(&priv, &pub) == 0 &&
                  ComPublicKey_Save(&pub) == 0 && wrap_key_generate(id, wrap) >= 0 && wrap_key_write(id, wrap) == 0 &&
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
