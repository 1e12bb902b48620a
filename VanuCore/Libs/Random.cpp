/*
 * Produces pseudo-random numbers and byte fills from rand, except generateRandom, which takes its
 * bytes from UUIDs. The integer helpers go through Draw, which seeds the generator once from the
 * monotonic clock. getRandomFloat and Random_Buffer use the generator in whatever state it is.
 */
#include "VanuCore/Libs/Random.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "VanuCore/Libs/uuid.h"
#include "VanuCore/core/SystemTime.h"

u64 g_LastRandomSeedNumber = 0;

namespace {

void SeedOnce() {
    if (g_LastRandomSeedNumber != 0) return;
    const u64 now = SystemMonotonicMS();
    srand(static_cast<unsigned>(now & 0xFFFFFFFFu));
    // A clock still at 0 must not make every later call seed again.
    g_LastRandomSeedNumber = now != 0 ? now : 1;
}

u32 Draw(u32 min, u32 max) {
    SeedOnce();
    // Drawn before the range check, so an empty range still advances the generator. With min 10,
    // max 13 and r = 7 the result is 10 + 7 % 3 = 11.
    const u32 r = static_cast<u32>(rand());
    if (max <= min) return min;
    return min + r % (max - min);
}

}  // namespace

// The cut comes after the range: a drawn 300 returns 44, so max should not exceed 256 here.
u8 getRandomUInt8(u32 min, u32 max) { return static_cast<u8>(Draw(min, max)); }

u16 getRandomUInt16(u32 min, u32 max) { return static_cast<u16>(Draw(min, max)); }

float getRandomFloat(float min, float max) {
    if (max == min) return min;
    if (max < min) return 0.0f;
    const float unit = static_cast<float>(rand()) * (1.0f / 2147483648.0f);
    const float result = min + unit * (max - min);
    // Single precision rounds the top draws up to max itself; keep the range open.
    if (result >= max) return std::nextafter(max, min);
    return result;
}

void GenerateUniqueID(void* dst) {
    if (dst == nullptr) return;
    u8 b[8];
    const u64 now = SystemMonotonicMS();
    b[0] = static_cast<u8>(now >> 56);
    b[1] = static_cast<u8>(now >> 48);
    b[2] = static_cast<u8>(now >> 40);
    b[3] = static_cast<u8>(now >> 32);
    const u16 r1 = getRandomUInt16(0, 65535);
    const u16 r2 = getRandomUInt16(0, 65535);
    b[4] = static_cast<u8>(r1 >> 8);
    b[5] = static_cast<u8>(r1);
    b[6] = static_cast<u8>(r2 >> 8);
    b[7] = static_cast<u8>(r2);
    for (int i = 0; i < 8; i++) b[i] = static_cast<u8>(b[i] * b[7 - i]);
    memcpy(dst, b, sizeof(b));
}

void generateRandom(void* dst, size_t n) {
    if (dst == nullptr) return;
    u8* out = static_cast<u8*>(dst);
    while (n > 0) {
        uuid u;
        uuid_Generate(&u);
        // A request for 40 bytes takes 15, 15 and 10 from three UUIDs.
        const size_t take = n < 15 ? n : 15;
        memcpy(out, u.bytes, take);
        out += take;
        n -= take;
    }
}

int Random_Buffer(void* dst, size_t n) {
    if (dst == nullptr) return 0;
    u8* out = static_cast<u8*>(dst);
    for (size_t i = 0; i < n; i++) out[i] = static_cast<u8>(rand());
    return 0;
}
