/*
 * Gives random access to one disk file through a single read-write stdio stream and tracks how
 * many bytes the file is known to hold. Opening creates a missing file and measures its size;
 * reads and writes then check their range against that size, seek, and loop until the bytes have
 * moved. A write that starts past the known end first has the gap filled with zeros and synced by
 * the format function. Written bytes reach the kernel before the call returns, but forcing them to
 * storage takes an explicit flush. Closing keeps the path, so the same record can be reopened
 * until it is disposed.
 */
#include "VanuCore/Libs/FileEEPROM.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <limits>

#include "VanuCore/Libs/Folder.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"

namespace {

// Transfers that move nothing are tolerated up to this count and the eleventh gives up.
// FileEEPROM_Read restarts the count after progress; FileEEPROM_Write keeps one count for the
// whole call.
constexpr int kMaxTries = 10;

// Positions the stream and remembers where; false when the offset does not fit
// the platform's file offsets or the seek fails.
bool SeekTo(FileEEPROM* eeprom, u64 offset) {
    // With a 32-bit off_t the limit is 2147483647, so an offset of 3000000000 is refused here
    // instead of turning negative in the cast.
    if (offset > (u64)std::numeric_limits<off_t>::max()) return false;
    // C requires a positioning call or a flush between reading and writing on one update stream,
    // so this seek must come before each transfer even when the offset has not moved.
    if (fseeko(eeprom->file, (off_t)offset, SEEK_SET) != 0) return false;
    fgetpos(eeprom->file, &eeprom->position);
    return true;
}

// Opens read-write, creating the file only when it is absent, so a failure for
// any other reason never truncates what is there.
FILE* OpenReadWrite(const char* path) {
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    FILE* file = fdopen(fd, "r+b");
    // Only a successful fdopen hands the descriptor to the stream; until then it has to be closed
    // by hand.
    if (file == nullptr) close(fd);
    return file;
}

int OpenStep(FileEEPROM* eeprom) {
    // The result lies in the buffer shared by all Folder_GetFullPath calls, so it is good only
    // until the next one.
    const char* full = Folder_GetFullPath(eeprom->path);
    wrintf("FileEEPROM_Open: %s\r\n", full);
    FILE* file = OpenReadWrite(full);
    if (file == nullptr) {
        wrintf("Failed to open %s", full);
        return -1;
    }
    if (fseeko(file, 0, SEEK_END) != 0) {
        wrintf("Failed to open %s", full);
        fclose(file);
        return -1;
    }
    const off_t end = ftello(file);
    if (end < 0) {
        wrintf("Failed to open %s", full);
        fclose(file);
        return -1;
    }
    // Stored only after every step has succeeded, so a failed open leaves the record closed.
    eeprom->file = file;
    eeprom->size = (u64)end;
    wrintf("FileEEPROM_Open(%s): Size %u bytes\r\n", full, (unsigned)eeprom->size);
    return eeprom->size == 0 ? 1 : 0;
}

}  // namespace

// Fills the record without releasing what it held, so a record in use must be disposed first.
int FileEEPROM_Initialize(FileEEPROM* eeprom, const char* path) {
    if (eeprom == nullptr || path == nullptr) return -1;
    const size_t n = strlen(path);
    eeprom->path = static_cast<char*>(WAllocator_Alloc(n + 1));
    if (eeprom->path == nullptr) return -1;
    memcpy(eeprom->path, path, n + 1);
    eeprom->file = nullptr;
    eeprom->size = 0;
    memset(&eeprom->position, 0, sizeof(eeprom->position));
    const int rc = OpenStep(eeprom);
    // With path null again, a later FileEEPROM_Open returns -1 instead of using freed memory.
    if (rc < 0) {
        WAllocator_Free(eeprom->path);
        eeprom->path = nullptr;
        return -2;
    }
    return rc;
}

int FileEEPROM_InitializePtr(const char* path, FileEEPROM** out) {
    auto* eeprom = static_cast<FileEEPROM*>(WAllocator_Alloc(sizeof(FileEEPROM)));
    if (eeprom == nullptr) return -1;
    const int rc = FileEEPROM_Initialize(eeprom, path);
    // Both failure codes, a null path included, become -2 here, and *out is not written.
    if (rc < 0) {
        WAllocator_Free(eeprom);
        return -2;
    }
    if (out == nullptr) {
        // Nobody could reach the record: release it rather than leak it.
        FileEEPROM_DisposePtr(&eeprom);
        return rc;
    }
    *out = eeprom;
    return rc;
}

int FileEEPROM_Open(FileEEPROM* eeprom) {
    if (eeprom == nullptr || eeprom->path == nullptr) return -1;
    if (eeprom->file != nullptr) return 0;
    return OpenStep(eeprom);
}

void FileEEPROM_Close(FileEEPROM* eeprom) {
    if (eeprom == nullptr || eeprom->file == nullptr) return;
    // This hands the bytes to the kernel only; call FileEEPROM_Flush first when they must be on
    // storage.
    fflush(eeprom->file);
    fclose(eeprom->file);
    eeprom->file = nullptr;
}

void FileEEPROM_Flush(FileEEPROM* eeprom) {
    if (eeprom == nullptr || eeprom->file == nullptr) return;
    // The order matters: fsync covers only what the kernel already has, not bytes still in the
    // stream.
    fflush(eeprom->file);
    fsync(fileno(eeprom->file));
}

int FileEEPROM_Read(FileEEPROM* eeprom, u32 offset, void* buffer, u32 length) {
    if (eeprom == nullptr || eeprom->file == nullptr || buffer == nullptr) return -1;
    if (length > (u32)INT_MAX) {
        wrintf("FileEEPROM_Read: Length %u too large", (unsigned)length);
        return -3;
    }
    // Bytes past the end read as zero: with 100 bytes known, 20 bytes at offset 90 give a count of
    // 10 and ten zeros after the data.
    memset(buffer, 0, length);

    u64 wanted = length;
    if ((u64)offset >= eeprom->size) {
        // Another writer may have grown the file since we last looked.
        struct stat st = {};
        if (stat(Folder_GetFullPath(eeprom->path), &st) != 0) return -2;
        eeprom->size = (u64)st.st_size;
        // The length is not cut on this path; the end of the file stops the loop. If 100 known
        // bytes have become 105, reading 20 at offset 100 returns 5.
        if ((u64)offset >= eeprom->size) return -2;
    } else if ((u64)offset + wanted > eeprom->size) {
        wanted = eeprom->size - offset;
    }

    if (!SeekTo(eeprom, offset)) return -3;
    u8* at = static_cast<u8*>(buffer);
    u64 done = 0;
    int tries = 0;
    while (done < wanted) {
        const size_t n = fread(at + done, 1, (size_t)(wanted - done), eeprom->file);
        if (n > 0) {
            done += n;
            tries = 0;
            continue;
        }
        // The end of the file is a short count, not an error; other failures are cleared and tried
        // again.
        if (feof(eeprom->file)) break;
        clearerr(eeprom->file);
        if (++tries > kMaxTries) return -3;
    }
    return (int)done;
}

int FileEEPROM_Write(FileEEPROM* eeprom, u32 offset, const void* data, u32 length) {
    if (eeprom == nullptr || eeprom->file == nullptr) {
        wrintf("FileEEPROM_Write failed: File not opened!");
        return -1;
    }
    if (length > (u32)INT_MAX) {
        wrintf("FileEEPROM_Write: Length %u too large", (unsigned)length);
        return -2;
    }
    // With 100 bytes known and an offset of 150, 50 zeros go in at 100 before the data. Both casts
    // fit because size is below a 32-bit offset here.
    if (eeprom->size < offset) {
        if (FileEEPROM_Format(eeprom, (u32)eeprom->size, (u32)(offset - eeprom->size)) != 0) return -2;
        eeprom->size = offset;
    }

    if (!SeekTo(eeprom, offset)) return -2;
    static const u8 zeros[16] = {};
    const u8* from = static_cast<const u8*>(data);
    u64 done = 0;
    int tries = 0;
    while (done < length) {
        const u8* chunk = from != nullptr ? from + done : zeros;
        u64 want = length - done;
        if (from == nullptr && want > sizeof(zeros)) want = sizeof(zeros);
        const size_t n = fwrite(chunk, 1, (size_t)want, eeprom->file);
        if (n == 0) {
            clearerr(eeprom->file);
            if (++tries > kMaxTries) return -2;
            continue;
        }
        done += n;
    }
    // The stream holds the bytes until the flush: a refused flush is a failed write.
    if (fflush(eeprom->file) != 0) {
        clearerr(eeprom->file);
        return -2;
    }
    // A write inside a longer file leaves the known end where it was.
    const u64 end = (u64)offset + done;
    if (end > eeprom->size) eeprom->size = end;
    return (int)done;
}

int FileEEPROM_Format(FileEEPROM* eeprom, u32 offset, u32 length) {
    if (eeprom == nullptr || eeprom->file == nullptr) return -1;
    if (!SeekTo(eeprom, offset)) return -2;
    // Only the known size changes; the file is not truncated. Formatting 16 bytes at 0 of a
    // 100-byte file leaves 16 here, until a read at or past 16 takes 100 from stat again.
    eeprom->size = (u64)offset + length;
    static const u8 zeros[64] = {};
    u64 left = length;
    while (left > 0) {
        const size_t want = left > sizeof(zeros) ? sizeof(zeros) : (size_t)left;
        const size_t n = fwrite(zeros, 1, want, eeprom->file);
        // Unlike FileEEPROM_Write, there is no second try.
        if (n == 0) {
            clearerr(eeprom->file);
            return -2;
        }
        left -= n;
    }
    if (fflush(eeprom->file) != 0) {
        clearerr(eeprom->file);
        return -2;
    }
    FileEEPROM_Flush(eeprom);
    return 0;
}

void FileEEPROM_Dispose(FileEEPROM* eeprom) {
    if (eeprom == nullptr) return;
    FileEEPROM_Close(eeprom);
    WAllocator_Free(eeprom->path);
    eeprom->path = nullptr;
}

// For records from FileEEPROM_InitializePtr, since the record itself is freed too; one held by
// value needs FileEEPROM_Dispose. The caller's pointer becomes null, so a repeated call does
// nothing.
void FileEEPROM_DisposePtr(FileEEPROM** eeprom) {
    if (eeprom == nullptr || *eeprom == nullptr) return;
    FileEEPROM_Dispose(*eeprom);
    WAllocator_Free(*eeprom);
    *eeprom = nullptr;
}
