// 1102 TCPCarrier: a TCP connection as a carrier line; the data link above connects,
// reads, writes and disconnects it. Address and Port are checked before anything opens.
#include <cmath>
#include <cstring>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/logics/blocks/GateBlocks.h"
#include "VanuCore/logics/blocks/LineBlocks.h"
#include "VanuCore/net/Socket.h"
#include "VanuCore/net/TCPClient.h"

namespace {

using Carrier = Logics_TCPCarrier;

// The link's connect: 0 connected, 2 still resolving or connecting, else failed.
int Connect(void* context) {
    // A positive code other than 2 also becomes -1, so the link sees each failure as one negative
    // value.
    const int rc = TCPClient_Connect(static_cast<TCPClient*>(context), SystemMonotonicMS());
    if (rc == 0 || rc == 2) return rc;
    return -1;
}
int Read(void* context, u8* buffer, int maximum) {
    auto* c = static_cast<TCPClient*>(context);
    // Handled before the cast, which would turn -1 into a huge size_t.
    if (maximum <= 0) return 0;
    const int n = TCPClient_Read(c, buffer, static_cast<size_t>(maximum));
    // An orderly close reads as 0 like an idle socket: tell the link it failed.
    if (n == 0 && c->socket != nullptr && Socket_PeerClosed(c->socket) == 1) return -1;
    return n;
}
int Write(void* context, const u8* bytes, int length) {
    // The same guard as in Read: a negative length must not reach the cast to size_t.
    if (length <= 0) return 0;
    return TCPClient_Write(static_cast<TCPClient*>(context), bytes, static_cast<size_t>(length));
}
// Only disconnects. The client stays allocated until Dispose, so the context held in the carrier
// remains valid for another Connect.
void Close(void* context) { TCPClient_Disconnect(static_cast<TCPClient*>(context)); }

int GetOutputPtr(void* p, const char* kind, const char* name, void** out) {
    auto* c = static_cast<Carrier*>(p);
    if (LogicsPin_Is(kind, LogicsPinKind_CARRIER_LINE, name, "Carrier")) *out = &c->carrier;
    else if (LogicsPin_Is(kind, LogicsPinKind_BOOL, name, "Error")) *out = &c->error;
    else return 0;
    return 1;
}
int GetInputPtr(void*, const char*, const char*, void***) { return 0; }
// Nothing happens on a pass: the link drives this block through the functions in the carrier.
void Work(void*, double, int) {}

void Dispose(void* p) {
    auto* c = static_cast<Carrier*>(p);
    // The client is null here when Initialize refused the settings or could not create it.
    TCPClient_DisposePtr(&c->client);
    wString_Dispose(&c->address);
    WAllocator_Free(c);
}

}  // namespace

// Leaves *out alone on refusal. The finite test comes first, and the range test must precede the
// cast: 65535 passes, while 0, 65536 and 80.5 are refused.
int LogicsLine_PortNumber(double value, u16* out) {
    if (!std::isfinite(value) || value < 1 || value > 65535 || std::floor(value) != value) return 0;
    *out = static_cast<u16>(value);
    return 1;
}

// Tells a missing constant from an unusable one: missing gives the fallback, while one that is
// present but not readable as a number gives NaN. LogicsLine_PortNumber then refuses the NaN, so a
// mistyped port is not silently replaced by the default.
double LogicsLine_ReadNumber(LogicsBlock* block, const char* name, double fallback) {
    json_t* v = nullptr;
    if (LogicsBlock_GetConstant(block, name, &v) == 0) return fallback;
    double d = 0;
    return LogicsBlock_GetConstant_WLDEC(block, name, &d) != 0 ? d : std::nan("");
}

int LogicsLine_HostAllowed(const char* text) {
    if (text == nullptr) return 0;
    const size_t n = strlen(text);
    if (n == 0 || n > 253 || text[0] == '.' || text[0] == '-') return 0;
    for (size_t i = 0; i < n; i++) {
        const char ch = text[i];
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                        ch == '-' || ch == '.';
        if (!ok) return 0;
    }
    return 1;
}

// Returns -1 only when memory runs out. Refused settings still give a live block with Error set
// and an all-zero carrier.
int Logics_TCPCarrier_Initialize(LogicsBlock* block, void** instance) {
    auto* c = static_cast<Carrier*>(WAllocator_Calloc(sizeof(Carrier)));
    if (c == nullptr) return -1;
    c->block = block;
    c->port = 80;
    const char* address = "";
    LogicsBlock_GetConstant_STRING(block, "Address", &address);
    c->port = LogicsLine_ReadNumber(block, "Port", 80);
    // Done before the operations and *instance are set, so a failure leaves the block no pointer
    // to the freed instance.
    if (wString_Initialize(&c->address, 32) != 0 || wString_Put(&c->address, address) != 0) {
        wString_Dispose(&c->address);
        WAllocator_Free(c);
        return -1;
    }
    block->ops = {GetOutputPtr, GetInputPtr, Work, Dispose};
    *instance = c;
    u16 port = 0;
    if (!LogicsLine_HostAllowed(address) || !LogicsLine_PortNumber(c->port, &port)) {
        wrintf("Logics_TCPCarrier_Initialize: Address \"%.64s\" or Port %g refused\r\n", address, c->port);
        c->error = 1;
        return 0;
    }
    if (TCPClient_InitializePtr(address, port, &c->client) != 0) {
        wrintf("Logics_TCPCarrier_Initialize: TCPClient_InitializePtr failed\r\n");
        c->client = nullptr;
        c->error = 1;
        return 0;
    }
    // The context is the client, not this block: Connect, Read, Write and Close each cast it back
    // to TCPClient.
    c->carrier = {c->client, Connect, nullptr, nullptr, Read, Write, Close, nullptr};
    return 0;
}
