// Writes the seed corpus of every fuzz target (fuzz/corpus/<target>/) from the
// tests' fixtures and builders: frames from the frame layout, messages from the
// network layer's own builder, key records from the fixture keys, DNS replies
// from the RFC 1035 layout, HTTP exchanges from the client and server tests, and
// stack scripts for the exchanges the stack target is meant to reach.
//   fuzz_seeds <corpus folder>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "VanuCore/Libs/Buffer.h"
#include "VanuCore/cloud/Auth_Client.h"
#include "VanuCore/com/ComPrivateKey.h"
#include "VanuCore/com/ComPublicKey.h"
#include "VanuCore/com/wComNetwork.h"
#include "VanuCore/com/wrap_key.h"
#include "VanuCore/values/ComID.h"
#include "fuzz/FuzzKit.h"
#include "fuzz/KeySyncInput.h"
#include "fuzz/StackScript.h"
#include "tests/cloud/KeySyncFixtures.h"
#include "tests/hardware/BootloaderKit.h"
#include "tests/com/KeyFixtures.h"
#include "tests/data/ReplayFixtures.h"
#include "tests/net/DNSPacket.h"
#include "tests/support/FrameTestKit.h"

namespace {

std::string g_Root;

void Put(const std::string& target, const std::string& name, const Bytes& bytes, bool keepExisting = false) {
    const std::string folder = g_Root + "/" + target;
    std::filesystem::create_directories(folder);
    if (keepExisting && std::filesystem::exists(folder + "/" + name)) return;
    std::ofstream out(folder + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
void Put(const std::string& target, const std::string& name, const std::string& text) {
    Put(target, name, Bytes(text.begin(), text.end()));
}
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(Bytes a, const Bytes& b) {
    FuzzKit_Append(&a, b);
    return a;
}

ComValue V(const char* text) {
    ComValue v;
    ComValue_Clear(&v);
    ComValue_Parse(text, &v);
    return v;
}

// A network payload built by the network layer itself.
Bytes Payload(ComMessage* m, const Bytes& body) {
    Bytes copy = body;
    if (copy.empty()) copy.push_back(0);
    Buffer_Set(&m->buffer, copy.data(), static_cast<u32>(copy.size()));
    Buffer_ForwardWrite(&m->buffer, static_cast<u32>(body.size()));
    u8 frame[ComMessage_MAX_SIZE];
    ComMessage out;
    ComMessage_Clear(&out);
    Buffer_Set(&out.buffer, frame, sizeof frame);
    wComNetwork network;
    wComNetwork_Initialize(&network);
    if (wComNetwork_BuildMessage(&network, &out, m) != 0) return {};
    return Bytes(frame, frame + out.buffer.length);
}

ComMessage Message(u32 type, const char* method) {
    ComMessage m;
    ComMessage_Clear(&m);
    m.type = type;
    m.proto = ComMessage_ProtoType_WCOM;
    m.id = V("UI16(7)");
    m.src = V("UUID(6b2d8f3c-4e15-4a72-8f9b-1c2d3e4f5a6b)");
    m.dst = V("UUID(0a5c7e1b-2d34-4f61-9e8a-7b1c3d5e9f20)");
    m.network = V("UUID(506e99e1-aea1-4ad0-bc63-3a938a01d1ea)");
    m.function = V("STRING(Core)");
    m.channel = V("STRING(Auth)");
    if (method != nullptr) ComMessage_SetMethodString(&m, method);
    return m;
}

std::vector<Bytes> Payloads() {
    std::vector<Bytes> out;
    ComMessage request = Message(ComMessage_Type_Request, "GetKey");
    request.content = ComMessage_Content_JSON;
    out.push_back(Payload(&request, B(std::string("{\"a\":1}") + '\0')));
    ComMessage step = Message(ComMessage_Type_SegmentRequest, nullptr);
    step.segment.id = V("UI16(3)");
    step.segment.address = 1;
    step.segment.size = 0;
    out.push_back(Payload(&step, {1, 'x', 'y'}));
    ComMessage secure = Message(ComMessage_Type_ServiceRequest, "Encrypt");
    secure.cryptography.RSA_Signed = 1;
    secure.cryptography.AES_Encrypted = 1;
    secure.highSpeed = 1;
    out.push_back(Payload(&secure, Bytes(40, 0x33)));
    ComMessage utc;
    ComMessage_Clear(&utc);
    utc.type = ComMessage_Type_Service;
    ComMessage_SetMethodString(&utc, "UTC");
    Bytes time = {1, 0x42, 0x78, 0xbc, 0xfe, 0x56, 0x80, 0x00, 0x00};  // form 1: a double
    out.push_back(Payload(&utc, time));
    out.push_back(Payload(&utc, {2, 0, 0, 1, 0x8b, 0xcf, 0xe5, 0x68, 0x00}));  // form 2: u64 ms
    return out;
}

void FrameSeeds() {
    const std::vector<Bytes> payloads = Payloads();
    Bytes stream;
    for (const Bytes& p : payloads) FuzzKit_Append(&stream, Frame(p));
    Bytes control = Cat(Cat(Header(0xAA, 0), Header(0xAB, 0)), Header(0xAC, 0));
    Bytes broken = Frame(payloads[0]);
    broken[9] ^= 0xFF;  // the payload CRC no longer fits
    for (const char* target : {"frame", "datalink"}) {
        Put(target, "frames-bytewise", Cat({0}, stream));
        Put(target, "frames-sliced", Cat({37}, stream));
        Put(target, "control", Cat({5}, Cat(control, Frame(payloads[1]))));
        Put(target, "broken-then-good", Cat({200}, Cat(Cat(Pattern(9, 3), broken), Frame(payloads[2]))));
    }
    for (size_t i = 0; i < payloads.size(); i++) Put("network", "payload-" + std::to_string(i), payloads[i]);
    Put("udpframe", "frame", Cat({0}, Frame(payloads[0])));
    Put("udpframe", "frame-to-fix", Cat({2}, Frame(payloads[1])));
    Put("udpframe", "time", Cat({0}, Frame(payloads[3])));
    Put("udpframe", "empty", Bytes{1});
}

Bytes Compressed(const std::string& text, u32 announced, bool withAnnounced) {
    uLong bound = compressBound(static_cast<uLong>(text.size()));
    Bytes z(bound);
    compress2(z.data(), &bound, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 6);
    z.resize(bound);
    Bytes out;
    if (withAnnounced) {
        for (int i = 3; i >= 0; i--) out.push_back(static_cast<u8>(announced >> (8 * i)));
    }
    return Cat(out, z);
}

void MessageSeeds() {
    const std::string small = "{\"code\":0,\"data\":{\"list\":[1,2.5,\"x\",true,null],\"name\":\"gateway\"}}";
    std::string large = "{\"values\":[";
    for (int i = 0; i < 120; i++) large += (i ? "," : "") + std::to_string(i * 37);
    large += "]}";
    Put("message", "plain", Cat({1}, B(small)));
    Put("message", "plain-unterminated", Cat({0}, B(small)));
    Put("message", "compressed", Cat({2}, B(large)));
    Put("message", "compressed-announced", Cat({3}, Compressed(large, static_cast<u32>(large.size()), true)));
    Bytes raw = {0, 0, 0, static_cast<u8>(large.size() >> 8), static_cast<u8>(large.size())};
    Put("message", "compressed-as-sent", Cat({0}, Cat(raw, Compressed(large, 0, false))));
}

void ValueSeeds() {
    std::ifstream in(VANU_SOURCE_DIR "/tests/fixtures/comvalue_wire.txt");
    std::string line;
    Bytes wire = {0};
    std::string text;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string value;
        fields >> value;
        std::string hex;
        while (fields >> hex) wire.push_back(static_cast<u8>(std::stoul(hex, nullptr, 16)));
        if (!value.empty() && value.rfind("BUFFER", 0) != 0) text += value + " ";
    }
    Put("comvalue", "wire-fixture", wire);
    Put("comvalue", "text-fixture", Cat({1}, B(text)));
    Put("comvalue", "text-kinds",
        Cat({1}, B("STRING(Core) UUID(b3c99a29-8a48-4cd1-8236-475447509b44) E48ID(0a:0b:0c:0d:0e:0f) "
                   "MAC(001122334455) IP(192.168.1.20) I32(0x7f) BOOL(True) DOUBLE(1e300)")));
}

void IdentifierSeeds() {
    ComID id;
    ComID_Clear(&id);
    memcpy(id.deviceType, "\x01\x02\x03\x04", 4);
    id.Index = 3;
    id.Type = 2;
    id.ValueType = ComValue_Type_FLOAT;
    id.S1 = ComID_S1_Readable | ComID_S1_Writable;
    memcpy(id.DeviceID, "\x00\x11\x22\x33\x44\x55", 6);
    u8 packed[16];
    ComID_Pack(&id, packed);
    Put("identifier", "packed", Bytes(packed, packed + 16));
    Put("identifier", "comid-text", std::string(ComID_ToString(&id)));
    Put("identifier", "uuid-upper", "B3C99A29-8A48-4CD1-8236-475447509B44");
    Put("identifier", "uuid-tail", "b3c99a29-8a48-4cd1-8236-475447509b44)rest");
}

void CodecSeeds() {
    Put("codec", "base64", Cat({0}, B("aGVsbG8gd29ybGQ=")));
    Put("codec", "base64-room", Cat({4}, B("QUJDREVGRw==")));
    Put("codec", "base64-url", Cat({0}, B("-._aGk.-")));
    Put("codec", "hex", Cat({8}, B("0a:0B:ff:10")));
    Put("codec", "hex-uuid", Cat({16}, B("b3c99a29-8a48-4cd1-8236-475447509b44")));
}

void JSONSeeds() {
    auto doc = [](const std::string& a, const std::string& b, const std::string& path) {
        std::string s = a;
        s.push_back('\0');
        s += b;
        s.push_back('\0');
        s += path;
        return s;
    };
    Put("json", "merge", doc("{\"a\":{\"b\":1,\"c\":[1,2]},\"d\":null}", "{\"a\":{\"x\":2},\"e\":\"keep\"}", "a/b"));
    Put("json", "path-literal", doc("{\"a/b\":1,\"a\":{\"b\":2}}", "{}", "a/b"));
    Put("json", "dotted", doc("{\"a\":[10,{\"b\":7}]}", "{\"a\":5}", "a.1.b"));
    Put("json", "deep", doc("{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{}}}}}}", "{\"a\":{\"a\":{\"a\":{}}}}", "a/a/a"));
    Put("json", "config", doc("{\"services\":{\"dns\":\"8.8.8.8\",\"ntp\":{\"port\":123}},\"name\":\"gw\"}",
                              "{\"services\":{\"ntp\":{\"host\":\"pool.ntp.org\"}}}", "services/ntp/port"));
    std::string p = "[{\"a\":1,\"b\":\"2.5\",\"c\":true,\"d\":[1]},{\"a\":\" -3\"}]";
    p.push_back('\0');
    p += "a";
    Put("jsonparser", "array", p);
    std::string q = "{\"start\":\"12:30\",\"n\":4294967295,\"f\":1e40}";
    q.push_back('\0');
    q += "n";
    Put("jsonparser", "object", q);
}

void ConfigSeeds() {
    auto seed = [](const std::string& file, const std::string& changes) {
        std::string s = file;
        s.push_back('\0');
        return s + changes;
    };
    const std::string config =
        "{\"version\": 1, \"id\": \"a3d1e733-0000-0000-0000-15393e262402\", "
        "\"network\": \"UUID(506e99e1-aea1-4ad0-bc63-3a938a01d1ea)\", \"name\": \"KRT01\", "
        "\"location\": null, \"area\": 4, \"rights\": \"00000000-0000-0000-0000-000000000000#LRWCD;\", "
        "\"services\": {\"dns\": \"8.8.8.8\", \"ntp\": {\"host\": \"pool.ntp.org\", \"port\": 123}}}";
    Put("config", "update", seed(config, "{\"name\":\"hall\",\"services\":{\"ntp\":{\"port\":1123}}}"));
    Put("config", "bad-network", seed("{\"network\":\"UUID(nope)\",\"index\":70000}", "[1]"));
    Put("config", "broken-file", seed("{\"network\": \"UUID(506e99e1-", "{\"index\":2}"));
    Put("config", "array-file", seed("[1,2,3]", ""));
}

void DateSeeds() {
    auto seed = [](u64 instant, u8 flags, u16 room, const std::string& format, const std::string& text) {
        FuzzKit_Writer w;
        w.U64(instant).U8(flags).U16(room).Raw(format).U8(0).Raw(text);
        return w.b;
    };
    Put("datetime", "iso-local", seed(1715342587250ull, 0, 64, "%Y-%m-%dT%H:%M:%S", "2024-05-10T12:00:00Z"));
    Put("datetime", "utc-minutes", seed(1711846800000ull, 1, 11, "%Y-%m-%d", "2024-03-31 02:30"));
    Put("datetime", "interval-daily", seed(1711846800000ull, 0, 40, "%a %b %d %H:%M:%S %Y", "\"daily\""));
    Put("datetime", "interval-fixed", seed(1700000000123ull, 0, 20, "%H:%M", "900000"));
    Put("datetime", "interval-weekly", seed(1703980800000ull, 0, 30, "%j %U %w", "\"weekly\""));
    Put("datetime", "interval-monthly", seed(1706700000000ull, 0, 30, "%y%m%d", "\"monthly\""));
}

Bytes PublicRecord(const unsigned char* der, size_t n, unsigned bits) {
    ByteBuilder b;
    b.Raw(kTestID, 16).U8(15).Text("ops@example.org").U64(0x0000018c2f6a1b00ull).U16(bits);
    b.U16(static_cast<unsigned>(n)).Raw(der, n).U16(0);
    return WrapRecord(2, b.b, 0xAFAF);
}

Bytes PrivateRecord(const unsigned char* der, size_t n, unsigned bits) {
    ByteBuilder b;
    b.Raw(kTestID, 16).U8(0).U8(255).U16(bits).U16(static_cast<unsigned>(n)).Raw(der, n);
    return WrapRecord(2, b.b, 0xFAFA);
}

void KeySeeds() {
    Put("keyrecord", "public", Cat({0}, PublicRecord(kKeyA1024Public, sizeof kKeyA1024Public, 1024)));
    Put("keyrecord", "public-framed", Cat({2}, PublicRecord(kKeyB2048Public, sizeof kKeyB2048Public, 2048)));
    Put("keyrecord", "private-open", Cat({1}, PrivateRecord(kKeyA1024Private, sizeof kKeyA1024Private, 1024)));
    // A locked record under the wrap key the target writes for the fixture ID.
    u8 wrap[WRAP_KEY_BYTES];
    memset(wrap, 0x5a, sizeof wrap);
    const Bytes open = PrivateRecord(kKeyA1024Private, sizeof kKeyA1024Private, 1024);
    ComPrivateKey key;
    ComPrivateKey_Initialize(&key, nullptr);
    int n = static_cast<int>(open.size());
    if (wrap_key_write(kTestIDText, wrap) == 0 && ComPrivateKey_FromBytes(&key, open.data(), &n) > 0 &&
        ComPrivateKey_Lock(&key) == 0) {
        Bytes locked(4096);
        int length = static_cast<int>(locked.size());
        const int written = ComPrivateKey_ToBytes(&key, locked.data(), &length);
        if (written > 0) {
            locked.resize(static_cast<size_t>(written));
            // Locking draws a fresh salt and IV: a seed written once stays as it is.
            Put("keyrecord", "private-locked", Cat({1 | 2 | 4}, locked), true);
        }
    }
    ComPrivateKey_Dispose(&key);
    Put("der", "private-1024", Cat({1}, Bytes(kKeyA1024Private, kKeyA1024Private + sizeof kKeyA1024Private)));
    Put("der", "public-1024", Cat({1}, Bytes(kKeyA1024Public, kKeyA1024Public + sizeof kKeyA1024Public)));
    Put("der", "public-2048", Cat({0}, Bytes(kKeyB2048Public, kKeyB2048Public + sizeof kKeyB2048Public)));
}

void DNSSeeds() {
    auto seed = [](const std::string& host, const std::vector<Bytes>& replies) {
        FuzzKit_Writer w;
        w.U8(1).Text(host);
        for (const Bytes& r : replies) w.Field(r).U8(1);
        return w.b;
    };
    DNSPacket a = DNSPacket::Reply(0, "example.org");
    a.AnswerA(0x5db8d822, 300).SetAnswerCount(1);
    Put("dns", "answer-a", seed("example.org", {a.b}));
    DNSPacket cname = DNSPacket::Reply(0, "www.example.org");
    cname.AnswerCNAME("example.org", 60).AnswerA(0x0a000001, 5).SetAnswerCount(2);
    Put("dns", "cname-then-a", seed("www.example.org", {cname.b}));
    DNSPacket error = DNSPacket::Reply(0, "nowhere.example", 0x8183);
    Put("dns", "nxdomain", seed("nowhere.example", {error.b, a.b}));
    DNSPacket loop;
    loop.Header(0, 0x8180, 1, 1).Question("loop.example").Pointer(12).U16(1).U16(1).U32(60).U16(4).U32(1);
    loop.b[12] = 0xC0;  // the question's name points at itself
    loop.b[13] = 12;
    Put("dns", "pointer-loop", seed("loop.example", {loop.b}));
}

void SNTPSeeds() {
    Bytes reply(48, 0);
    reply[0] = 0x24;  // leap 0, version 4, mode 4
    reply[1] = 2;
    const u32 seconds = 3908908800u;  // 2023-11-14
    for (int i = 0; i < 4; i++) reply[40 + i] = static_cast<u8>(seconds >> (24 - 8 * i));
    FuzzKit_Writer w;
    w.U8(1).Field(reply).U8(0);
    Put("sntp", "reply", w.b);
    Bytes wrong = reply;
    wrong[1] = 0;  // stratum 0 first, then the good one
    FuzzKit_Writer two;
    two.U8(1).Field(wrong).U8(1).Field(reply).U8(0);
    Put("sntp", "refused-then-good", two.b);
}

// Requests of the web-hook tests, with and without the token.
void WebHookSeeds() {
    const auto Request = [](u8 flags, const std::string& line, const std::string& headers, const std::string& body) {
        std::string head = line + " HTTP/1.1\r\nHost: h\r\n" + headers;
        if (!body.empty()) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return Cat({flags}, B(head + "\r\n" + body));
    };
    Put("webhook", "list", Request(0, "GET /api/webhook/list?x=1", "", ""));
    Put("webhook", "get-decoded", Request(0, "GET /api/webhook/Living%20Room/set%20point", "", ""));
    Put("webhook", "put", Request(0, "PUT /api/webhook/Heater/temp", "", "{\"value\":\"FLOAT(21.5)\"}"));
    Put("webhook", "put-number", Request(0, "PUT /api/webhook/Heater/temp", "", "{\"value\":21.5}"));
    Put("webhook", "put-string", Request(0, "PUT /api/webhook/Heater/text", "", "{\"value\":\"STRING(a&b c+d%e)\"}"));
    Put("webhook", "put-bad-json", Request(0, "PUT /api/webhook/Heater/on", "", "{value"));
    Put("webhook", "token-right", Request(1, "PUT /api/webhook/Heater/on", "Authorization: Bearer fuzz-token\r\n",
                                          "{\"value\":\"BOOL(1)\"}"));
    Put("webhook", "token-prefix", Request(1, "GET /api/webhook/list", "Authorization: Bearer fuzz-toke\r\n", ""));
    Put("webhook", "method", Request(0, "POST /api/webhook/Heater/temp", "", "x"));
}

void HTTPSeeds() {
    const std::string known = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nT: t\r\n\r\n";
    const std::string unframed = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end";
    const std::string status = "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!";
    Put("http_client", "get-known", Cat({0, 7}, B(known)));
    Put("http_client", "get-chunked", Cat({0, 0}, B(chunked)));
    Put("http_client", "download-chunked", Cat({1 | 4, 31}, B(chunked)));
    Put("http_client", "download-unframed", Cat({1 | 4, 3}, B(unframed)));
    Put("http_client", "post-status", Cat({2 | 4, 255}, B(status)));
    Put("whttp_client", "get-known", Cat({0, 7}, B(known)));
    Put("whttp_client", "post-unframed", Cat({1 | 2, 3}, B(unframed)));
    Put("whttp_client", "status", Cat({2, 255}, B(status)));
    Put("http_server", "get", Cat({0, 0}, B("GET /api/webhook/list?x=1 HTTP/1.1\r\nHost: h\r\nUser-Agent:  curl/7 \r\n\r\n")));
    Put("http_server", "post", Cat({2, 9}, B("POST /a?b=c HTTP/1.1\r\nX-One: 1\r\nContent-Length:  12 \r\n\r\nhello world!")));
    Put("http_server", "put-short", Cat({1 | 4, 31}, B("PUT /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc")));
    Put("http_server", "delete", Cat({6, 200}, B("DELETE /p HTTP/1.1\r\ncontent-type: text/plain\r\nContent-Length: 0\r\n\r\n")));
    Put("url", "https", "https://example.com/a/b?x=1#top");
    Put("url", "credentials", "http://user:secret@h.example:8080/p?q=1#frag?x");
    Put("url", "relative", "/only/a/path?k=v&x&y=");
    Put("url", "chunk-line", "1f;name=value");
}

using Msg = StackScript_Writer::Message;

Msg JSONRequest(const std::string& json, u8 route = StackRoute_Core) {
    Msg m;
    m.kind = ComMessage_Type_Request;
    m.route = route;
    m.flags = StackFlag_JSON;
    m.bytes = B(json);
    m.bytes.push_back(0);
    return m;
}

void StackSeeds() {
    // A JSON request to the open session, answered, the answer confirmed.
    {
        StackScript_Writer s;
        s.w.U8(0);
        s.Send(JSONRequest("{\"get\":\"status\"}")).Work(300).AutoReply(1).Work(1500);
        Put("stack", "json-request", s.w.b);
    }
    // Discover and a signed Ack.
    {
        StackScript_Writer s;
        s.w.U8(0);
        Msg discover;
        discover.kind = ComMessage_Type_ServiceRequest;
        discover.method = StackMethod_Discover;
        s.Send(discover);
        Msg ack;
        ack.kind = ComMessage_Type_Ack;
        ack.route = StackRoute_Bound;
        ack.flags = StackFlag_Signed;
        ack.bytes = B("reading 21.5");
        s.Send(ack).Work(1200);
        Put("stack", "discover-signed-ack", s.w.b);
    }
    // An encrypted session the peer asks for (signed), used, released.
    {
        StackScript_Writer s;
        s.w.U8(0);
        Msg encrypt;
        encrypt.kind = ComMessage_Type_ServiceRequest;
        encrypt.method = StackMethod_Encrypt;
        encrypt.flags = StackFlag_Signed;
        encrypt.body = StackBody_Encrypt;
        encrypt.keyChoice = 1;
        s.Send(encrypt).Work(200);
        Msg inside = JSONRequest("{\"secret\":1}", StackRoute_Granted);
        inside.flags |= StackFlag_AES;
        s.Send(inside).Work(300).AutoReply(2);
        Msg release;
        release.kind = ComMessage_Type_ServiceRequest;
        release.method = StackMethod_EncryptRelease;
        release.body = StackBody_Release;
        s.Send(release).Work(11000);
        Put("stack", "granted-encrypted-session", s.w.b);
    }
    // The device asks the peer for an encrypted session, then talks through it.
    {
        StackScript_Writer s;
        s.w.U8(0);
        s.Device(StackDevice_Encrypt).Work(200).AutoReply(1).Work(300).Device(StackDevice_Request, 40);
        s.Work(200).AutoReply(2);
        Msg inside = JSONRequest("{\"ping\":2}", StackRoute_OwnSpawn);
        inside.flags |= StackFlag_AES;
        s.Send(inside).Work(2500).AutoReply(2);
        Put("stack", "own-encrypted-session", s.w.b);
    }
    // A large JSON request in a whole segmented transfer; its large answer goes
    // back segmented and the peer takes it step by step.
    {
        StackScript_Writer s;
        s.w.U8(0);
        // Letters without a pattern: the answer's compression keeps it larger than one frame.
        std::string big = "{\"text\":\"";
        u32 x = 2463534242u;
        for (int i = 0; i < 1400; i++) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            big.push_back(static_cast<char>('a' + x % 26));
        }
        big += "\"}";
        s.Transfer(JSONRequest(big), 9, 200).Work(200).AutoReply(8).Work(500).AutoReply(8);
        Put("stack", "segmented-both-ways", s.w.b);
    }
    // The smallest whole transfer: one byte.
    {
        StackScript_Writer s;
        s.w.U8(0);
        Msg one;
        one.kind = ComMessage_Type_Request;
        one.bytes = B("x");
        s.Transfer(one, 5, 0).Work(4000);
        Put("stack", "one-byte-transfer", s.w.b);
    }
    // The steps of a transfer sent one by one, with a gap and a repeat.
    {
        StackScript_Writer s;
        s.w.U8(0);
        Msg step;
        step.kind = ComMessage_Type_SegmentRequest;
        step.flags = StackFlag_Segment;
        step.segmentID = 4;
        step.size = 6;
        step.body = StackBody_SegmentRequest;
        step.innerType = ComMessage_Type_Ack;
        s.Send(step);
        step.address = 1;
        step.size = 0;
        step.body = StackBody_SegmentData;
        step.bytes = B("abc");
        s.Send(step).Send(step);
        step.address = 4;
        step.bytes = B("def");
        s.Send(step);
        step.address = 1;
        step.size = 6;
        step.body = StackBody_SegmentConfirm;
        s.Send(step).Work(3000);
        Put("stack", "segment-steps", s.w.b);
    }
    // Remote validation both ways, and a large Ack the device segments.
    {
        StackScript_Writer s;
        s.w.U8(0);
        Msg sign;
        sign.kind = ComMessage_Type_ServiceRequest;
        sign.method = StackMethod_Sign;
        sign.body = StackBody_Challenge;
        sign.bytes = Pattern(16, 5);
        s.Send(sign).Device(StackDevice_Validate).Work(100).AutoReply(1);
        s.Device(StackDevice_Ack, 900).AutoReply(6).Work(3000).AutoReply(3);
        Put("stack", "sign-validate-large-ack", s.w.b);
    }
    // A peer that answers a segmented request before its transfer has ended.
    {
        StackScript_Writer s;
        s.w.U8(0);
        s.Device(StackDevice_Request, 1500).Work(100).Answer(0, 0xFF).Answer(1, 0xFF).Answer(2, 0xFF);
        s.AutoReply(6).Work(6000);
        Put("stack", "early-answer", s.w.b);
    }
    // A time message on the cloud network, and a raw payload.
    {
        StackScript_Writer s;
        s.w.U8(1);
        Msg utc;
        utc.kind = ComMessage_Type_Service;
        utc.parties = StackParty_None | (StackParty_None << 2) | (1 << 4);
        utc.method = StackMethod_UTC;
        utc.route = StackRoute_None;
        utc.bytes = {1, 0x42, 0x78, 0xbc, 0xfe, 0x56, 0x80, 0x00, 0x00};
        s.Send(utc).Raw(Payloads()[0]).Work(100);
        Put("stack", "utc-and-raw", s.w.b);
    }
}

void CloudSeeds() {
    Put("cloud", "heartbeat-send", Bytes{1, 1, 0, 1});
    Put("cloud", "heartbeat-current", Bytes{1, 1, 0, 0, 9});
    Put("cloud", "heartbeat-removed", Bytes{0, 1, 0, 1});
    Put("cloud", "settings", Cat({0x80}, B("{\"services\":{\"cloudHost\":\"cloud.example.org\",\"cloudPort\":8443,"
                                           "\"authKeyServer\":\"https://auth.example.org/\",\"caBundle\":\"/tmp/ca.pem\"}}")));
    Put("cloud", "settings-refused", Cat({0x80}, B("{\"services\":{\"cloudHost\":\"-bad host\",\"cloudPort\":70000,"
                                                   "\"authKeyServer\":\"http://auth.example.org\",\"caBundle\":5}}")));
}

// Records of the keysync target's identities, built as the authentication service
// sends them. Locking and signing draw fresh bytes: seeds once written stay.
void KeySyncSeeds() {
    const RecordPair own = MakeRecords(kTestIDText, kKeyA1024Private, sizeof kKeyA1024Private);
    RecordOptions o;
    o.keepWrapKey = false;
    const RecordPair other = MakeRecords(KeySync_OtherID, kKeyB2048Private, sizeof kKeyB2048Private, o);
    o.lockPrivate = false;
    const RecordPair unlocked = MakeRecords(kTestIDText, kKeyA1024Private, sizeof kKeyA1024Private, o);
    o.selfSign = true;
    o.lockPrivate = true;
    const RecordPair server = MakeRecords(AUTH_CLIENT_SERVER_ID, kKeyB2048Private, sizeof kKeyB2048Private, o);
    const RecordPair selfOther = MakeRecords(KeySync_OtherID, kKeyA1024Private, sizeof kKeyA1024Private, o);
    o.selfSign = false;
    const RecordPair unsignedServer = MakeRecords(AUTH_CLIENT_SERVER_ID, kKeyB2048Private, sizeof kKeyB2048Private, o);
    if (own.privateRecord.empty() || other.publicRecord.empty() || server.publicRecord.empty()) return;
    auto put = [](const char* name, const Bytes& b) { Put("keysync", name, b, true); };
    put("own-both", Cat(Cat(Cat({0, 2, 0, 1}, own.privateRecord), {1}), own.publicRecord));
    put("own-version1", Cat(Cat({KeySync_FilesThere, 1, 0}, own.privateRecord), own.publicRecord));
    put("own-unlocked", Cat(Cat(Cat({0, 2, 0, 1}, unlocked.privateRecord), {1}), own.publicRecord));
    put("own-upload", Bytes{KeySync_FilesThere, 2, 0xff});
    put("own-current", Bytes{KeySync_FilesThere, 2, 1});
    put("other-public", Cat({KeySync_OtherDevice, 2, 0, 0, 1}, other.publicRecord));
    put("other-private", Cat(Cat(Cat({KeySync_OtherDevice, 2, 0, 1}, other.privateRecord), {1}), other.publicRecord));
    put("own-other-id", Cat(Cat(Cat({0, 2, 0, 1}, other.privateRecord), {1}), other.publicRecord));
    put("stranger", Cat({KeySync_OtherDevice | KeySync_FromStranger, 2, 0, 0, 1}, other.publicRecord));
    put("removed", Bytes{KeySync_Removed});
    put("server-key", Cat({KeySync_ServerKey}, server.publicRecord));
    put("server-key-unsigned", Cat({KeySync_ServerKey}, unsignedServer.publicRecord));
    put("server-key-other-id", Cat({KeySync_ServerKey}, selfOther.publicRecord));
    unlink((std::string(kTestIDText) + ".key").c_str());
}

void OTASeeds() {
    auto list = [](u32 target, const std::string& reply) {
        FuzzKit_Writer w;
        w.U8(0).U32(target).Raw(reply);
        return w.b;
    };
    const std::string versions =
        "{\"list\":[{\"name\":\"132400.bin\",\"hash\":\"00112233445566778899aabbccddeeff\"},"
        "{\"name\":\"  132500-rc1\",\"hash\":\"ffeeddccbbaa99887766554433221100\"},"
        "{\"name\":\"132000.bin\",\"hash\":\"0123456789abcdef0123456789ABCDEF\"},"
        "{\"name\":\"99999999999999999999.bin\",\"hash\":\"00112233445566778899aabbccddeeff\"},"
        "{\"name\":5,\"hash\":\"00112233445566778899aabbccddeeff\"}]}";
    Put("ota", "list-newest", list(0, versions));
    Put("ota", "list-target", list(132000, versions));
    Put("ota", "list-missing", list(132450, versions));
    Put("ota", "list-not-json", list(0, "{\"list\":[{\"name\""));
    auto message = [](u8 flags, const std::string& channel, const std::string& method, const std::string& body) {
        FuzzKit_Writer w;
        w.U8(1).U8(flags).Text(channel).Text(method).Raw(body);
        return w.b;
    };
    const std::string start = "{\"version\":132400,\"hash\":\"00112233445566778899aabbccddeeff\"}";
    Put("ota", "start", message(3, "stable", "start", start));
    Put("ota", "start-not-validated", message(2, "stable", "start", start));
    Put("ota", "start-bad-channel", message(3, "../beta", "start", start));
    Put("ota", "start-bad-hash", message(3, "beta", "start", "{\"version\":132400,\"hash\":\"00000000000000000000000000000000\"}"));
    Put("ota", "status", message(2, "stable", "status", "{}"));
    Put("ota", "stop", message(3, "stable", "stop", "null"));
    Put("ota", "url", Cat({2}, B("https://firmware.example.org:8443/base/")));
    Put("ota", "url-refused", Cat({2}, B("https://user@firmware.example.org/?q#f")));
}

void DromSeeds() {
    const Bytes readKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    const Bytes writeKey = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
    auto answer = [&](int code, const std::string& url, bool withWriteKey) {
        Bytes b = {0, 1, static_cast<u8>(code)};
        FuzzKit_Append(&b, B(url));
        b.push_back(0);
        FuzzKit_Append(&b, readKey);
        if (withWriteKey) FuzzKit_Append(&b, writeKey);
        return b;
    };
    Put("drom", "granted", answer(0, "https://drom.example:8443/f/1", true));
    Put("drom", "not-needed", answer(1, "http://drom.example/f/1", false));
    Put("drom", "refused", answer(2, "http://drom.example/f/1", true));
    Put("drom", "upload", Cat(Cat({1}, B("https://user:secret@drom.example:443/files/ab/cd?x=1#top")), writeKey));
    Put("drom", "upload-port", Cat(Cat({1}, B("HTTP://drom.example:8080")), writeKey));
}

// Spot-price files from the tests' fixtures, the first byte picking the day asked for.
void SpotpriceSeeds() {
    const std::string dir = std::string(VANU_SOURCE_DIR) + "/tests/fixtures/spotprice/";
    const struct {
        const char* name;
        u8 pick;
        const char* file;
    } seeds[] = {{"jan15", 0, "2026-01-15.json"},       {"mar29", 1, "2026-03-29.json"},
                 {"oct25", 2, "2026-10-25.json"},       {"oct25-local", 2, "2026-10-25-local.json"},
                 {"day-before", 0, "day-before.json"},  {"far-future", 0, "far-future.json"},
                 {"huge", 0, "huge.json"},              {"object", 0, "object.json"},
                 {"truncated", 0, "truncated.json"},    {"jan15-series-midday", 4, "2026-01-15.json"}};
    for (const auto& s : seeds) {
        std::ifstream in(dir + s.file, std::ios::binary);
        const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Put("spotprice", s.name, Cat({s.pick}, B(body)));
    }
}

void BootloaderSeeds() {
    bootkit::ImageSpec spec;
    spec.lines = bootkit::NumberedLines(6, 12);
    const Bytes image = bootkit::BuildImage(spec);
    Put("bootloader", "image", Cat({0}, image));
    Put("bootloader", "image-cut", Cat({0}, Bytes(image.begin(), image.end() - 3)));
    spec.lineCountDelta = 1;
    Put("bootloader", "image-count-off", Cat({0}, bootkit::BuildImage(spec)));
    Put("bootloader", "heartbeat-firmware", Cat({1}, bootkit::HeartbeatBody(bootkit::Heartbeat{})));
    Put("bootloader", "heartbeat-bootloader",
        Cat({1}, bootkit::HeartbeatBody(bootkit::Heartbeat{1, 1, 3, "IOB", 1, 0, 5, 0, ""})));
    Put("bootloader", "heartbeat-unsafe",
        Cat({1}, bootkit::HeartbeatBody(bootkit::Heartbeat{1, 2, 3, "../x", 1, 0, 5, 0, "develop"})));
    // Erased, then every line acknowledged, then Verified.
    Bytes answers = {2, 0, 1, 0, 0, 0};
    for (int i = 0; i < 7; i++) FuzzKit_Append(&answers, {1, 1, 0});
    FuzzKit_Append(&answers, {2, 1, 0, 2, 200, 0, 2, 200, 0});
    Put("bootloader", "stream", answers);
    Put("bootloader", "stream-stall", Bytes{2, 0, 1, 0, 1, 1, 0, 255, 0, 1, 255, 0});
}

// Viewer messages from the replay tests' layouts: method byte, length, body.
void ReplaySeeds() {
    const std::string floats = "0123abcd-4567-89ef-0123-456789abcdef";
    const std::string strings = "0123abcd-4567-89ef-0123-456789abcd01";
    const u64 start = 1767261600000ull;
    auto message = [](u8 method, const Bytes& body) {
        Bytes b{static_cast<u8>(0x80 | method), static_cast<u8>(body.size())};
        FuzzKit_Append(&b, body);
        return b;
    };
    Put("replay", "load-frame", Cat(message(1, LoadBody(floats)), message(2, FrameBody(floats, start, start + 4 * 60000))));
    Put("replay", "string-frame",
        Cat(message(1, LoadBody(strings)), message(2, FrameBody(strings, 0, UINT64_MAX))));
    Put("replay", "heartbeat-unknown", Cat(message(0, {1}), message(1, LoadBody("0123abcd-4567-89ef-0123-456789abcd99"))));
    Put("replay", "refused", Cat(message(2, FrameBody(floats, start + 60000, start)), message(2, {1, 2, 3})));
}

}  // namespace

// Board link records (role byte, then kind, length, body) from the board protocol's layouts.
void BoardSeeds() {
    auto settings = [](u64 saveTime, unsigned count, u32 target, const std::string& release) {
        Bytes r(17, 0);
        memcpy(r.data(), release.data(), release.size() < 17 ? release.size() : 17);
        return FuzzKit_Writer().U8(4).U64(saveTime).U16(count).U32(target).Raw(r).b;
    };
    auto record = [](u8 kind, const Bytes& body) { return FuzzKit_Writer().U8(kind).U8(body.size()).Raw(body).b; };
    const Bytes pio = FuzzKit_Writer().U16(0).U8(2).U64(1700000009000ull).U8(2).U8(3).U8(1).U8(0).Text("DI3").U8(1).b;
    const Bytes heartbeat = FuzzKit_Writer().U8(0).U8(1).U8(2).U8(7).Text("IOB-1").U8(3).U8(0).U32(41).U32(0).Text("develop").b;
    const Bytes firmware = FuzzKit_Writer().U8(1).U8(3).U8(4).Text("IOB-1").U8(2).U8(1).U32(77).b;
    Put("board", "first-contact", Cat({0}, record(2, Cat({3}, settings(1000, 3, 1, "stable")))));
    Put("board", "device-then-values",
        Cat(Cat({0}, record(1, settings(1700000009000ull, 2, 0, "develop"))),
            Cat(record(0, {0, 0, 9, 1}), record(0, {0, 1, 10, 0x40, 0x20, 0, 0}))));
    Put("board", "peripheral", Cat(Cat({0}, record(1, settings(1700000009000ull, 1, 0, "develop"))), record(3, pio)));
    Put("board", "slave-count", Cat({1}, record(1, settings(1000, 4, 0, "develop"))));
    Put("board", "firmware-and-heartbeat", Cat(Cat({0}, record(5, firmware)), record(6, Cat({0}, heartbeat))));
}

// The device network: the unit tests' device file, then messages (kind, body).
void TarvoSeeds() {
    const std::string remote = "a1b2c3d4-0001-0100-0000-001122334401";
    const std::string file = "{\"version\":1,\"type\":\"master\",\"function\":\"STRING(fz)\",\"channel\":\"UI8(1)\","
                             "\"power\":1,\"remote\":\"UUID(" + remote + ")\",\"peripherals\":[{\"id\":"
                             "\"a1b2c3d4-0001-0109-0001-001122334455\",\"local\":\"BOOL(True)\",\"remote\":\"NONE()\"}]}";
    const Bytes id = {0xa1, 0xb2, 0xc3, 0xd4, 0, 2, 1, 9, 0, 1, 0, 0x11, 0x22, 0x33, 0x44, 0x55};
    const Bytes peripheral = Cat(Cat(Cat({1}, id), {1, 1, 9, 1}), {0});
    const Bytes bind = {1, 12, 'f', 'z', 0, 1, 2};
    auto message = [](u8 kind, const Bytes& body) { return FuzzKit_Writer().U8(kind).U16(body.size()).Raw(body).b; };
    const Bytes head = FuzzKit_Writer().U16(file.size()).Raw(B(file)).b;
    Put("tarvo", "device-only", head);
    Put("tarvo", "peripheral", Cat(head, message(0, peripheral)));
    Put("tarvo", "spoofed-and-heartbeat", Cat(Cat(head, message(1, peripheral)), message(2, {1})));
    Put("tarvo", "bind", Cat(head, message(3, bind)));
    Put("tarvo", "broken-file", FuzzKit_Writer().U16(9).Raw(B("{\"version")).b);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: fuzz_seeds <corpus folder>\n");
        return 2;
    }
    g_Root = std::filesystem::absolute(argv[1]).string();
    std::filesystem::create_directories(g_Root);
    FuzzKit_Quiet();
    FuzzKit_WorkFolder();  // the key record seeds write a wrap key there
    FrameSeeds();
    MessageSeeds();
    ValueSeeds();
    IdentifierSeeds();
    CodecSeeds();
    JSONSeeds();
    ConfigSeeds();
    DateSeeds();
    KeySeeds();
    DNSSeeds();
    SNTPSeeds();
    HTTPSeeds();
    WebHookSeeds();
    StackSeeds();
    CloudSeeds();
    KeySyncSeeds();
    OTASeeds();
    DromSeeds();
    BoardSeeds();
    SpotpriceSeeds();
    BootloaderSeeds();
    ReplaySeeds();
    TarvoSeeds();
    return 0;
}
