// What the point-model targets share: a model whose create slot builds the points
// listed in the device's "data"/"points" (at most a few, so that an input cannot
// make the model grow without bound) and a destroy slot that does nothing.
#pragma once
#include <jansson.h>

#include <cstdio>
#include <cstdlib>

#include "VanuCore/virtual/VirtualManager.h"
#include "fuzz/FuzzKit.h"

constexpr size_t VirtualFuzz_MaxPoints = 32;

inline int VirtualFuzz_Create(VirtualModel*, void*, json_t* data, VirtualDevice* device) {
    size_t i;
    json_t* p;
    json_array_foreach(json_object_get(data, "points"), i, p) {
        if (i >= VirtualFuzz_MaxPoints) break;
        const char* name = json_string_value(json_object_get(p, "name"));
        if (name != nullptr && VirtualDevice_GetPoint(device, name, nullptr) == 0) continue;
        VirtualDevice_CreatePoint(device, json_deep_copy(p), nullptr);
    }
    return 0;
}

inline int VirtualFuzz_Destroy(void*, const char*) { return 0; }

// The process's point model, made once: a quiet log, its own working folder, the
// manual clock, no series, and the model "fz" of the slots above (null: failed).
inline VirtualModel* VirtualFuzz_Start() {
    static VirtualModel* model = nullptr;
    if (model != nullptr) return model;
    FuzzKit_Start();
    g_VirtualPoint_Log = nullptr;  // the series files have targets of their own
    if (VirtualManager_Initialize() < 0) return nullptr;
    model = VirtualManager_RegisterModel(nullptr, "device", "fz", "Fuzzed device");
    if (model == nullptr) return nullptr;
    model->create = VirtualFuzz_Create;
    model->destroy = VirtualFuzz_Destroy;
    return model;
}
