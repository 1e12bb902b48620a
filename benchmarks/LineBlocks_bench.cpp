// Communication line blocks: messages per second and processor time per message
// through a serial chain (SerialCarrier -> wComDataLink -> wComNetwork) over a pty
// pair, and through a UDP chain (UDPDataLink -> wComNetwork, multicast) on loopback;
// and the pass time (mean and longest of 10,000 passes, lines carrying traffic) and
// resident memory of one application holding one block of each line type. The UDP
// parts run in a child in a network namespace of its own, so no datagram leaves
// the machine; where no namespace can be made they are skipped.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <jansson.h>
#include <pty.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "VanuCore/Libs/Buffer.h"
#include "VanuCore/Libs/Folder.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/logics/Logics.h"
#include "VanuCore/logics/LogicsApp.h"
#include "VanuCore/logics/blocks/LineBlocks.h"
#include "benchmarks/BenchFolder.h"
#include "tests/support/PtyPair.h"

namespace {

using Bytes = std::vector<u8>;

// Bitwise CRC-16, low bit first: start value 0xFFFF, reflected polynomial 0x8408, result
// complemented. With n = 0 the loop never reads p and the result is ~0xFFFF = 0x0000, so an empty
// payload is allowed.
u16 X25(const u8* p, size_t n) {
    u16 crc = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++) crc = (crc & 1) ? static_cast<u16>((crc >> 1) ^ 0x8408) : static_cast<u16>(crc >> 1);
    }
    return static_cast<u16>(~crc);
}
// Layout: 0xFF, the payload length (high byte first), a CRC of those three bytes, the payload,
// then a CRC of the payload alone. A 78-byte payload gives length bytes 0x00 0x4E and a frame of 5
// + 78 + 2 = 85 bytes. The length field has 16 bits, so a payload must stay below 65536 bytes.
Bytes Frame(const Bytes& payload) {
    const size_t n = payload.size();
    Bytes f(5 + n + 2);
    f[0] = 0xFF;
    f[1] = static_cast<u8>(n >> 8);
    f[2] = static_cast<u8>(n);
    u16 c = X25(f.data(), 3);
    f[3] = static_cast<u8>(c >> 8);
    f[4] = static_cast<u8>(c);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0) memcpy(f.data() + 5, payload.data(), n);
    c = X25(payload.data(), n);
    f[5 + n] = static_cast<u8>(c >> 8);
    f[6 + n] = static_cast<u8>(c);
    return f;
}
// A Service message with function STRING(Core) and bodyBytes of body.
Bytes ServiceMessage(size_t bodyBytes) {
    static const u8 head[] = {0x01, 0x22, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00, 0x0c, 'C', 'o', 'r', 'e', 0x00};
    // The 14 head bytes come on top of bodyBytes, so ServiceMessage(64) is 78 bytes long; the body
    // stays filled with 'x'.
    Bytes m(sizeof(head) + bodyBytes, 'x');
    memcpy(m.data(), head, sizeof(head));
    return m;
}

// One block as a JSON object. The uuid is derived from the id, padded to twelve digits (3 ends in
// 000000000003), so distinct ids give distinct uuids. extra is pasted in before the closing brace
// and must be empty or begin with a comma.
std::string Block(int id, u32 type, const std::string& extra) {
    char u[40];
    snprintf(u, sizeof(u), "00000000-0000-4000-8000-%012d", id);
    return "{\"id\":" + std::to_string(id) + ",\"type\":" + std::to_string(type) + ",\"uuid\":\"" + u + "\"" + extra +
           "}";
}
// Connects the named input to an output of block number source. The leading comma lets the result
// go straight into Block as extra.
std::string Wire(const char* kind, const char* input, int source, const char* output) {
    return std::string(",\"input\":[{\"type\":\"") + kind + "\",\"name\":\"" + input + "\",\"block\":" +
           std::to_string(source) + ",\"output\":\"" + output + "\"}]";
}

// Installed as the worker's sleep function, so no real waiting enters the measured passes.
void NoSleep(u32) {}

// The runtime on the manual clock with one application built from blocks.
struct Bench {
    // Declared first and therefore destroyed last, after the destructor has disposed of the
    // application that uses the folder.
    BenchFolder folder{"lineblocks-bench"};
    SystemClockManual clock{1700000000000ull, 100000, 0};
    Logics module{};
    LogicsApp* app = nullptr;
    u64 sent = 0, received = 0;
    // Messages still to be sent. Every attached line draws on this one count, and whichever asks
    // first takes the next message.
    u32 outbox = 0;
    // Called by a line that can take a message: 0 means nothing to send, 1 means out has been
    // filled. Setting outbox is thus the way a benchmark requests traffic.
    static int Next(void* c, ComMessage* out, u64) {
        auto* b = static_cast<Bench*>(c);
        if (b->outbox == 0) return 0;
        b->outbox--;
        out->type = ComMessage_Type_Service;
        ComValue_SetString(&out->function, "Core", 0);
        u8 body[64];
        memset(body, 'm', sizeof(body));
        Buffer_AddBuffer(&out->buffer, body, sizeof(body));
        b->sent++;
        return 1;
    }
    static int Received(void* c, ComMessage*, u64) {
        static_cast<Bench*>(c)->received++;
        return 1;
    }
    // The manual clock and the sleep function are put in place before the worker starts. blocks is
    // a comma-separated list of Block results, placed inside the document's block array. The
    // parsed document is released here whether or not the application could be built.
    bool Start(const std::string& blocks) {
        if (!folder.ok || Folder_CreateRecursive("Logics/storage") != 0) return false;
        SystemClock_UseManual(&clock);
        g_StateMachineWorker_Sleep = NoSleep;
        if (StateMachineWorker_Initialize() != 0) return false;
        module.root = "Logics";
        wString_Initialize(&module.path, 64);
        wString_Set(&module.path, "Logics/storage");
        LinkedList_Initialize(&module.applications);
        const std::string doc = "{\"version\":3,\"file\":{\"uuid\":\"11111111-2222-4333-8444-555555555555\","
                                "\"name\":\"Lines\",\"block\":[" + blocks + "]}}";
        json_t* d = json_loads(doc.c_str(), 0, nullptr);
        const int rc = LogicsApp_Initialize(&module, nullptr, d, nullptr, nullptr, &app);
        json_decref(d);
        return rc == 0;
    }
    // id must name a block with a NETWORK_LINE output called Network; the callers pass the last
    // block of a chain. The line keeps a pointer to this Bench, which therefore must not move
    // while the application lives.
    void Attach(int id) {
        void* p = nullptr;
        LogicsBlock_GetOutput(LogicsApp_GetBlock(app, static_cast<u32>(id)), "NETWORK_LINE", "Network", &p);
        auto* line = static_cast<LogicsNetworkLine*>(p);
        line->upper.context = this;
        line->upper.NextMessage = Next;
        line->upper.MessageReceived = Received;
    }
    // Advances the clock by one millisecond, then runs the application before the worker. The
    // application takes seconds and the worker milliseconds: 100001 ms is passed on as 100.001 s.
    void Pass() {
        clock.monotonicMS += 1;
        LogicsApp_Work(app, static_cast<double>(clock.monotonicMS) / 1000.0, -1);
        const u64 now = clock.monotonicMS;
        StateMachineWorker_Work(&now);
    }
    // The application goes first, while the worker holding its data link's task still exists. The
    // clock source is reset because it points to a member of this object.
    ~Bench() {
        LogicsApp_Dispose(app);
        StateMachineWorker_Dispose();
        SystemClock_SetSource(nullptr);
        wString_Dispose(&module.path);
        LinkedList_Dispose(&module.applications);
    }
};

// Takes ids 1 to 3, with 3 as the end to attach to, so blocks added beside it must start at 4.
std::string SerialChain(const std::string& port) {
    return Block(1, 1101, ",\"constant\":{\"Port\":\"" + port + "\"}") + "," +
           Block(2, 1112, Wire("CARRIER_LINE", "Carrier", 1, "Carrier")) + "," +
           Block(3, 1121, Wire("NETWORK_LINE", "Network", 2, "Network"));
}

// The serial chain over the pty pair, attached and settled; false (the benchmark
// skipped) when it cannot be set up.
bool StartSerialChain(benchmark::State& state, PtyPair& pty, Bench& b) {
    if (pty.path.empty() || !b.Start(SerialChain(pty.path))) {
        state.SkipWithError("set-up failed");
        return false;
    }
    b.Attach(3);
    // Fifty passes are 50 ms of manual time for the blocks to start up before traffic.
    for (int i = 0; i < 50; i++) b.Pass();
    return true;
}

// One message each way per iteration through the serial chain.
void BM_LineBlocks_SerialChainMessage(benchmark::State& state) {
    PtyPair pty;
    Bench b;
    if (!StartSerialChain(state, pty, b)) return;
    const Bytes in = Frame(ServiceMessage(64));
    for (auto _ : state) {
        // Targets are relative to the current counts, so the iteration ends once both directions
        // have moved on by one.
        const u64 wantIn = b.received + 1, wantOut = b.sent + 1;
        b.outbox = 1;
        if (write(pty.master, in.data(), in.size()) != static_cast<ssize_t>(in.size())) break;
        // The limit of 10,000 passes (10 s of manual time) keeps a lost message from hanging the
        // run.
        for (int i = 0; i < 10000 && (b.received < wantIn || b.sent < wantOut); i++) b.Pass();
        // Reads away what the chain wrote; otherwise the terminal's buffer would fill up over many
        // iterations.
        pty.Drain();
    }
    // Both directions count, so an iteration with one message each way adds two.
    state.counters["messages"] =
        benchmark::Counter(static_cast<double>(b.received + b.sent), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LineBlocks_SerialChainMessage)->Unit(benchmark::kMicrosecond);

// The idle cost of a serial chain: one application pass and one worker pass (the
// data link's priority task) with nothing to send or receive.
void BM_LineBlocks_IdleSerialChainPass(benchmark::State& state) {
    PtyPair pty;
    Bench b;
    if (!StartSerialChain(state, pty, b)) return;
    u64 passes = 0;
    for (auto _ : state) {
        b.Pass();
        if (++passes % 500 == 0) pty.Drain();  // the link's heartbeats
    }
}
BENCHMARK(BM_LineBlocks_IdleSerialChainPass);

// Runs fn in a child inside a network namespace with loopback up; fn fills up to 8
// figures. false when no namespace could be made.
bool InNamespace(const std::function<void(double*)>& fn, double* figures) {
    int p[2];
    if (pipe(p) != 0) return false;
    // The child gets its own copy of the clock, worker and other globals, so nothing fn changes
    // reaches the parent.
    const pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        double out[8] = {0};
        // A new network namespace starts with loopback down and no routes, so both are set up
        // before fn opens a socket.
        if (unshare(CLONE_NEWNET) == 0 &&
            system("ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo src 127.0.0.1 "
                   "&& ip route add default dev lo src 127.0.0.1") == 0) {
            fn(out);
            if (write(p[1], out, sizeof(out)) != static_cast<ssize_t>(sizeof(out))) _exit(3);
            // _exit skips the exit handlers and stdio buffers inherited from the parent, which
            // would otherwise run or be printed twice.
            _exit(0);
        }
        _exit(2);
    }
    // Without this close the parent would hold a write end itself, and the read below would never
    // see end of file when the child exits without writing.
    close(p[1]);
    const ssize_t n = read(p[0], figures, 8 * sizeof(double));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return n == static_cast<ssize_t>(8 * sizeof(double)) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Processor time of the whole process, user and system, over all threads; only the difference of
// two calls is of use.
double CPUSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Datagrams from a loopback peer to the multicast chain: 5000 messages received.
void BM_LineBlocks_UDPMulticastReceive(benchmark::State& state) {
    double f[8] = {0};
    for (auto _ : state) {
        const bool ok = InNamespace(
            [](double* out) {
                // Built inside the child, so that the block's sockets belong to the new namespace.
                Bench b;
                if (!b.Start(Block(1, 1114, ",\"constant\":{\"GroupIP\":\"239.1.2.3\"}") + "," +
                             Block(2, 1121, Wire("NETWORK_LINE", "Network", 1, "Network")))) {
                    return;
                }
                b.Attach(2);
                for (int i = 0; i < 50; i++) b.Pass();
                const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                // Must be the port the multicast block listens on; the block's constants above set
                // only the group.
                to.sin_port = htons(47241);
                inet_aton("239.1.2.3", &to.sin_addr);
                const Bytes frame = Frame(ServiceMessage(64));
                constexpr int kMessages = 5000;
                const auto start = std::chrono::steady_clock::now();
                const double cpu = CPUSeconds();
                for (int i = 0; i < kMessages; i++) {
                    sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
                    const u64 want = b.received + 1;
                    // One datagram is in flight at a time. A lost one costs at most 1000 passes
                    // and is not counted, so the total can end below 5000.
                    for (int k = 0; k < 1000 && b.received < want; k++) b.Pass();
                }
                const double wall =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                out[0] = static_cast<double>(b.received);
                out[1] = wall;
                out[2] = CPUSeconds() - cpu;
                close(fd);
            },
            f);
        if (!ok) {
            state.SkipWithError("no network namespace");
            return;
        }
    }
    // If the set-up in the child failed, the figures stay zero, and the tests avoid dividing by
    // them. Otherwise 5000 messages in 0.5 s give 10,000 per second, and 0.4 s of processor time
    // gives 80 us each.
    state.counters["messages_per_s"] = f[1] > 0 ? f[0] / f[1] : 0;
    state.counters["cpu_us_per_message"] = f[0] > 0 ? f[2] / f[0] * 1e6 : 0;
}
BENCHMARK(BM_LineBlocks_UDPMulticastReceive)->Iterations(1)->Unit(benchmark::kMillisecond);

// The second field of statm is the resident size in pages: with 4096-byte pages, 1500 pages become
// 6000 kB. A failed read gives 0.
long ResidentKB() {
    FILE* f = fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f != nullptr) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// One application with one block of every line type, all three chains carrying a
// message each way every 10 passes: mean and longest of 10,000 passes, and the
// resident memory the application added.
void BM_LineBlocks_ApplicationPass(benchmark::State& state) {
    double f[8] = {0};
    for (auto _ : state) {
        const bool ok = InNamespace(
            [](double* out) {
                PtyPair pty;
                const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                // Port 0 lets the kernel choose a free port; getsockname then reads it back for
                // the constant of block 4.
                bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
                listen(listener, 2);
                socklen_t n = sizeof(a);
                getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
                // Taken after the terminal and listener exist, so their memory stays out of the
                // difference.
                const long before = ResidentKB();
                Bench b;
                const std::string blocks =
                    SerialChain(pty.path) + "," +
                    Block(4, 1102,
                          ",\"constant\":{\"Address\":\"127.0.0.1\",\"Port\":" + std::to_string(ntohs(a.sin_port)) +
                              "}") +
                    "," + Block(5, 1112, Wire("CARRIER_LINE", "Carrier", 4, "Carrier")) + "," +
                    Block(6, 1121, Wire("NETWORK_LINE", "Network", 5, "Network")) + "," +
                    Block(7, 1114, ",\"constant\":{\"GroupIP\":\"239.1.2.3\"}") + "," +
                    Block(8, 1121, Wire("NETWORK_LINE", "Network", 7, "Network"));
                if (!b.Start(blocks)) return;
                b.Attach(3);
                b.Attach(6);
                b.Attach(8);
                int conn = -1;
                // The listener does not block, so passes and accept attempts alternate until the
                // carrier connects. If it never does, conn stays -1 and the TCP traffic below is
                // skipped.
                for (int i = 0; i < 200 && conn < 0; i++) {
                    b.Pass();
                    conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                }
                const Bytes frame = Frame(ServiceMessage(64));
                double total = 0, longest = 0;
                constexpr int kPasses = 10000;
                for (int i = 0; i < kPasses; i++) {
                    if (i % 10 == 0) {
                        // One message for each of the three attached lines; being set and not
                        // added to, it drops any left from the last round.
                        b.outbox = 3;
                        if (write(pty.master, frame.data(), frame.size()) < 0) break;
                        // MSG_NOSIGNAL turns a closed connection into an error return; SIGPIPE
                        // would end the child and lose the figures.
                        if (conn >= 0) send(conn, frame.data(), frame.size(), MSG_NOSIGNAL);
                        pty.Drain();
                        u8 sink[8192];
                        // Empties the connection so that its buffers cannot fill; recv returns -1
                        // once nothing is left.
                        while (conn >= 0 && recv(conn, sink, sizeof(sink), 0) > 0) {
                        }
                    }
                    // Only the pass itself is timed; feeding and draining the lines happen before
                    // the clock is read.
                    const auto t0 = std::chrono::steady_clock::now();
                    b.Pass();
                    const double us =
                        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
                    total += us;
                    if (us > longest) longest = us;
                }
                out[0] = total / kPasses;
                out[1] = longest;
                out[2] = static_cast<double>(ResidentKB() - before);
                out[3] = static_cast<double>(b.received + b.sent);
                if (conn >= 0) close(conn);
                close(listener);
            },
            f);
        if (!ok) {
            state.SkipWithError("no network namespace");
            return;
        }
    }
    state.counters["pass_mean_us"] = f[0];
    state.counters["pass_longest_us"] = f[1];
    state.counters["resident_kB"] = f[2];
    state.counters["messages"] = f[3];
}
// A repeated iteration would overwrite the figures of the one before, so a single one is run.
BENCHMARK(BM_LineBlocks_ApplicationPass)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
