// The Modbus daemon: serves one bus in one role for the controller, which starts it
// and speaks to it over a Unix stream socket of length-prefixed frames (type, u16
// big-endian length, payload). One thread, one poll loop; it never forks.
//   ModbusDaemon --master <device> <baud> <parity> <data bits> <stop bits> <socket>
//   ModbusDaemon --master --tcp <host> <port> <socket>
//   ModbusDaemon --slave <device> <baud> <parity> <data> <stop> <coils> <inputs> <holding> <input regs> <socket>
//   ModbusDaemon --slave --tcp <host> <port> <coils> <inputs> <holding> <input regs> <socket>
#include <errno.h>
#include <modbus.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// With the three header bytes a frame is at most 4096 bytes. The largest poll answer, 2000 bits at
// two bytes each plus 6, needs 4006.
constexpr int kMaxPayload = 4093;
constexpr int kFieldTimeout = 145;   // ETIMEDOUT as the controller numbers it
constexpr int kMaxClients = 4;

struct Options {
    bool master = false;
    bool tcp = false;
    std::string device, host, socketPath;
    int baud = 0, port = 0, dataBits = 8, stopBits = 1;
    char parity = 'N';
    int sizes[4] = {0, 0, 0, 0};   // coils, discrete inputs, holding, input registers
};

// One polled range, shared by refs identical requests. due is the monotonic time in ms of the next
// poll.
struct Subscription {
    uint8_t slave, fc;
    uint16_t address, count;
    uint32_t interval;
    int refs;
    uint64_t due;
};

// known turns true with the first status frame for the slave; until then offline has not been
// reported, even though online is false.
struct SlaveState {
    bool online = false;
    bool known = false;
    int timeouts = 0;
};

struct Write {
    uint8_t slave, fc;
    uint16_t address;
    std::vector<uint16_t> values;
};

Options g_opt;
int g_controller = -1;
std::string g_in;

uint64_t nowMS() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

// Takes the whole text or nothing: "9600x", an empty text or a value outside lo to hi gives false
// and leaves *out alone.
bool number(const char* text, long lo, long hi, int* out) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
    *out = static_cast<int>(v);
    return true;
}

bool parse(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    size_t i = 0;
    if (a.empty()) return false;
    if (a[i] == "--master") g_opt.master = true;
    else if (a[i] != "--slave") return false;
    i++;
    auto need = [&](size_t n) { return a.size() >= i + n; };
    if (need(1) && a[i] == "--tcp") {
        g_opt.tcp = true;
        i++;
        if (!need(2)) return false;
        g_opt.host = a[i++];
        if (!number(a[i++].c_str(), 1, 65535, &g_opt.port)) return false;
    } else {
        if (!need(5)) return false;
        g_opt.device = a[i++];
        if (!number(a[i++].c_str(), 1, 4000000, &g_opt.baud)) return false;
        if (a[i].size() != 1 || strchr("NEO", a[i][0]) == nullptr) return false;
        g_opt.parity = a[i++][0];
        if (!number(a[i++].c_str(), 5, 8, &g_opt.dataBits) || !number(a[i++].c_str(), 1, 2, &g_opt.stopBits))
            return false;
    }
    if (!g_opt.master) {
        if (!need(4)) return false;
        for (int& s : g_opt.sizes)
            if (!number(a[i++].c_str(), 0, 65536, &s)) return false;
    }
    // Exactly one argument must be left, the socket path. Being shorter than sun_path, it leaves
    // listenSocket room for the terminating zero.
    if (a.size() != i + 1) return false;
    g_opt.socketPath = a[i];
    return g_opt.socketPath.size() < sizeof(sockaddr_un::sun_path);
}

// Sends header and payload in full, since send may take only a part. Frames are dropped without a
// word when no controller is connected or the send fails; a lost connection is then found by recv
// in main.
void sendFrame(uint8_t type, const std::vector<uint8_t>& payload) {
    if (g_controller < 0) return;
    std::vector<uint8_t> f{type, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    size_t at = 0;
    while (at < f.size()) {
        ssize_t n = send(g_controller, f.data() + at, f.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

void put16(std::vector<uint8_t>& p, uint16_t v) {
    p.push_back(static_cast<uint8_t>(v >> 8));
    p.push_back(static_cast<uint8_t>(v));
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void status(uint8_t slave, uint8_t state) { sendFrame(6, {slave, state}); }

// The code goes out as 32 bits, high half first: 145 becomes 00 00 00 91 in hexadecimal.
void error(uint8_t slave, uint8_t fc, uint16_t address, int32_t code) {
    std::vector<uint8_t> p{slave, fc};
    put16(p, address);
    put16(p, static_cast<uint16_t>(static_cast<uint32_t>(code) >> 16));
    put16(p, static_cast<uint16_t>(code));
    sendFrame(5, p);
}

// ---- master role ----

modbus_t* g_ctx = nullptr;
bool g_connected = false;
uint64_t g_connectAt = 0;
uint64_t g_connectBackoff = 1000;
std::vector<Subscription> g_subs;
std::vector<Write> g_writes;
std::map<uint8_t, SlaveState> g_slaves;

// Waits 1, 2, 4, 8 and then 16 seconds between failed attempts, as 8000 is still below 10000 and
// doubles once more. Until g_connectAt it returns at once without trying to connect.
bool ensureConnected() {
    if (g_connected) return true;
    if (nowMS() < g_connectAt) return false;
    if (modbus_connect(g_ctx) == 0) {
        g_connected = true;
        g_connectBackoff = 1000;
        return true;
    }
    g_connectAt = nowMS() + g_connectBackoff;
    if (g_connectBackoff < 10000) g_connectBackoff *= 2;
    return false;
}

// A failed transaction: time-outs count towards offline, exceptions are reported.
void failed(uint8_t slave, uint8_t fc, uint16_t address) {
    // Taken first, because the calls below may change errno.
    int e = errno;
    SlaveState& s = g_slaves[slave];
    if (e == ETIMEDOUT) {
        error(slave, fc, address, kFieldTimeout);
        // The third time-out with no good answer between them reports the slave offline, once:
        // after that online is false and known is true, so further time-outs send only the error
        // frame.
        if (++s.timeouts >= 3 && (s.online || !s.known)) {
            s.online = false;
            s.known = true;
            status(slave, 0);
        }
    } else if (e > MODBUS_ENOBASE && e < MODBUS_ENOBASE + 64) {
        error(slave, fc, address, e);
    } else {
        error(slave, fc, address, e);
        // A new TCP connection is tried on the next turn that has work, as g_connectAt is already
        // past. A serial port stays open.
        if (g_opt.tcp) {
            modbus_close(g_ctx);
            g_connected = false;
        }
    }
}

void answered(uint8_t slave) {
    SlaveState& s = g_slaves[slave];
    s.timeouts = 0;
    if (!s.online) {
        s.online = true;
        s.known = true;
        status(slave, 1);
    }
}

void doWrite(const Write& w) {
    modbus_set_slave(g_ctx, w.slave);
    int rc = -1;
    const int n = static_cast<int>(w.values.size());
    switch (w.fc) {
        case 5: rc = n >= 1 ? modbus_write_bit(g_ctx, w.address, w.values[0] != 0) : -1; break;
        case 6: rc = n >= 1 ? modbus_write_register(g_ctx, w.address, w.values[0]) : -1; break;
        case 15: {
            std::vector<uint8_t> bits(w.values.begin(), w.values.end());
            for (auto& b : bits) b = b != 0;
            rc = modbus_write_bits(g_ctx, w.address, n, bits.data());
            break;
        }
        case 16: rc = modbus_write_registers(g_ctx, w.address, n, w.values.data()); break;
        default:
            error(w.slave, w.fc, w.address, MODBUS_ENOBASE + MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
            return;
    }
    if (rc < 0) failed(w.slave, w.fc, w.address);
    else answered(w.slave);
}

void doPoll(Subscription& s) {
    modbus_set_slave(g_ctx, s.slave);
    // libmodbus delivers bits as one byte each and registers as 16-bit words, hence two buffers;
    // bits are widened into values below so that both kinds leave in the same frame layout.
    std::vector<uint16_t> values(s.count, 0);
    std::vector<uint8_t> bits(s.count, 0);
    int rc = -1;
    switch (s.fc) {
        case 1: rc = modbus_read_bits(g_ctx, s.address, s.count, bits.data()); break;
        case 2: rc = modbus_read_input_bits(g_ctx, s.address, s.count, bits.data()); break;
        case 3: rc = modbus_read_registers(g_ctx, s.address, s.count, values.data()); break;
        default: rc = modbus_read_input_registers(g_ctx, s.address, s.count, values.data()); break;
    }
    if (rc < 0) {
        failed(s.slave, s.fc, s.address);
        return;
    }
    if (s.fc <= 2)
        for (size_t i = 0; i < bits.size(); i++) values[i] = bits[i] != 0;
    answered(s.slave);
    std::vector<uint8_t> p{s.slave, s.fc};
    put16(p, s.address);
    put16(p, s.count);
    for (uint16_t v : values) put16(p, v);
    sendFrame(4, p);
}

// One transaction per call: writes before polls. The time until the next due poll.
int masterTurn() {
    // Returning after one transaction lets main look at its signals and the controller's frames
    // before the next; 0 brings it straight back here.
    if (g_writes.empty() && g_subs.empty()) return 1000;
    if (!ensureConnected()) return 100;
    if (!g_writes.empty()) {
        // Copied and removed before it is carried out, so a failed write is reported but not tried
        // again.
        Write w = g_writes.front();
        g_writes.erase(g_writes.begin());
        doWrite(w);
        return 0;
    }
    const uint64_t now = nowMS();
    // The longest overdue range goes first, so one with a short interval cannot crowd out the
    // others.
    Subscription* due = nullptr;
    for (auto& s : g_subs)
        if (s.due <= now && (due == nullptr || s.due < due->due)) due = &s;
    if (due != nullptr) {
        // Counted from now and not from the old due time: a range that is late skips the missed
        // polls instead of making them up. At 5300 with an interval of 1000 and a due time of
        // 3000, the next is 6300.
        due->due = now + due->interval;
        doPoll(*due);
        return 0;
    }
    uint64_t next = UINT64_MAX;
    for (auto& s : g_subs) next = s.due < next ? s.due : next;
    return next == UINT64_MAX ? 1000 : static_cast<int>(next - now);
}

void masterFrame(uint8_t type, const uint8_t* p, int length) {
    if (type == 1 && length == 10) {
        Subscription s{p[0], p[1], get16(p + 2), get16(p + 4), 0, 1, 0};
        uint32_t interval = (static_cast<uint32_t>(get16(p + 6)) << 16) | get16(p + 8);
        // 0 asks for the default: 0 gives 1000 ms, 20 is raised to 50 and 200 stays.
        s.interval = interval == 0 ? 1000 : (interval < 50 ? 50 : interval);
        if (s.fc < 1 || s.fc > 4 || s.count == 0 || s.count > (s.fc <= 2 ? 2000 : 125)) {
            fprintf(stderr, "ModbusDaemon: subscription fc %u n %u refused\n", s.fc, s.count);
            return;
        }
        for (auto& o : g_subs) {
            // The same range asked for twice is polled once, at the shorter of the two intervals,
            // and goes on until each request is taken back.
            if (o.slave == s.slave && o.fc == s.fc && o.address == s.address && o.count == s.count) {
                o.refs++;
                if (s.interval < o.interval) o.interval = s.interval;
                return;
            }
        }
        s.due = nowMS();
        g_subs.push_back(s);
    } else if (type == 2 && length == 6) {
        for (size_t i = 0; i < g_subs.size(); i++) {
            auto& o = g_subs[i];
            if (o.slave == p[0] && o.fc == p[1] && o.address == get16(p + 2) && o.count == get16(p + 4)) {
                if (--o.refs <= 0) g_subs.erase(g_subs.begin() + static_cast<long>(i));
                return;
            }
        }
    } else if (type == 3 && length >= 6 && length == 6 + 2 * get16(p + 4)) {
        // length was checked to be 6 plus two bytes a value, 12 for three values, so the reads
        // below stay inside the payload.
        Write w{p[0], p[1], get16(p + 2), {}};
        for (int i = 0; i < get16(p + 4); i++) w.values.push_back(get16(p + 6 + 2 * i));
        g_writes.push_back(w);
    } else if (type >= 1 && type <= 3) {
        fprintf(stderr, "ModbusDaemon: dropped frame type %u length %d\n", type, length);
    }
}

// ---- slave role ----

modbus_mapping_t* g_map = nullptr;
int g_listener = -1;
std::vector<int> g_clients;
bool g_online = false;
uint64_t g_lastRequest = 0;

void slaveFrame(uint8_t type, const uint8_t* p, int length) {
    if (type != 7) return;
    // The length is tested against 5 first, because the count at p + 3 may be read only when it is
    // there.
    if (length < 5 || length != 5 + 2 * get16(p + 3)) {
        fprintf(stderr, "ModbusDaemon: dropped frame type 7 length %d\n", length);
        return;
    }
    const int fc = p[0], address = get16(p + 1), n = get16(p + 3);
    const int size = fc >= 1 && fc <= 4 ? g_opt.sizes[fc - 1] : 0;
    // Checked for the whole range before the first store, so a refused frame changes nothing. The
    // sum is an int and cannot wrap: with 100 entries, 98 + 2 fits and 98 + 3 is refused.
    if (fc < 1 || fc > 4 || address + n > size) {
        fprintf(stderr, "ModbusDaemon: set fc %d %d+%d outside the map\n", fc, address, n);
        return;
    }
    for (int i = 0; i < n; i++) {
        uint16_t v = get16(p + 5 + 2 * i);
        switch (fc) {
            case 1: g_map->tab_bits[address + i] = v != 0; break;
            case 2: g_map->tab_input_bits[address + i] = v != 0; break;
            case 3: g_map->tab_registers[address + i] = v; break;
            default: g_map->tab_input_registers[address + i] = v; break;
        }
    }
}

void setOnline(bool online) {
    if (online == g_online) return;
    g_online = online;
    status(0, online ? 1 : 0);
}

// One request on the current context's link: reply, then report outside writes.
bool serveRequest() {
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    int rc = modbus_receive(g_ctx, query);
    if (rc == 0) return true;   // not for this slave id
    if (rc < 0) return false;
    g_lastRequest = nowMS();
    setOnline(true);
    // Must come before the report: modbus_reply carries out the write in g_map, and the values
    // sent below are read back from there.
    modbus_reply(g_ctx, query, rc, g_map);
    // The function code follows a header of 7 bytes on TCP and 1 byte on a serial line. Address
    // and count come after it, high byte first.
    const int h = modbus_get_header_length(g_ctx);
    const int fc = query[h];
    // Replaced below for function 23, which names its read range first and its write range four
    // bytes further on.
    int address = (query[h + 1] << 8) | query[h + 2];
    int n = 1;
    bool coils = false;
    if (fc == 5) coils = true;
    else if (fc == 15) { coils = true; n = (query[h + 3] << 8) | query[h + 4]; }
    else if (fc == 16) n = (query[h + 3] << 8) | query[h + 4];
    else if (fc == 23) { address = (query[h + 5] << 8) | query[h + 6]; n = (query[h + 7] << 8) | query[h + 8]; }
    else if (fc != 6) return true;
    const int size = coils ? g_opt.sizes[0] : g_opt.sizes[2];
    // A write outside the map was refused by modbus_reply, and reading it here would leave the
    // tables.
    if (n <= 0 || address + n > size) return true;
    std::vector<uint8_t> p{static_cast<uint8_t>(coils ? 1 : 3)};
    put16(p, static_cast<uint16_t>(address));
    put16(p, static_cast<uint16_t>(n));
    for (int i = 0; i < n; i++) put16(p, coils ? g_map->tab_bits[address + i] : g_map->tab_registers[address + i]);
    sendFrame(8, p);
    return true;
}

// ---- the controller's connection ----

// Takes whole frames; false on a length that can never be a frame.
bool controllerBytes(const uint8_t* data, size_t n) {
    // The stream has no frame borders, so bytes are gathered in g_in across calls. A 13-byte frame
    // that arrives as 5 and 8 bytes is left waiting the first time and handled the second.
    g_in.append(reinterpret_cast<const char*>(data), n);
    while (g_in.size() >= 3) {
        const auto* b = reinterpret_cast<const uint8_t*>(g_in.data());
        const int length = get16(b + 1);
        // After a wrong length the start of the next frame cannot be found, so main ends with code
        // 1.
        if (length > kMaxPayload) {
            fprintf(stderr, "ModbusDaemon: frame length %d too long, closing\n", length);
            return false;
        }
        if (g_in.size() < static_cast<size_t>(3 + length)) break;
        if (g_opt.master) masterFrame(b[0], b + 3, length);
        else slaveFrame(b[0], b + 3, length);
        g_in.erase(0, static_cast<size_t>(3 + length));
    }
    return true;
}

int listenSocket() {
    // Set before bind creates the socket file, so that it is open to its owner only. A file left
    // at the path would make bind fail, hence the unlink.
    umask(077);
    unlink(g_opt.socketPath.c_str());
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, g_opt.socketPath.data(), g_opt.socketPath.size());
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(s, 1) != 0) {
        perror("ModbusDaemon: socket");
        return -1;
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const pid_t parent = getppid();
    if (!parse(argc, argv)) {
        fprintf(stderr, "ModbusDaemon: bad arguments\n");
        return 2;
    }
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) return 0;   // the controller went before the death signal was set
    // Blocked signals stay pending for the signalfd instead of ending the process, so the loop can
    // leave in order and remove the socket file.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int signals = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);

    if (g_opt.tcp) g_ctx = modbus_new_tcp(g_opt.host.c_str(), g_opt.port);
    else g_ctx = modbus_new_rtu(g_opt.device.c_str(), g_opt.baud, g_opt.parity, g_opt.dataBits, g_opt.stopBits);
    if (g_ctx == nullptr) return 3;
    if (g_opt.tcp) modbus_set_response_timeout(g_ctx, 1, 0);
    else modbus_set_response_timeout(g_ctx, 0, 500000);
    if (!g_opt.master) {
        g_map = modbus_mapping_new(g_opt.sizes[0], g_opt.sizes[1], g_opt.sizes[2], g_opt.sizes[3]);
        if (g_map == nullptr) return 3;
        if (g_opt.tcp) {
            g_listener = modbus_tcp_listen(g_ctx, kMaxClients);
            if (g_listener < 0) return 3;
        } else {
            modbus_set_slave(g_ctx, 1);
            if (modbus_connect(g_ctx) != 0) return 3;
        }
    }

    const int listener = listenSocket();
    if (listener < 0) return 3;
    int code = 0;
    for (;;) {
        // Rebuilt on each pass because clients come and go. Entry 0 is the signals, entry 1 the
        // controller or, before it connects, the listener, and the Modbus side starts at modbusAt.
        std::vector<pollfd> fds;
        fds.push_back({signals, POLLIN, 0});
        fds.push_back({g_controller >= 0 ? g_controller : listener, POLLIN, 0});
        int modbusAt = static_cast<int>(fds.size());
        if (!g_opt.master) {
            if (g_opt.tcp) {
                // With four clients the listener is left out, so a fifth waits in the backlog
                // until one leaves.
                if (static_cast<int>(g_clients.size()) < kMaxClients) fds.push_back({g_listener, POLLIN, 0});
                for (int c : g_clients) fds.push_back({c, POLLIN, 0});
            } else {
                fds.push_back({modbus_get_socket(g_ctx), POLLIN, 0});
            }
        }
        int timeout = 1000;
        // The master's bus work happens here, and only with a controller connected; the result is
        // how long poll may wait.
        if (g_controller >= 0 && g_opt.master) timeout = masterTurn();
        // A serial line has no connection to lose, so 10 seconds without a request count as
        // offline.
        if (!g_opt.master && !g_opt.tcp && g_online && nowMS() - g_lastRequest >= 10000) setOnline(false);
        if (poll(fds.data(), fds.size(), timeout < 0 ? 0 : timeout) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) break;   // SIGTERM or SIGINT
        if (getppid() != parent) break;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (g_controller < 0) {
                g_controller = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            } else {
                uint8_t buffer[4096];
                ssize_t n = recv(g_controller, buffer, sizeof(buffer), 0);
                if (n == 0) break;   // the controller hung up
                if (n < 0 && errno != EINTR && errno != EAGAIN) break;
                if (n > 0 && !controllerBytes(buffer, static_cast<size_t>(n))) {
                    code = 1;
                    break;
                }
            }
        }
        if (g_opt.master) continue;
        // fds is a snapshot: a client accepted here is polled from the next pass on, and erasing
        // from g_clients does not disturb the loop.
        for (size_t i = static_cast<size_t>(modbusAt); i < fds.size(); i++) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            if (fds[i].fd == g_listener) {
                int c = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    g_clients.push_back(c);
                    setOnline(true);
                }
                continue;
            }
            if (g_opt.tcp) {
                // All TCP clients share one context, so it is pointed at this client before the
                // request is read and answered.
                modbus_set_socket(g_ctx, fds[i].fd);
                if (!serveRequest()) {
                    close(fds[i].fd);
                    for (size_t k = 0; k < g_clients.size(); k++)
                        if (g_clients[k] == fds[i].fd) g_clients.erase(g_clients.begin() + static_cast<long>(k));
                    if (g_clients.empty()) setOnline(false);
                }
            } else {
                serveRequest();
            }
        }
    }
    unlink(g_opt.socketPath.c_str());
    return code;
}
