// Test peers for the HTTP modules on loopback: a scripted raw server in a thread of
// its own, an nginx started on a high port, and a test CA made with openssl.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

// A loopback stream socket bound to a port of the system's choosing, with
// SO_REUSEADDR when reuse: the descriptor, its port in *port.
inline int BindLoopback(bool reuse, u16* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (reuse) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    *port = ntohs(a.sin_port);
    return fd;
}

// A free loopback port at the time of asking.
inline u16 FreeLoopbackPort() {
    u16 port = 0;
    close(BindLoopback(false, &port));
    return port;
}

inline bool PortAccepts(u16 port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// A listening loopback socket on a port of the system's choosing: the descriptor, its port in *port.
inline int ListenLoopback(int backlog, u16* port) {
    const int fd = BindLoopback(true, port);
    ::listen(fd, backlog);
    return fd;
}

// Serves one scripted reply per connection, in order: reads the request head (and a
// body of its Content-Length), writes the reply, then closes, or with stall keeps
// the connection open without answering until stopped.
class ScriptedServer {
public:
    struct Reply {
        std::string bytes;
        bool close = true;
        bool stall = false;  // answer nothing
    };
    explicit ScriptedServer(std::vector<Reply> replies) : replies_(std::move(replies)) {
        listen_ = ListenLoopback(8, &port_);
        thread_ = std::thread([this] { Serve(); });
    }
    ~ScriptedServer() {
        stop_ = true;
        shutdown(listen_, SHUT_RDWR);
        thread_.join();
        close(listen_);
    }
    u16 port() const { return port_; }
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    void Serve() {
        for (const Reply& reply : replies_) {
            int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            timeval tv{0, 100000};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            std::string request;
            char buffer[4096];
            size_t want = std::string::npos;
            while (!stop_) {
                const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
                if (n == 0) break;
                if (n > 0) request.append(buffer, static_cast<size_t>(n));
                const size_t end = request.find("\r\n\r\n");
                if (end != std::string::npos && want == std::string::npos) {
                    want = end + 4;
                    const size_t cl = request.find("Content-Length: ");
                    if (cl != std::string::npos && cl < end) want += std::stoul(request.substr(cl + 16));
                }
                if (want != std::string::npos && request.size() >= want) break;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
            }
            if (!reply.stall) send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
            if (reply.stall || !reply.close) {
                held_.push_back(fd);  // open until the server ends
            } else {
                close(fd);
            }
        }
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (int fd : held_) close(fd);
    }
    std::vector<int> held_;
    std::vector<Reply> replies_;
    std::vector<std::string> requests_;
    std::mutex mutex_;
    int listen_ = -1;
    u16 port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The shell command that makes a test CA (ca.pem) and a server certificate for
// "localhost" signed by it (server.pem, server.key) in folder.
inline std::string TestCACommand(const std::string& folder) {
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    return "cd '" + folder + "' && printf 'subjectAltName=DNS:localhost\\n' > ext.cnf && "
           "openssl req -x509" + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=VanuTestCA 2>/dev/null && "
           "openssl req" + ec + " -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null && "
           "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
           "-extfile ext.cnf 2>/dev/null";
}

// A test CA and a server certificate for "localhost" signed by it, in folder.
inline bool MakeTestCA(const std::string& folder) {
    return RunCommand(TestCACommand(folder) + " && echo ok") == "ok\n";
}

// nginx in the foreground as a child, serving folder/www on a plain and a TLS port;
// directives go into both server blocks.
class NginxPeer {
public:
    bool Start(const std::string& folder, const std::string& directives = "") {
        folder_ = folder;
        port_ = FreeLoopbackPort();
        tlsPort_ = FreeLoopbackPort();
        RunCommand("mkdir -p '" + folder + "/www'");
        const std::string conf =
            std::string(getuid() == 0 ? "user root;\n" : "") +  // workers must read the private temp folder
            "worker_processes 1;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
            "  client_body_temp_path " + folder + "/body;\n  proxy_temp_path " + folder + "/proxy;\n"
            "  fastcgi_temp_path " + folder + "/fcgi;\n  uwsgi_temp_path " + folder + "/uwsgi;\n"
            "  scgi_temp_path " + folder + "/scgi;\n"
            "  server { listen 127.0.0.1:" + std::to_string(port_) + "; root " + folder + "/www;\n" + directives +
            "  }\n"
            "  server { listen 127.0.0.1:" + std::to_string(tlsPort_) + " ssl; server_name localhost;\n"
            "    ssl_certificate " + folder + "/server.pem; ssl_certificate_key " + folder + "/server.key;\n"
            "    root " + folder + "/www;\n" + directives + "  }\n}\n";
        if (!WriteWholeFile(folder + "/nginx.conf", conf)) return false;
        pid_ = fork();
        if (pid_ == 0) {
            const std::string globals = "daemon off; pid " + folder + "/nginx.pid; error_log stderr;";
            execlp("nginx", "nginx", "-p", folder.c_str(), "-c", (folder + "/nginx.conf").c_str(), "-g",
                   globals.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            if (PortAccepts(port_) && PortAccepts(tlsPort_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    ~NginxPeer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    u16 port() const { return port_; }
    u16 tlsPort() const { return tlsPort_; }

private:
    std::string folder_;
    pid_t pid_ = -1;
    u16 port_ = 0;
    u16 tlsPort_ = 0;
};
