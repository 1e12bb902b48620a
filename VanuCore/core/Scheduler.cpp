#include "VanuCore/core/Scheduler.h"

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"

Scheduler* g_Scheduler = nullptr;

namespace {

constexpr u64 kNever = ~(u64)0;

u64 AddSaturated(u64 a, u64 b) { return b > kNever - a ? kNever : a + b; }

u64 BaseNow(const SchedulerEntry* e, u64 monotonicNow, u64 wallNow) {
    return (e->flags & SCHEDULER_FLAG_WALLCLOCK) ? wallNow : monotonicNow;
}

// Next due time of a repeating timer that fired at baseNow. Counted from the previous due
// time to keep its phase; a timer more than one interval behind (the clock jumped, or the
// loop stalled) skips the missed calls instead of firing once per pass until caught up.
u64 NextRepeat(const SchedulerEntry* e, u64 baseNow) {
    if (e->flags & SCHEDULER_FLAG_ALIGNED) return Scheduler_Align(baseNow, e->interval);
    if (e->interval == 0) return AddSaturated(baseNow, 1);
    const u64 steps = (baseNow - e->nextDue) / e->interval + 1;
    if (steps > kNever / e->interval) return kNever;
    return AddSaturated(e->nextDue, steps * e->interval);
}

SchedulerEntry* FindLive(Scheduler* s, void* context) {
    for (LinkedListNode* node = s->timers.head; node != nullptr; node = node->next) {
        auto* e = static_cast<SchedulerEntry*>(node->item);
        if (e->context == context && !(e->flags & SCHEDULER_FLAG_REMOVED)) return e;
    }
    return nullptr;
}

void FreeEntry(Scheduler* s, SchedulerEntry* e) {
    LinkedList_Remove(&s->timers, e);
    WAllocator_Free(e);
}

// Frees the timers marked while the callbacks ran.
void Sweep(Scheduler* s) {
    LinkedListNode* node = s->timers.head;
    while (node != nullptr) {
        LinkedListNode* next = node->next;
        auto* e = static_cast<SchedulerEntry*>(node->item);
        if (e->flags & SCHEDULER_FLAG_REMOVED) FreeEntry(s, e);
        node = next;
    }
    s->sweep = 0;
}

// Takes a timer out: at once, or by a mark while the walk may still hold it.
void Discard(Scheduler* s, SchedulerEntry* e) {
    if (s->walking) {
        e->flags |= SCHEDULER_FLAG_REMOVED;
        s->sweep = 1;
    } else {
        FreeEntry(s, e);
    }
}

}  // namespace

int Scheduler_Initialize() {
    if (g_Scheduler != nullptr) return 1;
    auto* s = static_cast<Scheduler*>(WAllocator_Calloc(sizeof(Scheduler)));
    if (s == nullptr) {
        wrintf("Scheduler_Initialize: allocation failed: %i\r\n", -1);
        return -1;
    }
    LinkedList_Initialize(&s->timers);
    s->task = StateMachineWorker_CreateTask(s, Scheduler_Work, "Scheduler", nullptr);
    if (s->task == nullptr) {
        wrintf("Scheduler_Initialize: StateMachineWorker_CreateTask failed: %i\r\n", -2);
        WAllocator_Free(s);
        return -2;
    }
    g_Scheduler = s;
    return 0;
}

SchedulerEntry* Scheduler_New(void* context, SchedulerCallback callback, u64 intervalMS, u8 flags) {
    Scheduler* s = g_Scheduler;
    if (s == nullptr) {
        wrintf("Scheduler_New: the timer service is not initialized\r\n");
        return nullptr;
    }
    if (callback == nullptr) {
        wrintf("Scheduler_New: no callback\r\n");
        return nullptr;
    }
    if (intervalMS == 0 && (flags & SCHEDULER_FLAG_REPEAT) && !(flags & SCHEDULER_FLAG_ALIGNED)) {
        wrintf("Scheduler_New: a repeating timer needs an interval of at least 1 ms\r\n");
        return nullptr;
    }
    auto* e = static_cast<SchedulerEntry*>(WAllocator_Calloc(sizeof(SchedulerEntry)));
    if (e == nullptr) {
        wrintf("Scheduler_New: allocation failed\r\n");
        return nullptr;
    }
    e->context = context;
    e->callback = callback;
    e->interval = intervalMS;
    e->flags = (u8)(flags & ~SCHEDULER_FLAG_REMOVED);
    const u64 baseNow = (flags & SCHEDULER_FLAG_WALLCLOCK) ? SystemTimeMS() : SystemMonotonicMS();
    e->nextDue = (flags & SCHEDULER_FLAG_ALIGNED) ? Scheduler_Align(baseNow, intervalMS)
                                                  : AddSaturated(baseNow, intervalMS);
    if (LinkedList_AddLast(&s->timers, e) != 0) {
        wrintf("Scheduler_New: LinkedList_AddLast failed\r\n");
        WAllocator_Free(e);
        return nullptr;
    }
    return e;
}

int Scheduler_Remove(void* context) {
    Scheduler* s = g_Scheduler;
    if (s == nullptr) return 1;
    SchedulerEntry* e = FindLive(s, context);
    if (e == nullptr) return 1;
    Discard(s, e);
    return 0;
}

SchedulerEntry* Scheduler_Get(void* context) {
    if (g_Scheduler == nullptr) return nullptr;
    return FindLive(g_Scheduler, context);
}

u64 Scheduler_Align(u64 now, u64 interval) {
    static const u64 kBlocks[] = {1000ull, 60000ull, 3600000ull, 86400000ull, 604800000ull, 2592000000ull};
    if (interval == 0 || interval >= (1ull << 32)) return 0;
    u64 block = 0;
    for (u64 b : kBlocks) {
        if (b >= interval) {
            block = b;
            break;
        }
    }
    if (block == 0) return 0;
    const u64 p = now % block;
    const u64 step = interval * (p / interval + 1);
    return now - p + (step < block ? step : block);
}

void Scheduler_Work(StateMachineTask* task, u64 monotonicNow) {
    Scheduler* s = g_Scheduler;
    if (task == nullptr || s == nullptr || task->context2 != s) {
        wrintf("Scheduler_Work: Invalid StateMachineTask context!\r\n");
        return;
    }
    const u64 wallNow = SystemTimeMS();
    // Callbacks may remove timers, their own included: while walking that only marks
    // them, so every node stays valid until the sweep below.
    s->walking = 1;
    for (LinkedListNode* node = s->timers.head; node != nullptr; node = node->next) {
        auto* e = static_cast<SchedulerEntry*>(node->item);
        if (e->flags & SCHEDULER_FLAG_REMOVED) continue;
        const u64 baseNow = BaseNow(e, monotonicNow, wallNow);
        if (baseNow < e->nextDue) continue;
        e->nextDue = (e->flags & SCHEDULER_FLAG_REPEAT) ? NextRepeat(e, baseNow) : 0;
        e->callback(e->context, monotonicNow, wallNow, e->nextDue);
        if (e->flags & SCHEDULER_FLAG_REMOVED) continue;
        if (e->nextDue == 0) {
            // At most one timer ends per pass; later ones wait for the next pass.
            e->flags |= SCHEDULER_FLAG_REMOVED;
            s->sweep = 1;
            break;
        }
    }
    s->walking = 0;
    if (s->sweep) Sweep(s);
}

void Scheduler_Dispose() {
    Scheduler* s = g_Scheduler;
    if (s == nullptr) return;
    StateMachineWorker_DeleteTask(s->task);
    while (s->timers.head != nullptr) {
        auto* e = static_cast<SchedulerEntry*>(LinkedList_RemoveLast(&s->timers));
        WAllocator_Free(e);
    }
    LinkedList_Dispose(&s->timers);
    WAllocator_Free(s);
    g_Scheduler = nullptr;
}
