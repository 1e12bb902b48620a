/*
 * Runs the broadcast link as a state machine in which one Work call performs one state. Opening
 * goes through Idle, ConnectInput and ConnectOutput; after that Read and Write alternate, so
 * receiving and sending take turns. A failure while opening leads through Error, ErrorWait and
 * Close, which closes both sockets and starts again at Idle. Received payloads pass through
 * UDPBroadcast_HandlePacket to the owner's funcOut, and the same record supplies what Write sends.
 * The owner must fill funcOut after initialising, since that clears the whole link.
 */
#include "VanuCore/net/UDPBroadcast.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/net/UDPFrame.h"

namespace {

// errno is saved here before any logging or closing can overwrite it. A descriptor that was
// already opened stays in the link until the Close state gives it back.
void Fail(UDPBroadcast* link, int stage) {
    link->errorStage = stage;
    link->errorNumber = errno;
    link->state = UDPBroadcast_State_Error;
}

void ConnectInput(UDPBroadcast* link) {
    wrintf("UDPBroadcast_State_ConnectInput\r\n");
    // A descriptor still held here would be lost if socket() overwrote it, so the link goes
    // through Close and returns by way of Idle.
    if (link->receiveDescriptor >= 0) {
        link->state = UDPBroadcast_State_Close;
        return;
    }
    link->receiveDescriptor = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (link->receiveDescriptor < 0) return Fail(link, UDPBroadcast_Stage_ReceiveSocket);
    int one = 1;
    if (setsockopt(link->receiveDescriptor, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0)
        return Fail(link, UDPBroadcast_Stage_Broadcast);
    if (bind(link->receiveDescriptor, reinterpret_cast<sockaddr*>(&link->receiveAddress),
             static_cast<socklen_t>(link->receiveAddressLength)) != 0)
        return Fail(link, UDPBroadcast_Stage_Bind);
    link->state = UDPBroadcast_State_ConnectOutput;
}

void ConnectOutput(UDPBroadcast* link) {
    wrintf("UDPBroadcast_State_ConnectOutput\r\n");
    if (link->sendDescriptor >= 0) {
        link->state = UDPBroadcast_State_Close;
        return;
    }
    link->sendDescriptor = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (link->sendDescriptor < 0) return Fail(link, UDPBroadcast_Stage_SendSocket);
    int one = 1;
    // Without SO_BROADCAST the kernel refuses a sendto to a broadcast address with EACCES.
    if (setsockopt(link->sendDescriptor, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0)
        return Fail(link, UDPBroadcast_Stage_SendSocket);
    link->state = UDPBroadcast_State_Read;
}

void Read(UDPBroadcast* link, u64 nowMS) {
    // The next state is set first, so each return below leads to Write, and a state set by the
    // owner during the hand-up is not overwritten.
    link->state = UDPBroadcast_State_Write;
    u8 datagram[UDPFrame_MaxDatagram];
    u8* payload = nullptr;
    u16 length = 0;
    int received = 0;
    const int rc = UDPFrame_Receive(link->receiveDescriptor, datagram, 1, &link->source, &link->sourceLength,
                                    &payload, &length, &received);
    // Only -1 still needs a log line: refused frames were logged by UDPFrame_Check, and 1 means
    // there was nothing to take. None of these stops the link.
    if (rc == -1) wrintf("RX: %i\r\n", received);
    if (rc != 0) return;
    UDPBroadcast_HandlePacket(link, payload, length, nowMS);
}

void Write(UDPBroadcast* link, u64 nowMS) {
    u32 dropped = 0;
    const int rc = UDPFrame_SendNext(link->sendDescriptor, &link->destination, link->destinationLength,
                                     &link->funcOut, nowMS, &dropped);
    if (rc == -1) wrintf("UDPBroadcast TX: message body outside the frame (%u bytes) dropped\r\n", dropped);
    else if (rc == -2) wrintf("UDPBroadcast TX: %i\r\n", -1);
    else if (rc == -3) link->state = UDPBroadcast_State_Error;
    // Keeps the Error set by a partial send, or a state changed by the owner's NextMessage. Other
    // outcomes, a failed sendto included, go back to Read.
    if (link->state == UDPBroadcast_State_Write) link->state = UDPBroadcast_State_Read;
}

}  // namespace

int UDPBroadcast_InitializePtr(const char* address, u16 port, UDPBroadcast** out) {
    if (out == nullptr) return -1;
    auto* link = static_cast<UDPBroadcast*>(WAllocator_Calloc(sizeof(UDPBroadcast)));
    if (link == nullptr) return -1;
    int rc = UDPBroadcast_Initialize(link, address, port);
    // UDPBroadcast_Initialize gives back what it made when it fails, so just the block is freed
    // here; *out is not touched.
    if (rc != 0) {
        wrintf("UDPBroadcast_Initialize: %i\r\n", rc);
        WAllocator_Free(link);
        return -2;
    }
    *out = link;
    return 0;
}

int UDPBroadcast_Initialize(UDPBroadcast* link, const char* address, u16 port) {
    if (link == nullptr) return -1;
    if (address == nullptr) address = "";
    wrintf("UDPBroadcast_Initialize(%s:%u);\r\n", address, static_cast<unsigned>(port));
    // Wipes the fields without releasing anything, so a link in use must be disposed first.
    memset(link, 0, sizeof(*link));
    if (wString_Initialize(&link->address, 16) != 0) return -1;
    if (wString_Set(&link->address, address) != 0) {
        wString_Dispose(&link->address);
        return -1;
    }
    link->port = port;
    // Zero is a valid descriptor, so the cleared field must become -1, or ConnectInput would take
    // it for an open socket.
    link->receiveDescriptor = -1;
    UDPFrame_SetAddress(&link->receiveAddress, &link->receiveAddressLength, INADDR_BROADCAST, port);
    link->sendDescriptor = -1;
    UDPFrame_SetAddress(&link->destination, &link->destinationLength, INADDR_BROADCAST, port);
    link->task = StateMachineWorker_CreateTask(link, UDPBroadcast_WorkTask, "UDPBroadcast", "");
    if (link->task == nullptr) {
        wString_Dispose(&link->address);
        return -1;
    }
    link->state = UDPBroadcast_State_Idle;
    return 0;
}

int UDPBroadcast_GetMaxSize(void* context, ComMessage* message) {
    auto* link = static_cast<UDPBroadcast*>(context);
    if (link != nullptr && link->lower.GetMaxSize != nullptr) return link->lower.GetMaxSize(link->lower.context, message);
    return UDPBroadcast_MaxSize;
}

void UDPBroadcast_Work(UDPBroadcast* link, u64 nowMS) {
    if (link == nullptr) return;
    switch (link->state) {
        case UDPBroadcast_State_Idle:
            wrintf("UDPBroadcast_State_Idle\r\n");
            link->state = UDPBroadcast_State_ConnectInput;
            break;
        case UDPBroadcast_State_ConnectInput: ConnectInput(link); break;
        case UDPBroadcast_State_ConnectOutput: ConnectOutput(link); break;
        case UDPBroadcast_State_Read: Read(link, nowMS); break;
        case UDPBroadcast_State_Write: Write(link, nowMS); break;
        case UDPBroadcast_State_Error:
            wrintf("UDPBroadcast_State_Error: %i (%s)\r\n", link->errorStage, strerror(link->errorNumber));
            // The pause counts from this step: handled at 5000 ms, it ends at 6000, and the first
            // step at or after that moves on to Close.
            link->retryTime = nowMS + UDPBroadcast_RetryMS;
            link->state = UDPBroadcast_State_ErrorWait;
            break;
        case UDPBroadcast_State_ErrorWait:
            if (nowMS >= link->retryTime) link->state = UDPBroadcast_State_Close;
            break;
        case UDPBroadcast_State_Close:
            UDPFrame_CloseSocket(&link->receiveDescriptor);
            UDPFrame_CloseSocket(&link->sendDescriptor);
            link->state = UDPBroadcast_State_Idle;
            break;
        default: link->state = UDPBroadcast_State_Error; break;
    }
}

void UDPBroadcast_WorkTask(StateMachineTask* task, u64 nowMS) {
    if (task != nullptr) UDPBroadcast_Work(static_cast<UDPBroadcast*>(task->context), nowMS);
}

void UDPBroadcast_HandlePacket(UDPBroadcast* link, u8* payload, u16 length, u64 nowMS) {
    if (link == nullptr) return;
    // Only the cloud link may set the clock: a time message from the LAN goes nowhere.
    int rc = 0;
    if (UDPFrame_HandUp(&link->funcOut, payload, length, nowMS, &rc) == 1) {
        wrintf("UDPBroadcast_HandlePacket: time message dropped\r\n");
        return;
    }
    if (rc < 0) wrintf("UDPBroadcast_HandlePacket->m_FuncOut.received: %i\r\n", rc);
}

void UDPBroadcast_Dispose(UDPBroadcast* link) {
    if (link == nullptr) return;
    wrintf("UDPBroadcast_Dispose();\r\n");
    // This deletes the task, whose context is the link, so the link's memory may be freed only
    // afterwards, as UDPBroadcast_DisposePtr does.
    UDPFrame_Release(&link->receiveDescriptor, &link->sendDescriptor, &link->task, &link->address);
}

void UDPBroadcast_DisposePtr(UDPBroadcast** link) {
    if (link == nullptr || *link == nullptr) return;
    UDPBroadcast_Dispose(*link);
    WAllocator_Free(*link);
    *link = nullptr;
}
