// The file-transfer client's inputs from outside: the service's answer to "req"
// and the transfer URL it names, which becomes the upload URL. Input: one byte
// that picks the part, then the answer's body, or a transfer URL and the write key
// (its last 16 bytes). Checked: a granted answer gives a URL of at most
// dromClientFile_URLMax characters, without blanks or control characters, that
// the upload takes; an upload URL splits again into the transfer URL's scheme,
// host, port and path, with only the key as its query.
#include <strings.h>

#include <cstdint>

#include "VanuCore/cloud/dromClient.h"
#include "VanuCore/net/yuarel.h"
#include "fuzz/FuzzKit.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& text) {
    fprintf(stderr, "drom: %s: \"%s\"\n", what, text.c_str());
    abort();
}

void Plain(const char* what, const std::string& url) {
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) Fail(what, url);
}

std::string Or(const char* text) { return text != nullptr ? text : ""; }

// The upload URL of a transfer URL, checked against the transfer URL's parts.
void Upload(const std::string& transfer, const u8 key[16]) {
    char out[dromClientFile_URLMax + 64];
    if (dromClientFile_UploadURL(transfer.c_str(), key, out, sizeof out) != 0) return;
    const std::string upload = out;
    Plain("an upload URL with a blank or control character", upload);
    yuarel a;
    yuarel b;
    if (yuarel_init(&a, transfer.c_str()) != 0) Fail("an upload URL from a transfer URL that does not split", transfer);
    if (yuarel_init(&b, upload.c_str()) != 0) Fail("an upload URL that does not split", upload);
    char hex[33];
    for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", key[i]);
    const int defaultPort = strcasecmp(a.scheme, "https") == 0 ? 443 : 80;
    const int portA = a.port != 0 ? a.port : defaultPort;
    const int portB = b.port != 0 ? b.port : defaultPort;
    if (Or(a.scheme) != Or(b.scheme) || Or(a.host) != Or(b.host) || portA != portB) Fail("another server", upload);
    if (Or(a.path) != Or(b.path)) Fail("another path", upload);
    if (Or(b.query) != std::string("key=") + hex || b.fragment != nullptr || b.username != nullptr)
        Fail("a query other than the key", upload);
    yuarel_dispose(&a);
    yuarel_dispose(&b);
}

void Answer(const Bytes& body) {
    char url[dromClientFile_URLMax + 1];
    memset(url, 0x55, sizeof url);
    u8 readKey[16];
    u8 writeKey[16];
    int code = 99;
    const int rc = dromClientFile_ParseAnswer(body.data(), static_cast<u32>(body.size()), url, readKey, writeKey, &code);
    if (rc < 0) return;
    if (memchr(url, 0, sizeof url) == nullptr) Fail("a URL without its end", "");
    const std::string text = url;
    Plain("a granted URL with a blank or control character", text);
    if (rc != code) Fail("a result other than the server's code", text);
    const u8 zero[16] = {0};
    char out[dromClientFile_URLMax + 64];
    if (dromClientFile_UploadURL(text.c_str(), zero, out, sizeof out) != 0) Fail("a granted URL the upload refuses", text);
    if (rc == 0) Upload(text, writeKey);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return -1;
    FuzzKit_Reader in(data, size);
    const u8 pick = in.U8();
    if (pick & 1) {
        u8 key[16] = {0};
        const size_t n = in.Left() >= 16 ? in.Left() - 16 : in.Left();
        const std::string transfer = FuzzKit_Text(data + in.at, n);
        in.at += n;
        const Bytes k = in.Rest();
        if (!k.empty()) memcpy(key, k.data(), k.size() < 16 ? k.size() : 16);
        Upload(transfer, key);
    } else {
        Answer(in.Rest());
    }
    return 0;
}
