// Daemon: the supervised mode. A starter detaches, a supervisor ("health" process)
// in a new session watches one worker at a time, and the worker runs the main loop
// through three callbacks, proving it is alive with a keep-alive signal every second.
#pragma once
#include <signal.h>
#include <sys/types.h>

#include "VanuCore/Libs/Types.h"

struct DaemonConfig {
    const char* name;          // base of the process names and log lines; null: "Daemon"
    void* argument;            // passed to each callback
    const char* logFile;       // receives the supervisor's log lines; null: no log
    u64 watchdogTimeoutMS;     // longest silence of the worker; 0: 10000
    void (*Init)(void* argument);     // once in each new worker, before its loop
    int (*Work)(void* argument);      // one pass: 0 go on, 1 stop the worker, 2 restart the program
    void (*Dispose)(void* argument);  // in the worker when it ends
};

struct Daemon {
    u8 workerStopRequested;  // used in the worker
    u8 workerRunning;
    u8 isSupervisor;         // 1 in a supervisor that has started a worker
    u8 shutdownRequested;
    u8 restartRequested;
    u64 watchdogDeadline;    // monotonic ms
    DaemonConfig config;     // copy with the time-out default applied
    u8 isWorker;             // 1 only in a worker process: what Daemon_Dispose goes by
    pid_t workerPid;         // the current worker in the supervisor; 0 = none
    pid_t supervisorPid;     // in the worker: the parent its keep-alive goes to
};

extern Daemon g_Daemon;

// Set only by Daemon_Signal, read and cleared by the loops.
extern volatile sig_atomic_t s_health_kick;
extern volatile sig_atomic_t s_restart;
extern volatile sig_atomic_t s_stop_health;
extern volatile sig_atomic_t s_stop_thread;

// In the supervisor: 1 restart requested, 2 shutdown, -1 the starter's fork or
// setsid failed. The starter and the worker never return (they exit).
int Daemon_Init(const DaemonConfig* config);
// In a worker: runs the Dispose callback; anywhere else: nothing.
void Daemon_Dispose();
void Daemon_Signal(int signal);
const char* Daemon_Name();
// Process name = name + suffix, cut to 15 characters.
void Daemon_SetProcessName(const char* suffix);
// Empty mask and SA_RESTART. handler may be SIG_IGN or SIG_DFL. 0, or -1.
int Daemon_InstallHandler(int signal, void (*handler)(int));
// Every catchable signal back to its default action and nothing blocked: what a
// process the program starts (or the program re-executed) should begin with.
void Daemon_ResetSignals();
u64 Daemon_MonotonicMS();
void Daemon_Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
