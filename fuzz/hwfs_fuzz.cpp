// "hardware.dat" images: the input is the storage as it lies in the file (up to
// 32 KiB, shorter files too). The block store and the file system load it, every
// file and directory in the table is opened and read, and a settings file is
// written, appended to, read back, reloaded and deleted. What was written must
// read back the same, before and after a reload.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VanuCore/hardware/HWFS.h"
#include "fuzz/FuzzKit.h"

namespace {

struct Store {
    Bytes bytes;
    static int Read(void* c, u32 offset, u8* buffer, u32 length) {
        const Bytes& b = static_cast<Store*>(c)->bytes;
        memset(buffer, 0, length);
        if (offset >= b.size()) return HardwareMemory_PastEnd;
        const size_t n = offset + length > b.size() ? b.size() - offset : length;
        memcpy(buffer, b.data() + offset, n);
        return n == length ? 0 : HardwareMemory_PastEnd;
    }
    static int Write(void* c, u32 offset, const u8* data, u32 length) {
        Bytes& b = static_cast<Store*>(c)->bytes;
        if (offset + length > b.size()) b.resize(offset + length, 0);
        memcpy(b.data() + offset, data, length);
        return 0;
    }
};

[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "hwfs: %s\n", what);
    abort();
}

// The entry's path from its parents, as a lookup would take it; empty when the
// parents do not lead to the root.
std::string PathOf(const HWFS& fs, int entry) {
    std::string path;
    for (int depth = 0; entry != 0; depth++) {
        if (depth >= HWFS_EntryCount || entry >= HWFS_EntryCount) return "";
        path = "/" + std::string(fs.entries[entry].name) + path;
        entry = fs.entries[entry].parent;
    }
    return path.empty() ? "/" : path;
}

void ReadEverything(HWFS* fs) {
    static u8 buffer[32768];
    for (int i = 0; i < HWFS_EntryCount; i++) {
        const HWFS_Entry& e = fs->entries[i];
        if (e.type == HWFS_Type_Free) continue;
        const std::string path = PathOf(*fs, i);
        if (path.empty()) Fail("an entry cut off from the root survived the load");
        const bool dir = e.type == HWFS_Type_Directory;
        const int h = HWFS_Open(fs, path.c_str(), dir ? "d" : "r");
        if (h < 0) continue;  // an earlier entry of the same name answers the lookup
        if (dir) {
            HWFS_LS(fs, h);
            HWFS_GetPath(fs, h);
        } else {
            HWFS_Read(fs, h, buffer, sizeof(buffer));
            HWFS_Seek(fs, h, 0xFFFFFFF0u);
        }
        HWFS_Close(fs, h);
    }
    HWFS_TableList(fs);
}

bool ReadsBack(HWFS* fs, const char* path, const Bytes& expected) {
    const int h = HWFS_Open(fs, path, "r");
    if (h < 0) return false;
    Bytes got(expected.size() + 8, 0xEE);
    const int n = HWFS_Read(fs, h, got.data(), static_cast<u32>(expected.size()));
    HWFS_Close(fs, h);
    return n == static_cast<int>(expected.size()) && memcmp(got.data(), expected.data(), expected.size()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 32768) return -1;
    Store store{Bytes(data, data + size)};
    HardwareMemory memory;
    HardwareMemory_Initialize(&memory, &store, 32768, Store::Read, Store::Write);
    HWFS fs;
    if (HWFS_Initialize(&fs, &memory) != 0) return 0;
    ReadEverything(&fs);
    HardwareMemory_CountFreeBlocks(&memory);

    // A settings record as the board link writes one, then more of it.
    Bytes record(80);
    for (size_t i = 0; i < record.size(); i++) record[i] = static_cast<u8>(i * 7 + 1);
    bool written = false;
    int h = HWFS_Open(&fs, "/PIO/1.pio", "w");
    if (h >= 0) {
        written = HWFS_Write(&fs, h, record.data(), static_cast<u32>(record.size())) == 0;
        if (written) {
            const u8 tail[30] = {9, 8, 7};
            written = HWFS_Write(&fs, h, tail, sizeof(tail)) == 0;
            record.insert(record.end(), tail, tail + sizeof(tail));
        }
        HWFS_Close(&fs, h);
    }
    if (written && !ReadsBack(&fs, "/PIO/1.pio", record)) Fail("a written file does not read back");
    HWFS_MakeDir(&fs, "/a/b/c");

    // The storage as it now lies loads again with the same file.
    HWFS again;
    if (HWFS_Initialize(&again, &memory) != 0) Fail("the storage it wrote does not load");
    if (written && !ReadsBack(&again, "/PIO/1.pio", record)) Fail("a written file does not survive a reload");
    ReadEverything(&again);
    h = HWFS_Open(&again, "/PIO/1.pio", "a");
    if (h >= 0) HWFS_Delete(&again, h);
    HWFS_Dispose(&again);
    HWFS_Dispose(&fs);
    return 0;
}
