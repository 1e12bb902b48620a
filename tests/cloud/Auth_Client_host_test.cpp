// Key synchronisation against the authentication side of a cloud peer on
// loopback made of the project's own stack, on the manual clock.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "VanuCore/cloud/Auth_Client.h"
#include "VanuCore/cloud/CloudClient.h"
#include "VanuCore/com/BridgeHandler.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/net/Socket.h"
#include "VanuCore/net/TCPClient.h"
#include "VanuCore/net/TLSClient.h"
#include "tests/cloud/CloudBusTest.h"
#include "tests/cloud/CloudPeer.h"
#include "tests/cloud/KeySyncFixtures.h"
#include "tests/com/IdentityFiles.h"
#include "tests/net/HTTPTestPeer.h"
#include "tests/net/TlsTestKit.h"
#include "tests/support/TestSupport.h"

namespace {

// The same UUID is the cloud client's own identity, the locked identity on disk and the store
// entry that may be uploaded, so all three must keep using this one constant.
constexpr char kOwn[] = "a3d1e733-0001-0000-0000-0242ac110002";
constexpr char kOther[] = "7d41c0aa-93b2-4e6f-a1c8-0b5d2e9f6a34";

// Joins byte runs in the order given, so that flag bytes written as literals and whole records can
// be mixed when an answer body is put together.
std::vector<u8> Cat(std::initializer_list<std::vector<u8>> parts) {
    std::vector<u8> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// md5sum prints 32 hex digits and then the file name; cut keeps the digits and substr drops the
// line end, which leaves a text that compares directly with ToHex.
std::string Md5File(const std::string& path) { return RunCommand("md5sum " + path + " | cut -c1-32").substr(0, 32); }

// The entry a "GetKey" asks about: the bare text of the 16 bytes after the version.
std::string AskedFor(const CloudPeer::Seen& s) {
    // One version byte and 16 id bytes make 17. A shorter body gives an empty text, which equals
    // no entry id, so it falls through to the default answer in Script.
    if (s.body.size() < 17) return "";
    char text[37];
    uuid_ToString(s.body.data() + 1, text);
    return text;
}

// Runs the real client against a scripted peer. The loop drives both on the manual clock, Script
// answers from answers_ and plain_, and the tests then read what the peer recorded in authRequests
// and what lies in the certs folder.
class KeySyncPeerTest : public CloudBusTest {
protected:
    // The order matters: the identity files must exist before AddKey loads them, and the peer must
    // be started before its port can be handed to the cloud client. The script is set before
    // anything connects, so that no request meets a peer without answers.
    void SetUp() override {
        CloudBusTest::SetUp();
        WriteLockedIdentity(kOwn, kKeyA1024Private, sizeof kKeyA1024Private, 0x11);
        // The server's pair: the peer decrypts with it, the client encrypts to it.
        WriteLockedIdentity(AUTH_CLIENT_SERVER_ID, kKeyB2048Private, sizeof kKeyB2048Private, 0x22);
        ASSERT_TRUE(peer_.Start());
        peer_.script = [this](const CloudPeer::Seen& s) { return Script(s); };
        // ComValue takes the typed form "UUID(...)", while the key store takes the bare text of
        // the same id.
        ComValue own = CloudPeer::Value((std::string("UUID(") + kOwn + ")").c_str());
        ASSERT_EQ(CloudClient_InitializeGlobal("127.0.0.1", peer_.port, &own), 0);
        ASSERT_EQ(Auth_Client_InitializeGlobal(), 0);
        // The 0 leaves uploading allowed for this entry. The tests add entries for other devices
        // with 1, which rules it out.
        ASSERT_EQ(Auth_Client_AddKey(kOwn, 0, nullptr), 0);
    }
    // The authentication client goes first because it holds a network on the cloud client; the
    // peer stops once neither is left to talk to it.
    void TearDown() override {
        Auth_Client_DisposeGlobal();
        CloudClient_DisposeGlobal();
        peer_.Stop();
        CloudBusTest::TearDown();
    }
    void Run(u64 ms) { loop_.Run(ms); }
    template <typename Done>
    bool RunUntil(u64 limitMS, Done done) {
        return loop_.RunUntil(limitMS, done);
    }
    // The encrypted session stands when the client has been handed the spawn, which is what
    // encryptedSession points to. Most tests call this first, since key requests wait for it.
    bool Establish() {
        return RunUntil(40000, [] { return g_AuthClient->encryptedSession != nullptr; });
    }
    // The peer's answer to a "GetKey" or "SetKey", by the entry it names.
    CloudPeer::Answer Script(const CloudPeer::Seen& s) {
        CloudPeer::Answer a;
        if (s.method == "SetKey") {
            a.send = true;
            a.body = {0};
            return a;
        }
        // Methods without a case here, such as "SetPublicKey", get the answer as it was
        // constructed.
        if (s.method != "GetKey") return a;
        auto it = answers_.find(AskedFor(s));
        a.send = true;
        // An entry without a prepared body is told {2, 1}: version 2, nothing newer. It then
        // neither stores nor uploads, so a test has to prepare only the entries it is about.
        a.body = it != answers_.end() ? it->second : std::vector<u8>{2, 1};
        // Read afresh for each request, so a test can switch between clear and encrypted answers
        // from one poll to the next.
        a.plain = plain_;
        return a;
    }
    // Returns copies, so a result stays valid while the loop adds further requests. Give an id for
    // "GetKey" alone: in a "SetKey" body a record follows the first byte, and AskedFor would read
    // its bytes as an id.
    std::vector<CloudPeer::Seen> Requests(const std::string& method, const std::string& id = "") const {
        std::vector<CloudPeer::Seen> out;
        for (const auto& s : peer_.authRequests)
            if (s.method == method && (id.empty() || AskedFor(s) == id)) out.push_back(s);
        return out;
    }

    CloudPeer peer_;
    // Holds the addresses of the clock and of peer_, so it has to be declared after peer_ in order
    // to be destroyed before it.
    CloudPeerLoop loop_{&clock_, &peer_};
    std::map<std::string, std::vector<u8>> answers_;  // GetKey answer body by entry id; default "current"
    bool plain_ = false;
};

TEST_F(KeySyncPeerTest, EveryEntryAsksOnceAMinuteOverTheEncryptedSession) {
    ASSERT_EQ(Auth_Client_AddKey(kOther, 1, nullptr), 0);
    ASSERT_TRUE(Establish());
    ASSERT_LT(clock_.monotonicMS, 60000u);
    EXPECT_TRUE(Requests("GetKey").empty());
    // Three requests give two gaps to measure. At a minute each they fall near 60, 120 and 180 s,
    // so the 200 s limit leaves room for the exchanges themselves.
    ASSERT_TRUE(RunUntil(200000, [&] { return Requests("GetKey", kOwn).size() >= 3; }));
    const auto own = Requests("GetKey", kOwn);
    const auto other = Requests("GetKey", kOther);
    // Two are enough here, because the loop ends with the own entry's third request and the other
    // entry's third may not have gone out yet.
    ASSERT_GE(other.size(), 2u);
    EXPECT_GE(own[0].at, 60000u) << "the first request is due at 60 s of monotonic time";
    for (size_t i = 1; i < own.size(); i++) {
        // The interval counts from the end of the last exchange, so the gap is 60000 ms plus the
        // time that exchange took; an exchange of 40 ms gives 60040.
        const u64 gap = own[i].at - own[i - 1].at;
        EXPECT_GE(gap, 60000u) << i;
        EXPECT_LT(gap, 60500u) << "a minute after the end of the exchange before, " << i;
    }
    for (const auto& s : peer_.authRequests) {
        if (s.method != "GetKey") continue;
        EXPECT_EQ(s.type, ComMessage_Type_Request);
        EXPECT_EQ(s.aesDecrypted, 1);
        EXPECT_EQ(s.validated, 1) << "carried over from the signed Encrypt";
    }
    // Own entry: both records, their flags and digests; the other device: no records.
    ASSERT_EQ(own[0].body.size(), 52u);
    EXPECT_EQ(own[0].body[0], 2);
    EXPECT_EQ(own[0].body[17], 1);
    EXPECT_EQ(own[0].body[18], 0) << "not signed";
    EXPECT_EQ(own[0].body[19], 0);
    EXPECT_EQ(ToHex(own[0].body.data() + 20, 16), Md5File(CertFile(kOwn, "private")));
    EXPECT_EQ(ToHex(own[0].body.data() + 36, 16), Md5File(CertFile(kOwn, "public")));
    // Without records the request ends right after the flag: 1 + 16 + 1 = 18 bytes.
    ASSERT_EQ(other[0].body.size(), 18u);
    EXPECT_EQ(other[0].body[17], 0);
    EXPECT_TRUE(Requests("SetKey").empty()) << "everything was current";
    EXPECT_FALSE(Exists(CertFile(kOther, "public")));
}

TEST_F(KeySyncPeerTest, NewerRecordsAreStoredExceptAnotherDevicesPrivateOne) {
    ASSERT_EQ(Auth_Client_AddKey(kOther, 1, nullptr), 0);
    RecordOptions o;
    o.wrapByte = 0x33;
    o.keepWrapKey = false;
    const RecordPair otherRecords = MakeRecords(kOther, kKeyA1024Private, sizeof kKeyA1024Private, o);
    // The same byte SetUp used for the own identity, so the new private record is locked under the
    // wrap key already in place.
    o.wrapByte = 0x11;
    o.keepWrapKey = true;
    o.mail = "new@example.net";
    const RecordPair ownNew = MakeRecords(kOwn, kKeyA1024Private, sizeof kKeyA1024Private, o);
    // Version 2, then 0 for "records follow", then a flag byte of 1 before each record that is
    // present. Both answers have this shape, so the different outcome comes from the entry and not
    // from the format.
    answers_[kOther] = Cat({{2, 0, 1}, otherRecords.privateRecord, {1}, otherRecords.publicRecord});
    answers_[kOwn] = Cat({{2, 0, 1}, ownNew.privateRecord, {1}, ownNew.publicRecord});
    ASSERT_TRUE(Establish());
    ASSERT_TRUE(RunUntil(100000, [&] { return Requests("GetKey", kOther).size() == 1 && Requests("GetKey", kOwn).size() == 1; }));
    // The peer notes a request on arrival; the answer still has to travel back and be stored
    // before the files can be looked at.
    Run(500);
    EXPECT_EQ(ReadBytes(CertFile(kOther, "public")), otherRecords.publicRecord);
    EXPECT_FALSE(Exists(CertFile(kOther, "private")));
    EXPECT_EQ(ReadBytes(CertFile(kOwn, "private")), ownNew.privateRecord);
    EXPECT_EQ(ReadBytes(CertFile(kOwn, "public")), ownNew.publicRecord);
    Auth_ClientKey* entry = nullptr;
    ASSERT_EQ(Auth_Client_GetKey(kOwn, &entry), 0);
    // Checks the entry in memory too: storing a record must also reload it, or lookups would go on
    // using the old key.
    EXPECT_STREQ(entry->publicKey->mail, "new@example.net");
}

TEST_F(KeySyncPeerTest, RecordsOutsideTheEncryptedSessionAreNotStored) {
    ASSERT_EQ(Auth_Client_AddKey(kOther, 1, nullptr), 0);
    RecordOptions o;
    o.keepWrapKey = false;
    const RecordPair otherRecords = MakeRecords(kOther, kKeyA1024Private, sizeof kKeyA1024Private, o);
    // The second 0 says that no private record follows, the 1 that a public one does. The body is
    // well formed, which leaves the missing encryption as the reason for refusing it.
    answers_[kOther] = Cat({{2, 0, 0, 1}, otherRecords.publicRecord});
    plain_ = true;  // answered beside the encrypted spawn, in the clear
    ASSERT_TRUE(Establish());
    ASSERT_TRUE(RunUntil(100000, [&] { return Requests("GetKey", kOther).size() == 1; }));
    Run(500);
    EXPECT_FALSE(Exists(CertFile(kOther, "public")));
    // The same answer through the spawn is taken.
    plain_ = false;
    // The next poll comes a minute after the first exchange ended, so 70 s covers it.
    ASSERT_TRUE(RunUntil(70000, [&] { return Requests("GetKey", kOther).size() == 2; }));
    Run(500);
    EXPECT_EQ(ReadBytes(CertFile(kOther, "public")), otherRecords.publicRecord);
}

TEST_F(KeySyncPeerTest, OnlyTheOwnLockedRecordsGoUpWhenTheServiceAsks) {
    ASSERT_EQ(Auth_Client_AddKey(kOther, 1, nullptr), 0);
    // The other device's public record is known here, so its entry could be sent.
    RecordOptions o;
    o.keepWrapKey = false;
    ASSERT_TRUE(WriteBytes(CertFile(kOther, "public"),
                           MakeRecords(kOther, kKeyA1024Private, sizeof kKeyA1024Private, o).publicRecord));
    // A status of 2 asks for an upload. Both entries get it, so the other device's silence is due
    // to its own flag and not to the answer.
    answers_[kOwn] = {2, 2};
    answers_[kOther] = {2, 2};
    ASSERT_TRUE(Establish());
    ASSERT_TRUE(RunUntil(100000, [&] { return !Requests("SetKey").empty(); }));
    // Leaves time for a second upload, or one from the other entry, to arrive; without the wait
    // the count of one would prove little.
    Run(3000);
    auto sets = Requests("SetKey");
    ASSERT_EQ(sets.size(), 1u) << "only the own entry, once";
    EXPECT_EQ(sets[0].aesDecrypted, 1);
    const std::vector<u8> priv = ReadBytes(CertFile(kOwn, "private"));
    const std::vector<u8> pub = ReadBytes(CertFile(kOwn, "public"));
    // The two records follow the leading 1 without flag bytes in between, exactly as they lie on
    // disk.
    EXPECT_EQ(sets[0].body, Cat({{1}, priv, pub}));
    EXPECT_EQ(priv[20], COMPRIVATEKEY_LOCK_AES_256_CBC) << "the key bytes travel locked";

    // A cut-off answer asks for nothing.
    answers_[kOwn] = {2};
    // Remembers the count, since earlier requests are still in the list; waiting for a higher one
    // makes sure the new answer has been asked for.
    const size_t asked = Requests("GetKey", kOwn).size();
    ASSERT_TRUE(RunUntil(70000, [&] { return Requests("GetKey", kOwn).size() > asked; }));
    Run(3000);
    EXPECT_EQ(Requests("SetKey").size(), 1u);

    // A private record in the clear never leaves.
    RecordOptions clear;
    // Same id and key as before, but the private record is written unlocked. The service asks for
    // an upload again, so the lock state is what must hold it back.
    clear.lockPrivate = false;
    ASSERT_TRUE(WriteBytes(CertFile(kOwn, "private"),
                           MakeRecords(kOwn, kKeyA1024Private, sizeof kKeyA1024Private, clear).privateRecord));
    ASSERT_EQ(Auth_Client_AddKey(kOwn, 0, nullptr), 0);  // reloads the files
    answers_[kOwn] = {2, 2};
    const size_t again = Requests("GetKey", kOwn).size();
    ASSERT_TRUE(RunUntil(70000, [&] { return Requests("GetKey", kOwn).size() > again; }));
    Run(3000);
    EXPECT_EQ(Requests("SetKey").size(), 1u);
}

TEST_F(KeySyncPeerTest, PublicKeyGoesUpWhenTheServiceCannotCheckTheSignature) {
    // Makes the peer turn down one "Encrypt", which is what leads the client to send its public
    // key.
    peer_.RefuseEncrypt(1);
    ASSERT_TRUE(RunUntil(30000, [&] { return !Requests("SetPublicKey").empty(); }));
    // This is when the test notices the message, a little after it left. If it left 300 ms
    // earlier, nextWork is sent + 3700 with a wait of 4000, inside the window of 3000 to 4000
    // checked below.
    const u64 sent = clock_.monotonicMS;
    // It left a few hundred ms ago, in segments; the next step waits 4 s from then.
    EXPECT_GT(g_AuthClient->nextWork, sent + AUTH_CLIENT_REQUEST_TIMEOUT_MS - 1000);
    EXPECT_LE(g_AuthClient->nextWork, sent + AUTH_CLIENT_REQUEST_TIMEOUT_MS);
    const auto s = Requests("SetPublicKey")[0];
    // Sent as an Ack, not as a request, and its body starts with 2 where "SetKey" starts with 1.
    EXPECT_EQ(s.type, ComMessage_Type_Ack);
    EXPECT_EQ(s.body, Cat({{2}, ReadBytes(CertFile(kOwn, "private")), ReadBytes(CertFile(kOwn, "public"))}));
    // The lock type is byte 20 of the private record; the leading byte of the body shifts it by
    // one.
    EXPECT_EQ(s.body[1 + 20], COMPRIVATEKEY_LOCK_AES_256_CBC);
    // The session asks again and is granted this time.
    EXPECT_TRUE(Establish());
    Run(2000);
    EXPECT_EQ(Requests("SetPublicKey").size(), 1u);
}

}  // namespace

// The server's key from the key server over HTTPS with a test CA: nginx serves
// files, socat cuts a transfer short.
namespace {

// Fetches the server's key through the client's own HTTPS download from a real nginx or socat
// process. The client runs on the manual clock while those processes need real time, so Step and
// RunOneAttempt bring the two together.
class ServerKeyDownloadTest : public CloudBusTest {
protected:
    void SetUp() override {
        CloudBusTest::SetUp();
        ASSERT_TRUE(MakeTestCA(folder_));
        ASSERT_TRUE(nginx_.Start(folder_));
        std::filesystem::create_directories(folder_ + "/www/certs");
        // The test servers' certificates come from a CA made for this run, so the TLS client has
        // to be told about it before the first download.
        TLSClient_SetDefaultCABundle((folder_ + "/ca.pem").c_str());
        ASSERT_EQ(Auth_Client_SetKeyServer(("https://localhost:" + std::to_string(nginx_.tlsPort())).c_str()), 0);
        RecordOptions o;
        o.selfSign = true;
        o.keepWrapKey = false;
        // Each of the other two records differs from good_ in one respect: other_ carries a
        // different id, unsigned_ lacks the signature. A refusal therefore points to one
        // particular check.
        good_ = MakeRecords(AUTH_CLIENT_SERVER_ID, kKeyB2048Private, sizeof kKeyB2048Private, o).publicRecord;
        other_ = MakeRecords(kOther, kKeyB2048Private, sizeof kKeyB2048Private, o).publicRecord;
        o.selfSign = false;
        unsigned_ = MakeRecords(AUTH_CLIENT_SERVER_ID, kKeyB2048Private, sizeof kKeyB2048Private, o).publicRecord;
        ASSERT_FALSE(good_.empty());
    }
    void TearDown() override {
        CloudBusTest::TearDown();
        socat_.Stop();
        // The CA bundle and the key server are settings of the whole process; left as they are,
        // they would carry over into later tests.
        TLSClient_SetDefaultCABundle(nullptr);
        Auth_Client_SetKeyServer(AUTH_CLIENT_DEFAULT_KEY_SERVER);
    }
    // Counts running downloads by task name in the worker's list. Tasks with deleteFlag set have
    // finished and merely wait to be taken out, so they are passed over; 16 is the length of
    // "SimpleHTTPClient", so a longer name with that start counts too.
    static int Downloads() {
        int n = 0;
        for (LinkedListNode* node = g_StateMachineWorker.tasks.head; node != nullptr; node = node->next) {
            auto* t = static_cast<StateMachineTask*>(node->item);
            if (t->deleteFlag == 0 && strncmp(t->name.text, "SimpleHTTPClient", 16) == 0) n++;
        }
        return n;
    }
    // One pass, with a millisecond of real time for the peer while a download runs.
    void Step(u64 ms) {
        clock_.monotonicMS += ms;
        const u64 now = clock_.monotonicMS;
        StateMachineWorker_Work(&now);
        maxDownloads_ = std::max(maxDownloads_, Downloads());
        if (Downloads() > 0) poll(nullptr, 0, 1);
    }
    // Runs until an attempt that started has ended (bounded in real time).
    bool RunOneAttempt() {
        // The limit uses real time because the progress depends on another process, whatever the
        // manual clock says.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool started = false;
        while (std::chrono::steady_clock::now() < end) {
            Step(1);
            // The flag is needed because download is also null before the attempt begins; without
            // it the loop would report an end at once.
            if (g_AuthClient->download != nullptr) started = true;
            // Lookups meanwhile must not start a second download.
            if (started) Auth_Client_AddKey(kOther, 1, nullptr);
            // Both must be gone: the client's pointer and the task in the worker.
            if (started && g_AuthClient->download == nullptr && Downloads() == 0) return true;
        }
        return false;
    }
    // Lists the whole folder, so a partial or temporary file shows up as well as a wrongly
    // installed key. The names are sorted because directory iteration has no fixed order.
    std::vector<std::string> CertsFolder() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator("certs")) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string Served() const { return folder_ + "/www/certs/" AUTH_CLIENT_SERVER_ID ".public"; }
    const std::string key_ = CertFile(AUTH_CLIENT_SERVER_ID, "public");

    NginxPeer nginx_;
    tlskit::Peer socat_;
    std::vector<u8> good_, other_, unsigned_;
    int maxDownloads_ = 0;
};

TEST_F(ServerKeyDownloadTest, AMissingServerKeyIsFetchedCheckedAndInstalled) {
    ASSERT_TRUE(WriteBytes(Served(), good_));
    ASSERT_EQ(Auth_Client_InitializeGlobal(), 0);
    // Initialising finds no server key in the folder, and that is what makes the client want a
    // download.
    EXPECT_EQ(g_AuthClient->serverKeyWanted, 1);
    ASSERT_TRUE(RunOneAttempt());
    EXPECT_EQ(ReadBytes(key_), good_);
    // The key alone may remain, so the temporary download file has to be gone too.
    EXPECT_EQ(CertsFolder(), std::vector<std::string>{AUTH_CLIENT_SERVER_ID ".public"});
    EXPECT_EQ(g_AuthClient->serverKeyWanted, 0);
    EXPECT_EQ(maxDownloads_, 1) << "one download at a time";
    // The session finds it: a valid, self-signed key of the server.
    Auth_ClientKey* server = nullptr;
    ASSERT_EQ(Auth_Client_AddKey(AUTH_CLIENT_SERVER_ID, 1, &server), 0);
    EXPECT_NE(ComPublicKey_GetKey(server->publicKey), nullptr);
    EXPECT_EQ(server->publicKey->isSelfSigned, 1);
}

TEST_F(ServerKeyDownloadTest, RefusedDownloadsLeaveNoFileAndWaitBeforeTheNextTry) {
    struct Case {
        const char* what;
        std::vector<u8> served;
        bool present;
    };
    const std::string page = "<html><body>Not here</body></html>";
    const Case cases[] = {
        {"404", {}, false},
        {"unsigned record", unsigned_, true},
        {"self-signed record of another id", other_, true},
        {"a page instead of a record", std::vector<u8>(page.begin(), page.end()), true},
        {"record cut short", std::vector<u8>(good_.begin(), good_.begin() + 100), true},
    };
    for (const Case& c : cases) {
        // A new client carries no back-off from the refusal before, so each case can start its
        // attempt right away.
        Auth_Client_DisposeGlobal();
        std::filesystem::remove(Served());
        if (c.present) {
            ASSERT_TRUE(WriteBytes(Served(), c.served)) << c.what;
        }
        ASSERT_EQ(Auth_Client_InitializeGlobal(), 0);
        ASSERT_TRUE(RunOneAttempt()) << c.what;
        EXPECT_TRUE(CertsFolder().empty()) << c.what;
        EXPECT_EQ(g_AuthClient->serverKeyWanted, 1) << c.what;
    }
    EXPECT_EQ(maxDownloads_, 1);
    // No new attempt before the back-off, however often the key store is asked.
    ASSERT_TRUE(WriteBytes(Served(), good_));
    // Stops a second short of the retry time. RunOneAttempt then steps over the rest in single
    // milliseconds, which shows that the refusal is put off and not final.
    for (u64 t = 0; t < AUTH_CLIENT_SERVER_KEY_RETRY_MS - 1000; t += 10) {
        Step(10);
        Auth_Client_AddKey(kOther, 1, nullptr);
        ASSERT_EQ(Downloads(), 0) << t;
    }
    ASSERT_TRUE(RunOneAttempt());
    EXPECT_EQ(ReadBytes(key_), good_);
}

TEST_F(ServerKeyDownloadTest, TransfersCutShortLeaveNoFile) {
    // A reply that stops early, once announcing its length and once without it.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    // Half a record. The first reply contradicts its announced length; the second gives no length
    // to compare with, so the shortfall has to be noticed in some other way.
    const std::string half(good_.begin(), good_.begin() + static_cast<long>(good_.size() / 2));
    const std::string replies[] = {
        head + "Content-Length: " + std::to_string(good_.size()) + "\r\n\r\n" + half,
        head + "Connection: close\r\n\r\n" + half,
    };
    for (const std::string& reply : replies) {
        socat_.Stop();
        ASSERT_TRUE(WriteWholeFile("reply.bin", reply));
        const u16 port = FreeLoopbackPort();
        // For every connection socat reads one line of the request, sends the prepared file and
        // closes. It forks, so it keeps listening after the first connection.
        ASSERT_TRUE(socat_.Start({"socat", "OPENSSL-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,cert=" +
                                               folder_ + "/server.pem,key=" + folder_ + "/server.key,verify=0",
                                  "SYSTEM:read line; cat " + folder_ + "/reply.bin"}));
        // Without the wait the connection could be refused, and the test would pass because
        // nothing was transferred at all.
        ASSERT_TRUE(tlskit::WaitListening(port));
        // Set before the client is made anew, so that its first attempt already goes to this port.
        ASSERT_EQ(Auth_Client_SetKeyServer(("https://localhost:" + std::to_string(port)).c_str()), 0);
        Auth_Client_DisposeGlobal();
        ASSERT_EQ(Auth_Client_InitializeGlobal(), 0);
        ASSERT_TRUE(RunOneAttempt()) << reply.substr(0, 80);
        EXPECT_TRUE(CertsFolder().empty()) << reply.substr(0, 80);
    }
}

}  // namespace
