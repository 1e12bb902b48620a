// BridgeHandler: the global holder of the buses. Creates the main bus "MainBus"
// and runs every bus from its task "BridgeHandler".
#pragma once
#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/com/Bridge.h"
#include "VanuCore/values/ComValue.h"

struct StateMachineTask;

struct BridgeHandler {
    ComValue name;            // STRING "MainBus"
    Bridge* mainBus;
    StateMachineTask* task;   // "BridgeHandler"
    LinkedList buses;         // Bridge*, creation order, owned
};

extern BridgeHandler* g_BusHandler;

// 0 created; 1 already there; -1 out of memory, -2 no task, -3 no main bus.
int  BridgeHandler_Initialize();
int  BridgeHandler_GetBus(const ComValue* name, Bridge** out);          // 0 found, 1 none
int  BridgeHandler_GetOrCreateBus(const ComValue* name, Bridge** out);  // 0 created, 1 existing, -1, -2
void BridgeHandler_DestroyBus(Bridge* bus);
LinkedList* BridgeHandler_GetList();
void BridgeHandler_Work(u64 nowMS);
void BridgeHandler_TaskWork(StateMachineTask* task, u64 nowMS);
int  BridgeHandler_Dispose();
