// Replay's ground: series files laid out byte by byte from the file format
// (52-byte header, groups of 8 slots with their stored and sync masks), viewer
// requests and frames in raw bytes built and read from the message layouts, and
// the controller's stack alone for the fuzz target and the benchmark.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "VanuCore/Libs/CRC.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/uuid.h"
#include "VanuCore/cloud/CloudClient.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComLink.h"
#include "VanuCore/com/wComNetwork.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/com/wComTransport.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/values/ComValue.h"

// A series file from the layout: type code, bit size B of the type, slots with
// their raw big-endian value bytes (BOOL: one byte 0 or 1), and the number of groups.
struct SeriesFile {
    std::string id;  // lower-case UUID text
    u64 start = 0;
    u64 interval = 60000;
    u8 type = ComValue_Type_FLOAT;
    u32 bits = 32;
    std::string unit = "kWh";
    u64 groups = 2;
    std::map<u64, std::vector<u8>> slots;

    static void PutU64(std::vector<u8>& out, size_t at, u64 v) {
        for (int i = 0; i < 8; i++) out[at + i] = static_cast<u8>(v >> (56 - 8 * i));
    }
    std::vector<u8> Header() const {
        uuid u;
        uuid_Parse(&u, id.c_str());
        std::vector<u8> h(52, 0);
        h[0] = 2;
        memcpy(&h[1], u.bytes, 16);
        PutU64(h, 17, start);
        PutU64(h, 25, start + 8 * interval * groups);
        PutU64(h, 33, interval);
        h[41] = type;
        memcpy(&h[42], unit.data(), unit.size() < 8 ? unit.size() : 8);
        const u16 crc = crc16(0xFFFF, &h[1], 49);
        h[50] = static_cast<u8>(crc >> 8);
        h[51] = static_cast<u8>(crc);
        return h;
    }
    u64 GroupSize() const { return bits + 2; }
    // Writes TS/<id>.ts: the header, then the slots given; the rest of the groups
    // stay zero (a file with a hole reads as zeros: empty slots).
    bool Write() const {
        std::filesystem::create_directory("TS");
        const std::string path = "TS/" + id + ".ts";
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        bool ok = Put(fd, 0, Header());
        for (const auto& [n, bytes] : slots) {
            const u64 group = 52 + (n / 8) * GroupSize();
            const u8 bit = static_cast<u8>(1u << (n % 8));
            std::vector<u8> masks(2, 0);
            pread(fd, masks.data(), 2, static_cast<off_t>(group + bits));
            masks[0] |= bit;
            if (type == ComValue_Type_BOOL) {
                std::vector<u8> shared(1, 0);
                pread(fd, shared.data(), 1, static_cast<off_t>(group));
                if (!bytes.empty() && bytes[0] != 0) shared[0] |= bit;
                ok = ok && Put(fd, group, shared);
            } else {
                ok = ok && Put(fd, group + (n % 8) * (bits / 8), bytes);
            }
            ok = ok && Put(fd, group + bits, masks);
        }
        ok = ok && ftruncate(fd, static_cast<off_t>(52 + groups * GroupSize())) == 0;
        close(fd);
        return ok;
    }
    static bool Put(int fd, u64 at, const std::vector<u8>& bytes) {
        return pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(bytes.size());
    }
    static std::vector<u8> Float(float f) {
        u32 bitsOf = 0;
        memcpy(&bitsOf, &f, 4);
        return {static_cast<u8>(bitsOf >> 24), static_cast<u8>(bitsOf >> 16), static_cast<u8>(bitsOf >> 8),
                static_cast<u8>(bitsOf)};
    }
};

// Big-endian reading of what a viewer gets.
struct WireReader {
    const std::vector<u8>& b;
    size_t at = 0;
    bool Has(size_t n) const { return at + n <= b.size(); }
    u8 U8() { return Has(1) ? b[at++] : 0; }
    u64 U64() {
        u64 v = 0;
        for (int i = 0; i < 8 && Has(1); i++) v = (v << 8) | b[at++];
        return v;
    }
    float Float() {
        u32 v = 0;
        for (int i = 0; i < 4 && Has(1); i++) v = (v << 8) | b[at++];
        float f;
        memcpy(&f, &v, 4);
        return f;
    }
    std::string Text() {
        std::string s;
        while (Has(1) && b[at] != 0) s.push_back(static_cast<char>(b[at++]));
        at++;
        return s;
    }
};

inline void PutU64(std::vector<u8>& out, u64 v) {
    for (int i = 0; i < 8; i++) out.push_back(static_cast<u8>(v >> (56 - 8 * i)));
}
inline std::vector<u8> UuidBytes(const std::string& text) {
    uuid u;
    uuid_Parse(&u, text.c_str());
    return std::vector<u8>(u.bytes, u.bytes + 16);
}
// "load": u8 1, the series UUID.
inline std::vector<u8> LoadBody(const std::string& id, u8 version = 1) {
    std::vector<u8> b{version};
    const auto u = UuidBytes(id);
    b.insert(b.end(), u.begin(), u.end());
    return b;
}
// "SetFrame": u8 1, the series UUID, u64 start, u64 end.
inline std::vector<u8> FrameBody(const std::string& id, u64 start, u64 end, u8 version = 1) {
    std::vector<u8> b = LoadBody(id, version);
    PutU64(b, start);
    PutU64(b, end);
    return b;
}

// The controller's transport, network layer and device with its Core session set
// as the program's (g_VanuCore.coreSession): replay spawns its sessions there. What
// it sends is taken below the network layer and dropped.
struct ReplayControllerStack {
    wComTransport transport{};
    wComNetwork network{};
    wComDevice* device = nullptr;
    wComSession* core = nullptr;
    CloudClientSession holder{};

    bool Start() {
        wComTransport_Initialize(&transport);
        wComNetwork_Initialize(&network);
        network.funcOut.context = &transport;
        network.funcOut.NextMessage = wComTransport_NextMessage;
        network.funcOut.MessageReceived = wComTransport_MessageReceived;
        transport.lower.context = &network;
        transport.lower.GetMaxSize = wComNetwork_GetMaxSize;
        ComValue own, net, function;
        ComValue_Clear(&own);
        ComValue_Clear(&net);
        ComValue_Clear(&function);
        ComValue_Parse("UUID(6b2d8f3c-4e15-4a72-8f9b-1c2d3e4f5a6b)", &own);
        ComValue_Parse("UUID(506e99e1-aea1-4ad0-bc63-3a938a01d1ea)", &net);
        ComValue_Parse("STRING(Core)", &function);
        if (wComTransport_CreateDevice(&transport, &own, &net, &device) != 0) return false;
        if (wComDevice_CreateSession(device, nullptr, &function, nullptr, nullptr, &core) != 0) return false;
        holder = CloudClientSession{1, nullptr, core};
        g_VanuCore.coreSession = &holder;
        return true;
    }
    void Drain(u64 nowMS) {
        wComTransport_Work(&transport, nowMS);
        for (int i = 0; i < 1024; i++) {
            u8 frame[wComFrame_MaxSize];
            ComMessage out;
            ComMessage_Initialize(&out, ComMessage_Type_NONE, 0);
            Buffer_Set(&out.buffer, frame, sizeof frame);
            if (wComNetwork_NextMessage(&network, &out, nowMS) != 1) break;
        }
    }
    void Stop() {
        g_VanuCore.coreSession = nullptr;
        if (core != nullptr) wComDevice_DestroySession(device, core);
        core = nullptr;
        wComTransport_Dispose(&transport);
        wComNetwork_Dispose(&network);
    }
};
