// Requests of the session "STRING(wSchedulesV2)": the first byte picks the method,
// the rest is the JSON body. The registry holds one schedule with items (made
// again when a request closed it), the requests come from a validated peer, and
// after each the schedules are evaluated once.
#include <jansson.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "VanuCore/com/ComMessage.h"
#include "VanuCore/data/wSchedulesV2.h"
#include "fuzz/ScheduleFuzzKit.h"

namespace {

constexpr char kId[] = "5c1e0d2a-7b3f-4e61-9a0c-1d2e3f405060";
const char* const kMethods[] = {"discover", "list", "read", "create", "write", "delete", "item.events", "other"};

wSchedulesV2 g_Registry;

void Ensure() {
    wScheduleV2* s = nullptr;
    if (wSchedulesV2_GetSchedule(&g_Registry, kId, &s) == 0) return;
    wSchedulesV2_OpenOrCreate(&g_Registry, kId, "Fuzz", nullptr, &s);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ScheduleFuzz_Setup();
    memset(&g_Registry, 0, sizeof(g_Registry));
    LinkedList_Initialize(&g_Registry.schedules);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 16384) return -1;
    Ensure();
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    json_t* body = json_loadb(text.data(), text.size(), 0, nullptr);
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_Request, -1);
    ComMessage_SetMethodString(&m, kMethods[data[0] % 8]);
    ComValue_Parse("UUID(11111111-2222-4333-8444-555555555555)", &m.src);
    memcpy(m.signer, m.src.value.uuid, 16);
    m.cryptography.AES_Decrypted = 1;
    m.cryptography.RSA_Validated = 1;
    json_t* reply = nullptr;
    wSchedulesV2_JSON_Received(&g_Registry, &m, body, &reply, 0);
    json_decref(reply);
    json_decref(body);
    ComMessage_Dispose(&m);
    static u64 now = 1000;
    now += 1000;
    wSchedulesV2_Work(&g_Registry, now);
    // Schedules the requests made beyond the first are closed again.
    while (g_Registry.schedules.count > 1)
        wSchedulesV2_RemoveSchedule(&g_Registry, static_cast<wScheduleV2*>(g_Registry.schedules.head->next->item));
    return 0;
}
