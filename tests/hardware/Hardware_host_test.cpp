// The Hardware app's stack end to end over a pseudo-terminal pair (socat): the
// controller's side as the app builds it (board path from "services/boardPort",
// "hardware.dat", g_Hardware, the hardware master's priority task), the board a
// link in the slave role on the other end with its own storage and peripherals.
#include <gtest/gtest.h>
#include <poll.h>

#include <string>

#include "VanuCore/Libs/FileEEPROM.h"
#include "VanuCore/Libs/Folder.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/hardware/Hardware.h"
#include "VanuCore/hardware/HardwareVAPP.h"
#include "tests/hardware/BoardFixture.h"
#include "tests/logics/LogicsFixtures.h"
#include "tests/support/SocatLine.h"

namespace board_test {
namespace {

void NoSleep(u32) {}

// The board: a link in the slave role over the test's end of the line, its own
// "hardware.dat", and peripherals its firmware sets up.
struct Board {
    FileEEPROM eeprom{};
    HardwareMemory memory{};
    HWFS fs{};
    Serial serial{};
    wComLink link{};
    Hardware* hw = nullptr;
    bool started = false;

    void Start(const std::string& path) {
        started = true;
        Folder_Create("board");
        FileEEPROM_Initialize(&eeprom, "board/hardware.dat");
        HardwareMemory_Initialize(&memory, &eeprom, 32768, HardwareMemory_FileEEPROMRead,
                                  HardwareMemory_FileEEPROMWrite);
        ASSERT_EQ(HWFS_Initialize(&fs, &memory), 0);
        Serial_Initialize(&serial, path.c_str(), 115200, 'n', 8, 1);
        Serial_ComLinkInitialize(&serial, &link);
        ASSERT_EQ(Hardware_InitializePtr(HardwareRole_Slave, &link, &fs, &hw), 0);
    }
    Peripheral* Add(u16 index, u8 type, u8 channel, u8 direction, const char* name) {
        Peripheral* p = nullptr;
        EXPECT_GE(Peripheral_InitializePtr(&hw->peripheralLink, index, &p), 0);
        EXPECT_EQ(Peripheral_Setup(p, channel, type, direction, name), 0);
        return p;
    }
    void Work(u64 now) {
        wComLink_Work(&link, now);
        Hardware_Work(hw, now);
    }
    void Stop() {
        if (!started) return;
        started = false;
        Hardware_DisposePtr(&hw);
        wComLink_Dispose(&link);
        Serial_Dispose(&serial);
        HWFS_Dispose(&fs);
        FileEEPROM_Dispose(&eeprom);
    }
};

class HardwareHostTest : public VirtualTest {
protected:
    void SetUp() override {
        // The worker first: the point model's task goes into it.
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        savedSleep_ = g_StateMachineWorker_Sleep;
        g_StateMachineWorker_Sleep = NoSleep;
        VirtualTest::SetUp();
        ASSERT_EQ(logics_test::OpenTestModule(&module_), 0);
        savedConfig_ = g_VanuCore.config;
        ASSERT_TRUE(line_.Start());
        char cwd[512];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        device_ = std::string(cwd) + "/" + line_.device;
        const std::string& device = device_;
        g_VanuCore.config = json_pack("{s:{s:s}}", "services", "boardPort", device.c_str());
        // The app's record as its registration makes it; the registry is not needed here.
        g_HardwareVAPP = static_cast<HardwareVAPP*>(WAllocator_Alloc(sizeof(HardwareVAPP)));
        memset(static_cast<void*>(g_HardwareVAPP), 0, sizeof(HardwareVAPP));
    }
    void TearDown() override {
        for (LogicsApp* app : apps_) LogicsApp_Dispose(app);
        HardwareVAPP_Stop(nullptr);
        WAllocator_Free(g_HardwareVAPP);
        g_HardwareVAPP = nullptr;
        board_.Stop();
        line_.Stop();
        json_decref(g_VanuCore.config);
        g_VanuCore.config = savedConfig_;
        Serial_SetBoardPath(Serial_DefaultBoardPath);
        logics_test::CloseTestModule(&module_);
        VirtualTest::TearDown();
        StateMachineWorker_Dispose();
        g_StateMachineWorker_Sleep = savedSleep_;
    }
    // Passes of the worker (the master's priority task) and of the board, 10 ms of
    // both clocks each, until done() holds; between passes the test waits for the
    // line's bytes (at most 2 ms), never for the clock.
    template <typename F>
    bool RunUntil(u64 ms, F done) {
        for (u64 t = 0; t < ms; t += 10) {
            clock_.monotonicMS += 10;
            clock_.realtimeMS += 10;
            u64 now = clock_.monotonicMS;
            StateMachineWorker_Work(&now);
            VirtualManager_Work(now);
            if (board_.hw != nullptr) board_.Work(now);
            for (LogicsApp* app : apps_) LogicsApp_Work(app, static_cast<double>(now) / 1000.0, 0);
            if (done()) return true;
            pollfd fds[2] = {{g_HardwareVAPP->serial.descriptor, POLLIN, 0}, {board_.serial.descriptor, POLLIN, 0}};
            poll(fds, 2, 2);
        }
        return done();
    }
    void Run(u64 ms) {
        RunUntil(ms, [] { return false; });
    }
    LogicsBlock* Make(u32 type, const std::string& constants) {
        const std::string doc = "{\"version\":3,\"file\":{\"uuid\":\"11111111-2222-4333-8444-55555555555" +
                                std::to_string(apps_.size()) + "\",\"name\":\"Main\",\"block\":[" +
                                logics_test::Block(1, type, ",\"constant\":" + constants) + "]}}";
        json_t* json = json_loads(doc.c_str(), 0, nullptr);
        LogicsApp* app = nullptr;
        EXPECT_EQ(LogicsApp_Initialize(&module_, nullptr, json, nullptr, nullptr, &app), 0);
        json_decref(json);
        if (app == nullptr) return nullptr;
        apps_.push_back(app);
        return LogicsApp_GetBlock(app, 1);
    }
    static ComValue Bool(u8 v) { return V(v ? "BOOL(True)" : "BOOL(False)"); }
    static u8 Out(LogicsBlock* b, const char* name) {
        void* p = nullptr;
        EXPECT_EQ(LogicsBlock_GetOutput(b, "BOOL", name, &p), 1) << name;
        return p != nullptr ? *static_cast<u8*>(p) : 0xFF;
    }
    // The board with three peripherals: a digital input, a digital output, the clock.
    void StartBoard() {
        board_.Start(line_.peer);
        boardIn_ = board_.Add(0, PeripheralType_DigitalInput, 3, PeripheralDirection_Input, "DI3");
        boardOut_ = board_.Add(1, PeripheralType_DigitalOutput, 1, PeripheralDirection_Output, "DO1");
        board_.Add(2, PeripheralType_RTC, 0, PeripheralDirection_Input, "INT/RTC");
        ASSERT_EQ(Hardware_ConfigurePeripherals(board_.hw), 0);
        ASSERT_EQ(board_.hw->settings.peripherals, 3);
    }
    // Both sides in step: the device settings and every peripheral's record.
    bool InStep() {
        if (g_Hardware == nullptr || !g_Hardware->synced || g_Hardware->peripherals.count != 3) return false;
        for (LinkedListNode* n = g_Hardware->peripherals.head; n != nullptr; n = n->next)
            if (static_cast<Peripheral*>(n->item)->syncState != PeripheralSyncState_Synced) return false;
        return true;
    }

    SocatLine line_;
    std::string device_;  // absolute path of the controller's end
    Board board_;
    Peripheral* boardIn_ = nullptr;
    Peripheral* boardOut_ = nullptr;
    Logics module_{};
    std::vector<LogicsApp*> apps_;
    json_t* savedConfig_ = nullptr;
    void (*savedSleep_)(u32) = nullptr;
};

TEST_F(HardwareHostTest, BoardAndControllerComeIntoStepAndMoveValuesBothWays) {
    StartBoard();
    clock_.realtimeMS += 1000;  // the controller's defaults are newer than the board's record
    ASSERT_EQ(HardwareVAPP_Start(nullptr), 0);
    ASSERT_NE(g_Hardware, nullptr);
    EXPECT_EQ(std::string(Serial_GetBoardPath()), device_);
    ASSERT_NE(g_HardwareVAPP->master.task, nullptr);

    // First contact: the board's count differs, so it answers with its record, which
    // the controller takes; each peripheral's record then comes over from the board.
    ASSERT_TRUE(RunUntil(20000, [&] { return InStep(); }));
    EXPECT_EQ(g_Hardware->settings.saveTime, board_.hw->settings.saveTime);
    EXPECT_STREQ(Hardware_GetPeripheral(g_Hardware, 0)->settings.name, "DI3");
    EXPECT_STREQ(Hardware_GetPeripheral(g_Hardware, 1)->settings.name, "DO1");
    EXPECT_STREQ(Hardware_GetPeripheral(g_Hardware, 0)->point->name, "DI3");
    EXPECT_EQ(g_Hardware->virtualDevice->points.count, 3);
    EXPECT_NE(Hardware_SearchPeripheralByName(g_Hardware, "INT/RTC"), nullptr);

    // A value the board pushes reaches the peripheral, its point and a logic block.
    LogicsBlock* input = Make(101, "{\"Channel\":3}");
    LogicsBlock* output = Make(103, "{\"Channel\":1}");
    u8 drive = 1;
    void** slot = nullptr;
    ASSERT_EQ(LogicsBlock_GetInput(output, "BOOL", "Input", &slot), 1);
    *slot = &drive;
    ComValue on = Bool(1);
    Peripheral_SetValue(boardIn_, &on);
    Peripheral* in = Hardware_GetPeripheral(g_Hardware, 0);
    ASSERT_TRUE(RunUntil(5000, [&] { return Out(input, "Output") == 1 && Out(input, "Error") == 0; }));
    EXPECT_EQ(Text(in->remote), "BOOL(True)");
    ASSERT_TRUE(RunUntil(1000, [&] { return in->point->current.type == ComValue_Type_BOOL; }));
    EXPECT_EQ(Text(in->point->current), "BOOL(True)");

    // An output the block writes reaches the board, and the board's answer comes back.
    ASSERT_TRUE(RunUntil(5000, [&] { return boardOut_->value.type == ComValue_Type_BOOL; }));
    EXPECT_EQ(Text(boardOut_->value), "BOOL(True)");
    ASSERT_TRUE(RunUntil(15000, [&] { return Out(output, "Feedback") == 1 && Out(output, "Error") == 0; }));
}

TEST_F(HardwareHostTest, AnAbsentBoardIsLoggedOnceAndTheLineComesBackWithIt) {
    line_.Stop();
    ASSERT_EQ(HardwareVAPP_Start(nullptr), 0);
    ASSERT_NE(g_Hardware, nullptr);
    testing::internal::CaptureStdout();
    Run(30000);
    const std::string out = testing::internal::GetCapturedStdout();
    // Opens at 0, 6 and 18 s: each wait twice the one before.
    EXPECT_EQ(g_HardwareVAPP->openAttempts, 3u);
    EXPECT_EQ(g_HardwareVAPP->openBackoffMS, 24000u);
    const std::string failed = "Opening of the serialport";
    EXPECT_NE(out.find(failed), std::string::npos);
    EXPECT_EQ(out.find(failed), out.rfind(failed)) << "logged more than once";
    // Nor are "Device" requests built and logged for a line that is down.
    EXPECT_EQ(out.find("WRITE HARDWARE SETTINGS"), std::string::npos);
    EXPECT_EQ(g_Hardware->synced, 0);

    // The adapter is plugged in: the line opens again and the two come into step.
    ASSERT_TRUE(line_.Start());
    StartBoard();
    ASSERT_TRUE(RunUntil(30000, [&] { return InStep(); }));

    // Pulled again while in step, and back: values flow once more.
    board_.Stop();
    line_.Stop();
    Run(7000);
    ASSERT_TRUE(line_.Start());
    StartBoard();  // its records come from its own storage
    EXPECT_STREQ(boardIn_->settings.name, "DI3");
    ComValue on = Bool(1);
    Peripheral_SetValue(boardIn_, &on);
    Peripheral* in = Hardware_GetPeripheral(g_Hardware, 0);
    ASSERT_TRUE(RunUntil(30000, [&] { return in->remote.type == ComValue_Type_BOOL && in->remote.value.boolean == 1; }));
}

TEST_F(HardwareHostTest, StopAndStartBuildTheStackAgain) {
    StartBoard();
    ASSERT_EQ(HardwareVAPP_Start(nullptr), 0);
    ASSERT_TRUE(RunUntil(20000, [&] { return InStep(); }));
    ASSERT_EQ(HardwareVAPP_Stop(nullptr), 0);
    EXPECT_EQ(g_Hardware, nullptr);
    EXPECT_EQ(VirtualManager_GetModel("IO"), nullptr);
    ASSERT_EQ(HardwareVAPP_Start(nullptr), 0);
    ASSERT_NE(g_Hardware, nullptr);
    ASSERT_NE(g_Hardware->virtualDevice, nullptr);
    // The peripherals come from "hardware.dat"; each has one point on the device again.
    EXPECT_EQ(g_Hardware->peripherals.count, 3);
    EXPECT_EQ(g_Hardware->virtualDevice->points.count, 3);
    ASSERT_TRUE(RunUntil(20000, [&] { return InStep(); }));
}

}  // namespace
}  // namespace board_test
