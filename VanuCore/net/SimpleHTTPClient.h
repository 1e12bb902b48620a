// SimpleHTTPClient: one asynchronous HTTP/1.1 request per record over TCP or TLS,
// driven by a task of its own ("SimpleHTTPClient", one per request). The outcome
// comes through the callback; the record frees itself right after event 0 or 1.
#pragma once
#include <cstdio>

#include "VanuCore/Libs/Buffer.h"
#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/net/ClientInterface.h"
#include "VanuCore/net/yuarel.h"

struct SimpleHTTPClient;

enum SimpleHTTPClient_Event : int {
    SimpleHTTPClient_Event_Success = 0,
    SimpleHTTPClient_Event_Error = 1,
    SimpleHTTPClient_Event_Progress = 2,
};

// Own result codes; anything from 100 up is the HTTP status.
enum SimpleHTTPClient_Error : int {
    SimpleHTTPClient_Error_Timeout = 1,
    SimpleHTTPClient_Error_ConnectionFailed = 2,
    SimpleHTTPClient_Error_WriteFailed = 3,
    SimpleHTTPClient_Error_ReadFailed = 4,
    SimpleHTTPClient_Error_OutOfMemory = 5,
    SimpleHTTPClient_Error_InvalidCode = 6,
    SimpleHTTPClient_Error_InvalidHeader = 7,
    SimpleHTTPClient_Error_InvalidContentType = 9,
    SimpleHTTPClient_Error_InvalidJSON = 10,
    SimpleHTTPClient_Error_FailedOnSave = 11,
    SimpleHTTPClient_Error_LocalFileNotExists = 12,
};

enum SimpleHTTPClient_State : int {
    SimpleHTTPClient_State_Init = 0,
    SimpleHTTPClient_State_Prepare = 1,
    SimpleHTTPClient_State_Connect = 2,
    SimpleHTTPClient_State_Connected = 3,
    SimpleHTTPClient_State_Send = 4,
    SimpleHTTPClient_State_ReceiveHead = 5,
    SimpleHTTPClient_State_ParseHead = 6,
    SimpleHTTPClient_State_OpenFile = 7,
    SimpleHTTPClient_State_ReceiveBody = 8,
    SimpleHTTPClient_State_ReceiveChunked = 9,
    SimpleHTTPClient_State_Verify = 10,
    SimpleHTTPClient_State_Done = 11,
    SimpleHTTPClient_State_Failed = 12,
    SimpleHTTPClient_State_Dispose = 13,
};

typedef void (*SimpleHTTPClient_Callback)(void* user, int event, SimpleHTTPClient* client);

struct SimpleHTTPClient_Header {
    char* name;
    char* value;
};

struct SimpleHTTPClient_ErrorString {
    int code;
    const char* text;
};

extern const SimpleHTTPClient_ErrorString g_SimpleHTTPClient_ErrorStrings[73];
extern const int SimpleHTTPClient_HTTPStatusCodes[62];

// Zero it, fill it, pass it to a start call; read only during that call.
struct SimpleHTTPClient_Config {
    char url[1024];
    void* user;
    SimpleHTTPClient_Callback callback;  // may be null
    u64 timeout_ms;                      // inactivity; 0 means 10000
    char file_path[1024];                // DOWNLOAD target
    u8 expected_md5[16];                 // all zero: no check
    SimpleHTTPClient_Header headers[32]; // POST only
};

struct SimpleHTTPClient {
    yuarel url;
    ClientInterface transport;
    int mode;  // 0 GET / DOWNLOAD, 1 PUT / UPLOAD / POST
    SimpleHTTPClient_Callback callback;
    void* user;
    u64 last_activity;  // monotonic ms
    u64 timeout;        // ms
    char* file_path;    // own copy: DOWNLOAD target or PUT / UPLOAD source
    char* version;      // status line, pointers into head_copy
    char* reason;
    int code;           // SimpleHTTPClient_Error or HTTP status
    int state;          // SimpleHTTPClient_State
    StateMachineTask* task;
    u8 expected_md5[16];
    SimpleHTTPClient_Header headers[16];  // lower-cased names, pointers into head_copy
    int head_length;        // request head size; 0 once sent
    int bytes_transferred;  // of the current phase
    Buffer request;
    Buffer response;
    u8 chunked;
    int chunk_state;  // 0 size line, 1 data, 2 end of chunk
    u32 chunk_size;
    u32 chunk_received;
    Buffer* chunk;    // exists once a chunked body starts
    int content_length;
    FILE* file;
    // Beyond the head: how the body ends, where a download is written first, and how
    // the transport tells an orderly close (null: it cannot).
    u8 has_content_length;
    u8 body_until_close;
    u8 header_count;  // entries used in headers
    u8 peer_closed;
    char* temp_path;  // DOWNLOAD: written here, renamed onto file_path once verified
    char* head_copy;  // the parsed head; version, reason and headers point here, so a
                      // growing response cannot move them
    int (*is_peer_closed)(void* handle);  // 1 closed, 0 open, -1 error
};

// Start calls: each returns at once; the outcome comes through the callback.
int SimpleHTTPClient_GET(const SimpleHTTPClient_Config* config);       // 0; -1 no client; -2 no request
int SimpleHTTPClient_DOWNLOAD(const SimpleHTTPClient_Config* config);  // 0; -1; -2
int SimpleHTTPClient_PUT(const char* url, const char* file_path, u64 timeout_ms,
                         SimpleHTTPClient_Callback callback, void* user);  // 0; -2
int SimpleHTTPClient_UPLOAD(const char* url, const char* file_path, u64 timeout_ms,
                            SimpleHTTPClient_Callback callback, void* user);  // 0; -1; -2
int SimpleHTTPClient_POST(SimpleHTTPClient_Config* config, const char* body, int length);  // 0; -1; -2; -3

// 0; -1 no copy; -2 all 32 entries used. The copies belong to the caller's config.
int SimpleHTTPClient_Config_AddHeader(SimpleHTTPClient_Config* config, const char* name, const char* value);
const char* SimpleHTTPClient_GetErrorString(const SimpleHTTPClient* client);
int SimpleHTTPClient_HTTPStatusValidateCode(int code);  // 1 known status, else 0

// Used by the start calls: a new client with its transport and task, or null.
SimpleHTTPClient* SimpleHTTPClient_Initiate(int mode, const char* url);
void SimpleHTTPClient_Dispose(SimpleHTTPClient* client);
// At shutdown: every request still under way ends with its error callback and is freed.
void SimpleHTTPClient_AbortAll();
void SimpleHTTPClient_TaskFunc(StateMachineTask* task, u64 now);

// The URL without user info, query or fragment, for log lines and task names.
void SimpleHTTPClient_RedactURL(const char* url, char* out, size_t size);
// A chunk size line (without its CR LF): 0 with *size, or -1 when it is not a
// hexadecimal size below 2^31 (extensions after ";" are ignored).
int SimpleHTTPClient_ParseChunkSize(const char* line, size_t length, u32* size);
