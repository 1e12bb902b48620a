/*
 * Keeps callbacks in a linked list and delivers events to them synchronously, in the order they
 * were hooked. Hooks are allocated and freed here, while the context they carry stays the hooking
 * module's; the returned pointer is the handle for unhooking.
 */
#include "VanuCore/com/EventHooks.h"

#include <vector>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"

namespace {

// Compares addresses without reading the hook, which may already be freed.
bool IsHooked(EventHooks* hooks, EventHook* hook) {
    for (LinkedListNode* n = hooks->hooks.head; n != nullptr; n = n->next)
        if (n->item == hook) return true;
    return false;
}

}  // namespace

int EventHooks_Initialize(EventHooks* hooks, void* owner) {
    if (hooks == nullptr) return -1;
    LinkedList_Initialize(&hooks->hooks);
    hooks->owner = owner;
    return 0;
}

EventHook* EventHooks_HookEvent(EventHooks* hooks, int eventId, void* context, EventHookCallback callback) {
    if (hooks == nullptr || callback == nullptr) return nullptr;
    auto* hook = static_cast<EventHook*>(WAllocator_Alloc(sizeof(EventHook)));
    if (hook == nullptr) {
        wrintf("EventHooks_HookEvent: out of memory\r\n");
        return nullptr;
    }
    hook->eventId = eventId;
    hook->context = context;
    hook->callback = callback;
    if (LinkedList_AddLast(&hooks->hooks, hook) != 0) {
        wrintf("EventHooks_HookEvent: LinkedList_AddLast failed\r\n");
        WAllocator_Free(hook);
        return nullptr;
    }
    return hook;
}

EventHook* EventHooks_Hook(EventHooks* hooks, void* context, EventHookCallback callback) {
    return EventHooks_HookEvent(hooks, EventHooks_AllEvents, context, callback);
}

int EventHooks_Unhook(EventHooks* hooks, EventHook* hook) {
    if (hooks == nullptr || hook == nullptr) return 1;
    // Only a hook of this list is freed: a stale or foreign pointer must not be.
    if (LinkedList_Remove(&hooks->hooks, hook) == nullptr) return 1;
    WAllocator_Free(hook);
    return 0;
}

int EventHooks_NewEvent(EventHooks* hooks, int eventId, void* data) {
    if (hooks == nullptr) return 0;
    // Callbacks may unhook themselves or others while the event is delivered, so
    // the delivery walks a copy and skips hooks that have left the list meanwhile.
    std::vector<EventHook*> pending;
    // Hooks added by a callback are not in the copy and hear of later events only.
    for (LinkedListNode* n = hooks->hooks.head; n != nullptr; n = n->next) {
        auto* hook = static_cast<EventHook*>(n->item);
        if (hook->eventId == eventId || hook->eventId == EventHooks_AllEvents) pending.push_back(hook);
    }
    int result = 0;
    for (size_t i = 0; i < pending.size(); i++) {
        EventHook* hook = pending[i];
        // Before the first callback nothing can have left the list, so the check starts with the
        // second. The hook is not touched after its callback, which may have freed it.
        if (i > 0 && !IsHooked(hooks, hook)) continue;
        int c = hook->callback(hooks, eventId, hook, data);
        // Results of -3, 2 and 1 give 2; negative ones alone give 0.
        if (c > result) result = c;
    }
    return result;
}

void EventHooks_Dispose(EventHooks* hooks) {
    if (hooks == nullptr) return;
    // Each node goes before its hook is freed, so the list never holds a freed pointer.
    while (hooks->hooks.head != nullptr) {
        void* hook = LinkedList_RemoveFirst(&hooks->hooks);
        WAllocator_Free(hook);
    }
    LinkedList_Dispose(&hooks->hooks);
}
