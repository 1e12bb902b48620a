// Folders: the one path rule every file operation passes its path through,
// folder create/exists/remove/copy, and a directory iterator over a caller-owned
// record. Entries come in the order the file system gives, "." and ".." included.
#pragma once
#include <dirent.h>
#include <sys/stat.h>

#include "VanuCore/Libs/Types.h"

// Result of Folder_GetFullPath; every call overwrites it.
extern char g_FolderBuffer[1024];

// One directory entry, filled by Folder_ReadItem.
struct FolderItem {
    char path[4096];      // folder path as opened, "/", name ("apps/" gives "apps//name")
    char name[256];
    char* extension;      // into name: after the last '.', or the empty end of name
    int isDirectory;      // from stat, which follows symbolic links
    int isRegularFile;
    struct stat status;
    u8 isDir;             // copy of isDirectory; the flag callers test
    char* pathPtr;        // into path: the form callers pass to file operations
    char* namePtr;        // == name
};

// The directory iterator; usually on the caller's stack.
struct Folder {
    char path[4096];      // normalised path as opened
    int hasNext;          // 1 while a current entry exists
    int fileCount;        // always 0
    FolderItem* files;    // always null (freed by Folder_Close if set)
    DIR* dir;             // null when closed
    struct dirent* entry; // the entry Folder_ReadItem returns, null at the end
};

// Copies path into g_FolderBuffer (at most 1023 bytes, cut at a UTF-8 boundary)
// and collapses runs of '/'; nothing else changes. A null path gives "".
char* Folder_GetFullPath(const char* path);
// Collapses runs of '/' in g_FolderBuffer in place.
void Folder_RemoveDoubleSlashes();

// One folder, mode 0777 before the umask: 0 created, 1 already a folder, -1 failure.
int Folder_Create(const char* path);
int _Folder_Create(const char* path);  // as Folder_Create without the summary log line
int Folder_CreateRecursive(const char* path);  // 0, or -1 for an empty or too long path
int Folder_Exists(const char* path);   // 1 when it opens as a directory, else 0
int Folder_isEmpty(const char* path);  // 1 when it holds only "." and ".." or cannot be opened

int Folder_Open(Folder* folder, const char* path);   // 0, or -1 (do not iterate then)
int Folder_HasNext(const Folder* folder);
int Folder_ReadItem(Folder* folder, FolderItem* item);  // 0, or -1: skip this entry
int Folder_Next(Folder* folder);                        // 0, or -1 when null or exhausted
void Folder_Close(Folder* folder);                      // null allowed

// Recursive copy; symbolic links are never descended: 0, -1 a subfolder create
// did not give 0, -2 a nested copy failed, -3 a file copy failed.
int Folder_Copy(const char* source, const char* destination);
// Removes the content, then the folder: 0, -1 content not removed, -2 rmdir failed.
int Folder_Remove(const char* path);
// Removes the content depth first without following symbolic links: 0 (also when
// the folder cannot be opened), -1 a subfolder was not removed, -2 a file was not.
int Folder_RemoveAll(const char* path);
// rename(2) with the caller's paths as given: 0 or -1.
int Folder_Move(const char* from, const char* to);
int Folder_Rename(const char* from, const char* to);
