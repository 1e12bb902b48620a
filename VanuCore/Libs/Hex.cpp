/*
 * Turns hex text into bytes and bytes into hex text. The three parsers share ParsePairs and differ
 * only in length bound, separators and whether they report the characters used; the three dump
 * functions share BuildPairs, which cuts long data short with "...". Of these functions,
 * hex_toString alone writes to the shared g_StringBuffer, so its result lasts until that buffer is
 * next overwritten; the dumps work in stack buffers.
 */
#include "VanuCore/Libs/Hex.h"

#include <cstdio>

#include "VanuCore/Libs/StringBuffer.h"

namespace {

const char kDigits[] = "0123456789abcdef";

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// limit: characters of text that may be read (0 = up to the NUL).
int ParsePairs(const char* text, size_t limit, u8* dst, int max, bool skipDash, int* consumed) {
    if (text == nullptr || (dst == nullptr && max > 0)) return -1;
    size_t p = 0;
    int count = 0;
    while (count < max) {
        if (limit != 0 && p + 1 >= limit) break;  // a pair must lie wholly inside the text
        // The left test runs first, so text[p + 1] is not read once text[p] is the NUL. A lone
        // last digit ends the loop and is not counted in consumed.
        if (text[p] == '\0' || text[p + 1] == '\0') break;
        if (text[p] == ':' || (skipDash && text[p] == '-')) {
            p++;
            continue;
        }
        int hi = HexValue(text[p]);
        int lo = HexValue(text[p + 1]);
        // Pairs stored before the bad one stay in dst: "12:zz" writes 0x12 and then returns -1.
        if (hi < 0 || lo < 0) return -1;
        dst[count++] = static_cast<u8>((hi << 4) | lo);
        p += 2;
    }
    if (consumed != nullptr) *consumed = static_cast<int>(p);
    return count;
}

// Appends pairs into buf while its text is below limit, then "..." once it reached it.
void BuildPairs(char* buf, size_t& len, size_t limit, const u8* b, size_t n, bool colons) {
    // A pair may start at limit - 1 and add three characters; three dots and the NUL follow, so
    // buf needs limit + 6 bytes. With limit 1017 that is 1023 of the callers' 1024.
    for (size_t i = 0; i < n && len < limit; i++) {
        if (colons && i > 0) buf[len++] = ':';
        buf[len++] = kDigits[b[i] >> 4];
        buf[len++] = kDigits[b[i] & 0x0F];
    }
    if (len >= limit) {
        buf[len++] = '.';
        buf[len++] = '.';
        buf[len++] = '.';
    }
    buf[len] = '\0';
}

}  // namespace

int hex_parse_string(const char* text, void* dst, int max, int* consumed) {
    return ParsePairs(text, 0, static_cast<u8*>(dst), max, false, consumed);
}

int hex_parse(const char* text, size_t text_len, void* dst, int max) {
    return ParsePairs(text, text_len < 2 ? 0 : text_len, static_cast<u8*>(dst), max, false, nullptr);
}

int hex_parse_ex(const char* text, size_t text_len, void* dst, int max) {
    return ParsePairs(text, text_len < 2 ? 0 : text_len, static_cast<u8*>(dst), max, true, nullptr);
}

char* hex_toString(const void* bytes, size_t n) {
    if (n >= sizeof(g_StringBuffer) / 2) return nullptr;  // 2n digits and the NUL must fit
    if (bytes == nullptr && n > 0) return nullptr;
    const auto* b = static_cast<const u8*>(bytes);
    for (size_t i = 0; i < n; i++) {
        g_StringBuffer[2 * i] = kDigits[b[i] >> 4];
        g_StringBuffer[2 * i + 1] = kDigits[b[i] & 0x0F];
    }
    g_StringBuffer[2 * n] = '\0';
    return g_StringBuffer;
}

void hex_printf(const void* bytes, size_t n) {
    char buf[4096];
    size_t len = 0;
    BuildPairs(buf, len, 4089, static_cast<const u8*>(bytes), bytes ? n : 0, true);
    fputs(buf, stdout);
}

void hex_printf2(const char* label, const void* bytes, size_t n) {
    char buf[1024];
    size_t len = 0;
    // Bounds the loop input only; the printed count remains the full n.
    size_t shown = n > 1024 ? 1024 : n;
    BuildPairs(buf, len, 1017, static_cast<const u8*>(bytes), bytes ? shown : 0, true);
    printf("%s(%u): %s\r\n", label ? label : "", static_cast<unsigned>(n), buf);
}

void hex_printf_ex(const void* bytes, size_t n) {
    char buf[1024];
    size_t len = 0;
    BuildPairs(buf, len, 1017, static_cast<const u8*>(bytes), bytes ? n : 0, false);
    fputs(buf, stdout);
}
