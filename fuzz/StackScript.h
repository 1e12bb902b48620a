// The input language of the stack target: a script of operations that a peer
// runs against one device stack. Every operation names what to send by its
// fields (kind, ids, function and channel, method, segment step, flags, body);
// the harness builds well-formed frames from them, so the fuzzer's changes land
// in the fields and not in checksums or lengths. The seeds are written with the
// same encoding (StackScript_Writer).
#pragma once
#include "fuzz/FuzzKit.h"

enum StackOp : u8 {
    StackOp_Send = 0,       // one message from the peer
    StackOp_Transfer = 1,   // a whole segmented transfer from the peer
    StackOp_Work = 2,       // the clock moves on, the device works
    StackOp_Answer = 3,     // the peer answers one of the device's messages
    StackOp_AutoReply = 4,  // the peer answers everything that waits, several rounds
    StackOp_Device = 5,     // the device's sessions start something
    StackOp_Raw = 6,        // a payload as it is
    StackOp_Count = 7,
};

// Who a message names as source or destination (2 bits each).
enum StackParty : u8 { StackParty_Peer = 0, StackParty_Device = 1, StackParty_None = 2, StackParty_Other = 3 };

// The function and channel a message carries.
enum StackRoute : u8 {
    StackRoute_Core = 0,        // the open session: STRING(Core) / STRING(Auth)
    StackRoute_Bound = 1,       // the session bound to the peer: STRING(Fn) / UI8(7)
    StackRoute_Granted = 2,     // the spawn the device granted the peer, channel NONE
    StackRoute_GrantedCh = 3,   // the same with the open session's channel
    StackRoute_OwnSpawn = 4,    // the spawn the peer granted the device's bound session
    StackRoute_None = 5,        // no function, no channel
    StackRoute_CoreOnly = 6,    // STRING(Core), no channel
    StackRoute_Text = 7,        // STRING(<text field>) / UI8(<byte>)
    StackRoute_Count = 8,
};

enum StackMethod : u8 {
    StackMethod_None = 0,
    StackMethod_Discover = 1,
    StackMethod_Sign = 2,
    StackMethod_Encrypt = 3,
    StackMethod_EncryptRelease = 4,
    StackMethod_CF = 5,
    StackMethod_UTC = 6,
    StackMethod_Trace = 7,   // "req_id"
    StackMethod_Text = 8,    // a text field follows
    StackMethod_Count = 9,
};

// Flags of a sent message.
constexpr u8 StackFlag_HighSpeed = 0x01;
constexpr u8 StackFlag_JSON = 0x02;      // content JSON
constexpr u8 StackFlag_String = 0x04;    // content STRING
constexpr u8 StackFlag_Hops = 0x08;      // hop count 3 instead of 0
constexpr u8 StackFlag_Segment = 0x10;   // segment fields follow
constexpr u8 StackFlag_Signed = 0x20;    // signed by the peer's key
constexpr u8 StackFlag_AES = 0x40;       // the body AES-encrypted with a key the peer shares
constexpr u8 StackFlag_RSAFlag = 0x80;   // the RSA-encrypted flag without encrypting

// How a body is made.
enum StackBody : u8 {
    StackBody_Raw = 0,            // a field of bytes
    StackBody_Challenge = 1,      // "Sign": version 1, 16, the 16 bytes of a field
    StackBody_Encrypt = 2,        // "Encrypt": version, kind, key choice, tag; RSA-encrypted to the device
    StackBody_Release = 3,        // "EncryptRelease" of the granted spawn, with its tag
    StackBody_SegmentRequest = 4, // version 1, inner type, UI16 id, time-out
    StackBody_SegmentData = 5,    // version 1, a field of bytes
    StackBody_SegmentConfirm = 6, // version 1
    StackBody_Count = 7,
};

// What the device starts (StackOp_Device).
enum StackDeviceAct : u8 {
    StackDevice_Encrypt = 0,    // the bound session asks the peer for an encrypted session
    StackDevice_Validate = 1,   // the bound session asks the peer to sign a challenge
    StackDevice_Request = 2,    // the bound session sends a JSON request of a given size
    StackDevice_Ack = 3,        // the bound session sends an Ack of a given size
    StackDevice_Broadcast = 4,  // the open session sends an UnAck to everyone
    StackDevice_Count = 5,
};

// The seeds' writer of these operations.
struct StackScript_Writer {
    FuzzKit_Writer w;
    struct Message {
        u8 kind = 8;        // type; 0x80 set: rawType is the type as it is
        u8 rawType = 0;
        u8 parties = 0;     // src (bits 0-1), dst (bits 2-3), network (bits 4-5: 0 own, 1 none, 2 other)
        u8 id = 0;          // bit 7: the id of inbox entry (bits 0-6) from the end; else a U16 follows
        u16 idValue = 1;
        u8 route = StackRoute_Core;
        std::string routeText;
        u8 routeByte = 0;
        u8 method = StackMethod_None;
        std::string methodText;
        u8 flags = 0;
        u16 segmentID = 0;
        u32 address = 0;
        u32 size = 0;
        u8 body = StackBody_Raw;
        Bytes bytes;        // Raw, Challenge (16), SegmentData
        u8 innerType = 8;   // SegmentRequest
        u16 innerID = 1;
        u32 timeout = 4000;
        u8 keyChoice = 0;   // Encrypt: which of the peer's keys; bit 7 without tag
    };
    StackScript_Writer& Send(const Message& m) {
        w.U8(StackOp_Send);
        return Fields(m);
    }
    StackScript_Writer& Fields(const Message& m) {
        w.U8(m.kind);
        if (m.kind & 0x80) w.U8(m.rawType);
        w.U8(m.parties).U8(m.id);
        if ((m.id & 0x80) == 0) w.U16(m.idValue);
        w.U8(m.route);
        if (m.route == StackRoute_Text) w.Text(m.routeText).U8(m.routeByte);
        w.U8(m.method);
        if (m.method == StackMethod_Text) w.Text(m.methodText);
        w.U8(m.flags);
        if (m.flags & StackFlag_Segment) w.U16(m.segmentID).U32(m.address).U32(m.size);
        w.U8(m.body);
        switch (m.body) {
            case StackBody_Raw:
            case StackBody_Challenge:
            case StackBody_SegmentData: w.Field(m.bytes); break;
            case StackBody_Encrypt: w.U8(m.keyChoice); break;
            case StackBody_SegmentRequest: w.U8(m.innerType).U16(m.innerID).U32(m.timeout); break;
            default: break;
        }
        return *this;
    }
    // A whole transfer: inner message fields, segment id, chunk size, body.
    StackScript_Writer& Transfer(const Message& inner, u16 segmentID, u16 chunk) {
        w.U8(StackOp_Transfer);
        Fields(inner);
        w.U16(segmentID).U16(chunk);
        return *this;
    }
    StackScript_Writer& Work(u16 ms) {
        w.U8(StackOp_Work).U16(ms);
        return *this;
    }
    // Answer the inbox entry back from the end; code 0 gives a positive answer.
    StackScript_Writer& Answer(u8 back, u8 code, const Bytes& extra = {}) {
        w.U8(StackOp_Answer).U8(back).U8(code).Field(extra);
        return *this;
    }
    StackScript_Writer& AutoReply(u8 rounds) {  // 1 to 16
        w.U8(StackOp_AutoReply).U8(rounds > 0 ? rounds - 1 : 0);
        return *this;
    }
    StackScript_Writer& Device(u8 act, u16 size = 0) {
        w.U8(StackOp_Device).U8(act).U16(size);
        return *this;
    }
    StackScript_Writer& Raw(const Bytes& payload) {
        w.U8(StackOp_Raw).Field(payload);
        return *this;
    }
};
