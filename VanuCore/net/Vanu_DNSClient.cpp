/*
 * Resolves host names to IPv4 addresses over UDP without blocking, with a fixed table of cached
 * entries in one global client. A lookup answers from the table where it can; otherwise it sends a
 * query, reports it as pending or stale, and wakes the worker task, so callers ask again later.
 * The task receives one datagram per pass, matches it to an entry by query ID and question, and
 * ages the entries, then suspends itself once no entry needs timing. Parsing works on offsets into
 * the received message and checks each against its length. Addresses are kept and returned in host
 * byte order.
 */
#include "VanuCore/net/Vanu_DNSClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "VanuCore/Libs/Memory.h"
#include "VanuCore/Libs/SystemRandom.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/StateMachineWorker.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"

// The one client shared by the functions that take no client argument. It is null until Initialize
// and again after Dispose.
Vanu_DNSClient* g_Vanu_DNSClient = nullptr;

namespace {

constexpr u16 kTypeA = 1;
constexpr u16 kClassIN = 1;
constexpr u16 kFlagsQuery = 0x0100;  // RD
// Set in replies and clear in queries; HandleResponse uses it to turn away a query that arrives on
// the socket.
constexpr u16 kFlagQR = 0x8000;
constexpr int kMaxPointerJumps = 64;
constexpr size_t kHeaderSize = 12;
constexpr size_t kMinQuestion = 5;   // root name + QTYPE + QCLASS
constexpr size_t kRecordFixed = 10;  // TYPE, CLASS, TTL, RDLENGTH

u16 Read16(const u8* p) {
    u16 v = 0;
    Memory_ParseUInt16(p, &v);
    return v;
}

void Write16(u8* p, u16 v) {
    Memory_UInt16ToBuffer(&v, p);
}

// An entry with time 5000 and a TTL of 60 expires at 65000. In 32 bits, a TTL of 4294968 seconds
// would wrap to a life of 704 ms.
bool Expired(const Vanu_DNSClient_Item* item, u64 nowMS) {
    // The TTL product in 64 bits: a long TTL must not wrap into an early expiry.
    return nowMS >= item->time + static_cast<u64>(item->TTL) * 1000u;
}

// The question names the item's host: DNS names compare without case, and a
// trailing dot of the asked host is not part of the decoded name.
bool SameName(const char* host, const char* name) {
    // "Example.com." is cut to 11 characters and so matches "example.com". The lengths are
    // compared too, since strncasecmp over n characters alone would accept a longer name with the
    // same beginning.
    size_t n = std::strlen(host);
    if (n > 0 && host[n - 1] == '.') --n;
    return std::strlen(name) == n && strncasecmp(host, name, n) == 0;
}

u16 DrawQueryID(Vanu_DNSClient* dns) {
    // Random, and unlike every other ID in use, so a reply names one item only.
    u16 id = 0;
    // The loop ends early only on an ID that no queried entry holds. The entry about to be sent
    // again counts as well, so its former ID is not picked by that exit, and a late reply to its
    // former query finds no match. The limit keeps a lookup from looping without end.
    for (int attempt = 0; attempt < 8; ++attempt) {
        SystemRandom_Fill(&id, sizeof(id));
        Vanu_DNSClient_Item* other = nullptr;
        if (Vanu_DNSClient_FindItemByID(dns, id, &other) != 0) break;
    }
    return id;
}

// A query that ended without an address: a known address is served on as stale,
// otherwise the name is held as failed.
void FailItem(Vanu_DNSClient_Item* item, u64 nowMS, u8 answered) {
    // Address 0 stands for no address yet. An entry that has one never becomes Failed, so a
    // resolver outage does not take a known address away from callers.
    if (item->address != 0) {
        item->stale = 1;
        item->state = Vanu_DNSClient_ItemState_Resolved;
        return;
    }
    item->time = nowMS;
    item->state = Vanu_DNSClient_ItemState_Failed;
    // 1 when the resolver replied, 0 when the query timed out. Resolve holds back a new query only
    // for the first kind; after a timeout the next call asks again at once.
    item->answered = answered;
}

// Name, TYPE, CLASS, TTL and RDLENGTH of one resource record, with its RDATA
// inside the message: the bytes the record occupies, or -1.
int ParseRecordHead(const u8* message, size_t length, size_t position, Vanu_DNSClient_Answer* a, size_t* rdata) {
    // Gives only the offset of the RDATA, so a caller can judge RDLENGTH against its own buffer
    // before copying. An A record whose name is a two-byte pointer takes 2 + 10 + 4 = 16 bytes.
    int n = Vanu_DNSClient_ParseName(message, length, position, a->NAME);
    if (n < 0) {
        wrintf("Vanu_DNSClient_ParseName: %i\r\n", n);
        return -1;
    }
    size_t p = position + static_cast<size_t>(n);
    // ParseName counts only bytes inside the message, so p is at most length and the unsigned
    // subtraction cannot wrap. The same holds for the RDLENGTH test below.
    if (length - p < kRecordFixed) return -1;
    a->TYPE = Read16(message + p);
    a->CLASS = Read16(message + p + 2);
    Memory_ParseInt32(message + p + 4, &a->TTL);
    a->RDLENGTH = Read16(message + p + 8);
    p += kRecordFixed;
    if (length - p < a->RDLENGTH) return -1;
    *rdata = p;
    return static_cast<int>(p + a->RDLENGTH - position);
}

}  // namespace

// Returns 0 when ready and 1 when a client already exists, whose resolver is then left as it was.
// After -2 or -3 the client stays in the global, so a further call returns 1 and Dispose is what
// frees it.
int Vanu_DNSClient_Initialize(u32 address, u16 port) {
    if (g_Vanu_DNSClient != nullptr) return 1;
    auto* dns = static_cast<Vanu_DNSClient*>(WAllocator_Calloc(sizeof(Vanu_DNSClient)));
    if (dns == nullptr) return -1;
    g_Vanu_DNSClient = dns;
    dns->resolverAddress = address;
    dns->resolverPort = port;
    dns->descriptor = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (dns->descriptor < 0) {
        dns->descriptor = -1;
        wrintf("Vanu_DNSClient_Initialize: socket: %i\r\n", errno);
        return -2;
    }
    Vanu_DNSClient_NonBlock(dns->descriptor);
    dns->resolver.sin_family = AF_INET;
    dns->resolver.sin_port = htons(port);
    // The address argument is in host order, like the addresses Resolve returns, and is turned to
    // network order only for the socket address.
    dns->resolver.sin_addr.s_addr = htonl(address);
    dns->nextQueryID = 1337;
    dns->task = StateMachineWorker_CreateTask(dns, Vanu_DNSClient_Work, "Vanu_DNSClient");
    dns->nextWorkTime = 0;
    if (dns->task == nullptr) {
        wrintf("Vanu_DNSClient_Initialize: StateMachineWorker_CreateTask failed\r\n");
        return -3;
    }
    return 0;
}

// Keeps the cached entries. Queries still out to the former resolver run into their timeout,
// because Recv drops datagrams that do not come from the current address and port.
int Vanu_DNSClient_SetServer(u32 address, u16 port) {
    Vanu_DNSClient* dns = g_Vanu_DNSClient;
    if (dns == nullptr) return -1;
    dns->resolverAddress = address;
    dns->resolverPort = port;
    dns->resolver.sin_family = AF_INET;
    dns->resolver.sin_port = htons(port);
    dns->resolver.sin_addr.s_addr = htonl(address);
    return 0;
}

// Never waits. *out is written for Resolved and Stale results and left alone for Pending, so a
// caller must look at the result before using it.
int Vanu_DNSClient_Resolve(const char* host, u32* out) {
    if (host == nullptr || host[0] == '\0') return Vanu_DNSClient_Result_Failed;
    if (std::strcmp(host, "localhost") == 0) {
        // INADDR_LOOPBACK is a host-order constant and needs no conversion, unlike the inet_pton
        // result below. Both shortcuts work without a client and take no entry.
        if (out != nullptr) *out = INADDR_LOOPBACK;
        return Vanu_DNSClient_Result_Resolved;
    }
    in_addr parsed{};
    if (inet_pton(AF_INET, host, &parsed) == 1) {
        if (out != nullptr) *out = ntohl(parsed.s_addr);
        return Vanu_DNSClient_Result_Resolved;
    }
    Vanu_DNSClient* dns = g_Vanu_DNSClient;
    if (dns == nullptr) return Vanu_DNSClient_Result_Failed;
    u64 now = SystemMonotonicMS();
    Vanu_DNSClient_Item* item = nullptr;
    // Entries are matched by exact text: "Host" and "host", or a name with and without its
    // trailing dot, get separate entries and queries.
    if (Vanu_DNSClient_FindItemByHost(dns, host, &item) == 0) {
        switch (item->state) {
        case Vanu_DNSClient_ItemState_Resolved:
            if (!Expired(item, now)) {
                if (out != nullptr) *out = item->address;
                return Vanu_DNSClient_Result_Resolved;
            }
            // The old address is handed out at once while the code below asks again. An entry that
            // expired without being stale leaves *out alone and is reported as pending.
            if (item->stale && out != nullptr) *out = item->address;
            break;
        case Vanu_DNSClient_ItemState_Sent:
            // A query is already out, so no second one is sent; repeated calls cost nothing until
            // it is answered or times out.
            if (item->stale) {
                if (out != nullptr) *out = item->address;
                return Vanu_DNSClient_Result_Stale;
            }
            return Vanu_DNSClient_Result_Pending;
        case Vanu_DNSClient_ItemState_Failed:
            // The resolver said no: report it until the hold ends instead of asking again.
            if (item->answered && now < item->time + Vanu_DNSClient_FailedHoldMS) return Vanu_DNSClient_Result_Failed;
            break;
        default:
            break;
        }
    } else if (strnlen(host, Vanu_DNSClient_MaxHost + 1) > Vanu_DNSClient_MaxHost) {
        return Vanu_DNSClient_Result_Failed;  // could never be asked: no entry for it
    } else if (Vanu_DNSClient_NewItem(dns, host, now, &item) != 0) {
        return Vanu_DNSClient_Result_Failed;
    }
    // A new entry whose query could not be sent stays New: the next call tries again, unless the
    // task removes the entry first.
    if (Vanu_DNSClient_Send(dns, item, now) != 0)
        return item->stale ? Vanu_DNSClient_Result_Stale : Vanu_DNSClient_Result_Failed;
    // Work suspends the task when nothing is waiting, so without this nobody would receive the
    // reply or time the query out.
    if (dns->task != nullptr) StateMachineWorker_ResumeTask(dns->task);
    // After a successful send the state is Sent, and it is returned as the result. The enums
    // therefore have to give Sent and Pending the same value.
    return item->stale ? Vanu_DNSClient_Result_Stale : item->state;
}

void Vanu_DNSClient_Dispose() {
    Vanu_DNSClient* dns = g_Vanu_DNSClient;
    if (dns == nullptr) return;
    wrintf("Vanu_DNSClient_Dispose: %p\r\n", static_cast<void*>(dns));
    // The task goes first, because its context is the client and Work walks the entries freed
    // below.
    if (dns->task != nullptr) StateMachineWorker_DeleteTask(dns->task);
    dns->task = nullptr;
    for (auto& item : dns->items) Vanu_DNSClient_DisposeItem(&item);
    if (dns->descriptor >= 0) close(dns->descriptor);
    WAllocator_Free(dns);
    g_Vanu_DNSClient = nullptr;
}

// Runs as the task's step; with a null task it works on the global client instead.
void Vanu_DNSClient_Work(StateMachineTask* task, u64 nowMS) {
    auto* dns = task != nullptr ? static_cast<Vanu_DNSClient*>(task->context) : g_Vanu_DNSClient;
    if (dns == nullptr) return;
    // Calls that come before the interval is over return at once, so receiving and timing out are
    // both no finer than that interval.
    if (nowMS < dns->nextWorkTime) return;
    dns->nextWorkTime = nowMS + Vanu_DNSClient_WorkIntervalMS;

    Vanu_DNSClient_Response* response = nullptr;
    // Receiving comes before the timeouts, so a reply read in this pass still counts even if its
    // query would expire in the same pass.
    int rc = Vanu_DNSClient_Recv(dns, &response);
    if (rc == 1) {
        int handled = Vanu_DNSClient_HandleResponse(dns, response, nowMS);
        if (handled != 0) wrintf("Vanu_DNSClient_HandleResponse: %i\r\n", handled);
        Vanu_DNSClient_FreeResponse(&response);
    } else if (rc < 0) {
        wrintf("Vanu_DNSClient_Recv: %i\r\n", rc);
    }

    bool idle = true;
    for (auto& item : dns->items) {
        if (item.host == nullptr) continue;
        switch (item.state) {
        case Vanu_DNSClient_ItemState_Sent:
            // Timed from the send, not from the lifetime's start: a refresh of a stale
            // name gets its full time to be answered.
            if (nowMS < item.queryTime + Vanu_DNSClient_QueryTimeoutMS) {
                idle = false;
            } else {
                FailItem(&item, nowMS, 0);
                // An entry that fell back to a known address needs no more timing and does not
                // keep the task awake; a failed one does until its hold ends.
                if (item.state == Vanu_DNSClient_ItemState_Failed) idle = false;
            }
            break;
        case Vanu_DNSClient_ItemState_New:
            // Resolve creates and sends in one call, so an entry still New here is one whose query
            // could not be sent.
            Vanu_DNSClient_DisposeItem(&item);
            break;
        case Vanu_DNSClient_ItemState_Failed:
            // Counted from the moment of failure, which FailItem stored in time.
            if (nowMS < item.time + Vanu_DNSClient_FailedHoldMS) idle = false;
            else Vanu_DNSClient_DisposeItem(&item);
            break;
        default:
            break;
        }
    }
    // Resolved entries do not keep the task running: they stay in the table past their expiry
    // until Resolve asks again or NewItem takes their place.
    if (idle && dns->task != nullptr) StateMachineWorker_SuspendTask(dns->task, 0);
}

// Writes the wire form, each label behind its length and a zero byte at the end, and returns the
// bytes used: "ab.c" becomes 2 a b 1 c 0, six bytes. An empty host or "." gives just the zero
// byte.
int Vanu_DNSClient_WriteName(u8* buffer, size_t room, const char* host) {
    if (buffer == nullptr || host == nullptr) return -3;
    size_t end = std::strlen(host);
    if (end > 0 && host[end - 1] == '.') --end;  // a fully qualified name
    size_t p = 0;
    size_t start = 0;
    while (start < end) {
        const char* dot = static_cast<const char*>(std::memchr(host + start, '.', end - start));
        size_t stop = dot != nullptr ? static_cast<size_t>(dot - host) : end;
        size_t label = stop - start;
        bool last = stop == end;
        // An empty label, as in "a..b" or ".a", would write a zero length byte, which ends the
        // name early.
        if (label == 0) return -1;
        // 63 is the longest label, since the top two bits of the length byte mark pointers. The
        // code is -2 if the last label is too long and -1 for an earlier one.
        if (label >= 64) return last ? -2 : -1;
        if (room - p < label + 2) return -3;  // the label and at least the end byte
        buffer[p++] = static_cast<u8>(label);
        std::memcpy(buffer + p, host + start, label);
        p += label;
        // Steps over the dot. After the last label this lies past end, which finishes the loop.
        start = stop + 1;
    }
    if (room - p < 1) return -3;
    buffer[p++] = 0;
    return static_cast<int>(p);
}

// Returns the bytes the name takes at position, not the length of the text, so the caller can step
// to the next field. text needs MaxName + 1 bytes. The bytes C0 0C point to offset 12, the first
// name after the header, and count as two however long that name is.
int Vanu_DNSClient_ParseName(const u8* message, size_t length, size_t position, char* text) {
    if (message == nullptr || text == nullptr) return -1;
    text[0] = '\0';
    size_t out = 0;
    size_t p = position;
    int consumed = -1;  // fixed at the first pointer or at the end byte
    int jumps = 0;
    for (;;) {
        // Checked on every round, as p can reach the end after a label that has no end byte behind
        // it.
        if (p >= length) return -1;
        u8 b = message[p];
        if (b == 0) {
            if (consumed < 0) consumed = static_cast<int>(p + 1 - position);
            break;
        }
        if ((b & 0xC0) == 0xC0) {
            if (length - p < 2) return -1;
            // The low six bits of the first byte and all of the second form an offset from the
            // start of the message.
            size_t target = (static_cast<size_t>(b & 0x3F) << 8) | message[p + 1];
            // Only backwards, and only so often: a pointer can never make a loop.
            if (target >= p || ++jumps > kMaxPointerJumps) {
                wrintf("Vanu_DNSClient_ParseName: %i\r\n", -1);
                return -1;
            }
            // Only the first pointer fixes the size; what is read after a jump lies elsewhere and
            // is not part of this record.
            if (consumed < 0) consumed = static_cast<int>(p + 2 - position);
            p = target;
            continue;
        }
        if ((b & 0xC0) != 0) return -1;  // reserved label types
        size_t label = b;
        if (length - p - 1 < label) return -1;
        if (out + label > Vanu_DNSClient_MaxName) return -1;
        std::memcpy(text + out, message + p + 1, label);
        out += label;
        p += 1 + label;
        // The dot goes only between labels, so decoded names have none after a last label that is
        // followed by the end byte. SameName relies on that.
        if (p < length && message[p] != 0) {
            if (out + 1 > Vanu_DNSClient_MaxName) return -1;
            text[out++] = '.';
        }
    }
    text[out] = '\0';
    return consumed;
}

void Vanu_DNSClient_ClearHeader(Vanu_DNSClient_Header* h) {
    if (h != nullptr) *h = Vanu_DNSClient_Header{};
}

void Vanu_DNSClient_ClearQuestion(Vanu_DNSClient_Question* q) {
    if (q != nullptr) std::memset(q, 0, sizeof(*q));
}

void Vanu_DNSClient_ClearAnswer(Vanu_DNSClient_Answer* a) {
    if (a != nullptr) std::memset(a, 0, sizeof(*a));
}

// Only zeroes the struct. A questions array from ParseResponse has to go through FreeResponse,
// since its pointer is lost here.
void Vanu_DNSClient_ClearResponse(Vanu_DNSClient_Response* r) {
    if (r != nullptr) std::memset(static_cast<void*>(r), 0, sizeof(*r));
}

int Vanu_DNSClient_WriteHeader(const Vanu_DNSClient_Header* h, u8* buffer, size_t room) {
    if (h == nullptr || buffer == nullptr || room < kHeaderSize) return -1;
    Write16(buffer, h->ID);
    Write16(buffer + 2, h->flags);
    Write16(buffer + 4, h->QDCOUNT);
    Write16(buffer + 6, h->ANCOUNT);
    Write16(buffer + 8, h->NSCOUNT);
    Write16(buffer + 10, h->ARCOUNT);
    return static_cast<int>(kHeaderSize);
}

int Vanu_DNSClient_ParseHeader(Vanu_DNSClient_Header* h, const u8* message, size_t length) {
    if (h == nullptr || message == nullptr || length < kHeaderSize) return -1;
    h->ID = Read16(message);
    h->flags = Read16(message + 2);
    h->QDCOUNT = Read16(message + 4);
    h->ANCOUNT = Read16(message + 6);
    h->NSCOUNT = Read16(message + 8);
    h->ARCOUNT = Read16(message + 10);
    return static_cast<int>(kHeaderSize);
}

// Returns the bytes written, or -1 for any failure; the precise WriteName code is only logged. For
// "example.com" that is 13 + 4 = 17 bytes, so the whole query is 29 with the header.
int Vanu_DNSClient_WriteQuestion(u8* buffer, size_t room, const char* name, u16 qtype, u16 qclass) {
    int n = Vanu_DNSClient_WriteName(buffer, room, name);
    if (n < 0) {
        wrintf("Vanu_DNSClient_WriteName: %i\r\n", n);
        return -1;
    }
    size_t p = static_cast<size_t>(n);
    if (room - p < 4) return -1;
    Write16(buffer + p, qtype);
    Write16(buffer + p + 2, qclass);
    return static_cast<int>(p + 4);
}

int Vanu_DNSClient_ParseQuestion(const u8* message, size_t length, size_t position, Vanu_DNSClient_Question* q) {
    // A position equal to length passes this test and is then refused by ParseName, which finds no
    // byte to read.
    if (message == nullptr || q == nullptr || position > length) return -1;
    int n = Vanu_DNSClient_ParseName(message, length, position, q->QNAME);
    if (n < 0) {
        wrintf("Vanu_DNSClient_ParseName: %i\r\n", n);
        return -1;
    }
    size_t p = position + static_cast<size_t>(n);
    if (length - p < 4) return -1;
    q->QTYPE = Read16(message + p);
    q->QCLASS = Read16(message + p + 2);
    return n + 4;
}

int Vanu_DNSClient_ParseAnswer(const u8* message, size_t length, size_t position, Vanu_DNSClient_Answer* a) {
    if (message == nullptr || a == nullptr || position > length) return -1;
    size_t rdata = 0;
    int n = ParseRecordHead(message, length, position, a, &rdata);
    // RDATA larger than the buffer is refused, not cut short, so RDLENGTH always matches the bytes
    // copied when this succeeds.
    if (n < 0 || a->RDLENGTH > Vanu_DNSClient_MaxRDATA) return -1;
    std::memcpy(a->RDATA, message + rdata, a->RDLENGTH);
    return n;
}

// On success *out owns a response that the caller frees with FreeResponse; on failure *out is not
// touched. -1 means the header, -2 memory, -3 the questions and -4 an answer record.
int Vanu_DNSClient_ParseResponse(const u8* message, size_t length, Vanu_DNSClient_Response** out) {
    if (out == nullptr) return -1;
    Vanu_DNSClient_Header header{};
    int rc = Vanu_DNSClient_ParseHeader(&header, message, length);
    if (rc < 0) {
        wrintf("Vanu_DNSClient_ParseHeader: %i\r\n", rc);
        return -1;
    }
    // Every question takes at least five bytes: a count beyond that is a lie, refused
    // before anything is allocated for it.
    if (header.QDCOUNT > (length - kHeaderSize) / kMinQuestion) {
        wrintf("Vanu_DNSClient_ParseQuestion: %i\r\n", -1);
        return -3;
    }
    auto* r = static_cast<Vanu_DNSClient_Response*>(WAllocator_Calloc(sizeof(Vanu_DNSClient_Response)));
    if (r == nullptr) return -2;
    r->header = header;
    if (header.QDCOUNT > 0) {
        r->questions = static_cast<Vanu_DNSClient_Question*>(
            WAllocator_Calloc(sizeof(Vanu_DNSClient_Question) * header.QDCOUNT));
        if (r->questions == nullptr) {
            Vanu_DNSClient_FreeResponse(&r);
            return -2;
        }
    }
    size_t p = kHeaderSize;
    for (u16 i = 0; i < header.QDCOUNT; ++i) {
        rc = Vanu_DNSClient_ParseQuestion(message, length, p, &r->questions[i]);
        if (rc < 0) {
            wrintf("Vanu_DNSClient_ParseQuestion: %i\r\n", rc);
            Vanu_DNSClient_FreeResponse(&r);
            return -3;
        }
        p += static_cast<size_t>(rc);
        // Raised only after a question has parsed, so the count covers just the filled elements of
        // the array.
        r->questionCount = static_cast<u16>(i + 1);
    }
    // The answers up to the first A record of class IN: a name behind an alias
    // comes as CNAME records first, then the address.
    for (u16 i = 0; i < header.ANCOUNT; ++i) {
        Vanu_DNSClient_Answer record;
        size_t rdata = 0;
        rc = ParseRecordHead(message, length, p, &record, &rdata);
        // Applies to records that are skipped as well: one broken or oversized record before the
        // address refuses the whole message.
        if (rc < 0 || record.RDLENGTH > Vanu_DNSClient_MaxRDATA) {
            wrintf("Vanu_DNSClient_ParseAnswer: %i\r\n", -1);
            Vanu_DNSClient_FreeResponse(&r);
            return -4;
        }
        // Kept for the log line in HandleResponse. With an alias followed by its address, this
        // holds 5 for CNAME while answer holds the A record.
        if (i == 0) r->firstAnswerType = record.TYPE;
        p += static_cast<size_t>(rc);
        if (record.TYPE == kTypeA && record.CLASS == kClassIN) {
            std::memcpy(record.RDATA, message + rdata, record.RDLENGTH);
            r->answer = record;
            r->hasAnswer = 1;
            // Later addresses, and the authority and additional records, are left unread.
            break;
        }
    }
    *out = r;
    return 0;
}

void Vanu_DNSClient_FreeResponse(Vanu_DNSClient_Response** r) {
    if (r == nullptr || *r == nullptr) return;
    WAllocator_Free((*r)->questions);
    WAllocator_Free(*r);
    *r = nullptr;
}

// On failure the state and times stay as they were, though the query ID may already be new.
// Success moves the entry to Sent.
int Vanu_DNSClient_Send(Vanu_DNSClient* dns, Vanu_DNSClient_Item* item, u64 nowMS) {
    if (dns == nullptr || item == nullptr || item->host == nullptr) return -1;
    dns->nextQueryID = DrawQueryID(dns);
    item->queryID = dns->nextQueryID;
    u8 datagram[Vanu_DNSClient_QueryBuffer];
    Vanu_DNSClient_Header header{item->queryID, kFlagsQuery, 1, 0, 0, 0};
    int rc = Vanu_DNSClient_WriteHeader(&header, datagram, sizeof(datagram));
    if (rc < 0) {
        wrintf("Vanu_DNSClient_WriteHeader: %i\r\n", rc);
        return -1;
    }
    size_t length = static_cast<size_t>(rc);
    if (std::strlen(item->host) > Vanu_DNSClient_MaxHost) return -2;
    rc = Vanu_DNSClient_WriteQuestion(datagram + length, sizeof(datagram) - length, item->host, kTypeA, kClassIN);
    if (rc < 0) {
        wrintf("Vanu_DNSClient_WriteName: %i\r\n", rc);
        return -3;
    }
    length += static_cast<size_t>(rc);
    ssize_t sent = -1;
    // Without a socket, sent stays -1 and the lookup fails with the same code as a refused sendto.
    if (dns->descriptor >= 0)
        sent = sendto(dns->descriptor, datagram, length, MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&dns->resolver), sizeof(dns->resolver));
    if (sent != static_cast<ssize_t>(length)) {
        wrintf("sendto: %i != %i\r\n", static_cast<int>(sent), static_cast<int>(length));
        return -4;
    }
    // For an entry that is not stale the lifetime restarts at the send. A stale one keeps its old
    // time, so it still counts as expired after a failed refresh and the next Resolve asks again.
    if (!item->stale) item->time = nowMS;
    item->queryTime = nowMS;
    item->answered = 0;
    item->state = Vanu_DNSClient_ItemState_Sent;
    return 0;
}

// Returns 1 with a response, 0 when there is nothing to handle and a negative value on failure.
// *out has to be null or an owned response on entry, because the failure path frees it.
int Vanu_DNSClient_Recv(Vanu_DNSClient* dns, Vanu_DNSClient_Response** out) {
    if (dns == nullptr || out == nullptr || dns->descriptor < 0) return 0;
    u8 datagram[Vanu_DNSClient_ReceiveBuffer];
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    ssize_t n = recvfrom(dns->descriptor, datagram, sizeof(datagram), 0, reinterpret_cast<sockaddr*>(&from),
                         &fromLength);
    // The socket does not block, so an empty queue is the usual case here and not an error.
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -2;
    if (n == 0) return 0;
    // The socket is not connected, so the kernel passes on datagrams from any sender; only those
    // from the resolver's address and port are parsed.
    if (from.sin_family != AF_INET || from.sin_addr.s_addr != dns->resolver.sin_addr.s_addr ||
        from.sin_port != dns->resolver.sin_port)
        return 0;
    int rc = Vanu_DNSClient_ParseResponse(datagram, static_cast<size_t>(n), out);
    if (rc != 0) {
        wrintf("Vanu_DNSClient_ParseResponse: %i\r\n", rc);
        Vanu_DNSClient_FreeResponse(out);
        return -1;
    }
    return 1;
}

// Returns 0 when an address was stored and 1 when the reply fits an entry but brings no address.
// Negative values mean that it fits no query, and no entry is changed.
int Vanu_DNSClient_HandleResponse(Vanu_DNSClient* dns, const Vanu_DNSClient_Response* r, u64 nowMS) {
    if (dns == nullptr || r == nullptr) return -1;
    const u16 flags = r->header.flags;
    // Bits 11 to 14 are the opcode, 0 for a standard query. Flags 0x8180 pass with rcode 0, while
    // 0x8183 passes too and then fails below with rcode 3.
    if ((flags & kFlagQR) == 0 || ((flags >> 11) & 0xF) != 0) return -2;
    Vanu_DNSClient_Item* item = nullptr;
    if (Vanu_DNSClient_FindItemByID(dns, r->header.ID, &item) != 0) return -1;
    // The ID has only 16 bits, so the reply must also repeat the one question that was asked
    // before it may change the entry.
    if (r->questionCount != 1 || !SameName(item->host, r->questions[0].QNAME) ||
        r->questions[0].QTYPE != kTypeA || r->questions[0].QCLASS != kClassIN)
        return -3;
    // Only a query still out can fail by its answer; a late or repeated reply after
    // the item moved on changes nothing unless it carries an address.
    const bool waiting = item->state == Vanu_DNSClient_ItemState_Sent;
    const u16 rcode = flags & 0xF;
    if (rcode != 0) {
        wrintf("Vanu_DNSClient: \"%s\" answered with error %u\r\n", item->host, static_cast<unsigned>(rcode));
        // Marked as answered, so Resolve reports the failure during the hold. An entry with a
        // known address turns stale instead.
        if (waiting) FailItem(item, nowMS, 1);
        return 1;
    }
    if (r->hasAnswer) {
        if (r->answer.RDLENGTH == 4) {
            // The lifetime runs from the arrival of the reply. This also revives an entry that had
            // timed out, if its late answer still matches.
            item->time = nowMS;
            // A TTL below the floor is raised to it, which limits how often a name with a very
            // short TTL is asked for.
            item->TTL = r->answer.TTL < Vanu_DNSClient_MinTTL ? Vanu_DNSClient_MinTTL : r->answer.TTL;
            u32 address = 0;
            Memory_ParseUInt32(r->answer.RDATA, &address);
            item->address = address;
            item->stale = 0;
            item->answered = 0;
            item->state = Vanu_DNSClient_ItemState_Resolved;
            return 0;
        }
        wrintf("Warning! Wrong A type answer data length! > %u\r\n", static_cast<unsigned>(r->answer.RDLENGTH));
    } else if (r->firstAnswerType != 0) {
        wrintf("Ignore answer type %u\r\n", static_cast<unsigned>(r->firstAnswerType));
    }
    // A complete answer without an address: nothing will come by waiting longer.
    if (waiting) FailItem(item, nowMS, 1);
    return 1;
}

int Vanu_DNSClient_FindItemByHost(Vanu_DNSClient* dns, const char* host, Vanu_DNSClient_Item** out) {
    if (dns == nullptr || host == nullptr) return 1;
    for (auto& item : dns->items) {
        if (item.host != nullptr && std::strcmp(item.host, host) == 0) {
            if (out != nullptr) *out = &item;
            return 0;
        }
    }
    return 1;
}

int Vanu_DNSClient_FindItemByID(Vanu_DNSClient* dns, u16 id, Vanu_DNSClient_Item** out) {
    if (dns == nullptr) return 1;
    for (auto& item : dns->items) {
        // An entry that was never sent has ID 0 from its zeroing, so New ones are left out; a
        // reply with ID 0 could otherwise match them.
        if (item.host != nullptr && item.state != Vanu_DNSClient_ItemState_New && item.queryID == id) {
            if (out != nullptr) *out = &item;
            return 0;
        }
    }
    return 1;
}

// Gives a pointer into the table, good only until the entry is disposed of or its place taken.
// Does not look for duplicates: the caller searches by host first.
int Vanu_DNSClient_NewItem(Vanu_DNSClient* dns, const char* host, u64 nowMS, Vanu_DNSClient_Item** out) {
    if (dns == nullptr || host == nullptr) return -1;
    Vanu_DNSClient_Item* chosen = nullptr;
    for (auto& item : dns->items) {
        if (item.host == nullptr) {
            chosen = &item;
            break;
        }
    }
    if (chosen == nullptr) {
        // A full cache gives way: unused, failed and expired names first, then the
        // oldest address; only names with a query out are never taken.
        int bestRank = 2;
        for (auto& item : dns->items) {
            if (item.state == Vanu_DNSClient_ItemState_Sent) continue;
            int rank = (item.state == Vanu_DNSClient_ItemState_Resolved && !Expired(&item, nowMS)) ? 1 : 0;
            if (rank < bestRank || (rank == bestRank && chosen != nullptr && item.time < chosen->time)) {
                chosen = &item;
                bestRank = rank;
            }
        }
        if (chosen == nullptr) {
            wrintf("Vanu_DNSClient: cache full, no entry for \"%s\"\r\n", host);
            return -1;
        }
        // Frees the evicted entry's text before host is copied, so host must not point into the
        // table. If the copy then fails, the place simply stays empty.
        Vanu_DNSClient_DisposeItem(chosen);
    }
    size_t n = std::strlen(host);
    auto* copy = static_cast<char*>(WAllocator_Alloc(n + 1));
    if (copy == nullptr) return -2;
    std::memcpy(copy, host, n + 1);
    std::memset(chosen, 0, sizeof(*chosen));
    chosen->host = copy;
    chosen->time = nowMS;
    chosen->state = Vanu_DNSClient_ItemState_New;
    wrintf("\r\nVanu_DNSClient allocated new entry \"%s\"\r\n\r\n", copy);
    if (out != nullptr) *out = chosen;
    return 0;
}

void Vanu_DNSClient_DisposeItem(Vanu_DNSClient_Item* item) {
    if (item == nullptr) return;
    if (item->host != nullptr) {
        wrintf("Vanu_DNSClient dispose entry \"%s\"\r\n", item->host);
        WAllocator_Free(item->host);
    }
    // A null host is what marks a place as free, for the searches as well as for NewItem.
    std::memset(item, 0, sizeof(*item));
}

int Vanu_DNSClient_NonBlock(int descriptor) {
    // The flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK alone
    // would clear the others.
    int flags = fcntl(descriptor, F_GETFL, 0);
    if (flags < 0) return -1;
    return fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

void Vanu_DNSClient_PrintHeader(const Vanu_DNSClient_Header* h) {
    if (h == nullptr) return;
    wrintf("--------------------------------\r\n");
    // Flags of 0x8180, for example, print as QR 1, RD 1 and RA 1 with the other fields 0.
    wrintf("ID: %u flags: 0x%04X QR: %u OPCODE: %u AA: %u TC: %u RD: %u RA: %u RCODE: %u\r\n",
           static_cast<unsigned>(h->ID), static_cast<unsigned>(h->flags), (h->flags >> 15) & 1u,
           (h->flags >> 11) & 0xFu, (h->flags >> 10) & 1u, (h->flags >> 9) & 1u, (h->flags >> 8) & 1u,
           (h->flags >> 7) & 1u, h->flags & 0xFu);
    wrintf("QDCOUNT: %u ANCOUNT: %u NSCOUNT: %u ARCOUNT: %u\r\n", static_cast<unsigned>(h->QDCOUNT),
           static_cast<unsigned>(h->ANCOUNT), static_cast<unsigned>(h->NSCOUNT), static_cast<unsigned>(h->ARCOUNT));
    wrintf("--------------------------------\r\n");
}

void Vanu_DNSClient_PrintQuestion(const Vanu_DNSClient_Question* q) {
    if (q == nullptr) return;
    wrintf("--------------------------------\r\n");
    wrintf("QNAME: %s QTYPE: %u QCLASS: %u\r\n", q->QNAME, static_cast<unsigned>(q->QTYPE),
           static_cast<unsigned>(q->QCLASS));
    wrintf("--------------------------------\r\n");
}

void Vanu_DNSClient_PrintAnswer(const Vanu_DNSClient_Answer* a) {
    if (a == nullptr) return;
    char hex[Vanu_DNSClient_MaxRDATA * 2 + 1];
    // RDLENGTH is limited to the array size, so a struct filled by other means cannot run past
    // RDATA or hex.
    size_t n = a->RDLENGTH > Vanu_DNSClient_MaxRDATA ? Vanu_DNSClient_MaxRDATA : a->RDLENGTH;
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        hex[2 * i] = digits[a->RDATA[i] >> 4];
        hex[2 * i + 1] = digits[a->RDATA[i] & 0xF];
    }
    hex[2 * n] = '\0';
    wrintf("--------------------------------\r\n");
    wrintf("NAME: %s TYPE: %u CLASS: %u TTL: %i RDLENGTH: %u RDATA: %s\r\n", a->NAME, static_cast<unsigned>(a->TYPE),
           static_cast<unsigned>(a->CLASS), static_cast<int>(a->TTL), static_cast<unsigned>(a->RDLENGTH), hex);
    wrintf("--------------------------------\r\n");
}
