// dromClient: publishes local files through the file-transfer service. For a file
// it asks the service, over an encrypted session on a cloud network of its own
// (STRING(Core)/STRING(Drom)), for a transfer ("req"); the answer names a URL and
// keys; the file goes up with an HTTP PUT to that URL, and the URL with its read
// key is what users hand out. Users attach a handle to a file's entry, read its
// state and progress, and detach; an entry nobody holds is dropped after 10 s.
// The client creates itself on first use, with its task "dromClient".
#pragma once
#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/wString.h"
#include "VanuCore/values/ComValue.h"

struct CloudClientNetwork;
struct CloudClientSession;
struct ComMessage;
struct EventHook;
struct EventHooks;
struct SimpleHTTPClient;
struct StateMachineTask;
struct json_t;

enum dromClientFile_State : int {
    dromClientFile_State_Init = 0,
    dromClientFile_State_NoLocalFile = 1,
    dromClientFile_State_Send = 2,
    dromClientFile_State_SendTimeout = 3,
    dromClientFile_State_SendRequested = 4,
    dromClientFile_State_SendAccepted = 5,
    dromClientFile_State_SendRejected = 6,
    dromClientFile_State_SendNotNeeded = 7,
    dromClientFile_State_Sending = 8,
    dromClientFile_State_Sent = 9,
    dromClientFile_State_Timeout = 10,
    dromClientFile_State_Failed = 11,
    dromClientFile_State_Restart = 12,
    dromClientFile_State_Error = 13,
    dromClientFile_State_Done = 14,
    dromClientFile_State_Receive = 15,
    dromClientFile_State_Receiving = 16,
    dromClientFile_State_Received = 17,
};
constexpr int dromClientFile_State_Count = 18;
extern const char* const dromClientFile_State_PRI[dromClientFile_State_Count + 1];  // ends with null

#define DROMCLIENT_NETWORK_ID "UUID(506e99e1-aea1-4ad0-bc63-3a938a01d1ea)"
#define DROMCLIENT_SERVER_ID "UUID(53455256-0000-0000-0000-44524f4d0a01)"
constexpr int dromClient_MaxFiles = 11;
constexpr int dromClientFile_MaxSize = 10485760;  // bytes
constexpr u64 dromClientFile_HoldMS = 10000;      // an unheld entry lives this long
constexpr u64 dromClientFile_RetryMS = 5000;      // after a failed step
constexpr u64 dromClient_StartRetryMS = 5000;     // while the cloud client or the session is missing
constexpr u64 dromClientFile_RequestTimeoutMS = 4000;
constexpr int dromClientFile_RequestTries = 4;
constexpr u64 dromClientFile_TransferTimeoutMS = 10000;
constexpr u32 dromClientFile_URLMax = 1023;       // characters of a transfer URL

struct dromClientFile;

// Owned by the user; its first member is the entry it is attached to (null when detached).
struct dromClientFileHandle {
    dromClientFile* file;
};

struct dromClient {
    ComValue networkID;
    StateMachineTask* task;
    CloudClientNetwork* network;  // null until the cloud client gave one
    CloudClientSession* session;  // null until opened, and after it was disposed elsewhere
    EventHook* hook;              // on the session's hooks
    LinkedList files;             // dromClientFile*, at most dromClient_MaxFiles
    u64 nextStart;                // monotonic ms of the next attempt to get network and session
    u8 startFailed;               // the last attempt failed (logged once per change)
};

struct dromClientFile {
    dromClient* client;
    wString path;
    wString url;         // the service's transfer URL once known (upload), or the source (download)
    u8 noPath;
    int receive;         // 1 download, 0 upload
    int size;            // bytes, read at creation
    int state;           // dromClientFile_State
    u64 deadline;        // monotonic ms; 0 = armed on the next turn
    u64 retryAt;         // monotonic ms; 0 = none
    u8 writeKey[16];
    u8 readKey[16];
    float progress;      // percent
    LinkedList handles;  // dromClientFileHandle*
};

extern dromClient* g_DromClient;

// Client. Every operation creates the client first when it does not exist.
int  dromClient_OpenFile(const char* path, dromClientFileHandle* handle);  // 0, -1
// 0, -1, -2 path or URL null.
int  dromClient_OpenFileForReceive(const char* path, const char* url, dromClientFileHandle* handle);
void dromClient_CloseFile(dromClientFileHandle* handle);
int  dromClient_GetFile(const char* path, dromClientFile** out);  // 0 found, 1 not found
// 0 (also when queued already), -2 when dromClient_MaxFiles are queued.
int  dromClient_QueueFile(dromClientFile* file, dromClient* client, const char* path);
void dromClient_DequeueFile(dromClientFile* file);
int  dromClient_Initialize();  // 0 (also when it exists), -1 no memory
// 0 network and session opened, 1 they exist already, -1 not now (the task tries
// again every dromClient_StartRetryMS).
int  dromClient_Start();
void dromClient_Stop();
void dromClient_Dispose();
void dromClient_Work(StateMachineTask* task, u64 nowMS);
int  dromClient_SessionEvent(EventHooks* hooks, int eventId, EventHook* hook, void* data);
int  dromClient_MessageReceived(void* context, ComMessage* message, u64 nowMS);
int  dromClient_JSONMessageReceived(void* context, ComMessage* message, json_t* body, json_t** outData, u64 nowMS);

// Entries.
// 0; -1 not queued; -2 the file is larger than dromClientFile_MaxSize.
int  dromClientFile_Initialize(dromClientFile* file, dromClient* client, const char* path);
int  dromClientFile_InitializePtr(dromClient* client, const char* path, dromClientFile** out);  // 0, -1, -2
// 0, -1 not queued, -3 path or URL null.
int  dromClientFile_InitializeReceive(dromClientFile* file, dromClient* client, const char* path, const char* url);
int  dromClientFile_InitializeReceivePtr(dromClient* client, const char* path, const char* url,
                                         dromClientFile** out);  // 0, -1, -2
// Both clear the deadline: an unheld entry lives dromClientFile_HoldMS from its last close.
int  dromClientFile_Attach(dromClientFile* file, dromClientFileHandle* handle);  // 0
void dromClientFile_Detach(dromClientFile* file, dromClientFileHandle* handle);
int  dromClientFile_Send(dromClientFile* file);     // 0; 1 under way already; -2 no local file
int  dromClientFile_Receive(dromClientFile* file);  // 0; 1 under way already; -1 an upload entry
// The download URL with the write key (mode 1) or the read key (any other mode),
// in g_StringBuffer; null when it does not fit.
const char* dromClientFile_GetURL(dromClientFile* file, int mode);
void dromClientFile_Work(dromClientFile* file, u64 nowMS);
int  dromClientFile_req_callback(void* user, u32 event, ComMessage* request, ComMessage* answer, u64 nowMS);
void dromClientFile_UPLOAD_Callback(void* user, int event, SimpleHTTPClient* client);
void dromClientFile_DOWNLOAD_Callback(void* user, int event, SimpleHTTPClient* client);
void dromClientFile_Dispose(dromClientFile* file);
void dromClientFile_DisposePtr(dromClientFile** file);

// The answer to "req" (a body at its read position): 0 granted, with url (at most
// dromClientFile_URLMax characters, an http or https URL with a host) and both keys;
// 1 not needed, with url and the read key; a negative code when it is refused or
// malformed: -1 leading byte, -2 code, -3 URL, -4 read key, -5 write key.
int  dromClientFile_ParseAnswer(const u8* body, u32 length, char url[dromClientFile_URLMax + 1], u8 readKey[16],
                                u8 writeKey[16], int* code);
// The upload URL for a transfer URL: its scheme, host, port (when not the scheme's
// default) and path, then "?key=" and the write key in hex: 0, or -1 when the URL
// is not an http or https URL with a host, or the result does not fit size.
int  dromClientFile_UploadURL(const char* transferURL, const u8 writeKey[16], char* out, size_t size);
