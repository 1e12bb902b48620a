// A working folder on a real file system for the benchmarks that measure what
// reaches storage, and the process's write_bytes count.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "VanuCore/Libs/Types.h"

// A folder under the working folder (a real file system, unlike a tmpfs /tmp; or
// $VANU_BENCH_DIR) that the benchmark works in, with the log silenced meanwhile.
class WorkFolder {
public:
    // base: where the folder is made unless $VANU_BENCH_DIR names a place.
    explicit WorkFolder(const char* base = ".") {
        fflush(stdout);
        savedStdout_ = dup(1);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, 1);
        close(null);
        const char* env = getenv("VANU_BENCH_DIR");
        std::string pattern = std::string(env != nullptr ? env : base) + "/bench-XXXXXX";
        std::vector<char> path(pattern.begin(), pattern.end());
        path.push_back(0);
        if (mkdtemp(path.data()) == nullptr) abort();
        folder_ = std::filesystem::absolute(path.data()).string();
        previous_ = std::filesystem::current_path().string();
        std::filesystem::current_path(folder_);
    }
    ~WorkFolder() {
        std::filesystem::current_path(previous_);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        fflush(stdout);
        dup2(savedStdout_, 1);
        close(savedStdout_);
    }

private:
    int savedStdout_ = -1;
    std::string folder_;
    std::string previous_;
};

inline u64 StorageWriteBytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    u64 value = 0;
    while (io >> key >> value) {
        if (key == "write_bytes:") return value;
    }
    return 0;
}

