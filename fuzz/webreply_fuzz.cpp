// Replies of the weather service and the booking server as the blocks receive
// them: the first byte picks the block (even weather, odd booking), the rest is
// the reply body. Each reply is applied to a block of a running application,
// which then gets a pulse.
#include <jansson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "VanuCore/Libs/Folder.h"
#include "VanuCore/logics/Logics.h"
#include "VanuCore/logics/LogicsApp.h"
#include "VanuCore/logics/blocks/WebBlocks.h"
#include "fuzz/FuzzKit.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "webreply: %s\n", what);
    abort();
}

LogicsApp* TheApp() {
    static Logics module;
    static LogicsApp* app = nullptr;
    if (app != nullptr) return app;
    FuzzKit_Start();
    FuzzKit_Worker();
    if (Folder_CreateRecursive("Logics/storage") != 0) Fail("no storage folder");
    module.root = "Logics";
    if (wString_Initialize(&module.path, 64) != 0 || wString_Set(&module.path, "Logics/storage") != 0) Fail("memory");
    LinkedList_Initialize(&module.applications);
    // Port 0: the booking block never sends anything itself.
    const char doc[] =
        R"({"version":3,"file":{"uuid":"11111111-2222-4333-8444-555555555555","name":"Main","block":[)"
        R"({"id":1,"type":1601,"uuid":"00000000-0000-4000-8000-000000000001"},)"
        R"({"id":2,"type":608,"uuid":"00000000-0000-4000-8000-000000000002","constant":{"Port":0,"UUID":"x"}}]}})";
    json_t* json = json_loads(doc, 0, nullptr);
    if (LogicsApp_Initialize(&module, nullptr, json, nullptr, nullptr, &app) != 0) Fail("no application");
    json_decref(json);
    return app;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TheApp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 70000) return -1;
    LogicsApp* app = TheApp();
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0)
        Logics_Weather_ApplyReply(LogicsApp_GetBlock(app, 1)->instance, body.c_str(), 0);
    else
        Logics_ZLKBokning_ApplyReply(LogicsApp_GetBlock(app, 2)->instance, body.data(), body.size());
    static u64 now = 100000;
    now += 1000;
    LogicsApp_Pass(app, now);
    return 0;
}
