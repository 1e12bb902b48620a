// SimpleHTTPServer: a small HTTP/1.1 server over plain TCP or TLS. Its owner calls
// SimpleHTTPServer_Work on its passes; each call accepts at most one connection and
// moves every open connection on as far as it can without waiting. A connection
// reads one request (head up to 8191 bytes, body up to 4095, both within 5000 ms),
// is handed to the handler, and is closed once its answer is written.
#pragma once
#include <cstddef>

#include "VanuCore/Libs/Buffer.h"
#include "VanuCore/Libs/Types.h"

struct json_t;
typedef json_t json;
struct Socket;
struct TCPServer;
struct TLSServer;
struct TLSServer_Connection;
struct SimpleHTTPServerRequest;
struct SimpleHTTPServerConnection;

enum SimpleHTTPServerMethod : int {
    SimpleHTTPServerMethod_GET = 0,
    SimpleHTTPServerMethod_PUT = 1,
    SimpleHTTPServerMethod_POST = 2,
    SimpleHTTPServerMethod_DELETE = 3,
};

// Answers through SimpleHTTPServer_SendResponse / _SendJSON / _SendError before it
// returns; request and connection are valid only during the call.
typedef int (*SimpleHTTPServerHandler)(SimpleHTTPServerRequest* request, SimpleHTTPServerConnection* conn, void* user);

struct SimpleHTTPServerConfig {
    u8 use_tls;
    const char* cert_file;  // PEM or DER; TLS only, used when both are given
    const char* key_file;   // unencrypted
    SimpleHTTPServerHandler handler;
    void* user;
};

constexpr int SimpleHTTPServer_MaxConnections = 4;
constexpr size_t SimpleHTTPServer_MaxHead = 8191;
constexpr size_t SimpleHTTPServer_MaxBody = 4095;
constexpr u64 SimpleHTTPServer_RequestTimeMS = 5000;  // head and body, from the accept
constexpr u64 SimpleHTTPServer_WriteTimeMS = 5000;    // for the answer to get out

struct SimpleHTTPServerRequest {
    int method;           // SimpleHTTPServerMethod
    char path[512];       // the target as sent (with its query), cut at 511
    char body[4096];      // the first at most 4095 bytes, NUL-terminated
    int body_length;
    int content_length;   // as announced; 0 when absent
    const char* headers;  // the header lines ("Name: value\r\n" each) as received
    char authorization[512];  // the "Authorization" value, blanks around it removed; "" when absent
    u8 authorization_cut;     // 1 when it was longer than 511 characters (never equal to a short one)
    u8 path_cut;              // 1 when the target was longer than 511 characters
};

struct SimpleHTTPServerConnection {
    void* handle;
    int (*read)(void* handle, void* buffer, size_t size);
    int (*write)(void* handle, const void* data, size_t length);
    int (*disconnect)(void* handle);
    void (*dispose)(void** handle);
    u8 is_tls;
    Buffer* pending;  // the answer still to be written; null: written directly, once
};

struct SimpleHTTPServerSlot;

struct SimpleHTTPServer {
    u8 use_tls;
    TLSServer* tls;
    TCPServer* tcp;
    SimpleHTTPServerHandler handler;
    void* user;
    u8 listening;
    SimpleHTTPServerSlot* slots;  // SimpleHTTPServer_MaxConnections, made once
    u64 now;                      // of the current Work call
};

// 0; -1 null argument; -2 no memory; -3 no listener; -4 certificate or key not loaded.
int  SimpleHTTPServer_InitializePtr(const SimpleHTTPServerConfig* config, SimpleHTTPServer** out);
int  SimpleHTTPServer_Listen(SimpleHTTPServer* server, unsigned port);  // 0, or the listener's code
// The same on one IPv4 address ("0.0.0.0" every interface); -5 not an IPv4 address.
int  SimpleHTTPServer_ListenOn(SimpleHTTPServer* server, const char* ipv4, unsigned port);
void SimpleHTTPServer_Work(SimpleHTTPServer* server, u64 now);
void SimpleHTTPServer_Stop(SimpleHTTPServer* server);
void SimpleHTTPServer_Dispose(SimpleHTTPServer* server);
void SimpleHTTPServer_DisposePtr(SimpleHTTPServer** server);

void SimpleHTTPServer_SendResponse(SimpleHTTPServerConnection* conn, int status, const char* reason,
                                   const char* content_type, const char* body, int length);
// Takes over the caller's reference to value.
void SimpleHTTPServer_SendJSON(SimpleHTTPServerConnection* conn, int status, const char* reason, json* value);
void SimpleHTTPServer_SendError(SimpleHTTPServerConnection* conn, int status, const char* reason, const char* message);
// A request header by name in any letter case, blanks around the value removed:
// 0 copied into out (cut to size - 1), 1 absent.
int  SimpleHTTPServer_GetHeader(const SimpleHTTPServerRequest* request, const char* name, char* out, size_t size);

// The listeners' callbacks: 0 the connection was taken into a free slot; non-zero
// (all slots busy, or a null argument) the listener releases it.
int  SimpleHTTPServer_OnTCPConnection(Socket* socket, void* server);
int  SimpleHTTPServer_OnTLSConnection(TLSServer_Connection* connection, void* server);
// Moves one connection on: 1 while it stays open, 0 once it is finished and closed.
int  SimpleHTTPServer_HandleConnection(SimpleHTTPServer* server, SimpleHTTPServerConnection* conn);
// Parses one complete head (text up to and including "\r\n\r\n", NUL-terminated,
// changed in place) into request: 0, or -1 when it is not a request we serve.
int  SimpleHTTPServer_ParseHead(char* head, SimpleHTTPServerRequest* request);

int  SimpleHTTPServer_TCP_Read(void* handle, void* buffer, size_t size);
int  SimpleHTTPServer_TCP_Write(void* handle, const void* data, size_t length);
int  SimpleHTTPServer_TCP_Disconnect(void* handle);
void SimpleHTTPServer_TCP_Dispose(void** handle);
int  SimpleHTTPServer_TLS_Read(void* handle, void* buffer, size_t size);
int  SimpleHTTPServer_TLS_Write(void* handle, const void* data, size_t length);
int  SimpleHTTPServer_TLS_Disconnect(void* handle);
void SimpleHTTPServer_TLS_Dispose(void** handle);
