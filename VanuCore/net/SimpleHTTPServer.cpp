/*
 * Serves small HTTP/1.1 requests from a fixed table of slots, one connection per slot and one
 * request per connection, without waiting on the network. The accept callbacks put a new
 * connection into a free slot; SimpleHTTPServer_Work then moves it from head to body to write and
 * closes it once the answer is out. TCP and TLS differ only in the function pointers stored in the
 * connection, so the steps are the same for both. A handler answers through the Send functions,
 * which queue into the slot's own buffer. The slots share the server's clock, which Work must set
 * before it accepts or steps anything.
 */
#include "VanuCore/net/SimpleHTTPServer.h"

#include <jansson.h>
#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/StringHelper.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/net/Socket.h"
#include "VanuCore/net/TCPServer.h"
#include "VanuCore/net/TLSServer.h"

enum SimpleHTTPServerSlot_Phase : int {
    // Zero on purpose or not, it has to stay 0: the slots come from a zeroed allocation and count
    // as free without further setup.
    SlotPhase_Free = 0,
    SlotPhase_Head = 1,
    SlotPhase_Body = 2,
    SlotPhase_Write = 3,
};

// One connection being served, from accept to close. Made once with the server:
// serving a request allocates nothing but the answer's growth.
struct SimpleHTTPServerSlot {
    // Must stay the first member, because SimpleHTTPServer_HandleConnection casts the connection's
    // address back to the slot.
    SimpleHTTPServerConnection conn;
    int phase;
    u64 startMS;         // accepted
    u64 writeDeadline;   // the answer must be out by then
    // The extra byte holds the terminator when the head fills the whole limit, since the parser
    // works on C strings.
    char head[SimpleHTTPServer_MaxHead + 1];
    size_t fill;
    size_t bodyOffset;   // where the body starts in head
    SimpleHTTPServerRequest request;
    // Content-Length capped at SimpleHTTPServer_MaxBody, so it can be smaller than the length the
    // request declares.
    int want;            // body bytes to collect
    Buffer out;
};

namespace {

constexpr char kParseError[] = "Failed to parse HTTP request";

// An orderly close by the peer, told after a read returned 0.
bool DescriptorClosed(const Socket* s) {
    if (s == nullptr || s->descriptor < 0) return true;
    char byte;
    const ssize_t n = recv(s->descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// For TLS the peek is done on the raw socket below the session, so encrypted bytes that have not
// yet yielded any plain data still count as an open connection.
bool PeerClosed(const SimpleHTTPServerSlot* slot) {
    if (slot->conn.is_tls) return DescriptorClosed(static_cast<TLSServer_Connection*>(slot->conn.handle)->socket);
    return DescriptorClosed(static_cast<Socket*>(slot->conn.handle));
}

// Ends the connection and makes the slot available again. The answer buffer is only reset, not
// freed, because the next connection in this slot uses it; SimpleHTTPServer_Dispose frees it.
void CloseSlot(SimpleHTTPServerSlot* slot) {
    if (slot->conn.handle != nullptr) {
        slot->conn.disconnect(slot->conn.handle);
        slot->conn.dispose(&slot->conn.handle);
    }
    slot->conn.handle = nullptr;
    slot->phase = SlotPhase_Free;
    Buffer_Reset(&slot->out);
}

// Returns the first free slot without marking it, so TakeSlot has to follow before anyone searches
// again. Null means that the table is full or already disposed of.
SimpleHTTPServerSlot* FreeSlot(SimpleHTTPServer* server) {
    if (server->slots == nullptr) return nullptr;
    for (int i = 0; i < SimpleHTTPServer_MaxConnections; ++i) {
        if (server->slots[i].phase == SlotPhase_Free) return &server->slots[i];
    }
    return nullptr;
}

// Clears what the previous connection left behind and starts the request time limit. The caller
// still has to fill in the handle and the function pointers before the slot is stepped.
void TakeSlot(SimpleHTTPServer* server, SimpleHTTPServerSlot* slot) {
    slot->phase = SlotPhase_Head;
    slot->startMS = server->now;
    slot->writeDeadline = 0;
    slot->fill = 0;
    slot->bodyOffset = 0;
    slot->want = 0;
    slot->head[0] = 0;
    memset(&slot->request, 0, sizeof(slot->request));
    Buffer_Reset(&slot->out);
    // With pending set, SimpleHTTPServer_SendResponse queues the answer here instead of writing to
    // the connection directly.
    slot->conn.pending = &slot->out;
}

// The write limit starts when the answer is ready, so time spent reading the request does not
// shorten it.
void StartWrite(SimpleHTTPServer* server, SimpleHTTPServerSlot* slot) {
    slot->phase = SlotPhase_Write;
    slot->writeDeadline = server->now + SimpleHTTPServer_WriteTimeMS;
}

// Hands the request to the handler and goes straight on to writing. The handler has to queue its
// answer before it returns: if the buffer is still empty, StepWrite closes the connection without
// sending anything.
void Dispatch(SimpleHTTPServer* server, SimpleHTTPServerSlot* slot) {
    SimpleHTTPServerRequest* r = &slot->request;
    // The terminator lets handlers read the body as a string. body_length can reach
    // SimpleHTTPServer_MaxBody, so the array needs one byte beyond that.
    r->body[r->body_length] = 0;
    if (server->handler != nullptr) {
        server->handler(r, &slot->conn, server->user);
    } else {
        SimpleHTTPServer_SendError(&slot->conn, 500, "Internal Server Error", "No handler configured");
    }
    // headers points into the slot's head buffer, which the next connection overwrites; after
    // this, SimpleHTTPServer_GetHeader on the request reports "not found".
    r->headers = nullptr;
    StartWrite(server, slot);
}

// Answers 400 and leaves the closing to StepWrite, so the client gets the error before the
// connection goes.
void Refuse(SimpleHTTPServer* server, SimpleHTTPServerSlot* slot) {
    SimpleHTTPServer_SendError(&slot->conn, 400, "Bad Request", kParseError);
    StartWrite(server, slot);
}

// Appends to the body but never beyond want. Bytes past the declared length, or past the cap, are
// dropped.
void CopyBody(SimpleHTTPServerSlot* slot, const char* bytes, size_t n) {
    SimpleHTTPServerRequest* r = &slot->request;
    const size_t room = static_cast<size_t>(slot->want - r->body_length);
    if (n > room) n = room;
    memcpy(r->body + r->body_length, bytes, n);
    r->body_length += static_cast<int>(n);
}

// One step of reading the head; returns true when the slot moved to another phase.
bool StepHead(SimpleHTTPServer* server, SimpleHTTPServerSlot* slot) {
    const bool late = server->now > slot->startMS + SimpleHTTPServer_RequestTimeMS;
    // The size is never 0 here, because a full buffer without a complete head is refused below and
    // leaves this phase.
    const int n = slot->conn.read(slot->conn.handle, slot->head + slot->fill, SimpleHTTPServer_MaxHead - slot->fill);
    if (n < 0) {
        Refuse(server, slot);
        return true;
    }
    if (n == 0) {
        if (PeerClosed(slot)) {
            CloseSlot(slot);  // nobody left to answer
            return true;
        }
        if (late) {
            Refuse(server, slot);
            return true;
        }
        return false;
    }
    const size_t before = slot->fill;
    slot->fill += static_cast<size_t>(n);
    slot->head[slot->fill] = 0;
    // The end mark can be split between two reads, so the search goes back 3 bytes. If 100 bytes
    // were there ending in CR LF CR and the LF comes now, the search starts at 97 and finds the
    // mark; starting at 100 would miss it.
    const size_t from = before >= 3 ? before - 3 : 0;
    const char* end = static_cast<const char*>(memmem(slot->head + from, slot->fill - from, "\r\n\r\n", 4));
    if (end == nullptr) {
        if (slot->fill >= SimpleHTTPServer_MaxHead || late) Refuse(server, slot);
        // True only if Refuse has just moved the slot to writing; otherwise the slot waits for
        // more bytes.
        return slot->phase != SlotPhase_Head;
    }
    slot->bodyOffset = static_cast<size_t>(end - slot->head) + 4;
    const char saved = slot->head[slot->bodyOffset];
    // Ends the string right after the blank line, so that the parser cannot run into body bytes.
    // The byte overwritten may be the first one of the body, so it is put back before the body is
    // copied.
    slot->head[slot->bodyOffset] = 0;
    const int rc = SimpleHTTPServer_ParseHead(slot->head, &slot->request);
    slot->head[slot->bodyOffset] = saved;
    if (rc != 0) {
        Refuse(server, slot);
        return true;
    }
    SimpleHTTPServerRequest* r = &slot->request;
    // Limits what is collected, not what is reported: content_length keeps the declared value, and
    // a handler can compare it with body_length to notice a shortened body.
    slot->want = r->content_length > 0
                     ? (r->content_length < static_cast<int>(SimpleHTTPServer_MaxBody) ? r->content_length
                                                                                        : static_cast<int>(SimpleHTTPServer_MaxBody))
                     : 0;
    // The read that completed the head may have brought part or all of the body with it.
    CopyBody(slot, slot->head + slot->bodyOffset, slot->fill - slot->bodyOffset);
    // Without a body both sides are 0, so such a request goes to the handler at once.
    if (r->body_length >= slot->want) {
        Dispatch(server, slot);
    } else {
        slot->phase = SlotPhase_Body;
    }
    return true;
}

// Collects the rest of the body. The time limit runs from the accept, so head and body share one
// allowance, and a handler must be ready for a body_length below the declared length.
bool StepBody(SimpleHTTPServer* server, SimpleHTTPServerSlot* slot) {
    SimpleHTTPServerRequest* r = &slot->request;
    char piece[SimpleHTTPServer_MaxBody];
    // want is at most SimpleHTTPServer_MaxBody, so the size asked for fits piece; it is above 0
    // because a complete body leaves this phase.
    const int n = slot->conn.read(slot->conn.handle, piece, static_cast<size_t>(slot->want - r->body_length));
    if (n > 0) CopyBody(slot, piece, static_cast<size_t>(n));
    // A failed read, a close or the time limit hands over the body as far as it came.
    if (r->body_length >= slot->want || n < 0 || (n == 0 && PeerClosed(slot)) ||
        server->now > slot->startMS + SimpleHTTPServer_RequestTimeMS) {
        Dispatch(server, slot);
        return true;
    }
    return false;
}

// Sends what the connection takes and keeps the rest for the next pass. An empty buffer means that
// nothing was queued or that queuing failed, and then the connection just closes.
bool StepWrite(SimpleHTTPServer* server, SimpleHTTPServerSlot* slot) {
    Buffer* out = &slot->out;
    if (out->unread == 0) {
        CloseSlot(slot);
        return true;
    }
    const int n = slot->conn.write(slot->conn.handle, out->readPtr, out->unread);
    if (n > 0) {
        Buffer_ForwardRead(out, static_cast<u32>(n) < out->unread ? static_cast<u32>(n) : out->unread);
        if (out->unread == 0) {
            CloseSlot(slot);
            return true;
        }
        return false;
    }
    // A write that took nothing is tried again on later passes until the deadline; a failed write
    // ends the connection at once.
    if (n < 0 || server->now > slot->writeDeadline) {
        CloseSlot(slot);
        return true;
    }
    return false;
}

// Text from json_dumps comes from the allocator set in jansson, which need not be the C library's,
// so it has to go back through the matching free function.
void JsonFree(void* p) {
    json_malloc_t m = nullptr;
    json_free_t f = nullptr;
    json_get_alloc_funcs(&m, &f);
    if (f != nullptr) f(p);
}

// Accepts digits with blanks around them and rejects signs, empty values and trailing text. Values
// too large become INT_MAX instead of wrapping.
bool ParseLength(const char* value, int* out) {
    while (*value == ' ' || *value == '\t') ++value;
    if (*value < '0' || *value > '9') return false;
    long long v = 0;
    for (; *value >= '0' && *value <= '9'; ++value) {
        // Stops adding digits once v has reached INT_MAX, which keeps v far inside long long. For
        // 4294967296, v is 429496729 before the last digit, becomes 4294967296 and is then cut to
        // INT_MAX.
        if (v < INT_MAX) v = v * 10 + (*value - '0');
    }
    while (*value == ' ' || *value == '\t') ++value;
    if (*value != 0 && *value != '\r') return false;
    *out = v > INT_MAX ? INT_MAX : static_cast<int>(v);
    return true;
}

}  // namespace

// Returns 0, -1 for a null argument, -2 without memory, -3 when the listener cannot be made and -4
// when the certificate is not accepted. *out is written only on success.
int SimpleHTTPServer_InitializePtr(const SimpleHTTPServerConfig* config, SimpleHTTPServer** out) {
    if (config == nullptr || out == nullptr) return -1;
    auto* s = static_cast<SimpleHTTPServer*>(WAllocator_Calloc(sizeof(SimpleHTTPServer)));
    if (s == nullptr) return -2;
    s->slots = static_cast<SimpleHTTPServerSlot*>(
        WAllocator_Calloc(sizeof(SimpleHTTPServerSlot) * SimpleHTTPServer_MaxConnections));
    if (s->slots == nullptr) {
        WAllocator_Free(s);
        return -2;
    }
    for (int i = 0; i < SimpleHTTPServer_MaxConnections; ++i) {
        if (Buffer_Allocate(&s->slots[i].out, 512, 1) != 0) {
            // Buffer i was not allocated, so only the ones before it are freed.
            for (int j = 0; j < i; ++j) Buffer_Free(&s->slots[j].out);
            WAllocator_Free(s->slots);
            WAllocator_Free(s);
            return -2;
        }
        Buffer_SetExandSize(&s->slots[i].out, 4096);
    }
    s->use_tls = config->use_tls;
    s->handler = config->handler;
    s->user = config->user;
    if (s->use_tls) {
        // The server passes itself as the user pointer; the accept callbacks cast their second
        // argument back to it.
        const int rc = TLSServer_InitializePtr(1, s, &s->tls);
        if (rc != 0) {
            wrintf("SimpleHTTPServer: TLSServer_InitializePtr failed: %i\r\n", rc);
            SimpleHTTPServer_DisposePtr(&s);
            return -3;
        }
        if (config->cert_file != nullptr && config->key_file != nullptr) {
            const int crc = TLSServer_SetCertificate(s->tls, config->cert_file, config->key_file);
            if (crc != 0) {
                wrintf("SimpleHTTPServer: TLSServer_SetCertificate failed: %i\r\n", crc);
                SimpleHTTPServer_DisposePtr(&s);
                return -4;
            }
        }
    } else {
        const int rc = TCPServer_InitializePtr(1, s, &s->tcp);
        if (rc != 0) {
            wrintf("SimpleHTTPServer: TCPServer_InitializePtr failed: %i\r\n", rc);
            SimpleHTTPServer_DisposePtr(&s);
            return -3;
        }
    }
    *out = s;
    return 0;
}

// Sets the address first because the listener has to know it by the time it binds. inet_pton
// delivers it in network byte order and it is stored unchanged. An unusable address gives -5, and
// no listening is attempted.
int SimpleHTTPServer_ListenOn(SimpleHTTPServer* server, const char* ipv4, unsigned port) {
    if (server == nullptr) return -1;
    in_addr address{};
    if (ipv4 == nullptr || inet_pton(AF_INET, ipv4, &address) != 1) {
        wrintf("SimpleHTTPServer: not an IPv4 address to listen on: %.64s\r\n", ipv4 != nullptr ? ipv4 : "(null)");
        return -5;
    }
    if (server->tls != nullptr) server->tls->bindAddress = address.s_addr;
    if (server->tcp != nullptr) server->tcp->bindAddress = address.s_addr;
    return SimpleHTTPServer_Listen(server, port);
}

int SimpleHTTPServer_Listen(SimpleHTTPServer* server, unsigned port) {
    if (server == nullptr) return -1;
    const int rc = server->use_tls ? TLSServer_Listen(server->tls, static_cast<u16>(port), SimpleHTTPServer_OnTLSConnection)
                                   : TCPServer_Listen(server->tcp, static_cast<u16>(port), SimpleHTTPServer_OnTCPConnection);
    if (rc != 0) {
        wrintf("SimpleHTTPServer: Listen failed on port %u: %i\r\n", port, rc);
        return rc;
    }
    wrintf("SimpleHTTPServer: Listening on port %u (%s)\r\n", port, server->use_tls ? "TLS" : "TCP");
    server->listening = 1;
    return 0;
}

void SimpleHTTPServer_Work(SimpleHTTPServer* server, u64 now) {
    if (server == nullptr || !server->listening) return;
    // Has to come before the accept work: TakeSlot copies this time as the start of a new
    // connection, and an old value would shorten its time limit.
    server->now = now;
    if (server->use_tls) {
        TLSServer_Work(server->tls, now);
    } else {
        TCPServer_Work(server->tcp, now);
    }
    // Runs after accepting, so a connection taken in this pass can already be read in it.
    for (int i = 0; i < SimpleHTTPServer_MaxConnections; ++i) {
        SimpleHTTPServerSlot* slot = &server->slots[i];
        if (slot->phase != SlotPhase_Free) SimpleHTTPServer_HandleConnection(server, &slot->conn);
    }
}

void SimpleHTTPServer_Stop(SimpleHTTPServer* server) {
    if (server == nullptr) return;
    if (server->tls != nullptr) TLSServer_Disconnect(server->tls);
    if (server->tcp != nullptr) TCPServer_Disconnect(server->tcp);
    server->listening = 0;
    // A stopped server serves nothing more, and a new Listen sets the TLS
    // configuration up afresh under connections that still used the old one.
    if (server->slots != nullptr) {
        for (int i = 0; i < SimpleHTTPServer_MaxConnections; ++i) {
            if (server->slots[i].phase != SlotPhase_Free) CloseSlot(&server->slots[i]);
        }
    }
}

// Frees what the server owns but not the server itself; SimpleHTTPServer_DisposePtr does that as
// well. Closing the slots through Stop comes first, since it still uses their buffers.
void SimpleHTTPServer_Dispose(SimpleHTTPServer* server) {
    if (server == nullptr) return;
    SimpleHTTPServer_Stop(server);
    if (server->slots != nullptr) {
        for (int i = 0; i < SimpleHTTPServer_MaxConnections; ++i) Buffer_Free(&server->slots[i].out);
        WAllocator_Free(server->slots);
        server->slots = nullptr;
    }
    // Every connection is gone before its listener.
    TLSServer_DisposePtr(&server->tls);
    TCPServer_DisposePtr(&server->tcp);
}

void SimpleHTTPServer_DisposePtr(SimpleHTTPServer** server) {
    if (server == nullptr || *server == nullptr) return;
    SimpleHTTPServer_Dispose(*server);
    WAllocator_Free(*server);
    *server = nullptr;
}

// Builds the head and sends or queues it with the body. "Connection: close" matches the slot's
// life, which ends when the answer is out.
void SimpleHTTPServer_SendResponse(SimpleHTTPServerConnection* conn, int status, const char* reason,
                                   const char* content_type, const char* body, int length) {
    if (conn == nullptr) return;
    // Keeps Content-Length in step with what follows: without a body, the client is told 0.
    if (body == nullptr || length < 0) length = 0;
    char head[512];
    int n = snprintf(head, sizeof(head),
                     "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n"
                     "Access-Control-Allow-Origin: *\r\n\r\n",
                     status, reason != nullptr ? reason : "", content_type != nullptr ? content_type : "text/plain",
                     length);
    if (n < 0) return;
    if (n > 511) n = 511;
    if (conn->pending == nullptr) {
        conn->write(conn->handle, head, static_cast<size_t>(n));
        if (length > 0) conn->write(conn->handle, body, static_cast<size_t>(length));
        return;
    }
    // Queued whole; the server writes it out over its next passes.
    if (Buffer_AddBuffer(conn->pending, head, static_cast<u32>(n)) != 0 ||
        (length > 0 && Buffer_AddBuffer(conn->pending, body, static_cast<u32>(length)) != 0)) {
        wrintf("SimpleHTTPServer: answer of %i bytes could not be queued\r\n", length);
        // Drops a half-queued answer, so the client sees a closed connection rather than a head
        // whose body never comes.
        Buffer_Reset(conn->pending);
    }
}

void SimpleHTTPServer_SendJSON(SimpleHTTPServerConnection* conn, int status, const char* reason, json* value) {
    if (conn == nullptr || value == nullptr) return;
    char* text = json_dumps(value, JSON_COMPACT);
    // The caller's reference is used up here, so value must not be touched after the call; text is
    // a copy of its own.
    json_decref(value);
    if (text == nullptr) {
        SimpleHTTPServer_SendError(conn, 500, "Internal Server Error", "JSON serialization failed");
        return;
    }
    SimpleHTTPServer_SendResponse(conn, status, reason, "application/json", text, static_cast<int>(strlen(text)));
    JsonFree(text);
}

// Sends the error as JSON, with the reason standing in for a null message: status 404 with reason
// "Not Found" gives {"error":404,"message":"Not Found"}.
void SimpleHTTPServer_SendError(SimpleHTTPServerConnection* conn, int status, const char* reason, const char* message) {
    if (conn == nullptr) return;
    json_t* body = json_pack("{s:i, s:s}", "error", status, "message",
                             message != nullptr ? message : (reason != nullptr ? reason : ""));
    // json_pack fails without memory or on text that is not valid UTF-8. The fixed answer needs
    // neither, but its status is 500 whatever was asked for.
    if (body == nullptr) {
        static const char kInternal[] = "{\"error\":\"internal\"}";
        SimpleHTTPServer_SendResponse(conn, 500, "Internal Server Error", "application/json", kInternal,
                                      static_cast<int>(sizeof(kInternal) - 1));
        return;
    }
    SimpleHTTPServer_SendJSON(conn, status, reason, body);
}

// Returns 0 when the header is found and 1 when not; the first match wins. The value is trimmed
// and cut to fit out, and a null out just tests for presence.
int SimpleHTTPServer_GetHeader(const SimpleHTTPServerRequest* request, const char* name, char* out, size_t size) {
    if (request == nullptr || request->headers == nullptr || name == nullptr) return 1;
    const size_t nameLength = strlen(name);
    const char* line = request->headers;
    while (*line != 0) {
        const char* end = strstr(line, "\r\n");
        const size_t lineLength = end != nullptr ? static_cast<size_t>(end - line) : strlen(line);
        if (lineLength == 0) break;  // the blank line ends the head
        // The length check keeps the index inside the line, and the colon check demands the whole
        // name: "Host" does not match "Hostname: x", where position 4 holds "n".
        if (lineLength > nameLength && line[nameLength] == ':' && strncasecmp(line, name, nameLength) == 0) {
            const char* v = line + nameLength + 1;
            const char* vEnd = line + lineLength;
            while (v < vEnd && (*v == ' ' || *v == '\t')) ++v;
            while (vEnd > v && (vEnd[-1] == ' ' || vEnd[-1] == '\t')) --vEnd;
            if (out != nullptr && size > 0) {
                size_t n = static_cast<size_t>(vEnd - v);
                if (n > size - 1) n = size - 1;
                memcpy(out, v, n);
                out[n] = 0;
            }
            return 0;
        }
        if (end == nullptr) break;
        line = end + 2;
    }
    return 1;
}

// Returns 0 once a slot has taken over the socket, 1 when all slots are busy and -1 for a null
// argument. Only after 0 does the slot close and dispose of it.
int SimpleHTTPServer_OnTCPConnection(Socket* socket, void* server) {
    if (socket == nullptr || server == nullptr) return -1;
    auto* s = static_cast<SimpleHTTPServer*>(server);
    SimpleHTTPServerSlot* slot = FreeSlot(s);
    if (slot == nullptr) {
        // Busy: say so in one try rather than keep the client waiting.
        static const char kBusy[] =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        Socket_Write(socket, kBusy, sizeof(kBusy) - 1);
        return 1;
    }
    TakeSlot(s, slot);
    slot->conn.handle = socket;
    slot->conn.read = SimpleHTTPServer_TCP_Read;
    slot->conn.write = SimpleHTTPServer_TCP_Write;
    slot->conn.disconnect = SimpleHTTPServer_TCP_Disconnect;
    slot->conn.dispose = SimpleHTTPServer_TCP_Dispose;
    slot->conn.is_tls = 0;
    return 0;
}

int SimpleHTTPServer_OnTLSConnection(TLSServer_Connection* connection, void* server) {
    if (connection == nullptr || server == nullptr) return -1;
    auto* s = static_cast<SimpleHTTPServer*>(server);
    SimpleHTTPServerSlot* slot = FreeSlot(s);
    // Unlike the TCP side, a full table sends no 503 here; the result 1 is the only sign.
    if (slot == nullptr) return 1;
    TakeSlot(s, slot);
    slot->conn.handle = connection;
    slot->conn.read = SimpleHTTPServer_TLS_Read;
    slot->conn.write = SimpleHTTPServer_TLS_Write;
    slot->conn.disconnect = SimpleHTTPServer_TLS_Disconnect;
    slot->conn.dispose = SimpleHTTPServer_TLS_Dispose;
    slot->conn.is_tls = 1;
    return 0;
}

// Returns 1 while the connection is still being served and 0 once its slot is free.
int SimpleHTTPServer_HandleConnection(SimpleHTTPServer* server, SimpleHTTPServerConnection* conn) {
    if (server == nullptr || conn == nullptr) return 0;
    // The connection is the first member of its slot.
    auto* slot = reinterpret_cast<SimpleHTTPServerSlot*>(conn);
    // A few steps per call, each without waiting: reading, answering and writing a
    // small request often completes within one pass.
    for (int steps = 0; steps < 4 && slot->phase != SlotPhase_Free; ++steps) {
        // Only a change of phase earns another step. A request with a separate body can go head,
        // body, write and be closed in three steps; a step that has to wait ends the loop, so that
        // one slow client does not hold up the others.
        bool moved = false;
        switch (slot->phase) {
            case SlotPhase_Head: moved = StepHead(server, slot); break;
            case SlotPhase_Body: moved = StepBody(server, slot); break;
            case SlotPhase_Write: moved = StepWrite(server, slot); break;
            default: break;
        }
        if (!moved) break;
    }
    return slot->phase != SlotPhase_Free ? 1 : 0;
}

// Splits the request line and picks out the headers the server itself needs. It writes into head,
// and request->headers keeps pointing there, so head must outlive the use of the request. Returns
// -1 for an unknown method, a malformed line or a bad Content-Length. Method names are
// case-sensitive.
int SimpleHTTPServer_ParseHead(char* head, SimpleHTTPServerRequest* request) {
    if (head == nullptr || request == nullptr) return -1;
    char* lineEnd = strstr(head, "\r\n");
    if (lineEnd == nullptr) return -1;
    *lineEnd = 0;
    char* blank = strchr(head, ' ');
    if (blank == nullptr) return -1;
    const size_t methodLength = static_cast<size_t>(blank - head);
    if (methodLength == 3 && strncmp(head, "GET", 3) == 0) {
        request->method = SimpleHTTPServerMethod_GET;
    } else if (methodLength == 3 && strncmp(head, "PUT", 3) == 0) {
        request->method = SimpleHTTPServerMethod_PUT;
    } else if (methodLength == 4 && strncmp(head, "POST", 4) == 0) {
        request->method = SimpleHTTPServerMethod_POST;
    } else if (methodLength == 6 && strncmp(head, "DELETE", 6) == 0) {
        request->method = SimpleHTTPServerMethod_DELETE;
    } else {
        return -1;
    }
    char* target = blank + 1;
    char* targetEnd = strchr(target, ' ');
    if (targetEnd == nullptr || targetEnd == target) return -1;
    size_t n = static_cast<size_t>(targetEnd - target);
    request->path_cut = 0;
    // A target that is too long is shortened, not refused; path_cut tells the handler that path is
    // incomplete.
    if (n > sizeof(request->path) - 1) {
        n = sizeof(request->path) - 1;
        request->path_cut = 1;
    }
    memcpy(request->path, target, n);
    request->path[n] = 0;

    request->content_length = 0;
    request->headers = lineEnd + 2;
    request->authorization[0] = 0;
    request->authorization_cut = 0;
    // A value that exactly fills the array looks the same as one that was cut. Reading it again
    // into a buffer one byte larger settles it: if the probe comes out longer than what fits
    // authorization, the value was cut.
    if (SimpleHTTPServer_GetHeader(request, "Authorization", request->authorization, sizeof(request->authorization)) ==
            0 &&
        strlen(request->authorization) == sizeof(request->authorization) - 1) {
        char probe[sizeof(request->authorization) + 1];
        SimpleHTTPServer_GetHeader(request, "Authorization", probe, sizeof(probe));
        request->authorization_cut = strlen(probe) >= sizeof(request->authorization) ? 1 : 0;
    }
    char value[32];
    if (SimpleHTTPServer_GetHeader(request, "Content-Length", value, sizeof(value)) == 0) {
        int length = 0;
        if (!ParseLength(value, &length)) return -1;
        request->content_length = length;
    }
    return 0;
}

// Together with the functions below it adapts the transports to the connection's pointers. The
// steps rely on one convention: above 0 is a byte count, 0 means nothing moved, below 0 is a
// failure.
int SimpleHTTPServer_TCP_Read(void* handle, void* buffer, size_t size) {
    return Socket_Read(static_cast<Socket*>(handle), buffer, size);
}

int SimpleHTTPServer_TCP_Write(void* handle, const void* data, size_t length) {
    return Socket_Write(static_cast<Socket*>(handle), data, length);
}

int SimpleHTTPServer_TCP_Disconnect(void* handle) { return Socket_Disconnect(static_cast<Socket*>(handle)); }

// Clears the caller's handle as well, so CloseSlot leaves no pointer to a disposed socket in the
// slot.
void SimpleHTTPServer_TCP_Dispose(void** handle) {
    if (handle == nullptr) return;
    auto* s = static_cast<Socket*>(*handle);
    Socket_DisposePtr(&s);
    *handle = nullptr;
}

int SimpleHTTPServer_TLS_Read(void* handle, void* buffer, size_t size) {
    return TLSServer_Connection_Read(static_cast<TLSServer_Connection*>(handle), buffer, size);
}

int SimpleHTTPServer_TLS_Write(void* handle, const void* data, size_t length) {
    return TLSServer_Connection_Write(static_cast<TLSServer_Connection*>(handle), data, length);
}

int SimpleHTTPServer_TLS_Disconnect(void* handle) {
    TLSServer_Connection_Disconnect(static_cast<TLSServer_Connection*>(handle));
    // The TLS call's outcome is not passed on; the fixed 1 just fits the signature shared with
    // TCP, and CloseSlot does not look at it.
    return 1;
}

void SimpleHTTPServer_TLS_Dispose(void** handle) {
    if (handle == nullptr) return;
    auto* c = static_cast<TLSServer_Connection*>(*handle);
    TLSServer_Connection_DisposePtr(&c);
    *handle = nullptr;
}
