// URL texts as the HTTP clients split them, their path and query splitting, the
// redaction for log lines and the chunk size lines of chunked bodies. Checked:
// every part of a split URL lies inside its private copy, a port is a port, the
// splitters keep to their room and a chunk size stays below 2^31.
#include <cstdint>

#include "VanuCore/net/SimpleHTTPClient.h"
#include "VanuCore/net/yuarel.h"
#include "fuzz/FuzzKit.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& text) {
    fprintf(stderr, "url: %s: \"%s\"\n", what, text.c_str());
    abort();
}

void Inside(const yuarel& u, const char* part, const std::string& text) {
    if (part == nullptr) return;
    const size_t n = strlen(text.c_str());  // the copy has NULs put into it
    if (part < u.copy || part > u.copy + n) Fail("a part outside the copy", text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return -1;
    const std::string text = FuzzKit_Text(data, size);
    yuarel u;
    if (yuarel_init(&u, text.c_str()) == 0) {
        for (const char* part : {u.scheme, u.username, u.password, u.host, u.path, u.query, u.fragment})
            Inside(u, part, text);
        if (u.port < 0 || u.port > 65535) Fail("a port out of range", text);
        if (u.path != nullptr) {
            std::string path = u.path;
            char* parts[16];
            if (yuarel_split_path(path.data(), parts, 16) > 16) Fail("more path parts than room", text);
        }
        if (u.query != nullptr) {
            std::string query = u.query;
            yuarel_param params[8];
            if (yuarel_parse_query(query.data(), '&', params, 8) > 8) Fail("more query pairs than room", text);
        }
        char shown[256];
        SimpleHTTPClient_RedactURL(text.c_str(), shown, sizeof shown);
        if (memchr(shown, 0, sizeof shown) == nullptr) Fail("a redacted URL without its end", text);
        yuarel_dispose(&u);
    }
    char small[8];
    SimpleHTTPClient_RedactURL(text.c_str(), small, sizeof small);
    u32 chunk = 0;
    if (SimpleHTTPClient_ParseChunkSize(text.c_str(), strlen(text.c_str()), &chunk) == 0 && chunk >= 0x80000000u)
        Fail("a chunk size of 2^31 or more", text);
    return 0;
}
