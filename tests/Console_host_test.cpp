// The console on a pseudo-terminal (and on a pipe) standing in for standard input.
#include "Console.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Written inside a signal handler, hence volatile sig_atomic_t.
volatile sig_atomic_t g_hangups = 0;
void CountHangup(int) { g_hangups = g_hangups + 1; }

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedStdin_ = dup(STDIN_FILENO);
        ASSERT_GE(savedStdin_, 0);
    }
    // The console is closed and drained while standard input is still the test's terminal or pipe.
    // Restoring the descriptor first would aim both steps at the real input.
    void TearDown() override {
        Console_Close();
        while (Console_ReadKey() >= 0) {
        }
        dup2(savedStdin_, STDIN_FILENO);
        close(savedStdin_);
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }
    void UseTerminal() {
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(dup2(slave_, STDIN_FILENO), STDIN_FILENO);
    }
    // Keeps just the line-mode and echo bits, so 0 means single keys without echo. It asks through
    // the slave end, whose modes are those of standard input after UseTerminal.
    tcflag_t Mode() {
        struct termios t = {};
        EXPECT_EQ(tcgetattr(slave_, &t), 0);
        return t.c_lflag & (ICANON | ECHO);
    }
    int savedStdin_ = -1;
    int master_ = -1;
    int slave_ = -1;
};

TEST_F(ConsoleTest, SwitchesOnceAndReadsKeysTypedTogetherOneByOne) {
    UseTerminal();
    const tcflag_t initial = Mode();
    ASSERT_EQ(initial, static_cast<tcflag_t>(ICANON | ECHO));
    ASSERT_EQ(Console_Open(), 0);
    EXPECT_EQ(Mode(), 0u);
    EXPECT_EQ(kbhit(), 0);
    EXPECT_EQ(Console_ReadKey(), -1);
    ASSERT_EQ(write(master_, "sq", 2), 2);
    usleep(20000);  // the line discipline hands the bytes on
    EXPECT_EQ(kbhit(), 1);
    EXPECT_EQ(kbhit(), 1);  // the key stays until it is read
    EXPECT_EQ(Console_ReadKey(), 's');
    EXPECT_EQ(kbhit(), 1);
    EXPECT_EQ(Console_ReadKey(), 'q');
    EXPECT_EQ(kbhit(), 0);
    EXPECT_EQ(Mode(), 0u) << "polling changes no modes";
    // The flag belongs to the open file description, which duplicated descriptors share, so
    // setting it here would change them as well.
    EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFL, 0) & O_NONBLOCK, 0) << "the descriptor stays blocking";
    Console_Close();
    EXPECT_EQ(Mode(), initial);
}

TEST_F(ConsoleTest, EarlierHandlerOfAnEndingSignalStillRunsAndGetsItBackAtClose) {
    UseTerminal();
    struct sigaction counting = {};
    counting.sa_handler = CountHangup;
    sigemptyset(&counting.sa_mask);
    struct sigaction before = {};
    // The counting handler has to be in place before Console_Open, which can chain only to what it
    // finds. The disposition from before the test is kept for the end.
    ASSERT_EQ(sigaction(SIGHUP, &counting, &before), 0);
    g_hangups = 0;

    ASSERT_EQ(Console_Open(), 0);
    raise(SIGHUP);
    EXPECT_EQ(g_hangups, 1);
    EXPECT_EQ(Mode(), 0u) << "the process goes on: back to single keys";
    Console_Close();
    struct sigaction now = {};
    // One call puts the original disposition back and reports what Console_Close had left.
    ASSERT_EQ(sigaction(SIGHUP, &before, &now), 0);
    EXPECT_EQ(now.sa_handler, CountHangup);
}

TEST_F(ConsoleTest, PipeIsPolledUntilItsEnd) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    ASSERT_EQ(dup2(pipeEnds[0], STDIN_FILENO), STDIN_FILENO);
    // Standard input is now the sole read end. Likewise, closing the single write end further down
    // is what gives the pipe its end.
    close(pipeEnds[0]);
    EXPECT_EQ(Console_Open(), 1);  // no terminal
    EXPECT_EQ(kbhit(), 0);
    ASSERT_EQ(write(pipeEnds[1], "c", 1), 1);
    EXPECT_EQ(Console_ReadKey(), 'c');
    close(pipeEnds[1]);
    // A pipe at its end counts as readable for a poll, yet no key is there. The second call shows
    // that the answer stays 0 once the end has been met.
    EXPECT_EQ(kbhit(), 0);
    EXPECT_EQ(kbhit(), 0);
}

}  // namespace
