#include "Program.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "VanuCore/core/wrintf.h"

int Program_Reexecute(char** argv) {
    fflush(stdout);
    // A bare name was found through PATH, not in the working folder: the running
    // program's own file is the one to start again.
    if (argv != nullptr && argv[0] != nullptr) execv(strchr(argv[0], '/') != nullptr ? argv[0] : "/proc/self/exe", argv);
    wrintf("execv failed, falling back to exit\r\n");
    // A restart that did not happen is a failure, not a clean end.
    return 1;
}
