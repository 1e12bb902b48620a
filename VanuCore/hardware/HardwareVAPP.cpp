/*
 * Assembles the board connection as an app that the registry can start and stop. Start builds in
 * layers: the serial port and its link on one side, the EEPROM file, block memory and HWFS on the
 * other, then the Hardware over both and the HardwareMaster that runs it. The layers live inside
 * the one HardwareVAPP, so they point at each other and the struct must not move or be freed while
 * started is set. HardwareVAPP_Connect paces the attempts to open the port.
 */
#include "VanuCore/hardware/HardwareVAPP.h"

#include <cstring>

#include "VanuCore/Libs/JSON/JSON.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/Apps.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/hardware/Hardware.h"

// The link's connect callback receives only the serial port, so it finds its waiting times through
// this pointer.
HardwareVAPP* g_HardwareVAPP = nullptr;

namespace {

void TearDown(HardwareVAPP* vapp) {
    // Makes repeated calls harmless: a Stop followed by HardwareVAPP_Dispose tears down once.
    // Storage goes from HWFS down to the file, and the link goes before its serial port, so no
    // layer loses the one beneath it first.
    if (!vapp->started) return;
    Hardware_DisposeGlobal();
    HardwareMaster_Dispose(&vapp->master);
    HWFS_Dispose(&vapp->hwfs);
    HardwareMemory_Dispose(&vapp->memory);
    wComLink_Dispose(&vapp->link);
    Serial_Dispose(&vapp->serial);
    FileEEPROM_Dispose(&vapp->eeprom);
    vapp->started = 0;
}

}  // namespace

int HardwareVAPP_ReadSettings() {
    const json_t* config = g_VanuCore.config;
    const char* path = config != nullptr ? JSON_getString(config, "services/boardPort", nullptr) : nullptr;
    // Tells a missing setting from an unusable one. A missing member falls through to the default
    // path, while one that exists but yields no text is refused; a JSON null counts as existing.
    if (config != nullptr && path == nullptr && json_object_get(json_object_get(config, "services"), "boardPort")) {
        wrintf("HardwareVAPP_ReadSettings: \"services/boardPort\" refused\r\n");
        return -1;
    }
    if (path == nullptr) path = Serial_DefaultBoardPath;
    if (Serial_SetBoardPath(path) != 0) {
        wrintf("HardwareVAPP_ReadSettings: \"services/boardPort\" refused\r\n");
        return -1;
    }
    return 0;
}

int HardwareVAPP_Connect(void* serial) {
    HardwareVAPP* vapp = g_HardwareVAPP;
    const u64 now = SystemMonotonicMS();
    // Returns 2 while the wait is still running, without touching the port or counting an attempt.
    if (vapp != nullptr && now < vapp->nextOpenMS) return 2;
    const int rc = Serial_LinkConnect(serial);
    if (vapp == nullptr) return rc;
    vapp->openAttempts++;
    if (rc == 0) {
        vapp->openBackoffMS = 0;
        vapp->nextOpenMS = 0;
        return 0;
    }
    // A board that stays away is looked for less and less often.
    const u64 doubled = vapp->openBackoffMS * 2;
    // The first failure waits HardwareVAPP_OpenBackoffFirstMS, and each further one doubles that
    // up to the maximum: F, 2F, 4F and so on. A success resets it to 0. The wait runs from the
    // time read before the attempt, so a slow open uses up part of it.
    vapp->openBackoffMS = vapp->openBackoffMS == 0 ? HardwareVAPP_OpenBackoffFirstMS
                                                   : (doubled < HardwareVAPP_OpenBackoffMaxMS ? doubled : HardwareVAPP_OpenBackoffMaxMS);
    vapp->nextOpenMS = now + vapp->openBackoffMS;
    return rc;
}

int HardwareVAPP_Initialize() {
    App* held = nullptr;
    // Calling again is a no-op only while the registry still holds this very app. Otherwise the
    // existing struct is kept and registered anew.
    if (g_HardwareVAPP != nullptr && Apps_Get(HardwareVAPP_AppUUID, &held) == 0 && held == g_HardwareVAPP->app)
        return 0;
    if (g_HardwareVAPP == nullptr) {
        g_HardwareVAPP = static_cast<HardwareVAPP*>(WAllocator_Alloc(sizeof(HardwareVAPP)));
        if (g_HardwareVAPP == nullptr) return -1;
        memset(static_cast<void*>(g_HardwareVAPP), 0, sizeof(HardwareVAPP));
    }
    g_HardwareVAPP->app = nullptr;
    if (Apps_RegisterStartStop(HardwareVAPP_AppUUID, "Hardware", "5807222", HardwareVAPP_Start, HardwareVAPP_Stop,
                               &g_HardwareVAPP->app) != 0) {
        WAllocator_Free(g_HardwareVAPP);
        g_HardwareVAPP = nullptr;
        return -2;
    }
    g_HardwareVAPP->app->context = g_HardwareVAPP;
    return 0;
}

int HardwareVAPP_Start(void* context) {
    (void)context;
    HardwareVAPP* vapp = g_HardwareVAPP;
    if (vapp == nullptr) return -1;
    wrintf("HardwareVAPP_Start();\r\n");
    if (vapp->started) return 0;
    // A refused setting does not stop the start; the port is opened with whatever path
    // Serial_GetBoardPath then gives.
    HardwareVAPP_ReadSettings();
    // An absent board is no failure: the link opens the port again while it is down.
    Serial_Initialize(&vapp->serial, Serial_GetBoardPath(), HardwareVAPP_BaudRate, 'n', 8, 1);
    Serial_ComLinkInitialize(&vapp->serial, &vapp->link);
    // Set after the link's own setup so that setup can't overwrite it. The zeroed waiting times
    // below let a restart try the port at once.
    vapp->link.m_Connect = HardwareVAPP_Connect;
    vapp->nextOpenMS = 0;
    vapp->openBackoffMS = 0;
    vapp->openAttempts = 0;
    FileEEPROM_Initialize(&vapp->eeprom, HardwareVAPP_StorageFile);
    HardwareMemory_Initialize(&vapp->memory, &vapp->eeprom, HardwareVAPP_StorageSize, HardwareMemory_FileEEPROMRead,
                              HardwareMemory_FileEEPROMWrite);
    HWFS_Initialize(&vapp->hwfs, &vapp->memory);
    // Set before the Hardware is made, because TearDown does nothing without it and the failure
    // path below depends on it.
    vapp->started = 1;
    if (Hardware_InitializeGlobal(HardwareRole_Master, &vapp->link, &vapp->hwfs) < 0 || g_Hardware == nullptr) {
        // Without the link there is nothing for the master to run; the registry tries again later.
        TearDown(vapp);
        return -1;
    }
    // The result is not checked: without a cloud session the master still steps the board line.
    HardwareMaster_Initialize(&vapp->master, g_Hardware);
    return 0;
}

int HardwareVAPP_Stop(void* context) {
    (void)context;
    HardwareVAPP* vapp = g_HardwareVAPP;
    if (vapp == nullptr) return -1;
    wrintf("HardwareVAPP_Stop();\r\n");
    TearDown(vapp);
    return 0;
}

void HardwareVAPP_Dispose() {
    if (g_HardwareVAPP == nullptr) return;
    // The registry lets go of the app first, while the struct its context points to still exists;
    // freeing comes last.
    Apps_ReleaseStartStop(HardwareVAPP_AppUUID, g_HardwareVAPP->app);
    TearDown(g_HardwareVAPP);
    WAllocator_Free(g_HardwareVAPP);
    g_HardwareVAPP = nullptr;
}
