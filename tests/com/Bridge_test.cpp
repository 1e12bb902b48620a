/*
 * Drives a message bus and two link interfaces on it, cloud_ and other_, under a clock that stands
 * still at a set time. A message goes in through one link or through the bus's own transport, and
 * the tests then look at the queue of the other links and pull copies out of it. Return codes,
 * queue counts, captured log text and message fields together show what was forwarded, dropped or
 * replaced. The last part covers the global handler that keeps buses by name and needs the state
 * machine worker running first.
 */
#include "VanuCore/com/Bridge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "VanuCore/com/BridgeHandler.h"
#include "VanuCore/com/BridgeInterface.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComTransport.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"

namespace {

// Records a failed parse without stopping the test, because a gtest ASSERT cannot be used in a
// function that returns a value.
ComValue V(const char* text) {
    ComValue v;
    ComValue_Clear(&v);
    EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
    return v;
}

constexpr char kNet[] = "UUID(506e99e1-aea1-4ad0-bc63-3a938a01d1ea)";
constexpr char kDevA[] = "UUID(0a5c7e1b-2d34-4f61-9e8a-7b1c3d5e9f20)";
constexpr char kDevB[] = "UUID(6b2d8f3c-4e15-4a72-8f9b-1c2d3e4f5a6b)";

// A received message as the network layer hands it up: its body attached to
// caller memory, the read position after a (pretend) network header.
struct Received {
    // Header and payload together must fit the 600 bytes of storage. With "HEADER" and "the body"
    // the read position ends at 6 and 8 bytes stay unread, so code that copies from the start of
    // the buffer would be caught.
    Received(const std::string& header, const std::string& payload) {
        ComMessage_Clear(&m);
        Buffer_Set(&m.buffer, storage, sizeof(storage));
        Buffer_AddBuffer(&m.buffer, header.data(), static_cast<u32>(header.size()));
        Buffer_AddBuffer(&m.buffer, payload.data(), static_cast<u32>(payload.size()));
        Buffer_ForwardRead(&m.buffer, static_cast<u32>(header.size()));
        m.type = ComMessage_Type_UnAck;
    }
    u8 storage[600];
    // Its buffer points into storage above, so a copy of this struct would still refer to the
    // first one's bytes.
    ComMessage m;
};

// Lies below the 500 that a bus answers by itself, so a change to 480 can only come from this
// callback.
int LowerSize480(void*, ComMessage*) { return 480; }

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock is set and installed before the bus exists, so nothing created below sees the
        // real time.
        clock_.monotonicMS = 1000;
        clock_.realtimeMS = 1700000000000ull;
        SystemClock_UseManual(&clock_);
        ASSERT_EQ(Bridge_InitializePtr(nullptr, &bus_), 0);
        ASSERT_EQ(Bridge_CreateInterface(bus_, "Cloud", 0, &cloud_), 0);
        ASSERT_EQ(Bridge_CreateInterface(bus_, "Other", 0, &other_), 0);
    }
    void TearDown() override {
        // Interfaces go before the bus because destroying them still needs it.
        Bridge_DestroyInterface(bus_, &cloud_);
        Bridge_DestroyInterface(bus_, &other_);
        Bridge_DisposePtr(&bus_);
        // The manual clock is a member of this fixture, so its use has to end before the fixture
        // goes away.
        SystemClock_SetSource(nullptr);
    }
    // Takes one copy from a link interface; its unread body as text.
    bool Pull(BridgeInterface* i, ComMessage* out, std::string* body = nullptr) {
        if (BridgeInterface_NextMessage(i, out, clock_.monotonicMS) != 1) return false;
        // Reads without moving the read position, so a test can still take values from the buffer
        // afterwards.
        if (body != nullptr) body->assign(reinterpret_cast<char*>(out->buffer.readPtr), out->buffer.unread);
        return true;
    }
    SystemClockManual clock_{};
    Bridge* bus_ = nullptr;
    BridgeInterface* cloud_ = nullptr;
    BridgeInterface* other_ = nullptr;
};

TEST_F(BridgeTest, BusStartsWithItsLocalInterfaceAndTransport) {
    ASSERT_NE(bus_->busInterface, nullptr);
    EXPECT_EQ(bus_->interfaces.head->item, bus_->busInterface);
    EXPECT_EQ(bus_->busInterface->local, 1);
    EXPECT_STREQ(bus_->busInterface->name, "BUS");
    ComValue mainBus = V("STRING(MainBus)");
    EXPECT_EQ(ComValue_Compare(&bus_->name, &mainBus), 0u);
    ASSERT_NE(bus_->transport, nullptr);
    // This context lets a size query on the transport reach the bus and its interfaces.
    EXPECT_EQ(bus_->transport->lower.context, bus_);
    EXPECT_EQ(cloud_->queueLimit, 512);
    EXPECT_EQ(cloud_->enabled, 1);
}

TEST_F(BridgeTest, HopsOfFourOrMoreAreDropped) {
    struct Case {
        u8 hops;
        int result;
        // The limit lies between 3 and 4. 255 is the largest u8 and would slip through as -1 if
        // hops were ever compared as a signed byte.
        int queued;
    } cases[] = {{0, 1, 1}, {3, 1, 1}, {4, 0, 0}, {5, 0, 0}, {255, 0, 0}};
    for (const Case& c : cases) {
        Received r("HDR", "payload");
        r.m.network = V(kNet);
        r.m.hops = c.hops;
        testing::internal::CaptureStdout();
        EXPECT_EQ(BridgeInterface_MessageReceived(cloud_, &r.m, 1000), c.result) << int(c.hops);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(log.find("message ignored! Hops") != std::string::npos, c.result == 0) << log;
        EXPECT_EQ(other_->queue.count, c.queued) << int(c.hops);
        EXPECT_EQ(cloud_->queue.count, 0) << "never back to where it came from";
        // Emptied each round, so the count belongs to one case and does not add up.
        BridgeInterface_ClearQueue(other_);
    }
}

TEST_F(BridgeTest, OnlyMessagesWithNetworkOrDestinationAreForwarded) {
    struct Case {
        const char* network;
        const char* dst;
        // With a single other link, the result is also the number of copies expected in its queue.
        int result;
    } cases[] = {{kNet, nullptr, 1}, {nullptr, kDevA, 1}, {kNet, kDevA, 1}, {nullptr, nullptr, 0}};
    for (const Case& c : cases) {
        Received r("HDR", "abc");
        if (c.network != nullptr) r.m.network = V(c.network);
        if (c.dst != nullptr) r.m.dst = V(c.dst);
        EXPECT_EQ(Bridge_MessageReceived(bus_, cloud_, &r.m, 1000), c.result);
        EXPECT_EQ(other_->queue.count, c.result);
        BridgeInterface_ClearQueue(other_);
    }
}

TEST_F(BridgeTest, CopyCarriesHeaderAndUnreadBodyAndRestoresTheReadPosition) {
    Received r("HEADER", "the body");
    r.m.network = V(kNet);
    r.m.dst = V(kDevB);
    r.m.src = V(kDevA);
    r.m.function = V("STRING(Core)");
    r.m.hops = 2;
    r.m.cryptography.AES_Encrypted = 1;
    ASSERT_EQ(Bridge_MessageReceived(bus_, cloud_, &r.m, 1000), 1);
    EXPECT_EQ(Buffer_GetReadAddress(&r.m.buffer), 6) << "read position put back after each interface";
    ComMessage out;
    ComMessage_Initialize(&out, ComMessage_Type_NONE, -1);
    std::string body;
    ASSERT_TRUE(Pull(other_, &out, &body));
    EXPECT_EQ(body, "the body");
    EXPECT_EQ(out.type, static_cast<u32>(ComMessage_Type_UnAck));
    EXPECT_EQ(out.hops, 2);
    EXPECT_EQ(out.cryptography.AES_Encrypted, 1);
    EXPECT_EQ(ComValue_Compare(&out.dst, &r.m.dst), 0u);
    EXPECT_EQ(ComValue_Compare(&out.function, &r.m.function), 0u);
    // A second pull finds nothing, so exactly one copy was queued.
    EXPECT_FALSE(Pull(other_, &out));
    ComMessage_Dispose(&out);
}

TEST_F(BridgeTest, FullQueueIsEmptiedAndTheNewestSurvives) {
    // Fills the queue exactly to its limit. The check runs before adding, so message 512 still
    // sees 511 and fits, while the next one sees 512 >= 512, clears all of them and is left as the
    // only entry.
    for (int i = 0; i < 512; i++) {
        Received r("", "x");
        r.m.network = V(kNet);
        BridgeInterface_QueueMessage(other_, &r.m, 1000);
    }
    ASSERT_EQ(other_->queue.count, 512);
    Received last("", "newest");
    last.m.network = V(kNet);
    testing::internal::CaptureStdout();
    EXPECT_EQ(BridgeInterface_QueueMessage(other_, &last.m, 1000), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Queue buffer full! (512 >= 512)"), std::string::npos);
    ASSERT_EQ(other_->queue.count, 1);
    ComMessage out;
    ComMessage_Initialize(&out, ComMessage_Type_NONE, -1);
    std::string body;
    ASSERT_TRUE(Pull(other_, &out, &body));
    EXPECT_EQ(body, "newest");
    ComMessage_Dispose(&out);
}

TEST_F(BridgeTest, DisabledInterfaceTakesAndGivesNothing) {
    Received r("", "x");
    r.m.network = V(kNet);
    // Queued while still enabled: disabling keeps this entry in the queue but stops it from being
    // handed out.
    BridgeInterface_QueueMessage(other_, &r.m, 1000);
    BridgeInterface_SetEnabled(other_, 0);
    EXPECT_EQ(BridgeInterface_QueueMessage(other_, &r.m, 1000), 0);
    EXPECT_EQ(other_->queue.count, 1);
    ComMessage out;
    ComMessage_Initialize(&out, ComMessage_Type_NONE, -1);
    EXPECT_FALSE(Pull(other_, &out));
    testing::internal::CaptureStdout();
    EXPECT_EQ(BridgeInterface_MessageReceived(other_, &r.m, 1000), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Interface disabled."), std::string::npos);
    EXPECT_EQ(cloud_->queue.count, 0);
    ComMessage_Dispose(&out);
}

TEST_F(BridgeTest, MaxSizeIsTheSmallestOfAllInterfaces) {
    Bridge* lone = nullptr;
    // A bus without links gives the default of 500, the same as one whose links set no limit of
    // their own.
    ASSERT_EQ(Bridge_InitializePtr(nullptr, &lone), 0);
    ComMessage m;
    ComMessage_Clear(&m);
    EXPECT_EQ(Bridge_GetMaxSize(lone, &m), 500);
    Bridge_DisposePtr(&lone);
    EXPECT_EQ(Bridge_GetMaxSize(bus_, &m), 500);
    cloud_->lower.GetMaxSize = LowerSize480;
    EXPECT_EQ(Bridge_GetMaxSize(bus_, &m), 480);
    BridgeInterface_SetEnabled(cloud_, 0);
    EXPECT_EQ(Bridge_GetMaxSize(bus_, &m), 480) << "disabled interfaces count too";
    // The transport has to report the same minimum, since it asks the bus.
    EXPECT_EQ(wComTransport_GetMaxSize(bus_->transport, &m), 480);
}

// Messages that leave the bus transport are stamped with a fresh sequence and
// forwarded to the links; one without network and destination is lost.
TEST_F(BridgeTest, MessagesFromTheBusTransportCarryFreshSequences) {
    wComDevice* device = nullptr;
    ComValue own = V(kDevA);
    ComValue net = V(kNet);
    ASSERT_EQ(wComTransport_CreateDevice(bus_->transport, &own, &net, &device), 0);
    wComDevice* lonely = nullptr;
    ComValue own2 = V(kDevB);
    // With no network here and no destination on its message, this device's message has nowhere to
    // go.
    ASSERT_EQ(wComTransport_CreateDevice(bus_->transport, &own2, nullptr, &lonely), 0);
    ComMessage* noWhere = nullptr;
    ASSERT_EQ(wComDevice_CreateMessage(lonely, ComMessage_Type_UnAck, 0, &noWhere), 0);
    // Must be sent first: it uses up sequence 0 although no link gets it, which leaves 1 and 2 for
    // the two messages below.
    ASSERT_EQ(wComDevice_SendMessage(lonely, noWhere, 1000, 1), 0);
    for (int i = 0; i < 2; i++) {
        ComMessage* m = nullptr;
        ASSERT_EQ(wComDevice_CreateMessage(device, ComMessage_Type_UnAck, 4, &m), 0);
        // Gives each body its own value, 0xA0B0C0D0 and then 0xA0B0C0D1, so the order of arrival
        // can be checked along with the sequence.
        Buffer_AddUInt32(&m->buffer, 0xA0B0C0D0u + i);
        ASSERT_EQ(wComDevice_SendMessage(device, m, 1000, 1), 0);
    }
    // Three messages are waiting, so four rounds suffice even if a round moves just one.
    for (int i = 0; i < 4; i++) Bridge_Work(bus_, 1000);
    ComMessage out;
    ComMessage_Initialize(&out, ComMessage_Type_NONE, -1);
    for (u64 expected = 0; expected < 2; expected++) {
        ASSERT_TRUE(Pull(cloud_, &out)) << expected;
        ASSERT_EQ(out.sequence.type, ComValue_Type_UI64);
        EXPECT_EQ(out.sequence.value.ui64, expected + 1) << "the lost message took sequence 0";
        u32 word = 0;
        ASSERT_EQ(Buffer_ReadUInt32(&out.buffer, &word), 0);
        EXPECT_EQ(word, 0xA0B0C0D0u + expected);
    }
    EXPECT_FALSE(Pull(cloud_, &out));
    EXPECT_EQ(other_->queue.count, 2) << "every link gets its copy";
    ComMessage_Dispose(&out);
}

TEST_F(BridgeTest, RoutesKeepTheFreshestAndShortest) {
    Received r("", "");
    r.m.network = V(kNet);
    r.m.src = V(kDevA);
    r.m.hops = 3;
    r.m.time = 100;
    r.m.sequence = V("UI64(10)");
    BridgeRoute* route = nullptr;
    EXPECT_EQ(BridgeInterface_SetRoute(cloud_, &r.m, &route), 0);
    // An older sequence loses even with fewer hops: 9 with 1 hop leaves the stored 10 with 3 hops
    // untouched, and the result is 2.
    r.m.sequence = V("UI64(9)");
    r.m.hops = 1;
    EXPECT_EQ(BridgeInterface_SetRoute(cloud_, &r.m, &route), 2);
    EXPECT_EQ(route->hops, 3);
    EXPECT_EQ(route->sequence, 10u);
    // At an equal sequence the shorter path wins, so 1 hop replaces 3 and the time moves to 200.
    r.m.sequence = V("UI64(10)");
    r.m.time = 200;
    EXPECT_EQ(BridgeInterface_SetRoute(cloud_, &r.m, &route), 1);
    EXPECT_EQ(route->hops, 1);
    EXPECT_EQ(route->time, 200u);
    Received noSrc("", "");
    noSrc.m.network = V(kNet);
    // A route is learned from the sender, so a message without a source cannot make one.
    EXPECT_EQ(BridgeInterface_SetRoute(cloud_, &noSrc.m, nullptr), -1);

    // The best interface for a destination: fewest hops, then the earliest.
    Received toA("", "");
    toA.m.network = V(kNet);
    // The destination is matched against the sources learned above.
    toA.m.dst = V(kDevA);
    BridgeInterface* best = nullptr;
    ASSERT_EQ(Bridge_GetBestInterface(bus_, &toA.m, &best), 0);
    EXPECT_EQ(best, cloud_);
    r.m.hops = 1;
    // Both links now reach the device in 1 hop, so time decides: 150 on other_ beats 200 on
    // cloud_.
    r.m.time = 150;
    EXPECT_EQ(BridgeInterface_SetRoute(other_, &r.m, nullptr), 0);
    ASSERT_EQ(Bridge_GetBestInterface(bus_, &toA.m, &best), 0);
    EXPECT_EQ(best, other_);
    toA.m.dst = V(kDevB);
    EXPECT_EQ(Bridge_GetBestInterface(bus_, &toA.m, &best), 1);
}

class BridgeHandlerTest : public ::testing::Test {
protected:
    // The handler owns a task, so the worker starts before it and is disposed after it.
    void SetUp() override { ASSERT_EQ(StateMachineWorker_Initialize(), 0); }
    void TearDown() override {
        BridgeHandler_Dispose();
        StateMachineWorker_Dispose();
    }
};

TEST_F(BridgeHandlerTest, MainBusIsMadeOnceAndFoundByName) {
    ASSERT_EQ(BridgeHandler_Initialize(), 0);
    EXPECT_EQ(BridgeHandler_Initialize(), 1);
    ASSERT_NE(g_BusHandler, nullptr);
    ASSERT_NE(g_BusHandler->mainBus, nullptr);
    ASSERT_NE(g_BusHandler->task, nullptr);
    EXPECT_STREQ(g_BusHandler->task->name.text, "BridgeHandler");
    ComValue name = V("STRING(MainBus)");
    Bridge* found = nullptr;
    // Here 1 means the bus already existed and 0 that it was made, whereas BridgeHandler_GetBus
    // below answers 1 for an unknown name.
    EXPECT_EQ(BridgeHandler_GetOrCreateBus(&name, &found), 1);
    EXPECT_EQ(found, g_BusHandler->mainBus);
    ComValue second = V("STRING(Second)");
    EXPECT_EQ(BridgeHandler_GetBus(&second, nullptr), 1);
    EXPECT_EQ(BridgeHandler_GetOrCreateBus(&second, &found), 0);
    EXPECT_NE(found, g_BusHandler->mainBus);
    // The main bus and "Second"; the failed lookup added nothing.
    EXPECT_EQ(BridgeHandler_GetList()->count, 2);
    EXPECT_EQ(BridgeHandler_Dispose(), 0);
    EXPECT_EQ(g_BusHandler, nullptr);
    // Disposing again is harmless, which TearDown relies on after this test.
    EXPECT_EQ(BridgeHandler_Dispose(), 0);
}

}  // namespace
