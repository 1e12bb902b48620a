/*
 * Converts between a ComMessage and the payload of one link frame, in both directions. Outbound,
 * the framing layer asks for a message, the layer above fills a temporary one, and header plus
 * body are encoded into the framing layer's message. Inbound, the header is parsed into the
 * message's fields, the unread rest stays in the buffer as the body, and the message goes up
 * unless it is a clock update, which ends here. Size queries run the same header arithmetic as the
 * encoder, so layers above can split bodies to fit. The callbacks in the network struct must be
 * filled in after initialisation, because initialising clears them.
 */
#include "VanuCore/com/wComNetwork.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"

namespace {

constexpr u8 kTimeFormDouble = 1;
constexpr u8 kTimeFormUInt64 = 2;
// 2^64: the first double that no u64 holds.
constexpr double kTwoTo64 = 18446744073709551616.0;

u8 IsPresent(const ComValue& v) { return v.type != ComValue_Type_NONE ? 1 : 0; }

// Tests for exactly 1, as BuildMessage does when it sets the bits, so a security field sent from
// here has at least one bit set.
u8 HasSecurity(const ComMessage* m) {
    return m->cryptography.RSA_Signed == 1 || m->cryptography.RSA_Encrypted == 1 ||
           m->cryptography.AES_Encrypted == 1;
}

// Bytes of a value's wire encoding (type byte and value).
int WireLength(const ComValue& v) {
    // Measures by encoding into a scratch buffer, which keeps the length in step with the real
    // encoder. A value that cannot be encoded counts as 1 byte.
    u8 scratch[ComValue_AreaSize + 8];
    Buffer b;
    Buffer_Set(&b, scratch, sizeof(scratch));
    if (Buffer_AddComValue(&b, &v) != 0) return 1;
    return static_cast<int>(b.length);
}

// Header bytes as BuildMessage writes them for the message as it stands.
int HeaderBytes(const ComMessage* m) {
    // Seven fixed bytes come first, and the sequence is counted even when NONE because
    // BuildMessage writes it unconditionally. Any change to the header layout has to be made here,
    // in BuildMessage and in MessageReceived together.
    int size = 7 + WireLength(m->sequence);
    for (const ComValue* v : {&m->id, &m->network, &m->src, &m->dst, &m->function, &m->channel, &m->method}) {
        if (IsPresent(*v)) size += WireLength(*v);
    }
    // The 8 are the segment's address and size, four bytes each; the 2 below are the security
    // marker and its bits.
    if (IsPresent(m->segment.id)) size += WireLength(m->segment.id) + 8;
    if (HasSecurity(m)) size += 2;
    return size;
}

// Expects the read position just behind the header: a form byte, then the time in milliseconds. A
// short body or an unknown form leaves the clock untouched, and the caller counts the message as
// consumed either way.
void HandleTime(wComNetwork* network, ComMessage* message) {
    // Only the cloud link's server is trusted with the clock.
    if (!network->isCloud) {
        wrintf("wComNetwork: UTC message on a non-cloud network ignored\r\n");
        return;
    }
    u8 form = 0;
    if (Buffer_ReadUInt8(&message->buffer, &form) != 0) return;
    u64 timeMS = 0;
    if (form == kTimeFormDouble) {
        double value = 0;
        if (Buffer_ReadDouble(&message->buffer, &value) != 0) return;
        // The range check must precede the cast, since converting NaN, a negative or a too large
        // double to u64 is undefined in C++. The cast drops the fraction, so 1000.9 becomes 1000.
        if (!std::isfinite(value) || value < 0.0 || value >= kTwoTo64) {
            wrintf("wComNetwork: UTC value %f refused\r\n", value);
            return;
        }
        timeMS = static_cast<u64>(value);
    } else if (form == kTimeFormUInt64) {
        if (Buffer_ReadUInt64(&message->buffer, &timeMS) != 0) return;
    } else {
        return;
    }
    if (SetSystemTimeMS(&timeMS) == 0) wrintf("Updated UTC from server %f\r\n", static_cast<double>(timeMS));
}

// A clock update carries no network, source or destination; with any of these present it is passed
// up like other messages. The type test on the method comes before strcmp because only a STRING
// value has a string to compare.
bool IsTimeMessage(const ComMessage* m) {
    return m->type == ComMessage_Type_Service && m->network.type == ComValue_Type_NONE &&
           m->src.type == ComValue_Type_NONE && m->dst.type == ComValue_Type_NONE &&
           m->method.type == ComValue_Type_STRING && strcmp(m->method.value.string, "UTC") == 0;
}

}  // namespace

// Leaves the network inert: without NextMessage nothing is sent, without MessageReceived nothing
// is delivered, and clock updates are ignored until isCloud is set.
int wComNetwork_Initialize(wComNetwork* network) {
    if (network == nullptr) return -1;
    memset(&network->funcOut, 0, sizeof(network->funcOut));
    memset(&network->lower, 0, sizeof(network->lower));
    network->debugLevel = 0;
    network->isCloud = 0;
    return 0;
}

int wComNetwork_InitializePtr(wComNetwork** out) {
    auto* network = static_cast<wComNetwork*>(WAllocator_Alloc(sizeof(wComNetwork)));
    if (network == nullptr) return -1;
    if (wComNetwork_Initialize(network) != 0) {
        // On failure the memory is released here and out is not written.
        WAllocator_Free(network);
        return -2;
    }
    if (out != nullptr) *out = network;
    return 0;
}

int wComNetwork_GetHeaderSize(ComMessage* message) {
    // Changes the caller's message, so that the size reported now includes the sequence that will
    // later be written.
    if (message->sequence.type == ComValue_Type_NONE) {
        ComValue_Clear(&message->sequence);
        message->sequence.type = ComValue_Type_UI64;
        message->sequence.size = 8;
        message->sequence.value.ui64 = 0;
    }
    return HeaderBytes(message);
}

int wComNetwork_GetMaxSize(void* context, ComMessage* message) {
    auto* network = static_cast<wComNetwork*>(context);
    const int lower = network->lower.GetMaxSize != nullptr ? network->lower.GetMaxSize(network->lower.context, message)
                                                           : ComMessage_MAX_SIZE;
    const int room = lower - wComNetwork_GetHeaderSize(message);
    // For example, a limit of 500 and a header of 16 leave 484. A header larger than the limit
    // gives 0 rather than a negative size.
    return room < 0 ? 0 : room;
}

int wComNetwork_BuildMessage(wComNetwork* network, ComMessage* out, const ComMessage* source) {
    (void)network;
    // Refuse here what no receiver would take, instead of framing it.
    const u64 total = static_cast<u64>(HeaderBytes(source)) + source->buffer.length;
    if (total > static_cast<u64>(ComMessage_MAX_SIZE)) {
        wrintf("wComNetwork_BuildMessage: %llu bytes exceed the payload limit of %i\r\n",
               static_cast<unsigned long long>(total), ComMessage_MAX_SIZE);
        return -15;
    }
    ComMessage_Set(out, source);
    const u8 segment = IsPresent(source->segment.id);
    const u8 security = HasSecurity(source);
    // Bit positions must match the order of the field table below and of the receiver's array,
    // because the receiver walks the bits from 0 upwards. A message with id, sequence and method
    // gives 0x83.
    u8 presence = 0x02;  // sequence is always written
    if (IsPresent(source->id)) presence |= 0x01;
    if (IsPresent(source->network)) presence |= 0x04;
    if (IsPresent(source->src)) presence |= 0x08;
    if (IsPresent(source->dst)) presence |= 0x10;
    if (IsPresent(source->function)) presence |= 0x20;
    if (IsPresent(source->channel)) presence |= 0x40;
    if (IsPresent(source->method)) presence |= 0x80;
    u8 flags = 0;
    if (segment) flags |= wComNetwork_Flag_Segment;
    if (source->highSpeed == 1) flags |= wComNetwork_Flag_HighSpeed;
    if (security) flags |= wComNetwork_Flag_Security;
    const u8 fixed[7] = {wComNetwork_Version,
                         presence,
                         flags,
                         static_cast<u8>(source->hops + 1),
                         static_cast<u8>(source->type & 0xFF),
                         static_cast<u8>(source->proto & 0xFF),
                         static_cast<u8>(source->content & 0xFF)};
    Buffer_AddBuffer(&out->buffer, fixed, sizeof(fixed));

    struct Field {
        const ComValue* value;
        int error;
        bool always;
    };
    // Row order is the wire order. The error codes belong to the fields and do not follow it:
    // function fails with -4 although it is written after dst, which fails with -7.
    const Field fields[] = {{&source->id, -1, false},      {&source->sequence, -2, true},
                            {&source->network, -3, false}, {&source->src, -6, false},
                            {&source->dst, -7, false},     {&source->function, -4, false},
                            {&source->channel, -5, false}, {&source->method, -8, false}};
    for (const Field& f : fields) {
        if (!f.always && !IsPresent(*f.value)) continue;
        if (ComMessage_WriteValue(out, f.value) != 0) return f.error;
    }
    if (segment) {
        if (ComMessage_WriteValue(out, &source->segment.id) != 0) return -9;
        if (Buffer_AddUInt32(&out->buffer, source->segment.address) != 0) return -10;
        if (Buffer_AddUInt32(&out->buffer, source->segment.size) != 0) return -11;
    }
    if (security) {
        // The receiver rejects any marker other than 1.
        if (Buffer_AddUInt8(&out->buffer, 1) != 0) return -12;
        u8 bits = 0;
        if (source->cryptography.RSA_Signed == 1) bits |= 0x01;
        if (source->cryptography.RSA_Encrypted == 1) bits |= 0x02;
        if (source->cryptography.AES_Encrypted == 1) bits |= 0x04;
        if (Buffer_AddUInt8(&out->buffer, bits) != 0) return -13;
    }
    // The body has no length field of its own and must therefore come last: the receiver takes
    // whatever is left after the header.
    if (source->buffer.length > 0) {
        const int rc = Buffer_AddBuffer(&out->buffer, source->buffer.storage, source->buffer.length);
        if (rc != 0) {
            ComMessage_Print("wComNetwork_BuildMessage", out);
            wrintf("_Dst->buffer.m_DataSize: %u\r\n", out->buffer.length);
            wrintf("wComNetwork_BuildMessage.Buffer_AddBuffer._Src->buffer.m_Data: %i\r\n", rc);
            return -14;
        }
    }
    return 0;
}

int wComNetwork_NextMessage(void* context, ComMessage* out, u64 nowMS) {
    auto* network = static_cast<wComNetwork*>(context);
    if (network->funcOut.NextMessage == nullptr) return 0;
    ComMessage scratch;
    u8 body[ComMessage_MAX_SIZE];
    ComMessage_Initialize(&scratch, ComMessage_Type_UnAck, 0);
    // The body lives on this stack frame, so it has to be encoded into out before the function
    // returns.
    Buffer_Set(&scratch.buffer, body, sizeof(body));
    if (network->funcOut.NextMessage(network->funcOut.context, &scratch, nowMS) != 1) {
        ComMessage_Dispose(&scratch);
        return 0;
    }
    const int rc = wComNetwork_BuildMessage(network, out, &scratch);
    // Disposed before the result is checked, so success and failure both release it. A message
    // that fails to build is dropped here, not offered again.
    ComMessage_Dispose(&scratch);
    if (rc != 0) {
        wrintf("wComNetwork_NextMessage.wComNetwork_BuildMessage: %i\r\n", rc);
        return 0;
    }
    if (network->debugLevel >= 4 || (network->debugLevel == 3 && out->type != ComMessage_Type_Service)) {
        ComMessage_Print("wComNetwork_NextMessage", out);
    }
    return 1;
}

int wComNetwork_MessageReceived(void* context, ComMessage* message, u64 nowMS) {
    auto* network = static_cast<wComNetwork*>(context);
    Buffer* body = &message->buffer;
    u8 version = 0;
    // An empty payload or version 0 is reported as not consumed rather than malformed; other
    // version numbers are all parsed the same way.
    if (Buffer_ReadUInt8(body, &version) != 0 || version == 0) return 0;
    // Checking the unread count up front lets the following reads go without their own checks.
    if (body->unread < 2) return -1;
    u8 presence = 0;
    u8 flags = 0;
    Buffer_ReadUInt8(body, &presence);
    Buffer_ReadUInt8(body, &flags);
    if (body->unread < 4) return -2;
    u8 hops = 0, type = 0, proto = 0, content = 0;
    Buffer_ReadUInt8(body, &hops);
    Buffer_ReadUInt8(body, &type);
    Buffer_ReadUInt8(body, &proto);
    Buffer_ReadUInt8(body, &content);
    message->hops = hops;
    message->type = type;
    message->proto = proto;
    // Content is the only one of these four bytes checked against a range.
    if (content >= ComMessage_Content_Count) return -3;
    message->content = content;
    message->highSpeed = (flags & wComNetwork_Flag_HighSpeed) != 0 ? 1 : 0;

    ComValue* values[] = {&message->id,  &message->sequence, &message->network, &message->src,
                          &message->dst, &message->function, &message->channel, &message->method};
    for (int i = 0; i < 8; i++) {
        if ((presence & (1u << i)) != 0) {
            // The code names the field: id gives -4, method, at index 7, gives -11.
            if (ComMessage_ReadValue(message, values[i]) != 0) return -4 - i;
        } else {
            // Absent fields are cleared so that values already in the message object are not
            // mistaken for received ones.
            ComValue_Clear(values[i]);
        }
    }
    if ((flags & wComNetwork_Flag_Segment) != 0) {
        if (ComMessage_ReadValue(message, &message->segment.id) != 0) return -12;
        if (Buffer_ReadUInt32(body, &message->segment.address) != 0) return -13;
        if (Buffer_ReadUInt32(body, &message->segment.size) != 0) return -14;
    } else {
        ComValue_Clear(&message->segment.id);
        message->segment.address = 0;
        message->segment.size = 0;
    }
    memset(&message->cryptography, 0, sizeof(message->cryptography));
    memset(message->signer, 0, sizeof(message->signer));
    if ((flags & wComNetwork_Flag_Security) != 0) {
        u8 marker = 0;
        if (Buffer_ReadUInt8(body, &marker) != 0) return -15;
        if (marker != 1) return -16;
        u8 bits = 0;
        if (Buffer_ReadUInt8(body, &bits) != 0) return -17;
        // Only the low three bits are defined. 0x05 sets RSA_Signed and AES_Encrypted, while 0x08
        // is refused.
        if ((bits & 0xF8) != 0) return -18;
        message->cryptography.RSA_Signed = (bits & 0x01) ? 1 : 0;
        message->cryptography.RSA_Encrypted = (bits & 0x02) ? 1 : 0;
        message->cryptography.AES_Encrypted = (bits & 0x04) ? 1 : 0;
    }
    if (IsTimeMessage(message)) {
        HandleTime(network, message);
        return 1;
    }
    message->time = nowMS;
    if (network->funcOut.MessageReceived == nullptr) return 0;
    // A negative result from the layer above becomes 0, so negative codes from this function
    // always mean a malformed header.
    return network->funcOut.MessageReceived(network->funcOut.context, message, nowMS) == 1 ? 1 : 0;
}

void wComNetwork_Dispose(wComNetwork* network) { (void)network; }

// Accepts null and clears the caller's pointer, so calling it again through the same pointer does
// nothing.
void wComNetwork_DisposePtr(wComNetwork** network) {
    if (network == nullptr || *network == nullptr) return;
    wComNetwork_Dispose(*network);
    WAllocator_Free(*network);
    *network = nullptr;
}
