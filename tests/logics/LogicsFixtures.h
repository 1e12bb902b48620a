// The logic runtime in a fresh working folder: a module record with its storage
// folder and the test block types of TestBlocks.h.
#pragma once
#include <gtest/gtest.h>
#include <jansson.h>

#include <string>
#include <vector>

#include "VanuCore/Libs/Folder.h"
#include "VanuCore/logics/Logics.h"
#include "VanuCore/logics/LogicsApp.h"
#include "tests/logics/TestBlocks.h"
#include "tests/support/TestSupport.h"

namespace logics_test {

// A block UUID from a small number, so that documents stay readable.
inline std::string BlockUUID(int n) {
    char text[40];
    snprintf(text, sizeof(text), "00000000-0000-4000-8000-%012d", n);
    return text;
}

// A block object and a wiring entry of a document.
inline std::string Block(int id, u32 type, const std::string& extra = "") {
    return "{\"id\":" + std::to_string(id) + ",\"type\":" + std::to_string(type) + ",\"uuid\":\"" +
           BlockUUID(id) + "\"" + extra + "}";
}
inline std::string Wire(const char* kind, const char* input, int source, const char* output) {
    return std::string("{\"type\":\"") + kind + "\",\"name\":\"" + input + "\",\"block\":" +
           std::to_string(source) + ",\"output\":\"" + output + "\"}";
}
template <typename T>
T* Instance(LogicsApp* app, u32 id) {
    LogicsBlock* b = LogicsApp_GetBlock(app, id);
    return b != nullptr ? static_cast<T*>(b->instance) : nullptr;
}

// Ties a block's input slot to a test variable (null leaves it unconnected).
inline void ConnectInput(LogicsBlock* b, const char* kind, const char* name, void* var) {
    void** slot = nullptr;
    ASSERT_EQ(LogicsBlock_GetInput(b, kind, name, &slot), 1) << kind << " " << name;
    *slot = var;
}
// The value of a block's output pin.
template <typename T>
T OutputOf(LogicsBlock* b, const char* kind, const char* name) {
    void* p = nullptr;
    EXPECT_EQ(LogicsBlock_GetOutput(b, kind, name, &p), 1) << kind << " " << name;
    return p != nullptr ? *static_cast<T*>(p) : T{};
}

// A module record with its storage folder in the working folder, and the test block types.
inline int OpenTestModule(Logics* module) {
    RegisterTestTypes();
    if (Folder_CreateRecursive("Logics/storage") != 0) return -1;
    memset(module, 0, sizeof(*module));
    module->root = "Logics";
    if (wString_Initialize(&module->path, 64) != 0) return -1;
    wString_Set(&module->path, "Logics/storage");
    LinkedList_Initialize(&module->applications);
    return 0;
}
inline void CloseTestModule(Logics* module) {
    wString_Dispose(&module->path);
    LinkedList_Dispose(&module->applications);
}

class LogicsRuntimeTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        ASSERT_EQ(OpenTestModule(&module_), 0);
    }
    void TearDown() override {
        for (LogicsApp* app : apps_) LogicsApp_Dispose(app);
        CloseTestModule(&module_);
        TempFolderTest::TearDown();
    }
    // Builds an application from a document text: the result of LogicsApp_Initialize.
    int Build(const std::string& text, LogicsApp** out = nullptr, LogicsApp* parent = nullptr) {
        json_error_t error;
        json_t* doc = json_loads(text.c_str(), 0, &error);
        EXPECT_NE(doc, nullptr) << error.text << "\n" << text;
        LogicsApp* app = nullptr;
        const int rc = LogicsApp_Initialize(&module_, nullptr, doc, parent, nullptr, &app);
        json_decref(doc);
        if (rc == 0 && parent == nullptr) apps_.push_back(app);
        if (out != nullptr) *out = app;
        return rc;
    }
    // A top-level document of version 3 with the given blocks array text and "file" extras.
    static std::string Doc(const std::string& blocks, const std::string& fileExtra = "",
                           const std::string& topExtra = "") {
        return "{\"version\":3" + topExtra + ",\"file\":{\"uuid\":\"11111111-2222-4333-8444-555555555555\"," +
               "\"name\":\"Main\"" + fileExtra + ",\"block\":" + blocks + "}}";
    }

    Logics module_;
    std::vector<LogicsApp*> apps_;
};

}  // namespace logics_test
