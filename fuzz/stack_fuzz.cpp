// A whole device stack (network layer, transport, device, sessions, key store)
// fed by a scripted peer. The input is a script (fuzz/StackScript.h): the peer
// sends messages built from fuzzed fields, runs whole segmented transfers,
// answers what the device sends, lets the clock run and makes the device start
// exchanges of its own. The peer holds a key pair whose public record the
// device knows, and it keeps the AES keys of the encrypted sessions it sets up
// or grants, so signed, RSA-encrypted and AES-encrypted traffic is well formed
// and reaches the code behind the checks.
//
// The device: identity D with its locked key pair in certs/, an open session
// STRING(Core)/STRING(Auth) answering JSON requests, and a session
// STRING(Fn)/UI8(7) bound to the peer P. The first input byte sets the scene:
// bit 0 the device's network is the cloud link's (time messages count), bit 1
// the device has no network id.
#include <jansson.h>

#include <cstdint>
#include <deque>

#include "VanuCore/Libs/Encryption/ComKey.h"
#include "VanuCore/Libs/Encryption/TQX_AESEncryption.h"
#include "VanuCore/cloud/Auth_Client.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComNetwork.h"
#include "VanuCore/com/wComSegmentSender.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/com/wComTransport.h"
#include "fuzz/FuzzKit.h"
#include "fuzz/StackScript.h"
#include "tests/com/KeyFixtures.h"
#include "tests/com/LockedIdentity.h"

namespace {

constexpr char kDeviceID[] = "0a5c7e1b-2d34-4f61-9e8a-7b1c3d5e9f20";
constexpr char kPeerID[] = "6b2d8f3c-4e15-4a72-8f9b-1c2d3e4f5a6b";
constexpr char kOtherID[] = "7d41c0aa-93b2-4e6f-a1c8-0b5d2e9f6a34";
constexpr char kNetwork[] = "UUID(506e99e1-aea1-4ad0-bc63-3a938a01d1ea)";
constexpr char kOtherNetwork[] = "UUID(d1a199ae-22d0-47fa-bcff-130f29a76cd4)";
constexpr size_t kInboxSize = 64;
constexpr int kMaxOps = 96;
constexpr int kMaxPasses = 600;  // work passes per execution, whatever the script asks
// Time an execution may let pass: long enough for every time-out of the stack
// (keep-alive, spawn, segment, retry), short enough that repeated retries with
// their key operations do not make an execution slow.
constexpr u64 kMaxWorkMS = 120000;

ComValue Value(const char* text) {
    ComValue v;
    ComValue_Clear(&v);
    if (ComValue_Parse(text, &v) <= 0) abort();
    return v;
}
ComValue UUIDValue(const char* bare) { return Value((std::string("UUID(") + bare + ")").c_str()); }

// Results of the peer's RSA operations kept for inputs that ask for them again:
// the same request encrypts to the same bytes, and a repeated signature costs
// nothing. Fixed storage, filled in turn: an execution that adds an entry
// allocates nothing that outlives it (which would start a leak check).
struct RSACache {
    static constexpr int kEntries = 128;
    static constexpr size_t kKeyMax = 512;
    struct Entry {
        u16 keyLength = 0;
        u16 valueLength = 0;
        bool used = false;
        u8 key[kKeyMax];
        u8 value[COMKEY_MAX_MODULUS_BYTES];
    };
    Entry entries[kEntries];
    int next = 0;
    const Entry* Find(const Bytes& key) const {
        for (const Entry& e : entries) {
            if (e.used && e.keyLength == key.size() && (key.empty() || memcmp(e.key, key.data(), key.size()) == 0))
                return &e;
        }
        return nullptr;
    }
    void Put(const Bytes& key, const u8* value, int n) {
        if (key.size() > kKeyMax || n < 0 || n > COMKEY_MAX_MODULUS_BYTES) return;
        Entry& e = entries[next];
        next = (next + 1) % kEntries;
        e.used = true;
        e.keyLength = static_cast<u16>(key.size());
        if (!key.empty()) memcpy(e.key, key.data(), key.size());
        e.valueLength = static_cast<u16>(n);
        if (n > 0) memcpy(e.value, value, static_cast<size_t>(n));
    }
};

struct Fixed {
    ComValue device, peer, other, network, otherNetwork;
    ComValue coreFn, coreCh, boundFn, boundCh;
    ComKey peerKey;        // the peer's private key
    ComKey devicePublic;   // the device's public key, to encrypt "Encrypt" requests
    u8 keys[4][32];        // the AES keys the peer proposes
    RSACache encrypted;  // plain -> cipher
    RSACache signatures; // data -> signature
};
Fixed* g_Fixed = nullptr;
bool g_Trace = false;  // VANU_FUZZ_TRACE=1: what the device sends, on standard error

Bytes ReadFile(const char* path) {
    Bytes out;
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return out;
    u8 chunk[1024];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
    fclose(f);
    return out;
}

struct Seen {
    ComMessage header;
    Bytes body;
    bool answered = false;
};

struct Scene {
    wComTransport transport;
    wComNetwork network;
    wComDevice* device = nullptr;
    wComSession* open = nullptr;   // STRING(Core)/STRING(Auth), any remote
    wComSession* bound = nullptr;  // STRING(Fn)/UI8(7), bound to the peer
    int passes = 0;
    u64 workedMS = 0;  // time moved on by the script
    u16 nextStepID = 1000;
    u8 ivCounter = 0;
    // What the peer knows.
    std::deque<Seen> inbox;
    bool hasGranted = false;
    ComValue grantedFn;
    u8 grantedKey[32];
    u8 lastKey[32];
    u8 lastTag[16];
    bool hasOwnSpawn = false;
    ComValue ownSpawnFn;
    u8 ownSpawnKey[32];
};

int AnswerJSON(void*, ComMessage*, json_t* body, json_t** outData, u64) {
    *outData = json_deep_copy(body);
    return 1;
}

int TakeRaw(void*, ComMessage*, u64) { return 1; }

// Parses a frame payload the device sent into header and body.
struct Capture {
    Seen* into;
    bool got = false;
};
int CaptureReceived(void* context, ComMessage* m, u64) {
    auto* c = static_cast<Capture*>(context);
    ComMessage_Clear(&c->into->header);
    ComMessage_Set(&c->into->header, m);
    c->into->body.assign(Buffer_GetReadPtr(&m->buffer), Buffer_GetReadPtr(&m->buffer) + m->buffer.unread);
    c->got = true;
    return 1;
}

bool MethodIs(const ComMessage& m, const char* name) {
    return m.method.type == ComValue_Type_STRING && strcmp(m.method.value.string, name) == 0;
}

// What the peer learns from what it reads: the spawn a granted "Encrypt" made.
void Learn(Scene* s, const Seen& seen) {
    if (seen.header.type != ComMessage_Type_ServiceResponse || !MethodIs(seen.header, "Encrypt")) return;
    if (seen.body.size() < 2 || seen.body[0] != 0) return;
    Bytes body = seen.body;
    Buffer b;
    FuzzKit_ReadBuffer(&b, &body);
    Buffer_ForwardRead(&b, 1);
    ComValue fn;
    ComValue_Clear(&fn);
    if (Buffer_ReadComValue(&b, &fn) != 0 || fn.type != ComValue_Type_UUID) return;
    s->grantedFn = fn;
    memcpy(s->grantedKey, s->lastKey, 32);
    s->hasGranted = true;
}

// One pass: the transport works, and everything the device sends lands in the inbox.
void Pass(Scene* s) {
    if (s->passes >= kMaxPasses) return;
    s->passes++;
    const u64 now = FuzzKit_Clock().monotonicMS;
    wComTransport_Work(&s->transport, now);
    for (int i = 0; i < 64; i++) {
        u8 frame[wComFrame_MaxSize];
        ComMessage out;
        ComMessage_Clear(&out);
        Buffer_Set(&out.buffer, frame, sizeof frame);
        if (wComNetwork_NextMessage(&s->network, &out, now) != 1) break;
        Seen seen;
        Capture capture{&seen};
        wComNetwork bare;
        wComNetwork_Initialize(&bare);
        bare.funcOut.context = &capture;
        bare.funcOut.MessageReceived = CaptureReceived;
        ComMessage parsed;
        ComMessage_Clear(&parsed);
        Buffer_Set(&parsed.buffer, frame, out.buffer.length);
        Buffer_ForwardWrite(&parsed.buffer, out.buffer.length);
        wComNetwork_MessageReceived(&bare, &parsed, now);
        if (!capture.got) continue;
        if (g_Trace) {
            std::string text = ComValue_ToString(&seen.header.method);
            fprintf(stderr, "stack: device sent %s %s %s seg %u/%u, %zu bytes\n", ComMessage_Type_PRI[seen.header.type % ComMessage_Type_Count],
                    ComValue_ToString(&seen.header.id), text.c_str(), seen.header.segment.address, seen.header.segment.size,
                    seen.body.size());
        }
        Learn(s, seen);
        s->inbox.push_back(seen);
        if (s->inbox.size() > kInboxSize) s->inbox.pop_front();
    }
}

// A payload as it stands, in a copy of exactly its length: a read past it is seen.
void DeliverRaw(Scene* s, const Bytes& bytes) {
    if (bytes.empty() || bytes.size() > static_cast<size_t>(ComMessage_MAX_SIZE)) return;
    Bytes payload = bytes;
    ComMessage rx;
    ComMessage_Clear(&rx);
    Buffer_Set(&rx.buffer, payload.data(), static_cast<u32>(payload.size()));
    Buffer_ForwardWrite(&rx.buffer, static_cast<u32>(payload.size()));
    rx.state = ComMessage_State_RECEIVED;
    wComNetwork_MessageReceived(&s->network, &rx, FuzzKit_Clock().monotonicMS);
    Pass(s);
}

// Hands a message from the peer to the device as a received frame.
void Deliver(Scene* s, ComMessage* m, const Bytes& body) {
    Bytes bodyCopy = body;
    if (bodyCopy.empty()) {
        Buffer_Set(&m->buffer, m->signer, 0);  // any storage: no bytes
    } else {
        Buffer_Set(&m->buffer, bodyCopy.data(), static_cast<u32>(bodyCopy.size()));
        Buffer_ForwardWrite(&m->buffer, static_cast<u32>(bodyCopy.size()));
    }
    u8 frame[ComMessage_MAX_SIZE];
    ComMessage built;
    ComMessage_Clear(&built);
    Buffer_Set(&built.buffer, frame, sizeof frame);
    wComNetwork bare;
    wComNetwork_Initialize(&bare);
    if (wComNetwork_BuildMessage(&bare, &built, m) != 0) return;  // does not fit one frame
    DeliverRaw(s, Bytes(frame, frame + built.buffer.length));
}

Bytes WireValue(const ComValue& v) {
    u8 storage[ComValue_AreaSize + 8];
    Buffer b;
    Buffer_Set(&b, storage, sizeof storage);
    Buffer_AddComValue(&b, &v);
    return Bytes(storage, storage + b.length);
}

Bytes AESEncrypt(Scene* s, const u8 key[32], const Bytes& plain) {
    TQX_AESKey k;
    memcpy(k.key, key, 32);
    k.keyLength = 32;
    for (int i = 0; i < TQX_AES_BLOCK; i++) k.IV[i] = static_cast<u8>(s->ivCounter + i * 31);
    s->ivCounter++;
    const Bytes source = plain.empty() ? Bytes(15, 0x20) : plain;  // as the device pads an empty body
    Bytes cipher(source.size() + TQX_AES_BLOCK);
    int n = static_cast<int>(cipher.size());
    if (TQX_AESEncryption_QuickEncrypt(&k, source.data(), static_cast<int>(source.size()), cipher.data(), &n) != 0)
        return plain;
    Bytes out(k.IV, k.IV + TQX_AES_BLOCK);
    out.insert(out.end(), cipher.begin(), cipher.begin() + n);
    return out;
}

// The cached result for key, else compute's (0 and the bytes in out[n]), kept.
template <typename Compute>
Bytes Cached(RSACache* cache, const Bytes& key, Compute compute) {
    if (const RSACache::Entry* e = cache->Find(key)) return Bytes(e->value, e->value + e->valueLength);
    u8 out[COMKEY_MAX_MODULUS_BYTES];
    int n = sizeof out;
    if (compute(out, &n) != 0) return {};
    cache->Put(key, out, n);
    return Bytes(out, out + n);
}

// An "Encrypt" body for the device's public key.
Bytes RSAEncrypt(const Bytes& plain) {
    return Cached(&g_Fixed->encrypted, plain, [&](u8* out, int* n) {
        return ComKey_Encrypt(&g_Fixed->devicePublic, plain.data(), static_cast<int>(plain.size()), out, n);
    });
}

// The peer's signature over data; empty when it cannot sign.
Bytes Sign(const Bytes& data) {
    return Cached(&g_Fixed->signatures, data, [&](u8* out, int* n) {
        return ComKey_CreateSignature(&g_Fixed->peerKey, data.data(), static_cast<int>(data.size()), out, n);
    });
}

ComValue Party(u8 choice, bool forDestination) {
    switch (choice & 3) {
        case StackParty_Peer: return forDestination ? g_Fixed->device : g_Fixed->peer;
        case StackParty_Device: return forDestination ? g_Fixed->peer : g_Fixed->device;
        case StackParty_None: {
            ComValue none;
            ComValue_Clear(&none);
            return none;
        }
        default: return g_Fixed->other;
    }
}

// A message from the peer as the script gives its fields; the body ready to send.
struct Built {
    ComMessage m;
    Bytes body;
    u8 flags = 0;
};

Built ReadMessage(Scene* s, FuzzKit_Reader* in) {
    Built b;
    ComMessage& m = b.m;
    ComMessage_Clear(&m);
    const u8 kind = in->U8();
    m.type = (kind & 0x80) != 0 ? in->U8() : kind % ComMessage_Type_Count;
    m.proto = ComMessage_ProtoType_WCOM;
    const u8 parties = in->U8();
    m.src = Party(parties, false);
    m.dst = Party(parties >> 2, true);
    const u8 net = (parties >> 4) & 3;
    if (net == 0) m.network = g_Fixed->network;
    else if (net == 2) m.network = g_Fixed->otherNetwork;
    const u8 id = in->U8();
    if ((id & 0x80) != 0 && !s->inbox.empty()) {
        m.id = s->inbox[s->inbox.size() - 1 - (id & 0x7F) % s->inbox.size()].header.id;
    } else {
        ComValue_Clear(&m.id);
        m.id.type = ComValue_Type_UI16;
        m.id.size = 2;
        m.id.value.ui16 = (id & 0x80) != 0 ? 0 : in->U16();
    }
    const u8 route = in->U8() % StackRoute_Count;
    switch (route) {
        case StackRoute_Core: m.function = g_Fixed->coreFn; m.channel = g_Fixed->coreCh; break;
        case StackRoute_Bound: m.function = g_Fixed->boundFn; m.channel = g_Fixed->boundCh; break;
        case StackRoute_Granted: if (s->hasGranted) m.function = s->grantedFn; break;
        case StackRoute_GrantedCh:
            if (s->hasGranted) m.function = s->grantedFn;
            m.channel = g_Fixed->coreCh;
            break;
        case StackRoute_OwnSpawn: if (s->hasOwnSpawn) m.function = s->ownSpawnFn; break;
        case StackRoute_CoreOnly: m.function = g_Fixed->coreFn; break;
        case StackRoute_Text: {
            const std::string text = in->Text();
            ComValue_SetString(&m.function, text.c_str(), 1);
            ComValue_SetUInt8(&m.channel, in->U8());
            break;
        }
        default: break;
    }
    static const char* const kMethods[] = {nullptr, "Discover", "Sign", "Encrypt", "EncryptRelease", "CF", "UTC", "req_id"};
    const u8 method = in->U8() % StackMethod_Count;
    if (method == StackMethod_Text) {
        const std::string text = in->Text();
        ComMessage_SetMethodString(&m, text.substr(0, ComMessage_MethodMax).c_str());
    } else if (kMethods[method] != nullptr) {
        ComMessage_SetMethodString(&m, kMethods[method]);
    }
    b.flags = in->U8();
    m.highSpeed = (b.flags & StackFlag_HighSpeed) != 0 ? 1 : 0;
    m.content = (b.flags & StackFlag_JSON) != 0 ? ComMessage_Content_JSON
                : (b.flags & StackFlag_String) != 0 ? ComMessage_Content_STRING
                                                     : ComMessage_Content_RAW;
    m.hops = (b.flags & StackFlag_Hops) != 0 ? 3 : 0;
    if ((b.flags & StackFlag_Segment) != 0) {
        ComValue_Clear(&m.segment.id);
        m.segment.id.type = ComValue_Type_UI16;
        m.segment.id.size = 2;
        m.segment.id.value.ui16 = in->U16();
        m.segment.address = in->U32();
        m.segment.size = in->U32();
    }
    Bytes& body = b.body;
    const u8 bodyKind = in->U8() % StackBody_Count;
    switch (bodyKind) {
        case StackBody_Raw: body = in->Field(); break;
        case StackBody_Challenge: {
            Bytes c = in->Field();
            c.resize(16, 0);
            body = {1, 16};
            FuzzKit_Append(&body, c);
            break;
        }
        case StackBody_Encrypt: {
            const u8 choice = in->U8();
            memcpy(s->lastKey, g_Fixed->keys[choice & 3], 32);
            for (int i = 0; i < 16; i++) s->lastTag[i] = static_cast<u8>(choice * 7 + i);
            Bytes plain = {1, 1, 32};
            plain.insert(plain.end(), s->lastKey, s->lastKey + 32);
            if ((choice & 0x80) == 0) {
                plain.push_back(16);
                plain.insert(plain.end(), s->lastTag, s->lastTag + 16);
            }
            body = RSAEncrypt(plain);
            m.cryptography.RSA_Encrypted = 1;
            break;
        }
        case StackBody_Release: {
            body = {1};
            ComValue fn;
            ComValue_Clear(&fn);
            if (s->hasGranted) fn = s->grantedFn;
            FuzzKit_Append(&body, WireValue(fn));
            body.push_back(16);
            body.insert(body.end(), s->lastTag, s->lastTag + 16);
            break;
        }
        case StackBody_SegmentRequest: {
            body = {wComSegment_Version, in->U8()};
            ComValue inner;
            ComValue_Clear(&inner);
            inner.type = ComValue_Type_UI16;
            inner.size = 2;
            inner.value.ui16 = in->U16();
            FuzzKit_Append(&body, WireValue(inner));
            const u32 timeout = in->U32();
            for (int i = 3; i >= 0; i--) body.push_back(static_cast<u8>(timeout >> (8 * i)));
            break;
        }
        case StackBody_SegmentData:
            body = {wComSegment_Version};
            FuzzKit_Append(&body, in->Field());
            break;
        case StackBody_SegmentConfirm: body = {wComSegment_Version}; break;
        default: break;
    }
    return b;
}

// The security steps the flags ask for, in the order a sender applies them.
void Secure(Scene* s, Built* b) {
    ComMessage& m = b->m;
    if ((b->flags & StackFlag_AES) != 0) {
        const bool own = s->hasOwnSpawn && (!s->hasGranted || ComValue_Compare(&m.function, &s->ownSpawnFn) == 0);
        const u8* key = own ? s->ownSpawnKey : s->hasGranted ? s->grantedKey : g_Fixed->keys[0];
        b->body = AESEncrypt(s, key, b->body);
        m.cryptography.AES_Encrypted = 1;
    }
    if ((b->flags & StackFlag_RSAFlag) != 0) m.cryptography.RSA_Encrypted = 1;
    if ((b->flags & StackFlag_Signed) != 0) {
        const Bytes signature = Sign(b->body);
        if (signature.empty()) return;
        Bytes block(g_Fixed->peer.value.uuid, g_Fixed->peer.value.uuid + 16);
        block.push_back(static_cast<u8>(signature.size()));
        FuzzKit_Append(&block, signature);
        FuzzKit_Append(&block, b->body);
        b->body = block;
        m.cryptography.RSA_Signed = 1;
    }
}

ComValue UI16Value(u16 v) {
    ComValue out;
    ComValue_Clear(&out);
    out.type = ComValue_Type_UI16;
    out.size = 2;
    out.value.ui16 = v;
    return out;
}

void SendOp(Scene* s, FuzzKit_Reader* in) {
    Built b = ReadMessage(s, in);
    Secure(s, &b);
    Deliver(s, &b.m, b.body);
}

// A whole segmented transfer of one message, as a sender runs it: Request,
// every chunk in order, Confirm, each step answered before the next goes.
void TransferOp(Scene* s, FuzzKit_Reader* in) {
    Built inner = ReadMessage(s, in);
    Secure(s, &inner);
    const u16 segmentID = in->U16();
    u16 chunk = in->U16();
    if (chunk == 0 || chunk > 470) chunk = 470;
    ComMessage step = inner.m;
    step.type = ComMessage_Type_SegmentRequest;
    step.segment.id = UI16Value(segmentID);
    const u32 total = static_cast<u32>(inner.body.size());

    step.id = UI16Value(s->nextStepID++);
    step.segment.address = 0;
    step.segment.size = total;
    Bytes request = {wComSegment_Version, static_cast<u8>(inner.m.type)};
    FuzzKit_Append(&request, WireValue(inner.m.id));
    const u32 timeout = 4000;
    for (int i = 3; i >= 0; i--) request.push_back(static_cast<u8>(timeout >> (8 * i)));
    Deliver(s, &step, request);
    for (u32 offset = 0; offset < total; offset += chunk) {
        const u32 n = total - offset < chunk ? total - offset : chunk;
        Bytes data = {wComSegment_Version};
        data.insert(data.end(), inner.body.begin() + offset, inner.body.begin() + offset + n);
        step.id = UI16Value(s->nextStepID++);
        step.segment.address = offset + 1;
        step.segment.size = 0;
        Deliver(s, &step, data);
    }
    step.id = UI16Value(s->nextStepID++);
    step.segment.address = 1;
    step.segment.size = total;
    Deliver(s, &step, {wComSegment_Version});
}

void WorkOp(Scene* s, FuzzKit_Reader* in) {
    u32 ms = in->U16();
    SystemClockManual& clock = FuzzKit_Clock();
    if (s->workedMS >= kMaxWorkMS) return;
    if (ms > kMaxWorkMS - s->workedMS) ms = static_cast<u32>(kMaxWorkMS - s->workedMS);
    s->workedMS += ms;
    // Short steps while things happen; long waits (spawn and transfer time-outs) in seconds.
    const u32 stride = ms > 5000 ? 1000 : 250;
    do {
        const u32 step = ms < stride ? ms : stride;
        clock.monotonicMS += step;
        clock.realtimeMS += step;
        ms -= step;
        Pass(s);
    } while (ms > 0 && s->passes < kMaxPasses);
}

// The message a transfer's Request step carries (its type and id from the
// step's body), as the peer sees it before the transfer ends; false for any other.
bool Carried(const Seen& step, ComMessage* out) {
    const ComMessage& t = step.header;
    if (t.type != ComMessage_Type_SegmentRequest || t.segment.address != 0 || t.segment.size == 0) return false;
    Bytes body = step.body;
    Buffer b;
    FuzzKit_ReadBuffer(&b, &body);
    u8 version = 0, type = 0;
    ComValue id;
    ComValue_Clear(&id);
    if (Buffer_ReadUInt8(&b, &version) != 0 || Buffer_ReadUInt8(&b, &type) != 0 || Buffer_ReadComValue(&b, &id) != 0)
        return false;
    *out = t;
    out->type = type;
    out->id = id;
    ComValue_Clear(&out->segment.id);
    out->segment.address = 0;
    out->segment.size = 0;
    return true;
}

// The peer's answer to one message the device sent: positive for code 0 (what a
// well-behaved peer says), else that code and the extra bytes. Code 0xFF answers
// the message a transfer carries before the transfer has ended (a peer that
// answers early).
void Answer(Scene* s, Seen* target, u8 code, const Bytes& extra) {
    ComMessage carried;
    const bool early = code == 0xFF && Carried(*target, &carried);
    const ComMessage& t = early ? carried : target->header;
    if (early) code = 0;
    const u32 type = wComTransport_AwaitedAnswer(t.type);
    if (type == ComMessage_Type_NONE) return;
    target->answered = true;
    ComMessage a;
    ComMessage_Clear(&a);
    a.type = type;
    a.proto = ComMessage_ProtoType_WCOM;
    a.id = t.id;
    a.sequence = t.sequence;
    a.network = t.network;
    a.function = t.function;
    a.channel = t.channel;
    a.method = t.method;
    a.segment = t.segment;
    a.src = t.dst.type != ComValue_Type_NONE ? t.dst : g_Fixed->peer;
    a.dst = t.src;
    Bytes body;
    const bool confirmation = type == ComMessage_Type_ConfirmServiceResponse || type == ComMessage_Type_ConfirmAck ||
                              type == ComMessage_Type_ConfirmResponse || type == ComMessage_Type_ConfirmSegmentResponse;
    if (confirmation) {
        // no body
    } else if (code != 0) {
        body = {code};
        FuzzKit_Append(&body, extra);
    } else if (t.type == ComMessage_Type_SegmentRequest) {
        const bool request = t.segment.address == 0 && t.segment.size > 0;
        const bool transfer = t.segment.address > 0 && t.segment.size == 0;
        if (request) {
            body = {0, 0};
        } else if (transfer) {
            const u32 written = target->body.empty() ? 0 : static_cast<u32>(target->body.size() - 1);
            body = {0, static_cast<u8>(written >> 24), static_cast<u8>(written >> 16), static_cast<u8>(written >> 8),
                    static_cast<u8>(written)};
        } else {
            body = {0};
        }
    } else if (MethodIs(t, "Encrypt") && s->bound != nullptr) {
        // The peer grants the device's bound session a spawn; it reads the key the
        // device proposed (it could decrypt it with its private key: same bytes).
        u8 fn[16];
        for (int i = 0; i < 16; i++) fn[i] = static_cast<u8>((extra.empty() ? 0x42 : extra[i % extra.size()]) + i);
        fn[6] = static_cast<u8>((fn[6] & 0x0F) | 0x40);
        ComValue v;
        ComValue_Clear(&v);
        v.type = ComValue_Type_UUID;
        v.size = 16;
        memcpy(v.value.uuid, fn, 16);
        body = {0};
        FuzzKit_Append(&body, WireValue(v));
        s->ownSpawnFn = v;
        memcpy(s->ownSpawnKey, s->bound->proposedKey.key, 32);
        s->hasOwnSpawn = true;
    } else if (MethodIs(t, "Sign") && target->body.size() >= 18) {
        const Bytes challenge(target->body.begin() + 2, target->body.begin() + 18);
        const Bytes signature = Sign(challenge);
        body = {0, static_cast<u8>(signature.size())};
        FuzzKit_Append(&body, signature);
    } else if (t.type == ComMessage_Type_Request) {
        a.content = ComMessage_Content_JSON;
        const char text[] = "{\"code\":0,\"data\":{}}";
        body.assign(text, text + sizeof text);
    }
    if (t.cryptography.AES_Encrypted == 1 && !confirmation) {
        const u8* key = s->hasOwnSpawn ? s->ownSpawnKey : s->grantedKey;
        body = AESEncrypt(s, key, body);
        a.cryptography.AES_Encrypted = 1;
    }
    Deliver(s, &a, body);
}

void AnswerOp(Scene* s, FuzzKit_Reader* in) {
    const u8 back = in->U8();
    const u8 code = in->U8();
    const Bytes extra = in->Field();
    if (s->inbox.empty()) return;
    Seen target = s->inbox[s->inbox.size() - 1 - back % s->inbox.size()];
    Answer(s, &target, code, extra);
}

void AutoReplyOp(Scene* s, FuzzKit_Reader* in) {
    const int rounds = 1 + in->U8() % 16;
    for (int r = 0; r < rounds && s->passes < kMaxPasses; r++) {
        std::vector<Seen> waiting;
        for (Seen& seen : s->inbox) {
            if (!seen.answered && wComTransport_AwaitedAnswer(seen.header.type) != ComMessage_Type_NONE &&
                seen.header.type != ComMessage_Type_Service) {
                seen.answered = true;
                waiting.push_back(seen);
            }
        }
        for (Seen& seen : waiting) Answer(s, &seen, 0, {});
        SystemClockManual& clock = FuzzKit_Clock();
        clock.monotonicMS += 100;
        clock.realtimeMS += 100;
        Pass(s);
    }
}

Bytes Filler(size_t n) {
    Bytes out(n);
    u32 x = 0x12345678u;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<u8>('a' + x % 26);
    }
    return out;
}

void DeviceOp(Scene* s, FuzzKit_Reader* in) {
    const u8 act = in->U8() % StackDevice_Count;
    const u16 size = in->U16() % 6000;
    switch (act) {
        case StackDevice_Encrypt:
            if (s->bound != nullptr) wComSession_Encrypt(s->bound);
            break;
        case StackDevice_Validate:
            if (s->bound != nullptr) wComSession_ValidateRemote(s->bound, 1, 2000);
            break;
        case StackDevice_Request: {
            if (s->bound == nullptr) break;
            const Bytes text = Filler(size);
            json_t* body = json_pack("{s:s#}", "d", reinterpret_cast<const char*>(text.data()), static_cast<int>(text.size()));
            ComMessage* m = nullptr;
            if (wComSession_CreateJSONMessage(s->bound, nullptr, ComMessage_Type_Request, "req", body, &m) == 0 &&
                wComSession_SendMessage(s->bound, m, 4000, 1, nullptr, nullptr) != 0)
                wComSession_DestroyMessage(s->bound, m);
            json_decref(body);
            break;
        }
        case StackDevice_Ack:
        case StackDevice_Broadcast: {
            wComSession* session = act == StackDevice_Ack ? s->bound : s->open;
            if (session == nullptr) break;
            ComMessage* m = nullptr;
            const u32 type = act == StackDevice_Ack ? ComMessage_Type_Ack : ComMessage_Type_UnAck;
            if (wComSession_CreateMessage(session, nullptr, type, "data", -1, &m) != 0) break;
            const Bytes bytes = Filler(size);
            if (Buffer_AddBuffer(&m->buffer, bytes.data(), static_cast<u32>(bytes.size())) != 0 ||
                wComSession_SendMessage(session, m, 3000, 3, nullptr, nullptr) != 0)
                wComSession_DestroyMessage(session, m);
            break;
        }
        default: break;
    }
    Pass(s);
}

void Open(Scene* s, u8 setup) {
    wComTransport_Initialize(&s->transport);
    wComNetwork_Initialize(&s->network);
    s->network.isCloud = (setup & 1) != 0 ? 1 : 0;
    s->network.funcOut = {nullptr, &s->transport, wComTransport_NextMessage, wComTransport_MessageReceived, nullptr};
    s->transport.lower = {nullptr, &s->network, wComNetwork_GetMaxSize};
    if (wComTransport_CreateDevice(&s->transport, &g_Fixed->device, (setup & 2) != 0 ? nullptr : &g_Fixed->network,
                                   &s->device) != 0)
        abort();
    if (wComDevice_CreateSession(s->device, nullptr, &g_Fixed->coreFn, &g_Fixed->coreCh, nullptr, &s->open) != 0 ||
        wComDevice_CreateSession(s->device, nullptr, &g_Fixed->boundFn, &g_Fixed->boundCh, &g_Fixed->peer, &s->bound) != 0)
        abort();
    for (wComSession* session : {s->open, s->bound}) {
        session->funcOut.json = AnswerJSON;
        session->funcOut.MessageReceived = TakeRaw;
    }
}

void Close(Scene* s) {
    if (s->open != nullptr) wComDevice_DestroySession(s->device, s->open);
    if (s->bound != nullptr) wComDevice_DestroySession(s->device, s->bound);
    // Spawns on their way out still stand in the device's list.
    while (s->device->sessions.head != nullptr)
        wComDevice_DestroySession(s->device, static_cast<wComSession*>(s->device->sessions.head->item));
    wComTransport_Dispose(&s->transport);
    wComNetwork_Dispose(&s->network);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Start();
    const char* trace = getenv("VANU_FUZZ_TRACE");
    g_Trace = trace != nullptr && trace[0] == '1';
    g_Fixed = new Fixed();
    Fixed& f = *g_Fixed;
    f.device = UUIDValue(kDeviceID);
    f.peer = UUIDValue(kPeerID);
    f.other = UUIDValue(kOtherID);
    f.network = Value(kNetwork);
    f.otherNetwork = Value(kOtherNetwork);
    f.coreFn = Value("STRING(Core)");
    f.coreCh = Value("STRING(Auth)");
    f.boundFn = Value("STRING(Fn)");
    f.boundCh = Value("UI8(7)");
    for (int k = 0; k < 4; k++)
        for (int i = 0; i < 32; i++) f.keys[k][i] = static_cast<u8>(0x11 * (k + 1) + i);
    const Bytes peerDer = ReadFile(VANU_SOURCE_DIR "/tests/fixtures/rsa1024_private.der");
    if (peerDer.empty()) abort();
    if (WriteLockedIdentityFiles(kDeviceID, kKeyA1024Private, sizeof kKeyA1024Private, 0x5a) != 0 ||
        WriteLockedIdentityFiles(kPeerID, peerDer.data(), peerDer.size(), 0xa5) != 0)
        abort();
    // The device never holds the peer's private record, only its public one.
    char path[128];
    snprintf(path, sizeof path, "certs/%s.private", kPeerID);
    remove(path);
    ComKey_Initialize(&f.peerKey);
    ComKey_Initialize(&f.devicePublic);
    if (ComKey_FromBytes(&f.peerKey, peerDer.data(), static_cast<int>(peerDer.size())) != 0 ||
        ComKey_FromBytes(&f.devicePublic, kKeyA1024Public, sizeof kKeyA1024Public) != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192) return -1;
    FuzzKit_ResetClock();
    FuzzKit_Reader in(data, size);
    Scene* s = new Scene();
    Open(s, in.U8());
    for (int op = 0; op < kMaxOps && in.Left() > 0 && s->passes < kMaxPasses; op++) {
        switch (in.U8() % StackOp_Count) {
            case StackOp_Send: SendOp(s, &in); break;
            case StackOp_Transfer: TransferOp(s, &in); break;
            case StackOp_Work: WorkOp(s, &in); break;
            case StackOp_Answer: AnswerOp(s, &in); break;
            case StackOp_AutoReply: AutoReplyOp(s, &in); break;
            case StackOp_Device: DeviceOp(s, &in); break;
            default: DeliverRaw(s, in.Field()); break;
        }
    }
    Close(s);
    delete s;
    // The key store stays: its entries read their files again on every look-up,
    // and the device's unlocked key saves a key derivation per execution.
    return 0;
}
