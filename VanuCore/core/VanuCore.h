// VanuCore: who this gateway is and how it is configured (identity, network id,
// config.json), and the main loop's own duties: the first cloud data refresh 30 s
// after start, setting the time zone once, and the countdown of a requested restart.
#pragma once
#include <jansson.h>

#include "VanuCore/Libs/Types.h"
#include "VanuCore/values/ComID.h"
#include "VanuCore/values/ComValue.h"

struct CloudClientSession;
struct ComMessage;
struct EventHook;
struct EventHooks;
struct wComSession;

constexpr u32 VanuCore_VersionMajor = 2;
constexpr u32 VanuCore_VersionMinor = 4;
constexpr u32 VanuCore_VersionPatch = 216;
constexpr u32 VanuCore_Build = 132312;  // also the firmware version reported to the cloud
extern const char VanuCore_HardwareType[];       // "a3d1e733-06cb-4741-8570-15393e262402"
extern const char VanuCore_DefaultRights[];      // "00000000-0000-0000-0000-000000000000#LRWCD;"
extern const char VanuCore_DefaultTimezone[];    // "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00"
extern const char VanuCore_ConfigFile[];         // "config.json"
extern const char VanuCore_RouteTable[];         // "/proc/net/route"

// Nothing in the system registers or calls one.
typedef void (*VanuCore_ButtonHandler)(int pressed);

struct VanuCore {
    ComID identity;               // a3d1e733-IIII-0000-0000-<MAC>
    ComValue networkId;           // UUID, or NONE when config.json holds no valid one
    json_t* config;               // one reference held
    CloudClientSession* coreSession;
    u32 keyState;                 // 0 unlocked, 1 new wrap key, 2 new key pair
    u8 restartFlag;               // 1: the main loop ends and the program re-executes
    u8 shutdownFlag;
    u8 updateCheckDone;
    u8 timezoneSet;
    u8 startTimeKnown;
    i32 restartReason;
    u64 updateCheckTime;          // monotonic ms
    u64 startTime;                // wall ms
    u64 restartDeadline;          // monotonic ms; 0 = none pending
    u64 spare;
    u32 publicAddress;            // never set: 0
    VanuCore_ButtonHandler registeredButton;
    u64 rebootMessageTime;        // monotonic ms of the next countdown line
};

extern VanuCore g_VanuCore;

// Brings the framework up in its fixed order: identity from mac (null: the last 6
// bytes of the hardware type), folders, task worker, timers, resolver, curl, NTP,
// configuration with its "services", key store and key pair, bridge, cloud client
// with g_CloudNetwork and the Core session, app registry, update module. 0.
int VanuCore_Init(const u8* mac);
// Takes it down: apps, update module, key store, cloud, NTP, curl, resolver,
// timers, worker, configuration.
void VanuCore_Dispose();

// The endpoints of the "services" object (cloud, key server, CA bundle, resolver
// "dnsServer"/"dnsPort", NTP "ntpServer"/"ntpPort"): 0, or the number refused.
int VanuCore_ReadServices(const json_t* config);

// Makes sure the identity has a usable key pair: 0 unlocked or made; -1 wrap key
// unreadable, or the stored key does not unlock (files renamed aside as ".bad",
// a new pair follows at the next start); -3 record; -4 generation; -6 export;
// -8 public file; -9 wrap key file; -10 private file; -11 unexpected wrap key result.
int VanuCore_InitializeKey();

// The Core session's JSON function: "Discover", "Hardware", "Read", "Write".
int VanuCore_JSONMessageReceived(void* context, ComMessage* request, json_t* body, json_t** outData, u64 nowMS);
int VanuCore_SessionEvent(EventHooks* hooks, int event, EventHook* hook, void* data);
// A child of the Core session on channel with the kind text as its session UUID:
// 0 with *out; -1 without a Core session; else wComSession_Spawn's result.
int VanuCore_SpawnSession(const ComValue* channel, const char* uuidText, wComSession** out);
void VanuCore_UnSpawnSession(wComSession* child);
// 1 when text may become TZ: a POSIX rule or a zone name, without "..", not
// starting with "/" or ":", at most 255 printable characters.
int VanuCore_IsAcceptableTimezone(const char* text);

// The interface of the first route with destination 0 in a routing table in the
// form of /proc/net/route: 0 with its name (at most 16 characters) in out[17], -1
// when there is none or the table cannot be read.
int VanuCore_GetDefaultRouteInterface(const char* routeTable, char out[17]);
// The interface's hardware address: 0, or -1.
int VanuCore_GetMacAddress(const char* interfaceName, u8 mac[6]);
// The two above: 0, or -1.
int VanuCore_GetMacDefaultRoute(const char* routeTable, u8 mac[6]);

// With out and a loaded configuration: a new reference in *out. Otherwise loads (or
// creates and repairs) config.json first. 0.
int VanuCore_ReadConfig(json_t** out = nullptr);
// Holds config (null: keeps what is held, or builds the default) and writes it:
// 0, -1 no configuration, -2 the file cannot be written.
int VanuCore_WriteConfig(json_t* config);
// Merges changes into a copy of the configuration and writes it: -1 null changes,
// -3 the copy failed, -4 the merge refused the changes, else VanuCore_WriteConfig's result.
int VanuCore_UpdateConfig(json_t* changes);

void VanuCore_Reboot(u64 delayMS, int reason);
// One main-loop pass; the monotonic now of the task worker.
u64 VanuCore_Work();
void VanuCore_CheckOTA();
// Refreshes the cloud client's central data. Without a cloud client there is none
// to refresh: logs that and does nothing else.
void VanuCore_UpdateCloudClientData();
// Appends "<UTC time> - <message>\r\n" to vanu.log; nothing when it cannot be opened.
void VanuCore_Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void VanuCore_Shutdown();

int VanuCore_RegisterButton(VanuCore_ButtonHandler handler);    // 0; -1 null; -2 one is registered
int VanuCore_UnregisterButton(VanuCore_ButtonHandler handler);  // 0; -1 null; -2 not the registered one
// There is nothing a factory reset removes yet: 1 (nothing done), logged.
int VanuCore_FactoryReset();

void g_VC_PlaceHolder_Function_VOID();
char g_VC_PlaceHolder_Function_CHAR();
int g_VC_PlaceHolder_Function_INT();
// Stands in for an unbound pin level: a read gives the last level stored.
extern int g_VC_PlaceHolder_Value_INT;

// The JSON library's allocation functions.
void* Jansson_config_malloc(size_t size);
void Jansson_config_free(void* block);
