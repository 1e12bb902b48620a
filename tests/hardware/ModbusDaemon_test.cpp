// Frame taking and the record's fields, without a process: frames are built by hand
// from the wire layout (type, big-endian length, payload).
#include "VanuCore/hardware/ModbusDaemon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VanuCore/core/StateMachineWorker.h"
#include "tests/support/TestSupport.h"

namespace {

struct Seen {
    std::vector<std::vector<u8>> frames;
};

void OnFrame(const u8* frame, const u8* payload, void* user) {
    auto* seen = static_cast<Seen*>(user);
    int length = (frame[1] << 8) | frame[2];
    // The payload pointer must lie in the same bytes, right behind the three header bytes, and not
    // in a separate copy.
    EXPECT_EQ(payload, frame + 3);
    seen->frames.emplace_back(frame, frame + 3 + length);
}

void NoSleep(u32) {}

// The record is set up by hand instead of by an Initialize function, so there is no worker task,
// no child and no socket, and ModbusDaemon_Deliver can be fed bytes directly.
class ModbusDaemonFrames : public ::testing::Test {
protected:
    void SetUp() override {
        d_ = ModbusDaemon{};
        d_.state = ModbusDaemonState_READY;   // taking frames needs no process
        // Zero would be a valid descriptor, so pid and socket are marked as absent with -1.
        d_.pid = -1;
        d_.socket = -1;
        d_.frameCallback = OnFrame;
        d_.user = &seen_;
    }
    ModbusDaemon d_;
    Seen seen_;
};

// One frame of each type the daemon sends. A values payload has six bytes of fields and two for
// each register: length 6 for none, 10 for two. An external write has five bytes of fields, so one
// register makes 7.
const std::vector<u8> kValuesN0 = FromHex("04 0006 01 03 0000 0000");
const std::vector<u8> kValuesN2 = FromHex("04 000a 11 04 0100 0002 1234 abcd");
const std::vector<u8> kStatus = FromHex("06 0002 11 01");
const std::vector<u8> kError = FromHex("05 0008 11 03 0010 00000091");
const std::vector<u8> kExternal = FromHex("08 0007 03 0005 0001 00ff");

TEST_F(ModbusDaemonFrames, DeliversEachFrameOnceWhereverTheBytesSplit) {
    std::vector<u8> stream;
    for (const auto* f : {&kValuesN0, &kValuesN2, &kStatus, &kError, &kExternal})
        stream.insert(stream.end(), f->begin(), f->end());
    // The five frames take 9 + 13 + 5 + 11 + 10 = 48 bytes, so there are 49 cuts. The first and
    // the last pass an empty piece, which must be accepted too.
    for (size_t cut = 0; cut <= stream.size(); cut++) {
        SCOPED_TRACE(cut);
        seen_.frames.clear();
        d_.fill = 0;
        ASSERT_EQ(ModbusDaemon_Deliver(&d_, stream.data(), static_cast<int>(cut)), 0);
        // With a cut at 10 the first call delivers the 9-byte frame and keeps one byte of the next
        // in the record; this call has to continue from that byte.
        ASSERT_EQ(ModbusDaemon_Deliver(&d_, stream.data() + cut, static_cast<int>(stream.size() - cut)), 0);
        ASSERT_EQ(seen_.frames.size(), 5u);
        EXPECT_EQ(seen_.frames[0], kValuesN0);   // n = 0 is a frame too
        EXPECT_EQ(seen_.frames[1], kValuesN2);
        EXPECT_EQ(seen_.frames[4], kExternal);
        // Nothing may be left over, or it would be taken for the start of the next frame.
        EXPECT_EQ(d_.fill, 0);
    }
}

TEST_F(ModbusDaemonFrames, DropsAndLogsFramesWhoseFieldsDoNotFit) {
    // Each length states truthfully how many bytes follow, so the frame can be skipped as a whole.
    // What is wrong lies inside: in the third entry one register needs 6 + 2 = 8 bytes, but the
    // length says 10.
    const char* bad[] = {
        "04 0004 01 03 0000",                 // shorter than its fields
        "04 0008 01 03 0000 0002 1234",       // n overruns the length
        "04 000a 01 03 0000 0001 1234 5678",  // n leaves bytes over
        "08 0003 03 0000",                    // external write too short
        "05 0007 11 03 0010 000000",          // error of the wrong length
        "06 0001 11",                         // status too short
        "09 0002 0000",                       // unknown type
        "01 000a 01 03 0000 0001 000003e8",   // a type that only goes to the daemon
    };
    testing::internal::CaptureStdout();
    for (const char* hex : bad) {
        std::vector<u8> bytes = FromHex(hex);
        // A dropped frame is no error for the caller; the result is 0 and the connection stays up.
        ASSERT_EQ(ModbusDaemon_Deliver(&d_, bytes.data(), static_cast<int>(bytes.size())), 0) << hex;
    }
    ASSERT_EQ(ModbusDaemon_Deliver(&d_, kStatus.data(), static_cast<int>(kStatus.size())), 0);
    std::string log = testing::internal::GetCapturedStdout();
    ASSERT_EQ(seen_.frames.size(), 1u);   // framing held: the good frame after them arrives
    EXPECT_EQ(seen_.frames[0], kStatus);
    // The parentheses are empty because this record was never given a name.
    EXPECT_NE(log.find("ModbusDaemon(): Dropped frame type 4 length 4: fields do not fit the length"),
              std::string::npos) << log;
    EXPECT_NE(log.find("Dropped frame type 9 length 2: unknown type"), std::string::npos);
    EXPECT_EQ(d_.state, ModbusDaemonState_READY);
}

TEST_F(ModbusDaemonFrames, LengthAboveTheBufferIsAProtocolError) {
    // 0x0ffe is 4094. Just two payload bytes follow, so the refusal must come from the header
    // alone, without waiting for the rest. Such a length leaves no way to find the next frame,
    // which is why the record goes to DEAD instead of dropping it.
    std::vector<u8> bytes = FromHex("04 0ffe 01 03");
    testing::internal::CaptureStdout();
    EXPECT_EQ(ModbusDaemon_Deliver(&d_, bytes.data(), static_cast<int>(bytes.size())), -1);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("ModbusDaemon(): Protocol error: frame type 4 length 4094"), std::string::npos) << log;
    EXPECT_EQ(d_.state, ModbusDaemonState_DEAD);
    // Bytes kept from the broken stream would otherwise be read as the beginning of the next
    // connection's first frame.
    EXPECT_EQ(d_.fill, 0);
    EXPECT_TRUE(seen_.frames.empty());
    // The largest length that fits is still a frame.
    std::vector<u8> big(3 + 4093, 0);
    big[0] = 4;
    big[1] = 0x0f;
    big[2] = 0xfd;
    // The register count sits at payload offset 4, behind unit, function and address; 2044 is 07
    // fc. A values payload always has an even length, so none can fill 4093 exactly: 2043
    // registers take 4092 bytes and 2044 take 4094.
    big[3 + 4] = 2044 >> 8;
    big[3 + 5] = 2044 & 0xff;
    EXPECT_EQ(ModbusDaemon_Deliver(&d_, big.data(), static_cast<int>(big.size())), 0);
    EXPECT_EQ(seen_.frames.size(), 0u);   // 6 + 2·2044 = 4094: one over, dropped
}

// Initialize adds a task, so the worker must exist first. No test here runs a worker pass, so the
// records stay in START and /bin/true is never launched.
class ModbusDaemonRecord : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        g_StateMachineWorker_Sleep = NoSleep;
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    }
    void TearDown() override {
        StateMachineWorker_Dispose();
        TempFolderTest::TearDown();
    }
};

TEST_F(ModbusDaemonRecord, NamesSocketPathsAndTasks) {
    ModbusDaemon rtu{}, tcp{}, srtu{}, stcp{};
    ASSERT_EQ(ModbusDaemon_Initialize(&rtu, "/dev/ttyUSB1", 9600, 'N', 8, 1, "/bin/true", nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(rtu.name, "/dev/ttyUSB1");
    // The socket name uses the last part of the device path, while the task name takes the whole
    // one, which explains its double slash.
    EXPECT_STREQ(rtu.socketPath, "/tmp/modbus_master_ttyUSB1.sock");
    EXPECT_STREQ(rtu.task->name.text, "ModbusDaemon//dev/ttyUSB1");
    EXPECT_EQ(rtu.state, ModbusDaemonState_START);
    EXPECT_EQ(rtu.pid, -1);
    EXPECT_EQ(rtu.socket, -1);
    EXPECT_EQ(rtu.backoff, 2000u);
    ASSERT_EQ(ModbusDaemon_InitializeTCP(&tcp, "10.0.0.5", 502, "/bin/true", nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(tcp.name, "10.0.0.5:502");
    EXPECT_STREQ(tcp.socketPath, "/tmp/modbus_master_10.0.0.5_502.sock");
    EXPECT_STREQ(tcp.task->name.text, "ModbusDaemon/10.0.0.5:502");
    // A device without any slash is used as it is.
    ASSERT_EQ(ModbusDaemon_InitializeSlaveRTU(&srtu, "ttyS2", 19200, 'E', 8, 1, 10, 0, 100, 0, "/bin/true", nullptr,
                                              nullptr, nullptr),
              0);
    EXPECT_STREQ(srtu.socketPath, "/tmp/modbus_slave_ttyS2.sock");
    EXPECT_STREQ(srtu.task->name.text, "ModbusDaemon[slave]/ttyS2");
    // 65536 is the largest map size that is accepted; 65537 is refused further down.
    ASSERT_EQ(ModbusDaemon_InitializeSlaveTCP(&stcp, "0.0.0.0", 1502, 0, 0, 65536, 0, "/bin/true", nullptr, nullptr,
                                              nullptr),
              0);
    // The slave prefix belongs to the name. The socket path is built from host and port, with an
    // underscore in place of the colon.
    EXPECT_STREQ(stcp.name, "slave:0.0.0.0:1502");
    EXPECT_STREQ(stcp.socketPath, "/tmp/modbus_slave_0.0.0.0_1502.sock");
    EXPECT_STREQ(stcp.task->name.text, "ModbusDaemon[slave]/slave:0.0.0.0:1502");
    for (ModbusDaemon* d : {&rtu, &tcp, &srtu, &stcp}) ModbusDaemon_Dispose(d);
}

// Two kinds of refusal: -2 for arguments that do not fit or are out of range, -3 for a socket path
// that another record holds. A refused record can be used for the next attempt, as c and b are
// here.
TEST_F(ModbusDaemonRecord, RefusesTextsThatDoNotFitAndSharedSocketPaths) {
    testing::internal::CaptureStdout();
    ModbusDaemon a{}, b{}, c{};
    // 65 characters in all, more than the record takes.
    std::string longPath = "/dev/" + std::string(60, 'x');
    EXPECT_EQ(ModbusDaemon_Initialize(&c, longPath.c_str(), 9600, 'N', 8, 1, "/bin/true", nullptr, nullptr, nullptr),
              -2);
    // The host becomes part of a file name in /tmp, so a space or a slash is refused; "h/../x"
    // would otherwise lead to another directory.
    EXPECT_EQ(ModbusDaemon_InitializeTCP(&c, "bad host", 502, "/bin/true", nullptr, nullptr, nullptr), -2);
    EXPECT_EQ(ModbusDaemon_InitializeTCP(&c, "h/../x", 502, "/bin/true", nullptr, nullptr, nullptr), -2);
    EXPECT_EQ(ModbusDaemon_InitializeTCP(&c, "host", 70000, "/bin/true", nullptr, nullptr, nullptr), -2);
    EXPECT_EQ(ModbusDaemon_InitializeSlaveTCP(&c, "127.0.0.1", 1502, 65537, 0, 0, 0, "/bin/true", nullptr, nullptr,
                                              nullptr),
              -2);
    std::string longProgram = "/" + std::string(300, 'p');
    EXPECT_EQ(ModbusDaemon_InitializeTCP(&c, "host", 502, longProgram.c_str(), nullptr, nullptr, nullptr), -2);
    ASSERT_EQ(ModbusDaemon_Initialize(&a, "/dev/ttyUSB0", 9600, 'N', 8, 1, "/bin/true", nullptr, nullptr, nullptr), 0);
    // Different devices, but both end in ttyUSB0 and so lead to the same socket path. The log
    // names the record that holds it.
    EXPECT_EQ(ModbusDaemon_Initialize(&b, "/dev/usb/ttyUSB0", 9600, 'N', 8, 1, "/bin/true", nullptr, nullptr, nullptr),
              -3);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Socket path /tmp/modbus_master_ttyUSB0.sock is used by ModbusDaemon(/dev/ttyUSB0)"),
              std::string::npos) << log;
    ModbusDaemon_Dispose(&a);
    // Once the first is gone the path is free again.
    EXPECT_EQ(ModbusDaemon_Initialize(&b, "/dev/usb/ttyUSB0", 9600, 'N', 8, 1, "/bin/true", nullptr, nullptr, nullptr),
              0);
    ModbusDaemon_Dispose(&b);
}

// Without a worker pass the record has not left START, so the write is refused with -1 at once and
// the caller has to send it again later.
TEST_F(ModbusDaemonRecord, SendsNothingWhenNotReady) {
    ModbusDaemon d{};
    ASSERT_EQ(ModbusDaemon_InitializeTCP(&d, "127.0.0.1", 502, "/bin/true", nullptr, nullptr, nullptr), 0);
    const u8 payload[8] = {1, 6, 0, 1, 0, 1, 0, 5};
    EXPECT_EQ(ModbusDaemon_IsReady(&d), 0);
    EXPECT_EQ(ModbusDaemon_SendWrite(&d, payload), -1);
    ModbusDaemon_Dispose(&d);
}

}  // namespace
