/*
 * A doubly linked list of untyped item pointers whose nodes come from WAllocator. The public
 * functions check their arguments, find or create a node and leave the relinking to the link and
 * unlink helpers, which also keep count and set changed. tail is non-null only with two or more
 * items; with one item head stands for both ends, so the last node is read through lastNode. Items
 * stay the caller's: removing hands the pointer back, clearing drops it, and only nodes are freed.
 */
#include "VanuCore/Libs/LinkedList.h"

#include "VanuCore/Libs/WAllocator.h"

namespace {

LinkedListNode* lastNode(const LinkedList* list) {
    return list->tail != nullptr ? list->tail : list->head;
}

// Compares addresses, not contents; when an item is in the list twice, the node nearest the head
// is found.
LinkedListNode* nodeOf(LinkedList* list, void* item) {
    for (LinkedListNode* n = list->head; n != nullptr; n = n->next) {
        if (n->item == item) return n;
    }
    return nullptr;
}

void linkFirst(LinkedList* list, LinkedListNode* node) {
    node->previous = nullptr;
    node->next = list->head;
    if (list->head != nullptr) {
        list->head->previous = node;
        // Going from one item to two, the old head becomes the last node and tail must start to
        // name it. The test needs count as it was before the new node.
        if (list->count == 1) list->tail = list->head;
    }
    list->head = node;
    list->count++;
    list->changed = 1;
}

void linkLast(LinkedList* list, LinkedListNode* node) {
    node->next = nullptr;
    if (list->head == nullptr) {
        node->previous = nullptr;
        list->head = node;
    } else {
        LinkedListNode* last = lastNode(list);
        last->next = node;
        node->previous = last;
        list->tail = node;
    }
    list->count++;
    list->changed = 1;
}

void linkBefore(LinkedList* list, LinkedListNode* at, LinkedListNode* node) {
    if (at->previous == nullptr) {
        linkFirst(list, node);
        return;
    }
    // tail needs no update from here on: the new node has at behind it and cannot be last.
    node->previous = at->previous;
    node->next = at;
    at->previous->next = node;
    at->previous = node;
    list->count++;
    list->changed = 1;
}

// Takes a node of the list out, keeping the "tail null below 2 items" rule.
void unlink(LinkedList* list, LinkedListNode* node) {
    if (node->previous != nullptr) {
        node->previous->next = node->next;
    } else {
        list->head = node->next;
    }
    if (node->next != nullptr) {
        node->next->previous = node->previous;
    } else if (node != list->head && list->tail == node) {
        list->tail = node->previous;
    }
    list->count--;
    // With A and B in the list, unlinking A leaves B as both head and tail; clearing tail restores
    // the one-item state that linkFirst and linkLast expect.
    if (list->count < 2) list->tail = nullptr;
    list->changed = 1;
    node->previous = nullptr;
    node->next = nullptr;
}

void* removeNode(LinkedList* list, LinkedListNode* node) {
    unlink(list, node);
    void* item = node->item;
    WAllocator_Free(node);
    return item;
}

LinkedListNode* nodeAt(LinkedList* list, i32 index) {
    if (index < 0 || index >= list->count) return nullptr;
    LinkedListNode* n = list->head;
    for (i32 i = 0; i < index && n != nullptr; i++) n = n->next;
    return n;
}

}  // namespace

// Must run before any other call on the list. It frees nothing, so nodes still linked would be
// lost.
int LinkedList_Initialize(LinkedList* list) {
    if (list == nullptr) return -1;
    list->head = nullptr;
    list->tail = nullptr;
    list->count = 0;
    list->changed = 0;
    return 0;
}

LinkedListNode* LinkedList_Create(void* item) {
    auto* node = static_cast<LinkedListNode*>(WAllocator_Alloc(sizeof(LinkedListNode)));
    if (node == nullptr) return nullptr;
    node->item = item;
    node->previous = nullptr;
    node->next = nullptr;
    return node;
}

int LinkedList_AddFirst(LinkedList* list, void* item) {
    if (list == nullptr) return -1;
    LinkedListNode* node = LinkedList_Create(item);
    if (node == nullptr) return -1;
    linkFirst(list, node);
    return 0;
}

int LinkedList_AddLast(LinkedList* list, void* item) {
    if (list == nullptr) return -1;
    LinkedListNode* node = LinkedList_Create(item);
    if (node == nullptr) return -1;
    linkLast(list, node);
    return 0;
}

// With three items, index 1 or 2 inserts before that node, 3 appends, 4 gives -2 and -5 counts as
// 0. A null list or a failed allocation gives -1.
int LinkedList_Add(LinkedList* list, void* item, i32 index) {
    if (list == nullptr) return -1;
    if (index < 0) index = 0;
    if (index > list->count) return -2;
    if (index == 0) return LinkedList_AddFirst(list, item);
    if (index == list->count) return LinkedList_AddLast(list, item);
    return LinkedList_InsertBefore(list, nodeAt(list, index), item);
}

// node must belong to list: only null is turned away, and a node of another list would leave this
// list's count wrong.
int LinkedList_InsertBefore(LinkedList* list, LinkedListNode* node, void* item) {
    if (list == nullptr || node == nullptr) return -2;
    LinkedListNode* fresh = LinkedList_Create(item);
    if (fresh == nullptr) return -1;
    linkBefore(list, node, fresh);
    return 0;
}

// Null can mean an empty list or a stored null item; LinkedList_GetFirstNode tells them apart.
void* LinkedList_GetFirst(LinkedList* list) {
    if (list == nullptr || list->head == nullptr) return nullptr;
    return list->head->item;
}

void* LinkedList_GetLast(LinkedList* list) {
    if (list == nullptr || list->head == nullptr) return nullptr;
    return lastNode(list)->item;
}

LinkedListNode* LinkedList_GetFirstNode(LinkedList* list) {
    return list == nullptr ? nullptr : list->head;
}

LinkedListNode* LinkedList_GetLastNode(LinkedList* list) {
    return list == nullptr ? nullptr : lastNode(list);
}

void* LinkedList_Get(LinkedList* list, i32 index) {
    if (list == nullptr) return nullptr;
    LinkedListNode* n = nodeAt(list, index);
    return n == nullptr ? nullptr : n->item;
}

i32 LinkedList_IndexOf(LinkedList* list, void* item) {
    if (list == nullptr) return -1;
    i32 i = 0;
    for (LinkedListNode* n = list->head; n != nullptr; n = n->next, i++) {
        if (n->item == item) return i;
    }
    return -1;
}

void* LinkedList_RemoveFirst(LinkedList* list) {
    if (list == nullptr || list->head == nullptr) return nullptr;
    return removeNode(list, list->head);
}

void* LinkedList_RemoveLast(LinkedList* list) {
    if (list == nullptr || list->head == nullptr) return nullptr;
    return removeNode(list, lastNode(list));
}

void* LinkedList_RemoveAt(LinkedList* list, i32 index) {
    if (list == nullptr) return nullptr;
    LinkedListNode* n = nodeAt(list, index);
    return n == nullptr ? nullptr : removeNode(list, n);
}

void* LinkedList_Remove(LinkedList* list, void* item) {
    if (list == nullptr) return nullptr;
    LinkedListNode* n = nodeOf(list, item);
    return n == nullptr ? nullptr : removeNode(list, n);
}

// Moving relinks the existing node: nothing is allocated, so a move cannot fail
// and node pointers held elsewhere stay valid.
int LinkedList_MoveToStart(LinkedList* list, void* item) {
    if (list == nullptr) return 1;
    LinkedListNode* n = nodeOf(list, item);
    if (n == nullptr) return 1;
    // A node already at the head is relinked too, so changed is set though the order stays. Moving
    // B in A, B: unlink leaves A alone with tail null, then linkFirst makes A the tail and B the
    // head.
    unlink(list, n);
    linkFirst(list, n);
    return 0;
}

int LinkedList_MoveToEnd(LinkedList* list, void* item) {
    if (list == nullptr) return 1;
    LinkedListNode* n = nodeOf(list, item);
    if (n == nullptr) return 1;
    // A node that is already last stays put, and unlike in LinkedList_MoveToStart changed is not
    // set.
    if (n == lastNode(list)) return 0;
    unlink(list, n);
    linkLast(list, n);
    return 0;
}

// unlink corrects count and tail at each step, so the loop ends with count 0 and both ends null.
void LinkedList_Clear(LinkedList* list) {
    if (list == nullptr) return;
    while (list->head != nullptr) removeNode(list, list->head);
}

void LinkedList_Dispose(LinkedList* list) {
    if (list == nullptr) return;
    // Clearing comes first because LinkedList_Initialize only forgets the nodes; that call then
    // resets changed, which the removals set. The list struct is not freed and can be filled
    // again.
    LinkedList_Clear(list);
    LinkedList_Initialize(list);
}
