/*
 * Registers callbacks in an EventHooks list, raises events and checks who was called and what came
 * back. The fixture initializes one list per test with itself as owner and disposes it afterwards.
 * Most tests hook Record, which logs the event in the Listener given as context and returns that
 * listener's preset answer. Those logs, the value from EventHooks_NewEvent and the list's count
 * together show the rules for delivery, result and removal.
 */
#include "VanuCore/com/EventHooks.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Each hook's context: what it answers and which events reached it.
struct Listener {
    int answer = 0;
    bool unhookSelf = false;
    std::vector<int> seen;
};

int Record(EventHooks* hooks, int eventId, EventHook* hook, void*) {
    auto* l = static_cast<Listener*>(hook->context);
    l->seen.push_back(eventId);
    // The answer is copied first and hook is not touched after the unhook call, so nothing here
    // depends on the hook outliving its removal.
    int answer = l->answer;
    if (l->unhookSelf) EventHooks_Unhook(hooks, hook);
    return answer;
}

class EventHooksTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(EventHooks_Initialize(&hooks_, this), 0); }
    void TearDown() override { EventHooks_Dispose(&hooks_); }
    EventHooks hooks_;
};

TEST_F(EventHooksTest, NoHooksGivesZero) {
    EXPECT_EQ(hooks_.owner, this);
    EXPECT_EQ(EventHooks_NewEvent(&hooks_, 8, nullptr), 0);
}

TEST_F(EventHooksTest, ReturnsLargestResultNeverBelowZero) {
    struct Case {
        std::vector<int> answers;
        int expected;
    };
    // The result behaves like a maximum that starts at 0: {-2, -7} gives 0, while {-1, 2} gives 2.
    // The last row pairs the int extremes, whose difference would overflow if they were compared
    // by subtraction.
    const Case cases[] = {
        {{1, 5, 3}, 5},
        {{-2, -7}, 0},
        {{0}, 0},
        {{-1, 2}, 2},
        {{0x7fffffff, -0x7fffffff - 1}, 0x7fffffff},
    };
    for (const Case& c : cases) {
        EventHooks h;
        EventHooks_Initialize(&h, nullptr);
        // Sized up front because each hook keeps a pointer to its element; growing the vector
        // later could move them.
        std::vector<Listener> ls(c.answers.size());
        for (size_t i = 0; i < ls.size(); i++) {
            ls[i].answer = c.answers[i];
            ASSERT_NE(EventHooks_Hook(&h, &ls[i], Record), nullptr);
        }
        EXPECT_EQ(EventHooks_NewEvent(&h, 4, nullptr), c.expected);
        // One entry per listener shows that a large answer does not end delivery early.
        for (const Listener& l : ls) EXPECT_EQ(l.seen, std::vector<int>{4});
        EventHooks_Dispose(&h);
    }
}

TEST_F(EventHooksTest, HookForOneEventIgnoresOthers) {
    Listener only2, all;
    only2.answer = 7;
    ASSERT_NE(EventHooks_HookEvent(&hooks_, 2, &only2, Record), nullptr);
    EventHook* h = EventHooks_Hook(&hooks_, &all, Record);
    ASSERT_NE(h, nullptr);
    // A hook made without an event ID carries this value and receives both 8 and 2 below.
    EXPECT_EQ(h->eventId, 0x7fffffff);
    EXPECT_EQ(EventHooks_NewEvent(&hooks_, 8, nullptr), 0);
    EXPECT_EQ(EventHooks_NewEvent(&hooks_, 2, nullptr), 7);
    EXPECT_EQ(only2.seen, std::vector<int>{2});
    EXPECT_EQ(all.seen, (std::vector<int>{8, 2}));
}

TEST_F(EventHooksTest, DataAndOrderReachTheHooks) {
    // Static storage lets the lambda use the vector without a capture, which it needs to convert
    // to a plain function pointer. It outlives a run, hence the clear.
    static std::vector<int> order;
    order.clear();
    auto cb = [](EventHooks* hooks, int, EventHook* hook, void* data) -> int {
        EXPECT_EQ(hooks->owner, data);
        order.push_back(*static_cast<int*>(hook->context));
        return 0;
    };
    int a = 1, b = 2, c = 3;
    EventHooks_Hook(&hooks_, &a, cb);
    EventHooks_Hook(&hooks_, &b, cb);
    EventHooks_Hook(&hooks_, &c, cb);
    EventHooks_NewEvent(&hooks_, 1, this);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(EventHooksTest, SelfUnhookDuringEventKeepsDeliveringToFollowers) {
    Listener first, leaving, last;
    leaving.unhookSelf = true;
    leaving.answer = 9;
    EventHooks_Hook(&hooks_, &first, Record);
    EventHooks_Hook(&hooks_, &leaving, Record);
    EventHooks_Hook(&hooks_, &last, Record);
    // The 9 comes from the hook that removed itself, so its answer still counts.
    EXPECT_EQ(EventHooks_NewEvent(&hooks_, 8, nullptr), 9);
    EXPECT_EQ(last.seen, std::vector<int>{8});
    EXPECT_EQ(hooks_.hooks.count, 2);
    EventHooks_NewEvent(&hooks_, 8, nullptr);
    EXPECT_EQ(leaving.seen.size(), 1u);
    EXPECT_EQ(first.seen.size(), 2u);
    EXPECT_EQ(last.seen.size(), 2u);
}

TEST_F(EventHooksTest, HookUnhookingALaterHookStopsItsCall) {
    static EventHook* victim = nullptr;
    Listener later;
    auto killer = [](EventHooks* hooks, int, EventHook*, void*) -> int {
        EventHooks_Unhook(hooks, victim);
        return 0;
    };
    EventHooks_Hook(&hooks_, nullptr, killer);
    // Hooked second, so the killer runs first; victim is set before the event is raised.
    victim = EventHooks_Hook(&hooks_, &later, Record);
    EventHooks_NewEvent(&hooks_, 3, nullptr);
    EXPECT_TRUE(later.seen.empty());
    EXPECT_EQ(hooks_.hooks.count, 1);
}

TEST_F(EventHooksTest, UnhookOfUnknownHookChangesNothing) {
    Listener l;
    EventHook* h = EventHooks_Hook(&hooks_, &l, Record);
    // Shares its callback with the real hook but was never added to the list, so a matching
    // callback is not enough for removal.
    EventHook stranger{1, nullptr, Record};
    EXPECT_EQ(EventHooks_Unhook(&hooks_, &stranger), 1);
    EXPECT_EQ(EventHooks_Unhook(&hooks_, nullptr), 1);
    EXPECT_EQ(hooks_.hooks.count, 1);
    EXPECT_EQ(EventHooks_Unhook(&hooks_, h), 0);
    EXPECT_EQ(hooks_.hooks.count, 0);
}

TEST_F(EventHooksTest, DisposeFreesEveryHook) {
    Listener a, b, c;
    EventHooks_Hook(&hooks_, &a, Record);
    EventHooks_HookEvent(&hooks_, 2, &b, Record);
    EventHooks_Hook(&hooks_, &c, Record);
    EventHooks_Dispose(&hooks_);  // the leak checker catches a hook left behind
    EXPECT_EQ(hooks_.hooks.count, 0);
    EXPECT_EQ(hooks_.hooks.head, nullptr);
    // The disposed list must stay usable: it takes an event here and a second dispose in TearDown.
    EXPECT_EQ(EventHooks_NewEvent(&hooks_, 2, nullptr), 0);
    EXPECT_TRUE(a.seen.empty() && b.seen.empty() && c.seen.empty());
}

}  // namespace
