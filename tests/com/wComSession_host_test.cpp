// Two complete stacks (data link, network layer, transport, device, sessions)
// over a TCP loopback connection: a JSON request and its answer, and an
// encrypted session set up, used, released and timed out. The clock is the
// manual one; the bytes cross a real socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "VanuCore/cloud/Auth_Client.h"
#include "VanuCore/com/DataLink.h"
#include "tests/com/SessionStacks.h"

namespace {

struct Endpoint {
    int fd = -1;
    int listenFd = -1;
    u16 port = 0;
};

int EndpointRead(void* c, u8* buffer, int maximum) {
    const ssize_t n = recv(static_cast<Endpoint*>(c)->fd, buffer, static_cast<size_t>(maximum), MSG_DONTWAIT);
    return n > 0 ? static_cast<int>(n) : 0;
}
int EndpointWrite(void* c, const u8* bytes, int length) {
    const ssize_t n =
        send(static_cast<Endpoint*>(c)->fd, bytes, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
    return n > 0 ? static_cast<int>(n) : 0;
}
void EndpointClose(void* c) {
    auto* e = static_cast<Endpoint*>(c);
    if (e->fd >= 0) close(e->fd);
    e->fd = -1;
}
int ClientConnect(void* c, u64) {
    auto* e = static_cast<Endpoint*>(c);
    if (e->fd < 0) {
        e->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (e->fd < 0) return 3;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(e->port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(e->fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return 0;
        if (errno == EINPROGRESS) return 2;
        EndpointClose(e);
        return 3;
    }
    pollfd p = {e->fd, POLLOUT, 0};
    if (poll(&p, 1, 0) == 0) return 2;
    int err = 0;
    socklen_t len = sizeof(err);
    getsockopt(e->fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) return 0;
    EndpointClose(e);
    return 1;
}
int ServerConnect(void* c, u64) {
    auto* e = static_cast<Endpoint*>(c);
    if (e->fd >= 0) return 0;
    e->fd = accept4(e->listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    return e->fd >= 0 ? 0 : 2;
}
int LinkSize(void*, ComMessage*) { return 500; }

struct HostStack {
    Endpoint endpoint;
    DataLink link;
    wComNetwork network;
    wComTransport transport;
    wComDevice* device = nullptr;
    ComValue id;
    bool paused = false;

    void Start(const char* bareID, bool server) {
        DataLink_Initialize(&link);
        ComCarrier carrier{};
        carrier.context = &endpoint;
        carrier.connect = server ? ServerConnect : ClientConnect;
        carrier.read = EndpointRead;
        carrier.write = EndpointWrite;
        carrier.disconnect = EndpointClose;
        DataLink_Setup(&link, &carrier);
        wComNetwork_Initialize(&network);
        wComTransport_Initialize(&transport);
        link.funcOut.context = &network;
        link.funcOut.NextMessage = wComNetwork_NextMessage;
        link.funcOut.MessageReceived = wComNetwork_MessageReceived;
        network.funcOut.context = &transport;
        network.funcOut.NextMessage = wComTransport_NextMessage;
        network.funcOut.MessageReceived = wComTransport_MessageReceived;
        network.lower.context = &link;
        network.lower.GetMaxSize = LinkSize;
        transport.lower.context = &network;
        transport.lower.GetMaxSize = wComNetwork_GetMaxSize;
        id = StackUUID(bareID);
        ComValue net = StackValue(kStackNet);
        ASSERT_EQ(wComTransport_CreateDevice(&transport, &id, &net, &device), 0);
    }
    void Work(u64 now) {
        if (paused) return;
        DataLink_Work(&link, now);
        wComTransport_Work(&transport, now);
    }
    void Stop() {
        wComTransport_Dispose(&transport);
        wComNetwork_Dispose(&network);
        DataLink_Dispose(&link);
        EndpointClose(&endpoint);
    }
};

struct Service {
    int calls = 0;
    int validated = -1;
    int decrypted = -1;
};

int ServiceJSON(void* context, ComMessage* request, json_t* body, json_t** outData, u64) {
    auto* s = static_cast<Service*>(context);
    s->calls++;
    s->validated = wComSession_IsFromValidatedPeer(request);
    s->decrypted = request->cryptography.AES_Decrypted;
    json_t* n = json_object_get(body, "n");
    *outData = json_pack("{s:I}", "twice", static_cast<json_int_t>(2 * json_integer_value(n)));
    return 0;
}

struct Heard {
    int responses = 0;
    int timeouts = 0;
    std::string answer;
};

int HeardCallback(void* userData, u32 event, ComMessage*, ComMessage* other, u64) {
    auto* h = static_cast<Heard*>(userData);
    if (event == ComMessage_Event_TIMEOUT) h->timeouts++;
    if (event != ComMessage_Event_RESPONSE) return 0;
    h->responses++;
    json_t* v = ComMessage_ReadJSON(other);
    char* text = v != nullptr ? json_dumps(v, JSON_COMPACT) : nullptr;
    h->answer = text != nullptr ? text : "<none>";
    free(text);
    if (v != nullptr) json_decref(v);
    return 0;
}

int CountEvent(EventHooks*, int eventId, EventHook* hook, void*) {
    if (eventId == wComSession_Event_EncryptUnSpawned) (*static_cast<int*>(hook->context))++;
    return 0;
}

class SessionOverTcp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.Enter());
        WriteSessionIdentity(kStackIdA, kKeyA1024Private, sizeof kKeyA1024Private);
        WriteSessionIdentity(kStackIdB, kKeyA1024Private, sizeof kKeyA1024Private);
        clock_.monotonicMS = 10000;
        clock_.realtimeMS = 1700000000000ull;
        SystemClock_UseManual(&clock_);
        const int listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(listenFd, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(listen(listenFd, 1), 0);
        socklen_t len = sizeof(addr);
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
        listenFd_ = listenFd;
        server_.endpoint.listenFd = listenFd;
        client_.endpoint.port = ntohs(addr.sin_port);
        client_.Start(kStackIdA, false);
        server_.Start(kStackIdB, true);
        fn_ = StackValue("STRING(Core)");
        ch_ = StackValue("STRING(Auth)");
        ASSERT_EQ(wComDevice_CreateSession(server_.device, nullptr, &fn_, &ch_, nullptr, &service_), 0);
        service_->funcOut.context = &calls_;
        service_->funcOut.json = ServiceJSON;
        EventHooks_Hook(&service_->hooks, &unspawned_, CountEvent);
        ComValue remote = server_.id;
        ASSERT_EQ(wComDevice_CreateSession(client_.device, nullptr, &fn_, &ch_, &remote, &caller_), 0);
    }
    void TearDown() override {
        if (caller_ != nullptr) wComDevice_DestroySession(client_.device, caller_);
        wComDevice_DestroySession(server_.device, service_);
        client_.Stop();
        server_.Stop();
        close(listenFd_);
        SystemClock_SetSource(nullptr);
        Auth_Client_DisposeGlobal();
        folder_.Leave();
    }
    // Runs both stacks for ms of manual time in 10 ms steps, giving the kernel a moment per step.
    void Run(u64 ms) {
        for (u64 t = 0; t < ms; t += 10) {
            clock_.monotonicMS += 10;
            client_.Work(clock_.monotonicMS);
            server_.Work(clock_.monotonicMS);
            pollfd p[2] = {{client_.endpoint.fd, POLLIN, 0}, {server_.endpoint.fd, POLLIN, 0}};
            poll(p, 2, 1);
        }
    }
    template <typename F>
    bool RunUntil(F done, u64 maxMS) {
        for (u64 t = 0; t < maxMS && !done(); t += 50) Run(50);
        return done();
    }
    int Ask(int n, Heard* heard) {
        json_t* body = json_pack("{s:i}", "n", n);
        ComMessage* m = nullptr;
        int rc = wComSession_CreateJSONMessage(caller_, nullptr, ComMessage_Type_Request, "Twice", body, &m);
        json_decref(body);
        if (rc != 0) return rc;
        rc = wComSession_SendMessage(caller_, m, 3000, 3, HeardCallback, heard);
        if (rc != 0) wComSession_DestroyMessage(caller_, m);
        return rc;
    }

    TempWorkingFolder folder_;
    SystemClockManual clock_{};
    int listenFd_ = -1;
    HostStack client_;
    HostStack server_;
    ComValue fn_;
    ComValue ch_;
    wComSession* service_ = nullptr;
    wComSession* caller_ = nullptr;
    Service calls_;
    int unspawned_ = 0;
};

TEST_F(SessionOverTcp, JsonRequestGetsItsAnswer) {
    ASSERT_TRUE(RunUntil([&] { return client_.link.state == DataLink_State_Connected; }, 2000));
    Heard heard;
    ASSERT_EQ(Ask(21, &heard), 0);
    ASSERT_TRUE(RunUntil([&] { return heard.responses > 0; }, 3000));
    EXPECT_EQ(heard.answer, "{\"code\":0,\"data\":{\"twice\":42}}");
    EXPECT_EQ(calls_.calls, 1);
    EXPECT_EQ(calls_.decrypted, 0);
    EXPECT_EQ(calls_.validated, 0);
    Run(500);
    EXPECT_EQ(heard.responses, 1);
    EXPECT_EQ(heard.timeouts, 0);
}

TEST_F(SessionOverTcp, EncryptedSessionIsSetUpUsedReleasedAndTimedOut) {
    ASSERT_EQ(wComSession_Encrypt(caller_), 0);
    ASSERT_TRUE(RunUntil([&] { return caller_->encryptionState == wComSession_EncryptionState_Established; }, 5000));
    ASSERT_EQ(service_->grantedSpawns.count, 1);

    Heard heard;
    ASSERT_EQ(Ask(5, &heard), 0);
    ASSERT_TRUE(RunUntil([&] { return heard.responses > 0; }, 3000));
    EXPECT_EQ(heard.answer, "{\"code\":0,\"data\":{\"twice\":10}}");
    EXPECT_EQ(calls_.decrypted, 1);
    EXPECT_EQ(calls_.validated, 1);

    // Released when the requester goes.
    wComDevice_DestroySession(client_.device, caller_);
    caller_ = nullptr;
    ASSERT_TRUE(RunUntil([&] { return service_->grantedSpawns.count == 0; }, 2000));
    EXPECT_EQ(unspawned_, 1);

    // A new one, then a side that falls silent: both spawns time out.
    ComValue remote = server_.id;
    ASSERT_EQ(wComDevice_CreateSession(client_.device, nullptr, &fn_, &ch_, &remote, &caller_), 0);
    ASSERT_EQ(wComSession_Encrypt(caller_), 0);
    ASSERT_TRUE(RunUntil([&] { return caller_->encryptionState == wComSession_EncryptionState_Established; }, 5000));
    ASSERT_EQ(service_->grantedSpawns.count, 1);
    client_.paused = true;
    Run(10500);
    EXPECT_EQ(service_->grantedSpawns.count, 0);
    EXPECT_EQ(unspawned_, 2);
    client_.paused = false;
    server_.paused = true;
    Run(10500);
    EXPECT_EQ(caller_->encryptedSpawn, nullptr);
    EXPECT_NE(caller_->encryptionState, wComSession_EncryptionState_Established);
}

}  // namespace
