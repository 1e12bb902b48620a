#include "VanuCore/com/wrap_key.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/Encryption/TQX_RSA.h"
#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/Folder.h"
#include "VanuCore/core/wrintf.h"

namespace {

char s_wrapKeyPath[1024];

void Wipe(void* p, size_t n) {
    volatile u8* b = static_cast<volatile u8*>(p);
    while (n-- > 0) *b++ = 0;
}

}  // namespace

const char* wrap_key_GetPath(const char* id) {
    char name[512];
    snprintf(name, sizeof name, "%s.key", id != nullptr ? id : "");
    snprintf(s_wrapKeyPath, sizeof s_wrapKeyPath, "%s", Folder_GetFullPath(name));
    return s_wrapKeyPath;
}

int wrap_key_read(const char* id, u8 key[WRAP_KEY_BYTES]) {
    if (key == nullptr) return -3;
    const char* path = wrap_key_GetPath(id);
    struct stat st;
    if (stat(path, &st) != 0 && errno == ENOENT) return 1;
    // A file that exists but cannot be opened is an I/O fault (-3), not a key of
    // the wrong size: the caller must not take it for a lost identity.
    FILE* f = nullptr;
    if (File_Open(&f, path, "rb") != 0) {
        wrintf("Failed to open wrap key file \"%s\": %i\r\n", path, errno);
        return -3;
    }
    const int size = File_GetSize(f);
    if (size != WRAP_KEY_BYTES) {
        wrintf("Invalid wrap key file size for \"%s\": %i\r\n", path, size);
        File_Close(f);
        return -2;
    }
    u8 bytes[WRAP_KEY_BYTES];
    const int n = File_ReadAll(f, bytes, WRAP_KEY_BYTES);
    File_Close(f);
    if (n != WRAP_KEY_BYTES) {
        Wipe(bytes, sizeof bytes);
        wrintf("Failed to read wrap key file \"%s\": %i\r\n", path, n);
        return -4;
    }
    memcpy(key, bytes, WRAP_KEY_BYTES);
    Wipe(bytes, sizeof bytes);
    return 0;
}

int wrap_key_write(const char* id, const u8 key[WRAP_KEY_BYTES]) {
    if (key == nullptr) return -2;
    const char* path = wrap_key_GetPath(id);
    // Atomic: a power cut while writing must not leave a torn key behind, or the
    // private record it locks could never be opened again.
    const int rc = File_WriteAtomicMode(path, key, WRAP_KEY_BYTES, 0600);
    if (rc == 0 || rc == -7) return 0;  // -7: in place, only the folder sync failed
    if (rc == -1 || rc == -2) {
        wrintf("Failed to create wrap key file \"%s\": %i\r\n", path, rc);
        return -1;
    }
    wrintf("Failed to write wrap key file \"%s\": %i\r\n", path, rc);
    return -2;
}

int wrap_key_generate(const char* id, u8 key[WRAP_KEY_BYTES]) {
    if (key == nullptr) return -1;
    if (wrap_key_read(id, key) == 0) return 0;
    const int rc = s_read_TQX_ChosenRandomFunc(key, WRAP_KEY_BYTES);
    if (rc != 0) {
        wrintf("Failed to generate random wrap key: %i\r\n", rc);
        return -1;
    }
    return 1;
}
