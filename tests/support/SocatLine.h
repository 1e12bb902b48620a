// socat joins two pseudo-terminals and names them by links in the working
// folder: stopping it makes the device vanish, starting it again brings it back
// under the same name, as a USB adapter that is pulled and plugged in again.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

struct SocatLine {
    pid_t pid = -1;
    std::string device = "ttyBoard";  // the port's side
    std::string peer = "ttyPeer";     // the test's side
    bool Start() {
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            const std::string a = "pty,raw,echo=0,link=" + device;
            const std::string b = "pty,raw,echo=0,link=" + peer;
            execlp("socat", "socat", a.c_str(), b.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 400; i++) {
            if (access(device.c_str(), F_OK) == 0 && access(peer.c_str(), F_OK) == 0) return true;
            usleep(5000);
        }
        return false;
    }
    void Stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~SocatLine() { Stop(); }
};
