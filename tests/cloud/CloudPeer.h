// A cloud on loopback built from the project's own stack: a TCP listener whose
// accepted connection carries a data link, a network layer and a transport with
// the central server's device (session Central/0: answers "Heartbeat", takes
// "Data") and the authentication server's device (session Core/Auth: grants the
// encrypted spawn, answers "GetKey" and "SetKey" by a script, takes
// "SetPublicKey"). It runs on the caller's clock, one Work per pass.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "VanuCore/cloud/Auth_Client.h"
#include "VanuCore/cloud/CloudClient.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/com/wComTransport.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/net/Socket.h"
#include "VanuCore/net/TCPClient.h"
#include "tests/com/ByteLinkPair.h"

struct CloudPeer {
    struct Seen {
        u64 at;              // the peer's clock when it arrived
        u32 type;
        std::string method;
        std::vector<u8> body;
        u8 aesDecrypted;
        int validated;       // wComSession_IsFromValidatedPeer
        u16 id;
    };
    // How the authentication side answers a request: no answer, or a body sent
    // through the encrypted spawn that carried the request (or plainly).
    struct Answer {
        bool send = false;
        bool plain = false;
        std::vector<u8> body;
    };

    u16 port = 0;
    int listenFd = -1;
    LinkEnd end;
    LinkStack stack;
    wComDevice* central = nullptr;
    wComDevice* auth = nullptr;
    wComSession* centralSession = nullptr;
    wComSession* authSession = nullptr;
    bool running = false;
    u64 now = 0;

    std::vector<Seen> heartbeats;
    std::vector<Seen> data;
    std::vector<Seen> authRequests;       // everything the Core/Auth side was given
    std::vector<u8> heartbeatFlags;       // send flag of each answer in turn; 0 beyond
    bool answerHeartbeats = true;
    int refuseEncrypt = 0;                // "Encrypt" requests still to be answered with code 1
    std::function<Answer(const Seen&)> script;  // GetKey and SetKey; null: no answer

    static ComValue Value(const char* text) {
        ComValue v;
        ComValue_Clear(&v);
        ComValue_Parse(text, &v);
        return v;
    }

    // Listens on port (0: any) and builds the stack. False when the port cannot be had.
    bool Start(u16 wanted = 0) {
        listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listenFd < 0) return false;
        const int one = 1;
        setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(wanted);
        socklen_t len = sizeof(a);
        if (bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listenFd, 4) != 0 ||
            getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            close(listenFd);
            listenFd = -1;
            return false;
        }
        port = ntohs(a.sin_port);
        end = LinkEnd{};
        end.listenFd = listenFd;
        ComCarrier carrier{};
        carrier.context = &end;
        carrier.connect = LinkEnd_ServerConnect;
        carrier.read = LinkEnd_Read;
        carrier.write = LinkEnd_Write;
        carrier.disconnect = LinkEnd_Close;
        if (stack.Start(carrier, "UUID(" CLOUDCLIENT_CENTRAL_SERVER ")", "UUID(" CLOUDCLIENT_DEFAULT_NETWORK ")") != 0)
            return false;
        central = stack.device;
        const ComValue authID = Value("UUID(" AUTH_CLIENT_SERVER_ID ")");
        const ComValue authNet = Value("UUID(" AUTH_CLIENT_NETWORK_ID ")");
        if (wComTransport_CreateDevice(&stack.transport, &authID, &authNet, &auth) != 0) return false;
        const ComValue fnCentral = Value("STRING(Central)");
        const ComValue ch0 = Value("UI8(0)");
        if (wComDevice_CreateSession(central, nullptr, &fnCentral, &ch0, nullptr, &centralSession) != 0) return false;
        centralSession->funcOut.context = this;
        centralSession->funcOut.MessageReceived = CentralReceived;
        if (!OpenAuthSession()) return false;
        // What no session takes comes here: the refused "Encrypt" requests.
        stack.transport.funcOut = {nullptr, this, nullptr, Unclaimed, nullptr};
        running = true;
        return true;
    }
    // The next count "Encrypt" requests are answered 1 (the signature could not be
    // checked): the authentication session is away until then.
    void RefuseEncrypt(int count) {
        refuseEncrypt = count;
        if (authSession != nullptr) wComDevice_DestroySession(auth, authSession);
        authSession = nullptr;
    }
    // Everything goes: the connection, the listener and the stack.
    void Stop() {
        if (!running) return;
        running = false;
        if (centralSession != nullptr) wComDevice_DestroySession(central, centralSession);
        if (authSession != nullptr) wComDevice_DestroySession(auth, authSession);
        centralSession = authSession = nullptr;
        stack.Stop();
        LinkEnd_Close(&end);
        if (listenFd >= 0) close(listenFd);
        listenFd = -1;
        central = auth = nullptr;
    }
    // Hangs up the connection and goes on listening.
    void Drop() { LinkEnd_Close(&end); }
    void Work(u64 nowMS) {
        now = nowMS;
        if (running) stack.Work(nowMS);
    }
    bool Connected() const { return end.fd >= 0; }
    int Connects() const { return end.connects; }

    // The granted spawn a decrypted request came through.
    wComSession* SpawnFor(const ComMessage* m) {
        for (LinkedListNode* n = authSession->grantedSpawns.head; n != nullptr; n = n->next) {
            auto* s = static_cast<wComSession*>(n->item);
            if (ComValue_Compare(&s->function, &m->function) == 0) return s;
        }
        return nullptr;
    }

private:
    static std::string Method(const ComMessage* m) {
        return m->method.type == ComValue_Type_STRING ? m->method.value.string : "";
    }
    Seen Record(const ComMessage* m) const {
        Seen s{now, m->type, Method(m), {}, m->cryptography.AES_Decrypted, wComSession_IsFromValidatedPeer(m),
               static_cast<u16>(m->id.type == ComValue_Type_UI16 ? m->id.value.ui16 : 0)};
        const u8* p = m->buffer.readPtr;
        s.body.assign(p, p + m->buffer.unread);
        return s;
    }
    static void Respond(wComSession* session, ComMessage* request, const std::vector<u8>& body) {
        ComMessage* r = nullptr;
        if (wComSession_CreateResponseMessage(session, -1, request, &r) != 0 || r == nullptr) return;
        r->proto = ComMessage_ProtoType_WCOM;
        Buffer_AddBuffer(&r->buffer, body.data(), static_cast<u32>(body.size()));
        if (wComSession_SendMessage(session, r, 1000, 1, nullptr, nullptr) != 0) wComSession_DestroyMessage(session, r);
    }
    static int CentralReceived(void* context, ComMessage* m, u64) {
        auto* p = static_cast<CloudPeer*>(context);
        const Seen s = p->Record(m);
        if (s.method == "Heartbeat" && m->type == ComMessage_Type_Request) {
            const size_t i = p->heartbeats.size();
            p->heartbeats.push_back(s);
            const u8 flag = i < p->heartbeatFlags.size() ? p->heartbeatFlags[i] : 0;
            if (p->answerHeartbeats) Respond(p->centralSession, m, {1, 0, flag});
        } else if (s.method == "Data") {
            p->data.push_back(s);
        }
        return 1;
    }
    static int AuthReceived(void* context, ComMessage* m, u64) {
        auto* p = static_cast<CloudPeer*>(context);
        const Seen s = p->Record(m);
        p->authRequests.push_back(s);
        if (m->type != ComMessage_Type_Request || !p->script) return 1;
        const Answer a = p->script(s);
        if (!a.send) return 1;
        wComSession* spawn = p->SpawnFor(m);
        Respond(a.plain || spawn == nullptr ? p->authSession : spawn, m, a.body);
        return 1;
    }
    bool OpenAuthSession() {
        const ComValue fnCore = Value("STRING(Core)");
        const ComValue chAuth = Value("STRING(Auth)");
        if (wComDevice_CreateSession(auth, nullptr, &fnCore, &chAuth, nullptr, &authSession) != 0) return false;
        authSession->funcOut.context = this;
        authSession->funcOut.MessageReceived = AuthReceived;
        return true;
    }
    static int Unclaimed(void* context, ComMessage* m, u64) {
        auto* p = static_cast<CloudPeer*>(context);
        if (p->refuseEncrypt <= 0 || m->type != ComMessage_Type_ServiceRequest || Method(m) != "Encrypt") return 0;
        ComMessage* r = nullptr;
        if (wComTransport_CreateReponseMessage(&p->stack.transport, -1, m, &r) != 0 || r == nullptr) return 1;
        r->proto = ComMessage_ProtoType_WCOM;
        Buffer_AddInt8(&r->buffer, 1);
        if (wComTransport_SendMessage(&p->stack.transport, r, 1000, 1) != 0)
            wComTransport_DestroyMessage(&p->stack.transport, r);
        if (--p->refuseEncrypt == 0) p->OpenAuthSession();
        return 1;
    }
};

// The controller's worker and the peer, one pass each per step of the manual
// clock; bytes written in a pass reach the other side before the next. Only the
// controller's part of a pass is counted in controllerSeconds (processor time).
struct CloudPeerLoop {
    SystemClockManual* clock;
    CloudPeer* peer;
    u64 stepMS = 10;
    u64 firstPass = 0;              // the clock at the first pass
    double controllerSeconds = 0;

    static double ThreadSeconds() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }
    static int ClientFd() {
        if (g_CloudClient == nullptr || g_CloudClient->tcpClient == nullptr || g_CloudClient->tcpClient->socket == nullptr)
            return -1;
        return g_CloudClient->tcpClient->socket->descriptor;
    }
    void Step() {
        clock->monotonicMS += stepMS;
        const u64 now = clock->monotonicMS;
        if (firstPass == 0) firstPass = now;
        const double before = ThreadSeconds();
        StateMachineWorker_Work(&now);
        controllerSeconds += ThreadSeconds() - before;
        peer->Work(now);
        pollfd fds[2] = {{peer->end.fd, POLLIN, 0}, {ClientFd(), POLLIN, 0}};
        poll(fds, 2, 0);
    }
    void Run(u64 ms) {
        for (u64 t = 0; t < ms; t += stepMS) Step();
    }
    template <typename Done>
    bool RunUntil(u64 limitMS, Done done) {
        for (u64 t = 0; t < limitMS; t += stepMS) {
            Step();
            if (done()) return true;
        }
        return done();
    }
};
