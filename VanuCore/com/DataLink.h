// DataLink: the framing layer of connections that must be opened and watched
// (the cloud TCP link, the serial device network). Connects its carrier,
// finds frames in the bytes read, hands data payloads up, writes frames built
// from the layer above in slices of 200 bytes, sends a heartbeat after 2000 ms
// without a frame and reconnects after 6000 ms without a valid frame.
#pragma once
#include "VanuCore/Libs/Types.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/wComLink.h"

// connect: 0 connected, 1 failed, 2 still connecting, 3 (or anything else) error.
typedef int (*ComCarrier_ConnectFn)(void* context, u64 nowMS);
typedef int (*ComCarrier_ReadFn)(void* context, u8* buffer, int maximum);        // bytes, <= 0 none
typedef int (*ComCarrier_WriteFn)(void* context, const u8* bytes, int length);   // bytes accepted, <= 0 none
typedef void (*ComCarrier_WorkFn)(void* context, u64 nowMS);
typedef void (*ComCarrier_DisconnectFn)(void* context);

struct ComCarrier {
    void* context;
    ComCarrier_ConnectFn connect;  // null: needs no connecting
    ComCarrier_ReadFn read;
    ComCarrier_WriteFn write;
    void* reserved;
    ComCarrier_WorkFn work;              // may be null
    ComCarrier_DisconnectFn disconnect;  // may be null
};

enum DataLink_State : u32 {
    DataLink_State_Idle = 0,
    DataLink_State_Connecting = 1,
    DataLink_State_Connected = 2,
    DataLink_State_NothingToDo = 3,
    DataLink_State_Disconnect = 4,
    DataLink_State_Disconnected = 5,
    DataLink_State_Timeout = 6,
    DataLink_State_Error = 7,
};

enum DataLink_ReadState : u32 {
    DataLink_ReadState_Idle = 0,
    DataLink_ReadState_Preamble = 1,
    DataLink_ReadState_Header = 2,
    DataLink_ReadState_Body = 3,
    DataLink_ReadState_CRC = 4,
    DataLink_ReadState_CRCFailed = 5,
};

constexpr u64 DataLink_SilenceMS = 6000;
constexpr u64 DataLink_HeartbeatMS = 2000;
constexpr int DataLink_WriteSlice = 200;

struct DataLink_MessageBuffer {
    u8 mode;
    u8 reserved;
    u16 length;                  // payload length
    u8 data[wComFrame_MaxSize];  // the frame bytes
    ComMessage message;          // body attached to data, capacity 507
};

struct DataLink {
    ComCarrier carrier;
    u32 state;          // DataLink_State
    u32 previousState;
    u32 readState;      // DataLink_ReadState
    u32 previousReadState;
    wComFuncOut funcOut;
    u64 delay;             // ms; 0 none
    u64 silenceDeadline;   // ms; 0 not started
    u64 heartbeatDeadline; // ms
    DataLink_MessageBuffer RX;
    DataLink_MessageBuffer TX;
};

int  DataLink_Initialize(DataLink* link);
int  DataLink_InitializePtr(DataLink** out);
int  DataLink_Setup(DataLink* link, const ComCarrier* carrier);  // 0, -1 null link
void DataLink_ResetMessageBuffer(DataLink_MessageBuffer* buffer);
void DataLink_Work(DataLink* link, u64 nowMS);

// The steps of DataLink_Work; each returns the next state.
u32  DataLink_Work_Connecting(DataLink* link, u64 nowMS);
u32  DataLink_Work_Connected(DataLink* link, u64 nowMS);
u32  DataLink_Work_Connected_Read(DataLink* link, u64 nowMS);
u32  DataLink_Work_Connected_Write(DataLink* link, u64 nowMS);
u32  DataLink_Work_Connected_NextOutgoing(DataLink* link, u64 nowMS);
u32  DataLink_Work_Disconnect(DataLink* link, u64 nowMS);
u32  DataLink_HandleIncommingPacket(DataLink* link, u64 nowMS);

void DataLink_Dispose(DataLink* link);
void DataLink_DisposePtr(DataLink** link);

const char* DataLink_StateToString(u32 state);          // "Unknown" above 7
const char* DataLink_ReadStateToString(u32 readState);  // "Unknown" above 5
