/*
 * Drives a serial terminal through a record that holds the path, the line settings and the
 * descriptor. Serial_Initialize just fills the record; Serial_Open looks up the speed, opens the
 * device, sets raw mode and drains old input, and from then on reads and writes go straight to the
 * descriptor. Both turn "nothing possible now" into 0, so the caller polls and keeps its own
 * unsent bytes. The carrier functions at the end adapt these calls to the context-pointer
 * signatures of the com layers. The board path lives apart from the records, as one process-wide
 * string.
 */
#include "VanuCore/hardware/Serial.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/com/DataLink.h"
#include "VanuCore/com/wComLink.h"
#include "VanuCore/core/wrintf.h"

namespace {

char s_BoardPath[Serial_PathMax + 1] = {};

struct Speed {
    i32 rate;
    speed_t constant;
};

constexpr Speed kSpeeds[] = {
    {1200, B1200},     {2400, B2400},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

// Needs an exact match, since termios takes a constant and not the number: 9600 gives B9600, while
// 9601 gives false and leaves out untouched.
bool SpeedOf(i32 rate, speed_t* out) {
    for (const Speed& s : kSpeeds) {
        if (s.rate == rate) {
            *out = s.constant;
            return true;
        }
    }
    return false;
}

// A failure that repeats at every connect attempt is logged once, until it changes.
bool FirstTime(Serial* serial, int failure) {
    // errno values are positive and the file's own codes negative, so both fit one field without
    // meeting. A successful Serial_Open sets the field back to 0, so the same failure is logged
    // again after a good connection.
    if (serial->lastFailure == failure) return false;
    serial->lastFailure = failure;
    return true;
}

// A bound on the drain: a peer that never stops sending cannot hold the caller.
constexpr int kMaxDrainReads = 1024;

}  // namespace

int Serial_SetBoardPath(const char* path) {
    const size_t length = path != nullptr ? strlen(path) : 0;
    // Null counts as length 0. "/a" is the shortest path taken; "/" alone and relative paths are
    // refused, and a refusal leaves the earlier path in place.
    if (length < 2 || length > Serial_PathMax || path[0] != '/') {
        wrintf("Serial_SetBoardPath: refused a device path of %u characters\r\n", static_cast<unsigned>(length));
        return -1;
    }
    // The extra byte is the terminator; a path of 255 characters fills the 256-byte array exactly.
    memcpy(s_BoardPath, path, length + 1);
    return 0;
}

const char* Serial_GetBoardPath() { return s_BoardPath[0] != '\0' ? s_BoardPath : Serial_DefaultBoardPath; }

int Serial_IsSupportedBaudRate(i32 baudRate) {
    speed_t ignored;
    return SpeedOf(baudRate, &ignored) ? 1 : 0;
}

// The record is wiped without being closed or disposed first, so it must not hold an open port or
// a path at this point. The device itself is not touched until Serial_Open.
int Serial_Initialize(Serial* serial, const char* path, i32 baudRate, char parity, u8 dataBits, u8 stopBits) {
    if (serial == nullptr) return -1;
    memset(serial, 0, sizeof(*serial));
    if (wString_Initialize(&serial->path, 16) != 0) return -1;
    if (path != nullptr) wString_Set(&serial->path, path);
    serial->baudRate = baudRate;
    serial->parity = parity;
    serial->dataBits = dataBits;
    serial->stopBits = stopBits;
    serial->descriptor = -1;
    serial->open = 0;
    return 0;
}

int Serial_InitializePtr(const char* path, i32 baudRate, char parity, u8 dataBits, u8 stopBits, Serial** out) {
    auto* serial = static_cast<Serial*>(WAllocator_Alloc(sizeof(Serial)));
    if (serial == nullptr) return -1;
    const int rc = Serial_Initialize(serial, path, baudRate, parity, dataBits, stopBits);
    // With nowhere to hand the record to, it is freed again and the result is still 0. After a
    // failed Serial_Initialize the descriptor can be the 0 left by memset; Serial_Close tests open
    // first, so descriptor 0 is not closed by mistake.
    if (rc != 0 || out == nullptr) {
        Serial_DisposePtr(&serial);
        return rc != 0 ? rc : 0;
    }
    *out = serial;
    return 0;
}

int Serial_Open(Serial* serial) {
    if (serial == nullptr) return -1;
    // Opening again starts from a closed port; otherwise the old descriptor would be overwritten
    // below and leak.
    if (serial->open) Serial_Close(serial);
    const char* path = serial->path.text;
    int rc = 0;
    speed_t speed = B38400;
    // An unsupported speed is refused, never replaced by another one.
    if (!SpeedOf(serial->baudRate, &speed)) {
        if (FirstTime(serial, -3)) wrintf("Serial_Open: \"%s\": unsupported baud rate %i\r\n", path, serial->baudRate);
        return -3;
    }
    // 1-2. Read-write, never the controlling terminal, not inherited by children, non-blocking.
    const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (FirstTime(serial, errno)) wrintf("Opening of the serialport \"%s\" failed!", path);
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // 3.
    termios tio;
    memset(&tio, 0, sizeof(tio));
    if (tcgetattr(fd, &tio) != 0) {
        if (FirstTime(serial, -2)) wrintf("Serial_Open: \"%s\" is not a terminal: %s\r\n", path, strerror(errno));
        rc = -2;
    }
    // 4.
    if (rc == 0 && (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0)) {
        // Logged under -4 but returned as -3: the log tells an unknown speed from one the driver
        // refused, while the caller sees one code for both.
        if (FirstTime(serial, -4)) wrintf("Serial_Open: \"%s\": setting %i baud failed\r\n", path, serial->baudRate);
        rc = -3;
    }
    if (rc != 0) {
        // The descriptor is not in the record yet, so Serial_Close could not release it.
        close(fd);
        serial->descriptor = -1;
        serial->open = 0;
        return rc;
    }
    // 5-8. 8N1, receiver on, modem lines ignored, no flow control, no processing.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                          IXANY | IXOFF);
    // With output processing off, a 0x0A byte goes out as it is and not as 0x0D 0x0A. Clearing the
    // local flags also ends echo, line buffering and signal characters, which would damage binary
    // frames.
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 1;
    // 9.
    tcsetattr(fd, TCSAFLUSH, &tio);
    serial->descriptor = fd;
    // Has to be set before Serial_FlushRX, which refuses a port that is not open.
    serial->open = 1;
    serial->lastFailure = 0;
    // 11.
    Serial_FlushRX(serial);
    return 0;
}

int Serial_Read(Serial* serial, u8* buffer, int maximum) {
    if (serial == nullptr || !serial->open || serial->descriptor < 0 || buffer == nullptr) return -1;
    if (maximum <= 0) return 0;
    const ssize_t n = read(serial->descriptor, buffer, static_cast<size_t>(maximum));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return 0;
    // An idle line reports EAGAIN on a non-blocking descriptor. Taken as a failure, it would make
    // each empty poll look like a lost device.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return -1;
}

// SIGPIPE ends the process by default. Blocking it in this thread for the length of one write,
// then restoring the old mask, leaves the signal handling of the rest of the process as it was.
int Serial_safe_write(int descriptor, const void* data, size_t length) {
    // 1.
    sigset_t pipeOnly;
    sigset_t old;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &pipeOnly, &old) != 0) return -1;
    // 2.
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) != 0) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return -1;
    }
    // A SIGPIPE that was waiting before the write belongs to someone else, so step 4 must leave it
    // pending.
    const int wasPending = sigismember(&pending, SIGPIPE);
    if (wasPending < 0) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return -1;
    }
    // 3.
    const ssize_t n = write(descriptor, data, length);
    const int writeErrno = errno;
    // 4. Consume the SIGPIPE this write raised, and only that one.
    if (n < 0 && writeErrno == EPIPE && !wasPending) {
        const timespec zero = {0, 0};
        // The zero timeout makes this a poll: it ends when the signal is taken or when none is
        // there (EAGAIN), and repeats just for EINTR.
        while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    // 5.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The calls after the write may change errno, and Serial_Write uses it to tell a full queue
    // from a real failure.
    errno = writeErrno;
    return static_cast<int>(n);
}

int Serial_Write(Serial* serial, const u8* data, int length) {
    if (serial == nullptr || !serial->open) return -1;
    if (serial->descriptor < 0) return 0;
    if (data == nullptr || length <= 0) return 0;
    // The write may be short: with room for 40 of 100 bytes the result is 40, and the caller has
    // to offer the other 60 again.
    const int n = Serial_safe_write(serial->descriptor, data, static_cast<size_t>(length));
    // A full output queue is nothing done now, not a failure; the caller keeps the rest.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return n;
}

int Serial_WriteByte(Serial* serial, u8 byte) { return Serial_Write(serial, &byte, 1); }

int Serial_FlushTX(Serial* serial) {
    if (serial == nullptr || !serial->open) return -1;
    tcflush(serial->descriptor, TCIOFLUSH);
    return 0;
}

int Serial_FlushRX(Serial* serial) {
    if (serial == nullptr || !serial->open) return -1;
    tcflush(serial->descriptor, TCIOFLUSH);
    u8 scratch[8];
    // Ends at 0 (nothing waiting) or -1 (failed), or after 1024 reads of up to 8 bytes, which is
    // 8192 bytes at most.
    for (int i = 0; i < kMaxDrainReads && Serial_Read(serial, scratch, sizeof(scratch)) > 0; i++) {
    }
    return 0;
}

i32 Serial_GetBaudRate(const Serial* serial) { return serial != nullptr ? serial->baudRate : 0; }

// A repeated call does nothing, because open is cleared together with the descriptor; closing the
// same number twice could hit a descriptor the process has since reused.
int Serial_Close(Serial* serial) {
    if (serial == nullptr || !serial->open) return 1;
    if (serial->descriptor != -1) close(serial->descriptor);
    serial->descriptor = -1;
    serial->open = 0;
    return 1;
}

void Serial_Dispose(Serial* serial) {
    if (serial == nullptr) return;
    Serial_Close(serial);
    wString_Dispose(&serial->path);
}

void Serial_DisposePtr(Serial** serial) {
    if (serial == nullptr || *serial == nullptr) return;
    Serial_Dispose(*serial);
    WAllocator_Free(*serial);
    *serial = nullptr;
}

int Serial_LinkConnect(void* serial) { return Serial_Open(static_cast<Serial*>(serial)); }

// Folds the codes -1, -2 and -3 of Serial_Open into the single failure value 1 that this slot
// uses.
int Serial_CarrierConnect(void* serial, u64) { return Serial_Open(static_cast<Serial*>(serial)) == 0 ? 0 : 1; }

int Serial_CarrierRead(void* serial, u8* buffer, int maximum) {
    return Serial_Read(static_cast<Serial*>(serial), buffer, maximum);
}

int Serial_CarrierWrite(void* serial, const u8* bytes, int length) {
    return Serial_Write(static_cast<Serial*>(serial), bytes, length);
}

void Serial_CarrierClose(void* serial) { Serial_Close(static_cast<Serial*>(serial)); }

void Serial_ComCarrier(Serial* serial, ComCarrier* out) {
    if (out == nullptr) return;
    memset(out, 0, sizeof(*out));
    // The carrier holds a plain pointer, so the Serial must stay at its address for as long as the
    // carrier is in use.
    out->context = serial;
    out->connect = Serial_CarrierConnect;
    out->read = Serial_CarrierRead;
    out->write = Serial_CarrierWrite;
    out->disconnect = Serial_CarrierClose;
}

int Serial_ComLinkInitialize(Serial* serial, wComLink* link) {
    return wComLink_Initialize(link, serial, Serial_LinkConnect, Serial_CarrierRead, Serial_CarrierWrite,
                               Serial_CarrierClose);
}
