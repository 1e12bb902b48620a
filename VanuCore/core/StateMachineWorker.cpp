#include "VanuCore/core/StateMachineWorker.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"

StateMachineWorker g_StateMachineWorker;

namespace {

constexpr u64 kForever = ~(u64)0;
constexpr u32 kWindowSamples = 60;

void HostSleep(u32 microseconds) { usleep(microseconds); }

int HostShell(const char* command) { return system(command); }

void RunClear() {
    if (g_StateMachineWorker_Shell != nullptr) (void)g_StateMachineWorker_Shell("clear");
}

// One log call per line: a log line holds at most 2046 characters, the table of a
// busy system many more.
void LogLines(const char* text) {
    while (*text != '\0') {
        const char* end = strstr(text, "\r\n");
        const int length = end != nullptr ? (int)(end - text) : (int)strlen(text);
        wrintf("%.*s\r\n", length, text);
        text += length + (end != nullptr ? 2 : 0);
    }
}

void FreeTask(StateMachineTask* task) {
    wString_Dispose(&task->name);
    WAllocator_Free(task);
}

// Elapsed processor ticks; modular, so a clock that wraps still gives the true difference.
i32 TicksBetween(clock_t before, clock_t after) {
    return (i32)((unsigned long)after - (unsigned long)before);
}

StateMachineTask* NewTask(void* context, StateMachineTaskCallback callback, const char* name,
                          const char* subName) {
    auto* task = static_cast<StateMachineTask*>(WAllocator_Calloc(sizeof(StateMachineTask)));
    if (task == nullptr) return nullptr;
    task->context = context;
    task->context2 = context;
    task->callback = callback;
    if (wString_Initialize(&task->name, (u32)strlen(name) + 4) != 0) {
        WAllocator_Free(task);
        return nullptr;
    }
    int rc = wString_Set(&task->name, name);
    if (rc == 0 && subName != nullptr && subName[0] != '\0') rc = wString_sprintf(&task->name, "/%s", subName);
    if (rc != 0) {
        FreeTask(task);
        return nullptr;
    }
    return task;
}

StateMachineTask* AddTask(LinkedList* list, StateMachineTask* task) {
    if (LinkedList_AddLast(list, task) != 0) {
        FreeTask(task);
        return nullptr;
    }
    task->id = g_StateMachineWorker.nextId++;
    return task;
}

void RunPriorityTasks(StateMachineWorker* w, u64 now) {
    LinkedListNode* node = w->prioTasks.head;
    while (node != nullptr) {
        LinkedListNode* next = node->next;
        auto* task = static_cast<StateMachineTask*>(node->item);
        if (task->deleteFlag == 1) {
            LinkedList_Remove(&w->prioTasks, task);
            FreeTask(task);
        } else {
            task->callback(task, now);
        }
        node = next;
    }
}

void RunTask(StateMachineWorker* w, StateMachineTask* task, u64 now, u64 wallNow) {
    if (task->resumeMS != 0) {
        const bool due = now >= task->resumeMS || (task->resumeWallMS != 0 && task->resumeWallMS < wallNow);
        if (!due) return;
        task->resumeMS = 0;
        task->resumeWallMS = 0;
    }
    if (!w->statsOn) {
        task->callback(task, now);
        return;
    }
    const clock_t before = g_StateMachineWorker_Clock();
    task->callback(task, now);
    // The callback may have deleted its own task: that only marks it, so it is still ours.
    const i32 spent = TicksBetween(before, g_StateMachineWorker_Clock());
    task->ticks += spent;
    w->totalTicks += spent;
}

u32 ClampSleep(double wanted, u32 floorUS) {
    if (!(wanted >= (double)floorUS)) return floorUS;  // also NaN
    if (wanted >= (double)StateMachineWorker_SleepCeilingUS) return StateMachineWorker_SleepCeilingUS;
    return (u32)(wanted + 0.5);
}

// One target cycle: what the sleep would be if the cycle's work took no time.
u32 StartSleep(int target, u32 floorUS) {
    if (target <= 0) return StateMachineWorker_SleepCeilingUS;
    return ClampSleep(1000000.0 / (double)target, floorUS);
}

// At the end of a cycle. The rate and the work per cycle come from the time the cycles
// since the last adjustment took: that time is cycles x (sleep + work), so the sleep that
// gives the target rate is (sleep + work) x rate / target - work, reached in one step
// unless the move is larger than doubling or halving.
void AdjustThrottle(StateMachineWorker* w, u64 now) {
    w->cycleCount++;
    if (now < w->nextAdjustment) return;
    const u64 elapsedMS = now - w->lastAdjustment;
    const u32 cycles = w->cycleCount;
    w->nextAdjustment = now + w->period;
    w->lastAdjustment = now;
    w->atMinimum = 0;
    w->cycleCount = 0;
    if (elapsedMS == 0 || cycles == 0) return;

    const double rate = (double)cycles * 1000.0 / (double)elapsedMS;
    const double cycleUS = (double)elapsedMS * 1000.0 / (double)cycles;
    const double sleep = (double)w->sleep;
    const double overhead = cycleUS > sleep ? cycleUS - sleep : 0.0;
    w->overhead = overhead < (double)UINT32_MAX ? (u32)overhead : UINT32_MAX;
    const double miss = rate - (double)w->target;
    if (miss <= (double)w->tolerance && -miss <= (double)w->tolerance) return;

    double wanted = w->target > 0 ? (sleep + overhead) * rate / (double)w->target - overhead : 2.0 * sleep;
    if (wanted > 2.0 * sleep) wanted = 2.0 * sleep;
    if (wanted < sleep / 2.0) wanted = sleep / 2.0;
    if (wanted < (double)w->floor) w->atMinimum = 1;
    w->sleep = ClampSleep(wanted, w->floor);
}

void StatisticsStep(StateMachineWorker* w) {
    w->cyclesPerSecond = w->cycles;
    w->passesPerSecond = w->passes;
    w->averageSum += w->passesPerSecond;
    w->averageSamples++;
    if (w->averageSamples > 10) {
        w->average = w->averageSum / w->averageSamples;
        if (w->average < 1) w->average = 1;
        w->averageSum = 0;
        w->averageSamples = 0;
    }
    w->passes = 0;
    w->cycles = 0;

    wString* text = &w->statsText;
    wString_Clear(text);
    wString_sprintf(text, "Main: %u/s                   \r\n", w->passesPerSecond);
    if (w->average == 0) {
        wString_sprintf(text, "Avg: ?/s                   \r\n");
    } else {
        wString_sprintf(text, "Avg: %u/s                   \r\n", w->average);
    }
    if (w->throttleOn) {
        wString_sprintf(text, "Throttling: %i (%2.3fms)\r\n", w->target, (double)w->sleep / 1000.0);
    } else {
        wString_sprintf(text, "Throttling: OFF\r\n");
    }
    wString_sprintf(text, "---------------- Tasks (%u/s) ----------------\r\n", w->cyclesPerSecond);
    wString_sprintf(text, "ID\tACT\tAVG (60s)\tMAX (60s)\tNAME\r\n");

    float sumActivity = 0, sumAverage = 0, sumMax = 0;
    for (LinkedListNode* node = w->tasks.head; node != nullptr; node = node->next) {
        auto* task = static_cast<StateMachineTask*>(node->item);
        sumAverage += task->average;
        task->activity = (task->ticks < 1 || w->totalTicks < 1)
                             ? 0.0f
                             : 100.0f * (float)task->ticks / (float)w->totalTicks;
        if (task->activity > task->maxWindow) task->maxWindow = task->activity;
        if (task->activity > task->maxShown) task->maxShown = task->activity;
        task->windowSum += task->activity;
        task->windowCount++;
        if (task->windowCount >= kWindowSamples) {
            task->average = task->windowSum / (float)task->windowCount;
            task->windowSum = 0;
            task->windowCount = 0;
            task->maxShown = task->maxWindow;
            task->maxWindow = task->activity;
        }
        sumActivity += task->activity;
        sumMax += task->maxShown;
        const char* name = task->name.length > 0 ? task->name.text : "NoName";
        wString_sprintf(text, "T%03u:\t%05.2f%%\t%05.2f%%\t\t%05.2f%%\t\t%s\r\n", task->id,
                        (double)task->activity, (double)task->average, (double)task->maxShown, name);
        task->ticks = 0;
    }
    if (w->statsShown) {
        wString_sprintf(text, "     \t%05.2f%%\t%05.2f%%\t\t%05.2f%%\r\n", (double)sumActivity,
                        (double)sumAverage, (double)sumMax);
        wString_sprintf(text, "----------------------------------------------\r\n");
        RunClear();
        LogLines(text->text != nullptr ? text->text : "");
        wrintf("\r\n");
    }
    w->totalTicks = 0;
    w->nextStatsTime = SystemMonotonic() + 1;
}

}  // namespace

void (*g_StateMachineWorker_Sleep)(u32 microseconds) = HostSleep;
clock_t (*g_StateMachineWorker_Clock)(void) = clock;
int (*g_StateMachineWorker_Shell)(const char* command) = HostShell;

int StateMachineWorker_Initialize() {
    StateMachineWorker* w = &g_StateMachineWorker;
    *w = StateMachineWorker{};
    LinkedList_Initialize(&w->tasks);
    LinkedList_Initialize(&w->prioTasks);
    w->nextStatsTime = SystemMonotonic() + 1;
    if (wString_Initialize(&w->statsText, 1024) != 0) {
        wrintf("StateMachineWorker_Initialize: wString_Initialize failed: %i\r\n", -1);
        return -1;
    }
    return 0;
}

void StateMachineWorker_SetThrottle(int on, int target, int tolerance, u32 floorUS, u64 periodMS) {
    StateMachineWorker* w = &g_StateMachineWorker;
    if (on == 0) {
        w->throttleOn = 0;
        w->atMinimum = 0;
        w->target = 0;
        w->period = 0;
        w->tolerance = 0;
        w->floor = 0;
        w->nextAdjustment = 0;
        w->cycleCount = 0;
        w->sleep = 0;
        w->lastAdjustment = 0;
        w->overhead = 0;
        return;
    }
    const u64 now = SystemMonotonicMS();
    w->throttleOn = 1;
    w->target = target;
    w->tolerance = tolerance;
    // A sleep of 0 could never double back up.
    w->floor = floorUS > 0 ? floorUS : 1;
    if (w->floor > StateMachineWorker_SleepCeilingUS) w->floor = StateMachineWorker_SleepCeilingUS;
    w->period = periodMS;
    w->atMinimum = 0;
    w->nextAdjustment = now + periodMS;
    w->lastAdjustment = now;
    w->sleep = StartSleep(target, w->floor);
    w->overhead = 0;
    w->cycleCount = 0;
}

void StateMachineWorker_EnableStats() {
    RunClear();
    wrintf("StateMachineWorker stats enabled!\r\n");
    g_StateMachineWorker.statsOn = 1;
    g_StateMachineWorker.statsShown = 1;
}

void StateMachineWorker_DisableStats() {
    g_StateMachineWorker.statsOn = 0;
    g_StateMachineWorker.statsShown = 0;
    RunClear();
    wrintf("StateMachineWorker stats disabled!\r\n");
}

void StateMachineWorker_ToggleStats() {
    if (g_StateMachineWorker.statsOn) {
        StateMachineWorker_DisableStats();
    } else {
        StateMachineWorker_EnableStats();
    }
}

u64 StateMachineWorker_Work(const u64* nowArg) {
    StateMachineWorker* w = &g_StateMachineWorker;
    if (w->disposed) return 0;
    const u64 now = nowArg != nullptr ? *nowArg : SystemMonotonicMS();
    const u64 wallNow = SystemTimeMS();

    RunPriorityTasks(w, now);

    if (w->cursor == nullptr) w->cursor = w->tasks.head;
    if (w->cursor == nullptr) return now;

    // Move on before the visit: the node may be freed here, and the callback may add tasks.
    LinkedListNode* node = w->cursor;
    w->cursor = node->next;
    auto* task = static_cast<StateMachineTask*>(node->item);
    if (task->deleteFlag == 1) {
        LinkedList_Remove(&w->tasks, task);
        FreeTask(task);
    } else {
        RunTask(w, task, now, wallNow);
    }
    const bool cycleEnded = w->cursor == nullptr;

    // One sleep per cycle: with many tasks a sleep per pass would wake the process
    // once per task, for the same cycle rate.
    if (w->throttleOn && cycleEnded) AdjustThrottle(w, now);
    if (cycleEnded && w->sleep > 0 && g_StateMachineWorker_Sleep != nullptr) g_StateMachineWorker_Sleep(w->sleep);

    if (w->statsOn) {
        w->passes++;
        if (cycleEnded) {
            w->cycles++;
            if (SystemMonotonic() >= w->nextStatsTime) StatisticsStep(w);
        }
    }
    return now;
}

int StateMachineWorker_CycleEnded() { return g_StateMachineWorker.cursor == nullptr ? 1 : 0; }

StateMachineTask* StateMachineWorker_CreateTask(void* context, StateMachineTaskCallback callback,
                                                const char* name, const char* subName) {
    if (callback == nullptr) {
        wrintf("StateMachineWorker_CreateTask: no callback for %s\r\n", name != nullptr ? name : "NoName");
        return nullptr;
    }
    StateMachineTask* task = NewTask(context, callback, name != nullptr ? name : "", subName);
    if (task == nullptr) return nullptr;
    return AddTask(&g_StateMachineWorker.tasks, task);
}

StateMachineTask* StateMachineWorker_CreatePrio(void* context, StateMachineTaskCallback callback) {
    if (callback == nullptr) {
        wrintf("StateMachineWorker_CreatePrio: no callback\r\n");
        return nullptr;
    }
    StateMachineTask* task = NewTask(context, callback, "", nullptr);
    if (task == nullptr) return nullptr;
    return AddTask(&g_StateMachineWorker.prioTasks, task);
}

void StateMachineWorker_SuspendTask(StateMachineTask* task, u64 delayMS) {
    if (task == nullptr) return;
    if (delayMS == 0) {
        task->resumeMS = kForever;
        return;
    }
    const u64 now = SystemMonotonicMS();
    task->resumeMS = delayMS > kForever - now ? kForever : now + delayMS;
}

void StateMachineWorker_SuspendTaskUntil(StateMachineTask* task, u64 wallTimeMS) {
    if (task == nullptr) return;
    task->resumeWallMS = wallTimeMS;
    task->resumeMS = kForever;
}

void StateMachineWorker_ResumeTask(StateMachineTask* task) {
    if (task == nullptr || task->resumeMS == 0) return;
    task->resumeMS = 0;
    task->resumeWallMS = 0;
}

void StateMachineWorker_DeleteTask(StateMachineTask* task) {
    if (task == nullptr) return;
    // A worker disposed before the task's owner has freed the task already.
    StateMachineWorker* w = &g_StateMachineWorker;
    if (LinkedList_IndexOf(&w->tasks, task) < 0 && LinkedList_IndexOf(&w->prioTasks, task) < 0) return;
    task->deleteFlag = 1;
}

void StateMachineWorker_Abort(StateMachineTask* task) { StateMachineWorker_DeleteTask(task); }

void StateMachineWorker_Dispose() {
    StateMachineWorker* w = &g_StateMachineWorker;
    wString_Dispose(&w->statsText);
    while (w->tasks.head != nullptr) FreeTask(static_cast<StateMachineTask*>(LinkedList_RemoveFirst(&w->tasks)));
    while (w->prioTasks.head != nullptr) {
        FreeTask(static_cast<StateMachineTask*>(LinkedList_RemoveFirst(&w->prioTasks)));
    }
    LinkedList_Dispose(&w->tasks);
    LinkedList_Dispose(&w->prioTasks);
    w->cursor = nullptr;
    w->disposed = 1;
}
