// Linked only into VanuController_idle, the program as it is with --wrap of its core
// start-up: after the core is up, idle ordinary tasks are added until there are
// VANU_IDLE_TASKS of them (the count the full system has), so that the idle cost of
// the loop can be measured with many tasks (scripts/measure-idle.sh).
#include <cstdio>
#include <cstdlib>

#include "VanuCore/Libs/Types.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/wrintf.h"

extern "C" int __real__Z13VanuCore_InitPKh(const u8* mac);

namespace {

void Idle(StateMachineTask*, u64) {}

}  // namespace

extern "C" int __wrap__Z13VanuCore_InitPKh(const u8* mac) {
    const int rc = __real__Z13VanuCore_InitPKh(mac);
    const char* text = getenv("VANU_IDLE_TASKS");
    const long wanted = text != nullptr ? strtol(text, nullptr, 10) : 0;
    long added = 0;
    while (g_StateMachineWorker.tasks.count < wanted && added < 10000) {
        if (StateMachineWorker_CreateTask(nullptr, Idle, "Idle") == nullptr) break;
        added++;
    }
    wrintf("VanuController_idle: %ld idle tasks added, %i ordinary tasks\r\n", added,
           (int)g_StateMachineWorker.tasks.count);
    return rc;
}
