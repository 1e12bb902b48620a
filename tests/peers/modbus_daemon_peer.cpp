// A scripted stand-in for the Modbus daemon program, for the supervision tests: takes
// the daemon's command line, listens on the socket path given last, and after the
// controller connects writes the frames of VANU_MODBUS_PEER_SEND (hex, chunks split at
// '|', 30 ms apart). VANU_MODBUS_PEER_MODE: "serve" (default), "nosocket" (never
// listens), "exit" (ends at once with VANU_MODBUS_PEER_EXIT), "ignoreterm" (serves
// with SIGTERM ignored). VANU_MODBUS_PEER_RECORD names a file that gets argv and the
// bytes received, as hex lines.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* g_path = nullptr;

void onTerm(int) {
    if (g_path != nullptr) unlink(g_path);
    _exit(0);
}

std::string env(const char* name) {
    const char* v = getenv(name);
    return v != nullptr ? v : "";
}

void record(const std::string& line) {
    std::string path = env("VANU_MODBUS_PEER_RECORD");
    if (path.empty()) return;
    FILE* f = fopen(path.c_str(), "a");
    if (f == nullptr) return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
    std::string args;
    for (int i = 0; i < argc; i++) args += std::string(i ? " " : "") + argv[i];
    record("argv " + args);
    std::string mode = env("VANU_MODBUS_PEER_MODE");
    if (mode == "exit") return atoi(env("VANU_MODBUS_PEER_EXIT").c_str());
    if (mode == "ignoreterm") signal(SIGTERM, SIG_IGN);
    else signal(SIGTERM, onTerm);
    if (mode == "nosocket") {
        for (;;) pause();
    }
    g_path = argv[argc - 1];
    umask(077);
    unlink(g_path);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, g_path, sizeof(address.sun_path) - 1);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 1) != 0)
        return 3;
    int s = accept(listener, nullptr, nullptr);
    if (s < 0) return 4;
    std::string send = env("VANU_MODBUS_PEER_SEND");
    size_t at = 0;
    while (at <= send.size() && !send.empty()) {
        size_t bar = send.find('|', at);
        std::string chunk = send.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
        std::string bytes;
        for (size_t i = 0; i + 1 < chunk.size(); i += 2) bytes += static_cast<char>(strtol(chunk.substr(i, 2).c_str(), nullptr, 16));
        if (!bytes.empty() && write(s, bytes.data(), bytes.size()) < 0) return 5;
        usleep(30000);
        if (bar == std::string::npos) break;
        at = bar + 1;
    }
    record("sent");
    char buffer[4096];
    for (;;) {
        ssize_t n = read(s, buffer, sizeof(buffer));
        if (n <= 0) break;
        std::string hex;
        char two[3];
        for (ssize_t i = 0; i < n; i++) {
            snprintf(two, sizeof(two), "%02x", static_cast<unsigned char>(buffer[i]));
            hex += two;
        }
        record("recv " + hex);
    }
    unlink(g_path);
    return 0;
}
