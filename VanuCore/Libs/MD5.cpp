/*
 * Computes MD5 digests over data that may arrive in pieces of differing sizes. A context goes
 * through MD5_Init, then MD5_Update for each piece, then MD5_Final, which pads, writes the digest
 * and wipes the context. Transform absorbs whole 64-byte blocks, while MD5_Update parks a shorter
 * rest in the buffer until later data completes it. The file helpers take their digest from
 * File_Hash instead, and the text forms go through hex_toString.
 */
#include "VanuCore/Libs/MD5.h"

#include <cstring>

#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/Hex.h"

namespace {

constexpr u32 kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Needs s from 1 to 31, because shifting a u32 by 32 is undefined; the amounts in kShift run from
// 4 to 23.
constexpr u32 RotL(u32 x, int s) { return (x << s) | (x >> (32 - s)); }

// Decodes one 64-byte block into context->block and runs the compression function.
void Transform(MD5Context* ctx, const u8* in) {
    for (int i = 0; i < 16; i++) {
        ctx->block[i] = u32{in[4 * i]} | (u32{in[4 * i + 1]} << 8) | (u32{in[4 * i + 2]} << 16) |
                        (u32{in[4 * i + 3]} << 24);
    }
    u32 a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
    for (int i = 0; i < 64; i++) {
        // Four rounds of 16 steps. Within a round g visits each of the 16 words once, in a
        // round-specific order: in round 1, i = 16 gives 81 % 16 = 1 and i = 17 gives 86 % 16 = 6.
        int round = i / 16;
        u32 f;
        int g;
        switch (round) {
            case 0: f = (b & c) | (~b & d); g = i; break;
            case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
            case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
            default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
        }
        // Computed before the words rotate, since it reads the old a and b. The u32 sums wrap
        // modulo 2^32, which the algorithm relies on.
        u32 next = b + RotL(a + f + kSine[i] + ctx->block[g], kShift[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // Added to the old state, not assigned, so each block's result depends on all blocks before
    // it.
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
}

int HashFile(const char* path, u8 digest[16]) {
    std::memset(digest, 0, 16);
    int rc = File_Hash(nullptr, path, digest);
    if (rc != 0) std::memset(digest, 0, 16);  // a failed hash leaves no partial digest
    return rc;
}

}  // namespace

void MD5_Init(MD5Context* context) {
    std::memset(context, 0, sizeof *context);
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
}

void MD5_Update(MD5Context* context, const void* data, u32 length) {
    if (length == 0 || data == nullptr) return;
    const auto* in = static_cast<const u8*>(data);
    // 2^29 is a multiple of 64, so the low six bits are the buffer's fill level. Must be read
    // before the counters advance.
    u32 used = context->countLow & 63u;

    // Counting in units of 2^29 bytes (2^32 bits) gives MD5_Final its two length words directly.
    // Example: countLow 0x1FFFFFFF plus 1 byte makes low 0x20000000, so countHigh gains 1 and
    // countLow becomes 0.
    u64 low = u64{context->countLow} + (length & 0x1FFFFFFFu);
    context->countHigh += (length >> 29) + static_cast<u32>(low >> 29);
    context->countLow = static_cast<u32>(low & 0x1FFFFFFFu);

    if (used != 0) {
        // With 60 bytes buffered and 10 arriving, room is 4: those complete the block, and the
        // other 6 start the buffer anew.
        u32 room = 64 - used;
        if (length < room) {
            std::memcpy(context->buffer + used, in, length);
            return;
        }
        std::memcpy(context->buffer + used, in, room);
        Transform(context, context->buffer);
        in += room;
        length -= room;
    }
    for (; length >= 64; in += 64, length -= 64) Transform(context, in);
    if (length > 0) std::memcpy(context->buffer, in, length);
}

void MD5_Final(u8 digest[16], MD5Context* context) {
    u32 used = context->countLow & 63u;
    // Bit length: countHigh * 2^32 + countLow * 8.
    u32 bitsLow = context->countLow << 3;
    u32 bitsHigh = context->countHigh;

    context->buffer[used++] = 0x80;
    // The length occupies bytes 56 to 63. With 55 bytes buffered the marker makes 56 and one block
    // suffices; with 56 it makes 57, so this block is zero-filled and the length goes into
    // another.
    if (used > 56) {
        std::memset(context->buffer + used, 0, 64 - used);
        Transform(context, context->buffer);
        used = 0;
    }
    std::memset(context->buffer + used, 0, 56 - used);
    for (int i = 0; i < 4; i++) {
        context->buffer[56 + i] = static_cast<u8>(bitsLow >> (8 * i));
        context->buffer[60 + i] = static_cast<u8>(bitsHigh >> (8 * i));
    }
    Transform(context, context->buffer);

    for (int w = 0; w < 4; w++) {
        for (int i = 0; i < 4; i++) digest[4 * w + i] = static_cast<u8>(context->state[w] >> (8 * i));
    }
    std::memset(context, 0, sizeof *context);
}

char* MD5_HashToString(const void* data, size_t length) {
    MD5Context ctx;
    MD5_Init(&ctx);
    const auto* in = static_cast<const u8*>(data);
    // Fed in pieces so a range longer than the u32 length of MD5_Update is hashed whole.
    while (length > 0) {
        u32 piece = length > 0x40000000u ? 0x40000000u : static_cast<u32>(length);
        MD5_Update(&ctx, in, piece);
        in += piece;
        length -= piece;
    }
    u8 digest[16];
    MD5_Final(digest, &ctx);
    return hex_toString(digest, sizeof digest);
}

char* MD5_HashFileToString(const char* path) {
    u8 digest[16];
    HashFile(path, digest);
    return hex_toString(digest, sizeof digest);
}

int MD5_ValidateFile(const char* path, const u8 digest[16]) {
    u8 actual[16];
    // Checked before the null digest, so an unhashable file gives 255 even when no digest is
    // passed.
    if (HashFile(path, actual) != 0) return 255;
    if (digest == nullptr) return 0;
    return std::memcmp(actual, digest, sizeof actual) == 0 ? 1 : 0;
}

int MD5_CompareFiles(const char* path1, const char* path2) {
    u8 first[16];
    u8 second[16];
    // The return codes can be ignored because HashFile leaves a zeroed digest on failure.
    HashFile(path1, first);
    HashFile(path2, second);
    return std::memcmp(first, second, sizeof first);
}
