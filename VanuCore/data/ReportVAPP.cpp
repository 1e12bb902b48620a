/*
 * Ties the life of a ReportEngine to one registered app. ReportVAPP_Initialize allocates the
 * single ReportVAPP and registers it as the context of the app's callbacks. ReportVAPP_Start
 * creates the engine and ReportVAPP_Stop frees it; in between, Work gives it its turns and
 * Received hands it the messages. Without an engine, Work does nothing and Received answers -1.
 */
#include "VanuCore/data/ReportVAPP.h"

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/Apps.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/data/DefinitionFolder.h"
#include "VanuCore/data/ReportEngine.h"

const char ReportVAPP_ID[] = "ae9796d5-a4dd-40d0-aa40-31c2339b97f4";
ReportVAPP* g_ReportVAPP = nullptr;

namespace {

void Work(void* context, u64) {
    auto* vapp = static_cast<ReportVAPP*>(context);
    if (vapp != nullptr && vapp->engine != nullptr) ReportEngine_Work(vapp->engine);
}

int Received(void* context, ComMessage* request, json_t* body, json_t** reply, u64) {
    auto* vapp = static_cast<ReportVAPP*>(context);
    if (vapp == nullptr || vapp->engine == nullptr) return -1;
    return ReportEngine_HandleMessage(vapp->engine, request, body, reply);
}

}  // namespace

int ReportVAPP_Initialize() {
    if (g_ReportVAPP != nullptr) return 1;
    auto* vapp = static_cast<ReportVAPP*>(WAllocator_Calloc(sizeof(ReportVAPP)));
    if (vapp == nullptr) return -1;
    if (DefinitionFolder_RegisterApp(ReportVAPP_ID, "Report", "ReportVAPP", vapp, ReportVAPP_Start, ReportVAPP_Stop, Work, Received,
                                     &vapp->app) != 0) {
        WAllocator_Free(vapp);
        return -2;
    }
    g_ReportVAPP = vapp;
    return 0;
}

int ReportVAPP_Start(void* context) {
    auto* vapp = static_cast<ReportVAPP*>(context);
    if (vapp == nullptr) return -1;
    wrintf("ReportVAPP_Start();\r\n");
    // A repeated start keeps the running engine together with its state.
    if (vapp->engine != nullptr) return 0;
    const int rc = ReportEngine_Initialize(&vapp->engine);
    if (rc != 0) {
        wrintf("ReportVAPP: ReportEngine_Initialize failed: %i\r\n", rc);
        return -2;
    }
    return 0;
}

int ReportVAPP_Stop(void* context) {
    auto* vapp = static_cast<ReportVAPP*>(context);
    if (vapp == nullptr) return -1;
    wrintf("ReportVAPP_Stop();\r\n");
    ReportEngine_Dispose(vapp->engine);
    vapp->engine = nullptr;
    return 0;
}

void ReportVAPP_Dispose() {
    ReportVAPP* vapp = g_ReportVAPP;
    if (vapp == nullptr) return;
    // Cleared first, so a nested or repeated dispose finds null and returns.
    g_ReportVAPP = nullptr;
    // The app holds vapp as its context, so it is released before vapp is freed.
    DefinitionFolder_ReleaseApp(ReportVAPP_ID, vapp->app);
    // A null engine shows that it has already been stopped.
    if (vapp->engine != nullptr) ReportVAPP_Stop(vapp);
    WAllocator_Free(vapp);
}
