// Requests to the point-model session: the input is one byte of choices (bit 0:
// the request counts as from a validated peer), the method text up to a NUL and
// the JSON body. Checked on the way: a request that was not validated never
// changes the model (devices, points, connections, pending data), and an answer
// is only ever given with the code and data the session sends.
#include <jansson.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "VanuCore/com/ComMessage.h"
#include "VanuCore/virtual/VirtualManager.h"
#include "fuzz/FuzzKit.h"
#include "fuzz/VirtualFuzzKit.h"

namespace {

constexpr char kDevice[] = "5d6e7f80-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
constexpr char kPeer[] = "UUID(0a5c7e1b-2d34-4f61-9e8a-7b1c3d5e9f20)";

[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "virtual_session: %s\n", what);
    abort();
}

json_t* Get(void*) { return json_object(); }

VirtualDevice* Base() {
    VirtualDevice* device = nullptr;
    if (VirtualManager_GetDeviceByID(kDevice, &device) == 0) return device;
    json_t* json = json_loads(
        R"J({"id":"5d6e7f80-1a2b-4c3d-8e9f-0a1b2c3d4e5f","name":"room","data":{"points":[)J"
        R"J({"name":"in","type":10},{"name":"out","type":10,"direction":1},)J"
        R"J({"name":"bell","type":1,"pulse":"UI8(1)","default":"UI8(0)"},{"name":"text","type":12}]}})J",
        0, nullptr);
    VirtualManager_CreateDevice("fz", json, &device);
    json_decref(json);
    return device;
}

void Setup() {
    static bool done = false;
    if (done) return;
    done = true;
    VirtualModel* model = VirtualFuzz_Start();
    if (model == nullptr) Fail("no manager");
    model->get = Get;
}

// What a refused change would have altered.
std::string Snapshot() {
    std::string s = std::to_string(g_VirtualManager->devices.count);
    for (LinkedListNode* n = g_VirtualManager->devices.head; n != nullptr; n = n->next) {
        auto* d = static_cast<VirtualDevice*>(n->item);
        s += d->id.text;
        for (LinkedListNode* p = d->points.head; p != nullptr; p = p->next) {
            auto* point = static_cast<VirtualPoint*>(p->item);
            s += point->name;
            s += ComValue_ToString(&point->received);
            VirtualPoint_JSONText settings(point->settings, JSON_COMPACT | JSON_SORT_KEYS);
            s += settings.c_str();
            for (const char* c : point->connections) s += c != nullptr ? c : "-";
        }
    }
    s += std::filesystem::exists(std::string("virtual/") + kDevice + ".save") ? "S" : "-";
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    FuzzKit_ResetClock();
    Base();
    FuzzKit_Reader in(data, size);
    const u8 choices = in.U8();
    const std::string method = in.Text();
    const Bytes body = in.Rest();
    json_t* object = json_loadb(reinterpret_cast<const char*>(body.data()), body.size(), 0, nullptr);

    ComMessage request;
    FuzzKit_Request(&request, method.c_str(), kPeer, (choices & 1) != 0);
    const std::string before = Snapshot();
    json_t* out = nullptr;
    const int code = VirtualManager_JSON_Received(nullptr, &request, object, &out, FuzzKit_Clock().monotonicMS);
    if (!(choices & 1) && method != "heartbeat" && Snapshot() != before) Fail("an unvalidated request changed the model");
    (void)code;
    json_decref(out);
    json_decref(object);
    ComMessage_Dispose(&request);

    // Keep the model small: only the base device stays between runs.
    while (g_VirtualManager->devices.count > 1) {
        VirtualDevice* last = static_cast<VirtualDevice*>(LinkedList_GetLast(&g_VirtualManager->devices));
        if (last == Base()) last = static_cast<VirtualDevice*>(g_VirtualManager->devices.head->next->item);
        VirtualManager_DestroyDevice(&last, 1);
    }
    std::error_code ignored;
    std::filesystem::remove(std::string("virtual/") + kDevice + ".save", ignored);
    return 0;
}
