// wComNetwork: turns a ComMessage into one frame payload (network header, then
// body) and back, answers the server's time message on the cloud network, and
// tells the layers above how large a body still fits into a frame.
//
// Header (big-endian): version 1, presence bits (id, sequence, network, src,
// dst, function, channel, method), flags (segment, highSpeed, security), hops+1,
// type, proto, content, the present values, segment fields, security fields.
#pragma once
#include "VanuCore/Libs/Types.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/wComLink.h"

constexpr u8 wComNetwork_Version = 1;
constexpr u8 wComNetwork_Flag_Segment = 0x01;
constexpr u8 wComNetwork_Flag_HighSpeed = 0x02;
constexpr u8 wComNetwork_Flag_Security = 0x04;

struct wComNetwork {
    wComFuncOut funcOut;   // the layer above
    wComLowerLayer lower;  // the framing layer's size function
    u8 debugLevel;         // 3: log sent messages except Service; 4+: log every sent message
    // Set by the creator of the cloud link's network: only there may a time message set the clock.
    u8 isCloud;
};

int  wComNetwork_Initialize(wComNetwork* network);
int  wComNetwork_InitializePtr(wComNetwork** out);  // 0, -1 out of memory, -2 initialisation failed
// Header bytes BuildMessage writes; a NONE sequence becomes UI64 0 first.
int  wComNetwork_GetHeaderSize(ComMessage* message);
// A wComLowerLayer function (context: the network): the largest body that fits one frame.
int  wComNetwork_GetMaxSize(void* network, ComMessage* message);
// 0; -1..-14 an append failed (in field order); -15 header and body exceed one frame payload.
int  wComNetwork_BuildMessage(wComNetwork* network, ComMessage* out, const ComMessage* source);
// wComFuncOut functions for the framing layer (context: the network).
int  wComNetwork_NextMessage(void* network, ComMessage* out, u64 nowMS);          // 1 produced, else 0
int  wComNetwork_MessageReceived(void* network, ComMessage* message, u64 nowMS);  // 1, 0, -1..-18
void wComNetwork_Dispose(wComNetwork* network);
void wComNetwork_DisposePtr(wComNetwork** network);
