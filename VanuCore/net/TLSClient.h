// TLSClient: an outgoing TLS connection to a host name and port over one Socket,
// with the non-blocking results of TCPClient (connect step 0 ready, 2 in progress,
// 3 failed; read/write bytes, 0 nothing now, negative error). The handshake runs
// inside the first reads and writes; the server's certificate is always checked
// against the CA bundle and the host name (sent as server name), TLS 1.2 at least.
#pragma once
#include <cstddef>

#include "VanuCore/Libs/Types.h"
#include "VanuCore/Libs/wString.h"
#include "VanuCore/net/ClientInterface.h"
#include "VanuCore/net/MbedTLSCompat.h"

struct Socket;

// The bundle the system's own users set on each new client unless told otherwise.
inline constexpr char TLSClient_DefaultCABundle[] = "/etc/ssl/certs/ca-certificates.crt";

struct TLSClient {
    wString host;          // also the server name sent and verified
    u16 port;
    int state;             // 0 new, 1 connecting, 3 ready, 4 disconnected, -1 a connect step failed
    char caPath[256];      // empty = not set
    Socket* socket;        // null while there is none
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_context entropy;
    mbedtls_x509_crt ca;
    u8 seeded;             // the generator is seeded once per client
    u8 caLoaded;
    int error;             // the first fatal mbedTLS error of this connection, 0 = none;
                           // every later read and write returns it again
};

// The CA bundle path setting (default TLSClient_DefaultCABundle). null or empty
// restores the default; longer than 255 characters is cut.
void TLSClient_SetDefaultCABundle(const char* path);
const char* TLSClient_GetDefaultCABundle();

int TLSClient_Initialize(TLSClient* c, const char* host, u16 port);  // 0, -1
int TLSClient_InitializePtr(const char* host, u16 port, TLSClient** out);  // 0, -1
void TLSClient_SetCABundle(TLSClient* c, const char* path);  // at most 255 characters kept
int TLSClient_Connect(TLSClient* c, u64 nowMS);  // 0 ready, 2 in progress, 3 failed
// Application bytes; 0 while the handshake runs or nothing is there (also after
// the peer closed an established connection without close_notify, as with TCP);
// a negative mbedTLS error otherwise: MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY when the peer
// closed with close_notify, MBEDTLS_ERR_SSL_CONN_EOF when it closed during the
// handshake, MBEDTLS_ERR_X509_CERT_VERIFY_FAILED for a refused certificate.
// Once a fatal error was seen, every later read and write returns it at once.
int TLSClient_Read(TLSClient* c, void* buffer, size_t size);
int TLSClient_Write(TLSClient* c, const void* data, size_t length);
int TLSClient_Disconnect(TLSClient* c);  // sends close_notify, releases the socket; 1
void TLSClient_Dispose(TLSClient* c);
void TLSClient_DisposePtr(TLSClient** c);  // null and a pointer to null allowed

// ClientInterface slots: the same operations over an untyped handle.
int TLSClient_Interface_Connect(void* handle, u64 nowMS);
int TLSClient_Interface_Read(void* handle, void* buffer, size_t size);
int TLSClient_Interface_Write(void* handle, const void* data, size_t length);
int TLSClient_Interface_Disconnect(void* handle);
void TLSClient_Interface_DisposePtr(void** handle);  // forwards to TLSClient_DisposePtr
// Fills every slot over client; the interface's dispose then frees the client.
void TLSClient_Interface_Set(ClientInterface* ci, TLSClient* client);
