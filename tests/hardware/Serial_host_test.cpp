// Serial ports on pseudo-terminal pairs: the test holds the master side, the
// port opens the slave's path as it would a USB serial adapter.
#include "VanuCore/hardware/Serial.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "VanuCore/com/DataLink.h"
#include "VanuCore/com/wComLink.h"
#include "VanuCore/core/SystemTime.h"
#include "tests/support/FrameTestKit.h"
#include "tests/support/PtyPair.h"
#include "tests/support/SocatLine.h"
#include "tests/support/TestSupport.h"

namespace {

// Drives a serial port against a pseudo-terminal whose master end the test holds, so what the port
// sends and receives can be checked byte by byte. The first tests call the port directly for its
// settings, refusals, reads, writes and signals; later ones put a link on top and let its work
// function open the port, carry frames and close it. Time for the links comes from a manual clock
// that the loops advance, so seconds of time-out pass without real waiting. The fixture's port is
// initialized but still closed when a test begins.
class SerialTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        clock_ = {1700000000000ull, 10000, 0};
        SystemClock_UseManual(&clock_);
        ASSERT_EQ(0, openpty(&master_, &slave_, nullptr, nullptr, nullptr));
        termios t{};
        ASSERT_EQ(0, tcgetattr(master_, &t));
        cfmakeraw(&t);
        ASSERT_EQ(0, tcsetattr(master_, TCSANOW, &t));
        // Drain reads until nothing is left, so the master must not block on an empty line.
        ASSERT_EQ(0, fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK));
        path_ = ttyname(slave_);
        ASSERT_FALSE(path_.empty());
        ASSERT_EQ(0, Serial_Initialize(&serial_, path_.c_str(), 115200, 'n', 8, 1));
    }
    void TearDown() override {
        Serial_Dispose(&serial_);
        // A test that closes a descriptor itself sets it to -1, so that it isn't closed a second
        // time here, when its number may already belong to something else.
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
        // The clock source points at a member of this fixture, so it is taken away before the
        // fixture is destroyed.
        SystemClock_SetSource(nullptr);
        TempFolderTest::TearDown();
    }
    int Open() {
        // Captures of stdout can't be nested, so don't call this while a test is capturing. log_
        // keeps only the output of the latest open.
        testing::internal::CaptureStdout();
        const int rc = Serial_Open(&serial_);
        log_ = testing::internal::GetCapturedStdout();
        return rc;
    }
    // The bytes the master side has received so far.
    Bytes Drain() {
        Bytes got;
        u8 buffer[512];
        for (;;) {
            const ssize_t n = read(master_, buffer, sizeof(buffer));
            // An empty line ends the loop with -1 (EAGAIN), and so does a real error; the caller
            // gets the bytes read up to then in both cases.
            if (n <= 0) break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }
    void WaitInput(int fd) {
        // The wait is at most 2 ms of real time and its result is ignored, so callers must cope
        // with no input. A descriptor of -1 is allowed: poll skips it and just waits, which the
        // link loops rely on before the port is open.
        pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, 2);
    }

    SystemClockManual clock_;
    int master_ = -1;
    // Held open for the whole test, because reads on the master fail once no slave descriptor is
    // left, as would happen between two opens of the port.
    int slave_ = -1;
    std::string path_;
    Serial serial_ = {};
    std::string log_;
};

bool Contains(const Bytes& haystack, const Bytes& needle) {
    // The needle must appear in one unbroken run, but other traffic may stand before or after it.
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

}  // namespace

TEST_F(SerialTest, OpensAtEveryListedSpeedRawEightNoneOne) {
    const struct {
        i32 rate;
        speed_t constant;
    } speeds[] = {{1200, B1200},     {2400, B2400},     {9600, B9600},     {19200, B19200},   {38400, B38400},
                  {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600}};
    for (const auto& s : speeds) {
        SCOPED_TRACE(s.rate);
        // Stored parity and sizes are never applied: the port always runs 8N1.
        Serial_Dispose(&serial_);
        ASSERT_EQ(0, Serial_Initialize(&serial_, path_.c_str(), s.rate, 'y', 7, 2));
        ASSERT_EQ(0, Open());
        ASSERT_EQ(1, serial_.open);
        ASSERT_GE(serial_.descriptor, 0);
        EXPECT_EQ(s.rate, Serial_GetBaudRate(&serial_));
        termios t{};
        ASSERT_EQ(0, tcgetattr(serial_.descriptor, &t));
        EXPECT_EQ(s.constant, cfgetispeed(&t));
        EXPECT_EQ(s.constant, cfgetospeed(&t));
        EXPECT_EQ(static_cast<tcflag_t>(CS8), t.c_cflag & CSIZE);
        // One stop bit, no parity and no hardware flow control, although 'y', 7 and 2 were passed
        // in.
        EXPECT_EQ(0u, t.c_cflag & (CSTOPB | PARENB | CRTSCTS));
        EXPECT_EQ(static_cast<tcflag_t>(CREAD | CLOCAL), t.c_cflag & (CREAD | CLOCAL));
        EXPECT_EQ(0u, t.c_iflag & (IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY |
                                   IXOFF));
        EXPECT_EQ(0u, t.c_oflag);
        EXPECT_EQ(0u, t.c_lflag);
        // These two only shape blocking reads. With O_NONBLOCK, checked below, a read returns at
        // once whatever they hold.
        EXPECT_EQ(1, t.c_cc[VMIN]);
        EXPECT_EQ(1, t.c_cc[VTIME]);
        EXPECT_NE(0, fcntl(serial_.descriptor, F_GETFL) & O_NONBLOCK);
        // A program started by exec must not inherit the port and keep the device busy.
        EXPECT_NE(0, fcntl(serial_.descriptor, F_GETFD) & FD_CLOEXEC);
        EXPECT_EQ(1, Serial_Close(&serial_));
    }
}

TEST_F(SerialTest, UnsupportedSpeedIsRefusedWithALogLineAndNothingOpen) {
    // 4800 and 57600 are ordinary terminal speeds that this port doesn't list, and 115201 is one
    // off a listed speed, so a near value isn't rounded to it.
    for (const i32 rate : {4800, 57600, 0, -1, 115201}) {
        SCOPED_TRACE(rate);
        Serial_Dispose(&serial_);
        ASSERT_EQ(0, Serial_Initialize(&serial_, path_.c_str(), rate, 'n', 8, 1));
        const int before = OpenDescriptorCount();
        EXPECT_EQ(-3, Open());
        EXPECT_NE(std::string::npos, log_.find("unsupported baud rate")) << log_;
        EXPECT_EQ(0, serial_.open);
        EXPECT_EQ(-1, serial_.descriptor);
        // The same count before and after shows that the refused open leaks no descriptor.
        EXPECT_EQ(before, OpenDescriptorCount());
        EXPECT_EQ(0, Serial_IsSupportedBaudRate(rate));
    }
}

TEST_F(SerialTest, ReadsAreNonBlockingAndWritesReachThePeer) {
    ASSERT_EQ(0, Open());
    u8 buffer[64];
    // An idle line gives 0, which keeps it apart from the -1 of a closed port.
    EXPECT_EQ(0, Serial_Read(&serial_, buffer, sizeof(buffer)));
    ASSERT_EQ(3, write(master_, "abc", 3));
    // Bytes written to the master may take a moment to reach the other side, so an immediate read
    // could still find nothing.
    WaitInput(serial_.descriptor);
    ASSERT_EQ(3, Serial_Read(&serial_, buffer, sizeof(buffer)));
    EXPECT_EQ(0, memcmp(buffer, "abc", 3));
    EXPECT_EQ(0, Serial_Read(&serial_, buffer, sizeof(buffer)));

    // Raw: CR and LF cross unchanged in both directions.
    const u8 out[] = {'\r', '\n', 0x00, 0xFF, 0x11, 0x13};
    // Each byte is one a cooked terminal could alter: 0x11 and 0x13 are XON and XOFF, which
    // software flow control would swallow, and 0xFF is doubled when parity marking is on.
    EXPECT_EQ(6, Serial_Write(&serial_, out, sizeof(out)));
    EXPECT_EQ(1, Serial_WriteByte(&serial_, 0x7E));
    WaitInput(master_);
    EXPECT_EQ((Bytes{'\r', '\n', 0x00, 0xFF, 0x11, 0x13, 0x7E}), Drain());
    EXPECT_EQ(0, Serial_FlushTX(&serial_));
    EXPECT_EQ(0, Serial_FlushRX(&serial_));
}

TEST_F(SerialTest, FailedOpensLeaveThePortClosed) {
    // Not a terminal.
    ASSERT_TRUE(WriteWholeFile("plain.txt", "x"));
    Serial plain;
    Serial_Initialize(&plain, "plain.txt", 9600, 'n', 8, 1);
    int before = OpenDescriptorCount();
    testing::internal::CaptureStdout();
    // An ordinary file can be opened but has no terminal settings. The code is -2, apart from -1
    // for a path that can't be opened and -3 for a speed, and the count below checks that no
    // descriptor stays behind.
    EXPECT_EQ(-2, Serial_Open(&plain));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(before, OpenDescriptorCount());
    EXPECT_EQ(-1, plain.descriptor);
    EXPECT_EQ(0, plain.open);
    Serial_Dispose(&plain);

    // Absent: logged once however often the layer above retries.
    Serial absent;
    Serial_Initialize(&absent, "/dev/does-not-exist-ttyUSB4", 115200, 'n', 8, 1);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; i++) EXPECT_EQ(-1, Serial_Open(&absent));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(1u, Count(log, "Opening of the serialport \"/dev/does-not-exist-ttyUSB4\" failed!"));

    // Everything on a closed port refuses.
    u8 b[4];
    EXPECT_EQ(-1, Serial_Read(&absent, b, 4));
    EXPECT_EQ(-1, Serial_Write(&absent, b, 4));
    EXPECT_EQ(-1, Serial_FlushTX(&absent));
    EXPECT_EQ(-1, Serial_FlushRX(&absent));
    EXPECT_EQ(1, Serial_Close(&absent));
    // Closing twice gives 1 both times, so a caller needn't know whether the port is open.
    EXPECT_EQ(1, Serial_Close(&absent));
    EXPECT_EQ(-1, absent.descriptor);
    Serial_Dispose(&absent);
}

TEST_F(SerialTest, WriteToAVanishedPeerNeitherKillsNorLeavesSIGPIPEPending) {
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    close(pipeFds[0]);
    // A pipe without a reader stands in for the lost device, since writing to it raises SIGPIPE
    // and fails with EPIPE. The port takes over the write end, so the test doesn't close it
    // itself.
    serial_.descriptor = pipeFds[1];
    serial_.open = 1;
    const u8 byte = 1;
    EXPECT_EQ(-1, Serial_Write(&serial_, &byte, 1));
    // The caller sees the error of the write itself, so whatever Serial_Write does afterwards must
    // leave errno alone.
    EXPECT_EQ(EPIPE, errno);
    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(0, sigpending(&pending));
    // A SIGPIPE blocked during the write would stay pending and end the process once unblocked, so
    // it has to be consumed as well as blocked.
    EXPECT_EQ(0, sigismember(&pending, SIGPIPE));
    Serial_Close(&serial_);
}

TEST_F(SerialTest, NeverBecomesTheControllingTerminal) {
    // The child is needed because setsid fails for a process group leader and would otherwise
    // change the test process's own session.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A session leader without a terminal takes the first one it opens, unless told not to.
        if (setsid() < 0) _exit(2);
        Serial s;
        Serial_Initialize(&s, path_.c_str(), 115200, 'n', 8, 1);
        if (Serial_Open(&s) != 0) _exit(3);
        // /dev/tty opens only for a process that has a controlling terminal, so failure here is
        // the wanted result.
        const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
        // Exit codes: 0 no controlling terminal, 1 the port became one, 2 setsid failed, 3 the
        // port didn't open. _exit keeps the child from running the test program's own exit
        // handlers.
        _exit(tty < 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

namespace {

// The layer above a link: hands out queued payloads and keeps what arrives.
struct Payloads {
    std::vector<Bytes> toSend;
    std::vector<Bytes> received;
    std::vector<u32> states;
    static int Next(void* c, ComMessage* out, u64) {
        auto* p = static_cast<Payloads*>(c);
        // 0 tells the link there is nothing to send; 1 means one payload was put into the message.
        // Each call hands out at most one, oldest first.
        if (p->toSend.empty()) return 0;
        Buffer_AddBuffer(&out->buffer, p->toSend.front().data(), static_cast<u32>(p->toSend.front().size()));
        p->toSend.erase(p->toSend.begin());
        return 1;
    }
    static int Got(void* c, ComMessage* m, u64) {
        const u8* at = Buffer_GetReadPtr(&m->buffer);
        // Copies just the unread part, so the kept payload doesn't depend on the message's buffer
        // afterwards.
        static_cast<Payloads*>(c)->received.emplace_back(at, at + m->buffer.unread);
        return 1;
    }
    // The link keeps this object's address as its context, so the object must stay in place for as
    // long as the link works.
    wComFuncOut FuncOut() { return {nullptr, this, Next, Got, nullptr}; }
};

}  // namespace

TEST_F(SerialTest, ComLinkExchangesFramesAndDropsTheLineWhenTheDeviceGoes) {
    wComLink link;
    ASSERT_EQ(0, Serial_ComLinkInitialize(&serial_, &link));
    Payloads above;
    link.funcOut = above.FuncOut();
    link.linkState = {&above, [](void* c, u32 state, u64) { static_cast<Payloads*>(c)->states.push_back(state); }};

    const Bytes out = Pattern(120, 3);
    const Bytes in = Pattern(300, 9);
    above.toSend.push_back(out);
    // Opening flushes what was waiting, so the board's frame follows the open.
    ASSERT_EQ(3, write(master_, "zz!", 3));
    Bytes inFrame = {'z', 'z', '!'};  // line noise before the frame
    Append(&inFrame, Frame(in));
    Bytes seen;
    bool sent = false;
    // Up to 3000 turns of 1 ms on the manual clock, ending early once both directions are through.
    // The port starts closed; wComLink_Work opens it.
    for (int i = 0; i < 3000 && (above.received.empty() || !Contains(seen, Frame(out))); i++) {
        wComLink_Work(&link, clock_.monotonicMS);
        if (!sent && serial_.open) {
            // The master doesn't block, so a full line could take only part of the frame; the
            // check makes that a clear failure instead of a loop that never receives.
            ASSERT_EQ(static_cast<ssize_t>(inFrame.size()), write(master_, inFrame.data(), inFrame.size()));
            sent = true;
        }
        WaitInput(serial_.descriptor);
        // A frame may come out in pieces over several turns, so they are joined before the search.
        Append(&seen, Drain());
        clock_.monotonicMS++;
    }
    ASSERT_EQ(1, serial_.open);
    // Exactly one, so the noise before the frame was neither delivered as a payload nor allowed to
    // spoil it.
    ASSERT_EQ(1u, above.received.size());
    EXPECT_EQ(in, above.received[0]);
    EXPECT_TRUE(Contains(seen, Frame(out)));

    // The board goes away: reads fail, the link drops after its time-out and
    // closes the port; opening again fails (the device is gone) without harm.
    close(master_);
    master_ = -1;
    u8 b[8] = {};
    EXPECT_LE(Serial_Read(&serial_, b, sizeof(b)), 0);  // end of file or an error, never bytes
    EXPECT_EQ(-1, Serial_Write(&serial_, b, sizeof(b)));
    EXPECT_EQ(1, serial_.open);  // kept until the layer above closes it
    close(slave_);
    slave_ = -1;
    testing::internal::CaptureStdout();
    // 7000 turns of 1 ms give the link 7 s on the manual clock to time out, close the port and try
    // again.
    for (int i = 0; i < 7000; i++) {
        wComLink_Work(&link, clock_.monotonicMS);
        clock_.monotonicMS++;
    }
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, serial_.open);
    EXPECT_EQ(-1, serial_.descriptor);
    ASSERT_FALSE(above.states.empty());
    EXPECT_EQ(wComLink_State_Down, above.states.back());
    // Exactly one line means that the link did try to reopen, and that any further failures stayed
    // quiet.
    EXPECT_EQ(1u, Count(log, "Opening of the serialport"));
}

TEST_F(SerialTest, DataLinkExchangesFramesOverThePort) {
    DataLink link;
    DataLink_Initialize(&link);
    ComCarrier carrier;
    // The same port now serves a different link through a carrier, and again the link does the
    // opening, in DataLink_Work.
    Serial_ComCarrier(&serial_, &carrier);
    ASSERT_EQ(0, DataLink_Setup(&link, &carrier));
    Payloads above;
    link.funcOut = above.FuncOut();

    const Bytes out = Pattern(450, 5);
    const Bytes in = Pattern(40, 1);
    above.toSend.push_back(out);
    Bytes seen;
    bool sent = false;
    for (int i = 0; i < 3000 && (above.received.empty() || !Contains(seen, Frame(out))); i++) {
        DataLink_Work(&link, clock_.monotonicMS);
        // The frame waits for the open, because opening discards input that arrived earlier.
        if (!sent && serial_.open) {
            const Bytes frame = Frame(in);
            ASSERT_EQ(static_cast<ssize_t>(frame.size()), write(master_, frame.data(), frame.size()));
            sent = true;
        }
        WaitInput(serial_.descriptor);
        Append(&seen, Drain());
        clock_.monotonicMS++;
    }
    ASSERT_EQ(1u, above.received.size());
    EXPECT_EQ(in, above.received[0]);
    EXPECT_TRUE(Contains(seen, Frame(out)));
    DataLink_Dispose(&link);
    // Disposing of the link also closes the port beneath it.
    EXPECT_EQ(0, serial_.open);
}

TEST(SerialBoardPath, DefaultsToTheBoardAdapterAndTakesOnlyAbsolutePaths) {
    EXPECT_STREQ("/dev/ttyUSB4", Serial_GetBoardPath());
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, Serial_SetBoardPath(nullptr));
    EXPECT_EQ(-1, Serial_SetBoardPath(""));
    EXPECT_EQ(-1, Serial_SetBoardPath("ttyUSB1"));
    // 300 slashes make an absolute path, so this one is refused for its length alone.
    EXPECT_EQ(-1, Serial_SetBoardPath(std::string(300, '/').c_str()));
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ("/dev/ttyUSB4", Serial_GetBoardPath());
    EXPECT_EQ(0, Serial_SetBoardPath("/dev/pts/7"));
    EXPECT_STREQ("/dev/pts/7", Serial_GetBoardPath());
    // The path is shared by the whole process, so the default is put back for tests that run
    // later.
    EXPECT_EQ(0, Serial_SetBoardPath(Serial_DefaultBoardPath));
}

namespace {

int OpenPeer(const std::string& path) { return open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }

}  // namespace

TEST_F(SerialTest, DeviceThatVanishesAndReturnsIsOpenedAgainByTheLink) {
    SocatLine line;
    ASSERT_TRUE(line.Start());
    Serial port;
    Serial_Initialize(&port, line.device.c_str(), 115200, 'n', 8, 1);
    wComLink link;
    Serial_ComLinkInitialize(&port, &link);
    Payloads above;
    link.funcOut = above.FuncOut();
    link.linkState = {&above, [](void* c, u32 state, u64) { static_cast<Payloads*>(c)->states.push_back(state); }};

    // Sends one frame from the peer once the port is open and runs until it arrives.
    auto deliver = [&](int peer, const Bytes& payload, u64 limitMS) {
        // Arrival is judged against the count at the start, so a payload from an earlier call
        // can't pass for this one.
        const size_t before = above.received.size();
        bool sent = false;
        for (u64 t = 0; t < limitMS && above.received.size() == before; t += 10) {
            wComLink_Work(&link, clock_.monotonicMS);
            if (!sent && port.open) {
                const Bytes frame = Frame(payload);
                // After a failed or short write sent stays false, and the next turn writes the
                // whole frame again.
                sent = write(peer, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
            }
            if (sent) WaitInput(port.descriptor);
            clock_.monotonicMS += 10;
        }
        return above.received.size() > before && above.received.back() == payload;
    };

    testing::internal::CaptureStdout();
    int peer = OpenPeer(line.peer);
    ASSERT_GE(peer, 0);
    EXPECT_TRUE(deliver(peer, Pattern(20, 1), 2000));

    // Pulled: the link goes down after its time-out and the port is closed.
    close(peer);
    line.Stop();
    // 1300 turns of 10 ms, 13 s on the manual clock, cover the link's time-out and at least one
    // failed attempt to reopen.
    for (u64 t = 0; t < 13000; t += 10) {
        wComLink_Work(&link, clock_.monotonicMS);
        clock_.monotonicMS += 10;
    }
    EXPECT_EQ(0, port.open);
    ASSERT_FALSE(above.states.empty());
    EXPECT_EQ(wComLink_State_Down, above.states.back());

    // Plugged in again: the next connect time opens it and frames flow.
    ASSERT_TRUE(line.Start());
    peer = OpenPeer(line.peer);
    ASSERT_GE(peer, 0);
    // The limit is 8000 here against 2000 at first, since the link may have to wait for its next
    // connect time before it opens the port.
    EXPECT_TRUE(deliver(peer, Pattern(30, 2), 8000));
    EXPECT_EQ(1, port.open);
    EXPECT_EQ(wComLink_State_Up, above.states.back());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(1u, Count(log, "Opening of the serialport \"ttyBoard\" failed!")) << log;
    close(peer);
    // This port is local to the test, so the fixture's TearDown doesn't dispose of it.
    Serial_Dispose(&port);
}
