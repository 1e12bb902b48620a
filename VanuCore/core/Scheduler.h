// Scheduler: one-shot and repeating timers on the monotonic or the wall clock, run by
// the ordinary task "Scheduler", optionally aligned to whole multiples of their interval.
#pragma once
#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/core/StateMachineWorker.h"

// Flags of a timer.
constexpr u8 SCHEDULER_FLAG_WALLCLOCK = 0x01;  // base clock is the wall clock, else monotonic
constexpr u8 SCHEDULER_FLAG_REPEAT = 0x02;     // else one-shot
constexpr u8 SCHEDULER_FLAG_ALIGNED = 0x04;    // due at whole multiples of the interval
constexpr u8 SCHEDULER_FLAG_REMOVED = 0x80;    // internal: removed during a walk, freed after it

// monotonicNow and wallNow in ms; nextDue on the timer's base clock, 0 = the timer ends now.
typedef void (*SchedulerCallback)(void* context, u64 monotonicNow, u64 wallNow, u64 nextDue);

// One allocation per timer, owned by the service.
struct SchedulerEntry {
    void* context;  // also the key for removal
    SchedulerCallback callback;
    u64 interval;   // ms
    u64 nextDue;    // ms on the base clock
    u8 flags;
};

struct Scheduler {
    StateMachineTask* task;  // "Scheduler"
    LinkedList timers;       // of SchedulerEntry
    u8 walking;              // 1 while callbacks run: removals only mark the timer
    u8 sweep;                // marked timers wait to be freed
};

extern Scheduler* g_Scheduler;

int Scheduler_Initialize();  // 0; 1 exists; -1 no memory; -2 the task cannot be created
// The first call falls at base now + interval, or at the aligned time with the aligned flag.
// null when there is no service, no callback, a repeating unaligned interval of 0, or no memory.
SchedulerEntry* Scheduler_New(void* context, SchedulerCallback callback, u64 intervalMS, u8 flags);
int Scheduler_Remove(void* context);  // 0 removed the first timer of context; 1 none
SchedulerEntry* Scheduler_Get(void* context);
// The next due time after now on a whole multiple of interval within its block (second,
// minute, hour, day, week, 30 days); 0 when the interval cannot be aligned.
u64 Scheduler_Align(u64 now, u64 interval);
// Callback of the task "Scheduler": runs the due timers.
void Scheduler_Work(StateMachineTask* task, u64 monotonicNow);
void Scheduler_Dispose();
