/*
 * Hosts the metrics engine as an app: initialising allocates the host and registers it as the
 * context of its own start, stop, work and message callbacks. Starting creates the engine, and the
 * work and message callbacks pass through to it. The engine pointer is the shared state: null
 * means stopped, and both callbacks then leave the engine alone.
 */
#include "VanuCore/data/MetricsVAPP.h"

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/Apps.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/data/DefinitionFolder.h"
#include "VanuCore/data/MetricsEngine.h"

const char MetricsVAPP_ID[] = "a3f7c2d1-5e84-4b09-91ac-6d2e8f305c17";
MetricsVAPP* g_MetricsVAPP = nullptr;

namespace {

void Work(void* context, u64 nowMS) {
    auto* vapp = static_cast<MetricsVAPP*>(context);
    if (vapp != nullptr && vapp->engine != nullptr) MetricsEngine_Work(vapp->engine, nowMS);
}

// Gives -1 while the app is stopped, otherwise the engine's own result.
int Received(void* context, ComMessage* request, json_t* body, json_t** reply, u64) {
    auto* vapp = static_cast<MetricsVAPP*>(context);
    if (vapp == nullptr || vapp->engine == nullptr) return -1;
    return MetricsEngine_HandleMessage(vapp->engine, request, body, reply);
}

}  // namespace

int MetricsVAPP_Initialize() {
    if (g_MetricsVAPP != nullptr) return 1;
    auto* vapp = static_cast<MetricsVAPP*>(WAllocator_Calloc(sizeof(MetricsVAPP)));
    if (vapp == nullptr) return -1;
    // The global is set only once this succeeds, so after a failed registration Initialize can be
    // tried again.
    if (DefinitionFolder_RegisterApp(MetricsVAPP_ID, "Metrics", "MetricsVAPP", vapp, MetricsVAPP_Start, MetricsVAPP_Stop, Work, Received,
                                     &vapp->app) != 0) {
        WAllocator_Free(vapp);
        return -2;
    }
    g_MetricsVAPP = vapp;
    return 0;
}

int MetricsVAPP_Start(void* context) {
    auto* vapp = static_cast<MetricsVAPP*>(context);
    if (vapp == nullptr) return -1;
    wrintf("MetricsVAPP_Start();\r\n");
    // A second start keeps the running engine.
    if (vapp->engine != nullptr) return 0;
    const int rc = MetricsEngine_Initialize(&vapp->engine);
    if (rc != 0) {
        wrintf("MetricsVAPP: MetricsEngine_Initialize failed: %i\r\n", rc);
        return -2;
    }
    return 0;
}

int MetricsVAPP_Stop(void* context) {
    auto* vapp = static_cast<MetricsVAPP*>(context);
    if (vapp == nullptr) return -1;
    wrintf("MetricsVAPP_Stop();\r\n");
    MetricsEngine_SyncAll(vapp->engine);
    MetricsEngine_Dispose(vapp->engine);
    // Null lets a later start create a new engine.
    vapp->engine = nullptr;
    return 0;
}

void MetricsVAPP_Dispose() {
    MetricsVAPP* vapp = g_MetricsVAPP;
    if (vapp == nullptr) return;
    g_MetricsVAPP = nullptr;
    DefinitionFolder_ReleaseApp(MetricsVAPP_ID, vapp->app);
    // Skipped when the engine is already gone by now.
    if (vapp->engine != nullptr) MetricsVAPP_Stop(vapp);
    WAllocator_Free(vapp);
}
