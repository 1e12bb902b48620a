/*
 * Turns a GET or POST into one text in memory and moves it through a state machine, one state per
 * task turn: connect, send, read the head, read the body, report. Begin fills the request and
 * leaves the idle state; from then on wHTTPClient_Work advances it, and a failure on the way
 * becomes the time-out state, which Finish reports like a normal end. The response string is
 * shared by both reading steps: it holds the head until the blank line is found, then the body
 * alone. Request headers stay in their list from one request to the next, while response headers
 * and text last until the next Begin.
 */
#include "VanuCore/net/wHTTPClient.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "VanuCore/Libs/StringHelper.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/net/Socket.h"

namespace {

// Tested after a piece of up to 2048 bytes was appended and while the blank line is still missing,
// so the text can grow to 18432 bytes before it is refused.
constexpr u32 kMaxHead = 16384;             // a longer head is refused
// Applied twice: ParseHead compares the announced length with it, and StepReceiveBody the received
// bytes, which also bounds a body that has no length.
constexpr u32 kMaxBody = 4u * 1024 * 1024;  // a larger announced or received body is refused
constexpr int kDefaultTimeoutS = 10;

// The new header belongs to the caller until a list has taken it; a null value is stored as empty
// text.
wHTTPClient_Header* NewHeader(const char* name, const char* value) {
    auto* h = static_cast<wHTTPClient_Header*>(WAllocator_Calloc(sizeof(wHTTPClient_Header)));
    if (h == nullptr) return nullptr;
    if (wString_Initialize(&h->name, 16) != 0 || wString_Initialize(&h->value, 16) != 0 ||
        wString_Set(&h->name, name) != 0 || wString_Set(&h->value, value != nullptr ? value : "") != 0) {
        // The chain above may stop before value was initialized; disposing both then relies on the
        // zeroed memory of the allocation.
        wString_Dispose(&h->name);
        wString_Dispose(&h->value);
        WAllocator_Free(h);
        return nullptr;
    }
    return h;
}

// Unlink the header from its list first, since the list would keep a dangling item.
void FreeHeader(wHTTPClient_Header* h) {
    wString_Dispose(&h->name);
    wString_Dispose(&h->value);
    WAllocator_Free(h);
}

// After a read of 0: true when the peer has closed its side in order.
bool PeerClosed(const wHTTPClient* c) {
    // A read of 0 can also mean that no data is waiting, so the socket is asked directly. MSG_PEEK
    // leaves a byte that arrived in between for the next read, and MSG_DONTWAIT keeps the task
    // from blocking.
    const Socket* s = c->tcp != nullptr ? c->tcp->socket : nullptr;
    if (s == nullptr || s->descriptor < 0) return true;
    char byte;
    const ssize_t n = recv(s->descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    // EAGAIN, EWOULDBLOCK and EINTR mean an open but quiet connection; other errors count as
    // closed.
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// Sends nothing itself: 0 when the request is ready for the task, 1 when another one is running,
// -1 when a header or the text could not be built. The state changes last, so after a failure the
// client is still idle and can be asked again.
int Begin(wHTTPClient* c, int method, const char* path, const char* body, wHTTPClient_Callback callback,
          int timeout_s, void* user) {
    if (c->state != wHTTPClient_STATE_IDLE) return 1;
    // The length has to be in the header list before the loop below writes the list out. It counts
    // up to the first zero byte, so a body is text: "a=1" gives "3".
    if (method == 1) {
        char decimal[16];
        snprintf(decimal, sizeof(decimal), "%u", static_cast<unsigned>(body != nullptr ? strlen(body) : 0));
        if (wHTTPClient_SetHeader(c, "Content-Length", decimal, nullptr) != 0) return -1;
    }
    c->callback = callback;
    c->user = user;
    c->method = method;
    // A zero time-out would fail every request at once.
    c->timeout = timeout_s > 0 ? timeout_s : kDefaultTimeoutS;
    // This first deadline covers connecting as well; it is renewed when bytes are sent.
    c->sendDeadline = SystemMonotonic() + static_cast<u32>(c->timeout);
    // From here on the text and headers of the previous response are gone, so a caller must have
    // taken what it needs.
    wString_Clear(&c->request);
    wString_Clear(&c->response);
    wHTTPClient_Internal_ClearHeaders(&c->responseHeaders);
    int rc = wString_sprintf(&c->request, "%s %s HTTP/1.1\r\n", method == 1 ? "POST" : "GET",
                             path != nullptr && path[0] != 0 ? path : "/");
    for (LinkedListNode* n = c->requestHeaders.head; n != nullptr && rc == 0; n = n->next) {
        auto* h = static_cast<wHTTPClient_Header*>(n->item);
        rc = wString_sprintf(&c->request, "%s: %s\r\n", h->name.text, h->value.text);
    }
    // The empty line ends the head; without it the server would go on waiting for headers.
    if (rc == 0) rc = wString_Put(&c->request, "\r\n");
    if (rc == 0 && body != nullptr) rc = wString_Put(&c->request, body);
    if (rc != 0) return -1;
    c->sendLeft = static_cast<int>(c->request.length);
    c->sendPosition = 0;
    c->status = 0;
    c->contentLength = 0;
    c->hasContentLength = 0;
    c->progress = 0;
    c->state = wHTTPClient_STATE_CONNECTING;
    return 0;
}

// The code of a status line: "HTTP/1.x ", exactly three decimal digits, then a
// blank or the end of the line; -1 for anything else (a number read more freely
// would take "0x1F4" as 500 and "0500" as octal).
int ParseStatusLine(const char* line) {
    // The tests run from left to right and stop at the first mismatch, so a short line is not read
    // past its terminator. "HTTP/1.1 404 Not Found" gives 4 * 100 + 0 * 10 + 4 = 404, while
    // "HTTP/1.1 2000" fails at its fourth digit.
    auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
    if (strncmp(line, "HTTP/1.", 7) != 0 || !digit(line[7]) || line[8] != ' ') return -1;
    const char* code = line + 9;
    if (!digit(code[0]) || !digit(code[1]) || !digit(code[2]) || (code[3] != ' ' && code[3] != 0)) return -1;
    return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

// Splits the head (text before the blank line, lines ending in "\r\n") into the
// status and the response headers: 0, or -1 for a malformed status line or length
// (status -100 for the former) or when the body would be too large.
int ParseHead(wHTTPClient* c, char* head) {
    // Works in place: line ends and colons are overwritten with zeros, so the text cannot be
    // parsed a second time.
    char* line = head;
    while (*line != 0) {
        char* end = strstr(line, "\r\n");
        if (end != nullptr) *end = 0;
        if (strncmp(line, "HTTP/", 5) == 0) {
            c->status = ParseStatusLine(line);
            if (c->status < 0) {
                c->status = -100;
                return -1;
            }
        } else {
            char* name = nullptr;
            char* value = nullptr;
            // A line without a colon is skipped and does not fail the response.
            if (wHTTPClient_ParseHeader(line, &name, &value) == 0) {
                // The list compares names exactly, so a repeated name in the same spelling
                // replaces the earlier value. The length test below ignores case instead, as
                // servers differ in spelling.
                wHTTPClient_Internal_SetHeader(&c->responseHeaders, name, value, nullptr);
                if (strcmpi(name, "Content-Length") == 0) {
                    // The loop stops once the value exceeds 32 bits, long before the 64-bit sum
                    // could overflow. "12" and "12 " give 12; an empty value, "12a", "-1" and
                    // "4294967296" are refused.
                    u64 length = 0;
                    const char* p = value;
                    while (*p >= '0' && *p <= '9' && length <= 0xFFFFFFFFu) length = length * 10 + static_cast<u64>(*p++ - '0');
                    while (*p == ' ' || *p == '\t') ++p;
                    if (p != value && *p == 0 && length <= 0xFFFFFFFFu) {
                        c->contentLength = static_cast<u32>(length);
                        c->hasContentLength = 1;
                    } else {
                        return -1;  // an unreadable length cannot frame the body
                    }
                }
            }
        }
        if (end == nullptr) break;
        line = end + 2;
    }
    // Without a length header contentLength is still 0 from the send step and passes.
    return c->contentLength > kMaxBody ? -1 : 0;
}

// Calls the callback for the final event and makes the client ready for another request.
void Finish(wHTTPClient* c, int event) {
    // The client is idle and disconnected before the callback runs, so the callback may start the
    // next request itself. Disconnecting afterwards would hit that new request. A result of 1 just
    // sets the flag; the memory is released on a later turn, since the callback may still be using
    // the client.
    c->state = wHTTPClient_STATE_IDLE;
    if (!c->keepAlive) TCPClient_Disconnect(c->tcp);
    if (c->callback != nullptr && c->callback(c, event, c->user) == 1) c->dispose = 1;
}

// Reads at most one piece per turn and stays in this state until the blank line has arrived. A
// close before that is a failure, as no complete head exists.
void StepReceiveHeaders(wHTTPClient* c, u32 nowS) {
    char piece[2048];
    const int n = TCPClient_Read(c->tcp, piece, sizeof(piece));
    if (n < 0 || (n == 0 && PeerClosed(c))) {
        c->state = wHTTPClient_STATE_TIMEOUT;
        return;
    }
    if (n == 0) {
        if (nowS > c->receiveDeadline) c->state = wHTTPClient_STATE_TIMEOUT;
        return;
    }
    if (wString_Append(&c->response, piece, static_cast<u32>(n)) != 0) {
        c->state = wHTTPClient_STATE_TIMEOUT;
        return;
    }
    // Renewed with each piece, so the time-out limits silence and not the total duration.
    c->receiveDeadline = nowS + static_cast<u32>(c->timeout);
    // The whole text is searched again, not just the new piece, because the four bytes may be
    // split between two reads.
    char* found = strstr(c->response.text, "\r\n\r\n");
    if (found == nullptr) {
        // A zero byte would end the search early and hide a blank line behind it, so such a head
        // is refused at once.
        if (c->response.length > kMaxHead || memchr(c->response.text, 0, c->response.length) != nullptr) {
            c->state = wHTTPClient_STATE_TIMEOUT;
        }
        return;
    }
    // For "HTTP/1.1 200 OK\r\nA: b\r\n\r\nxyz" the blank line is found at offset 21, the head is
    // cut at 23, and removing 25 bytes leaves "xyz" as the start of the body.
    const u32 headLength = static_cast<u32>(found - c->response.text);
    found[2] = 0;  // keep the last line's "\r\n"
    if (ParseHead(c, c->response.text) != 0) {
        c->state = wHTTPClient_STATE_TIMEOUT;
        return;
    }
    // Must follow ParseHead, which reads its lines from this same text.
    wString_TrimStart(&c->response, headLength + 4);
    // Bytes beyond the announced length are not part of this body: with a length of 5 and 8 bytes
    // received, the last 3 are dropped.
    if (c->hasContentLength && c->response.length > c->contentLength) {
        wString_TrimEnd(&c->response, c->response.length - c->contentLength);
    }
    c->progress = c->contentLength > 0 ? static_cast<float>(c->response.length) / static_cast<float>(c->contentLength) : 0;
    // Body bytes that came along with the head raise no data event of their own; the callback
    // finds them in response at the next event.
    c->state = wHTTPClient_STATE_RECEIVING_BODY;
}

void StepReceiveBody(wHTTPClient* c, u32 nowS) {
    // Catches a body that arrived completely with the head, and a length of 0, where waiting for
    // more bytes would end in a time-out.
    if (c->hasContentLength && c->response.length >= c->contentLength) {
        c->state = wHTTPClient_STATE_RESPONSE;
        return;
    }
    char piece[2047];
    u32 want = sizeof(piece);
    // Never asks for more than the body still lacks: with a length of 5000 and 4000 received, want
    // is 1000. The check above guarantees that the difference is not 0.
    if (c->hasContentLength && c->contentLength - c->response.length < want) want = c->contentLength - c->response.length;
    const int n = TCPClient_Read(c->tcp, piece, want);
    if (n == 0 && PeerClosed(c)) {
        // Without a length the close ends the body; with one it came short.
        c->state = c->hasContentLength ? wHTTPClient_STATE_TIMEOUT : wHTTPClient_STATE_RESPONSE;
        return;
    }
    if (n < 0) {
        c->state = wHTTPClient_STATE_TIMEOUT;
        return;
    }
    if (n == 0) {
        if (nowS > c->receiveDeadline) c->state = wHTTPClient_STATE_TIMEOUT;
        return;
    }
    // Checked before appending, and in 64 bits so that the sum cannot wrap.
    if (c->response.length + static_cast<u64>(n) > kMaxBody ||
        wString_Append(&c->response, piece, static_cast<u32>(n)) != 0) {
        c->state = wHTTPClient_STATE_TIMEOUT;
        return;
    }
    c->receiveDeadline = nowS + static_cast<u32>(c->timeout);
    if (c->contentLength > 0) c->progress = static_cast<float>(c->response.length) / static_cast<float>(c->contentLength);
    // The result is ignored here; to stop during the body the callback calls wHTTPClient_Dispose,
    // which takes effect on the next turn.
    if (c->callback != nullptr) c->callback(c, wHTTPClient_EVENT_DATA, c->user);
    if (c->hasContentLength && c->response.length >= c->contentLength) c->state = wHTTPClient_STATE_RESPONSE;
}

}  // namespace

// Builds the client step by step and creates the task last, so the task function never meets a
// half-built client. On failure everything made so far is released and *out stays untouched.
int wHTTPClient_Initialize(const char* host, u16 port, wHTTPClient** out) {
    if (out == nullptr) return -1;
    auto* c = static_cast<wHTTPClient*>(WAllocator_Calloc(sizeof(wHTTPClient)));
    if (c == nullptr) return -1;
    c->port = port;
    if (wString_Initialize(&c->host, 16) != 0 || wString_Set(&c->host, host != nullptr ? host : "") != 0) {
        wString_Dispose(&c->host);
        WAllocator_Free(c);
        return -4;
    }
    // Up to this point the lists are not initialized, so failures are unwound by hand; later ones
    // go through wHTTPClient_Internal_Dispose.
    if (TCPClient_InitializePtr(c->host.text, port, &c->tcp) != 0) {
        wString_Dispose(&c->host);
        WAllocator_Free(c);
        return -2;
    }
    LinkedList_Initialize(&c->requestHeaders);
    LinkedList_Initialize(&c->responseHeaders);
    if (wString_Initialize(&c->request, 256) != 0 || wString_Initialize(&c->response, 2048) != 0) {
        wHTTPClient_Internal_Dispose(c);
        return -4;
    }
    // Set once and sent with each request, unless the caller changes or removes them. keepAlive is
    // zero from the allocation, which selects "close".
    if (wHTTPClient_SetHeader(c, "Host", c->host.text, nullptr) != 0 ||
        wHTTPClient_SetHeader(c, "User-Agent", "KELD wHTTPClient", nullptr) != 0 ||
        wHTTPClient_SetHeader(c, "Connection", c->keepAlive ? "keep-alive" : "close", nullptr) != 0) {
        wHTTPClient_Internal_Dispose(c);
        return -3;
    }
    c->task = StateMachineWorker_CreateTask(c, wHTTPClient_Work, "wHTTPClient", "");
    if (c->task == nullptr) {
        wHTTPClient_Internal_Dispose(c);
        return -5;
    }
    c->state = wHTTPClient_STATE_IDLE;
    *out = c;
    return 0;
}

int wHTTPClient_SetHeader(wHTTPClient* client, const char* name, const char* value, wHTTPClient_Header** out) {
    if (client == nullptr) return -1;
    return wHTTPClient_Internal_SetHeader(&client->requestHeaders, name, value, out);
}

int wHTTPClient_GetHeader(wHTTPClient* client, const char* name, wHTTPClient_Header** out) {
    if (client == nullptr) return 1;
    return wHTTPClient_Internal_GetHeader(&client->requestHeaders, name, out);
}

int wHTTPClient_RemoveHeader(wHTTPClient* client, wHTTPClient_Header* header) {
    if (client == nullptr) return 0;
    return wHTTPClient_Internal_RemoveHeader(&client->requestHeaders, header);
}

void wHTTPClient_ClearHeaders(wHTTPClient* client) {
    if (client != nullptr) wHTTPClient_Internal_ClearHeaders(&client->requestHeaders);
}

// An existing header keeps its place in the list and gets the new value; a new one goes to the
// end, so headers are sent in the order they were first set.
int wHTTPClient_Internal_SetHeader(LinkedList* list, const char* name, const char* value, wHTTPClient_Header** out) {
    if (list == nullptr || name == nullptr) return -1;
    wHTTPClient_Header* h = nullptr;
    if (wHTTPClient_Internal_GetHeader(list, name, &h) == 0) {
        if (wString_Set(&h->value, value != nullptr ? value : "") != 0) return -1;
    } else {
        h = NewHeader(name, value);
        if (h == nullptr) return -1;
        if (LinkedList_AddLast(list, h) != 0) {
            // The list did not take the header, so it is still owned here.
            FreeHeader(h);
            return -1;
        }
    }
    if (out != nullptr) *out = h;
    return 0;
}

// The header handed out stays owned by the list and is valid until it is removed or the list is
// cleared.
int wHTTPClient_Internal_GetHeader(LinkedList* list, const char* name, wHTTPClient_Header** out) {
    if (list == nullptr || name == nullptr) return 1;
    for (LinkedListNode* n = list->head; n != nullptr; n = n->next) {
        auto* h = static_cast<wHTTPClient_Header*>(n->item);
        if (strcmp(h->name.text, name) == 0) {
            if (out != nullptr) *out = h;
            return 0;
        }
    }
    return 1;
}

// The header is freed when the list gives it up; one that belongs to another list is left alone.
// The caller's pointer is dead afterwards.
int wHTTPClient_Internal_RemoveHeader(LinkedList* list, wHTTPClient_Header* header) {
    if (list == nullptr || header == nullptr) return 0;
    if (LinkedList_Remove(list, header) != nullptr) FreeHeader(header);
    return 0;
}

void wHTTPClient_Internal_ClearHeaders(LinkedList* list) {
    if (list == nullptr) return;
    while (list->head != nullptr) FreeHeader(static_cast<wHTTPClient_Header*>(LinkedList_RemoveFirst(list)));
}

// name and value point into line and live as long as it does. "Age: 5" gives "Age" and "5"; later
// colons stay in the value, so "A: b:c" gives "b:c".
int wHTTPClient_ParseHeader(char* line, char** name, char** value) {
    if (line == nullptr) return -1;
    char* colon = strchr(line, ':');
    if (colon == nullptr) return -1;
    *colon = 0;
    char* v = colon + 1;
    while (*v == ' ' || *v == '\t') ++v;
    if (name != nullptr) *name = line;
    if (value != nullptr) *value = v;
    return 0;
}

// Joins the two with a colon and encodes the result: user "a" and password "b" become "a:b" and
// the header value "Basic YTpi". The header stays set for later requests; null counts as empty
// text.
int wHTTPClient_SetAuthorization(wHTTPClient* client, const char* user, const char* password) {
    if (client == nullptr) return -1;
    wString pair;
    wString value;
    if (wString_Initialize(&pair, 64) != 0) return -1;
    if (wString_Initialize(&value, 64) != 0) {
        wString_Dispose(&pair);
        return -1;
    }
    int rc = wString_sprintf(&pair, "%s:%s", user != nullptr ? user : "", password != nullptr ? password : "");
    if (rc == 0) rc = wString_Put(&value, "Basic ");
    if (rc == 0) rc = wString_AppendAsBase64(&value, pair.text, pair.length);
    if (rc == 0) rc = wHTTPClient_SetHeader(client, "Authorization", value.text, nullptr);
    wString_Dispose(&pair);
    wString_Dispose(&value);
    return rc == 0 ? 0 : -1;
}

// A null body becomes empty text, so the request still announces a length of 0.
int wHTTPClient_POST(wHTTPClient* client, const char* path, const char* body, wHTTPClient_Callback callback,
                     int timeout_s, void* user) {
    if (client == nullptr) return -1;
    return Begin(client, 1, path, body != nullptr ? body : "", callback, timeout_s, user);
}

int wHTTPClient_GET(wHTTPClient* client, const char* path, wHTTPClient_Callback callback, int timeout_s,
                    void* user) {
    // Busy is tested before the header list is touched, so a refused call changes nothing.
    if (client == nullptr) return 1;
    // A GET carries no body, so no length from an earlier POST.
    if (client->state != wHTTPClient_STATE_IDLE) return 1;
    wHTTPClient_Header* length = nullptr;
    if (wHTTPClient_GetHeader(client, "Content-Length", &length) == 0) wHTTPClient_RemoveHeader(client, length);
    // Begin's -1 is folded into 1, so here 1 can also mean that the request text could not be
    // built.
    return Begin(client, 0, path, nullptr, callback, timeout_s, user) == 0 ? 0 : 1;
}

// Just marks the client, which makes the call usable from inside a callback: the step that invoked
// it goes on using the client afterwards.
void wHTTPClient_Dispose(wHTTPClient* client) {
    if (client != nullptr) client->dispose = 1;
}

// Frees at once, so nothing may touch the client after it. Also serves wHTTPClient_Initialize for
// a client whose task does not exist yet.
void wHTTPClient_Internal_Dispose(wHTTPClient* client) {
    if (client == nullptr) return;
    if (client->task != nullptr) {
        // With a null context wHTTPClient_Work returns immediately, should the task still get a
        // turn.
        client->task->context = nullptr;
        StateMachineWorker_DeleteTask(client->task);
    }
    wHTTPClient_Internal_ClearHeaders(&client->requestHeaders);
    wHTTPClient_Internal_ClearHeaders(&client->responseHeaders);
    LinkedList_Dispose(&client->requestHeaders);
    LinkedList_Dispose(&client->responseHeaders);
    wString_Dispose(&client->request);
    wString_Dispose(&client->response);
    // The TCP client was created with host.text, so it goes before that text is released.
    TCPClient_DisposePtr(&client->tcp);
    wString_Dispose(&client->host);
    WAllocator_Free(client);
}

void wHTTPClient_Work(StateMachineTask* task, u64 now) {
    (void)now;
    auto* c = static_cast<wHTTPClient*>(task->context);
    if (c == nullptr) return;
    // Comes before the state switch: a request still under way is dropped without a final
    // callback.
    if (c->dispose) {
        wHTTPClient_Internal_Dispose(c);
        return;
    }
    // Deadlines pass only once the whole second after them is over, so a time-out
    // of T seconds lasts at least T seconds whatever fraction the clock stood at.
    const u32 nowS = SystemMonotonic();
    switch (c->state) {
        case wHTTPClient_STATE_CONNECTING: {
            // 0 means connected and 2 still in progress, including a name not resolved yet;
            // anything else fails at once.
            const int rc = TCPClient_Connect(c->tcp, now);
            if (rc == 0) {
                c->state = wHTTPClient_STATE_SENDING;
            } else if (rc != 2 || nowS > c->sendDeadline) {
                // A name that never resolves is bound by the same deadline as the send.
                c->state = wHTTPClient_STATE_TIMEOUT;
            }
            break;
        }
        case wHTTPClient_STATE_SENDING: {
            if (c->sendLeft > 0) {
                // A write may take just part of the text: of 300 bytes, 120 written leave
                // sendPosition 120 and sendLeft 180 for the next turn. A result of 0 is no error
                // until the deadline has passed.
                const int n = TCPClient_Write(c->tcp, c->request.text + c->sendPosition, static_cast<u32>(c->sendLeft));
                if (n > 0) {
                    c->sendPosition += n;
                    c->sendLeft -= n;
                    c->sendDeadline = nowS + static_cast<u32>(c->timeout);
                } else if (n < 0 || nowS > c->sendDeadline) {
                    c->state = wHTTPClient_STATE_TIMEOUT;
                    break;
                }
            }
            // Tested in the same turn as the last write. The state and receive deadline are set
            // before the callback, which therefore sees a client already waiting for the reply.
            if (c->sendLeft <= 0) {
                c->status = 0;
                c->contentLength = 0;
                c->receiveDeadline = nowS + static_cast<u32>(c->timeout);
                c->state = wHTTPClient_STATE_RECEIVING_HEADERS;
                if (c->callback != nullptr) c->callback(c, wHTTPClient_EVENT_SENT, c->user);
            }
            break;
        }
        case wHTTPClient_STATE_RECEIVING_HEADERS:
            StepReceiveHeaders(c, nowS);
            break;
        case wHTTPClient_STATE_RECEIVING_BODY:
            StepReceiveBody(c, nowS);
            break;
        case wHTTPClient_STATE_RESPONSE:
            Finish(c, wHTTPClient_EVENT_RESPONSE);
            break;
        // Reached by failures of any step, not just by deadlines; response may hold a partial head
        // or body at this event.
        case wHTTPClient_STATE_TIMEOUT:
            Finish(c, wHTTPClient_STATUS_TIMEOUT);
            break;
        default:
            break;
    }
}
