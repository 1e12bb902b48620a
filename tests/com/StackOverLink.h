// Two complete stacks joined by a real byte link (tests/com/ByteLinkPair.h),
// run over both kinds of link. The clock is the manual one; a pump steps it
// while the bytes cross the kernel, bounded in rounds.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "VanuCore/core/SystemTime.h"
#include "tests/com/ByteLinkPair.h"

inline std::string LinkKindName(const ::testing::TestParamInfo<LinkKind>& info) {
    return info.param == LinkKind::Tcp ? "Tcp" : "Pty";
}

// Fixture over both kinds of link: a_ on the first end, b_ on the second.
class StackOverLinkTest : public ::testing::TestWithParam<LinkKind> {
protected:
    // Opens the link and both stacks and waits until both data links are up.
    void OpenStacks(const char* idA, const char* idB, const char* net) {
        SystemClock_UseManual(&clock_);
        ASSERT_TRUE(pair_.Open(GetParam()));
        ASSERT_EQ(a_.Start(pair_.Carrier(true), idA, net), 0) << idA;
        ASSERT_EQ(b_.Start(pair_.Carrier(false), idB, net), 0) << idB;
        ASSERT_TRUE(Pump(2000, 1, [&] {
            return a_.link.state == DataLink_State_Connected && b_.link.state == DataLink_State_Connected &&
                   pair_.Connected();
        }));
    }
    void CloseStacks() {
        a_.Stop();
        b_.Stop();
        pair_.Close();
        SystemClock_SetSource(nullptr);
    }
    // stepMS of manual time per round; while bytes are on their way a round
    // waits up to 1 ms of real time for them.
    template <typename Done>
    bool Pump(u64 limitMS, u64 stepMS, Done done) {
        for (u64 t = 0; t < limitMS; t += stepMS) {
            clock_.monotonicMS += stepMS;
            const u64 now = clock_.monotonicMS;
            a_.Work(now);
            b_.Work(now);
            if (done()) return true;
            const u64 written = pair_.a.written + pair_.b.written;
            quietRounds_ = written != lastWritten_ ? 0 : quietRounds_ + 1;
            lastWritten_ = written;
            if (quietRounds_ < 20 || a_.Sending() || b_.Sending()) pair_.Wait();
        }
        return done();
    }
    void Run(u64 ms, u64 stepMS = 10) {
        Pump(ms, stepMS, [] { return false; });
    }
    u64 Now() const { return clock_.monotonicMS; }

    SystemClockManual clock_{1700000000000ull, 10000, 0};
    LinkPair pair_;
    LinkStack a_, b_;

private:
    u64 lastWritten_ = 0;
    u64 quietRounds_ = 0;
};

#define INSTANTIATE_OVER_LINKS(Suite) \
    INSTANTIATE_TEST_SUITE_P(Links, Suite, ::testing::Values(LinkKind::Tcp, LinkKind::Pty), LinkKindName)
