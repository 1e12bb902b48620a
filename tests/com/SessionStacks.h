// Two complete stacks (network layer, transport, device) joined in memory: a
// pump takes each frame payload one network layer builds and hands it to the
// other one's parser, as a byte link would. Time comes from a manual clock.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComNetwork.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/com/wComTransport.h"
#include "VanuCore/com/ComPrivateKey.h"
#include "VanuCore/com/ComPublicKey.h"
#include "VanuCore/com/wrap_key.h"
#include "VanuCore/core/SystemTime.h"
#include "tests/com/IdentityFiles.h"
#include "tests/com/KeyFixtures.h"

inline constexpr char kStackNet[] = "UUID(506e99e1-aea1-4ad0-bc63-3a938a01d1ea)";
inline constexpr char kStackIdA[] = "0a5c7e1b-2d34-4f61-9e8a-7b1c3d5e9f20";
inline constexpr char kStackIdB[] = "6b2d8f3c-4e15-4a72-8f9b-1c2d3e4f5a6b";

inline ComValue StackValue(const char* text) {
    ComValue v;
    ComValue_Clear(&v);
    EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
    return v;
}

inline ComValue StackUUID(const char* bare) { return StackValue(("UUID(" + std::string(bare) + ")").c_str()); }

// A fresh working folder (the key store keeps certs/ there) while entered.
struct TempWorkingFolder {
    std::string folder;
    std::string previous;
    bool Enter() {
        char pattern[] = "/tmp/vanu-session-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return false;
        folder = pattern;
        previous = std::filesystem::current_path().string();
        return chdir(folder.c_str()) == 0;
    }
    void Leave() {
        if (folder.empty()) return;
        EXPECT_EQ(chdir(previous.c_str()), 0);
        std::filesystem::remove_all(folder);
        folder.clear();
    }
};

inline void WriteSessionIdentity(const char* id, const unsigned char* der, size_t derLength) {
    WriteLockedIdentity(id, der, derLength, 0x5a);
}

// Enters a fresh working folder holding both stacks' identities with one key pair
// (every body then fits one frame): false when it cannot be entered.
inline bool EnterWithStackIdentities(TempWorkingFolder* folder) {
    if (!folder->Enter()) return false;
    WriteSessionIdentity(kStackIdA, kKeyA1024Private, sizeof kKeyA1024Private);
    WriteSessionIdentity(kStackIdB, kKeyA1024Private, sizeof kKeyA1024Private);
    return true;
}

struct TestStack {
    wComTransport transport;
    wComNetwork network;
    wComDevice* device = nullptr;
    ComValue id;

    void Start(const char* bareID) {
        wComTransport_Initialize(&transport);
        wComNetwork_Initialize(&network);
        network.funcOut.context = &transport;
        network.funcOut.NextMessage = wComTransport_NextMessage;
        network.funcOut.MessageReceived = wComTransport_MessageReceived;
        transport.lower.context = &network;
        transport.lower.GetMaxSize = wComNetwork_GetMaxSize;
        id = StackUUID(bareID);
        ComValue net = StackValue(kStackNet);
        ASSERT_EQ(wComTransport_CreateDevice(&transport, &id, &net, &device), 0);
    }
    void Stop() {
        wComTransport_Dispose(&transport);
        wComNetwork_Dispose(&network);
    }
};

// Frames seen on the way, for tests that look at what crossed the line.
struct WireFrame {
    ComMessage header;         // as parsed by the receiving network layer
    std::vector<u8> body;      // the body after the network header
};

class StackPairTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock_.monotonicMS = 5000;
        clock_.realtimeMS = 1700000000000ull;
        SystemClock_UseManual(&clock_);
        a_.Start(kStackIdA);
        b_.Start(kStackIdB);
    }
    void TearDown() override {
        a_.Stop();
        b_.Stop();
        SystemClock_SetSource(nullptr);
    }
    u64 Now() const { return clock_.monotonicMS; }

    // Moves one frame from one stack to the other: true when one went.
    bool MoveOne(TestStack& from, TestStack& to) {
        u8 frame[wComFrame_MaxSize];
        ComMessage out;
        ComMessage_Initialize(&out, ComMessage_Type_NONE, 0);
        Buffer_Set(&out.buffer, frame, sizeof(frame));
        if (wComNetwork_NextMessage(&from.network, &out, Now()) != 1) return false;
        u8 copy[wComFrame_MaxSize];
        const u32 length = out.buffer.length;
        memcpy(copy, frame, length);
        if (dropNext_ > 0) {
            dropNext_--;
            return true;
        }
        ComMessage rx;
        ComMessage_Clear(&rx);
        Buffer_Set(&rx.buffer, copy, sizeof(copy));
        Buffer_ForwardWrite(&rx.buffer, length);
        rx.time = Now();
        rx.state = ComMessage_State_RECEIVED;
        // The parser reads the header; a probe copy keeps what crossed.
        if (record_) {
            u8 probeBytes[wComFrame_MaxSize];
            memcpy(probeBytes, copy, length);
            ComMessage probe;
            ComMessage_Clear(&probe);
            Buffer_Set(&probe.buffer, probeBytes, sizeof(probeBytes));
            Buffer_ForwardWrite(&probe.buffer, length);
            wComNetwork silent;
            wComNetwork_Initialize(&silent);
            silent.funcOut.MessageReceived = [](void*, ComMessage*, u64) { return 1; };
            wComNetwork_MessageReceived(&silent, &probe, Now());
            WireFrame w;
            w.header = probe;
            w.header.buffer = Buffer{};
            w.body.assign(probe.buffer.readPtr, probe.buffer.readPtr + probe.buffer.unread);
            wire_.push_back(w);
        }
        wComNetwork_MessageReceived(&to.network, &rx, Now());
        return true;
    }
    // Runs both stacks until nothing moves (bounded).
    void Pump(int rounds = 200) {
        for (int i = 0; i < rounds; i++) {
            wComTransport_Work(&a_.transport, Now());
            wComTransport_Work(&b_.transport, Now());
            bool moved = false;
            while (MoveOne(a_, b_)) moved = true;
            while (MoveOne(b_, a_)) moved = true;
            if (!moved && i > 2) break;
        }
    }
    // Moves the clock in steps, pumping at each.
    void Advance(u64 ms, u64 step = 100) {
        for (u64 t = 0; t < ms; t += step) {
            clock_.monotonicMS += step;
            Pump(20);
        }
    }

    SystemClockManual clock_{};
    TestStack a_;
    TestStack b_;
    int dropNext_ = 0;
    bool record_ = false;
    std::vector<WireFrame> wire_;
};
