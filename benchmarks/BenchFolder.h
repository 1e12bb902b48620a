// A fresh working folder for one benchmark run: entered on creation, left and
// removed on destruction. ok is false when it could not be made or entered.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

struct BenchFolder {
    explicit BenchFolder(const char* name) {
        std::string pattern = std::string("/tmp/vanu-") + name + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) return;
        path = pattern;
        previous = std::filesystem::current_path().string();
        ok = chdir(path.c_str()) == 0;
    }
    ~BenchFolder() {
        if (path.empty()) return;
        if (ok && chdir(previous.c_str()) != 0) return;
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;
    std::string path;
    std::string previous;
    bool ok = false;
};
