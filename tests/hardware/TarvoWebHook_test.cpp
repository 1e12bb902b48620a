// A device of the network whose function names the web-hook model: its peripheral's
// point is served over the web-hook API, and a value put there reaches the remote.
#include <sys/stat.h>

#include <string>

#include "VanuCore/hardware/Tarvo.h"
#include "VanuCore/hardware/TarvoPeripheral.h"
#include "VanuCore/virtual/VirtualPoint.h"
#include "tests/data/WebHookFixtures.h"

namespace {

// Follows one boolean value from a web request to the message queued for a remote device. A seeded
// device file ties the peripheral to a web-hook point; a PUT changes that point, and later turns
// carry the change into the peripheral and the send queue.
constexpr char kRemote[] = "a1b2c3d4-0001-0100-0000-001122334401";
constexpr char kPeripheral[] = "a1b2c3d4-0001-0109-0001-001122334455";

}  // namespace

class TarvoWebHookTest : public WebHookTest {
protected:
    void TearDown() override {
        // The network goes first, while what the base fixture set up still stands.
        Tarvo_DisposePtr(&net_);
        WebHookTest::TearDown();
    }
    Tarvo* net_ = nullptr;
};

TEST_F(TarvoWebHookTest, PeripheralPointIsServedAndAPutValueIsSentToTheRemote) {
    ASSERT_EQ(Start(), 0);
    mkdir("Tarvo", 0755);
    ASSERT_TRUE(WriteWholeFile("Tarvo/lamp.json",
                               std::string("{\"version\":1,\"type\":\"master\",\"function\":\"STRING(webhook)\",") +
                                   "\"channel\":\"UI8(1)\",\"power\":1,\"remote\":\"UUID(" + kRemote +
                                   ")\",\"peripherals\":[{\"id\":\"" + kPeripheral +
                                   "\",\"local\":\"BOOL(True)\",\"remote\":\"BOOL(True)\"}]}"));
    // No such port exists, so messages stay in the queue, where the test can read them.
    ASSERT_EQ(Tarvo_InitializePtr(&net_, "Tarvo", "/nonexistent/ttyTarvo"), 0);
    ASSERT_EQ(net_->devices.count, 1);
    auto* device = static_cast<TarvoDevice*>(net_->devices.head->item);
    ASSERT_NE(device->virtualDevice, nullptr);
    auto* peripheral = static_cast<TarvoPeripheral*>(device->peripherals.head->item);
    ASSERT_NE(peripheral->point, nullptr);
    Turn(2);
    Tarvo_Work(net_, clock_.monotonicMS);
    const std::string path = std::string("/api/webhook/") + kRemote + "/Output";
    // Type 9 is BOOL, and direction 0 marks a point that can be written.
    EXPECT_EQ(Ask("GET " + path), "200 OK {\"name\":\"Output\",\"direction\":0,\"type\":9,\"value\":\"BOOL(True)\",\"unit\":\"\"}");
    EXPECT_EQ(Ask("PUT " + path, "{\"value\":\"BOOL(False)\"}"), "200 OK {\"value\":\"BOOL(False)\",\"result\":0}");
    Turn(2);
    clock_.monotonicMS += 1000;
    // The network's own turn runs after the clock has moved on by a second.
    Tarvo_Work(net_, clock_.monotonicMS);
    EXPECT_EQ(Text(peripheral->local), "BOOL(False)");
    int sent = 0;
    for (LinkedListNode* n = net_->transport.queue.head; n != nullptr; n = n->next) {
        auto* m = static_cast<ComMessage*>(n->item);
        if (m->state == ComMessage_State_REMOVE || m->method.type != ComValue_Type_STRING ||
            std::string(m->method.value.string) != "Peripheral")
            continue;
        // version, identity, 1, 1, then our value: BOOL false.
        ASSERT_GE(m->buffer.length, 21u);
        // One version byte, 16 of identity and two ones fill offsets 0 to 18, so the value's type
        // is at 19 and its payload at 20.
        EXPECT_EQ(m->buffer.storage[19], 9);
        EXPECT_EQ(m->buffer.storage[20], 0);
        sent++;
    }
    // One message only: the change is queued once, and loading the file left none of its own.
    EXPECT_EQ(sent, 1);
}
