// UDPFrame: what the datagram links share: checking that one datagram holds
// exactly one data frame, recognising the server's time message in a payload
// (the datagram links never hand it up: only the cloud link may set the clock),
// and the socket steps both links take alike. Each link logs with its own texts.
#pragma once
#include <netinet/in.h>

#include "VanuCore/Libs/Types.h"

struct wComFuncOut;
struct wString;
struct StateMachineTask;

constexpr int UDPFrame_MaxDatagram = 507;  // 5 header bytes, 500 payload bytes, 2 CRC bytes

// size: the datagram's real length (may exceed what was stored; then it is refused).
// 0 with *payload and *length set; 1 an empty datagram to drop silently (emptySilent);
// negative when refused, each logged: -2 "Read size error (%i)!", -3 "Preamble error!",
// -4 "CRC_HEADER ERROR!", -5 "Size error!", -6 "CRC_BODY ERROR!".
int UDPFrame_Check(u8* datagram, int size, int emptySilent, u8** payload, u16* length);

// 1 when the network message in the payload is a time message (Service, no network,
// source or destination, method "UTC"), else 0 (a malformed header included).
int UDPFrame_IsTimeMessage(u8* payload, u16 length);

// Closes the descriptor (shut down first) when there is one and sets it to -1.
void UDPFrame_CloseSocket(int* fd);

// What a link's Dispose gives back: both sockets, its task and its address text.
void UDPFrame_Release(int* receiveDescriptor, int* sendDescriptor, StateMachineTask** task, wString* address);

// An IPv4 address (host byte order) and port, with its length for the socket calls.
void UDPFrame_SetAddress(struct sockaddr_in* address, int* length, u32 host, u16 port);

// Takes at most one datagram from fd into datagram (UDPFrame_MaxDatagram bytes) and
// checks it as UDPFrame_Check does; *from and *fromLength get its sender.
// 0 with *payload and *length set; 1 nothing waiting; -1 a receive error (*received
// holds what recvfrom returned); else UDPFrame_Check's result (already logged).
int UDPFrame_Receive(int fd, u8* datagram, int emptySilent, struct sockaddr_in* from, int* fromLength,
                     u8** payload, u16* length, int* received);

// Asks funcOut for one message and sends it as one data frame to destination.
// 0 sent or nothing to send; -1 the body was not left in the frame (*dropped: its
// length); -2 sendto failed (not for a full send queue); -3 only part was sent.
int UDPFrame_SendNext(int fd, const struct sockaddr_in* destination, int destinationLength,
                      const wComFuncOut* funcOut, u64 nowMS, u32* dropped);

// Hands one payload to funcOut's MessageReceived as a received message.
// 1 a time message, not handed up; 0 handed up (or nobody to take it) with
// *received holding MessageReceived's result (0 when there is none).
int UDPFrame_HandUp(const wComFuncOut* funcOut, u8* payload, u16 length, u64 nowMS, int* received);
