// CloudClient: the gateway's one connection to the maker's cloud. A TCP client
// carries a data link, a network layer and the interface "Cloud" on the main bus,
// so every device and session on the bus reaches the cloud through it. On the bus
// it makes cloud networks (one wCom device per network ID) and sessions on them,
// and it keeps the cloud's copy of the central data current: its MD5 goes out in
// a "Heartbeat" every 10 s and the data itself ("Data") when the answer asks.
//
// While the data link is not connected the "Cloud" interface takes nothing, so
// messages made during an outage end by their own time-outs instead of leaving in
// a burst when the link returns.
#pragma once
#include <jansson.h>

#include "VanuCore/Libs/LinkedList.h"
#include "VanuCore/Libs/Types.h"
#include "VanuCore/com/ComMessage.h"
#include "VanuCore/com/wComSession.h"
#include "VanuCore/values/ComValue.h"

struct TCPClient;
struct DataLink;
struct wComNetwork;
struct wComDevice;
struct BridgeInterface;
struct StateMachineTask;
struct CloudClientNetwork;
struct CloudClientSession;

#define CLOUDCLIENT_DEFAULT_NETWORK "0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38"
#define CLOUDCLIENT_CENTRAL_SERVER "53455256-0000-0000-0000-345a606ee010"

constexpr char CloudClient_DefaultHost[] = "cloud.vanu.io";
constexpr int CloudClient_DefaultPort = 8080;
constexpr int CloudClient_HostMax = 255;
constexpr int CloudClient_LinkMaxSize = 500;        // payload bytes of one frame on the TCP link
constexpr u64 CloudClient_TickMS = 100;
constexpr u64 CloudClient_FirstHeartbeatMS = 1000;  // after the first tick
constexpr u64 CloudClient_HeartbeatMS = 10000;
constexpr u64 CloudClient_HeartbeatTimeoutMS = 5000;
constexpr u64 CloudClient_DataTimeoutMS = 10000;
constexpr u8 CloudClient_WireVersion = 1;

struct CloudClient {
    u8 initialized;
    TCPClient* tcpClient;             // the carrier
    DataLink* dataLink;
    wComNetwork* network;
    BridgeInterface* interface;       // "Cloud" on the main bus; enabled while the link is up
    ComValue ownID;                   // the device ID of every cloud network
    LinkedList networks;              // CloudClientNetwork*, made by CloudClient_NewNetwork (not g_CloudNetwork)
    StateMachineTask* task;           // priority task
    u64 nextTick;                     // monotonic ms
    json_t* centralData;              // object, filled by the core
    u8 centralHash[16];               // MD5 of the central data's text; zero until the first update
    CloudClientNetwork* defaultNetwork;
    CloudClientSession* centralSession;
    u64 nextHeartbeat;                // monotonic ms; 0 before the first
    u8 sendData;                      // 1 while the central data is to be sent
};

struct CloudClientNetwork {
    u8 initialized;
    CloudClient* client;
    ComValue networkID;
    wComDevice* device;               // on the bus transport; set until the network is disposed
    LinkedList sessions;              // CloudClientSession*, owned
};

struct CloudClientSession {
    u8 initialized;
    CloudClientNetwork* network;
    wComSession* session;             // null once the session is gone
};

extern CloudClient* g_CloudClient;
extern CloudClientNetwork* g_CloudNetwork;

// Endpoint settings, read by the core before it creates the client. The host is a
// name or dotted IPv4 text of at most 255 characters (letters, digits, '-', '.').
// 0; -1 host not acceptable, -2 port outside 1..65535 (nothing changes).
int CloudClient_SetEndpoint(const char* host, int port);
const char* CloudClient_GetHost();
int CloudClient_GetPort();
// The "services" object of the core configuration: "cloudHost", "cloudPort",
// "authKeyServer" and "caBundle". A missing member keeps the current value; an
// unacceptable one is logged and keeps it too. 0, or the number of members refused.
int CloudClient_ReadSettings(const json_t* config);

// Client. 1 when g_CloudClient exists; 0 made; -1 it could not be made.
int  CloudClient_InitializeGlobal(const char* host, int port, const ComValue* ownID);
int  CloudClient_InitializePtr(const char* host, int port, const ComValue* ownID, CloudClient** out);  // 0, -1, -2
// Builds the stack (a failed step leaves the client without a working link) and the
// default network with its Central session: 0.
int  CloudClient_Initialize(CloudClient* client, const char* host, int port, const ComValue* ownID);
// client null: g_CloudClient. 0; -1 no client; -2 the network could not be made.
int  CloudClient_NewNetwork(CloudClient* client, const ComValue* networkID, CloudClientNetwork** out);
int  CloudClient_GetNetwork(CloudClient* client, const ComValue* networkID, CloudClientNetwork** out);  // 0, 1, -1
void CloudClient_RemoveNetwork(CloudClient* client, CloudClientNetwork** network);
void CloudClient_SetNetworkID(CloudClient* client, const ComValue* id);
void CloudClient_WorkNetworks(CloudClient* client);
// One step: the data link every call; networks, data and heartbeat on the 100 ms tick.
void CloudClient_Work(CloudClient* client, u64 nowMS);
// Recomputes the central hash: 0, or -1 when the text cannot be made (hash unchanged).
int  CloudClient_CentralData_Updated(CloudClient* client);
// The answer of a "Heartbeat" (user: the client): always 0.
int  VanuCentralHeartbeat_Callback(void* user, u32 event, ComMessage* request, ComMessage* answer, u64 nowMS);
// The network layer's lower size function for the TCP link: CloudClient_LinkMaxSize.
int  CloudClient_GetLinkMaxSize(void* context, ComMessage* message);
void CloudClient_Dispose(CloudClient* client);
void CloudClient_DisposePtr(CloudClient** client);
void CloudClient_DisposeGlobal();

// Networks.
// 0; -1 no device on the bus transport.
int  CloudClientNetwork_Initialize(CloudClientNetwork* network, CloudClient* client, const ComValue* networkID);
int  CloudClientNetwork_InitializePtr(CloudClient* client, const ComValue* networkID, CloudClientNetwork** out);
// -1 without g_CloudClient; 1 when g_CloudNetwork exists; -2 it could not be made; 0.
int  CloudClientNetwork_InitializeGlobal(const ComValue* networkID);
// function, channel and remote may each be null (none). 0; -1 not made.
int  CloudClientNetwork_OpenSession(CloudClientNetwork* network, const ComValue* function, const ComValue* channel,
                                    const ComValue* remote, CloudClientSession** out);
// Takes the session out, disposes and frees it.
void CloudClientNetwork_CloseSession(CloudClientNetwork* network, CloudClientSession* session);
int  CloudClientNetwork_GetSession(CloudClientNetwork* network, const ComValue* function, CloudClientSession** out);
void CloudClientNetwork_RemoveSession(CloudClientNetwork* network, CloudClientSession* session);
void CloudClientNetwork_SetID(CloudClientNetwork* network, const ComValue* id);
void CloudClientNetwork_Work(CloudClientNetwork* network);
void CloudClientNetwork_Dispose(CloudClientNetwork* network);
void CloudClientNetwork_DisposePtr(CloudClientNetwork** network);
void CloudClientNetwork_DisposeGlobal();

// Sessions.
int  CloudClientSession_Initialize(CloudClientSession* session, CloudClientNetwork* network, const ComValue* function,
                                   const ComValue* channel, const ComValue* remote);  // 0; -1 not made
int  CloudClientSession_InitializePtr(CloudClientNetwork* network, const ComValue* function, const ComValue* channel,
                                      const ComValue* remote, CloudClientSession** out);  // 0, -1, -2
// bodySize > 0 fixed, -1 growable. 0; -1 not made.
int  CloudClientSession_CreateMessage(CloudClientSession* session, int type, const char* method, int bodySize,
                                      ComMessage** out);
// 0; -1 not sent (the caller still owns the message and destroys it).
int  CloudClientSession_SendMessage(CloudClientSession* session, ComMessage* message, u64 timeoutMS, int tries,
                                    ComMessage_Callback callback, void* user);
void CloudClientSession_OnMessage(CloudClientSession* session, void* context, wComSession_JSONFunction json);
int  CloudClientSession_SetUtilizer(CloudClientSession* session, const char* uuidText);  // 0; -1 not a UUID; 1 no session
int  CloudClientSession_Work(CloudClientSession* session);  // 0
// The wrapper forgets its session without destroying it: for owners told that the
// session is being disposed elsewhere (its Disposed event). Closing it then frees
// only the wrapper.
void CloudClientSession_Forget(CloudClientSession* session);
void CloudClientSession_Dispose(CloudClientSession* session);
void CloudClientSession_DisposePtr(CloudClientSession** session);
