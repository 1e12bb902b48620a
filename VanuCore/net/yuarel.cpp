/*
 * Cuts a URL into scheme, credentials, host, port, path, query and fragment by writing NULs into a
 * text and pointing at the pieces. yuarel_init makes a heap copy, lets yuarel_parse cut it and
 * fills in the default port; the pieces live until yuarel_dispose frees that copy. The path and
 * query splitters then cut those pieces further in the same way, so each piece can be split only
 * once.
 */
#include "VanuCore/net/yuarel.h"

#include <cstring>

#include "VanuCore/Libs/StringHelper.h"
#include "VanuCore/Libs/WAllocator.h"

namespace {

// Control characters, DEL and spaces never belong in a URL; letting them through
// would allow header injection into the request line.
bool HasForbiddenCharacter(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (*p <= 0x20 || *p == 0x7F) return true;
    }
    return false;
}

// Decimal port of 1 to 65535 spanning [begin, end): the value, or -1.
int ParsePort(const char* begin, const char* end) {
    if (begin >= end) return -1;
    long value = 0;
    for (const char* p = begin; p < end; ++p) {
        if (*p < '0' || *p > '9') return -1;
        value = value * 10 + (*p - '0');
        // Checking after each digit keeps value at 655359 or less, so a long digit string cannot
        // overflow; "65536" stops here.
        if (value > 65535) return -1;
    }
    return value == 0 ? -1 : static_cast<int>(value);
}

}  // namespace

int yuarel_init(yuarel* url, const char* text) {
    if (url == nullptr || text == nullptr) return -1;
    // Zeroed before the later checks, so a failure leaves no stale pointers. A copy still held
    // from an earlier call is forgotten here, so dispose of it first.
    memset(url, 0, sizeof(*url));
    if (strlen(text) < 9) return -2;
    if (HasForbiddenCharacter(text)) return -4;
    url->copy = strdup_(text);
    if (url->copy == nullptr) return -3;
    if (yuarel_parse(url, url->copy) != 0) {
        yuarel_dispose(url);
        return -4;
    }
    if (url->port == 0) url->port = (url->scheme != nullptr && strcmpi(url->scheme, "https") == 0) ? 443 : 80;
    return 0;
}

void yuarel_dispose(yuarel* url) {
    if (url == nullptr) return;
    WAllocator_Free(url->copy);
    memset(url, 0, sizeof(*url));
}

int yuarel_parse(yuarel* url, char* text) {
    if (url == nullptr || text == nullptr) return -1;
    // The fragment is cut first, then the query, so "?" after "#" stays in the fragment and "/",
    // ":" or "@" in either is not taken for structure. Absent parts are not written, so the struct
    // must come in zeroed.
    char* hash = strchr(text, '#');
    if (hash != nullptr) {
        *hash = 0;
        url->fragment = hash + 1;
    }
    char* question = strchr(text, '?');
    if (question != nullptr) {
        *question = 0;
        url->query = question + 1;
    }
    if (*text == '/') {
        url->path = text + 1;
        return 0;
    }
    char* colon = strchr(text, ':');
    if (colon == nullptr || colon == text || strncmp(colon, "://", 3) != 0 || colon[3] == 0) return -1;
    *colon = 0;
    url->scheme = text;
    char* authority = colon + 3;
    char* slash = strchr(authority, '/');
    if (slash != nullptr) {
        *slash = 0;
        url->path = slash + 1;
    }
    char* at = strchr(authority, '@');
    if (at != nullptr) {
        if (at == authority) return -1;
        *at = 0;
        // "@" is already a NUL, so this finds only a colon inside the credentials; "u:p:q@h" gives
        // the password "p:q".
        char* split = strchr(authority, ':');
        if (split == nullptr) return -1;
        *split = 0;
        url->username = authority;
        url->password = split + 1;
        authority = at + 1;
    }
    // A second '@' would leave one in the host: other parsers take the last one
    // as the end of the credentials and reach another server than this split names.
    if (*authority == 0 || *authority == ':' || strchr(authority, '@') != nullptr) return -1;
    url->host = authority;
    char* portColon = strchr(authority, ':');
    if (portColon != nullptr) {
        *portColon = 0;
        int port = ParsePort(portColon + 1, portColon + 1 + strlen(portColon + 1));
        if (port < 0) return -1;
        url->port = port;
    }
    return 0;
}

int yuarel_split_path(char* path, char** parts, int max) {
    if (path == nullptr || *path == 0 || parts == nullptr) return -1;
    int count = 0;
    char* p = path;
    // With max 2, "a//b/c" gives "a" and "b"; the loop stops on the slash after "b" and "c" is
    // dropped.
    while (*p != 0 && count < max) {
        while (*p == '/') *p++ = 0;
        if (*p == 0) break;
        parts[count++] = p;
        while (*p != 0 && *p != '/') ++p;
    }
    // Cut the last segment off whatever follows it.
    if (*p == '/') *p = 0;
    return count;
}

int yuarel_parse_query(char* query, char delimiter, yuarel_param* params, int max) {
    if (query == nullptr || *query == 0 || params == nullptr) return -1;
    int count = 0;
    char* p = query;
    while (p != nullptr && count < max) {
        char* next = strchr(p, delimiter);
        // Cutting the pair off first keeps the search for "=" inside it. "a=1&&b" with "&" gives
        // three pairs, the middle one with an empty key.
        if (next != nullptr) *next++ = 0;
        params[count].key = p;
        char* eq = strchr(p, '=');
        if (eq != nullptr) {
            *eq = 0;
            params[count].val = eq + 1;
        } else {
            params[count].val = nullptr;
        }
        ++count;
        p = next;
    }
    return count;
}
