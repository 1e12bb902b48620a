// Whole files on a mounted board storage, as the board and peripheral tests read
// and place them.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "VanuCore/hardware/HWFS.h"

// The file's bytes; none when it does not open.
inline std::vector<u8> HWFSFiles_Read(HWFS* fs, const char* path) {
    const int h = HWFS_Open(fs, path, "r");
    if (h < 0) return {};
    std::vector<u8> b(static_cast<size_t>(HWFS_GetSize(fs, h)));
    if (!b.empty()) HWFS_Read(fs, h, b.data(), static_cast<u32>(b.size()));
    HWFS_Close(fs, h);
    return b;
}

inline void HWFSFiles_Write(HWFS* fs, const char* path, const std::vector<u8>& b) {
    const int h = HWFS_Open(fs, path, "w");
    ASSERT_GE(h, 0) << path;
    ASSERT_EQ(HWFS_Write(fs, h, b.data(), static_cast<u32>(b.size())), 0) << path;
    HWFS_Close(fs, h);
}
