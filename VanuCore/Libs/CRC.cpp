#include "VanuCore/Libs/CRC.h"

u16 crc16(u16 seed, const void* bytes, size_t n) {
    const auto* b = static_cast<const u8*>(bytes);
    u16 r = seed;
    for (size_t i = 0; i < n; i++) {
        r = static_cast<u16>((r >> 8) ^ crc16_table[(r ^ b[i]) & 0xFFu]);
    }
    return static_cast<u16>(seed & ~r);
}

u32 crc32(u32 seed, const void* bytes, size_t n) {
    const auto* b = static_cast<const u8*>(bytes);
    u32 r = ~seed;
    for (size_t i = 0; i < n; i++) r = (r >> 8) ^ crc32_table[(r ^ b[i]) & 0xFFu];
    return ~r;
}

u16 crc16_no_table(u16 crc, const void* bytes, size_t n) {
    const auto* b = static_cast<const u8*>(bytes);
    u32 c = crc;
    for (size_t i = 0; i < n; i++) {
        u32 x = ((c >> 8) ^ b[i]) & 0xFFu;
        x ^= x >> 4;
        c = ((c << 8) ^ (x << 12) ^ (x << 5) ^ x) & 0xFFFFu;
    }
    return static_cast<u16>(c);
}
