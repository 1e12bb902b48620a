/*
 * Runs HTTP and HTTPS requests without blocking: a start call builds the whole request text in a
 * new client record and registers a task, and each turn of that task carries out one step of a
 * state machine. The normal path connects, sends, collects the reply head, parses it, stores the
 * body in memory or in a temporary file, verifies it and reports success. A step that goes wrong
 * sets a code and the Failed state, from which the error callback is made. The record stays
 * readable during its final callback and is freed on a later turn. The code field holds either an
 * HTTP status or one of the client's own failure codes, so one table can name both.
 */
#include "VanuCore/net/SimpleHTTPClient.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "VanuCore/Libs/File.h"
#include "VanuCore/Libs/MD5.h"
#include "VanuCore/Libs/StringHelper.h"
#include "VanuCore/Libs/WAllocator.h"
#include "VanuCore/core/SystemTime.h"
#include "VanuCore/core/wrintf.h"
#include "VanuCore/net/Socket.h"
#include "VanuCore/net/TCPClient.h"
#if __has_include("VanuCore/net/TLSClient.h")
#include "VanuCore/net/TLSClient.h"
// Without this macro CreateTransport refuses an https URL, so the start call returns a failure and
// no callback follows.
#define SIMPLEHTTPCLIENT_HAS_TLS 1
#endif

// Searched from the front by GetErrorString. The entries below 100 are the client's own failures
// and those from 100 on are HTTP statuses, so the two ranges must not overlap.
const SimpleHTTPClient_ErrorString g_SimpleHTTPClient_ErrorStrings[73] = {
    {1, "Timeout"}, {2, "Connection failed"}, {3, "Write failed"}, {4, "Read failed"},
    {5, "Out of memory"}, {6, "Invalid code"}, {7, "Invalid header"}, {9, "Invalid content type"},
    {10, "Invalid JSON"}, {11, "Failed on save"}, {12, "Local file not exists"},
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
    {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
    {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
    {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"},
    {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
    {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
    {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
    {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
    {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
    {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
    {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"},
    {428, "Precondition Required"}, {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
    {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
    {510, "Not Extended"}, {511, "Network Authentication Required"},
};

// Statuses that ParseHead accepts as they are. A number missing here, such as 299, is replaced by
// InvalidCode, so that reply ends as a failure although 299 lies in the success range.
const int SimpleHTTPClient_HTTPStatusCodes[62] = {
    100, 101, 102, 103, 200, 201, 202, 203, 204, 205, 206, 207, 208, 226, 300, 301,
    302, 303, 304, 305, 307, 308, 400, 401, 402, 403, 404, 405, 406, 407, 408, 409,
    410, 411, 412, 413, 414, 415, 416, 417, 418, 421, 422, 423, 424, 425, 426, 428,
    429, 431, 451, 500, 501, 502, 503, 504, 505, 506, 507, 508, 510, 511,
};

namespace {

// Allowed time without progress in ms, not a limit for the whole request: last_activity moves on
// with every successful write or read. It also stands in for a time-out passed as 0.
constexpr u64 kDefaultTimeoutMS = 10000;
// Head bytes are read in such small pieces because whatever follows the head lands in the same
// buffer. The separator ends at the first byte of a piece at the earliest, so at most 63 body
// bytes come along.
constexpr u32 kHeadPiece = 64;
// The most one turn reads from the transport for a body or from the file for an upload. The pieces
// are local arrays, so a larger value costs that much more stack in the task.
constexpr u32 kBodyPiece = 10240;
// A head or an in-memory body larger than these is refused before it is stored:
// the peer decides their size, the router's memory is small.
constexpr u32 kMaxHeadBytes = 16384;
// 4194304 bytes. It bounds bodies held in memory however their length is told: announced, chunked
// or ended by the close. A body going to a file is bounded by INT_MAX instead.
constexpr u32 kMaxMemoryBody = 4u * 1024 * 1024;
// Limit for a chunk size line whose line end has not arrived yet, extensions included.
constexpr u32 kMaxChunkLine = 1024;
constexpr int kTLSPeerCloseNotify = -0x7880;  // what a TLS read returns after the peer's close alert

// 1 when the peer has closed its side in order, 0 when the socket is still open,
// -1 when there is no socket left. Only asked after a read returned 0.
int DescriptorPeerClosed(const Socket* socket) {
    // The caller treats -1 like a close: with no socket left nothing more can arrive, and waiting
    // would only run into the time-out.
    if (socket == nullptr || socket->descriptor < 0) return -1;
    return Socket_PeerClosed(socket);
}

// The cast must fit the handle the transport was given, so CreateTransport sets this function and
// the interface as a pair.
int TCPPeerClosed(void* handle) { return DescriptorPeerClosed(static_cast<TCPClient*>(handle)->socket); }

#ifdef SIMPLEHTTPCLIENT_HAS_TLS
int TLSPeerClosed(void* handle) { return DescriptorPeerClosed(static_cast<TLSClient*>(handle)->socket); }
#endif

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// Chooses the transport from the scheme, in any letter case. Initiate has already refused schemes
// other than http and https, so everything that is not https is plain TCP here. The connection
// itself is driven later by the Connect state.
int CreateTransport(SimpleHTTPClient* c) {
    const u16 port = static_cast<u16>(c->url.port);
    if (strcmpi(c->url.scheme, "https") == 0) {
#ifdef SIMPLEHTTPCLIENT_HAS_TLS
        TLSClient* tls = nullptr;
        if (TLSClient_InitializePtr(c->url.host, port, &tls) != 0) return -1;
        TLSClient_SetCABundle(tls, TLSClient_GetDefaultCABundle());
        TLSClient_Interface_Set(&c->transport, tls);
        c->is_peer_closed = TLSPeerClosed;
        return 0;
#else
        wrintf("SimpleHTTPClient: TLS is not available\r\n");
        return -1;
#endif
    }
    TCPClient* tcp = nullptr;
    if (TCPClient_InitializePtr(c->url.host, port, &tcp) != 0) return -1;
    TCPClient_Interface_Set(&c->transport, tcp);
    c->is_peer_closed = TCPPeerClosed;
    return 0;
}

// Records the failure and does nothing else: closing, removing the partial file and the callback
// are left to StepFailed. A step must return after this call without setting another state, or the
// failure is lost.
void Fail(SimpleHTTPClient* c, int code) {
    c->code = code;
    c->state = SimpleHTTPClient_State_Failed;
}

// The body is complete: close the file or terminate the text, then verify a
// success or report the status.
void FinishBody(SimpleHTTPClient* c) {
    // The file has to be closed before Verify, since the digest is computed from the path and
    // bytes still held in the stream's buffer would be missing from it.
    if (c->file != nullptr) {
        File_Close(c->file);
        c->file = nullptr;
    } else {
        if (Buffer_AddUInt8(&c->response, 0) != 0) {
            Fail(c, SimpleHTTPClient_Error_OutOfMemory);
            return;
        }
        Buffer_ReverseWrite(&c->response, 1);  // the NUL stays behind the text, uncounted
    }
    // A reply such as 404 is received to its end before it counts as a failure, so the error
    // callback finds both the status in code and the complete text in the response. For a download
    // that text went to the temporary file, which StepFailed removes.
    c->state = (c->code >= 200 && c->code <= 299) ? SimpleHTTPClient_State_Verify : SimpleHTTPClient_State_Failed;
}

// Body bytes to their destination: the download file or the response. 0, or the failure code.
int StoreBody(SimpleHTTPClient* c, const u8* bytes, u32 n) {
    if (n == 0) return 0;
    // bytes_transferred is an int, so the sum is formed in 64 bits first: 2147483000 received plus
    // 1000 new bytes exceeds 2147483647 and is refused before the counter could overflow.
    if (static_cast<u64>(c->bytes_transferred) + n > INT_MAX) return SimpleHTTPClient_Error_FailedOnSave;
    if (c->file != nullptr) {
        if (fwrite(bytes, 1, n, c->file) != n) return SimpleHTTPClient_Error_FailedOnSave;
    } else {
        // Tested before appending, so the limit holds even when the length was not announced.
        // unread counts body bytes alone because ParseHead moved the read pointer past the head.
        if (c->response.unread + static_cast<u64>(n) > kMaxMemoryBody) return SimpleHTTPClient_Error_OutOfMemory;
        if (Buffer_AddBuffer(&c->response, bytes, n) != 0) return SimpleHTTPClient_Error_OutOfMemory;
    }
    c->bytes_transferred += static_cast<int>(n);
    return 0;
}

void Progress(SimpleHTTPClient* c) {
    // Needs a known total. ParseHead sets content_length to 0 for chunked bodies and for those
    // that run to the close, so these report no progress.
    if (c->callback != nullptr && c->content_length != 0) c->callback(c->user, SimpleHTTPClient_Event_Progress, c);
}

// A read returned 0: 1 when that was the peer closing, 0 when it is merely idle.
// A transport that cannot tell counts as idle, so only the time-out ends it.
int CheckPeerClosed(SimpleHTTPClient* c) {
    if (c->is_peer_closed == nullptr) return 0;
    const int closed = c->is_peer_closed(c->transport.handle);
    // Stays set once seen. StepReceiveBody looks at it on its next turn, when it can tell a body
    // that ends with the close from one that was cut short.
    if (closed != 0) c->peer_closed = 1;
    return closed != 0 ? 1 : 0;
}

bool HasExpectedMD5(const SimpleHTTPClient* c) {
    // One non-zero byte is enough to ask for the check; a digest of zeros stands for none given.
    for (u8 b : c->expected_md5) {
        if (b != 0) return true;
    }
    return false;
}

// Strict decimal of at most INT_MAX: 0, or -1.
int ParseDecimal(const char* text, int* out) {
    // A digit must come first, so an empty value, a sign and a leading blank are refused. Blanks
    // after the number are allowed: "12 " gives 12, while "5, 5" gives -1. The output is written
    // on success alone.
    if (*text < '0' || *text > '9') return -1;
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        // Checked after every digit, so the 64-bit value cannot overflow however many digits the
        // peer sends; 2147483648 is the first number refused.
        if (value > INT_MAX) return -1;
    }
    while (*text == ' ' || *text == '\t') ++text;
    if (*text != 0) return -1;
    *out = static_cast<int>(value);
    return 0;
}

void TrimEnd(char* text) {
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t')) text[--n] = 0;
}

// The last transfer coding of the value is "chunked" (letters in any case).
bool EndsWithChunked(const char* value) {
    // "gzip, chunked" yields "chunked" and matches, "chunked, gzip" does not: the body is framed
    // in chunks when that coding was applied last. Trailing blanks are already gone, as ParseHead
    // trims the value first.
    const char* last = strrchr(value, ',');
    const char* coding = last != nullptr ? last + 1 : value;
    while (*coding == ' ' || *coding == '\t') ++coding;
    return strcmpi(coding, "chunked") == 0;
}

// Status line and every header line, in place in the response text.
int ParseHead(SimpleHTTPClient* c) {
    const u8* found = static_cast<const u8*>(memmem(c->response.storage, c->response.length, "\r\n\r\n", 4));
    if (found == nullptr) return SimpleHTTPClient_Error_InvalidHeader;
    // For the 15 characters "HTTP/1.1 200 OK" and no headers, the separator is found at 15, the
    // head text has 17 bytes and the body starts at 19. Keeping the last line's end lets the loop
    // below treat every line alike.
    const size_t headBytes = static_cast<size_t>(found - c->response.storage) + 2;  // up to the last line's end
    u8* bodyStart = const_cast<u8*>(found) + 4;
    WAllocator_Free(c->head_copy);
    // The head gets its own memory because the response buffer goes on growing with the body.
    // version, reason and all header names and values point into this copy, so they live until the
    // record is disposed.
    c->head_copy = static_cast<char*>(WAllocator_Alloc(headBytes + 1));
    if (c->head_copy == nullptr) return SimpleHTTPClient_Error_OutOfMemory;
    memcpy(c->head_copy, c->response.storage, headBytes);
    c->head_copy[headBytes] = 0;  // one text of lines, each ending in "\r\n"
    char* text = c->head_copy;
    // A zero byte inside the head would end the string functions early and hide the header lines
    // behind it, a length among them.
    if (memchr(text, 0, headBytes) != nullptr) return SimpleHTTPClient_Error_InvalidHeader;

    if (strncmp(text, "HTTP/", 5) != 0) return SimpleHTTPClient_Error_InvalidHeader;
    char* blank = strchr(text, ' ');
    char* lineEnd = strstr(text, "\r\n");
    // The first blank must lie in the status line. Without this test a line with no blank would
    // take one from a header further down.
    if (blank == nullptr || lineEnd == nullptr || blank > lineEnd) return SimpleHTTPClient_Error_InvalidHeader;
    *blank = 0;
    c->version = text;
    char* number = blank + 1;
    int status = 0;
    int digits = 0;
    // Stops after three digits, so the test below also catches longer numbers: in "HTTP/1.1 2000
    // OK" the character after 200 is "0", neither a blank nor the line end. "HTTP/1.1 200" without
    // a reason passes.
    while (number[digits] >= '0' && number[digits] <= '9' && digits < 3) {
        status = status * 10 + (number[digits] - '0');
        ++digits;
    }
    if (digits != 3 || (number[3] != ' ' && number + 3 != lineEnd)) return SimpleHTTPClient_Error_InvalidHeader;
    lineEnd[0] = 0;
    lineEnd[1] = 0;
    // A missing reason points at the cleared line end, which gives an empty string instead of
    // null.
    c->reason = number[3] == ' ' ? number + 4 : lineEnd;
    // An unlisted status does not stop the parse. The body is still received and FinishBody then
    // ends the request as a failure, because InvalidCode is no success status.
    c->code = SimpleHTTPClient_HTTPStatusValidateCode(status) ? status : SimpleHTTPClient_Error_InvalidCode;

    c->chunked = 0;
    c->has_content_length = 0;
    c->header_count = 0;
    char* line = lineEnd + 2;
    // The line end kept at the end of the copy leaves line on the terminating zero after the last
    // header. With no headers it stands there from the start and the loop is skipped.
    while (*line != 0) {
        char* next = strstr(line, "\r\n");
        if (next == nullptr) break;
        next[0] = 0;
        next[1] = 0;
        char* colon = strchr(line, ':');
        // A line without a name or a colon carries nothing we can use.
        if (colon != nullptr && colon != line) {
            *colon = 0;
            char* value = colon + 1;
            while (*value == ' ' || *value == '\t') ++value;
            TrimEnd(value);
            strToLower(line);
            if (strcmp(line, "content-length") == 0) {
                int length = 0;
                if (ParseDecimal(value, &length) != 0) return SimpleHTTPClient_Error_InvalidHeader;
                // Repeated lengths are accepted when they agree, such as 5 and 5. Two different
                // ones leave the end of the body undecided, so the reply is refused.
                if (c->has_content_length && length != c->content_length) return SimpleHTTPClient_Error_InvalidHeader;
                c->content_length = length;
                c->has_content_length = 1;
            } else if (strcmp(line, "transfer-encoding") == 0) {
                if (EndsWithChunked(value)) c->chunked = 1;
            }
            // Just the first 16 headers are kept for the callback. Length and transfer coding were
            // evaluated above, so they take effect even on a later line. Stored names are in lower
            // case.
            if (c->header_count < 16) {
                c->headers[c->header_count].name = line;
                c->headers[c->header_count].value = value;
                ++c->header_count;
            }
        }
        line = next + 2;
    }

    // Chunked coding overrides a length; without either the body runs to the close.
    c->body_until_close = 0;
    if (c->chunked) {
        c->has_content_length = 0;
        c->content_length = 0;
    } else if (!c->has_content_length) {
        c->content_length = 0;
        c->body_until_close = 1;
    }
    // These replies have no body whatever their headers say. A 304 may announce the length of the
    // unsent content, and waiting for it would end in the time-out. The test uses status because
    // code may already hold InvalidCode.
    if (status == 204 || status == 304 || (status >= 100 && status < 200)) {
        c->chunked = 0;
        c->body_until_close = 0;
        c->has_content_length = 1;
        c->content_length = 0;
    }
    // The same condition by which the ParseHead state chooses OpenFile; the two must stay in step,
    // or a large download would be measured against the memory limit.
    const bool toFile = c->mode == 0 && c->file_path != nullptr;
    if (!toFile && c->has_content_length && static_cast<u32>(c->content_length) > kMaxMemoryBody) {
        wrintf("SimpleHTTPClient: Body of %i bytes is too large to hold\r\n", c->content_length);
        return SimpleHTTPClient_Error_OutOfMemory;
    }
    // From here on unread counts body bytes only, those that arrived with the head included. The
    // body steps and the size limit rely on that.
    Buffer_SetReadPtr(&c->response, bodyStart);
    c->bytes_transferred = 0;
    if (!toFile && c->has_content_length && c->content_length > 0) {
        // Room for head, body and the zero that FinishBody appends: with the body at offset 19 and
        // 100 bytes to come that is 120. It is worked out before the expansion because bodyStart
        // points into the current storage.
        const u64 want = static_cast<u64>(bodyStart - c->response.storage) + static_cast<u64>(c->content_length) + 1;
        if (Buffer_ExpandTo(&c->response, static_cast<u32>(want)) != 0) return SimpleHTTPClient_Error_OutOfMemory;
    }
    return 0;
}

int NextBodyState(const SimpleHTTPClient* c) {
    return c->chunked ? SimpleHTTPClient_State_ReceiveChunked : SimpleHTTPClient_State_ReceiveBody;
}

void StepSend(SimpleHTTPClient* c, u64 now) {
    // One write per turn, and a partial write leaves its rest for the next. A result of 0 means
    // the transport takes nothing now; last_activity then stays, so a stalled peer runs into the
    // time-out.
    if (c->request.unread > 0) {
        const int n = c->transport.write(c->transport.handle, c->request.readPtr, c->request.unread);
        if (n > 0) {
            const u32 sent = static_cast<u32>(n) < c->request.unread ? static_cast<u32>(n) : c->request.unread;
            Buffer_ForwardRead(&c->request, sent);
            c->bytes_transferred += n;
            c->last_activity = now;
            // head_length is still set while the prepared request goes out, so progress is
            // reported for the bytes of an uploaded file alone.
            if (c->head_length == 0) Progress(c);
        } else if (n < 0) {
            // Before the first byte got through this is a refused connection or a
            // failed TLS handshake; waiting would only end in the time-out.
            wrintf("SimpleHTTPClient: write failed: %i\r\n", n);
            Fail(c, (c->head_length != 0 && c->bytes_transferred == 0) ? SimpleHTTPClient_Error_ConnectionFailed
                                                                         : SimpleHTTPClient_Error_WriteFailed);
        }
        return;
    }
    // Reached once the prepared request has gone out. Clearing head_length marks that phase as
    // over, and the counter starts again so that upload progress is measured against the file's
    // size.
    if (c->head_length != 0) {
        c->head_length = 0;
        c->bytes_transferred = 0;
    }
    if (c->mode == 1 && c->file != nullptr) {
        // The buffer is empty here, so it is reset and refilled with the next piece of the file,
        // which goes out on the following turns. At most one piece of the file is in memory,
        // however large the file is.
        u8 piece[kBodyPiece];
        errno = 0;
        const int n = File_Read(c->file, piece, static_cast<int>(sizeof(piece)));
        if (n > 0) {
            Buffer_Reset(&c->request);
            if (Buffer_AddBuffer(&c->request, piece, static_cast<u32>(n)) != 0) Fail(c, SimpleHTTPClient_Error_OutOfMemory);
            return;
        }
        // No bytes can mean the end or a read error. Only the end of the file lets the exchange
        // move on to the reply.
        if (feof(c->file)) {
            File_Close(c->file);
            c->file = nullptr;
            c->state = SimpleHTTPClient_State_ReceiveHead;
        } else {
            Fail(c, SimpleHTTPClient_Error_WriteFailed);
        }
        return;
    }
    // GET, DOWNLOAD and POST arrive here directly: their request, including a POST body, was
    // complete in the buffer.
    c->state = SimpleHTTPClient_State_ReceiveHead;
}

// One read from the transport appended to into: true when bytes came. Otherwise
// nothing came yet, or the client failed: a read error, no room, or the peer
// closing (logged as "Connection closed <where>").
bool ReadInto(SimpleHTTPClient* c, Buffer* into, u8* piece, u32 size, const char* where, u64 now) {
    const int n = c->transport.read(c->transport.handle, piece, size);
    // Every negative result is a failure here, a TLS close alert too: neither a head nor a chunked
    // body may end by closing, as each has its own end mark.
    if (n < 0) {
        Fail(c, SimpleHTTPClient_Error_ReadFailed);
        return false;
    }
    if (n == 0) {
        if (CheckPeerClosed(c)) {
            wrintf("SimpleHTTPClient: Connection closed %s\r\n", where);
            Fail(c, SimpleHTTPClient_Error_ReadFailed);
        }
        return false;
    }
    if (Buffer_AddBuffer(into, piece, static_cast<u32>(n)) != 0) {
        Fail(c, SimpleHTTPClient_Error_OutOfMemory);
        return false;
    }
    c->last_activity = now;
    return true;
}

void StepReceiveHead(SimpleHTTPClient* c, u64 now) {
    u8 piece[kHeadPiece];
    memset(piece, 0, sizeof(piece));
    // With 100 bytes held before the read, the search below starts at 97. That finds a separator
    // split over two reads without going through the whole head for every small piece.
    const u32 before = c->response.length;
    if (!ReadInto(c, &c->response, piece, sizeof(piece), "before the response head was complete", now)) return;
    // Only the new bytes and the three before them can complete the separator.
    const u32 from = before >= 3 ? before - 3 : 0;
    if (memmem(c->response.storage + from, c->response.length - from, "\r\n\r\n", 4) != nullptr) {
        Buffer_ResetRead(&c->response);
        c->state = SimpleHTTPClient_State_ParseHead;
    } else if (c->response.length >= kMaxHeadBytes) {
        // Tested while the separator is still missing, so a head completed by the last piece is
        // accepted: up to 16383 bytes plus one piece of 64 can be in the buffer.
        wrintf("SimpleHTTPClient: Response head exceeds %u bytes\r\n", kMaxHeadBytes);
        Fail(c, SimpleHTTPClient_Error_InvalidHeader);
    }
}

void StepOpenFile(SimpleHTTPClient* c) {
    // Writes beside the target, not into it. Mode "wb" empties a file left by an earlier attempt,
    // so a download starts at its first byte and does not resume.
    if (File_Open(&c->file, c->temp_path, "wb") != 0) {
        wrintf("SimpleHTTPClient: Failed to open file (%i): %s\r\n", errno, c->temp_path);
        Fail(c, SimpleHTTPClient_Error_FailedOnSave);
        return;
    }
    c->state = NextBodyState(c);
}

void StepReceiveBody(SimpleHTTPClient* c, u64 now) {
    // Each turn first deals with bytes that came with the head, then tests for the end, and reads
    // last. The early bytes precede those still in the transport, and a body of length 0 has to
    // finish without a read that would wait for nothing.
    if (c->file == nullptr) {
        // Derived anew from the buffer on every turn; after a StoreBody both counts agree.
        c->bytes_transferred = static_cast<int>(c->response.unread);
        if (c->has_content_length && c->bytes_transferred > c->content_length) {
            // Bytes past the announced length are not part of this body.
            Buffer_ReverseWrite(&c->response, static_cast<u32>(c->bytes_transferred - c->content_length));
            c->bytes_transferred = c->content_length;
        }
        if (c->response.unread > kMaxMemoryBody) {
            Fail(c, SimpleHTTPClient_Error_OutOfMemory);
            return;
        }
    } else if (c->response.unread > 0) {
        u32 n = c->response.unread < kBodyPiece ? c->response.unread : kBodyPiece;
        if (c->has_content_length) {
            // With a length of 10 and 30 early bytes, the first turn stores 10. On the next one
            // left is 0, so n becomes 0, the other 20 are dropped and the body is finished below.
            const u32 left = static_cast<u32>(c->content_length - c->bytes_transferred);
            if (n > left) n = left;
        }
        const u8* from = c->response.readPtr;
        Buffer_ForwardRead(&c->response, n);
        if (n == 0) {
            Buffer_ForwardRead(&c->response, c->response.unread);  // surplus past the length
        } else {
            const int rc = StoreBody(c, from, n);
            if (rc != 0) {
                Fail(c, rc);
                return;
            }
            c->last_activity = now;
            return;
        }
    }
    if (c->has_content_length && c->content_length - c->bytes_transferred <= 0) {
        FinishBody(c);
        return;
    }
    // Set on an earlier turn, after a read had returned nothing more. The close completes a body
    // without a length; one with an announced length would have finished above, so here it is
    // short.
    if (c->peer_closed) {
        if (c->body_until_close) {
            FinishBody(c);
        } else {
            wrintf("SimpleHTTPClient: Connection closed after %i of %i body bytes\r\n", c->bytes_transferred,
                   c->content_length);
            Fail(c, SimpleHTTPClient_Error_ReadFailed);
        }
        return;
    }
    u8 piece[kBodyPiece];
    u32 want = kBodyPiece;
    if (c->has_content_length) {
        const u32 left = static_cast<u32>(c->content_length - c->bytes_transferred);
        // Not asking for more than is missing keeps bytes behind the body out of the file or
        // response.
        if (want > left) want = left;
    }
    const int n = c->transport.read(c->transport.handle, piece, want);
    if (n == 0) {
        CheckPeerClosed(c);  // acted on next turn
        return;
    }
    if (n < 0) {
        if (c->body_until_close && n == kTLSPeerCloseNotify) {
            // A TLS peer ends such a body with its close alert.
            c->peer_closed = 1;
            return;
        }
        Fail(c, SimpleHTTPClient_Error_ReadFailed);
        return;
    }
    const int rc = StoreBody(c, piece, static_cast<u32>(n));
    if (rc != 0) {
        Fail(c, rc);
        return;
    }
    c->last_activity = now;
    Progress(c);
}

// Decodes what the chunk buffer holds: 0 go on, 1 body complete, else a failure code.
int DecodeChunks(SimpleHTTPClient* c) {
    // Works through size line (0), data (1) and the line end after the data (2). The state is kept
    // in the record, so a chunk may be split anywhere between reads. From
    // "5\r\nhello\r\n0\r\n\r\n" it takes 5, stores "hello", skips two bytes, then reads size 0 and
    // returns 1.
    Buffer* b = c->chunk;
    while (b->unread > 0) {
        if (c->chunk_state == 0) {
            u8* crlf = static_cast<u8*>(memmem(b->readPtr, b->unread, "\r\n", 2));
            if (crlf == nullptr) {
                // An unfinished line is normally waited for, but one without an end would
                // otherwise be collected without limit.
                if (b->unread > kMaxChunkLine) return SimpleHTTPClient_Error_InvalidHeader;
                return 0;
            }
            const size_t lineLength = static_cast<size_t>(crlf - b->readPtr);
            u32 size = 0;
            if (SimpleHTTPClient_ParseChunkSize(reinterpret_cast<const char*>(b->readPtr), lineLength, &size) != 0) {
                wrintf("SimpleHTTPClient: Invalid chunk size line\r\n");
                return SimpleHTTPClient_Error_InvalidHeader;
            }
            Buffer_ForwardRead(b, static_cast<u32>(lineLength + 2));
            // The zero chunk ends the body. Trailer lines and the last empty line stay unread,
            // which does no harm because the connection serves a single request.
            if (size == 0) return 1;
            // The announced size is judged before its data arrives, and together with the chunks
            // already stored, so many small chunks meet the same limit as one large one.
            if (static_cast<u64>(c->bytes_transferred) + size > INT_MAX ||
                (c->file == nullptr && static_cast<u64>(c->bytes_transferred) + size > kMaxMemoryBody)) {
                wrintf("SimpleHTTPClient: Chunked body too large\r\n");
                return c->file == nullptr ? SimpleHTTPClient_Error_OutOfMemory : SimpleHTTPClient_Error_FailedOnSave;
            }
            c->chunk_size = size;
            c->chunk_received = 0;
            c->chunk_state = 1;
        } else if (c->chunk_state == 1) {
            // Takes what is missing from the chunk or what is at hand, whichever is less: for a
            // chunk of 1000 with 400 at hand it stores 400 and stays in this state for the other
            // 600.
            u32 n = c->chunk_size - c->chunk_received;
            if (n > b->unread) n = b->unread;
            const int rc = StoreBody(c, b->readPtr, n);
            if (rc != 0) return rc;
            Buffer_ForwardRead(b, n);
            c->chunk_received += n;
            if (c->chunk_received == c->chunk_size) c->chunk_state = 2;
        } else {
            // The two bytes may arrive in different reads, so a single one is left in the buffer
            // until its partner is there.
            if (b->unread < 2) return 0;
            if (b->readPtr[0] != '\r' || b->readPtr[1] != '\n') {
                wrintf("SimpleHTTPClient: Chunk data not followed by its line end\r\n");
                return SimpleHTTPClient_Error_InvalidHeader;
            }
            Buffer_ForwardRead(b, 2);
            c->chunk_state = 0;
        }
    }
    return 0;
}

void StepReceiveChunked(SimpleHTTPClient* c, u64 now) {
    // The first turn decodes the bytes that came with the head and does not read. A short body may
    // have arrived completely by then, and a read would wait for data that is not coming.
    if (c->chunk == nullptr) {
        c->chunk = static_cast<Buffer*>(WAllocator_Calloc(sizeof(Buffer)));
        if (c->chunk == nullptr || Buffer_Allocate(c->chunk, 256, 1) != 0) {
            WAllocator_Free(c->chunk);
            // Cleared so that Dispose does not treat the freed record as a buffer.
            c->chunk = nullptr;
            Fail(c, SimpleHTTPClient_Error_OutOfMemory);
            return;
        }
        Buffer_SetExandSize(c->chunk, kBodyPiece);
        const u32 early = c->response.unread;
        // Copied before they are taken back from the response below, because the decoded text is
        // written over the same place.
        if (Buffer_AddBuffer(c->chunk, c->response.readPtr, early) != 0) {
            Fail(c, SimpleHTTPClient_Error_OutOfMemory);
            return;
        }
        Buffer_ReverseWrite(&c->response, early);  // decoded data goes where the body starts
        c->chunk_state = 0;
        c->chunk_size = 0;
        c->chunk_received = 0;
    } else {
        u8 piece[kBodyPiece];
        if (!ReadInto(c, c->chunk, piece, sizeof(piece), "inside a chunked body", now)) return;
    }
    // The result is acted on after the buffer has been tidied; until then rc carries it past the
    // move.
    const int rc = DecodeChunks(c);
    if (c->chunk->unread == 0) {
        Buffer_Reset(c->chunk);
    } else if (c->chunk->readPtr != c->chunk->storage) {
        // Keep only the undecoded tail: a peer that always stops inside a size line
        // would otherwise grow the buffer by every read.
        const u32 left = c->chunk->unread;
        // The regions can overlap, hence memmove. Reset forgets the length, so left is saved first
        // and put back with ForwardWrite: 3 undecoded bytes at offset 12000 end up at the start,
        // with 3 counted as unread.
        memmove(c->chunk->storage, c->chunk->readPtr, left);
        Buffer_Reset(c->chunk);
        Buffer_ForwardWrite(c->chunk, left);
    }
    if (rc == 1) {
        FinishBody(c);
    } else if (rc != 0) {
        Fail(c, rc);
    }
}

void StepVerify(SimpleHTTPClient* c) {
    // A temporary path exists for DOWNLOAD alone; other requests pass straight to Done, and a
    // digest in their configuration is not looked at.
    if (c->mode == 0 && c->temp_path != nullptr) {
        if (HasExpectedMD5(c)) {
            // The temporary file is checked before it takes the target's name, so a target that
            // exists already is not replaced by content that failed the check. A result of 1 is a
            // match and 0 a mismatch; anything else means it could not be determined.
            const int rc = MD5_ValidateFile(c->temp_path, c->expected_md5);
            if (rc == 1) {
                wrintf("SimpleHTTPClient: Successfully validated file integrity for %s\r\n", c->file_path);
            } else if (rc == 0) {
                wrintf("SimpleHTTPClient: File integrity mismatch for %s\r\n", c->file_path);
                Fail(c, SimpleHTTPClient_Error_FailedOnSave);
                return;
            } else {
                wrintf("SimpleHTTPClient: Failed to validate file integrity for %s\r\n", c->file_path);
                Fail(c, SimpleHTTPClient_Error_FailedOnSave);
                return;
            }
        }
        if (File_Rename(c->temp_path, c->file_path) != 0) {
            Fail(c, SimpleHTTPClient_Error_FailedOnSave);
            return;
        }
        WAllocator_Free(c->temp_path);
        // The temporary name no longer belongs to this request. Were it kept, an abort before the
        // success callback would look for that file and remove it.
        c->temp_path = nullptr;
    }
    c->state = SimpleHTTPClient_State_Done;
}

// Every record between its start and its disposal, so that a shutdown can end them.
LinkedList s_live = {nullptr, nullptr, 0, 0};

void StepFailed(SimpleHTTPClient* c) {
    wrintf("SimpleHTTPClient: Error occurred: %i (%s)\r\n", c->code, SimpleHTTPClient_GetErrorString(c));
    // The download file is closed before it is removed below. The source file of an upload stays
    // open until Dispose.
    if (c->file != nullptr && c->mode == 0) {
        File_Close(c->file);
        c->file = nullptr;
    }
    // The target keeps its old content; a half or unverified download goes.
    if (c->temp_path != nullptr && access(c->temp_path, F_OK) == 0) File_Remove(c->temp_path);
    // Set before the callback so that AbortAll can see that the final callback has been made. The
    // callback comes last because it may end this record through AbortAll, after which c must not
    // be touched.
    c->state = SimpleHTTPClient_State_Dispose;
    if (c->callback != nullptr) c->callback(c->user, SimpleHTTPClient_Event_Error, c);
}

// Common part of the start calls for GET and DOWNLOAD.
SimpleHTTPClient* StartFromConfig(const SimpleHTTPClient_Config* config, int mode) {
    // POST comes through here too, with mode 1. The mode decides whether a file is the reply's
    // destination (0) or the request's source (1).
    SimpleHTTPClient* c = SimpleHTTPClient_Initiate(mode, config->url);
    if (c == nullptr) return nullptr;
    c->timeout = config->timeout_ms != 0 ? config->timeout_ms : kDefaultTimeoutMS;
    c->callback = config->callback;
    c->user = config->user;
    memcpy(c->expected_md5, config->expected_md5, sizeof(c->expected_md5));
    return c;
}

int BuildTarget(SimpleHTTPClient* c, const char* method) {
    // The path is expected without its leading slash, which the format supplies: path "list" and
    // query "v=2" give "GET /list?v=2 HTTP/1.1". Without a query the question mark is left out as
    // well.
    return Buffer_Addsprintf(&c->request, "%s /%s%s%s HTTP/1.1\r\n", method, OrEmpty(c->url.path),
                             c->url.query != nullptr ? "?" : "", OrEmpty(c->url.query));
}

int StartFileUpload(const char* method, const char* logName, int noClientCode, const char* url,
                    const char* file_path, u64 timeout_ms, SimpleHTTPClient_Callback callback, void* user) {
    // Log lines use this shortened form, since user info and query can carry credentials.
    char shown[1024];
    SimpleHTTPClient_RedactURL(url, shown, sizeof(shown));
    SimpleHTTPClient* c = SimpleHTTPClient_Initiate(1, url);
    if (c == nullptr) {
        wrintf("SimpleHTTPClient: Failed to initiate UPLOAD request for URL: %s\r\n", shown);
        return noClientCode;
    }
    // A zero time-out would fail the request on its first turn.
    c->timeout = timeout_ms != 0 ? timeout_ms : kDefaultTimeoutMS;
    c->callback = callback;
    c->user = user;
    wrintf("SimpleHTTPClient_%s(%s, %s)\r\n", logName, shown, OrEmpty(file_path));
    c->file_path = strdup_(OrEmpty(file_path));
    if (c->file_path == nullptr || file_path == nullptr || File_Open(&c->file, file_path, "rb") != 0) {
        wrintf("SimpleHTTPClient: Failed to open file (%i): %s\r\n", errno, OrEmpty(file_path));
        c->code = SimpleHTTPClient_Error_ReadFailed;
        // The call still returns 0, as the record and its task exist: the task finds the Failed
        // state and the caller learns of the unreadable file through the error callback.
        c->state = SimpleHTTPClient_State_Failed;
        return 0;
    }
    // The size goes into the request as Content-Length, while the contents are read piece by piece
    // in StepSend.
    const int size = File_GetSize(c->file);
    if (size < 0 || BuildTarget(c, method) < 0 ||
        Buffer_Addsprintf(&c->request, "Host: %s\r\nContent-Length: %u\r\n\r\n", c->url.host,
                          static_cast<unsigned>(size)) < 0) {
        wrintf("SimpleHTTPClient: Failed to create request buffer for UPLOAD request\r\n");
        // Disposal deletes the task as well, so after a negative return no callback comes.
        SimpleHTTPClient_Dispose(c);
        return -2;
    }
    // Holds the size being sent until ParseHead puts the reply's length in its place, so Progress
    // serves both directions.
    c->content_length = size;
    return 0;
}

}  // namespace

// 0 means the request is under way and its outcome arrives through the callback; with a negative
// result there is no callback. The other start calls keep the same rule.
int SimpleHTTPClient_GET(const SimpleHTTPClient_Config* config) {
    if (config == nullptr) return -1;
    char shown[1024];
    SimpleHTTPClient_RedactURL(config->url, shown, sizeof(shown));
    SimpleHTTPClient* c = StartFromConfig(config, 0);
    if (c == nullptr) {
        wrintf("SimpleHTTPClient: Failed to initiate GET request for URL: %s\r\n", shown);
        return -1;
    }
    wrintf("SimpleHTTPClient_GET(%s)\r\n", shown);
    if (BuildTarget(c, "GET") < 0 || Buffer_Addsprintf(&c->request, "Host: %s\r\n\r\n", c->url.host) < 0) {
        wrintf("SimpleHTTPClient: Failed to create request buffer for GET request\r\n");
        SimpleHTTPClient_Dispose(c);
        return -2;
    }
    return 0;
}

int SimpleHTTPClient_DOWNLOAD(const SimpleHTTPClient_Config* config) {
    if (config == nullptr) return -1;
    char shown[1024];
    SimpleHTTPClient_RedactURL(config->url, shown, sizeof(shown));
    // The path must be non-empty and end inside its array. An unterminated one is refused here,
    // before strdup_ and strlen could run past the array.
    if (config->file_path[0] == 0 || strnlen(config->file_path, sizeof(config->file_path)) >= sizeof(config->file_path)) {
        wrintf("SimpleHTTPClient: Failed to initiate DOWNLOAD request for URL: %s\r\n", shown);
        return -1;
    }
    SimpleHTTPClient* c = StartFromConfig(config, 0);
    if (c == nullptr) {
        wrintf("SimpleHTTPClient: Failed to initiate DOWNLOAD request for URL: %s\r\n", shown);
        return -1;
    }
    c->file_path = strdup_(config->file_path);
    // sizeof(".part") is 6 and includes the final zero: a path of 10 characters needs 16 bytes.
    // The temporary file lies in the target's directory, so the final rename does not cross file
    // systems.
    const size_t n = strlen(config->file_path) + sizeof(".part");
    c->temp_path = static_cast<char*>(WAllocator_Alloc(n));
    if (c->file_path == nullptr || c->temp_path == nullptr) {
        wrintf("SimpleHTTPClient: Failed to initiate DOWNLOAD request for URL: %s\r\n", shown);
        SimpleHTTPClient_Dispose(c);
        return -1;
    }
    snprintf(c->temp_path, n, "%s.part", config->file_path);
    wrintf("SimpleHTTPClient_DOWNLOAD(%s, %s)\r\n", shown, c->file_path);
    if (BuildTarget(c, "GET") < 0 || Buffer_Addsprintf(&c->request, "Host: %s\r\n\r\n", c->url.host) < 0) {
        wrintf("SimpleHTTPClient: Failed to create request buffer for DOWNLOAD request\r\n");
        SimpleHTTPClient_Dispose(c);
        return -2;
    }
    return 0;
}

int SimpleHTTPClient_PUT(const char* url, const char* file_path, u64 timeout_ms, SimpleHTTPClient_Callback callback,
                         void* user) {
    // PUT and UPLOAD differ in the method and in the code returned when no client can be created:
    // -2 here, -1 for UPLOAD.
    return StartFileUpload("PUT", "PUT", -2, url, file_path, timeout_ms, callback, user);
}

int SimpleHTTPClient_UPLOAD(const char* url, const char* file_path, u64 timeout_ms,
                            SimpleHTTPClient_Callback callback, void* user) {
    return StartFileUpload("POST", "UPLOAD", -1, url, file_path, timeout_ms, callback, user);
}

// Changes the caller's configuration: Host and Content-Length are put into its header list and
// stay there after the call. The list therefore needs two free entries, or the call returns -2.
int SimpleHTTPClient_POST(SimpleHTTPClient_Config* config, const char* body, int length) {
    if (config == nullptr) return -1;
    char shown[1024];
    SimpleHTTPClient_RedactURL(config->url, shown, sizeof(shown));
    SimpleHTTPClient* c = StartFromConfig(config, 1);
    if (c == nullptr) {
        wrintf("SimpleHTTPClient: Failed to initiate POST request for URL: %s\r\n", shown);
        return -1;
    }
    // A negative length or a missing body is sent as an empty body with Content-Length 0, not
    // refused.
    if (length < 0 || (length > 0 && body == nullptr)) length = 0;
    c->content_length = length;
    wrintf("SimpleHTTPClient_POST(%s, body length: %i)\r\n", shown, length);
    char decimal[16];
    snprintf(decimal, sizeof(decimal), "%i", length);
    if (BuildTarget(c, "POST") < 0) {
        wrintf("SimpleHTTPClient: Failed to create request buffer for POST request\r\n");
        SimpleHTTPClient_Dispose(c);
        return -2;
    }
    if (SimpleHTTPClient_Config_AddHeader(config, "Host", c->url.host) != 0 ||
        SimpleHTTPClient_Config_AddHeader(config, "Content-Length", decimal) != 0) {
        wrintf("SimpleHTTPClient: Failed to add header to request buffer for POST request\r\n");
        SimpleHTTPClient_Dispose(c);
        return -2;
    }
    for (const SimpleHTTPClient_Header& h : config->headers) {
        if (h.name == nullptr) continue;
        if (Buffer_Addsprintf(&c->request, "%s: %s\r\n", h.name, OrEmpty(h.value)) < 0) {
            wrintf("SimpleHTTPClient: Failed to add header to request buffer for POST request\r\n");
            SimpleHTTPClient_Dispose(c);
            return -2;
        }
    }
    // The body goes by its length, so binary bodies arrive whole.
    int rc = Buffer_AddBuffer(&c->request, "\r\n", 2);
    // The body joins the head in one buffer. head_length, taken from it in the Prepare state, thus
    // covers both, and no progress is reported while a POST is sent.
    if (rc == 0 && length > 0) rc = Buffer_AddBuffer(&c->request, body, static_cast<u32>(length));
    if (rc != 0) {
        wrintf("SimpleHTTPClient: Failed to add body to request buffer for POST request > %i\r\n", rc);
        SimpleHTTPClient_Dispose(c);
        return -3;
    }
    return 0;
}

int SimpleHTTPClient_Config_AddHeader(SimpleHTTPClient_Config* config, const char* name, const char* value) {
    if (config == nullptr || name == nullptr) return -1;
    for (SimpleHTTPClient_Header& h : config->headers) {
        // An entry without a name is free, and the first such entry is used. Names already present
        // are not compared, so adding one twice sends two lines.
        if (h.name != nullptr) continue;
        char* n = strdup_(name);
        char* v = strdup_(OrEmpty(value));
        // Both copies must exist before the entry is touched, so running out of memory leaves it
        // free instead of half filled.
        if (n == nullptr || v == nullptr) {
            WAllocator_Free(n);
            WAllocator_Free(v);
            return -1;
        }
        h.name = n;
        h.value = v;
        return 0;
    }
    return -2;
}

const char* SimpleHTTPClient_GetErrorString(const SimpleHTTPClient* client) {
    if (client == nullptr) return "Unknown error";
    for (const SimpleHTTPClient_ErrorString& e : g_SimpleHTTPClient_ErrorStrings) {
        if (e.code == client->code) return e.text;
    }
    return "Unknown error";
}

int SimpleHTTPClient_HTTPStatusValidateCode(int code) {
    for (int known : SimpleHTTPClient_HTTPStatusCodes) {
        if (known == code) return 1;
    }
    return 0;
}

SimpleHTTPClient* SimpleHTTPClient_Initiate(int mode, const char* url) {
    auto* c = static_cast<SimpleHTTPClient*>(WAllocator_Calloc(sizeof(SimpleHTTPClient)));
    if (c == nullptr) {
        wrintf("SimpleHTTPClient: Failed to allocate memory for client\r\n");
        return nullptr;
    }
    char shown[1024];
    SimpleHTTPClient_RedactURL(url, shown, sizeof(shown));
    c->mode = mode;
    int rc = yuarel_init(&c->url, url);
    // Only the two web schemes, in any letter case, and always with a host.
    if (rc == 0 && (c->url.scheme == nullptr || c->url.host == nullptr ||
                    (strcmpi(c->url.scheme, "http") != 0 && strcmpi(c->url.scheme, "https") != 0))) {
        rc = -5;
    }
    if (rc != 0) {
        wrintf("SimpleHTTPClient: Failed to initialize URL (%i): \"%s\"\r\n", rc, shown);
        yuarel_dispose(&c->url);
        WAllocator_Free(c);
        return nullptr;
    }
    // Must be set before the task's first turn: left at 0, the request could time out at once.
    c->last_activity = SystemMonotonicMS();
    c->timeout = kDefaultTimeoutMS;
    // Until the transport exists, failures release the URL and the record by hand; later ones go
    // through Dispose, which also releases transport, buffers and task.
    if (CreateTransport(c) != 0) {
        yuarel_dispose(&c->url);
        WAllocator_Free(c);
        return nullptr;
    }
    if (Buffer_Allocate(&c->request, 32, 1) != 0 || Buffer_Allocate(&c->response, 32, 1) != 0) {
        SimpleHTTPClient_Dispose(c);
        return nullptr;
    }
    Buffer_SetExandSize(&c->request, 1024);
    Buffer_SetExandSize(&c->response, 16384);
    c->state = SimpleHTTPClient_State_Init;
    // From here the task decides the record's lifetime and frees it after the final callback. Its
    // label is the shortened URL, as in the log.
    c->task = StateMachineWorker_CreateTask(c, SimpleHTTPClient_TaskFunc, "SimpleHTTPClient", shown);
    if (c->task == nullptr) {
        SimpleHTTPClient_Dispose(c);
        return nullptr;
    }
    LinkedList_AddLast(&s_live, c);
    return c;
}

void SimpleHTTPClient_AbortAll() {
    // Dispose takes the record off the list, so the first entry is a new one on each pass. The
    // count is read again every time, which also ends requests that a callback starts meanwhile.
    while (s_live.count > 0) {
        auto* c = static_cast<SimpleHTTPClient*>(LinkedList_GetFirst(&s_live));
        // One whose final callback ran already waits only to be freed: no second one.
        if (c->state != SimpleHTTPClient_State_Dispose) {
            c->code = SimpleHTTPClient_Error_ConnectionFailed;
            // Called directly, not through the task, so the error callbacks have run by the time
            // this function returns. A partial download is removed on the way.
            StepFailed(c);
        }
        SimpleHTTPClient_Dispose(c);
    }
    LinkedList_Dispose(&s_live);
}

void SimpleHTTPClient_Dispose(SimpleHTTPClient* client) {
    if (client == nullptr) return;
    // Makes no callback and removes no partial file; both are StepFailed's work. After this the
    // record and every text taken from its head are invalid.
    LinkedList_Remove(&s_live, client);
    if (client->task != nullptr) StateMachineWorker_DeleteTask(client->task);
    client->task = nullptr;
    if (client->file != nullptr) File_Close(client->file);
    WAllocator_Free(client->file_path);
    WAllocator_Free(client->temp_path);
    WAllocator_Free(client->head_copy);
    Buffer_Free(&client->request);
    Buffer_Free(&client->response);
    if (client->chunk != nullptr) {
        Buffer_Free(client->chunk);
        WAllocator_Free(client->chunk);
    }
    ClientInterface_Dispose(&client->transport);
    yuarel_dispose(&client->url);
    WAllocator_Free(client);
}

void SimpleHTTPClient_TaskFunc(StateMachineTask* task, u64 now) {
    auto* c = static_cast<SimpleHTTPClient*>(task->context);
    if (c == nullptr) return;
    // The time-out guards the states that depend on the peer. In Verify and Done the reply is
    // complete, and Failed and Dispose are already ending. With activity at 5000 and a time-out of
    // 15000 it strikes from 20000 on. Connecting does not count as activity, so it shares its time
    // with the first write.
    if (c->state != SimpleHTTPClient_State_Failed && c->state != SimpleHTTPClient_State_Dispose &&
        c->state != SimpleHTTPClient_State_Done && c->state != SimpleHTTPClient_State_Verify &&
        now >= c->last_activity + c->timeout) {
        // The switch below sees the new state, so the error callback is made in this same turn.
        Fail(c, SimpleHTTPClient_Error_Timeout);
    }
    switch (c->state) {
        case SimpleHTTPClient_State_Init:
            c->state = SimpleHTTPClient_State_Prepare;
            break;
        case SimpleHTTPClient_State_Prepare:
            // The length of everything prepared so far. Being non-zero, it also tells StepSend
            // that the first phase is running, which separates a failed connection from a failed
            // write.
            c->head_length = static_cast<int>(c->request.length);
            c->bytes_transferred = 0;
            c->state = SimpleHTTPClient_State_Connect;
            break;
        case SimpleHTTPClient_State_Connect: {
            // 0 means connected and 3 failed. Any other result leaves the state as it is, so
            // connect is called again next turn until the time-out ends it.
            const int rc = c->transport.connect(c->transport.handle, now);
            if (rc == 0) {
                c->state = SimpleHTTPClient_State_Connected;
            } else if (rc == 3) {
                Fail(c, SimpleHTTPClient_Error_ConnectionFailed);
            }
            break;
        }
        case SimpleHTTPClient_State_Connected:
            c->state = SimpleHTTPClient_State_Send;
            break;
        case SimpleHTTPClient_State_Send:
            StepSend(c, now);
            break;
        case SimpleHTTPClient_State_ReceiveHead:
            StepReceiveHead(c, now);
            break;
        case SimpleHTTPClient_State_ParseHead: {
            const int rc = ParseHead(c);
            if (rc != 0) {
                Fail(c, rc);
            } else {
                c->state = (c->mode == 0 && c->file_path != nullptr) ? SimpleHTTPClient_State_OpenFile
                                                                     : NextBodyState(c);
            }
            break;
        }
        case SimpleHTTPClient_State_OpenFile:
            StepOpenFile(c);
            break;
        case SimpleHTTPClient_State_ReceiveBody:
            StepReceiveBody(c, now);
            break;
        case SimpleHTTPClient_State_ReceiveChunked:
            StepReceiveChunked(c, now);
            break;
        case SimpleHTTPClient_State_Verify:
            StepVerify(c);
            break;
        case SimpleHTTPClient_State_Done:
            // Set first, as in StepFailed: an AbortAll from inside the callback then disposes the
            // record without a second callback, and nothing below touches it.
            c->state = SimpleHTTPClient_State_Dispose;
            if (c->callback != nullptr) c->callback(c->user, SimpleHTTPClient_Event_Success, c);
            break;
        case SimpleHTTPClient_State_Failed:
            StepFailed(c);
            break;
        default:
            // Reached in the Dispose state, one turn after the final callback. The context is
            // cleared before the record goes, so a further turn of this task would return at its
            // null check.
            task->context = nullptr;
            SimpleHTTPClient_Dispose(c);
            break;
    }
}

void SimpleHTTPClient_RedactURL(const char* url, char* out, size_t size) {
    if (out == nullptr || size == 0) return;
    out[0] = 0;
    if (url == nullptr) return;
    size_t o = 0;
    const char* p = url;
    const char* authority = strstr(url, "://");
    const char* hostStart = nullptr;
    if (authority != nullptr) {
        authority += 3;
        const char* authorityEnd = authority + strcspn(authority, "/?#");
        const char* at = static_cast<const char*>(memchr(authority, '@', static_cast<size_t>(authorityEnd - authority)));
        hostStart = at != nullptr ? at + 1 : authority;
    }
    // One place is kept for the final zero, so a longer URL is cut to size - 1 characters.
    for (; *p != 0 && o + 1 < size; ++p) {
        if (hostStart != nullptr && p == authority) p = hostStart;  // drop user info
        const unsigned char ch = static_cast<unsigned char>(*p);
        // Query and fragment are dropped, and a control character or blank ends the text, so a URL
        // cannot break a log line. The terminating zero is caught here too when the jump above
        // lands on it, as with an empty host.
        if (ch == '?' || ch == '#' || ch <= 0x20 || ch == 0x7F) break;
        out[o++] = *p;
    }
    out[o] = 0;
}

int SimpleHTTPClient_ParseChunkSize(const char* line, size_t length, u32* size) {
    if (line == nullptr || size == nullptr) return -1;
    u64 value = 0;
    size_t i = 0;
    for (; i < length; ++i) {
        const char ch = line[i];
        int digit;
        if (ch >= '0' && ch <= '9') {
            digit = ch - '0';
        } else if (ch >= 'a' && ch <= 'f') {
            digit = ch - 'a' + 10;
        } else if (ch >= 'A' && ch <= 'F') {
            digit = ch - 'A' + 10;
        } else {
            break;
        }
        value = value * 16 + static_cast<u64>(digit);
        // Checked after each digit, so a long row of digits cannot overflow the 64-bit value:
        // 7FFFFFFF passes and 80000000 is refused.
        if (value > 0x7FFFFFFFu) return -1;
    }
    // At least one digit is needed; an empty line or one starting with a blank is no size.
    if (i == 0) return -1;
    while (i < length && (line[i] == ' ' || line[i] == '\t')) ++i;
    // After the digits and blanks only an extension may follow, and its text is ignored: "1A;x=1"
    // gives 26, "5 x" gives -1. The size is written on success alone.
    if (i < length && line[i] != ';') return -1;
    *size = static_cast<u32>(value);
    return 0;
}
