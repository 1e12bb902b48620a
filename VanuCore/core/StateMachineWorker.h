// StateMachineWorker: the one cooperative task loop. Each pass runs every priority task,
// then one ordinary task in turn; after the last ordinary task of a cycle the worker
// sleeps for a throttle time tuned towards a target number of full cycles per second.
#pragma once
#include <ctime>

#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/wString.h"

struct StateMachineTask;
typedef void (*StateMachineTaskCallback)(StateMachineTask* task, u64 monotonicNowMS);

// One allocation per task, owned by the worker.
struct StateMachineTask {
    void* context;   // the owner's record
    void* context2;  // the same pointer again; owners check their task through it
    u8 deleteFlag;   // 1 = freed at the worker's next visit
    u8 spare;
    StateMachineTaskCallback callback;
    u64 resumeMS;      // monotonic; 0 = runnable, all ones = until resumed
    u64 resumeWallMS;  // wall clock; 0 = none, else also released once the wall clock is past it
    i32 ticks;         // clock() ticks spent in the callback this statistics second
    wString name;      // name or "name/subName"; empty for priority tasks
    u32 id;
    float activity;    // percent of the last second
    float maxShown;    // largest activity of the previous 60-sample window, raised at once
    float maxWindow;   // largest activity of the current window
    float average;     // mean activity of the previous window
    float windowSum;
    u32 windowCount;
};

struct StateMachineWorker {
    LinkedList tasks;          // ordinary tasks in creation order
    LinkedList prioTasks;      // priority tasks in creation order
    LinkedListNode* cursor;    // next ordinary task to visit; null = a new cycle starts at the head
    u8 statsOn;
    u8 statsShown;
    u32 passes;                // passes with an ordinary task in the current second
    u32 cycles;                // completed cycles in the current second
    u32 cyclesPerSecond;
    u32 passesPerSecond;
    u32 averageSamples;
    u32 averageSum;
    u32 average;               // mean passes per second; 0 until first formed
    i32 totalTicks;
    u32 nextStatsTime;         // monotonic seconds
    wString statsText;
    u8 disposed;
    u32 nextId;
    u8 throttleOn;
    u8 atMinimum;              // 1 when the last adjustment wanted a sleep below the floor
    i32 target;                // cycles per second
    u64 period;                // ms between adjustments
    i32 tolerance;             // cycles per second
    u32 floor;                 // µs, the shortest sleep
    u64 nextAdjustment;        // monotonic ms
    u32 cycleCount;            // cycles since the last adjustment
    u32 sleep;                 // µs, once per cycle
    u64 lastAdjustment;        // monotonic ms of the last adjustment, or of the throttle's start
    u32 overhead;              // µs of work per cycle, measured at the last adjustment
};

// The longest throttle sleep, µs.
constexpr u32 StateMachineWorker_SleepCeilingUS = 100000;

extern StateMachineWorker g_StateMachineWorker;

// Platform calls of the worker, replaceable by tests: the throttle sleep (µs), the
// processor clock for the statistics, and the shell for "clear".
extern void (*g_StateMachineWorker_Sleep)(u32 microseconds);
extern clock_t (*g_StateMachineWorker_Clock)(void);
extern int (*g_StateMachineWorker_Shell)(const char* command);

int StateMachineWorker_Initialize();  // 0, -1 when the statistics text cannot be allocated
// on = 0 switches the throttle off and zeroes its fields. Otherwise the sleep starts at
// one target cycle (1 s / target) and, every period while the rate misses the target by
// more than the tolerance, moves to what the measured work per cycle leaves of a target
// cycle: at most double or half the sleep, never below floorUS nor above the ceiling.
void StateMachineWorker_SetThrottle(int on, int target, int tolerance, u32 floorUS, u64 periodMS);
void StateMachineWorker_EnableStats();
void StateMachineWorker_DisableStats();
void StateMachineWorker_ToggleStats();
// One pass. now: monotonic ms to use, or null to read the clock. Returns the monotonic
// now used; 0 after dispose.
u64 StateMachineWorker_Work(const u64* now = nullptr);
// 1 when the last pass ended a cycle of the ordinary tasks, or there are none: the
// point after the cycle's sleep, where once-a-cycle work of the main loop goes.
int StateMachineWorker_CycleEnded();
// null when it cannot be allocated or appended. subName may be null or empty.
StateMachineTask* StateMachineWorker_CreateTask(void* context, StateMachineTaskCallback callback,
                                                const char* name, const char* subName = nullptr);
StateMachineTask* StateMachineWorker_CreatePrio(void* context, StateMachineTaskCallback callback);
// delayMS 0 suspends until StateMachineWorker_ResumeTask.
void StateMachineWorker_SuspendTask(StateMachineTask* task, u64 delayMS);
void StateMachineWorker_SuspendTaskUntil(StateMachineTask* task, u64 wallTimeMS);
void StateMachineWorker_ResumeTask(StateMachineTask* task);
// Marks the task; the worker frees it at its next visit. The caller must not use it afterwards.
// A task the worker no longer holds (the worker was disposed first) is left alone.
void StateMachineWorker_DeleteTask(StateMachineTask* task);
void StateMachineWorker_Abort(StateMachineTask* task);
void StateMachineWorker_Dispose();
