// 1101 SerialCarrier: a serial port as a carrier line; the data link above opens,
// reads, writes and closes it. Its Port must be a device under /dev that the board
// line does not own; it is checked to be a character device at every open.
#include <sys/stat.h>

#include <cmath>
#include <cstring>

#include "VanuCore/Libs/FloatConvert.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/LineBlocks.h"

namespace {

using Carrier = Logics_SerialCarrier;

// The carrier's open: a missing or non-character device is a failed open (the link
// retries), never an open of a regular file, a pipe or a socket.
int Open(void* context) {
    auto* serial = static_cast<Serial*>(context);
    struct stat st{};
    if (stat(serial->path.text, &st) != 0 || !S_ISCHR(st.st_mode) || !LogicsLine_SerialPathAllowed(serial->path.text)) {
        return -1;
    }
    return Serial_LinkConnect(serial);
}
int FlushRX(void* context) { return Serial_FlushRX(static_cast<Serial*>(context)); }
int FlushTX(void* context) { return Serial_FlushTX(static_cast<Serial*>(context)); }
i32 BaudRate(void* context) { return Serial_GetBaudRate(static_cast<Serial*>(context)); }

int GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    if (!LogicsPin_Is(kind, LogicsPinKind_CARRIER_LINE, name, "Carrier")) return 0;
    *out = &static_cast<Carrier*>(p)->carrier;
    return 1;
}
int GetInputPtr(void*, const char*, const char*, void***) { return 0; }
void Work(void*, double, int) {}

void Dispose(void* p) {
    auto* c = static_cast<Carrier*>(p);
    Serial_Dispose(&c->serial);
    wString_Dispose(&c->port);
    WAllocator_Free(c);
}

}  // namespace

int LogicsLine_SerialPathAllowed(const char* path) {
    if (path == nullptr || strncmp(path, "/dev/", 5) != 0 || path[5] == 0 || strlen(path) > Serial_PathMax) return 0;
    for (const char* p = path; (p = strstr(p, "..")) != nullptr; p++) {
        if ((p == path || p[-1] == '/') && (p[2] == 0 || p[2] == '/')) return 0;
    }
    const char* board = Serial_GetBoardPath();
    if (board != nullptr && strcmp(board, path) == 0) return 0;
    // Another name of the board's device (a link, a second node) is the board line too.
    struct stat mine{}, theirs{};
    if (board != nullptr && stat(path, &mine) == 0 && stat(board, &theirs) == 0 && S_ISCHR(mine.st_mode) &&
        S_ISCHR(theirs.st_mode) && mine.st_rdev == theirs.st_rdev) {
        return 0;
    }
    return 1;
}

int Logics_SerialCarrier_Initialize(LogicsBlock* block, void** instance) {
    auto* c = static_cast<Carrier*>(WAllocator_Calloc(sizeof(Carrier)));
    if (c == nullptr) return -1;
    c->block = block;
    c->baud = 115200;
    c->stopBits = 1;
    c->dataBits = 8;
    const char* port = "";
    LogicsBlock_GetConstant_STRING(block, "Port", &port);
    LogicsBlock_GetConstant_WLDEC(block, "Baud", &c->baud);
    LogicsBlock_GetConstant_BOOL(block, "Parity", &c->parity);
    LogicsBlock_GetConstant_WLDEC(block, "StopBits", &c->stopBits);
    LogicsBlock_GetConstant_WLDEC(block, "DataBits", &c->dataBits);
    if (wString_Initialize(&c->port, 32) != 0 || wString_Put(&c->port, port) != 0) {
        wString_Dispose(&c->port);
        WAllocator_Free(c);
        return -1;
    }
    if (Serial_Initialize(&c->serial, port, FloatConvert_ToInt32(c->baud), c->parity ? 'y' : 'n',
                          FloatConvert_ToUInt8(c->dataBits), FloatConvert_ToUInt8(c->stopBits)) != 0) {
        wString_Dispose(&c->serial.path);
        wString_Dispose(&c->port);
        WAllocator_Free(c);
        return -1;
    }
    block->ops = {GetOutputPtr, GetInputPtr, Work, Dispose};
    if (LogicsLine_SerialPathAllowed(port)) {
        c->carrier = {&c->serial, Open, FlushRX, FlushTX, Serial_CarrierRead, Serial_CarrierWrite, Serial_CarrierClose,
                      BaudRate};
    } else {
        wrintf("Logics_SerialCarrier_Initialize: Port \"%.64s\" refused\r\n", port);
    }
    *instance = c;
    return 0;
}
