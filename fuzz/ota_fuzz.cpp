// The update module's inputs from outside: the firmware service's version list,
// the body of a "start" (and the other methods) from the service session, and the
// firmware service URL setting. Input: one byte that picks the part, then
//   0: the target version (4 bytes) and the version list reply,
//   1: flags (bit 0 validated peer, bit 1 decrypted), the configured channel, a NUL,
//      the method, a NUL, and the body as JSON,
//   2: the URL setting.
// Checked: a chosen version is the target (or, for 0, one above the running build)
// with a digest that is not zero and that the list gives for it; a start reaches
// the start slot only from a validated, decrypted message, with the digest of its
// body, a URL under the base URL and a plain channel, and it stores its version;
// every answer has data; an accepted URL setting is https, an refused one changes
// nothing.
#include <jansson.h>
#include <strings.h>

#include <climits>
#include <cstdint>

#include "VanuCore/Libs/Hex.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/net/OTA.h"
#include "fuzz/FuzzKit.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "ota: %s\n", what);
    abort();
}

struct Started {
    int calls = 0;
    std::string url;
    u8 md5[16] = {0};
} s_started;

int StartSlot(const char* url, const u8 md5[16]) {
    s_started.calls++;
    s_started.url = url;
    memcpy(s_started.md5, md5, 16);
    return 0;
}

bool Zero(const u8 md5[16]) {
    for (int i = 0; i < 16; i++)
        if (md5[i] != 0) return false;
    return true;
}

// The digest a list entry or a body gives as 32 hex digits, when it is one.
bool Digest(const json_t* hash, u8 out[16]) {
    if (!json_is_string(hash) || json_string_length(hash) != 32) return false;
    const char* text = json_string_value(hash);
    for (int i = 0; i < 32; i++)
        if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
    return hex_parse(text, 32, out, 16) == 16;
}

bool ListGives(const json_t* doc, int version, const u8 md5[16]) {
    const json_t* list = json_object_get(doc, "list");
    for (size_t i = 0; i < json_array_size(list); i++) {
        const json_t* entry = json_array_get(list, i);
        const json_t* name = json_object_get(entry, "name");
        if (!json_is_string(name)) continue;
        const char* p = json_string_value(name);
        while (*p == ' ' || *p == '\t') p++;
        if (!isdigit(static_cast<unsigned char>(*p))) continue;
        long long v = 0;
        while (isdigit(static_cast<unsigned char>(*p)) && v <= INT_MAX) v = v * 10 + (*p++ - '0');
        u8 digest[16];
        if (v == version && Digest(json_object_get(entry, "hash"), digest) && memcmp(digest, md5, 16) == 0) return true;
    }
    return false;
}

void Choose(FuzzKit_Reader& in) {
    const int target = static_cast<int>(in.U32());
    const Bytes reply = in.Rest();
    int version = -1;
    u8 md5[16] = {0};
    const int rc = OTA_ChooseVersion(reinterpret_cast<const char*>(reply.data()), reply.size(), target, &version, md5);
    json_t* doc = json_loadb(reinterpret_cast<const char*>(reply.data()), reply.size(), 0, nullptr);
    if ((rc == -1) != (doc == nullptr)) Fail("the reply's JSON read differently");
    if (rc == 1) {
        if (Zero(md5)) Fail("a chosen version without a digest");
        if (target != 0 && (version != target || target == OTA_RunningVersion)) Fail("a version other than the target");
        if (target == 0 && (version <= OTA_RunningVersion)) Fail("the newest is not above the running build");
        if (!ListGives(doc, version, md5)) Fail("a version and digest the list does not give");
    }
    json_decref(doc);
}

void Message(FuzzKit_Reader& in) {
    const u8 flags = in.U8();
    const std::string channel = in.Text();
    const std::string method = in.Text();
    const Bytes rest = in.Rest();
    json_decref(g_VanuCore.config);
    g_VanuCore.config = json_pack("{s:{s:i, s:s%}}", "firmware", "version", OTA_RunningVersion, "channel",
                                  channel.data(), channel.size());
    if (g_VanuCore.config == nullptr) g_VanuCore.config = json_object();
    g_OTA->busy = 0;
    g_OTA->downloading = 0;
    s_started = Started();

    ComMessage message;
    ComMessage_Clear(&message);
    if (ComMessage_SetMethodString(&message, method.c_str()) != 0) return;
    const bool validated = (flags & 1) != 0;
    const bool decrypted = (flags & 2) != 0;
    message.cryptography.AES_Decrypted = decrypted ? 1 : 0;
    if (validated) {
        message.cryptography.RSA_Validated = 1;
        ComValue_Parse("UUID(6b2d8f3c-4e15-4a72-8f9b-1c2d3e4f5a6b)", &message.src);
        memcpy(message.signer, message.src.value.uuid, 16);
    }
    json_t* body = json_loadb(reinterpret_cast<const char*>(rest.data()), rest.size(), JSON_DECODE_ANY, nullptr);
    json_t* out = nullptr;
    const int rc = OTA_JSONMessageReceived(nullptr, &message, body, &out, 0);
    if (decrypted && message.method.type == ComValue_Type_STRING && out == nullptr) Fail("an answer without data");
    if (s_started.calls > 0) {
        if (!validated || !decrypted) Fail("a start from a peer that is not validated");
        if (method != "start" || rc != 0) Fail("the start slot ran for a refused start");
        u8 md5[16];
        if (!Digest(json_object_get(body, "hash"), md5) || memcmp(md5, s_started.md5, 16) != 0 || Zero(md5))
            Fail("the start slot got another digest than the body's");
        const std::string base = std::string(OTA_GetBaseURL()) + "/devices/";
        if (s_started.url.compare(0, base.size(), base) != 0) Fail("an image URL outside the base URL");
        const json_t* held = json_object_get(json_object_get(g_VanuCore.config, "firmware"), "channel");
        const std::string used = json_is_string(held) ? json_string_value(held) : OTA_DefaultChannel;
        if (used.empty() || used[0] == '.' || used.find_first_of("/\\?#%") != std::string::npos ||
            s_started.url.find("/" + used + "/") == std::string::npos)
            Fail("an image URL with a channel that is not a plain name");
        const json_t* stored = json_object_get(json_object_get(g_VanuCore.config, "firmware"), "version");
        if (!json_is_integer(stored) || json_integer_value(stored) != g_OTA->targetVersion)
            Fail("the started version was not stored");
    } else if (method == "start" && rc == 0) {
        Fail("a start answered 0 without starting");
    }
    json_decref(out);
    json_decref(body);
}

void BaseURL(const std::string& url) {
    const std::string before = OTA_GetBaseURL();
    const int rc = OTA_SetBaseURL(url.c_str());
    const std::string after = OTA_GetBaseURL();
    if (rc != 0) {
        if (after != before) Fail("a refused URL changed the setting");
        return;
    }
    if (strncasecmp(after.c_str(), "https://", 8) != 0) Fail("an accepted URL that is not https");
    if (after.size() > OTA_BaseURLMax || after.back() == '/') Fail("an accepted URL too long or with its slash");
    for (char c : after)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '?' || c == '#')
            Fail("an accepted URL with a blank, control, query or fragment character");
    OTA_SetBaseURL(OTA_DefaultBaseURL);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Start();
    FuzzKit_Worker();
    VanuCore_ReadConfig(nullptr);
    if (OTA_Initialize(nullptr) != 0) abort();
    g_OTA->start = StartSlot;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return -1;
    FuzzKit_Reader in(data, size);
    switch (in.U8() % 3) {
        case 0: Choose(in); break;
        case 1: Message(in); break;
        default: BaseURL(FuzzKit_Text(data + in.at, in.Left())); break;
    }
    return 0;
}
