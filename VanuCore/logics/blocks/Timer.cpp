// 601 Timer: seven timer functions (retriggerable pulse, on-delay, latched on-delay,
// off-delay, minimum on, minimum off, maximum on) on monotonic seconds, with Reset and
// a Toggle that stops a running timer or starts a stopped one.
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/TimeBlocks.h"

namespace {

// One state record serves all seven types. active and left are the output pins; the remaining
// state from running to start is read differently by each type's function.
struct Timer {
    LogicsBlock* block;
    u8* enabled;
    u8* reset;
    u8* toggle;
    double* timeInput;
    u8 active;
    double left;
    u32 type;
    double time;         // the "Time" constant
    double timerTime;    // of this pass
    // Means started, not counting: several types keep it at 1 after the time has elapsed, until
    // run drops or Reset comes.
    u8 running;
    // Type 1 only: a reset happened, and run must go low before another pulse.
    u8 resetLatch;
    // Type 1 only: the current press has already restarted the pulse.
    u8 retriggerEdge;
    u8 toggleEdge;
    // Monotonic seconds. Type 6 also uses 0 to say that no off period is under way.
    double start;
};

// toggleEdge is deliberately not among the cleared fields: a Toggle input still held must not
// count as a new press on the next pass.
void Stop(Timer* t) {
    t->active = 0;
    t->left = 0;
    t->running = 0;
    t->resetLatch = 0;
    t->retriggerEdge = 0;
    t->start = 0;
}

// The idle state of types 4 to 7: run starts the timer with the full time left, else
// it rests with the full time left.
void StartOrRest(Timer* t, bool run, double now) {
    if (run) {
        t->start = now;
        t->running = 1;
    }
    t->active = run;
    t->left = t->timerTime;
}

// With a time of 5, a press at 100 starts the pulse. If run drops and returns at 103, start moves
// to 103 and the output stays on until the first pass after 108.
void Logics_Timer_Internal_Work_RetrigPulse(Timer* t, bool run, double now) {
    const double time = t->timerTime;
    const bool reset = LogicsPin_IsOne(t->reset);
    if (t->running) {
        if (reset) {
            t->active = 0;
            t->left = time;
            t->start = 0;
            t->running = 0;
            // Holds the idle part below until both Reset and run are low, so a press that outlasts
            // the reset does not fire again.
            t->resetLatch = 1;
        } else if (now > t->start + time) {
            t->active = 0;
            t->left = 0;
            t->start = 0;
            // While run is held running stays 1. With start at 0 later passes come back to this
            // branch as long as now exceeds time, so one long press gives one pulse.
            if (!run) t->running = 0;
        } else {
            if (!run) {
                // Run went low during the pulse, so its next rise may restart the time.
                t->retriggerEdge = 0;
            } else if (!t->retriggerEdge) {
                t->start = now;
                t->active = 1;
                t->running = 1;
                t->resetLatch = 0;
                t->retriggerEdge = 1;
            }
            t->left = time - (now - t->start);
        }
        return;
    }
    if (t->reset != nullptr && t->resetLatch) {
        // Leaving here keeps the output off and the full time showing.
        if (reset || run) return;
        t->active = 0;
        t->left = time;
        t->resetLatch = 0;
    } else if (run) {
        if (t->resetLatch) return;
        t->start = now;
        t->active = 1;
        t->left = time;
        t->running = 1;
        // Every pulse, not only the first, restarts once on its second pass.
        t->retriggerEdge = 0;
    } else {
        t->active = 0;
        t->left = time;
        t->resetLatch = 0;
    }
}

// Serves types 2 and 3. With a time of 5 and run from 100, the output comes on at the first pass
// after 105. Type 2 needs run throughout; type 3 ignores it once started and ends only by Reset or
// Toggle.
void Logics_Timer_Internal_Work_OnDelay(Timer* t, bool run, double now) {
    const double time = t->timerTime;
    if (t->running) {
        if (LogicsPin_IsOne(t->reset)) {
            t->active = 0;
            t->left = time;
            t->start = 0;
            t->running = 0;
        } else if (!run && t->type == 2) {
            t->start = 0;
            t->active = 0;
            // Shows 0 for this pass only; the next idle pass puts the full time back.
            t->left = 0;
            t->running = 0;
        } else if (now > t->start + time) {
            // running is left at 1, so this branch repeats and the output holds.
            t->active = 1;
            t->left = 0;
        } else {
            t->left = time - (now - t->start);
        }
        return;
    }
    if (run) {
        t->start = now;
        t->running = 1;
    }
    t->active = 0;
    t->left = time;
}

// While run is high each pass moves start to now, so the delay counts from the last pass with run.
// With a time of 10 and run last seen at 50, the output drops at 60. Reset wins over run.
void Logics_Timer_Internal_Work_OffDelay(Timer* t, bool run, double now) {
    const double time = t->timerTime;
    if (LogicsPin_IsOne(t->reset)) {
        t->active = 0;
        t->left = time;
        t->start = 0;
        t->running = 0;
    } else if (t->running && !run) {
        if (now < t->start + time) {
            t->left = time - (now - t->start);
        } else {
            // running stays 1 here, so the time left shows 0 until run or Reset returns.
            t->active = 0;
            t->left = 0;
        }
    } else {
        StartOrRest(t, run, now);
    }
}

// start stays at the first pass with run. With a time of 10 from 100, run ending at 103 keeps the
// output on until 110, while run ending at 115 switches it off at once.
void Logics_Timer_Internal_Work_MinOn(Timer* t, bool run, double now) {
    const double time = t->timerTime;
    if (t->running) {
        if (run) {
            // Past the minimum the output simply follows run, and the time left is held at 0
            // instead of going negative.
            t->left = now < t->start + time ? time - (now - t->start) : 0;
        } else if (now >= t->start + time) {
            t->active = 0;
            t->left = 0;
            t->running = 0;
        } else {
            t->left = time - (now - t->start);
        }
    } else {
        StartOrRest(t, run, now);
    }
}

// Three states: idle (running 0), on (running 1, start 0) and off period (running 1, start set).
// With a time of 10 and run dropping at 200, a new run at 203 has no effect until 210.
void Logics_Timer_Internal_Work_MinOff(Timer* t, bool run, double now) {
    const double time = t->timerTime;
    if (t->running && t->start > 0) {
        if (now < t->start + time) {
            t->active = 0;
            t->left = time - (now - t->start);
            return;
        }
        // The period is over and the output follows run again. Clearing start returns to the on
        // state, or to idle if run is low, where the next run acts at once.
        t->active = run;
        t->left = time;
        t->start = 0;
        if (!run) t->running = 0;
    } else if (t->running) {
        if (run) {
            t->active = 1;
        } else {
            t->start = now;  // the off period begins
            t->active = 0;
        }
        t->left = time;
    } else {
        t->start = 0;
        t->active = run;
        t->left = time;
        if (run) t->running = 1;
    }
}

// With a time of 10 and run held from 100, the output goes off at 110. running stays 1 until run
// drops, which stops a held run from starting a second period.
void Logics_Timer_Internal_Work_MaxOn(Timer* t, bool run, double now) {
    const double time = t->timerTime;
    if (t->running) {
        if (!run) {
            t->active = 0;
            t->left = 0;
            t->running = 0;
        } else if (t->start + time > now) {
            t->left = time - (now - t->start);
        } else {
            t->active = 0;
            t->left = 0;
        }
    } else if (run) {
        StartOrRest(t, true, now);
    } else {
        t->active = 0;  // the time left stays as it was
    }
}

// The "Time" output is the time left, while the input of the same name is the duration.
int Logics_Timer_GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* t = static_cast<Timer*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Active")) *out = &t->active;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Time")) *out = &t->left;
    else return 0;
    return 1;
}

int Logics_Timer_GetInputPtr(void* p, const char* kind, const char* name, void*** out) {
    auto* t = static_cast<Timer*>(p);
    void* slot = nullptr;
    if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Enabled")) slot = &t->enabled;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Reset")) slot = &t->reset;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Toggle")) slot = &t->toggle;
    else if (LogicsPin_Is(kind, LogicsPinKind_DEC, name, "Time")) slot = &t->timeInput;
    else return 0;
    *out = static_cast<void**>(slot);
    return 1;
}

void Logics_Timer_Work(void* p, double now, int) {
    auto* t = static_cast<Timer*>(p);
    // An unknown type leaves both outputs at their initial 0.
    if (t->type < 1 || t->type > 7) return;
    // An unconnected Enabled counts as on; a connected one must be exactly 1.
    bool run = t->enabled == nullptr || *t->enabled == 1;
    // Taken afresh on each pass and measured from start, so changing the input from 5 to 8
    // stretches a timer that is already running.
    t->timerTime = LogicsPin_FiniteOr(t->timeInput, t->time);
    if (t->toggle != nullptr) {
        if (*t->toggle != 1) {
            t->toggleEdge = 0;
        } else if (!t->toggleEdge) {
            t->toggleEdge = 1;
            if (t->active) {
                // Returning skips the type's function, which would otherwise start the timer again
                // in this pass if Enabled is high.
                Stop(t);
                return;
            }
            // Run is forced for this pass alone. Types 1, 3, 4 and 5 carry on from there, while 2,
            // 6 and 7 react to a low Enabled on the next pass.
            run = true;
        }
    }
    switch (t->type) {
        case 1: Logics_Timer_Internal_Work_RetrigPulse(t, run, now); break;
        case 2:
        case 3: Logics_Timer_Internal_Work_OnDelay(t, run, now); break;
        case 4: Logics_Timer_Internal_Work_OffDelay(t, run, now); break;
        case 5: Logics_Timer_Internal_Work_MinOn(t, run, now); break;
        case 6: Logics_Timer_Internal_Work_MinOff(t, run, now); break;
        default: Logics_Timer_Internal_Work_MaxOn(t, run, now); break;
    }
}

void Logics_Timer_Dispose(void* p) { WAllocator_Free(p); }

}  // namespace

int Logics_Timer_Initialize(LogicsBlock* block, void** instance) {
    auto* t = static_cast<Timer*>(WAllocator_Alloc(sizeof(Timer)));
    if (t == nullptr) return -1;
    memset(t, 0, sizeof(Timer));
    t->block = block;
    t->type = LogicsBlock_ConstantWhole(block, "Type", 1);
    t->time = LogicsBlock_ConstantOr(block, "Time", 1.0);
    block->ops = {Logics_Timer_GetOutputPtr, Logics_Timer_GetInputPtr, Logics_Timer_Work, Logics_Timer_Dispose};
    *instance = t;
    return 0;
}
