// A pseudo-terminal pair standing in for a serial line: the code under test opens the
// slave's path, the test (or benchmark) reads and writes the master, raw and
// non-blocking.
#pragma once
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "VanuCore/Libs/Types.h"

struct PtyPair {
    int master = -1, slave = -1;
    std::string path;  // the slave's; empty when no pair could be made
    PtyPair() {
        char name[128];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
        path = name;
        termios t{};
        tcgetattr(master, &t);
        cfmakeraw(&t);
        tcsetattr(master, TCSANOW, &t);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
    }
    ~PtyPair() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;
    // Everything waiting on the master, appended to into (null: dropped); the count.
    size_t Drain(std::vector<u8>* into = nullptr) {
        u8 b[8192];
        size_t total = 0;
        ssize_t n;
        while ((n = read(master, b, sizeof(b))) > 0) {
            if (into != nullptr) into->insert(into->end(), b, b + n);
            total += static_cast<size_t>(n);
        }
        return total;
    }
    bool Send(const std::vector<u8>& bytes) {
        return write(master, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
};

