// wHTTPClient: a plain-TCP HTTP/1.1 client for one host and port, one request at a
// time, driven by its task "wHTTPClient". The callback hears when the request is
// sent, when body bytes arrive, and when the response is complete or failed.
#pragma once
#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/wString.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/net/TCPClient.h"

enum wHTTPClient_STATE : int {
    wHTTPClient_STATE_IDLE = 0,
    wHTTPClient_STATE_CONNECTING = 1,
    wHTTPClient_STATE_SENDING = 2,
    wHTTPClient_STATE_RECEIVING_HEADERS = 3,
    wHTTPClient_STATE_RECEIVING_BODY = 4,
    wHTTPClient_STATE_RESPONSE = 5,
    wHTTPClient_STATE_TIMEOUT = 6,
};

// Callback events.
enum : int {
    wHTTPClient_EVENT_SENT = 0,
    wHTTPClient_EVENT_DATA = 1,
    wHTTPClient_EVENT_RESPONSE = 2,
    wHTTPClient_STATUS_TIMEOUT = 3,  // connect failed, or nothing moved within the time-out
};

struct wHTTPClient;
// After events 2 and 3 a result of 1 disposes the client on its next turn.
typedef int (*wHTTPClient_Callback)(wHTTPClient* client, int event, void* user);

struct wHTTPClient_Header {
    wString name;   // compared case-sensitively
    wString value;
};

struct wHTTPClient {
    wString host;
    u16 port;
    u8 keepAlive;  // always 0: one connection per request
    TCPClient* tcp;
    StateMachineTask* task;
    int state;     // wHTTPClient_STATE
    int method;    // 0 GET, 1 POST
    LinkedList requestHeaders;   // of wHTTPClient_Header
    wString request;
    int sendLeft;
    int sendPosition;
    u32 sendDeadline;            // monotonic seconds
    LinkedList responseHeaders;  // of wHTTPClient_Header
    wString response;            // the head while it is read, then the body only
    int status;                  // -100 when it cannot be read
    u32 contentLength;           // 0 when absent or unreadable
    u32 receiveDeadline;         // monotonic seconds
    wHTTPClient_Callback callback;
    void* user;
    int timeout;                 // seconds
    float progress;              // received body bytes / content length
    u8 dispose;
    u8 hasContentLength;         // the body ends at the length, else at the peer's close
};

// 0; -1 no memory; -2 no TCP client; -3 no header list; -4 no text; -5 no task.
int  wHTTPClient_Initialize(const char* host, u16 port, wHTTPClient** out);
int  wHTTPClient_SetHeader(wHTTPClient* client, const char* name, const char* value, wHTTPClient_Header** out);
int  wHTTPClient_GetHeader(wHTTPClient* client, const char* name, wHTTPClient_Header** out);  // 0, 1 absent
int  wHTTPClient_RemoveHeader(wHTTPClient* client, wHTTPClient_Header* header);  // 0
void wHTTPClient_ClearHeaders(wHTTPClient* client);
int  wHTTPClient_Internal_SetHeader(LinkedList* list, const char* name, const char* value, wHTTPClient_Header** out);
int  wHTTPClient_Internal_GetHeader(LinkedList* list, const char* name, wHTTPClient_Header** out);
int  wHTTPClient_Internal_RemoveHeader(LinkedList* list, wHTTPClient_Header* header);
void wHTTPClient_Internal_ClearHeaders(LinkedList* list);
// Cuts line at its first ":" and skips blanks after it: 0, or -1 without ":".
int  wHTTPClient_ParseHeader(char* line, char** name, char** value);
int  wHTTPClient_SetAuthorization(wHTTPClient* client, const char* user, const char* password);  // 0, -1
// 0 queued; 1 busy; -1 header not set.
int  wHTTPClient_POST(wHTTPClient* client, const char* path, const char* body, wHTTPClient_Callback callback,
                      int timeout_s, void* user);
int  wHTTPClient_GET(wHTTPClient* client, const char* path, wHTTPClient_Callback callback, int timeout_s,
                     void* user);  // 0, 1 busy
void wHTTPClient_Dispose(wHTTPClient* client);  // freed on the next task turn
void wHTTPClient_Internal_Dispose(wHTTPClient* client);
void wHTTPClient_Work(StateMachineTask* task, u64 now);
