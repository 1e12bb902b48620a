/*
 * Checks the cloud client from the inside, without a peer: the objects it builds on the main bus,
 * its return codes, its settings and its timing. Most tests call Start to create the global client
 * and then read its fields directly. Time is passed in by hand, either to CloudClient_Work or
 * through the worker with the manual clock, and heartbeat answers are handed straight to the
 * callback. The endpoint, the key server and the CA bundle are settings outside the client object,
 * so they can be set before it exists and have to be put back after each test.
 */
#include "VanuCore/cloud/CloudClient.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>
#include <vector>

#include "VanuCore/cloud/Auth_Client.h"
#include "VanuCore/com/Bridge.h"
#include "VanuCore/com/BridgeHandler.h"
#include "VanuCore/com/BridgeInterface.h"
#include "VanuCore/com/DataLink.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComNetwork.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/com/wComTransport.h"
#include "VanuCore/Libs/MD5.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/VanuCore.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/net/TLSClient.h"
#include "tests/cloud/CloudBusTest.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr char kOwn[] = "UUID(a3d1e733-0001-0000-0000-0242ac110002)";
constexpr char kNet[] = "UUID(7c0e3b52-9f1d-4a8e-b6c4-2d5f8e1a9b30)";

// Parses a typed literal such as UI8(0) or STRING(Core). A text that does not parse is reported
// with EXPECT, which does not stop the test, so the caller still gets a value back.
ComValue V(const char* text) {
    ComValue v;
    ComValue_Clear(&v);
    EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
    return v;
}

std::string Text(const ComValue& v) { return ComValue_ToString(&v); }

class CloudClientTest : public CloudBusTest {
protected:
    void SetUp() override {
        CloudBusTest::SetUp();
        own_ = V(kOwn);
    }
    // The base class disposes the client first; the settings outlive it, so without these resets a
    // host or key server set by one test would reach the next.
    void TearDown() override {
        CloudBusTest::TearDown();
        CloudClient_SetEndpoint(CloudClient_DefaultHost, CloudClient_DefaultPort);
        Auth_Client_SetKeyServer(AUTH_CLIENT_DEFAULT_KEY_SERVER);
        TLSClient_SetDefaultCABundle(nullptr);
    }
    // Nobody listens on the port: the link stays down, the rest works.
    void Start() { ASSERT_EQ(CloudClient_InitializeGlobal("127.0.0.1", 9, &own_), 0); }

    // Passed to the client by address; SetUp fills it, so Start must not run earlier.
    ComValue own_;
};

TEST_F(CloudClientTest, BuildsTheStackOnTheMainBus) {
    Start();
    CloudClient* c = g_CloudClient;
    ASSERT_NE(c->tcpClient, nullptr);
    ASSERT_NE(c->dataLink, nullptr);
    ASSERT_NE(c->network, nullptr);
    ASSERT_NE(c->interface, nullptr);
    EXPECT_EQ(c->initialized, 1);
    EXPECT_STREQ(c->interface->name, "Cloud");
    EXPECT_EQ(c->interface->local, 0);
    EXPECT_EQ(c->interface->bus, g_BusHandler->mainBus);
    EXPECT_EQ(c->network->isCloud, 1);
    ComMessage probe;
    ComMessage_Initialize(&probe, ComMessage_Type_Request, 0);
    // 500 is the limit of the layer below the network. wComNetwork_GetMaxSize has to come out
    // lower, as the network needs part of that room itself, and the bus in turn reports the
    // smallest room among its interfaces.
    EXPECT_EQ(c->network->lower.GetMaxSize(c->network->lower.context, &probe), 500);
    const int room = wComNetwork_GetMaxSize(c->network, &probe);
    EXPECT_GT(room, 400);
    EXPECT_LT(room, 500);
    EXPECT_EQ(Bridge_GetMaxSize(g_BusHandler->mainBus, &probe), room) << "the link is the narrowest interface";
    ComMessage_Dispose(&probe);
    EXPECT_EQ(Text(c->ownID), kOwn);
    // The default network and its Central session towards the central server.
    ASSERT_NE(c->defaultNetwork, nullptr);
    EXPECT_EQ(c->networks.count, 1);
    EXPECT_EQ(Text(c->defaultNetwork->networkID), "UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)");
    ASSERT_NE(c->defaultNetwork->device, nullptr);
    EXPECT_EQ(Text(c->defaultNetwork->device->ownID), kOwn);
    ASSERT_NE(c->centralSession, nullptr);
    wComSession* central = c->centralSession->session;
    ASSERT_NE(central, nullptr);
    EXPECT_EQ(Text(central->function), "STRING(Central)");
    EXPECT_EQ(Text(central->channel), "UI8(0)");
    EXPECT_EQ(Text(central->remoteID), "UUID(53455256-0000-0000-0000-345a606ee010)");
    EXPECT_EQ(uuid_IsEmpty(central->sessionUUID.bytes), 1);
    const u8 zero[16] = {0};
    EXPECT_EQ(memcmp(c->centralHash, zero, 16), 0);
    // Zero means that no heartbeat is armed yet; the first CloudClient_Work sets the time.
    EXPECT_EQ(c->nextHeartbeat, 0u);
    EXPECT_EQ(c->sendData, 0);
}

TEST_F(CloudClientTest, GlobalsAreMadeOnceAndInOrder) {
    CloudClientNetwork* n = nullptr;
    // No global client exists yet, so the null client argument has nothing to stand for and both
    // calls are refused with -1.
    EXPECT_EQ(CloudClient_NewNetwork(nullptr, &own_, &n), -1);
    const ComValue net = V(kNet);
    EXPECT_EQ(CloudClientNetwork_InitializeGlobal(&net), -1);
    Start();
    CloudClient* first = g_CloudClient;
    // A second call answers 1 and changes nothing: the client made for port 9 stays, and port 10
    // is ignored.
    EXPECT_EQ(CloudClient_InitializeGlobal("127.0.0.1", 10, &own_), 1);
    EXPECT_EQ(g_CloudClient, first);
    EXPECT_EQ(CloudClientNetwork_InitializeGlobal(&net), 0);
    ASSERT_NE(g_CloudNetwork, nullptr);
    CloudClientNetwork* global = g_CloudNetwork;
    EXPECT_EQ(CloudClientNetwork_InitializeGlobal(&net), 1);
    EXPECT_EQ(g_CloudNetwork, global);
    ASSERT_NE(g_CloudNetwork->device, nullptr);
    EXPECT_EQ(Text(g_CloudNetwork->device->networkID), kNet);
    EXPECT_EQ(first->networks.count, 1) << "g_CloudNetwork is not in the client's list";
    // Answers 1, not found, although g_CloudNetwork carries this very ID, because the lookup goes
    // through the client's own list.
    EXPECT_EQ(CloudClient_GetNetwork(nullptr, &net, &n), 1);
    // Removing what the client does not list frees nothing.
    CloudClientNetwork* keep = g_CloudNetwork;
    CloudClient_RemoveNetwork(nullptr, &keep);
    EXPECT_EQ(keep, g_CloudNetwork);
}

TEST_F(CloudClientTest, NetworksAndSessionsComeAndGo) {
    Start();
    const ComValue net = V(kNet);
    CloudClientNetwork* n = nullptr;
    // A null client stands for g_CloudClient here and in the lookups and removals below.
    ASSERT_EQ(CloudClient_NewNetwork(nullptr, &net, &n), 0);
    CloudClientNetwork* found = nullptr;
    EXPECT_EQ(CloudClient_GetNetwork(nullptr, &net, &found), 0);
    EXPECT_EQ(found, n);
    wComTransport* transport = g_BusHandler->mainBus->transport;
    // One device belongs to the default network made by Start, the other to the network just
    // added.
    EXPECT_EQ(transport->devices.count, 2);
    const ComValue fn = V("STRING(Core)");
    const ComValue ch = V("STRING(Auth)");
    CloudClientSession* s = nullptr;
    ASSERT_EQ(CloudClientNetwork_OpenSession(n, &fn, &ch, nullptr, &s), 0);
    CloudClientSession* any = nullptr;
    // A null key matches the open session, whereas the value given to OpenSession as its third
    // argument, STRING(Auth), finds none.
    EXPECT_EQ(CloudClientNetwork_GetSession(n, nullptr, &any), 0);
    EXPECT_EQ(any, s);
    EXPECT_EQ(CloudClientNetwork_GetSession(n, &ch, &any), 1);
    EXPECT_EQ(n->device->sessions.count, 1);
    EXPECT_EQ(CloudClientSession_SetUtilizer(s, "6b2d8f3c-4e15-4a72-8f9b-1c2d3e4f5a6b"), 0);
    EXPECT_STREQ(s->session->sessionUUID.text, "6b2d8f3c-4e15-4a72-8f9b-1c2d3e4f5a6b");
    // A text that is no UUID is refused before anything is stored, so the earlier UUID stays in
    // place.
    EXPECT_EQ(CloudClientSession_SetUtilizer(s, "x"), -1);
    EXPECT_STREQ(s->session->sessionUUID.text, "6b2d8f3c-4e15-4a72-8f9b-1c2d3e4f5a6b");
    CloudClientNetwork_CloseSession(n, s);
    EXPECT_EQ(n->sessions.count, 0);
    EXPECT_EQ(n->device->sessions.count, 0);
    // This session is left open on purpose: removing the network has to cope with sessions that
    // nobody closed.
    ASSERT_EQ(CloudClientNetwork_OpenSession(n, &fn, nullptr, nullptr, &s), 0);
    // Takes the address of the pointer so that it can null the caller's copy along with removing
    // the network.
    CloudClient_RemoveNetwork(nullptr, &n);
    EXPECT_EQ(n, nullptr);
    EXPECT_EQ(CloudClient_GetNetwork(nullptr, &net, &found), 1);
    wComTransport_Work(transport, SystemMonotonicMS());  // the device goes at the transport's next turn
    EXPECT_EQ(transport->devices.count, 1);
}

TEST_F(CloudClientTest, CentralDataHashIsTheMD5OfTheOneLineDump) {
    Start();
    json_object_set_new(g_CloudClient->centralData, "a", json_integer(1));
    json_object_set_new(g_CloudClient->centralData, "b", json_string("x"));
    // The hash depends on the exact text, including the blanks after colon and comma and the order
    // in which the members were added. The null argument again means the global client.
    ASSERT_EQ(CloudClient_CentralData_Updated(nullptr), 0);
    // md5sum of the 18 bytes {"a": 1, "b": "x"}
    EXPECT_EQ(ToHex(g_CloudClient->centralHash, 16), "4f5f4713d180fb0cb1041f7caf4faaaa");
}

TEST_F(CloudClientTest, CoreFillsTheCentralDataAndItsHash) {
    VanuCore_UpdateCloudClientData();  // no client yet: nothing to fill
    Start();
    JsonDoc config("{\"name\": \"Hall\", \"location\": {\"lat\": 47.5}, \"mail\": \"a@b.c\"}");
    // The core only borrows the document here. Both fields are reset right after the update, since
    // config frees its JSON at the end of the test and g_VanuCore would keep a dangling pointer.
    g_VanuCore.config = config.v;
    g_VanuCore.networkId = V(kNet);
    VanuCore_UpdateCloudClientData();
    g_VanuCore.config = nullptr;
    ComValue_Clear(&g_VanuCore.networkId);
    json_t* data = g_CloudClient->centralData;
    std::vector<std::string> keys;
    for (void* it = json_object_iter(data); it != nullptr; it = json_object_iter_next(data, it))
        keys.push_back(json_object_iter_key(it));
    // Whether localIPs is present depends on the machine. It belongs after firmware, at index 6;
    // found anywhere else, the wrong key would be erased and the comparison below would fail.
    if (json_object_get(data, "localIPs") != nullptr) keys.erase(keys.begin() + 6);
    EXPECT_EQ(keys, (std::vector<std::string>{"network", "name", "location", "mail", "rights", "firmware", "publicIP"}));
    EXPECT_STREQ(json_string_value(json_object_get(data, "network")), kNet);
    EXPECT_STREQ(json_string_value(json_object_get(data, "name")), "Hall");
    EXPECT_EQ(json_real_value(json_object_get(json_object_get(data, "location"), "lat")), 47.5);
    // The configuration above has no rights member, and the entry is then written as an empty
    // string instead of being left out.
    EXPECT_STREQ(json_string_value(json_object_get(data, "rights")), "");
    EXPECT_EQ(json_integer_value(json_object_get(data, "firmware")), 132312);
    EXPECT_EQ(json_integer_value(json_object_get(data, "publicIP")), 0);
    // The hash is worked out again from a fresh dump, so it also shows that nothing was added to
    // the data after the client hashed it.
    char* text = json_dumps(data, 0);
    u8 expected[16];
    MD5Context md5;
    MD5_Init(&md5);
    MD5_Update(&md5, text, static_cast<u32>(strlen(text)));
    MD5_Final(expected, &md5);
    free(text);
    EXPECT_EQ(ToHex(g_CloudClient->centralHash, 16), ToHex(expected, 16));
}

TEST_F(CloudClientTest, HeartbeatAnswerSetsTheDataFlagOnlyWhenItAsks) {
    Start();
    struct Case {
        std::vector<u8> body;
        u32 event;
        u8 sends;
    };
    // The flag is set by a RESPONSE event whose body starts with 1 and has a non-zero third byte.
    // The second byte does not matter, and neither do extra bytes: 1, 7, 1, 9 still asks. A first
    // byte of 2, a body of two bytes or none, or a TIMEOUT or REMOVED event leaves the flag at 0,
    // even when the body itself would ask.
    const Case cases[] = {
        {{1, 0, 1}, ComMessage_Event_RESPONSE, 1}, {{1, 7, 1, 9}, ComMessage_Event_RESPONSE, 1},
        {{1, 0, 0}, ComMessage_Event_RESPONSE, 0}, {{2, 0, 1}, ComMessage_Event_RESPONSE, 0},
        {{1, 0}, ComMessage_Event_RESPONSE, 0},    {{}, ComMessage_Event_RESPONSE, 0},
        {{1, 0, 1}, ComMessage_Event_TIMEOUT, 0},  {{1, 0, 1}, ComMessage_Event_REMOVED, 0},
    };
    for (const Case& c : cases) {
        // Reset for each case, or a 1 from an earlier row would hide a callback that did nothing.
        g_CloudClient->sendData = 0;
        ComMessage answer;
        ASSERT_EQ(ComMessage_Initialize(&answer, ComMessage_Type_Response, -1), 0);
        Buffer_AddBuffer(&answer.buffer, c.body.data(), static_cast<u32>(c.body.size()));
        EXPECT_EQ(VanuCentralHeartbeat_Callback(g_CloudClient, c.event, nullptr, &answer, 0), 0);
        EXPECT_EQ(g_CloudClient->sendData, c.sends) << ToHex(c.body.data(), c.body.size()) << " event " << c.event;
        ComMessage_Dispose(&answer);
    }
}

TEST_F(CloudClientTest, DataThatCannotGoIsTriedEveryTickAndHoldsTheHeartbeat) {
    Start();
    CloudClient* c = g_CloudClient;
    CloudClient_Work(c, 10000);
    EXPECT_EQ(c->nextHeartbeat, 11000u) << "the first tick arms the first heartbeat";
    // Without its session the "Data" message cannot be made.
    CloudClientNetwork_CloseSession(c->defaultNetwork, c->centralSession);
    // CloseSession got the pointer by value and cannot clear the client's field, so it is nulled
    // here before the next tick could use it.
    c->centralSession = nullptr;
    c->sendData = 1;
    // 30 ticks, 100 ms apart, running well past the heartbeat due at 11000. Waiting data is
    // handled first, and as long as it cannot be sent the tick does not get to the heartbeat.
    for (u64 t = 10100; t <= 13000; t += 100) {
        CloudClient_Work(c, t);
        EXPECT_EQ(c->sendData, 1) << t;
    }
    EXPECT_EQ(c->nextHeartbeat, 11000u) << "no heartbeat slot passed while data waited";
    c->sendData = 0;
    // With the flag down the overdue heartbeat takes its turn at once. The next one counts from
    // this tick, 13100 + 10000 = 23100, and not from the missed slot, which would have given
    // 21000.
    CloudClient_Work(c, 13100);
    EXPECT_EQ(c->nextHeartbeat, 23100u);
}

TEST_F(CloudClientTest, TheInterfaceTakesNothingWhileTheLinkIsDown) {
    Start();
    CloudClient* c = g_CloudClient;
    // 600 passes of 10 ms make six seconds, enough for the first heartbeat to fall due. The clock
    // is set along with t so that code reading the system time and code given t agree.
    for (u64 t = 10000; t < 16000; t += 10) {
        clock_.monotonicMS = t;
        StateMachineWorker_Work(&t);
        ASSERT_NE(c->dataLink->state, DataLink_State_Connected);
        EXPECT_EQ(c->interface->enabled, 0) << t;
        EXPECT_EQ(c->interface->queue.count, 0) << t;
    }
}

TEST_F(CloudClientTest, EndpointSettings) {
    EXPECT_STREQ(CloudClient_GetHost(), CloudClient_DefaultHost);
    EXPECT_EQ(CloudClient_GetPort(), 8080);
    EXPECT_EQ(CloudClient_SetEndpoint("cloud.example.net", 18080), 0);
    EXPECT_STREQ(CloudClient_GetHost(), "cloud.example.net");
    EXPECT_EQ(CloudClient_GetPort(), 18080);
    // Refused are an empty name, a leading dot or hyphen, a blank, a slash, a colon and bytes
    // outside ASCII. The port has its own argument and cannot be written into the host.
    const char* badHosts[] = {"", ".x", "-x", "a b", "x/y", "x:1", "h\xc3\xa9"};
    for (const char* h : badHosts) EXPECT_EQ(CloudClient_SetEndpoint(h, 8080), -1) << h;
    EXPECT_EQ(CloudClient_SetEndpoint(nullptr, 8080), -1);
    EXPECT_EQ(CloudClient_SetEndpoint(std::string(256, 'a').c_str(), 8080), -1);
    // 255 characters is the longest host accepted; the line above shows 256 refused.
    EXPECT_EQ(CloudClient_SetEndpoint(std::string(255, 'a').c_str(), 8080), 0);
    // A bad port answers -2 and a bad host -1. Ports run from 1 to 65535, and the port read back
    // below is still the 8080 of the last accepted call.
    EXPECT_EQ(CloudClient_SetEndpoint("127.0.0.1", 0), -2);
    EXPECT_EQ(CloudClient_SetEndpoint("127.0.0.1", 65536), -2);
    EXPECT_EQ(CloudClient_GetPort(), 8080);

    EXPECT_STREQ(Auth_Client_GetKeyServer(), AUTH_CLIENT_DEFAULT_KEY_SERVER);
    // The trailing slash is dropped on storing, so a path can be appended to the stored server
    // without doubling it.
    EXPECT_EQ(Auth_Client_SetKeyServer("https://keys.example.net:8443/"), 0);
    EXPECT_STREQ(Auth_Client_GetKeyServer(), "https://keys.example.net:8443");
    // Only https with a host is taken: plain http, a missing scheme, an empty host, a blank, a
    // query and the empty string are refused, and the server set before stays.
    const char* badServers[] = {"http://keys.example.net", "https://", "https:///x", "keys.example.net",
                                "https://a b", "https://k?x=1", ""};
    for (const char* s : badServers) EXPECT_EQ(Auth_Client_SetKeyServer(s), -1) << s;
    EXPECT_EQ(Auth_Client_SetKeyServer(nullptr), -1);
    EXPECT_STREQ(Auth_Client_GetKeyServer(), "https://keys.example.net:8443");
}

TEST_F(CloudClientTest, ServicesSettingsAreReadFromTheCoreConfiguration) {
    struct Case {
        const char* json;
        int refused;
        const char* host;
        int port;
        const char* keyServer;
        const char* bundle;
    };
    // ReadSettings returns how many entries it refused. A missing entry is not counted, nor is a
    // services member that is no object. A wrong type is: in the fifth row a number as host, a
    // string as port and a null bundle make 3, while the absent key server adds nothing. Each
    // entry stands alone, so a lone cloudPort of 443 keeps the default host.
    const Case cases[] = {
        {"{}", 0, CloudClient_DefaultHost, 8080, AUTH_CLIENT_DEFAULT_KEY_SERVER, TLSClient_DefaultCABundle},
        {"{\"services\": 3}", 0, CloudClient_DefaultHost, 8080, AUTH_CLIENT_DEFAULT_KEY_SERVER,
         TLSClient_DefaultCABundle},
        {"{\"services\": {\"cloudHost\": \"c.example\", \"cloudPort\": 9000, \"authKeyServer\": "
         "\"https://k.example\", \"caBundle\": \"/opt/ca.pem\"}}",
         0, "c.example", 9000, "https://k.example", "/opt/ca.pem"},
        {"{\"services\": {\"cloudHost\": \"bad host\", \"cloudPort\": 70000, \"authKeyServer\": "
         "\"http://k.example\", \"caBundle\": \"relative.pem\"}}",
         4, CloudClient_DefaultHost, 8080, AUTH_CLIENT_DEFAULT_KEY_SERVER, TLSClient_DefaultCABundle},
        {"{\"services\": {\"cloudHost\": 5, \"cloudPort\": \"9000\", \"caBundle\": null}}", 3,
         CloudClient_DefaultHost, 8080, AUTH_CLIENT_DEFAULT_KEY_SERVER, TLSClient_DefaultCABundle},
        {"{\"services\": {\"cloudPort\": 443}}", 0, CloudClient_DefaultHost, 443, AUTH_CLIENT_DEFAULT_KEY_SERVER,
         TLSClient_DefaultCABundle},
    };
    for (const Case& c : cases) {
        // Refused and missing entries leave the current setting as it is, so each row has to start
        // from the defaults to show what it changed itself.
        CloudClient_SetEndpoint(CloudClient_DefaultHost, CloudClient_DefaultPort);
        Auth_Client_SetKeyServer(AUTH_CLIENT_DEFAULT_KEY_SERVER);
        TLSClient_SetDefaultCABundle(nullptr);
        JsonDoc doc(c.json);
        ASSERT_NE(doc.v, nullptr) << c.json;
        EXPECT_EQ(CloudClient_ReadSettings(doc.v), c.refused) << c.json;
        EXPECT_STREQ(CloudClient_GetHost(), c.host) << c.json;
        EXPECT_EQ(CloudClient_GetPort(), c.port) << c.json;
        EXPECT_STREQ(Auth_Client_GetKeyServer(), c.keyServer) << c.json;
        EXPECT_STREQ(TLSClient_GetDefaultCABundle(), c.bundle) << c.json;
    }
    EXPECT_EQ(CloudClient_ReadSettings(nullptr), 0);
}

TEST_F(CloudClientTest, WithoutABusTheClientStandsWithoutALink) {
    // Taken down before Start so that the client finds no main bus. TearDown disposes the handler
    // once more.
    BridgeHandler_Dispose();
    Start();
    CloudClient* c = g_CloudClient;
    EXPECT_EQ(c->initialized, 1);
    EXPECT_EQ(c->interface, nullptr);
    EXPECT_EQ(c->defaultNetwork, nullptr);
    EXPECT_EQ(c->centralSession, nullptr);
    for (u64 t = 10000; t < 13000; t += 50) CloudClient_Work(c, t);  // nothing to send on, nothing breaks
    const ComValue net = V(kNet);
    // The code tells the two reasons apart: -2 here, where a client exists but has no bus, against
    // -1 when there is no client at all.
    EXPECT_EQ(CloudClientNetwork_InitializeGlobal(&net), -2);
}

}  // namespace
