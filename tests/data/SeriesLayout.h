// Series files written and read straight from their layout, so that tests of the
// modules over the series never build their inputs or check their outputs through
// the series code: a 52-byte big-endian header with its CRC-16/X.25, then groups of
// 8 slots (value bytes, a stored mask, a sync mask).
#pragma once
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "VanuCore/Libs/Types.h"
#include "tests/support/TestSupport.h"

namespace layout {

// CRC-16/X.25, bit by bit.
inline u16 Crc16X25(const u8* p, size_t n) {
    u16 crc = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++) crc = (crc & 1) ? static_cast<u16>((crc >> 1) ^ 0x8408) : static_cast<u16>(crc >> 1);
    }
    return static_cast<u16>(crc ^ 0xFFFF);
}

inline void PutBE(std::vector<u8>& v, size_t at, u64 x, int bytes) {
    for (int i = bytes - 1; i >= 0; i--) {
        v[at + static_cast<size_t>(i)] = static_cast<u8>(x & 0xFF);
        x >>= 8;
    }
}

inline u64 GetBE(const std::string& s, size_t at, int bytes) {
    u64 x = 0;
    for (int i = 0; i < bytes; i++) x = (x << 8) | static_cast<u8>(s[at + static_cast<size_t>(i)]);
    return x;
}

inline u32 FloatBits(float f) {
    u32 u;
    memcpy(&u, &f, 4);
    return u;
}

inline std::vector<u8> UuidBytes(const std::string& text) {
    std::string hex;
    for (char c : text)
        if (c != '-') hex += c;
    return FromHex(hex);
}

// A FLOAT series: values keyed by slot start (each a multiple of interval from start).
inline std::string FloatSeries(const std::string& uuidText, u64 start, u64 interval, const std::map<u64, float>& values) {
    u64 slots = 0;
    for (const auto& [t, v] : values) slots = std::max(slots, (t - start) / interval + 1);
    const u64 groups = (slots + 7) / 8;
    std::vector<u8> file(52 + groups * 34, 0);
    file[0] = 2;
    const std::vector<u8> id = UuidBytes(uuidText);
    memcpy(&file[1], id.data(), 16);
    PutBE(file, 17, start, 8);
    PutBE(file, 25, start + 8 * interval * groups, 8);
    PutBE(file, 33, interval, 8);
    file[41] = 10;  // FLOAT
    PutBE(file, 50, Crc16X25(&file[1], 49), 2);
    for (const auto& [t, v] : values) {
        const u64 n = (t - start) / interval;
        const size_t group = 52 + static_cast<size_t>(n / 8) * 34;
        PutBE(file, group + static_cast<size_t>(n % 8) * 4, FloatBits(v), 4);
        file[group + 32] |= static_cast<u8>(1u << (n % 8));
    }
    return std::string(file.begin(), file.end());
}

inline bool WriteFloatSeries(const std::string& uuidText, u64 start, u64 interval, const std::map<u64, float>& values) {
    return WriteWholeFile("TS/" + uuidText + ".ts", FloatSeries(uuidText, start, interval, values));
}

// What a series file holds, decoded from its bytes.
struct Series {
    bool ok = false;
    u64 start = 0;
    u64 interval = 0;
    u8 type = 0;
    std::string unit;
    std::map<u64, double> values;  // stored slots by start; integers and BOOL as numbers
};

inline Series Read(const std::string& uuidText) {
    Series s;
    const std::string f = ReadWholeFile("TS/" + uuidText + ".ts");
    if (f.size() < 52) return s;
    if (GetBE(f, 50, 2) != Crc16X25(reinterpret_cast<const u8*>(f.data()) + 1, 49)) return s;
    s.start = GetBE(f, 17, 8);
    s.interval = GetBE(f, 33, 8);
    s.type = static_cast<u8>(f[41]);
    s.unit = std::string(f.data() + 42, strnlen(f.data() + 42, 8));
    const int bits[] = {0, 8, 16, 32, 64, 8, 16, 32, 64, 1, 32, 64};
    if (s.type >= sizeof(bits) / sizeof(bits[0]) || s.type == 0 || s.interval == 0) return s;
    const size_t B = static_cast<size_t>(bits[s.type]);
    const size_t groupSize = B + 2;
    for (size_t g = 0; 52 + (g + 1) * groupSize <= f.size(); g++) {
        const size_t at = 52 + g * groupSize;
        const u8 stored = static_cast<u8>(f[at + B]);
        for (int k = 0; k < 8; k++) {
            if (!(stored & (1u << k))) continue;
            double v = 0;
            const size_t w = B / 8;
            if (s.type == 9) {
                v = (static_cast<u8>(f[at]) >> k) & 1;
            } else {
                const u64 raw = GetBE(f, at + static_cast<size_t>(k) * w, static_cast<int>(w));
                switch (s.type) {
                    case 10: { const u32 u = static_cast<u32>(raw); float x; memcpy(&x, &u, 4); v = x; break; }
                    case 11: { double x; memcpy(&x, &raw, 8); v = x; break; }
                    case 5: v = static_cast<i8>(raw); break;
                    case 6: v = static_cast<i16>(raw); break;
                    case 7: v = static_cast<i32>(raw); break;
                    case 8: v = static_cast<double>(static_cast<i64>(raw)); break;
                    default: v = static_cast<double>(raw); break;
                }
            }
            s.values[s.start + (g * 8 + static_cast<size_t>(k)) * s.interval] = v;
        }
    }
    s.ok = true;
    return s;
}

}  // namespace layout
