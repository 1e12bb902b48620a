// The board link in memory: a Hardware over a storage image, without a serial
// line. The test plays the other side by handing messages built from the board
// protocol's layouts to the link's transport and by pulling what the link sends.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComTransport.h"
#include "VanuCore/hardware/HWFS.h"
#include "VanuCore/hardware/Hardware.h"
#include "tests/hardware/HWFSFiles.h"
#include "tests/hardware/HardwareImage.h"
#include "tests/virtual/VirtualFixtures.h"

namespace board_test {

inline void AddU16(Bytes& b, u16 v) {
    b.push_back(static_cast<u8>(v >> 8));
    b.push_back(static_cast<u8>(v));
}
inline void AddU32(Bytes& b, u32 v) {
    for (int i = 3; i >= 0; i--) b.push_back(static_cast<u8>(v >> (8 * i)));
}
inline void AddU64(Bytes& b, u64 v) {
    for (int i = 7; i >= 0; i--) b.push_back(static_cast<u8>(v >> (8 * i)));
}
inline u64 ReadU64(const u8* p) {
    u64 v = 0;
    for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
    return v;
}

// The "Device" body: version 4, SaveTime, Peripherals, FW Target, 17 release bytes.
inline Bytes Settings(u64 saveTime, u16 peripherals, u32 target, const std::string& release, u8 version = 4) {
    Bytes b{version};
    AddU64(b, saveTime);
    AddU16(b, peripherals);
    AddU32(b, target);
    Bytes r(17, 0);
    for (size_t i = 0; i < release.size() && i < 17; i++) r[i] = static_cast<u8>(release[i]);
    b.insert(b.end(), r.begin(), r.end());
    return b;
}

// A stored peripheral record (version 2): SaveTime, type, channel, direction, spare, name.
inline Bytes PioRecord(u64 saveTime, u8 type, u8 channel, u8 direction, const std::string& name,
                       const Bytes& typePart = {}) {
    Bytes b{2};
    AddU64(b, saveTime);
    b.insert(b.end(), {type, channel, direction, 0});
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    b.insert(b.end(), typePart.begin(), typePart.end());
    return b;
}

// The type part of a stored record: version 1, then zeros to the type's length
// (digital 34 bytes with the mode, analogue input 14 with the measurement type,
// analogue output 13, RGB 1, clock 3).
inline Bytes TypePart(u8 type, u8 second = 0) {
    size_t n = 0;
    switch (type) {
        case 2: case 3: n = 34; break;
        case 5: n = 14; break;
        case 6: n = 13; break;
        case 9: n = 1; break;
        case 10: n = 3; break;
        default: return {};
    }
    Bytes b(n, 0);
    b[0] = 1;
    if (n > 1) b[1] = second;
    return b;
}

// Value push bodies: u16 index, then the value's wire form (type byte, value).
inline Bytes PushBool(u16 index, u8 v) { Bytes b; AddU16(b, index); b.insert(b.end(), {9, v}); return b; }
inline Bytes PushU64(u16 index, u64 v) { Bytes b; AddU16(b, index); b.push_back(4); AddU64(b, v); return b; }
inline Bytes PushFloatBits(u16 index, u32 bits) { Bytes b; AddU16(b, index); b.push_back(10); AddU32(b, bits); return b; }
inline Bytes PushDouble(u16 index, double v) {
    u64 bits = 0;
    memcpy(&bits, &v, sizeof(bits));
    Bytes b;
    AddU16(b, index);
    b.push_back(11);
    AddU64(b, bits);
    return b;
}

struct Sent {
    u32 type;
    std::string method;
    std::string function;
    ComValue id;
    ComValue src;
    Bytes body;
};

class BoardTest : public VirtualTest {
protected:
    void SetUp() override {
        VirtualTest::SetUp();
        image_ = Image::Formatted();
        Mount();
    }
    void TearDown() override {
        Hardware_DisposePtr(&hw_);
        g_Hardware = nullptr;
        HWFS_Dispose(&fs_);
        VirtualTest::TearDown();
    }
    void Mount() {
        store_ = {&image_};
        HardwareMemory_Initialize(&memory_, &store_, 32768, MemoryStore::Read, MemoryStore::Write);
        ASSERT_EQ(HWFS_Initialize(&fs_, &memory_), 0);
    }
    void Open(i32 role = HardwareRole_Master) {
        ASSERT_EQ(Hardware_InitializePtr(role, nullptr, &fs_, &hw_), 0);
        g_Hardware = hw_;
        Hardware_Work(hw_, clock_.monotonicMS);  // the first pass starts the sync timer
    }
    Bytes FileBytes(const char* path) { return HWFSFiles_Read(&fs_, path); }
    void WriteFile(const char* path, const Bytes& b) { HWFSFiles_Write(&fs_, path, b); }
    // Moves both clocks and runs the link's pass every step.
    void Step(u64 ms, u64 step = 10) {
        for (u64 t = 0; t < ms; t += step) {
            clock_.monotonicMS += step;
            clock_.realtimeMS += step;
            Hardware_Work(hw_, clock_.monotonicMS);
        }
    }
    // What the link hands to the line in calls asks of the network layer (each ask
    // looks at one peripheral for a push, so a round over n needs about 2n asks).
    std::vector<Sent> Pull(int calls = 80) {
        std::vector<Sent> out;
        for (int i = 0; i < calls; i++) {
            u8 storage[600];
            ComMessage m;
            ComMessage_Clear(&m);
            Buffer_Set(&m.buffer, storage, sizeof(storage));
            if (wComTransport_NextMessage(&hw_->transport, &m, clock_.monotonicMS) != 1) continue;
            Sent s{m.type, "", "", m.id, m.src, {}};
            if (m.method.type == ComValue_Type_STRING) s.method = m.method.value.string;
            if (m.function.type == ComValue_Type_STRING) s.function = m.function.value.string;
            s.body.assign(m.buffer.storage, m.buffer.storage + m.buffer.length);
            out.push_back(s);
        }
        return out;
    }
    // The messages of one type, and of one method when it is given.
    static std::vector<Sent> Only(const std::vector<Sent>& all, u32 type, const char* method = nullptr) {
        std::vector<Sent> r;
        for (const Sent& s : all)
            if (s.type == type && (method == nullptr || s.method == method)) r.push_back(s);
        return r;
    }
    // A message from the board side; answers carry the id of what they answer.
    int Deliver(u32 type, const char* method, const Bytes& body, const ComValue* answers = nullptr,
                const char* function = nullptr) {
        ComMessage m;
        ComMessage_Initialize(&m, type, -1);
        m.proto = ComMessage_ProtoType_WCOM;
        if (method != nullptr) ComMessage_SetMethodString(&m, method);
        if (function != nullptr) ComValue_SetString(&m.function, function, 0);
        m.id.type = ComValue_Type_UI16;
        m.id.size = 2;
        m.id.value.ui16 = answers != nullptr ? answers->value.ui16 : nextID_++;
        ComValue_Parse("UUID(0b0a0d00-0000-4000-8000-00000000b0a2)", &m.src);
        if (answers != nullptr) m.dst = hw_->device->ownID;
        if (!body.empty()) Buffer_AddBuffer(&m.buffer, body.data(), static_cast<u32>(body.size()));
        m.time = clock_.monotonicMS;
        const int rc = wComTransport_MessageReceived(&hw_->transport, &m, clock_.monotonicMS);
        ComMessage_Dispose(&m);
        return rc;
    }
    // Answers the link's pending "Device" request with a code and optional record.
    void AnswerDevice(const Sent& request, i8 code, const Bytes& record = {}) {
        Bytes body{static_cast<u8>(code)};
        body.insert(body.end(), record.begin(), record.end());
        Deliver(ComMessage_Type_Response, nullptr, body, &request.id);
    }
    // Settles the device exchange at once: the board answers the first request "No change".
    void Sync() {
        Step(1000);
        auto sent = Only(Pull(), ComMessage_Type_Request, "Device");
        ASSERT_FALSE(sent.empty());
        AnswerDevice(sent.back(), 1);
        ASSERT_EQ(hw_->synced, 1);
    }

    Image image_;
    MemoryStore store_{&image_};
    HardwareMemory memory_{};
    HWFS fs_{};
    Hardware* hw_ = nullptr;
    u16 nextID_ = 500;
};

}  // namespace board_test
