// Logic application documents as the point model hands them over: the input is the
// JSON text of a document. It is built as a top-level application and, when that
// succeeds, again as a page of it (the page takes the document's top level); both
// run a few passes over two pulses on the manual clock, with the test block types
// (constant, adder, counter with storage) registered, and are disposed again.
// Checked on the way: a built application holds no more blocks than its document
// lists and a storage file left in place parses.
#include <jansson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "VanuCore/Libs/Folder.h"
#include "VanuCore/logics/Logics.h"
#include "VanuCore/logics/LogicsApp.h"
#include "fuzz/FuzzKit.h"
#include "tests/logics/TestBlocks.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "logicdoc: %s\n", what);
    abort();
}

Logics* Module() {
    static Logics module;
    static bool ready = false;
    if (ready) return &module;
    FuzzKit_Start();
    FuzzKit_Worker();
    logics_test::RegisterTestTypes();
    if (Folder_CreateRecursive("Logics/storage") != 0) Fail("no storage folder");
    module.root = "Logics";
    if (wString_Initialize(&module.path, 64) != 0 || wString_Set(&module.path, "Logics/storage") != 0) Fail("memory");
    LinkedList_Initialize(&module.applications);
    ready = true;
    return &module;
}

size_t Listed(const json_t* doc) {
    const json_t* file = json_object_get(doc, "file");
    return json_array_size(json_object_get(json_is_object(file) ? file : doc, "block"));
}

void Run(LogicsApp* app) {
    for (u64 t = 0; t < 6; t++) LogicsApp_Pass(app, 100000 + t * 400);
}

void CheckStorage() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("Logics/storage", ec)) {
        if (entry.path().extension() != ".json") continue;
        json_t* value = json_load_file(entry.path().c_str(), 0, nullptr);
        if (!json_is_object(value)) Fail("a storage file left in place does not parse");
        json_decref(value);
        std::filesystem::remove(entry.path(), ec);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Logics* module = Module();
    FuzzKit_ResetClock();
    json_t* doc = json_loadb(reinterpret_cast<const char*>(data), size, 0, nullptr);
    if (doc == nullptr) return 0;
    LogicsApp* app = nullptr;
    if (LogicsApp_Initialize(module, nullptr, doc, nullptr, nullptr, &app) == 0) {
        if (static_cast<size_t>(app->blocks.count) > Listed(doc)) Fail("more blocks than the document lists");
        Run(app);
        LogicsApp* page = nullptr;
        if (LogicsApp_Initialize(module, nullptr, doc, app, "Page", &page) == 0) {
            LogicsApp_Work(page, 100.0, 1);
            LogicsApp_Work(page, 100.5, -1);
            LogicsApp_Dispose(page);
        }
        LogicsApp_Dispose(app);
    }
    json_decref(doc);
    StateMachineWorker_Work();  // frees the deleted tasks
    CheckStorage();
    return 0;
}
