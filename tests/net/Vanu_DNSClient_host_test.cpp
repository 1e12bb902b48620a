// The resolver against a resolver socket made in the test (hand-made replies, good
// and bad) and against dnsmasq, with dig as the cross-check.
#include "VanuCore/net/Vanu_DNSClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/net/TCPClient.h"
#include "tests/net/DNSPacket.h"
#include "tests/support/TestSupport.h"

namespace {

// Replaces the worker's sleep hook so that a pass never waits in real time; the tests move a
// manual clock instead.
void NoSleep(u32) {}

// Port 0 in the zeroed address lets the kernel pick a free loopback port, which getsockname then
// reads back. The caller owns the returned descriptor; after a failed bind the result is -1 and
// port is left unwritten.
int BoundUDP(u16* port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// One received datagram: id and flags are decoded to host order, and the raw bytes are kept for
// tests that compare the exact wire layout.
struct Query {
    u16 id = 0;
    u16 flags = 0;
    std::string name;
    std::vector<u8> bytes;
};

// The worker with the resolver as its only task, on a manual clock.
class ResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The manual clock and the empty sleep go in before the worker and the resolver start, so
        // their timing follows clock_ from the first call.
        clock_ = {1700000000000ull, 5000000, 0};
        SystemClock_UseManual(&clock_);
        g_StateMachineWorker_Sleep = NoSleep;
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        server_ = BoundUDP(&port_);
        ASSERT_GE(server_, 0);
        ASSERT_EQ(Vanu_DNSClient_Initialize(Vanu_DNSClient_DefaultAddress, Vanu_DNSClient_DefaultPort), 0);
        // Moves the resolver from its default server to the test's socket. This must come before
        // the first Resolve, or that query would go to the default address and NextQuery would
        // find nothing.
        ASSERT_EQ(Vanu_DNSClient_SetServer(INADDR_LOOPBACK, port_), 0);
    }
    void TearDown() override {
        // The resolver goes first because its task belongs to the worker. The clock source is
        // detached last, since clock_ is a member of the fixture and ends with it.
        Vanu_DNSClient_Dispose();
        EXPECT_EQ(g_Vanu_DNSClient, nullptr);
        StateMachineWorker_Dispose();
        close(server_);
        SystemClock_SetSource(nullptr);
    }
    // One worker pass after moving the clock on.
    void Pass(u64 advanceMS = Vanu_DNSClient_WorkIntervalMS) {
        clock_.monotonicMS += advanceMS;
        // The worker takes the time by pointer, so it gets a copy and clock_ stays under the
        // test's control.
        u64 now = clock_.monotonicMS;
        StateMachineWorker_Work(&now);
    }
    // The next query the resolver sent, or false when none arrives in time.
    bool NextQuery(Query* q, int waitMS = 1000) {
        // This wait runs in real time whatever the manual clock says, because the datagram passes
        // through the kernel.
        pollfd p{server_, POLLIN, 0};
        if (poll(&p, 1, waitMS) != 1) return false;
        u8 buffer[2048];
        socklen_t len = sizeof(client_);
        // The sender's address is kept in client_, and that is where Reply sends. A test therefore
        // has to take a query with NextQuery before it can answer one.
        ssize_t n = recvfrom(server_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&client_), &len);
        if (n < 12) return false;
        q->bytes.assign(buffer, buffer + n);
        // DNS integers are big-endian: bytes 0x12 0x34 become 0x1234.
        q->id = static_cast<u16>(buffer[0] << 8 | buffer[1]);
        q->flags = static_cast<u16>(buffer[2] << 8 | buffer[3]);
        char text[Vanu_DNSClient_MaxName + 1];
        // The question name starts right after the 12-byte header. A datagram whose name the
        // resolver's own parser refuses counts as no query.
        if (Vanu_DNSClient_ParseName(buffer, static_cast<size_t>(n), 12, text) < 0) return false;
        q->name = text;
        return true;
    }
    // Waits 20 ms of real time for a datagram. One that does arrive is consumed, so a later
    // NextQuery will not see it.
    bool NoQuery() {
        Query q;
        return !NextQuery(&q, 20);
    }
    // Sends to the address of the last query received. Passing another socket in from keeps the
    // packet the same but changes the source port the resolver sees.
    void Reply(const DNSPacket& p, int from = -1) {
        sendto(from < 0 ? server_ : from, p.b.data(), p.b.size(), 0, reinterpret_cast<sockaddr*>(&client_),
               sizeof(client_));
    }
    // Asks for host, answers with address and ttl, and runs a pass.
    void Resolved(const std::string& host, u32 address, i32 ttl) {
        // A failed ASSERT here leaves only this helper, not the calling test, so the messages
        // carry the host to show which name went wrong.
        ASSERT_EQ(Vanu_DNSClient_Resolve(host.c_str(), nullptr), Vanu_DNSClient_Result_Pending) << host;
        Query q;
        ASSERT_TRUE(NextQuery(&q)) << host;
        DNSPacket p = DNSPacket::Reply(q.id, host);
        p.AnswerA(address, ttl).SetAnswerCount(1);
        Reply(p);
        // The reply lies unread in the resolver's socket until a worker pass picks it up, so the
        // second Resolve has to come after this.
        Pass();
        u32 got = 0;
        ASSERT_EQ(Vanu_DNSClient_Resolve(host.c_str(), &got), Vanu_DNSClient_Result_Resolved) << host;
        ASSERT_EQ(got, address);
    }
    SystemClockManual clock_{};
    int server_ = -1;
    u16 port_ = 0;
    sockaddr_in client_{};
};

TEST_F(ResolverTest, OneQueryPerNameUntilTheAnswer) {
    EXPECT_EQ(Vanu_DNSClient_Resolve("gw.vanu.test", nullptr), Vanu_DNSClient_Result_Pending);
    Query q;
    ASSERT_TRUE(NextQuery(&q));
    // Only the recursion-desired bit is set; QR, opcode and the response code are zero.
    EXPECT_EQ(q.flags, 0x0100);
    EXPECT_EQ(q.name, "gw.vanu.test");
    // Skips the ID, which differs from run to run, and the flags checked above. What is left is
    // QDCOUNT 1 and three zero counts, then 02 "gw", 04 "vanu", 04 "test", the closing 00, type 1
    // and class 1.
    EXPECT_EQ(ToHex(q.bytes.data() + 4, q.bytes.size() - 4),
              "00010000000000000267770476616e7504746573740000010001");
    // Callers poll Resolve until the address is there, so repeated calls for a name whose query is
    // out must not send a second one.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Vanu_DNSClient_Resolve("gw.vanu.test", nullptr), Vanu_DNSClient_Result_Pending);
        Pass();
    }
    EXPECT_TRUE(NoQuery());
    DNSPacket p = DNSPacket::Reply(q.id, "gw.vanu.test");
    p.AnswerA(0xC000020A, 300).SetAnswerCount(1);
    Reply(p);
    Pass();
    u32 address = 0;
    EXPECT_EQ(Vanu_DNSClient_Resolve("gw.vanu.test", &address), Vanu_DNSClient_Result_Resolved);
    EXPECT_EQ(address, 0xC000020Au);
    EXPECT_TRUE(NoQuery());
}

TEST_F(ResolverTest, QueryIdsAreRandom) {
    std::set<u16> ids;
    std::vector<u16> order;
    // No query is answered here, so each name keeps its cache slot. Twelve names stay below the
    // limit of sixteen, past which Resolve would fail.
    for (int i = 0; i < 12; ++i) {
        std::string host = "h" + std::to_string(i) + ".vanu.test";
        ASSERT_EQ(Vanu_DNSClient_Resolve(host.c_str(), nullptr), Vanu_DNSClient_Result_Pending);
        Query q;
        ASSERT_TRUE(NextQuery(&q));
        ids.insert(q.id);
        order.push_back(q.id);
    }
    EXPECT_EQ(ids.size(), 12u);
    int steps = 0;  // a counter would step by one every time
    // The cast to u16 makes the difference wrap: going from 0xFFFF to 0 also counts as a step of
    // one. A counter would give 11 steps for 12 queries, far over the limit checked below.
    for (size_t i = 1; i < order.size(); ++i) steps += static_cast<u16>(order[i] - order[i - 1]) == 1;
    EXPECT_LT(steps, 3);
    EXPECT_EQ(ids.count(1337), 0u);
}

TEST_F(ResolverTest, BadRepliesAreDroppedAndTheGoodOneStillCounts) {
    ASSERT_EQ(Vanu_DNSClient_Resolve("gw.vanu.test", nullptr), Vanu_DNSClient_Result_Pending);
    Query q;
    ASSERT_TRUE(NextQuery(&q));
    const u16 id = q.id;
    // XOR with a constant other than zero changes the value for every id, so this can never match
    // the query by chance.
    const u16 otherId = static_cast<u16>(id ^ 0x5A5A);
    // Takes the packet by value and returns the extended copy. The address differs from the good
    // reply's, so a bad answer that got through would be visible in the final check.
    auto withA = [](DNSPacket p) { return p.AnswerA(0x0BADBAD0, 300).SetAnswerCount(1); };
    DNSPacket truncated = withA(DNSPacket::Reply(id, "gw.vanu.test"));
    // Leaves one of the four address bytes while RDLENGTH still says 4.
    truncated.b.resize(truncated.b.size() - 3);
    DNSPacket loop = DNSPacket::Reply(id, "gw.vanu.test");
    // The offset where the answer's name will begin. The name is the label "a" followed by a
    // pointer to this same offset, so following it naively would never end.
    const u16 at = static_cast<u16>(loop.b.size());
    loop.U8(1).Raw("a").Pointer(at).U16(1).U16(1).U32(60).U16(4).U32(0x0BADBAD0).SetAnswerCount(1);
    DNSPacket otherQuestion = withA(DNSPacket::Reply(id, "evil.vanu.test"));
    const std::vector<std::pair<const char*, DNSPacket>> bad = {
        {"wrong ID", withA(DNSPacket::Reply(otherId, "gw.vanu.test"))},
        {"QR clear", withA(DNSPacket::Reply(id, "gw.vanu.test", 0x0100))},
        {"other question", otherQuestion},
        {"truncated", truncated},
        {"pointer loop", loop},
        {"empty", DNSPacket{}},
    };
    // All of these go against the same outstanding query. A bad packet must neither fail the item
    // nor use up its ID, or the good reply at the end would find nothing to match. The passes
    // together must also stay below the query timeout.
    for (const auto& [what, packet] : bad) {
        if (packet.b.empty()) {
            // A UDP datagram may be empty and is then received as a read of 0 bytes, which must
            // not end the query either.
            sendto(server_, "", 0, 0, reinterpret_cast<sockaddr*>(&client_), sizeof(client_));
        } else {
            Reply(packet);
        }
        Pass();
        EXPECT_EQ(Vanu_DNSClient_Resolve("gw.vanu.test", nullptr), Vanu_DNSClient_Result_Pending) << what;
    }
    // The right reply from another socket than the resolver's.
    u16 otherPort = 0;
    int other = BoundUDP(&otherPort);
    // ID, question and answer are all right; only the source port is wrong, and that alone must be
    // enough to ignore the packet.
    Reply(withA(DNSPacket::Reply(id, "gw.vanu.test")), other);
    close(other);
    Pass();
    EXPECT_EQ(Vanu_DNSClient_Resolve("gw.vanu.test", nullptr), Vanu_DNSClient_Result_Pending);

    DNSPacket good = DNSPacket::Reply(id, "gw.vanu.test");
    // The address sits behind an alias record, so the resolver has to go past the CNAME to reach
    // the A record.
    good.AnswerCNAME("real.vanu.test", 60).AnswerA(0xC000020A, 60).SetAnswerCount(2);
    Reply(good);
    Pass();
    u32 address = 0;
    EXPECT_EQ(Vanu_DNSClient_Resolve("gw.vanu.test", &address), Vanu_DNSClient_Result_Resolved);
    EXPECT_EQ(address, 0xC000020Au);
}

TEST_F(ResolverTest, ErrorRepliesFailAtOnceThenAskAgainAfterTheHold) {
    // Both values carry the response, recursion-desired and recursion-available bits; the low four
    // bits hold the code, 3 and 2.
    for (u16 flags : {u16{0x8183}, u16{0x8182}}) {  // NXDOMAIN, SERVFAIL
        SCOPED_TRACE(flags);
        TCPClient* client = nullptr;
        ASSERT_EQ(TCPClient_InitializePtr("missing.vanu.test", 80, &client), 0);
        // Connect gives 2 while the name is still being resolved and 3 once resolving has failed.
        // No socket may exist in the failed case.
        EXPECT_EQ(TCPClient_Connect(client, 0), 2);
        Query q;
        ASSERT_TRUE(NextQuery(&q));
        Reply(DNSPacket::Reply(q.id, "missing.vanu.test", flags));
        Pass();
        EXPECT_EQ(Vanu_DNSClient_Resolve("missing.vanu.test", nullptr), Vanu_DNSClient_Result_Failed);
        EXPECT_EQ(TCPClient_Connect(client, 0), 3);
        EXPECT_EQ(client->socket, nullptr);
        EXPECT_TRUE(NoQuery());
        // Held for 10 s, then freed; the next call asks again.
        Pass(Vanu_DNSClient_FailedHoldMS);
        // FindItemByHost gives 0 for a name in the cache and 1 for one that is not, so this shows
        // that the held item was really freed.
        EXPECT_EQ(Vanu_DNSClient_FindItemByHost(g_Vanu_DNSClient, "missing.vanu.test", nullptr), 1);
        EXPECT_EQ(TCPClient_Connect(client, 0), 2);
        ASSERT_TRUE(NextQuery(&q));
        // The second query is answered and its hold run out too, so that the next round starts
        // with no item for this name and sends a fresh query.
        Reply(DNSPacket::Reply(q.id, "missing.vanu.test", flags));
        Pass();
        Pass(Vanu_DNSClient_FailedHoldMS);
        TCPClient_DisposePtr(&client);
    }
}

TEST_F(ResolverTest, TTLsOfThreeAndThreeHundredSeconds) {
    // The lifetime is the TTL in milliseconds with a floor of 10 s: 3 s becomes 10000 ms, while
    // 300 s stays 300000 ms.
    struct Case {
        i32 ttl;
        u64 lifetimeMS;
    };
    for (const Case c : {Case{3, 10000}, Case{300, 300000}}) {
        const std::string host = "ttl" + std::to_string(c.ttl) + ".vanu.test";
        Resolved(host, 0xC0000201, c.ttl);
        Vanu_DNSClient_Item* item = nullptr;
        ASSERT_EQ(Vanu_DNSClient_FindItemByHost(g_Vanu_DNSClient, host.c_str(), &item), 0);
        // Counts from the item's own time stamp, so the pass made inside Resolved does not shift
        // the edge. One millisecond before the end the address is still good; at the end it has
        // expired and a new query goes out.
        clock_.monotonicMS = item->time + c.lifetimeMS - 1;
        EXPECT_EQ(Vanu_DNSClient_Resolve(host.c_str(), nullptr), Vanu_DNSClient_Result_Resolved) << c.ttl;
        EXPECT_TRUE(NoQuery());
        clock_.monotonicMS += 1;
        EXPECT_EQ(Vanu_DNSClient_Resolve(host.c_str(), nullptr), Vanu_DNSClient_Result_Pending) << c.ttl;
        Query q;
        EXPECT_TRUE(NextQuery(&q));
        EXPECT_EQ(Vanu_DNSClient_Resolve(host.c_str(), nullptr), Vanu_DNSClient_Result_Pending) << c.ttl;
        EXPECT_TRUE(NoQuery());
    }
}

TEST_F(ResolverTest, UnansweredQueriesTimeOutAndStaleAddressesAreServed) {
    // A new name without an answer: failed after 10 s, and asked again on the next call.
    ASSERT_EQ(Vanu_DNSClient_Resolve("quiet.vanu.test", nullptr), Vanu_DNSClient_Result_Pending);
    Query q;
    ASSERT_TRUE(NextQuery(&q));
    // Stops 100 ms short of the timeout, then the next pass lands exactly on it, which checks both
    // sides of the limit.
    Pass(Vanu_DNSClient_QueryTimeoutMS - 100);
    EXPECT_EQ(Vanu_DNSClient_Resolve("quiet.vanu.test", nullptr), Vanu_DNSClient_Result_Pending);
    Pass(100);
    Vanu_DNSClient_Item* item = nullptr;
    ASSERT_EQ(Vanu_DNSClient_FindItemByHost(g_Vanu_DNSClient, "quiet.vanu.test", &item), 0);
    EXPECT_EQ(item->state, Vanu_DNSClient_ItemState_Failed);
    // A timeout is not held the way an error reply is: the item is Failed, yet the next call sends
    // a new query at once.
    EXPECT_EQ(Vanu_DNSClient_Resolve("quiet.vanu.test", nullptr), Vanu_DNSClient_Result_Pending);
    EXPECT_TRUE(NextQuery(&q));

    // A known name whose refresh goes unanswered keeps its old address.
    Resolved("known.vanu.test", 0xC0000209, 60);
    Pass(60000);
    // The first refresh of an expired address reports Pending. Only after a refresh has gone wrong
    // is the old address handed out during later ones.
    ASSERT_EQ(Vanu_DNSClient_Resolve("known.vanu.test", nullptr), Vanu_DNSClient_Result_Pending);
    ASSERT_TRUE(NextQuery(&q));
    Pass(Vanu_DNSClient_QueryTimeoutMS);
    u32 address = 0;
    // The timeout puts the item back to Resolved with the old address, because a known address is
    // worth more than a failure.
    EXPECT_EQ(Vanu_DNSClient_Resolve("known.vanu.test", &address), Vanu_DNSClient_Result_Resolved);
    EXPECT_EQ(address, 0xC0000209u);
    // The 10000 ms of the timeout plus these 50000 ms make the 60000 ms of the TTL, so the item is
    // due for another refresh.
    Pass(50000);  // one TTL since the refresh was sent
    address = 0;
    EXPECT_EQ(Vanu_DNSClient_Resolve("known.vanu.test", &address), Vanu_DNSClient_Result_Stale);
    EXPECT_EQ(address, 0xC0000209u);
    ASSERT_TRUE(NextQuery(&q));
    // While that refresh is out the old address is served without asking again.
    Pass();
    EXPECT_EQ(Vanu_DNSClient_Resolve("known.vanu.test", &address), Vanu_DNSClient_Result_Stale);
    EXPECT_TRUE(NoQuery());
    DNSPacket p = DNSPacket::Reply(q.id, "known.vanu.test");
    p.AnswerA(0xC000020B, 60).SetAnswerCount(1);
    // The answer to the second refresh replaces the old address and ends the stale state, so
    // Resolve reports Resolved again.
    Reply(p);
    Pass();
    EXPECT_EQ(Vanu_DNSClient_Resolve("known.vanu.test", &address), Vanu_DNSClient_Result_Resolved);
    EXPECT_EQ(address, 0xC000020Bu);
}

TEST_F(ResolverTest, SeventeenthNameEvictsTheOldest) {
    for (int i = 0; i < Vanu_DNSClient_MaxItems; ++i) {
        // The TTL of an hour keeps every name unexpired during the test, so age alone decides the
        // eviction. The clock moves between names, which makes n0 the oldest.
        Resolved("n" + std::to_string(i) + ".vanu.test", 0x0A000000u + static_cast<u32>(i), 3600);
        Pass();
    }
    EXPECT_EQ(Vanu_DNSClient_Resolve("n16.vanu.test", nullptr), Vanu_DNSClient_Result_Pending);
    Query q;
    ASSERT_TRUE(NextQuery(&q));
    EXPECT_EQ(q.name, "n16.vanu.test");
    EXPECT_EQ(Vanu_DNSClient_FindItemByHost(g_Vanu_DNSClient, "n0.vanu.test", nullptr), 1);
    EXPECT_EQ(Vanu_DNSClient_Resolve("n1.vanu.test", nullptr), Vanu_DNSClient_Result_Resolved);
}

TEST_F(ResolverTest, SixteenOutstandingQueriesFillTheCache) {
    for (int i = 0; i < Vanu_DNSClient_MaxItems; ++i) {
        std::string host = "p" + std::to_string(i) + ".vanu.test";
        ASSERT_EQ(Vanu_DNSClient_Resolve(host.c_str(), nullptr), Vanu_DNSClient_Result_Pending);
    }
    // An item waiting for its answer is not evicted, so with all sixteen slots in that state there
    // is no room and the call fails at once.
    EXPECT_EQ(Vanu_DNSClient_Resolve("p16.vanu.test", nullptr), Vanu_DNSClient_Result_Failed);
}

TEST_F(ResolverTest, NamesTooLongForAQueryAreNeverSent) {
    const std::string label60(60, 'a');
    // Four labels of 60, four dots and 11 more characters give 240 + 4 + 11 = 255, one more than
    // the longest name that is sent. Each label is legal, so only the total length is at fault.
    const std::string host255 = label60 + "." + label60 + "." + label60 + "." + label60 + "." + std::string(11, 'e');
    const std::string wideLabel = std::string(64, 'l') + ".vanu.test";
    for (const std::string& host : {host255, wideLabel}) {
        EXPECT_EQ(Vanu_DNSClient_Resolve(host.c_str(), nullptr), Vanu_DNSClient_Result_Failed) << host.size();
        EXPECT_TRUE(NoQuery());
    }
    Pass();
    // After a pass no slot may still hold a host, so names that cannot be sent do not use up the
    // cache.
    for (const auto& item : g_Vanu_DNSClient->items) EXPECT_EQ(item.host, nullptr);
    // 254 characters with labels of 63 still go out.
    const std::string label63(63, 'b');
    // 3 * 63 + 3 dots + 62 = 254 characters.
    const std::string host254 = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'c');
    ASSERT_EQ(host254.size(), 254u);
    EXPECT_EQ(Vanu_DNSClient_Resolve(host254.c_str(), nullptr), Vanu_DNSClient_Result_Pending);
    Query q;
    ASSERT_TRUE(NextQuery(&q));
    EXPECT_EQ(q.name, host254);
}

TEST_F(ResolverTest, TaskSleepsWhenNothingIsOutstanding) {
    Resolved("gw.vanu.test", 0xC000020A, 300);
    Pass();
    // A resumeMS other than 0 means the task is parked until later. Resolve has to set it back to
    // 0 when it sends a query, or the reply would wait until the parked task came round.
    EXPECT_NE(g_Vanu_DNSClient->task->resumeMS, 0u);
    ASSERT_EQ(Vanu_DNSClient_Resolve("other.vanu.test", nullptr), Vanu_DNSClient_Result_Pending);
    EXPECT_EQ(g_Vanu_DNSClient->task->resumeMS, 0u);
}

// dnsmasq on a free high port, with host records, an alias and TTLs of its own.
class DnsmasqTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        // Binding a probe finds a free port; it is closed again so that dnsmasq can bind the same
        // number.
        int probe = BoundUDP(&port_);
        ASSERT_GE(probe, 0);
        close(probe);
        const std::string pidFile = folder_ + "/dnsmasq.pid";
        // The options shut out the machine's own resolver settings, hosts file and configuration.
        // Names under vanu.test are answered locally, so an unknown one gives NXDOMAIN instead of
        // being forwarded. gw gets the local TTL of 3 s, while long carries its own 86400.
        std::vector<std::string> args = {
            "dnsmasq", "--no-daemon", "--port=" + std::to_string(port_), "--listen-address=127.0.0.1",
            "--bind-interfaces", "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--pid-file=" + pidFile,
            "--local=/vanu.test/", "--local-ttl=3", "--host-record=gw.vanu.test,192.0.2.10",
            "--host-record=long.vanu.test,192.0.2.12,86400", "--cname=alias.vanu.test,gw.vanu.test",
            "--log-facility=" + folder_ + "/dnsmasq.log"};
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            std::vector<char*> argv;
            // The pointers refer to the strings in args, which therefore has to outlive the execvp
            // call.
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execvp("dnsmasq", argv.data());
            // Reached only when execvp fails. _exit skips the exit handlers and stream flushing
            // that the child inherited from the test process.
            _exit(127);
        }
        bool up = false;
        // dnsmasq needs a moment to start. Each failed try waits 100 ms, besides up to a second
        // inside dig.
        for (int i = 0; i < 50 && !up; ++i) {
            up = !Dig("gw.vanu.test").empty();
            if (!up) usleep(100000);
        }
        ASSERT_TRUE(up) << "dnsmasq did not answer on port " << port_;
        clock_ = {1700000000000ull, 5000000, 0};
        SystemClock_UseManual(&clock_);
        g_StateMachineWorker_Sleep = NoSleep;
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(Vanu_DNSClient_Initialize(INADDR_LOOPBACK, port_), 0);
    }
    void TearDown() override {
        Vanu_DNSClient_Dispose();
        StateMachineWorker_Dispose();
        SystemClock_SetSource(nullptr);
        // pid_ is -1 until the fork succeeds, and kill with -1 would signal every process the user
        // may signal. The wait reaps the child before its folder is removed.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        TempFolderTest::TearDown();
    }
    // Asks the same server with one try of one second. With +short only the record data comes
    // back, so an empty string means no address was found.
    std::string Dig(const std::string& name, const char* extra = "+short") {
        return RunCommand("dig @127.0.0.1 -p " + std::to_string(port_) + " +time=1 +tries=1 " + extra + " " +
                          name + " A 2>/dev/null");
    }
    // Resolves with worker passes until an answer or a failure, bounded in passes.
    int ResolveNow(const char* host, u32* address) {
        int rc = Vanu_DNSClient_Resolve(host, address);
        for (int i = 0; i < 300 && rc == Vanu_DNSClient_Result_Pending; ++i) {
            // The sleep gives dnsmasq real time to answer, while the clock step makes the
            // resolver's task due. If all 300 rounds pass without an answer, the result is still
            // Pending.
            usleep(2000);
            clock_.monotonicMS += Vanu_DNSClient_WorkIntervalMS;
            u64 now = clock_.monotonicMS;
            StateMachineWorker_Work(&now);
            rc = Vanu_DNSClient_Resolve(host, address);
        }
        return rc;
    }
    static std::string Dotted(u32 address) {
        // inet_ntoa returns a static buffer; the conversion to std::string copies it before the
        // next call can overwrite it.
        in_addr a{htonl(address)};
        return inet_ntoa(a);
    }
    SystemClockManual clock_{};
    u16 port_ = 0;
    pid_t pid_ = -1;
};

TEST_F(DnsmasqTest, NamesAndAliasesResolveAsDigSees) {
    for (const char* host : {"gw.vanu.test", "alias.vanu.test", "long.vanu.test"}) {
        u32 address = 0;
        ASSERT_EQ(ResolveNow(host, &address), Vanu_DNSClient_Result_Resolved) << host;
        // dig prints an alias's target first; the address is the last line.
        std::string dig = Dig(host);
        while (!dig.empty() && dig.back() == '\n') dig.pop_back();
        // With a single line rfind gives npos, and npos + 1 wraps to 0, so the whole text is
        // compared.
        EXPECT_EQ(Dotted(address), dig.substr(dig.rfind('\n') + 1)) << host << ": " << dig;
    }
    Vanu_DNSClient_Item* item = nullptr;
    ASSERT_EQ(Vanu_DNSClient_FindItemByHost(g_Vanu_DNSClient, "long.vanu.test", &item), 0);
    EXPECT_EQ(item->TTL, 86400);
    EXPECT_NE(Dig("long.vanu.test", "+noall +answer").find("86400"), std::string::npos);
    // The short TTL of 3 s counts as 10 s.
    ASSERT_EQ(Vanu_DNSClient_FindItemByHost(g_Vanu_DNSClient, "gw.vanu.test", &item), 0);
    EXPECT_EQ(item->TTL, Vanu_DNSClient_MinTTL);
    EXPECT_NE(Dig("gw.vanu.test", "+noall +answer").find("\t3\tIN\tA"), std::string::npos);
}

TEST_F(DnsmasqTest, UnknownNameFailsWithoutWaiting) {
    // The empty extra gives dig's full output, whose header names the response code; +short would
    // leave it out.
    EXPECT_NE(Dig("nobody.vanu.test", "").find("NXDOMAIN"), std::string::npos);
    const u64 start = clock_.monotonicMS;
    EXPECT_EQ(ResolveNow("nobody.vanu.test", nullptr), Vanu_DNSClient_Result_Failed);
    // Less manual time than the timeout has passed, so the failure came from the reply and not
    // from waiting.
    EXPECT_LT(clock_.monotonicMS - start, Vanu_DNSClient_QueryTimeoutMS);
}

}  // namespace
