/*
 * Connects the local bus to a cloud server over one TCP link and runs the sessions that talk
 * through it. Outgoing messages pass from the bus interface through network layer and data link to
 * the TCP client; incoming ones take the way back. A client owns a list of networks, a network
 * owns a bus device and a list of sessions, and a session wraps one wComSession. CloudClient_Work,
 * run as a state machine task, drives the link and sends heartbeats with a hash of the central
 * data; an answer can ask for the data itself, which a later tick sends.
 */
#include "VanuCore/cloud/CloudClient.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/MD5.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/Libs/uuid.h"
#include "VanuCore/cloud/Auth_Client.h"
#include "VanuCore/com/Bridge.h"
#include "VanuCore/com/BridgeHandler.h"
#include "VanuCore/com/BridgeInterface.h"
#include "VanuCore/com/DataLink.h"
#include "VanuCore/com/wComDevice.h"
#include "VanuCore/com/wComNetwork.h"
#include "VanuCore/com/wComTransport.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/net/TCPClient.h"
#include "VanuCore/net/TLSClient.h"

// Serves as the default client: the CloudClient functions that go through OrGlobal use it when
// they are given null.
CloudClient* g_CloudClient = nullptr;
// Belongs to g_CloudClient but is not in its networks list, so CloudClient_WorkNetworks and
// CloudClient_GetNetwork do not reach it. CloudClientNetwork_DisposeGlobal frees it.
CloudClientNetwork* g_CloudNetwork = nullptr;

namespace {

// Holds a name of up to CloudClient_HostMax characters and its terminator; HostAcceptable enforces
// that length before CloudClient_SetEndpoint copies into it.
char s_host[CloudClient_HostMax + 1] = "cloud.vanu.io";
int s_port = CloudClient_DefaultPort;

// Takes the typed notation of ComValue_Parse, such as "UI8(0)" or "STRING(Central)". The parse
// result is not reported, so it is meant for literals known to be well formed.
ComValue Value(const char* text) {
    ComValue v;
    ComValue_Clear(&v);
    ComValue_Parse(text, &v);
    return v;
}

// ComValue_ToString writes into a shared buffer: keep our own copy.
struct ValueText {
    char text[ComValue_StringMax + 32];
    explicit ValueText(const ComValue* v) { snprintf(text, sizeof(text), "%s", ComValue_ToString(v)); }
};

// Text from json_dumps comes from jansson's own allocator, which a program can replace. Asking
// jansson for the current pair makes sure the matching release function is used, whichever
// allocator is set.
void ReleaseText(char* text) {
    if (text == nullptr) return;
    json_malloc_t allocate;
    json_free_t release;
    json_get_alloc_funcs(&allocate, &release);
    release(text);
}

// Accepts ASCII-style host names and dotted IPv4 addresses: letters, digits, '-' and '.', not
// starting with '.' or '-'. "cloud-1.example" passes; "a_b", "host:443" and the IPv6 form "::1"
// are refused.
bool HostAcceptable(const char* host) {
    if (host == nullptr || host[0] == '\0' || host[0] == '.' || host[0] == '-') return false;
    // Looks one character past the limit and no further: a result of CloudClient_HostMax + 1 means
    // too long, however long the text really is.
    const size_t n = strnlen(host, CloudClient_HostMax + 1);
    if (n > static_cast<size_t>(CloudClient_HostMax)) return false;
    for (size_t i = 0; i < n; i++) {
        // isalnum is undefined for negative values other than EOF, which a plain char above 127
        // can be; hence the unsigned type.
        const unsigned char c = static_cast<unsigned char>(host[i]);
        if (!isalnum(c) && c != '-' && c != '.') return false;
    }
    return true;
}

// Null when there is no bus handler or no main bus. CloudClientNetwork_Initialize hands the result
// on to wComTransport_CreateDevice.
wComTransport* BusTransport() {
    if (g_BusHandler == nullptr || g_BusHandler->mainBus == nullptr) return nullptr;
    return g_BusHandler->mainBus->transport;
}

// The data link's carrier slots over the TCP client.
int CarrierConnect(void* context, u64 nowMS) { return TCPClient_Connect(static_cast<TCPClient*>(context), nowMS); }
// The signed length is tested before the cast: a maximum of -1 turned into size_t would announce
// an enormous buffer. Zero or less reads nothing and returns 0.
int CarrierRead(void* context, u8* buffer, int maximum) {
    return maximum <= 0 ? 0 : TCPClient_Read(static_cast<TCPClient*>(context), buffer, static_cast<size_t>(maximum));
}
// Same guard as in CarrierRead: a length of zero or less never reaches the unsigned parameter.
int CarrierWrite(void* context, const u8* bytes, int length) {
    return length <= 0 ? 0 : TCPClient_Write(static_cast<TCPClient*>(context), bytes, static_cast<size_t>(length));
}
void CarrierDisconnect(void* context) { TCPClient_Disconnect(static_cast<TCPClient*>(context)); }

// TCP client, data link, network layer, "Cloud" interface: each step needs the one
// before it, and a failed step leaves the client without a working link.
void BuildStack(CloudClient* client, const char* host, int port) {
    // The cast keeps only the low 16 bits, so the caller must pass a port from 1 to 65535; 70000
    // would turn into 4464.
    int rc = TCPClient_InitializePtr(host, static_cast<u16>(port), &client->tcpClient);
    if (rc != 0) {
        wrintf("TCPClient_InitializePtr: %i\r\n", rc);
        return;
    }
    rc = DataLink_InitializePtr(&client->dataLink);
    if (rc != 0) {
        wrintf("DataLink_InitializePtr: %i\r\n", rc);
        return;
    }
    // The TCP client is the context that the data link hands back to the Carrier functions, so it
    // has to outlive the data link. CloudClient_Dispose keeps that order.
    const ComCarrier carrier = {client->tcpClient, CarrierConnect, CarrierRead, CarrierWrite,
                                nullptr,           nullptr,        CarrierDisconnect};
    DataLink_Setup(client->dataLink, &carrier);
    rc = wComNetwork_InitializePtr(&client->network);
    if (rc != 0) {
        wrintf("wComNetwork_InitializePtr: %i\r\n", rc);
        return;
    }
    client->network->isCloud = 1;  // the one link whose time messages may set the clock
    // The two neighbours are tied in both directions: the network layer asks downwards how large a
    // message may be, while the data link fetches messages to send from the network layer and
    // hands received ones up to it.
    client->network->lower = {nullptr, client, CloudClient_GetLinkMaxSize};
    client->dataLink->funcOut = {nullptr, client->network, wComNetwork_NextMessage, wComNetwork_MessageReceived,
                                 nullptr};
    // Without a main bus the lower three layers stay in place but client->interface remains null;
    // FollowLink and CloudClient_Dispose test for that.
    if (g_BusHandler == nullptr || g_BusHandler->mainBus == nullptr) {
        wrintf("CloudClient_Initialize: no main bus\r\n");
        return;
    }
    rc = Bridge_CreateInterface(g_BusHandler->mainBus, "Cloud", 0, &client->interface);
    if (rc != 0) {
        wrintf("Bridge_CreateInterface: %i\r\n", rc);
        return;
    }
    // Repeats the pattern one layer higher: the network layer pulls from and delivers to the
    // interface, and the interface asks the network layer for the size limit.
    client->network->funcOut = {nullptr, client->interface, BridgeInterface_NextMessage,
                                BridgeInterface_MessageReceived, nullptr};
    client->interface->lower = {nullptr, client->network, wComNetwork_GetMaxSize};
    BridgeInterface_SetEnabled(client->interface, 0);  // until the link is up
}

// The interface takes messages only while the link can carry them; what it held
// when the link went down is stale by the time a new connection stands.
void FollowLink(CloudClient* client) {
    // Either can be null when BuildStack ended early; there is nothing to switch then.
    if (client->interface == nullptr || client->dataLink == nullptr) return;
    const u32 state = client->dataLink->state;
    // Two data link states count as up: connected, and connected with nothing to do. Any other
    // state closes the interface.
    const u8 up = state == DataLink_State_Connected || state == DataLink_State_NothingToDo ? 1 : 0;
    // Acts on a change only, so the queue is cleared once per lost link and not on every turn
    // while the link is down.
    if (up == client->interface->enabled) return;
    if (up == 0) BridgeInterface_ClearQueue(client->interface);
    BridgeInterface_SetEnabled(client->interface, up);
}

// Sends the whole central data as an "Ack" message named "Data": version byte, stored hash, then
// the JSON text. The hash is not computed here, so it matches the text only if
// CloudClient_CentralData_Updated ran after the last change. sendData is cleared only on success;
// after a failure the next tick tries again.
void SendData(CloudClient* client) {
    char* text = json_dumps(client->centralData, 0);
    if (text == nullptr) return;
    ComMessage* message = nullptr;
    // Also fails when there is no central session, so centralSession can be dereferenced further
    // down without a test of its own.
    if (CloudClientSession_CreateMessage(client->centralSession, ComMessage_Type_Ack, "Data", -1, &message) != 0) {
        ReleaseText(text);
        return;
    }
    Buffer* body = &message->buffer;
    int rc = Buffer_AddUInt8(body, CloudClient_WireVersion);
    // From here each step runs only if the one before succeeded, so a body that could not be
    // filled completely is never sent.
    if (rc == 0) rc = Buffer_AddBuffer(body, client->centralHash, sizeof(client->centralHash));
    if (rc == 0) rc = Buffer_AddString(body, text);
    if (rc == 0) {
        printf("Central data sent: %s\r\n", text);
        fflush(stdout);
    }
    ReleaseText(text);
    if (rc == 0) {
        // One try and no callback: once the session has accepted the message the data counts as
        // sent, and a lost message is not noticed here. The server can ask again in its answer to
        // a later heartbeat.
        rc = CloudClientSession_SendMessage(client->centralSession, message, CloudClient_DataTimeoutMS, 1, nullptr,
                                            nullptr);
    }
    if (rc != 0) {
        // A message that was not accepted still belongs to this function and has to be destroyed
        // here; after a successful send it must not be touched.
        wComSession_DestroyMessage(client->centralSession->session, message);
        return;
    }
    client->sendData = 0;
}

// Reports the hash of the central data, so the server can tell from a few bytes whether it needs
// the full text. Its answer comes to VanuCentralHeartbeat_Callback, which may set sendData.
void SendHeartbeat(CloudClient* client) {
    ComMessage* message = nullptr;
    // The body size is known beforehand: one version byte plus the hash, 17 bytes for a 16-byte
    // MD5.
    if (CloudClientSession_CreateMessage(client->centralSession, ComMessage_Type_Request, "Heartbeat",
                                         1 + static_cast<int>(sizeof(client->centralHash)), &message) != 0)
        return;
    int rc = Buffer_AddUInt8(&message->buffer, CloudClient_WireVersion);
    if (rc == 0) rc = Buffer_AddBuffer(&message->buffer, client->centralHash, sizeof(client->centralHash));
    if (rc == 0) {
        // The client is passed as the callback's user pointer; CloudClient_Dispose names the same
        // pointer to withdraw callbacks still pending.
        rc = CloudClientSession_SendMessage(client->centralSession, message, CloudClient_HeartbeatTimeoutMS, 1,
                                            VanuCentralHeartbeat_Callback, client);
    }
    if (rc != 0) wComSession_DestroyMessage(client->centralSession->session, message);
}

void TaskWork(StateMachineTask* task, u64 nowMS) { CloudClient_Work(static_cast<CloudClient*>(task->context), nowMS); }

CloudClient* OrGlobal(CloudClient* client) { return client != nullptr ? client : g_CloudClient; }

}  // namespace

// Returns 0, -1 for a bad host or -2 for a bad port. Both are checked before either is stored, so
// a refusal leaves the old pair whole. A client already built is not changed: it received host and
// port through its initializer.
int CloudClient_SetEndpoint(const char* host, int port) {
    if (!HostAcceptable(host)) {
        wrintf("CloudClient_SetEndpoint: host not acceptable\r\n");
        return -1;
    }
    if (port < 1 || port > 65535) {
        wrintf("CloudClient_SetEndpoint: port %i outside 1..65535\r\n", port);
        return -2;
    }
    memcpy(s_host, host, strlen(host) + 1);
    s_port = port;
    return 0;
}

const char* CloudClient_GetHost() { return s_host; }
int CloudClient_GetPort() { return s_port; }

// Returns how many settings were refused; a missing "services" object or a missing entry is not an
// error. Entries are judged one by one and a refused one keeps its previous value: with cloudHost
// "a_b" and cloudPort 70000 the result is 2 and the endpoint stays as it was.
int CloudClient_ReadSettings(const json_t* config) {
    const json_t* services = config != nullptr ? json_object_get(config, "services") : nullptr;
    if (!json_is_object(services)) return 0;
    int refused = 0;
    const json_t* host = json_object_get(services, "cloudHost");
    // Paired with the current port, so a host can be changed alone. A JSON null counts as present
    // but is no string, and is refused.
    if (host != nullptr && (!json_is_string(host) || CloudClient_SetEndpoint(json_string_value(host), s_port) != 0)) {
        wrintf("CloudClient_ReadSettings: \"services/cloudHost\" refused\r\n");
        refused++;
    }
    const json_t* port = json_object_get(services, "cloudPort");
    if (port != nullptr) {
        // Anything but an integer becomes 0 and fails the range test, so the string "443" is
        // refused. The test runs on the wide JSON integer before the cast to int; otherwise
        // 4294967739 could shrink to 443 and pass.
        const json_int_t p = json_is_integer(port) ? json_integer_value(port) : 0;
        if (p < 1 || p > 65535 || CloudClient_SetEndpoint(s_host, static_cast<int>(p)) != 0) {
            wrintf("CloudClient_ReadSettings: \"services/cloudPort\" refused\r\n");
            refused++;
        }
    }
    const json_t* keyServer = json_object_get(services, "authKeyServer");
    if (keyServer != nullptr &&
        (!json_is_string(keyServer) || Auth_Client_SetKeyServer(json_string_value(keyServer)) != 0)) {
        wrintf("CloudClient_ReadSettings: \"services/authKeyServer\" refused\r\n");
        refused++;
    }
    const json_t* bundle = json_object_get(services, "caBundle");
    if (bundle != nullptr) {
        const char* path = json_is_string(bundle) ? json_string_value(bundle) : nullptr;
        // Takes an absolute path of at most 255 characters. Whether the file exists is not checked
        // here.
        if (path == nullptr || path[0] != '/' || strlen(path) > 255) {
            wrintf("CloudClient_ReadSettings: \"services/caBundle\" refused\r\n");
            refused++;
        } else {
            TLSClient_SetDefaultCABundle(path);
        }
    }
    return refused;
}

// Returns 0 when the client was made, 1 when one already exists (the arguments are then ignored)
// and -1 on failure.
int CloudClient_InitializeGlobal(const char* host, int port, const ComValue* ownID) {
    if (g_CloudClient != nullptr) return 1;
    const int rc = CloudClient_InitializePtr(host, port, ownID, &g_CloudClient);
    if (rc != 0) {
        wrintf("CloudClient_InitializePtr: %i", rc);
        return -1;
    }
    return 0;
}

// Returns 0, -1 for a null out or no memory, -2 when the initializer fails. *out is written only
// on success.
int CloudClient_InitializePtr(const char* host, int port, const ComValue* ownID, CloudClient** out) {
    if (out == nullptr) return -1;
    auto* client = static_cast<CloudClient*>(WAllocator_Calloc(sizeof(CloudClient)));
    if (client == nullptr) return -1;
    const int rc = CloudClient_Initialize(client, host, port, ownID);
    if (rc != 0) {
        wrintf("CloudClient_Initialize: %i\r\n", rc);
        WAllocator_Free(client);
        return -2;
    }
    *out = client;
    return 0;
}

// Fails only for a null client. A missing bus, link, default network or central session is logged
// and still gives 0, so users of the client must expect those members to be null.
int CloudClient_Initialize(CloudClient* client, const char* host, int port, const ComValue* ownID) {
    if (client == nullptr) return -1;
    memset(client, 0, sizeof(*client));
    ComValue_Clear(&client->ownID);
    // Set before the default network is made, because CloudClientNetwork_Initialize gives this
    // value to the network's bus device.
    if (ownID != nullptr) client->ownID = *ownID;
    LinkedList_Initialize(&client->networks);
    BuildStack(client, host, port);
    client->task = StateMachineWorker_CreatePrio(client, TaskWork);
    memset(client->centralHash, 0, sizeof(client->centralHash));
    client->centralData = json_object();
    // Zero marks the heartbeat as not yet scheduled; the first due tick of CloudClient_Work
    // replaces it with a real time.
    client->nextHeartbeat = 0;
    client->defaultNetwork = nullptr;
    client->centralSession = nullptr;
    client->sendData = 0;
    const ComValue networkID = Value("UUID(" CLOUDCLIENT_DEFAULT_NETWORK ")");
    // The default network is kept twice, in the networks list that owns it and in defaultNetwork
    // as a shortcut.
    int rc = CloudClient_NewNetwork(client, &networkID, &client->defaultNetwork);
    if (rc != 0) {
        wrintf("CloudClient_NewNetwork: %i", rc);
    } else {
        const ComValue function = Value("STRING(Central)");
        const ComValue channel = Value("UI8(0)");
        const ComValue remote = Value("UUID(" CLOUDCLIENT_CENTRAL_SERVER ")");
        rc = CloudClientNetwork_OpenSession(client->defaultNetwork, &function, &channel, &remote,
                                            &client->centralSession);
        if (rc != 0) wrintf("CloudClientNetwork_OpenSession: %i", rc);
    }
    client->nextTick = 0;
    // Set last: the task already exists, but CloudClient_Work returns at once until this flag is
    // set.
    client->initialized = 1;
    return 0;
}

// Returns 0, -1 without a client, -2 when the network cannot be made or listed. The list owns the
// new network; *out is only a reference to it and may be left out.
int CloudClient_NewNetwork(CloudClient* client, const ComValue* networkID, CloudClientNetwork** out) {
    client = OrGlobal(client);
    if (client == nullptr) return -1;
    CloudClientNetwork* network = nullptr;
    const int rc = CloudClientNetwork_InitializePtr(client, networkID, &network);
    if (rc != 0) {
        wrintf("CloudClientNetwork_InitializePtr: %i", rc);
        return -2;
    }
    // An unlisted network would have no owner to free it, so it is disposed at once, together with
    // its device.
    if (LinkedList_AddLast(&client->networks, network) != 0) {
        CloudClientNetwork_DisposePtr(&network);
        return -2;
    }
    if (out != nullptr) *out = network;
    return 0;
}

// Returns 0 with the first match, 1 when none matches, -1 without a client. A null networkID
// matches any network, so it gives the first in the list.
int CloudClient_GetNetwork(CloudClient* client, const ComValue* networkID, CloudClientNetwork** out) {
    client = OrGlobal(client);
    if (client == nullptr) return -1;
    for (LinkedListNode* n = client->networks.head; n != nullptr; n = n->next) {
        auto* network = static_cast<CloudClientNetwork*>(n->item);
        if (networkID != nullptr && ComValue_Compare(&network->networkID, networkID) != 0) continue;
        if (out != nullptr) *out = network;
        return 0;
    }
    return 1;
}

// Frees the network with its sessions and sets the caller's pointer to null. Other copies of that
// pointer, and pointers to its sessions, are invalid afterwards.
void CloudClient_RemoveNetwork(CloudClient* client, CloudClientNetwork** network) {
    client = OrGlobal(client);
    if (client == nullptr || network == nullptr || *network == nullptr) return;
    // Only a listed network is the client's to free (g_CloudNetwork is not listed).
    if (LinkedList_Remove(&client->networks, *network) == nullptr) {
        wrintf("CloudClient_RemoveNetwork(%p): not a network of this client\r\n", static_cast<void*>(*network));
        return;
    }
    CloudClientNetwork_DisposePtr(network);
}

// Changes the ID of the bus interface alone. The networks keep theirs, which
// CloudClientNetwork_SetID changes.
void CloudClient_SetNetworkID(CloudClient* client, const ComValue* id) {
    client = OrGlobal(client);
    if (client == nullptr) return;
    BridgeInterface_SetNetworkID(client->interface, id);
}

void CloudClient_WorkNetworks(CloudClient* client) {
    if (client == nullptr) return;
    // The next pointer is read after the work is done, so the work of a network must not take that
    // network out of the list.
    for (LinkedListNode* n = client->networks.head; n != nullptr; n = n->next)
        CloudClientNetwork_Work(static_cast<CloudClientNetwork*>(n->item));
}

// The link is served on every turn, all else at most once per CloudClient_TickMS. nowMS has to
// come from the same clock on each call, since the due times are kept as absolute values.
void CloudClient_Work(CloudClient* client, u64 nowMS) {
    if (client == nullptr || client->initialized == 0) return;
    if (client->dataLink != nullptr) {
        DataLink_Work(client->dataLink, nowMS);
        // Follows directly on the link's work, so a connection lost or made in this turn switches
        // the interface before the turn ends.
        FollowLink(client);
    }
    if (nowMS < client->nextTick) return;
    // Counted from now and not from the time that was due, so a long pause is followed by one tick
    // and not by a burst of missed ones.
    client->nextTick = nowMS + CloudClient_TickMS;
    CloudClient_WorkNetworks(client);
    // As long as sending the data fails, the flag stays set and every tick takes this branch, so
    // heartbeats pause until the data has gone out.
    if (client->sendData == 1) {
        SendData(client);
        return;  // no heartbeat in a tick that tried the data
    }
    if (nowMS < client->nextHeartbeat) return;
    // The first tick that gets here only sets the start delay; the first heartbeat follows
    // CloudClient_FirstHeartbeatMS later.
    if (client->nextHeartbeat == 0) {
        client->nextHeartbeat = nowMS + CloudClient_FirstHeartbeatMS;
        return;
    }
    // Moved on before the attempt, so a missing session or a failed send waits a full interval and
    // is not repeated on each tick.
    client->nextHeartbeat = nowMS + CloudClient_HeartbeatMS;
    if (client->centralSession == nullptr) return;
    SendHeartbeat(client);
}

// Must be called after every change of centralData, because SendData and SendHeartbeat use the
// stored hash as it is. It does not send anything: the new hash goes out with the next heartbeat.
// Returns 0, or -1 without client, data or text; the old hash then stays.
int CloudClient_CentralData_Updated(CloudClient* client) {
    client = OrGlobal(client);
    if (client == nullptr || client->centralData == nullptr) return -1;
    // Uses the same dump flags as SendData, so that the hash is taken over the same form of text
    // that is sent.
    char* text = json_dumps(client->centralData, 0);
    if (text == nullptr) return -1;
    MD5Context context;
    MD5_Init(&context);
    MD5_Update(&context, text, static_cast<u32>(strlen(text)));
    MD5_Final(client->centralHash, &context);
    ReleaseText(text);
    return 0;
}

int VanuCentralHeartbeat_Callback(void* user, u32 event, ComMessage* request, ComMessage* answer, u64 nowMS) {
    (void)request;
    (void)nowMS;
    auto* client = static_cast<CloudClient*>(user);
    // The callback is told of other events too; only a response carries a body to read.
    if (event != ComMessage_Event_RESPONSE || client == nullptr || answer == nullptr) return 0;
    u8 version = 0;
    u8 unused = 0;
    u8 send = 0;
    Buffer* body = &answer->buffer;
    // The body is three bytes: version, one ignored byte and the request flag. A shorter body is
    // dropped without any effect.
    if (Buffer_ReadUInt8(body, &version) != 0 || Buffer_ReadUInt8(body, &unused) != 0 ||
        Buffer_ReadUInt8(body, &send) != 0)
        return 0;
    // Only raises the flag; CloudClient_Work does the sending on a later tick. A flag of 0 does
    // not cancel a send already requested.
    if (version == CloudClient_WireVersion && send == 1) client->sendData = 1;
    return 0;
}

// The same limit for every message; the parameters are there to fit the slot of the network layer
// that calls it.
int CloudClient_GetLinkMaxSize(void* context, ComMessage* message) {
    (void)context;
    (void)message;
    return CloudClient_LinkMaxSize;
}

// Takes down sessions, networks and link, then the bus handler. Null means g_CloudClient, whose
// memory is not freed here; CloudClient_DisposeGlobal does that.
void CloudClient_Dispose(CloudClient* client) {
    client = OrGlobal(client);
    if (client == nullptr) return;
    if (client->defaultNetwork != nullptr) {
        // Heartbeats carry the client as user pointer; withdrawing their callbacks first keeps a
        // late answer from reaching a client that is being taken apart.
        if (client->defaultNetwork->device != nullptr) wComDevice_RemoveCallbacks(client->defaultNetwork->device, client);
        // Closing also takes the session out of the network's list, so the disposal of the network
        // below does not free it a second time.
        if (client->centralSession != nullptr) CloudClientNetwork_CloseSession(client->defaultNetwork, client->centralSession);
        client->centralSession = nullptr;
        CloudClient_RemoveNetwork(client, &client->defaultNetwork);
        client->defaultNetwork = nullptr;
    }
    // The task holds the client as its context, so it has to go before the client's memory does.
    if (client->task != nullptr) StateMachineWorker_DeleteTask(client->task);
    client->task = nullptr;
    // Each network leaves the list before it is disposed, so the list never holds a freed one. The
    // loop ends when the list gives null.
    for (;;) {
        auto* network = static_cast<CloudClientNetwork*>(LinkedList_RemoveFirst(&client->networks));
        if (network == nullptr) break;
        CloudClientNetwork_DisposePtr(&network);
    }
    LinkedList_Dispose(&client->networks);
    wComNetwork_DisposePtr(&client->network);
    if (client->interface != nullptr) {
        // Destroyed through the bus that holds it, so the interface has to go while the bus
        // handler still exists.
        Bridge* bus = client->interface->bus;
        Bridge_DestroyInterface(bus, &client->interface);
    }
    DataLink_DisposePtr(&client->dataLink);
    TCPClient_DisposePtr(&client->tcpClient);
    // Comes after the networks, because disposing a network still reaches the transport through
    // its device. The handler is global, so disposing any client takes the bus away from its other
    // users as well.
    BridgeHandler_Dispose();
    // The bus transport is gone with the handler, and with it every device on it.
    if (g_CloudNetwork != nullptr && g_CloudNetwork->client == client) {
        // With these set to null, a later CloudClientNetwork_DisposeGlobal does not try to remove
        // a device that no longer exists.
        g_CloudNetwork->device = nullptr;
        g_CloudNetwork->client = nullptr;
    }
    if (client->centralData != nullptr) json_decref(client->centralData);
    client->centralData = nullptr;
    client->initialized = 0;
}

void CloudClient_DisposePtr(CloudClient** client) {
    // The test for null matters beyond the free: CloudClient_Dispose would take a null as the
    // global client.
    if (client == nullptr || *client == nullptr) return;
    CloudClient_Dispose(*client);
    WAllocator_Free(*client);
    *client = nullptr;
}

void CloudClient_DisposeGlobal() { CloudClient_DisposePtr(&g_CloudClient); }

// Creates the network's device on the main bus with the client's own ID, or with a cleared value
// when there is no client. Returns 0, or -1 when the device cannot be made. The network does not
// enter the client's list here; CloudClient_NewNetwork does that.
int CloudClientNetwork_Initialize(CloudClientNetwork* network, CloudClient* client, const ComValue* networkID) {
    if (network == nullptr) return -1;
    memset(network, 0, sizeof(*network));
    network->client = client;
    ComValue_Clear(&network->networkID);
    if (networkID != nullptr) network->networkID = *networkID;
    LinkedList_Initialize(&network->sessions);
    ComValue none;
    ComValue_Clear(&none);
    const int rc = wComTransport_CreateDevice(BusTransport(), client != nullptr ? &client->ownID : &none,
                                              &network->networkID, &network->device);
    if (rc != 0) {
        wrintf("wComTransport_CreateDevice: %i", rc);
        network->device = nullptr;
        return -1;
    }
    ValueText id(&network->networkID);
    wrintf("CloudClientNetwork_Initialize(%p): %s", static_cast<void*>(network), id.text);
    network->initialized = 1;
    return 0;
}

// Returns 0, -1 for a null out or no memory, -2 when the initializer fails; *out is written only
// on success.
int CloudClientNetwork_InitializePtr(CloudClient* client, const ComValue* networkID, CloudClientNetwork** out) {
    if (out == nullptr) return -1;
    auto* network = static_cast<CloudClientNetwork*>(WAllocator_Calloc(sizeof(CloudClientNetwork)));
    if (network == nullptr) return -1;
    const int rc = CloudClientNetwork_Initialize(network, client, networkID);
    if (rc != 0) {
        wrintf("CloudClientNetwork_Initialize: %i\r\n", rc);
        WAllocator_Free(network);
        return -2;
    }
    *out = network;
    return 0;
}

// Needs g_CloudClient first. Returns 0 when made, 1 when one already exists (its ID is not
// changed), -1 without a client, -2 on failure.
int CloudClientNetwork_InitializeGlobal(const ComValue* networkID) {
    ComValue none;
    ComValue_Clear(&none);
    ValueText id(networkID != nullptr ? networkID : &none);
    wrintf("CloudClientNetwork_InitializeGlobal: %s", id.text);
    if (g_CloudClient == nullptr) return -1;
    if (g_CloudNetwork != nullptr) return 1;
    const int rc = CloudClientNetwork_InitializePtr(g_CloudClient, networkID, &g_CloudNetwork);
    if (rc != 0) {
        wrintf("CloudClientNetwork_InitializePtr: %i", rc);
        return -2;
    }
    return 0;
}

// Returns 0 or -1. The network's list owns the session; *out may be left out and is a reference
// that ends with CloudClientNetwork_CloseSession or the network's disposal.
int CloudClientNetwork_OpenSession(CloudClientNetwork* network, const ComValue* function, const ComValue* channel,
                                   const ComValue* remote, CloudClientSession** out) {
    if (network == nullptr) return -1;
    CloudClientSession* session = nullptr;
    const int rc = CloudClientSession_InitializePtr(network, function, channel, remote, &session);
    if (rc != 0) {
        wrintf("CloudClientSession_InitializePtr: %i", rc);
        return -1;
    }
    if (LinkedList_AddLast(&network->sessions, session) != 0) {
        // Disposing the wrapper also destroys the device's session behind it, so nothing is left
        // open on the bus.
        CloudClientSession_DisposePtr(&session);
        return -1;
    }
    if (out != nullptr) *out = session;
    wrintf("CloudClientNetwork_OpenSession(%p): %p", static_cast<void*>(network), static_cast<void*>(session));
    return 0;
}

// The session is passed by value, so the caller has to clear its own copy, as CloudClient_Dispose
// does with centralSession. A null network skips the list and just disposes the session.
void CloudClientNetwork_CloseSession(CloudClientNetwork* network, CloudClientSession* session) {
    wrintf("CloudClientNetwork_CloseSession(%p): %p", static_cast<void*>(network), static_cast<void*>(session));
    if (session == nullptr) return;
    if (network != nullptr) LinkedList_Remove(&network->sessions, session);
    CloudClientSession_DisposePtr(&session);
}

// Returns 0 with the first match, else 1. Only the function is compared: of two sessions with the
// same function but different channels, the one opened first is found. A null function matches any
// live session.
int CloudClientNetwork_GetSession(CloudClientNetwork* network, const ComValue* function, CloudClientSession** out) {
    if (network == nullptr) return 1;
    for (LinkedListNode* n = network->sessions.head; n != nullptr; n = n->next) {
        auto* session = static_cast<CloudClientSession*>(n->item);
        // A wrapper whose wComSession was forgotten has no function to compare, and reading it
        // would go through a null pointer.
        if (session->session == nullptr) continue;
        if (function != nullptr && ComValue_Compare(&session->session->function, function) != 0) continue;
        if (out != nullptr) *out = session;
        return 0;
    }
    return 1;
}

// Only unlists the session: the caller owns it from then on and has to dispose it while the
// network still exists, because CloudClientSession_Dispose reads the network's device.
void CloudClientNetwork_RemoveSession(CloudClientNetwork* network, CloudClientSession* session) {
    if (network == nullptr || session == nullptr) return;
    LinkedList_Remove(&network->sessions, session);
}

// Keeps the two copies of the ID in step: the one CloudClient_GetNetwork searches by, and the one
// the device uses.
void CloudClientNetwork_SetID(CloudClientNetwork* network, const ComValue* id) {
    if (network == nullptr || id == nullptr) return;
    network->networkID = *id;
    wComDevice_SetNetworkID(network->device, id);
}

void CloudClientNetwork_Work(CloudClientNetwork* network) {
    if (network == nullptr) return;
    for (LinkedListNode* n = network->sessions.head; n != nullptr; n = n->next)
        CloudClientSession_Work(static_cast<CloudClientSession*>(n->item));
}

void CloudClientNetwork_Dispose(CloudClientNetwork* network) {
    if (network == nullptr) return;
    for (;;) {
        // Sessions go before the device, since each is destroyed through it.
        auto* session = static_cast<CloudClientSession*>(LinkedList_RemoveFirst(&network->sessions));
        if (session == nullptr) break;
        CloudClientSession_DisposePtr(&session);
    }
    LinkedList_Dispose(&network->sessions);
    wrintf("CloudClientNetwork_Dispose(%p)", static_cast<void*>(network));
    // The device is null when CloudClient_Dispose has already detached the global network; removal
    // is skipped then.
    if (network->device != nullptr) wComTransport_RemoveDevice(network->device->transport, &network->device);
    network->device = nullptr;
    network->initialized = 0;
}

void CloudClientNetwork_DisposePtr(CloudClientNetwork** network) {
    if (network == nullptr || *network == nullptr) return;
    CloudClientNetwork_Dispose(*network);
    WAllocator_Free(*network);
    *network = nullptr;
}

void CloudClientNetwork_DisposeGlobal() { CloudClientNetwork_DisposePtr(&g_CloudNetwork); }

// Returns 0 or -1. A network without a device is treated like a failed creation, so a session that
// was initialized has a wComSession behind it.
int CloudClientSession_Initialize(CloudClientSession* session, CloudClientNetwork* network, const ComValue* function,
                                  const ComValue* channel, const ComValue* remote) {
    if (session == nullptr) return -1;
    memset(session, 0, sizeof(*session));
    session->network = network;
    const int rc = network != nullptr && network->device != nullptr
                       ? wComDevice_CreateSession(network->device, nullptr, function, channel, remote, &session->session)
                       : -1;
    if (rc != 0) {
        wrintf("wComDevice_CreateSession: %i", rc);
        session->session = nullptr;
        return -1;
    }
    // The network cannot be null here, because without one rc would be -1 and the function would
    // have returned.
    ValueText id(&network->networkID);
    wrintf("CloudClientSession_Initialize(%p): %s", static_cast<void*>(session), id.text);
    session->initialized = 1;
    return 0;
}

int CloudClientSession_InitializePtr(CloudClientNetwork* network, const ComValue* function, const ComValue* channel,
                                     const ComValue* remote, CloudClientSession** out) {
    if (out == nullptr) return -1;
    auto* session = static_cast<CloudClientSession*>(WAllocator_Calloc(sizeof(CloudClientSession)));
    if (session == nullptr) return -1;
    const int rc = CloudClientSession_Initialize(session, network, function, channel, remote);
    if (rc != 0) {
        wrintf("CloudClientSession_Initialize: %i\r\n", rc);
        WAllocator_Free(session);
        return -2;
    }
    *out = session;
    return 0;
}

// Returns 0 or -1; the log has the exact code, with -2 for a missing session. The new message
// belongs to the caller until CloudClientSession_SendMessage returns 0. SendData passes -1 as
// bodySize, where the length is not known beforehand.
int CloudClientSession_CreateMessage(CloudClientSession* session, int type, const char* method, int bodySize,
                                     ComMessage** out) {
    const int rc = session != nullptr && session->session != nullptr
                       ? wComSession_CreateMessage(session->session, nullptr, static_cast<u32>(type), method,
                                                   bodySize, out)
                       : -2;
    if (rc != 0) {
        wrintf("wComSession_CreateMessage: %i", rc);
        return -1;
    }
    return 0;
}

// Returns 0 when the session has accepted the message. On -1 the message stays with the caller,
// who destroys it as SendData and SendHeartbeat do.
int CloudClientSession_SendMessage(CloudClientSession* session, ComMessage* message, u64 timeoutMS, int tries,
                                   ComMessage_Callback callback, void* user) {
    const int rc = session != nullptr && session->session != nullptr
                       ? wComSession_SendMessage(session->session, message, timeoutMS, tries, callback, user)
                       : -2;
    if (rc != 0) {
        wrintf("wComSession_SendMessage: %i", rc);
        return -1;
    }
    return 0;
}

void CloudClientSession_OnMessage(CloudClientSession* session, void* context, wComSession_JSONFunction json) {
    if (session == nullptr || session->session == nullptr) return;
    wComSession_SetJSONFunction(session->session, context, json);
}

// Returns 0, 1 without a live session, -1 when the text is null or does not parse.
int CloudClientSession_SetUtilizer(CloudClientSession* session, const char* uuidText) {
    if (session == nullptr || session->session == nullptr) return 1;
    // Parsed into a local first, so a bad text leaves the session's present UUID as it was.
    uuid parsed;
    const int rc = uuidText != nullptr ? uuid_Parse(&parsed, uuidText) : 1;
    if (rc != 0) {
        wrintf("uuid_Parse(%s) failed: %i", uuidText != nullptr ? uuidText : "(null)", rc);
        return -1;
    }
    session->session->sessionUUID = parsed;
    return 0;
}

// Does nothing; CloudClientNetwork_Work calls it for each listed session on every tick.
int CloudClientSession_Work(CloudClientSession* session) {
    (void)session;
    return 0;
}

// Drops the reference without destroying anything, for when the wComSession ends by itself. The
// wrapper stays listed, creating or sending messages through it fails with -1, and disposing it
// later leaves the old session alone.
void CloudClientSession_Forget(CloudClientSession* session) {
    if (session != nullptr) session->session = nullptr;
}

void CloudClientSession_Dispose(CloudClientSession* session) {
    if (session == nullptr) return;
    wrintf("CloudClientSession_Dispose(%p)", static_cast<void*>(session));
    // Forgotten first: the session's Disposed event must find the wrapper empty.
    wComSession* own = session->session;
    session->session = nullptr;
    if (own != nullptr) {
        // A session with a living device is destroyed through that device; without one it is
        // disposed directly. A second call finds the pointer null and skips both.
        wComDevice* device = session->network != nullptr ? session->network->device : nullptr;
        if (device != nullptr) {
            wComDevice_DestroySession(device, own);
        } else {
            wComSession_Dispose(own);
        }
    }
    session->initialized = 0;
}

void CloudClientSession_DisposePtr(CloudClientSession** session) {
    if (session == nullptr || *session == nullptr) return;
    CloudClientSession_Dispose(*session);
    WAllocator_Free(*session);
    *session = nullptr;
}
