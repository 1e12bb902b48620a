/*
 * Starts and stops the core modules in a fixed order, keeps the shared state in g_VanuCore, and
 * owns the JSON configuration. VanuCore_Init derives the identity, loads the configuration that
 * completes it, and only then starts the cloud connection that uses both. Afterwards the main loop
 * calls VanuCore_Work, which runs one worker pass and then the timed duties: update check, reboot
 * countdown and timezone. Configuration changes pass through VanuCore_UpdateConfig and
 * VanuCore_WriteConfig, so memory is replaced before the file is written. Reboot and shutdown
 * requests only raise flags here.
 */
#include "VanuCore/core/VanuCore.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "VanuCore/Libs/DateTimeMS.h"
#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/Folder.h"
#include "VanuCore/Libs/JSON/JSON.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/Libs/uuid.h"
#include "VanuCore/cloud/Auth_Client.h"
#include "VanuCore/cloud/CloudClient.h"
#include "VanuCore/com/BridgeHandler.h"
#include "VanuCore/com/EventHooks.h"
#include "VanuCore/core/Apps.h"
#include "VanuCore/net/NTPClient.h"
#include "VanuCore/net/OTA.h"
#include "VanuCore/net/SimpleHTTPClient.h"
#include "VanuCore/net/Vanu_DNSClient.h"
#ifdef VANU_WITH_CURL
#include "VanuCore/net/CurlGlobal.h"
#endif
#include "VanuCore/core/Scheduler.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"

const char VanuCore_HardwareType[] = "a3d1e733-06cb-4741-8570-15393e262402";
const char VanuCore_DefaultRights[] = "00000000-0000-0000-0000-000000000000#LRWCD;";
// POSIX notation, where the sign is inverted: CET is UTC+1 and CEST UTC+2. Summer time runs from
// the last Sunday of March at 02:00 to the last Sunday of October at 03:00.
const char VanuCore_DefaultTimezone[] = "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00";
const char VanuCore_ConfigFile[] = "config.json";
const char VanuCore_RouteTable[] = "/proc/net/route";

VanuCore g_VanuCore;

namespace {

constexpr u64 kUpdateCheckDelayMS = 30000;
constexpr u64 kRebootMessageMS = 1000;

// Logs the one-line dump without flags (", " and ": " separators).
void LogDump(const char* format, const json_t* value) {
    char* text = value != nullptr ? json_dumps(value, 0) : nullptr;
    wrintf(format, text != nullptr ? text : "null");
    if (text == nullptr) return;
    // The text comes from jansson's current allocator, so it must go back through the matching
    // release function and not through free().
    json_malloc_t allocate;
    json_free_t release;
    json_get_alloc_funcs(&allocate, &release);
    release(text);
}

// The identity text, copied out of its shared buffer.
void IdentityText(char out[37]) { snprintf(out, 37, "%s", ComID_ToString(&g_VanuCore.identity)); }

json_t* BuildDefault() {
    // A network id already held is reused; a new one is made only when there is none of UUID type,
    // so rebuilding the document does not move the device to another network.
    if (g_VanuCore.networkId.type != ComValue_Type_UUID) {
        uuid fresh;
        uuid_Generate(&fresh);
        char text[48];
        snprintf(text, sizeof(text), "UUID(%s)", fresh.text);
        ComValue value;
        if (ComValue_Parse(text, &value) > 0) g_VanuCore.networkId = value;
    }
    char id[37];
    IdentityText(id);
    char network[ComValue_StringMax + 48];
    snprintf(network, sizeof(network), "%s", ComValue_ToString(&g_VanuCore.networkId));
    json_t* doc = json_object();
    if (doc == nullptr) return nullptr;
    json_object_set_new(doc, "version", json_integer(1));
    // json_object_set_new takes over the reference of the new value, so only doc itself has to be
    // released by its holder.
    json_object_set_new(doc, "id", json_string(id));
    json_object_set_new(doc, "network", json_string(network));
    json_object_set_new(doc, "name", json_string("KRT01"));
    json_object_set_new(doc, "location", json_null());
    json_object_set_new(doc, "area", json_integer(4));
    json_object_set_new(doc, "rights", json_string(VanuCore_DefaultRights));
    return doc;
}

// A configuration file that exists but gives no object is kept as "config.json.bad":
// its network id must not be lost to the default document.
json_t* LoadFile() {
    json_error_t error;
    json_t* doc = jansson_load_file(VanuCore_ConfigFile, 0, &error);
    if (doc != nullptr && json_is_object(doc)) return doc;
    struct stat status;
    // Tells a missing file, which is normal on a first start and stays silent, from one that is
    // there but unusable.
    const bool exists = stat(Folder_GetFullPath(VanuCore_ConfigFile), &status) == 0;
    if (doc != nullptr) {
        wrintf("VanuCore_ReadConfig: %s does not hold an object\r\n", VanuCore_ConfigFile);
    } else if (exists) {
        wrintf("VanuCore_ReadConfig: %s cannot be parsed: %s (line %i)\r\n", VanuCore_ConfigFile, error.text,
               error.line);
    }
    // Here doc is null or a value that is not an object; json_decref accepts null.
    json_decref(doc);
    if (exists) {
        // Must happen before returning null, because LoadConfig then writes the default document
        // to the same path.
        const int rc = File_RenameAside(VanuCore_ConfigFile);
        if (rc != 0) wrintf("VanuCore_ReadConfig: File_RenameAside: %i\r\n", rc);
    }
    return nullptr;
}

void LoadConfig() {
    int dirty = 0;
    g_VanuCore.config = LoadFile();
    if (g_VanuCore.config == nullptr) {
        // With no configuration held, this builds the default document and stores it in
        // g_VanuCore.config. A failed file write still leaves it usable in memory, so only a null
        // config ends the load.
        VanuCore_WriteConfig(nullptr);
        dirty = 1;
        if (g_VanuCore.config == nullptr) return;
    }
    json_t* config = g_VanuCore.config;

    // The index is a 16-bit field of the identity.
    int index = JSON_getInt(config, "index", 0);
    if (index < 0 || index > 0xFFFF) {
        wrintf("VanuCore_ReadConfig: index %i out of range, using 0\r\n", index);
        index = 0;
    }
    // The index is part of the identity text, so it has to be in place before the stored id is
    // compared below.
    g_VanuCore.identity.Index = static_cast<u16>(index);
    char id[37];
    IdentityText(id);
    const char* stored = JSON_getString(config, "id", "");
    // The identity computed from the hardware wins over the file: a configuration copied from
    // another device gets this device's id.
    if (strcmp(stored, id) != 0) {
        wrintf("Warning! Device ID in config.json does not match the current device ID!\r\n");
        json_object_set_new(config, "id", json_string(id));
        dirty = 1;
    }

    const char* network = JSON_getString(config, "network", nullptr);
    wrintf("Network: \"%s\"\r\n", network != nullptr ? network : "");
    // Stays -1 when the entry is missing, so a missing network takes the same path as one that
    // cannot be parsed.
    int parsed = -1;
    ComValue value;
    ComValue_Clear(&value);
    if (network != nullptr) parsed = ComValue_Parse(network, &value);
    if (parsed > 0 && value.type == ComValue_Type_UUID) {
        g_VanuCore.networkId = value;
    } else {
        wrintf("Warning! Not a valid network id! (%i)\r\n", parsed);
        ComValue_Clear(&g_VanuCore.networkId);
        dirty = 1;
    }

    const char* rights = JSON_getString(config, "rights", "");
    // JSON_getString is given "" as fallback, so missing and empty rights are both replaced by the
    // default.
    if (rights[0] == '\0') {
        json_object_set_new(config, "rights", json_string(VanuCore_DefaultRights));
        dirty = 1;
    }

    LogDump("%s\r\n", config);
    if (dirty) VanuCore_WriteConfig(nullptr);
}

// Copies a field of a routing table line; false when it does not fit.
bool ParseRouteLine(const char* line, char name[17], unsigned long* destination) {
    char field[256];
    // Takes the first two columns, the interface name and the destination in hexadecimal: "eth0
    // 00000000 ..." yields "eth0" and 0. The width 255 leaves room for the terminator in field.
    if (sscanf(line, "%255s %lx", field, destination) != 2) return false;
    const size_t length = strlen(field);
    // name holds 17 bytes, so 16 characters and the terminator are the most that fit.
    if (length > 16) return false;
    memcpy(name, field, length + 1);
    return true;
}

// Device type from the hardware type, the MAC as device ID (null: the hardware
// type's last 6 bytes), index 0 until the configuration gives one.
void SetIdentity(const u8* mac) {
    uuid hardware;
    uuid_Parse(&hardware, VanuCore_HardwareType);
    ComID_Clear(&g_VanuCore.identity);
    memcpy(g_VanuCore.identity.deviceType, hardware.bytes, 4);
    memcpy(g_VanuCore.identity.DeviceID, mac != nullptr ? mac : hardware.bytes + 10, 6);
    g_VanuCore.identity.Index = 0;
    ComValue_Clear(&g_VanuCore.networkId);
    g_VanuCore.restartDeadline = 0;
    g_VanuCore.restartFlag = 0;
    g_VanuCore.timezoneSet = 0;
}

// Steps of the cloud set-up: without a client nothing of the cloud exists and the
// central data is not touched; without a network or Core session it is refreshed.
void StartCloud() {
    ComValue own;
    ComValue_Clear(&own);
    ComID_ToComValue(&g_VanuCore.identity, &own);
    int rc = CloudClient_InitializeGlobal(CloudClient_GetHost(), CloudClient_GetPort(), &own);
    if (rc < 0) {
        wrintf("CloudClient_InitializeGlobal: %i", rc);
        return;
    }
    rc = CloudClientNetwork_InitializeGlobal(&g_VanuCore.networkId);
    if (rc < 0) {
        wrintf("CloudClientNetwork_InitializeGlobal: %i", rc);
    } else {
        ComValue function;
        ComValue_Clear(&function);
        ComValue_Parse("STRING(Core)", &function);
        rc = CloudClientNetwork_OpenSession(g_CloudNetwork, &function, nullptr, nullptr, &g_VanuCore.coreSession);
        // The handlers below are attached only to an opened session; on failure the pointer is
        // cleared so that nothing takes it for a live one.
        if (rc != 0) {
            wrintf("CloudClientNetwork_OpenSession(Core): %i", rc);
            g_VanuCore.coreSession = nullptr;
        } else {
            CloudClientSession_OnMessage(g_VanuCore.coreSession, &g_VanuCore, VanuCore_JSONMessageReceived);
            EventHooks_Hook(&g_VanuCore.coreSession->session->hooks, &g_VanuCore, VanuCore_SessionEvent);
            wrintf("CloudClientNetwork_OpenSession(Core): Success");
        }
    }
    VanuCore_UpdateCloudClientData();
}

}  // namespace

int VanuCore_Init(const u8* mac) {
    wrintf("Initializing VanuCore v%u.%u.%u (%u)\r\n", VanuCore_VersionMajor, VanuCore_VersionMinor,
           VanuCore_VersionPatch, VanuCore_Build);
    // Clears the state without releasing what it holds, so a second start needs VanuCore_Dispose
    // first.
    memset(&g_VanuCore, 0, sizeof(g_VanuCore));
    // Has to precede the first jansson call: a block must be freed by the same allocator pair that
    // supplied it.
    json_set_alloc_funcs(Jansson_config_malloc, Jansson_config_free);
    VanuCore_Log("Initializing VanuCore v%u.%u.%u (%u)", VanuCore_VersionMajor, VanuCore_VersionMinor,
                 VanuCore_VersionPatch, VanuCore_Build);

    const u64 wall = SystemTimeMS();
    const u64 monotonic = SystemMonotonicMS();
    // A wall clock that merely counts up from 1970 since boot is not ahead of the monotonic one.
    // With both at 5000 ms the start time stays unknown unless the clock was set; with the wall
    // clock at 1700000000000 ms it is taken.
    if (g_SystemTimeMS_IsSet == 1 || wall > monotonic) {
        g_VanuCore.startTime = wall;
        g_VanuCore.startTimeKnown = 1;
    }
    // Based on the monotonic clock, so setting the wall clock neither hastens nor delays the
    // check.
    g_VanuCore.updateCheckTime = monotonic + kUpdateCheckDelayMS;
    // Must come before VanuCore_ReadConfig, which adds the index to this identity and compares the
    // result with the stored id.
    SetIdentity(mac);

    Folder_Create("tmp");
    StateMachineWorker_Initialize();
    wrintf("Scheduler_Initialize: %i\r\n", Scheduler_Initialize());
    // The resolver's address is a setting, read with the configuration below.
    Vanu_DNSClient_Initialize(Vanu_DNSClient_DefaultAddress, Vanu_DNSClient_DefaultPort);
#ifdef VANU_WITH_CURL
    CurlGlobal_Initialize();
#endif
    NTPClient_InitializeGlobal();
    // 50 cycles per second, 45 to 55 left alone, a sleep of at least 10 µs, adjusted each second.
    StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
    Folder_Create("certs");
    // The steps below depend on this: the services are read from the loaded document, and
    // StartCloud uses the network id and the index taken from it.
    VanuCore_ReadConfig(nullptr);
    VanuCore_ReadServices(g_VanuCore.config);
    Auth_Client_InitializeGlobal();
    VanuCore_InitializeKey();
    BridgeHandler_Initialize();
    StartCloud();
    Apps_InitializeGlobal();
    OTA_Initialize(VanuCore_SpawnSession);
    return 0;
}

void VanuCore_Dispose() {
    Apps_DisposeGlobal();
    // Requests under way end first: their callbacks still find their owners.
    SimpleHTTPClient_AbortAll();
    // Not left to the end of the process: every module here is freed. Sessions
    // belong to their owners, and the update module keeps its own.
    if (g_OTA != nullptr && g_OTA->session != nullptr) VanuCore_UnSpawnSession(g_OTA->session);
    OTA_Dispose();
    Auth_Client_DisposeGlobal();
    // The network's sessions (the Core session and its spawns) go before the bus.
    g_VanuCore.coreSession = nullptr;
    CloudClientNetwork_DisposeGlobal();
    CloudClient_DisposeGlobal();
    BridgeHandler_Dispose();
    NTPClient_DisposeGlobal();
#ifdef VANU_WITH_CURL
    CurlGlobal_Dispose();
#endif
    Vanu_DNSClient_Dispose();
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
    // Drops only the reference held here; a caller that got the document from VanuCore_ReadConfig
    // keeps its own. The null afterwards makes the next read load the file again.
    json_decref(g_VanuCore.config);
    g_VanuCore.config = nullptr;
}

int VanuCore_GetDefaultRouteInterface(const char* routeTable, char out[17]) {
    if (routeTable == nullptr || out == nullptr) return -1;
    FILE* file = nullptr;
    if (File_Open(&file, routeTable, "r") != 0) return -1;
    char line[256];
    int rc = -1;
    // The first line holds the column heads.
    if (fgets(line, sizeof(line), file) != nullptr) {
        while (fgets(line, sizeof(line), file) != nullptr) {
            // A line longer than the buffer: drop its rest, it is not a route line we read.
            if (strchr(line, '\n') == nullptr && !feof(file)) {
                int c;
                while ((c = fgetc(file)) != EOF && c != '\n') {
                }
            }
            char name[17];
            // Starts at a non-zero value, since 0 is what marks a match.
            unsigned long destination = 1;
            if (!ParseRouteLine(line, name, &destination)) continue;
            if (destination == 0) {
                memcpy(out, name, sizeof(name));
                rc = 0;
                break;
            }
        }
    }
    File_Close(file);
    return rc;
}

int VanuCore_GetMacAddress(const char* interfaceName, u8 mac[6]) {
    if (interfaceName == nullptr || mac == nullptr) return -1;
    // The socket is only a handle for the ioctl; nothing is sent through it.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct ifreq request;
    memset(&request, 0, sizeof(request));
    // ifr_name has 16 bytes including the terminator, so a name of 16 characters, which the route
    // reader allows, is cut to 15.
    snprintf(request.ifr_name, sizeof(request.ifr_name), "%.15s", interfaceName);
    const int rc = ioctl(fd, SIOCGIFHWADDR, &request);
    close(fd);
    if (rc != 0) return -1;
    memcpy(mac, request.ifr_hwaddr.sa_data, 6);
    return 0;
}

// mac is written only on success. After -1 a caller can pass null to VanuCore_Init, which then
// takes the device ID from the hardware type.
int VanuCore_GetMacDefaultRoute(const char* routeTable, u8 mac[6]) {
    char name[17];
    if (VanuCore_GetDefaultRouteInterface(routeTable, name) != 0) return -1;
    return VanuCore_GetMacAddress(name, mac);
}

int VanuCore_ReadConfig(json_t** out) {
    // The file is read only while no document is held; later edits made to it from outside are not
    // noticed.
    if (g_VanuCore.config == nullptr) LoadConfig();
    if (out != nullptr) {
        *out = g_VanuCore.config;
        // The caller receives a reference of its own and must json_decref it. The document can be
        // null although the method returns 0, when not even the default could be built.
        json_incref(g_VanuCore.config);
    }
    return 0;
}

int VanuCore_WriteConfig(json_t* config) {
    if (config != nullptr) {
        if (config != g_VanuCore.config) {
            // The new reference is taken before the old document is released, because the new
            // value might be kept alive only by the old one. The caller keeps its own reference
            // and still has to drop it.
            json_incref(config);
            json_decref(g_VanuCore.config);
            g_VanuCore.config = config;
        }
    } else if (g_VanuCore.config == nullptr) {
        g_VanuCore.config = BuildDefault();
    }
    if (g_VanuCore.config == nullptr) {
        wrintf("VanuCore_WriteConfig: no configuration: %i\r\n", -1);
        return -1;
    }
    wrintf("Writing config to file...\r\n");
    LogDump("Data: %s\r\n", g_VanuCore.config);
    const int rc = jansson_dump_file(g_VanuCore.config, VanuCore_ConfigFile, JSON_INDENT(1));
    if (rc != 0) {
        wrintf("jansson_dump_file: %i\r\n", rc);
        // The document in memory has already been replaced at this point, so after -2 it is newer
        // than the file.
        return -2;
    }
    return 0;
}

int VanuCore_UpdateConfig(json_t* changes) {
    if (changes == nullptr) {
        wrintf("VanuCore_UpdateConfig: _Config is NULL\r\n");
        return -1;
    }
    VanuCore_ReadConfig(nullptr);
    // The changes are merged into a copy, so a failed merge leaves the configuration in use
    // untouched. A null configuration gives a null copy and ends in -3.
    json_t* copy = json_deep_copy(g_VanuCore.config);
    if (copy == nullptr) {
        wrintf("VanuCore_UpdateConfig: json_deep_copy failed: %i\r\n", -3);
        return -3;
    }
    LogDump("Original: %s\r\n", copy);
    LogDump("Update: %s\r\n", changes);
    const int merged = jansson_update(changes, copy);
    if (merged != 0) {
        wrintf("VanuCore_UpdateConfig: jansson_update failed: %i\r\n", merged);
        json_decref(copy);
        return -4;
    }
    LogDump("New: %s\r\n", copy);
    const int rc = VanuCore_WriteConfig(copy);
    // Releases the reference from json_deep_copy. The count went from 1 to 2 when
    // VanuCore_WriteConfig stored the copy, and the remaining one belongs to g_VanuCore.
    json_decref(copy);
    return rc;
}

// Only records the deadline; VanuCore_Work raises restartFlag once it has passed. A second call
// replaces both the deadline and the reason.
void VanuCore_Reboot(u64 delayMS, int reason) {
    g_VanuCore.restartDeadline = SystemMonotonicMS() + delayMS;
    g_VanuCore.restartReason = reason;
}

u64 VanuCore_Work() {
    const u64 now = StateMachineWorker_Work(nullptr);

    // VanuCore_CheckOTA sets updateCheckDone, so this runs once, in the first pass at or after the
    // planned time.
    if (g_VanuCore.updateCheckDone == 0 && now >= g_VanuCore.updateCheckTime) {
        VanuCore_CheckOTA();
        VanuCore_UpdateCloudClientData();
    }

    // 0 means no reboot is pending.
    if (g_VanuCore.restartDeadline != 0) {
        if (now >= g_VanuCore.restartDeadline) {
            g_VanuCore.restartFlag = 1;
        } else if (now >= g_VanuCore.rebootMessageTime) {
            // rebootMessageTime starts at 0, so the first message appears at once and the next
            // ones at least a second apart. A delay of 5000 ms is announced with roughly 5000,
            // 4000, 3000, 2000 and 1000 ms left.
            g_VanuCore.rebootMessageTime = now + kRebootMessageMS;
            wrintf("Rebooting in %llu ms (reason: %d)...\r\n",
                   static_cast<unsigned long long>(g_VanuCore.restartDeadline - now), g_VanuCore.restartReason);
        }
    }

    if (g_VanuCore.timezoneSet == 0) {
        const u64 wall = SystemTimeMS();
        if (g_SystemTimeMS_IsSet == 0 || wall > SystemMonotonicMS()) {
            const char* tz = JSON_getString(g_VanuCore.config, "timezone/TZ", VanuCore_DefaultTimezone);
            // The text comes from the configuration, so it is checked before it enters the process
            // environment; a refused one is replaced for this run but stays in the document.
            if (!VanuCore_IsAcceptableTimezone(tz)) {
                wrintf("VanuCore_Work: \"timezone/TZ\" refused, using the default\r\n");
                tz = VanuCore_DefaultTimezone;
            }
            wrintf("Setting timezone to %s\r\n\r\n", tz);
            setenv("TZ", tz, 1);
            // localtime_r is not required to read TZ by itself, so the new value has to be put
            // into effect here.
            tzset();
            g_VanuCore.timezoneSet = 1;
            DateTimeMS_SetTimezoneSet(1);
        }
    }
    return now;
}

void VanuCore_CheckOTA() {
    g_VanuCore.updateCheckDone = 1;
    wrintf("Checking for OTA updates...\r\n");
}

namespace {

// The IPv4 addresses of every interface but "lo", dotted and joined by ",";
// an address that would not fit is left out.
void LocalAddresses(char* out, size_t size) {
    // Set first, so a failed getifaddrs leaves an empty text, which the caller takes as "no
    // addresses".
    out[0] = '\0';
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return;
    size_t used = 0;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // ifa_addr is null for an interface without an address.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        if (a->ifa_name != nullptr && strcmp(a->ifa_name, "lo") == 0) continue;
        char host[255];
        if (getnameinfo(a->ifa_addr, sizeof(sockaddr_in), host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        const size_t n = strlen(host) + (used > 0 ? 1 : 0);
        // Reaching size exactly would leave no room for the terminator. The loop goes on, since a
        // shorter address may still fit.
        if (used + n >= size) continue;
        snprintf(out + used, size - used, "%s%s", used > 0 ? "," : "", host);
        used += n;
    }
    freeifaddrs(list);
}

}  // namespace

void VanuCore_UpdateCloudClientData() {
    char addresses[1024];
    LocalAddresses(addresses, sizeof(addresses));
    if (g_CloudClient == nullptr || g_CloudClient->centralData == nullptr) {
        wrintf("VanuCore_UpdateCloudClientData: no cloud client, central data not updated\r\n");
        return;
    }
    json_t* data = g_CloudClient->centralData;
    const json_t* config = g_VanuCore.config;
    json_object_set_new(data, "network", json_string(ComValue_ToString(&g_VanuCore.networkId)));
    json_object_set_new(data, "name", json_string(JSON_getString(config, "name", "")));
    json_t* location = config != nullptr ? json_object_get(config, "location") : nullptr;
    // Copied so that the central data and the configuration share no node. Without a configured
    // location the earlier entry stays.
    if (location != nullptr) json_object_set_new(data, "location", json_deep_copy(location));
    json_object_set_new(data, "mail", json_string(JSON_getString(config, "mail", "")));
    json_object_set_new(data, "rights", json_string(JSON_getString(config, "rights", "")));
    json_object_set_new(data, "firmware", json_integer(VanuCore_Build));
    // When no address is found, the last known list is kept rather than emptied.
    if (addresses[0] != '\0') json_object_set_new(data, "localIPs", json_string(addresses));
    json_object_set_new(data, "publicIP", json_integer(g_VanuCore.publicAddress));
    LogDump("Updated central data: %s\r\n", data);
    // Comes after all fields are in place, so the client is told once about a complete update.
    CloudClient_CentralData_Updated(g_CloudClient);
}

void VanuCore_Log(const char* format, ...) {
    if (format == nullptr) return;
    // Longer messages are cut to 3999 characters. With a stamp of at most 31, the separator of 3
    // and the line end of 2, a line needs at most 4035 characters, so the line end is kept.
    char message[4000];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    char stamp[32];
    // Stamps are in UTC, so they do not shift when VanuCore_Work sets the timezone. The local
    // buffer leaves g_TimeBuffer alone.
    ms_time_to_string("%Y-%m-%d %H:%M:%S", SystemTimeMS(), 1, stamp, sizeof(stamp));
    char line[4096];
    const int n = snprintf(line, sizeof(line), "%s - %.*s\r\n", stamp, 3999, message);
    if (n <= 0) return;
    // snprintf returns the length the full text would have had, so it is limited to what the
    // buffer holds.
    const size_t length = static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1;
    // Opened and closed for each line, so no descriptor is held between calls; O_APPEND puts each
    // write at the current end of the file.
    const int fd = open(Folder_GetFullPath("vanu.log"), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, line, length) < 0) {
        // Lost like a line whose file cannot be opened.
    }
    close(fd);
}

void VanuCore_Shutdown() { g_VanuCore.shutdownFlag = 1; }

int VanuCore_RegisterButton(VanuCore_ButtonHandler handler) {
    if (handler == nullptr) return -1;
    // There is a single slot: a second registration is refused with -2, even for the same handler,
    // until the first is removed.
    if (g_VanuCore.registeredButton != nullptr) return -2;
    g_VanuCore.registeredButton = handler;
    return 0;
}

int VanuCore_UnregisterButton(VanuCore_ButtonHandler handler) {
    if (handler == nullptr) return -1;
    // Only the handler that holds the slot can clear it, so one module cannot remove another's.
    if (g_VanuCore.registeredButton != handler) return -2;
    g_VanuCore.registeredButton = nullptr;
    return 0;
}

int VanuCore_FactoryReset() {
    wrintf("VanuCore_FactoryReset: nothing is reset: %i\r\n", 1);
    return 1;
}

void g_VC_PlaceHolder_Function_VOID() {}
char g_VC_PlaceHolder_Function_CHAR() { return 0; }
int g_VC_PlaceHolder_Function_INT() { return 0; }
int g_VC_PlaceHolder_Value_INT = 0;

// Used as a pair: VanuCore_Init installs both in jansson, so what one hands out must come back
// through the other.
void* Jansson_config_malloc(size_t size) { return WAllocator_Alloc(size); }
void Jansson_config_free(void* block) { WAllocator_Free(block); }
