/*
 * Starts the core under the gateway's MAC address, registers the controller as an app, and brings
 * the services up and down through that app's Start and Stop hooks. VanuController_Init must run
 * first, then VanuController_DaemonWork repeatedly, and VanuController_Dispose at the end. Updates
 * take a second path: VanuController_OTAStart begins a download, its callback hands the file to
 * VanuController_Install, reports the outcome and, on success, asks for a reboot. s_expectedMD5
 * carries the digest from the first of these calls to the callback, so it serves one download at a
 * time.
 */
#include "VanuController.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Args.h"
#include "VanuController_Services.h"
#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/Folder.h"
#include "VanuCore/Libs/MD5.h"
#include "VanuCore/core/Apps.h"
#include "VanuCore/core/Bash.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/data/wSchedulesV2.h"
#include "VanuCore/net/OTA.h"
#include "VanuCore/net/SimpleHTTPClient.h"

App* g_VanuController = nullptr;

namespace {

// The digest the running download must have, kept for the check after the install.
u8 s_expectedMD5[16];

bool AllZero(const u8* bytes, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (bytes[i] != 0) return false;
    return true;
}

void LogResult(const char* format, int rc) { wrintf(format, rc); }

}  // namespace

int get_default_route_interface(char* out) {
    char name[17];
    if (VanuCore_GetDefaultRouteInterface(VanuCore_RouteTable, name) != 0) return -1;
    // The full 16 bytes are copied whatever the name's length, so out must hold 16; the NUL at
    // index 15 cuts a longer name to 15 characters.
    memcpy(out, name, 16);
    out[15] = '\0';
    return 0;
}

int get_mac_address(const char* interfaceName, u8* mac) { return VanuCore_GetMacAddress(interfaceName, mac); }

int get_mac_default_route(u8* mac) {
    char name[16];
    if (get_default_route_interface(name) != 0 || get_mac_address(name, mac) != 0) return -1;
    // An interface without a hardware address gives no identity.
    return AllZero(mac, 6) ? -1 : 0;
}

int VanuController_Init(void*) {
    u8 mac[6];
    // Nothing has been started at this point, so the process can end here with no clean-up.
    if (get_mac_default_route(mac) != 0) {
        wrintf("Failed to get MAC from default route interface.\r\n");
        exit(1);
    }
    VanuCore_Init(mac);
    Bash_Init();
    wrintf("VanuController_Init\r\n");
    const int rc = Apps_Register(VanuController_AppID, "VanuController", "5881095", 1, &g_VanuController);
    // The core and Bash stay initialised on this -1; VanuController_Dispose is the call that ends
    // them.
    if (rc != 0) {
        wrintf("Apps_Register: Failed to initialize App. Errorocode: %i\r\n", rc);
        g_VanuController = nullptr;
        return -1;
    }
    g_VanuController->Start = VanuController_Start;
    g_VanuController->Work = VanuController_Work;
    g_VanuController->Stop = VanuController_Stop;
    if (g_OTA != nullptr) g_OTA->start = VanuController_OTAStart;
    return 0;
}

int VanuController_DaemonWork(void*) {
    VanuCore_Work();
    // Read after the core's pass, so a flag raised during that pass is reported by the same call.
    return g_VanuCore.restartFlag != 0 ? 2 : 0;
}

void VanuController_Dispose(void*) {
    wrintf("VanuController_Dispose\r\n");
    Bash_Dispose();
    VanuCore_Dispose();
    g_VanuController = nullptr;
}

const char* VanuController_TarvoPort() {
    // The command-line argument "port", when given, takes the default's place.
    const char* port = Args_Read("port");
    // An empty argument counts as absent and also gives the default.
    return port != nullptr && port[0] != '\0' ? port : "/dev/ttyUSB0";
}

int VanuController_Start(void*) {
    // A failing service is logged and the rest still start; the return value is 0 whatever the
    // results were.
    LogResult("TimeSeriesRegistry_Initialize: %i\r\n", TimeSeriesRegistry_Initialize());
    LogResult("Alarms_Initialize: %i\r\n", Alarms_Initialize());
    LogResult("Replay_Initialize: %i\r\n", Replay_Initialize());
    // The session hooks are set first so that they are in place while VirtualManager_Initialize
    // runs.
    g_VirtualManager_SpawnSession = VanuCore_SpawnSession;
    g_VirtualManager_UnspawnSession = VanuCore_UnSpawnSession;
    LogResult("VirtualManager_InitializeGlobal: %i\r\n", VirtualManager_Initialize());
    LogResult("DisplaysVAPP_Initialize: %i\r\n", DisplaysVAPP_Initialize());
    LogResult("HardwareVAPP_Initialize: %i\r\n", HardwareVAPP_Initialize());
    LogResult("LogicsVAPP_Initialize: %i\r\n", LogicsVAPP_Initialize());
    LogResult("WebHookVAPP_Initialize: %i\r\n", WebHookVAPP_Initialize());
    LogResult("SpotpriceVAPP_Initialize: %i\r\n", SpotpriceVAPP_Initialize());
    LogResult("MetricsVAPP_Initialize: %i\r\n", MetricsVAPP_Initialize());
    LogResult("ReportVAPP_Initialize: %i\r\n", ReportVAPP_Initialize());
    LogResult("TarvoVAPP_Initialize: %i\r\n", TarvoVAPP_Initialize(VanuController_TarvoPort()));
    LogResult("ModbusVAPP_Initialize: %i\r\n", ModbusVAPP_Initialize());
    return 0;
}

void VanuController_Work(void*, u64) {}

int VanuController_Stop(void*) {
    // Users go before what they use, so this is not a plain reversal of VanuController_Start:
    // Modbus starts last, for example, yet ends after the logic engine.
    ReportVAPP_Dispose();
    MetricsVAPP_Dispose();
    SpotpriceVAPP_Dispose();
    LogicsVAPP_Dispose();
    wSchedulesV2_DisposeGlobal();  // opened by the schedule blocks, closed after them
    ModbusVAPP_Dispose();    // before the point model: its records hold the model's devices
    WebHookVAPP_Dispose();   // the same
    TarvoVAPP_Dispose();     // so do its peripherals' points
    DisplaysVAPP_Dispose();  // after the logic engine: its applications unregister their displays first
    VirtualManager_Dispose();
    Alarms_Dispose();
    // Replay's sessions hold series readers: they go before the registry does.
    Replay_Dispose();
    TimeSeriesRegistry_Dispose();
    return 0;
}

int VanuController_OTAStart(const char* url, const u8 md5[16]) {
    // A 0 from this function means that the download has begun; its outcome arrives in
    // VanuController_OTAStartCallback. A URL of 1023 characters passes, one of 1024 is refused.
    if (url == nullptr || md5 == nullptr || strlen(url) > VanuController_URLMax) {
        wrintf("VanuController_OTAStart: URL refused (%u characters)\r\n",
               url != nullptr ? static_cast<unsigned>(strlen(url)) : 0u);
        return -1;
    }
    Folder_Create("tmp");
    // Leftovers of an earlier attempt are ours; the new file is made here, never
    // written through a name that exists or is a link.
    char part[sizeof(VanuController_DownloadFile) + 8];
    snprintf(part, sizeof(part), "%s.part", VanuController_DownloadFile);
    unlink(Folder_GetFullPath(VanuController_DownloadFile));
    unlink(Folder_GetFullPath(part));
    const int fd = open(Folder_GetFullPath(part), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        wrintf("VanuController_OTAStart: %s cannot be created\r\n", part);
        return -1;
    }
    // The open served to create an empty file with mode 0600; the descriptor itself is not used.
    close(fd);
    SimpleHTTPClient_Config config;
    memset(&config, 0, sizeof(config));
    snprintf(config.url, sizeof(config.url), "%s", url);
    config.callback = VanuController_OTAStartCallback;
    memcpy(config.expected_md5, md5, 16);
    memcpy(s_expectedMD5, md5, 16);
    config.timeout_ms = VanuController_DownloadTimeoutMS;
    snprintf(config.file_path, sizeof(config.file_path), "%s", VanuController_DownloadFile);
    const int rc = SimpleHTTPClient_DOWNLOAD(&config);
    if (rc != 0) {
        wrintf("VanuController_OTAStart: SimpleHTTPClient_DOWNLOAD failed: %i\r\n", rc);
        unlink(Folder_GetFullPath(part));
        return -1;
    }
    return 0;
}

int VanuController_Install(const char* download, const char* program, const u8 md5[16]) {
    char backup[1100];
    snprintf(backup, sizeof(backup), "%s.tmp", program);
    // Asked before the copy, because afterwards the program file exists in either case and the
    // rollback could not tell an update from a first installation.
    const bool hadProgram = access(Folder_GetFullPath(program), F_OK) == 0;
    int rc = File_Copy(download, program);
    if (rc != 0) {
        wrintf("VanuController_Install: File_Copy failed: %i\r\n", rc);
        return -1;
    }
    rc = 0;
    // The digest is taken from the installed copy, not from the download, so damage done while
    // copying is caught too. The mode is changed only after a match.
    if (MD5_ValidateFile(program, md5) != 1) {
        wrintf("VanuController_Install: the installed file does not have the expected digest\r\n");
        rc = -2;
    } else if (chmod(Folder_GetFullPath(program), 0755) != 0) {
        wrintf("VanuController_Install: chmod failed\r\n");
        rc = -3;
    }
    if (rc != 0) {
        // The program that runs now stays the one that starts next.
        if (hadProgram) {
            char from[1100];
            // The first path is copied out before Folder_GetFullPath is called again, so rename
            // gets two distinct paths even if both calls use the same storage.
            snprintf(from, sizeof(from), "%s", Folder_GetFullPath(backup));
            // The name ending in .tmp must still hold the former program here; rename puts it over
            // the rejected file in one step.
            rename(from, Folder_GetFullPath(program));
        } else {
            unlink(Folder_GetFullPath(program));
        }
        return rc;
    }
    return 0;
}

void VanuController_OTAStartCallback(void*, int event, SimpleHTTPClient*) {
    // Progress leaves the transfer running; every other event is final and leads to one
    // OTA_DownloadFinished call.
    if (event == SimpleHTTPClient_Event_Progress) return;
    if (event != SimpleHTTPClient_Event_Success) {
        wrintf("OTA_CheckLatestCallback: HTTP error\r\n");
        OTA_DownloadFinished(-1);
        return;
    }
    wrintf(">>>>>>>>>>>>>>>>>>>VanuController_OTAStartCallback: Download completed<<<<<<<<<<<<<<<<<<<\r\n");
    const int rc = VanuController_Install(VanuController_DownloadFile, VanuController_ProgramFile, s_expectedMD5);
    unlink(Folder_GetFullPath(VanuController_DownloadFile));
    // Reported before the reboot request, with the installation's own code: 0, -1 for a failed
    // copy, -2 for a wrong digest, -3 for a failed chmod.
    OTA_DownloadFinished(rc);
    if (rc != 0) return;
    VanuCore_Reboot(4000, 3);
}
