// The cloud client against a cloud peer on loopback made of the project's own
// stack. Both run on the manual clock, one worker pass per 10 ms step.
#include <gtest/gtest.h>
#include <jansson.h>
#include <poll.h>

#include <string>
#include <vector>

#include "VanuCore/Libs/MD5.h"
#include "VanuCore/cloud/CloudClient.h"
#include "VanuCore/com/BridgeHandler.h"
#include "VanuCore/com/BridgeInterface.h"
#include "VanuCore/com/DataLink.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/net/Socket.h"
#include "VanuCore/net/TCPClient.h"
#include "tests/cloud/CloudBusTest.h"
#include "tests/cloud/CloudPeer.h"
#include "tests/support/TestSupport.h"

namespace {

// json_dumps hands over a malloc'd text, so it is freed here once copied. Flags 0 give the
// one-line form that the client hashes and sends; a failed dump becomes an empty string.
std::string Dump(const json_t* v) {
    char* text = json_dumps(v, 0);
    std::string out = text != nullptr ? text : "";
    free(text);
    return out;
}

std::string MD5Hex(const std::string& text) {
    MD5Context c;
    MD5_Init(&c);
    MD5_Update(&c, text.data(), static_cast<u32>(text.size()));
    u8 d[16];
    MD5_Final(d, &c);
    return ToHex(d, 16);
}

// The peer has to start before the client, which is given the port it listens on. TearDown goes
// the other way round, and the base class then disposes the client a second time, so that call has
// to bear repeating.
class CloudClientPeerTest : public CloudBusTest {
protected:
    void SetUp() override {
        CloudBusTest::SetUp();
        ASSERT_TRUE(peer_.Start());
        ComValue own = CloudPeer::Value("UUID(a3d1e733-0001-0000-0000-0242ac110002)");
        ASSERT_EQ(CloudClient_InitializeGlobal("127.0.0.1", peer_.port, &own), 0);
    }
    void TearDown() override {
        CloudClient_DisposeGlobal();
        peer_.Stop();
        CloudBusTest::TearDown();
    }
    void Step() { loop_.Step(); }
    void Run(u64 ms) { loop_.Run(ms); }
    template <typename Done>
    bool RunUntil(u64 limitMS, Done done) {
        return loop_.RunUntil(limitMS, done);
    }
    // The heartbeats' arrival times all on the client's 10 s grid.
    void ExpectOnGrid(size_t from = 0) {
        // The grid starts one second after the first worker pass and repeats every 10000 ms. With
        // firstPass at 10000, an arrival at 21030 gives 10030 and the remainder 30, which passes;
        // one at 20995 gives 9995 and fails. Up to 99 ms late is accepted, early is not.
        for (size_t i = from; i < peer_.heartbeats.size(); i++) {
            const u64 since = peer_.heartbeats[i].at - (loop_.firstPass + CloudClient_FirstHeartbeatMS);
            EXPECT_LT(since % CloudClient_HeartbeatMS, 100u) << "heartbeat " << i << " at " << peer_.heartbeats[i].at;
        }
    }

    CloudPeer peer_;
    CloudPeerLoop loop_{&clock_, &peer_};
};

TEST_F(CloudClientPeerTest, HeartbeatsOneSecondAfterTheFirstTickThenEveryTenSeconds) {
    // Slots near 1, 11, 21, 31 and 41 s fall within 42 s, hence five heartbeats over one
    // connection.
    Run(42000);
    ASSERT_EQ(peer_.heartbeats.size(), 5u);
    EXPECT_EQ(peer_.Connects(), 1);
    const u64 first = peer_.heartbeats[0].at - loop_.firstPass;
    EXPECT_GE(first, 1000u);
    EXPECT_LT(first, 1100u);
    for (size_t i = 1; i < peer_.heartbeats.size(); i++) {
        const u64 gap = peer_.heartbeats[i].at - peer_.heartbeats[i - 1].at;
        EXPECT_GE(gap, 10000u - 50) << i;
        EXPECT_LE(gap, 10000u + 50) << i;
    }
    ExpectOnGrid();
    // Before the core's first update the hash is 16 zero bytes.
    const std::vector<u8> zero(17, 0);
    std::vector<u8> expected = zero;
    expected[0] = 1;
    EXPECT_EQ(peer_.heartbeats[0].body, expected);
    EXPECT_EQ(peer_.heartbeats[0].type, ComMessage_Type_Request);
    EXPECT_TRUE(peer_.data.empty()) << "no answer asked for the data";
}

TEST_F(CloudClientPeerTest, DataGoesExactlyWhenTheAnswerAsksWithTheTextOfItsHash) {
    // About 2 KB of central data: more than one frame carries.
    json_t* central = g_CloudClient->centralData;
    for (int i = 0; Dump(central).size() < 2048; i++)
        json_object_set_new(central, ("member" + std::to_string(i)).c_str(), json_string("0123456789abcdef0123456789"));
    // The members went straight into the client's object, so its hash is stale until this call
    // recomputes it.
    ASSERT_EQ(CloudClient_CentralData_Updated(g_CloudClient), 0);
    const std::string text = Dump(central);
    // Entry i is the flag in the answer to heartbeat i, so the second and the fifth ask for data.
    // 52 s hold six heartbeats, and the sixth, past the end of the list, must bring no third
    // message.
    peer_.heartbeatFlags = {0, 1, 0, 0, 1};
    Run(52000);
    ASSERT_EQ(peer_.heartbeats.size(), 6u);
    ExpectOnGrid();
    ASSERT_EQ(peer_.data.size(), 2u);
    const u64 answers[] = {peer_.heartbeats[1].at, peer_.heartbeats[4].at};
    for (int i = 0; i < 2; i++) {
        const CloudPeer::Seen& d = peer_.data[static_cast<size_t>(i)];
        EXPECT_EQ(d.type, ComMessage_Type_Ack);
        EXPECT_GT(d.at, answers[i]);
        EXPECT_LT(d.at, answers[i] + 2000) << "sent at the tick after the answer, in segments";
        // A leading 1, the 16 hash bytes, the text and a closing zero byte: a text of 2060 bytes
        // makes a body of 2078.
        ASSERT_EQ(d.body.size(), 1 + 16 + text.size() + 1);
        EXPECT_EQ(d.body[0], 1);
        EXPECT_EQ(ToHex(d.body.data() + 1, 16), MD5Hex(text));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.body.data()) + 17, text.size()), text);
        EXPECT_EQ(d.body.back(), 0);
    }
    // The heartbeats carry the same hash.
    EXPECT_EQ(ToHex(peer_.heartbeats[2].body.data() + 1, 16), MD5Hex(text));
}

TEST_F(CloudClientPeerTest, ReconnectsAfterThePeerHangsUp) {
    Run(12000);
    ASSERT_EQ(peer_.heartbeats.size(), 2u);
    peer_.Drop();
    // The count of 2 is needed beside the connected state, or the old connection could satisfy the
    // wait.
    ASSERT_TRUE(RunUntil(20000, [&] { return peer_.Connects() == 2 && peer_.Connected(); }));
    const size_t before = peer_.heartbeats.size();
    // 11 s is longer than one heartbeat period, so a slot falls in it whenever the link came back.
    ASSERT_TRUE(RunUntil(11000, [&] { return peer_.heartbeats.size() > before; }));
    EXPECT_EQ(g_CloudClient->dataLink->state, DataLink_State_Connected);
    ExpectOnGrid();
}

TEST_F(CloudClientPeerTest, NothingOfAnOutageLeavesWhenThePeerReturns) {
    Run(12000);
    ASSERT_EQ(peer_.heartbeats.size(), 2u);
    // Kept so that the peer can return on the same port, the one the client was given.
    const u16 port = peer_.port;
    peer_.Stop();
    // A minute away: the link tries again and again, the sessions and the
    // heartbeat go on making messages that have nowhere to go.
    Run(65000);
    EXPECT_NE(g_CloudClient->dataLink->state, DataLink_State_Connected);
    EXPECT_EQ(g_CloudClient->interface->queue.count, 0);
    // Cleared so that the list holds just what arrives after the return; a leftover of the outage
    // would then break the grid check below.
    peer_.heartbeats.clear();
    ASSERT_TRUE(peer_.Start(port));
    ASSERT_TRUE(RunUntil(5000, [&] { return peer_.Connected(); }));
    const u64 back = clock_.monotonicMS;
    ASSERT_TRUE(RunUntil(11000, [&] { return !peer_.heartbeats.empty(); }));
    Run(20000);
    ASSERT_GE(peer_.heartbeats.size(), 3u);
    EXPECT_GT(peer_.heartbeats[0].at, back);
    ExpectOnGrid();  // none made during the outage came late
}

}  // namespace
