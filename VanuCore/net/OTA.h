// OTA: decides whether, and to which version, the controller program is updated.
// Its task "OTA" fetches the version list of the configured channel from the
// firmware service every 60 s while the configured target differs from the running
// build, chooses a version and hands the image's URL and MD5 to the start slot,
// which the controller app fills with its download and install. It also serves
// the service session of channel STRING(OTA).
//
// Configuration (core config.json, read on every use): "firmware/version" (target:
// the running build = stay, 0 = newest, else exactly that one), "firmware/channel"
// (default "stable"). The firmware service's base URL is a setting (https only).
#pragma once
#include <jansson.h>

#include "VanuCore/Libs/Types.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/values/ComValue.h"

struct ComMessage;
struct EventHook;
struct SimpleHTTPClient;
struct wComSession;

constexpr int OTA_RunningVersion = 132312;  // the build number of this program
constexpr char OTA_DefaultBaseURL[] = "https://firmware.vanu.io";
constexpr char OTA_DefaultChannel[] = "stable";
constexpr char OTA_SessionUUID[] = "1c37f6ea-650b-85db-de26-4de8a7dc4f5c";
constexpr u64 OTA_CheckIntervalMS = 60000;
constexpr u64 OTA_ListTimeoutMS = 15000;
constexpr int OTA_HardwareRevision = 0;
constexpr size_t OTA_BaseURLMax = 511;  // characters; the list and image paths follow it
constexpr size_t OTA_ChannelMax = 64;

typedef int (*OTA_StartFunc)(const char* url, const u8 md5[16]);  // 0 started
typedef int (*OTA_ActionFunc)();
typedef int (*OTA_StatusFunc)(int* progress);  // a state; stores a progress value
typedef void (*OTA_TickFunc)(u64 nowMS);
// Opens a child of the Core session for a service channel (the core passes
// VanuCore_SpawnSession): 0 with *out, else no session.
typedef int (*OTA_SpawnSessionFunc)(const ComValue* channel, const char* uuidText, wComSession** out);

struct OTA {
    OTA_StartFunc start;     // filled by the controller app
    OTA_ActionFunc pause;
    OTA_ActionFunc resume;
    OTA_ActionFunc stop;     // truly cancels the running download when set
    OTA_StatusFunc status;
    OTA_TickFunc tick;       // called on every task turn when set
    int targetVersion;       // given to the last start; 0 before any
    wComSession* session;    // channel STRING(OTA); null when none could be opened or it went
    StateMachineTask* task;
    u64 nextCheck;           // monotonic ms
    u8 busy;                 // a start succeeded: no periodic checks until a stop or a failed download
    // Beyond the check: the download the start slot began runs until the controller
    // reports its end (OTA_DownloadFinished); no second one starts meanwhile.
    u8 downloading;
    u8 listRequest;          // a version list request is under way
    EventHook* sessionHook;  // on the session's hooks, to forget it when it is disposed
};

extern OTA* g_OTA;

// The firmware service's base URL ("services/firmwareURL", default OTA_DefaultBaseURL):
// an https URL without credentials, query or fragment; a trailing "/" is dropped.
// 0; -1 refused (null, too long, not https, not a valid URL): the value stays.
int OTA_SetBaseURL(const char* url);
const char* OTA_GetBaseURL();

// 1 exists already, 0 created, -1 no memory. spawn (may be null: no session)
// opens the service session; the base URL is taken from "services/firmwareURL".
int OTA_Initialize(OTA_SpawnSessionFunc spawn = nullptr);
// 0 started; -1 no module; -2 the preceding stop failed; -3 no start slot; -4 the
// start slot failed; -5 a download is running and cannot be cancelled; -6 md5 is
// null or all zero (it would turn the image check off); -7 the channel is not a
// plain name.
int OTA_Start(int version, const u8 md5[16]);
// 0 stopped; 1 nothing was running; -1 no module; -2 the stop slot failed.
int OTA_Stop();
int OTA_Pause();   // 0; -1 no module or no pause slot; -2 the slot failed
int OTA_Resume();  // 0; -1 no module or no resume slot; -2 the slot failed
// The status slot's result; -1 without module or slot (progress untouched).
int OTA_Status(int* progress);
// The controller app's download reports its end: result 0 when the image was
// downloaded and verified (the install and restart follow), non-zero when it
// failed, which clears busy so that the next check can try again.
void OTA_DownloadFinished(int result);
// Stops, deletes the task, frees the record and clears g_OTA. The session stays
// open but no longer reaches the module.
void OTA_Dispose();

void OTA_TaskFunc(StateMachineTask* task, u64 nowMS);
void OTA_CheckLatestCallback(void* user, int event, SimpleHTTPClient* client);
// The session's JSON function: answered as {"code", "data"} by the session.
int OTA_JSONMessageReceived(void* context, ComMessage* message, json_t* body, json_t** outData, u64 nowMS);

// The choice the callback makes from a version list reply of length bytes: for
// target 0 the newest valid entry above the running build, else exactly the
// target. 1 with *version and md5 filled when an image is to be started, 0 when
// none is, -1 when the reply is not JSON. Logs as the callback does.
int OTA_ChooseVersion(const char* reply, size_t length, int target, int* version, u8 md5[16]);
