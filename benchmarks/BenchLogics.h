// What the logic block benchmarks share beside BenchProcess.h: a logic module record in
// a fresh working folder that builds applications from document texts, and the block
// and document texts themselves.
#pragma once
#include <benchmark/benchmark.h>
#include <jansson.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "VanuCore/Libs/Folder.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/logics/Logics.h"
#include "VanuCore/logics/LogicsApp.h"
#include "benchmarks/BenchFolder.h"
#include "benchmarks/BenchProcess.h"

// A block object: id, type, uuid from the id, then the extra members' text.
inline std::string BenchLogics_Block(int id, u32 type, const std::string& extra = "") {
    char head[160];
    snprintf(head, sizeof(head), "{\"id\":%d,\"type\":%u,\"uuid\":\"00000000-0000-4000-8000-%012d\"", id,
             static_cast<unsigned>(type), id);
    std::string text = head;
    if (!extra.empty()) text.append(",").append(extra);
    return text.append("}");
}

// A top-level document of application number app; fileExtra goes into "file".
inline std::string BenchLogics_Document(int app, const std::string& blocks, const std::string& fileExtra = "") {
    char head[120];
    snprintf(head, sizeof(head), "{\"version\":3,\"file\":{\"uuid\":\"11111111-2222-4333-8444-%012d\"", app);
    return std::string(head).append(fileExtra).append(",\"block\":[").append(blocks).append("]}}");
}

// A module record in a fresh working folder with the log silenced while applications
// are built; Build returns false when one failed.
struct LogicsBench {
    explicit LogicsBench(const char* name, bool withWorker = false) : folder(name), worker(withWorker) {
        if (worker && StateMachineWorker_Initialize() != 0) return;
        QuietLog quiet;
        Folder_CreateRecursive("Logics/storage");
        memset(&module, 0, sizeof(module));
        module.root = "Logics";
        wString_Initialize(&module.path, 64);
        wString_Set(&module.path, "Logics/storage");
        LinkedList_Initialize(&module.applications);
        ok = folder.ok;
    }
    ~LogicsBench() {
        QuietLog quiet;
        for (LogicsApp* app : apps) LogicsApp_Dispose(app);
        wString_Dispose(&module.path);
        LinkedList_Dispose(&module.applications);
        if (worker) StateMachineWorker_Dispose();
    }
    LogicsBench(const LogicsBench&) = delete;
    LogicsBench& operator=(const LogicsBench&) = delete;
    // Builds one application per document; heapBytes is what they hold together.
    bool Build(const std::vector<std::string>& documents) {
        std::vector<json_t*> docs;
        for (const std::string& text : documents) docs.push_back(json_loads(text.c_str(), 0, nullptr));
        QuietLog quiet;
        bool built = ok;
        const size_t before = HeapInUse();
        for (json_t* doc : docs) {
            LogicsApp* app = nullptr;
            if (built && doc != nullptr && LogicsApp_Initialize(&module, nullptr, doc, nullptr, nullptr, &app) == 0) {
                apps.push_back(app);
            } else {
                built = false;
            }
        }
        const size_t after = HeapInUse();
        for (json_t* doc : docs) json_decref(doc);
        heapBytes = after > before ? after - before : 0;
        return built;
    }

    BenchFolder folder;
    bool worker;
    bool ok = false;
    Logics module;
    std::vector<LogicsApp*> apps;
    size_t heapBytes = 0;
};
