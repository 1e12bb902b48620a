/*
 * Turns bytes into Base64 text and back by regrouping 24 bits as either three bytes or four
 * alphabet indices. The public functions check arguments and sizes, then hand over to Encode or
 * Decode; the _w variants take the same path without an output limit. Escaping for URLs is a
 * separate pass over finished text.
 */
#include "VanuCore/Libs/Base64.h"

#include <climits>

const char global_base64_chars[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

int Encode(const u8* b, size_t n, char* out) {
    size_t o = 0;
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        // Three bytes become four indices of six bits: "Man" is 0x4D616E, indices 19, 22, 5 and
        // 46, text "TWFu".
        u32 v = (u32{b[i]} << 16) | (u32{b[i + 1]} << 8) | b[i + 2];
        out[o++] = global_base64_chars[(v >> 18) & 63];
        out[o++] = global_base64_chars[(v >> 12) & 63];
        out[o++] = global_base64_chars[(v >> 6) & 63];
        out[o++] = global_base64_chars[v & 63];
    }
    size_t rest = n - i;
    if (rest > 0) {
        u32 v = u32{b[i]} << 16;
        if (rest == 2) v |= u32{b[i + 1]} << 8;
        out[o++] = global_base64_chars[(v >> 18) & 63];
        out[o++] = global_base64_chars[(v >> 12) & 63];
        // One leftover byte gives two characters and two '=', two give three and one: "M" becomes
        // "TQ==", "Ma" becomes "TWE=".
        out[o++] = rest == 2 ? global_base64_chars[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    out[o] = '\0';
    return static_cast<int>(o);
}

// limit < 0: unbounded (but never past what the int result can count).
int Decode(const char* text, size_t text_len, u8* out, i64 limit) {
    if (limit < 0) limit = INT_MAX;
    u32 acc = 0;
    int have = 0;
    i64 written = 0;
    auto put = [&](u8 byte) {
        if (written >= limit) return false;
        out[written++] = byte;
        return true;
    };
    for (size_t i = 0; i < text_len; i++) {
        char c = text[i];
        // The alphabet test is needed because base64_findChar gives 0 for an unknown character,
        // which would decode as 'A'.
        if (c == '=' || !base64_is_base64(c)) break;
        acc = (acc << 6) | static_cast<u32>(base64_findChar(c));
        if (++have == 4) {
            if (!put(static_cast<u8>(acc >> 16)) || !put(static_cast<u8>(acc >> 8)) || !put(static_cast<u8>(acc))) return -1;
            acc = 0;
            have = 0;
        }
    }
    // A final group of two or three characters, completed with zero indices.
    if (have >= 2) {
        // "TQ" gives 19 and 16; shifted up by 12 bits this is 0x4D0000, whose top byte is 'M'. A
        // single leftover character holds six bits, too few for a byte, and is dropped.
        acc <<= 6 * (4 - have);
        if (!put(static_cast<u8>(acc >> 16))) return -1;
        if (have == 3 && !put(static_cast<u8>(acc >> 8))) return -1;
    }
    return static_cast<int>(written);
}

}  // namespace

int base64_length(size_t n) {
    // At the limit of 1610612733 bytes the length is 2147483644; one byte more would need
    // 2147483648, past INT_MAX.
    if (n > static_cast<size_t>(INT_MAX / 4) * 3) return -1;
    return static_cast<int>((n + 2) / 3 * 4);
}

int base64_encode_s(const void* bytes, size_t n, char* out, int out_size) {
    int len = base64_length(n);
    if (len < 0 || out == nullptr) return -1;
    // Equality fails as well, because the NUL needs a place: three bytes need an out_size of 5.
    if (out_size > 0 && out_size <= len) return -1;
    if (bytes == nullptr && n > 0) return -1;
    return Encode(static_cast<const u8*>(bytes), n, out);
}

int base64_encode_w(const void* bytes, size_t n, char* out) { return base64_encode_s(bytes, n, out, 0); }

int base64_decode_s(const char* text, size_t text_len, void* out, int out_size) {
    if (text == nullptr || out == nullptr) return -1;
    return Decode(text, text_len, static_cast<u8*>(out), out_size > 0 ? out_size : -1);
}

int base64_decode_w(const char* text, size_t text_len, void* out) { return base64_decode_s(text, text_len, out, 0); }

int base64_is_base64(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

int base64_findChar(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;
}

char* base64_escape_url(char* dst, const char* src) {
    if (dst == nullptr || src == nullptr) return dst;
    size_t i = 0;
    // One character replaces one, so dst needs as much room as src with its NUL.
    for (; src[i] != '\0'; i++) {
        char c = src[i];
        dst[i] = c == '+' ? '-' : c == '/' ? '.' : c == '=' ? '_' : c;
    }
    dst[i] = '\0';
    return dst;
}

char* base64_unescape_url(char* dst, const char* src) {
    if (dst == nullptr || src == nullptr) return dst;
    size_t i = 0;
    for (; src[i] != '\0'; i++) {
        char c = src[i];
        dst[i] = c == '-' ? '+' : c == '.' ? '/' : c == '_' ? '=' : c;
    }
    dst[i] = '\0';
    return dst;
}
