/*
 * Streams stored time series to remote viewers. A decrypted request on the service session creates
 * a viewer session with a child session of its own, which takes heartbeats, loads and frame
 * requests as raw messages. Those handlers only answer and store state; the frames go out from the
 * task, through Replay_Work, ReplaySession_Work and SendNextFrame. A series must be loaded before
 * a frame on it is accepted, and it stays held until its viewer session is disposed. The task
 * sleeps while the session list is empty, and the next viewer wakes it.
 */
#include "VanuCore/data/Replay.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "VanuCore/Libs/Buffer.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/cloud/CloudClient.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/EventHooks.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/com/wComTransport.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/data/TimeSeries.h"
#include "VanuCore/data/TimeSeriesRegistry.h"

Replay* g_Replay = nullptr;
const char Replay_Channel[] = "STRING(Replay)";
const char Replay_ServiceKind[] = "9a6502d9-71c8-44e6-bc0f-ef05bfca88ff";
const char ReplaySession_UUID[] = "fdfdfc49-ef74-4e4e-b1a9-aeee8b06c9d4";
Replay_SpawnSessionFunc g_Replay_SpawnSession = VanuCore_SpawnSession;
Replay_UnspawnSessionFunc g_Replay_UnspawnSession = VanuCore_UnSpawnSession;

namespace {

// A steady clock, so that setting the wall clock can neither stretch nor cut short a pass budget.
u64 SteadyMicroseconds() {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Largest power of two strictly below n, 0 for n of 1 or less.
u32 PowerBelow(u32 n) {
    if (n <= 1) return 0;
    // Comparing p with half of n - 1 keeps the doubling from overflowing. For n = 10 the half is
    // 4, so p goes 1, 2, 4, 8 and stops.
    u32 p = 1;
    while (p <= (n - 1) / 2) p *= 2;
    return p;
}

// The parent of viewers' sessions: the service session's parent, else the Core session.
wComSession* CoreSession() {
    // With neither a service session nor a Core session the result is null, and
    // ReplaySession_Initialize then fails with -3.
    if (g_Replay != nullptr && g_Replay->session != nullptr && g_Replay->session->parent != nullptr)
        return g_Replay->session->parent;
    if (g_VanuCore.coreSession != nullptr) return g_VanuCore.coreSession->session;
    return nullptr;
}

// A log line per message floods the console under a busy viewer: at most one a second.
bool MayPrint(u64* nextPrintTime, u32* unprinted, u64 nowMS) {
    // Messages at 0, 300, 600 and 1200 ms: the first is printed, the next two are only counted,
    // and the last prints the count of 2 before itself.
    if (nowMS < *nextPrintTime) {
        (*unprinted)++;
        return false;
    }
    if (*unprinted > 0) wrintf("Replay: %u messages not printed\r\n", *unprinted);
    *unprinted = 0;
    *nextPrintTime = nowMS + Replay_PrintIntervalMS;
    return true;
}

// Runs when the service session is disposed from elsewhere. Both pointers must be cleared, or
// Replay_Dispose would unhook from and close a session that no longer exists.
int ServiceEvent(EventHooks*, int eventId, EventHook* hook, void*) {
    if (eventId != wComSession_Event_Disposed) return 0;
    auto* r = static_cast<Replay*>(hook->context);
    r->session = nullptr;
    r->sessionHook = nullptr;  // freed with the session's list
    return 0;
}

// Only forgets the child session; the viewer session stays in the list with its series held. On
// its next turn ReplaySession_Work sees the null pointer and returns 1, and Replay_Work then
// removes and frees it.
int ViewerSessionEvent(EventHooks*, int eventId, EventHook* hook, void*) {
    if (eventId != wComSession_Event_Disposed) return 0;
    auto* s = static_cast<ReplaySession*>(hook->context);
    s->session = nullptr;
    s->sessionHook = nullptr;
    return 0;
}

void OpenService(Replay* r) {
    if (g_Replay_SpawnSession == nullptr) return;
    ComValue channel;
    ComValue_Clear(&channel);
    ComValue_Parse(Replay_Channel, &channel);
    wComSession* session = nullptr;
    const int rc = g_Replay_SpawnSession(&channel, Replay_ServiceKind, &session);
    // The service goes on without a session: r->session stays null, and Replay_Dispose then has
    // nothing to close.
    if (rc != 0 || session == nullptr) {
        wrintf("Replay_Initialize: session spawn failed: %i\r\n", rc);
        return;
    }
    wComSession_SetJSONFunction(session, r, Replay_MessageReceived);
    r->session = session;
    r->sessionHook = EventHooks_HookEvent(&session->hooks, wComSession_Event_Disposed, r, ServiceEvent);
}

// Without viewers the task sleeps until the next "NewSession" wakes it.
void TaskFunc(StateMachineTask* task, u64 nowMS) {
    Replay_Work(task, nowMS);
    // The count is read after the pass, because the pass may have ended the last session.
    if (g_Replay != nullptr && g_Replay->sessions.count == 0) StateMachineWorker_SuspendTask(task, 0);
}

// Compares the exact text. A load and a later frame match because HandleLoad and PlanFrame both
// build the text from the raw bytes with uuid_Set.
ReplaySeries* FindSeries(ReplaySession* s, const char* text) {
    for (LinkedListNode* n = s->series.head; n != nullptr; n = n->next) {
        auto* e = static_cast<ReplaySeries*>(n->item);
        if (strcmp(e->id, text) == 0) return e;
    }
    return nullptr;
}

// Sends a created message (1000 ms, one try); hands it back when that fails: 0 or the send's result.
int Send(wComSession* session, ComMessage* m) {
    // After this call the caller must not use m: it has been either handed over or destroyed.
    const int rc = wComSession_SendMessage(session, m, ReplaySession_SendTimeoutMS, 1, nullptr, nullptr);
    if (rc != 0) wComSession_DestroyMessage(session, m);
    return rc;
}

// A response with the bytes given: 0, or the failing step's result.
int Answer(ReplaySession* s, const ComMessage* request, const u8* bytes, u32 n) {
    ComMessage* m = nullptr;
    const int rc = wComSession_CreateResponseMessage(s->session, -1, request, &m);
    // A result of 0 without a message is a failure too and becomes -1.
    if (rc != 0 || m == nullptr) return rc != 0 ? rc : -1;
    if (Buffer_AddBuffer(&m->buffer, bytes, n) != 0) {
        wComSession_DestroyMessage(s->session, m);
        return -1;
    }
    return Send(s->session, m);
}

// The message is a version byte and 16 raw UUID bytes. A wrong version is ignored and a short UUID
// gives -1, both without an answer. From there on the viewer is answered, and the result is 1 even
// when sending the answer fails.
int HandleLoad(ReplaySession* s, ComMessage* message) {
    u8 version = 0;
    if (Buffer_ReadUInt8(&message->buffer, &version) != 0 || version != 1) return 0;
    u8 raw[16];
    if (Buffer_ReadBuffer(&message->buffer, raw, 16) != 16) {
        wrintf("ReplaySession_BinaryReceived: Failed to read load ID\r\n");
        return -1;
    }
    uuid id;
    uuid_Set(&id, raw);
    wrintf("ReplaySession_BinaryReceived: Load request for ID %s\r\n", id.text);
    TimeSeries* series = ReplaySession_Load(s, id.text);
    if (series == nullptr) {
        // The second byte tells the outcome: 0xFF here, 0 for a loaded series, whose times,
        // interval, type and unit follow.
        const u8 failed[2] = {1, 0xFF};
        const int rc = Answer(s, message, failed, sizeof(failed));
        if (rc != 0) wrintf("ReplaySession load response send failed: %i\r\n", rc);
        return 1;
    }
    const u64 start = series->header.start;
    const u64 end = TimeSeries_GetEndTime(series);
    wrintf("ReplaySession_BinaryReceived: Loaded TimeSeries %s, sending header info\r\n", id.text);
    wrintf("StartTime: %llu\r\n", static_cast<unsigned long long>(start));
    wrintf("EndTime: %llu\r\n", static_cast<unsigned long long>(end));
    // The fixed fields take 27 bytes (1 + 1 + 8 + 8 + 8 + 1); the rest is room for the unit
    // string.
    u8 header[28 + sizeof(series->header.unit)];
    Buffer b;
    Buffer_Set(&b, header, sizeof(header));
    Buffer_AddUInt8(&b, 1);
    Buffer_AddUInt8(&b, 0);
    Buffer_AddUInt64(&b, start);
    Buffer_AddUInt64(&b, end);
    Buffer_AddUInt64(&b, series->header.interval);
    Buffer_AddUInt8(&b, series->header.type);
    char unit[sizeof(series->header.unit)];
    memcpy(unit, series->header.unit, sizeof(unit));
    // A unit that fills its whole header field would have no terminator, so the copy is ended by
    // force before it is used as a string.
    unit[sizeof(unit) - 1] = '\0';
    Buffer_AddString(&b, unit);
    const int rc = Answer(s, message, header, b.length);
    if (rc != 0) wrintf("ReplaySession load response send failed: %i\r\n", rc);
    return 1;
}

// Detail of a refused frame as logged: -1 end before start, -2 not loaded, -3
// interval 0, -4 more than the slot limit, -5 fewer than 2 slots.
int PlanFrame(ReplaySession* s, const u8 raw[16], u64 start, u64 end) {
    if (end < start) return -1;
    uuid id;
    uuid_Set(&id, raw);
    ReplaySeries* e = FindSeries(s, id.text);
    if (e == nullptr) return -2;
    TimeSeries* series = e->series;
    const u64 interval = series->header.interval;
    if (interval == 0) return -3;
    // Only stored slots can be sent: the frame is cut to the series' own span, and
    // a time near 2^64 must not wrap round to a small one.
    u64 first = start / interval * interval;
    if (first < series->header.start) first = series->header.start;
    u64 after = 0;
    // The slot that holds end belongs to the frame, so after becomes the start of the slot behind
    // it. With interval 1000, start 2500 and end 5200 in a series from 0 to 10000, first is 2000,
    // last is 5, after is 6000 and the frame has 4 slots.
    const u64 last = end / interval;
    const u64 seriesEnd = TimeSeries_GetEndTime(series);
    // With interval 1 and end at UINT64_MAX, last + 1 would wrap to 0, so that case is tested
    // before the multiplication.
    if (last == UINT64_MAX || __builtin_mul_overflow(last + 1, interval, &after) || after > seriesEnd)
        after = seriesEnd;
    // The comparison must come first: for a frame wholly before or behind the series the unsigned
    // difference would wrap to a huge slot count.
    if (after <= first || (after - first) / interval < 2) return -5;
    const u64 slots = (after - first) / interval;
    if (slots > ReplaySession_MaxSlots) return -4;
    // The session is written only after the last check, so a refused request leaves a running
    // frame as it was. An accepted one replaces it: the walk starts again at phase 0, and no
    // "EndFrame" is sent for the old frame.
    s->current = series;
    s->frameStart = first;
    s->frameEnd = after;
    s->slotCount = static_cast<u32>(slots);
    // Lets the next pass send at once instead of waiting out the old frame's interval.
    s->nextFrameTime = 0;
    s->stride = 0;
    s->multiplier = 0;
    s->phase = 0;
    s->active = 1;
    s->done = 0;
    s->tooLargeLogged = 0;
    wrintf("ReplaySession_SetFrame: %llu - %llu totalPoints: %u\r\n", static_cast<unsigned long long>(first),
           static_cast<unsigned long long>(after), s->slotCount);
    return 0;
}

// One "Frame": 0 sent or nothing to send; -1 not created; -2 not sent.
int SendNextFrame(ReplaySession* s, u64 deadlineUS) {
    ComMessage* m = nullptr;
    // The walk has not moved yet, so a failure here only costs a turn: the same slots come up
    // again in a later pass.
    if (wComSession_CreateMessage(s->session, &s->remote, ComMessage_Type_UnAck, "Frame", -1, &m) != 0 ||
        m == nullptr) {
        wrintf("ReplaySession_SendNextFrame: %i\r\n", -1);
        return -1;
    }
    wComTransport* transport = s->session->device != nullptr ? s->session->device->transport : nullptr;
    const int maxSize = wComTransport_GetMaxSize(transport, m);
    // A link maximum of 1200 leaves room for 1188 bytes. A maximum of 12 or less gives 0 rather
    // than wrapping round in the unsigned subtraction.
    const u32 room = maxSize > static_cast<int>(ReplaySession_BodyMargin)
                         ? static_cast<u32>(maxSize) - ReplaySession_BodyMargin
                         : 0;
    Buffer_AddUInt8(&m->buffer, 1);
    // Holds the place of the step count, which is known only after the loop.
    Buffer_AddUInt8(&m->buffer, 0);
    u32 steps = 0;
    u32 entries = 0;
    const u64 interval = s->current->header.interval;
    while (s->done == 0 && steps < ReplaySession_MaxSteps && m->buffer.length < room) {
        // The deadline counts only after the first step, so the walk still moves on when the
        // budget is already used up. A deadline of 0 means no limit.
        if (deadlineUS != 0 && steps > 0 && g_Replay_BudgetClockUS() >= deadlineUS) break;
        // Peek at the step first: an entry that does not fit waits for the next message.
        const u32 stride = s->stride, multiplier = s->multiplier;
        const u8 phase = s->phase, done = s->done;
        const u32 k = ReplaySession_NextSlot(s);
        u64 time = s->frameStart + static_cast<u64>(k) * interval;
        ComValue value;
        ComValue_Clear(&value);
        value.type = s->current->header.type;
        u8 entry[8 + 1 + ComValue_AreaSize + 8];
        Buffer e;
        Buffer_Set(&e, entry, sizeof(entry));
        // An empty slot gives no entry but still counts as a step.
        if (TimeSeries_GetValue(s->current, &time, &value, 0) == 0) {
            Buffer_AddUInt64(&e, time);
            // A value that cannot be written takes the time in front of it along, so no half entry
            // is sent.
            if (Buffer_AddComValue(&e, &value) != 0) e.length = 0;
        }
        if (e.length > 0 && m->buffer.length + e.length > room) {
            // With the four saved fields put back, ReplaySession_NextSlot gives this slot again as
            // the first of the next message. In a message without steps that would repeat for
            // ever, so there the entry is dropped instead.
            if (steps > 0) {
                s->stride = stride;
                s->multiplier = multiplier;
                s->phase = phase;
                s->done = done;
                break;
            }
            // Larger than any body this link carries: counted, never sent.
            if (s->tooLargeLogged == 0) wrintf("ReplaySession_SendNextFrame: entry of %u bytes never fits\r\n", e.length);
            s->tooLargeLogged = 1;
            e.length = 0;
        }
        if (e.length > 0) {
            Buffer_AddBuffer(&m->buffer, entry, e.length);
            entries++;
        }
        steps++;
    }
    if (steps == 0) {
        wComSession_DestroyMessage(s->session, m);
        return 0;
    }
    // Counts the slots walked, empty and dropped ones included, not the entries in the body.
    // ReplaySession_MaxSteps is 255 so that the count fits this byte.
    Buffer_WriteUInt8(&m->buffer, 1, static_cast<u8>(steps));
    // The walk is not turned back when the send fails: these slots are not repeated in this frame,
    // and the statistics leave them out.
    if (Send(s->session, m) != 0) {
        wrintf("ReplaySession_SendNextFrame: %i\r\n", -2);
        return -2;
    }
    if (g_Replay != nullptr) {
        g_Replay->framesSent++;
        g_Replay->slotsSent += steps;
    }
    return 0;
}

// Failures are only logged, as ReplaySession_Work ends the frame either way.
void SendEndFrame(ReplaySession* s) {
    ComMessage* m = nullptr;
    if (wComSession_CreateMessage(s->session, &s->remote, ComMessage_Type_UnAck, "EndFrame", -1, &m) != 0 ||
        m == nullptr) {
        wrintf("ReplaySession_SendEndFrame: not created\r\n");
        return;
    }
    Buffer_AddUInt8(&m->buffer, 1);
    const int rc = Send(s->session, m);
    if (rc != 0) wrintf("ReplaySession_SendEndFrame: %i\r\n", rc);
}

// The list entry must go before the session is freed, or the list would keep a dangling pointer.
// Needs g_Replay to be set.
void Remove(ReplaySession* s) {
    LinkedList_Remove(&g_Replay->sessions, s);
    ReplaySession_Dispose(&s);
}

}  // namespace

u64 (*g_Replay_BudgetClockUS)() = SteadyMicroseconds;

int Replay_Initialize() {
    if (g_Replay != nullptr) return 1;
    auto* r = static_cast<Replay*>(WAllocator_Calloc(sizeof(Replay)));
    if (r == nullptr) return -1;
    LinkedList_Initialize(&r->sessions);
    // Kept with the service, so that changing the global later does not alter how this service
    // session is closed.
    r->unspawn = g_Replay_UnspawnSession;
    g_Replay = r;
    OpenService(r);
    r->task = StateMachineWorker_CreateTask(r, TaskFunc, "Replay");
    // A missing task or service session is only logged; the service exists all the same and the
    // result is 0.
    if (r->task == nullptr) wrintf("Replay_Initialize: StateMachineWorker_CreateTask failed\r\n");
    return 0;
}

void Replay_Dispose() {
    Replay* r = g_Replay;
    if (r == nullptr) return;
    // The sessions hold series readers: left behind, they would outlive the registry.
    for (;;) {
        auto* s = static_cast<ReplaySession*>(LinkedList_RemoveFirst(&r->sessions));
        if (s == nullptr) break;
        ReplaySession_Dispose(&s);
    }
    LinkedList_Dispose(&r->sessions);
    // The task must go before r is freed, since its function works on g_Replay.
    if (r->task != nullptr) StateMachineWorker_DeleteTask(r->task);
    wComSession* session = r->session;
    if (session != nullptr) {
        // The hook comes off before the close, so that a disposal during the close no longer calls
        // ServiceEvent on r.
        if (r->sessionHook != nullptr) EventHooks_Unhook(&session->hooks, r->sessionHook);
        r->session = nullptr;
        wComSession_CloseService(session, r, r->unspawn);
    }
    g_Replay = nullptr;
    WAllocator_Free(r);
}

int Replay_MessageReceived(void* context, ComMessage* request, json_t* body, json_t** outData, u64 nowMS) {
    (void)body;
    auto* r = static_cast<Replay*>(context);
    if (request == nullptr) return -1;
    // Either flag is enough. The test comes before the method is read, so a message that was not
    // decrypted does not even get the answer to "Discover".
    if (request->cryptography.RSA_Decrypted != 1 && request->cryptography.AES_Decrypted != 1) {
        // Refusals share the print interval kept in r, but the number held back is not reported.
        // Without r each refusal is printed.
        u32 ignored = 0;
        if (r == nullptr || MayPrint(&r->nextPrintTime, &ignored, nowMS))
            ComMessage_Print("Replay_JSONMessageReceived: Message not decrypted!", request);
        return -1;
    }
    if (request->method.type != ComValue_Type_STRING) return -1;
    const char* method = request->method.value.string;
    if (strcmp(method, "Discover") == 0) {
        *outData = json_pack("{s:s, s:i}", "name", "Replay", "version", 1);
        return 0;
    }
    if (strcmp(method, "NewSession") == 0) {
        // The sender becomes the remote of the new session, which ignores messages from anyone
        // else. The id in the reply is also the UUID in the channel of the child session.
        ReplaySession* s = Replay_NewSession(&request->src);
        if (s == nullptr) {
            *outData = json_string("Failed to start replay session");
            return -1;
        }
        *outData = json_pack("{s:s}", "id", s->id.text);
        return 0;
    }
    *outData = json_string("Unknown method");
    return -1;
}

ReplaySession* Replay_NewSession(const ComValue* remote) {
    if (g_Replay == nullptr) return nullptr;
    ReplaySession* s = nullptr;
    // The new session is set up before an old one is ended, so a failed spawn costs no other
    // viewer its session.
    const int rc = ReplaySession_Initialize(remote, &s);
    if (rc != 0) {
        wrintf("Replay_NewSession: Failed to initialize replay session: %i\r\n", rc);
        return nullptr;
    }
    // Viewers are bounded: the oldest session makes room.
    while (g_Replay->sessions.count >= Replay_MaxSessions) {
        auto* oldest = static_cast<ReplaySession*>(LinkedList_RemoveFirst(&g_Replay->sessions));
        if (oldest == nullptr) break;
        wrintf("Replay_NewSession: Ending the oldest session %s\r\n", oldest->id.text);
        ReplaySession_Dispose(&oldest);
    }
    if (LinkedList_AddLast(&g_Replay->sessions, s) != 0) {
        wrintf("Replay_NewSession: Failed to initialize replay session: %i\r\n", -2);
        // Also closes the child session that was already spawned.
        ReplaySession_Dispose(&s);
        return nullptr;
    }
    // TaskFunc suspends the task when the list is empty; without this call the first new session
    // would get no passes.
    StateMachineWorker_ResumeTask(g_Replay->task);
    return s;
}

void Replay_Work(StateMachineTask* task, u64 nowMS) {
    (void)task;
    Replay* r = g_Replay;
    if (r == nullptr || r->sessions.count == 0) return;
    // One deadline is shared by the sessions of a pass, not given to each anew.
    const u64 deadline = g_Replay_BudgetClockUS() + Replay_PassBudgetUS;
    const u32 count = static_cast<u32>(r->sessions.count);
    // A pass that ran out of time goes on with the next session the pass after.
    const u32 first = r->cursor % count;
    for (u32 i = 0; i < count; i++) {
        // With 3 sessions and a cursor of 2 the order is 2, 0, 1.
        const u32 index = (first + i) % count;
        auto* s = static_cast<ReplaySession*>(LinkedList_Get(&r->sessions, static_cast<i32>(index)));
        if (s == nullptr) break;
        // Removal shifts the later sessions down by one and makes count stale, so the pass stops
        // here. The session that followed now sits at index, where the next pass begins.
        if (ReplaySession_Work(s, nowMS, deadline) == 1) {
            Remove(s);
            r->cursor = index;
            return;
        }
        // Tested after a session's work, so a pass serves at least one session. The stored index +
        // 1 may equal the count; the modulo of the next pass wraps it to 0.
        if (g_Replay_BudgetClockUS() >= deadline) {
            r->cursor = index + 1;
            return;
        }
    }
    r->cursor = first;
}

int ReplaySession_Initialize(const ComValue* remote, ReplaySession** out) {
    if (out == nullptr) return -1;
    auto* s = static_cast<ReplaySession*>(WAllocator_Calloc(sizeof(ReplaySession)));
    if (s == nullptr) return -2;
    uuid_Generate(&s->id);
    ComValue_Clear(&s->remote);
    if (remote != nullptr) s->remote = *remote;
    LinkedList_Initialize(&s->series);
    // A session open to any sender would take anyone's frames and series.
    wComSession* parent = CoreSession();
    int rc = -1;
    // Without a remote or a parent rc keeps its -1, which leads into the failure path below.
    if (s->remote.type != ComValue_Type_NONE && parent != nullptr) {
        // With a 36-character UUID the text takes 43 bytes, terminator included.
        char text[48];
        snprintf(text, sizeof(text), "UUID(%s)", s->id.text);
        ComValue channel;
        ComValue_Clear(&channel);
        ComValue_Parse(text, &channel);
        rc = wComSession_Spawn(parent, ReplaySession_UUID, nullptr, &channel, &s->remote, &s->session);
    }
    if (rc != 0 || s->session == nullptr) {
        wrintf("wComSession_Spawn failed: %i\r\n", rc);
        // Freeing the struct is enough here, as no series is held and no hook is set yet. The
        // caller's pointer is left as it was.
        WAllocator_Free(s);
        return -3;
    }
    // The child session hands s to ReplaySession_BinaryReceived, so s must outlive this link;
    // ReplaySession_Dispose closes the child before it frees s.
    s->session->funcOut.context = s;
    s->session->funcOut.NextMessage = nullptr;
    s->session->funcOut.MessageReceived = ReplaySession_BinaryReceived;
    s->session->funcOut.json = nullptr;
    // Without this hook s->session would dangle once the child session is disposed from elsewhere.
    s->sessionHook = EventHooks_HookEvent(&s->session->hooks, wComSession_Event_Disposed, s, ViewerSessionEvent);
    char remoteText[160];
    snprintf(remoteText, sizeof(remoteText), "%s", ComValue_ToString(&s->remote));
    wrintf("ReplaySession_Initialize: Spawned session with ID %s for remote %s\r\n", s->id.text, remoteText);
    *out = s;
    return 0;
}

// Gives 1 for a handled message and 0 for an ignored one; a "load" with a short UUID gives -1.
int ReplaySession_BinaryReceived(void* context, ComMessage* message, u64 nowMS) {
    auto* s = static_cast<ReplaySession*>(context);
    if (s == nullptr || message == nullptr || s->session == nullptr) return 0;
    // Only the viewer that opened the session steers it.
    if (ComValue_Compare(&message->src, &s->remote) != 0) return 0;
    if (MayPrint(&s->nextPrintTime, &s->unprinted, nowMS)) ComMessage_Print("ReplaySession_BinaryReceived", message);
    if (message->method.type != ComValue_Type_STRING) return 0;
    const char* method = message->method.value.string;
    if (strcmp(method, "Heartbeat") == 0) {
        // Counted from now, not added to the old deadline: a heartbeat at 5000 moves the end to
        // 65000.
        s->heartbeatDeadline = nowMS + ReplaySession_HeartbeatMS;
        // Other message types extend the deadline too, but get no answer.
        if (message->type == ComMessage_Type_Request) {
            const u8 one = 1;
            const int rc = Answer(s, message, &one, 1);
            if (rc != 0) wrintf("ReplaySession Heartbeat send failed: %i\r\n", rc);
        }
        return 1;
    }
    if (strcmp(method, "load") == 0) return HandleLoad(s, message);
    if (strcmp(method, "SetFrame") == 0) {
        const int code = ReplaySession_SetFrame(s, message);
        // The code travels as a signed byte: -1 is sent as 255, -2 as 254 and -3 as 253. The finer
        // reason found by PlanFrame is only logged.
        const u8 answer[2] = {1, static_cast<u8>(static_cast<i8>(code))};
        const int rc = Answer(s, message, answer, sizeof(answer));
        if (rc != 0) wrintf("ReplaySession SetFrame send failed: %i\r\n", rc);
        return 1;
    }
    return 0;
}

TimeSeries* ReplaySession_Load(ReplaySession* session, const char* uuidText) {
    if (session == nullptr || uuidText == nullptr) return nullptr;
    ReplaySeries* known = FindSeries(session, uuidText);
    // Comes before the limit, so a series already held can be asked for again even with 16 loaded,
    // and no second reader is taken.
    if (known != nullptr) return known->series;
    if (session->series.count >= ReplaySession_MaxSeries) {
        wrintf("ReplaySession: %i series loaded already; %s refused\r\n", ReplaySession_MaxSeries, uuidText);
        return nullptr;
    }
    TimeSeries* series = nullptr;
    const int rc = TimeSeriesRegistry_Acquire(uuidText, 0, &series);
    if (rc == -4 || rc == 1) {
        // The registry makes no file for a reader; should one have appeared, it goes again.
        wrintf("ReplaySession: TimeSeries %s does not exist\r\n", uuidText);
        if (rc == 1) {
            TimeSeries_Delete(series);
            TimeSeriesRegistry_Release(uuidText, 0);
        }
        return nullptr;
    }
    if (rc < 0 || series == nullptr) {
        wrintf("ReplaySession: TimeSeriesRegistry_Acquire failed: %i\r\n", rc);
        return nullptr;
    }
    auto* e = static_cast<ReplaySeries*>(WAllocator_Calloc(sizeof(ReplaySeries)));
    char* id = e != nullptr ? strdup(uuidText) : nullptr;
    // When e is null, id is null too, so the list is not given a null entry. A failure here must
    // give back the reader acquired above.
    if (id == nullptr || LinkedList_AddLast(&session->series, e) != 0) {
        free(id);
        WAllocator_Free(e);
        TimeSeriesRegistry_Release(uuidText, 0);
        return nullptr;
    }
    e->id = id;
    e->series = series;
    return series;
}

int ReplaySession_SetFrame(ReplaySession* session, ComMessage* message) {
    u8 version = 0;
    if (Buffer_ReadUInt8(&message->buffer, &version) != 0 || version != 1) return -1;
    u8 raw[16];
    u64 start = 0, end = 0;
    // After the version byte come 16 UUID bytes and two 8-byte times, so a full message has 33
    // bytes.
    if (Buffer_ReadBuffer(&message->buffer, raw, 16) != 16 || Buffer_ReadUInt64(&message->buffer, &start) != 0 ||
        Buffer_ReadUInt64(&message->buffer, &end) != 0)
        return -2;
    uuid id;
    uuid_Set(&id, raw);
    wrintf("ReplaySession_SetFrame: ID %s start %llu end %llu\r\n", id.text, static_cast<unsigned long long>(start),
           static_cast<unsigned long long>(end));
    const int detail = PlanFrame(session, raw, start, end);
    if (detail != 0) {
        wrintf("ReplaySession_SetFrame: %i\r\n", detail);
        return -3;
    }
    return 0;
}

// With 11 slots the order is 0, 10, then 8 (stride 8), 4 (stride 4), 2, 6 (stride 2) and 1, 3, 5,
// 7, 9 (stride 1). Needs a slotCount of at least 1, and must not be called again once done is set.
u32 ReplaySession_NextSlot(ReplaySession* s) {
    const u32 last = s->slotCount - 1;
    u32 k = 0;
    if (s->phase == 0) {
        k = 0;
        s->phase = 1;
        if (last == 0) s->done = 1;
        return k;
    }
    if (s->phase == 1) {
        k = last;
        s->phase = 2;
        s->stride = PowerBelow(last);
        s->multiplier = 1;
        // PowerBelow gives 0 for a last slot of 1: a frame of two slots is complete with its first
        // and last.
        if (s->stride == 0) s->done = 1;
        return k;
    }
    // Odd multiples of each power of two below the last slot, largest power first:
    // every slot once, coarse to fine.
    k = s->multiplier * s->stride;
    const u64 next = static_cast<u64>(s->multiplier + 2) * s->stride;
    // Reaching last also ends a stride, because that slot was already given in phase 1. In the
    // example above, stride 2 stops after 6, as the next multiple is 10. Halving a stride of 1
    // gives 0, which ends the walk.
    if (next >= last) {
        s->stride /= 2;
        s->multiplier = 1;
        if (s->stride == 0) s->done = 1;
    } else {
        s->multiplier += 2;
    }
    return k;
}

int ReplaySession_Work(ReplaySession* s, u64 nowMS, u64 deadlineUS) {
    if (s == nullptr) return 0;
    if (s->session == nullptr) return 1;  // the viewer's session went away under it
    // The first pass starts the heartbeat time, so a viewer that never sends one still ends after
    // 60 s.
    if (s->heartbeatDeadline == 0) s->heartbeatDeadline = nowMS + ReplaySession_HeartbeatMS;
    if (nowMS >= s->heartbeatDeadline) return 1;
    // The comparison is strict: after a frame at 1000 the next one can go out at 1101 at the
    // earliest.
    if (s->active == 0 || nowMS <= s->nextFrameTime) return 0;
    // "EndFrame" has a turn of its own after the last "Frame". The session stays open, and a new
    // SetFrame makes it active again.
    if (s->done != 0) {
        SendEndFrame(s);
        s->active = 0;
        return 0;
    }
    // Set before the send, so that a failed frame also waits its 100 ms and is not tried in each
    // pass.
    s->nextFrameTime = nowMS + ReplaySession_FrameMS;
    SendNextFrame(s, deadlineUS);
    return 0;
}

const char* ReplaySession_GetID(const ReplaySession* session) {
    return session != nullptr ? session->id.text : nullptr;
}

void ReplaySession_Dispose(ReplaySession** session) {
    if (session == nullptr || *session == nullptr) return;
    ReplaySession* s = *session;
    for (;;) {
        auto* e = static_cast<ReplaySeries*>(LinkedList_RemoveFirst(&s->series));
        if (e == nullptr) break;
        // Gives back the one reader ReplaySession_Load took for this entry, so the registry must
        // still exist here.
        TimeSeriesRegistry_Release(e->id, 0);
        // The text came from strdup and so goes back through free, unlike the entry itself.
        free(e->id);
        WAllocator_Free(e);
    }
    LinkedList_Dispose(&s->series);
    wComSession* child = s->session;
    // Null when the child session was disposed first; there is then nothing to unhook or close.
    if (child != nullptr) {
        // Unhooked first, so that closing the child does not call ViewerSessionEvent on s, which
        // is about to be freed.
        if (s->sessionHook != nullptr) EventHooks_Unhook(&child->hooks, s->sessionHook);
        s->session = nullptr;
        wComSession_CloseService(child, s, nullptr);
    }
    WAllocator_Free(s);
    *session = nullptr;
}
