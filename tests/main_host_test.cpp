// Runs the real program on a pseudo-terminal, as a person at the console would.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstring>
#include <string>

#include "tests/support/TestSupport.h"

namespace {

// The first start makes the key pair: slow under the sanitizers on a loaded machine.
constexpr int kStartMS = 30000;


class ProgramOnTerminal : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(tcgetattr(slave_, &initial_), 0);
        ASSERT_TRUE(initial_.c_lflag & ICANON);
        ASSERT_TRUE(initial_.c_lflag & ECHO);
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
        TempFolderTest::TearDown();
    }

    void Start(const char* argument = nullptr) {
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            close(master_);
            login_tty(dup(slave_));
            setenv("TERM", "xterm", 1);
            execl(VANU_PROGRAM_PATH, VANU_PROGRAM_PATH, argument, (char*)nullptr);
            _exit(127);
        }
    }

    // Reads the terminal until the text appears or the time runs out.
    bool WaitFor(const std::string& text, int timeoutMS = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMS);
        while (output_.find(text, seen_) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return false;
            struct pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, (int)left) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(master_, buffer, sizeof(buffer));
            if (n <= 0) return output_.find(text, seen_) != std::string::npos;
            output_.append(buffer, (size_t)n);
        }
        seen_ = output_.find(text, seen_) + text.size();
        return true;
    }

    void Send(const char* keys) { ASSERT_EQ(write(master_, keys, strlen(keys)), (ssize_t)strlen(keys)); }

    // The exit status, or -1 when the program did not end in time.
    int WaitExit(int timeoutMS = 10000) {
        for (int waited = 0; waited < timeoutMS; waited += 10) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            WaitFor("\x01", 10);  // keep draining the terminal
        }
        return -1;
    }

    int master_ = -1;
    int slave_ = -1;
    pid_t pid_ = -1;
    struct termios initial_ = {};
    std::string output_;
    size_t seen_ = 0;
};

TEST_F(ProgramOnTerminal, StartsShowsStatisticsAndQuitsWithStatusZero) {
    Start();
    ASSERT_TRUE(WaitFor("VanuController running in the foreground", kStartMS)) << output_;
    // Every log line starts with the UTC time prefix and ends in CR LF.
    const size_t line = output_.rfind("VanuController running");
    ASSERT_GE(line, 21u);
    EXPECT_EQ(output_[line - 2], ':');
    EXPECT_EQ(output_.substr(line - 21, 2), "20");

    Send("s");
    ASSERT_TRUE(WaitFor("StateMachineWorker stats enabled!")) << output_;
    ASSERT_TRUE(WaitFor("---------------- Tasks (")) << output_;
    ASSERT_TRUE(WaitFor("Scheduler")) << output_;
    Send("s");
    ASSERT_TRUE(WaitFor("StateMachineWorker stats disabled!")) << output_;
    Send("c");
    Send("x");  // any other key is dropped
    Send("q");
    EXPECT_EQ(WaitExit(), 0) << output_;

    struct termios after = {};
    ASSERT_EQ(tcgetattr(slave_, &after), 0);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), initial_.c_lflag & (ICANON | ECHO));
    const int flags = fcntl(slave_, F_GETFL, 0);
    EXPECT_EQ(flags & O_NONBLOCK, 0) << "the console is left blocking";
}

// The console is switched to single keys once, at start, and put back however the
// program ends: here by a signal, sent or typed.
struct EndingSignal {
    const char* name;
    int signal;
    const char* typed;  // the key that makes the terminal send it; null: kill()
};

class ProgramEndedBySignal : public ProgramOnTerminal, public ::testing::WithParamInterface<EndingSignal> {};

TEST_P(ProgramEndedBySignal, RestoresTheTerminalMode) {
    Start();
    ASSERT_TRUE(WaitFor("VanuController running in the foreground", kStartMS)) << output_;
    struct termios running = {};
    ASSERT_EQ(tcgetattr(slave_, &running), 0);
    EXPECT_EQ(running.c_lflag & (ICANON | ECHO), 0u) << "single keys without echo while running";

    if (GetParam().typed != nullptr) {
        Send(GetParam().typed);
    } else {
        ASSERT_EQ(kill(pid_, GetParam().signal), 0);
    }
    EXPECT_EQ(WaitExit(), 128 + GetParam().signal) << output_;

    struct termios after = {};
    ASSERT_EQ(tcgetattr(slave_, &after), 0);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), initial_.c_lflag & (ICANON | ECHO));
    EXPECT_EQ(fcntl(slave_, F_GETFL, 0) & O_NONBLOCK, 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramEndedBySignal,
                         ::testing::Values(EndingSignal{"Term", SIGTERM, nullptr},
                                           EndingSignal{"Interrupt", SIGINT, nullptr},
                                           EndingSignal{"TypedInterrupt", SIGINT, "\x03"}),
                         [](const ::testing::TestParamInfo<EndingSignal>& info) { return std::string(info.param.name); });

TEST_F(ProgramOnTerminal, KeysTypedTogetherAreAllHandled) {
    Start("port=/dev/null");
    ASSERT_TRUE(WaitFor("VanuController running in the foreground", kStartMS)) << output_;
    Send("sq");
    ASSERT_TRUE(WaitFor("StateMachineWorker stats enabled!")) << output_;
    EXPECT_EQ(WaitExit(), 0) << output_;
}

}  // namespace
