/*
 * Keeps item pointers in a singly linked chain, appending at the tail and taking from the head, so
 * neither operation walks the chain. Queue_Enqueue allocates each node from WAllocator and
 * Queue_Pop frees it; Queue_Clear empties the queue through Queue_Pop.
 */
#include "VanuCore/Libs/Queue.h"

#include "VanuCore/Libs/WAllocator.h"

int Queue_Init(Queue* queue) {
    if (queue == nullptr) return -1;
    // Drops nodes without freeing them, so a filled queue needs Queue_Clear instead.
    queue->head = nullptr;
    queue->tail = nullptr;
    queue->count = 0;
    return 0;
}

QueueNode* Queue_Enqueue(Queue* queue, void* item) {
    if (queue == nullptr) return nullptr;
    auto* node = static_cast<QueueNode*>(WAllocator_Alloc(sizeof(QueueNode)));
    if (node == nullptr) return nullptr;
    node->item = item;
    node->next = nullptr;
    if (queue->head == nullptr) {
        queue->head = node;
    } else {
        queue->tail->next = node;
    }
    queue->tail = node;
    queue->count++;
    return node;
}

void* Queue_Pop(Queue* queue) {
    if (queue == nullptr || queue->head == nullptr) return nullptr;
    QueueNode* node = queue->head;
    queue->head = node->next;
    // Otherwise tail would keep pointing at the node freed below.
    if (queue->head == nullptr) queue->tail = nullptr;
    queue->count--;
    void* item = node->item;
    WAllocator_Free(node);
    return item;
}

void* Queue_Peek(Queue* queue) {
    if (queue == nullptr || queue->head == nullptr) return nullptr;
    return queue->head->item;
}

void Queue_Clear(Queue* queue) {
    if (queue == nullptr) return;
    while (queue->head != nullptr) Queue_Pop(queue);
    Queue_Init(queue);
}

void Queue_Dispose(Queue*) {}
