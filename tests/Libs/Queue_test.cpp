/*
 * Checks a linked first-in, first-out queue of item pointers: arrival order, the empty state, and
 * reuse after it was emptied by popping or clearing.
 */
#include "VanuCore/Libs/Queue.h"

#include <gtest/gtest.h>

namespace {

TEST(Queue, PopsInArrivalOrder) {
    Queue q;
    Queue_Init(&q);
    int a = 1, b = 2, c = 3;
    // An empty queue answers null and does not fail, so a caller can pop until null if it stores
    // no null items.
    EXPECT_EQ(Queue_Pop(&q), nullptr);
    EXPECT_EQ(Queue_Peek(&q), nullptr);
    QueueNode* first = Queue_Enqueue(&q, &a);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->item, &a);
    ASSERT_NE(Queue_Enqueue(&q, &b), nullptr);
    ASSERT_NE(Queue_Enqueue(&q, &c), nullptr);
    EXPECT_EQ(q.count, 3);
    EXPECT_EQ(Queue_Peek(&q), &a);
    // Peek leaves the node in place, so the count is unchanged.
    EXPECT_EQ(q.count, 3);
    EXPECT_EQ(Queue_Pop(&q), &a);
    EXPECT_EQ(Queue_Pop(&q), &b);
    EXPECT_EQ(Queue_Pop(&q), &c);
    EXPECT_EQ(q.count, 0);
    Queue_Dispose(&q);
}

TEST(Queue, EnqueueAfterEmptyingMakesHeadAndTail) {
    Queue q;
    Queue_Init(&q);
    int a = 1, b = 2;
    Queue_Enqueue(&q, &a);
    EXPECT_EQ(Queue_Pop(&q), &a);
    EXPECT_EQ(q.head, nullptr);
    QueueNode* n = Queue_Enqueue(&q, &b);
    EXPECT_EQ(q.head, n);
    // The first node after emptying must be both ends. A tail left over from the popped node would
    // lose this one.
    EXPECT_EQ(q.tail, n);
    EXPECT_EQ(n->next, nullptr);
    EXPECT_EQ(Queue_Pop(&q), &b);
}

TEST(Queue, ClearDropsEveryNodeButNoItem) {
    Queue q;
    Queue_Init(&q);
    int items[4] = {};
    for (int& i : items) Queue_Enqueue(&q, &i);
    Queue_Clear(&q);
    EXPECT_EQ(q.head, nullptr);
    EXPECT_EQ(q.tail, nullptr);
    EXPECT_EQ(q.count, 0);
    // Clear needs no new Queue_Init before the next use, and the items still belong to the caller.
    Queue_Enqueue(&q, &items[2]);
    EXPECT_EQ(Queue_Pop(&q), &items[2]);
}

}  // namespace
