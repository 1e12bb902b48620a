/*
 * Runs an SNTP query as a state machine: NTPClient_Get creates the UDP client and the task, and
 * each turn of NTPClient_Work moves it through connecting, sending and waiting. A valid reply or a
 * failure calls the callback and selects clean-up; the following turn releases the UDP client and
 * the task and makes the client idle again. The client therefore still counts as busy inside its
 * callback. Server host and port are shared by all clients.
 */
#include "VanuCore/net/NTPClient.h"

#include <cstring>

#include "VanuCore/Libs/SystemRandom.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"

NTPClient* g_NTPClient = nullptr;

namespace {

constexpr size_t kHostMax = 253;
char g_ServerHost[kHostMax + 1] = "pool.ntp.org";
u16 g_ServerPort = NTPClient_DefaultPort;

// NTP counts from 1900 and Unix from 1970, 2208988800 seconds later. Adding this constant in
// 32-bit arithmetic equals subtracting that distance.
constexpr u32 kUnixMinusNTP = 2085978496u;  // 2^32 - 2208988800
// Byte positions in the 48-byte packet; each timestamp is 4 bytes of seconds followed by 4 bytes
// of fraction.
constexpr int kOriginOffset = 24;
constexpr int kTransmitOffset = 40;

u32 ReadU32(const u8* p) {
    // Network byte order: the bytes 83 AA 7E 80 give 2208988800, the start of 1970.
    return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) | (static_cast<u32>(p[2]) << 8) |
           static_cast<u32>(p[3]);
}

const char* RefusalText(int code) {
    switch (code) {
        case -1: return "leap indicator 3";
        case -2: return "mode";
        case -3: return "stratum";
        case -4: return "zero transmit time";
        case -5: return "origin";
        default: return "unknown";
    }
}

// Ends the query as failed: the callback sees failed 1 and time 0.
void Fail(NTPClient* c, u64 nowMS) {
    if (c->callback != nullptr) c->callback(c, nowMS, 1, c->user, 0);
    // The callback may have called NTPClient_Dispose, which only sets the state; overwriting it
    // would lose that request and the client would not be freed.
    if (c->state != NTPClient_State_Disposing) c->state = NTPClient_State_CleanUp;
}

void ReleaseQuery(NTPClient* c) {
    if (c->task != nullptr) {
        StateMachineWorker_DeleteTask(c->task);
        c->task = nullptr;
    }
    UDPClient_DisposePtr(&c->udp);
}

}  // namespace

int NTPClient_SetServer(const char* host, u16 port) {
    if (host == nullptr || host[0] == '\0' || strlen(host) > kHostMax) {
        wrintf("NTPClient_SetServer: invalid host\r\n");
        return -1;
    }
    memcpy(g_ServerHost, host, strlen(host) + 1);
    g_ServerPort = port;
    return 0;
}

// Points at the shared buffer, so its text changes with the next NTPClient_SetServer.
const char* NTPClient_GetServer() { return g_ServerHost; }
u16 NTPClient_GetPort() { return g_ServerPort; }

u64 NTPClient_ToUnixMS(u32 ntpSeconds) {
    // The inner cast keeps the wrap at 2^32, the outer one makes room for the product: 2208988801
    // becomes 1, then 1000 ms.
    return static_cast<u64>(static_cast<u32>(ntpSeconds + kUnixMinusNTP)) * 1000u;
}

int NTPClient_CheckReply(const u8* reply, const u8* origin) {
    // The first byte holds leap in its top two bits, the version in the next three and the mode in
    // the low three: 0x1C is leap 0, version 3, mode 4, a server reply.
    const u8 leap = reply[0] >> 6;
    const u8 mode = reply[0] & 0x07;
    const u8 stratum = reply[1];
    if (leap == 3) return -1;
    if (mode != 4 && mode != 5) return -2;
    // Stratum 0 marks a control message without usable time, and 16 an unsynchronised server.
    if (stratum < 1 || stratum > 15) return -3;
    // Seconds 0 would read as 2036; a reply this far off is never plausible.
    if (ReadU32(reply + kTransmitOffset) == 0) return -4;
    if (memcmp(reply + kOriginOffset, origin, 8) != 0) return -5;
    return 0;
}

int NTPClient_Initialize(NTPClient* client) {
    if (client == nullptr) return -1;
    memset(client, 0, sizeof(*client));
    client->state = NTPClient_State_Idle;
    return 0;
}

int NTPClient_InitializePtr(NTPClient** out) {
    if (out == nullptr) return -1;
    auto* c = static_cast<NTPClient*>(WAllocator_Alloc(sizeof(NTPClient)));
    if (c == nullptr) return -1;
    int rc = NTPClient_Initialize(c);
    if (rc != 0) {
        wrintf("NTPClient_InitializePtr: %i\r\n", rc);
        WAllocator_Free(c);
        return -2;
    }
    *out = c;
    return 0;
}

int NTPClient_InitializeGlobal() {
    if (g_NTPClient != nullptr) return 1;
    return NTPClient_InitializePtr(&g_NTPClient) == 0 ? 0 : -1;
}

int NTPClient_Get(NTPClient* client, void* user, NTPClient_Callback callback) {
    NTPClient* c = client != nullptr ? client : g_NTPClient;
    if (c == nullptr) return -1;
    // Also refuses a call from inside the callback, where the state is not yet idle; the next
    // query has to wait for the clean-up turn.
    if (c->state != NTPClient_State_Idle) return 1;
    if (UDPClient_InitializePtr(g_ServerHost, g_ServerPort, &c->udp) != 0) {
        c->udp = nullptr;
        return -1;
    }
    c->state = NTPClient_State_Connecting;
    c->user = user;
    c->callback = callback;
    // 0 means not set: no clock value is passed in here, so the first turn of the task sets the
    // deadline.
    c->deadlineMS = 0;
    if (c->task == nullptr) {
        c->task = StateMachineWorker_CreateTask(c, NTPClient_Work, "NTPClient", "");
        if (c->task == nullptr) {
            // Takes everything back, so that a later call finds an idle client and can try again.
            UDPClient_DisposePtr(&c->udp);
            c->state = NTPClient_State_Idle;
            c->user = nullptr;
            c->callback = nullptr;
            return -3;
        }
    }
    return 0;
}

void NTPClient_Work(StateMachineTask* task, u64 nowMS) {
    if (task == nullptr) return;
    auto* c = static_cast<NTPClient*>(task->context);
    if (c == nullptr) return;

    // Relies on the three running states being consecutive in the enum.
    const bool running = c->state >= NTPClient_State_Connecting && c->state <= NTPClient_State_Waiting;
    if (running) {
        // One deadline covers connecting, sending and waiting together: a first turn at 50000 ends
        // the query at 60000, whatever state it has reached.
        if (c->deadlineMS == 0) {
            c->deadlineMS = nowMS + NTPClient_TimeoutMS;
        } else if (nowMS >= c->deadlineMS) {
            wrintf("NTPClient: no valid reply from %s:%u\r\n", g_ServerHost, g_ServerPort);
            Fail(c, nowMS);
            return;
        }
    }

    switch (c->state) {
        case NTPClient_State_Connecting: {
            // A result of 2 leaves the state alone, so connecting is tried again next turn;
            // anything else but 0 ends the query at once.
            int rc = UDPClient_Connect(c->udp, nowMS);
            if (rc == 0) {
                c->state = NTPClient_State_Sending;
            } else if (rc != 2) {
                Fail(c, nowMS);
            }
            break;
        }
        case NTPClient_State_Sending: {
            memset(c->packet, 0, sizeof(c->packet));
            c->packet[0] = 0x1B;  // leap 0, version 3, mode 3 (client)
            // A random transmit field that the server echoes as origin: a reply
            // that does not carry it was not made for this request.
            SystemRandom_Fill(c->origin, sizeof(c->origin));
            memcpy(c->packet + kTransmitOffset, c->origin, sizeof(c->origin));
            // After a failed or short write the state stays, and the next turn builds a new packet
            // with a new random origin.
            if (UDPClient_Write(c->udp, c->packet, sizeof(c->packet)) == NTPClient_PacketSize)
                c->state = NTPClient_State_Waiting;
            break;
        }
        case NTPClient_State_Waiting: {
            // Nothing received or a wrong length just waits for the next turn. The reply
            // overwrites the request, which is why origin is kept separately.
            if (UDPClient_Read(c->udp, c->packet, sizeof(c->packet)) != NTPClient_PacketSize) break;
            int check = NTPClient_CheckReply(c->packet, c->origin);
            if (check != 0) {
                // Keep waiting: the real reply may still come before the deadline.
                wrintf("NTPClient: reply refused (%s)\r\n", RefusalText(check));
                break;
            }
            // Only whole seconds are taken, so the result is a multiple of 1000, with no
            // correction for the network delay.
            const u64 timeMS = NTPClient_ToUnixMS(ReadU32(c->packet + kTransmitOffset));
            if (c->callback != nullptr) c->callback(c, nowMS, 0, c->user, timeMS);
            if (c->state != NTPClient_State_Disposing) c->state = NTPClient_State_CleanUp;
            break;
        }
        case NTPClient_State_CleanUp:
            // This deletes the task whose turn is running; from here on only the client may be
            // touched.
            ReleaseQuery(c);
            c->user = nullptr;
            c->callback = nullptr;
            c->deadlineMS = 0;
            c->state = NTPClient_State_Idle;
            break;
        case NTPClient_State_Disposing:
            NTPClient_Internal_Dispose(c);
            break;
        default:
            break;
    }
}

void NTPClient_Dispose(NTPClient* client) {
    // Only a mark: the client is freed by its task, so this needs a query that still has one.
    // NTPClient_DisposePtr frees at once instead.
    if (client != nullptr) client->state = NTPClient_State_Disposing;
}

void NTPClient_Internal_Dispose(NTPClient* client) {
    if (client == nullptr) return;
    wrintf("NTPClient_Internal_Dispose\r\n");
    ReleaseQuery(client);
    // Otherwise NTPClient_Get with a null client would use freed memory.
    if (g_NTPClient == client) g_NTPClient = nullptr;
    WAllocator_Free(client);
}

void NTPClient_DisposePtr(NTPClient** client) {
    if (client == nullptr || *client == nullptr) return;
    // A query still running is dropped here without a call to its callback.
    ReleaseQuery(*client);
    WAllocator_Free(*client);
    *client = nullptr;
}

void NTPClient_DisposeGlobal() { NTPClient_DisposePtr(&g_NTPClient); }
