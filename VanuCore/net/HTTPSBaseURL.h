// HTTPSBaseURL: the check every configured service base URL passes: https, a host,
// no credentials, query or fragment; trailing "/" dropped, so paths append to it.
#pragma once
#include <cstddef>

// 0 with the base in out; -1 null, empty or longer than size - 1 characters; -2 not
// such a URL (out then holds the text that was checked, cut to size).
int HTTPSBaseURL_Check(const char* url, char* out, size_t size);
