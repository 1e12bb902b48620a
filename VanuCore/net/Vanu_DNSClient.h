// Vanu_DNSClient: the asynchronous resolver of host names to IPv4 addresses. One
// non-blocking UDP socket towards one configured resolver, RFC 1035 queries for A
// records of class IN, a cache of 16 names, driven by the task "Vanu_DNSClient".
// Resolve never waits: it answers pending until the reply has arrived.
#pragma once
#include <netinet/in.h>

#include <cstddef>

#include "VanuCore/Libs/Types.h"

struct StateMachineTask;

constexpr int Vanu_DNSClient_MaxItems = 16;
constexpr u16 Vanu_DNSClient_DefaultPort = 53;
constexpr u32 Vanu_DNSClient_DefaultAddress = 0x08080808u;  // 8.8.8.8, host order
constexpr u64 Vanu_DNSClient_QueryTimeoutMS = 10000;  // a query without answer ends after it
constexpr u64 Vanu_DNSClient_FailedHoldMS = 10000;    // a failed name is kept this long
constexpr u64 Vanu_DNSClient_WorkIntervalMS = 100;
constexpr int Vanu_DNSClient_MinTTL = 10;             // seconds
constexpr size_t Vanu_DNSClient_MaxHost = 254;        // characters
constexpr size_t Vanu_DNSClient_MaxName = 255;        // decoded name text, characters
constexpr size_t Vanu_DNSClient_MaxRDATA = 256;
constexpr size_t Vanu_DNSClient_QueryBuffer = 1024;
constexpr size_t Vanu_DNSClient_ReceiveBuffer = 2048;

enum Vanu_DNSClient_Result : int {
    Vanu_DNSClient_Result_Pending = 1,
    Vanu_DNSClient_Result_Resolved = 2,
    Vanu_DNSClient_Result_Stale = 3,   // an older address served while a new query is out
    Vanu_DNSClient_Result_Failed = 4,
};

enum Vanu_DNSClient_ItemState : int {
    Vanu_DNSClient_ItemState_New = 0,       // created, query not sent yet
    Vanu_DNSClient_ItemState_Sent = 1,      // query outstanding
    Vanu_DNSClient_ItemState_Resolved = 2,
    Vanu_DNSClient_ItemState_Failed = 4,    // kept for Vanu_DNSClient_FailedHoldMS
};

// One cached name; an item without host is free.
struct Vanu_DNSClient_Item {
    u8 stale;      // 1: the refresh of a known address failed; the old one is served
    char* host;    // owned, exactly as asked
    int state;     // Vanu_DNSClient_ItemState
    u16 queryID;   // of the last query sent
    u64 time;      // monotonic ms
    int TTL;       // seconds, at least Vanu_DNSClient_MinTTL
    u32 address;   // host order; 0 = none yet
    u8 answered;   // 1: failed by the resolver's own answer (error code, no A record):
                   // reported as failed at once, without asking again, while held
    u64 queryTime; // monotonic ms when the last query was sent; its time-out runs from here
};

struct Vanu_DNSClient {
    u32 resolverAddress;             // host order
    u16 resolverPort;
    int descriptor;                  // not connected; negative when creation failed
    struct sockaddr_in resolver;     // network order
    u16 nextQueryID;                 // the last ID drawn; every query draws a random one
    StateMachineTask* task;
    u64 nextWorkTime;                // monotonic ms
    Vanu_DNSClient_Item items[Vanu_DNSClient_MaxItems];
};

extern Vanu_DNSClient* g_Vanu_DNSClient;

// 0; 1 when the resolver exists already; -1 no memory (no resolver exists);
// -2 the socket cannot be created (the resolver exists without socket and task);
// -3 the task cannot be created (the resolver exists without task).
int  Vanu_DNSClient_Initialize(u32 address, u16 port);
// Points the resolver at another server (host order), e.g. from the settings: 0, -1 none.
int  Vanu_DNSClient_SetServer(u32 address, u16 port);
// A Vanu_DNSClient_Result; out (may be null) gets the address in host order for 2 and 3.
int  Vanu_DNSClient_Resolve(const char* host, u32* out);
void Vanu_DNSClient_Dispose();
void Vanu_DNSClient_Work(StateMachineTask* task, u64 nowMS);  // the task function

// ---- Used inside the resolver; declared for the tests. ----

struct Vanu_DNSClient_Header {
    u16 ID;
    u16 flags;
    u16 QDCOUNT;
    u16 ANCOUNT;
    u16 NSCOUNT;
    u16 ARCOUNT;
};

struct Vanu_DNSClient_Question {
    char QNAME[Vanu_DNSClient_MaxName + 1];
    u16 QTYPE;
    u16 QCLASS;
};

struct Vanu_DNSClient_Answer {
    char NAME[Vanu_DNSClient_MaxName + 1];
    u16 TYPE;
    u16 CLASS;
    i32 TTL;
    u16 RDLENGTH;
    u8 RDATA[Vanu_DNSClient_MaxRDATA];
};

// One decoded datagram. answer is the first A record of class IN among the answers.
struct Vanu_DNSClient_Response {
    Vanu_DNSClient_Header header;
    u16 questionCount;                    // decoded questions (== QDCOUNT)
    Vanu_DNSClient_Question* questions;   // owned
    u8 hasAnswer;                         // 1 when answer holds an A record of class IN
    Vanu_DNSClient_Answer answer;
    u16 firstAnswerType;                  // TYPE of the first answer record; 0 none
};

// Bytes written; -1 a label before the last is empty or 64 characters or longer,
// -2 the last label is 64 or longer, -3 no room.
int  Vanu_DNSClient_WriteName(u8* buffer, size_t room, const char* host);
// Decodes the name at position into text (Vanu_DNSClient_MaxName + 1 bytes): the bytes
// the name occupies at position, or -1 (runs past the message, too long, a pointer
// that does not lead backwards, too many pointers).
int  Vanu_DNSClient_ParseName(const u8* message, size_t length, size_t position, char* text);
void Vanu_DNSClient_ClearHeader(Vanu_DNSClient_Header* h);
void Vanu_DNSClient_ClearQuestion(Vanu_DNSClient_Question* q);
void Vanu_DNSClient_ClearAnswer(Vanu_DNSClient_Answer* a);
void Vanu_DNSClient_ClearResponse(Vanu_DNSClient_Response* r);
int  Vanu_DNSClient_WriteHeader(const Vanu_DNSClient_Header* h, u8* buffer, size_t room);  // 12, -1
int  Vanu_DNSClient_ParseHeader(Vanu_DNSClient_Header* h, const u8* message, size_t length);  // 12, -1
int  Vanu_DNSClient_WriteQuestion(u8* buffer, size_t room, const char* name, u16 qtype, u16 qclass);
int  Vanu_DNSClient_ParseQuestion(const u8* message, size_t length, size_t position, Vanu_DNSClient_Question* q);
int  Vanu_DNSClient_ParseAnswer(const u8* message, size_t length, size_t position, Vanu_DNSClient_Answer* a);
// 0 and *out; -1 header, -2 no memory, -3 question, -4 answer.
int  Vanu_DNSClient_ParseResponse(const u8* message, size_t length, Vanu_DNSClient_Response** out);
void Vanu_DNSClient_FreeResponse(Vanu_DNSClient_Response** r);  // clears *r
// 0; -1 header, -2 host too long, -3 question, -4 not all bytes sent.
int  Vanu_DNSClient_Send(Vanu_DNSClient* dns, Vanu_DNSClient_Item* item, u64 nowMS);
// 1 *out is ready, 0 nothing waiting (or dropped), -1 not decodable, -2 socket error.
int  Vanu_DNSClient_Recv(Vanu_DNSClient* dns, Vanu_DNSClient_Response** out);
// 0 address taken; 1 no usable answer (error code or no A record: the item failed);
// -1 no item has that ID; -2 not a reply to a standard query; -3 the question is not
// the item's. Replies with a negative result leave the item as it was.
int  Vanu_DNSClient_HandleResponse(Vanu_DNSClient* dns, const Vanu_DNSClient_Response* r, u64 nowMS);
int  Vanu_DNSClient_FindItemByHost(Vanu_DNSClient* dns, const char* host, Vanu_DNSClient_Item** out);  // 0, 1
int  Vanu_DNSClient_FindItemByID(Vanu_DNSClient* dns, u16 id, Vanu_DNSClient_Item** out);  // 0, 1
// Claims a free item, else reuses the oldest item not waiting for an answer
// (failed and expired ones first): 0, -1 every item waits for an answer, -2 no memory.
int  Vanu_DNSClient_NewItem(Vanu_DNSClient* dns, const char* host, u64 nowMS, Vanu_DNSClient_Item** out);
void Vanu_DNSClient_DisposeItem(Vanu_DNSClient_Item* item);
int  Vanu_DNSClient_NonBlock(int descriptor);  // 0, -1
void Vanu_DNSClient_PrintHeader(const Vanu_DNSClient_Header* h);
void Vanu_DNSClient_PrintQuestion(const Vanu_DNSClient_Question* q);
void Vanu_DNSClient_PrintAnswer(const Vanu_DNSClient_Answer* a);
