/*
 * Reads, changes and prints single bits with shifts and masks; a position out of range wraps in
 * BitHelper_GetBit, while the byte and 16-bit functions ignore it or return 0.
 */
#include "VanuCore/Libs/BitHelper.h"

#include "VanuCore/core/wrintf.h"

int BitHelper_GetBit(int value, unsigned n) {
    // Position 33 reads bit 1; the unsigned cast keeps sign bits out of the shift.
    return static_cast<int>((static_cast<u32>(value) >> (n % 32)) & 1u);
}

void BitHelper_SetBit(u8* byte, unsigned n, int v) {
    if (byte == nullptr || n > 7) return;
    u8 mask = static_cast<u8>(1u << n);
    *byte = v == 1 ? static_cast<u8>(*byte | mask) : static_cast<u8>(*byte & ~mask);
}

int BitHelper_GetBit16(u16 value, unsigned n) {
    if (n > 15) return 0;
    return (value >> n) & 1;
}

void BitHelper_SetBit16(u16* word, unsigned n, int v) {
    if (word == nullptr || n > 15) return;
    u16 mask = static_cast<u16>(1u << n);
    *word = v == 1 ? static_cast<u16>(*word | mask) : static_cast<u16>(*word & ~mask);
}

int isLittleEndian() { return 0; }

void BitHelper_printfBits(const void* bytes, size_t n) {
    if (bytes == nullptr) return;
    const auto* b = static_cast<const u8*>(bytes);
    for (size_t i = 0; i < n; i++) {
        // 0x06 comes out as 0, 1, 1 and then five zeros.
        for (unsigned bit = 0; bit < 8; bit++) wrintf("%s", ((b[i] >> bit) & 1u) ? "1" : "0");
    }
}
