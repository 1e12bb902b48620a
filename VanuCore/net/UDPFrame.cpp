/*
 * Turns datagrams into checked payloads and messages into framed datagrams for the links that call
 * it. On the way in, UDPFrame_Receive reads and checks one datagram, and UDPFrame_HandUp wraps its
 * payload in a message without copying it here, so the caller's datagram array must outlive the
 * hand-up. On the way out, UDPFrame_SendNext lets the layer above write its body straight into the
 * frame. No state is kept between calls; descriptors and addresses belong to the caller.
 */
#include "VanuCore/net/UDPFrame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "VanuCore/Libs/Buffer.h"
#include "VanuCore/Libs/CRC.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/wComLink.h"
#include "VanuCore/Libs/wString.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/values/ComValue.h"

namespace {

// High byte first: 0x01, 0xF4 gives 500.
u16 ReadBE16(const u8* p) { return static_cast<u16>((p[0] << 8) | p[1]); }

// Presence bits of the network header, in wire order.
constexpr u8 kId = 0x01, kSequence = 0x02, kNetwork = 0x04, kSrc = 0x08, kDst = 0x10, kFunction = 0x20,
             kChannel = 0x40, kMethod = 0x80;

}  // namespace

int UDPFrame_Check(u8* datagram, int size, int emptySilent, u8** payload, u16* length) {
    if (size == 0 && emptySilent) return 1;
    if (size < wComFrame_HeaderSize) {
        wrintf("Read size error (%i)!\r\n", size);
        return -2;
    }
    if (datagram[0] != wComFrame_Mode_Data) {
        wrintf("Preamble error!\r\n");
        return -3;
    }
    const u16 n = ReadBE16(datagram + 1);
    // The header CRC covers the mode byte and the two length bytes, and is checked before the
    // length is used for anything.
    if (crc16(wComFrame_CRCSeed, datagram, 3) != ReadBE16(datagram + 3)) {
        wrintf("CRC_HEADER ERROR!\r\n");
        return -4;
    }
    // Exactly one frame per datagram, never more than the largest frame.
    const int expected = wComFrame_HeaderSize + n + (n > 0 ? 2 : 0);
    // A 10-byte body needs 5 + 10 + 2 = 17 bytes; an empty one needs 5 and has no body CRC. This
    // test must precede the body CRC, which would otherwise read past the received bytes.
    if (n > ComMessage_MAX_SIZE || size > UDPFrame_MaxDatagram || size != expected) {
        wrintf("Size error!\r\n");
        return -5;
    }
    u8* body = datagram + wComFrame_HeaderSize;
    if (n > 0 && crc16(wComFrame_CRCSeed, body, n) != ReadBE16(body + n)) {
        wrintf("CRC_BODY ERROR!\r\n");
        return -6;
    }
    *payload = body;
    *length = n;
    return 0;
}

int UDPFrame_IsTimeMessage(u8* payload, u16 length) {
    if (payload == nullptr || length < 7 || payload[0] == 0) return 0;
    const u8 presence = payload[1];
    const u8 type = payload[4];
    if (type != ComMessage_Type_Service) return 0;
    // With network, source and destination ruled out here, the loop below has just four optional
    // fields to skip before the method.
    if ((presence & (kNetwork | kSrc | kDst)) != 0 || (presence & kMethod) == 0) return 0;
    Buffer b;
    Buffer_Set(&b, payload, length);
    Buffer_ForwardWrite(&b, length);
    Buffer_ForwardRead(&b, 7);
    ComValue v;
    // Values follow the 7 fixed bytes in the order of the presence bits. With presence 0x81 the id
    // is read and passed over, and the next value is the method; with 0x80 the method comes first.
    for (u8 bit : {kId, kSequence, kFunction, kChannel}) {
        if ((presence & bit) != 0 && Buffer_ReadComValue(&b, &v) != 0) return 0;
    }
    if (Buffer_ReadComValue(&b, &v) != 0) return 0;
    return v.type == ComValue_Type_STRING && strcmp(v.value.string, "UTC") == 0 ? 1 : 0;
}

void UDPFrame_CloseSocket(int* fd) {
    // A descriptor of -1 is skipped, so a link with one or no open socket can be closed the same
    // way, and repeated calls do no harm.
    if (*fd < 0) return;
    shutdown(*fd, SHUT_RDWR);
    close(*fd);
    *fd = -1;
}

void UDPFrame_Release(int* receiveDescriptor, int* sendDescriptor, StateMachineTask** task, wString* address) {
    UDPFrame_CloseSocket(receiveDescriptor);
    UDPFrame_CloseSocket(sendDescriptor);
    if (*task != nullptr) {
        StateMachineWorker_DeleteTask(*task);
        *task = nullptr;
    }
    wString_Dispose(address);
}

void UDPFrame_SetAddress(sockaddr_in* address, int* length, u32 host, u16 port) {
    address->sin_family = AF_INET;
    address->sin_port = htons(port);
    address->sin_addr.s_addr = htonl(host);
    *length = sizeof(sockaddr_in);
}

int UDPFrame_Receive(int fd, u8* datagram, int emptySilent, sockaddr_in* from, int* fromLength, u8** payload,
                     u16* length, int* received) {
    // The sender goes into a local first, so a refused datagram leaves the caller's last accepted
    // sender unchanged.
    sockaddr_in peer{};
    socklen_t peerLength = sizeof(peer);
    // MSG_TRUNC gives the real length, so an oversized datagram is refused, not cut.
    ssize_t n = recvfrom(fd, datagram, UDPFrame_MaxDatagram, MSG_TRUNC, reinterpret_cast<sockaddr*>(&peer),
                         &peerLength);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 1;
        *received = static_cast<int>(n);
        return -1;
    }
    // Anything too long becomes 508, one above the limit: a 600-byte datagram is then refused by
    // the size test, although only 507 bytes were stored.
    const int size = n > UDPFrame_MaxDatagram ? UDPFrame_MaxDatagram + 1 : static_cast<int>(n);
    const int rc = UDPFrame_Check(datagram, size, emptySilent, payload, length);
    if (rc != 0) return rc;
    *from = peer;
    *fromLength = static_cast<int>(peerLength);
    return 0;
}

int UDPFrame_SendNext(int fd, const sockaddr_in* destination, int destinationLength, const wComFuncOut* funcOut,
                      u64 nowMS, u32* dropped) {
    if (funcOut->NextMessage == nullptr) return 0;
    wComLinkBuffer frame;
    memset(&frame, 0, sizeof(frame));
    wComLink_ResetBuffer(&frame);
    u8* payload = frame.frame + wComFrame_HeaderSize;
    ComMessage message;
    ComMessage_Clear(&message);
    message.proto = ComMessage_ProtoType_WCOM;
    Buffer_Set(&message.buffer, payload, ComMessage_MAX_SIZE);
    if (funcOut->NextMessage(funcOut->context, &message, nowMS) != 1) return 0;
    // The frame is sent from its own array, so a body placed in other storage, or one longer than
    // the payload area, cannot go out. The message has already been taken from the layer above.
    if (message.buffer.storage != payload || message.buffer.length > static_cast<u32>(ComMessage_MAX_SIZE)) {
        *dropped = message.buffer.length;
        return -1;
    }
    // count holds the payload length going into wComLink_PrepareBuffer; afterwards sendto uses it
    // as the length of the whole frame, header included.
    frame.count = static_cast<u16>(message.buffer.length);
    wComLink_PrepareBuffer(&frame, wComFrame_Mode_Data);
    ssize_t sent = sendto(fd, frame.frame, frame.count, 0, reinterpret_cast<const sockaddr*>(destination),
                          static_cast<socklen_t>(destinationLength));
    // A full send queue returns 0, as a sent message does. The frame is local, so nothing is held
    // here for another try.
    if (sent < 0) return errno != EAGAIN && errno != EWOULDBLOCK ? -2 : 0;
    return sent < frame.count ? -3 : 0;
}

int UDPFrame_HandUp(const wComFuncOut* funcOut, u8* payload, u16 length, u64 nowMS, int* received) {
    *received = 0;
    // Tested before the message is built, so the owner's MessageReceived does not see a time
    // message.
    if (UDPFrame_IsTimeMessage(payload, length)) return 1;
    ComMessage message;
    ComMessage_Clear(&message);
    message.state = ComMessage_State_RECEIVED;
    Buffer_Set(&message.buffer, payload, length);
    Buffer_ForwardWrite(&message.buffer, length);
    if (funcOut->MessageReceived == nullptr) return 0;
    *received = funcOut->MessageReceived(funcOut->context, &message, nowMS);
    return 0;
}
