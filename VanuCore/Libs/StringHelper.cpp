/*
 * Copies, compares, trims, splits and case-maps NUL-terminated texts. Most helpers change the text
 * in place, which works because no result is longer than its input; strdup_ and strset allocate
 * from WAllocator instead. Both case mappings step through the text with a lookup function that
 * reports how many bytes it consumed. strToLower and strcmpi use the plain ASCII mapping and leave
 * å, ä and ö as they are.
 */
#include "VanuCore/Libs/StringHelper.h"

#include <cstring>

#include "VanuCore/Libs/WAllocator.h"

namespace {

// Tried in this order; each pair is the UTF-8 form (0xC3, second byte).
const unsigned char kCapitals[3] = {0x85, 0x84, 0x96};  // Å Ä Ö
const unsigned char kSmalls[3] = {0xA5, 0xA4, 0xB6};    // å ä ö

// Locale-free ASCII mapping, so UTF-8 bytes are never touched.
unsigned char asciiLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
unsigned char asciiUpper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

// Shared by both directions, which swap the from and to tables. Lower-casing "ÅB" (C3 85 42) turns
// 85 into A5 and returns 2, then turns 42 into 62 and returns 1, with the counter at 2.
int lookup(char* position, int* counter, const unsigned char* from, const unsigned char* to,
           unsigned char (*ascii)(unsigned char)) {
    auto* p = reinterpret_cast<unsigned char*>(position);
    if (p[0] == 0) return 0;
    if (p[0] == 0xC3) {
        for (int i = 0; i < 3; i++) {
            // Reading the second byte stays within the text: the first is not NUL, so this is at
            // worst the terminator. Other C3 letters, such as é, fall through and pass unchanged
            // one byte at a time.
            if (p[1] == from[i]) {
                p[1] = to[i];
                if (counter != nullptr) (*counter)++;
                return 2;
            }
        }
    }
    unsigned char mapped = ascii(p[0]);
    if (mapped != p[0]) {
        p[0] = mapped;
        if (counter != nullptr) (*counter)++;
    }
    return 1;
}

}  // namespace

char* strdup_(const char* text) {
    if (text == nullptr) return nullptr;
    size_t n = strlen(text);
    auto* copy = static_cast<char*>(WAllocator_Alloc(n + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, text, n + 1);
    return copy;
}

int strset(char** holder, const char* text) {
    if (holder == nullptr || text == nullptr) return -1;
    // Copying before freeing also allows text to point into the old *holder.
    char* copy = strdup_(text);
    if (copy == nullptr) return -1;
    WAllocator_Free(*holder);
    *holder = copy;
    return 0;
}

char* strToLower(char* text) {
    if (text == nullptr) return nullptr;
    for (auto* p = reinterpret_cast<unsigned char*>(text); *p != 0; p++) *p = asciiLower(*p);
    return text;
}

int strcmpi(const char* a, const char* b) {
    // Null sorts before any text, and two nulls are equal.
    if (a == nullptr || b == nullptr) return (a == b) ? 0 : (a == nullptr ? -1 : 1);
    auto* x = reinterpret_cast<const unsigned char*>(a);
    auto* y = reinterpret_cast<const unsigned char*>(b);
    for (;; x++, y++) {
        int d = asciiLower(*x) - asciiLower(*y);
        // Once d is 0 both bytes agree, so testing *x alone detects the end of both texts.
        if (d != 0 || *x == 0) return d;
    }
}

int strEndsWith(const char* text, const char* suffix) {
    if (text == nullptr || suffix == nullptr) return 0;
    size_t n = strlen(text);
    size_t m = strlen(suffix);
    // The length test comes first so that text + n - m cannot point before the text. An empty
    // suffix matches.
    return (m <= n && memcmp(text + n - m, suffix, m) == 0) ? 1 : 0;
}

int strIsPlainName(const char* text, size_t max) {
    if (text == nullptr || text[0] == '\0' || text[0] == '.') return 0;
    size_t n = 0;
    for (const char* p = text; *p != '\0'; p++, n++) {
        const char c = *p;
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.';
        // n counts the characters already accepted, so with max 3 the fourth character is refused.
        if (!plain || n >= max) return 0;
    }
    return 1;
}

int strtrim(char* text, const char* piece) {
    if (text == nullptr) return 0;
    size_t n = strlen(text);
    size_t m = piece == nullptr ? 0 : strlen(piece);
    if (m == 0) return static_cast<int>(n);
    size_t start = 0;
    while (n - start >= m && memcmp(text + start, piece, m) == 0) start += m;
    // Measured against start, so the two ends cannot overlap. Trimming "ab" from "ababxab" gives
    // start 4 and end 5, leaving "x"; a partial piece at either end stays.
    size_t end = n;
    while (end - start >= m && memcmp(text + end - m, piece, m) == 0) end -= m;
    memmove(text, text + start, end - start);
    text[end - start] = 0;
    return static_cast<int>(end - start);
}

int strtrim_all(char* text, const char* piece) {
    if (text == nullptr) return 0;
    size_t n = strlen(text);
    size_t m = piece == nullptr ? 0 : strlen(piece);
    if (m == 0) return static_cast<int>(n);
    size_t w = 0;
    // The write index never passes the read index, so copying in place is possible. Joined remains
    // are not checked again: removing "ab" from "aabb" leaves "ab".
    for (size_t r = 0; r < n;) {
        if (n - r >= m && memcmp(text + r, piece, m) == 0) {
            r += m;
        } else {
            text[w++] = text[r++];
        }
    }
    text[w] = 0;
    return static_cast<int>(w);
}

int strspl(char* text, const char* separator, LinkedList* list) {
    if (text == nullptr || list == nullptr) return -1;
    size_t m = separator == nullptr ? 0 : strlen(separator);
    // The list receives pointers into text, not copies, so text must outlive them. "a;;b" split at
    // ";" gives "a", an empty piece and "b".
    if (LinkedList_AddLast(list, text) != 0) return -1;
    int pieces = 1;
    if (m == 0) return pieces;
    char* p = text;
    while ((p = strstr(p, separator)) != nullptr) {
        *p = 0;
        p += m;
        // On failure here the pieces appended so far stay in the list and the text stays cut.
        if (LinkedList_AddLast(list, p) != 0) return -1;
        pieces++;
    }
    return pieces;
}

int toLowerCase(char* text) {
    if (text == nullptr) return 0;
    int changed = 0;
    // The loop stops at the NUL itself, so each lookup consumes 1 or 2 bytes and the walk moves
    // on.
    for (char* p = text; *p != 0;) p += caseLowerLookupChar(p, &changed);
    return changed;
}

int toUpperCase(char* text) {
    if (text == nullptr) return 0;
    int changed = 0;
    for (char* p = text; *p != 0;) p += caseUpperLookupChar(p, &changed);
    return changed;
}

int caseLowerLookupChar(char* position, int* counter) {
    if (position == nullptr) return 0;
    return lookup(position, counter, kCapitals, kSmalls, asciiLower);
}

int caseUpperLookupChar(char* position, int* counter) {
    if (position == nullptr) return 0;
    return lookup(position, counter, kSmalls, kCapitals, asciiUpper);
}

size_t strcpyUtf8(char* out, size_t room, const char* text) {
    // When the text is too long, n backs up from the cut to the start of a character. "aå" (61 C3
    // A5) with room 2 finds A5 at the cut, steps back to C3 and copies just "a".
    size_t n = text != nullptr ? strlen(text) : 0;
    if (n > room) {
        n = room;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
    }
    if (n > 0) memcpy(out, text, n);
    // Clears at least one byte, since n is at most room, so out is terminated even when full.
    memset(out + n, 0, room + 1 - n);
    return n;
}
