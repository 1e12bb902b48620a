/*
 * Exercises a doubly linked list of void pointers through its public calls. Walk is the shared
 * check: it follows the next links, compares each back link, then the count and the tail, and
 * returns the items so a test can compare the order in one step. The fixture initialises a list
 * before each test and disposes it afterwards. Items are addresses inside a fixture array, so
 * order and identity are judged by pointer and not by the integers stored there. The changed field
 * is set back to 0 by hand where a test must show that a call left the list alone.
 */
#include "VanuCore/Libs/LinkedList.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

// Items in head-to-end order; also checks every back link and the count.
std::vector<void*> Walk(const LinkedList& list) {
    std::vector<void*> items;
    // Trails n by one node: null while n is the head, and the last node once the loop ends, which
    // is what the tail check below relies on.
    const LinkedListNode* previous = nullptr;
    for (const LinkedListNode* n = list.head; n != nullptr; n = n->next) {
        EXPECT_EQ(n->previous, previous);
        items.push_back(n->item);
        previous = n;
    }
    // An EXPECT and not an ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(static_cast<size_t>(list.count), items.size());
    // The tail is the last node only from 2 items on.
    if (items.size() < 2) {
        EXPECT_EQ(list.tail, nullptr);
    } else {
        EXPECT_EQ(list.tail, previous);
    }
    return items;
}

class LinkedListTest : public ::testing::Test {
protected:
    void SetUp() override { LinkedList_Initialize(&list_); }
    // Also runs after the test that disposes the list itself, so a second LinkedList_Dispose on a
    // reset list has to be harmless.
    void TearDown() override { LinkedList_Dispose(&list_); }
    void Fill(int n) {
        // A failed ASSERT here leaves Fill but not the calling test. Fill(3) gives the order 0, 1,
        // 2.
        for (int i = 0; i < n; i++) ASSERT_EQ(LinkedList_AddLast(&list_, &items_[i]), 0);
    }
    // Turns indices into the addresses Walk returns, so Items({3, 0}) is {&items_[3], &items_[0]}.
    std::vector<void*> Items(std::initializer_list<int> indices) {
        std::vector<void*> v;
        for (int i : indices) v.push_back(&items_[i]);
        return v;
    }
    LinkedList list_;
    // Each value equals its index, but the list is handed just the addresses. The array must
    // outlive the list's use of them.
    int items_[8] = {0, 1, 2, 3, 4, 5, 6, 7};
};

TEST(LinkedListLayout, NodeFieldsAreItemPreviousNext) {
    // Checked at compile time, so reordering the fields stops the build. The order is fixed here,
    // not the exact offsets or the padding.
    static_assert(offsetof(LinkedListNode, item) < offsetof(LinkedListNode, previous));
    static_assert(offsetof(LinkedListNode, previous) < offsetof(LinkedListNode, next));
    static_assert(offsetof(LinkedList, head) < offsetof(LinkedList, tail));
    static_assert(offsetof(LinkedList, tail) < offsetof(LinkedList, count));
    static_assert(offsetof(LinkedList, count) < offsetof(LinkedList, changed));
}

TEST_F(LinkedListTest, OneItemHasOnlyAHead) {
    EXPECT_EQ(list_.changed, 0);
    ASSERT_EQ(LinkedList_AddFirst(&list_, &items_[0]), 0);
    EXPECT_EQ(list_.tail, nullptr);
    // With a null tail the last node has to come from the head, so code that wants the end should
    // call this and not read tail directly.
    EXPECT_EQ(LinkedList_GetLastNode(&list_), list_.head);
    EXPECT_EQ(LinkedList_GetFirstNode(&list_), list_.head);
    EXPECT_EQ(LinkedList_GetLast(&list_), &items_[0]);
    EXPECT_EQ(list_.changed, 1);
    EXPECT_EQ(LinkedList_RemoveLast(&list_), &items_[0]);
    EXPECT_EQ(list_.head, nullptr);
    EXPECT_EQ(list_.tail, nullptr);
    EXPECT_EQ(list_.count, 0);
    // On an empty list the getters and the removals answer null, the same value a stored null item
    // would give.
    EXPECT_EQ(LinkedList_GetFirst(&list_), nullptr);
    EXPECT_EQ(LinkedList_GetLastNode(&list_), nullptr);
    EXPECT_EQ(LinkedList_RemoveFirst(&list_), nullptr);
}

TEST_F(LinkedListTest, AddsAtBothEnds) {
    ASSERT_EQ(LinkedList_AddLast(&list_, &items_[1]), 0);
    ASSERT_EQ(LinkedList_AddFirst(&list_, &items_[0]), 0);  // one item: the old head becomes the tail
    EXPECT_EQ(list_.tail->item, &items_[1]);
    ASSERT_EQ(LinkedList_AddLast(&list_, &items_[2]), 0);
    ASSERT_EQ(LinkedList_AddFirst(&list_, &items_[3]), 0);
    // The order grows as 1, then 0 1, then 0 1 2, then 3 0 1 2.
    EXPECT_EQ(Walk(list_), Items({3, 0, 1, 2}));
}

TEST_F(LinkedListTest, InsertBeforeTheHeadOfThreeKeepsTheTail) {
    Fill(3);
    // Kept to prove that an insert at the front of a longer list does not touch the tail, unlike
    // the insert before a single item.
    LinkedListNode* tail = list_.tail;
    ASSERT_EQ(LinkedList_InsertBefore(&list_, list_.head, &items_[5]), 0);
    EXPECT_EQ(list_.tail, tail);
    EXPECT_EQ(Walk(list_), Items({5, 0, 1, 2}));
    // Inserting before the tail puts the new node between 1 and 2, so node 2 stays the tail.
    ASSERT_EQ(LinkedList_InsertBefore(&list_, list_.tail, &items_[6]), 0);
    EXPECT_EQ(Walk(list_), Items({5, 0, 1, 6, 2}));
    EXPECT_EQ(LinkedList_InsertBefore(&list_, nullptr, &items_[7]), -2);
}

TEST_F(LinkedListTest, InsertBeforeTheOnlyItemMakesTheTail) {
    Fill(1);
    // The old head becomes the second node, so tail must go from null to that node. Walk fails if
    // it stays null.
    ASSERT_EQ(LinkedList_InsertBefore(&list_, list_.head, &items_[5]), 0);
    EXPECT_EQ(Walk(list_), Items({5, 0}));
}

TEST_F(LinkedListTest, AddAtIndex) {
    Fill(3);
    EXPECT_EQ(LinkedList_Add(&list_, &items_[4], 3), 0);  // index = count appends
    EXPECT_EQ(Walk(list_), Items({0, 1, 2, 4}));
    // The earlier adds left this set. Clearing it lets the check below prove that a refused index
    // changes nothing.
    list_.changed = 0;
    EXPECT_EQ(LinkedList_Add(&list_, &items_[5], 5), -2);  // count + 1
    EXPECT_EQ(list_.changed, 0);
    EXPECT_EQ(Walk(list_), Items({0, 1, 2, 4}));
    // Index 2 places 6 before item 2, giving 0 1 6 2 4. The next add then puts 7 in front.
    EXPECT_EQ(LinkedList_Add(&list_, &items_[6], 2), 0);
    EXPECT_EQ(LinkedList_Add(&list_, &items_[7], -3), 0);  // negative counts as 0
    EXPECT_EQ(Walk(list_), Items({7, 0, 1, 6, 2, 4}));
    EXPECT_EQ(LinkedList_Get(&list_, 3), &items_[6]);
    // Index 6 equals the count here: a valid place to add, but not to read. Get also refuses a
    // negative index where Add clamps it.
    EXPECT_EQ(LinkedList_Get(&list_, 6), nullptr);
    EXPECT_EQ(LinkedList_Get(&list_, -1), nullptr);
    EXPECT_EQ(LinkedList_IndexOf(&list_, &items_[4]), 5);
    EXPECT_EQ(LinkedList_IndexOf(&list_, &items_[3]), -1);
}

TEST_F(LinkedListTest, RemoveTakesOnlyTheFirstOccurrence) {
    Fill(3);
    ASSERT_EQ(LinkedList_AddLast(&list_, &items_[1]), 0);
    // The list is 0 1 2 1 at this point, and the search runs from the head, so the copy at index 1
    // goes and the one at the end stays.
    EXPECT_EQ(LinkedList_Remove(&list_, &items_[1]), &items_[1]);
    EXPECT_EQ(Walk(list_), Items({0, 2, 1}));
    EXPECT_EQ(LinkedList_Remove(&list_, &items_[5]), nullptr);
    EXPECT_EQ(LinkedList_IndexOf(&list_, &items_[1]), 2);
}

TEST_F(LinkedListTest, RemovesAtEveryPosition) {
    Fill(5);
    EXPECT_EQ(LinkedList_RemoveAt(&list_, 2), &items_[2]);  // middle
    EXPECT_EQ(Walk(list_), Items({0, 1, 3, 4}));
    EXPECT_EQ(LinkedList_RemoveAt(&list_, 3), &items_[4]);  // end
    EXPECT_EQ(Walk(list_), Items({0, 1, 3}));
    EXPECT_EQ(LinkedList_RemoveAt(&list_, 0), &items_[0]);  // head
    EXPECT_EQ(Walk(list_), Items({1, 3}));
    // Two items are left, so index 2 is one past the end. RemoveAt answers null and does not
    // clamp.
    EXPECT_EQ(LinkedList_RemoveAt(&list_, 2), nullptr);
    EXPECT_EQ(LinkedList_RemoveAt(&list_, -1), nullptr);
    EXPECT_EQ(LinkedList_RemoveLast(&list_), &items_[3]);  // down to one: tail null
    EXPECT_EQ(Walk(list_), Items({1}));
    EXPECT_EQ(LinkedList_Remove(&list_, &items_[1]), &items_[1]);
    EXPECT_EQ(Walk(list_), Items({}));
}

TEST_F(LinkedListTest, RemovingTheHeadOfTwoLeavesNoTail) {
    Fill(2);
    EXPECT_EQ(LinkedList_RemoveFirst(&list_), &items_[0]);
    EXPECT_EQ(Walk(list_), Items({1}));
    // Proves the tail was really cleared: the append must link behind the head, not behind a node
    // that is gone.
    ASSERT_EQ(LinkedList_AddLast(&list_, &items_[2]), 0);
    EXPECT_EQ(Walk(list_), Items({1, 2}));
}

TEST_F(LinkedListTest, MovesKeepTheirNodes) {
    Fill(4);
    LinkedListNode* node = list_.head->next->next;  // holds item 2
    EXPECT_EQ(LinkedList_MoveToStart(&list_, &items_[2]), 0);
    EXPECT_EQ(Walk(list_), Items({2, 0, 1, 3}));
    // The node itself is relinked, not freed and made anew, so a node pointer held across a move
    // stays valid.
    EXPECT_EQ(list_.head, node);
    EXPECT_EQ(LinkedList_MoveToEnd(&list_, &items_[2]), 0);
    EXPECT_EQ(Walk(list_), Items({0, 1, 3, 2}));
    EXPECT_EQ(list_.tail, node);
    list_.changed = 0;
    EXPECT_EQ(LinkedList_MoveToEnd(&list_, &items_[2]), 0);  // already last
    EXPECT_EQ(list_.changed, 0);
    // 1 reports that the item is not in the list, while 0 also covers the case where it was
    // already in place.
    EXPECT_EQ(LinkedList_MoveToEnd(&list_, &items_[7]), 1);
    EXPECT_EQ(LinkedList_MoveToStart(&list_, &items_[7]), 1);
    EXPECT_EQ(LinkedList_MoveToStart(&list_, &items_[2]), 0);  // from the tail
    EXPECT_EQ(Walk(list_), Items({2, 0, 1, 3}));
}

TEST_F(LinkedListTest, MovesInAListOfTwo) {
    Fill(2);
    // Both nodes swap roles, so head, tail and all the links change in a single call.
    EXPECT_EQ(LinkedList_MoveToEnd(&list_, &items_[0]), 0);
    EXPECT_EQ(Walk(list_), Items({1, 0}));
    EXPECT_EQ(LinkedList_MoveToStart(&list_, &items_[0]), 0);
    EXPECT_EQ(Walk(list_), Items({0, 1}));
}

TEST_F(LinkedListTest, ClearAndDisposeReset) {
    Fill(3);
    LinkedList_Clear(&list_);
    EXPECT_EQ(Walk(list_), Items({}));
    // Clear leaves the flag set, while Dispose below returns it to 0 as after initialisation.
    EXPECT_EQ(list_.changed, 1);
    Fill(2);
    LinkedList_Dispose(&list_);
    EXPECT_EQ(list_.head, nullptr);
    EXPECT_EQ(list_.count, 0);
    EXPECT_EQ(list_.changed, 0);
}

}  // namespace
