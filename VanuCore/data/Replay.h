// Replay: remote viewers play back stored series. A viewer asks the service
// session "STRING(Replay)" for a session of its own ("NewSession"), loads series
// by UUID on that session and sets frames; the task "Replay" then streams the
// frame's stored values coarse to fine, one "Frame" message per 100 ms, and ends
// it with "EndFrame". A session without a heartbeat for 60 s ends.
#pragma once
#include <jansson.h>

#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/uuid.h"
#include "VanuCore/values/ComValue.h"

struct ComMessage;
struct EventHook;
struct StateMachineTask;
struct TimeSeries;
struct wComSession;

extern const char Replay_Channel[];         // "STRING(Replay)"
extern const char Replay_ServiceKind[];     // "9a6502d9-71c8-44e6-bc0f-ef05bfca88ff"
extern const char ReplaySession_UUID[];     // "fdfdfc49-ef74-4e4e-b1a9-aeee8b06c9d4"

constexpr u64 ReplaySession_HeartbeatMS = 60000;
constexpr u64 ReplaySession_FrameMS = 100;
constexpr u64 ReplaySession_SendTimeoutMS = 1000;
constexpr u32 ReplaySession_MaxSteps = 255;      // walk steps in one "Frame"
constexpr u32 ReplaySession_BodyMargin = 12;     // bytes kept free below the link's maximum
constexpr u32 ReplaySession_MaxSlots = 1u << 20; // slots in one frame
constexpr int Replay_MaxSessions = 8;            // a ninth viewer ends the oldest session
constexpr int ReplaySession_MaxSeries = 16;
constexpr u64 Replay_PassBudgetUS = 5000;        // work of one pass over all sessions
constexpr u64 Replay_PrintIntervalMS = 1000;     // message prints, at most one per interval

// Opens the service session (VanuCore_SpawnSession by default; tests put their own).
typedef int (*Replay_SpawnSessionFunc)(const ComValue* channel, const char* kindUuid, wComSession** out);
typedef void (*Replay_UnspawnSessionFunc)(wComSession* session);
extern Replay_SpawnSessionFunc g_Replay_SpawnSession;
extern Replay_UnspawnSessionFunc g_Replay_UnspawnSession;
// Microseconds of a steady clock for the pass budget; tests put their own.
extern u64 (*g_Replay_BudgetClockUS)();

struct ReplaySeries {
    char* id;            // lower-case UUID text, owned
    TimeSeries* series;  // held as reader
};

struct ReplaySession {
    uuid id;
    ComValue remote;            // the viewer: only its messages count
    wComSession* session;       // the viewer's own session; null once it is gone
    u64 heartbeatDeadline;      // monotonic; 0 until the first work pass
    LinkedList series;          // ReplaySeries*, load order
    TimeSeries* current;
    u64 frameStart;
    u64 frameEnd;               // start of the slot after the frame
    u64 nextFrameTime;          // monotonic
    u32 slotCount;              // N
    u32 stride;                 // walk: the current power of two
    u32 multiplier;             // walk: the next odd multiple of stride
    u8 active;
    u8 done;
    u8 phase;                   // walk: 0 first slot next, 1 last slot next, 2 the strides
    EventHook* sessionHook;     // on the viewer's session: its disposal
    u64 nextPrintTime;          // monotonic; message prints are rate-limited
    u32 unprinted;
    u8 tooLargeLogged;          // an entry that can never fit was logged for this frame
};

struct Replay {
    wComSession* session;       // "STRING(Replay)"; null when it could not be spawned
    StateMachineTask* task;     // "Replay"
    LinkedList sessions;        // ReplaySession*, oldest first
    EventHook* sessionHook;
    Replay_UnspawnSessionFunc unspawn;
    u32 cursor;                 // the session the next pass starts with
    u64 nextPrintTime;
    u32 framesSent;             // statistics
    u64 slotsSent;
};

extern Replay* g_Replay;

// 0; 1 it exists; -1 no memory.
int  Replay_Initialize();
// Ends every session (releasing its series and closing its session), deletes the
// task, closes the service session and frees the service.
void Replay_Dispose();
// The service session's JSON function: "Discover", "NewSession".
int  Replay_MessageReceived(void* context, ComMessage* request, json_t* body, json_t** outData, u64 nowMS);
ReplaySession* Replay_NewSession(const ComValue* remote);
// Runs the sessions within the pass budget; at most one session ends per pass.
void Replay_Work(StateMachineTask* task, u64 nowMS);

// 0; -1 null out; -2 no memory; -3 the session could not be spawned.
int  ReplaySession_Initialize(const ComValue* remote, ReplaySession** out);
// The raw-message slot of the viewer's session.
int  ReplaySession_BinaryReceived(void* context, ComMessage* message, u64 nowMS);
// The loaded series (a repeated UUID reuses its reader), or null.
TimeSeries* ReplaySession_Load(ReplaySession* session, const char* uuidText);
// 0 accepted; -1 first byte not 1; -2 short; -3 refused (see SetFrameDetail).
int  ReplaySession_SetFrame(ReplaySession* session, ComMessage* message);
// The next slot of the walk, advancing it; sets done after the last one.
u32  ReplaySession_NextSlot(ReplaySession* session);
// 1 when the session has ended, else 0. deadlineUS: steady-clock end of the pass budget.
int  ReplaySession_Work(ReplaySession* session, u64 nowMS, u64 deadlineUS = 0);
const char* ReplaySession_GetID(const ReplaySession* session);
void ReplaySession_Dispose(ReplaySession** session);
