// The board link over a pseudo-terminal pair: the controller's link (master role,
// a Serial on the terminal's device side) and a board (slave role, a wComLink
// straight on the terminal's other end), both with 24 peripherals.
//   BM_Hardware_ValuePushOverPty: the board changes one input per iteration and the
//     two sides pass until the controller holds the new value: frames per second
//     through the link and processor time per frame (the CPU time column).
//   BM_Hardware_StreamImage: a 256 KB image (2048 lines of 128 bytes) streamed by the
//     bootloader client through the link to a bootloader peer on the board's end,
//     which answers every command (erase, each line, verify, reboot).
//   BM_HardwareMaster_IdlePass: one pass of the hardware master's priority task (it
//     runs on every worker pass) with the line in step and nothing to send, and
//     with the board absent (the port closed, the link waiting to open it again).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "VanuCore/Libs/Folder.h"
#include "VanuCore/Libs/MD5.h"
#include "VanuCore/com/wComNetwork.h"
#include "VanuCore/com/wComTransport.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/hardware/HWFS.h"
#include "VanuCore/hardware/Hardware.h"
#include "VanuCore/hardware/HardwareMaster.h"
#include "VanuCore/hardware/Serial.h"
#include "benchmarks/BenchFolder.h"
#include "benchmarks/BenchStore.h"

namespace {

constexpr int kPeripherals = 24;

int FdRead(void* c, u8* buffer, int maximum) {
    const ssize_t n = read(*static_cast<int*>(c), buffer, static_cast<size_t>(maximum));
    return n > 0 ? static_cast<int>(n) : 0;
}
int FdWrite(void* c, const u8* bytes, int length) {
    const ssize_t n = write(*static_cast<int*>(c), bytes, static_cast<size_t>(length));
    return n > 0 ? static_cast<int>(n) : 0;
}

struct Side {
    BenchStore store;
    HardwareMemory memory{};
    HWFS fs{};
    wComLink link{};
    Hardware* hw = nullptr;
};

struct Scene {
    BenchFolder folder{"hardware-bench"};
    SystemClockManual clock{1700000000000ull, 100000, 0};
    int ptyMaster = -1;
    int ptySlave = -1;
    std::string path;
    Serial serial{};
    Side controller;
    Side board;
    bool ok = false;

    explicit Scene(bool withBoardLink = true, u32 fwTarget = 0) {
        SystemClock_UseManual(&clock);
        char name[128];
        if (!folder.ok || openpty(&ptyMaster, &ptySlave, name, nullptr, nullptr) != 0) return;
        path = name;
        termios t{};
        tcgetattr(ptyMaster, &t);
        cfmakeraw(&t);
        tcsetattr(ptyMaster, TCSANOW, &t);
        fcntl(ptyMaster, F_SETFL, fcntl(ptyMaster, F_GETFL) | O_NONBLOCK);
        for (Side* s : {&controller, &board}) {
            HardwareMemory_Initialize(&s->memory, &s->store, 32768, BenchStore::Read, BenchStore::Write);
            if (HWFS_Initialize(&s->fs, &s->memory) != 0) return;
        }
        Serial_Initialize(&serial, path.c_str(), 115200, 'n', 8, 1);
        Serial_ComLinkInitialize(&serial, &controller.link);
        wComLink_Initialize(&board.link, &ptyMaster, nullptr, FdRead, FdWrite, nullptr);
        if (!withBoardLink) {
            HardwareSettings own{4, clock.realtimeMS, 0, fwTarget, "develop"};
            u8 bytes[HardwareSettings_Size];
            Buffer b;
            Buffer_Set(&b, bytes, sizeof(bytes));
            Hardware_WriteBuffer(&own, &b);
            const int h = HWFS_Open(&controller.fs, "device", "w");
            if (h < 0 || HWFS_Write(&controller.fs, h, bytes, b.length) != 0) return;
            HWFS_Close(&controller.fs, h);
            ok = Hardware_InitializePtr(HardwareRole_Master, &controller.link, &controller.fs, &controller.hw) == 0;
            return;
        }
        if (Hardware_InitializePtr(HardwareRole_Slave, &board.link, &board.fs, &board.hw) != 0) return;
        for (u16 i = 0; i < kPeripherals; i++) {
            Peripheral* p = nullptr;
            Peripheral_InitializePtr(&board.hw->peripheralLink, i, &p);
            if (p == nullptr) return;
            Peripheral_Setup(p, static_cast<u8>(i), i % 2 == 0 ? PeripheralType_DigitalInput : PeripheralType_DigitalOutput,
                             i % 2 == 0 ? PeripheralDirection_Input : PeripheralDirection_Output,
                             ("PIO" + std::to_string(i)).c_str());
        }
        Hardware_ConfigurePeripherals(board.hw);
        clock.realtimeMS += 1000;
        if (Hardware_InitializePtr(HardwareRole_Master, &controller.link, &controller.fs, &controller.hw) != 0) return;
        ok = Run(60000, [&] { return InStep(); });
    }
    ~Scene() {
        Hardware_DisposePtr(&controller.hw);
        Hardware_DisposePtr(&board.hw);
        Serial_Dispose(&serial);
        if (ptyMaster >= 0) close(ptyMaster);
        if (ptySlave >= 0) close(ptySlave);
        SystemClock_SetSource(nullptr);
    }
    bool InStep() {
        if (!controller.hw->synced || controller.hw->peripherals.count != kPeripherals) return false;
        for (LinkedListNode* n = controller.hw->peripherals.head; n != nullptr; n = n->next)
            if (static_cast<Peripheral*>(n->item)->syncState != PeripheralSyncState_Synced) return false;
        return true;
    }
    void Pass(bool withBoard = true) {
        clock.monotonicMS += 1;
        clock.realtimeMS += 1;
        wComLink_Work(&controller.link, clock.monotonicMS);
        Hardware_Work(controller.hw, clock.monotonicMS);
        if (!withBoard || board.hw == nullptr) return;
        wComLink_Work(&board.link, clock.monotonicMS);
        Hardware_Work(board.hw, clock.monotonicMS);
    }
    template <typename F>
    bool Run(int passes, F done) {
        for (int i = 0; i < passes; i++) {
            Pass();
            if (done()) return true;
            pollfd fds[2] = {{ptyMaster, POLLIN, 0}, {serial.descriptor, POLLIN, 0}};
            if (i % 8 == 7) poll(fds, 2, 0);
        }
        return false;
    }
};

void BM_Hardware_ValuePushOverPty(benchmark::State& state) {
    Scene scene;
    if (!scene.ok) {
        state.SkipWithError("the two sides did not come into step");
        return;
    }
    Peripheral* boardInput = Hardware_GetPeripheral(scene.board.hw, 0);
    Peripheral* input = Hardware_GetPeripheral(scene.controller.hw, 0);
    const u32 framesBefore = 0;
    u64 frames = framesBefore;
    u8 value = 0;
    for (auto _ : state) {
        value = value == 0 ? 1 : 0;
        ComValue v;
        ComValue_Clear(&v);
        v.type = ComValue_Type_BOOL;
        v.value.boolean = value;
        ComValue_GetSize(&v);
        Peripheral_SetValue(boardInput, &v);
        if (!scene.Run(100000, [&] { return input->remote.type == ComValue_Type_BOOL && input->remote.value.boolean == value; })) {
            state.SkipWithError("a value push did not arrive");
            break;
        }
        frames++;
    }
    state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Hardware_ValuePushOverPty)->UseRealTime();

// The board's bootloader: a wCom stack on the board's end of the line that answers
// each command of the client and counts the lines it was sent.
struct BootPeer {
    wComNetwork network{};
    wComTransport transport{};
    std::deque<std::pair<std::string, std::vector<u8>>> outbox;
    u32 lines = 0;
    bool rebooted = false;
    u16 id = 1;

    void Attach(wComLink* link) {
        wComNetwork_Initialize(&network);
        wComTransport_Initialize(&transport);
        link->funcOut.context = &network;
        link->funcOut.NextMessage = wComNetwork_NextMessage;
        link->funcOut.MessageReceived = wComNetwork_MessageReceived;
        network.lower = {nullptr, link, wComLink_GetMaxSize};
        network.funcOut.context = &transport;
        network.funcOut.NextMessage = wComTransport_NextMessage;
        network.funcOut.MessageReceived = wComTransport_MessageReceived;
        transport.lower = {nullptr, &network, wComNetwork_GetMaxSize};
        transport.funcOut.context = this;
        transport.funcOut.NextMessage = Next;
        transport.funcOut.MessageReceived = Received;
    }
    void Detach() {
        wComTransport_Dispose(&transport);
        wComNetwork_Dispose(&network);
    }
    static bool Is(const ComValue& v, const char* text) {
        return v.type == ComValue_Type_STRING && strcmp(v.value.string, text) == 0;
    }
    static int Received(void* c, ComMessage* m, u64) {
        auto* p = static_cast<BootPeer*>(c);
        if (!Is(m->function, "OMB-BTL")) return 1;
        if (Is(m->method, "Erase")) p->outbox.push_back({"Erased", {}});
        else if (Is(m->method, "Program")) {
            p->lines++;
            p->outbox.push_back({"Programmed", {}});
        } else if (Is(m->method, "Verify")) p->outbox.push_back({"Verified", {}});
        else if (Is(m->method, "Reboot")) p->rebooted = true;
        return 1;
    }
    static int Next(void* c, ComMessage* out, u64) {
        auto* p = static_cast<BootPeer*>(c);
        if (p->outbox.empty()) return 0;
        out->type = ComMessage_Type_NONE;
        out->proto = ComMessage_ProtoType_WCOM;
        out->id.type = ComValue_Type_UI16;
        out->id.size = 2;
        out->id.value.ui16 = p->id++;
        ComValue_SetString(&out->function, "OMB-BTL", 0);
        ComValue_SetString(&out->channel, "BTL", 0);
        ComMessage_SetMethodString(out, p->outbox.front().first.c_str());
        const std::vector<u8>& body = p->outbox.front().second;
        if (!body.empty()) Buffer_AddBuffer(&out->buffer, body.data(), static_cast<u32>(body.size()));
        p->outbox.pop_front();
        return 1;
    }
    // A heartbeat of a board in its bootloader: model 3 "IOB-1", hardware 2, firmware 5.
    void Heartbeat() {
        std::vector<u8> b{1, 1, 3, 'I', 'O', 'B', '-', '1', 0, 2, 0, 0, 0, 0, 5};
        outbox.push_back({"Heartbeat", b});
    }
};

// A firmware file of lines of 128 bytes: MD5 of what follows the length field, N,
// the header, the lines, start address, length, crc.
std::vector<u8> Image(u32 lines) {
    std::vector<u8> rest;
    auto u32be = [&](u32 v) {
        for (int i = 3; i >= 0; i--) rest.push_back(static_cast<u8>(v >> (8 * i)));
    };
    auto text = [&](const char* t) { rest.insert(rest.end(), t, t + strlen(t) + 1); };
    u32be(1700000000);
    text("stable");
    text("IOB-1");
    text("sw");
    rest.push_back(3);
    u32be(7);
    text("production");
    u32be(lines);
    for (u32 i = 0; i < lines; i++) {
        rest.push_back(128);
        for (int k = 0; k < 128; k++) rest.push_back(static_cast<u8>(i + k));
    }
    u32be(0x08004000);
    u32be(lines * 128);
    rest.push_back(0xBE);
    rest.push_back(0xEF);
    MD5Context md5;
    MD5_Init(&md5);
    MD5_Update(&md5, rest.data(), static_cast<u32>(rest.size()));
    std::vector<u8> file(16);
    MD5_Final(file.data(), &md5);
    const u32 n = static_cast<u32>(rest.size());
    for (int i = 3; i >= 0; i--) file.push_back(static_cast<u8>(n >> (8 * i)));
    file.insert(file.end(), rest.begin(), rest.end());
    return file;
}

void BM_Hardware_StreamImage(benchmark::State& state) {
    Scene scene(false, 7);  // a fixed firmware target: the image in the folder is used
    if (!scene.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    if (scene.controller.hw->bootloader == nullptr) {
        state.SkipWithError("the bootloader client is not built in");
        return;
    }
    const u32 lines = 2048;
    const std::vector<u8> image = Image(lines);
    Folder_Create("HW");
    std::ofstream("HW/IOB-1_v3_stable_stable_7.qfw", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    BootPeer peer;
    peer.Attach(&scene.board.link);
    auto boardPass = [&] {
        wComLink_Work(&scene.board.link, scene.clock.monotonicMS);
        wComTransport_Work(&peer.transport, scene.clock.monotonicMS);
    };
    for (auto _ : state) {
        peer.lines = 0;
        peer.rebooted = false;
        peer.Heartbeat();
        bool done = false;
        for (int i = 0; i < 4000000 && !done; i++) {
            scene.Pass(false);
            boardPass();
            done = peer.rebooted;
        }
        if (!done || peer.lines < lines) {
            state.SkipWithError("the image did not reach the peer");
            break;
        }
        // Restarting ends at its deadline; the client is Idle for the next heartbeat.
        state.PauseTiming();
        scene.clock.monotonicMS += 16000;
        scene.Pass(false);
        boardPass();
        state.ResumeTiming();
    }
    state.counters["bytes_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()) * lines * 128,
                                                            benchmark::Counter::kIsRate);
    peer.Detach();
    memset(&scene.board.link.funcOut, 0, sizeof(scene.board.link.funcOut));
}
BENCHMARK(BM_Hardware_StreamImage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_HardwareMaster_IdlePass(benchmark::State& state) {
    Scene scene;
    if (!scene.ok) {
        state.SkipWithError("the two sides did not come into step");
        return;
    }
    const bool absent = state.range(0) == 1;
    if (absent) {
        // The adapter pulled: the port fails to open again every 6 s.
        close(scene.ptyMaster);
        close(scene.ptySlave);
        scene.ptyMaster = scene.ptySlave = -1;
        Serial_Close(&scene.serial);
    }
    // Let the pushes due now go out, then measure passes with nothing to do.
    for (int i = 0; i < 2000; i++) scene.Pass(!absent);
    HardwareMaster master{};
    master.hardware = scene.controller.hw;
    StateMachineTask task{};
    task.context = &master;
    // In step, the clock stands: a pass within the same millisecond finds nothing
    // due. Absent, it moves, so the link's 6 s attempts to open the port are in it.
    for (auto _ : state) {
        if (absent) scene.clock.monotonicMS += 1;
        HardwareMaster_Work(&task, scene.clock.monotonicMS);
    }
    state.SetLabel(absent ? "board absent" : "line in step");
}
BENCHMARK(BM_HardwareMaster_IdlePass)->Arg(0)->Arg(1);

}  // namespace
