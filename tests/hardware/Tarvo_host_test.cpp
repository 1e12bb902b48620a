// The device network against a remote device written in Python from the wire
// layouts, across a socat pair of pseudo-terminals: the controller's port at one
// end, the peer at the other.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "VanuCore/virtual/VirtualPoint.h"
#include "tests/hardware/TarvoFixture.h"
#include "tests/support/SocatLine.h"

namespace {

const std::string kPeer = std::string(VANU_SOURCE_DIR) + "/tests/peers/tarvo_peer.py";

u64 RealMS() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

}  // namespace

class TarvoHostTest : public TarvoTest {
protected:
    void SetUp() override {
        TarvoTest::SetUp();
        line_.device = "ttyTarvo";
        line_.peer = "ttyTarvoPeer";
        ASSERT_TRUE(line_.Start());
    }
    void TearDown() override {
        if (peer_ > 0) {
            kill(peer_, SIGKILL);
            waitpid(peer_, nullptr, 0);
        }
        TarvoTest::TearDown();
        line_.Stop();
    }
    pid_t Launch(const std::vector<std::string>& args) {
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = open("peer.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>("python3"));
            argv.push_back(const_cast<char*>(kPeer.c_str()));
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp("python3", argv.data());
            _exit(127);
        }
        return pid;
    }
    // Runs the network's turns on the manual clock, moved by the real time that passes,
    // until the peer ends (at most 30 s); its exit status.
    int RunUntilPeerEnds() {
        const u64 start = RealMS();
        u64 last = start;
        int status = -1;
        while (RealMS() - start < 30000) {
            const u64 now = RealMS();
            Turn(now - last);
            last = now;
            const pid_t done = waitpid(peer_, &status, WNOHANG);
            if (done == peer_) {
                peer_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(1000);
        }
        return -2;
    }
    SocatLine line_;
    pid_t peer_ = -1;
};

TEST_F(TarvoHostTest, PeerExchangesPeripheralsHeartbeatsAndBindsOverTheLine) {
    Seed("device.json", File(RemoteText(1)));
    Start("ttyTarvo");
    Tarvo_ListenForDevices(net_, 600000);
    const std::string binder = RemoteText(0x42);
    peer_ = Launch({"ttyTarvoPeer", RemoteText(1), PeripheralText(1), PeripheralText(2, false), binder,
                    RemoteText(7)});
    const int rc = RunUntilPeerEnds();
    const std::string out = ReadWholeFile("peer.out");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("\"heartbeat\": true"), std::string::npos) << out;
    for (int i = 0; i < 3; i++) Turn(10);

    TarvoDevice* d = Device(1);
    ASSERT_NE(d, nullptr);
    TarvoPeripheral* writable = Peripheral(d, PeripheralText(1));
    ASSERT_NE(writable, nullptr);
    EXPECT_EQ(Text(writable->local), "BOOL(True)");
    ASSERT_NE(writable->point, nullptr);
    EXPECT_STREQ(writable->point->name, "Output");
    TarvoPeripheral* readonly = Peripheral(d, PeripheralText(2, false));
    ASSERT_NE(readonly, nullptr);
    ASSERT_NE(readonly->point, nullptr);
    EXPECT_EQ(readonly->point->direction, 1u);
    EXPECT_EQ(Text(readonly->point->current), "BOOL(True)");
    EXPECT_EQ(d->peripherals.count, 2);  // neither the spoofed nor the malformed one
    EXPECT_EQ(d->lastRemoteHeartbeat != 0, true);

    ComID bound;
    ASSERT_EQ(ComID_Parse(binder.c_str(), &bound), 1);
    TarvoDevice* b = Tarvo_GetDevice(net_, &bound);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Text(b->bind.channel), "UI8(2)");
    EXPECT_TRUE(Exists("Tarvo/" + binder + ".json"));
    // The device file of the first device holds both peripherals in registration order.
    EXPECT_EQ(FilePeripheralIds("Tarvo/device.json"), PeripheralText(1) + "," + PeripheralText(2, false) + ",");
}
