#include "Program.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The re-executed test program ends at once with a status of its own.
const int s_marker = [] {
    if (getenv("VANU_REEXEC_MARKER") != nullptr) _exit(42);
    return 0;
}();

// Runs Program_Reexecute in a child and returns the child's exit status.
int ReexecuteInChild(std::vector<std::string> words) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        _exit(Program_Reexecute(argv.data()) + 100);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProgramReexecute, FailedReexecutionEndsWithNonZeroStatus) {
    testing::internal::CaptureStdout();
    char missing[] = "/nonexistent/VanuController";
    char* argv[] = {missing, nullptr};
    EXPECT_EQ(Program_Reexecute(argv), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("execv failed, falling back to exit\r\n"),
              std::string::npos);
}

TEST(ProgramReexecute, ReplacesTheProcessKeepingTheArguments) {
    EXPECT_EQ(ReexecuteInChild({"/bin/sh", "-c", "exit 7"}), 7);
    EXPECT_EQ(ReexecuteInChild({"/nonexistent/VanuController", "port=/dev/ttyUSB1"}), 101);
}

// A name without "/" was found through PATH: the running program's own file starts
// again, not whatever that name means in the working folder.
TEST(ProgramReexecute, BareNameRunsTheRunningProgramAgain) {
    setenv("VANU_REEXEC_MARKER", "1", 1);
    const int status = ReexecuteInChild({"VanuController", "daemon"});
    unsetenv("VANU_REEXEC_MARKER");
    EXPECT_EQ(status, 42);
    (void)s_marker;
}

}  // namespace
