/*
 * Runs the serial device network as a start/stop app around one global record. Initialization
 * allocates the record and registers the start and stop callbacks; start builds the network from
 * the stored port, and stop disposes it while the record stays for a later start. The callbacks
 * ignore their context argument and read the global, so the record has to exist before they can do
 * anything.
 */
#include "VanuCore/hardware/TarvoVAPP.h"

#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/Apps.h"
#include "VanuCore/core/wrintf.h"

TarvoVAPP* g_TarvoVAPP = nullptr;

int TarvoVAPP_Initialize(const char* defaultPort) {
    App* held = nullptr;
    // A record whose app the registry no longer returns does not count as existing: it is reused,
    // given the new port and registered again.
    if (g_TarvoVAPP != nullptr && Apps_Get(TarvoVAPP_AppUUID, &held) == 0 && held == g_TarvoVAPP->app) return 1;
    if (defaultPort == nullptr || strlen(defaultPort) > Serial_PathMax) return -1;
    if (g_TarvoVAPP == nullptr) {
        g_TarvoVAPP = static_cast<TarvoVAPP*>(WAllocator_Alloc(sizeof(TarvoVAPP)));
        if (g_TarvoVAPP == nullptr) return -1;
        memset(static_cast<void*>(g_TarvoVAPP), 0, sizeof(TarvoVAPP));
    }
    snprintf(g_TarvoVAPP->port, sizeof(g_TarvoVAPP->port), "%s", defaultPort);
    g_TarvoVAPP->app = nullptr;
    if (Apps_RegisterStartStop(TarvoVAPP_AppUUID, "Tarvo", TarvoVAPP_Icon, TarvoVAPP_Start, TarvoVAPP_Stop,
                               &g_TarvoVAPP->app) != 0) {
        WAllocator_Free(g_TarvoVAPP);
        g_TarvoVAPP = nullptr;
        return -2;
    }
    g_TarvoVAPP->app->context = g_TarvoVAPP;
    return 0;
}

int TarvoVAPP_Start(void* context) {
    (void)context;
    wrintf("TarvoVAPP_Start();\r\n");
    TarvoVAPP* vapp = g_TarvoVAPP;
    if (vapp == nullptr) return -1;
    // A repeated start keeps the running network and reports success.
    if (vapp->network != nullptr) return 0;
    const int rc = Tarvo_InitializePtr(&vapp->network, Tarvo_Folder, vapp->port);
    if (rc != 0) {
        wrintf("Failed to initialize Tarvo! Errorcode: %i\r\n", rc);
        vapp->network = nullptr;
        return -2;
    }
    return 0;
}

int TarvoVAPP_Stop(void* context) {
    (void)context;
    TarvoVAPP* vapp = g_TarvoVAPP;
    if (vapp == nullptr) return -1;
    wrintf("TarvoVAPP_Stop();\r\n");
    Tarvo_DisposePtr(&vapp->network);
    return 0;
}

void TarvoVAPP_Dispose() {
    if (g_TarvoVAPP == nullptr) return;
    // The registration is released first, while the record the callbacks read still exists.
    Apps_ReleaseStartStop(TarvoVAPP_AppUUID, g_TarvoVAPP->app);
    Tarvo_DisposePtr(&g_TarvoVAPP->network);
    WAllocator_Free(g_TarvoVAPP);
    g_TarvoVAPP = nullptr;
}
