// UDPFrame: what the datagram links share: checking that one datagram holds
// exactly one data frame, and recognising the server's time message in a payload
// (the datagram links never hand it up: only the cloud link may set the clock).
#pragma once
#include "VanuCore/Libs/Types.h"

constexpr int UDPFrame_MaxDatagram = 507;  // 5 header bytes, 500 payload bytes, 2 CRC bytes

// size: the datagram's real length (may exceed what was stored; then it is refused).
// 0 with *payload and *length set; 1 an empty datagram to drop silently (emptySilent);
// negative when refused, each logged: -2 "Read size error (%i)!", -3 "Preamble error!",
// -4 "CRC_HEADER ERROR!", -5 "Size error!", -6 "CRC_BODY ERROR!".
int UDPFrame_Check(u8* datagram, int size, int emptySilent, u8** payload, u16* length);

// 1 when the network message in the payload is a time message (Service, no network,
// source or destination, method "UTC"), else 0 (a malformed header included).
int UDPFrame_IsTimeMessage(u8* payload, u16 length);
