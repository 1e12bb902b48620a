// The serial device network on the manual clock: the point model with its model
// "test", a worker for the network's task, device files seeded from texts, and
// messages whose bodies are built from the wire layout (version, the 16-byte
// packed identity, 1, 1, then two values as a type byte and the payload).
#pragma once
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "VanuCore/com/ComMessage.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/hardware/Tarvo.h"
#include "VanuCore/hardware/TarvoPeripheral.h"
#include "tests/support/TestSupport.h"
#include "tests/virtual/VirtualFixtures.h"

using Bytes = std::vector<u8>;

// A remote device: type 1, value type 0, no flags, MAC 00:11:22:33:44:xx.
inline std::string RemoteText(int n) {
    char text[64];
    snprintf(text, sizeof(text), "a1b2c3d4-0001-0100-0000-0011223344%02x", n & 0xFF);
    return text;
}
// A BOOL peripheral; flags 01 writable (point direction 0), 02 readable only (direction 1).
inline std::string PeripheralText(int n, bool writable = true) {
    char text[64];
    snprintf(text, sizeof(text), "a1b2c3d4-%04x-0109-00%02x-001122334455", n & 0xFFFF, writable ? 1 : 2);
    return text;
}

inline Bytes BoolValue(int v) { return {9, static_cast<u8>(v)}; }
inline Bytes NoneValue() { return {0}; }
inline Bytes StringValue(const std::string& s) {
    // Sized first: GCC 12 misreads growth from a one-byte vector as an overflow.
    Bytes b(s.size() + 2, 0);
    b[0] = 12;
    std::copy(s.begin(), s.end(), b.begin() + 1);
    return b;
}

inline Bytes PeripheralBody(const std::string& id, const Bytes& local, const Bytes& remote) {
    Bytes b = {1};
    const std::vector<u8> packed = FromHex(id);
    b.insert(b.end(), packed.begin(), packed.end());
    b.push_back(1);
    b.push_back(1);
    b.insert(b.end(), local.begin(), local.end());
    b.insert(b.end(), remote.begin(), remote.end());
    return b;
}

// One decoded "Peripheral" the network queued: identity and the two value texts.
struct SentPeripheral {
    std::string id;
    std::string local;
    std::string remote;
};

class TarvoTest : public VirtualTest {
protected:
    void SetUp() override {
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        VirtualTest::SetUp();
        mkdir("Tarvo", 0755);
    }
    void TearDown() override {
        Tarvo_DisposePtr(&net_);
        VirtualTest::TearDown();
        StateMachineWorker_Dispose();
    }
    static std::string File(const std::string& remote, const std::string& peripherals = "[]",
                            const char* function = "STRING(test)") {
        return std::string("{\"version\":1,\"type\":\"master\",\"function\":\"") + function +
               "\",\"channel\":\"UI8(1)\",\"power\":1,\"remote\":\"UUID(" + remote + ")\",\"peripherals\":" +
               peripherals + "}";
    }
    static std::string Entry(const std::string& id, const char* local = "BOOL(False)", const char* remote = "BOOL(False)") {
        return "{\"id\":\"" + id + "\",\"local\":\"" + local + "\",\"remote\":\"" + remote + "\"}";
    }
    void Seed(const std::string& name, const std::string& content) {
        ASSERT_TRUE(WriteWholeFile("Tarvo/" + name, content));
    }
    void Start(const char* port = "/nonexistent/ttyTarvo") {
        ASSERT_EQ(Tarvo_InitializePtr(&net_, "Tarvo", port), 0);
    }
    TarvoDevice* Device(int n) {
        ComID id;
        EXPECT_EQ(ComID_Parse(RemoteText(n).c_str(), &id), 1);
        return Tarvo_GetDevice(net_, &id);
    }
    TarvoPeripheral* Peripheral(TarvoDevice* device, const std::string& text) {
        ComID id;
        EXPECT_EQ(ComID_Parse(text.c_str(), &id), 1);
        return TarvoDevice_GetPeripheral(device, &id);
    }
    // A received message on the device's session, from src ("UUID(...)" text).
    int Deliver(TarvoDevice* device, const std::string& src, const Bytes& body, const char* method = "Peripheral",
                u32 type = ComMessage_Type_UnAck) {
        ComMessage m;
        ComMessage_Initialize(&m, type, 512);
        ComValue_Parse(src.c_str(), &m.src);
        ComValue_SetString(&m.method, method, 0);
        ComValue_Parse("UI16(7)", &m.id);
        if (!body.empty()) Buffer_AddBuffer(&m.buffer, body.data(), static_cast<u32>(body.size()));
        const int rc = TarvoDevice_MessageReceived(device, &m, Now());
        ComMessage_Dispose(&m);
        return rc;
    }
    int DeliverFromRemote(int n, const Bytes& body) {
        return Deliver(Device(n), "UUID(" + RemoteText(n) + ")", body);
    }
    // One turn of the network's task at now + ms on both clocks.
    void Turn(u64 ms = 0) {
        clock_.monotonicMS += ms;
        clock_.realtimeMS += ms;
        Tarvo_Work(net_, clock_.monotonicMS);
    }
    // The queued messages with this method, taken off the queue.
    std::vector<ComMessage*> Take(const char* method) {
        std::vector<ComMessage*> found;
        for (LinkedListNode* n = net_->transport.queue.head; n != nullptr; n = n->next) {
            auto* m = static_cast<ComMessage*>(n->item);
            if (m->state == ComMessage_State_REMOVE) continue;
            if (m->method.type == ComValue_Type_STRING && std::string(m->method.value.string) == method)
                found.push_back(m);
        }
        return found;
    }
    std::vector<SentPeripheral> TakePeripherals() {
        std::vector<SentPeripheral> out;
        for (ComMessage* m : Take("Peripheral")) {
            Buffer b = m->buffer;
            b.readPtr = b.storage;
            b.unread = b.length;
            u8 version = 0, one = 0, two = 0;
            ComID id;
            ComValue l, r;
            ComValue_Clear(&l);
            ComValue_Clear(&r);
            EXPECT_EQ(Buffer_ReadUInt8(&b, &version), 0);
            EXPECT_EQ(version, 1);
            EXPECT_EQ(Buffer_ReadComID(&b, &id), 0);
            EXPECT_EQ(Buffer_ReadUInt8(&b, &one), 0);
            EXPECT_EQ(Buffer_ReadUInt8(&b, &two), 0);
            EXPECT_EQ(Buffer_ReadComValue(&b, &l), 0);
            EXPECT_EQ(Buffer_ReadComValue(&b, &r), 0);
            const std::string idText = ComID_ToString(&id);
            out.push_back({idText, ComValue_ToString(&l), ComValue_ToString(&r)});
            wComTransport_DestroyMessage(&net_->transport, m);
        }
        return out;
    }
    static bool Exists(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
    std::string FilePeripheralIds(const std::string& path) {
        json_t* file = json_load_file(path.c_str(), 0, nullptr);
        std::string ids;
        size_t i;
        json_t* e;
        json_array_foreach(json_object_get(file, "peripherals"), i, e) {
            ids += std::string(json_string_value(json_object_get(e, "id"))) + ",";
        }
        json_decref(file);
        return ids;
    }

    Tarvo* net_ = nullptr;
};
