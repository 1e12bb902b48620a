/*
 * Copies the URL without trailing slashes, has yuarel split the copy, and accepts only https with
 * a host and no user name, query or fragment.
 */
#include "VanuCore/net/HTTPSBaseURL.h"

#include <cstring>

#include "VanuCore/Libs/StringHelper.h"
#include "VanuCore/net/yuarel.h"

int HTTPSBaseURL_Check(const char* url, char* out, size_t size) {
    if (url == nullptr || out == nullptr || size == 0) return -1;
    size_t length = strlen(url);
    while (length > 0 && url[length - 1] == '/') length--;
    // A size of 9 allows 8 characters plus the zero; "///" ends here with length 0.
    if (length == 0 || length > size - 1) return -1;
    memcpy(out, url, length);
    out[length] = '\0';
    yuarel parts;
    const int rc = yuarel_init(&parts, out);
    const bool ok = rc == 0 && parts.scheme != nullptr && strcmpi(parts.scheme, "https") == 0 &&
                    parts.host != nullptr && parts.host[0] != '\0' && parts.username == nullptr &&
                    parts.query == nullptr && parts.fragment == nullptr;
    if (rc == 0) yuarel_dispose(&parts);
    return ok ? 0 : -2;
}
