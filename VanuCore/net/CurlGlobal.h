// CurlGlobal: the process-wide libcurl state: the global initialisation, one multi
// handle, the task "CurlGlobal" that drives it, and the running transfer handles,
// each with a time-out and a completion callback. Only built with libcurl
// (VANU_WITH_CURL); nothing else in the system needs it to link.
#pragma once
#include <curl/curl.h>

#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/core/StateMachineWorker.h"

// result 0: the transfer finished; 1: its deadline passed (again on every turn until stopped).
typedef void (*CurlGlobal_Callback)(void* user, int result);

struct CurlGlobal_Handle {
    CURL* easy;
    u64 deadline;  // monotonic ms
    u64 timeout;   // ms
    void* user;
    CurlGlobal_Callback callback;
};

struct CurlGlobal {
    CURLM* multi;
    int running;        // as curl_multi_perform reports it
    LinkedList active;  // CurlGlobal_Handle records, not owned
    StateMachineTask* task;
    u8 initialized;     // 1 between Initialize and Dispose
};

extern CurlGlobal g_CurlGlobal;

// 0; 1 already initialised; -1 the task cannot be made; -2 the multi handle cannot be
// made; -3 curl_global_init failed. Nothing stays set up on failure.
int  CurlGlobal_Initialize();
void CurlGlobal_Dispose();
CurlGlobal_Handle* CurlGlobal_NewHandle();  // null on no memory
// 0, -1 not initialised or the multi handle refused it (logged).
int  CurlGlobal_StartHandle(CurlGlobal_Handle* handle, u64 timeoutMS, void* user, CurlGlobal_Callback callback);
void CurlGlobal_ResetHandleTimeout(CurlGlobal_Handle* handle);
int  CurlGlobal_StopHandle(CurlGlobal_Handle* handle);  // curl_multi_remove_handle's result
void CurlGlobal_DisposeHandle(CurlGlobal_Handle* handle);
void CurlGlobal_Work(StateMachineTask* task, u64 nowMS);  // the task function
