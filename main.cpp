// Entry point: the foreground loop with its console keys.
#include <cstdio>
#include <cstdlib>

#include "Args.h"
#include "Console.h"
#include "Program.h"
#include "VanuCore/core/Scheduler.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/wrintf.h"

namespace {

// Until the core exists, the entry point brings up the worker and the timers itself.
int StartRuntime() {
    if (StateMachineWorker_Initialize() != 0) {
        wrintf("main: StateMachineWorker_Initialize failed\r\n");
        return -1;
    }
    int rc = Scheduler_Initialize();
    if (rc < 0) {
        wrintf("main: Scheduler_Initialize failed: %i\r\n", rc);
        return -2;
    }
    StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
    wrintf("VanuController running in the foreground (q: quit, c: clear, s: task statistics)\r\n");
    return 0;
}

void StopRuntime() {
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
}

}  // namespace

int main(int argc, char** argv) {
    Args_Init(argc, argv);

    if (Args_Exist("daemon")) {
        wrintf("Daemon_Init: Failed to initialize daemon\r\n");
        wrintf("main: daemon mode is not available in this build\r\n");
        Args_Dispose();
        return 1;
    }

    if (StartRuntime() != 0) {
        Args_Dispose();
        return 1;
    }

    // No module requests a restart yet; the core's restart flag is read here once it exists.
    const int restartFlag = 0;
    bool lastPass = false;
    while (!lastPass) {
        StateMachineWorker_Work(nullptr);
        if (restartFlag == 1) {
            wrintf("Rebooting...\r\n");
            lastPass = true;
        }
        if (kbhit()) {
            const int c = getchar() & 0xFF;
            if (c == 'q') break;
            if (c == 'c') {
                if (system("clear") != 0) wrintf("main: clear failed\r\n");
            } else if (c == 's') {
                StateMachineWorker_ToggleStats();
            }
        }
    }

    const int restart = restartFlag;
    StopRuntime();
    if (restart != 0) {
        wrintf("Rebooting now...\r\n");
        const int status = Program_Reexecute(argv);
        Args_Dispose();
        return status;
    }
    Args_Dispose();
    return 0;
}
