#include "Program.h"

#include <unistd.h>

#include <cstdio>

#include "VanuCore/core/wrintf.h"

int Program_Reexecute(char** argv) {
    fflush(stdout);
    if (argv != nullptr && argv[0] != nullptr) execv(argv[0], argv);
    wrintf("execv failed, falling back to exit\r\n");
    // A restart that did not happen is a failure, not a clean end.
    return 1;
}
