// The core configuration file and the partial updates the cloud sends for it.
// Input: the text of config.json, a NUL, then the changes as JSON. The file is
// loaded (and repaired) as at start-up, then the changes are merged in. Checked:
// the file always holds what the core holds, and a file that gives no object
// is kept aside as config.json.bad with its text unchanged.
#include <jansson.h>
#include <sys/stat.h>

#include <cstdint>

#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/VanuCore.h"
#include "fuzz/FuzzKit.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "config: %s\n", what);
    abort();
}

void CheckFileHoldsConfig() {
    json_error_t error;
    json_t* onDisk = json_load_file(VanuCore_ConfigFile, 0, &error);
    if (onDisk == nullptr || !json_equal(onDisk, g_VanuCore.config)) Fail("the file does not hold the configuration");
    json_decref(onDisk);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return -1;
    const std::string input = FuzzKit_Text(data, size);
    const size_t nul = input.find('\0');
    const std::string file = input.substr(0, nul);
    const std::string changes = nul == std::string::npos ? "" : input.substr(nul + 1);

    remove("config.json.bad");
    FILE* f = fopen(VanuCore_ConfigFile, "wb");
    if (f == nullptr) abort();
    const bool written = fwrite(file.data(), 1, file.size(), f) == file.size();
    if (fclose(f) != 0 || !written) abort();
    json_decref(g_VanuCore.config);
    g_VanuCore.config = nullptr;

    json_t* parsed = json_loads(file.c_str(), 0, nullptr);
    const bool usable = json_is_object(parsed);
    json_decref(parsed);
    VanuCore_ReadConfig(nullptr);
    if (!json_is_object(g_VanuCore.config)) Fail("no configuration object after loading");
    CheckFileHoldsConfig();
    struct stat status;
    const bool aside = stat("config.json.bad", &status) == 0;
    if (usable == aside) Fail(usable ? "a usable file was put aside" : "an unusable file was not put aside");
    if (aside) {
        char* kept = File_LoadString("config.json.bad");
        if (kept == nullptr || file != kept) Fail("the file put aside is not the file that was there");
        WAllocator_Free(kept);
    }

    json_t* update = json_loads(changes.c_str(), 0, nullptr);
    if (update != nullptr) {
        const int rc = VanuCore_UpdateConfig(update);
        if (rc != 0 && rc != -4) Fail("an update was neither written nor refused");
        CheckFileHoldsConfig();
        json_decref(update);
    }
    return 0;
}
