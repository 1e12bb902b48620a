// NTPClient: one SNTP query at a time to the configured server; the server's
// transmit time, in Unix milliseconds, goes to a callback. Each query has its own
// UDP client and worker task "NTPClient", released when it ends.
#pragma once
#include "VanuCore/Libs/Types.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/net/UDPClient.h"

struct NTPClient;

// failed: 1 when no valid reply came (connect failed or the query timed out), then timeMS is 0.
typedef void (*NTPClient_Callback)(NTPClient* client, u64 nowMS, int failed, void* user, u64 timeMS);

enum NTPClient_State : int {
    NTPClient_State_Idle = 0,
    NTPClient_State_Connecting = 1,
    NTPClient_State_Sending = 2,
    NTPClient_State_Waiting = 3,
    NTPClient_State_CleanUp = 4,
    NTPClient_State_Disposing = 5,
};

constexpr int NTPClient_PacketSize = 48;
constexpr u16 NTPClient_DefaultPort = 123;
constexpr char NTPClient_DefaultServer[] = "pool.ntp.org";
// A query without a valid reply by then ends as failed, so the client never stays busy.
constexpr u64 NTPClient_TimeoutMS = 10000;

struct NTPClient {
    UDPClient* udp;  // the running query's connection; null when idle
    int state;       // NTPClient_State
    StateMachineTask* task;
    u8 packet[NTPClient_PacketSize];  // the request, then the reply
    void* user;
    NTPClient_Callback callback;
    u8 origin[8];     // random transmit field of the request; a reply must echo it as its origin
    u64 deadlineMS;   // monotonic end of the running query; 0 until its first pass
};

extern NTPClient* g_NTPClient;

// The server of every later query: host name or dotted IPv4 text, and UDP port.
// 0; -1 null, empty or over-long host.
int NTPClient_SetServer(const char* host, u16 port);
const char* NTPClient_GetServer();
u16 NTPClient_GetPort();

// Seconds since 1900 of an NTP timestamp to Unix ms, modulo 2^32 seconds (valid 1970..2106).
u64 NTPClient_ToUnixMS(u32 ntpSeconds);
// 0 when a 48-byte reply may be used for a request whose transmit field was origin;
// else a negative code: -1 leap indicator 3, -2 mode not server or broadcast,
// -3 stratum not 1..15, -4 zero transmit time, -5 origin differs.
int NTPClient_CheckReply(const u8* reply, const u8* origin);

int  NTPClient_Initialize(NTPClient* client);
int  NTPClient_InitializePtr(NTPClient** out);  // 0, -1 no memory, -2
int  NTPClient_InitializeGlobal();              // 1 exists, 0 created, -1
// client null = g_NTPClient. 1 busy, 0 started, -1 no UDP client, -3 no task.
int  NTPClient_Get(NTPClient* client, void* user, NTPClient_Callback callback);
void NTPClient_Work(StateMachineTask* task, u64 nowMS);  // the task function
void NTPClient_Dispose(NTPClient* client);               // released by the task's next pass
void NTPClient_Internal_Dispose(NTPClient* client);
void NTPClient_DisposePtr(NTPClient** client);
void NTPClient_DisposeGlobal();
