// The serial device network's outside input: a device file (16-bit length and
// bytes) loaded from the folder "Tarvo", then messages until the input ends, each
// a kind byte and a body (16-bit length and bytes): 0 "Peripheral" from the
// device's remote, 1 "Peripheral" from another device, 2 a "Heartbeat" request,
// 3 a "Bind" request on the network's session while it listens.
// Checked on the way: a device never holds more than its bound of peripherals, a
// file left in place parses, and everything written back parses again.
#include <jansson.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "VanuCore/hardware/Tarvo.h"
#include "VanuCore/virtual/VirtualManager.h"
#include "fuzz/FuzzKit.h"
#include "fuzz/VirtualFuzzKit.h"

namespace {

constexpr char kRemote[] = "UUID(a1b2c3d4-0001-0100-0000-001122334401)";
constexpr char kOther[] = "UUID(a1b2c3d4-0001-0100-0000-001122334402)";

[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "tarvo: %s\n", what);
    abort();
}

void Setup() {
    static bool done = false;
    if (done) return;
    done = true;
    FuzzKit_Worker();  // before the manager: its task goes onto the worker
    if (VirtualFuzz_Start() == nullptr) Fail("no manager");
}

void CheckFiles() {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("Tarvo", ignored)) {
        const std::string path = entry.path().string();
        if (path.size() < 5 || path.compare(path.size() - 5, 5, ".json") != 0) continue;
        json_t* value = json_load_file(path.c_str(), 0, nullptr);
        if (!json_is_object(value)) Fail("a device file left in place does not parse");
        json_decref(value);
    }
}

void Deliver(Tarvo* network, u8 kind, const Bytes& body) {
    ComMessage m;
    if (ComMessage_Initialize(&m, kind == 0 || kind == 1 ? ComMessage_Type_UnAck : ComMessage_Type_Request, 512) != 0)
        return;
    ComValue_Parse(kind == 1 ? kOther : kRemote, &m.src);
    if (kind == 3) ComValue_Parse(kOther, &m.src);
    ComValue_SetString(&m.method, kind <= 1 ? "Peripheral" : kind == 2 ? "Heartbeat" : "Bind", 0);
    ComValue_Parse("UI16(1)", &m.id);
    if (!body.empty()) Buffer_AddBuffer(&m.buffer, body.data(), static_cast<u32>(body.size() > 500 ? 500 : body.size()));
    const u64 now = FuzzKit_Clock().monotonicMS;
    if (kind == 3) {
        Tarvo_MessageReceived(network, &m, now);
    } else if (network->devices.count > 0) {
        TarvoDevice_MessageReceived(network->devices.head->item, &m, now);
    }
    ComMessage_Dispose(&m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    FuzzKit_ResetClock();
    FuzzKit_Reader in(data, size);
    std::error_code ignored;
    std::filesystem::remove_all("Tarvo", ignored);
    std::filesystem::create_directories("Tarvo", ignored);
    const Bytes file = in.Field();
    FILE* f = fopen("Tarvo/fz.json", "wb");
    if (f == nullptr) Fail("cannot write the input file");
    if (!file.empty()) fwrite(file.data(), 1, file.size(), f);
    fclose(f);

    Tarvo* network = nullptr;
    if (Tarvo_InitializePtr(&network, "Tarvo", "/nonexistent/ttyFuzz") != 0) Fail("no network");
    CheckFiles();
    Tarvo_ListenForDevices(network, 60000);
    for (int n = 0; n < 64 && in.Left() > 0; n++) {
        const u8 kind = in.U8() & 3;
        const Bytes body = in.Field();
        Deliver(network, kind, body);
        FuzzKit_Clock().monotonicMS += 700;
        Tarvo_Work(network, FuzzKit_Clock().monotonicMS);
    }
    for (LinkedListNode* d = network->devices.head; d != nullptr; d = d->next) {
        auto* device = static_cast<TarvoDevice*>(d->item);
        if (device->peripherals.count > TarvoDevice_MaxPeripherals) Fail("more peripherals than the bound");
        TarvoDevice_Save(device, 1);
    }
    CheckFiles();
    Tarvo_DisposePtr(&network);
    while (g_VirtualManager->devices.count > 0) {
        auto* device = static_cast<VirtualDevice*>(g_VirtualManager->devices.head->item);
        if (VirtualManager_DestroyDevice(&device, 1) != 0) VirtualManager_DestroyDevice(&device, 0);
    }
    return 0;
}
