// Helpers for the TLS tests with real peers: a test PKI made with the openssl
// command, free loopback ports, and peer programs run in the background.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace tlskit {

using Clock = std::chrono::steady_clock;

inline bool Openssl(const std::string& arguments) {
    int status = -1;
    RunCommand("openssl " + arguments + " >/dev/null 2>&1", &status);
    return status == 0;
}

// A key (EC P-256) and a certificate for name signed by the CA caName (caName empty:
// a self-signed CA named name), in dir as name.key / name.crt.
inline bool MakeCertificate(const std::string& dir, const std::string& name, const std::string& dns,
                            const std::string& caName) {
    const std::string key = dir + "/" + name + ".key";
    const std::string crt = dir + "/" + name + ".crt";
    if (!Openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out " + key)) return false;
    if (caName.empty()) {
        return Openssl("req -x509 -new -key " + key + " -out " + crt + " -days 2 -subj /CN=" + name +
                       " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign");
    }
    const std::string csr = dir + "/" + name + ".csr";
    const std::string ext = dir + "/" + name + ".ext";
    if (!WriteWholeFile(ext, "basicConstraints=CA:FALSE\nsubjectAltName=DNS:" + dns +
                                 "\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"))
        return false;
    if (!Openssl("req -new -key " + key + " -out " + csr + " -subj /CN=" + dns)) return false;
    return Openssl("x509 -req -in " + csr + " -CA " + dir + "/" + caName + ".crt -CAkey " + dir + "/" +
                   caName + ".key -CAcreateserial -out " + crt + " -days 2 -extfile " + ext);
}

// ca (trusted by the tests), server (localhost by ca), other (another name by ca),
// rogueca and rogue (localhost by rogueca).
inline bool MakeTestPKI(const std::string& dir) {
    return MakeCertificate(dir, "ca", "", "") && MakeCertificate(dir, "server", "localhost", "ca") &&
           MakeCertificate(dir, "other", "other.example", "ca") &&
           MakeCertificate(dir, "rogueca", "", "") && MakeCertificate(dir, "rogue", "localhost", "rogueca");
}

// A loopback port nobody listens on at the moment of asking.
inline u16 FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t n = sizeof(a);
    u16 port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

// A blocking loopback TCP connection from the test's side; -1 when refused.
inline int ConnectLoopback(u16 port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

inline bool WaitListening(u16 port, std::chrono::milliseconds limit = std::chrono::milliseconds(8000)) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        int fd = ConnectLoopback(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A program run in the background; its standard input stays open (an open pipe)
// until Stop, its output goes to outputPath (or /dev/null). Stopped when it dies.
class Peer {
public:
    Peer() = default;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() { Stop(); }

    bool Start(const std::vector<std::string>& argv, const std::string& input = "",
               const std::string& outputPath = "/dev/null") {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            dup2(fds[0], 0);
            int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(fds[0]);
        input_ = fds[1];
        if (!input.empty() && write(input_, input.data(), input.size()) < 0) return false;
        return true;
    }
    void CloseInput() {
        if (input_ >= 0) close(input_);
        input_ = -1;
    }
    // The exit status once it ended, -1 while it runs; -2 killed by a signal.
    int Poll() {
        if (pid_ <= 0) return status_;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -2;
        }
        return pid_ > 0 ? -1 : status_;
    }
    void Stop() {
        CloseInput();
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st = 0;
            waitpid(pid_, &st, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int status_ = -1;
};

// The generated PKI for a whole test suite, in a temporary folder.
struct PKI {
    std::string dir;
    bool ok = false;
    void Make() {
        char pattern[] = "/tmp/vanu-tls-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir = pattern;
        ok = MakeTestPKI(dir);
    }
    void Remove() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    std::string Path(const std::string& file) const { return dir + "/" + file; }
};

// True when the peer has closed its side of a connected socket (checked without waiting).
inline bool PeerClosedSocket(int fd) {
    char b;
    return recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

inline bool CloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
inline bool NonBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

}  // namespace tlskit
