#include "VanuCore/net/UDPFrame.h"

#include <cstring>

#include "VanuCore/Libs/Buffer.h"
#include "VanuCore/Libs/CRC.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/wComLink.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/values/ComValue.h"

namespace {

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
    if (crc16(wComFrame_CRCSeed, datagram, 3) != ReadBE16(datagram + 3)) {
        wrintf("CRC_HEADER ERROR!\r\n");
        return -4;
    }
    // Exactly one frame per datagram, never more than the largest frame.
    const int expected = wComFrame_HeaderSize + n + (n > 0 ? 2 : 0);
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
    if ((presence & (kNetwork | kSrc | kDst)) != 0 || (presence & kMethod) == 0) return 0;
    Buffer b;
    Buffer_Set(&b, payload, length);
    Buffer_ForwardWrite(&b, length);
    Buffer_ForwardRead(&b, 7);
    ComValue v;
    for (u8 bit : {kId, kSequence, kFunction, kChannel}) {
        if ((presence & bit) != 0 && Buffer_ReadComValue(&b, &v) != 0) return 0;
    }
    if (Buffer_ReadComValue(&b, &v) != 0) return 0;
    return v.type == ComValue_Type_STRING && strcmp(v.value.string, "UTC") == 0 ? 1 : 0;
}
