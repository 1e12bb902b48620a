// Small pseudo-random helpers over the process's generator (rand), and byte
// fills. None of them is fit for keys or session secrets.
#pragma once
#include "VanuCore/Libs/Types.h"

// 0 until the generator was seeded, then the monotonic time (ms) used as the seed.
extern u64 g_LastRandomSeedNumber;

// min + r mod (max - min), cut to 8 / 16 bits: in [min, max - 1]. Seeds the
// generator from the monotonic clock on first use. min when max <= min.
u8 getRandomUInt8(u32 min, u32 max);
u16 getRandomUInt16(u32 min, u32 max);
// In [min, max) without seeding; min when equal, 0.0 when max is below min.
float getRandomFloat(float min, float max);

// 8 bytes from the monotonic time and two random 16-bit draws (all zero while
// the monotonic time is below 2^32 ms).
void GenerateUniqueID(void* dst);
// n bytes from fresh random UUIDs, 15 bytes (0 to 14) of each.
void generateRandom(void* dst, size_t n);
// n bytes, each the low 8 bits of one draw of the generator: 0.
int Random_Buffer(void* dst, size_t n);
