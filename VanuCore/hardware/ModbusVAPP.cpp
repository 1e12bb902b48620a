/*
 * Ties the Modbus devices to the app registry through one global record, which holds the daemon
 * program's path and the list of device records. Initialize creates the record and installs the
 * app's callbacks, Configure settles the path, and Start hands the path to the master registry and
 * registers the model. Work then passes each turn on to the listed devices by their kind. Stop
 * lets go of the master registry but keeps the device records, so the next Start can attach the
 * master devices again.
 */
#include "VanuCore/hardware/ModbusVAPP.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/Apps.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/hardware/MBS.h"
#include "VanuCore/hardware/ModbusMasterDevice.h"
#include "VanuCore/hardware/ModbusMasterRegistry.h"
#include "VanuCore/hardware/ModbusSlaveDevice.h"
#include "VanuCore/virtual/VirtualManager.h"

ModbusVAPP* g_ModbusVAPP = nullptr;

namespace {

void SetPath(char* field, const char* path) { snprintf(field, 256, "%s", path); }

// Only searches the manager's list for the pointer and does not follow it here, so it can be asked
// about a device that may be gone already.
bool DeviceAlive(VirtualDevice* device) {
    return g_VirtualManager != nullptr && LinkedList_IndexOf(&g_VirtualManager->devices, device) >= 0;
}

}  // namespace

// The limit of 255 characters leaves room for the NUL in the 256-byte path fields. stat follows
// symbolic links, so the mode of the target is judged: 0755 passes, while 0775 fails because the
// group may write.
int ModbusVAPP_ProgramAcceptable(const char* path) {
    if (path == nullptr || path[0] != '/' || strlen(path) > 255) return 0;
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    // It runs with the controller's rights: nobody else may have changed it.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return 0;
    return access(path, X_OK) == 0 ? 1 : 0;
}

void ModbusVAPP_DefaultProgram(char* out, size_t size) {
    // Written first, so that every return below leaves at least the default path in out, even when
    // no candidate is acceptable.
    snprintf(out, size, "%s", ModbusVAPP_DefaultDaemonPath);
    if (ModbusVAPP_ProgramAcceptable(ModbusVAPP_DefaultDaemonPath)) return;
    // The product's own daemon is installed beside the controller (in a build tree, in
    // the folder of its own name).
    char self[256];
    // readlink adds no NUL, so one byte of the buffer is held back for it.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return;
    self[n] = '\0';
    std::string folder(self);
    // Keeps the last slash: "/opt/app/controller" becomes "/opt/app/", to which the names below
    // are added.
    folder = folder.substr(0, folder.rfind('/') + 1);
    for (const char* name : {"ModbusDaemon", "ModbusDaemon/ModbusDaemon"}) {
        const std::string candidate = folder + name;
        if (ModbusVAPP_ProgramAcceptable(candidate.c_str())) {
            snprintf(out, size, "%s", candidate.c_str());
            return;
        }
    }
}

int ModbusVAPP_Initialize() {
    if (g_ModbusVAPP != nullptr) return 1;
    auto* vapp = static_cast<ModbusVAPP*>(WAllocator_Calloc(sizeof(ModbusVAPP)));
    if (vapp == nullptr) return -1;
    ModbusVAPP_DefaultProgram(vapp->daemonPath, sizeof(vapp->daemonPath));
    LinkedList_Initialize(&vapp->devices);
    const int rc = Apps_Register(ModbusVAPP_AppUUID, "Modbus", "5881095", 1, &vapp->app);
    if (rc != 0 || vapp->app == nullptr) {
        wrintf("ModbusVAPP: Apps_Register failed: %d\n", rc);
        WAllocator_Free(vapp);
        return -2;
    }
    vapp->app->context = vapp;
    vapp->app->Start = ModbusVAPP_Start;
    vapp->app->Stop = ModbusVAPP_Stop;
    vapp->app->Configure = ModbusVAPP_Configure;
    vapp->app->Work = ModbusVAPP_Work;
    // Set only after the registration has succeeded, so a failed Initialize leaves nothing behind
    // and can be called again.
    g_ModbusVAPP = vapp;
    return 0;
}

void ModbusVAPP_Dispose() {
    ModbusVAPP* vapp = g_ModbusVAPP;
    if (vapp == nullptr) return;
    // The registry may have freed the App already; while it holds it, it must not call us again.
    App* held = nullptr;
    if (vapp->app != nullptr && Apps_Get(ModbusVAPP_AppUUID, &held) == 0 && held == vapp->app) {
        // The app is stopped while its callbacks are still set; clearing them first would leave
        // Stop with nothing to call.
        App_Stop(held);
        held->context = nullptr;
        held->Start = nullptr;
        held->Stop = nullptr;
        held->Configure = nullptr;
        held->Work = nullptr;
    }
    // Repeated here although ModbusVAPP_Stop does it too, because the block above is skipped when
    // the app registry no longer holds this app.
    ModbusMasterRegistry_DisposeGlobal();
    // A slave record takes itself off the list through ModbusVAPP_RemoveDevice, which needs
    // g_ModbusVAPP. Clearing the global before this loop would leave a freed record at the head of
    // the list.
    while (vapp->devices.count > 0) {
        void* record = LinkedList_GetFirst(&vapp->devices);
        VirtualDevice* device = nullptr;
        if (ModbusDevice_Kind(record) == ModbusDeviceKind_Master) {
            device = static_cast<ModbusMasterDevice*>(record)->device;
            ModbusMasterDevice_Free(static_cast<ModbusMasterDevice*>(record));
        } else if (ModbusDevice_Kind(record) == ModbusDeviceKind_Slave) {
            device = static_cast<ModbusSlaveDevice*>(record)->device;
            ModbusSlaveDevice_Free(static_cast<ModbusSlaveDevice*>(record));
        } else {
            LinkedList_RemoveFirst(&vapp->devices);
        }
        // The device pointer was taken before the record was freed. The device itself may have
        // been deleted earlier, so it is written to only while the manager still lists it.
        if (device != nullptr && DeviceAlive(device)) device->modelContext = nullptr;
    }
    LinkedList_Dispose(&vapp->devices);
    g_ModbusVAPP = nullptr;
    WAllocator_Free(vapp);
}

// A missing or non-string setting selects the default program, and a refused path keeps the one in
// force. The returned object always names the path that applies now, which may differ from the one
// asked for.
json_t* ModbusVAPP_Configure(void* context, json_t* settings) {
    auto* vapp = static_cast<ModbusVAPP*>(context);
    if (vapp == nullptr) return nullptr;
    const json_t* value = json_object_get(settings, "daemon_path");
    if (json_is_string(value)) {
        const char* path = json_string_value(value);
        if (ModbusVAPP_ProgramAcceptable(path)) {
            SetPath(vapp->daemonPath, path);
        } else if (strcmp(path, vapp->daemonPath) != 0) {
            wrintf("ModbusVAPP: daemon_path %.255s refused (needs an absolute path to an executable file only its "
                   "owner may change), keeping %s\n",
                   path, vapp->daemonPath);
        }
    } else {
        ModbusVAPP_DefaultProgram(vapp->daemonPath, sizeof(vapp->daemonPath));
    }
    wrintf("ModbusVAPP: Configure daemon_path=%s\n", vapp->daemonPath);
    return json_pack("{s:s}", "daemon_path", vapp->daemonPath);
}

int ModbusVAPP_Start(void* context) {
    auto* vapp = static_cast<ModbusVAPP*>(context);
    if (vapp == nullptr) return -1;
    wrintf("ModbusVAPP: Starting (daemon_path=%s)\n", vapp->daemonPath);
    const int rc = ModbusMasterRegistry_InitializeGlobal(vapp->daemonPath);
    if (rc < 0) {
        wrintf("ModbusVAPP: ModbusMasterRegistry_InitializeGlobal failed: %d\n", rc);
        return -1;
    }
    MBS_Register();
    // Devices that outlived a stop find their buses again.
    for (LinkedListNode* n = vapp->devices.head; n != nullptr; n = n->next) {
        if (ModbusDevice_Kind(n->item) != ModbusDeviceKind_Master) continue;
        auto* md = static_cast<ModbusMasterDevice*>(n->item);
        // Only master devices without a bus are attached. A failure is logged and does not fail
        // the start, so one missing bus does not hold up the others.
        if (md->master == nullptr && ModbusMasterDevice_Attach(md) != 0)
            wrintf("ModbusVAPP: slave_id=%d on %s stays without its bus\n", md->slaveId, md->port);
    }
    wrintf("ModbusVAPP: Started\n");
    return 0;
}

void ModbusVAPP_Work(void* context, u64 nowMS) {
    (void)nowMS;
    auto* vapp = static_cast<ModbusVAPP*>(context);
    if (vapp == nullptr) return;
    // The node is read again after the device has worked, so a device's work must not take its own
    // record off this list.
    for (LinkedListNode* n = vapp->devices.head; n != nullptr; n = n->next) {
        switch (ModbusDevice_Kind(n->item)) {
            case ModbusDeviceKind_Master: ModbusMasterDevice_Work(static_cast<ModbusMasterDevice*>(n->item)); break;
            case ModbusDeviceKind_Slave: ModbusSlaveDevice_Work(static_cast<ModbusSlaveDevice*>(n->item)); break;
            default: break;
        }
    }
}

// Leaves the device list and the slave devices' daemons as they are; those end when their records
// are freed.
int ModbusVAPP_Stop(void* context) {
    (void)context;
    wrintf("ModbusVAPP: Stopping\n");
    ModbusMasterRegistry_DisposeGlobal();
    wrintf("ModbusVAPP: Stopped\n");
    return 0;
}

// Without the app the record is not listed and gets no work; the caller is not told.
void ModbusVAPP_AddDevice(void* record) {
    if (g_ModbusVAPP != nullptr) LinkedList_AddLast(&g_ModbusVAPP->devices, record);
}

void ModbusVAPP_RemoveDevice(void* record) {
    if (g_ModbusVAPP != nullptr) LinkedList_Remove(&g_ModbusVAPP->devices, record);
}
