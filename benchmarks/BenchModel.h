// Small pieces the point-model benchmarks share: numbered names and a model whose
// devices create the points listed in their "data".
#pragma once
#include <jansson.h>

#include <cstdio>
#include <string>

#include "VanuCore/virtual/VirtualDevice.h"

// Built with snprintf: GCC 12 at -O3 warns falsely (-Wrestrict) on short string sums.
inline std::string BenchName(const char* prefix, long n) {
    char text[128];
    snprintf(text, sizeof text, "%s%ld", prefix, n);
    return text;
}

inline int BenchCreatePoints(VirtualModel*, void*, json_t* data, VirtualDevice* device) {
    size_t i;
    json_t* p;
    json_array_foreach(json_object_get(data, "points"), i, p) VirtualDevice_CreatePoint(device, json_incref(p), nullptr);
    return 0;
}
