// The supervised mode with real processes: the test process is made the subreaper of
// the family, so the detached supervisor (and an orphaned worker) become its children.
#include "Daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

// What the tests need from /proc/<pid>/stat. State 'Z' is a process that has ended but has not
// been waited for.
struct ProcInfo {
    pid_t pid;
    pid_t ppid;
    char state;
    std::string comm;
};

// The name is in parentheses and may itself hold spaces or a ")", so it runs from the first "(" to
// the last ")". In "42 (TestD) S 7" that last one is at index 9, which puts the state at 11 and
// the parent's pid at 13.
bool ReadProc(pid_t pid, ProcInfo* info) {
    const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) return false;
    info->pid = pid;
    info->comm = stat.substr(open + 1, close - open - 1);
    info->state = stat[close + 2];
    info->ppid = static_cast<pid_t>(atoi(stat.c_str() + close + 4));
    return true;
}

// Entries of /proc that are not processes turn into 0 in atoi and are passed over. Ended children
// that nobody has waited for are left out too.
std::vector<ProcInfo> ChildrenOf(pid_t parent) {
    std::vector<ProcInfo> out;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return out;
    while (struct dirent* e = readdir(dir)) {
        const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        ProcInfo info;
        if (pid > 0 && ReadProc(pid, &info) && info.ppid == parent && info.state != 'Z') out.push_back(info);
    }
    closedir(dir);
    return out;
}

// A living child of parent with that process name, other than exclude; -1 on time-out.
pid_t WaitForChild(pid_t parent, const std::string& comm, pid_t exclude = -1, int timeoutMS = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMS);
    do {
        for (const ProcInfo& p : ChildrenOf(parent)) {
            if (p.comm == comm && p.pid != exclude) return p.pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return -1;
}

// An ended process keeps its /proc entry until its parent waits for it, so the entry alone does
// not prove life.
bool Alive(pid_t pid) {
    ProcInfo info;
    return pid > 0 && ReadProc(pid, &info) && info.state != 'Z';
}

// Only looks and never reaps, so it also suits workers, which are children of the supervisor and
// cannot be waited for here.
bool WaitGone(pid_t pid, int timeoutMS) {
    for (int waited = 0; waited < timeoutMS; waited += 50) {
        if (!Alive(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !Alive(pid);
}

// Exit status of a child, 128 + signal when killed, -1 when it did not end in time.
int WaitExit(pid_t pid, int timeoutMS) {
    // WNOHANG keeps a hanging child from blocking the test run. A successful call reaps the child,
    // so its status can be had once. A child killed by SIGKILL (9) gives 137.
    for (int waited = 0; waited < timeoutMS; waited += 20) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// Mask of /proc/<pid>/status line "name:\t<hex>".
unsigned long long StatusMask(pid_t pid, const std::string& name) {
    const std::string status = ReadWholeFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find(name + ":\t");
    // All bits set matches none of the masks the tests expect, so a missing line fails the
    // comparison instead of passing for an empty mask.
    if (at == std::string::npos) return ~0ull;
    return strtoull(status.c_str() + at + name.size() + 2, nullptr, 16);
}

// Counts occurrences, so a line that holds the part twice counts twice.
int CountLines(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// Leaves a trace that the test can read from another process. The pid tells which process wrote
// it, and closing the file at once gets the line out even if the process then ends without
// flushing.
void Mark(const char* what) {
    FILE* f = fopen("marks.txt", "a");
    if (f == nullptr) return;
    fprintf(f, "%s %d\n", what, (int)getpid());
    fclose(f);
}

void MarkInit(void*) { Mark("init"); }
void MarkDispose(void*) { Mark("dispose"); }

// Each forked worker counts in its own copy, so the test process never sees this change.
int passes = 0;
int WorkRestartAfterThree(void*) {
    // Work returns 0 to go on, 1 to stop and 2 to ask for a restart. With 100 ms a pass, the
    // request comes after about 0.3 s, which leaves the test time to find both processes.
    usleep(100000);
    return ++passes >= 3 ? 2 : 0;
}
int WorkSteady(void*) {
    usleep(20000);
    return 0;
}
// The first worker of the family ends itself at once; later ones keep going.
int WorkFirstStops(void*) {
    // The mark is kept in a file because a variable set by the first worker would be lost to its
    // successor, which is another process.
    if (ReadWholeFile("marks.txt").find("stopped") == std::string::npos) {
        Mark("stopped");
        return 1;
    }
    usleep(20000);
    return 0;
}

// Runs each family in a temporary folder, where the marks and the log are found by relative names.
class DaemonFamily : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    }
    void TearDown() override {
        // Whatever is left of the family: supervisors first, then their workers.
        for (int round = 0; round < 3; round++) {
            // A supervisor may start another worker between the listing and its own end. That
            // worker is then handed to this process as an orphan and shows up as a direct child in
            // a later round.
            for (const ProcInfo& p : ChildrenOf(getpid())) {
                for (const ProcInfo& w : ChildrenOf(p.pid)) kill(w.pid, SIGKILL);
                kill(p.pid, SIGKILL);
                waitpid(p.pid, nullptr, 0);
            }
        }
        // The attribute belongs to the test process and would otherwise carry over into later
        // tests. The folder goes last, once the processes writing to it have been killed.
        prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
        TempFolderTest::TearDown();
    }

    // Runs Daemon_Init in a starter child; the supervisor exits with 10 + its result.
    pid_t StartFamily(int (*work)(void*), u64 timeoutMS, bool disturbSignals = false) {
        // The starter leaves inside Daemon_Init with status 0, so the lines after that call run in
        // the supervisor, or in the starter if the start fails. The test gets the starter's pid
        // and has to look up the supervisor by name.
        const pid_t starter = fork();
        if (starter == 0) {
            if (disturbSignals) {
                // What a careless parent may hand down: a blocked and an ignored signal.
                sigset_t set;
                // Both the blocked mask and an ignored disposition are inherited through fork.
                sigemptyset(&set);
                sigaddset(&set, SIGINT);
                sigprocmask(SIG_BLOCK, &set, nullptr);
                signal(SIGQUIT, SIG_IGN);
            }
            DaemonConfig config = {};
            config.name = "TestD";
            config.logFile = "daemon.log";
            config.watchdogTimeoutMS = timeoutMS;
            config.Init = MarkInit;
            config.Work = work;
            config.Dispose = MarkDispose;
            const int rc = Daemon_Init(&config);
            Daemon_Dispose();  // in the supervisor: nothing
            // Ends without the exit handlers and unflushed output that the fork copied from the
            // test program. The offset of 10 keeps results apart from ordinary exit codes: 1
            // becomes 11 and 2 becomes 12.
            _exit(10 + rc);
        }
        return starter;
    }
};

TEST_F(DaemonFamily, WorkerRestartRequestEndsSupervisorWithOne) {
    const pid_t starter = StartFamily(WorkRestartAfterThree, 0);
    ASSERT_GT(starter, 0);
    EXPECT_EQ(WaitExit(starter, 5000), 0);
    const pid_t supervisor = WaitForChild(getpid(), "TestDHealth");
    ASSERT_GT(supervisor, 0);
    const pid_t worker = WaitForChild(supervisor, "TestD");
    ASSERT_GT(worker, 0);

    // 10 + 1: the worker's restart request goes up to the caller of Daemon_Init, which is expected
    // to start the whole program anew. The supervisor does not just replace the worker.
    EXPECT_EQ(WaitExit(supervisor, 12000), 11);
    EXPECT_FALSE(Alive(worker));
    const std::string marks = ReadWholeFile("marks.txt");
    EXPECT_EQ(CountLines(marks, "init " + std::to_string(worker)), 1) << marks;
    EXPECT_EQ(CountLines(marks, "dispose"), 1) << "Dispose runs in the worker only: " << marks;
    const std::string log = ReadWholeFile("daemon.log");
    EXPECT_NE(log.find("Starting TestD in daemon mode...\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("TestD(" + std::to_string(worker) + "): Work requested restart"), std::string::npos) << log;
    EXPECT_NE(log.find("Restart health requested"), std::string::npos) << log;
    EXPECT_NE(log.find("TestDHealth(" + std::to_string(supervisor) + "): Restarting health process"),
              std::string::npos)
        << log;
    // The worker ended by itself; nobody had to kill it.
    EXPECT_EQ(log.find("SIGKILL"), std::string::npos) << log;
}

TEST_F(DaemonFamily, WorkerThatStopsItselfIsReplacedAtTheDeadline) {
    const pid_t starter = StartFamily(WorkFirstStops, 2000);
    ASSERT_GT(starter, 0);
    EXPECT_EQ(WaitExit(starter, 5000), 0);
    const pid_t supervisor = WaitForChild(getpid(), "TestDHealth");
    // A time-out gives -1, and kill(-1, ...) would signal every process this user may signal. The
    // test must therefore stop here, before the pid is used.
    ASSERT_GT(supervisor, 0);
    // The first worker ends too quickly to be seen; its Init mark tells of it.
    for (int i = 0; i < 300 && CountLines(ReadWholeFile("marks.txt"), "init") < 2; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(CountLines(ReadWholeFile("marks.txt"), "init"), 2) << ReadWholeFile("daemon.log");
    const pid_t second = WaitForChild(supervisor, "TestD");
    ASSERT_GT(second, 0) << ReadWholeFile("daemon.log");

    // Asks the supervisor to stop, for which Daemon_Init returns 2 and the exit status is 12.
    kill(supervisor, SIGRTMIN + 1);
    EXPECT_EQ(WaitExit(supervisor, 10000), 12);
    EXPECT_FALSE(Alive(second));
    const std::string marks = ReadWholeFile("marks.txt");
    // Still two: the stop did not bring up a third worker.
    EXPECT_EQ(CountLines(marks, "init"), 2) << marks;
    EXPECT_EQ(CountLines(marks, "dispose " + std::to_string(second)), 1) << marks;
    const std::string log = ReadWholeFile("daemon.log");
    EXPECT_NE(log.find("Work requested stop"), std::string::npos) << log;
    EXPECT_NE(log.find("Child signal timeout!"), std::string::npos) << log;
    EXPECT_NE(log.find("Stop health requested"), std::string::npos) << log;
    EXPECT_NE(log.find("Kill/shutdown detected! Exiting application"), std::string::npos) << log;
}

TEST_F(DaemonFamily, WorkerEndsWhenItsSupervisorIsGoneAndStartsWithCleanSignals) {
    const pid_t starter = StartFamily(WorkSteady, 0, true);
    ASSERT_GT(starter, 0);
    EXPECT_EQ(WaitExit(starter, 5000), 0);
    const pid_t supervisor = WaitForChild(getpid(), "TestDHealth");
    ASSERT_GT(supervisor, 0);
    const pid_t worker = WaitForChild(supervisor, "TestD");
    ASSERT_GT(worker, 0);
    // Let the worker install its dispositions.
    for (int i = 0; i < 100 && ReadWholeFile("marks.txt").find("init") == std::string::npos; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    unsigned long long ignored = 0;
    // The signals that both processes ignore. SIGINT and SIGQUIT are not among them, so what the
    // starter handed down must have been undone.
    for (int sig : {SIGALRM, SIGTSTP, SIGTTOU, SIGTTIN, SIGHUP, SIGTERM, SIGPIPE, SIGUSR2}) {
        // Signal n is bit n - 1 in these masks: SIGHUP (1) gives 0x1 and SIGTERM (15) gives
        // 0x4000.
        ignored |= 1ull << (sig - 1);
    }
    EXPECT_EQ(StatusMask(supervisor, "SigBlk"), 0ull);
    EXPECT_EQ(StatusMask(supervisor, "SigIgn"), ignored) << std::hex << StatusMask(supervisor, "SigIgn");
    // These three are addressed to the supervisor, so the worker ignores them on top of the common
    // set.
    for (int sig : {SIGUSR1, (int)SIGRTMIN, (int)SIGRTMIN + 1}) ignored |= 1ull << (sig - 1);
    EXPECT_EQ(StatusMask(worker, "SigBlk"), 0ull);
    EXPECT_EQ(StatusMask(worker, "SigIgn"), ignored) << std::hex << StatusMask(worker, "SigIgn");
    // The worker catches its own stop request instead of ignoring it. With glibc's SIGRTMIN of 34
    // this is signal 36, bit 35.
    EXPECT_NE(StatusMask(worker, "SigCgt") & (1ull << (SIGRTMIN + 2 - 1)), 0ull);

    // SIGKILL cannot be caught, so the supervisor gets no chance to tell its worker.
    kill(supervisor, SIGKILL);
    EXPECT_EQ(WaitExit(supervisor, 3000), 128 + SIGKILL);
    // Orphaned, the worker now belongs to this process: it must end by itself.
    EXPECT_EQ(WaitExit(worker, 4000), 0);
    // Losing the supervisor is still an orderly end for the worker: Dispose runs once.
    EXPECT_EQ(CountLines(ReadWholeFile("marks.txt"), "dispose " + std::to_string(worker)), 1);
    EXPECT_NE(ReadWholeFile("daemon.log").find("is gone, exiting"), std::string::npos);
}

// The real program: `VanuController daemon` as an operator would run it.
TEST_F(DaemonFamily, ProgramReplacesSilentWorkerAndStopsOnRequest) {
    const pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        const int out = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // No terminal for the program, and everything it prints lands in a file the test can
        // search.
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execl(VANU_PROGRAM_PATH, VANU_PROGRAM_PATH, "daemon", (char*)nullptr);
        // Reached only if the program could not be executed; 127 is what a shell reports in that
        // case.
        _exit(127);
    }
    EXPECT_EQ(WaitExit(starter, 5000), 0);
    const pid_t supervisor = WaitForChild(getpid(), "VanuCoreHealth");
    ASSERT_GT(supervisor, 0) << ReadWholeFile("out.txt");
    const pid_t first = WaitForChild(supervisor, "VanuCore");
    ASSERT_GT(first, 0);

    // The worker's core comes up in the working folder.
    for (int i = 0; i < 250 && ReadWholeFile("config.json").find("\"network\"") == std::string::npos; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(ReadWholeFile("config.json").find("\"id\": \"a3d1e733-0000-0000-0000-"), std::string::npos);
    EXPECT_NE(ReadWholeFile("vanu.log").find(" - Initializing VanuCore v2.4.216 (132312)\r\n"), std::string::npos);

    // Hang-up and termination signals mean nothing to either process.
    kill(supervisor, SIGTERM);
    kill(supervisor, SIGHUP);
    kill(first, SIGTERM);
    kill(first, SIGHUP);
    // Gives the signals time to do harm. Checked at once, a process about to die could still look
    // alive.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(Alive(supervisor));
    EXPECT_TRUE(Alive(first));

    // Asked to replace its worker, the supervisor does so at once.
    kill(supervisor, SIGRTMIN + 2);
    // The 3 s limit is well below the 10 s watchdog, so the replacement must come from the
    // request. The first worker is excluded because it may still be there for a moment.
    const pid_t second = WaitForChild(supervisor, "VanuCore", first, 3000);
    ASSERT_GT(second, 0);
    EXPECT_TRUE(WaitGone(first, 1000));

    // A worker that falls silent is killed and replaced after the 10 s watchdog.
    ASSERT_EQ(kill(second, SIGSTOP), 0);
    // A stopped process still exists and still has the right name, hence the exclusion. The limit
    // is the 10 s watchdog plus 3 s for the kill and the new start.
    const pid_t third = WaitForChild(supervisor, "VanuCore", second, 13000);
    ASSERT_GT(third, 0);
    EXPECT_TRUE(WaitGone(second, 1000));

    kill(supervisor, SIGRTMIN + 1);
    // Here the status is 0 and not 12, because the program's own main turns the result 2 into a
    // clean exit.
    EXPECT_EQ(WaitExit(supervisor, 8000), 0);
    EXPECT_TRUE(WaitGone(third, 1000));
    EXPECT_TRUE(ChildrenOf(getpid()).empty());
    EXPECT_NE(ReadWholeFile("out.txt").find("Daemon requested a clean shutdown, exiting\r\n"), std::string::npos)
        << ReadWholeFile("out.txt");
}

TEST(Daemon, DisposeOutsideAWorkerRunsNothing) {
    static int disposed = 0;
    // g_Daemon is shared by all tests of this process. Zeroed, it describes a process that is
    // neither supervisor nor worker.
    memset(&g_Daemon, 0, sizeof(g_Daemon));
    g_Daemon.config.Dispose = [](void*) { disposed++; };
    // Neither a starter whose fork failed nor a supervisor without a worker ran Init.
    Daemon_Dispose();
    g_Daemon.isSupervisor = 1;
    Daemon_Dispose();
    EXPECT_EQ(disposed, 0);
    // The worker flag alone decides: Dispose now runs although the supervisor flag is still set.
    g_Daemon.isWorker = 1;
    Daemon_Dispose();
    EXPECT_EQ(disposed, 1);
    memset(&g_Daemon, 0, sizeof(g_Daemon));
}

TEST(Daemon, NamesAndProcessNameCutTo15Characters) {
    char saved[16] = {};
    ASSERT_EQ(prctl(PR_GET_NAME, saved, 0, 0, 0), 0);
    memset(&g_Daemon, 0, sizeof(g_Daemon));
    EXPECT_STREQ(Daemon_Name(), "Daemon");
    g_Daemon.config.name = "ABCDEFGHIJ";
    EXPECT_STREQ(Daemon_Name(), "ABCDEFGHIJ");
    Daemon_SetProcessName("Health");
    char name[16] = {};
    ASSERT_EQ(prctl(PR_GET_NAME, name, 0, 0, 0), 0);
    // Linux keeps 15 characters and a terminator. The name has 10 and "Health" 6, so the last
    // letter is dropped.
    EXPECT_STREQ(name, "ABCDEFGHIJHealt");
    // The name belongs to the calling thread, which goes on to run other tests.
    prctl(PR_SET_NAME, saved, 0, 0, 0);
    memset(&g_Daemon, 0, sizeof(g_Daemon));
}

class DaemonLog : public TempFolderTest {};

TEST_F(DaemonLog, AppendsTimeStampedLinesOnlyWithALogFile) {
    memset(&g_Daemon, 0, sizeof(g_Daemon));
    // Without a log file the line goes nowhere, and it must not turn up in the file named next.
    Daemon_Log("nothing %d", 1);
    g_Daemon.config.logFile = "d.log";
    Daemon_Log("hello %d", 5);
    Daemon_Log("%s", std::string(5000, 'x').c_str());
    const std::string text = ReadWholeFile("d.log");
    // The pattern has to match the whole text, so a third line would fail it. Of the 5000
    // characters 3999 are kept, and the cut line still gets its line end.
    EXPECT_TRUE(std::regex_match(text, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d - hello 5\r\n"
                                                  "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d - x{3999}\r\n")))
        << text.substr(0, 80);
    memset(&g_Daemon, 0, sizeof(g_Daemon));
}

TEST(Daemon, ResetSignalsRestoresDefaultsAndEmptiesTheMask) {
    ASSERT_EQ(Daemon_InstallHandler(SIGTERM, SIG_IGN), 0);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    // Besides being the call under test, this clears away the two changes made above, which would
    // otherwise affect the rest of the test run.
    Daemon_ResetSignals();
    struct sigaction now;
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    sigset_t mask;
    // With a null set the call changes nothing and just reports the current mask.
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGUSR2), 0);
}

TEST(Daemon, SignalSetsTheFlagOfEachSignal) {
    s_health_kick = 0;
    s_restart = 0;
    // The handler is called as a plain function, so no signal is sent and the flag can be read
    // right after it.
    Daemon_Signal(SIGUSR1);
    EXPECT_EQ(s_health_kick, 1);
    Daemon_Signal(SIGRTMIN);
    EXPECT_EQ(s_restart, 1);
    Daemon_Signal(SIGRTMIN + 1);
    EXPECT_EQ(s_stop_health, 1);
    Daemon_Signal(SIGRTMIN + 2);
    EXPECT_EQ(s_stop_thread, 1);
    // The flags are globals that later tests, and the processes they fork, would inherit as
    // pending requests.
    s_health_kick = 0;
    s_restart = 0;
    s_stop_health = 0;
    s_stop_thread = 0;
}

}  // namespace
