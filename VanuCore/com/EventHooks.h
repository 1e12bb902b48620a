// EventHooks: the observer list of a session. Modules hook a callback onto it
// and are told of the owner's events; raising an event returns the largest
// result of the hooks that listened, never below 0.
#pragma once
#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"

struct EventHooks;
struct EventHook;

typedef int (*EventHookCallback)(EventHooks* hooks, int eventId, EventHook* hook, void* data);

// A hook with this id is called for every event.
inline constexpr int EventHooks_AllEvents = 0x7fffffff;

struct EventHook {
    int eventId;                 // the event listened to, or EventHooks_AllEvents
    void* context;               // the hooking module's record
    EventHookCallback callback;
};

// Embedded by value in its owner.
struct EventHooks {
    LinkedList hooks;  // EventHook*, in the order they were added; the list frees them
    void* owner;       // the object that raises the events
};

int EventHooks_Initialize(EventHooks* hooks, void* owner);  // 0
// Null when no memory is left (nothing added). The hook belongs to the list.
EventHook* EventHooks_HookEvent(EventHooks* hooks, int eventId, void* context, EventHookCallback callback);
EventHook* EventHooks_Hook(EventHooks* hooks, void* context, EventHookCallback callback);
// Unlinks and frees the hook; may be called from inside the hook's own callback. 0,
// or 1 when the hook is not in the list (nothing freed).
int EventHooks_Unhook(EventHooks* hooks, EventHook* hook);
// Calls every hook listening to eventId in list order: the largest result, at least 0.
int EventHooks_NewEvent(EventHooks* hooks, int eventId, void* data);
// Unlinks and frees every hook, then releases the list.
void EventHooks_Dispose(EventHooks* hooks);
