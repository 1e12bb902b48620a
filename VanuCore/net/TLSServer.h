// TLSServer: a non-blocking IPv4 listener that wraps each accepted connection in a
// server-side TLS connection (certificate and key from files, no client certificate
// asked for, TLS 1.2 at least), at most one per Work call. The handshake advances
// inside the connection's reads (and writes) and never waits.
// Order of use: InitializePtr (reuse 1); SetCertificate; Listen; Work on every pass;
// DisposePtr. Every connection must be disposed before its server.
#pragma once
#include <netinet/in.h>

#include <cstddef>

#include "VanuCore/Libs/Types.h"
#include "VanuCore/net/MbedTLSCompat.h"

struct Socket;

struct TLSServer_Connection {
    Socket* socket;            // the accepted connection; null once released
    mbedtls_ssl_context ssl;   // set up from the server's configuration
    u8 handshakeDone;
    int error;                 // the first fatal error (-1 handshake, or mbedTLS's), 0 = none;
                               // every later read and write returns it again
};

// Gets each new connection. 0: the callback took it over; non-zero: the server
// disposes of it.
typedef int (*TLSServer_AcceptCallback)(TLSServer_Connection* connection, void* user);

struct TLSServer {
    u16 port;
    int descriptor;                // the listening socket; -1 = none
    struct sockaddr_in local;      // AF_INET, any address, the port (network order)
    TLSServer_AcceptCallback accept;
    void* user;
    mbedtls_ssl_config conf;       // shared by all connections
    mbedtls_ctr_drbg_context drbg; // seeded once, at the first Listen
    mbedtls_entropy_context entropy;
    mbedtls_x509_crt cert;         // own certificate chain
    mbedtls_pk_context key;
    u8 seeded;
    u8 certLoaded;
    int reuse;                     // as given at creation, for a listening socket made again
    u32 bindAddress;               // network order; 0 (INADDR_ANY) every interface
};

int  TLSServer_Initialize(TLSServer* s, int reuse, void* user);  // 0, -1 no socket
int  TLSServer_InitializePtr(int reuse, void* user, TLSServer** out);  // 0, -1 memory, -2
// PEM or DER files; the key unencrypted. 0; -1 certificate not read; -2 key not read.
// A new call replaces what an earlier one loaded.
int  TLSServer_SetCertificate(TLSServer* s, const char* certFile, const char* keyFile);
// The same from memory; PEM text need not carry its terminating zero.
int  TLSServer_SetCertificateData(TLSServer* s, const u8* cert, size_t certLength,
                                  const u8* key, size_t keyLength);
// 0; -1 seeding failed; -2 no certificate loaded; -3 configuration failed;
// -4 own certificate refused; -5 bind failed; -6 listen failed.
int  TLSServer_Listen(TLSServer* s, u16 port, TLSServer_AcceptCallback accept);
void TLSServer_Work(TLSServer* s, u64 nowMS);  // accepts at most one connection
void TLSServer_Disconnect(TLSServer* s);       // closes the listening socket
void TLSServer_Dispose(TLSServer* s);          // also frees every mbedTLS context
void TLSServer_DisposePtr(TLSServer** s);      // null and a pointer to null allowed

// Bytes; 0 while the handshake or the data wants more; -1 the handshake failed;
// a negative mbedTLS error from reading (MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY: closed).
int  TLSServer_Connection_Read(TLSServer_Connection* c, void* buffer, size_t size);
// Bytes accepted; 0 before the handshake is done or when mbedTLS must move data
// first (call again with the same data); a negative error.
int  TLSServer_Connection_Write(TLSServer_Connection* c, const void* data, size_t length);
void TLSServer_Connection_Disconnect(TLSServer_Connection* c);  // close_notify, socket released
void TLSServer_Connection_Dispose(TLSServer_Connection* c);     // also frees the TLS context
void TLSServer_Connection_DisposePtr(TLSServer_Connection** c);  // pointer to null allowed
