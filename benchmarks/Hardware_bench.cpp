// The board link over a pseudo-terminal pair: the controller's link (master role,
// a Serial on the terminal's device side) and a board (slave role, a wComLink
// straight on the terminal's other end), both with 24 peripherals.
//   BM_Hardware_ValuePushOverPty: the board changes one input per iteration and the
//     two sides pass until the controller holds the new value: frames per second
//     through the link and processor time per frame (the CPU time column).
//   BM_HardwareMaster_IdlePass: one pass of the hardware master's priority task (it
//     runs on every worker pass) with the line in step and nothing to send, and
//     with the board absent (the port closed, the link waiting to open it again).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstring>
#include <string>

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

    Scene() {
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
        if (!withBoard) return;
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
