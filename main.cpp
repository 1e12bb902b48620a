// Entry point: the foreground loop with its console keys, or the supervised daemon.
#include <cstdio>
#include <cstdlib>

#include "Args.h"
#include "Console.h"
#include "Daemon.h"
#include "Program.h"
#include "VanuController.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/core/wrintf.h"

namespace {

[[noreturn]] void RunDaemon(char** argv) {
    DaemonConfig config = {};
    config.name = "VanuCore";
    config.Init = [](void* a) { VanuController_Init(a); };
    config.Work = VanuController_DaemonWork;
    config.Dispose = VanuController_Dispose;
    const int rc = Daemon_Init(&config);
    if (rc < 0) {
        wrintf("Daemon_Init: Failed to initialize daemon\r\n");
        exit(1);
    }
    Daemon_Dispose();
    if (rc == 1) {
        // The new program starts as this one was started: nothing ignored or blocked.
        Daemon_ResetSignals();
        const int status = Program_Reexecute(argv);
        Args_Dispose();
        exit(status);
    }
    if (rc == 2) {
        wrintf("Daemon requested a clean shutdown, exiting\r\n");
        exit(0);
    }
    Args_Dispose();
    exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    Args_Init(argc, argv);

    if (Args_Exist("daemon")) RunDaemon(argv);

    VanuController_Init(nullptr);
    // After the start-up: handlers it installs over default actions are chained, not hidden.
    Console_Open();
    wrintf("VanuController running in the foreground (q: quit, c: clear, s: task statistics)\r\n");

    bool lastPass = false;
    while (!lastPass) {
        VanuCore_Work();
        if (g_VanuCore.restartFlag == 1) {
            wrintf("Rebooting...\r\n");
            lastPass = true;
        }
        // Keys once a cycle, after its sleep: a poll per pass would cost a system call
        // per task.
        if (StateMachineWorker_CycleEnded() && kbhit()) {
            const int c = Console_ReadKey() & 0xFF;
            if (c == 'q') break;
            if (c == 'c') {
                if (system("clear") != 0) wrintf("main: clear failed\r\n");
            } else if (c == 's') {
                StateMachineWorker_ToggleStats();
            }
        }
    }

    // Before a re-execution too: the new program must find the terminal as it was.
    Console_Close();
    const int restart = g_VanuCore.restartFlag;
    VanuController_Dispose(nullptr);
    if (restart != 0) {
        wrintf("Rebooting now...\r\n");
        const int status = Program_Reexecute(argv);
        Args_Dispose();
        return status;
    }
    Args_Dispose();
    return 0;
}
