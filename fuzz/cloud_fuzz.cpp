// The cloud client's "Heartbeat" answer and the endpoint settings it reads from
// the core configuration. Input: one byte that picks the part, then either the
// answer's body as the cloud sends it, or the "services" settings as JSON.
// Checked: the answer asks for the central data exactly when it is version 1 with
// the send flag 1, only a response event counts, and the settings leave a host,
// port and key server that the client would accept.
#include <jansson.h>

#include <cstdint>

#include "VanuCore/cloud/Auth_Client.h"
#include "VanuCore/cloud/CloudClient.h"
#include "VanuCore/net/TLSClient.h"
#include "fuzz/FuzzKit.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "cloud: %s\n", what);
    abort();
}

void Heartbeat(u8 event, const Bytes& answerBody) {
    CloudClient client;
    memset(&client, 0, sizeof client);
    Bytes body = answerBody;
    ComMessage answer;
    ComMessage_Clear(&answer);
    FuzzKit_ReadBuffer(&answer.buffer, &body);
    const u32 kind = event % 4 == 0 ? ComMessage_Event_REMOVED : ComMessage_Event_RESPONSE;
    if (VanuCentralHeartbeat_Callback(&client, kind, nullptr, &answer, 0) != 0) Fail("the callback answered non-zero");
    const bool asked = kind == ComMessage_Event_RESPONSE && body.size() >= 3 && body[0] == CloudClient_WireVersion &&
                       body[2] == 1;
    if ((client.sendData == 1) != asked) Fail(asked ? "the data was asked for and not sent" : "data sent unasked");
    if (answer.buffer.unread > body.size()) Fail("the answer's read position left its body");
}

bool HostShape(const char* host) {
    const size_t n = strlen(host);
    if (n == 0 || n > static_cast<size_t>(CloudClient_HostMax)) return false;
    for (size_t i = 0; i < n; i++) {
        const char c = host[i];
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
    }
    return true;
}

void Settings(const std::string& text) {
    json_t* config = json_loads(text.c_str(), JSON_DECODE_ANY, nullptr);
    CloudClient_ReadSettings(config);
    json_decref(config);
    if (!HostShape(CloudClient_GetHost())) Fail("a cloud host the client refuses");
    if (CloudClient_GetPort() < 1 || CloudClient_GetPort() > 65535) Fail("a cloud port outside 1..65535");
    const char* keyServer = Auth_Client_GetKeyServer();
    if (strncmp(keyServer, "https://", 8) != 0 || strlen(keyServer) > AUTH_CLIENT_KEY_SERVER_MAX)
        Fail("a key server that is not an https URL");
    const char* bundle = TLSClient_GetDefaultCABundle();
    if (bundle == nullptr || bundle[0] != '/' || strlen(bundle) > 255) Fail("a CA bundle that is not an absolute path");
    for (const char* p = keyServer; *p != '\0'; p++)
        if (static_cast<unsigned char>(*p) <= 0x20 || *p == 0x7f) Fail("a blank or control character in the key server");
    // Back to the defaults: every execution starts from the same settings.
    CloudClient_SetEndpoint(CloudClient_DefaultHost, CloudClient_DefaultPort);
    Auth_Client_SetKeyServer(AUTH_CLIENT_DEFAULT_KEY_SERVER);
    TLSClient_SetDefaultCABundle(TLSClient_DefaultCABundle);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return -1;
    FuzzKit_Reader in(data, size);
    const u8 pick = in.U8();
    if (pick & 0x80) {
        Settings(FuzzKit_Text(data + in.at, in.Left()));
    } else {
        Heartbeat(pick, in.Rest());
    }
    return 0;
}
