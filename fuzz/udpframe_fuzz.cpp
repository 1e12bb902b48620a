// Datagrams of the multicast and broadcast links: the check that one datagram
// is one data frame, the time-message test, and the hand-up of the payload to
// a network layer, transport and device. The first input byte: bit 0 drops an
// empty datagram silently, bit 1 frames the rest here (mode, length and both
// CRCs set to fit, so the payload reaches the layers above), bit 2 reports a
// datagram longer than was stored, as a truncated receive does.
#include <cstdint>

#include "VanuCore/com/wComLink.h"
#include "VanuCore/net/UDPFrame.h"
#include "fuzz/FuzzKit.h"
#include "tests/com/TransportPair.h"
#include "tests/support/FrameTestKit.h"

namespace {

// The rest as one data frame: its payload between a fitting header and CRC.
void FrameInPlace(Bytes* d) {
    if (d->size() < 7) return;
    *d = Frame(Bytes(d->begin() + 5, d->end() - 2));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Quiet();
    FuzzKit_Clock();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 2048) return -1;
    const u8 flags = data[0];
    Bytes datagram(data + 1, data + size);
    if ((flags & 2) != 0) FrameInPlace(&datagram);
    // What a receive stores: at most one datagram's room.
    const int stored = static_cast<int>(datagram.size() < static_cast<size_t>(UDPFrame_MaxDatagram) ? datagram.size()
                                                                                                     : UDPFrame_MaxDatagram);
    int reported = static_cast<int>(datagram.size());
    if ((flags & 4) != 0) reported += 1 + (flags >> 3);
    Bytes room(UDPFrame_MaxDatagram, 0);
    if (stored > 0) memcpy(room.data(), datagram.data(), static_cast<size_t>(stored));

    u8* payload = nullptr;
    u16 length = 0;
    if (UDPFrame_Check(room.data(), reported, flags & 1, &payload, &length) != 0) return 0;
    if (payload < room.data() || payload + length > room.data() + stored) {
        fprintf(stderr, "udpframe: a payload outside the datagram\n");
        abort();
    }
    UDPFrame_IsTimeMessage(payload, length);
    MemStack stack;
    stack.Open("UUID(6b2d8f3c-4e15-4a72-8f9b-1c2d3e4f5a6b)");
    const wComFuncOut up = {nullptr, &stack.network, wComNetwork_NextMessage, wComNetwork_MessageReceived, nullptr};
    int received = 0;
    UDPFrame_HandUp(&up, payload, length, FuzzKit_Clock().monotonicMS, &received);
    wComTransport_Work(&stack.transport, FuzzKit_Clock().monotonicMS);
    stack.Close();
    return 0;
}
