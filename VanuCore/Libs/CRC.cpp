#include "VanuCore/Libs/CRC.h"

namespace {

// Slicing by eight: kCrc16Slices[k][b] is what byte b adds to the register when k more
// bytes follow it, so eight bytes take eight independent lookups instead of a chain of
// eight. Bytes are loaded one by one: no alignment or byte-order assumption.
constexpr int kSlices = 8;

constexpr std::array<std::array<u16, 256>, kSlices> MakeCrc16Slices() {
    std::array<std::array<u16, 256>, kSlices> t{};
    for (u32 i = 0; i < 256; i++) t[0][i] = static_cast<u16>(crc16_table[i]);
    for (int k = 1; k < kSlices; k++) {
        for (u32 i = 0; i < 256; i++) t[k][i] = static_cast<u16>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu]);
    }
    return t;
}

constexpr auto kCrc16Slices = MakeCrc16Slices();

}  // namespace

u16 crc16(u16 seed, const void* bytes, size_t n) {
    const auto* b = static_cast<const u8*>(bytes);
    const auto& s = kCrc16Slices;
    u32 r = seed;
    for (; n >= kSlices; n -= kSlices, b += kSlices) {
        r = s[7][(r ^ b[0]) & 0xFFu] ^ s[6][((r >> 8) ^ b[1]) & 0xFFu] ^ s[5][b[2]] ^ s[4][b[3]] ^ s[3][b[4]] ^
            s[2][b[5]] ^ s[1][b[6]] ^ s[0][b[7]];
    }
    for (; n > 0; n--, b++) r = (r >> 8) ^ s[0][(r ^ *b) & 0xFFu];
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
