// Supervision of a real child process: the scripted stand-in daemon in tests/peers
// listens on the socket path it is given and writes frames built by hand from the wire
// layout. The worker runs on a manual clock that jumps over the task's waits, so the
// back-off series costs no real time; each test is bounded by a real deadline.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/hardware/ModbusDaemon.h"
#include "tests/support/TestSupport.h"

namespace {

const std::string kPeer = std::string(VANU_PEER_DIR) + "/modbus_daemon_peer";

void NoSleep(u32) {}

// Filled by OnFrame and OnReady through the user pointer. Frames are copied whole, header
// included, so tests can compare them after the callback has returned.
struct Events {
    std::vector<std::vector<u8>> frames;
    std::vector<int> ready;
};

void OnFrame(const u8* frame, const u8* payload, void* user) {
    (void)payload;
    int length = (frame[1] << 8) | frame[2];
    static_cast<Events*>(user)->frames.emplace_back(frame, frame + 3 + length);
}

void OnReady(int ready, void* user) { static_cast<Events*>(user)->ready.push_back(ready); }

// Two kinds of time meet here. The supervisor lives on now_, which the tests move by hand, while
// the child runs in real time. Waiting for the child therefore needs real pauses, and waiting for
// a back-off needs none.
class ModbusDaemonHost : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        g_StateMachineWorker_Sleep = NoSleep;
        clock_.monotonicMS = now_;
        clock_.realtimeMS = now_;
        SystemClock_UseManual(&clock_);
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        // The port becomes part of the socket path in /tmp, so taking it from the pid helps keep
        // test processes that run together off each other's sockets.
        port_ = 20000 + (getpid() % 20000);
        record_ = folder_ + "/record.txt";
        // The child inherits the environment at its start, so a test sets its own variables before
        // the first worker pass. Mode and send script are cleared because an earlier test in this
        // process may have left them set.
        setenv("VANU_MODBUS_PEER_RECORD", record_.c_str(), 1);
        unsetenv("VANU_MODBUS_PEER_MODE");
        unsetenv("VANU_MODBUS_PEER_SEND");
        // Log lines are checked as text. gtest allows one stdout capture at a time, so TearDown
        // has to end this one, also when a test fails.
        testing::internal::CaptureStdout();
    }
    // Dispose does not wait for the child, so passes must go on until it has been collected, and
    // the worker is given up after that. The test with the ignored SIGTERM has already disposed d_
    // by then, so a second Dispose must do no harm.
    void TearDown() override {
        ModbusDaemon_Dispose(&d_);
        Pump([] { return ModbusDaemon_PendingReaps() == 0; });
        EXPECT_EQ(ModbusDaemon_PendingReaps(), 0);
        log_ += testing::internal::GetCapturedStdout();
        if (HasFailure()) fprintf(stderr, "%s", log_.c_str());   // gtest's own messages went there too
        StateMachineWorker_Dispose();
        // clock_ is a member of this fixture; it has to be detached before the fixture is
        // destroyed.
        SystemClock_SetSource(nullptr);
        TempFolderTest::TearDown();
    }
    void Init(const char* program = nullptr) {
        ASSERT_EQ(ModbusDaemon_InitializeTCP(&d_, "127.0.0.1", port_, program ? program : kPeer.c_str(), OnFrame,
                                             OnReady, &events_),
                  0);
    }
    // Runs the worker until done() or the real deadline; the manual clock moves 10 ms a
    // pass, or straight to the daemon task's resume time when jump is set.
    bool Pump(const std::function<bool()>& done, bool jump = true, int realMS = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMS);
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            Step();
            // Added after the pass, so on return now_ lies at least 10 ms beyond the time the last
            // pass ran with. Tests that compute exact resume times have to allow for it.
            now_ += 10;
            // With a pass at 100000 and a resume time of 100500, now_ goes to 100010 and then to
            // 100500, so the next pass finds the task due. A resume time of ~0 is no moment to
            // jump to, and a disposed record may have no task.
            if (jump && d_.task != nullptr && d_.task->resumeMS > now_ && d_.task->resumeMS != ~0ULL)
                now_ = d_.task->resumeMS;
            // Gives the child real time to start, write or exit; without it the manual clock would
            // run far ahead of the process.
            usleep(1000);
        }
        return done();
    }
    // The system clock and the worker get the same time, so what the task reads and when it is due
    // cannot drift apart.
    void Step() {
        clock_.monotonicMS = now_;
        clock_.realtimeMS = now_;
        StateMachineWorker_Work(&now_);
    }
    // Reading the capture ends it, so a new one starts at once. The text is added to log_, which
    // lets a later call still find lines that an earlier call has read.
    std::string Log() {
        log_ += testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        return log_;
    }
    SystemClockManual clock_{};
    int port_ = 0;
    u64 now_ = 100000;
    std::string record_;
    std::string log_;
    ModbusDaemon d_{};
    Events events_;
};

TEST_F(ModbusDaemonHost, StartsConnectsAndSplitsFrames) {
    // A values frame split 1 + 4 + rest, then n = 0, a short frame and a status in one write.
    setenv("VANU_MODBUS_PEER_SEND",
           "04|000a1104|01000002abcd1234"
           "|040006010300000000040004010300000600020001",
           1);
    Init();
    EXPECT_EQ(d_.state, ModbusDaemonState_START);
    Step();
    EXPECT_EQ(d_.state, ModbusDaemonState_STARTED);
    EXPECT_GT(d_.pid, 0);
    // The first attempt to connect waits 500 ms, which leaves the child time to create its socket.
    EXPECT_EQ(d_.task->resumeMS, now_ + 500);
    ASSERT_TRUE(Pump([&] { return d_.state == ModbusDaemonState_READY; }));
    ASSERT_EQ(events_.ready, std::vector<int>{1});
    ASSERT_TRUE(Pump([&] { return events_.frames.size() >= 3; }, false));
    // Four frames were sent. The values frame of length 4 cannot hold its six bytes of fields and
    // is dropped, yet the status frame behind it in the same write arrives.
    ASSERT_EQ(events_.frames.size(), 3u);
    EXPECT_EQ(events_.frames[0], FromHex("04000a1104 01000002abcd1234"));
    EXPECT_EQ(events_.frames[1], FromHex("040006 0103 0000 0000"));
    EXPECT_EQ(events_.frames[2], FromHex("060002 0001"));
    std::string log = Log();
    EXPECT_NE(log.find("Dropped frame type 4 length 4: fields do not fit the length"), std::string::npos) << log;
    std::string name = "ModbusDaemon(127.0.0.1:" + std::to_string(port_) + ")";
    EXPECT_NE(log.find(name + ": Started pid=" + std::to_string(d_.pid)), std::string::npos) << log;
    EXPECT_NE(log.find(name + ": Socket connected"), std::string::npos);
    EXPECT_NE(log.find(name + ": Ready"), std::string::npos);

    // Sends go out unqueued, the header alone when there is no payload.
    const u8 write[8] = {1, 6, 0, 7, 0, 1, 0x12, 0x34};
    EXPECT_EQ(ModbusDaemon_SendWrite(&d_, write), 0);
    const u8 sub[10] = {1, 3, 0, 0, 0, 2, 0, 0, 3, 0xe8};
    ModbusDaemon_SendSubscribe(&d_, sub);
    const u8 bare[3] = {2, 0, 0};
    EXPECT_EQ(ModbusDaemon_Send(&d_, bare, nullptr), 0);
    std::string expected = "recv 030008010600070001123401000a0103000000020000 03e8020000";
    expected.erase(std::remove(expected.begin(), expected.end(), ' '), expected.end());
    Pump([&] {
        std::string r = ReadWholeFile(record_);
        // The peer may read the stream in pieces and records each piece on its own line. Joining
        // the lines makes the comparison independent of where the reads were cut.
        std::string joined = std::regex_replace(r, std::regex("\nrecv "), "");
        return joined.find(expected.substr(5)) != std::string::npos;
    }, false, 2000);
    std::string joined = std::regex_replace(ReadWholeFile(record_), std::regex("\nrecv "), "");
    EXPECT_NE(joined.find(expected.substr(5)), std::string::npos) << ReadWholeFile(record_);
    // The recorded command line shows the argument order the daemon is started with, the socket
    // path last.
    EXPECT_NE(ReadWholeFile(record_).find("argv " + kPeer + " --master --tcp 127.0.0.1 " + std::to_string(port_) +
                                          " /tmp/modbus_master_127.0.0.1_" + std::to_string(port_) + ".sock"),
              std::string::npos);
}

// The peer records its arguments and exits, which is enough here. d_ stays uninitialized, so Pump
// has no task to jump to and moves the clock by 10 ms a pass.
TEST_F(ModbusDaemonHost, CommandLinesOfTheSerialAndSlaveKinds) {
    setenv("VANU_MODBUS_PEER_MODE", "exit", 1);
    setenv("VANU_MODBUS_PEER_EXIT", "0", 1);
    // The last part of the device path goes into the socket name, so the pid keeps it distinct.
    // Both records can use the same device because the role is in the name as well: modbus_master_
    // and modbus_slave_.
    std::string device = "/dev/ttyVANU" + std::to_string(getpid());
    ModbusDaemon rtu{}, slave{};
    ASSERT_EQ(ModbusDaemon_Initialize(&rtu, device.c_str(), 19200, 'E', 8, 1, kPeer.c_str(), nullptr, nullptr, nullptr),
              0);
    ASSERT_EQ(ModbusDaemon_InitializeSlaveRTU(&slave, device.c_str(), 9600, 'N', 7, 2, 10, 20, 30, 40, kPeer.c_str(),
                                              nullptr, nullptr, nullptr),
              0);
    Step();
    Step();
    std::string base = "ttyVANU" + std::to_string(getpid());
    // Both children start on their own time and write to one record, so wait until each role has
    // shown up.
    Pump([&] { std::string r = ReadWholeFile(record_); return r.find("--slave") != std::string::npos && r.find("--master") != std::string::npos; }, false, 2000);
    std::string r = ReadWholeFile(record_);
    EXPECT_NE(r.find("argv " + kPeer + " --master " + device + " 19200 E 8 1 /tmp/modbus_master_" + base + ".sock"),
              std::string::npos) << r;
    EXPECT_NE(r.find("argv " + kPeer + " --slave " + device + " 9600 N 7 2 10 20 30 40 /tmp/modbus_slave_" + base +
                     ".sock"),
              std::string::npos) << r;
    // TearDown disposes d_ alone; these two must be disposed before they go out of scope, and its
    // pump then collects their children.
    ModbusDaemon_Dispose(&rtu);
    ModbusDaemon_Dispose(&slave);
}

TEST_F(ModbusDaemonHost, KilledDaemonRestartsAfterTheBackoff) {
    Init();
    ASSERT_TRUE(Pump([&] { return d_.state == ModbusDaemonState_READY; }));
    const int first = d_.pid;
    ASSERT_EQ(kill(first, SIGKILL), 0);
    // No jump here: it would carry now_ straight to the restart time and spoil the exact check of
    // the resume time below.
    ASSERT_TRUE(Pump([&] { return d_.state == ModbusDaemonState_DEAD; }, false));
    EXPECT_EQ(events_.ready, (std::vector<int>{1, 0}));
    // If the pass that saw the death ran at T, now_ is T + 10 and the task resumes at T + 2000.
    EXPECT_EQ(d_.task->resumeMS, now_ - 10 + 2000);   // suspended for the back-off
    // Already the wait for the next death; the current one was taken before the doubling.
    EXPECT_EQ(d_.backoff, 4000u);
    EXPECT_EQ(d_.attempts, 1);
    const u64 deadAt = now_;
    ASSERT_TRUE(Pump([&] { return d_.state == ModbusDaemonState_READY; }));
    // deadAt is 10 ms later than the pass that saw the death, but the 500 ms between start and
    // first connection more than make up for it.
    EXPECT_GE(now_, deadAt + 2000);
    EXPECT_NE(d_.pid, first);
    EXPECT_EQ(events_.ready, (std::vector<int>{1, 0, 1}));
    EXPECT_EQ(d_.backoff, 2000u);   // a connection resets the series
    EXPECT_EQ(d_.attempts, 0);
    std::string log = Log();
    // The closed socket and the ended process are two signs of one death, and either may be
    // noticed first. Code 137 is 128 plus signal 9.
    EXPECT_TRUE(log.find("Process pid=" + std::to_string(first) + " exited (code=137)") != std::string::npos ||
                log.find("Daemon closed socket") != std::string::npos)
        << log;
    EXPECT_NE(log.find("Dead. Restarting in 2000ms (attempt 1)"), std::string::npos) << log;
}

// The peer exits before a connection is made, so nothing resets the series. Doubling 32000 would
// give 64000, which is cut to 60000 and stays there. The seven waits add up to 182 seconds on the
// manual clock, and Pump jumps over them.
TEST_F(ModbusDaemonHost, BackoffDoublesToSixtySeconds) {
    setenv("VANU_MODBUS_PEER_MODE", "exit", 1);
    setenv("VANU_MODBUS_PEER_EXIT", "3", 1);
    Init();
    ASSERT_TRUE(Pump([&] { return d_.attempts >= 7; }, true, 10000));
    std::string log = Log();
    std::vector<std::string> waits;
    // The log holds each wait in order, while the record itself holds just the latest value.
    std::regex re("Restarting in ([0-9]+)ms \\(attempt ([0-9]+)\\)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
        waits.push_back((*it)[1].str());
    ASSERT_GE(waits.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(waits.begin(), waits.begin() + 7),
              (std::vector<std::string>{"2000", "4000", "8000", "16000", "32000", "60000", "60000"}));
    EXPECT_NE(log.find("exited (code=3)"), std::string::npos) << log;
}

// Children of this process that have ended and were never collected.
int Zombies() {
    int zombies = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // Entries of /proc that are not processes, or that vanish during the walk, give no line
        // and are skipped.
        if (!std::getline(stat, line)) continue;
        // The program name stands in parentheses and may itself hold spaces or a parenthesis, so
        // fields are counted from the last one. In "4321 (peer) Z 4300" the rest is " Z 4300":
        // state Z, parent 4300.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() && state == 'Z')
            zombies++;
    }
    return zombies;
}

// Each restart replaces a child that has exited. If one were not collected first, it would stay in
// the process table as a zombie of this test.
TEST_F(ModbusDaemonHost, TwentyRestartsLeaveNoZombie) {
    setenv("VANU_MODBUS_PEER_MODE", "exit", 1);
    setenv("VANU_MODBUS_PEER_EXIT", "1", 1);
    Init();
    ASSERT_TRUE(Pump([&] { return d_.attempts >= 20; }, true, 20000));
    // The last child may still be on its way out: give the next passes the chance to collect it.
    Pump([] { return Zombies() == 0; }, true, 2000);
    EXPECT_EQ(Zombies(), 0);
}

TEST_F(ModbusDaemonHost, NoSocketKeepsConnectingEveryHalfSecond) {
    setenv("VANU_MODBUS_PEER_MODE", "nosocket", 1);
    Init();
    ASSERT_TRUE(Pump([&] { return d_.state == ModbusDaemonState_CONNECTING; }));
    // Pump has already moved now_ to the resume time, so each Step here makes one attempt. Setting
    // now_ to the new resume time makes the next one due, and five rounds show that the interval
    // does not grow like the back-off.
    for (int i = 0; i < 5; i++) {
        const u64 before = now_;
        Step();
        EXPECT_EQ(d_.state, ModbusDaemonState_CONNECTING);
        EXPECT_EQ(d_.task->resumeMS, before + 500);
        now_ = d_.task->resumeMS;
    }
    // Without a first connection there is no change to report, so not even a 0 is sent.
    EXPECT_TRUE(events_.ready.empty());
}

TEST_F(ModbusDaemonHost, IgnoredSigtermIsFollowedBySigkillWithoutBlocking) {
    setenv("VANU_MODBUS_PEER_MODE", "ignoreterm", 1);
    Init();
    ASSERT_TRUE(Pump([&] { return d_.state == ModbusDaemonState_READY; }));
    // Kept because Dispose resets the record, and the process is checked after that.
    const int pid = d_.pid;
    auto t0 = std::chrono::steady_clock::now();
    ModbusDaemon_Dispose(&d_);
    auto spent = std::chrono::steady_clock::now() - t0;
    // Far too short to wait for a child that ignores SIGTERM, so Dispose must leave the rest to
    // later worker passes. The pending reap counts that unfinished work.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count(), 20);
    EXPECT_EQ(d_.state, ModbusDaemonState_START);
    EXPECT_EQ(ModbusDaemon_PendingReaps(), 1);
    ASSERT_TRUE(Pump([] { return ModbusDaemon_PendingReaps() == 0; }, false));
    // Signal 0 sends nothing and just asks whether the pid exists. A zombie still exists for kill,
    // so ESRCH proves that the child was collected as well as ended.
    EXPECT_EQ(kill(pid, 0), -1);   // reaped: no zombie left
    EXPECT_EQ(errno, ESRCH);
}

// The peer creates no socket in this mode, which leaves the path free for the test to bind. A
// connection then succeeds, but the process at the other end is the test and not the started
// child, and the supervisor has to tell them apart by pid.
TEST_F(ModbusDaemonHost, SquattedSocketPathIsNotTaken) {
    setenv("VANU_MODBUS_PEER_MODE", "nosocket", 1);
    Init();
    ASSERT_TRUE(Pump([&] { return d_.state == ModbusDaemonState_CONNECTING; }));
    int squatter = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and one byte is left out of the copy, so the path stays
    // terminated.
    strncpy(address.sun_path, d_.socketPath, sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(squatter, 4), 0);
    Pump([&] { return Log().find("not the daemon") != std::string::npos; }, true, 2000);
    EXPECT_NE(Log().find("belongs to pid=" + std::to_string(getpid()) + ", not the daemon"), std::string::npos);
    // A foreign listener counts as a failed attempt and not as a death: the child is kept and
    // connecting goes on.
    EXPECT_EQ(d_.state, ModbusDaemonState_CONNECTING);
    close(squatter);
}

TEST_F(ModbusDaemonHost, ProgramThatCannotRunDiesAndRetries) {
    Init((folder_ + "/missing").c_str());
    // One pass is enough: the failed exec is known to the parent within it, so the record goes to
    // DEAD with no pid and takes the same back-off as a daemon that died.
    Step();
    EXPECT_EQ(d_.state, ModbusDaemonState_DEAD);
    EXPECT_EQ(d_.pid, -1);
    std::string log = Log();
    EXPECT_NE(log.find("ModbusDaemon: execl(" + folder_ + "/missing) failed: No such file or directory"),
              std::string::npos) << log;
    EXPECT_NE(log.find("Dead. Restarting in 2000ms (attempt 1)"), std::string::npos);
}

}  // namespace
