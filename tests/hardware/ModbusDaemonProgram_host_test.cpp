// The product's own daemon program under supervision, both roles on loopback: a slave
// daemon serves a register map that the test fills through the controller's socket,
// and a master daemon polls it and writes to it over Modbus TCP.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/hardware/ModbusDaemon.h"
#include "tests/support/TestSupport.h"

namespace {

// Stands in for the worker's sleep between passes; Pump paces the passes itself with usleep.
void NoSleep(u32) {}

// What one daemon reported, in order of arrival. Its address is the user pointer of both
// callbacks, so master and slave can share OnFrame and OnReady and still keep separate records.
struct Side {
    std::vector<std::vector<u8>> frames;
    std::vector<int> ready;
};

void OnFrame(const u8* frame, const u8*, void* user) {
    // The length is big-endian and leaves out the three header bytes: 00 0a gives 10, so 13 bytes
    // are copied.
    int length = (frame[1] << 8) | frame[2];
    static_cast<Side*>(user)->frames.emplace_back(frame, frame + 3 + length);
}

void OnReady(int ready, void* user) { static_cast<Side*>(user)->ready.push_back(ready); }

// Real time bounds the wait because the daemons are real processes. The last call of done() after
// the deadline still counts what the final pass brought in.
bool Pump(const std::function<bool()>& done, int realMS = 8000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMS);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        StateMachineWorker_Work();
        usleep(1000);
    }
    return done();
}

bool Has(const Side& side, const std::vector<u8>& frame) {
    for (const auto& f : side.frames)
        if (f == frame) return true;
    return false;
}

#ifdef VANU_MODBUS_DAEMON_PATH
constexpr const char* kDaemon = VANU_MODBUS_DAEMON_PATH;
#else
constexpr const char* kDaemon = nullptr;
#endif

class ModbusDaemonProgram : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        if (kDaemon == nullptr) GTEST_SKIP() << "the daemon program is not built (libmodbus missing)";
        g_StateMachineWorker_Sleep = NoSleep;
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        // Gives 30000 to 49999, so test processes running side by side seldom pick the same port.
        port_ = 30000 + (getpid() % 20000);
    }
    // Runs after a skipped SetUp too, where no worker was initialized, hence the second look at
    // kDaemon. The children are collected by worker passes, so the worker has to outlive the pump.
    void TearDown() override {
        if (kDaemon != nullptr) {
            ModbusDaemon_Dispose(&master_);
            ModbusDaemon_Dispose(&slave_);
            Pump([] { return ModbusDaemon_PendingReaps() == 0; }, 3000);
            EXPECT_EQ(ModbusDaemon_PendingReaps(), 0);
            StateMachineWorker_Dispose();
        }
        TempFolderTest::TearDown();
    }
    int port_ = 0;
    ModbusDaemon master_{}, slave_{};
    Side m_, s_;
};

TEST_F(ModbusDaemonProgram, MasterPollsAndWritesTheSlave) {
    ASSERT_EQ(ModbusDaemon_InitializeSlaveTCP(&slave_, "127.0.0.1", port_, 8, 0, 16, 0, kDaemon, OnFrame, OnReady, &s_),
              0);
    ASSERT_EQ(ModbusDaemon_InitializeTCP(&master_, "127.0.0.1", port_, kDaemon, OnFrame, OnReady, &m_), 0);
    // A record that is not ready refuses to send, so both ends must be up before the first
    // request.
    ASSERT_TRUE(Pump([&] { return ModbusDaemon_IsReady(&slave_) && ModbusDaemon_IsReady(&master_); }));
    const u8 set[] = {3, 0, 2, 0, 2, 0x12, 0x34, 0xAB, 0xCD};   // holding registers 2 and 3
    ASSERT_EQ(ModbusDaemon_SendSetRegister(&slave_, set), 0);
    const u8 subscribe[10] = {1, 3, 0, 2, 0, 2, 0, 0, 0, 100};
    ModbusDaemon_SendSubscribe(&master_, subscribe);
    // Length 10 is six bytes of fields plus two registers. Unit, function, address and count
    // repeat the subscription; 1234 and abcd are what went in through the slave's socket.
    const std::vector<u8> values = FromHex("04 000a 01 03 0002 0002 1234 abcd");
    ASSERT_TRUE(Pump([&] { return Has(m_, values); })) << m_.frames.size();
    EXPECT_TRUE(Has(m_, FromHex("06 0002 01 01")));   // the slave answers
    EXPECT_TRUE(Pump([&] { return Has(s_, FromHex("06 0002 00 01")); }));   // an outside master is connected

    // Unit 1, function 16, address 5, count 2, then the values 7 and 0xFFFF.
    const u8 write[] = {1, 16, 0, 5, 0, 2, 0x00, 0x07, 0xFF, 0xFF};
    ASSERT_EQ(ModbusDaemon_SendWrite(&master_, write), 0);
    // The same write as the slave's controller sees it, without the unit: function group 3,
    // address 5, count 2 and the values, 1 + 2 + 2 + 4 = 9 bytes.
    const std::vector<u8> external = FromHex("08 0009 03 0005 0002 0007 ffff");
    ASSERT_TRUE(Pump([&] { return Has(s_, external); }));

    // A function the daemon does not write with answers "illegal function" unsent.
    const u8 bad[] = {1, 99, 0, 5, 0, 1, 0x00, 0x07};
    // A result of 0 says that the request was sent to the daemon; the refusal comes back later as
    // an error frame.
    ASSERT_EQ(ModbusDaemon_SendWrite(&master_, bad), 0);
    ASSERT_TRUE(Pump([&] { return Has(m_, FromHex("05 0008 01 63 0005 06b2424f")); }));   // MODBUS_ENOBASE + 1
}

TEST_F(ModbusDaemonProgram, ExitsOnSigtermAndLeavesNoSocket) {
    ASSERT_EQ(ModbusDaemon_InitializeTCP(&master_, "127.0.0.1", port_, kDaemon, OnFrame, OnReady, &m_), 0);
    ASSERT_TRUE(Pump([&] { return ModbusDaemon_IsReady(&master_) == 1; }));
    // Taken before Dispose gets the record, because the path is looked up once more after the
    // daemon has gone.
    const std::string path = master_.socketPath;
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);   // umask 077
    ModbusDaemon_Dispose(&master_);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(Pump([] { return ModbusDaemon_PendingReaps() == 0; }, 2000));
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(spent, 500);
    EXPECT_NE(stat(path.c_str(), &st), 0);
}

TEST_F(ModbusDaemonProgram, BadArgumentsExitTwo) {
    // A map size outside 0..65536 never reaches the daemon through the record; run it directly.
    int status = 0;
    // 65537 is one above the largest map size, so this run ends in the argument check.
    RunCommand(std::string(kDaemon) + " --slave --tcp 127.0.0.1 1502 65537 0 0 0 /tmp/x.sock 2>/dev/null", &status);
    EXPECT_EQ(status, 2);
    RunCommand(std::string(kDaemon) + " --master 2>/dev/null", &status);
    EXPECT_EQ(status, 2);
}

}  // namespace
