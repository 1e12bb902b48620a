// Communication line blocks: carriers (1101 SerialCarrier, 1102 TCPCarrier), data links
// (1112 wComDataLink over a carrier, 1114 UDPDataLink by datagrams) and the network
// layer (1121 wComNetwork), joined by "CARRIER_LINE" and "NETWORK_LINE" pins. A consumer
// fills the upper interface of its producer's line; producers fill the lower one. The
// records are copied between lines and layers on every pass, so a chain assembles
// itself in any block order. Before an application frees a block, every block's
// Detach runs: consumers clear what they filled in their producers' lines and link
// tasks stop, so no layer calls into a freed block whatever the disposal order.
#pragma once
#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/wString.h"
#include "VanuCore/com/wComLink.h"
#include "VanuCore/hardware/Serial.h"
#include "VanuCore/logics/LogicsApp.h"

struct StateMachineTask;
struct TCPClient;
struct UDPBroadcast;
struct UDPMulticast;
struct wComNetwork;

// A carrier's functions (context: the Serial or TCPClient); null where it has none.
struct LogicsCarrierLine {
    void* context;
    wComLink_ConnectFn open;
    int (*flushRX)(void* context);
    int (*flushTX)(void* context);
    wComLink_ReadFn read;
    wComLink_WriteFn write;
    wComLink_DisconnectFn close;
    i32 (*getBaudRate)(void* context);
};

// Between two layers: upper filled by the consumer, lower by the producer. Starts zero.
struct LogicsNetworkLine {
    wComFuncOut upper;
    wComLowerLayer lower;
};

struct Logics_SerialCarrier {
    LogicsBlock* block;
    LogicsCarrierLine carrier;  // empty when the Port was refused
    wString port;
    double baud;
    u8 parity;
    double stopBits;
    double dataBits;
    Serial serial;
};

struct Logics_TCPCarrier {
    LogicsBlock* block;
    LogicsCarrierLine carrier;
    u8 error;
    wString address;
    double port;
    TCPClient* client;  // owned, or null
};

struct Logics_wComDataLink {
    LogicsBlock* block;
    LogicsCarrierLine* carrierIn;  // slots: null while unconnected
    u8* disableRX;
    u8* disableTX;
    LogicsNetworkLine line;
    u8 error;
    StateMachineTask* task;  // priority task running the link, or null
    wComLink link;
    u8 linkInitialized;
};

struct Logics_UDPDataLink {
    LogicsBlock* block;
    LogicsNetworkLine line;
    u8 error;
    wString groupIP;
    double port;
    UDPBroadcast* broadcast;  // owned, or null
    UDPMulticast* multicast;  // owned, or null
};

struct Logics_wComNetwork {
    LogicsBlock* block;
    LogicsNetworkLine* networkIn;  // slot: the producer's line, null while unconnected
    LogicsNetworkLine line;
    u8 error;
    wComNetwork* network;  // owned, or null
    LogicsNetworkLine* filled;  // the producer's line whose upper interface this block filled
};

int Logics_SerialCarrier_Initialize(LogicsBlock* block, void** instance);
int Logics_TCPCarrier_Initialize(LogicsBlock* block, void** instance);
int Logics_wComDataLink_Initialize(LogicsBlock* block, void** instance);
int Logics_UDPDataLink_Initialize(LogicsBlock* block, void** instance);
int Logics_wComNetwork_Initialize(LogicsBlock* block, void** instance);
void Logics_wComDataLink_TaskWork(StateMachineTask* task, u64 nowMS);

// The outputs "Network" ("NETWORK_LINE") and "Error" ("BOOL") that the link and network
// blocks share: 1 with *out set, 0 for any other pin.
int LogicsLine_NetworkOutput(LogicsNetworkLine* line, u8* error, const char* kind, const char* name, void** out);

// A Port or similar number from a document: 1 with *out when it is a whole number in
// 1..65535, else 0 (NaN, infinities, fractions and everything out of range).
int LogicsLine_PortNumber(double value, u16* out);
// A number setting: the default when absent, NaN when present but no number (so a
// "Port" of "abc" is refused rather than taken as the default).
double LogicsLine_ReadNumber(LogicsBlock* block, const char* name, double fallback);
// 1 when a SerialCarrier may use path: under /dev, no "..", not the board line (by name
// or by device). The device itself is checked again at each open.
int LogicsLine_SerialPathAllowed(const char* path);
// 1 for a host name or dotted IPv4 text of 1..253 characters (letters, digits, "-", ".").
int LogicsLine_HostAllowed(const char* text);
