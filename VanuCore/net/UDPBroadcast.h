// UDPBroadcast: a wCom link over the limited broadcast address 255.255.255.255 on
// a port, one data frame per datagram. A state machine opens its receive and send
// sockets, takes at most one datagram per step, asks the layer above for one
// message to send per step, and reopens both sockets after a pause when one fails.
#pragma once
#include <netinet/in.h>

#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/wString.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/wComLink.h"
#include "VanuCore/core/StateMachineWorker.h"

enum UDPBroadcast_State : int {
    UDPBroadcast_State_Idle = 1,
    UDPBroadcast_State_ConnectInput = 2,
    UDPBroadcast_State_ConnectOutput = 3,
    UDPBroadcast_State_Read = 4,
    UDPBroadcast_State_Write = 5,
    UDPBroadcast_State_Error = 6,
    UDPBroadcast_State_ErrorWait = 7,
    UDPBroadcast_State_Close = 8,
};

// Error stages: the step that failed last.
enum UDPBroadcast_Stage : int {
    UDPBroadcast_Stage_SendSocket = 1,  // creating it or setting SO_BROADCAST
    UDPBroadcast_Stage_Bind = 4,
    UDPBroadcast_Stage_Broadcast = 5,
    UDPBroadcast_Stage_ReceiveSocket = 6,
};

constexpr u64 UDPBroadcast_RetryMS = 1000;
constexpr int UDPBroadcast_MaxSize = 200;  // what GetMaxSize tells the layers above

struct UDPBroadcast {
    StateMachineTask* task;  // "UDPBroadcast"
    int state;               // UDPBroadcast_State
    wString address;         // the text given at creation, for the log only
    u16 port;
    u64 retryTime;           // monotonic ms: end of the pause after an error
    int receiveDescriptor;   // -1 = none
    struct sockaddr_in receiveAddress;  // 255.255.255.255, the link's port
    int receiveAddressLength;
    int sendDescriptor;      // -1 = none
    struct sockaddr_in destination;     // 255.255.255.255, the link's port
    int destinationLength;
    wComFuncOut funcOut;     // the layer above, written by the owner
    wComLowerLayer lower;    // never filled
    int errorStage;          // UDPBroadcast_Stage
    int errorNumber;         // errno of that failure
    // The sender of the datagram being handed up (and of the last one handed up):
    // the owner reads it from its MessageReceived function.
    struct sockaddr_in source;
    int sourceLength;
};

// 0; -1 no memory; -2 initialisation failed (logged, block freed).
int  UDPBroadcast_InitializePtr(const char* address, u16 port, UDPBroadcast** out);
// 0; -1 the address text or the task cannot be made.
int  UDPBroadcast_Initialize(UDPBroadcast* link, const char* address, u16 port);
// A wComLowerLayer function (context: the link): 200 unless the link's own lower record says otherwise.
int  UDPBroadcast_GetMaxSize(void* link, ComMessage* message);
void UDPBroadcast_Work(UDPBroadcast* link, u64 nowMS);        // one step
void UDPBroadcast_WorkTask(StateMachineTask* task, u64 nowMS);
// Hands one payload to MessageReceived; a time message is dropped instead.
void UDPBroadcast_HandlePacket(UDPBroadcast* link, u8* payload, u16 length, u64 nowMS);
void UDPBroadcast_Dispose(UDPBroadcast* link);
void UDPBroadcast_DisposePtr(UDPBroadcast** link);  // null allowed; clears *link
