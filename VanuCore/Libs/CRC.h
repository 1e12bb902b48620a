// CRC-16 (reflected 0x8408, the seed-masked form every frame and record stores)
// and CRC-32 (ISO-HDLC), with their tables built at compile time.
#pragma once
#include <array>

#include "VanuCore/Libs/Types.h"

namespace crc_detail {
constexpr std::array<u32, 256> MakeReflectedTable(u32 poly) {
    std::array<u32, 256> t{};
    for (u32 i = 0; i < 256; i++) {
        u32 r = i;
        for (int k = 0; k < 8; k++) r = (r & 1u) ? (r >> 1) ^ poly : (r >> 1);
        t[i] = r;
    }
    return t;
}
}  // namespace crc_detail

// Low 16 bits used.
inline constexpr std::array<u32, 256> crc16_table = crc_detail::MakeReflectedTable(0x8408u);
inline constexpr std::array<u32, 256> crc32_table = crc_detail::MakeReflectedTable(0xEDB88320u);

// Result is seed AND NOT register: seed 0xFFFF gives CRC-16/X.25; other seeds keep only their bits.
u16 crc16(u16 seed, const void* bytes, size_t n);
// Seed 0 starts a checksum; a previous result as seed continues it.
u32 crc32(u32 seed, const void* bytes, size_t n);
// Polynomial 0x1021, MSB first, no final inversion: 0xFFFF gives CCITT-FALSE, 0 XMODEM.
u16 crc16_no_table(u16 crc, const void* bytes, size_t n);
