// Queue: FIFO of item pointers. Owns its nodes, never its items.
#pragma once
#include "VanuCore/Libs/Types.h"

struct QueueNode {
    void* item;
    QueueNode* next;
};

struct Queue {
    QueueNode* head;
    QueueNode* tail;  // meaningful only while head is non-null
    i32 count;
};

int Queue_Init(Queue* queue);                        // 0
QueueNode* Queue_Enqueue(Queue* queue, void* item);  // the new node, null on exhaustion
void* Queue_Pop(Queue* queue);                       // the head item, null when empty
void* Queue_Peek(Queue* queue);
void Queue_Clear(Queue* queue);
// Nothing to release: the owner empties the queue first (Queue_Clear or Queue_Pop).
void Queue_Dispose(Queue* queue);
