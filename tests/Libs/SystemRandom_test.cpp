#include "VanuCore/Libs/SystemRandom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

bool AllZero(const std::vector<unsigned char>& b, size_t from, size_t n) {
    return std::all_of(b.begin() + from, b.begin() + from + n, [](unsigned char c) { return c == 0; });
}

// A stand-in for getrandom that follows a script of results, then fills each byte
// with its position in the request so that a gap or an overlap shows.
struct Script {
    std::vector<int> errors;  // errno to report, one per call; 0: read
    size_t chunk = 0;         // largest read; 0: all that was asked for
    bool returnZero = false;
    int calls = 0;
    size_t offset = 0;
    unsigned flags = 0;
};
Script s_script;

ssize_t ScriptedRead(void* dst, size_t n, unsigned flags) {
    Script& s = s_script;
    s.flags |= flags;
    const size_t call = static_cast<size_t>(s.calls++);
    if (call < s.errors.size() && s.errors[call] != 0) {
        errno = s.errors[call];
        return -1;
    }
    if (s.returnZero) return 0;
    const size_t take = s.chunk != 0 && s.chunk < n ? s.chunk : n;
    auto* p = static_cast<unsigned char*>(dst);
    for (size_t i = 0; i < take; i++) p[i] = static_cast<unsigned char>(s.offset + i + 1);
    s.offset += take;
    return static_cast<ssize_t>(take);
}

class SystemRandomTest : public ::testing::Test {
protected:
    void SetUp() override { s_script = Script(); }
    void TearDown() override { SystemRandom_SetReadFunc(nullptr); }
};

TEST_F(SystemRandomTest, KernelFillGivesFreshBytesAndFillsLongRequestsToTheEnd) {
    std::vector<unsigned char> a(64, 0), b(64, 0);
    ASSERT_EQ(SystemRandom_FillFromKernel(a.data(), a.size()), 0);
    ASSERT_EQ(SystemRandom_FillFromKernel(b.data(), b.size()), 0);
    EXPECT_FALSE(AllZero(a, 0, a.size()));
    EXPECT_NE(a, b);

    // More than one getrandom call may return: the tail is filled too.
    std::vector<unsigned char> big(4 << 20, 0);
    ASSERT_EQ(SystemRandom_FillFromKernel(big.data(), big.size()), 0);
    EXPECT_FALSE(AllZero(big, big.size() - 64, 64));
    EXPECT_EQ(SystemRandom_FillFromKernel(nullptr, 0), 0);
}

TEST_F(SystemRandomTest, KernelFillRetriesInterruptsAndShortReads) {
    s_script.errors = {EINTR, 0, EINTR};
    s_script.chunk = 7;
    SystemRandom_SetReadFunc(ScriptedRead);
    std::vector<unsigned char> out(100, 0);
    ASSERT_EQ(SystemRandom_FillFromKernel(out.data(), out.size()), 0);
    for (size_t i = 0; i < out.size(); i++) ASSERT_EQ(out[i], i + 1) << i;
    EXPECT_EQ(s_script.calls, 2 + (100 + 6) / 7);
    EXPECT_EQ(s_script.flags, 0u);  // the blocking pool, never GRND_NONBLOCK
}

TEST_F(SystemRandomTest, KernelWithoutGetrandomReadsTheDevice) {
    s_script.errors = {ENOSYS};
    SystemRandom_SetReadFunc(ScriptedRead);
    std::vector<unsigned char> a(64, 0), b(64, 0);
    ASSERT_EQ(SystemRandom_FillFromKernel(a.data(), a.size()), 0);
    s_script = Script();
    s_script.errors = {ENOSYS};
    ASSERT_EQ(SystemRandom_FillFromKernel(b.data(), b.size()), 0);
    EXPECT_FALSE(AllZero(a, 0, a.size()));
    EXPECT_NE(a, b);
}

TEST_F(SystemRandomTest, KernelFailureIsReportedNotLooped) {
    SystemRandom_SetReadFunc(ScriptedRead);
    unsigned char out[16];
    s_script.errors = {EFAULT};
    errno = 0;
    EXPECT_EQ(SystemRandom_FillFromKernel(out, sizeof(out)), -1);
    EXPECT_EQ(errno, EFAULT);

    s_script = Script();
    s_script.returnZero = true;
    EXPECT_EQ(SystemRandom_FillFromKernel(out, sizeof(out)), -1);
    EXPECT_EQ(s_script.calls, 1);
}

TEST_F(SystemRandomTest, FillTakesTheSourceThisBuildChose) {
    SystemRandom_SetReadFunc(ScriptedRead);
    std::vector<unsigned char> out(32, 0);
    SystemRandom_Fill(out.data(), out.size());
    // The getrandom build goes through the kernel reader; the other never calls it.
    EXPECT_EQ(s_script.calls, SystemRandom_UsesGetrandom() ? 1 : 0);
    EXPECT_FALSE(AllZero(out, 0, out.size()));

    SystemRandom_SetReadFunc(nullptr);
    std::vector<unsigned char> a(32, 0), b(32, 0);
    SystemRandom_Fill(a.data(), a.size());
    SystemRandom_Fill(b.data(), b.size());
    EXPECT_NE(a, b);
    SystemRandom_Fill(nullptr, 8);  // nothing to fill
}

}  // namespace
