// UDPMulticast: a wCom link over an IPv4 multicast group on a port, one data
// frame per datagram. A state machine opens its receive and send sockets, takes
// at most one datagram per step, asks the layer above for one message to send per
// step, and reopens both sockets after a pause when one fails.
#pragma once
#include <netinet/in.h>

#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/wString.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/wComLink.h"
#include "VanuCore/core/StateMachineWorker.h"

enum UDPMulticast_State : int {
    UDPMulticast_State_Idle = 1,
    UDPMulticast_State_ConnectInput = 2,
    UDPMulticast_State_ConnectOutput = 3,
    UDPMulticast_State_Read = 4,
    UDPMulticast_State_Write = 5,
    UDPMulticast_State_Error = 6,
    UDPMulticast_State_ErrorWait = 7,
    UDPMulticast_State_Close = 8,
};

// Error stages: the step that failed last.
enum UDPMulticast_Stage : int {
    UDPMulticast_Stage_SendSocket = 1,
    UDPMulticast_Stage_Join = 3,
    UDPMulticast_Stage_Bind = 4,
    UDPMulticast_Stage_ReuseAddr = 5,
    UDPMulticast_Stage_ReceiveSocket = 6,
};

constexpr u64 UDPMulticast_RetryMS = 4000;
constexpr int UDPMulticast_MaxSize = 200;  // what GetMaxSize tells the layers above

struct UDPMulticast {
    StateMachineTask* task;  // "UDPMulticast"
    int state;               // UDPMulticast_State
    wString address;         // the group, dotted IPv4
    u16 port;                // not used: the port lives in the socket addresses
    u64 retryTime;           // monotonic ms: end of the pause after an error
    int receiveDescriptor;   // -1 = none
    struct sockaddr_in receiveAddress;  // any address, the link's port
    int receiveAddressLength;
    int sendDescriptor;      // -1 = none
    struct sockaddr_in destination;     // the group, the link's port
    int destinationLength;
    wComFuncOut funcOut;     // the layer above, written by the owner
    wComLowerLayer lower;    // never filled
    int errorStage;          // UDPMulticast_Stage
    int errorNumber;         // errno of that failure
    // The sender of the datagram being handed up (and of the last one handed up):
    // the owner reads it from its MessageReceived function.
    struct sockaddr_in source;
    int sourceLength;
};

// 0; -1 no memory; -2 the group text is not an IPv4 address (logged, nothing allocated).
int  UDPMulticast_InitializePtr(const char* group, u16 port, UDPMulticast** out);
// 0; -1 the group text is not an IPv4 address; -2 the task cannot be made.
int  UDPMulticast_Initialize(UDPMulticast* link, const char* group, u16 port);
// A wComLowerLayer function (context: the link): 200 unless the link's own lower record says otherwise.
int  UDPMulticast_GetMaxSize(void* link, ComMessage* message);
void UDPMulticast_Work(UDPMulticast* link, u64 nowMS);        // one step
void UDPMulticast_WorkTask(StateMachineTask* task, u64 nowMS);
// Hands one payload to MessageReceived; a time message is dropped instead.
void UDPMulticast_HandlePacket(UDPMulticast* link, u8* payload, u16 length, u64 nowMS);
void UDPMulticast_Dispose(UDPMulticast* link);
void UDPMulticast_DisposePtr(UDPMulticast** link);  // null allowed; clears *link
