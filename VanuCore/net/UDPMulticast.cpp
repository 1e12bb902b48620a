/*
 * Carries data frames over an IPv4 multicast group with two UDP sockets, driven by a worker task
 * that makes at most one state change per call. The path leads from idle through opening the
 * receive socket, then the send socket, after which reading and writing take turns. The helpers
 * return nothing and report through the state field, so a failed open and a fatal send end in the
 * same place: log, pause, close both sockets, start over. Payloads go up through funcOut, and the
 * write step pulls outgoing messages from it.
 */
#include "VanuCore/net/UDPMulticast.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/net/UDPFrame.h"

namespace {

// errno is read here, so this has to follow the failing call directly; a log line in between could
// overwrite it. A descriptor already opened stays open until the Close state.
void Fail(UDPMulticast* link, int stage) {
    link->errorStage = stage;
    link->errorNumber = errno;
    link->state = UDPMulticast_State_Error;
}

void ConnectInput(UDPMulticast* link) {
    // A descriptor left from an earlier round is not reused: Close takes down both sockets and the
    // connect begins again from Idle.
    if (link->receiveDescriptor >= 0) {
        link->state = UDPMulticast_State_Close;
        return;
    }
    link->receiveDescriptor = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (link->receiveDescriptor < 0) return Fail(link, UDPMulticast_Stage_ReceiveSocket);
    int one = 1;
    // Has to come before bind, which would otherwise refuse a port that another socket on this
    // host already shares in the same way.
    if (setsockopt(link->receiveDescriptor, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
        return Fail(link, UDPMulticast_Stage_ReuseAddr);
    if (bind(link->receiveDescriptor, reinterpret_cast<sockaddr*>(&link->receiveAddress),
             static_cast<socklen_t>(link->receiveAddressLength)) != 0)
        return Fail(link, UDPMulticast_Stage_Bind);
    // The bind only fixes the port; the join is what asks the kernel for the group's traffic.
    // INADDR_ANY leaves the choice of interface to the kernel.
    ip_mreq join{};
    join.imr_multiaddr.s_addr = inet_addr(link->address.text);
    join.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(link->receiveDescriptor, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)) != 0)
        return Fail(link, UDPMulticast_Stage_Join);
    link->state = UDPMulticast_State_ConnectOutput;
}

void ConnectOutput(UDPMulticast* link) {
    if (link->sendDescriptor >= 0) {
        link->state = UDPMulticast_State_Close;
        return;
    }
    link->sendDescriptor = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (link->sendDescriptor < 0) return Fail(link, UDPMulticast_Stage_SendSocket);
    // The result is ignored because this socket is not bound to a fixed port here, so it can send
    // without the option.
    int one = 1;
    (void)setsockopt(link->sendDescriptor, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    link->state = UDPMulticast_State_Read;
}

void Read(UDPMulticast* link, u64 nowMS) {
    // Set first, so that each return below, with or without a datagram, leads on to the write
    // step.
    link->state = UDPMulticast_State_Write;
    u8 datagram[UDPFrame_MaxDatagram];
    u8* payload = nullptr;
    u16 length = 0;
    int received = 0;
    const int rc = UDPFrame_Receive(link->receiveDescriptor, datagram, 0, &link->source, &link->sourceLength,
                                    &payload, &length, &received);
    if (rc == -1) wrintf("RX: %i\r\n", received);
    if (rc != 0) return;
    UDPMulticast_HandlePacket(link, payload, length, nowMS);
}

void Write(UDPMulticast* link, u64 nowMS) {
    u32 dropped = 0;
    const int rc = UDPFrame_SendNext(link->sendDescriptor, &link->destination, link->destinationLength,
                                     &link->funcOut, nowMS, &dropped);
    if (rc == -1) wrintf("UDPMulticast TX: message body outside the frame (%u bytes) dropped\r\n", dropped);
    else if (rc == -2) wrintf("UDPMulticast TX: %i\r\n", -1);
    else if (rc == -3) link->state = UDPMulticast_State_Error;
    // An Error set just above has to survive; in the other cases the next step reads again,
    // whether or not a message went out.
    if (link->state == UDPMulticast_State_Write) link->state = UDPMulticast_State_Read;
}

}  // namespace

int UDPMulticast_InitializePtr(const char* group, u16 port, UDPMulticast** out) {
    wrintf("UDPMulticast_Initialize(%s:%u);\r\n", group != nullptr ? group : "", static_cast<unsigned>(port));
    if (out == nullptr) return -1;
    auto* link = static_cast<UDPMulticast*>(WAllocator_Calloc(sizeof(UDPMulticast)));
    if (link == nullptr) return -1;
    // Initialize releases what it made when it fails, so only the struct is left to free. Its -1
    // and -2 both reach the caller as -2, and *out stays unwritten.
    int rc = UDPMulticast_Initialize(link, group, port);
    if (rc != 0) {
        wrintf("UDPMulticast_Initialize: %i\r\n", rc);
        WAllocator_Free(link);
        return -2;
    }
    *out = link;
    return 0;
}

int UDPMulticast_Initialize(UDPMulticast* link, const char* group, u16 port) {
    if (link == nullptr) return -2;
    if (group == nullptr) group = "";
    wrintf("UDPMulticast_Initialize(%s:%u);\r\n", group, static_cast<unsigned>(port));
    memset(link, 0, sizeof(*link));
    if (wString_Initialize(&link->address, 16) != 0) return -2;
    if (wString_Set(&link->address, group) != 0) {
        wString_Dispose(&link->address);
        return -2;
    }
    // 0 is a valid descriptor, so the zeroed field needs -1 to mean none; ConnectInput would
    // otherwise take the socket for open.
    link->receiveDescriptor = -1;
    UDPFrame_SetAddress(&link->receiveAddress, &link->receiveAddressLength, INADDR_ANY, port);
    link->sendDescriptor = -1;
    UDPFrame_SetAddress(&link->destination, &link->destinationLength, INADDR_ANY, port);
    // Replaces the INADDR_ANY placed just above. An IPv4 address outside the multicast range
    // passes here and is refused by the kernel at the join, as stage 3.
    if (inet_aton(group, &link->destination.sin_addr) == 0) {
        wString_Dispose(&link->address);
        return -1;
    }
    // Made last, because the task carries link as its context and the failure paths above would
    // otherwise have to delete it.
    link->task = StateMachineWorker_CreateTask(link, UDPMulticast_WorkTask, "UDPMulticast", "");
    if (link->task == nullptr) {
        wString_Dispose(&link->address);
        return -2;
    }
    link->state = UDPMulticast_State_Idle;
    return 0;
}

int UDPMulticast_GetMaxSize(void* context, ComMessage* message) {
    auto* link = static_cast<UDPMulticast*>(context);
    if (link != nullptr && link->lower.GetMaxSize != nullptr) return link->lower.GetMaxSize(link->lower.context, message);
    return UDPMulticast_MaxSize;
}

// Without a failure, three calls lead from Idle to Read, the fourth polls for a datagram, the
// fifth sends, and then the two alternate.
void UDPMulticast_Work(UDPMulticast* link, u64 nowMS) {
    if (link == nullptr) return;
    switch (link->state) {
        case UDPMulticast_State_Idle: link->state = UDPMulticast_State_ConnectInput; break;
        case UDPMulticast_State_ConnectInput: ConnectInput(link); break;
        case UDPMulticast_State_ConnectOutput: ConnectOutput(link); break;
        case UDPMulticast_State_Read: Read(link, nowMS); break;
        case UDPMulticast_State_Write: Write(link, nowMS); break;
        case UDPMulticast_State_Error:
            wrintf("UDPMulticast_State_Error: %i (%s)\r\n", link->errorStage, strerror(link->errorNumber));
            // An error handled at 10000 ms gives 14000; the first step at or after that moves on
            // to Close.
            link->retryTime = nowMS + UDPMulticast_RetryMS;
            link->state = UDPMulticast_State_ErrorWait;
            break;
        case UDPMulticast_State_ErrorWait:
            if (nowMS >= link->retryTime) link->state = UDPMulticast_State_Close;
            break;
        case UDPMulticast_State_Close:
            UDPFrame_CloseSocket(&link->receiveDescriptor);
            UDPFrame_CloseSocket(&link->sendDescriptor);
            link->state = UDPMulticast_State_Idle;
            break;
        default: link->state = UDPMulticast_State_Error; break;
    }
}

void UDPMulticast_WorkTask(StateMachineTask* task, u64 nowMS) {
    if (task != nullptr) UDPMulticast_Work(static_cast<UDPMulticast*>(task->context), nowMS);
}

void UDPMulticast_HandlePacket(UDPMulticast* link, u8* payload, u16 length, u64 nowMS) {
    if (link == nullptr) return;
    // Only the cloud link may set the clock: a time message from the LAN goes nowhere.
    int rc = 0;
    // The return value singles out a time message, while rc separately carries the result of
    // handing up. It starts at 0, so nothing is logged unless it is set negative.
    if (UDPFrame_HandUp(&link->funcOut, payload, length, nowMS, &rc) == 1) {
        wrintf("UDPMulticast_HandlePacket: time message dropped\r\n");
        return;
    }
    if (rc < 0) wrintf("UDPMulticast_HandlePacket->m_FuncOut.received: %i\r\n", rc);
}

// Does not free the struct, whose memory may belong to the caller; a link from InitializePtr goes
// through DisposePtr.
void UDPMulticast_Dispose(UDPMulticast* link) {
    if (link == nullptr) return;
    wrintf("UDPMulticast_Dispose();\r\n");
    UDPFrame_Release(&link->receiveDescriptor, &link->sendDescriptor, &link->task, &link->address);
}

void UDPMulticast_DisposePtr(UDPMulticast** link) {
    if (link == nullptr || *link == nullptr) return;
    // The task's context is this memory, so the release has to come before the free.
    UDPMulticast_Dispose(*link);
    WAllocator_Free(*link);
    *link = nullptr;
}
