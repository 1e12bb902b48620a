/*
 * Runs the program as a starter that exits, a supervisor and a forked worker, which speak to each
 * other through signals. Daemon_Signal only sets flags, and the loops in Supervise and RunWorker
 * read and clear them at the start of a pass. The worker's SIGUSR1 moves watchdogDeadline forward;
 * once it passes, the worker is killed and StartWorker forks the next one. After a fork each
 * process has its own copy of g_Daemon, so a field changed in the worker is not seen by the
 * supervisor. Daemon_Init must fill the configuration before Daemon_Log or Daemon_Name can use it.
 */
#include "Daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

Daemon g_Daemon;

volatile sig_atomic_t s_health_kick = 0;
volatile sig_atomic_t s_restart = 0;
volatile sig_atomic_t s_stop_health = 0;
volatile sig_atomic_t s_stop_thread = 0;

namespace {

constexpr u64 kDefaultTimeoutMS = 10000;
constexpr u64 kKeepAliveMS = 1000;
constexpr int kGracefulChecks = 5;

// Ignored in both processes, so SIGTERM and SIGHUP stop neither of them; the real-time signals in
// Daemon_Signal do that.
const int kIgnored[] = {SIGALRM, SIGTSTP, SIGTTOU, SIGTTIN, SIGHUP, SIGTERM, SIGPIPE, SIGUSR2};

// full: sleep the whole time even when signals arrive; else a signal ends it early.
void SleepMS(u64 ms, bool full) {
    // nanosleep writes the unslept rest back into left, so a full sleep goes on where the signal
    // cut it. 1500 ms becomes 1 s and 500000000 ns.
    struct timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR && full) {
    }
}

void ResetDispositions() {
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        signal(sig, SIG_DFL);  // numbers the C library keeps for itself are refused; that is fine
    }
}

void BlockAll() {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
}

void UnblockAll() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Nothing inherited counts: a blocked stop signal would never arrive, and an ignored
// SIGCHLD would hide the workers from waitpid. Signals that arrive while the set is
// changed wait, blocked, for their handlers.
void InstallSupervisorSignals() {
    BlockAll();
    ResetDispositions();
    for (int sig : kIgnored) Daemon_InstallHandler(sig, SIG_IGN);
    Daemon_InstallHandler(SIGUSR1, Daemon_Signal);
    Daemon_InstallHandler(SIGRTMIN, Daemon_Signal);
    Daemon_InstallHandler(SIGRTMIN + 1, Daemon_Signal);
    Daemon_InstallHandler(SIGRTMIN + 2, Daemon_Signal);
    UnblockAll();
}

// Nothing of the supervisor's handlers or mask carries over into the worker.
void InstallWorkerSignals() {
    BlockAll();
    ResetDispositions();
    for (int sig : kIgnored) Daemon_InstallHandler(sig, SIG_IGN);
    Daemon_InstallHandler(SIGUSR1, SIG_IGN);
    Daemon_InstallHandler(SIGRTMIN, SIG_IGN);
    Daemon_InstallHandler(SIGRTMIN + 1, SIG_IGN);
    Daemon_InstallHandler(SIGRTMIN + 2, Daemon_Signal);
    UnblockAll();
}

[[noreturn]] void WorkerEnd() {
    g_Daemon.workerRunning = 0;
    Daemon_Dispose();
    Daemon_Log("%s(%d): Exiting", Daemon_Name(), (int)getpid());
    exit(0);
}

[[noreturn]] void RunWorker() {
    g_Daemon.isSupervisor = 0;
    g_Daemon.isWorker = 1;
    g_Daemon.workerPid = 0;
    Daemon_SetProcessName("");
    Daemon_Log("%s(%d): Started. ppid %d", Daemon_Name(), (int)getpid(), (int)getppid());

    if (freopen("/dev/null", "a", stdout) == nullptr || freopen("/dev/null", "a", stderr) == nullptr ||
        freopen("/dev/null", "r", stdin) == nullptr) {
        Daemon_Log("%s(%d): Failed to reopen the standard streams", Daemon_Name(), (int)getpid());
    }
    InstallWorkerSignals();

    if (g_Daemon.config.Init != nullptr) g_Daemon.config.Init(g_Daemon.config.argument);
    g_Daemon.workerRunning = 1;

    u64 nextKeepAlive = 0;
    for (;;) {
        if (s_stop_thread) {
            g_Daemon.workerStopRequested = 1;
            s_stop_thread = 0;
            Daemon_Log("%s(%d): Stop signal received", Daemon_Name(), (int)getpid());
        }
        if (g_Daemon.workerStopRequested) WorkerEnd();

        // Keep-alives go out only between calls of Work. A single call that lasts longer than
        // watchdogTimeoutMS, 10000 by default, therefore gets the worker killed even when it is
        // still making progress.
        const u64 now = Daemon_MonotonicMS();
        if (now >= nextKeepAlive) {
            nextKeepAlive = now + kKeepAliveMS;
            // A supervisor that is gone leaves its process id free for reuse: never
            // signal a stranger, end instead.
            if (getppid() != g_Daemon.supervisorPid) {
                Daemon_Log("%s(%d): Supervisor %d is gone, exiting", Daemon_Name(), (int)getpid(),
                           (int)g_Daemon.supervisorPid);
                g_Daemon.workerStopRequested = 1;
                continue;
            }
            kill(g_Daemon.supervisorPid, SIGUSR1);
        }

        const int rc = g_Daemon.config.Work != nullptr ? g_Daemon.config.Work(g_Daemon.config.argument) : 0;
        // On 1 the supervisor is not told: it notices when the keep-alives stop and then starts a
        // new worker. On 2 it is sent SIGRTMIN, which ends in Daemon_Init returning 1, and the
        // worker stops by itself after a second.
        if (rc == 1) {
            Daemon_Log("%s(%d): Work requested stop", Daemon_Name(), (int)getpid());
            g_Daemon.workerStopRequested = 1;
        } else if (rc == 2) {
            Daemon_Log("%s(%d): Work requested restart", Daemon_Name(), (int)getpid());
            if (getppid() == g_Daemon.supervisorPid) kill(g_Daemon.supervisorPid, SIGRTMIN);
            SleepMS(1000, true);
            g_Daemon.workerStopRequested = 1;
        }
    }
}

// Graceful stop: ask, give it five seconds, then kill.
void StopWorkerGracefully() {
    const int self = (int)getpid();
    const pid_t pid = g_Daemon.workerPid;
    Daemon_Log("%sHealth(%d): shutting down pid %i", Daemon_Name(), self, (int)pid);
    kill(pid, SIGRTMIN + 2);
    for (int i = 0; i < kGracefulChecks; i++) {
        SleepMS(1000, true);
        // A child that has ended keeps its process id until waitpid collects it, so the kill calls
        // here cannot reach another process. ECHILD means there is nothing left to collect, which
        // counts as stopped.
        const pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) {
            g_Daemon.workerPid = 0;
            return;
        }
    }
    Daemon_Log("%sHealth(%d): child %d did not exit gracefully, sending SIGKILL", Daemon_Name(), self, (int)pid);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    g_Daemon.workerPid = 0;
}

// For a worker that is silent or has to go at once: SIGKILL cannot be caught, so Dispose does not
// run. The waitpid then waits for the end, which leaves no zombie and no old worker beside the
// next one.
void KillWorker() {
    const pid_t pid = g_Daemon.workerPid;
    Daemon_Log("%sHealth(%d): killing pid %i", Daemon_Name(), (int)getpid(), (int)pid);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    g_Daemon.workerPid = 0;
}

// Returns in the supervisor, also when the fork failed; never in the new worker.
void StartWorker() {
    const int self = (int)getpid();
    // Set before the fork, the deadline also covers Init in the new worker, because the first
    // keep-alive follows it. supervisorPid is set here too so that the child inherits it.
    g_Daemon.watchdogDeadline = Daemon_MonotonicMS() + g_Daemon.config.watchdogTimeoutMS;
    g_Daemon.supervisorPid = getpid();
    // Text still buffered would be copied by fork and could be written a second time by the child.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        Daemon_Log("%sHealth(%d): Failed to fork a new daemon!", Daemon_Name(), self);
        SleepMS(1000, false);
        return;
    }
    if (pid == 0) RunWorker();
    g_Daemon.workerPid = pid;
    g_Daemon.workerRunning = 1;
    g_Daemon.isSupervisor = 1;
    Daemon_Log("%sHealth(%d): Started a new child process %d", Daemon_Name(), self, (int)pid);
    SleepMS(1000, false);
}

// After a stop, or with no worker: 1 or 2 to return, 0 to start a worker.
int Finish() {
    const int self = (int)getpid();
    // Restart is checked first, so it wins when both were requested. Supervise returns the result
    // and Daemon_Init hands it on.
    if (g_Daemon.restartRequested) {
        g_Daemon.restartRequested = 0;
        Daemon_Log("%sHealth(%d): Restarting health process", Daemon_Name(), self);
        return 1;
    }
    if (g_Daemon.shutdownRequested) {
        Daemon_Log("%sHealth(%d): Kill/shutdown detected! Exiting application", Daemon_Name(), self);
        return 2;
    }
    return 0;
}

int Supervise() {
    for (;;) {
        const u64 now = Daemon_MonotonicMS();
        // The deadline is moved before expired is worked out below, so a keep-alive that came in
        // just in time for this pass still saves the worker.
        if (s_health_kick) {
            s_health_kick = 0;
            g_Daemon.watchdogDeadline = Daemon_MonotonicMS() + g_Daemon.config.watchdogTimeoutMS;
        }
        if (s_stop_health) {
            s_stop_health = 0;
            g_Daemon.shutdownRequested = 1;
            Daemon_Log("Stop health requested");
        }
        // Sent to the supervisor, this signal replaces the worker: with workerRunning at 0 and the
        // deadline not reached, the chain below goes to KillWorker, Finish returns 0 and
        // StartWorker follows.
        if (s_stop_thread) {
            g_Daemon.workerRunning = 0;
            s_stop_thread = 0;
            Daemon_Log("Stop thread requested");
        }
        if (s_restart) {
            s_restart = 0;
            g_Daemon.restartRequested = 1;
            Daemon_Log("Restart health requested");
        }

        const bool worker = g_Daemon.workerPid > 0;
        const bool expired = now >= g_Daemon.watchdogDeadline;
        const int self = (int)getpid();
        bool finish = false;
        if (g_Daemon.restartRequested && !worker) {
            finish = true;
        } else if ((g_Daemon.restartRequested || g_Daemon.shutdownRequested) && worker) {
            if (expired) Daemon_Log("%sHealth(%d): Child signal timeout!", Daemon_Name(), self);
            StopWorkerGracefully();
            finish = true;
        } else if (g_Daemon.shutdownRequested && !worker) {
            finish = true;
        } else if (!expired && g_Daemon.workerRunning) {
            SleepMS(1000, false);
            continue;
        } else if (!expired && worker) {
            KillWorker();
            finish = true;
        } else if (expired && worker) {
            Daemon_Log("%sHealth(%d): Child signal timeout!", Daemon_Name(), self);
            KillWorker();
            finish = true;
        }
        if (finish) {
            const int rc = Finish();
            if (rc != 0) return rc;
        }
        // Also reached with no worker and an expired deadline, which is how the first one starts:
        // Daemon_Init leaves watchdogDeadline at 0.
        StartWorker();
    }
}

}  // namespace

int Daemon_Init(const DaemonConfig* config) {
    memset(&g_Daemon, 0, sizeof(g_Daemon));
    if (config != nullptr) g_Daemon.config = *config;
    if (g_Daemon.config.watchdogTimeoutMS == 0) g_Daemon.config.watchdogTimeoutMS = kDefaultTimeoutMS;

    InstallSupervisorSignals();
    s_health_kick = 0;
    s_restart = 0;
    s_stop_health = 0;
    s_stop_thread = 0;

    Daemon_Log("Starting %s in daemon mode...", Daemon_Name());
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        Daemon_Log("%s starter process: Failed to fork!", Daemon_Name());
        return -1;
    }
    if (pid > 0) {
        Daemon_Log("%s starter process: A child pid is forked, shutting down", Daemon_Name());
        exit(0);
    }
    // A freshly forked child leads no process group, which setsid requires. The new session has no
    // controlling terminal.
    if (setsid() < 0) {
        Daemon_Log("%sHealth(%d): setsid() failed!", Daemon_Name(), (int)getpid());
        return -1;
    }
    Daemon_SetProcessName("Health");
    Daemon_Log("%sHealth(%d): Started", Daemon_Name(), (int)getpid());
    return Supervise();
}

void Daemon_Dispose() {
    if (g_Daemon.isWorker != 1) return;
    if (g_Daemon.config.Dispose != nullptr) g_Daemon.config.Dispose(g_Daemon.config.argument);
}

void Daemon_Signal(int signal) {
    // SIGRTMIN is not a compile-time constant with the GNU C library, so this is a chain of
    // comparisons and not a switch. Storing a flag is all that is done, which is
    // async-signal-safe.
    if (signal == SIGUSR1) {
        s_health_kick = 1;
    } else if (signal == SIGRTMIN) {
        s_restart = 1;
    } else if (signal == SIGRTMIN + 1) {
        s_stop_health = 1;
    } else if (signal == SIGRTMIN + 2) {
        s_stop_thread = 1;
    }
}

const char* Daemon_Name() { return g_Daemon.config.name != nullptr ? g_Daemon.config.name : "Daemon"; }

void Daemon_SetProcessName(const char* suffix) {
    // The kernel keeps 16 bytes with the terminator, so "Controller" with "Health" becomes
    // "ControllerHealt".
    char name[16];
    snprintf(name, sizeof(name), "%s%s", Daemon_Name(), suffix != nullptr ? suffix : "");
    prctl(PR_SET_NAME, name, 0, 0, 0);
}

int Daemon_InstallHandler(int signal, void (*handler)(int)) {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // SA_RESTART does not cover nanosleep, which still returns early with EINTR; that is what lets
    // a signal wake the supervisor from its one-second sleep.
    action.sa_flags = SA_RESTART;
    return sigaction(signal, &action, nullptr) == 0 ? 0 : -1;
}

void Daemon_ResetSignals() {
    ResetDispositions();
    UnblockAll();
}

u64 Daemon_MonotonicMS() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000u + static_cast<u64>(ts.tv_nsec) / 1000000u;
}

void Daemon_Log(const char* format, ...) {
    if (g_Daemon.config.logFile == nullptr || format == nullptr) return;
    char message[4000];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    char stamp[32];
    const time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &utc);
    char line[4096];
    const int n = snprintf(line, sizeof(line), "%s - %s\r\n", stamp, message);
    if (n <= 0) return;
    const size_t length = static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1;
    // Opened anew for each line with O_APPEND, so lines of the supervisor and the worker go to the
    // end of the file instead of over each other.
    const int fd = open(g_Daemon.config.logFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, line, length) < 0) {
        // A line that cannot be written is lost, as one that cannot be opened.
    }
    close(fd);
}
