/*
 * Runs a helper program as a child process for each record and exchanges length-prefixed frames
 * with it over a Unix socket. An initializer fills the record, claims its socket path and creates
 * a worker task, whose passes step it through START, STARTED, CONNECTING and READY. A lost child
 * or socket goes through die, and after a back-off the record begins at START again. Received
 * bytes go through takeFrames to the owner's frame callback. Children being ended pass to one
 * reaper task shared by the records, so no call blocks until a child exits.
 */
#include "VanuCore/hardware/ModbusDaemon.h"

#include <spawn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/wrintf.h"

extern char** environ;

namespace {

// The pause after a spawn and between connect tries, which gives the child time to create its
// socket.
constexpr u64 kWaitMS = 500;
// This and the byte bound keep one busy child from holding up the worker; what is left over waits
// in the record's buffer or in the socket for the next pass.
constexpr int kMaxFramesPerPass = 64;
constexpr int kMaxBytesPerPass = 8192;
constexpr int kSendBuffer = 256 * 1024;

// Children being killed: SIGTERM went out, SIGKILL follows after the grace time unless
// waitpid collected them first. Collected with WNOHANG only, on later passes.
struct Reap {
    pid_t pid;
    u64 killAt;   // 0 until the reaper first sees it
    bool killed;
};

std::vector<Reap> g_reaps;
StateMachineTask* g_reaper = nullptr;
// Holds bare pointers, so a record must be disposed before its memory goes away.
std::vector<ModbusDaemon*> g_daemons;   // records holding a socket path

// A pointer alone does not prove that the task still exists, so it is also looked up in the
// worker's list.
bool reaperAlive() {
    return g_reaper != nullptr && LinkedList_IndexOf(&g_StateMachineWorker.tasks, g_reaper) >= 0;
}

// 1 collected (or not ours any more), 0 still there.
int collect(pid_t pid) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return 1;
    // ECHILD means that the process is not a child of ours to wait for, so keeping the entry would
    // be pointless.
    if (r < 0 && errno == ECHILD) return 1;
    return 0;
}

// Goes once over the pending children, then sleeps for the grace time. With a grace of 2000, a
// child first seen at 1000 gets SIGKILL on the first pass at or after 3000, unless it was
// collected before.
void reaperTask(StateMachineTask* task, u64 now) {
    for (size_t i = 0; i < g_reaps.size();) {
        Reap& r = g_reaps[i];
        if (collect(r.pid) == 1) {
            // The erase moves the next entry to index i, so i is not advanced, and r must not be
            // used after it.
            g_reaps.erase(g_reaps.begin() + static_cast<long>(i));
            continue;
        }
        if (r.killAt == 0) r.killAt = now + ModbusDaemon_KillGraceMS;
        if (!r.killed && now >= r.killAt) {
            // Still unreaped, so the pid is still our child: safe to signal.
            kill(r.pid, SIGKILL);
            r.killed = true;
        }
        i++;
    }
    if (g_reaps.empty()) {
        StateMachineWorker_DeleteTask(task);
        // The null makes the next handToReaper create a fresh task.
        g_reaper = nullptr;
        return;
    }
    StateMachineWorker_SuspendTask(task, ModbusDaemon_KillGraceMS);
}

void handToReaper(pid_t pid) {
    if (pid <= 0) return;
    // A child that has already exited is collected here and needs no signal. Signalling after the
    // collection could hit another process that got the same pid.
    if (collect(pid) == 1) return;
    kill(pid, SIGTERM);
    // No clock value is at hand here, so killAt stays 0 until the reaper's first look.
    g_reaps.push_back(Reap{pid, 0, false});
    if (!reaperAlive()) {
        g_reaper = StateMachineWorker_CreateTask(nullptr, reaperTask, "ModbusDaemon", "reaper");
        if (g_reaper == nullptr) wrintf("ModbusDaemon: Failed to create the reaper task\n");
    } else {
        // Wakes the sleeping reaper, so the new child's grace time does not begin only after the
        // rest of that sleep.
        StateMachineWorker_ResumeTask(g_reaper);
    }
}

bool copyText(char* field, size_t room, const char* text) {
    // A text as long as the field is refused too, because the closing zero needs a byte: a field
    // of 8 takes at most 7 characters. A refusal leaves the field unchanged.
    if (text == nullptr || strlen(text) >= room) return false;
    memcpy(field, text, strlen(text) + 1);
    return true;
}

// The host becomes part of a file name under /tmp, so a slash must not pass; the colon is let
// through for IPv6 addresses.
bool validHost(const char* host) {
    if (host == nullptr || host[0] == '\0') return false;
    for (const char* c = host; *c != '\0'; c++) {
        bool ok = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '.' ||
                  *c == ':' || *c == '-';
        if (!ok) return false;
    }
    return true;
}

// "/dev/ttyS0" gives "ttyS0"; a path without a slash is returned whole. The result points into the
// argument.
const char* lastPart(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

void taskCallback(StateMachineTask* task, u64 now) {
    auto* d = static_cast<ModbusDaemon*>(task->context);
    ModbusDaemon_Work(d, now);
}

// Wipes the record without closing what it holds, so one in use must be disposed before it is
// initialized again. The socket needs -1 because 0 is a valid descriptor.
void clearRecord(ModbusDaemon* d, int kind) {
    memset(d, 0, sizeof(*d));
    d->kind = kind;
    d->state = ModbusDaemonState_START;
    d->pid = -1;
    d->socket = -1;
    d->backoff = ModbusDaemon_FirstBackoffMS;
}

// The common tail of the four initializers: the socket path must be free, then the task.
int finish(ModbusDaemon* d, const char* program, ModbusDaemon_FrameCallback frameCallback,
           ModbusDaemon_ReadyCallback readyCallback, void* user, const char* socketPath) {
    d->frameCallback = frameCallback;
    d->readyCallback = readyCallback;
    d->user = user;
    if (!copyText(d->programPath, sizeof(d->programPath), program) ||
        !copyText(d->socketPath, sizeof(d->socketPath), socketPath)) {
        wrintf("ModbusDaemon(%s): Program or socket path too long\n", d->name);
        return -2;
    }
    // Two records on one path would unlink each other's socket file, so the second is refused.
    for (ModbusDaemon* other : g_daemons) {
        if (other != d && strcmp(other->socketPath, d->socketPath) == 0) {
            wrintf("ModbusDaemon(%s): Socket path %s is used by ModbusDaemon(%s)\n", d->name, d->socketPath,
                   other->name);
            return -3;
        }
    }
    bool slave = d->kind == ModbusDaemonKind_SlaveRTU || d->kind == ModbusDaemonKind_SlaveTCP;
    d->task = StateMachineWorker_CreateTask(d, taskCallback, slave ? "ModbusDaemon[slave]" : "ModbusDaemon", d->name);
    if (d->task == nullptr) {
        wrintf("ModbusDaemon(%s): Failed to create StateMachineWorker task\n", d->name);
        return -1;
    }
    // Listed only once the task exists, so a record refused earlier does not block the path for
    // others.
    g_daemons.push_back(d);
    d->registered = 1;
    return 0;
}

int serialFields(ModbusDaemon* d, const char* device, int baud, int parity, int dataBits, int stopBits) {
    if (!copyText(d->name, sizeof(d->name), device) || device[0] == '\0') {
        wrintf("ModbusDaemon: Serial device path missing or too long\n");
        return -2;
    }
    // 0x21 to 0x7E are the printable ASCII characters without the space; parity is passed on as a
    // one-character argument, so 78 becomes "N".
    if (baud <= 0 || parity < 0x21 || parity > 0x7E || dataBits < 5 || dataBits > 8 || stopBits < 1 || stopBits > 2) {
        wrintf("ModbusDaemon(%s): Bad serial settings %d %d %d %d\n", d->name, baud, parity, dataBits, stopBits);
        return -2;
    }
    d->baud = baud;
    d->parity = parity;
    d->dataBits = dataBits;
    d->stopBits = stopBits;
    return 0;
}

int tcpFields(ModbusDaemon* d, const char* host, int port, const char* nameFormat) {
    if (!validHost(host) || strlen(host) >= sizeof(d->host) || port <= 0 || port > 65535) {
        wrintf("ModbusDaemon: Bad TCP host or port %s:%d\n", host != nullptr ? host : "(null)", port);
        return -2;
    }
    copyText(d->host, sizeof(d->host), host);
    d->tcpPort = port;
    // snprintf returns the length the whole name would need, so a result as large as the field
    // means that it was cut off.
    int n = snprintf(d->name, sizeof(d->name), nameFormat, host, port);
    if (n < 0 || n >= static_cast<int>(sizeof(d->name))) {
        wrintf("ModbusDaemon: Name for %s:%d too long\n", host, port);
        d->name[0] = '\0';
        return -2;
    }
    return 0;
}

int mapFields(ModbusDaemon* d, int coils, int discreteInputs, int holdingRegisters, int inputRegisters) {
    for (int n : {coils, discreteInputs, holdingRegisters, inputRegisters}) {
        // 65536 is allowed because 16-bit addresses 0 to 65535 make that many entries.
        if (n < 0 || n > 65536) {
            wrintf("ModbusDaemon(%s): Map size %d outside 0..65536\n", d->name, n);
            return -2;
        }
    }
    d->coilCount = coils;
    d->discreteInputCount = discreteInputs;
    d->holdingRegisterCount = holdingRegisters;
    d->inputRegisterCount = inputRegisters;
    return 0;
}

// The order is fixed: program, role, connection, map sizes for a slave, socket path. A TCP slave
// on port 502 with sizes 10, 0, 20, 0 gets: program --slave --tcp host 502 10 0 20 0 path.
std::vector<std::string> arguments(const ModbusDaemon* d) {
    std::vector<std::string> a{d->programPath};
    auto serial = [&]() {
        // For a serial record the name is the device path, as serialFields stored it.
        a.push_back(d->name);
        a.push_back(std::to_string(d->baud));
        a.push_back(std::string(1, static_cast<char>(d->parity)));
        a.push_back(std::to_string(d->dataBits));
        a.push_back(std::to_string(d->stopBits));
    };
    auto tcp = [&]() {
        a.push_back("--tcp");
        a.push_back(d->host);
        a.push_back(std::to_string(d->tcpPort));
    };
    auto map = [&]() {
        for (int n : {d->coilCount, d->discreteInputCount, d->holdingRegisterCount, d->inputRegisterCount})
            a.push_back(std::to_string(n));
    };
    switch (d->kind) {
        case ModbusDaemonKind_MasterRTU: a.push_back("--master"); serial(); break;
        case ModbusDaemonKind_MasterTCP: a.push_back("--master"); tcp(); break;
        case ModbusDaemonKind_SlaveRTU: a.push_back("--slave"); serial(); map(); break;
        default: a.push_back("--slave"); tcp(); map(); break;
    }
    a.push_back(d->socketPath);
    return a;
}

// The single way into DEAD: drops the socket, hands the child to the reaper and plans the restart.
// It may run the owner's callback, so callers must not count on the record being unchanged
// afterwards.
void die(ModbusDaemon* d) {
    const int was = d->state;
    if (d->socket >= 0) close(d->socket);
    d->socket = -1;
    // A half-received frame belongs to the old connection; kept, it would shift the frames of the
    // next one.
    d->fill = 0;
    if (d->pid > 0) handToReaper(d->pid);
    d->pid = -1;
    unlink(d->socketPath);
    d->state = ModbusDaemonState_DEAD;
    // Sent only when READY was reached, so the owner hears of a loss only after a connection. The
    // state is already DEAD, so a send from inside the callback is refused.
    if (was == ModbusDaemonState_READY && d->readyCallback != nullptr) d->readyCallback(0, d->user);
    // The callback may have disposed the record.
    if (d->task == nullptr || d->state != ModbusDaemonState_DEAD) return;
    StateMachineWorker_SuspendTask(d->task, d->backoff);
    wrintf("ModbusDaemon(%s): Dead. Restarting in %llums (attempt %d)\n", d->name,
           static_cast<unsigned long long>(d->backoff), d->attempts + 1);
    // Doubled after the suspend, so this restart still waits the old time: a wait of 1000 is
    // followed by 2000, if the cap allows it.
    d->backoff = d->backoff * 2 > ModbusDaemon_MaxBackoffMS ? ModbusDaemon_MaxBackoffMS : d->backoff * 2;
    d->attempts++;
}

// Asks without blocking. An exited child is collected here and its pid set to -1, so die does not
// hand it to the reaper.
bool alive(ModbusDaemon* d) {
    if (d->pid <= 0) return false;
    int status = 0;
    pid_t r = waitpid(d->pid, &status, WNOHANG);
    if (r == 0) return true;
    if (r == d->pid) {
        // A death by signal is shown as 128 plus its number, as shells do: SIGKILL, 9, gives 137.
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : (WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1);
        wrintf("ModbusDaemon(%s): Process pid=%d exited (code=%d)\n", d->name, d->pid, code);
        d->pid = -1;
        return false;
    }
    // Collected elsewhere: the pid is no longer ours to signal.
    if (errno == ECHILD) d->pid = -1;
    return false;
}

void start(ModbusDaemon* d) {
    // A socket file left from an earlier run would make the child's bind fail.
    unlink(d->socketPath);
    std::vector<std::string> args = arguments(d);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay unchanged until the spawn is done.
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Ignored signals and the signal mask pass through exec, so both are reset; otherwise a child
    // might not react to the reaper's SIGTERM.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, d->programPath, nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, which is why strerror gets rc and not errno.
    if (rc != 0) {
        wrintf("ModbusDaemon: execl(%s) failed: %s\n", d->programPath, strerror(rc));
        die(d);
        return;
    }
    d->pid = pid;
    wrintf("ModbusDaemon(%s): Started pid=%d\n", d->name, d->pid);
    d->state = ModbusDaemonState_STARTED;
    StateMachineWorker_SuspendTask(d->task, kWaitMS);
}

void connectSocket(ModbusDaemon* d) {
    if (!alive(d)) {
        wrintf("ModbusDaemon(%s): Died while connecting\n", d->name);
        die(d);
        return;
    }
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, d->socketPath, strlen(d->socketPath));
    // A failed connect is no error yet, as the child may not be listening. The state stays
    // CONNECTING and the next try comes after kWaitMS.
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (s >= 0) close(s);
        StateMachineWorker_SuspendTask(d->task, kWaitMS);
        return;
    }
    // Someone else may listen on the path: only the child's own socket counts.
    ucred peer{};
    socklen_t peerLength = sizeof(peer);
    // The peer's pid is that of the process that called listen, so the program must listen in the
    // spawned process itself, not in a fork of it.
    if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 || peer.pid != d->pid) {
        wrintf("ModbusDaemon(%s): Socket %s belongs to pid=%d, not the daemon\n", d->name, d->socketPath,
               static_cast<int>(peer.pid));
        close(s);
        StateMachineWorker_SuspendTask(d->task, kWaitMS);
        return;
    }
    int flags = fcntl(s, F_GETFL, 0);
    // Set after the connect, so that the connect succeeds or fails at once; from here on reads and
    // sends must not stall the worker.
    fcntl(s, F_SETFL, flags | O_NONBLOCK);
    int size = kSendBuffer;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    d->socket = s;
    d->fill = 0;
    wrintf("ModbusDaemon(%s): Socket connected\n", d->name);
    d->state = ModbusDaemonState_READY;
    // The back-off is reset only on a connection, so a child that keeps dying before it waits
    // longer each time up to the cap.
    d->backoff = ModbusDaemon_FirstBackoffMS;
    d->attempts = 0;
    wrintf("ModbusDaemon(%s): Ready\n", d->name);
    // Comes last, so the owner can already send from inside the callback.
    if (d->readyCallback != nullptr) d->readyCallback(1, d->user);
}

// Takes whole frames from the front of the buffer. -1 on a protocol error (dead then),
// 1 when the frame budget of this pass is spent or the record changed under a callback.
int takeFrames(ModbusDaemon* d, int* frames) {
    // Kept to notice after a callback whether the record was taken down or disposed meanwhile.
    const int state = d->state;
    const int socket = d->socket;
    while (d->fill >= 3) {
        // Byte 0 is the type, bytes 1 and 2 the payload length, high byte first: 0x01 0x02 means
        // 258, so the frame takes 261 bytes.
        const int length = (d->buffer[1] << 8) | d->buffer[2];
        if (length > ModbusDaemon_MaxPayload) {
            wrintf("ModbusDaemon(%s): Protocol error: frame type %u length %d\n", d->name, d->buffer[0], length);
            die(d);
            return -1;
        }
        if (d->fill < 3 + length) return 0;
        const int check = ModbusDaemon_CheckFrame(d->buffer[0], d->buffer + 3, length);
        // A frame that fails the check is skipped, but its length is still used to step over it,
        // so the next frame starts at the right byte.
        if (check != 0) {
            wrintf("ModbusDaemon(%s): Dropped frame type %u length %d: %s\n", d->name, d->buffer[0], length,
                   check == -1 ? "unknown type" : "fields do not fit the length");
        } else if (d->frameCallback != nullptr) {
            // Both pointers lead into the receive buffer, which is shifted after the call, so the
            // callback must copy what it wants to keep.
            d->frameCallback(d->buffer, d->buffer + 3, d->user);
            // The owner may have sent (and failed) or disposed inside the call.
            if (d->state != state || d->socket != socket) return 1;
        }
        memmove(d->buffer, d->buffer + 3 + length, static_cast<size_t>(d->fill - 3 - length));
        d->fill -= 3 + length;
        if (++*frames >= kMaxFramesPerPass) return 1;
    }
    return 0;
}

void readSocket(ModbusDaemon* d) {
    // Checked before reading, so a dead child ends the connection on this pass and frames still
    // buffered are dropped.
    if (!alive(d)) {
        wrintf("ModbusDaemon(%s): Process died unexpectedly\n", d->name);
        die(d);
        return;
    }
    if (d->socket < 0) {
        wrintf("ModbusDaemon(%s): Socket lost\n", d->name);
        die(d);
        return;
    }
    int frames = 0, bytes = 0;
    // Whole frames left from the last pass go first.
    if (takeFrames(d, &frames) != 0) return;
    // Tested before each read, so the last read may go past the bound.
    while (bytes < kMaxBytesPerPass) {
        if (d->fill >= ModbusDaemon_BufferSize) {
            wrintf("ModbusDaemon(%s): Receive buffer full — discarding\n", d->name);
            d->fill = 0;
            return;
        }
        ssize_t n = recv(d->socket, d->buffer + d->fill, static_cast<size_t>(ModbusDaemon_BufferSize - d->fill), 0);
        if (n > 0) {
            d->fill += static_cast<int>(n);
            bytes += static_cast<int>(n);
            if (takeFrames(d, &frames) != 0) return;
            continue;
        }
        if (n == 0) {
            wrintf("ModbusDaemon(%s): Daemon closed socket\n", d->name);
            die(d);
            return;
        }
        // Nothing more to read for now; a partial frame stays in the buffer.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR) continue;
        wrintf("ModbusDaemon(%s): recv() error: %s\n", d->name, strerror(errno));
        die(d);
        return;
    }
}

void release(ModbusDaemon* d) {
    if (d->registered == 0) return;
    for (size_t i = 0; i < g_daemons.size(); i++) {
        if (g_daemons[i] == d) {
            g_daemons.erase(g_daemons.begin() + static_cast<long>(i));
            break;
        }
    }
    d->registered = 0;
}

// Reads a 16-bit count, high byte first: 0x01 0x02 gives 258.
u16 countField(const u8* payload, int at) { return static_cast<u16>((payload[at] << 8) | payload[at + 1]); }

}  // namespace

// Starts nothing yet: the child is spawned on the task's first pass. Returns 0, -1 without a task,
// -2 for bad values, -3 when the socket path is taken.
int ModbusDaemon_Initialize(ModbusDaemon* d, const char* device, int baud, int parity, int dataBits, int stopBits,
                            const char* program, ModbusDaemon_FrameCallback frameCallback,
                            ModbusDaemon_ReadyCallback readyCallback, void* user) {
    if (d == nullptr || device == nullptr) return -2;
    clearRecord(d, ModbusDaemonKind_MasterRTU);
    if (serialFields(d, device, baud, parity, dataBits, stopBits) != 0) return -2;
    char path[128];
    snprintf(path, sizeof(path), "/tmp/modbus_master_%s.sock", lastPart(device));
    return finish(d, program, frameCallback, readyCallback, user, path);
}

int ModbusDaemon_InitializeTCP(ModbusDaemon* d, const char* host, int port, const char* program,
                               ModbusDaemon_FrameCallback frameCallback, ModbusDaemon_ReadyCallback readyCallback,
                               void* user) {
    if (d == nullptr) return -2;
    clearRecord(d, ModbusDaemonKind_MasterTCP);
    if (tcpFields(d, host, port, "%s:%d") != 0) return -2;
    char path[128];
    snprintf(path, sizeof(path), "/tmp/modbus_master_%s_%d.sock", host, port);
    return finish(d, program, frameCallback, readyCallback, user, path);
}

// Unlike for the master, the map sizes are checked and passed to the child. The path prefix
// "modbus_slave_" keeps its socket apart from a master's on the same device.
int ModbusDaemon_InitializeSlaveRTU(ModbusDaemon* d, const char* device, int baud, int parity, int dataBits,
                                    int stopBits, int coils, int discreteInputs, int holdingRegisters,
                                    int inputRegisters, const char* program, ModbusDaemon_FrameCallback frameCallback,
                                    ModbusDaemon_ReadyCallback readyCallback, void* user) {
    if (d == nullptr || device == nullptr) return -2;
    clearRecord(d, ModbusDaemonKind_SlaveRTU);
    if (serialFields(d, device, baud, parity, dataBits, stopBits) != 0) return -2;
    if (mapFields(d, coils, discreteInputs, holdingRegisters, inputRegisters) != 0) return -2;
    char path[128];
    snprintf(path, sizeof(path), "/tmp/modbus_slave_%s.sock", lastPart(device));
    return finish(d, program, frameCallback, readyCallback, user, path);
}

int ModbusDaemon_InitializeSlaveTCP(ModbusDaemon* d, const char* host, int port, int coils, int discreteInputs,
                                    int holdingRegisters, int inputRegisters, const char* program,
                                    ModbusDaemon_FrameCallback frameCallback,
                                    ModbusDaemon_ReadyCallback readyCallback, void* user) {
    if (d == nullptr) return -2;
    clearRecord(d, ModbusDaemonKind_SlaveTCP);
    // The "slave:" prefix tells this record from a master with the same host and port in the log.
    if (tcpFields(d, host, port, "slave:%s:%d") != 0) return -2;
    if (mapFields(d, coils, discreteInputs, holdingRegisters, inputRegisters) != 0) return -2;
    char path[128];
    snprintf(path, sizeof(path), "/tmp/modbus_slave_%s_%d.sock", host, port);
    return finish(d, program, frameCallback, readyCallback, user, path);
}

// Takes one step per call. A null task marks a disposed record, which is left alone.
void ModbusDaemon_Work(ModbusDaemon* d, u64 nowMS) {
    if (d == nullptr || d->task == nullptr) return;
    switch (d->state) {
        case ModbusDaemonState_START: start(d); break;
        case ModbusDaemonState_STARTED:
            if (alive(d)) {
                // Just the state changes; the first connect is tried on the next call.
                d->state = ModbusDaemonState_CONNECTING;
            } else {
                wrintf("ModbusDaemon(%s): Died during startup\n", d->name);
                die(d);
            }
            break;
        case ModbusDaemonState_CONNECTING: connectSocket(d); break;
        case ModbusDaemonState_READY: readSocket(d); break;
        default:
            (void)nowMS;
            // DEAD ends here once the back-off suspend is over, and the following call spawns the
            // new child.
            d->state = ModbusDaemonState_START;
            break;
    }
}

int ModbusDaemon_IsReady(const ModbusDaemon* d) {
    return d != nullptr && d->state == ModbusDaemonState_READY && d->socket >= 0 ? 1 : 0;
}

// The payload length is read from the header, so payload must hold that many bytes. On -2 and -3
// die has already run, and with it perhaps the ready callback.
int ModbusDaemon_Send(ModbusDaemon* d, const u8 header[3], const u8* payload) {
    if (ModbusDaemon_IsReady(d) == 0 || header == nullptr) return -1;
    const size_t length = payload != nullptr ? static_cast<size_t>((header[1] << 8) | header[2]) : 0;
    if (length > static_cast<size_t>(ModbusDaemon_MaxPayload)) return -1;
    // One write per frame: a small write costs the socket a whole buffer of its own, and
    // a burst of them (every subscription again) would fill its send buffer.
    u8 frame[ModbusDaemon_BufferSize];
    memcpy(frame, header, 3);
    if (length > 0) memcpy(frame + 3, payload, length);
    // MSG_NOSIGNAL turns a write to a closed socket into an error instead of a SIGPIPE, which by
    // default ends the process.
    ssize_t n = send(d->socket, frame, 3 + length, MSG_NOSIGNAL);
    if (n < 3) {
        wrintf("ModbusDaemon(%s): send header failed: %s\n", d->name, n < 0 ? strerror(errno) : "short send");
        die(d);
        return -2;
    }
    // The rest of a cut frame cannot be skipped by the receiver, which would read the next header
    // as payload, so the connection is given up.
    if (static_cast<size_t>(n) != 3 + length) {
        wrintf("ModbusDaemon(%s): send payload failed: %s\n", d->name, "short send");
        die(d);
        return -3;
    }
    return 0;
}

int ModbusDaemon_SendFrames(ModbusDaemon* d, const u8* frames, int length) {
    if (ModbusDaemon_IsReady(d) == 0 || frames == nullptr || length < 0) return -1;
    // Walks the frame borders before sending, so a malformed batch is refused with nothing sent.
    // Payload lengths 2 and 4 must add up to 5 + 7 = 12 bytes.
    for (int at = 0; at < length;) {
        if (length - at < 3) return -1;
        at += 3 + ((frames[at + 1] << 8) | frames[at + 2]);
        if (at > length) return -1;
    }
    size_t sent = 0;
    while (sent < static_cast<size_t>(length)) {
        ssize_t n = send(d->socket, frames + sent, static_cast<size_t>(length) - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A full send buffer ends here too: part of a frame may be out already, so the connection
        // is dropped.
        if (n <= 0) {
            wrintf("ModbusDaemon(%s): send payload failed: %s\n", d->name, n < 0 ? strerror(errno) : "short send");
            die(d);
            return -3;
        }
        sent += static_cast<size_t>(n);
    }
    return 0;
}

void ModbusDaemon_SendSubscribe(ModbusDaemon* d, const u8 payload[10]) {
    const u8 header[3] = {ModbusDaemonFrame_Subscribe, 0, 10};
    (void)ModbusDaemon_Send(d, header, payload);
}

void ModbusDaemon_SendUnsubscribe(ModbusDaemon* d, const u8 payload[6]) {
    const u8 header[3] = {ModbusDaemonFrame_Unsubscribe, 0, 6};
    (void)ModbusDaemon_Send(d, header, payload);
}

int ModbusDaemon_SendWrite(ModbusDaemon* d, const u8* payload) {
    if (payload == nullptr) return -1;
    // The count at byte 4 sets the length: 3 values give 6 + 2 * 3 = 12. The caller's payload must
    // be that long.
    const int length = 6 + 2 * countField(payload, 4);
    if (length > ModbusDaemon_MaxPayload) return -1;
    const u8 header[3] = {ModbusDaemonFrame_Write, static_cast<u8>(length >> 8), static_cast<u8>(length)};
    return ModbusDaemon_Send(d, header, payload);
}

int ModbusDaemon_SendSetRegister(ModbusDaemon* d, const u8* payload) {
    if (payload == nullptr) return -1;
    // Here the count sits at byte 3 after a shorter head, so 3 values give 5 + 2 * 3 = 11.
    const int length = 5 + 2 * countField(payload, 3);
    if (length > ModbusDaemon_MaxPayload) return -1;
    const u8 header[3] = {ModbusDaemonFrame_SetRegister, static_cast<u8>(length >> 8), static_cast<u8>(length)};
    return ModbusDaemon_Send(d, header, payload);
}

// Compares the length with what the type's fields demand: 0 fits, -1 unknown type, -2 mismatch.
// The minimum is tested first, so the count is not read past a short payload.
int ModbusDaemon_CheckFrame(u8 type, const u8* payload, int length) {
    switch (type) {
        case ModbusDaemonFrame_Values:
            return length >= 6 && length == 6 + 2 * countField(payload, 4) ? 0 : -2;
        case ModbusDaemonFrame_ExternalWrite:
            return length >= 5 && length == 5 + 2 * countField(payload, 3) ? 0 : -2;
        case ModbusDaemonFrame_Error: return length == 8 ? 0 : -2;
        case ModbusDaemonFrame_Status: return length == 2 ? 0 : -2;
        default: return -1;
    }
}

// Feeds bytes in as if they came from the socket, in pieces that fit the free room, and takes out
// the finished frames after each piece.
int ModbusDaemon_Deliver(ModbusDaemon* d, const u8* bytes, int n) {
    if (d == nullptr || bytes == nullptr) return 0;
    while (n > 0) {
        int room = ModbusDaemon_BufferSize - d->fill;
        if (room == 0) {
            wrintf("ModbusDaemon(%s): Receive buffer full — discarding\n", d->name);
            d->fill = 0;
            room = ModbusDaemon_BufferSize;
        }
        int take = n < room ? n : room;
        memcpy(d->buffer + d->fill, bytes, static_cast<size_t>(take));
        d->fill += take;
        bytes += take;
        n -= take;
        int frames = 0;
        int rc;
        // A spent frame budget just starts another round here, so a piece with 100 frames is
        // handled in two. A 1 with fewer frames means that the record changed in a callback, which
        // ends the loop.
        do {
            frames = 0;
            rc = takeFrames(d, &frames);
        } while (rc == 1 && frames >= kMaxFramesPerPass);
        if (rc < 0) return -1;
    }
    return 0;
}

// Takes the record down without calling the ready callback. The child may outlive this call in the
// reaper's care, while the record's memory stays with the owner.
void ModbusDaemon_Dispose(ModbusDaemon* d) {
    if (d == nullptr) return;
    if (d->socket >= 0) close(d->socket);
    d->socket = -1;
    d->fill = 0;
    if (d->pid > 0) handToReaper(d->pid);
    d->pid = -1;
    // The path is still empty when an initializer failed before finish, and then there is nothing
    // to unlink.
    if (d->socketPath[0] != '\0') unlink(d->socketPath);
    if (d->task != nullptr) StateMachineWorker_DeleteTask(d->task);
    // The null is what ModbusDaemon_Work and die look for when a callback disposed the record.
    d->task = nullptr;
    d->state = ModbusDaemonState_START;
    release(d);
}

// Counts children signalled but not yet collected; it falls to 0 only as the reaper's passes run.
int ModbusDaemon_PendingReaps() { return static_cast<int>(g_reaps.size()); }
