#include "VanuCore/data/ReportVAPP.h"

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/Apps.h"
#include "VanuCore/core/wrintf.h"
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
    App* app = nullptr;
    const int rc = Apps_Register(ReportVAPP_ID, "Report", "0000000", 1, &app);
    if (rc != 0 || app == nullptr) {
        wrintf("ReportVAPP: Apps_Register failed: %i\r\n", rc);
        WAllocator_Free(vapp);
        return -2;
    }
    vapp->app = app;
    app->Start = ReportVAPP_Start;
    app->Stop = ReportVAPP_Stop;
    app->Work = Work;
    app->Received = Received;
    app->context = vapp;
    g_ReportVAPP = vapp;
    return 0;
}

int ReportVAPP_Start(void* context) {
    auto* vapp = static_cast<ReportVAPP*>(context);
    if (vapp == nullptr) return -1;
    wrintf("ReportVAPP_Start();\r\n");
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
    g_ReportVAPP = nullptr;
    App* held = nullptr;
    if (vapp->app != nullptr && Apps_Get(ReportVAPP_ID, &held) == 0 && held == vapp->app) {
        App_Stop(held);
        held->Start = nullptr;
        held->Stop = nullptr;
        held->Work = nullptr;
        held->Received = nullptr;
        held->context = nullptr;
    }
    if (vapp->engine != nullptr) ReportVAPP_Stop(vapp);
    WAllocator_Free(vapp);
}
