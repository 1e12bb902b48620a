/*
 * Keeps the process-wide set of buses and gives each of them its share of work from one task.
 * Buses are found by name and created on demand, and the list in the global handler owns them; the
 * main bus pointer only refers to one of its entries. BridgeHandler_Initialize has to succeed
 * before the other functions have any effect, since without the global they report nothing found,
 * fail or return at once.
 */
#include "VanuCore/com/BridgeHandler.h"

#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/wrintf.h"

BridgeHandler* g_BusHandler = nullptr;

namespace {

// Each bus is taken off the list before it is disposed of, so the list never holds a freed one.
// The main bus goes the same way, hence the pointer is cleared at the end.
void ReleaseBuses(BridgeHandler* handler) {
    for (;;) {
        auto* bus = static_cast<Bridge*>(LinkedList_RemoveFirst(&handler->buses));
        if (bus == nullptr) break;
        Bridge_DisposePtr(&bus);
    }
    handler->mainBus = nullptr;
}

}  // namespace

int BridgeHandler_Initialize() {
    if (g_BusHandler != nullptr) return 1;
    auto* handler = static_cast<BridgeHandler*>(WAllocator_Alloc(sizeof(BridgeHandler)));
    if (handler == nullptr) return -1;
    memset(handler, 0, sizeof(*handler));
    ComValue_SetString(&handler->name, "MainBus", 0);
    LinkedList_Initialize(&handler->buses);
    // Set before the steps below, because bus creation works through the global, and so does the
    // cleanup when a step fails.
    g_BusHandler = handler;
    handler->task = StateMachineWorker_CreateTask(handler, BridgeHandler_TaskWork, "BridgeHandler", "");
    if (handler->task == nullptr) {
        wrintf("BridgeHandler_Initialize: StateMachineWorker_CreateTask failed\r\n");
        BridgeHandler_Dispose();
        return -2;
    }
    // Callers use the main bus without checking it: without one the handler is no use.
    if (BridgeHandler_GetOrCreateBus(&handler->name, &handler->mainBus) < 0) {
        wrintf("BridgeHandler_Initialize: no main bus\r\n");
        BridgeHandler_Dispose();
        return -3;
    }
    return 0;
}

int BridgeHandler_GetBus(const ComValue* name, Bridge** out) {
    if (g_BusHandler == nullptr || name == nullptr) return 1;
    for (LinkedListNode* n = g_BusHandler->buses.head; n != nullptr; n = n->next) {
        auto* bus = static_cast<Bridge*>(n->item);
        if (ComValue_Compare(&bus->name, name) == 0) {
            if (out != nullptr) *out = bus;
            return 0;
        }
    }
    return 1;
}

// Returns 1 for a bus that was already there, so callers must test for a negative result and not
// for nonzero.
int BridgeHandler_GetOrCreateBus(const ComValue* name, Bridge** out) {
    if (g_BusHandler == nullptr) return -1;
    Bridge* bus = nullptr;
    if (BridgeHandler_GetBus(name, &bus) == 0) {
        if (out != nullptr) *out = bus;
        return 1;
    }
    if (Bridge_InitializePtr(name, &bus) != 0) return -1;
    if (LinkedList_AddLast(&g_BusHandler->buses, bus) != 0) {
        wrintf("FAILED7!\r\n");
        Bridge_DisposePtr(&bus);
        return -2;
    }
    if (out != nullptr) *out = bus;
    return 0;
}

void BridgeHandler_DestroyBus(Bridge* bus) {
    if (g_BusHandler == nullptr || bus == nullptr) return;
    // Disposes only of a bus that was still in the list, so a pointer the handler does not own is
    // left alone.
    if (LinkedList_Remove(&g_BusHandler->buses, bus) == nullptr) return;
    if (g_BusHandler->mainBus == bus) g_BusHandler->mainBus = nullptr;
    Bridge_DisposePtr(&bus);
}

LinkedList* BridgeHandler_GetList() { return g_BusHandler != nullptr ? &g_BusHandler->buses : nullptr; }

void BridgeHandler_Work(u64 nowMS) {
    if (g_BusHandler == nullptr) return;
    LinkedListNode* next = nullptr;
    for (LinkedListNode* n = g_BusHandler->buses.head; n != nullptr; n = next) {
        // Read ahead, so that a bus destroyed during its own work step does not break the walk.
        next = n->next;
        Bridge_Work(static_cast<Bridge*>(n->item), nowMS);
    }
}

void BridgeHandler_TaskWork(StateMachineTask* task, u64 nowMS) {
    (void)task;
    BridgeHandler_Work(nowMS);
}

// Also used on a half-built handler, which is why the task may be null. The global is cleared
// last, and a second call finds it null and returns 0.
int BridgeHandler_Dispose() {
    BridgeHandler* handler = g_BusHandler;
    if (handler == nullptr) return 0;
    ReleaseBuses(handler);
    if (handler->task != nullptr) StateMachineWorker_DeleteTask(handler->task);
    handler->task = nullptr;
    LinkedList_Dispose(&handler->buses);
    WAllocator_Free(handler);
    g_BusHandler = nullptr;
    return 0;
}
