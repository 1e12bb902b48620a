/*
 * Wraps file work on paths that are mostly resolved by Folder_GetFullPath: opening, whole-file and
 * typed reads and writes, hashing, renaming, copying and removing. Since that function returns one
 * shared buffer, code that needs a path beyond the next lookup takes a local copy first. New
 * content for an atomic write or a copy goes to a temporary file beside the target, is synced, and
 * then takes the target's name by rename, so a reader sees the old file or the complete new one.
 * Failures come back as small negative codes, usually with a log line.
 */
#include "VanuCore/Libs/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "VanuCore/Libs/Folder.h"
#include "VanuCore/Libs/Hex.h"
#include "VanuCore/Libs/MD5.h"
#include "VanuCore/Libs/Memory.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"

namespace {

// The authentication server's identity: its key record must survive every removal.
constexpr char kProtectedId[] = "53455256-0000-0000-0000-ff2a05746b16";
constexpr size_t kProtectedIdLength = sizeof(kProtectedId) - 1;

constexpr size_t kPathMax = sizeof(g_FolderBuffer);

// Copies the normalised path out of the shared buffer, which the next call reuses.
void CopyFullPath(char (&out)[kPathMax], const char* path) {
    // Copies the full buffer size, not the string length, so Folder_GetFullPath must return a
    // pointer with kPathMax readable bytes behind it.
    memcpy(out, Folder_GetFullPath(path), kPathMax);
}

// fopen mode with 'e' (O_CLOEXEC) added; false when the mode is absurdly long.
bool CloseOnExecMode(const char* mode, char (&out)[16]) {
    const size_t length = strnlen(mode, sizeof out);
    // At most 14 characters pass: with the added 'e' and the terminator they fill the 16 bytes
    // exactly.
    if (length == 0 || length >= sizeof out - 1) return false;
    memcpy(out, mode, length + 1);
    if (strchr(out, 'e') == nullptr) {
        out[length] = 'e';
        out[length + 1] = '\0';
    }
    return true;
}

// Looks for the identifier directly after the first '/', or at the start of a path without one. It
// is a prefix match, so a name that goes on after the identifier, such as with an extension, is
// protected too.
bool IsProtected(const char* path) {
    if (strlen(path) < kProtectedIdLength) return false;
    const char* slash = strchr(path, '/');
    const char* rest = slash != nullptr ? slash + 1 : path;
    return strncmp(rest, kProtectedId, kProtectedIdLength) == 0;
}

// What a file created with fopen "w" would get.
mode_t DefaultFileMode() {
    // The mask can only be read by setting it, so it is 0 for a moment and then put back; no file
    // should be created in between. A mask of 022 gives 0644.
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on from
// where it stopped. A result of 0 counts as failure, since it would otherwise loop forever.
int WriteFully(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t written = write(fd, p, n);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return -1;
        p += written;
        n -= static_cast<size_t>(written);
    }
    return 0;
}

// Makes a rename in the folder of path durable. Folders that cannot be synced
// (EINVAL) are accepted as they are.
int SyncFolderOf(const char* path) {
    char folder[kPathMax];
    snprintf(folder, sizeof folder, "%s", path);
    // "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
    char* slash = strrchr(folder, '/');
    if (slash == nullptr) {
        snprintf(folder, sizeof folder, ".");
    } else if (slash == folder) {
        folder[1] = '\0';
    } else {
        *slash = '\0';
    }
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = fsync(fd);
    if (rc != 0 && errno == EINVAL) rc = 0;
    close(fd);
    return rc == 0 ? 0 : -1;
}

// The order of steps carries the guarantee: the content is synced before the rename, so after a
// crash the name cannot point at half-written data, and the folder is synced last to make the
// rename itself last. Codes -2 to -6 leave the old target in place and remove the temporary file.
// With -7 the new content already has its name, and only its durability is uncertain.
int WriteAtomic(const char* name, const char* path, const void* data, size_t n, bool explicitMode, mode_t mode) {
    if (path == nullptr || (data == nullptr && n > 0)) {
        wrintf("%s: invalid arguments", name);
        return -1;
    }
    char target[kPathMax];
    CopyFullPath(target, path);
    if (target[0] == '\0') {
        wrintf("%s: empty path", name);
        return -1;
    }
    char temp[kPathMax + 16];
    // The temporary file sits in the target's own folder because rename cannot cross file systems.
    snprintf(temp, sizeof temp, "%s.tmp-XXXXXX", target);
    // Without an explicit mode, a rewritten file keeps its permission bits and a new one gets the
    // usual default.
    if (!explicitMode) {
        struct stat status;
        mode = (stat(target, &status) == 0 && S_ISREG(status.st_mode)) ? (status.st_mode & 0777) : DefaultFileMode();
    }

    const int fd = mkostemp(temp, O_CLOEXEC);  // created 0600, so a secret is never readable
    if (fd < 0) {
        wrintf("%s(%s): cannot create temporary file: %s", name, target, strerror(errno));
        return -2;
    }
    int rc = 0;
    const char* step = nullptr;
    // rename carries the temporary file's mode over to the target, so the final mode has to be set
    // here. fchmod ignores the umask, so an explicit mode is applied as given.
    if (fchmod(fd, mode) != 0) {
        rc = -2, step = "fchmod";
    } else if (WriteFully(fd, data, n) != 0) {
        rc = -3, step = "write";
    } else if (fsync(fd) != 0) {
        rc = -4, step = "fsync";
    }
    // Saved now because close and unlink may overwrite errno before it is logged.
    int error = errno;
    if (close(fd) != 0 && rc == 0) rc = -5, step = "close", error = errno;
    if (rc == 0 && rename(temp, target) != 0) rc = -6, step = "rename", error = errno;
    if (rc != 0) {
        wrintf("%s(%s): %s failed: %s", name, target, step, strerror(error));
        unlink(temp);
        return rc;
    }
    if (SyncFolderOf(target) != 0) {
        wrintf("%s(%s): folder sync failed: %s", name, target, strerror(errno));
        return -7;
    }
    return 0;
}

// Pack turns the value into bytes and returns their number, which is also the success result.
// ReadTyped reads sizeof(T) bytes, so a packer's width must equal that size for values to be read
// back, and it must fit the 8-byte array.
template <typename T, int (*Pack)(const T*, void*)>
int WriteTyped(FILE* handle, T value) {
    if (handle == nullptr) return -1;
    u8 bytes[8];
    const int width = Pack(&value, bytes);
    return fwrite(bytes, 1, static_cast<size_t>(width), handle) == static_cast<size_t>(width) ? width : -1;
}

// A short read returns -1 with *out untouched, but the bytes it did get are consumed from the
// stream.
template <typename T, int (*Parse)(const void*, T*)>
int ReadTyped(FILE* handle, T* out) {
    if (handle == nullptr || out == nullptr) return -1;
    u8 bytes[sizeof(T)];
    if (fread(bytes, 1, sizeof bytes, handle) != sizeof bytes) return -1;
    return Parse(bytes, out);
}

// Keeps the old destination as "<destination>.tmp". A hard link leaves the
// destination in place until the new file is renamed over it, so there is no
// moment without one; file systems without links get the plain rename.
enum class Backup { None, Linked, Renamed };

Backup KeepBackup(const char* destination, const char* backup) {
    // link fails when the new name already exists, so the old backup has to go first.
    unlink(backup);  // an older backup gives way
    if (link(destination, backup) == 0) return Backup::Linked;
    if (File_Rename(destination, backup) == 0) return Backup::Renamed;
    return Backup::None;
}

}  // namespace

// Opens the path as given, without resolving it. O_NONBLOCK lets the open of a FIFO without a
// writer return at once, and the type is checked on the descriptor, so the file tested is the file
// used. The flag is cleared again before the caller gets the descriptor, which it must close.
// Returns -1 when the open fails and -2 for anything but a regular file.
int File_OpenRegular(const char* path, struct stat* status) {
    if (path == nullptr) return -1;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat own;
    struct stat* st = status != nullptr ? status : &own;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        return -2;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

FILE* File_OpenRegularStream(const char* path) {
    const int fd = File_OpenRegular(path, nullptr);
    if (fd < 0) return nullptr;
    FILE* handle = fdopen(fd, "rb");
    // The stream owns the descriptor only once fdopen has succeeded; until then it must be closed
    // here.
    if (handle == nullptr) close(fd);
    return handle;
}

int File_Open(FILE** out, const char* path, const char* mode) {
    if (out == nullptr || mode == nullptr) return -1;
    char fullMode[16];
    if (!CloseOnExecMode(mode, fullMode)) return -1;
    FILE* handle = fopen(Folder_GetFullPath(path), fullMode);
    if (handle == nullptr) return -1;
    *out = handle;
    return 0;
}

void File_Close(FILE* handle) {
    if (handle != nullptr) fclose(handle);
}

void File_SetPosition(FILE* handle, i32 position) {
    if (handle != nullptr) fseek(handle, static_cast<long>(position), SEEK_SET);
}

// Leaves the stream at its start, whatever its position was before; File_ReadAll and
// File_LoadString depend on that. Sizes that do not fit an int give -1.
int File_GetSize(FILE* handle) {
    if (handle == nullptr) return -1;
    long size = -1;
    if (fseek(handle, 0, SEEK_END) == 0) size = ftell(handle);
    fseek(handle, 0, SEEK_SET);
    if (size < 0 || size > INT32_MAX) return -1;
    return static_cast<int>(size);
}

int File_Read(FILE* handle, void* buffer, int n) {
    if (handle == nullptr || buffer == nullptr || n <= 0) return 0;
    const size_t count = fread(buffer, 1, static_cast<size_t>(n), handle);
    // The end of the file and a read error both return 0. At the end errno is set to -7, which no
    // system error uses as they are positive, so a caller can tell the two apart.
    if (count == 0) {
        if (feof(handle)) {
            errno = -7;
        } else if (ferror(handle)) {
            clearerr(handle);  // so that a later try reads again
        }
    }
    return static_cast<int>(count);
}

int File_ReadAll(FILE* handle, void* buffer, int max) {
    if (buffer == nullptr) return 1;
    const int size = File_GetSize(handle);
    if (size < 0) return -1;
    // Reads from the start, at most max bytes: a 100-byte file with max 64 gives 64.
    const int want = size < max ? size : max;
    int total = 0;
    while (total < want) {
        const size_t count = fread(static_cast<char*>(buffer) + total, 1, static_cast<size_t>(want - total), handle);
        if (count == 0) break;  // shrank or failed: the short count
        total += static_cast<int>(count);
    }
    return total;
}

// Returns the whole file as a terminated string that the caller frees with WAllocator_Free. An
// empty file gives an empty string, not null; a file that yields fewer bytes than its measured
// size gives null.
char* File_LoadString(const char* path) {
    FILE* handle = File_OpenRegularStream(Folder_GetFullPath(path));
    if (handle == nullptr) return nullptr;
    const int size = File_GetSize(handle);
    char* text = size >= 0 ? static_cast<char*>(WAllocator_Alloc(static_cast<size_t>(size) + 1)) : nullptr;
    if (text == nullptr) {
        File_Close(handle);
        return nullptr;
    }
    const int count = size > 0 ? File_ReadAll(handle, text, size) : 0;
    File_Close(handle);
    if (count != size) {
        WAllocator_Free(text);
        return nullptr;
    }
    text[size] = '\0';
    return text;
}

int File_WriteAll(FILE* handle, const void* data, int n) {
    if (handle == nullptr || n < 0 || (data == nullptr && n > 0)) return -1;
    const char* p = static_cast<const char*>(data);
    int done = 0;
    while (done < n) {
        const size_t written = fwrite(p + done, 1, static_cast<size_t>(n - done), handle);
        if (written == 0) return -1;
        done += static_cast<int>(written);
    }
    return n;
}

int File_ReadString(FILE* handle, char* buffer, int n) {
    if (handle == nullptr || buffer == nullptr || n < 0) return -1;
    const size_t count = fread(buffer, 1, static_cast<size_t>(n), handle);
    // The terminator goes after the bytes read, so buffer needs room for n + 1 bytes.
    buffer[count] = '\0';
    return count == 0 ? -1 : static_cast<int>(count);
}

int File_WriteString(FILE* handle, const char* text) {
    if (handle == nullptr || text == nullptr) return -1;
    // The terminator is written and counted too: "abc" returns 4. File_ReadString does not stop at
    // it, so a reader has to know the length.
    const size_t length = strlen(text) + 1;
    if (length > static_cast<size_t>(INT32_MAX)) return -1;
    return fwrite(text, 1, length, handle) == length ? static_cast<int>(length) : -1;
}

int File_WriteUInt8(FILE* handle, u8 value) { return WriteTyped<u8, Memory_UInt8ToBuffer>(handle, value); }
int File_WriteUInt16(FILE* handle, u16 value) { return WriteTyped<u16, Memory_UInt16ToBuffer>(handle, value); }
int File_WriteUInt32(FILE* handle, u32 value) { return WriteTyped<u32, Memory_UInt32ToBuffer>(handle, value); }
int File_WriteUInt64(FILE* handle, u64 value) { return WriteTyped<u64, Memory_UInt64ToBuffer>(handle, value); }
int File_WriteInt8(FILE* handle, i8 value) { return WriteTyped<i8, Memory_Int8ToBuffer>(handle, value); }
int File_WriteInt16(FILE* handle, i16 value) { return WriteTyped<i16, Memory_Int16ToBuffer>(handle, value); }
int File_WriteInt32(FILE* handle, i32 value) { return WriteTyped<i32, Memory_Int32ToBuffer>(handle, value); }
int File_WriteInt64(FILE* handle, i64 value) { return WriteTyped<i64, Memory_Int64ToBuffer>(handle, value); }
int File_WriteFloat(FILE* handle, float value) { return WriteTyped<float, Memory_Float32ToBuffer>(handle, value); }
int File_WriteDouble(FILE* handle, double value) { return WriteTyped<double, Memory_Double64ToBuffer>(handle, value); }

int File_ReadUInt8(FILE* handle, u8* out) { return ReadTyped<u8, Memory_ParseUInt8>(handle, out); }
int File_ReadUInt16(FILE* handle, u16* out) { return ReadTyped<u16, Memory_ParseUInt16>(handle, out); }
int File_ReadUInt32(FILE* handle, u32* out) { return ReadTyped<u32, Memory_ParseUInt32>(handle, out); }
int File_ReadUInt64(FILE* handle, u64* out) { return ReadTyped<u64, Memory_ParseUInt64>(handle, out); }
int File_ReadInt8(FILE* handle, i8* out) { return ReadTyped<i8, Memory_ParseInt8>(handle, out); }
int File_ReadInt16(FILE* handle, i16* out) { return ReadTyped<i16, Memory_ParseInt16>(handle, out); }
int File_ReadInt32(FILE* handle, i32* out) { return ReadTyped<i32, Memory_ParseInt32>(handle, out); }
int File_ReadInt64(FILE* handle, i64* out) { return ReadTyped<i64, Memory_ParseInt64>(handle, out); }
int File_ReadFloat(FILE* handle, float* out) { return ReadTyped<float, Memory_ParseFloat32>(handle, out); }
int File_ReadDouble(FILE* handle, double* out) { return ReadTyped<double, Memory_ParseDouble64>(handle, out); }

// Writes the 16-byte MD5 of the whole file to digest. A given handle is hashed from its start and
// then put back where it stood; with a null handle the path is opened and closed here.
int File_Hash(FILE* handle, const char* path, u8* digest) {
    if (digest == nullptr) return -1;
    FILE* file = handle;
    const bool opened = handle == nullptr;
    if (opened) {
        if (path == nullptr) return -1;
        if (File_Open(&file, path, "rb") != 0) return -2;
    }
    long position = opened ? 0 : ftell(file);
    if (position < 0) position = 0;
    auto finish = [&]() {
        if (opened) {
            File_Close(file);
        } else {
            fseek(file, position, SEEK_SET);
        }
    };
    if (fseek(file, 0, SEEK_SET) != 0) {
        if (opened) File_Close(file);
        return -3;
    }

    MD5Context context;
    MD5_Init(&context);
    u8 piece[8192];
    for (;;) {
        const size_t count = fread(piece, 1, sizeof piece, file);
        if (count > 0) MD5_Update(&context, piece, static_cast<u32>(count));
        // A short count means the end or an error, and ferror tells which. A file of exactly 8192
        // bytes takes a second pass that reads 0. The error flag is cleared so that the caller's
        // handle stays usable.
        if (count < sizeof piece) {
            if (ferror(file)) {
                clearerr(file);
                finish();
                return -5;
            }
            break;
        }
    }
    MD5_Final(digest, &context);
    finish();
    return 0;
}

// Returns 0 on a match and 1 on a difference. When both forms of the expected value are given, hex
// wins, and it must parse to exactly 16 bytes. The file is hashed first, so an unreadable file
// gives -1 even if no expected value was passed.
int File_Validate(FILE* handle, const u8* digest, const char* hex) {
    u8 actual[16];
    if (handle == nullptr || File_Hash(handle, nullptr, actual) != 0) return -1;
    u8 expected[16];
    if (hex != nullptr) {
        if (hex_parse_string(hex, expected, sizeof expected, nullptr) != static_cast<int>(sizeof expected)) return -2;
    } else if (digest != nullptr) {
        memcpy(expected, digest, sizeof expected);
    } else {
        return -3;
    }
    return memcmp(actual, expected, sizeof expected) == 0 ? 0 : 1;
}

int File_Rename(const char* from, const char* to) {
    char source[kPathMax];
    // The second lookup below overwrites the shared buffer, so the source path needs its own copy.
    CopyFullPath(source, from);
    const char* destination = Folder_GetFullPath(to);
    wrintf("Renaming file: \"%s\" to \"%s\"\r\n", source, destination);
    if (rename(source, destination) != 0) {
        const int error = errno;
        wrintf("Rename failed: %s\r\n", strerror(error));
        return -1;
    }
    return 0;
}

int File_Move(const char* from, const char* to) {
    return File_Rename(from, to);
}

// Returns -1 for the source, -2 for the destination or its temporary file, -3 for writing, syncing
// or renaming, and -4 for reading. Until the final steps the old destination is untouched, so a
// failed read or write costs nothing but the temporary file.
int File_Copy(const char* source, const char* destination) {
    char from[kPathMax];
    CopyFullPath(from, source);
    const char* shownSource = source != nullptr ? source : "";
    const char* shownDestination = destination != nullptr ? destination : "";

    // 1. The source: only a regular file (a FIFO would block the loop, a folder
    //    is not a file).
    struct stat sourceStatus;
    const int in = File_OpenRegular(from, &sourceStatus);
    if (in < 0) return -1;

    char to[kPathMax];
    CopyFullPath(to, destination);
    struct stat destinationStatus;
    const bool exists = lstat(to, &destinationStatus) == 0;
    if (to[0] == '\0' || (exists && S_ISDIR(destinationStatus.st_mode))) {
        close(in);
        return -2;
    }
    wrintf("Copying file: \"%s\" to \"%s\"\r\n", from, shownDestination);

    // 2. The new content goes to a temporary file beside the destination.
    char temp[kPathMax + 16];
    snprintf(temp, sizeof temp, "%s.tmp-XXXXXX", to);
    const int out = mkostemp(temp, O_CLOEXEC);
    if (out < 0) {
        close(in);
        return -2;
    }
    int rc = 0;
    // The copy gets the default mode for new files, not the mode of the source.
    if (fchmod(out, DefaultFileMode()) != 0) rc = -2;

    // The size is fixed when the source is opened. Bytes appended later are not copied, and a
    // source that shrinks makes read return 0 early, which ends in -4. A size of 20000 is copied
    // as 8192, 8192 and 3616 if each read is full.
    off_t remaining = sourceStatus.st_size;
    char piece[8192];
    while (rc == 0 && remaining > 0) {
        const size_t want = remaining < static_cast<off_t>(sizeof piece) ? static_cast<size_t>(remaining) : sizeof piece;
        const ssize_t count = read(in, piece, want);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            wrintf("Read from file \"%s\" failed! (%i)", shownSource, static_cast<int>(count));
            rc = -4;
        } else if (WriteFully(out, piece, static_cast<size_t>(count)) != 0) {
            wrintf("Write to file \"%s\" failed! (%i)", shownDestination, static_cast<int>(count));
            rc = -3;
        } else {
            remaining -= count;
        }
    }
    close(in);
    if (rc == 0 && fsync(out) != 0) rc = -3;
    // close stands first in the condition so that it runs after a failure too, while the earlier
    // code is kept.
    if (close(out) != 0 && rc == 0) rc = -3;
    if (rc != 0) {
        wrintf("File_Copy failed, attempting to remove incomplete destination file: \"%s\"", temp);
        unlink(temp);
        return rc;
    }

    // 3. Backup of the old destination, then the new file takes its name.
    char backup[kPathMax + 8];
    snprintf(backup, sizeof backup, "%s.tmp", to);
    // A backup that cannot be made does not stop the copy; the rename below then replaces the old
    // file without one.
    const Backup kept = exists ? KeepBackup(to, backup) : Backup::None;
    if (rename(temp, to) != 0) {
        wrintf("File_Copy failed, attempting to remove incomplete destination file: \"%s\"", temp);
        unlink(temp);
        // Only a renamed backup has to be moved back. With a link the destination never lost its
        // name.
        if (kept == Backup::Renamed) File_Rename(backup, to);
        return -3;
    }
    // The new file already has its name, so the result of this sync does not change the return
    // value.
    SyncFolderOf(to);
    return 0;
}

// Returns 1 when the file is protected and was kept. The check uses the resolved path, the same
// one that is passed to remove.
int File_Remove(const char* path) {
    const char* shown = path != nullptr ? path : "";
    char full[kPathMax];
    CopyFullPath(full, path);
    if (IsProtected(full)) {
        wrintf("Preserving device specific file: \"%s\"\r\n", shown);
        return 1;
    }
    wrintf("Removing file: \"%s\"\r\n", shown);
    return remove(full) == 0 ? 0 : -1;
}

int File_Executable(const char* path) {
    // Replaces the whole mode: the owner gets read, write and execute, and group and others lose
    // all access.
    return chmod(Folder_GetFullPath(path), 0700) == 0 ? 0 : -1;
}

int File_WriteAtomic(const char* path, const void* data, size_t n) {
    return WriteAtomic("File_WriteAtomic", path, data, n, false, 0);
}

int File_WriteAtomicMode(const char* path, const void* data, size_t n, mode_t mode) {
    return WriteAtomic("File_WriteAtomicMode", path, data, n, true, mode);
}

// Moves the file to "<path>.bad", replacing an earlier one, so that the name becomes free while
// the content is kept. Returns 1 when there is nothing to move. Whether the content is bad is the
// caller's judgement; nothing is read here.
int File_RenameAside(const char* path) {
    char target[kPathMax];
    CopyFullPath(target, path);
    if (target[0] == '\0') return -1;
    struct stat status;
    // lstat looks at a symbolic link itself, so a dangling link counts as present and is moved
    // like a file.
    if (lstat(target, &status) != 0) {
        if (errno == ENOENT) return 1;
        wrintf("File_RenameAside(%s): %s", target, strerror(errno));
        return -1;
    }
    char aside[kPathMax + 8];
    snprintf(aside, sizeof aside, "%s.bad", target);
    if (rename(target, aside) != 0) {
        wrintf("File_RenameAside: cannot move \"%s\" to \"%s\": %s", target, aside, strerror(errno));
        return -1;
    }
    wrintf("File_RenameAside: moved unreadable \"%s\" to \"%s\"", target, aside);
    return 0;
}
