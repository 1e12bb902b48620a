// What the logic benchmarks read of their own process: heap bytes in use, resident
// memory, and a silenced standard output while applications are built.
#pragma once
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

inline size_t HeapInUse() { return mallinfo2().uordblks; }

inline double ResidentKB() {
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    double kb = 0;
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (strncmp(line, "VmRSS:", 6) == 0) kb = strtod(line + 6, nullptr);
    }
    fclose(f);
    return kb;
}

// Standard output goes to /dev/null while one lives.
struct QuietLog {
    QuietLog() {
        fflush(stdout);
        saved = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietLog() {
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
    QuietLog(const QuietLog&) = delete;
    QuietLog& operator=(const QuietLog&) = delete;
    int saved;
};
