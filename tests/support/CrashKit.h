// Crash tests: a child writes state files in a loop and is killed with SIGKILL at
// a random moment after it reports that it stands; the test then checks the files.
#pragma once
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>

// Runs writer(readyFd) in a child (it writes one byte to readyFd once it stands and
// never returns) until kills children were killed or seconds have passed, calling
// check(killNumber) after each kill. *done receives the number of kills.
template <typename Writer, typename Check>
void CrashKit_KillRepeatedly(int kills, int seconds, Writer writer, Check check, int* done) {
    std::mt19937 random(20261227);
    std::uniform_int_distribution<int> pause(0, 20000);  // µs
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    *done = 0;
    while (*done < kills && std::chrono::steady_clock::now() < deadline) {
        fflush(stdout);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            writer(ready[1]);
            _exit(9);
        }
        close(ready[1]);
        // The kill falls inside the writing loop even on a loaded machine.
        pollfd wait{ready[0], POLLIN, 0};
        EXPECT_EQ(poll(&wait, 1, 10000), 1) << "the writer did not start";
        close(ready[0]);
        usleep(static_cast<useconds_t>(pause(random)));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << WEXITSTATUS(status);
        ++*done;
        check(*done);
        if (testing::Test::HasFatalFailure()) return;
    }
}
