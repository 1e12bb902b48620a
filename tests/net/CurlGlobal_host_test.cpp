// The libcurl state with local transfers (a file URL, a listening socket that never answers).
#include <gtest/gtest.h>

#ifdef VANU_WITH_CURL
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VanuCore/core/SystemTime.h"
#include "VanuCore/net/CurlGlobal.h"
#include "tests/support/TestSupport.h"

namespace {

// Drives libcurl transfers through the CurlGlobal task on a manual clock, from set-up to clean-up.
// The transfer tests start a handle with a time limit, a Calls object and Record as callback, then
// use Pass to move the clock and run one worker pass at a time. Results arrive in Calls, and the
// task's resumeMS shows whether it is due or suspended. A handle is stopped before it is disposed
// of, and the CurlGlobal state goes before the worker that runs its task.
void NoSleep(u32) {}

// Reports every byte as taken: libcurl fails a transfer whose write callback returns less than it
// was given.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

struct Calls {
    std::vector<int> results;
};

// Appends rather than overwrites, so a repeated callback shows as a further entry. The Calls
// object has to live until the handle is stopped.
void Record(void* user, int result) { static_cast<Calls*>(user)->results.push_back(result); }

// Open descriptors that a child would inherit.
std::set<int> Inheritable() {
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    while (dirent* e = readdir(dir)) {
        // Skips "." and ".."; the other entries are named by descriptor number.
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const int fd = atoi(e->d_name);
        const int flags = fcntl(fd, F_GETFD);
        // The scan's own descriptor is left out, as it exists only during this call.
        if (fd != dirfd(dir) && flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
    }
    closedir(dir);
    return fds;
}

class CurlGlobalHostTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        clock_ = {1700000000000ull, 5000, 0};
        SystemClock_UseManual(&clock_);
        g_StateMachineWorker_Sleep = NoSleep;
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    }
    void TearDown() override {
        CurlGlobal_Dispose();
        StateMachineWorker_Dispose();
        // Drops the pointer to clock_, which dies with the fixture.
        SystemClock_SetSource(nullptr);
        TempFolderTest::TearDown();
    }
    // The clock moves before the worker runs, so the time passed in and the time read from the
    // clock source agree.
    void Pass(u64 stepMS = 1) {
        clock_.monotonicMS += stepMS;
        u64 now = clock_.monotonicMS;
        StateMachineWorker_Work(&now);
    }
    SystemClockManual clock_{};
};

// The resume time of a suspended task: the largest u64, which the clock never reaches. A resumeMS
// of 0 is the opposite, due on the next pass.
constexpr u64 kUntilResumed = std::numeric_limits<u64>::max();

TEST_F(CurlGlobalHostTest, InitialisesOnceRunsOneTurnThenSuspends) {
    ASSERT_EQ(CurlGlobal_Initialize(), 0);
    EXPECT_EQ(CurlGlobal_Initialize(), 1);  // the global state is set up once
    ASSERT_NE(g_CurlGlobal.multi, nullptr);
    ASSERT_NE(g_CurlGlobal.task, nullptr);
    EXPECT_STREQ(g_CurlGlobal.task->name.text, "CurlGlobal");
    EXPECT_EQ(g_CurlGlobal.task->resumeMS, 0u);
    Pass();
    EXPECT_EQ(g_CurlGlobal.task->resumeMS, kUntilResumed);  // nothing to drive
    CurlGlobal_Dispose();
    EXPECT_EQ(g_CurlGlobal.multi, nullptr);
    EXPECT_EQ(g_CurlGlobal.task, nullptr);
    EXPECT_EQ(g_CurlGlobal.initialized, 0);
    ASSERT_EQ(CurlGlobal_Initialize(), 0);  // and again after dispose
}

TEST_F(CurlGlobalHostTest, FinishedTransferCallsBackWithZero) {
    ASSERT_EQ(CurlGlobal_Initialize(), 0);
    // Uses up the new task's first turn so that it suspends; the resumeMS of 0 seen after the
    // start then comes from CurlGlobal_StartHandle.
    Pass();
    ASSERT_TRUE(WriteWholeFile(folder_ + "/data.txt", "hello"));
    CurlGlobal_Handle* h = CurlGlobal_NewHandle();
    ASSERT_NE(h, nullptr);
    const std::string url = "file://" + folder_ + "/data.txt";
    curl_easy_setopt(h->easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h->easy, CURLOPT_WRITEFUNCTION, Discard);
    Calls calls;
    ASSERT_EQ(CurlGlobal_StartHandle(h, 10000, &calls, Record), 0);
    EXPECT_EQ(g_CurlGlobal.task->resumeMS, 0u);  // resumed
    // At 1 ms a pass the loop covers at most 1000 ms, well inside the 10000 ms limit, so a
    // time-out cannot be what ends it.
    for (int i = 0; i < 1000 && calls.results.empty(); i++) Pass();
    ASSERT_EQ(calls.results, std::vector<int>{0});
    EXPECT_EQ(CurlGlobal_StopHandle(h), CURLM_OK);
    CurlGlobal_DisposeHandle(h);
    Pass();
    EXPECT_EQ(g_CurlGlobal.task->resumeMS, kUntilResumed);
}

TEST_F(CurlGlobalHostTest, StalledTransferTimesOutOnEveryTurnUntilStopped) {
    // A listening socket that accepts nothing and answers nothing.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // The kernel completes the connection from the backlog without an accept, so the client
    // connects and then waits for a reply.
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);

    ASSERT_EQ(CurlGlobal_Initialize(), 0);
    CurlGlobal_Handle* h = CurlGlobal_NewHandle();
    ASSERT_NE(h, nullptr);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    curl_easy_setopt(h->easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h->easy, CURLOPT_WRITEFUNCTION, Discard);
    Calls calls;
    ASSERT_EQ(CurlGlobal_StartHandle(h, 100, &calls, Record), 0);
    // 5 passes of 10 ms reach 50 ms of the 100 ms limit.
    for (int i = 0; i < 5; i++) Pass(10);
    EXPECT_TRUE(calls.results.empty());
    CurlGlobal_ResetHandleTimeout(h);  // a renewed deadline starts from now
    // 90 ms after the renewal, but 140 ms after the start: without the reset the limit would have
    // passed by now.
    for (int i = 0; i < 9; i++) Pass(10);
    EXPECT_TRUE(calls.results.empty());
    // 110 ms after the renewal gives the first time-out, and the next pass gives the second, as a
    // time-out does not stop the handle.
    Pass(20);
    Pass(10);
    EXPECT_EQ(calls.results, (std::vector<int>{1, 1}));
    EXPECT_EQ(CurlGlobal_StopHandle(h), CURLM_OK);
    Pass(10);
    EXPECT_EQ(calls.results.size(), 2u);
    CurlGlobal_DisposeHandle(h);
    close(fd);
}

TEST_F(CurlGlobalHostTest, LibcurlDescriptorsAreCloseOnExec) {
    // Taken before anything is opened here; the listening socket below is close-on-exec and so
    // does not change the set.
    const std::set<int> before = Inheritable();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);

    ASSERT_EQ(CurlGlobal_Initialize(), 0);  // the multi handle's own descriptors
    EXPECT_EQ(Inheritable(), before);
    CurlGlobal_Handle* h = CurlGlobal_NewHandle();
    ASSERT_NE(h, nullptr);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    curl_easy_setopt(h->easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h->easy, CURLOPT_WRITEFUNCTION, Discard);
    Calls calls;
    ASSERT_EQ(CurlGlobal_StartHandle(h, 10000, &calls, Record), 0);
    for (int i = 0; i < 5; i++) Pass(10);  // the transfer's socket is open now
    EXPECT_EQ(Inheritable(), before);
    EXPECT_EQ(CurlGlobal_StopHandle(h), CURLM_OK);
    CurlGlobal_DisposeHandle(h);
    close(fd);
}

}  // namespace
#else
// Keeps the missing libcurl visible in the test report as a skipped test.
TEST(CurlGlobal, NotBuiltWithoutLibcurl) { GTEST_SKIP() << "built without libcurl"; }
#endif
