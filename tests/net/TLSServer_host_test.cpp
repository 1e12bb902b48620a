// TLSServer against curl and openssl s_client on loopback, with a test PKI made here.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "VanuCore/net/Socket.h"
#include "VanuCore/net/TLSServer.h"
#include "tests/net/TlsTestKit.h"

namespace {

using namespace std::chrono_literals;
using tlskit::Clock;

// Content-Length must match the body, 5 for "hello", or the peers would cut the answer or wait for
// more. "Connection: close" fits Pump, which disposes the connection after the last byte.
const std::string kResponse =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";

// One accepted connection served as a small state machine: read a request head,
// write the answer, close.
struct Served {
    // Null once the connection is disposed. The record itself stays in served_, so tests can still
    // look at the request and the flags afterwards.
    TLSServer_Connection* c = nullptr;
    std::string request;
    size_t sent = 0;
    int error = 0;
    // Kept apart from handshakeDone because the connection is usually gone by the time
    // Handshakes() counts.
    bool handshakeSeen = false;
};

// Runs the TLS server in the test's own thread while curl or openssl runs as a separate process,
// so the peer only gets on while a test keeps calling Pump. The certificates are made once for the
// suite; each test has its own server and port.
class TLSServerPeers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_.Make(); }
    static void TearDownTestSuite() { pki_.Remove(); }

    void SetUp() override {
        ASSERT_TRUE(pki_.ok) << "openssl could not make the test PKI";
        ASSERT_EQ(TLSServer_InitializePtr(1, this, &server_), 0);
        ASSERT_EQ(TLSServer_SetCertificate(server_, P("server.crt").c_str(), P("server.key").c_str()), 0);
        port_ = tlskit::FreePort();
        ASSERT_EQ(TLSServer_Listen(server_, port_, Accept), 0);
    }
    void TearDown() override {
        for (auto& s : served_) TLSServer_Connection_DisposePtr(&s->c);
        TLSServer_DisposePtr(&server_);
    }

    // Runs inside TLSServer_Work, before the TLS handshake is done. Returning 0 makes the fixture
    // the owner of the connection, to be disposed by Pump or TearDown.
    static int Accept(TLSServer_Connection* c, void* user) {
        auto* self = static_cast<TLSServerPeers*>(user);
        self->served_.push_back(std::make_unique<Served>());
        self->served_.back()->c = c;
        self->accepted_++;
        return 0;
    }

    // One worker pass: at most one accept, one step for every open connection.
    void Pump() {
        TLSServer_Work(server_, 0);
        for (auto& s : served_) {
            if (s->c == nullptr) continue;
            // Sampled here and again after the step, since a read or write may finish the
            // handshake. A connection whose answer completes below is disposed before the second
            // check, but its request was read in an earlier pass, so this line has already seen
            // it.
            if (s->c->handshakeDone) s->handshakeSeen = true;
            // The blank line ends the request head. Until it has arrived each pass does one read,
            // where 0 means that the handshake or the data is still pending; the answer starts in
            // the pass after that.
            if (s->request.find("\r\n\r\n") == std::string::npos) {
                char b[512];
                int n = TLSServer_Connection_Read(s->c, b, sizeof(b));
                if (n > 0) s->request.append(b, static_cast<size_t>(n));
                if (n < 0) s->error = n;
            } else {
                // Offers only the unsent tail, as a write may return 0 or take a part: after 40
                // bytes the next pass starts at offset 40.
                int n = TLSServer_Connection_Write(s->c, kResponse.data() + s->sent, kResponse.size() - s->sent);
                if (n > 0) s->sent += static_cast<size_t>(n);
                if (n < 0) s->error = n;
                if (s->sent == kResponse.size()) TLSServer_Connection_DisposePtr(&s->c);
            }
            if (s->c != nullptr && s->c->handshakeDone) s->handshakeSeen = true;
            if (s->error != 0) TLSServer_Connection_DisposePtr(&s->c);
        }
    }
    // Pumps until the peer program ends: its exit status, or -1 at the deadline.
    int PumpUntilExit(tlskit::Peer& peer, std::chrono::milliseconds limit = 15000ms) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            Pump();
            int st = peer.Poll();
            // Exit statuses start at 0, and -2 also ends the wait, which leaves -1 to mean the
            // deadline alone.
            if (st >= 0 || st == -2) return st;
            std::this_thread::sleep_for(1ms);
        }
        return -1;
    }
    int Handshakes() const {
        int n = 0;
        for (auto& s : served_) n += s->handshakeSeen ? 1 : 0;
        return n;
    }
    static std::string P(const std::string& f) { return pki_.Path(f); }
    std::string Port() const { return std::to_string(port_); }

    static tlskit::PKI pki_;
    TLSServer* server_ = nullptr;
    u16 port_ = 0;
    int accepted_ = 0;
    std::vector<std::unique_ptr<Served>> served_;
};

tlskit::PKI TLSServerPeers::pki_;

TEST_F(TLSServerPeers, ServesCurlWithVerifiedCertificate) {
    const std::string out = pki_.dir + "/curl.out";
    tlskit::Peer curl;
    // curl's limit of 10 seconds is shorter than the 15 of PumpUntilExit, so a stuck exchange ends
    // with curl's own error status and not with -1. Status 0 also means that curl accepted the
    // certificate for "localhost" against the test CA.
    ASSERT_TRUE(curl.Start({"curl", "-s", "-S", "--max-time", "10", "--cacert", P("ca.crt"), "-o", out,
                            "https://localhost:" + Port() + "/"}));
    EXPECT_EQ(PumpUntilExit(curl), 0);
    EXPECT_EQ(ReadWholeFile(out), "hello");
    EXPECT_EQ(Handshakes(), 1);
    ASSERT_EQ(served_.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(served_[0]->request.rfind("GET / HTTP/1.1\r\n", 0), 0u);
}

TEST_F(TLSServerPeers, ServesOpensslClientWithVerifiedCertificate) {
    const std::string out = pki_.dir + "/s_client.out";
    tlskit::Peer client;
    // By default s_client goes on after a verification error; -verify_return_error makes it stop.
    // With -ign_eof it stays after its input is closed, so the answer can still arrive before it
    // exits.
    ASSERT_TRUE(client.Start({"openssl", "s_client", "-connect", "localhost:" + Port(), "-servername",
                              "localhost", "-CAfile", P("ca.crt"), "-verify_return_error", "-ign_eof"},
                             "GET / HTTP/1.0\r\n\r\n", out));
    client.CloseInput();
    EXPECT_EQ(PumpUntilExit(client), 0);
    const std::string text = ReadWholeFile(out);
    EXPECT_NE(text.find("Verify return code: 0 (ok)"), std::string::npos) << text;
    EXPECT_TRUE(text.find("TLSv1.2") != std::string::npos || text.find("TLSv1.3") != std::string::npos);
    EXPECT_NE(text.find("hello"), std::string::npos);
}

TEST_F(TLSServerPeers, RefusesATls11Client) {
    tlskit::Peer client;
    // Security level 0 lets openssl offer TLS 1.1 at all. At a stricter level the client could
    // fail by itself, and the test would say nothing about the server.
    ASSERT_TRUE(client.Start({"openssl", "s_client", "-connect", "localhost:" + Port(), "-tls1_1", "-cipher",
                              "DEFAULT@SECLEVEL=0"}));
    client.CloseInput();
    const int status = PumpUntilExit(client);
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1) << "s_client did not end";
    EXPECT_EQ(Handshakes(), 0);
}

// A client that connects and says nothing is handed over at once; its reads and
// writes return 0 while other work goes on, and its leaving ends the connection.
TEST_F(TLSServerPeers, SilentClientIsHandedOverWithHandshakePending) {
    int fd = tlskit::ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    // Calls TLSServer_Work and not Pump, which would also read from the connection, so the checks
    // below see it just as it was handed over.
    const auto end = Clock::now() + 5s;
    while (accepted_ == 0 && Clock::now() < end) TLSServer_Work(server_, 0);
    ASSERT_EQ(accepted_, 1);
    TLSServer_Connection* c = served_[0]->c;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->handshakeDone, 0);
    ASSERT_NE(c->socket, nullptr);
    EXPECT_TRUE(tlskit::CloseOnExec(c->socket->descriptor));
    EXPECT_TRUE(tlskit::NonBlocking(c->socket->descriptor));
    EXPECT_EQ(c->socket->state, Socket_State_InUse);
    char b[64];
    EXPECT_EQ(TLSServer_Connection_Read(c, b, sizeof(b)), 0);
    EXPECT_EQ(TLSServer_Connection_Write(c, "x", 1), 0);

    close(fd);
    int r = 0;
    while (r == 0 && Clock::now() < end) r = TLSServer_Connection_Read(c, b, sizeof(b));
    EXPECT_EQ(r, -1);
    // The error stays with the connection: after the failed read a write gives -1 too, no longer
    // 0.
    EXPECT_EQ(TLSServer_Connection_Write(c, "x", 1), -1);
}

TEST_F(TLSServerPeers, PlainHttpClientIsClosed) {
    int fd = tlskit::ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    const std::string request = "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n";
    // These bytes arrive where the server expects a TLS hello, so the handshake fails and Pump
    // disposes the connection on the negative read.
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    const auto end = Clock::now() + 5s;
    // This thread also runs the server, so a blocking recv would keep Pump from making the close
    // it waits for.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    bool peerSawClose = false;
    while (!peerSawClose && Clock::now() < end) {
        Pump();
        char b[256];
        ssize_t n = recv(fd, b, sizeof(b), 0);
        // The close may show as 0 or as an error such as a connection reset. Received bytes, for
        // instance a TLS alert, only lead to another round.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) peerSawClose = true;
    }
    close(fd);
    EXPECT_TRUE(peerSawClose);
    EXPECT_EQ(Handshakes(), 0);
    for (auto& s : served_) EXPECT_EQ(s->c, nullptr);
}

TEST_F(TLSServerPeers, ListenerIsCloseOnExecAndAPortInUseFails) {
    EXPECT_TRUE(tlskit::CloseOnExec(server_->descriptor));
    EXPECT_TRUE(tlskit::NonBlocking(server_->descriptor));
    TLSServer* second = nullptr;
    ASSERT_EQ(TLSServer_InitializePtr(1, nullptr, &second), 0);
    // With a valid certificate set, the port already held by server_ is what makes the listen
    // fail.
    ASSERT_EQ(TLSServer_SetCertificate(second, P("server.crt").c_str(), P("server.key").c_str()), 0);
    EXPECT_EQ(TLSServer_Listen(second, port_, Accept), -5);
    EXPECT_EQ(second->descriptor, -1);
    TLSServer_DisposePtr(&second);
    EXPECT_EQ(second, nullptr);
}

}  // namespace
