// Round trips from a session through the bus and back: a JSON Request leaves the
// bus transport through "BUS", is copied into the "Cloud" queue, is taken out
// as the network layer would, answered, and the Response comes back in through
// "Cloud" to the request's callback. All in memory, on a manual clock.
#include <benchmark/benchmark.h>
#include <jansson.h>

#include "VanuCore/com/Bridge.h"
#include "VanuCore/com/BridgeInterface.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/com/wComTransport.h"
#include "VanuCore/core/SystemTime.h"

namespace {

ComValue BenchValue(const char* text) {
    ComValue v;
    ComValue_Clear(&v);
    ComValue_Parse(text, &v);
    return v;
}

int CountAnswer(void* userData, u32 event, ComMessage*, ComMessage*, u64) {
    if (event == ComMessage_Event_RESPONSE) (*static_cast<long*>(userData))++;
    return 0;
}

void BM_BridgeSessionRoundTrip(benchmark::State& state) {
    SystemClockManual clock{};
    clock.monotonicMS = 1000;
    SystemClock_UseManual(&clock);
    Bridge* bus = nullptr;
    Bridge_InitializePtr(nullptr, &bus);
    BridgeInterface* cloud = nullptr;
    Bridge_CreateInterface(bus, "Cloud", 0, &cloud);
    ComValue own = BenchValue("UUID(0a5c7e1b-2d34-4f61-9e8a-7b1c3d5e9f20)");
    ComValue net = BenchValue("UUID(506e99e1-aea1-4ad0-bc63-3a938a01d1ea)");
    ComValue remote = BenchValue("UUID(6b2d8f3c-4e15-4a72-8f9b-1c2d3e4f5a6b)");
    ComValue fn = BenchValue("STRING(Core)");
    ComValue ch = BenchValue("STRING(Bench)");
    wComDevice* device = nullptr;
    wComTransport_CreateDevice(bus->transport, &own, &net, &device);
    wComSession* session = nullptr;
    wComDevice_CreateSession(device, nullptr, &fn, &ch, &remote, &session);
    ComMessage out;
    ComMessage_Initialize(&out, ComMessage_Type_NONE, -1);
    json_t* body = json_pack("{s:s,s:i}", "point", "temperature", "n", 1);
    json_t* reply = json_pack("{s:i}", "code", 0);
    long answers = 0;
    long sent = 0;
    for (auto _ : state) {
        ComMessage* m = nullptr;
        if (wComSession_CreateJSONMessage(session, nullptr, ComMessage_Type_Request, "Read", body, &m) != 0) {
            state.SkipWithError("create failed");
            break;
        }
        wComSession_SendMessage(session, m, 2000, 1, CountAnswer, &answers);
        sent++;
        // Out through the bus: every step pulls one message, the keep-alives included.
        for (int i = 0; i < 4; i++) Bridge_Work(bus, clock.monotonicMS);
        while (BridgeInterface_NextMessage(cloud, &out, clock.monotonicMS) == 1) {
            if (out.type != ComMessage_Type_Request) continue;
            ComValue src = out.src;
            out.src = out.dst;
            out.dst = src;
            out.type = ComMessage_Type_Response;
            out.hops = 1;
            ComMessage_Reset(&out);
            ComMessage_SetJSON(&out, reply);
            BridgeInterface_MessageReceived(cloud, &out, clock.monotonicMS);
        }
        clock.monotonicMS += 1;
    }
    state.counters["messages/s"] = benchmark::Counter(static_cast<double>(answers), benchmark::Counter::kIsRate);
    if (answers != sent) state.SkipWithError("answers lost");
    json_decref(body);
    json_decref(reply);
    ComMessage_Dispose(&out);
    wComDevice_DestroySession(device, session);
    Bridge_DestroyInterface(bus, &cloud);
    Bridge_DisposePtr(&bus);
    SystemClock_SetSource(nullptr);
}
BENCHMARK(BM_BridgeSessionRoundTrip);

}  // namespace
