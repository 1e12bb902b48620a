/*
 * Implements a growable byte string that can also carry an open stream for reading lines, with
 * editing, searching, JSON and Base64 conversion and timed file transfer built on it. text, data
 * and buffer hold the same pointer, length and size the same count, and the block has capacity + 1
 * bytes. Growth goes through wString_ExtendBuffer, which may move the block, so pointers into the
 * old text do not outlive it. wString_Initialize must come first; wString_Dispose releases both
 * block and stream.
 */
#include "VanuCore/Libs/wString.h"

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "VanuCore/Libs/Base64.h"
#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/Folder.h"
#include "VanuCore/Libs/StringHelper.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"

namespace {

// Used when a caller passes 0 seconds.
constexpr u32 kDefaultSeconds = 5;
constexpr int kIdleLimit = 12;      // transfers that move nothing before giving up
constexpr size_t kMaxPath = 1023;   // what the path rule's buffer holds
// Longest path joinPath accepts, not counting the NUL.
constexpr size_t kMaxJoined = 2047;

// The three aliases move together; changing one alone would leave the others pointing at a freed
// block.
void setPointer(wString* s, char* p) {
    s->text = p;
    s->data = p;
    s->buffer = p;
}

// Sets both counts but writes no NUL; that stays with the caller.
void setLength(wString* s, u32 n) {
    s->length = n;
    s->size = n;
}

// Compares addresses as integers, because pointers into different blocks have no defined order.
// The end is inclusive: text + capacity is the last byte of the block.
bool inside(const wString* s, const void* p) {
    if (s->text == nullptr || p == nullptr) return false;
    auto a = reinterpret_cast<uintptr_t>(p);
    auto b = reinterpret_cast<uintptr_t>(s->text);
    return a >= b && a <= b + s->capacity;
}

// Keeps the "zero past the length" rule after a partial or failed write.
void zeroTail(wString* s) {
    // With length 3 and capacity 10 this clears 8 bytes, indexes 3 to 10, the final NUL place
    // included.
    if (s->text != nullptr) memset(s->text + s->length, 0, static_cast<size_t>(s->capacity - s->length) + 1);
}

// The caller owns the copy and frees it with WAllocator_Free. The extra byte makes n = 0 a valid
// request.
char* copyBytes(const char* bytes, size_t n) {
    auto* p = static_cast<char*>(WAllocator_Alloc(n + 1));
    if (p == nullptr) return nullptr;
    memcpy(p, bytes, n);
    p[n] = 0;
    return p;
}

// Clear-and-append of exactly n bytes (n may be 0); on exhaustion the content stays.
int replaceContent(wString* s, const char* bytes, u32 n) {
    char* copy = nullptr;
    // Growing frees the old block and the memset below wipes a kept one, so bytes taken from this
    // very string are copied out first.
    if (inside(s, bytes)) {
        copy = copyBytes(bytes, n);
        if (copy == nullptr) return -1;
        bytes = copy;
    }
    u32 old = s->length;
    // At length 0 the whole capacity counts as free, and a move carries no old content along. A
    // failed growth leaves the block untouched, so restoring the length restores the string.
    setLength(s, 0);
    if (wString_ExtendBuffer(s, n) != 0) {
        setLength(s, old);
        WAllocator_Free(copy);
        return -1;
    }
    memset(s->text, 0, static_cast<size_t>(s->capacity) + 1);
    if (n > 0) memcpy(s->text, bytes, n);
    setLength(s, n);
    WAllocator_Free(copy);
    return 0;
}

// Changes A to Z whatever the locale, 'A' 65 becoming 'a' 97; bytes of UTF-8 sequences pass
// unchanged.
unsigned char lowerAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

bool jsonSafeAscii(unsigned char c) {
    return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\' && c != '^' && c != '`';
}

// °, Å, Ä, Ö, å, ä, ö in UTF-8.
bool jsonSafeLetter(unsigned char a, unsigned char b) {
    if (a == 0xC2) return b == 0xB0;
    if (a != 0xC3) return false;
    return b == 0x85 || b == 0x84 || b == 0x96 || b == 0xA5 || b == 0xA4 || b == 0xB6;
}

// Bytes of the UTF-8 sequence that this lead byte starts; 1 for a stray byte.
u32 utf8Width(unsigned char c) {
    if (c >= 0xC0 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    if (c >= 0xF0 && c <= 0xF7) return 4;
    return 1;
}

// Finds "<space|tab|LF>var <name> = " (plus '"' when quoted); the value's start.
// Only starts that leave 11 + strlen(name) characters to the end are tried.
int findVar(const wString* s, const char* name, bool quoted, u32* valueStart) {
    if (s == nullptr || s->text == nullptr || name == nullptr) return 1;
    const size_t nameLen = strlen(name);
    // The leading blank, "var " and " = " take 8 characters, so at least 3 remain after them. That
    // is why the comparisons and t[p] below need no bounds checks: a name of 3 characters needs 14
    // in all.
    const u64 need = 11 + static_cast<u64>(nameLen);
    if (s->length < need) return 1;
    const char* t = s->text;
    const u64 last = s->length - need;
    for (u64 i = 0; i <= last; i++) {
        // A blank must come before "var", so a declaration at index 0 is not matched.
        if (t[i] != ' ' && t[i] != '\t' && t[i] != '\n') continue;
        size_t p = static_cast<size_t>(i) + 1;
        if (memcmp(t + p, "var ", 4) != 0) continue;
        p += 4;
        if (memcmp(t + p, name, nameLen) != 0) continue;
        p += nameLen;
        if (memcmp(t + p, " = ", 3) != 0) continue;
        p += 3;
        if (quoted) {
            if (t[p] != '"') continue;
            p++;
        }
        *valueStart = static_cast<u32>(p);
        return 0;
    }
    return 1;
}

// Null for a null or overlong path: 1023 characters pass, 1024 do not. Callers use the result at
// once and do not free it.
const char* normalised(const char* path) {
    if (path == nullptr) return nullptr;
    if (strlen(path) > kMaxPath) {
        wrintf("wString: path too long (%u characters)\r\n", static_cast<unsigned>(strlen(path)));
        return nullptr;
    }
    return Folder_GetFullPath(path);
}

bool pastLimit(u32 start, u32 limit) {
    // Added in 64 bits, so a huge limit gives a late deadline and not a wrapped, early one: start
    // 10 and limit 4294967295 make 4294967305.
    return static_cast<u64>(SystemMonotonic()) >= static_cast<u64>(start) + limit;
}

// Saving and appending share this and differ in mode alone. It returns 0 when all was written, -2
// when the string is null or the file cannot be opened, -3 when a write fails and -4 past the time
// limit. After -3 or -4 the file may hold part of the content.
int writeFile(const wString* s, const char* path, const char* mode, u32 seconds) {
    if (s == nullptr) return -2;
    const char* full = normalised(path);
    if (full == nullptr) return -2;
    FILE* f = fopen(full, mode);
    if (f == nullptr) return -2;
    const u32 start = SystemMonotonic();
    const u32 limit = seconds != 0 ? seconds : kDefaultSeconds;
    size_t done = 0;
    int idle = 0;
    int rc = 0;
    // An empty string skips the loop, so saving it gives an empty file and 0.
    while (done < s->length) {
        // Tested between calls; one fwrite that blocks is not cut short.
        if (pastLimit(start, limit)) {
            rc = -4;
            break;
        }
        size_t n = fwrite(s->text + done, 1, s->length - done, f);
        if (n == 0) {
            if (++idle >= kIdleLimit) {
                rc = -3;
                break;
            }
            continue;
        }
        done += n;
    }
    // Buffered bytes only reach the file here; a failure is a failed write.
    if (fflush(f) != 0 && rc == 0) rc = -3;
    // The stream is closed whatever happened before, and the first error is kept: a timeout stays
    // -4 even if closing fails too.
    if (fclose(f) != 0 && rc == 0) rc = -3;
    if (rc != 0) wrintf("wString: writing %s failed: %i\r\n", full, rc);
    return rc;
}

// out must hold kMaxJoined + 1 bytes. snprintf returns the length it wanted, so a cut-off path is
// noticed and refused. A joined path of 1024 to 2047 characters passes here, but normalised then
// refuses it.
int joinPath(char* out, const char* folder, const char* name) {
    if (folder == nullptr || name == nullptr) return -1;
    int n = snprintf(out, kMaxJoined + 1, "%s/%s", folder, name);
    return (n < 0 || static_cast<size_t>(n) > kMaxJoined) ? -1 : 0;
}

}  // namespace

// Overwrites the fields without reading them, so raw memory is fine, but a string in use must be
// disposed of first or its block and stream are lost. On failure of the allocation the fields are
// already set to an empty string.
int wString_Initialize(wString* s, u32 capacity) {
    if (s == nullptr) return -1;
    if (capacity == 0) capacity = 1;
    if (capacity == UINT32_MAX) return -1;
    setPointer(s, nullptr);
    setLength(s, 0);
    s->capacity = 0;
    // The first capacity is also the unit by which the buffer grows.
    s->step = capacity;
    s->file = nullptr;
    s->encoding = 0;
    auto* p = static_cast<char*>(WAllocator_Calloc(static_cast<size_t>(capacity) + 1));
    if (p == nullptr) return -1;
    setPointer(s, p);
    s->capacity = capacity;
    return 0;
}

// Pointers are nulled, so a second call finds nothing to release. step is kept, so a later append
// allocates a new block.
void wString_Dispose(wString* s) {
    if (s == nullptr) return;
    if (s->file != nullptr) {
        fclose(s->file);
        s->file = nullptr;
    }
    WAllocator_Free(s->text);
    setPointer(s, nullptr);
    setLength(s, 0);
    s->capacity = 0;
}

// Makes room for n more characters after the current length; n is not a total size. 0 when there
// is room, -1 with the string unchanged. After success, pointers taken from text earlier may be
// stale.
int wString_ExtendBuffer(wString* s, u32 n) {
    if (s == nullptr) return -1;
    // Asks for two places beyond n: an empty string of capacity 64 takes 62 characters as it is
    // and grows for 63.
    if (s->text != nullptr && static_cast<u64>(s->capacity) - s->length >= static_cast<u64>(n) + 2) return 0;
    const u32 step = s->step != 0 ? s->step : 1;
    // Whole steps, always more than n: with step 64, n = 10 adds 64 and n = 100 adds 64 * (1 + 1)
    // = 128.
    const u64 increase = n < step ? step : static_cast<u64>(step) * (n / step + 1);
    const u64 capacity = static_cast<u64>(s->capacity) + increase;
    if (capacity >= UINT32_MAX) {
        wrintf("wString_ExtendBuffer: %u more characters do not fit\r\n", n);
        return -1;
    }
    // Zeroed memory supplies the NUL and the clean tail, so copying length bytes is enough.
    auto* p = static_cast<char*>(WAllocator_Calloc(static_cast<size_t>(capacity) + 1));
    if (p == nullptr) return -1;
    if (s->text != nullptr && s->length > 0) memcpy(p, s->text, s->length);
    WAllocator_Free(s->text);
    setPointer(s, p);
    s->capacity = static_cast<u32>(capacity);
    return 0;
}

// A count of 0 asks for strlen, so bytes that may contain NULs need an explicit count. Null bytes
// append nothing and return 0.
int wString_Append(wString* s, const void* bytes, u32 n) {
    if (s == nullptr) return -1;
    if (bytes == nullptr) return 0;
    auto* src = static_cast<const char*>(bytes);
    if (n == 0) {
        size_t len = strlen(src);
        if (len == 0) return 0;
        if (len >= UINT32_MAX) return -1;
        n = static_cast<u32>(len);
    }
    // Appending a piece of itself: the source moves when the buffer grows.
    const bool own = inside(s, src);
    const size_t offset = own ? static_cast<size_t>(src - s->text) : 0;
    if (wString_ExtendBuffer(s, n) != 0) return -1;
    if (own) src = s->text + offset;
    // memmove, because a source within this string may overlap the place written to.
    memmove(s->text + s->length, src, n);
    setLength(s, s->length + n);
    s->text[s->length] = 0;
    return 0;
}

int wString_Put(wString* s, const char* text) { return wString_Append(s, text, 0); }

int wString_Concat(wString* s, const wString* other) {
    // A length of 0 must stop here, since wString_Append would take it as a request to measure the
    // text. Passing the string itself is allowed: "ab" becomes "abab".
    if (other == nullptr || other->text == nullptr || other->length == 0) return 0;
    return wString_Append(s, other->text, other->length);
}

// Keeps block and capacity; the old characters are overwritten with zeros and not merely hidden by
// the length.
int wString_Clear(wString* s) {
    if (s == nullptr) return -1;
    setLength(s, 0);
    zeroTail(s);
    return 0;
}

int wString_Set(wString* s, const char* text) {
    if (s == nullptr) return -1;
    // Null leaves the content as it is, while an empty text clears it.
    if (text == nullptr) return 0;
    size_t n = strlen(text);
    if (n >= UINT32_MAX) return -1;
    return replaceContent(s, text, static_cast<u32>(n));
}

int wString_SetBuffer(wString* s, const void* bytes, u32 n) {
    if (s == nullptr) return -1;
    if (bytes == nullptr) return 0;
    if (n == 0) return wString_Set(s, static_cast<const char*>(bytes));
    return replaceContent(s, static_cast<const char*>(bytes), n);
}

int wString_TrimStart(wString* s, u32 n) {
    if (s == nullptr || s->text == nullptr) return -1;
    // Catches n beyond the content, so the unsigned subtraction below cannot wrap.
    if (n >= s->length) return wString_Clear(s);
    // The ranges overlap. Trimming 2 from "abcdef" moves "cdef" to the front and leaves a stray
    // "ef", which zeroTail removes.
    memmove(s->text, s->text + n, s->length - n);
    setLength(s, s->length - n);
    zeroTail(s);
    return 0;
}

int wString_TrimEnd(wString* s, u32 n) {
    if (s == nullptr || s->text == nullptr) return -1;
    setLength(s, n >= s->length ? 0 : s->length - n);
    zeroTail(s);
    return 0;
}

// Appends the formatted text: a first pass tries the spare room, and if that is too small, the
// count it returns sizes the growth for a second pass. Returns -1 when the buffer cannot grow and
// -2 for a null argument or failed formatting, with the content kept. Arguments must not point
// into this string, whose buffer is written to and may be freed between the passes.
int wString_sprintf(wString* s, const char* format, ...) {
    if (s == nullptr || format == nullptr) return -2;
    const u32 spare = s->text != nullptr ? s->capacity - s->length : 0;
    // With capacity 64 and length 60, room is 3: two characters and a NUL fit the first pass,
    // three make the buffer grow.
    const size_t room = spare >= 1 ? spare - 1 : 0;
    char* at = s->text != nullptr ? s->text + s->length : nullptr;
    va_list args;
    va_list again;
    va_start(args, format);
    // The first vsnprintf uses up args, so the second pass needs its own copy, ended on each way
    // out.
    va_copy(again, args);
    int n = vsnprintf(room > 0 ? at : nullptr, room, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        zeroTail(s);
        return -2;
    }
    if (static_cast<size_t>(n) >= room) {
        if (wString_ExtendBuffer(s, static_cast<u32>(n)) != 0) {
            va_end(again);
            zeroTail(s);
            return -1;
        }
        // The grown buffer holds capacity + 1 bytes, so n characters and the NUL fit.
        int m = vsnprintf(s->text + s->length, static_cast<size_t>(s->capacity - s->length) + 1, format, again);
        // A different count means that an argument changed between the passes. The length has not
        // moved yet, so wiping the tail undoes the write.
        if (m != n) {
            va_end(again);
            zeroTail(s);
            return -2;
        }
    }
    va_end(again);
    setLength(s, s->length + static_cast<u32>(n));
    s->text[s->length] = 0;
    return 0;
}

// Ordering as by strcmp, which stops at the first NUL. A null on either side counts as the empty
// text.
int wString_Compare(const wString* s, const char* text) {
    const char* a = (s != nullptr && s->text != nullptr) ? s->text : "";
    return strcmp(a, text != nullptr ? text : "");
}

// 0 when the string begins with text, ignoring ASCII case; otherwise the 1-based position of the
// first difference. "Content-Length" against "content" gives 0, "abX" against "abc" gives 3. It
// does not order strings.
int wString_CaseCompare(const wString* s, const char* text) {
    if (text == nullptr) return 0;
    const char* a = (s != nullptr && s->text != nullptr) ? s->text : "";
    const size_t n = strlen(text);
    for (size_t i = 0; i < n; i++) {
        // a ends in a NUL, which differs from every character of text: no overread.
        if (lowerAscii(static_cast<unsigned char>(a[i])) != lowerAscii(static_cast<unsigned char>(text[i]))) {
            return static_cast<int>(i + 1);
        }
    }
    return 0;
}

int wString_Contains(const wString* s, const char* text) {
    if (s == nullptr || s->text == nullptr || text == nullptr) return 0;
    return strstr(s->text, text) != nullptr ? 1 : 0;
}

int wString_StartsWith(const wString* s, const char* text) {
    if (s == nullptr || s->text == nullptr || text == nullptr) return 0;
    return strncmp(s->text, text, strlen(text)) == 0 ? 1 : 0;
}

int wString_EndsWith(const wString* s, const char* text) {
    if (s == nullptr || s->text == nullptr || text == nullptr) return 0;
    const size_t m = strlen(text);
    // Works from the length and so sees past embedded NULs, whereas wString_Contains and
    // wString_StartsWith stop at the first one. The size test keeps the start from falling before
    // the text.
    return (m <= s->length && memcmp(s->text + s->length - m, text, m) == 0) ? 1 : 0;
}

int wString_FindChar(const wString* s, char c) {
    if (s == nullptr || s->text == nullptr) return -1;
    // Searches length bytes, so the closing NUL is not found as a match.
    const void* p = memchr(s->text, c, s->length);
    return p == nullptr ? -1 : static_cast<int>(static_cast<const char*>(p) - s->text);
}

// which selects the occurrence: 0 replaces all and returns how many, a positive number counts from
// 1, a negative one means the last; the latter two return the index changed, or -1. For '-' in
// "a-b-c", 0 returns 2, while 2 and -1 both return 3.
int wString_ReplaceChar(wString* s, char from, char to, int which) {
    if (s == nullptr || s->text == nullptr) return which == 0 ? 0 : -1;
    int seen = 0;
    int last = -1;
    for (u32 i = 0; i < s->length; i++) {
        if (s->text[i] != from) continue;
        seen++;
        if (which == 0) {
            s->text[i] = to;
        } else if (which > 0 && seen == which) {
            s->text[i] = to;
            return static_cast<int>(i);
        } else {
            last = static_cast<int>(i);
        }
    }
    if (which == 0) return seen;
    if (which < 0 && last >= 0) {
        s->text[last] = to;
        return last;
    }
    return -1;
}

// Counts the matches, builds the result in a block of exact size, then swaps it in. The string
// stays unchanged until that last step, so both texts may point into it and a failure leaves it
// whole. Returns the number replaced, or -1.
int wString_ReplaceAll(wString* s, const char* oldText, const char* newText) {
    if (s == nullptr || s->text == nullptr || oldText == nullptr) return -1;
    const size_t m = strlen(oldText);
    if (m == 0) return 0;
    if (newText == nullptr) newText = "";
    const size_t k = strlen(newText);
    const char* t = s->text;
    const size_t len = s->length;
    size_t count = 0;
    // Takes matches from left to right without overlap, exactly as the copying loop below does; a
    // difference between the two would break the size computed. "aaa" with "aa" counts 1.
    for (size_t i = 0; i + m <= len;) {
        if (memcmp(t + i, oldText, m) == 0) {
            count++;
            i += m;
        } else {
            i++;
        }
    }
    if (count == 0) return 0;
    // Removed text is subtracted first, which cannot go below zero. Replacing "aa" by "b" in "aaa"
    // gives 3 - 2 + 1 = 2.
    const u64 result = static_cast<u64>(len) - count * m + static_cast<u64>(count) * k;
    if (result >= UINT32_MAX || result >= SIZE_MAX) return -1;
    auto* out = static_cast<char*>(WAllocator_Alloc(static_cast<size_t>(result) + 1));
    if (out == nullptr) return -1;
    size_t w = 0;
    for (size_t i = 0; i < len;) {
        if (i + m <= len && memcmp(t + i, oldText, m) == 0) {
            memcpy(out + w, newText, k);
            w += k;
            i += m;
        } else {
            out[w++] = t[i++];
        }
    }
    int rc = replaceContent(s, out, static_cast<u32>(w));
    WAllocator_Free(out);
    return rc != 0 ? -1 : static_cast<int>(count);
}

int wString_SplitCount(const wString* s, const char* separator) {
    if (s == nullptr || s->text == nullptr || separator == nullptr) return 1;
    const size_t m = strlen(separator);
    if (m == 0) return 1;
    u64 count = 1;
    // Moves one character even after a match, so overlaps count: "aaa" with "aa" gives 3.
    // wString_Split takes this as its number of slots and may fill fewer.
    for (size_t i = 0; i + m <= s->length; i++) {
        if (memcmp(s->text + i, separator, m) == 0) count++;
    }
    return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}

// On success returns the number of pieces and hands over an array the caller owns: dispose of each
// piece, then free the array with WAllocator_Free. Adjacent separators give empty pieces, so
// "a,,b" makes three. An empty string returns 0 but still hands over an array. Failure is -1
// before any piece is made, -2 after.
int wString_Split(const wString* s, const char* separator, wString** out) {
    if (out == nullptr) return -1;
    *out = nullptr;
    if (s == nullptr) return -1;
    const int slots = wString_SplitCount(s, separator);
    if (static_cast<size_t>(slots) > SIZE_MAX / sizeof(wString)) return -1;
    auto* pieces = static_cast<wString*>(WAllocator_Calloc(sizeof(wString) * static_cast<size_t>(slots)));
    if (pieces == nullptr) return -1;
    const size_t m = separator != nullptr ? strlen(separator) : 0;
    const u32 len = s->text != nullptr ? s->length : 0;
    int made = 0;
    auto add = [&](u32 from, u32 n) {
        if (made >= slots || wString_Initialize(&pieces[made], 64) != 0) return false;
        // Counted before the append, so a piece whose append fails is still disposed of in the
        // cleanup.
        made++;
        // An empty piece must not reach wString_Append, which would take 0 as a request to copy
        // everything up to the NUL.
        return n == 0 || wString_Append(&pieces[made - 1], s->text + from, n) == 0;
    };
    u32 start = 0;
    bool ok = true;
    for (u32 i = 0; ok && i < len;) {
        if (i == len - 1) {
            // The last character closes the last piece, even when it is a separator.
            ok = add(start, len - start);
            break;
        }
        if (m > 0 && i + m <= len && memcmp(s->text + i, separator, m) == 0) {
            ok = add(start, i - start);
            i += static_cast<u32>(m);
            start = i;
            continue;
        }
        i++;
    }
    if (!ok) {
        for (int j = 0; j < made; j++) wString_Dispose(&pieces[j]);
        WAllocator_Free(pieces);
        wrintf("wString_Split: a piece could not be made\r\n");
        return -2;
    }
    *out = pieces;
    return made;
}

// Escapes the content for use inside a JSON string, without adding quotes. Bytes from 0x80 up pass
// through, so UTF-8 is kept. Call it once per value: a second call escapes the backslashes of the
// first.
int wString_ToJSONSafe(wString* s) {
    if (s == nullptr || s->text == nullptr) return -1;
    const size_t len = s->length;
    if (len > (SIZE_MAX - 1) / 6) return -1;
    auto* out = static_cast<char*>(WAllocator_Alloc(6 * len + 1));
    if (out == nullptr) return -1;
    static const char hex[] = "0123456789abcdef";
    size_t w = 0;
    for (size_t i = 0; i < len; i++) {
        const auto c = static_cast<unsigned char>(s->text[i]);
        const char* named = nullptr;
        switch (c) {
            case '\b': named = "\\b"; break;
            case '\t': named = "\\t"; break;
            case '\n': named = "\\n"; break;
            case '\f': named = "\\f"; break;
            case '\r': named = "\\r"; break;
            case '"': named = "\\\""; break;
            case '/': named = "\\/"; break;
            case '\\': named = "\\\\"; break;
            default: break;
        }
        if (named != nullptr) {
            out[w++] = named[0];
            out[w++] = named[1];
        } else if (c < 0x20) {
            memcpy(out + w, "\\u00", 4);
            // Byte 0x1F gives the digits '1' and 'f'.
            out[w + 4] = hex[c >> 4];
            out[w + 5] = hex[c & 0x0F];
            w += 6;
        } else {
            out[w++] = static_cast<char>(c);
        }
    }
    int rc = w >= UINT32_MAX ? -1 : replaceContent(s, out, static_cast<u32>(w));
    WAllocator_Free(out);
    return rc;
}

// Filters in place: w never overtakes i, so no byte is overwritten before it is read. Control
// characters, line feeds included, are dropped too. Returns the number of bytes removed, not
// characters.
int wString_RemoveJSONUnsafe(wString* s) {
    if (s == nullptr || s->text == nullptr) return 0;
    auto* t = reinterpret_cast<unsigned char*>(s->text);
    const u32 len = s->length;
    u32 w = 0;
    for (u32 i = 0; i < len;) {
        const unsigned char c = t[i];
        if (c < 0x80) {
            if (jsonSafeAscii(c)) t[w++] = c;
            i++;
            continue;
        }
        // A whole UTF-8 sequence stays or goes together.
        const u32 width = utf8Width(c);
        u32 j = i + 1;
        while (j < len && j - i < width && (t[j] & 0xC0) == 0x80) j++;
        // 0xC3 0xA5 is kept; 0xC3 0xA9 is dropped whole and adds 2 to the result. Stray, cut-off
        // and longer sequences are dropped as well.
        if (width == 2 && j - i == 2 && jsonSafeLetter(c, t[i + 1])) {
            t[w++] = c;
            t[w++] = t[i + 1];
        }
        i = j;
    }
    setLength(s, w);
    zeroTail(s);
    return static_cast<int>(len - w);
}

int wString_AppendAsBase64(wString* s, const void* bytes, u32 n) {
    if (s == nullptr) return -1;
    if (bytes == nullptr || n == 0) return 0;
    const int need = base64_length(n);
    if (need < 0) return -1;
    auto* src = static_cast<const char*>(bytes);
    const bool own = inside(s, src);
    const size_t offset = own ? static_cast<size_t>(src - s->text) : 0;
    if (wString_ExtendBuffer(s, static_cast<u32>(need)) != 0) return -1;
    // The old address may belong to a freed block by now; the offset finds the same bytes in the
    // new one.
    if (own) src = s->text + offset;
    // All that remains of the block, the NUL place included, capped at what an int can carry.
    const u64 room = static_cast<u64>(s->capacity - s->length) + 1;
    int written = base64_encode_s(src, n, s->text + s->length, room > INT_MAX ? INT_MAX : static_cast<int>(room));
    if (written < 0) {
        zeroTail(s);
        return -1;
    }
    setLength(s, s->length + static_cast<u32>(written));
    s->text[s->length] = 0;
    return 0;
}

// Decodes n characters and appends the bytes. A decoder error is returned as the decoder gave it,
// with the content kept; -1 also stands for a buffer that cannot grow.
int wString_AppendBase64(wString* s, const char* text, u32 n) {
    if (s == nullptr) return -1;
    if (text == nullptr || n == 0) return 0;
    // Four characters give three bytes, plus three for an incomplete group: n = 10 gives 10 / 4 *
    // 3 + 3 = 9.
    const u64 most = static_cast<u64>(n) / 4 * 3 + 3;
    if (most >= UINT32_MAX) return -1;
    const bool own = inside(s, text);
    const size_t offset = own ? static_cast<size_t>(text - s->text) : 0;
    if (wString_ExtendBuffer(s, static_cast<u32>(most)) != 0) return -1;
    if (own) text = s->text + offset;
    // Leaves out the last byte of the block, so the NUL written below has a place even when the
    // decoder fills the room.
    const u64 room = static_cast<u64>(s->capacity - s->length);
    int written = base64_decode_s(text, n, s->text + s->length, room > INT_MAX ? INT_MAX : static_cast<int>(room));
    if (written < 0) {
        zeroTail(s);
        return written;
    }
    setLength(s, s->length + static_cast<u32>(written));
    s->text[s->length] = 0;
    return 0;
}

int wString_GetJSStringValue(const wString* s, const char* name, wString* out) {
    u32 start = 0;
    if (out == nullptr || findVar(s, name, true, &start) != 0) return 1;
    for (u32 i = start; i + 1 < s->length; i++) {
        // The value ends at a quote directly followed by a semicolon, so other quotes inside it
        // are kept. Backslash escapes are copied as they stand.
        if (s->text[i] == '"' && s->text[i + 1] == ';') {
            return replaceContent(out, s->text + start, i - start) == 0 ? 0 : 1;
        }
    }
    return 1;
}

// Reads the number from a declaration such as " var n = 42;". Returns 0 with *out set, or 1 with
// *out untouched when the name or the semicolon is missing. Text after the digits is ignored, so
// "12px;" gives 12, and a value without digits gives 0.
int wString_GetJSIntValue(const wString* s, const char* name, int* out) {
    u32 start = 0;
    if (out == nullptr || findVar(s, name, false, &start) != 0) return 1;
    const char* t = s->text;
    u32 end = start;
    while (end < s->length && t[end] != ';') end++;
    if (end >= s->length) return 1;
    // atoi's reading (blanks, sign, digits), saturated instead of overflowing.
    u32 i = start;
    while (i < end && (t[i] == ' ' || (t[i] >= '\t' && t[i] <= '\r'))) i++;
    bool negative = false;
    if (i < end && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    i64 value = 0;
    for (; i < end && t[i] >= '0' && t[i] <= '9'; i++) {
        value = value * 10 + (t[i] - '0');
        // Capped in each round, so no run of digits can overflow 64 bits. The cap is 2147483648,
        // one above INT_MAX, to let a negative number reach INT_MIN; a positive one is cut to
        // INT_MAX below.
        if (value > static_cast<i64>(INT_MAX) + 1) value = static_cast<i64>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    *out = static_cast<int>(value);
    return 0;
}

int wString_toLower(wString* s) {
    if (s == nullptr || s->text == nullptr) return 0;
    return toLowerCase(s->text);
}

int wString_toUpper(wString* s) {
    if (s == nullptr || s->text == nullptr) return 0;
    return toUpperCase(s->text);
}

// Turns single-byte text, read as Latin-1, into UTF-8 in place. 0 when converted, 1 when there is
// no text or the encoding pair is not 1 to 0, -1 when the buffer cannot grow.
int wString_ConvertEncoding(wString* s, u32 target) {
    if (s == nullptr || s->text == nullptr) return 1;
    if (s->encoding != 1 || target != 0) return 1;
    // The first round measures and, if need be, grows the buffer; the second takes the text
    // pointer afresh, since growing may have moved it.
    for (int attempt = 0; attempt < 2; attempt++) {
        auto* t = reinterpret_cast<unsigned char*>(s->text);
        const size_t len = strlen(s->text);
        size_t high = 0;
        for (size_t i = 0; i < len; i++) high += t[i] >= 0x80 ? 1 : 0;
        const size_t result = len + high;
        if (result <= s->capacity) {
            // Backwards, so every byte is read before its place is written.
            size_t w = result;
            t[w] = 0;
            for (size_t r = len; r > 0;) {
                const unsigned char c = t[--r];
                if (c >= 0x80) {
                    // Written from the back, so the low six bits come first: 0xE5 gives 0xA5, then
                    // 0xC3 before it.
                    t[--w] = static_cast<unsigned char>(0x80 | (c & 0x3F));
                    t[--w] = static_cast<unsigned char>(0xC0 | (c >> 6));
                } else {
                    t[--w] = c;
                }
            }
            setLength(s, static_cast<u32>(result));
            // Marked as converted, so a second call cannot encode it twice.
            s->encoding = 0;
            return 0;
        }
        if (attempt > 0 || result + 1 >= UINT32_MAX) break;
        if (wString_ExtendBuffer(s, static_cast<u32>(result + 1)) != 0) return -1;
    }
    return -1;
}

int wString_SaveToFile(const wString* s, const char* path, u32 seconds) {
    // Mode w empties an existing file as it opens, before any byte is written; e closes the
    // descriptor when another program is executed.
    return writeFile(s, path, "w+be", seconds);
}

int wString_AppendToFile(const wString* s, const char* path, u32 seconds) {
    return writeFile(s, path, "a+be", seconds);
}

int wString_SaveToFilename(const wString* s, const char* folder, const char* name, u32 seconds) {
    char path[kMaxJoined + 1];
    if (joinPath(path, folder, name) != 0) return -2;
    return wString_SaveToFile(s, path, seconds);
}

// Returns 0 when the whole file was loaded, -1 when it cannot be opened, -2 when it is empty, too
// large or cannot be prepared, -3 when no more data comes and -4 past the time limit. The old
// content survives a file that cannot be opened or has no usable size; after -3 or -4 the string
// holds what was read so far.
int wString_ReadFromFile(wString* s, const char* path, u32 seconds) {
    if (s == nullptr) return -1;
    const char* full = normalised(path);
    if (full == nullptr) return -1;
    // Read-only: a file the program may not change must still load.
    FILE* f = File_OpenRegularStream(full);
    if (f == nullptr) return -1;
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    if (size <= 0 || static_cast<unsigned long>(size) >= UINT32_MAX - 2) {
        fclose(f);
        return -2;
    }
    const u32 total = static_cast<u32>(size);
    // The whole file replaces the content, so a used wString loads cleanly too.
    wString_Clear(s);
    // Room for the whole file is made once, so the loop can read straight into the buffer without
    // checking again.
    if (wString_ExtendBuffer(s, total) != 0 || fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        return -2;
    }
    const u32 start = SystemMonotonic();
    const u32 limit = seconds != 0 ? seconds : kDefaultSeconds;
    int idle = 0;
    int rc = 0;
    while (s->length < total) {
        if (pastLimit(start, limit)) {
            rc = -4;
            break;
        }
        size_t n = fread(s->text + s->length, 1, total - s->length, f);
        if (n == 0) {
            // End of file also reads as 0 bytes, so a file that shrank after being measured ends
            // here with -3 instead of looping until the deadline.
            if (++idle >= kIdleLimit) {
                rc = -3;
                break;
            }
            continue;
        }
        // Only empty reads in a row count towards the limit.
        idle = 0;
        setLength(s, s->length + static_cast<u32>(n));
    }
    s->text[s->length] = 0;
    fclose(f);
    return rc;
}

int wString_ReadFromFilename(wString* s, const char* folder, const char* name, u32 seconds) {
    char path[kMaxJoined + 1];
    if (joinPath(path, folder, name) != 0) return -1;
    return wString_ReadFromFile(s, path, seconds);
}

// Opens a file for wString_ReadLine; the content is not touched. 1 means that a file is already
// open, and it stays open. The stream belongs to the string until wString_CloseFile or
// wString_Dispose.
int wString_OpenFile(wString* s, const char* path) {
    if (s == nullptr) return -1;
    if (s->file != nullptr) return 1;
    const char* full = normalised(path);
    if (full == nullptr) return -1;
    FILE* f = File_OpenRegularStream(full);
    if (f == nullptr) return -1;
    s->file = f;
    return 0;
}

// Appends the next line without its line end and returns the number of characters added, 0 for an
// empty line. The content is not cleared, so clear it between calls to get single lines. The end
// of the file gives -1 even when an unterminated last line was just appended, so look at the
// content then too. -2 is a read error, -3 no open file, -4 no memory.
int wString_ReadLine(wString* s) {
    if (s == nullptr || s->file == nullptr) return -3;
    int appended = 0;
    for (;;) {
        int c = fgetc(s->file);
        if (c == EOF) {
            if (ferror(s->file)) return -2;
            wrintf("FOUND EOF!\r\n");
            return -1;
        }
        if (c == '\r' || c == '\n') {
            int next = fgetc(s->file);
            const int other = c == '\r' ? '\n' : '\r';
            // CR LF and LF CR each count as one line end. Of two LFs the second is put back, and
            // the next call returns 0 for the empty line.
            if (next != EOF && next != other) ungetc(next, s->file);
            if (next == EOF && ferror(s->file)) return -2;
            return appended;
        }
        const char ch = static_cast<char>(c);
        if (wString_Append(s, &ch, 1) != 0) return -4;
        appended++;
    }
}

int wString_CloseFile(wString* s) {
    if (s == nullptr || s->file == nullptr) return 1;
    fclose(s->file);
    s->file = nullptr;
    return 0;
}

void wString_Print(const wString* s, const char* label, int dump) {
    if (s == nullptr) return;
    const char* t = s->text != nullptr ? s->text : "";
    if (label != nullptr) {
        // %s stops at the first NUL; the dump below goes by the length and shows the bytes behind
        // it.
        wrintf("%s = \"%s\"\r\n", label, t);
    } else {
        wrintf("%s\r\n", t);
    }
    if (dump != 1) return;
    wrintf("---------------wString data(%u/%u)---------------\r\n", s->length, s->capacity);
    // Bytes in lines of 256, well inside one log line.
    char line[256 * 3 + 1];
    for (u32 i = 0; i < s->length;) {
        size_t w = 0;
        for (u32 k = 0; k < 256 && i < s->length; k++, i++) {
            // Three characters a byte make 768 for a full line, which with the NUL is just what
            // line holds. %2X pads with a blank, so 0x0A prints as " A:".
            w += static_cast<size_t>(snprintf(line + w, sizeof(line) - w, "%2X:", static_cast<unsigned char>(s->text[i])));
        }
        wrintf("%s", line);
    }
    wrintf("\r\n------------------------------------------\r\n\r\n");
}
