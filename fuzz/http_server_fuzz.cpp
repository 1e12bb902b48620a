// HTTP requests as the server reads them. A connection is handed to the server
// as its listener would (one end of a socket pair); this harness holds the
// client's end and writes the request there in fuzzed slices. Input: a flags
// byte (bit 0: the client shuts its side after the bytes; bits 1-2: how the
// handler answers), then the slicing byte and the request. Checked: the request
// the handler sees stays inside its fields, and the connection ends with one
// well-formed answer whose Content-Length is its body.
#include <fcntl.h>
#include <jansson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "VanuCore/net/SimpleHTTPServer.h"
#include "VanuCore/net/Socket.h"
#include "fuzz/FuzzKit.h"

namespace {

int g_Answer = 0;

[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "http_server: %s\n", what);
    abort();
}

int Handler(SimpleHTTPServerRequest* r, SimpleHTTPServerConnection* conn, void*) {
    if (memchr(r->path, 0, sizeof r->path) == nullptr) Fail("the path is not terminated");
    if (r->body_length < 0 || r->body_length > static_cast<int>(SimpleHTTPServer_MaxBody) || r->body[r->body_length] != 0)
        Fail("the body runs past its field");
    char value[64];
    SimpleHTTPServer_GetHeader(r, "content-type", value, sizeof value);
    SimpleHTTPServer_GetHeader(r, "X-Very-Long-Header-Name-That-Is-Not-There", value, 4);
    switch (g_Answer) {
        case 0:
            SimpleHTTPServer_SendJSON(conn, 200, "OK", json_pack("{s:s#}", "echo", r->body, r->body_length));
            break;
        case 1:
            SimpleHTTPServer_SendError(conn, 404, "Not Found", r->path);
            break;
        case 2:
            SimpleHTTPServer_SendResponse(conn, 200, "OK", "text/plain", r->body, r->body_length);
            break;
        default:
            break;  // no answer: the server must still end the connection
    }
    return 0;
}

// The answer must be one head and a body of its Content-Length.
void CheckAnswer(const std::string& reply) {
    if (reply.empty()) return;
    if (reply.compare(0, 9, "HTTP/1.1 ") != 0) Fail("an answer without a status line");
    const size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos) Fail("an answer without the end of its head");
    const size_t at = reply.find("Content-Length: ");
    if (at == std::string::npos || at > end) Fail("an answer without Content-Length");
    const unsigned long length = strtoul(reply.c_str() + at + 16, nullptr, 10);
    if (reply.size() - (end + 4) != length) Fail("an answer's body is not its Content-Length");
}

SimpleHTTPServer* g_Server = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzKit_Quiet();
    SimpleHTTPServerConfig config{};
    config.handler = Handler;
    if (SimpleHTTPServer_InitializePtr(&config, &g_Server) != 0) abort();
    g_Server->listening = 1;  // connections come in below, not through a port
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 32768) return -1;
    const u8 flags = data[0];
    g_Answer = (flags >> 1) & 3;
    FuzzKit_Slicer slicer(data + 1, size - 1);

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
    fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    fcntl(pair[1], F_SETFL, fcntl(pair[1], F_GETFL) | O_NONBLOCK);
    Socket* s = nullptr;
    if (Socket_InitializePtr(SOCK_STREAM, 0, 0, 0, &pair[1], &s) != 0) abort();

    std::string reply;
    bool closed = false;
    bool shut = false;
    // The server keeps its own time of the last pass: one clock runs on across executions.
    static u64 now = 1000;
    SimpleHTTPServer_Work(g_Server, now);
    if (SimpleHTTPServer_OnTCPConnection(s, g_Server) != 0) abort();
    // Past the request and write time-outs every connection must have ended.
    const u64 end = now + SimpleHTTPServer_RequestTimeMS + SimpleHTTPServer_WriteTimeMS + 1000;
    while (!closed && now < end) {
        u8 slice[1024];
        const size_t n = slicer.Next(slice, sizeof slice);
        if (n > 0) send(pair[0], slice, n, MSG_NOSIGNAL);
        if (slicer.Done() && (flags & 1) != 0 && !shut) {
            shutdown(pair[0], SHUT_WR);
            shut = true;
        }
        SimpleHTTPServer_Work(g_Server, now);
        for (;;) {
            char buffer[4096];
            const ssize_t got = recv(pair[0], buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                reply.append(buffer, static_cast<size_t>(got));
                continue;
            }
            if (got == 0) closed = true;
            break;
        }
        now += slicer.Done() ? 250 : 1;
    }
    close(pair[0]);
    if (!closed) Fail("a connection outlived its time-outs");
    CheckAnswer(reply);
    return 0;
}
