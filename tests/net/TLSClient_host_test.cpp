// TLSClient against openssl s_server on loopback, with a test PKI made here.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <mbedtls/ssl.h>
#include <mbedtls/x509.h>

#include <string>
#include <vector>

#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/net/Socket.h"
#include "VanuCore/net/TLSClient.h"
#include "VanuCore/net/TLSServer.h"
#include "VanuCore/net/Vanu_DNSClient.h"
#include "tests/net/TlsTestKit.h"

namespace {

using namespace std::chrono_literals;
using tlskit::Clock;

enum class Outcome { Reply, Error, Refused, TimedOut };

struct Exchange {
    Outcome outcome = Outcome::TimedOut;
    int error = 0;        // the negative result that ended it
    int zeroSteps = 0;    // reads and writes that returned 0 (the handshake running)
    std::string reply;
};

// Drives one request over the client in a loop, as a worker would, until a reply,
// an error, or the deadline.
Exchange RunExchange(TLSClient* c, const std::string& request, const std::string& endMarker,
             std::chrono::milliseconds limit = 10000ms) {
    Exchange e;
    const auto end = Clock::now() + limit;
    int r = 2;
    while (r == 2 && Clock::now() < end) r = TLSClient_Connect(c, 0);
    if (r == 3) {
        e.outcome = Outcome::Refused;
        return e;
    }
    if (r != 0) return e;
    size_t sent = 0;
    char buffer[4096];
    while (Clock::now() < end) {
        if (sent < request.size()) {
            int n = TLSClient_Write(c, request.data() + sent, request.size() - sent);
            if (n < 0) {
                e.outcome = Outcome::Error;
                e.error = n;
                return e;
            }
            if (n == 0) e.zeroSteps++;
            sent += static_cast<size_t>(n);
            continue;
        }
        int n = TLSClient_Read(c, buffer, sizeof(buffer));
        if (n > 0) {
            e.reply.append(buffer, static_cast<size_t>(n));
            if (e.reply.find(endMarker) != std::string::npos) {
                e.outcome = Outcome::Reply;
                return e;
            }
        } else if (n < 0) {
            e.outcome = e.reply.empty() ? Outcome::Error : Outcome::Reply;
            e.error = n;
            return e;
        } else {
            e.zeroSteps++;
            std::this_thread::sleep_for(1ms);
        }
    }
    return e;
}

const std::string kRequest = "GET / HTTP/1.0\r\n\r\n";

class TLSClientPeers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_.Make(); }
    static void TearDownTestSuite() { pki_.Remove(); }
    void SetUp() override { ASSERT_TRUE(pki_.ok) << "openssl could not make the test PKI"; }
    void TearDown() override { TLSClient_DisposePtr(&client_); }

    // s_server with the given certificate name and extra options, on a fresh port.
    u16 StartServer(const std::string& cert, const std::vector<std::string>& extra = {}) {
        const u16 port = tlskit::FreePort();
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", std::to_string(port),
                                         "-cert", P(cert + ".crt"), "-key", P(cert + ".key"), "-www"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        EXPECT_TRUE(server_.Start(argv));
        EXPECT_TRUE(tlskit::WaitListening(port)) << "s_server did not start";
        return port;
    }
    TLSClient* NewClient(u16 port, const char* host = "localhost") {
        TLSClient_DisposePtr(&client_);
        EXPECT_EQ(TLSClient_InitializePtr(host, port, &client_), 0);
        TLSClient_SetCABundle(client_, P("ca.crt").c_str());
        return client_;
    }
    static std::string P(const std::string& f) { return pki_.Path(f); }

    static tlskit::PKI pki_;
    tlskit::Peer server_;
    TLSClient* client_ = nullptr;
};

tlskit::PKI TLSClientPeers::pki_;

TEST_F(TLSClientPeers, CompletesHandshakeByHostNameOverSeveralSteps) {
    const u16 port = StartServer("server");
    TLSClient* c = NewClient(port);
    Exchange e = RunExchange(c, kRequest, "</HTML>");
    ASSERT_EQ(e.outcome, Outcome::Reply) << "error " << e.error;
    EXPECT_EQ(e.reply.rfind("HTTP/1.0 200 ok", 0), 0u) << e.reply.substr(0, 80);
    // The handshake ran inside reads and writes that returned 0: nothing waited.
    EXPECT_GT(e.zeroSteps, 0);
    EXPECT_EQ(c->state, 3);
    ASSERT_NE(c->socket, nullptr);
    EXPECT_TRUE(tlskit::CloseOnExec(c->socket->descriptor));
    EXPECT_TRUE(tlskit::NonBlocking(c->socket->descriptor));
    // Handshake records and requests leave at once, as over the plain TCP client.
    int noDelay = 0;
    socklen_t noDelayLength = sizeof(noDelay);
    ASSERT_EQ(getsockopt(c->socket->descriptor, IPPROTO_TCP, TCP_NODELAY, &noDelay, &noDelayLength), 0);
    EXPECT_NE(noDelay, 0);
    const std::string version = mbedtls_ssl_get_version(&c->ssl);
    EXPECT_TRUE(version == "TLSv1.2" || version == "TLSv1.3") << version;
    EXPECT_EQ(TLSClient_Disconnect(c), 1);
    EXPECT_EQ(c->state, 4);
    EXPECT_EQ(c->socket, nullptr);
}

// The server hands the right certificate only to a client that names "localhost"
// in its hello; without server name indication it gets one for another name.
TEST_F(TLSClientPeers, SendsTheHostAsServerName) {
    const u16 port = StartServer("other", {"-cert2", P("server.crt"), "-key2", P("server.key"),
                                           "-servername", "localhost"});
    Exchange e = RunExchange(NewClient(port), kRequest, "</HTML>");
    EXPECT_EQ(e.outcome, Outcome::Reply) << "error " << e.error;
}

TEST_F(TLSClientPeers, ConnectsAgainAfterDisconnect) {
    const u16 port = StartServer("server");
    TLSClient* c = NewClient(port);
    for (int round = 0; round < 2; round++) {
        Exchange e = RunExchange(c, kRequest, "</HTML>");
        ASSERT_EQ(e.outcome, Outcome::Reply) << "round " << round << " error " << e.error;
        EXPECT_EQ(TLSClient_Disconnect(c), 1);
    }
}

struct RefusedCase {
    const char* name;  // a certificate for another name, one from an unknown CA, TLS 1.1 only
    const char* cert;
    std::vector<std::string> extra;
    int expected;  // 0: any negative error
};

class TLSClientRefuses : public TLSClientPeers, public ::testing::WithParamInterface<RefusedCase> {};

// Each ends with an error well before the deadline, never as a time-out, and the
// error stays: a caller that tries again gets it at once.
TEST_P(TLSClientRefuses, EndsWithAnErrorNotATimeout) {
    const RefusedCase& k = GetParam();
    const u16 port = StartServer(k.cert, k.extra);
    TLSClient* c = NewClient(port);
    const auto start = Clock::now();
    Exchange e = RunExchange(c, kRequest, "</HTML>");
    ASSERT_EQ(e.outcome, Outcome::Error) << k.name << ": " << e.reply.substr(0, 80);
    EXPECT_LT(Clock::now() - start, 5s);
    if (k.expected != 0) {
        EXPECT_EQ(e.error, k.expected) << k.name;
    }
    EXPECT_LT(e.error, 0);
    char b[16];
    EXPECT_EQ(TLSClient_Read(c, b, sizeof(b)), e.error);
    EXPECT_EQ(TLSClient_Write(c, "x", 1), e.error);
}

const RefusedCase kRefusedCases[] = {
    {"OtherName", "other", {}, MBEDTLS_ERR_X509_CERT_VERIFY_FAILED},
    {"UnknownCA", "rogue", {}, MBEDTLS_ERR_X509_CERT_VERIFY_FAILED},
    {"Tls11Only", "server", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, 0},
};

INSTANTIATE_TEST_SUITE_P(Peers, TLSClientRefuses, ::testing::ValuesIn(kRefusedCases),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) {
                             return std::string(info.param.name);
                         });

// The TLS 1.1 server above must really speak TLS 1.1, or its case proves nothing.
TEST_F(TLSClientPeers, Tls11ServerAcceptsATls11Client) {
    const u16 port = StartServer("server", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
    int status = -1;
    RunCommand("echo | timeout 10 openssl s_client -connect localhost:" + std::to_string(port) +
                   " -tls1_1 -cipher DEFAULT@SECLEVEL=0 >/dev/null 2>&1",
               &status);
    EXPECT_EQ(status, 0);
}

TEST_F(TLSClientPeers, RefusedConnectionFailsAtOnce) {
    const u16 port = tlskit::FreePort();  // nobody listens
    TLSClient* c = NewClient(port);
    const auto start = Clock::now();
    Exchange e = RunExchange(c, kRequest, "</HTML>");
    EXPECT_TRUE(e.outcome == Outcome::Refused || e.outcome == Outcome::Error);
    EXPECT_LT(Clock::now() - start, 2s);
    if (e.outcome == Outcome::Refused) {
        EXPECT_EQ(c->state, -1);
    }
}

// A peer that takes the connection and closes it without a word ends the attempt.
TEST_F(TLSClientPeers, PeerClosingDuringHandshakeIsAnError) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(a);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n), 0);
    TLSClient* c = NewClient(ntohs(a.sin_port));

    const auto end = Clock::now() + 5s;
    int r = 2;
    while (r == 2 && Clock::now() < end) r = TLSClient_Connect(c, 0);
    ASSERT_EQ(r, 0);
    int result = 0;
    bool closed = false;
    char b[64];
    while (result == 0 && Clock::now() < end) {
        if (!closed) {
            int fd = accept(listener, nullptr, nullptr);
            if (fd >= 0) {
                close(fd);
                closed = true;
            }
        }
        result = TLSClient_Write(c, "x", 1);
        if (result == 0) result = TLSClient_Read(c, b, sizeof(b));
    }
    close(listener);
    EXPECT_LT(result, 0);
    EXPECT_TRUE(closed);
}

// Against this system's own server: how an established connection's end reads.
struct CloseCase {
    const char* name;
    bool notify;   // the server sends close_notify before closing
    int expected;  // what the client's reads return once "hi" has arrived
};

class TLSClientSeesClose : public TLSClientPeers, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(TLSClientSeesClose, AfterTheReply) {
    const CloseCase& k = GetParam();
    TLSServer* server = nullptr;
    ASSERT_EQ(TLSServer_InitializePtr(1, nullptr, &server), 0);
    ASSERT_EQ(TLSServer_SetCertificate(server, P("server.crt").c_str(), P("server.key").c_str()), 0);
    const u16 port = tlskit::FreePort();
    static TLSServer_Connection* accepted;
    accepted = nullptr;
    ASSERT_EQ(TLSServer_Listen(server, port, [](TLSServer_Connection* c, void*) {
                  accepted = c;
                  return 0;
              }), 0);
    TLSClient* c = NewClient(port);

    const auto end = Clock::now() + 5s;
    int step = 2;
    while (step == 2 && Clock::now() < end) step = TLSClient_Connect(c, 0);
    ASSERT_EQ(step, 0);
    std::string got;
    bool closed = false;
    int last = 0;
    char b[64];
    while (Clock::now() < end) {
        TLSServer_Work(server, 0);
        if (accepted != nullptr && !closed) {
            TLSServer_Connection_Read(accepted, b, sizeof(b));  // moves the handshake on
            if (accepted->handshakeDone && TLSServer_Connection_Write(accepted, "hi", 2) == 2) {
                if (!k.notify) Socket_Disconnect(accepted->socket);  // no alert can go out
                TLSServer_Connection_DisposePtr(&accepted);
                closed = true;
            }
        }
        last = TLSClient_Read(c, b, sizeof(b));  // also drives the client's handshake
        if (last > 0) got.append(b, static_cast<size_t>(last));
        if (last < 0 || (closed && got == "hi" && last == 0 && tlskit::PeerClosedSocket(c->socket->descriptor)))
            break;
    }
    EXPECT_EQ(got, "hi");
    EXPECT_EQ(last, k.expected) << k.name;
    EXPECT_EQ(TLSClient_Read(c, b, sizeof(b)), k.expected);
    TLSServer_Connection_DisposePtr(&accepted);
    TLSServer_DisposePtr(&server);
}

const CloseCase kCloseCases[] = {
    {"WithCloseNotify", true, MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY},
    {"WithoutCloseNotify", false, 0},  // like a TCP close: 0, the descriptor shows it
};

INSTANTIATE_TEST_SUITE_P(OwnServer, TLSClientSeesClose, ::testing::ValuesIn(kCloseCases),
                         [](const ::testing::TestParamInfo<CloseCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(TLSClientPeers, ConnectStepWaitsForThePendingNameWithoutASocket) {
    // A resolver that never answers keeps the name pending.
    int quiet = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(quiet, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(a);
    ASSERT_EQ(bind(quiet, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(getsockname(quiet, reinterpret_cast<sockaddr*>(&a), &n), 0);
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    ASSERT_EQ(Vanu_DNSClient_Initialize(INADDR_LOOPBACK, ntohs(a.sin_port)), 0);

    TLSClient* c = NewClient(443, "pending.test");
    EXPECT_EQ(TLSClient_Connect(c, 0), 2);
    EXPECT_EQ(c->state, 1);
    EXPECT_EQ(c->socket, nullptr);
    EXPECT_EQ(TLSClient_Connect(c, 0), 2);
    EXPECT_EQ(c->socket, nullptr);
    EXPECT_EQ(TLSClient_Disconnect(c), 1);
    EXPECT_EQ(c->state, 4);

    Vanu_DNSClient_Dispose();
    StateMachineWorker_Dispose();
    close(quiet);
}

}  // namespace
