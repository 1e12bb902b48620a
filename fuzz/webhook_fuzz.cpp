// Requests to the web-hook handler: a flags byte (bit 0: the server has a token),
// then a request head up to its blank line, then the body (a PUT's JSON). The head
// goes through the server's parser, the request to the handler over two devices
// of the model "webhook". Checked: every request gets one answer whose body is
// JSON of its Content-Length, an error object unless the status is 200, and a
// request without the token never gets 200 when one is set.
#include <jansson.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "VanuCore/data/WebHookVAPP.h"
#include "VanuCore/net/SimpleHTTPServer.h"
#include "VanuCore/virtual/VirtualManager.h"
#include "fuzz/FuzzKit.h"

namespace {

WebHookVAPP g_App{};

[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "webhook: %s\n", what);
    abort();
}

void AddDevice(const char* name, const char* data) {
    json_t* json = json_pack("{s:s, s:o}", "name", name, "data", json_loads(data, 0, nullptr));
    VirtualDevice* device = nullptr;
    if (VirtualManager_CreateDevice("webhook", json, &device) != 0) abort();
    json_decref(json);
}

void SetUp() {
    if (!FuzzKit_StartOnce()) return;
    FuzzKit_Worker();
    g_VirtualPoint_Log = nullptr;
    if (VirtualManager_Initialize() < 0) abort();
    LinkedList_Initialize(&g_App.devices);
    g_App.model = VirtualManager_RegisterModel(&g_App, "device", "webhook", "WebHook Device");
    if (g_App.model == nullptr) abort();
    g_App.model->create = WebHook_Create;
    g_App.model->get = WebHook_Get;
    g_App.model->destroy = WebHook_Destroy;
    g_WebHookVAPP = &g_App;
    AddDevice("Heater", R"J({"points":[{"name":"temp","direction":0,"value":"FLOAT(20.0)","unit":"C"},)J"
                        R"J({"name":"on","type":9,"value":"BOOL(0)"},{"name":"text","type":12,"value":"STRING(x)"}]})J");
    AddDevice("Living Room", R"J({"points":[{"name":"set point","type":7,"value":"I32(1)"}]})J");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 16384) return -1;
    SetUp();
    const bool token = (data[0] & 1) != 0;
    snprintf(g_App.token, sizeof g_App.token, "%s", token ? "fuzz-token" : "");
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t headEnd = input.find("\r\n\r\n");
    if (headEnd == std::string::npos || headEnd + 4 > SimpleHTTPServer_MaxHead) return -1;
    std::string head = input.substr(0, headEnd + 4);
    std::string body = input.substr(headEnd + 4);
    if (body.size() > SimpleHTTPServer_MaxBody) body.resize(SimpleHTTPServer_MaxBody);

    SimpleHTTPServerRequest request{};
    if (SimpleHTTPServer_ParseHead(head.data(), &request) != 0) return 0;
    memcpy(request.body, body.data(), body.size());
    request.body[body.size()] = 0;
    request.body_length = static_cast<int>(body.size());
    const bool authorized = request.authorization_cut == 0 && strcmp(request.authorization, "Bearer fuzz-token") == 0;

    Buffer out;
    if (Buffer_Allocate(&out, 512, 1) != 0) abort();
    Buffer_SetExandSize(&out, 4096);
    SimpleHTTPServerConnection conn{};
    conn.pending = &out;
    WebHook_HTTPHandler(&request, &conn, &g_App);
    const std::string reply(reinterpret_cast<const char*>(out.readPtr), out.unread);
    Buffer_Free(&out);

    if (reply.compare(0, 9, "HTTP/1.1 ") != 0) Fail("no status line");
    const int status = atoi(reply.c_str() + 9);
    const size_t end = reply.find("\r\n\r\n");
    const size_t at = reply.find("Content-Length: ");
    if (end == std::string::npos || at == std::string::npos || at > end) Fail("no head");
    const std::string answer = reply.substr(end + 4);
    if (strtoul(reply.c_str() + at + 16, nullptr, 10) != answer.size()) Fail("the body is not its Content-Length");
    json_t* doc = json_loadb(answer.data(), answer.size(), JSON_DECODE_ANY, nullptr);
    if (doc == nullptr) Fail("the body is not JSON");
    if (status != 200 && json_integer_value(json_object_get(doc, "error")) != status) Fail("an error without its object");
    json_decref(doc);
    if (token && !authorized && status != 401) Fail("served without the token");
    // The points keep their types whatever is written.
    VirtualDevice* heater = WebHook_FindDeviceByName("Heater");
    VirtualPoint* temp = nullptr;
    if (heater == nullptr || VirtualDevice_GetPoint(heater, "temp", &temp) != 0 ||
        temp->current.type != ComValue_Type_FLOAT)
        Fail("a point changed its type");
    return 0;
}
