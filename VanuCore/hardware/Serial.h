// Serial: a Linux serial terminal in raw, non-blocking 8N1 mode, the byte
// carrier of the board line, the device network and the logic engine's serial
// carriers. Nothing here blocks or retries: the layer above opens again.
#pragma once
#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/wString.h"

struct ComCarrier;
struct wComLink;

struct Serial {
    wString path;   // device path, e.g. "/dev/ttyUSB4"
    i32 baudRate;   // bits per second
    char parity;    // 'n' or 'y'; stored only
    u8 dataBits;    // stored only
    u8 stopBits;    // stored only
    i32 descriptor; // -1 when closed
    u8 open;        // 1 while open (then descriptor >= 0)
    int lastFailure;  // the open failure logged last (errno, or -3 for the speed); 0 none
};

constexpr char Serial_DefaultBoardPath[] = "/dev/ttyUSB4";
constexpr size_t Serial_PathMax = 255;

// The device path of the I/O board line (default Serial_DefaultBoardPath): an
// absolute path of at most Serial_PathMax characters; 0, or -1 refused (logged).
int Serial_SetBoardPath(const char* path);
const char* Serial_GetBoardPath();

// 1 for the speeds a port opens at: 1200, 2400, 9600, 19200, 38400, 115200,
// 230400, 460800, 921600.
int Serial_IsSupportedBaudRate(i32 baudRate);

int  Serial_Initialize(Serial* serial, const char* path, i32 baudRate, char parity, u8 dataBits, u8 stopBits);
// -1 when the record cannot be allocated.
int  Serial_InitializePtr(const char* path, i32 baudRate, char parity, u8 dataBits, u8 stopBits, Serial** out);
// 0; -1 the device did not open; -2 not a terminal (attributes unreadable);
// -3 the speed is not supported or could not be set. Ends closed on failure.
int  Serial_Open(Serial* serial);
// Bytes read; 0 nothing waiting; -1 closed or the read failed (the device went away).
int  Serial_Read(Serial* serial, u8* buffer, int maximum);
// Bytes written by one write; -1 closed or failed; 0 on a negative descriptor.
int  Serial_Write(Serial* serial, const u8* data, int length);
int  Serial_WriteByte(Serial* serial, u8 byte);
// One write with SIGPIPE held back: the write's result, -1 when the mask could not be changed.
int  Serial_safe_write(int descriptor, const void* data, size_t length);
int  Serial_FlushTX(Serial* serial);  // -1 closed, else 0
int  Serial_FlushRX(Serial* serial);  // -1 closed, else 0 after draining the input
i32  Serial_GetBaudRate(const Serial* serial);
int  Serial_Close(Serial* serial);    // always 1
void Serial_Dispose(Serial* serial);
void Serial_DisposePtr(Serial** serial);

// The carrier slots, with the Serial as the context: a wComLink's connect
// (0 open, else failed) and a data link's (0 open, 1 failed); read, write and
// close fit both.
int  Serial_LinkConnect(void* serial);
int  Serial_CarrierConnect(void* serial, u64 nowMS);
int  Serial_CarrierRead(void* serial, u8* buffer, int maximum);
int  Serial_CarrierWrite(void* serial, const u8* bytes, int length);
void Serial_CarrierClose(void* serial);
// Fills a data link's carrier with the port's slots.
void Serial_ComCarrier(Serial* serial, ComCarrier* out);
// Initializes a wComLink over the port: wComLink_Initialize's result.
int  Serial_ComLinkInitialize(Serial* serial, wComLink* link);
