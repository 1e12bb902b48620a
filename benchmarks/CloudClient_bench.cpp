// The cloud link's cost against a cloud peer on loopback (tests/cloud/CloudPeer.h):
// - one minute of heartbeats with 2 KB of central data, with and without the
//   cloud asking for the data at every heartbeat: the controller's processor time
//   per minute (only the controller's passes are timed, not the peer's) and the
//   bytes each way on the wire;
// - one round of key synchronisation over 64 entries, all current or each bringing
//   a public record: time, the controller's processor time and bytes;
// - the idle cost of the two tasks: one pass of the cloud client between ticks,
//   one turn of the authentication client with 64 entries that are not due.
// The protocol clock is the manual one; the log goes to /dev/null as in daemon mode.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <jansson.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "VanuCore/cloud/Auth_Client.h"
#include "VanuCore/cloud/CloudClient.h"
#include "VanuCore/com/BridgeHandler.h"
#include "VanuCore/com/DataLink.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/net/Socket.h"
#include "VanuCore/net/TCPClient.h"
#include "tests/cloud/CloudPeer.h"
#include "tests/cloud/KeySyncFixtures.h"

namespace {

constexpr char kOwn[] = "a3d1e733-0001-0000-0000-0242ac110002";
constexpr u64 kStep = 10;  // the loop's step

std::string NumberedID(unsigned i) {
    char text[37];
    snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", i, i);
    return text;
}

// A working folder with the gateway's and the server's identities, the controller's
// cloud client (and, when asked, its authentication client) connected to a peer.
class Scene {
public:
    explicit Scene(bool withAuth) {
        fflush(stdout);
        savedStdout_ = dup(1);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, 1);
        close(null);
        char pattern[] = "/tmp/vanu-cloud-bench-XXXXXX";
        folder_ = mkdtemp(pattern) != nullptr ? pattern : "";
        previous_ = std::filesystem::current_path().string();
        if (folder_.empty() || chdir(folder_.c_str()) != 0) return;
        SystemClock_UseManual(&clock_);
        g_StateMachineWorker_Sleep = [](u32) {};
        if (!Identity(kOwn, kKeyA1024Private, sizeof kKeyA1024Private, 0x11) ||
            !Identity(AUTH_CLIENT_SERVER_ID, kKeyB2048Private, sizeof kKeyB2048Private, 0x22))
            return;
        if (StateMachineWorker_Initialize() != 0 || BridgeHandler_Initialize() != 0 || !peer.Start()) return;
        ComValue own = CloudPeer::Value((std::string("UUID(") + kOwn + ")").c_str());
        if (CloudClient_InitializeGlobal("127.0.0.1", peer.port, &own) != 0) return;
        if (withAuth && (Auth_Client_InitializeGlobal() != 0 || Auth_Client_AddKey(kOwn, 0, nullptr) != 0)) return;
        ok_ = RunUntil(20000, [] { return g_CloudClient->dataLink->state == DataLink_State_Connected; });
        if (ok_ && withAuth) ok_ = RunUntil(40000, [] { return g_AuthClient->encryptedSession != nullptr; });
    }
    ~Scene() {
        Auth_Client_DisposeGlobal();
        CloudClient_DisposeGlobal();
        peer.Stop();
        StateMachineWorker_Dispose();
        SystemClock_SetSource(nullptr);
        if (chdir(previous_.c_str()) != 0) perror("chdir");
        std::error_code ec;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
        fflush(stdout);
        dup2(savedStdout_, 1);
        close(savedStdout_);
    }
    bool ok() const { return ok_; }
    u64 Now() const { return clock_.monotonicMS; }

    void Step() { loop.Step(); }
    template <typename Done>
    bool RunUntil(u64 limitMS, Done done) {
        return loop.RunUntil(limitMS, done);
    }

    SystemClockManual clock_{1700000000000ull, 100000, 0};
    CloudPeer peer;
    CloudPeerLoop loop{&clock_, &peer};

private:
    static bool Identity(const char* id, const unsigned char* der, size_t n, u8 wrapByte) {
        RecordOptions o;
        o.wrapByte = wrapByte;
        const RecordPair r = MakeRecords(id, der, n, o);
        return ComPublicKey_SecureFolder() == 0 && !r.privateRecord.empty() &&
               WriteBytes(CertFile(id, "private"), r.privateRecord) && WriteBytes(CertFile(id, "public"), r.publicRecord);
    }

    std::string folder_;
    std::string previous_;
    int savedStdout_ = -1;
    bool ok_ = false;
};

// range(0): 1 when every heartbeat's answer asks for the central data.
void BM_CloudHeartbeatMinute(benchmark::State& state) {
    Scene scene(false);
    if (!scene.ok()) {
        state.SkipWithError("no cloud peer");
        return;
    }
    json_t* central = g_CloudClient->centralData;
    for (int i = 0;; i++) {
        char* text = json_dumps(central, 0);
        const size_t n = text != nullptr ? strlen(text) : 0;
        free(text);
        if (n >= 2048) break;
        json_object_set_new(central, ("member" + std::to_string(i)).c_str(), json_string("0123456789abcdef0123456789"));
    }
    CloudClient_CentralData_Updated(g_CloudClient);
    scene.peer.heartbeatFlags.assign(1u << 20, state.range(0) != 0 ? 1 : 0);
    u64 sent = 0, received = 0, minutes = 0, data = 0;
    double cpu = 0;
    for (auto _ : state) {
        const u64 tx0 = scene.peer.end.read, rx0 = scene.peer.end.written;
        const size_t data0 = scene.peer.data.size();
        scene.loop.controllerSeconds = 0;
        for (u64 t = 0; t < 60000; t += kStep) scene.Step();
        state.SetIterationTime(scene.loop.controllerSeconds);
        cpu += scene.loop.controllerSeconds;
        sent += scene.peer.end.read - tx0;
        received += scene.peer.end.written - rx0;
        data += scene.peer.data.size() - data0;
        minutes++;
    }
    const double n = static_cast<double>(minutes > 0 ? minutes : 1);
    state.counters["cpu_ms/min"] = cpu * 1000.0 / n;
    state.counters["txB/min"] = static_cast<double>(sent) / n;
    state.counters["rxB/min"] = static_cast<double>(received) / n;
    state.counters["Data/min"] = static_cast<double>(data) / n;
}
BENCHMARK(BM_CloudHeartbeatMinute)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// range(0): 1 when every answer but the own entry's brings the entry's public record.
void BM_KeySync64Entries(benchmark::State& state) {
    Scene scene(true);
    if (!scene.ok()) {
        state.SkipWithError("no encrypted session");
        return;
    }
    std::vector<std::vector<u8>> records;
    for (unsigned i = 1; g_AuthClient->keys.count < 64; i++) {
        const std::string id = NumberedID(i);
        Auth_Client_AddKey(id.c_str(), 1, nullptr);
        RecordOptions o;
        o.lockPrivate = false;
        records.push_back(MakeRecords(id.c_str(), kKeyA1024Private, sizeof kKeyA1024Private, o).publicRecord);
    }
    const bool bring = state.range(0) != 0;
    scene.peer.script = [&](const CloudPeer::Seen& s) {
        CloudPeer::Answer a;
        a.send = true;
        a.body = {2, 1};
        if (!bring || s.method != "GetKey" || s.body.size() < 17) return a;
        for (size_t i = 0; i < records.size(); i++) {
            if (memcmp(records[i].data() + 3, s.body.data() + 1, 16) != 0) continue;
            a.body = {2, 0, 0, 1};
            a.body.insert(a.body.end(), records[i].begin(), records[i].end());
        }
        return a;
    };
    u64 sent = 0, received = 0, rounds = 0;
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        // Every entry due now.
        for (LinkedListNode* n = g_AuthClient->keys.head; n != nullptr; n = n->next) {
            auto* e = static_cast<Auth_ClientKey*>(n->item);
            e->lastRequest = scene.Now() - e->pollInterval;
        }
        const size_t asked0 = scene.peer.authRequests.size();
        const u64 tx0 = scene.peer.end.read, rx0 = scene.peer.end.written;
        scene.loop.controllerSeconds = 0;
        const auto start = std::chrono::steady_clock::now();
        const bool done = scene.RunUntil(30000, [&] {
            if (scene.peer.authRequests.size() < asked0 + 64) return false;
            for (LinkedListNode* n = g_AuthClient->keys.head; n != nullptr; n = n->next)
                if (static_cast<Auth_ClientKey*>(n->item)->requestState != Auth_ClientKey_Idle) return false;
            return true;
        });
        if (!done) {
            state.SkipWithError("round did not finish");
            break;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        wall += seconds;
        cpu += scene.loop.controllerSeconds;
        sent += scene.peer.end.read - tx0;
        received += scene.peer.end.written - rx0;
        rounds++;
    }
    const double n = static_cast<double>(rounds > 0 ? rounds : 1);
    state.counters["cpu_ms/round"] = cpu * 1000.0 / n;
    state.counters["txB/round"] = static_cast<double>(sent) / n;
    state.counters["rxB/round"] = static_cast<double>(received) / n;
}
BENCHMARK(BM_KeySync64Entries)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CloudClientIdlePass(benchmark::State& state) {
    Scene scene(false);
    if (!scene.ok()) {
        state.SkipWithError("no cloud peer");
        return;
    }
    const u64 now = scene.Now();  // between two ticks: only the data link's step
    for (auto _ : state) CloudClient_Work(g_CloudClient, now);
}
BENCHMARK(BM_CloudClientIdlePass);

void BM_AuthClientIdleTurn64Entries(benchmark::State& state) {
    Scene scene(true);
    if (!scene.ok()) {
        state.SkipWithError("no encrypted session");
        return;
    }
    for (unsigned i = 1; g_AuthClient->keys.count < 64; i++) Auth_Client_AddKey(NumberedID(i).c_str(), 1, nullptr);
    for (LinkedListNode* n = g_AuthClient->keys.head; n != nullptr; n = n->next)
        static_cast<Auth_ClientKey*>(n->item)->lastRequest = scene.Now();
    g_AuthClient->nextWork = scene.Now() + 1000;
    const u64 now = scene.Now();  // nothing due: the walk over the entries
    for (auto _ : state) Auth_Client_Work(g_AuthClient, now);
}
BENCHMARK(BM_AuthClientIdleTurn64Entries);

}  // namespace
