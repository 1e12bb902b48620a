// The update ring's sending pace on a real session: one message per pump, at least
// 10 ms apart, at most 4 in flight until the transport releases them.
#include <gtest/gtest.h>

#include <string>

#include "tests/virtual/VirtualSessionFixtures.h"

namespace {

class VirtualRingTest : public VirtualSessionTest {
protected:
    void Enqueue(int n) {
        for (int i = 0; i < n; i++) {
            ASSERT_EQ(VirtualManager_EnqueueUpdate(("d." + std::to_string(i)).c_str(), "UI8(1)", 0), 0);
        }
    }
};

TEST_F(VirtualRingTest, SendsAreSpacedAndBoundedInFlight) {
    Enqueue(6);
    VirtualManager* m = g_VirtualManager;
    clock_.monotonicMS += 100;
    VirtualManager_PumpUpdates();
    VirtualManager_PumpUpdates();  // the same millisecond: nothing more
    EXPECT_EQ(m->inFlight, 1);
    clock_.monotonicMS += 9;
    VirtualManager_PumpUpdates();
    EXPECT_EQ(m->inFlight, 1);
    for (int i = 0; i < 5; i++) {
        clock_.monotonicMS += 10;
        VirtualManager_PumpUpdates();
    }
    EXPECT_EQ(m->inFlight, 4);
    EXPECT_EQ(m->count, 2);
    // The transport hands them on and releases them; the first release sends the
    // next at once, the one after waits for its 10 ms.
    Pump();
    EXPECT_EQ(m->count, 1);
    clock_.monotonicMS += 10;
    VirtualManager_Work(Now());
    EXPECT_EQ(m->count, 0);
    Pump();
    EXPECT_EQ(m->inFlight, 0);
    int reports = 0;
    for (const std::string& r : client_.reports) reports += r.rfind("value ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(reports, 6);
}

}  // namespace
