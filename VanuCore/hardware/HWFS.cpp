/*
 * Keeps a small tree of named files and directories in numbered memory blocks. The whole table
 * lives in hwfs->entries and goes back to storage one table block at a time, while file contents
 * sit in data blocks chained by links. Initialize has to run first: it loads and mends the table,
 * or formats when the start block is not accepted. Open then turns a path into an entry and a
 * handle; Read and Write use Seat and Walk to turn the handle's offset into a block, and follow
 * the links from there. Block reads and writes go through buffers owned by HardwareMemory, so a
 * block pointer should not be relied on after another block has been handled.
 */
#include "VanuCore/hardware/HWFS.h"

#include <bitset>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"

// HWFS_GetName writes here as well, and HWFS_LS builds its heading here, so a path kept as a
// pointer is also lost by those calls.
char g_HWFS_Buffer[HWFS_BufferSize];

namespace {

// Indexed directly by error code, so the order and number of texts must follow HWFS_Error from 0
// to 21. A new code needs its text at the same position.
constexpr const char* kErrorTexts[] = {
    "OK",
    "General error",
    "Out of table",
    "No such file or directory",
    "Out of space",
    "Name too long",
    "Invalid mode",
    "Invalid path",
    "Invalid parent",
    "Out of memory",
    "IO write error",
    "IO read error",
    "Unknown block version",
    "Wrong sanity bytes",
    "File already open",
    "Invalid operation",
    "Invalid block type",
    "End of file",
    "Start of file",
    "Root not found",
    "Too many files",
    "Index out of range",
};

// Directory depth and chain length are bounded by the table and the blocks, so
// every walk over stored links ends even when the links loop.
constexpr int kMaxDepth = HWFS_EntryCount;

// Lets a caller set the code and leave in one statement. The codes share errno with the C library
// but are HWFS_Error values, so strerror would give unrelated texts; use HWFS_Error_String.
int Fail(int code) {
    errno = code;
    return -1;
}

// Stored numbers are big-endian whatever the processor's own order: the bytes 0x01 0x2C read as
// 300.
u16 BE16(const u8* p) { return static_cast<u16>((p[0] << 8) | p[1]); }
void PutBE16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v >> 8);
    p[1] = static_cast<u8>(v & 0xFF);
}
// The bytes are widened to u32 before shifting; as a plain int, a first byte of 0x80 or more would
// be shifted into the sign bit.
u32 BE32(const u8* p) {
    return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) | (static_cast<u32>(p[2]) << 8) | p[3];
}
void PutBE32(u8* p, u32 v) {
    PutBE16(p, static_cast<u16>(v >> 16));
    PutBE16(p + 2, static_cast<u16>(v & 0xFFFF));
}

// Without a memory the count is 0, so IsDataBlock refuses all numbers and Capacity is 0.
u32 BlockCount(const HWFS* hwfs) { return hwfs->memory != nullptr ? hwfs->memory->blockCount : 0; }

// Only blocks after the table hold file data: the start and table blocks are
// never read, cleared or written as data, whatever a stored link says.
bool IsDataBlock(const HWFS* hwfs, u32 block) { return block >= HWFS_FirstDataBlock && block < BlockCount(hwfs); }

// The comparison guards the unsigned subtraction: a memory of 43 blocks or fewer gives 0 instead
// of wrapping to a huge count.
u32 DataBlockCount(const HWFS* hwfs) {
    const u32 n = BlockCount(hwfs);
    return n > HWFS_FirstDataBlock ? n - HWFS_FirstDataBlock : 0;
}

// The most bytes all chains together could hold, not what is free now. With 100 blocks, 57 are
// data blocks, which makes 57 * 56 = 3192 bytes.
u32 Capacity(const HWFS* hwfs) { return DataBlockCount(hwfs) * HWFS_DataBytes; }

// Loop guard for a walk along stored links. It has one bit for each possible u16 block number, so
// an object takes 8 KiB of stack, which counts when these functions run in a task with a small
// stack.
struct Visited {
    std::bitset<65536> seen;
    // False means the block was met before, so the link that led here closes a loop.
    bool Mark(u16 block) {
        if (seen.test(block)) return false;
        seen.set(block);
        return true;
    }
};

// Zero is HWFS_Type_Free, so a cleared entry is a free one. It also leaves the name NUL-filled,
// which Make relies on for its terminator.
void ClearEntry(HWFS_Entry* e) { memset(e, 0, sizeof(*e)); }

// The root is its own parent: index 0 is where climbs along the parents stop.
void SetRoot(HWFS* hwfs) {
    HWFS_Entry* root = &hwfs->entries[0];
    ClearEntry(root);
    root->type = HWFS_Type_Directory;
    root->parent = 0;
    strcpy(root->name, "/");
}

// Looks at type, parent and name alone; the root's firstBlock and size play no part.
bool IsRootEntry(const HWFS_Entry& e) {
    return e.type == HWFS_Type_Directory && e.parent == 0 && strcmp(e.name, "/") == 0;
}

// Entry i is stored in block i / 3 + 1 at byte (i % 3) * 17: entry 10 is in block 4 from byte 17.
// Within an entry come type at 0, parent at 1, first block at 3, name at 5 and size at 13. All
// three entries are written from memory, so the two neighbours must be loaded and correct even
// when one has changed.
int WriteTableBlock(HWFS* hwfs, int table) {
    u8* p = HardwareMemory_GetWriteBuffer(hwfs->memory);
    for (int k = 0; k < 3; k++) {
        const HWFS_Entry& e = hwfs->entries[table * 3 + k];
        u8* at = p + k * HWFS_EntryBytes;
        at[0] = e.type;
        PutBE16(at + 1, e.parent);
        PutBE16(at + 3, e.firstBlock);
        memcpy(at + 5, e.name, HWFS_NameMax);  // NUL-padded; no terminator at 8 characters
        PutBE32(at + 13, e.size);
    }
    if (HardwareMemory_WriteBlock(hwfs->memory, static_cast<u16>(table + 1)) != 0) return Fail(HWFS_IOWriteError);
    return 0;
}

// Call this after changing an entry in memory; until then the change is not in storage.
int WriteEntry(HWFS* hwfs, int entry) { return WriteTableBlock(hwfs, entry / 3); }

void DecodeTableBlock(HWFS* hwfs, int table, const u8* p) {
    for (int k = 0; k < 3; k++) {
        HWFS_Entry* e = &hwfs->entries[table * 3 + k];
        const u8* at = p + k * HWFS_EntryBytes;
        e->type = at[0];
        e->parent = BE16(at + 1);
        e->firstBlock = BE16(at + 3);
        memcpy(e->name, at + 5, HWFS_NameMax);
        // A name of 8 characters is stored without a terminator, so the ninth byte is added here
        // to make it a C string.
        e->name[HWFS_NameMax] = '\0';
        e->size = BE32(at + 13);
    }
}

// An entry reachable from the root: every parent a directory, within the table,
// up to the root, without a loop.
bool Reachable(const HWFS* hwfs, int entry) {
    // Climbs from the entry towards index 0. Entry 5 with parent 3, whose parent is 0, passes on
    // the second step. The root's own type is not tested here, which is why CheckTable mends the
    // root before calling this.
    int at = entry;
    for (int depth = 0; depth < kMaxDepth; depth++) {
        const HWFS_Entry& e = hwfs->entries[at];
        // Must come before the parent is used as an index, as it was read from storage unchecked.
        if (e.parent >= HWFS_EntryCount) return false;
        if (e.parent == 0) return true;
        if (e.parent == at) return false;
        at = e.parent;
        if (hwfs->entries[at].type != HWFS_Type_Directory) return false;
    }
    // Reached when the parents form a loop, such as 7 to 8 to 7: a climb without repeats would
    // have met the root within the 126 steps.
    return false;
}

// What the loaded table may hold: a broken root is made again (never left for
// reuse as an entry that is its own parent), entries of unknown type or cut off
// from the root are dropped.
void CheckTable(HWFS* hwfs) {
    // The root comes first because Reachable accepts parent 0 without looking at entry 0.
    if (!IsRootEntry(hwfs->entries[0])) {
        wrintf("HWFS: root entry damaged, recreated");
        SetRoot(hwfs);
        WriteEntry(hwfs, 0);
    }
    // Dropping one can cut off others below it: repeat until nothing changes.
    int dropped = 0;
    // The loop must end, because a pass that asks for another one has cleared at least one entry.
    for (bool again = true; again;) {
        again = false;
        for (int i = 1; i < HWFS_EntryCount; i++) {
            HWFS_Entry* e = &hwfs->entries[i];
            if (e->type == HWFS_Type_Free) continue;
            if (e->type > HWFS_Type_File || !Reachable(hwfs, i)) {
                // Cleared in memory only; storage follows when an entry of the same table block is
                // next written.
                ClearEntry(e);
                dropped++;
                again = true;
            }
        }
    }
    if (dropped > 0) wrintf("HWFS: %i damaged table entries dropped", dropped);
}

// Byte 0 is the version and bytes 1 to 4 the magic. The version is tested first, so a block with
// both wrong reports HWFS_UnknownVersion. HWFS_Initialize answers any failure here by formatting.
int ReadStartBlock(HWFS* hwfs) {
    u8* p = nullptr;
    if (HardwareMemory_ReadBlock(hwfs->memory, 0, &p) != 0) return Fail(HWFS_GeneralError);
    hwfs->version = p[0];
    hwfs->magic = BE32(p + 1);
    if (hwfs->version != HWFS_Version) return Fail(HWFS_UnknownVersion);
    if (hwfs->magic != HWFS_Magic) return Fail(HWFS_WrongSanity);
    return 0;
}

void LoadTableBlocks(HWFS* hwfs) {
    for (int t = 0; t < HWFS_TableBlocks; t++) {
        u8* p = nullptr;
        const int rc = HardwareMemory_ReadBlock(hwfs->memory, static_cast<u16>(t + 1), &p);
        if (rc == 0) {
            DecodeTableBlock(hwfs, t, p);
            continue;
        }
        // Its three entries are lost; rewriting it keeps the rest of the table usable.
        wrintf("HWFS: table block %i unreadable (%i), rewritten", t + 1, rc);
        // The three entries are still zero from the memset in HWFS_Initialize, so they are written
        // as free. For table block 1 that includes the root, which CheckTable then makes again.
        WriteTableBlock(hwfs, t);
    }
}

// A valid open handle's record, or null with the code in errno.
HWFS_Handle* HandleOf(HWFS* hwfs, int handle) {
    // The common gate for functions taking a handle. A null result means errno is already set, so
    // callers can simply return their failure value.
    if (hwfs == nullptr || hwfs->memory == nullptr) {
        errno = HWFS_GeneralError;
        return nullptr;
    }
    if (handle < 0 || handle >= HWFS_HandleCount) {
        errno = HWFS_IndexOutOfRange;
        return nullptr;
    }
    HWFS_Handle* h = &hwfs->handles[handle];
    // A closed slot has entry -1 and ends here with HWFS_InvalidOperation, while a number outside
    // 0 to 15 was refused above as out of range.
    if (h->entry < 0 || h->entry >= HWFS_EntryCount || hwfs->entries[h->entry].type == HWFS_Type_Free) {
        errno = HWFS_InvalidOperation;
        return nullptr;
    }
    return h;
}

// A free slot is marked by -1 and not by zero, because entry 0 is the root. Zeroed handles would
// therefore look like open handles on the root.
void FreeHandle(HWFS_Handle* h) {
    h->entry = -1;
    h->isDirectory = 0;
    h->writable = 0;
    h->offset = 0;
}

// Letters count wherever they stand in the mode, so "wd" and "dw" are the same. A null mode has no
// letters, which HWFS_Open reports as an invalid mode.
bool HasMode(const char* mode, char c) { return mode != nullptr && strchr(mode, c) != nullptr; }

// Takes the first free slot and stores it at once, with no blocks and size 0. The name is a slice
// of a path, so its length comes separately. Duplicates are not looked for: the caller must have
// tried FindChild first.
int Make(HWFS* hwfs, int parent, const char* name, size_t length, bool isDirectory) {
    if (parent < 0 || parent >= HWFS_EntryCount || hwfs->entries[parent].type != HWFS_Type_Directory) {
        errno = HWFS_InvalidParent;
        return -1;
    }
    if (length > static_cast<size_t>(HWFS_NameMax)) {
        errno = HWFS_NameTooLong;
        return -2;
    }
    // Entry 0 is the root's, even when it reads as free.
    for (int i = 1; i < HWFS_EntryCount; i++) {
        HWFS_Entry* e = &hwfs->entries[i];
        if (e->type != HWFS_Type_Free) continue;
        ClearEntry(e);
        e->type = isDirectory ? HWFS_Type_Directory : HWFS_Type_File;
        e->parent = static_cast<u16>(parent);
        memcpy(e->name, name, length);
        if (WriteEntry(hwfs, i) != 0) {
            // Takes the entry back out of memory, so a name that could not be stored is not found
            // by later lookups.
            ClearEntry(e);
            errno = HWFS_IOWriteError;
            return -4;
        }
        return i;
    }
    errno = HWFS_OutOfTable;
    return -3;
}

// The lengths are compared first, so "ab" does not match an entry "abc"; the comparison is
// case-sensitive. The search starts at 1 because the root has parent 0 and would otherwise count
// as its own child.
int FindChild(const HWFS* hwfs, int parent, const char* name, size_t length) {
    for (int i = 1; i < HWFS_EntryCount; i++) {
        const HWFS_Entry& e = hwfs->entries[i];
        if (e.type == HWFS_Type_Free || e.parent != parent) continue;
        if (strlen(e.name) == length && memcmp(e.name, name, length) == 0) return i;
    }
    return -1;
}

// Resolves one name at a time from start. Repeated, leading and trailing slashes are skipped, so
// "/log//a.txt" looks up "log" and then "a.txt", and "/" gives start itself. "." and ".." have no
// special meaning. With create, missing names are made on the way, and those already made stay
// when a later one fails.
int TableFindPath(HWFS* hwfs, int start, const char* path, bool create, bool leafIsDirectory) {
    if (path == nullptr || path[0] == '\0') return Fail(HWFS_InvalidPath);
    int current = start;
    const char* p = path;
    while (*p != '\0') {
        while (*p == '/') p++;
        if (*p == '\0') break;
        const char* end = strchr(p, '/');
        const size_t length = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        if (length > static_cast<size_t>(HWFS_NameMax)) return Fail(HWFS_NameTooLong);
        const char* after = p + length;
        while (*after == '/') after++;
        // Slashes after the name do not make another step: in "/a/" the name "a" is still the
        // leaf.
        const bool last = *after == '\0';
        // A file has no entries below it.
        if (hwfs->entries[current].type != HWFS_Type_Directory) return Fail(HWFS_InvalidParent);
        int found = FindChild(hwfs, current, p, length);
        if (found < 0) {
            if (!create) return Fail(HWFS_NoSuchFile);
            // Names before the last must be directories to hold the next one; leafIsDirectory
            // decides just for the last.
            found = Make(hwfs, current, p, length, last ? leafIsDirectory : true);
            if (found < 0) return -1;
        }
        current = found;
        p = after;
    }
    return current;
}

// The check keeps a wrong number from overwriting the start or table blocks. Only the type byte is
// set here; link and data bytes go out as GetWriteBuffer hands them over.
int WriteEmptyDataBlock(HWFS* hwfs, u16 block) {
    if (!IsDataBlock(hwfs, block)) return Fail(HWFS_IndexOutOfRange);
    u8* p = HardwareMemory_GetWriteBuffer(hwfs->memory);
    p[0] = HWFS_BlockType_Data;
    if (HardwareMemory_WriteBlock(hwfs->memory, block) != 0) return Fail(HWFS_IOWriteError);
    return 0;
}

// Callers take 0 to mean that no block is free; it cannot be mistaken for a data block, since
// block 0 is the start block.
u16 FreeDataBlock(HWFS* hwfs, u16 after) {
    return HardwareMemory_GetFreeBlockAbove(hwfs->memory, after, HWFS_FirstDataBlock);
}

// Makes prev (0: the entry itself) link to block.
int Link(HWFS* hwfs, int entry, u16 prev, u16 block) {
    // A file without blocks has no previous block to carry the link, so its first block number
    // goes into the table entry and that is stored.
    if (prev == 0) {
        hwfs->entries[entry].firstBlock = block;
        return WriteEntry(hwfs, entry);
    }
    // The block is read first because only its type and link change; its 56 data bytes must go
    // back unaltered.
    u8* p = nullptr;
    if (HardwareMemory_ReadBlock(hwfs->memory, prev, &p) != 0) return Fail(HWFS_IOReadError);
    p[0] = HWFS_BlockType_Data;
    PutBE16(p + 1, block);
    if (HardwareMemory_WriteBlock(hwfs->memory, prev) != 0) return Fail(HWFS_IOWriteError);
    return 0;
}

// The n-th block of the entry's chain, or -1 with the code. With extend, a chain
// that ends early (no link, a link outside the data blocks, a loop) is extended
// into free blocks and an unreadable block in it is rewritten empty.
int Walk(HWFS* hwfs, int entry, u32 n, bool extend) {
    // A chain without repeats cannot be longer than the number of data blocks, so a larger index
    // is refused before anything is read or extended.
    if (n >= DataBlockCount(hwfs)) return Fail(HWFS_IndexOutOfRange);
    Visited visited;
    u16 prev = 0;
    u32 cur = hwfs->entries[entry].firstBlock;
    for (u32 i = 0;; i++) {
        u16 next = 0;
        // A missing link is 0, which is no data block, so an empty file, the end of a chain and a
        // broken link all come here. Extending a chain 43, 44 to n = 3 reads both, then adds one
        // block at i = 2 and another at i = 3, and returns the last.
        if (!IsDataBlock(hwfs, cur) || !visited.Mark(static_cast<u16>(cur))) {
            if (!extend) return Fail(HWFS_InvalidBlockType);
            const u16 block = FreeDataBlock(hwfs, prev);
            if (block == 0) return Fail(HWFS_OutOfSpace);
            // The new block is written before anything links to it, so a failure between the two
            // steps leaves no link to a block that was not prepared.
            if (WriteEmptyDataBlock(hwfs, block) != 0) return -1;
            if (Link(hwfs, entry, prev, block) != 0) return -1;
            visited.Mark(block);
            cur = block;
        } else {
            u8* p = nullptr;
            if (HardwareMemory_ReadBlock(hwfs->memory, static_cast<u16>(cur), &p) != 0) {
                if (!extend) return Fail(HWFS_IOReadError);
                // The old link cannot be read, so next stays 0: the chain ends here, and further
                // steps add new blocks.
                if (WriteEmptyDataBlock(hwfs, static_cast<u16>(cur)) != 0) return -1;
            } else {
                // A readable block of another type is refused even with extend; it is not taken
                // over for this file.
                if (p[0] != HWFS_BlockType_Data) return Fail(HWFS_InvalidBlockType);
                next = BE16(p + 1);
            }
        }
        // Tested before the missing link, because the block asked for may well be the last of its
        // chain.
        if (i == n) return static_cast<int>(cur);
        if (next == 0 && !extend) return Fail(HWFS_InvalidBlockType);
        prev = static_cast<u16>(cur);
        cur = next;
    }
}

// The block that holds the handle's offset, and the offset's position in it.
int Seat(HWFS* hwfs, const HWFS_Handle* h, bool extend, u16* block, u32* pos) {
    // Offset 130 is in block 130 / 56 = 2 of the chain at position 18. Offset 56 is already block
    // 1, position 0, so writing on after a full block needs extend to get the next one.
    const int found = Walk(hwfs, h->entry, h->offset / HWFS_DataBytes, extend);
    if (found < 0) return -1;
    *block = static_cast<u16>(found);
    *pos = h->offset % HWFS_DataBytes;
    return 0;
}

// Clears the entry's chain; the entry itself is the caller's to update. Only
// data blocks are cleared, each at most once.
int TruncateFileBlocks(HWFS* hwfs, int entry) {
    // Stops with a failure at an unreadable block, since the way to the rest is lost with its
    // link. firstBlock keeps its old number, so the caller must replace or clear it.
    Visited visited;
    u32 cur = hwfs->entries[entry].firstBlock;
    while (IsDataBlock(hwfs, cur) && visited.Mark(static_cast<u16>(cur))) {
        u8* p = nullptr;
        if (HardwareMemory_ReadBlock(hwfs->memory, static_cast<u16>(cur), &p) != 0) return Fail(HWFS_IOReadError);
        // The link has to be taken before the block is cleared. A block of another type has no
        // usable link and ends the walk.
        const u16 next = p[0] == HWFS_BlockType_Data ? BE16(p + 1) : 0;
        HardwareMemory_ClearBlock(hwfs->memory, static_cast<u16>(cur));
        cur = next;
    }
    return 0;
}

// The entry's path into g_HWFS_Buffer; null (code 7) when it does not fit or the
// parents do not lead to the root.
const char* PathOf(const HWFS* hwfs, int entry) {
    // Handled apart because the climb below stops at entry 0 without adding its name, which would
    // leave an empty text.
    if (entry == 0) {
        strcpy(g_HWFS_Buffer, "/");
        return g_HWFS_Buffer;
    }
    // The climb goes from the leaf upwards, so the indexes are collected first and the names then
    // written in reverse: 9 and 4 become the name of 4 followed by that of 9.
    int chain[kMaxDepth];
    int depth = 0;
    for (int at = entry; at != 0; at = hwfs->entries[at].parent) {
        // Both tests come before chain and entries are indexed; the depth test also ends a loop of
        // parents.
        if (depth >= kMaxDepth || at >= HWFS_EntryCount) {
            errno = HWFS_InvalidPath;
            return nullptr;
        }
        chain[depth++] = at;
    }
    size_t used = 0;
    for (int i = depth - 1; i >= 0; i--) {
        const char* name = hwfs->entries[chain[i]].name;
        const size_t n = strlen(name);
        // Leaves room for the slash, the name and the final NUL. Names of 8 characters take 9
        // bytes a level, so 28 levels (252 bytes) fit in the 257 and 29 do not.
        if (used + 1 + n >= HWFS_BufferSize) {
            errno = HWFS_InvalidPath;
            return nullptr;
        }
        g_HWFS_Buffer[used++] = '/';
        memcpy(g_HWFS_Buffer + used, name, n);
        used += n;
    }
    g_HWFS_Buffer[used] = '\0';
    return g_HWFS_Buffer;
}

// The root counts as a directory, so a freshly formatted table gives 0 files, 1 directory and 125
// free.
void Counts(const HWFS* hwfs, int* files, int* dirs, int* free) {
    *files = *dirs = *free = 0;
    for (const HWFS_Entry& e : hwfs->entries) {
        if (e.type == HWFS_Type_File) (*files)++;
        else if (e.type == HWFS_Type_Directory) (*dirs)++;
        else (*free)++;
    }
}

void ListBelow(const HWFS* hwfs, int dir, const char* indent, int depth) {
    if (depth >= kMaxDepth) return;
    // The last child must be known before printing starts, because it gets the closing corner
    // instead of the branching sign.
    int last = -1;
    for (int i = 1; i < HWFS_EntryCount; i++) {
        if (hwfs->entries[i].type != HWFS_Type_Free && hwfs->entries[i].parent == dir) last = i;
    }
    for (int i = 1; i <= last; i++) {
        const HWFS_Entry& e = hwfs->entries[i];
        if (e.type == HWFS_Type_Free || e.parent != dir) continue;
        printf("%s%s", indent, i == last ? " └──" : " ├──");
        printf(e.type == HWFS_Type_Directory ? "📁 %s\n" : "📄 %s\n", e.name);
        if (e.type == HWFS_Type_Directory) {
            // Each level of the recursion keeps its own indent buffer on the stack; a very deep
            // indent is cut by snprintf rather than overrun.
            char deeper[HWFS_BufferSize];
            snprintf(deeper, sizeof(deeper), "%s%s", indent, " │   ");
            ListBelow(hwfs, i, deeper, depth + 1);
        }
    }
}

}  // namespace

const char* HWFS_Error_String(int code) {
    // The range test makes it usable with any errno value, including one set by the C library.
    if (code < 0 || code >= static_cast<int>(sizeof(kErrorTexts) / sizeof(kErrorTexts[0]))) return "Unknown error";
    return kErrorTexts[code];
}

int HWFS_Initialize(HWFS* hwfs, HardwareMemory* memory) {
    if (hwfs == nullptr) return Fail(HWFS_GeneralError);
    // 1.
    memset(hwfs, 0, sizeof(*hwfs));
    // Needed after the memset, which leaves entry 0 in the handles and so would make all of them
    // look open on the root.
    for (HWFS_Handle& h : hwfs->handles) FreeHandle(&h);
    hwfs->memory = memory;
    if (memory == nullptr) return Fail(HWFS_GeneralError);
    // 2.
    if (ReadStartBlock(hwfs) != 0) {
        // Any failure of the start block leads here, an unreadable block as much as a foreign
        // version, and the format replaces the table with an empty one.
        wrintf("HWFS_Initialize: %s, formatting", HWFS_Error_String(errno));
        return HWFS_Format(hwfs);
    }
    // 3.
    LoadTableBlocks(hwfs);
    // Must follow the load, and comes before any path is looked up: later code uses parent indexes
    // from the table without checking them again.
    CheckTable(hwfs);
    return 0;
}

int HWFS_InitializePtr(HardwareMemory* memory, HWFS** out) {
    // On success the caller owns the object and gives it back with HWFS_DisposePtr. On failure it
    // is freed here and *out is not touched.
    auto* hwfs = static_cast<HWFS*>(WAllocator_Alloc(sizeof(HWFS)));
    if (hwfs == nullptr) return Fail(HWFS_OutOfMemory);
    const int rc = HWFS_Initialize(hwfs, memory);
    // Saved because the free below may change errno.
    const int code = errno;
    if (rc != 0 || out == nullptr) {
        WAllocator_Free(hwfs);
        errno = code;
        return rc;
    }
    *out = hwfs;
    return 0;
}

int HWFS_Format(HWFS* hwfs) {
    if (hwfs == nullptr || hwfs->memory == nullptr) return Fail(HWFS_GeneralError);
    // Start block first, then the 42 table blocks. Data blocks are left to HardwareMemory_Format.
    HardwareMemory_Format(hwfs->memory);
    hwfs->version = HWFS_Version;
    hwfs->magic = HWFS_Magic;
    u8* p = HardwareMemory_GetWriteBuffer(hwfs->memory);
    p[0] = HWFS_Version;
    PutBE32(p + 1, HWFS_Magic);
    HardwareMemory_WriteBlock(hwfs->memory, 0);
    for (HWFS_Entry& e : hwfs->entries) ClearEntry(&e);
    // Handles on the old contents would name entries that are gone.
    for (HWFS_Handle& h : hwfs->handles) FreeHandle(&h);
    // Has to stand between clearing the entries and writing the table, or block 1 would be stored
    // without a root.
    SetRoot(hwfs);
    for (int t = 0; t < HWFS_TableBlocks; t++) {
        if (WriteTableBlock(hwfs, t) != 0) return -1;
    }
    return 0;
}

int HWFS_Open(HWFS* hwfs, const char* path, const char* mode) {
    if (hwfs == nullptr || hwfs->memory == nullptr) return Fail(HWFS_GeneralError);
    // 1.
    const bool create = HasMode(mode, 'w');
    // "d" alone is enough to open a directory for listing; "wd" also creates it when missing.
    const bool directory = HasMode(mode, 'd');
    const bool writable = create || HasMode(mode, 'a');
    if (!writable && !HasMode(mode, 'r') && !directory) return Fail(HWFS_InvalidMode);
    // 2.
    int entry = TableFindPath(hwfs, 0, path, false, directory);
    if (entry < 0) {
        // Creation is tried just for a missing name with "w" or "a". Other failures, such as a
        // name too long or a file in the middle of the path, are passed on.
        if (errno != HWFS_NoSuchFile || !writable) return -1;
        entry = TableFindPath(hwfs, 0, path, true, directory);
        if (entry < 0) return -1;
    }
    // A file is never opened as a directory, nor a directory as a file.
    const u8 type = hwfs->entries[entry].type;
    if ((directory && type != HWFS_Type_Directory) || (!directory && type != HWFS_Type_File))
        return Fail(HWFS_InvalidOperation);
    // 3.
    int handle = -1;
    // Runs through all slots even after finding a free one, because a second writer on the same
    // entry may sit in any of them. The first free slot met is kept, so with none open the handle
    // is 15. Readers may share an entry with a writer.
    for (int i = HWFS_HandleCount - 1; i >= 0; i--) {
        const HWFS_Handle& h = hwfs->handles[i];
        if (h.entry == entry && h.writable && writable) return Fail(HWFS_AlreadyOpen);
        if (h.entry < 0 && handle < 0) handle = i;
    }
    if (handle < 0) return Fail(HWFS_TooManyFiles);
    // 4.
    HWFS_Handle* h = &hwfs->handles[handle];
    h->entry = entry;
    h->isDirectory = directory ? 1 : 0;
    h->writable = writable ? 1 : 0;
    h->offset = 0;
    // 5.
    if (directory) return handle;
    HWFS_Entry* e = &hwfs->entries[entry];
    // "w" wins over "a" when both are given. The file gets a fresh first block and size 0, so it
    // owns one block even if nothing is written.
    if (create) {
        // A damaged old chain is left where it breaks: the file is written anew.
        TruncateFileBlocks(hwfs, entry);
        const u16 block = FreeDataBlock(hwfs, 0);
        int code = HWFS_OK;
        if (block == 0) {
            code = HWFS_OutOfSpace;
        } else if (WriteEmptyDataBlock(hwfs, block) != 0) {
            code = HWFS_IOWriteError;
        } else {
            e->firstBlock = block;
            e->size = 0;
            if (WriteEntry(hwfs, entry) != 0) code = HWFS_IOWriteError;
        }
        // 6.
        if (code != HWFS_OK) {
            // The slot was filled before the blocks were prepared, so it must be freed here or it
            // would stay taken with no handle returned to close it.
            FreeHandle(h);
            return Fail(code);
        }
    } else if (HasMode(mode, 'a')) {
        // Appending starts at the stored size; other modes start at 0.
        h->offset = e->size;
    }
    return handle;
}

int HWFS_Read(HWFS* hwfs, int handle, void* destination, u32 count) {
    HWFS_Handle* h = HandleOf(hwfs, handle);
    if (h == nullptr) return -1;
    // 1.
    if (h->isDirectory || h->writable || destination == nullptr) return Fail(HWFS_InvalidOperation);
    const HWFS_Entry& e = hwfs->entries[h->entry];
    // Comes before the test for a zero count, so at the end of a file even an empty read reports
    // HWFS_EndOfFile.
    if (h->offset >= e.size) return Fail(HWFS_EndOfFile);
    if (count == 0) return 0;
    // 2.
    u16 cur = 0;
    u32 pos = 0;
    if (Seat(hwfs, h, false, &cur, &pos) != 0) return -1;
    // 3. Bytes below the size must read; past it the chain may simply end.
    Visited visited;
    // The starting block is marked by hand because the loop marks blocks only when it follows a
    // link to them.
    visited.Mark(cur);
    u32 copied = 0;
    auto* out = static_cast<u8*>(destination);
    // Runs by blocks and links rather than by the file's size. Reading 100 bytes from a 10-byte
    // file in a single block copies that block's 56 bytes and returns 56.
    while (copied < count) {
        u8* p = nullptr;
        const int rc = HardwareMemory_ReadBlock(hwfs->memory, cur, &p);
        if (rc != 0 || p[0] != HWFS_BlockType_Data) {
            if (h->offset < e.size) return Fail(rc != 0 ? HWFS_IOReadError : HWFS_InvalidBlockType);
            break;
        }
        u32 n = HWFS_DataBytes - pos;
        if (n > count - copied) n = count - copied;
        memcpy(out + copied, p + 3 + pos, n);
        copied += n;
        // Moves with every block copied, so after a failure the offset shows how far the copy got,
        // though the result is just -1.
        h->offset += n;
        // Only the first block can start in its middle; the following ones are read from their
        // first byte.
        pos = 0;
        if (copied >= count) break;
        const u16 next = BE16(p + 1);
        if (next == 0) break;
        if (!IsDataBlock(hwfs, next) || !visited.Mark(next)) {
            if (h->offset < e.size) return Fail(HWFS_InvalidBlockType);
            break;
        }
        cur = next;
    }
    // 4.
    return static_cast<int>(copied);
}

int HWFS_Write(HWFS* hwfs, int handle, const void* source, u32 length) {
    HWFS_Handle* h = HandleOf(hwfs, handle);
    if (h == nullptr) return -1;
    // 1.
    if (h->isDirectory || !h->writable) return Fail(HWFS_InvalidOperation);
    if (length == 0) return 0;
    if (source == nullptr) return Fail(HWFS_InvalidOperation);
    HWFS_Entry* e = &hwfs->entries[h->entry];
    // No file outgrows the data blocks: this also keeps offsets within 32 bits.
    const u64 end = static_cast<u64>(h->offset) + length;
    // Compares with the total capacity, not with the free blocks, so space can still run out
    // further down.
    if (end > Capacity(hwfs)) return Fail(HWFS_OutOfSpace);
    // 2.
    if (end > e->size) {
        // The size is stored once, before the data. Overwriting inside the file leaves the table
        // alone.
        e->size = static_cast<u32>(end);
        if (WriteEntry(hwfs, h->entry) != 0) return -1;
    }
    // 3.
    u16 cur = 0;
    u32 pos = 0;
    // Extends the chain, because an offset at the end of a full block lies in a block that does
    // not exist yet.
    if (Seat(hwfs, h, true, &cur, &pos) != 0) return -1;
    // 4.
    Visited visited;
    visited.Mark(cur);
    const auto* in = static_cast<const u8*>(source);
    u32 rest = length;
    while (rest > 0) {
        u8* p = nullptr;
        if (HardwareMemory_ReadBlock(hwfs->memory, cur, &p) != 0) return Fail(HWFS_IOReadError);
        if (p[0] != HWFS_BlockType_Data) return Fail(HWFS_InvalidBlockType);
        u16 next = BE16(p + 1);
        u32 n = HWFS_DataBytes - pos;
        if (n > rest) n = rest;
        // A block is added only when bytes remain after this one and its link cannot be used.
        // Writing 60 bytes at offset 0 puts 56 in the first block and links a second for the other
        // 4; writing exactly 56 adds none.
        if (rest > n && (!IsDataBlock(hwfs, next) || visited.seen.test(next))) {
            const u16 block = FreeDataBlock(hwfs, cur);
            if (block == 0) return Fail(HWFS_OutOfSpace);
            if (WriteEmptyDataBlock(hwfs, block) != 0) return -1;
            // Preparing the new block went through the memory's buffers, so the current block is
            // read again before its link and data are changed.
            if (HardwareMemory_ReadBlock(hwfs->memory, cur, &p) != 0) return Fail(HWFS_IOReadError);
            next = block;
        }
        // Link and data go out in one write. The bytes outside the written range keep their values
        // because the block was read first.
        p[0] = HWFS_BlockType_Data;
        PutBE16(p + 1, next);
        memcpy(p + 3 + pos, in, n);
        if (HardwareMemory_WriteBlock(hwfs->memory, cur) != 0) return Fail(HWFS_IOWriteError);
        h->offset += n;
        in += n;
        rest -= n;
        pos = 0;
        if (rest > 0) {
            cur = next;
            visited.Mark(cur);
        }
    }
    // 5.
    return 0;
}

int HWFS_Close(HWFS* hwfs, int handle) {
    // Nothing has to be flushed, since Write stores its data directly. Closing a free slot
    // succeeds, and closing still works after HWFS_Dispose.
    if (hwfs == nullptr) return Fail(HWFS_GeneralError);
    if (handle < 0 || handle >= HWFS_HandleCount) return Fail(HWFS_IndexOutOfRange);
    FreeHandle(&hwfs->handles[handle]);
    return 0;
}

int HWFS_MakeDir(HWFS* hwfs, const char* path) {
    if (hwfs == nullptr || hwfs->memory == nullptr) return Fail(HWFS_GeneralError);
    // Makes missing parents too, and succeeds when the directory already exists; a file of that
    // name is refused below.
    const int entry = TableFindPath(hwfs, 0, path, true, true);
    if (entry < 0) return -1;
    if (hwfs->entries[entry].type != HWFS_Type_Directory) return Fail(HWFS_InvalidOperation);
    return 0;
}

int HWFS_Seek(HWFS* hwfs, int handle, u32 delta) {
    HWFS_Handle* h = HandleOf(hwfs, handle);
    if (h == nullptr) return -1;
    if (h->isDirectory) return Fail(HWFS_InvalidOperation);
    // Moves relative to the current offset. With size 100 and offset 90, a delta of 20 leaves the
    // offset at 100 and reports HWFS_EndOfFile; a delta of 10 ends at the same place and succeeds.
    h->offset += delta;
    const u32 size = hwfs->entries[h->entry].size;
    if (h->offset > size) {
        h->offset = size;
        return Fail(HWFS_EndOfFile);
    }
    return 0;
}

int HWFS_Fill(HWFS* hwfs, int handle, u8 byte, u32 length) {
    // One data block's worth at a time keeps the buffer small: 130 bytes go out as 56, 56 and 18.
    // A failure leaves the earlier pieces written. With length 0 the handle is not even checked.
    u8 chunk[HWFS_DataBytes];
    memset(chunk, byte, sizeof(chunk));
    while (length > 0) {
        const u32 n = length > HWFS_DataBytes ? HWFS_DataBytes : length;
        if (HWFS_Write(hwfs, handle, chunk, n) != 0) return -1;
        length -= n;
    }
    return 0;
}

int HWFS_Delete(HWFS* hwfs, int handle) {
    HWFS_Handle* h = HandleOf(hwfs, handle);
    if (h == nullptr) return -1;
    const int entry = h->entry;
    if (h->isDirectory) {
        // The root stays, and a directory goes only when empty: its entries would
        // reappear below whatever takes its place.
        if (entry == 0) return Fail(HWFS_InvalidOperation);
        for (int i = 1; i < HWFS_EntryCount; i++) {
            if (hwfs->entries[i].type != HWFS_Type_Free && hwfs->entries[i].parent == entry)
                return Fail(HWFS_InvalidOperation);
        }
    } else {
        // A file needs a handle opened with "w" or "a", while for a directory one opened with "d"
        // is enough.
        if (!h->writable) return Fail(HWFS_InvalidOperation);
        TruncateFileBlocks(hwfs, entry);
    }
    ClearEntry(&hwfs->entries[entry]);
    const int rc = WriteEntry(hwfs, entry);
    const int code = errno;
    // Every handle on it goes: the entry may be taken by another file.
    for (HWFS_Handle& other : hwfs->handles) {
        // This includes the caller's own handle, which is gone even when storing the table failed.
        if (other.entry == entry) FreeHandle(&other);
    }
    if (rc != 0) return Fail(code);
    return 0;
}

const char* HWFS_GetPath(HWFS* hwfs, int handle) {
    // The result points into g_HWFS_Buffer, so copy it before asking for another path or name.
    const HWFS_Handle* h = HandleOf(hwfs, handle);
    return h != nullptr ? PathOf(hwfs, h->entry) : nullptr;
}

const char* HWFS_GetParentPath(HWFS* hwfs, int handle) {
    const HWFS_Handle* h = HandleOf(hwfs, handle);
    // The root has nothing above it and gives its own path "/".
    return h != nullptr ? PathOf(hwfs, h->entry == 0 ? 0 : hwfs->entries[h->entry].parent) : nullptr;
}

const char* HWFS_GetName(HWFS* hwfs, int handle) {
    const HWFS_Handle* h = HandleOf(hwfs, handle);
    if (h == nullptr) return nullptr;
    // Copies all 9 bytes, the terminator included. For the root the name is "/".
    memcpy(g_HWFS_Buffer, hwfs->entries[h->entry].name, HWFS_NameMax + 1);
    return g_HWFS_Buffer;
}

i64 HWFS_GetSize(HWFS* hwfs, int handle) {
    const HWFS_Handle* h = HandleOf(hwfs, handle);
    // The 64-bit result keeps -1 distinct from any u32 size, even 4294967295.
    return h != nullptr ? static_cast<i64>(hwfs->entries[h->entry].size) : -1;
}

i64 HWFS_GetOffset(HWFS* hwfs, int handle) {
    const HWFS_Handle* h = HandleOf(hwfs, handle);
    return h != nullptr ? static_cast<i64>(h->offset) : -1;
}

int HWFS_GetStartBlock(HWFS* hwfs, int handle) {
    const HWFS_Handle* h = HandleOf(hwfs, handle);
    // 0 means that the entry has no blocks, as with a directory made by Make.
    return h != nullptr ? hwfs->entries[h->entry].firstBlock : -1;
}

int HWFS_IsRoot(HWFS* hwfs, int handle) {
    const HWFS_Handle* h = HandleOf(hwfs, handle);
    if (h == nullptr) return -1;
    return h->entry == 0 ? 1 : 0;
}

int HWFS_LS(HWFS* hwfs, int handle) {
    const HWFS_Handle* h = HandleOf(hwfs, handle);
    if (h == nullptr) return -1;
    if (!h->isDirectory) return Fail(HWFS_InvalidOperation);
    const char* path = PathOf(hwfs, h->entry);
    // The path is printed at once, while the shared buffer still holds it; a path that cannot be
    // built shows as "?".
    printf("Listing: %s\n", path != nullptr ? path : "?");
    ListBelow(hwfs, h->entry, "", 0);
    int files = 0, dirs = 0, free = 0;
    // The counts cover the whole table, not just the part below this directory.
    Counts(hwfs, &files, &dirs, &free);
    printf("Files: %i, Directories: %i, Free: %i\n", files, dirs, free);
    return 0;
}

int HWFS_TableList(HWFS* hwfs) {
    // Prints from the table in memory and reads no block, so it needs no memory to be attached.
    if (hwfs == nullptr) return Fail(HWFS_GeneralError);
    for (int i = 0; i < HWFS_EntryCount; i++) {
        const HWFS_Entry& e = hwfs->entries[i];
        if (e.type == HWFS_Type_Free) continue;
        printf("%3i %s parent %u block %u size %u %s\n", i, e.type == HWFS_Type_Directory ? "📁" : "📄",
               static_cast<unsigned>(e.parent), static_cast<unsigned>(e.firstBlock), static_cast<unsigned>(e.size),
               e.name);
    }
    int files = 0, dirs = 0, free = 0;
    Counts(hwfs, &files, &dirs, &free);
    printf("Files: %i, Directories: %i, Free: %i\n", files, dirs, free);
    return 0;
}

int HWFS_GetBlockByIndex(HWFS* hwfs, int handle, u32 n, u8 allocate) {
    const HWFS_Handle* h = HandleOf(hwfs, handle);
    if (h == nullptr) return -1;
    if (h->isDirectory) return Fail(HWFS_InvalidOperation);
    // Extending changes the chain in storage, so it takes a handle open for writing. The file's
    // size is not changed by it.
    if (allocate && !h->writable) return Fail(HWFS_InvalidOperation);
    return Walk(hwfs, h->entry, n, allocate != 0);
}

// The same division as in Seat: offsets 0 to 55 give 0, and 56 gives 1.
u32 HWFS_GetBlockIndexByOffset(u32 offset) { return offset / HWFS_DataBytes; }

void HWFS_Dispose(HWFS* hwfs) {
    if (hwfs == nullptr) return;
    // The memory still belongs to the caller and is just detached. Calls that go through HandleOf
    // fail from here on, as does HWFS_Open.
    hwfs->memory = nullptr;
}

void HWFS_DisposePtr(HWFS** hwfs) {
    // The pointer is set to null at the end, so a second call stops here instead of freeing twice.
    if (hwfs == nullptr || *hwfs == nullptr) return;
    HWFS_Dispose(*hwfs);
    WAllocator_Free(*hwfs);
    *hwfs = nullptr;
}
