// JSON documents as the configuration code reads them: two documents and a
// path, separated by NUL bytes in the input. The first is merged into the
// second by the deep merge, the path getters read from the result, and the
// source text goes through the file load. Checked on the way: a merge
// leaves exactly what its rule says (source members shared, destination
// members it does not name kept, a refused merge changes nothing), and a file
// loads as its text parses.
#include <jansson.h>

#include <cstdint>

#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/JSON/JSON.h"
#include "VanuCore/Libs/JSON/jansson_extend.h"
#include "VanuCore/Libs/WAllocator.h"
#include "fuzz/FuzzKit.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "json: %s\n", what);
    abort();
}

// What the merge of source into a destination that was before must have left in after.
void CheckMerged(json_t* source, json_t* before, json_t* after) {
    const char* key = nullptr;
    json_t* value = nullptr;
    json_object_foreach(source, key, value) {
        json_t* was = json_object_get(before, key);
        json_t* now = json_object_get(after, key);
        if (json_is_object(value) && json_is_object(was)) {
            if (!json_is_object(now)) Fail("a merged object member is no object");
            CheckMerged(value, was, now);
        } else if (now != value) {
            Fail("a source member is not shared by the destination");
        }
    }
    json_object_foreach(before, key, value) {
        if (json_object_get(source, key) != nullptr) continue;
        if (!json_equal(json_object_get(after, key), value)) Fail("a member the source does not name changed");
    }
    json_object_foreach(after, key, value) {
        if (json_object_get(source, key) == nullptr && json_object_get(before, key) == nullptr)
            Fail("the merge made a member of its own");
    }
}

void ReadPaths(const json_t* root, const std::string& path) {
    const char* p = path.c_str();
    int error = 0;
    JSON_getObject(root, p);
    JSON_getString(root, p, "", &error);
    JSON_getInt(root, p, 0, &error);
    JSON_getUInt8(root, p, 0, &error);
    JSON_getUInt32(root, p, 0, &error);
    JSON_getUInt64(root, p, 0, &error);
    JSON_getDouble(root, p, 0, &error);
    JSON_getBool(root, p, 0, &error);
    JSON_getArray(root, p, nullptr, &error);
    jansson_loadFloat(root, p, 0.5f);
    jansson_loadObject(root, p, nullptr);
    jansson_getPath(root, p);
    jansson_readString(root, p);
    i32 i = 0;
    u32 u = 0;
    u64 u64v = 0;
    double d = 0;
    float f = 0;
    u8 b = 0;
    const char* s = nullptr;
    json_t* node = nullptr;
    jansson_extend_getNodeByName(root, p, &node);
    jansson_extend_getIntValueByName(root, p, &i);
    jansson_extend_getUIntValueByName(root, p, &u);
    jansson_extend_getUInt64ValueByName(root, p, &u64v);
    jansson_extend_getDblValueByName(root, p, &d);
    jansson_extend_getFloatValueByName(root, p, &f);
    jansson_extend_getBoolValueByName(root, p, &b);
    jansson_extend_getStringValueByName(root, p, &s);
    jansson_extend_getArrayByName(root, p, &node);
}

// Through a file: the text loads as written, and as JSON equal to what jansson
// reads from the text itself.
void ThroughFile(const std::string& text, const json_t* parsed) {
    const std::string cut = text.c_str();  // a file is read as text up to its first NUL
    FILE* f = fopen("doc.json", "wb");
    if (f == nullptr) return;
    const bool written = fwrite(cut.data(), 1, cut.size(), f) == cut.size();
    if (fclose(f) != 0 || !written) return;
    char* whole = File_LoadString("doc.json");
    if (whole == nullptr || cut != whole) Fail("a file does not load the text written into it");
    WAllocator_Free(whole);
    json_error_t error;
    json_t* loaded = jansson_load_file("doc.json", 0, &error);
    if ((loaded == nullptr) != (parsed == nullptr) || (loaded != nullptr && !json_equal(loaded, parsed)))
        Fail("a file does not load as its text parses");
    json_decref(loaded);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Quiet();
    FuzzKit_WorkFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return -1;
    const std::string input = FuzzKit_Text(data, size);
    std::vector<std::string> parts;
    size_t from = 0;
    for (int i = 0; i < 2; i++) {
        const size_t nul = input.find('\0', from);
        if (nul == std::string::npos) break;
        parts.push_back(input.substr(from, nul - from));
        from = nul + 1;
    }
    parts.push_back(input.substr(from));
    const std::string& sourceText = parts[0];
    const std::string destinationText = parts.size() > 1 ? parts[1] : "{}";
    const std::string path = parts.size() > 2 ? parts[2] : "";

    json_t* source = jansson_parse(sourceText.c_str());
    json_t* destination = json_loads(destinationText.c_str(), 0, nullptr);
    ThroughFile(sourceText, source);
    if (source != nullptr && destination != nullptr) {
        json_t* before = json_deep_copy(destination);
        const int rc = JSON_update(source, destination);
        if (rc == 0 && json_is_object(source) && json_is_object(destination)) {
            CheckMerged(source, before, destination);
        } else if (before != nullptr && !json_equal(before, destination)) {
            Fail("a refused merge changed the destination");
        }
        json_decref(before);
        ReadPaths(destination, path);
    }
    if (source != nullptr) ReadPaths(source, path);
    jansson_free(source);
    json_decref(destination);
    return 0;
}
