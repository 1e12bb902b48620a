/*
 * Normalises paths into one shared buffer and builds folder creation, listing, copying and removal
 * on top of it. A listing reads one entry ahead: open it, read the current item while the has-next
 * flag is set, advance, and close it at the end. Copying and removing walk trees with the same
 * iterator and recurse into subfolders, stopping at the first failure and leaving finished work in
 * place. Links below the starting folder are not descended, and removal does not enter a link at
 * the start either. Since the shared buffer is rewritten by most operations, code that needs a
 * path for longer keeps its own copy.
 */
#include "VanuCore/Libs/Folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"

// Holds the latest Folder_GetFullPath result, and its size sets the path limit: 1023 bytes and a
// NUL. Threads that use these functions at the same time would overwrite each other's paths.
char g_FolderBuffer[1024];

namespace {

// Works in place, since the write position never passes the read position. Comparing with the last
// character kept makes "a///b/" into "a/b/"; a single trailing slash stays.
void CollapseSlashes(char* text) {
    char* out = text;
    for (const char* in = text; *in != '\0'; ++in) {
        if (*in == '/' && out > text && out[-1] == '/') continue;
        *out++ = *in;
    }
    *out = '\0';
}

// Tree walks must skip these two names, or they would descend into the same folder again or climb
// to its parent.
bool IsDotOrDotDot(const char* name) {
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// O_NOFOLLOW only guards the last component, so a trailing '/' (which would make
// the kernel resolve a link anyway) is dropped first.
DIR* OpenDirectory(const char* path, bool follow) {
    // Trimming needs a private copy, because path may be the shared buffer or a Folder's own path.
    char local[sizeof(g_FolderBuffer)];
    snprintf(local, sizeof local, "%s", path);
    size_t length = strlen(local);
    if (length == 0) return nullptr;
    if (!follow) {
        while (length > 1 && local[length - 1] == '/') local[--length] = '\0';
    }
    // O_DIRECTORY makes the open fail on anything but a folder, so no separate type check is
    // needed.
    const int fd = open(local, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return nullptr;
    DIR* dir = fdopendir(fd);
    // After success the descriptor belongs to the DIR and closedir closes it.
    if (dir == nullptr) close(fd);
    return dir;
}

int OpenIterator(Folder* folder, const char* path, bool follow) {
    if (folder == nullptr) return -1;
    // Cleared without closing anything, so a Folder that is still open must go through
    // Folder_Close before it is opened again.
    memset(folder, 0, sizeof *folder);
    const char* full = Folder_GetFullPath(path);
    const size_t length = strlen(full);
    if (length == 0 || length >= sizeof folder->path) return -1;
    memcpy(folder->path, full, length + 1);
    folder->dir = OpenDirectory(folder->path, follow);
    if (folder->dir == nullptr) {
        memset(folder, 0, sizeof *folder);
        return -1;
    }
    folder->hasNext = 1;
    // The first entry is fetched now so that hasNext is already right for an empty listing.
    folder->entry = readdir(folder->dir);
    if (folder->entry == nullptr) folder->hasNext = 0;
    return 0;
}

// follow = false types the entry itself (a link is not a directory): what
// removal and copy need so that they never leave the tree they were given.
int ReadEntry(Folder* folder, FolderItem* item, bool follow) {
    if (folder == nullptr || item == nullptr || folder->dir == nullptr || folder->entry == nullptr) return -1;
    const char* name = folder->entry->d_name;
    const size_t nameLength = strlen(name);
    const size_t folderLength = strlen(folder->path);
    // Every check comes before the first write to item, so a failure leaves the caller's record as
    // it was.
    if (nameLength >= sizeof item->name) return -1;
    if (folderLength + 1 + nameLength >= sizeof item->path) return -1;
    struct stat status;
    // Looked up relative to the open directory, so the entry is still found if the folder has been
    // renamed meanwhile. An entry deleted since readdir fails here.
    if (fstatat(dirfd(folder->dir), name, &status, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return -1;

    memset(item, 0, sizeof *item);
    memcpy(item->path, folder->path, folderLength);
    item->path[folderLength] = '/';
    memcpy(item->path + folderLength + 1, name, nameLength + 1);
    memcpy(item->name, name, nameLength + 1);
    char* dot = strrchr(item->name, '.');
    // "a.tar.gz" gives "gz", ".profile" gives "profile", and a name without a dot gives an empty
    // string. This pointer, namePtr and pathPtr point into item itself, so a plain copy of the
    // struct would still refer to the original.
    item->extension = dot != nullptr ? dot + 1 : item->name + nameLength;
    item->status = status;
    item->isDirectory = S_ISDIR(status.st_mode) ? 1 : 0;
    item->isRegularFile = S_ISREG(status.st_mode) ? 1 : 0;
    item->isDir = static_cast<u8>(item->isDirectory);
    item->namePtr = item->name;
    // Only the doubled slash of a folder opened as "/" is dropped: an absolute
    // path must stay absolute, or callers would name a file under the working folder.
    item->pathPtr = item->path + ((item->path[0] == '/' && item->path[1] == '/') ? 1 : 0);
    return 0;
}

int CreateOne(const char* path) {
    const char* full = Folder_GetFullPath(path);
    if (mkdir(full, 0777) == 0) return 0;
    // Saved at once, because stat may change errno before it is logged.
    const int error = errno;
    if (error == EEXIST) {
        struct stat status;
        // An existing folder, or a link to one, gives 1; a file of that name is a failure.
        if (stat(full, &status) == 0 && S_ISDIR(status.st_mode)) return 1;
    }
    wrintf("mkdir(%s) failed: %i", full, error);
    return -1;
}

// Heap records keep deep recursion off the stack (each pair is over 8 KiB).
struct Walk {
    Folder* folder = static_cast<Folder*>(WAllocator_Calloc(sizeof(Folder)));
    FolderItem* item = static_cast<FolderItem*>(WAllocator_Calloc(sizeof(FolderItem)));
    // Runs on every return from a walk, so early failures also close the directory. Closing comes
    // first because it reads the folder record.
    ~Walk() {
        if (folder != nullptr) Folder_Close(folder);
        WAllocator_Free(folder);
        WAllocator_Free(item);
    }
    bool ok() const { return folder != nullptr && item != nullptr; }
};

int CopyTree(const char* source, const char* destination, bool follow) {
    Folder_Create(destination);
    // Copied out of the shared buffer, which each nested create and copy overwrites.
    const std::string base = Folder_GetFullPath(destination);
    if (base.empty()) return -1;
    Walk walk;
    if (!walk.ok()) {
        wrintf("Folder_Copy: out of memory");
        return -1;
    }
    // A source that cannot be opened as a folder counts as nothing to copy, though the destination
    // has been created by then.
    if (OpenIterator(walk.folder, source, follow) != 0) return 0;

    std::string target;
    target.reserve(1024);
    int rc = 0;
    while (rc == 0 && walk.folder->hasNext) {
        FolderItem* item = walk.item;
        // Entries that cannot be read are skipped. A link to a folder is not typed as a directory,
        // so it takes the File_Copy branch.
        if (ReadEntry(walk.folder, item, false) == 0 && !IsDotOrDotDot(item->name)) {
            target = base;
            if (target.back() != '/') target += '/';
            target += item->name;
            if (item->isDirectory) target += '/';
            // A path the path rule would cut names another file: refuse it.
            if (target.size() >= sizeof(g_FolderBuffer) || strlen(item->pathPtr) >= sizeof(g_FolderBuffer)) {
                wrintf("Folder_Copy: path too long: %s", item->path);
                rc = item->isDirectory ? -2 : -3;
            } else if (item->isDirectory) {
                // The result is taken before the recursion, because CopyTree creates the same
                // folder again and would find it existing. A subfolder that was there before still
                // receives its contents, then ends the walk with -1.
                const int created = Folder_Create(target.c_str());
                if (CopyTree(item->pathPtr, target.c_str(), false) != 0) {
                    rc = -2;
                } else if (created != 0) {
                    rc = -1;
                }
            } else if (File_Copy(item->pathPtr, target.c_str()) != 0) {
                rc = -3;
            }
        }
        Folder_Next(walk.folder);
    }
    return rc;
}

}  // namespace

// A relative path stays relative; only its length and slashes change. The cut comes before the
// slashes are collapsed, so doubled ones count towards the limit.
char* Folder_GetFullPath(const char* path) {
    if (path == nullptr) {
        g_FolderBuffer[0] = '\0';
        return g_FolderBuffer;
    }
    size_t length = strnlen(path, sizeof(g_FolderBuffer));
    if (length >= sizeof(g_FolderBuffer)) {
        // If a three-byte character fills bytes 1022 to 1024, byte 1023 is a continuation byte, so
        // the length steps back to 1022 and the whole character is dropped.
        length = sizeof(g_FolderBuffer) - 1;
        // Never split a UTF-8 sequence.
        while (length > 0 && (static_cast<unsigned char>(path[length]) & 0xC0) == 0x80) --length;
    }
    memmove(g_FolderBuffer, path, length);  // path may point into the buffer itself
    g_FolderBuffer[length] = '\0';
    CollapseSlashes(g_FolderBuffer);
    return g_FolderBuffer;
}

void Folder_RemoveDoubleSlashes() {
    CollapseSlashes(g_FolderBuffer);
}

int Folder_Create(const char* path) {
    const int rc = CreateOne(path);
    wrintf("Folder_Create(%s): %i\r\n", path != nullptr ? path : "", rc);
    return rc;
}

// Leaves out the result line of Folder_Create, but a failed mkdir is still logged by CreateOne.
int _Folder_Create(const char* path) {
    return CreateOne(path);
}

// Creates each parent in turn: "/a/b/c" makes "/a" and "/a/b" in the loop and the full path after
// it. The result tells only whether the path had a usable length; failures of single folders are
// just logged.
int Folder_CreateRecursive(const char* path) {
    const char* full = Folder_GetFullPath(path);
    const size_t length = strlen(full);
    if (length < 1 || length > 2047) return -1;
    char local[2048];
    memcpy(local, full, length + 1);
    // Starting at 1 keeps a leading slash from producing an empty path.
    for (size_t i = 1; i < length; ++i) {
        if (local[i] != '/') continue;
        local[i] = '\0';
        Folder_Create(local);
        local[i] = '/';
    }
    Folder_Create(local);
    return 0;
}

// Tests by opening, so a folder without read permission gives 0 as well.
int Folder_Exists(const char* path) {
    DIR* dir = OpenDirectory(Folder_GetFullPath(path), true);
    if (dir == nullptr) return 0;
    closedir(dir);
    return 1;
}

int Folder_isEmpty(const char* path) {
    DIR* dir = OpenDirectory(Folder_GetFullPath(path), true);
    // A missing or unreadable folder also counts as empty, so 1 does not prove that it exists.
    if (dir == nullptr) return 1;
    int empty = 1;
    while (struct dirent* entry = readdir(dir)) {
        if (!IsDotOrDotDot(entry->d_name)) {
            empty = 0;
            break;
        }
    }
    closedir(dir);
    return empty;
}

int Folder_Open(Folder* folder, const char* path) {
    return OpenIterator(folder, path, true);
}

int Folder_HasNext(const Folder* folder) {
    return folder != nullptr ? folder->hasNext : 0;
}

// Follows links, so a link to a folder reports isDirectory and a dangling link gives -1. Neither
// result advances the listing.
int Folder_ReadItem(Folder* folder, FolderItem* item) {
    return ReadEntry(folder, item, true);
}

// Stepping past the last entry still returns 0; hasNext tells the end. Read the item first, as
// readdir may reuse the storage of the previous entry.
int Folder_Next(Folder* folder) {
    if (folder == nullptr || !folder->hasNext || folder->dir == nullptr) return -1;
    folder->entry = readdir(folder->dir);
    if (folder->entry == nullptr) folder->hasNext = 0;
    return 0;
}

void Folder_Close(Folder* folder) {
    if (folder == nullptr) return;
    if (folder->dir != nullptr) closedir(folder->dir);
    if (folder->files != nullptr) WAllocator_Free(folder->files);
    // Clearing the record makes a second close harmless.
    memset(folder, 0, sizeof *folder);
}

int Folder_Copy(const char* source, const char* destination) {
    return CopyTree(source, destination, true);
}

// Calls Folder_RemoveAll first because rmdir accepts only an empty folder; the two recurse through
// each other. A link or a missing folder passes the first step with nothing done and then fails in
// rmdir with -2.
int Folder_Remove(const char* path) {
    const int rc = Folder_RemoveAll(path);
    const char* shown = path != nullptr ? path : "";
    if (rc != 0) {
        wrintf("Failed to remove folder %s. Folder_RemoveAll returned errorcode: %i", shown, rc);
        return -1;
    }
    wrintf("Removing folder: \"%s\"\r\n", shown);
    if (rmdir(Folder_GetFullPath(path)) != 0) return -2;
    return 0;
}

int Folder_RemoveAll(const char* path) {
    printf("Folder_RemoveAll: %s\r\n", path != nullptr ? path : "");
    fflush(stdout);
    Walk walk;
    if (!walk.ok()) {
        wrintf("Folder_RemoveAll: out of memory");
        return -1;
    }
    // Never opened through a link: a link named here is not descended either.
    if (OpenIterator(walk.folder, path, false) != 0) return 0;

    int rc = 0;
    while (rc == 0 && walk.folder->hasNext) {
        FolderItem* item = walk.item;
        // An entry that has vanished since it was listed fails to read and is passed over, so it
        // does not stop the removal.
        if (ReadEntry(walk.folder, item, false) == 0 && !IsDotOrDotDot(item->name)) {
            // Folder_GetFullPath would cut such a path, and the removal could then hit a different
            // file.
            if (strlen(item->pathPtr) >= sizeof(g_FolderBuffer)) {
                wrintf("Folder_RemoveAll: path too long: %s", item->path);
                rc = item->isDirectory ? -1 : -2;
            } else if (item->isDirectory) {
                if (Folder_Remove(item->pathPtr) != 0) rc = -1;
            } else if (File_Remove(item->pathPtr) != 0) {  // links are unlinked here
                rc = -2;
            }
        }
        Folder_Next(walk.folder);
    }
    return rc;
}

int Folder_Move(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) return -1;
    // Both paths go to rename as given; two Folder_GetFullPath results could not be held at once,
    // since they share a buffer. Moving to another filesystem fails.
    return rename(from, to) == 0 ? 0 : -1;
}

int Folder_Rename(const char* from, const char* to) {
    return Folder_Move(from, to);
}
