// LinkedList: doubly linked list of item pointers. The list owns its nodes, never
// its items. Callers walk it directly: head, then next pointers.
#pragma once
#include "VanuCore/Libs/Types.h"

struct LinkedListNode {
    void* item;
    LinkedListNode* previous;
    LinkedListNode* next;
};

struct LinkedList {
    LinkedListNode* head;  // null when empty
    LinkedListNode* tail;  // null while fewer than 2 items (one item: head only)
    i32 count;
    u8 changed;            // set by every insertion and removal; cleared by the watcher
};

int LinkedList_Initialize(LinkedList* list);
LinkedListNode* LinkedList_Create(void* item);  // detached node, null on exhaustion

// 0, -1 when no node can be allocated.
int LinkedList_AddFirst(LinkedList* list, void* item);
int LinkedList_AddLast(LinkedList* list, void* item);
// The item takes that index (negative counts as 0): 0, -1 exhaustion, -2 index > count.
int LinkedList_Add(LinkedList* list, void* item, i32 index);
// 0, -1 exhaustion, -2 when list or node is null.
int LinkedList_InsertBefore(LinkedList* list, LinkedListNode* node, void* item);

void* LinkedList_GetFirst(LinkedList* list);
void* LinkedList_GetLast(LinkedList* list);
LinkedListNode* LinkedList_GetFirstNode(LinkedList* list);
LinkedListNode* LinkedList_GetLastNode(LinkedList* list);  // the head for one item
void* LinkedList_Get(LinkedList* list, i32 index);
i32 LinkedList_IndexOf(LinkedList* list, void* item);  // -1 when absent

// Each returns the removed item, null when there is none.
void* LinkedList_RemoveFirst(LinkedList* list);
void* LinkedList_RemoveLast(LinkedList* list);
void* LinkedList_RemoveAt(LinkedList* list, i32 index);
void* LinkedList_Remove(LinkedList* list, void* item);  // first node holding item

// Relink the item's first node: 0 moved (or already last for MoveToEnd), 1 absent.
int LinkedList_MoveToStart(LinkedList* list, void* item);
int LinkedList_MoveToEnd(LinkedList* list, void* item);

void LinkedList_Clear(LinkedList* list);
void LinkedList_Dispose(LinkedList* list);  // clears and resets, changed back to 0
