// The remote command service running real commands through /bin/sh.
#include "VanuCore/core/Bash.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "tests/core/RequestKit.h"
#include "tests/support/TestSupport.h"

namespace {

// Runs the service in a temporary folder with the worker and the global service object set up
// around each test. Commands are polled directly by the tests, so no worker turn is needed to
// bring them to an end.
class BashTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(Bash_Init(), 0);
    }
    void TearDown() override {
        Bash_Dispose();
        StateMachineWorker_Dispose();
        TempFolderTest::TearDown();
    }
    // Runs command to its end (or its deadline, at fake time now): the output.
    std::string Run(const char* command, u64 nowMS = 0, int* ended = nullptr) {
        BashJob* job = nullptr;
        if (Bash_Start(command, &job) != 0) return "<not started>";
        int rc = 0;
        // Up to 5000 polls with a 1 ms pause between them give a command about five seconds. After
        // that the code is still 0 and the output collected so far is returned.
        for (int i = 0; i < 5000 && rc == 0; i++) {
            rc = Bash_Poll(job, nowMS != 0 ? nowMS : SystemMonotonicMS());
            if (rc == 0) usleep(1000);
        }
        if (ended != nullptr) *ended = rc;
        std::string out(job->output, job->length);
        if (job->cut) out += "<cut>";
        LinkedList_Remove(&g_Bash->jobs, job);
        // The job's own clean-up runs with the service's.
        LinkedList_AddLast(&g_Bash->jobs, job);
        return out;
    }
};

// The codes separate three outcomes: 1 means the reply is ready, 0 means the command is running
// and will be answered later, and -1 means the request was refused. A plain request is refused
// without any reply, a decrypted one with an error text.
TEST_F(BashTest, StatusAndRunAnswerAsTheServiceDoes) {
    Request status("status", "{}", Trust::Decrypted);
    EXPECT_EQ(Bash_MessageReceived(g_Bash, &status.m, status.body, &status.reply, 0), 1);
    EXPECT_EQ(status.Reply(), "{\"status\":\"ok\"}");

    struct Case {
        const char* body;
        Trust trust;
        int code;
        const char* reply;
    };
    const Case cases[] = {
        {"{\"cmd\": \"echo hi\"}", Trust::Plain, -1, ""},
        {"{\"cmd\": \"echo hi\"}", Trust::Decrypted, -1, "{\"error\":\"Not from a validated peer\"}"},
        {"{\"cmd\": 5}", Trust::Validated, 1, "{\"error\":\"Missing 'cmd' parameter\"}"},
        {"{}", Trust::Validated, 1, "{\"error\":\"Missing 'cmd' parameter\"}"},
        {"{\"cmd\": \"echo hi\"}", Trust::Validated, 0, ""},  // answered when it ends
    };
    for (const Case& c : cases) {
        Request run("run", c.body, c.trust);
        EXPECT_EQ(Bash_MessageReceived(g_Bash, &run.m, run.body, &run.reply, 0), c.code) << c.body;
        EXPECT_EQ(run.Reply(), c.reply) << c.body;
    }
    EXPECT_EQ(g_Bash->jobs.count, 1) << "only the validated run started a command";
}

TEST_F(BashTest, OutputIsCollectedWholeAndCappedWithAMark) {
    EXPECT_EQ(Run("echo hi"), "hi\n");
    // Only standard output is collected; what a command writes to standard error does not reach
    // the result.
    EXPECT_EQ(Run("echo only-error >&2"), "");
    // Each line is 99 digits and a line end, so 30 lines make 3000 bytes.
    const std::string lines = Run("i=0; while [ $i -lt 30 ]; do printf '%099d\\n' $i; i=$((i+1)); done");
    EXPECT_EQ(lines.size(), 3000u);
    const std::string big = Run("head -c 100000 /dev/zero | tr '\\0' a");
    EXPECT_EQ(big, std::string(Bash_OutputMax, 'a') + "<cut>");
}

// The command must not hold the loop: at its deadline its whole process group goes.
TEST_F(BashTest, CommandPastItsTimeLimitIsKilledWithItsChildren) {
    // The shell stays alive in wait as the group's leader, while its sleep runs in the background
    // and leaves its process id in a file.
    BashJob* job = nullptr;
    ASSERT_EQ(Bash_Start("sleep 30 & echo $! > child.pid; wait", &job), 0);
    const pid_t leader = job->pid;
    for (int i = 0; i < 2000 && ReadWholeFile("child.pid").empty(); i++) usleep(1000);
    // The leading 0 lets std::stol read an empty file as 0 instead of throwing, so the next check
    // reports the failure.
    const pid_t child = static_cast<pid_t>(std::stol("0" + ReadWholeFile("child.pid")));
    ASSERT_GT(child, 0);
    EXPECT_EQ(Bash_Poll(job, SystemMonotonicMS()), 0);
    // Passing the deadline itself as the current time ends the job at once, without waiting for
    // the real limit.
    EXPECT_EQ(Bash_Poll(job, job->deadlineMS), 2);
    // A killed process still answers signal 0 until it has been reaped. The orphaned child is not
    // reaped by this process, so its end has to be waited for.
    for (int i = 0; i < 2000 && kill(child, 0) == 0; i++) usleep(1000);
    EXPECT_NE(kill(child, 0), 0) << "the background child went with the group";
    EXPECT_NE(kill(leader, 0), 0);
}

// The child starts clean: default dispositions, nothing blocked, no descriptor of
// the controller's but its three standard ones.
TEST_F(BashTest, CommandStartsWithDefaultSignalsAndNoInheritedDescriptors) {
    // Ignored signals, the signal mask and open descriptors all survive an exec. Each is set up
    // here in the parent, so the command sees them unless the service resets them before starting
    // it.
    signal(SIGUSR2, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    const int leaked = open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
    const std::string out = Run("grep -E '^Sig(Ign|Blk)' /proc/self/status; ls /proc/self/fd | sort -n | tr '\\n' ' '");
    close(leaked);
    // The mask and the disposition belong to the test process, so they are restored before the
    // checks and do not leak into later tests.
    sigprocmask(SIG_UNBLOCK, &block, nullptr);
    signal(SIGUSR2, SIG_DFL);
    EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
    EXPECT_NE(out.find("SigIgn:\t0000000000000000"), std::string::npos) << out;
    // ls itself holds one more for the directory it reads.
    EXPECT_NE(out.find("0 1 2 3 "), std::string::npos) << out;
    EXPECT_EQ(out.find("0 1 2 3 4"), std::string::npos) << out;
}

TEST_F(BashTest, InvalidUTF8BecomesReplacementCharacters) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string r = "\xEF\xBF\xBD";
    // Each byte that fits no valid sequence becomes one U+FFFD of its own, so the three bytes of a
    // surrogate give three. The literal for a, FF, b is split in two because the hex escape would
    // otherwise take the b as another digit.
    const Case cases[] = {
        {"plain", "plain"},
        {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xC3", r},                        // cut sequence
        {"\xC0\xAF", r + r},                // over-long
        {"\xED\xA0\x80", r + r + r},        // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
    };
    for (const Case& c : cases) EXPECT_EQ(Bash_ValidUTF8(c.in.data(), c.in.size()), c.out) << c.in;
    const std::string bytes = Run("printf 'ok\\377\\n'");
    const std::string text = Bash_ValidUTF8(bytes.data(), bytes.size());
    // Jansson returns null for text that is not valid UTF-8, so a non-null string confirms the
    // conversion of the FF byte printed above.
    json_t* s = json_stringn(text.data(), text.size());
    EXPECT_NE(s, nullptr) << "a valid JSON string";
    json_decref(s);
}

}  // namespace
