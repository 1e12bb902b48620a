// wComLink: the frame format of every byte link, the records that join the
// layers of the stack, and the serial link layer that finds frames in a byte
// carrier, keeps the line alive with heartbeats and runs the RTS/DTR handshake.
//
// Frame (big-endian): mode u8 (FF data, AA heartbeat, AB RTS, AC DTR), length u16
// (0..500), crc16(0xFFFF) of bytes 0-2, payload, crc16(0xFFFF) of the payload
// when length > 0.
#pragma once
#include "VanuCore/Libs/Types.h"
#include "VanuCore/com/ComMessage.h"

constexpr u8 wComFrame_Mode_Data = 0xFF;
constexpr u8 wComFrame_Mode_Heartbeat = 0xAA;
constexpr u8 wComFrame_Mode_RTS = 0xAB;
constexpr u8 wComFrame_Mode_DTR = 0xAC;
constexpr int wComFrame_HeaderSize = 5;
constexpr int wComFrame_MaxSize = ComMessage_MAX_SIZE + 7;  // 507
constexpr u16 wComFrame_CRCSeed = 0xFFFF;

// 1 for the four bytes that start a frame.
int wComFrame_IsMode(u8 byte);

// The layer above: NextMessage fills out and returns 1 when it had a message;
// MessageReceived returns 1 consumed, 0 not consumed, negative malformed.
typedef int (*wComFuncOut_NextMessage)(void* context, ComMessage* out, u64 nowMS);
typedef int (*wComFuncOut_MessageReceived)(void* context, ComMessage* message, u64 nowMS);

struct wComFuncOut {
    void* reserved;
    void* context;
    wComFuncOut_NextMessage NextMessage;
    wComFuncOut_MessageReceived MessageReceived;
    void* json;  // not used by the framing, network, transport and bridge layers
};

// The layer below: the largest body it can carry for this message.
typedef int (*wComLowerLayer_GetMaxSize)(void* context, ComMessage* message);

struct wComLowerLayer {
    void* reserved;
    void* context;
    wComLowerLayer_GetMaxSize GetMaxSize;  // null: 500
};

constexpr u32 wComLink_State_Up = 0;
constexpr u32 wComLink_State_Down = 1;

struct wComLinkStateCallback {
    void* context;
    void (*callback)(void* context, u32 state, u64 nowMS);  // state 0 up, 1 down
};

enum wComLinkCounter : int {
    wComLinkCounter_Calls = 0,
    wComLinkCounter_Bytes = 1,
    wComLinkCounter_Frames = 2,
    wComLinkCounter_CRCErrors = 3,
};

struct wComLinkBuffer {
    u8 enabled;   // 0 switches this direction off
    u8 pending;   // TX: a prepared frame waits to be written
    u8 mode;
    u8 frame[509];
    u8* pointer;  // TX: next byte to write; RX: next byte to store
    u16 count;    // TX: payload length, then bytes left to write; RX: payload length
    u32 counters[4];          // this second: calls, bytes, frames, CRC errors
    u32 previousCounters[4];  // the previous whole second
};

// Carrier functions; connect returns 0 connected, 2 still connecting, else failed.
typedef int (*wComLink_ConnectFn)(void* context);
typedef int (*wComLink_ReadFn)(void* context, u8* buffer, int maximum);
typedef int (*wComLink_WriteFn)(void* context, const u8* bytes, int length);
typedef void (*wComLink_DisconnectFn)(void* context);

struct wComLink {
    u8 debug;
    u32 readState;
    void* carrierContext;
    wComLink_ConnectFn m_Connect;  // null: needs no connecting
    wComLink_ReadFn read;
    wComLink_WriteFn write;
    wComLink_DisconnectFn disconnect;  // may be null
    wComFuncOut funcOut;
    wComLowerLayer lower;
    wComLinkStateCallback linkState;
    int maxBody;  // 500
    u8 connected;
    wComLinkBuffer RX;
    wComLinkBuffer TX;
    u64 linkDeadline;   // ms; down when it passes without a valid frame
    u64 nextHeartbeat;  // ms
    u8 handshake;       // 1 once an RTS was received; never cleared
    u8 rtsSent;
    u8 rtsReceived;
    u8 dtrReceived;
    u64 dtrDeadline;    // ms
    u64 nextRoll;       // ms
};

constexpr u64 wComLink_TimeoutMS = 6000;
constexpr u64 wComLink_HeartbeatMS = 1000;
constexpr u64 wComLink_DTRWindowMS = 1000;

int  wComLink_Initialize(wComLink* link, void* context, wComLink_ConnectFn connect, wComLink_ReadFn read,
                         wComLink_WriteFn write, wComLink_DisconnectFn disconnect);
int  wComLink_InitializePtr(void* context, wComLink_ConnectFn connect, wComLink_ReadFn read, wComLink_WriteFn write,
                            wComLink_DisconnectFn disconnect, wComLink** out);
int  wComLink_GetMaxSize(void* link, ComMessage* message);  // a wComLowerLayer function
void wComLink_ResetBuffer(wComLinkBuffer* buffer);
// Frames the count payload bytes at offset 5: 0, or -1 when count is above 500
// (nothing prepared; a receiver would drop such a frame).
int  wComLink_PrepareBuffer(wComLinkBuffer* buffer, u8 mode);
void wComLink_Work(wComLink* link, u64 nowMS);
void wComLink_ProcessRead(wComLink* link, u64 nowMS);
void wComLink_ProcessWrite(wComLink* link, u64 nowMS);
void wComLink_Dispose(wComLink* link);
void wComLink_DisposePtr(wComLink** link);
