// Device files and pending-data files as the point model reads them: the input is
// a device file (16-bit length and bytes), a pending-data file (the same) and one
// byte of choices. The device file is loaded at start-up as a whole device and
// merged into a running device's JSON; the pending data is shown and committed.
// Checked on the way: a file that does not parse is moved aside, never left in
// place to be overwritten, and every device file written back parses again.
#include <jansson.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "VanuCore/virtual/VirtualManager.h"
#include "fuzz/FuzzKit.h"
#include "fuzz/VirtualFuzzKit.h"

namespace {

constexpr char kDevice[] = "5d6e7f80-1a2b-4c3d-8e9f-0a1b2c3d4e5f";

[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "virtual_files: %s\n", what);
    abort();
}

VirtualModel* Model() {
    VirtualModel* model = VirtualFuzz_Start();
    if (model == nullptr) Fail("no manager");
    return model;
}

void Write(const std::string& path, const Bytes& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) Fail("cannot write the input file");
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// A file that is still there must parse: unreadable ones were moved aside.
void CheckWhole(const std::string& path) {
    if (!std::filesystem::exists(path)) return;
    json_t* value = json_load_file(path.c_str(), 0, nullptr);
    if (!json_is_object(value)) Fail("a device file left in place does not parse");
    json_decref(value);
}

void DestroyAll() {
    while (g_VirtualManager->devices.count > 0) {
        auto* device = static_cast<VirtualDevice*>(g_VirtualManager->devices.head->item);
        // A device whose file may not be removed stays listed: take it off without its file.
        if (VirtualManager_DestroyDevice(&device, 1) != 0) VirtualManager_DestroyDevice(&device, 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VirtualModel* model = Model();
    FuzzKit_ResetClock();
    FuzzKit_Reader in(data, size);
    const Bytes deviceFile = in.Field();
    const Bytes pendingFile = in.Field();
    const u8 choices = in.U8();
    const std::string file = std::string("virtual/") + kDevice + ".fz";
    const std::string save = std::string("virtual/") + kDevice + ".save";
    std::error_code ignored;
    std::filesystem::remove(file + ".bad", ignored);
    std::filesystem::remove(save + ".bad", ignored);
    Write(file, deviceFile);
    Write(save, pendingFile);

    VirtualDevice* device = nullptr;
    if (choices & 1) {
        VirtualManager_LoadDevices(model);  // the file as a whole device
        VirtualManager_GetDeviceByID(kDevice, &device);
    }
    if (device == nullptr) {
        // A running device whose saved values and connections come from the file.
        json_t* json = json_pack("{s:s, s:s, s:{s:[{s:s, s:i}, {s:s, s:i, s:i}]}}", "id", kDevice, "name", "fuzz",
                                 "data", "points", "name", "a", "type", 10, "name", "b", "type", 12, "direction", 1);
        VirtualManager_CreateDevice("fz", json, &device);
        json_decref(json);
    }
    CheckWhole(file);
    if (device != nullptr) {
        json_t* shown = VirtualDevice_GetData(device);
        json_decref(shown);
        if (choices & 2) VirtualDevice_CommitData(device);
        FuzzKit_Clock().monotonicMS += 3000;
        VirtualManager_Work(FuzzKit_Clock().monotonicMS);
        VirtualDevice_SaveFile(device, VirtualDevice_NeedSaveReason_DataChanged);
        CheckWhole(file);
        CheckWhole(save);
    }
    DestroyAll();
    std::filesystem::remove(save, ignored);
    return 0;
}
