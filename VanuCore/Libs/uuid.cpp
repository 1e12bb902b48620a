/*
 * Keeps the 16 bytes of an identifier and their printed form in step: the functions that change a
 * record write its bytes first and then call uuid_Update, which formats them through
 * uuid_ToString. Parsing funnels into uuid_Parse_, which the other parse functions wrap with their
 * own return conventions. The readers take a bare byte pointer, which works for a record because
 * bytes is its first member.
 */
#include "VanuCore/Libs/uuid.h"

#include <uuid/uuid.h>

#include <cctype>
#include <cstring>

#include "VanuCore/Libs/MD5.h"

namespace {

const char kDigits[] = "0123456789abcdef";
const size_t kTextLength = 36;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The dashes of 8-4-4-4-12 text: after 8 digits, then every 4 digits plus the dash before them, 8
// + 5 = 13, 18 and 23.
bool IsDashPosition(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

void uuid_Generate(uuid* u) {
    if (u == nullptr) return;
    uuid_generate_random(u->bytes);
    uuid_Update(u);
}

void uuid_GenerateHash(uuid* u, const char* name) {
    if (u == nullptr) return;
    const char* text = name != nullptr ? name : "";
    size_t left = strlen(text);
    MD5Context context;
    MD5_Init(&context);
    // The digest takes 32-bit lengths; feed longer names in chunks.
    while (left > 0) {
        const u32 chunk = left > 0x40000000u ? 0x40000000u : static_cast<u32>(left);
        MD5_Update(&context, text, chunk);
        text += chunk;
        left -= chunk;
    }
    MD5_Final(u->bytes, &context);
    uuid_Update(u);
}

// In a well-formed UUID 32 digits and 4 dashes make 36 consumed characters. With the last dash
// missing, the 16 bytes are complete after 35, which counts as failure.
int uuid_Parse(uuid* u, const char* text) { return uuid_ParseL(u, text) == 36 ? 0 : 1; }

int uuid_tryParse(uuid* u, const char* text) { return uuid_ParseL(u, text) == 36 ? 1 : 0; }

int uuid_Parse_(uuid* u, const char* text, size_t length) {
    if (u == nullptr || text == nullptr || length < kTextLength) return -1;
    // One dash in its place is enough to pass here; -2 needs all four to be absent.
    if (text[8] != '-' && text[13] != '-' && text[18] != '-' && text[23] != '-') return -2;
    const size_t end = length & ~static_cast<size_t>(1);
    size_t p = 0;
    int count = 0;
    while (p < end && count < 16 && text[p] != '\0' && text[p + 1] != '\0') {
        if (text[p] == '-') {
            p++;
            continue;
        }
        // White space before the digits is skipped, never past the text.
        size_t q = p;
        while (q + 1 < length && isspace(static_cast<unsigned char>(text[q]))) q++;
        const int hi = q + 1 < length ? HexValue(text[q]) : -1;
        const int lo = q + 1 < length ? HexValue(text[q + 1]) : -1;
        if (hi < 0 || lo < 0) return -3;
        // The first digit is the high half: "3f" gives 3 * 16 + 15 = 63.
        u->bytes[count++] = static_cast<u8>((hi << 4) | lo);
        p += 2;
    }
    // Done before the count check, so after -4 the text shows the new bytes followed by the
    // record's earlier ones.
    uuid_Update(u);
    // A scan that ran out of text before 16 bytes must not pass for a UUID.
    if (count < 16) return -4;
    return static_cast<int>(p);
}

int uuid_ParseL(uuid* u, const char* text) {
    if (text == nullptr) return -1;
    return uuid_Parse_(u, text, strlen(text));
}

int uuid_Validate(const char* text) {
    if (text == nullptr) return 0;
    for (size_t i = 0; i < kTextLength; i++) {
        // Stops at the end of a short text, so nothing behind its NUL is read.
        if (text[i] == '\0') return 0;
        if (IsDashPosition(i) ? text[i] != '-' : HexValue(text[i]) < 0) return 0;
    }
    // Longer text is refused here, whereas uuid_Parse ignores what follows the 36 characters.
    return text[kTextLength] == '\0' ? 1 : 0;
}

int uuid_ValidateData(const void* bytes, size_t n) {
    if (bytes == nullptr || n != 16) return 0;
    return uuid_IsEmpty(bytes) ? 0 : 1;
}

void uuid_Set(uuid* u, const void* bytes) { uuid_SetData(u, bytes, 16); }

void uuid_Copy(uuid* u, const void* bytes) { uuid_SetData(u, bytes, 16); }

void uuid_SetData(uuid* u, const void* bytes, size_t n) {
    if (u == nullptr || bytes == nullptr) return;
    // memmove: a record may be set from its own bytes.
    memmove(u->bytes, bytes, n < 16 ? n : 16);
    uuid_Update(u);
}

void uuid_Clear(uuid* u) {
    if (u == nullptr) return;
    memset(u->bytes, 0, sizeof(u->bytes));
    uuid_Update(u);
}

int uuid_IsEmpty(const void* bytes) {
    if (bytes == nullptr) return 1;
    const u8* b = static_cast<const u8*>(bytes);
    for (int i = 0; i < 16; i++) {
        if (b[i] != 0) return 0;
    }
    return 1;
}

int uuid_Compare(const void* a, const void* b) {
    // Two nulls are equal as well; a single null sorts before any bytes.
    if (a == b) return 0;
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    const u8* x = static_cast<const u8*>(a);
    const u8* y = static_cast<const u8*>(b);
    for (int i = 0; i < 16; i++) {
        // The bytes are unsigned, so 0x80 sorts after 0x7F.
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    }
    return 0;
}

void uuid_Export(void* dst, const void* u) {
    if (dst == nullptr || u == nullptr) return;
    memmove(dst, u, 16);
}

u8* uuid_GetData(uuid* u) { return u != nullptr ? u->bytes : nullptr; }

int uuid_ToString(const void* bytes, char* text) {
    if (bytes == nullptr || text == nullptr) return 0;
    // Read all bytes first: text may be the record's own text field.
    u8 b[16];
    memcpy(b, bytes, 16);
    size_t o = 0;
    for (int i = 0; i < 16; i++) {
        text[o++] = kDigits[b[i] >> 4];
        text[o++] = kDigits[b[i] & 0x0F];
        // Dashes follow the 4th, 6th, 8th and 10th byte, which leaves 6 bytes, or 12 digits, for
        // the last group.
        if (i == 3 || i == 5 || i == 7 || i == 9) text[o++] = '-';
    }
    // 32 digits and 4 dashes put o at 36, the last place of a 37-byte buffer.
    text[o] = '\0';
    return 0;
}

int uuid_ToStringEx(const void* bytes, char* text) {
    if (bytes == nullptr || text == nullptr) return 0;
    u8 b[16];
    // Each byte becomes two characters, so writing over the source while reading it would destroy
    // bytes not yet formatted.
    memcpy(b, bytes, 16);
    for (int i = 0; i < 16; i++) {
        text[2 * i] = kDigits[b[i] >> 4];
        text[2 * i + 1] = kDigits[b[i] & 0x0F];
    }
    text[32] = '\0';
    return 0;
}

int uuid_Update(uuid* u) {
    if (u == nullptr) return 0;
    return uuid_ToString(u->bytes, u->text);
}
