// Test kit of the board's bootloader: firmware image files built from their layout,
// heartbeat bodies, and a bootloader peer that answers the client's commands and
// records what it was sent (erase, each programmed line, verify, reboot).
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "VanuCore/Libs/MD5.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/hardware/OmbrixBootloaderClient.h"

namespace bootkit {

using Bytes = std::vector<u8>;

inline void AddU32(Bytes& b, u32 v) {
    for (int i = 3; i >= 0; i--) b.push_back(static_cast<u8>(v >> (8 * i)));
}
inline void AddText(Bytes& b, const std::string& t) {
    b.insert(b.end(), t.begin(), t.end());
    b.push_back(0);
}
inline u32 GetU32(const u8* p) {
    return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) | (static_cast<u32>(p[2]) << 8) | p[3];
}

// One firmware image: big-endian integers, MD5 over everything after the length field.
struct ImageSpec {
    std::string release = "develop";
    std::string modelName = "IOB";
    std::string swName = "iob-app";
    u8 modelID = 3;
    u32 fwVersion = 12;
    std::string build = "production";
    u32 compileTime = 1700000000;
    std::vector<Bytes> lines;
    i64 lineCountDelta = 0;  // header line count minus the real one
    u32 startAddress = 0x08004000;
    u32 length = 0x1234;
    u16 crc = 0xBEEF;
};

// n lines of width bytes each, their content numbered so a test can tell them apart.
inline std::vector<Bytes> NumberedLines(u32 n, u32 width) {
    std::vector<Bytes> lines;
    for (u32 i = 0; i < n; i++) {
        Bytes l(width);
        for (u32 k = 0; k < width; k++) l[k] = static_cast<u8>(i * 7 + k);
        if (width >= 2) {
            l[0] = static_cast<u8>(i >> 8);
            l[1] = static_cast<u8>(i);
        }
        lines.push_back(l);
    }
    return lines;
}

inline Bytes BuildImage(const ImageSpec& s) {
    Bytes body;  // the N bytes after the length field
    AddU32(body, s.compileTime);
    AddText(body, s.release);
    AddText(body, s.modelName);
    AddText(body, s.swName);
    body.push_back(s.modelID);
    AddU32(body, s.fwVersion);
    AddText(body, s.build);
    AddU32(body, static_cast<u32>(static_cast<i64>(s.lines.size()) + s.lineCountDelta));
    for (const Bytes& l : s.lines) {
        body.push_back(static_cast<u8>(l.size()));
        body.insert(body.end(), l.begin(), l.end());
    }
    AddU32(body, s.startAddress);
    AddU32(body, s.length);
    body.push_back(static_cast<u8>(s.crc >> 8));
    body.push_back(static_cast<u8>(s.crc));
    MD5Context md5;
    MD5_Init(&md5);
    MD5_Update(&md5, body.data(), static_cast<u32>(body.size()));
    Bytes out(16);
    MD5_Final(out.data(), &md5);
    AddU32(out, static_cast<u32>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

struct Heartbeat {
    u8 version = 1;
    u8 mode = 2;
    u8 modelID = 3;
    std::string modelName = "IOB";
    u8 hwVersion = 1;
    u8 hwBeta = 0;
    u32 fwVersion = 11;
    u32 fwTarget = 0;
    std::string fwRelease = "develop";
};

inline Bytes HeartbeatBody(const Heartbeat& h) {
    Bytes b{h.version, h.mode, h.modelID};
    AddText(b, h.modelName);
    b.push_back(h.hwVersion);
    b.push_back(h.hwBeta);
    AddU32(b, h.fwVersion);
    if (h.mode == 2) {
        AddU32(b, h.fwTarget);
        AddText(b, h.fwRelease);
    }
    return b;
}

// A board message of function "OMB-BTL" with a method and a body.
struct BoardMessage {
    ComMessage m;
    BoardMessage(const char* method, const Bytes& body = {}) {
        ComMessage_Initialize(&m, ComMessage_Type_NONE, -1);
        ComMessage_SetMethodString(&m, method);
        ComValue_SetString(&m.function, OmbrixBootloader_Function, 0);
        ComValue_SetString(&m.channel, OmbrixBootloader_Channel, 0);
        if (!body.empty()) Buffer_AddBuffer(&m.buffer, body.data(), static_cast<u32>(body.size()));
    }
    ~BoardMessage() { ComMessage_Dispose(&m); }
    BoardMessage(const BoardMessage&) = delete;
    BoardMessage& operator=(const BoardMessage&) = delete;
};

// The board's bootloader: answers the client's commands from their layouts.
struct BootloaderPeer {
    struct Command {
        std::string method;
        float percent = 0;
        Bytes line;       // "Program"
        u32 start = 0, length = 0;
        u16 crc = 0;      // "Verify"
    };
    std::vector<Command> received;
    std::vector<Bytes> flash;        // lines in the order they were acknowledged
    u32 eraseCount = 0, verifyCount = 0, rebootCount = 0;
    // Behaviour: how many of each command to leave unanswered before answering.
    u32 ignoreErase = 0;
    u32 ignoreProgramPerLine = 0;  // repeats of every line left unanswered
    u32 ignoreVerify = 0;
    i64 silentAfterLines = -1;     // stop answering after this many lines (-1 never)
    bool neverVerify = false;
    bool wellFormed = true;        // every command had the layout it should
    u32 sameLineRepeats_ = 0;
    Bytes lastLine_;

    // The answer's method for one command, or "" for none.
    std::string Handle(ComMessage* out) {
        Command c;
        c.method = out->method.type == ComValue_Type_STRING ? out->method.value.string : "";
        const u8* p = Buffer_GetReadPtr(&out->buffer);
        const u32 n = out->buffer.unread;
        if (out->type != ComMessage_Type_NONE || out->highSpeed != 1 || out->function.type != ComValue_Type_STRING ||
            std::strcmp(out->function.value.string, OmbrixBootloader_Function) != 0 ||
            std::strcmp(out->channel.value.string, OmbrixBootloader_Channel) != 0) {
            wellFormed = false;
        }
        std::string answer;
        if (c.method == "Erase") {
            if (n != 0) wellFormed = false;
            eraseCount++;
            flash.clear();
            lastLine_.clear();
            if (eraseCount > ignoreErase) answer = "Erased";
        } else if (c.method == "Program") {
            if (n < 5 || n != 5u + p[4]) {
                wellFormed = false;
            } else {
                u32 bits = GetU32(p);
                std::memcpy(&c.percent, &bits, 4);
                c.line.assign(p + 5, p + n);
            }
            sameLineRepeats_ = (c.line == lastLine_) ? sameLineRepeats_ + 1 : 0;
            lastLine_ = c.line;
            const bool silent = silentAfterLines >= 0 && static_cast<i64>(flash.size()) >= silentAfterLines;
            if (!silent && sameLineRepeats_ >= ignoreProgramPerLine) {
                flash.push_back(c.line);
                lastLine_.clear();  // the next line (even an equal one) is new
                sameLineRepeats_ = 0;
                answer = "Programmed";
            }
        } else if (c.method == "Verify") {
            if (n != 10) {
                wellFormed = false;
            } else {
                c.start = GetU32(p);
                c.length = GetU32(p + 4);
                c.crc = static_cast<u16>((p[8] << 8) | p[9]);
            }
            verifyCount++;
            if (!neverVerify && verifyCount > ignoreVerify) answer = "Verified";
        } else if (c.method == "Reboot") {
            if (n != 0) wellFormed = false;
            rebootCount++;
        } else {
            wellFormed = false;
        }
        received.push_back(c);
        return answer;
    }
};

// One pass of the link's traffic: the client's next command (if any) goes to the
// peer and the peer's answer comes back. true when a command was sent.
inline bool Exchange(OmbrixBootloaderClient* client, BootloaderPeer* peer, u64 now) {
    ComMessage out;
    ComMessage_Initialize(&out, ComMessage_Type_NONE, 500);
    const bool sent = OmbrixBootloaderClient_NextMessage(client, &out, now) == 1;
    if (sent) {
        const std::string answer = peer->Handle(&out);
        if (!answer.empty()) {
            BoardMessage reply(answer.c_str());
            OmbrixBootloaderClient_MessageReceived(client, &reply.m, now);
        }
    }
    ComMessage_Dispose(&out);
    return sent;
}

}  // namespace bootkit
